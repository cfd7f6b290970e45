#pragma once
// IndexCorrection: the "indexCorrection" collection of the metadata database on the destination. One entry per
// source index records the collMod options to apply at commit and two counters: index events raise
// "shouldCorrectCounter", and the index checker sets "lastCorrectedCounter" to a value it read once the
// destination index is in step. An entry needs checking while the two differ.
//
// The accessor has no state of its own; concurrent writers (the event applier and the checker) rely on the
// server's single-document updates. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/prep/indexes/index_info.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::prep::indexes {

inline constexpr std::string_view IndexCorrectionCollName = "indexCorrection";

// Which source index; the field order is part of the "_id" value.
struct IndexCorrectionKey {
  std::string DbName;
  quarnlib::uuid::UUID CollUUID;
  std::string IndexName;

  // "{srcDbName: <db>, collUUID: <uuid>, indexName: <name>}".
  std::string String() const;
  friend bool operator==(const IndexCorrectionKey&, const IndexCorrectionKey&) = default;
};
QUARN_BSON_RECORD(IndexCorrectionKey,
                  (DbName, R"(bson:"dbName")")(CollUUID, R"(bson:"collUUID")")(IndexName, R"(bson:"indexName")"));

struct IndexCorrectionEntry {
  IndexCorrectionKey Key;
  std::optional<primitive::Timestamp> LastEventClusterTime;
  int64_t ShouldCorrectCounter = 0;
  int64_t LastCorrectedCounter = 0;
  std::optional<IndexCollModOptions> CollModOptions;
};
QUARN_BSON_RECORD(IndexCorrectionEntry,
                  (Key, R"(bson:"_id")")(LastEventClusterTime, R"(bson:"lastEventClusterTime")")(
                      ShouldCorrectCounter, R"(bson:"shouldCorrectCounter")")(
                      LastCorrectedCounter, R"(bson:"lastCorrectedCounter")")(
                      CollModOptions, R"(bson:"collModOptions,omitempty")"));

class IndexCorrection {
 public:
  // client: normally the destination's; after a reversal the old destination is read through the source client.
  IndexCorrection(access::handles::UnsafeClient client, retry::Retryer retryer)
      : client_(std::move(client)), retryer_(std::move(retryer)) {}

  // An existing collection is success.
  labelederror::LabeledError CreateIndexCorrectionCollection(const opcontext::C& ctx,
                                                             const access::handles::DestinationClient& dstClient) const;
  std::pair<std::optional<IndexCorrectionEntry>, labelederror::LabeledError> GetIndexCorrectionEntry(
      const opcontext::C& ctx, const IndexCorrectionKey& key) const;
  // Replaces the whole entry, creating it when missing.
  labelederror::LabeledError SetIndexCorrectionEntry(const opcontext::C& ctx, const IndexCorrectionEntry& entry) const;
  // Creates the entry when missing, which makes it one to check.
  labelederror::LabeledError IncrementShouldCorrectCounter(const opcontext::C& ctx, const IndexCorrectionKey& key,
                                                           const primitive::Timestamp& eventClusterTime) const;
  // Raises only the entries that exist.
  labelederror::LabeledError IncrementShouldCorrectCounterForCollection(
      const opcontext::C& ctx, const std::string& srcDBName, const quarnlib::uuid::UUID& collUUID,
      const primitive::Timestamp& eventClusterTime) const;
  // Records the checked counter; none removes the stored options. An entry whose counter fell below the checked
  // one (or vanished) is left alone.
  labelederror::LabeledError FinishCheckingIndex(const opcontext::C& ctx, const IndexCorrectionKey& key,
                                                 int64_t checkedCounter,
                                                 const std::optional<IndexCollModOptions>& opts) const;
  std::pair<std::vector<IndexCorrectionEntry>, labelederror::LabeledError> GetMatchedIndexes(
      const opcontext::C& ctx, const primitive::D& filter, std::string_view description) const;
  std::pair<std::vector<IndexCorrectionEntry>, labelederror::LabeledError> GetIndexesToCheck(
      const opcontext::C& ctx) const;
  std::pair<std::vector<IndexCorrectionEntry>, labelederror::LabeledError> GetIndexesWithCollModOptions(
      const opcontext::C& ctx) const;

 private:
  access::handles::UnsafeCollection collection(const opcontext::C& ctx) const;
  retry::Retryer retryerFor(const opcontext::C& ctx, bool withCollection, std::string_view indexName) const;

  access::handles::UnsafeClient client_;
  retry::Retryer retryer_;
};

}  // namespace kelvane::prep::indexes
