#pragma once
// Percent-encoding of URL parts: decoding with path-segment rules ("+" stays) or query-component rules ("+" is
// a blank), and query-component encoding. Pure functions; thread-safe.
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// A "%" not followed by two hexadecimal digits fails with "invalid URL escape \"%..\"" (at most three bytes).
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Letters, digits and - _ . ~ stay; a blank becomes "+"; every other byte becomes %XX (upper-case).
std::string QueryEscape(std::string_view s);

}  // namespace base
