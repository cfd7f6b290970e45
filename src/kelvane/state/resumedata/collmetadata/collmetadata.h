#pragma once
// Namespace: a collection's database and collection names, with its source and destination UUIDs when they
// are known. Change events decode their "ns" and "to" members into it, and it is the key of the UUID map's
// namespace index. A plain value; thread-safe to copy and read.
#include <cstddef>
#include <optional>
#include <string>

#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::state::resumedata::collmetadata {

struct Namespace {
  std::string DB;
  std::string Coll;
  std::optional<quarn::bson::primitive::Binary> SourceUUID;
  std::optional<quarn::bson::primitive::Binary> DestinationUUID;

  // "{ db: <db>, coll: <coll>, sourceUUID: <uuid>, destUUID: <uuid> }", an absent UUID as "<nil>".
  std::string String() const;
  friend bool operator==(const Namespace&, const Namespace&) = default;
};
QUARN_BSON_RECORD(Namespace, (DB, R"(bson:"db")")(Coll, R"(bson:"coll")")(SourceUUID, R"(bson:"sourceUUID")")(
                                 DestinationUUID, R"(bson:"destinationUUID")"));

struct NamespaceHash {
  size_t operator()(const Namespace& ns) const noexcept;
};

}  // namespace kelvane::state::resumedata::collmetadata
