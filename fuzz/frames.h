#pragma once
// Input framing shared by the fuzz targets that read several documents from one input: each document says
// its own length in its first four bytes; a length that does not fit takes the rest of the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvane::fuzz {

inline size_t FrameLength(const uint8_t* p, size_t remaining) {
  if (remaining < 4) return remaining;
  uint32_t declared = 0;
  std::memcpy(&declared, p, 4);
  return declared >= 5 && declared < remaining ? declared : remaining;
}

}  // namespace kelvane::fuzz
