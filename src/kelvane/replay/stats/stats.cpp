/*
 * Tallies routed CRUD events per applier index, operation type and collection, and turns the
 * tallies into a report that can be printed as JSON. AddRawEvent decodes an event and hands it to
 * AddParsedEvent, which updates the totals and the entry of the event's collection UUID. GetReport
 * only reads these tallies, which cover the span since the last Reset, so a caller that wants one
 * interval must report first and reset afterwards. Free functions rank the appliers and measure
 * how evenly the load is spread.
 */
#include "kelvane/replay/stats/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numeric>

#include "base/programming_error.h"
#include "kelvane/replay/event/event.h"

namespace kelvane::replay::stats {

namespace {

// Caps both the applier lists and the collection list of a report; ties can push an applier list
// past it.
constexpr size_t kReportLimit = 20;
constexpr uint64_t kFnv64Offset = 14695981039346656037ull;
constexpr uint64_t kFnv64Prime = 1099511628211ull;

nlohmann::ordered_json baseJSON(const CRUDStatsReportBase& r) {
  nlohmann::ordered_json j;
  j["totalEvents"] = r.TotalEvents;
  if (r.TotalEventsPerType) {
    nlohmann::ordered_json types = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *r.TotalEventsPerType) types[k] = v;
    j["totalEventsPerType"] = types;
  } else {
    j["totalEventsPerType"] = nullptr;
  }
  // The ordered JSON type keeps insertion order, so the keys stay largest count first. A sorting
  // object would put "10" before "2".
  nlohmann::ordered_json busiest = nlohmann::ordered_json::object();
  for (const auto& [idx, n] : r.BusiestAppliers) busiest[std::to_string(idx)] = n;
  j["busiestAppliers"] = busiest;
  j["spreadDisparity"] = r.SpreadDisparity;
  j["estimatedUniqueDocuments"] = r.EstimatedUniqueDocuments;
  return j;
}

}  // namespace

std::string GlobalCRUDStatsReport::JSON() const {
  nlohmann::ordered_json j = baseJSON(*this);
  nlohmann::ordered_json colls = nlohmann::ordered_json::array();
  for (const CollectionCRUDStatsReport& c : BusiestCollections) {
    nlohmann::ordered_json cj = baseJSON(c);
    cj["namespace"] = c.Namespace;
    cj["uuid"] = c.UUID.String();
    colls.push_back(std::move(cj));
  }
  j["busiestCollections"] = std::move(colls);
  return j.dump();
}

void CRUDStats::base_::countType(std::string_view opType) {
  ++totalEvents;
  // The map is created by the first event, which lets the report tell "nothing counted" (null)
  // from an empty object.
  if (!totalEventsPerType) totalEventsPerType.emplace();
  // The map's transparent comparator allows a lookup by string_view, so a string is allocated only
  // when a type is first seen.
  auto it = totalEventsPerType->find(opType);
  if (it == totalEventsPerType->end()) it = totalEventsPerType->emplace(std::string(opType), 0).first;
  ++it->second;
}

CRUDStats::CRUDStats(int appliersCount) : appliersCount_(appliersCount) { Reset(); }

void CRUDStats::Reset() {
  totals_ = base_{};
  // One zero per applier index must exist before the first event, because AddParsedEvent indexes
  // this vector directly; the constructor relies on Reset for that.
  totals_.eventsPerApplier.assign(static_cast<size_t>(appliersCount_), 0);
  eventsPerCollection_.clear();
}

void CRUDStats::hashSet::Insert(uint64_t h) {
  if (h == 0) {
    hasZero_ = true;
    return;
  }
  // Keeps at least a quarter of the slots free, so the probe below always meets a free slot and
  // ends. With 64 slots, an insert at size 48 gives 49 * 4 = 196 > 192 and doubles the table; an
  // empty table grows to 64 at once.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t mask = slots_.size() - 1;
  // The hashes are FNV-1a: their high bits are folded in before the low bits pick the slot.
  for (size_t i = (h ^ (h >> 29) ^ (h >> 47)) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == h) return;
    if (slots_[i] == 0) {
      slots_[i] = h;
      ++size_;
      return;
    }
  }
}

void CRUDStats::hashSet::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  // The size stays a power of two, which the mask in Insert needs. Hashes must be reinserted
  // because their slot depends on the mask; at twice the size they stay under the load limit, so
  // Insert does not call back into grow.
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  size_ = 0;
  for (uint64_t h : old) {
    if (h != 0) Insert(h);
  }
}

uint64_t getRawValueHash(const quarn::bson::RawValue& v) {
  uint64_t h = kFnv64Offset;
  // The type code is mixed in first so that equal bytes of different types, such as an int64 and a
  // date, count as different ids.
  h = (h ^ static_cast<uint8_t>(v.Type)) * kFnv64Prime;
  for (uint8_t b : v.Value) h = (h ^ b) * kFnv64Prime;
  return h;
}

void CRUDStats::checkApplierIndex(int applierIndex) const {
  if (applierIndex < 0 || applierIndex >= appliersCount_) {
    throw base::ProgrammingError(fmt::format("threadNum={}, but appliersCount={}", applierIndex, appliersCount_));
  }
}

labelederror::LabeledError CRUDStats::AddRawEvent(int applierIndex, const quarn::bson::Raw& event,
                                                  const std::optional<quarnlib::uuid::UUID>& collUUID) {
  // Checked before decoding, so a bad index throws even for an event that cannot be parsed. A
  // decoding failure returns an error with nothing counted.
  checkApplierIndex(applierIndex);
  auto ev = event::ParseEvent(event);
  if (!ev.ok()) {
    return labelederror::NewFromErrorWithMsgf(ev.error(), "failed to unmarshal event ({}) to {}", event.String(),
                                              "eventutil.ParsedEvent");
  }
  AddParsedEvent(applierIndex, *ev, collUUID);
  return nullptr;
}

void CRUDStats::AddParsedEvent(int applierIndex, const event::ParsedEvent& ev,
                               const std::optional<quarnlib::uuid::UUID>& collUUID) {
  checkApplierIndex(applierIndex);
  ++totals_.eventsPerApplier[static_cast<size_t>(applierIndex)];
  totals_.countType(ev.OpType);

  // Events without a collection UUID all share the entry of the default-constructed UUID.
  const quarnlib::uuid::UUID uuid = collUUID.value_or(quarnlib::uuid::UUID{});
  perCollection& c = eventsPerCollection_[uuid];
  const std::string_view db = ev.Ns ? ev.Ns->DB : std::string_view();
  const std::string_view coll = ev.Ns ? ev.Ns->Coll : std::string_view();
  // Rebuilt only when the namespace changed (a rename), which keeps the common case free of allocations.
  if (c.lastNamespace.size() != db.size() + 1 + coll.size() || c.lastNamespace.compare(0, db.size(), db) != 0 ||
      c.lastNamespace.compare(db.size() + 1, coll.size(), coll) != 0) {
    // A new entry's empty name never matches, since even an event without a namespace yields ".".
    // The length test must stay first in the condition: it keeps the compare at db.size() + 1 from
    // starting past the end, which would throw.
    c.lastNamespace.assign(db).append(".").append(coll);
  }
  c.uuid = uuid;
  c.counts.countType(ev.OpType);
  // Entries are default-built by the map lookup, so the per-applier counts get their size on the
  // collection's first event.
  if (c.counts.eventsPerApplier.empty()) c.counts.eventsPerApplier.assign(static_cast<size_t>(appliersCount_), 0);
  ++c.counts.eventsPerApplier[static_cast<size_t>(applierIndex)];
  quarn::bson::RawValue id = ev.GetDocumentID();
  if (id.IsZero()) throw base::ProgrammingError(fmt::format("no doc ID in CRUD event?? {}", ev.String()));
  c.docIDHashes.Insert(getRawValueHash(id));
}

std::vector<std::pair<int, uint64_t>> getBusiestAppliers(const std::vector<uint64_t>& eventsPerApplier, size_t limit) {
  std::vector<std::pair<int, uint64_t>> out;
  if (eventsPerApplier.empty()) return out;
  std::vector<uint64_t> sorted = eventsPerApplier;
  std::sort(sorted.begin(), sorted.end());
  limit = std::min(limit, sorted.size());
  // The threshold is the limit-th largest count. For {5, 0, 9, 5} and limit 2 the sorted counts
  // are {0, 5, 5, 9}, the threshold is 5, and three appliers come out because of the tie: 2, 0, 3.
  uint64_t threshold = limit == 0 ? sorted.back() + 1 : sorted[sorted.size() - limit];
  // Leaves out idle appliers: {0, 4, 0} with limit 2 gives threshold 0, raised to 1, and only
  // applier 1 is listed.
  if (threshold == 0) threshold = 1;
  for (size_t i = 0; i < eventsPerApplier.size(); ++i) {
    if (eventsPerApplier[i] >= threshold) out.emplace_back(static_cast<int>(i), eventsPerApplier[i]);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

double getSpreadDisparity(const std::vector<uint64_t>& eventsPerApplier) {
  const uint64_t total = std::accumulate(eventsPerApplier.begin(), eventsPerApplier.end(), uint64_t{0});
  // Past this point the mean is above zero and n is at least 2, so neither division below is by
  // zero.
  if (total <= 1 || eventsPerApplier.size() <= 1) return 0;
  std::vector<uint64_t> counts = eventsPerApplier;
  if (total < counts.size()) {
    std::sort(counts.begin(), counts.end());
    // Only the `total` largest counts are kept, which drops zeros alone. Two events over four
    // appliers cannot reach them all: {1, 1, 0, 0} is judged as {1, 1} and gives 0, while {2, 0,
    // 0, 0} becomes {0, 2} and gives about 1.41.
    counts.erase(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(counts.size() - total));
  }
  const double n = static_cast<double>(counts.size());
  double sum = 0;
  for (uint64_t c : counts) sum += static_cast<double>(c);
  const double mean = sum / n;
  double sq = 0;
  double dev = 0;
  for (uint64_t c : counts) {
    const double d = static_cast<double>(c) - mean;
    sq += d * d;
    dev += d;
  }
  // Sample standard deviation; dev would be 0 in exact arithmetic, and its term corrects the
  // rounding of the mean. For {3, 1} the mean is 2, sq is 2, and the result is 1.41 / 2, about
  // 0.71.
  const double stddev = std::sqrt((sq - dev * dev / n) / (n - 1));
  return stddev / mean;
}

GlobalCRUDStatsReport CRUDStats::GetReport() const {
  std::vector<const perCollection*> colls;
  colls.reserve(eventsPerCollection_.size());
  int64_t unique = 0;
  for (const auto& [uuid, c] : eventsPerCollection_) {
    colls.push_back(&c);
    // Each collection has its own hash set, so the same _id in two collections counts twice. The
    // sum covers every collection, including those past the report limit.
    unique += static_cast<int64_t>(c.docIDHashes.Size());
  }
  std::sort(colls.begin(), colls.end(),
            [](const perCollection* a, const perCollection* b) { return a->counts.totalEvents > b->counts.totalEvents; });
  GlobalCRUDStatsReport r;
  r.TotalEvents = totals_.totalEvents;
  if (totals_.totalEventsPerType) r.TotalEventsPerType.emplace(totals_.totalEventsPerType->begin(), totals_.totalEventsPerType->end());
  r.BusiestAppliers = getBusiestAppliers(totals_.eventsPerApplier, kReportLimit);
  r.SpreadDisparity = getSpreadDisparity(totals_.eventsPerApplier);
  r.EstimatedUniqueDocuments = unique;
  for (size_t i = 0; i < colls.size() && i < kReportLimit; ++i) {
    const perCollection& c = *colls[i];
    CollectionCRUDStatsReport cr;
    cr.TotalEvents = c.counts.totalEvents;
    if (c.counts.totalEventsPerType) {
      cr.TotalEventsPerType.emplace(c.counts.totalEventsPerType->begin(), c.counts.totalEventsPerType->end());
    }
    cr.BusiestAppliers = getBusiestAppliers(c.counts.eventsPerApplier, kReportLimit);
    cr.SpreadDisparity = getSpreadDisparity(c.counts.eventsPerApplier);
    cr.EstimatedUniqueDocuments = static_cast<int64_t>(c.docIDHashes.Size());
    // Counts are kept by UUID, so after a rename the whole interval is reported under the name
    // carried by the last counted event.
    cr.Namespace = c.lastNamespace;
    cr.UUID = c.uuid;
    r.BusiestCollections.push_back(std::move(cr));
  }
  return r;
}

}  // namespace kelvane::replay::stats
