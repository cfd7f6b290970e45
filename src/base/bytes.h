#pragma once
// The byte types every layer shares: a non-owning view and an owning buffer, the little-endian loads and
// stores of the wire and BSON formats, and the result of a reader that takes one item off the front of a view.
//
// Lifetime rule for ByteView: it never owns; it is valid while the bytes it was made from live and are not
// modified or grown (appending to a Buffer may move its bytes). Keep the owner alive, or copy the bytes out.
// Thread safety: plain values and pure functions.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

// A read-only view of bytes someone else owns.
using ByteView = std::span<const uint8_t>;
// A growable buffer of bytes.
using Buffer = std::vector<uint8_t>;

// The bytes of a text (no copy) and the text of some bytes (no copy).
inline ByteView ViewOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view TextOf(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Little-endian integers of 1, 2, 4 or 8 bytes, signed or not, at an unaligned address. Built on memcpy so
// the compiler emits one load or store on little-endian machines and the shifts elsewhere.
template <typename T>
T LoadLE(const uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&u, p, sizeof u);
  } else {
    for (size_t i = 0; i < sizeof u; ++i) u = static_cast<U>(u | static_cast<U>(p[i]) << (8 * i));
  }
  return static_cast<T>(u);
}

template <typename T>
void StoreLE(uint8_t* p, T v) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &u, sizeof u);
  } else {
    for (size_t i = 0; i < sizeof u; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
  }
}

template <typename T>
void AppendLE(Buffer& dst, T v) {
  size_t at = dst.size();
  dst.resize(at + sizeof(T));
  StoreLE<T>(dst.data() + at, v);
}

// What a reader took off the front of a view: the value, the bytes after it, and whether it succeeded. On
// failure value is T{} and rem is the whole input, so a caller can report where reading stopped.
template <typename T>
struct Read {
  T value{};
  ByteView rem;
  bool ok = false;
};

}  // namespace base
