#include "quarnlib/quarn/names.h"

#include <fmt/format.h>

#include <set>

#include "base/format.h"
#include "base/stack_error.h"

namespace quarnlib::quarn {

base::Error CheckDBNameValidity(std::string_view name) {
  if (name.empty()) return base::NewWithStack("database string cannot be empty");
  if (name.size() >= 64) {
    return base::NewWithStack(
        fmt::format("database name ({}) cannot be larger than or equal to 64 bytes", base::Quote(name)));
  }
  static constexpr std::u32string_view kProhibited = U"/\\ \".$*<>:|?";
  std::set<char32_t> found;
  for (size_t i = 0; i < name.size();) {
    size_t size = 0;
    char32_t r = base::DecodeRune(name.substr(i), &size);
    // A NUL ends the name on the server, and bytes that are not UTF-8 (read as U+FFFD) name nothing it
    // can store: both are refused with the listed characters.
    bool broken = r == base::kRuneError && size == 1;
    if (r == 0 || broken || kProhibited.find(r) != std::u32string_view::npos) found.insert(r);
    i += size;
  }
  if (found.empty()) return nullptr;
  std::string chars;
  for (char32_t r : found) base::AppendRune(&chars, r);
  return base::NewWithStack(fmt::format("{} cannot be a database name because it contains {} ({}).", base::Quote(name),
                                        found.size() == 1 ? "an invalid character" : "invalid characters", chars));
}

base::Result<std::pair<std::string, std::string>> SplitNamespace(std::string_view ns) {
  size_t dot = ns.find('.');
  if (dot == std::string_view::npos) {
    return base::NewWithStack("Invalid QuarnDB namespace: " + base::QuoteBackquote(ns));
  }
  return std::pair<std::string, std::string>(ns.substr(0, dot), ns.substr(dot + 1));
}

}  // namespace quarnlib::quarn
