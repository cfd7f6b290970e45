#pragma once
// An index key as an index keeps it: the key's values encoded as BSON elements with empty names, one after
// the other. A key of a number, an ObjectId or a short string fits in the object itself, so an index entry
// needs no allocation of its own, and keys compare in place, without building value trees (documents included:
// an index of document keys is searched without decoding either side at each step).
// Plain value; thread-safe to read.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "testing/quarnsim/storage/value.h"

namespace quarnsim::storage {

class IndexKey {
 public:
  IndexKey() = default;
  // The key of these values, in order.
  static IndexKey Of(const std::vector<Value>& values);
  // The key of one value given as an element's type byte and value bytes (straight from a document).
  static IndexKey OfElement(uint8_t type, std::span<const uint8_t> value);

  IndexKey(const IndexKey& o) { assign(o.data(), o.size_); }
  IndexKey(IndexKey&& o) noexcept : size_(o.size_) {
    std::memcpy(buf_, o.buf_, sizeof buf_);
    o.size_ = 0;
  }
  IndexKey& operator=(const IndexKey& o) {
    if (this != &o) {
      IndexKey copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  IndexKey& operator=(IndexKey&& o) noexcept {
    if (this != &o) {
      drop();
      size_ = o.size_;
      std::memcpy(buf_, o.buf_, sizeof buf_);
      o.size_ = 0;
    }
    return *this;
  }
  ~IndexKey() { drop(); }

  std::span<const uint8_t> bytes() const { return {data(), size_}; }
  // The values, decoded.
  std::vector<Value> Values() const;

 private:
  static constexpr uint32_t kInline = 20;
  bool onHeap() const { return size_ > kInline; }
  const uint8_t* data() const {
    if (!onHeap()) return buf_;
    const uint8_t* p;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  void assign(const uint8_t* p, uint32_t n);
  void drop() {
    if (onHeap()) delete[] data();
    size_ = 0;
  }

  uint32_t size_ = 0;
  // The bytes themselves up to kInline, else a pointer to them.
  alignas(4) uint8_t buf_[kInline] = {};
};

// The canonical order of keys, value by value (a shorter key that is a prefix sorts first).
int CompareKeys(const IndexKey& a, const IndexKey& b);

}  // namespace quarnsim::storage
