/*
 * Produces the quoted strings and sorted regular expression options that go into Extended JSON.
 * The escaper copies unchanged bytes in runs and interrupts a run only for an escape, while the
 * option sorter decodes to code points, sorts them and encodes them again.
 */
#include "quarn-driver/bsoncore/text.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace quarn::bsoncore {

std::string EscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendEscapedString(&out, s, true);
  return out;
}

void AppendEscapedString(std::string* outp, std::string_view s, bool escapeHTML) {
  static const char kHex[] = "0123456789abcdef";
  std::string& out = *outp;
  out.push_back('"');
  size_t start = 0;  // first byte of the current run of bytes that stay
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The bytes that need no escape just extend the run. 0x7F is among them, since only controls
      // below 0x20 are escaped here.
      if (c >= 0x20 && c != '"' && c != '\\' && (!escapeHTML || (c != '<' && c != '>' && c != '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0A:
          out += "\\n";
          break;
        case 0x0C:
          out += "\\f";
          break;
        case 0x0D:
          out += "\\r";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
      }
      start = ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = base::DecodeRune(s.substr(i), &size);
    // Size 1 marks a byte that failed to decode. A real U+FFFD in the input takes three bytes and
    // is copied as it is.
    if (r == base::kRuneError && size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows these two separators raw, but older JavaScript string literals do not.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  flush(i);
  out.push_back('"');
}

std::string SortOptions(std::string_view options) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < options.size();) {
    size_t size = 0;
    runes.push_back(base::DecodeRune(options.substr(i), &size));
    // Steps at least one byte, so the loop ends even if a decode consumes nothing.
    i += size == 0 ? 1 : size;
  }
  std::sort(runes.begin(), runes.end());
  std::string out;
  for (char32_t r : runes) base::AppendRune(&out, r);
  return out;
}

}  // namespace quarn::bsoncore
