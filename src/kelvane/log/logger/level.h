#pragma once
// Log levels and the destination interface of log lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvane::logger {

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,   // lines without a "level" key
  kDisabled = 7,  // nothing is written
};

// Loggers made before the configuration is read use this level.
inline constexpr Level DefaultLogLevel = Level::kDebug;

// "trace" … "panic"; empty for kNoLevel and kDisabled.
std::string_view LevelName(Level level);

// A destination of whole log lines. Every call carries one complete line ending in '\n'; the writer must
// accept concurrent calls from many threads (each line is written whole, never interleaved).
// Implementations: standard error (StderrWriter), the rotating log file, multi-destination writers.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual base::Status Write(std::string_view line) = 0;
  // Writers that route by level (the fatal-only file) override this; the default ignores the level.
  virtual base::Status WriteLevel(Level /*level*/, std::string_view line) { return Write(line); }
};

}  // namespace kelvane::logger
