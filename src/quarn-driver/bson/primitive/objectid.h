#pragma once
// ObjectID: the 12-byte object identifier and its process-wide generator. Values are plain and
// thread-safe to copy; NewObjectID may be called from any number of threads at once.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarn::bson::primitive {

struct ObjectID {
  std::array<uint8_t, 12> bytes{};

  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  // ObjectID("<hex>")
  std::string String() const;
  bool IsZero() const;
  // The creation time held in bytes 0-3 (unsigned seconds, 1970 to 2106).
  std::chrono::system_clock::time_point Timestamp() const;

  std::string MarshalText() const { return Hex(); }
  // Leaves the identifier unchanged on error.
  base::Status UnmarshalText(std::string_view text);
  // The JSON string of the hex digits.
  std::string MarshalJSON() const;
  // Accepts null (no change), exactly 12 raw bytes, a JSON string of hex digits or {"$oid": "..."}.
  base::Status UnmarshalJSON(std::string_view data);

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
  friend auto operator<=>(const ObjectID& a, const ObjectID& b) { return a.bytes <=> b.bytes; }
};

inline constexpr ObjectID NilObjectID{};

// "the provided hex string is not a valid ObjectID"
const base::Error& ErrInvalidHex();

ObjectID NewObjectID();
ObjectID NewObjectIDFromTimestamp(std::chrono::system_clock::time_point t);
// Exactly 24 hex digits of either case; ErrInvalidHex on a wrong length, an invalid-byte error naming the
// character otherwise.
base::Result<ObjectID> ObjectIDFromHex(std::string_view s);

namespace detail {
// The generator state, exposed for tests: the 5-byte process-unique value and the counter's current value.
std::array<uint8_t, 5> ProcessUnique();
uint32_t CounterValue();
// The error for a non-hex character c; its text names the character.
base::Error InvalidHexByteError(unsigned char c);
}  // namespace detail

}  // namespace quarn::bson::primitive
