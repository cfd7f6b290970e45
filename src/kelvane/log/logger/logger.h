#pragma once
// The structured logger: one JSON object per line, keys in the order "time", "level", "serverID", the
// context fields, "componentNames", the entry's own fields, "message".
//
// Logger and FacilityLogger are immutable values; every derivation returns a new one. Both are
// thread-safe to share; each line reaches the writer in one call.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/level.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/log/logger/user_data.h"
#include "kelvane/log/logger/writers.h"

namespace kelvane::logger {

// What a fatal line does after it is written; by default the process ends with status 1.
using FatalAction = std::function<void(std::string_view message)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

class ContextBuilder;

// The logging facility under Logger: writer, minimum level, serialized context fields, fatal action and
// clock. Loggers derived from one another share it or copy it.
class FacilityLogger {
 public:
  // Discards everything.
  FacilityLogger();
  FacilityLogger(std::shared_ptr<LogWriter> writer, Level level);

  // A builder for further context fields over a copy of this logger.
  ContextBuilder With() const;
  FacilityLogger WithFatalAction(FatalAction action) const;
  FacilityLogger WithClock(Clock clock) const;
  // Lines put "time" after the entry's fields, just before "message" (the process-wide default logger).
  FacilityLogger WithTimeLast() const;

  Level GetLevel() const { return level_; }
  const std::shared_ptr<LogWriter>& GetWriter() const { return writer_; }

  Event Trace() const { return Begin(Level::kTrace, false, {}); }
  Event Debug() const { return Begin(Level::kDebug, false, {}); }
  Event Info() const { return Begin(Level::kInfo, false, {}); }
  Event Warn() const { return Begin(Level::kWarn, false, {}); }
  Event Error() const { return Begin(Level::kError, false, {}); }
  // Runs the fatal action after the line is sent (or at once, when fatal lines are below the minimum).
  Event Fatal() const { return Begin(Level::kFatal, true, {}); }
  Event WithLevel(Level level) const { return Begin(level, false, {}); }

  // Begins an entry; `components` is the serialized "componentNames" member or empty.
  Event Begin(Level level, bool runFatal, std::string_view components) const;

 private:
  friend class ContextBuilder;
  std::shared_ptr<LogWriter> writer_;
  Level level_ = Level::kDisabled;
  std::string ctx_;  // serialized context members, without braces
  std::shared_ptr<const FatalAction> fatal_;
  std::shared_ptr<const Clock> clock_;
  bool timeLast_ = false;
};

class ContextBuilder {
 public:
  ContextBuilder& Str(std::string_view key, std::string_view val);
  ContextBuilder& Int64(std::string_view key, int64_t val);
  ContextBuilder& Bool(std::string_view key, bool val);
  // The object's fields nested under key, or merged at the top level (context_objects.cpp).
  ContextBuilder& Object(std::string_view key, const LogObject& obj);
  ContextBuilder& EmbedObject(const LogObject& obj);
  FacilityLogger Logger() const { return z_; }

 private:
  friend class FacilityLogger;
  explicit ContextBuilder(FacilityLogger z) : z_(std::move(z)) {}
  FacilityLogger z_;
};

class Logger {
 public:
  // A nil logger: writes nothing; a fatal entry still runs the default fatal action.
  Logger() = default;

  Event Trace() const { return Begin(Level::kTrace, false); }
  Event Debug() const { return Begin(Level::kDebug, false); }
  Event Info() const { return Begin(Level::kInfo, false); }
  Event Warn() const { return Begin(Level::kWarn, false); }
  Event Fatal() const { return Begin(Level::kFatal, true); }
  // Any level; a fatal entry made here does not run the fatal action, and kDisabled gives nothing.
  Event WithLevel(Level level) const { return Begin(level, false); }

  Logger WithComponent(std::string_view name) const;
  // Every occurrence of name removed.
  Logger WithoutComponent(std::string_view name) const;
  // f receives a copy of the facility logger and returns the one to use (typically with more context).
  Logger WithSubLogger(const std::function<FacilityLogger(FacilityLogger)>& f) const;
  Logger FatalFunc(FatalAction action) const;
  ContextBuilder With() const;
  // For tests: the clock that stamps "time".
  Logger WithClock(Clock clock) const;

  bool IsNil() const { return z_ == nullptr; }
  Level GetLevel() const;
  const std::shared_ptr<LogWriter>& GetWriter() const { return writer_; }
  const FacilityLogger& ZLogger() const;
  std::vector<std::string> Components() const;

  // The same facility logger, writer and component list.
  friend bool operator==(const Logger& a, const Logger& b) {
    return a.z_ == b.z_ && a.writer_ == b.writer_ && a.comps_ == b.comps_;
  }

 private:
  friend Logger NewLogger(std::shared_ptr<LogWriter> writer, Level level);
  struct ComponentList {
    std::vector<std::string> names;
    std::string json;  // ,"componentNames":[...] or empty
  };
  static std::shared_ptr<const ComponentList> MakeComponents(std::vector<std::string> names);
  Event Begin(Level level, bool runFatal) const;

  std::shared_ptr<const FacilityLogger> z_;
  std::shared_ptr<LogWriter> writer_;
  std::shared_ptr<const ComponentList> comps_;
};

// A logger over writer (null discards everything) at the minimum level, with a fresh "serverID".
Logger NewLogger(std::shared_ptr<LogWriter> writer, Level level);

// Process-wide settings, once per process before anything logs: turns on the "stack" array of Err.
void SetupLogging();

// The process-wide default facility logger: standard error, level trace, no serverID, "time" last.
FacilityLogger DefaultFacilityLogger();
void SetDefaultFacilityLogger(FacilityLogger z);

}  // namespace kelvane::logger
