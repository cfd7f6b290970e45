#pragma once
// Small map helpers: counters kept in a map, and an insertion-ordered map. Not thread-safe: the caller
// serialises access to a map it changes.
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/programming_error.h"

namespace quarnlib::qmaps {

// Adds delta to (*m)[key], creating the key at zero. A null m is a programming error.
template <typename Map>
void AddToMapValue(Map* m, const typename Map::key_type& key, const typename Map::mapped_type& delta) {
  if (m == nullptr) throw base::ProgrammingError(base::DemangledName(typeid(Map*)) + " must be non-nil");
  (*m)[key] += delta;
}

template <typename K, typename V>
struct Pair {
  K Key;
  V Value;
};

// A map that keeps its keys in the order they were first set.
template <typename K, typename V>
class OrderedMap {
 public:
  OrderedMap() = default;
  explicit OrderedMap(size_t capacity) { entries_.reserve(capacity); }

  // Replaces the value of a present key in place; appends a new key.
  void Set(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
  }
  const V* Get(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  size_t Len() const { return entries_.size(); }
  // The entries in insertion order.
  const std::vector<std::pair<K, V>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<K, V>> entries_;
  std::map<K, size_t> index_;
};

// An ordered map holding the pairs in list order.
template <typename K, typename V>
OrderedMap<K, V> NewOrderedMapFromPairs(const std::vector<Pair<K, V>>& pairs) {
  OrderedMap<K, V> m(pairs.size());
  for (const Pair<K, V>& p : pairs) m.Set(p.Key, p.Value);
  return m;
}

}  // namespace quarnlib::qmaps
