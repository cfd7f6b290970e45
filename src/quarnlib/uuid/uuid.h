#pragma once
// UUID: 16 bytes in the order of the standard text form. Stored in BSON as binary subtype 4, written as
// its 36-character text in JSON, map keys and logs. A plain value; thread-safe to copy and read.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/bsontype/bsontype.h"

namespace quarn::bson::primitive {
struct Binary;
}  // namespace quarn::bson::primitive
namespace quarn::bson::bsoncodec {
struct MarshaledValue;
}  // namespace quarn::bson::bsoncodec

namespace quarnlib::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // All sixteen bytes zero.
  bool IsEmpty() const;
  // 36 characters: 8-4-4-4-12 lower-case hexadecimal digits joined by hyphens.
  std::string String() const;

  // Binary subtype 4: the value bytes are the length 16, the subtype and the 16 bytes. Never fails.
  base::Result<::quarn::bson::bsoncodec::MarshaledValue> MarshalBSONValue() const;
  // Accepts exactly one binary value of subtype 4 holding 16 bytes; anything else is an error and leaves
  // the UUID unchanged (a shorter value must not leave bytes of an earlier UUID behind).
  base::Status UnmarshalBSONValue(::quarn::bson::bsontype::Type t, std::span<const uint8_t> data);

  // The map-key form: String().
  std::string MarshalKey() const { return String(); }
  // Parses with ParseText; unchanged on failure.
  base::Status UnmarshalKey(std::string_view key);

  // String() between double quotes.
  std::string MarshalJSON() const;
  // The raw JSON bytes of the value (quotes included), parsed with ParseText; unchanged on failure.
  base::Status UnmarshalJSON(std::string_view json);

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// A new random (version 4) UUID. Ends the process when the system's random source fails, since
// nothing sensible can go on without one.
UUID New();

// The UUID whose bytes are the binary's data; data that is not exactly 16 bytes long is an error. The
// subtype is not examined.
base::Result<UUID> ParseBinary(const ::quarn::bson::primitive::Binary& bin);

// The text forms, by length: 36 (8-4-4-4-12 hexadecimal digits of either case), 38 (the same with one
// character before and after it, such as quotes or braces), 45 ("urn:uuid:" in any case, then the 36-form)
// and 32 (the digits alone).
base::Result<UUID> ParseText(std::string_view text);

}  // namespace quarnlib::uuid

template <>
struct std::hash<quarnlib::uuid::UUID> {
  size_t operator()(const quarnlib::uuid::UUID& u) const noexcept {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (uint8_t b : u.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
