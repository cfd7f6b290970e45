#pragma once
// The text form of a log level as the verbosity settings take it. Pure functions; thread-safe.
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace kelvane::hiddenflags {

// Parses a level: a name in any letter case (trace, debug, info, warn, error, fatal, panic, disabled), the
// empty text (the no-level value 6), or a whole number from -128 to 127. Gives the level's number.
base::Result<int8_t> ParseLogLevelText(std::string_view text);

inline base::Status CheckLogLevelText(std::string_view text) { return ParseLogLevelText(text).error(); }

}  // namespace kelvane::hiddenflags
