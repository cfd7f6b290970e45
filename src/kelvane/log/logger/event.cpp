/*
 * Builds each log line as JSON text in a pooled Entry buffer and hands the finished line to the
 * entry's writer. An Event owns one Entry; its field methods append a key through WriteKey and
 * then a value, and nested objects, arrays and errors write into that same buffer through the same
 * Event. Msg closes the line, sends it and gives the entry back, and so does the destructor for a
 * line that was never sent. The pool is per thread and needs no lock.
 */
#include <cmath>
#include <ctime>

#include "base/format.h"
#include "base/stack.h"
#include "base/stack_error.h"
#include "kelvane/log/logger/entry.h"
#include "kelvane/log/logger/marshal_stack.h"

namespace kelvane::logger {

namespace detail {

namespace {

constexpr size_t kInitialBuffer = 500;
// Buffers that grew past this are freed rather than kept in the pool.
constexpr size_t kMaxPooledBuffer = 64 * 1024;
constexpr size_t kPoolSize = 8;

// Owns the idle entries and deletes them when its thread ends.
struct EntryPool {
  std::vector<Entry*> free;
  ~EntryPool() {
    for (Entry* e : free) delete e;
  }
};

EntryPool& Pool() {
  thread_local EntryPool pool;
  return pool;
}

}  // namespace

// A reused entry still has the level, runFatal, timeLast and begun of its last line, so the caller
// must set them. Its buffer is empty but keeps its capacity.
Entry* AcquireEntry() {
  EntryPool& pool = Pool();
  if (!pool.free.empty()) {
    Entry* e = pool.free.back();
    pool.free.pop_back();
    return e;
  }
  auto* e = new Entry();
  e->buf.reserve(kInitialBuffer);
  return e;
}

// Drops the writer and the fatal action at once, so an idle entry doesn't keep them alive. The
// entry joins the pool of the calling thread and must not be used afterwards.
void ReleaseEntry(Entry* e) {
  e->writer.reset();
  e->fatal.reset();
  e->buf.clear();
  e->stack = false;
  EntryPool& pool = Pool();
  if (e->buf.capacity() > kMaxPooledBuffer || pool.free.size() >= kPoolSize) {
    delete e;
    return;
  }
  pool.free.push_back(e);
}

}  // namespace detail

// Copies runs of plain ASCII in one append and stops only at quotes, backslashes, control
// characters and bytes from 0x80 up.
void AppendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out->append(s.data() + start, i - start);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t size = 0;
      char32_t r = base::DecodeRune(s.substr(i), &size);
      // A decoding failure consumes one byte, so two bad bytes give two replacement characters. A
      // genuine U+FFFD in the input has size 3 and is copied like any other valid character.
      if (r == base::kRuneError && size <= 1) {
        out->append("\\ufffd");
        i += 1;
      } else {
        out->append(s.data() + i, size);
        i += size;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        // Other control characters take the four-digit form: 0x1f gives the hex digits 1 and f
        // after the 00.
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xf]);
    }
    ++i;
  }
  out->push_back('"');
}

namespace {

// Writes the last two decimal digits: 7 becomes 07.
void Append2(std::string* out, unsigned v) {
  out->push_back(static_cast<char>('0' + (v / 10) % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Counts from 1 March of year 0, so that a leap day is the last day of its year. Day 0 becomes
  // 719468, which is era 4 and day 135080 of that era, then year 369 of the era and day 306 of
  // that year. This gives mp 10, so day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  // Rounds down for negative z too, which keeps doe between 0 and 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five from there has 153 days. January and
  // February are 10 and 11, hence the extra year added for them below.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

void AppendLogTime(std::string* out, std::chrono::system_clock::time_point t, long utcOffsetSeconds) {
  using namespace std::chrono;
  const int64_t us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division rounds toward zero, so a time before 1970 needs a borrow: -1.5 s gives secs -1 and
  // frac -500000, which become -2 and 500000.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  // Shifts the instant to local wall time; the suffix written at the end states the same offset.
  secs += utcOffsetSeconds;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // The same borrow for days: second -1 is day -1 at 86399, that is 23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  char ybuf[16];
  std::snprintf(ybuf, sizeof ybuf, "%04lld", static_cast<long long>(year));
  out->append(ybuf);
  out->push_back('-');
  Append2(out, month);
  out->push_back('-');
  Append2(out, day);
  out->push_back('T');
  Append2(out, static_cast<unsigned>(sod / 3600));
  out->push_back(':');
  Append2(out, static_cast<unsigned>(sod / 60 % 60));
  out->push_back(':');
  Append2(out, static_cast<unsigned>(sod % 60));
  out->push_back('.');
  char fbuf[8];
  std::snprintf(fbuf, sizeof fbuf, "%06lld", static_cast<long long>(frac));
  out->append(fbuf);
  if (utcOffsetSeconds == 0) {
    out->push_back('Z');
    return;
  }
  // The sign is written first and the rest uses the absolute value: -12600 gives -03:30. Odd
  // seconds of an offset are dropped.
  long off = utcOffsetSeconds;
  out->push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  Append2(out, static_cast<unsigned>(off / 3600));
  out->push_back(':');
  Append2(out, static_cast<unsigned>(off / 60 % 60));
}

void AppendLocalLogTime(std::string* out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, so half a second before 1970 is second -1. The offset is looked up for this
  // instant, so daylight saving follows the logged time and not the current one.
  time_t secs = static_cast<time_t>(floor<seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  AppendLogTime(out, t, tm.tm_gmtoff);
}

// An entry already held is released first, and its unsent line is discarded.
Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    if (e_) detail::ReleaseEntry(e_);
    e_ = other.e_;
    other.e_ = nullptr;
  }
  return *this;
}

// An event that is dropped without Msg or Send writes nothing.
Event::~Event() {
  if (e_) detail::ReleaseEntry(e_);
}

std::string* Event::Buffer() { return e_ ? &e_->buf : nullptr; }

// Decides on the comma from the last character alone. That works because a finished string ends in
// a quote, so a brace or bracket at the end of the buffer is one that was just opened. Needs a
// present entry, which is why the public methods test e_ first.
void Event::WriteKey(std::string_view key) {
  std::string& b = e_->buf;
  if (!b.empty() && b.back() != '{' && b.back() != '[') b.push_back(',');
  AppendJSONString(&b, key);
  b.push_back(':');
}

void Event::OpenObject(std::string_view key) {
  WriteKey(key);
  e_->buf.push_back('{');
}

void Event::CloseObject() { e_->buf.push_back('}'); }

void Event::AppendRaw(std::string_view raw) { e_->buf.append(raw); }
void Event::AppendAny(std::string_view v) { AppendJSONString(&e_->buf, v); }
void Event::AppendAny(bool v) { e_->buf.append(v ? "true" : "false"); }
void Event::AppendAny(std::nullptr_t) { e_->buf.append("null"); }
void Event::AppendSigned(int64_t v) { fmt::format_to(std::back_inserter(e_->buf), "{}", v); }
void Event::AppendUnsigned(uint64_t v) { fmt::format_to(std::back_inserter(e_->buf), "{}", v); }
// JSON has no NaN or infinity, so these are written as strings.
void Event::AppendDouble(double v) {
  if (std::isnan(v)) {
    e_->buf.append("\"NaN\"");
  } else if (std::isinf(v)) {
    e_->buf.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
  } else {
    e_->buf.append(base::FormatDoubleG(v));
  }
}
// The object gets this same event, so its fields follow the brace directly and the first one gets
// no comma.
void Event::AppendAny(const LogObject& obj) {
  e_->buf.push_back('{');
  obj.MarshalLogObject(*this);
  e_->buf.push_back('}');
}
void Event::AppendAny(const LogArray& arr) {
  e_->buf.push_back('[');
  ::kelvane::logger::Array a(this);
  arr.MarshalLogArray(a);
  e_->buf.push_back(']');
}
void Event::AppendAny(const base::Error& err) {
  e_->buf.push_back('{');
  detail::MarshalErrorFields(*this, err);
  e_->buf.push_back('}');
}

Event& Event::ClientType(std::string_view side) { return Str("clientType", side); }
Event& Event::Database(std::string_view name) { return Str("database", name); }
// Equal names give one "database" key; different names give the two remap keys instead.
Event& Event::SourceAndDestinationDatabase(std::string_view src, std::string_view dst) {
  if (!e_) return *this;
  if (src == dst) return Str("database", src);
  Str("remapSourceDatabase", src);
  return Str("remapDestinationDatabase", dst);
}
Event& Event::Collection(std::string_view name) { return Str("collection", name); }
Event& Event::CollectionUUID(std::string_view uuidText) { return Str("collectionUUID", uuidText); }
Event& Event::IndexName(std::string_view name) { return Str("indexName", name); }
Event& Event::Partition(const LogObject& partition) { return Object("partition", partition); }
Event& Event::UUIDEntry(const LogObject* entry) {
  if (e_ && entry) entry->MarshalLogObject(*this);
  return *this;
}
// Adds no key and no braces, so the object's members become siblings of the fields around them.
Event& Event::EmbedObject(const LogObject& obj) {
  if (e_) obj.MarshalLogObject(*this);
  return *this;
}
Event& Event::Object(std::string_view key, const LogObject& obj) {
  if (!e_) return *this;
  WriteKey(key);
  AppendAny(obj);
  return *this;
}
Event& Event::Err(const base::Error& err) {
  if (!e_) return *this;
  // The frames go in as a separate "stack" member ahead of "error". The flag is read here, so
  // calling Stack() after Err has no effect on that error.
  if (e_->stack && detail::StackMarshallerInstalled()) {
    if (auto frames = MarshalStack(err)) {
      WriteKey("stack");
      std::string& b = e_->buf;
      b.push_back('[');
      for (size_t i = 0; i < frames->size(); ++i) {
        const base::StackFrame& f = (*frames)[i];
        if (i) b.push_back(',');
        b.append("{\"func\":");
        AppendJSONString(&b, f.func);
        // The line number is written as a JSON string, not as a number.
        b.append(",\"line\":\"");
        fmt::format_to(std::back_inserter(b), "{}", f.line);
        b.append("\",\"source\":");
        AppendJSONString(&b, f.file);
        b.push_back('}');
      }
      b.push_back(']');
    }
  }
  WriteErrorObject("error", err);
  return *this;
}
Event& Event::HandledError(const base::Error& err) {
  if (e_) WriteErrorObject("handledError", err);
  return *this;
}
Event& Event::AnErr(std::string_view key, const base::Error& err) {
  if (e_) WriteErrorObject(key, err);
  return *this;
}
void Event::WriteErrorObject(std::string_view key, const base::Error& err) {
  WriteKey(key);
  AppendAny(err);
}
Event& Event::Stack() {
  if (e_) e_->stack = true;
  return *this;
}
Event& Event::IgnoredDuplicateKeys(const LogArray& keys) { return Array("ignoredDuplicateKeys", keys); }
Event& Event::IsDriverLog() { return Bool("isDriverLog", true); }

Event& Event::Str(std::string_view key, std::string_view val) {
  if (!e_) return *this;
  WriteKey(key);
  AppendJSONString(&e_->buf, val);
  return *this;
}
Event& Event::Strs(std::string_view key, const std::vector<std::string>& vals) {
  if (!e_) return *this;
  WriteKey(key);
  AppendAny(vals);
  return *this;
}
Event& Event::Bool(std::string_view key, bool val) {
  if (!e_) return *this;
  WriteKey(key);
  AppendAny(val);
  return *this;
}
Event& Event::Int64(std::string_view key, int64_t val) {
  if (!e_) return *this;
  WriteKey(key);
  AppendSigned(val);
  return *this;
}
Event& Event::Uint64(std::string_view key, uint64_t val) {
  if (!e_) return *this;
  WriteKey(key);
  AppendUnsigned(val);
  return *this;
}
Event& Event::Float64(std::string_view key, double val) {
  if (!e_) return *this;
  WriteKey(key);
  AppendDouble(val);
  return *this;
}
Event& Event::Ints(std::string_view key, const std::vector<int>& vals) {
  if (!e_) return *this;
  WriteKey(key);
  AppendAny(vals);
  return *this;
}
Event& Event::RawJSON(std::string_view key, std::string_view json) {
  if (!e_) return *this;
  WriteKey(key);
  e_->buf.append(json);
  return *this;
}
Event& Event::Time(std::string_view key, std::chrono::system_clock::time_point t) {
  if (!e_) return *this;
  WriteKey(key);
  e_->buf.push_back('"');
  AppendLocalLogTime(&e_->buf, t);
  e_->buf.push_back('"');
  return *this;
}
Event& Event::Array(std::string_view key, const LogArray& arr) {
  if (!e_) return *this;
  WriteKey(key);
  AppendAny(arr);
  return *this;
}

// Ends the line, sends it and, for a fatal entry, runs the fatal action afterwards. The entry is
// taken out of e_ first, so a second Msg on this event does nothing.
void Event::Msg(std::string_view msg) {
  if (!e_) return;
  detail::Entry* e = e_;
  e_ = nullptr;
  Event owner(e);  // returns the entry to the pool on every way out
  std::string& b = e->buf;
  if (e->timeLast) {
    owner.WriteKey("time");
    b.push_back('"');
    // Uses the time stored in the entry, not the moment of sending.
    AppendLocalLogTime(&b, e->begun);
    b.push_back('"');
  }
  if (!msg.empty()) {
    owner.WriteKey("message");
    AppendJSONString(&b, msg);
  }
  b.append("}\n");
  // Without a writer the line is simply dropped.
  if (e->writer) {
    // A failed write is reported with the full line on the default writer, and a fatal entry still
    // goes on to its action.
    base::Status st = e->writer->WriteLevel(e->level, b);
    if (!st.ok()) {
      std::string report = "kelvane: could not write log line: " + st.error().Message() + "; line: " + b;
      (void)DefaultLogWriter()->Write(report);  // standard error: nowhere left to report its failure
    }
  }
  if (e->runFatal) {
    // Copied because releasing the entry resets its own pointer. The release comes before the
    // call, since a fatal action may end the process and never return here.
    std::shared_ptr<const FatalAction> fatal = e->fatal;
    std::string message(msg);
    owner = Event();
    if (fatal && *fatal) (*fatal)(message);
  }
}

// Array.

void Array::Sep() {
  std::string& b = ev_->e_->buf;
  if (b.back() != '[') b.push_back(',');
}
Array& Array::Str(std::string_view v) {
  Sep();
  AppendJSONString(&ev_->e_->buf, v);
  return *this;
}
Array& Array::Int64(int64_t v) {
  Sep();
  ev_->AppendSigned(v);
  return *this;
}
Array& Array::Uint64(uint64_t v) {
  Sep();
  ev_->AppendUnsigned(v);
  return *this;
}
Array& Array::Bool(bool v) {
  Sep();
  ev_->AppendAny(v);
  return *this;
}
Array& Array::Float64(double v) {
  Sep();
  ev_->AppendDouble(v);
  return *this;
}
// The text goes in as it is, so it must be exactly one valid JSON value.
Array& Array::RawJSON(std::string_view json) {
  Sep();
  ev_->AppendRaw(json);
  return *this;
}
// Nests through the owning event, whose AppendAny adds the braces.
Array& Array::Object(const LogObject& obj) {
  Sep();
  ev_->AppendAny(obj);
  return *this;
}
Array& Array::Err(const base::Error& err) {
  Sep();
  ev_->AppendAny(err);
  return *this;
}

}  // namespace kelvane::logger
