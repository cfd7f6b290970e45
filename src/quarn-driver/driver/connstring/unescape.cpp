/*
 * Decodes percent escapes in the text of a connection string. Both entry points share one loop and
 * differ only in whether '+' becomes a blank.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "quarn-driver/driver/connstring/connstring.h"

namespace quarn::driver::connstring {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first malformed escape fails the whole text, and the error quotes at most three characters
// of it. Decoded bytes are not checked as UTF-8.
base::Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow the percent sign: "%4" has size 2, so 0 + 2 >= 2 fails it,
      // while "%41" passes and gives 'A'.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return base::NewError("invalid URL escape " + base::Quote(bad));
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

base::Result<std::string> unescapePathSegment(std::string_view s) { return unescape(s, false); }
base::Result<std::string> unescapeQueryComponent(std::string_view s) { return unescape(s, true); }

}  // namespace quarn::driver::connstring
