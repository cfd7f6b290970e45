#pragma once
// Remap: the renaming of whole databases from their source name to a destination name that a start request
// may ask for. Built once by New and only read afterwards; a plain value without a lock (safe to read from
// many tasks, written by none). Stored in the global state as {source: destination, ...}, or null when the
// start request gave no entries.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/state/namespaces/set.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::state::namespaces {

struct RemapDatabase {
  std::string Database;
};
QUARN_BSON_RECORD(RemapDatabase, (Database, ""));

// One entry of a start request's remap list.
struct NamespaceRemapEntry {
  RemapDatabase From;
  RemapDatabase To;
};
QUARN_BSON_RECORD(NamespaceRemapEntry, (From, "")(To, ""));

class Remap {
 public:
  // No remap.
  Remap() = default;
  explicit Remap(std::map<std::string, std::string> entries) : entries_(std::move(entries)) {}

  bool IsNone() const { return !entries_.has_value(); }
  // Source database name to destination database name; empty for no remap.
  const std::map<std::string, std::string>& Entries() const;

  // The destination name of srcDb; srcDb itself when there is no remap or no entry for it.
  std::string GetDstDB(std::string_view srcDb) const;
  // Nil when no two source namespaces land on the same destination namespace; otherwise a
  // NamespaceRemapConflictError that lists (at most ten of) the conflicts.
  labelederror::LabeledError Validate(const state::namespaces::NamespaceSet& srcNamespaceSet) const;

  // Null for no remap, else the map as a document.
  base::Result<quarn::bson::MarshaledValue> MarshalBSONValue() const;
  base::Status UnmarshalBSONValue(quarn::bson::bsontype::Type t, std::span<const uint8_t> data);

  friend bool operator==(const Remap&, const Remap&) = default;

 private:
  std::optional<std::map<std::string, std::string>> entries_;
};

// No remap and no error for an empty list; otherwise the validated remap or the error of the first entry
// that fails (a NamespaceRemapValidationError, no labels).
std::pair<Remap, labelederror::LabeledError> New(const std::vector<NamespaceRemapEntry>& namespaceRemapEntries);

}  // namespace kelvane::state::namespaces
