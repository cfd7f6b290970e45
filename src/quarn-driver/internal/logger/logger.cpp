/*
 * Sets up the driver's log and turns its calls into JSON lines. NewWithEnvironment settles the
 * component levels, the document limit and the sink, in that order, from the options and the
 * environment. After that Print tests the level and passes the line to the sink; an IOSink encodes
 * it with EncodeLine and writes it under its own lock to a base::Writer, here a LogFile. LogFile
 * has a second lock, which guards the descriptor against a concurrent Close. The operation name
 * and ID travel separately, in the context.
 */
#include "quarn-driver/internal/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/parse_number.h"
#include "quarn-driver/bsoncore/text.h"

namespace quarn::internal::logger {

// A writer over a descriptor. Close takes the same lock as Write, so a line is never written to a
// descriptor number that has since been closed and handed out again.
class LogFile final : public base::Writer {
 public:
  LogFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~LogFile() override { (void)Close(); }

  base::IOResult Write(std::span<const uint8_t> p) override {
    base::MutexLock lk(mu_);
    if (fd_ < 0) return {0, base::NewError("write to a closed log file")};
    size_t done = 0;
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped. On
    // an error, done tells how much of the line is already out.
    while (done < p.size()) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::NewError(std::string("write: ") + base::ErrnoText(errno))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, nullptr};
  }

  base::Status Close() {
    base::MutexLock lk(mu_);
    // For a standard stream this leaves fd_ as it is, so writing goes on working after Close.
    if (!owned_ || fd_ < 0) return nullptr;
    int fd = fd_;
    // Cleared before the close, so a failed close is not tried again: Linux frees the number even
    // then, and another thread may already have it.
    fd_ = -1;
    if (::close(fd) != 0) return base::NewError(std::string("close: ") + base::ErrnoText(errno));
    return nullptr;
  }

 private:
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  const bool owned_;
};

namespace {

// Loggers on the same stream share one LogFile and so its lock, which keeps their lines apart
// although each IOSink has a lock of its own. A number other than 1 gives standard error.
std::shared_ptr<LogFile> stdWriter(int fd) {
  // One writer per standard stream for the whole process; never closed.
  static const auto out = std::make_shared<LogFile>(1, false);
  static const auto err = std::make_shared<LogFile>(2, false);
  return fd == 1 ? out : err;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Numbers as a JSON encoder writes them: positional between 1e-6 and 1e21, otherwise the shortest
// exponent form with no leading zeros in the exponent.
bool appendNumber(std::string* out, double v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  // Zero is below 1e-6 too and would get an exponent without the first test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e = base::FormatDoubleE(v);
    size_t pos = e.find('e');
    // Turns "1e-07" into "1e-7": e is at 1, and the digit at 3 is a zero with another after it.
    // "1e+21" stays as it is.
    if (pos != std::string::npos && pos + 2 < e.size() && e[pos + 2] == '0' && pos + 3 < e.size()) {
      e.erase(pos + 2, 1);
    }
    *out += e;
  } else {
    *out += base::FormatDoubleF(v, -1);
  }
  return true;
}

// On false, out may hold a partly built line, which the caller must throw away.
bool appendValue(std::string* out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    bsoncore::AppendEscapedString(out, *s, true);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    *out += std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    *out += std::to_string(*u);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    *out += *b ? "true" : "false";
  } else {
    return appendNumber(out, std::get<double>(v));
  }
  return true;
}

// Setter and getter must use the same key; both keys are reached through the four functions at the
// end.
const base::ContextKey<std::string> kOperationName("operation");
const base::ContextKey<int32_t> kOperationID("operationID");

}  // namespace

// A component needs a row here to get a level: NewWithEnvironment fills ComponentLevels from these
// rows alone.
const std::vector<std::pair<std::string, Component>>& componentEnvVarMap() {
  static const std::vector<std::pair<std::string, Component>> m = {
      {"QUARNDB_LOG_ALL", ComponentAll},
      {"QUARNDB_LOG_COMMAND", ComponentCommand},
      {"QUARNDB_LOG_TOPOLOGY", ComponentTopology},
      {"QUARNDB_LOG_SERVER_SELECTION", ComponentServerSelection},
      {"QUARNDB_LOG_CONNECTION", ComponentConnection},
  };
  return m;
}

// Keys must be lower case, because ParseLevel lowers the text before it looks it up.
const std::map<std::string, Level, std::less<>>& LevelLiteralMap() {
  static const std::map<std::string, Level, std::less<>> m = {
      {"off", LevelOff},     {"emergency", LevelInfo}, {"alert", LevelInfo},  {"critical", LevelInfo},
      {"error", LevelInfo},  {"warning", LevelInfo},   {"notice", LevelInfo}, {"info", LevelInfo},
      {"debug", LevelDebug}, {"trace", LevelDebug},
  };
  return m;
}

Level ParseLevel(std::string_view text) {
  auto it = LevelLiteralMap().find(base::ToLowerASCII(text));
  return it == LevelLiteralMap().end() ? LevelOff : it->second;
}

Environment ProcessEnvironment() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    // Copied out at once, since a later change of the environment may invalidate the pointer.
    return v ? std::string(v) : std::string();
  };
}

bool EnvHasComponentVariables(const Environment& env) {
  for (const auto& entry : componentEnvVarMap()) {
    if (!env(entry.first).empty()) return true;
  }
  return false;
}

// The map sorts the keys and keeps one value for each. Timestamp 5, message "x" and the pairs b=1,
// a=true give {"a":true,"b":1,"message":"x","timestamp":5}. The table holds pointers, so the pairs
// must outlive it, as they do here.
std::optional<std::string> EncodeLine(int64_t timestampNanos, std::string_view message, const KeyValues& pairs) {
  std::map<std::string, const Value*> table;
  Value ts = timestampNanos;
  Value msg = std::string(message);
  table["timestamp"] = &ts;
  table["message"] = &msg;
  // A later pair replaces an earlier one of the same key, and a pair named "message" or
  // "timestamp" replaces the built-in value.
  for (const auto& [k, v] : pairs.pairs()) table[k] = &v;
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : table) {
    if (!first) out += ',';
    first = false;
    bsoncore::AppendEscapedString(&out, k, true);
    out += ':';
    if (!appendValue(&out, *v)) return std::nullopt;
  }
  out += '}';
  return out;
}

IOSink::IOSink(std::shared_ptr<base::Writer> out, Clock clock) : out_(std::move(out)), clock_(std::move(clock)) {
  if (!clock_) clock_ = nowNanos;
}

void IOSink::Info(int /*level*/, std::string_view message, const KeyValues& pairs) {
  // Encoded before the lock is taken, so threads wait just for the write. The time is also read
  // before it, so lines may land slightly out of time order.
  std::optional<std::string> line = EncodeLine(clock_(), message, pairs);
  if (!line) return;  // a line that cannot be encoded is dropped; the next one is tried normally
  line->push_back('\n');
  base::MutexLock lk(mu_);
  // A line that cannot be written is lost: the logger has nowhere else to say so.
  (void)out_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line->data()), line->size()));
}

void IOSink::Error(const base::Error& err, std::string_view message, const KeyValues& pairs) {
  KeyValues all = pairs;
  // Added last, so it wins over a pair of the caller's that is also named "error".
  all.Add("error", err.Message());
  Info(0, message, all);
}

std::shared_ptr<IOSink> NewIOSink(std::shared_ptr<base::Writer> out) {
  return std::make_shared<IOSink>(std::move(out));
}

Logger::~Logger() { (void)Close(); }

bool Logger::LevelComponentEnabled(Level level, Component component) const {
  // LevelOff is 0, so the comparison below would hold for components that are off.
  if (level == LevelOff || ComponentLevels.empty()) return false;
  auto levelOf = [&](Component c) {
    auto it = ComponentLevels.find(c);
    return it == ComponentLevels.end() ? LevelOff : it->second;
  };
  // The higher of the two levels decides: with the command component off and ComponentAll at
  // debug, command lines at debug are printed. ComponentAll can thus raise a component but not
  // lower it.
  return levelOf(component) >= level || levelOf(ComponentAll) >= level;
}

void Logger::Print(Level level, Component component, std::string_view message, const KeyValues& pairs) const {
  if (!Sink || !LevelComponentEnabled(level, component)) return;
  // Shifts the levels to the sink's numbering: LevelInfo 1 becomes 0 and LevelDebug 2 becomes 1.
  Sink->Info(static_cast<int>(level) - 1, message, pairs);
}

void Logger::Error(const base::Error& err, std::string_view message, const KeyValues& pairs) const {
  if (Sink) Sink->Error(err, message, pairs);
}

// The sink still holds the same LogFile, so the object lives on; lines printed later fail in its
// Write, and IOSink ignores that.
base::Status Logger::Close() {
  if (!file_) return nullptr;
  std::shared_ptr<LogFile> file = std::move(file_);
  file_.reset();
  return file->Close();
}

base::Result<std::unique_ptr<Logger>> New(std::shared_ptr<LogSink> sink, uint64_t maxDocumentLength,
                                          const std::map<int, int>& componentLevels) {
  return NewWithEnvironment(ProcessEnvironment(), std::move(sink), maxDocumentLength, componentLevels);
}

base::Result<std::unique_ptr<Logger>> NewWithEnvironment(const Environment& env, std::shared_ptr<LogSink> sink,
                                                         uint64_t maxDocumentLength,
                                                         const std::map<int, int>& componentLevels) {
  auto logger = std::make_unique<Logger>();

  // Levels: the options' own entry, then QUARNDB_LOG_ALL when it is set at all, then the component's variable.
  std::optional<Level> global;
  // An unknown word counts as set and means LevelOff, which switches off the component variables
  // too. With QUARNDB_LOG_ALL=info and QUARNDB_LOG_COMMAND=debug, commands are logged at info.
  if (std::string all = env("QUARNDB_LOG_ALL"); !all.empty()) global = ParseLevel(all);
  for (const auto& [name, component] : componentEnvVarMap()) {
    Level level;
    if (auto it = componentLevels.find(component); it != componentLevels.end()) {
      // The number is not checked: a 3 is kept and acts like debug, because levels are compared
      // with >=.
      level = static_cast<Level>(it->second);
    } else if (global) {
      level = *global;
    } else {
      level = ParseLevel(env(name));
    }
    logger->ComponentLevels[component] = level;
  }

  if (maxDocumentLength != 0) {
    logger->MaxDocumentLength = maxDocumentLength;
  } else {
    logger->MaxDocumentLength = kDefaultMaxDocumentLength;
    if (std::string text = env(kEnvMaxDocumentLength); !text.empty()) {
      // A text that does not parse leaves the default in place without an error.
      if (auto n = base::ParseUint(text, 10, 32); n.ok()) logger->MaxDocumentLength = *n;
    }
  }

  // A sink from the caller wins, and the path variable is then not read.
  if (sink) {
    logger->Sink = std::move(sink);
    return logger;
  }
  std::string path = env(kEnvPath);
  // The lowered copy serves just to recognise the stream names; the file is opened under the path
  // as given.
  std::string lower = base::ToLowerASCII(path);
  if (lower == "stdout") {
    logger->Sink = std::make_shared<IOSink>(stdWriter(1));
  } else if (lower == "stderr" || path.empty()) {
    logger->Sink = std::make_shared<IOSink>(stdWriter(2));
  } else {
    // O_APPEND puts each write at the current end, so existing lines are kept and others can
    // append to the same file. O_CLOEXEC keeps the descriptor from programs the process starts.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      base::Error cause = base::NewError("open " + path + ": " + base::ErrnoText(errno));
      return base::WrapWithText("unable to open log file: " + cause.Message(), {cause});
    }
    // Shared by two holders: file_ for Close and the sink for writing.
    logger->file_ = std::make_shared<LogFile>(fd, true);
    logger->Sink = std::make_shared<IOSink>(logger->file_);
  }
  return logger;
}

// The suffix comes on top of width, so "abcdef" at 3 gives "abc...", 6 bytes. A width of 0 gives
// an empty text without a suffix.
std::string truncate(std::string_view text, uint64_t width) {
  if (width == 0) return "";
  if (text.size() <= width) return std::string(text);
  size_t keep = static_cast<size_t>(width);
  auto b = static_cast<unsigned char>(text[keep - 1]);
  // The last kept byte begins a multi-byte character, so it goes: "aéb" is 61 C3 A9 62, and at
  // width 2 the cut moves before C3, giving "a...".
  if ((b & 0xC0) == 0xC0) {
    keep = keep - 1;
  } else if ((b & 0xC0) == 0x80) {
    // The last kept byte continues a character, so the scan goes back to its first byte and cuts
    // there: at width 3 the same text steps from A9 to C3 at index 1 and also gives "a...". If no
    // first byte is found, keep stays unchanged.
    for (size_t i = keep; i-- > 0;) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0xC0) {
        keep = i;
        break;
      }
    }
  }
  std::string out(text.substr(0, keep));
  out += kTruncationSuffix;
  return out;
}

std::string FormatMessage(std::string_view text, uint64_t width) {
  // Tested before the width, so an empty text gives "{}" even at width 0.
  if (text.empty()) return "{}";
  return truncate(text, width);
}

base::Context WithOperationName(const base::Context& ctx, std::string name) {
  return base::WithValue(ctx, kOperationName, std::move(name));
}

base::Context WithOperationID(const base::Context& ctx, int32_t id) { return base::WithValue(ctx, kOperationID, id); }

// The bool tells a missing name from one that was set to an empty text.
std::pair<std::string, bool> OperationName(const base::Context& ctx) {
  const std::string* v = ctx.Value(kOperationName);
  return v ? std::make_pair(*v, true) : std::make_pair(std::string(), false);
}

// Likewise, an ID of 0 with true was really set.
std::pair<int32_t, bool> OperationID(const base::Context& ctx) {
  const int32_t* v = ctx.Value(kOperationID);
  return v ? std::make_pair(*v, true) : std::make_pair(int32_t{0}, false);
}

}  // namespace quarn::internal::logger
