#pragma once
// The driver's own structured log: components and levels, the Logger that tests whether a line is wanted
// and hands it to a sink, the one built-in sink (IOSink, one JSON object per line) and the truncation of
// logged documents. A Logger is read-only after New and safe to use from any number of threads; IOSink
// serialises its lines with its own lock; a caller's sink must be safe for concurrent calls itself.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"

namespace quarn::internal::logger {

enum Component : int {
  ComponentAll = 0,
  ComponentCommand = 1,
  ComponentTopology = 2,
  ComponentServerSelection = 3,
  ComponentConnection = 4,
};

// A higher level prints more: a component at debug also prints info lines.
enum Level : int {
  LevelOff = 0,
  LevelInfo = 1,
  LevelDebug = 2,
};

inline constexpr std::string_view kEnvMaxDocumentLength = "QUARNDB_LOG_MAX_DOCUMENT_LENGTH";
inline constexpr std::string_view kEnvPath = "QUARNDB_LOG_PATH";
inline constexpr uint32_t kDefaultMaxDocumentLength = 1000;
inline constexpr std::string_view kTruncationSuffix = "...";

// The per-component variables, all-components ("QUARNDB_LOG_ALL") included.
const std::vector<std::pair<std::string, Component>>& componentEnvVarMap();
// Level words matched without regard to letter case.
const std::map<std::string, Level, std::less<>>& LevelLiteralMap();

// The level of a level word; LevelOff for any other text (blanks are not trimmed).
Level ParseLevel(std::string_view text);

// How the logger reads the process environment; tests substitute their own. An unset variable reads as "".
using Environment = std::function<std::string(std::string_view name)>;
// The real environment.
Environment ProcessEnvironment();

// True when at least one of the five component variables is set to a non-empty text.
bool EnvHasComponentVariables(const Environment& env = ProcessEnvironment());

// One value of a logged pair: a text, a signed or unsigned integer, a bool or a number.
using Value = std::variant<std::string, int64_t, uint64_t, bool, double>;

// Pairs in the order they were added; keys are texts by construction.
class KeyValues {
 public:
  KeyValues() = default;
  KeyValues(std::initializer_list<std::pair<std::string, Value>> pairs) : pairs_(pairs) {}
  void Add(std::string key, Value value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  void Append(const KeyValues& more) { pairs_.insert(pairs_.end(), more.pairs_.begin(), more.pairs_.end()); }
  const std::vector<std::pair<std::string, Value>>& pairs() const { return pairs_; }
  size_t size() const { return pairs_.size(); }
  friend bool operator==(const KeyValues&, const KeyValues&) = default;

 private:
  std::vector<std::pair<std::string, Value>> pairs_;
};

// A log destination.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Error(const base::Error& err, std::string_view message, const KeyValues& pairs) = 0;
  // level: 0 for info, 1 for debug.
  virtual void Info(int level, std::string_view message, const KeyValues& pairs) = 0;
};

// Writes each line as one JSON object (keys in ascending byte order, "timestamp" in nanoseconds since the
// epoch) followed by a line feed, handed to the writer in a single Write. Thread-safe.
class IOSink final : public LogSink {
 public:
  using Clock = std::function<int64_t()>;  // nanoseconds since 1970-01-01 UTC
  explicit IOSink(std::shared_ptr<base::Writer> out, Clock clock = nullptr);
  void Error(const base::Error& err, std::string_view message, const KeyValues& pairs) override;
  void Info(int level, std::string_view message, const KeyValues& pairs) override;

 private:
  base::Mutex mu_;  // one line at a time, so that lines never interleave
  std::shared_ptr<base::Writer> out_ GUARDED_BY(mu_);
  Clock clock_;
};

std::shared_ptr<IOSink> NewIOSink(std::shared_ptr<base::Writer> out);

// The JSON object of one line, without the line feed; nullopt when a value cannot be encoded (a NaN or an
// infinite number).
std::optional<std::string> EncodeLine(int64_t timestampNanos, std::string_view message, const KeyValues& pairs);

class LogFile;

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  std::map<Component, Level> ComponentLevels;
  std::shared_ptr<LogSink> Sink;  // nothing is printed without one
  uint64_t MaxDocumentLength = 0;

  bool LevelComponentEnabled(Level level, Component component) const;
  // Prints when the level and component are enabled and there is a sink; runs in the caller's thread.
  void Print(Level level, Component component, std::string_view message, const KeyValues& pairs) const;
  // Hands the error to the sink without a level test.
  void Error(const base::Error& err, std::string_view message, const KeyValues& pairs) const;
  // Closes the log file that New opened; no error when there is none. Closing twice does nothing.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Logger>> NewWithEnvironment(const Environment&, std::shared_ptr<LogSink>,
                                                                  uint64_t, const std::map<int, int>&);
  std::shared_ptr<LogFile> file_;  // the log file New opened, owned
};

// component and level numbers as given in the options; unknown numbers are kept as they are.
base::Result<std::unique_ptr<Logger>> New(std::shared_ptr<LogSink> sink, uint64_t maxDocumentLength,
                                          const std::map<int, int>& componentLevels);
base::Result<std::unique_ptr<Logger>> NewWithEnvironment(const Environment& env, std::shared_ptr<LogSink> sink,
                                                         uint64_t maxDocumentLength,
                                                         const std::map<int, int>& componentLevels);

// Cuts text to at most width bytes without splitting a UTF-8 character and marks the cut with "...".
std::string truncate(std::string_view text, uint64_t width);
// "{}" for an empty text, else truncate.
std::string FormatMessage(std::string_view text, uint64_t width);

// Per-operation values carried by the context.
base::Context WithOperationName(const base::Context& ctx, std::string name);
base::Context WithOperationID(const base::Context& ctx, int32_t id);
std::pair<std::string, bool> OperationName(const base::Context& ctx);
std::pair<int32_t, bool> OperationID(const base::Context& ctx);

}  // namespace quarn::internal::logger
