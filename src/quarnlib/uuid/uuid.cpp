/*
 * Creates random version 4 UUIDs and converts UUIDs to and from BSON, JSON and text. Both text
 * decoders, UnmarshalKey and UnmarshalJSON, go through ParseText, which picks the form by length
 * alone and leaves the digits to parseDigits. The decoding methods write to the object only once
 * the whole input has been accepted, so a failed call leaves the old value in place.
 */
#include "quarnlib/uuid/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/stack_error.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/internal/uuid/uuid.h"
#include "quarnlib/truncate/truncate.h"

namespace quarnlib::uuid {

namespace bsontype = ::quarn::bson::bsontype;

bool UUID::IsEmpty() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string UUID::String() const { return ::quarn::internal::uuid::UUID{bytes}.String(); }

base::Result<::quarn::bson::bsoncodec::MarshaledValue> UUID::MarshalBSONValue() const {
  std::vector<uint8_t> out;
  // A BSON binary value takes 4 length bytes, 1 subtype byte and the 16 bytes of the UUID: 21 in
  // all.
  out.reserve(21);
  ::quarn::bsoncore::AppendBinary(out, bsontype::BinaryUUID, bytes);
  return ::quarn::bson::bsoncodec::MarshaledValue{bsontype::Type::Binary, std::move(out)};
}

base::Status UUID::UnmarshalBSONValue(bsontype::Type t, std::span<const uint8_t> data) {
  if (t != bsontype::Type::Binary) {
    return base::NewWithStack(fmt::format("cannot decoded BSON value of type {} as a UUID", bsontype::TypeName(t)));
  }
  ::quarn::bsoncore::ReadBinaryResult bin = ::quarn::bsoncore::ReadBinary(data);
  // Bytes left over after the binary value are refused too, so data must hold exactly one value.
  if (!bin.ok || !bin.rem.empty()) {
    return base::NewWithStack(
        fmt::format("failed to parse BSON value {} as BSON binary", truncate::TruncateBytes(data)));
  }
  if (bin.subtype != bsontype::BinaryUUID) {
    return base::NewWithStack(fmt::format("expected BSON value {} to have subtype {}, got {}",
                                          truncate::TruncateBytes(data), bsontype::BinaryUUID, bin.subtype));
  }
  // This has to come before the copy, which follows the source's length: a longer value would be
  // written past the end of bytes, and a shorter one would leave old bytes behind.
  if (bin.bin.size() != bytes.size()) {
    return base::NewWithStack(fmt::format("expected BSON value {} to hold {} bytes, got {}",
                                          truncate::TruncateBytes(data), bytes.size(), bin.bin.size()));
  }
  std::copy(bin.bin.begin(), bin.bin.end(), bytes.begin());
  return nullptr;
}

base::Status UUID::UnmarshalKey(std::string_view key) {
  base::Result<UUID> u = ParseText(key);
  if (!u.ok()) return base::WrapWithStack(u.error(), "error parsing string as UUID");
  *this = *u;
  return nullptr;
}

std::string UUID::MarshalJSON() const { return "\"" + String() + "\""; }

base::Status UUID::UnmarshalJSON(std::string_view json) {
  // The quotes are passed along with the text: 36 characters and two quotes make 38, a length
  // ParseText accepts. A JSON null has 4 characters and fails as an invalid length.
  base::Result<UUID> u = ParseText(json);
  if (!u.ok()) {
    return base::WrapWithStack(u.error(), fmt::format("failed to parse string ({}) as UUID", truncate::Truncate(json)));
  }
  *this = *u;
  return nullptr;
}

UUID New() {
  UUID u;
  size_t filled = 0;
  while (filled < u.bytes.size()) {
    // getrandom may return fewer bytes than asked for, so each round continues at the first
    // unfilled byte; a call interrupted by a signal is simply repeated.
    ssize_t n = getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "cannot read the system's random source for a UUID (errno %d)\n", errno);
      // New has no way to return an error, and a UUID without random bytes could collide with
      // others, so the process ends. _Exit runs no exit handlers or static destructors.
      std::_Exit(1);
    }
    filled += static_cast<size_t>(n);
  }
  ::quarn::internal::uuid::SetVersion4(u.bytes);
  return u;
}

// Checks the length only; the subtype is not consulted, unlike in UnmarshalBSONValue.
base::Result<UUID> ParseBinary(const ::quarn::bson::primitive::Binary& bin) {
  UUID u;
  if (bin.Data.size() != u.bytes.size()) {
    return base::NewWithStack(fmt::format("a UUID is 16 bytes long, the binary value holds {}", bin.Data.size()));
  }
  std::copy(bin.Data.begin(), bin.Data.end(), u.bytes.begin());
  return u;
}

namespace {

// 32 digits, with hyphens after the 8th, 12th, 16th and 20th when `hyphens` is set.
base::Result<UUID> parseDigits(std::string_view s, bool hyphens) {
  // No bounds are tested below: s must hold exactly 36 characters with hyphens or 32 without,
  // which ParseText ensures through its switch on the length.
  UUID u;
  size_t pos = 0;
  for (size_t i = 0; i < u.bytes.size(); ++i) {
    // i counts bytes while pos counts characters. At i = 4 eight digits have been read and pos is
    // 8; the later hyphens are at 13, 18 and 23.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return base::NewWithStack("invalid UUID format");
      ++pos;
    }
    int hi = base::HexDigitValue(s[pos]);
    int lo = base::HexDigitValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return base::NewWithStack("invalid UUID format");
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

// Lowers a only, so b must be passed in lower case; "URN:UUID:" then matches "urn:uuid:".
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

base::Result<UUID> ParseText(std::string_view text) {
  switch (text.size()) {
    case 36:
      return parseDigits(text, true);
    case 38:
      // Drops one character at each end, such as the quotes MarshalJSON writes.
      return parseDigits(text.substr(1, 36), true);
    case 45:
      // The 9 characters of the prefix and the 36 of the hyphenated form make up the 45.
      if (!equalFoldASCII(text.substr(0, 9), "urn:uuid:")) {
        return base::NewWithStack(fmt::format("invalid urn prefix: {}", base::Quote(text.substr(0, 9))));
      }
      return parseDigits(text.substr(9), true);
    case 32:
      return parseDigits(text, false);
    default:
      return base::NewWithStack(fmt::format("invalid UUID length: {}", text.size()));
  }
}

}  // namespace quarnlib::uuid
