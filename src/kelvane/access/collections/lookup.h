#pragma once
// The lookup of one named collection on the destination: its type and UUID, or a NoSuchCollectionError when
// there is none. Stateless; thread-safe.
#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::access::collections {

// No collection of that name exists; callers find it in an error's chain with base::As.
class NoSuchCollectionError final : public base::ErrorBase {
 public:
  NoSuchCollectionError(std::string database, std::string collection)
      : Database(std::move(database)), Collection(std::move(collection)) {}
  // "no collection \"<db>.<coll>\" exists"
  std::string Message() const override;
  std::string TypeName() const override { return "collgetter.NoSuchCollectionError"; }

  std::string Database;
  std::string Collection;
};

// The collection's type as the server reports it ("collection", "view", "timeseries"), its UUID when the server
// reports one, and the error: a wrapped listing failure, or a NoSuchCollectionError (with the database and the
// collection as metadata) when the collection does not exist.
std::tuple<std::string, quarnlib::option::Option<quarnlib::uuid::UUID>, labelederror::LabeledError> GetCollectionUUID(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    const std::string& dbName, const std::string& collName);

// The collection's specification, none when it does not exist. More than one for a name is an invariant failure.
std::pair<std::optional<quarn::CollectionSpecification>, labelederror::LabeledError> getCollectionSpec(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    const std::string& dbName, const std::string& collName);

}  // namespace kelvane::access::collections
