#pragma once
// Helpers for tests that compare whole log lines.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string>

#include "kelvane/log/logger/logger.h"

namespace kelvane::logger::testing {

// 2025-03-07T08:15:02.000431Z
inline std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return system_clock::time_point(seconds(1741335302) + microseconds(431));
}

inline void UseUTC() {
  setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): tests set the zone before they start threads
  tzset();
}

// Replaces the random serverID with SERVERID after checking its form.
inline std::string NormaliseServerID(const std::string& line) {
  static const std::regex re("\"serverID\":\"[0-9a-f]{8}\"");
  return std::regex_replace(line, re, "\"serverID\":\"SERVERID\"");
}

struct CapturedLogger {
  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  Logger log;
  explicit CapturedLogger(Level level = Level::kTrace) {
    UseUTC();
    log = NewLogger(writer, level).WithClock(FixedTime);
  }
  // The only line written, normalised; empty when none or more than one.
  std::string Line() const {
    auto lines = writer->Lines();
    return lines.size() == 1 ? NormaliseServerID(lines[0]) : std::string();
  }
};

inline constexpr const char* kPrefix = R"({"time":"2025-03-07T08:15:02.000431Z",)";

}  // namespace kelvane::logger::testing
