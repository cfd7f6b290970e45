#pragma once
// Driver log settings carried by the client options: a level per component, an optional sink and the width
// to which logged documents are cut. Filled by one thread, then read; not locked.
#include <cstdint>
#include <map>
#include <memory>

#include "quarn-driver/internal/logger/logger.h"

namespace quarn::options {

// The same numbers as the driver log's components and levels.
enum class LogComponent : int {
  All = internal::logger::ComponentAll,
  Command = internal::logger::ComponentCommand,
  Topology = internal::logger::ComponentTopology,
  ServerSelection = internal::logger::ComponentServerSelection,
  Connection = internal::logger::ComponentConnection,
};

enum class LogLevel : int {
  Info = internal::logger::LevelInfo,
  Debug = internal::logger::LevelDebug,
};

// A log destination; a sink given here is used by the driver log as it is.
using LogSink = internal::logger::LogSink;

struct LoggerOptions {
  std::map<LogComponent, LogLevel> ComponentLevels;
  std::shared_ptr<LogSink> Sink;
  uint64_t MaxDocumentLength = 0;  // 0: not set

  LoggerOptions& SetComponentLevel(LogComponent component, LogLevel level) {
    ComponentLevels[component] = level;
    return *this;
  }
  LoggerOptions& SetMaxDocumentLength(uint64_t length) {
    MaxDocumentLength = length;
    return *this;
  }
  LoggerOptions& SetSink(std::shared_ptr<LogSink> sink) {
    Sink = std::move(sink);
    return *this;
  }
  // The component table by number, as the driver log's New takes it.
  std::map<int, int> ComponentLevelNumbers() const {
    std::map<int, int> out;
    for (const auto& [c, l] : ComponentLevels) out[static_cast<int>(c)] = static_cast<int>(l);
    return out;
  }
};

// A new record: empty component table, no sink, no length.
inline std::shared_ptr<LoggerOptions> Logger() { return std::make_shared<LoggerOptions>(); }

}  // namespace quarn::options
