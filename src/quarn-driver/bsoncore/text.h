#pragma once
// Text pieces of canonical Extended JSON shared by the value texts. Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace quarn::bsoncore {

// The text in double quotes: ", \ and the control characters escaped, <, > and & as \u003c \u003e \u0026,
// bytes that are not UTF-8 as \ufffd, U+2028 and U+2029 as \u2028 and \u2029.
std::string EscapeString(std::string_view s);
// Appends the same quoted text to out; with escapeHTML false, <, > and & stay as they are (the Extended JSON
// writer's choice).
void AppendEscapedString(std::string* out, std::string_view s, bool escapeHTML);
// The characters of a regular expression's options sorted by code point ("xsmi" gives "imsx"); bytes that
// are not UTF-8 become U+FFFD.
std::string SortOptions(std::string_view options);

}  // namespace quarn::bsoncore
