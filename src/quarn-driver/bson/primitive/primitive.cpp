/*
 * Turns BSON values into display text, compares them, and converts DateTime to and from RFC 3339
 * strings in JSON. ToString hands the variant inside an Any to TextVisitor, whose overloads for
 * documents, arrays and maps call ToString again for their elements, so nested values print
 * recursively. CodeWithScope joins the same recursion through its scope. The date code works in
 * whole milliseconds and rounds toward the earlier one, before 1970 as well as after.
 */
#include "quarn-driver/bson/primitive/primitive.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace quarn::bson::primitive {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

// Reads n decimal digits at s[*i]; false when any is missing.
bool readDigits(std::string_view s, size_t* i, int n, int* out) {
  // On failure *out stays untouched, but *i may already have moved past some digits; the callers
  // give up at once, so the position is not reused.
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (*i >= s.size() || s[*i] < '0' || s[*i] > '9') return false;
    v = v * 10 + (s[*i] - '0');
    ++*i;
  }
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM).
// Milliseconds, which hold every year of the text; the clock's nanoseconds end in 2262.
base::Result<std::chrono::sys_time<milliseconds>> parseRFC3339(std::string_view s) {
  auto bad = [&]() { return base::NewError("parsing time " + base::Quote(s) + ": not an RFC 3339 date-time"); };
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!readDigits(s, &i, 4, &year) || !expect(s, &i, '-') || !readDigits(s, &i, 2, &month) || !expect(s, &i, '-') ||
      !readDigits(s, &i, 2, &day)) {
    return bad();
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return bad();
  ++i;
  if (!readDigits(s, &i, 2, &hour) || !expect(s, &i, ':') || !readDigits(s, &i, 2, &minute) || !expect(s, &i, ':') ||
      !readDigits(s, &i, 2, &second)) {
    return bad();
  }
  int64_t fracNanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    // The first fractional digit is worth 100000000 nanoseconds, so .5 gives 500000000. Digits
    // after the ninth are read but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) fracNanos += (s[i] - '0') * scale;
      scale /= 10;
      ++digits;
      ++i;
    }
    // A point must be followed by at least one digit.
    if (digits == 0) return bad();
  }
  int offsetMinutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!readDigits(s, &i, 2, &oh) || !expect(s, &i, ':') || !readDigits(s, &i, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // Minutes east of UTC: +02:00 gives 120 and -05:30 gives -330.
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  // The whole text must be used up; anything after the zone is an error.
  if (i != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the length of each month, so February 30 fails here. A leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return base::NewError("parsing time " + base::Quote(s) + ": field out of range");
  }
  // The offset is subtracted to reach UTC, so 12:00+02:00 becomes 10:00. The minutes may turn
  // negative or pass 59; duration arithmetic carries that into the hour and the day. A fraction of
  // .1239 is cut to 123 milliseconds.
  auto t = std::chrono::sys_time<milliseconds>(sys_days(ymd)) + std::chrono::hours(hour) +
           std::chrono::minutes(minute - offsetMinutes) + std::chrono::seconds(second) +
           floor<milliseconds>(nanoseconds(fracNanos));
  return t;
}

}  // namespace

DateTime NewDateTimeFromTime(std::chrono::system_clock::time_point t) {
  // Rounding down rather than toward zero matters before 1970: 1.5 ms before the epoch becomes -2,
  // not -1.
  return DateTime(floor<milliseconds>(t.time_since_epoch()).count());
}

base::Result<std::string> DateTime::MarshalJSON() const {
  milliseconds ms(ms_);
  // Rounding down keeps the remainder non-negative for times before 1970: -1 ms falls on day -1
  // with 86399999 ms left, which prints as 1969-12-31T23:59:59.999Z.
  auto day = floor<days>(ms);
  std::chrono::year_month_day ymd{sys_days(day)};
  int year = static_cast<int>(ymd.year());
  // RFC 3339 has exactly four digits for the year, so other years are an error.
  if (year < 0 || year > 9999) {
    return base::NewError("DateTime.MarshalJSON: year outside of range [0,9999]");
  }
  int64_t rest = (ms - day).count();
  int64_t h = rest / 3600000, m = rest / 60000 % 60, s = rest / 1000 % 60, frac = rest % 1000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02u-%02uT%02lld:%02lld:%02lld", year,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<long long>(h),
                        static_cast<long long>(m), static_cast<long long>(s));
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are dropped: 500 ms prints as .5 and 120 ms as .12, while a whole second gets
  // no fraction. As frac is not zero, the trimming stops at a digit before it could reach the
  // point.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z\"";
  return out;
}

base::Status DateTime::UnmarshalJSON(std::string_view data) {
  // null leaves the value as it is, and so does each error return below; the assignment comes only
  // after a successful parse.
  if (data == "null") return nullptr;
  nlohmann::json j = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::NewError("invalid JSON: cannot parse DateTime input");
  if (!j.is_string()) return base::NewError("DateTime.UnmarshalJSON: input is not a JSON string");
  auto t = parseRFC3339(j.get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  *this = DateTime(t->time_since_epoch().count());
  return nullptr;
}

std::string Regex::String() const { return "{\"pattern\": \"" + Pattern + "\", \"options\": \"" + Options + "\"}"; }

std::string DBPointer::String() const { return "{\"db\": \"" + DB + "\", \"pointer\": \"" + Pointer.String() + "\"}"; }

std::string CodeWithScope::String() const {
  return "{\"code\": \"" + static_cast<const std::string&>(Code) +
         "\", \"scope\": " + (Scope ? ToString(*Scope) : ToString(Any())) + "}";
}

bool operator==(const CodeWithScope& a, const CodeWithScope& b) {
  if (static_cast<const std::string&>(a.Code) != static_cast<const std::string&>(b.Code)) return false;
  // Equal Scope members settle the result; otherwise the contents are compared, with an absent
  // scope counting as a default Any. An absent scope thus equals one that holds a default Any.
  if (a.Scope == b.Scope) return true;
  Any empty;
  return (a.Scope ? *a.Scope : empty) == (b.Scope ? *b.Scope : empty);
}

// With duplicate keys the last one wins: a=1 followed by a=2 leaves a=2 in the map.
M D::Map() const {
  M m;
  for (const E& e : *this) m.insert_or_assign(e.Key, e.Value);
  return m;
}

std::string AnyHolder::String() const { return "{" + base::DemangledName(type()) + "}"; }

bool operator==(const Any& a, const Any& b) {
  // Values of different alternatives are never equal, even when the numbers agree: an int32_t 1
  // differs from an int64_t 1.
  if (a.v_.index() != b.v_.index()) return false;
  // The variant's own comparison would compare these shared pointers by address, so the held
  // objects are compared through Equal instead. A null pointer equals only another null pointer.
  if (const auto* h = std::get_if<std::shared_ptr<const AnyHolder>>(&a.v_)) {
    const auto& o = std::get<std::shared_ptr<const AnyHolder>>(b.v_);
    if (!*h || !o) return *h == o;
    return (*h)->Equal(*o);
  }
  return a.v_ == b.v_;
}

namespace {

// One overload per alternative of the variant. Strings are printed without quotes or escapes, so
// the text is for display and cannot be parsed back reliably.
struct TextVisitor {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(double v) const { return base::FormatDoubleG(v); }
  std::string operator()(const std::string& v) const { return v; }
  // Elements keep their order, and each is shown as key and value in braces: [{a 1} {b 2}].
  std::string operator()(const D& d) const {
    std::string out = "[";
    for (size_t i = 0; i < d.size(); ++i) {
      if (i > 0) out += ' ';
      out += '{' + d[i].Key + ' ' + ToString(d[i].Value) + '}';
    }
    return out + "]";
  }
  std::string operator()(const A& a) const {
    std::string out = "[";
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ' ';
      out += ToString(a[i]);
    }
    return out + "]";
  }
  // Entries follow the map's own iteration order, in the form map[a:1 b:2].
  std::string operator()(const M& m) const {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ' ';
      first = false;
      out += k + ':' + ToString(v);
    }
    return out + "]";
  }
  // The subtype comes first, then the bytes as decimal numbers: subtype 0 with bytes 1 and 2 gives
  // {0 [1 2]}.
  std::string operator()(const Binary& b) const {
    std::string out = "{" + std::to_string(b.Subtype) + " [";
    for (size_t i = 0; i < b.Data.size(); ++i) {
      if (i > 0) out += ' ';
      out += std::to_string(b.Data[i]);
    }
    return out + "]}";
  }
  // This and the next three types carry no data and print alike, so the text does not tell them
  // apart.
  std::string operator()(Undefined) const { return "{}"; }
  std::string operator()(Null) const { return "{}"; }
  std::string operator()(MinKey) const { return "{}"; }
  std::string operator()(MaxKey) const { return "{}"; }
  std::string operator()(const ObjectID& o) const { return o.String(); }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  // Prints the raw millisecond count, not the date form that MarshalJSON writes.
  std::string operator()(DateTime d) const { return std::to_string(d.Millis()); }
  std::string operator()(const Regex& r) const { return r.String(); }
  std::string operator()(const DBPointer& p) const { return p.String(); }
  std::string operator()(const JavaScript& j) const { return j; }
  std::string operator()(const Symbol& s) const { return s; }
  std::string operator()(const CodeWithScope& c) const { return c.String(); }
  std::string operator()(int32_t v) const { return std::to_string(v); }
  std::string operator()(int64_t v) const { return std::to_string(v); }
  std::string operator()(Timestamp t) const { return "{" + std::to_string(t.T) + " " + std::to_string(t.I) + "}"; }
  std::string operator()(const Decimal128& d) const { return d.String(); }
  // A null holder prints the same text as an empty value, and the check keeps it from being
  // dereferenced.
  std::string operator()(const std::shared_ptr<const AnyHolder>& h) const { return h ? h->String() : "<nil>"; }
};

}  // namespace

// Entry point of the recursion; its depth follows the nesting of the value, as there is no limit
// here.
std::string ToString(const Any& v) { return std::visit(TextVisitor{}, v.variant()); }

}  // namespace quarn::bson::primitive
