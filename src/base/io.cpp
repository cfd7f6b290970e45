/*
 * Serves reads from memory by advancing one cursor; an empty buffer succeeds even at the end of
 * the data.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

KL_FIXED_ERROR(ErrEOF, "EOF")

IOResult MemoryReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  size_t n = std::min(p.size(), data_.size() - pos_);
  std::memcpy(p.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, nullptr};
}

}  // namespace base
