#pragma once
// Byte fixtures for the bsoncore tests.
#include <string>
#include <string_view>

#include "base/format.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bsoncore::testing {

// Bytes from hex digits; spaces are ignored ("05 00 00 00 00").
inline Buffer Hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto raw = base::HexDecode(digits);
  if (!raw) throw std::invalid_argument("bad hex fixture");
  return Buffer(raw->begin(), raw->end());
}

inline std::string HexOf(ByteView b) { return base::HexEncode(TextOf(b)); }

inline Buffer Bytes(std::string_view s) { return Buffer(s.begin(), s.end()); }

inline Buffer int32Element(std::string_view key, int32_t v) {
  Buffer b;
  AppendInt32Element(b, key, v);
  return b;
}

// A whole document from element bytes.
inline Buffer Doc(std::initializer_list<ByteView> elems) {
  Buffer out;
  BuildDocument(out, elems);
  return out;
}

}  // namespace quarn::bsoncore::testing
