/*
 * Converts between raw bytes and percent-encoded text. Both decoders share one left-to-right pass
 * and differ only in what a plus sign becomes; the first malformed escape ends the pass with an
 * error and no partial text. Encoding cannot fail.
 */
#include "base/urlescape.h"

#include "base/format.h"

namespace base {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with isHex, since anything else falls through to the upper-case
// branch.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // "%4" fails here because 0 + 2 reaches its size of 2, while "%41" passes.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return NewError("invalid URL escape " + Quote(bad));
      }
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 3;
      continue;
    }
    out.push_back(c == '+' && plusIsBlank ? ' ' : c);
    ++i;
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Unsigned, so that byte 0xE9 indexes the digit table with 14 and 9 rather than a negative
    // number.
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
        b == '.' || b == '~') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace base
