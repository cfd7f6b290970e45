#pragma once
// SyncMap<K, V>: a typed concurrent map. A default-constructed map is empty and ready for use. Thread-safe:
// every operation may run in any number of threads at once; LoadOrStore and LoadAndDelete are one atomic
// step per key.
//
// The entries are spread over shards, each behind its own lock, so writers of different keys rarely meet.
// Range holds no lock while its callback runs: it copies one shard's entries, releases the lock and then
// visits them, so the callback may call any operation of the same map, and no other operation waits for
// a walk. A key present for the whole walk is visited exactly once; one stored or deleted meanwhile may
// or may not be; a replaced value may be seen in its old or new form.
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quarnlib::syncmap {

template <typename K, typename V, typename Hash = std::hash<K>>
class SyncMap {
 public:
  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  // The value under key and true, or V{} and false.
  std::pair<V, bool> Load(const K& key) const {
    const Shard& s = shard(key);
    base::ReaderLock lock(s.mu);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return {V{}, false};
    return {it->second, true};
  }

  // Inserts or replaces.
  void Store(const K& key, V value) {
    Shard& s = shard(key);
    base::WriterLock lock(s.mu);
    s.entries.insert_or_assign(key, std::move(value));
  }

  // The value now present and whether it was already there: a present key keeps its value; an absent
  // one gets value.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    Shard& s = shard(key);
    base::WriterLock lock(s.mu);
    auto [it, inserted] = s.entries.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Removes key and returns its previous value and true, or V{} and false.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    Shard& s = shard(key);
    base::WriterLock lock(s.mu);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return {V{}, false};
    std::pair<V, bool> out{std::move(it->second), true};
    s.entries.erase(it);
    return out;
  }

  void Delete(const K& key) {
    Shard& s = shard(key);
    base::WriterLock lock(s.mu);
    s.entries.erase(key);
  }

  // Calls fn(key, value) for each entry until it returns false; in no defined order.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> batch;
    for (const Shard& s : shards_) {
      batch.clear();
      {
        base::ReaderLock lock(s.mu);
        batch.assign(s.entries.begin(), s.entries.end());
      }
      for (const auto& [k, v] : batch) {
        if (!fn(k, v)) return;
      }
    }
  }

  // The number of entries, by the same walk rules as Range.
  int64_t Len() const {
    int64_t n = 0;
    for (const Shard& s : shards_) {
      base::ReaderLock lock(s.mu);
      n += static_cast<int64_t>(s.entries.size());
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable base::SharedMutex mu;
    std::unordered_map<K, V, Hash> entries GUARDED_BY(mu);
  };
  Shard& shard(const K& key) { return shards_[Hash()(key) % kShards]; }
  const Shard& shard(const K& key) const { return shards_[Hash()(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace quarnlib::syncmap
