#pragma once
// IndexInfo: one index as one cluster sees it over all its shards (its specification, readiness, the shards
// that lack it, the options the shards disagree on), with the split of a specification into what is built at
// once and the options set later by collMod, and the test whether an index can serve a shard key.
//
// Values are owned by one task at a time: FixInconsistentWildcardProjectionOptions and
// AddSimpleCollationFieldIfOmitted change the value in place, the other operations only read it.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/cursor.h"

namespace kelvane::prep::indexes {

namespace primitive = quarn::bson::primitive;

// The options of an index that collMod changes rather than a build; each is absent unless the index definition
// names it.
struct IndexCollModOptions {
  std::optional<bool> PrepareUnique{};
  std::optional<bool> Unique{};
  std::optional<int32_t> ExpireAfterSeconds{};
  std::optional<bool> Hidden{};

  // "{PrepareUnique:<v> Unique:<v> ExpireAfterSeconds:<v> Hidden:<v>}", an absent value as "<nil>".
  std::string String() const;
  friend bool operator==(const IndexCollModOptions&, const IndexCollModOptions&) = default;
};
QUARN_BSON_RECORD(IndexCollModOptions,
                  (PrepareUnique, R"(bson:"prepareUnique,omitempty")")(Unique, R"(bson:"unique,omitempty")")(
                      ExpireAfterSeconds, R"(bson:"expireAfterSeconds,omitempty,truncate")")(
                      Hidden, R"(bson:"hidden,omitempty")"));

using IndexPropertyName = std::string;
// One option that collMod sets on an index.
struct IndexProperty {
  IndexPropertyName Name;
  primitive::Any Value;
};

// The names of the collMod options.
const std::set<std::string, std::less<>>& collModOptions();
// true → "yes", false → "no".
std::string_view boolYN(bool b);
// The time-to-live an index is built with while the sync runs (about 52 years), unless its own value is longer.
inline constexpr int32_t kPlaceholderExpireAfterSeconds = 1654368606;
// The time-to-live a destination index holds while the sync runs, given the source index's: the placeholder, or
// the source's value when that is longer, so that the destination never expires a document the source keeps.
// The build and the reversal both use it.
inline int32_t SyncExpireAfterSeconds(int32_t sourceValue) {
  return sourceValue > kPlaceholderExpireAfterSeconds ? sourceValue : kPlaceholderExpireAfterSeconds;
}

struct IndexInfo {
  std::string Name;
  primitive::D Spec;
  int32_t NumShards = 0;
  bool Ready = false;
  std::vector<std::string> MissingFromShards;
  std::vector<primitive::D> InconsistentOptions;

  primitive::D getFilteredSpec(const std::set<std::string, std::less<>>& names) const;
  std::optional<IndexCollModOptions> GetCollModSpec(const opcontext::C& ctx) const;
  // The specification to build: without the collMod options, a time-to-live as the placeholder (or as its own
  // value when that is longer).
  primitive::D SpecsWithoutCollModOptions() const;
  bool SameSpecsWithoutCollModOptions(const opcontext::C& ctx, const IndexInfo& other) const;
  bool PartiallyExists() const { return !MissingFromShards.empty(); }
  bool HasInconsistentSpecs() const { return !InconsistentOptions.empty(); }
  // Drops "wildcardProjection" pairs that only differ in field order across every shard.
  void FixInconsistentWildcardProjectionOptions(const opcontext::C& ctx);
  // Appends the simple collation unless the index definition has a collation or is of version 1.
  void AddSimpleCollationFieldIfOmitted();
  // Whether the index can serve a collection sharded on shardKey: the key's fields are a prefix of the
  // index's, and the destination server finds the values equal.
  std::pair<bool, labelederror::LabeledError> SupportsShardKey(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                               const primitive::D& shardKey,
                                                               const access::handles::DestinationClient& dstClient) const;

  // "{Name:<n> Spec:<spec> NumShards:<n> Ready:<t> MissingFromShards:[..] InconsistentOptions:[..]}".
  std::string String() const;
  // The nested object "indexInfo" of a log line.
  void MarshalZerologObject(logger::Event& e) const;
};
QUARN_BSON_RECORD(IndexInfo, (Name, R"(bson:"_id")")(Spec, R"(bson:"spec")")(NumShards, R"(bson:"numShards")")(
                                 Ready, R"(bson:"ready")")(MissingFromShards, R"(bson:"missingFromShards")")(
                                 InconsistentOptions, R"(bson:"inconsistentOptions")"));

using IndexInfoSlice = std::vector<std::shared_ptr<IndexInfo>>;

// An index as the fields of a log line ("indexInfo": {...}).
class IndexInfoObject final : public logger::LogObject {
 public:
  explicit IndexInfoObject(const IndexInfo& info) : info_(info) {}
  void MarshalLogObject(logger::Event& e) const override;

 private:
  const IndexInfo& info_;
};

// The metadata collection in which SupportsShardKey compares values.
inline constexpr std::string_view kCheckSupportShardKeyColl = "checkSupportShardKeyEntries";

labelederror::LabeledError insertIndexValuesToTempColl(const opcontext::C& ctx, const primitive::D& shardKey,
                                                       const primitive::D& indexKey,
                                                       const access::handles::DestinationCollection& coll);
std::pair<bool, labelederror::LabeledError> queryForMatches(const opcontext::C& ctx, const primitive::D& shardKey,
                                                            const access::handles::DestinationCollection& coll);

// Small helpers over ordered documents, shared by the package.
const primitive::Any* findField(const primitive::D& d, std::string_view key);
// Closes a cursor when the scope that read it ends, on every path.
struct CursorCloser {
  quarn::Cursor& cursor;
  const opcontext::C& ctx;
  ~CursorCloser() { (void)cursor.Close(ctx.Context()); }
};
// Relaxed Extended JSON, or "<unable to format document>".
std::string extJSON(const primitive::D& d);

}  // namespace kelvane::prep::indexes
