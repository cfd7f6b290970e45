/*
 * Turns the text of a log level into its number, trying the level names before a signed whole
 * number that fits in 8 bits. Text that is neither gives an error quoting the input.
 */
#include "kelvane/config/hiddenflags/log_level.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>

#include "base/format.h"

namespace kelvane::hiddenflags {

base::Result<int8_t> ParseLogLevelText(std::string_view text) {
  // 6 is missing from the names because it is the level of the empty text.
  static constexpr std::array<std::pair<std::string_view, int8_t>, 8> kNames = {{{"trace", -1},
                                                                                 {"debug", 0},
                                                                                 {"info", 1},
                                                                                 {"warn", 2},
                                                                                 {"error", 3},
                                                                                 {"fatal", 4},
                                                                                 {"panic", 5},
                                                                                 {"disabled", 7}}};
  // Has to come first: digits.front() below needs at least one character.
  if (text.empty()) return int8_t{6};
  std::string lower(text);
  // The cast to unsigned char matters, as std::tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so "+5" is parsed as "5".
  if (digits.front() == '+') digits.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be consumed, so "3x" fails, and 128 parses as an int but is outside the
  // range.
  if (!digits.empty() && digits.front() != '+' && ec == std::errc() && end == digits.data() + digits.size() &&
      n >= -128 && n <= 127) {
    return static_cast<int8_t>(n);
  }
  return base::NewError(
      fmt::format("unknown log level {}: use trace, debug, info, warn, error, fatal, panic, "
                  "disabled or a whole number from -128 to 127",
                  base::Quote(text)));
}

}  // namespace kelvane::hiddenflags
