#pragma once
// KeyMap<V>: a hash map from document Key to V held in one flat array of slots (open addressing, linear
// probing, deletion by shifting back, so no tombstones pile up under churn). A live document costs one slot
// of sizeof(Key) + sizeof(V) bytes at a load of at most three quarters, plus the bytes of an _id too long to
// sit inside its key: the verifier keeps one entry per document of every verified collection, and this is
// its largest structure.
//
// Not thread-safe: one owner at a time.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/programming_error.h"
#include "verifier/digest/digest.h"

namespace verifier::digest {

template <typename V>
class KeyMap {
 public:
  KeyMap() = default;
  KeyMap(KeyMap&&) noexcept = default;
  KeyMap& operator=(KeyMap&&) noexcept = default;
  KeyMap(const KeyMap&) = delete;
  KeyMap& operator=(const KeyMap&) = delete;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  const V* Find(const Key& k) const {
    if (size_ == 0) return nullptr;
    const size_t i = probe(k);
    return vacant(slots_[i]) ? nullptr : &slots_[i].value;
  }
  V* Find(const Key& k) { return const_cast<V*>(std::as_const(*this).Find(k)); }

  // Stores v under k, replacing what k held. The empty key cannot be stored (it marks a free slot).
  void Set(const Key& k, V v) {
    if (k.Type() == bsontype::Type(0)) throw base::ProgrammingError("the empty key cannot be stored");
    if ((size_ + 1) * 4 > cap_ * 3) grow();
    const size_t i = probe(k);
    Slot& s = slots_[i];
    if (vacant(s)) {
      s.key = k;
      heapBytes_ += k.HeapBytes();
      ++size_;
    }
    s.value = std::move(v);
  }

  // Whether k was there.
  bool Erase(const Key& k) {
    if (size_ == 0) return false;
    size_t i = probe(k);
    if (vacant(slots_[i])) return false;
    heapBytes_ -= slots_[i].key.HeapBytes();
    // Shift back every later entry of the run whose home slot does not lie after the hole, so that lookups
    // never meet a gap before their entry.
    const size_t mask = cap_ - 1;
    for (size_t j = (i + 1) & mask; !vacant(slots_[j]); j = (j + 1) & mask) {
      const size_t home = slotOf(slots_[j].key);
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }

  // f(const Key&, const V&) once per entry, in no fixed order.
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < cap_; ++i) {
      if (!vacant(slots_[i])) f(slots_[i].key, slots_[i].value);
    }
  }

  // Drops every entry and the storage.
  void Clear() { *this = KeyMap(); }

  // The bytes the map holds: its slots and the long _id values stored outside the keys.
  size_t MemoryBytes() const { return cap_ * sizeof(Slot) + heapBytes_; }

 private:
  struct Slot {
    Key key;
    V value{};
  };
  static bool vacant(const Slot& s) { return s.key.Type() == bsontype::Type(0); }
  size_t slotOf(const Key& k) const { return std::hash<Key>()(k) >> shift_; }
  // The slot holding k, or the free slot where it would go.
  size_t probe(const Key& k) const {
    const size_t mask = cap_ - 1;
    size_t i = slotOf(k);
    while (!vacant(slots_[i]) && !(slots_[i].key == k)) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    const size_t newCap = cap_ == 0 ? 16 : cap_ * 2;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const size_t oldCap = cap_;
    slots_ = std::make_unique<Slot[]>(newCap);
    cap_ = newCap;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(newCap));
    for (size_t i = 0; i < oldCap; ++i) {
      if (vacant(old[i])) continue;
      size_t j = slotOf(old[i].key);
      while (!vacant(slots_[j])) j = (j + 1) & (cap_ - 1);
      slots_[j] = std::move(old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t cap_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
  size_t heapBytes_ = 0;
};

}  // namespace verifier::digest
