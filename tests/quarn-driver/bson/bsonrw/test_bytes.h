#pragma once
// Small helpers for the bsonrw tests: bytes from hexadecimal text and back.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::bson::bsonrw::testing {

// "0c 00 00 00" -> bytes; blanks are ignored.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("bad hex in test data");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex in test data");
  return out;
}

// Bytes -> "0c 00 00 00".
inline std::string ToHex(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A document with `depth` values of `type` (0x03 documents, 0x04 arrays) one inside the other below the top
// level, each under the key "a" (documents) or "0" (arrays), the innermost empty.
inline std::vector<uint8_t> Nested(int depth, uint8_t type = 0x03) {
  std::vector<uint8_t> inner = {5, 0, 0, 0, 0};
  const uint8_t key = type == 0x04 ? '0' : 'a';
  for (int i = 0; i < depth; ++i) {
    const auto len = static_cast<uint32_t>(inner.size() + 4 + 3 + 1);
    std::vector<uint8_t> outer = {static_cast<uint8_t>(len),
                                  static_cast<uint8_t>(len >> 8),
                                  static_cast<uint8_t>(len >> 16),
                                  static_cast<uint8_t>(len >> 24),
                                  type,
                                  key,
                                  0};
    outer.insert(outer.end(), inner.begin(), inner.end());
    outer.push_back(0);
    inner = std::move(outer);
  }
  return inner;
}

}  // namespace quarn::bson::bsonrw::testing
