#pragma once
// CRUDStats: how the insert, update, replace and delete events the CRUD dispatcher routes spread over the
// appliers and the collections in one reporting interval, and an estimate of the distinct documents they
// touched (by a 64-bit hash of each document id, so two ids whose hashes collide count once).
//
// Not thread-safe: the dispatcher keeps it in a DataGuard, counting under the write lock; the report and the
// reset that follows it take the same lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::replay::event {
class ParsedEvent;
}  // namespace kelvane::replay::event

namespace kelvane::replay::stats {

struct CRUDStatsReportBase {
  uint64_t TotalEvents = 0;
  std::optional<std::map<std::string, uint64_t>> TotalEventsPerType;  // null when no event was counted
  std::vector<std::pair<int, uint64_t>> BusiestAppliers;              // in the report's order
  double SpreadDisparity = 0;
  int64_t EstimatedUniqueDocuments = 0;
};

struct CollectionCRUDStatsReport : CRUDStatsReportBase {
  std::string Namespace;
  quarnlib::uuid::UUID UUID;
};

struct GlobalCRUDStatsReport : CRUDStatsReportBase {
  std::vector<CollectionCRUDStatsReport> BusiestCollections;
  // {"totalEvents", "totalEventsPerType", "busiestAppliers", "spreadDisparity", "estimatedUniqueDocuments",
  // "busiestCollections": [{... the same five, "namespace", "uuid"}]}
  std::string JSON() const;
};

class CRUDStats {
 public:
  explicit CRUDStats(int appliersCount);

  // Counts one grouped event routed to the applier. An index at or past the applier count is a programming
  // error.
  labelederror::LabeledError AddRawEvent(int applierIndex, const quarn::bson::Raw& event,
                                         const std::optional<quarnlib::uuid::UUID>& collUUID);
  // As AddRawEvent, for an event the caller already decoded.
  void AddParsedEvent(int applierIndex, const event::ParsedEvent& ev,
                      const std::optional<quarnlib::uuid::UUID>& collUUID);
  GlobalCRUDStatsReport GetReport() const;
  void Reset();

 private:
  struct base_ {
    uint64_t totalEvents = 0;
    std::optional<std::map<std::string, uint64_t, std::less<>>> totalEventsPerType;
    std::vector<uint64_t> eventsPerApplier;  // one entry per applier index
    void countType(std::string_view opType);
  };
  // The distinct document-id hashes seen, in one flat array (open addressing, linear probing): a node per
  // new document, as a node-based set makes, would cost the dispatcher an allocation for most events.
  class hashSet {
   public:
    void Insert(uint64_t h);
    size_t Size() const { return size_ + (hasZero_ ? 1 : 0); }

   private:
    void grow();
    std::vector<uint64_t> slots_;  // 0 marks a free slot; the hash 0 itself is kept in hasZero_
    size_t size_ = 0;
    bool hasZero_ = false;
  };
  struct perCollection {
    std::string lastNamespace;
    quarnlib::uuid::UUID uuid;
    base_ counts;
    hashSet docIDHashes;
  };

  void checkApplierIndex(int applierIndex) const;

  int appliersCount_;
  base_ totals_;
  std::unordered_map<quarnlib::uuid::UUID, perCollection> eventsPerCollection_;
};

// The pipeline's CRUDStats behind one lock: the dispatcher counts under it, the statistics task reports and
// resets under it. Changed in place (a copy per event would cost more than the counting). Thread-safe.
class CRUDStatsGuard {
 public:
  explicit CRUDStatsGuard(int appliersCount) : stats_(appliersCount) {}
  template <typename Fn>
  auto With(Fn&& fn) {
    base::MutexLock lock(mu_);
    return std::forward<Fn>(fn)(stats_);
  }

 private:
  base::Mutex mu_;
  CRUDStats stats_ GUARDED_BY(mu_);
};

// The appliers with the most events, at most `limit` of them unless tied at the threshold, never one without
// events; largest first, then by index.
std::vector<std::pair<int, uint64_t>> getBusiestAppliers(const std::vector<uint64_t>& eventsPerApplier, size_t limit);
// The coefficient of variation of events per applier, taken over at most as many appliers as there were events.
double getSpreadDisparity(const std::vector<uint64_t>& eventsPerApplier);
// FNV-1a 64 over a value's type code and bytes.
uint64_t getRawValueHash(const quarn::bson::RawValue& v);

}  // namespace kelvane::replay::stats
