/*
 * Builds the opening part of each JSON log line and derives loggers from one another. Logger adds
 * a component list to a shared FacilityLogger, whose Begin checks the level and fills an entry
 * with time, level, context and components, then hands it to an Event. Context and component names
 * are serialized when a logger is derived, so Begin only appends ready text. Derivations change a
 * copy, which lets threads share loggers without locks; only the process-wide default logger sits
 * behind a mutex.
 */
#include "kelvane/log/logger/logger.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/mutex.h"
#include "base/stack_error.h"
#include "base/thread.h"
#include "kelvane/log/logger/entry.h"
#include "kelvane/log/logger/marshal_stack.h"
#include "quarnlib/clone/clone.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::logger {

namespace {

// Relaxed reads are enough because no other data is published through this flag.
std::atomic<bool> gStackMarshaller{false};

// _Exit runs no atexit handlers or static destructors, so other threads that are still running do
// not meet destroyed objects.
void ExitProcess(std::string_view) { std::_Exit(1); }

// Held through a leaked pointer, so fatal entries made during process exit still find it.
const std::shared_ptr<const FatalAction>& DefaultFatal() {
  static const auto* f = new std::shared_ptr<const FatalAction>(std::make_shared<const FatalAction>(&ExitProcess));
  return *f;
}

const std::shared_ptr<const Clock>& SystemClock() {
  static const auto* c =
      new std::shared_ptr<const Clock>(std::make_shared<const Clock>([] { return std::chrono::system_clock::now(); }));
  return *c;
}

// Leaves the text ending in a colon, so the caller must append exactly one JSON value next. With
// "a":1 in ctx, key b gives "a":1,"b": and the value follows. Repeated keys are not merged.
void AppendMember(std::string* ctx, std::string_view key) {
  if (!ctx->empty()) ctx->push_back(',');
  AppendJSONString(ctx, key);
  ctx->push_back(':');
}

}  // namespace

namespace detail {
bool StackMarshallerInstalled() { return gStackMarshaller.load(std::memory_order_relaxed); }
}  // namespace detail

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    default:
      return "";
  }
}

std::optional<std::vector<base::StackFrame>> MarshalStack(const base::Error& err) {
  const base::StackTrace* st = base::FindStack(err);
  if (st == nullptr) return std::nullopt;
  return st->Frames();
}

// FacilityLogger.

FacilityLogger::FacilityLogger() : fatal_(DefaultFatal()), clock_(SystemClock()) {}

FacilityLogger::FacilityLogger(std::shared_ptr<LogWriter> writer, Level level)
    : writer_(std::move(writer)), level_(level), fatal_(DefaultFatal()), clock_(SystemClock()) {}

ContextBuilder FacilityLogger::With() const { return ContextBuilder(*this); }

FacilityLogger FacilityLogger::WithFatalAction(FatalAction action) const {
  FacilityLogger z = *this;
  z.fatal_ = std::make_shared<const FatalAction>(std::move(action));
  return z;
}

FacilityLogger FacilityLogger::WithClock(Clock clock) const {
  FacilityLogger z = *this;
  z.clock_ = std::make_shared<const Clock>(std::move(clock));
  return z;
}

FacilityLogger FacilityLogger::WithTimeLast() const {
  FacilityLogger z = *this;
  z.timeLast_ = true;
  return z;
}

Event FacilityLogger::Begin(Level level, bool runFatal, std::string_view components) const {
  // The line of a fatal entry that ends the process is written at any verbosity short of "disabled": a
  // process must not end with status 1 and no word of why.
  const bool endsProcess = runFatal && fatal_ && *fatal_ && level_ < Level::kDisabled;
  // With minimum kPanic (5), a kFatal (4) entry that has a fatal action passes this test through
  // endsProcess, while kError (3) is dropped. With minimum kDisabled (7), endsProcess is false, so
  // the fatal line is dropped and its action runs at once with an empty message.
  if (level == Level::kDisabled || (level < level_ && !endsProcess) || level < Level::kTrace) {
    // A fatal entry that is not written still ends the process.
    if (runFatal && fatal_ && *fatal_) (*fatal_)("");
    return Event();
  }
  detail::Entry* e = detail::AcquireEntry();
  e->level = level;
  e->runFatal = runFatal;
  e->timeLast = timeLast_;
  // The entry shares ownership of the writer and the fatal action, so an Event can outlive the
  // logger that began it.
  e->writer = writer_;
  e->fatal = fatal_;
  // The clock is read once, here, so a leading "time" tells when the entry began, not when it was
  // sent.
  e->begun = (*clock_)();
  std::string& b = e->buf;
  b.push_back('{');
  if (!timeLast_) {
    b.append("\"time\":\"");
    AppendLocalLogTime(&b, e->begun);
    b.push_back('"');
  }
  if (level != Level::kNoLevel) {
    // A size above 1 means a member already follows the brace. With time last and kNoLevel, the
    // buffer is still just the brace, and the next part must go in without a comma.
    if (b.size() > 1) b.push_back(',');
    b.append("\"level\":\"");
    b.append(LevelName(level));
    b.push_back('"');
  }
  if (!ctx_.empty()) {
    if (b.size() > 1) b.push_back(',');
    b.append(ctx_);
  }
  if (!components.empty()) {
    if (b.size() > 1) b.push_back(',');
    b.append(components);
  }
  return Event(e);
}

ContextBuilder& ContextBuilder::Str(std::string_view key, std::string_view val) {
  AppendMember(&z_.ctx_, key);
  AppendJSONString(&z_.ctx_, val);
  return *this;
}

ContextBuilder& ContextBuilder::Int64(std::string_view key, int64_t val) {
  AppendMember(&z_.ctx_, key);
  z_.ctx_.append(std::to_string(val));
  return *this;
}

ContextBuilder& ContextBuilder::Bool(std::string_view key, bool val) {
  AppendMember(&z_.ctx_, key);
  z_.ctx_.append(val ? "true" : "false");
  return *this;
}

// Logger.

std::shared_ptr<const Logger::ComponentList> Logger::MakeComponents(std::vector<std::string> names) {
  auto c = std::make_shared<ComponentList>();
  c->names = std::move(names);
  // An empty list leaves json empty, which makes Begin omit the member. Names a and b give
  // "componentNames":["a","b"].
  if (!c->names.empty()) {
    c->json = "\"componentNames\":[";
    for (size_t i = 0; i < c->names.size(); ++i) {
      if (i) c->json.push_back(',');
      AppendJSONString(&c->json, c->names[i]);
    }
    c->json.push_back(']');
  }
  return c;
}

Event Logger::Begin(Level level, bool runFatal) const {
  if (!z_) {
    // With no facility logger there is no action to take from it, so a fatal entry on a nil logger
    // ends the process through the default one.
    if (runFatal) (*DefaultFatal())("");
    return Event();
  }
  return z_->Begin(level, runFatal, comps_ ? std::string_view(comps_->json) : std::string_view());
}

Logger Logger::WithComponent(std::string_view name) const {
  Logger l = *this;
  // The list is shared with other loggers and const, so the new name goes into a copy.
  std::vector<std::string> names = comps_ ? quarnlib::clone::Clone(comps_->names) : std::vector<std::string>{};
  names.emplace_back(name);
  l.comps_ = MakeComponents(std::move(names));
  return l;
}

Logger Logger::WithoutComponent(std::string_view name) const {
  Logger l = *this;
  std::vector<std::string> names;
  if (comps_) {
    for (const std::string& n : comps_->names) {
      if (n != name) names.push_back(n);
    }
  }
  // A new list is made even when no name matched, so the result does not compare equal to this
  // logger, as operator== compares pointers.
  l.comps_ = MakeComponents(std::move(names));
  return l;
}

Logger Logger::WithSubLogger(const std::function<FacilityLogger(FacilityLogger)>& f) const {
  Logger l = *this;
  FacilityLogger copy = ZLogger();
  // An empty f yields a plain copy. From a nil logger the copy is the discarding one, so the
  // result is no longer nil but stays at kDisabled.
  l.z_ = std::make_shared<const FacilityLogger>(f ? f(std::move(copy)) : std::move(copy));
  return l;
}

Logger Logger::FatalFunc(FatalAction action) const {
  Logger l = *this;
  l.z_ = std::make_shared<const FacilityLogger>(ZLogger().WithFatalAction(std::move(action)));
  return l;
}

ContextBuilder Logger::With() const { return ZLogger().With(); }

Logger Logger::WithClock(Clock clock) const {
  Logger l = *this;
  l.z_ = std::make_shared<const FacilityLogger>(ZLogger().WithClock(std::move(clock)));
  return l;
}

Level Logger::GetLevel() const { return z_ ? z_->GetLevel() : Level::kDisabled; }

// The reference is valid only while this Logger or another one keeps the same z_ alive; the
// fallback for a nil logger is never destroyed.
const FacilityLogger& Logger::ZLogger() const {
  static const auto* discard = new FacilityLogger();
  return z_ ? *z_ : *discard;
}

std::vector<std::string> Logger::Components() const { return comps_ ? comps_->names : std::vector<std::string>{}; }

Logger NewLogger(std::shared_ptr<LogWriter> writer, Level level) {
  std::string serverID = quarnlib::uuid::New().String().substr(0, 8);
  // The id, the first 8 characters of a new UUID, becomes part of the context text, so loggers
  // derived from this one carry the same value. The writer is copied here because it is moved from
  // below.
  FacilityLogger z = FacilityLogger(writer, level).With().Str("serverID", serverID).Logger();
  Logger l;
  l.z_ = std::make_shared<const FacilityLogger>(std::move(z));
  l.writer_ = std::move(writer);
  return l;
}

void SetupLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    gStackMarshaller.store(true);
    // An exception that escapes a thread's body is a bug nobody can be told of: one fatal line, then the end.
    base::SetThreadFatalHandler([](std::string_view thread, std::string_view what) {
      DefaultFacilityLogger()
          .Fatal()
          .Str("thread", thread)
          .Str("error", what)
          .Msg("A thread ended with an uncaught exception.");
    });
  });
}

namespace {
base::Mutex gDefaultMu;
// Created on first use, under the lock, so a default set earlier by a caller simply replaces it.
FacilityLogger& DefaultSlot() REQUIRES(gDefaultMu) {
  static auto* z = new FacilityLogger(FacilityLogger(DefaultLogWriter(), Level::kTrace).WithTimeLast());
  return *z;
}
}  // namespace

FacilityLogger DefaultFacilityLogger() {
  base::MutexLock lock(gDefaultMu);
  // The copy is made before the lock is released. Copies already handed out do not see a later
  // SetDefaultFacilityLogger.
  return DefaultSlot();
}

void SetDefaultFacilityLogger(FacilityLogger z) {
  base::MutexLock lock(gDefaultMu);
  DefaultSlot() = std::move(z);
}

}  // namespace kelvane::logger
