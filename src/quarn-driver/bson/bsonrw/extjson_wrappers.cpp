#include "quarn-driver/bson/bsonrw/extjson_wrappers.h"

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "base/bytes.h"
#include "base/format.h"
#include "base/parse_number.h"

namespace quarn::bson::bsonrw {

namespace {

using bsontype::Type;

base::Error shouldBe(std::string_view what, std::string_view expected, Type got) {
  return base::NewError(std::string(what) + " value should be " + std::string(expected) + ", but instead is " +
                        bsontype::String(got));
}

// The walk shared by the two-field wrapper objects: every key must be one of the two fields, each at most
// once; fieldFn checks and converts the value of field 0 or 1; afterwards both must have been seen.
base::Status walkPair(const extJSONValue& v, std::string_view wrapper, std::array<std::string_view, 2> fields,
                      const std::function<base::Status(int, const extJSONValue&)>& fieldFn) {
  if (v.t != Type::EmbeddedDocument || !v.obj) return shouldBe(wrapper, "object", v.t);
  bool seen[2] = {false, false};
  const extJSONObject& o = *v.obj;
  for (size_t k = 0; k < o.keys.size() && k < o.values.size(); ++k) {
    int f = o.keys[k] == fields[0] ? 0 : o.keys[k] == fields[1] ? 1 : -1;
    if (f < 0) return base::NewError("invalid key in " + std::string(wrapper) + " object: " + o.keys[k]);
    if (seen[f]) return base::NewError("duplicate " + std::string(fields[f]) + " key in " + std::string(wrapper));
    KL_RETURN_IF_ERROR(fieldFn(f, o.values[k]));
    seen[f] = true;
  }
  for (int f = 0; f < 2; ++f) {
    if (!seen[f]) {
      return base::NewError("missing " + std::string(fields[f]) + " field in " + std::string(wrapper) + " object");
    }
  }
  return nullptr;
}

// A string field of a wrapper object: "<wrapper> <field> value should be string, but instead is <type>".
base::Status needString(std::string_view wrapper, std::string_view field, const extJSONValue& v) {
  if (v.t == Type::String) return nullptr;
  return shouldBe(std::string(wrapper) + " " + std::string(field), "string", v.t);
}

// The eight characters at p as a little-endian word: the first character is the lowest byte.
uint64_t loadText8(const char* p) { return base::LoadLE<uint64_t>(reinterpret_cast<const uint8_t*>(p)); }

constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ull;
constexpr uint64_t kZeros = 0x3030303030303030ull;
constexpr uint64_t kSixes = 0x0606060606060606ull;

// Whether the bytes of w that mask selects are all ASCII digits. Each such byte must read 0x3_ and stay
// there when 6 is added ('9' + 6 is 0x3F, ':' + 6 is 0x40); the bytes are 0x30-0x3F by then, so no sum
// carries into the next byte.
bool allDigits(uint64_t w, uint64_t mask) {
  const uint64_t d = w & mask;
  return (d & kHighNibbles) == (kZeros & mask) && ((d + (kSixes & mask)) & kHighNibbles) == (kZeros & mask);
}

// For digits (byte values 0-9) in the bytes of v: byte k of the result is the two-digit number that bytes k
// and k + 1 spell (10 * v_k + v_{k+1}; at most 99, so no byte carries into the next).
uint64_t digitPairs(uint64_t v) { return v * 10 + (v >> 8); }

// Eight ASCII digits at p: true with the number they spell in *out.
bool eightDigits(const char* p, uint64_t* out) {
  const uint64_t w = loadText8(p);
  if (!allDigits(w, ~uint64_t{0})) return false;
  uint64_t v = digitPairs(w - kZeros) & 0x00FF00FF00FF00FFull;  // 16-bit lanes: 2-digit numbers
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;            // 32-bit lanes: 4-digit numbers
  *out = (v & 0xFFFF) * 10000 + (v >> 32);
  return true;
}

// A decimal integer: plain digits (at most 18, which cannot overflow) are converted here, eight at a time
// after the first few, everything else (signs, longer or malformed text) by the general parser with its
// errors.
base::Result<int64_t> parseDecimal(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  const std::string_view digits = s.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18) return base::ParseInt64(s);
  const char* const p = digits.data();
  const size_t head = digits.size() % 8;
  uint64_t v = 0;
  for (size_t i = 0; i < head; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (d > 9) return base::ParseInt64(s);
    v = v * 10 + d;
  }
  for (size_t i = head; i < digits.size(); i += 8) {
    uint64_t eight;
    if (!eightDigits(p + i, &eight)) return base::ParseInt64(s);
    v = v * 100000000 + eight;
  }
  const auto out = static_cast<int64_t>(v);
  return negative ? -out : out;
}

std::vector<uint8_t> toBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

base::Result<BinaryData> parseBinary(const extJSONValue& v) {
  BinaryData out;
  base::Status st = walkPair(v, "$binary", {"base64", "subType"}, [&](int f, const extJSONValue& fv) -> base::Status {
    KL_RETURN_IF_ERROR(needString("$binary", f == 0 ? "base64" : "subType", fv));
    if (f == 0) {
      std::string text;
      text.reserve(fv.s.size());
      for (char c : fv.s) {
        if (c != '\r' && c != '\n') text.push_back(c);
      }
      std::optional<std::string> data = base::Base64Decode(text);
      if (!data) return base::NewError("invalid $binary base64 string: " + fv.s);
      out.data = toBytes(*data);
      return nullptr;
    }
    base::Result<uint64_t> sub = base::ParseUint(fv.s, 16, 8);
    if (!sub.ok()) {
      return base::WrapWithText("invalid $binary subType string: " + base::Quote(fv.s) + ": " + sub.error().Message(),
                                {sub.error()});
    }
    out.subtype = static_cast<uint8_t>(*sub);
    return nullptr;
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<DBPointerData> parseDBPointer(const extJSONValue& v) {
  DBPointerData out;
  base::Status st = walkPair(v, "$dbPointer", {"$ref", "$id"}, [&](int f, const extJSONValue& fv) -> base::Status {
    KL_RETURN_IF_ERROR(needString("$dbPointer", f == 0 ? "$ref" : "$id", fv));
    if (f == 0) {
      out.ns = fv.s;
      return nullptr;
    }
    KL_ASSIGN_OR_RETURN(out.oid, primitive::ObjectIDFromHex(fv.s));
    return nullptr;
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<RegexData> parseRegex(const extJSONValue& v) {
  RegexData out;
  base::Status st =
      walkPair(v, "$regularExpression", {"pattern", "options"}, [&](int f, const extJSONValue& fv) -> base::Status {
        KL_RETURN_IF_ERROR(needString("$regularExpression", f == 0 ? "pattern" : "options", fv));
        (f == 0 ? out.pattern : out.options) = fv.s;
        return nullptr;
      });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<TimestampData> parseTimestamp(const extJSONValue& v) {
  TimestampData out;
  base::Status st = walkPair(v, "$timestamp", {"t", "i"}, [&](int f, const extJSONValue& fv) -> base::Status {
    const std::string field = f == 0 ? "t" : "i";
    if (fv.t != Type::Int32 && fv.t != Type::Int64) return shouldBe("$timestamp " + field, "uint32", fv.t);
    if (fv.i < 0 || fv.i > int64_t{std::numeric_limits<uint32_t>::max()}) {
      return base::NewError("$timestamp " + field + " number should be uint32: " + std::to_string(fv.i));
    }
    (f == 0 ? out.t : out.i) = static_cast<uint32_t>(fv.i);
    return nullptr;
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<int64_t> parseDateTime(const extJSONValue& v) {
  switch (v.t) {
    case Type::String:
      return parseDatetimeString(v.s);
    case Type::EmbeddedDocument:
      if (v.obj) return parseDatetimeObject(*v.obj);
      break;
    case Type::Int32:
    case Type::Int64:
      return v.i;
    default:
      break;
  }
  return shouldBe("$date", "string or object", v.t);
}

base::Result<int64_t> parseDatetimeObject(const extJSONObject& obj) {
  bool seen = false;
  int64_t ms = 0;
  for (size_t k = 0; k < obj.keys.size() && k < obj.values.size(); ++k) {
    if (obj.keys[k] != "$numberLong") return base::NewError("invalid key in $date object: " + obj.keys[k]);
    if (seen) return base::NewError("duplicate $numberLong key in $date");
    const extJSONValue& fv = obj.values[k];
    if (fv.t != Type::String) {
      return base::NewError("$date $numberLong field should be string, but instead is " + bsontype::String(fv.t));
    }
    KL_ASSIGN_OR_RETURN(ms, parseInt64(fv));
    seen = true;
  }
  if (!seen) return base::NewError("missing $numberLong field in $date object");
  return ms;
}

namespace {

// Days from 1970-01-01 to the given civil date of the years 0 to 9999 (proleptic Gregorian).
int64_t daysFromCivil(unsigned y, unsigned m, unsigned d) {
  // Years counted from March of the year -400, so that the leap day ends a year and no count is negative.
  y += 400 - (m <= 2 ? 1 : 0);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned days = y * 365 + y / 4 - y / 100 + y / 400 + doy;
  return static_cast<int64_t>(days) - (146097 + 719468);
}

bool isLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads n digits at pos into *out.
bool digits(std::string_view s, size_t pos, size_t n, unsigned* out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *out = v;
  return true;
}

// Eight characters of a date layout, 'd' standing for a digit: the mask of the digits' bytes and the word of
// the other characters.
struct layout8 {
  uint64_t digits = 0;
  uint64_t separators = 0;
  constexpr explicit layout8(const char (&l)[9]) {
    for (int i = 0; i < 8; ++i) {
      if (l[i] == 'd') {
        digits |= uint64_t{0xFF} << (8 * i);
      } else {
        separators |= uint64_t{static_cast<unsigned char>(l[i])} << (8 * i);
      }
    }
  }
};

// The eight characters at p against layout l: true with the two-digit numbers that start at each byte in
// *pairs (see digitPairs; only those starting at a digit followed by a digit mean anything).
[[gnu::always_inline]] inline bool readLayout(const char* p, const layout8& l, uint64_t* pairs) {
  const uint64_t w = loadText8(p);
  if ((w & ~l.digits) != l.separators || !allDigits(w, l.digits)) return false;
  *pairs = digitPairs((w & l.digits) - (kZeros & l.digits));
  return true;
}

unsigned pairAt(uint64_t pairs, int byte) { return static_cast<unsigned>(pairs >> (8 * byte)) & 0xFF; }

// One of the two layouts: the zone offset with a colon (colonZone) or without.
bool readDateTime(std::string_view s, bool colonZone, int64_t* ms) {
  // The fixed part "YYYY-MM-DDTHH:MM:SS" is checked for length once and then read as three overlapping words
  // of eight characters.
  if (s.size() < 19) return false;
  static constexpr layout8 kDate("dddd-dd-"), kDayTime("ddTdd:dd"), kTime("dd:dd:dd");
  const char* const p = s.data();
  uint64_t date, dayTime, time;
  if (!readLayout(p, kDate, &date) || !readLayout(p + 8, kDayTime, &dayTime) || !readLayout(p + 11, kTime, &time)) {
    return false;
  }
  const unsigned year = pairAt(date, 0) * 100 + pairAt(date, 2), month = pairAt(date, 5);
  const unsigned day = pairAt(dayTime, 0), hour = pairAt(dayTime, 3), minute = pairAt(dayTime, 6);
  const unsigned second = pairAt(time, 6);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    const size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // Only the first three digits of a fraction reach the milliseconds; the rest are checked and dropped.
    const size_t n = pos - start;
    if (n == 0) return false;
    const char* const f = p + start;
    millis = (f[0] - '0') * 100 + (n > 1 ? (f[1] - '0') * 10 : 0) + (n > 2 ? f[2] - '0' : 0);
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    unsigned oh, om;
    size_t minutePos = pos + 3 + (colonZone ? 1 : 0);
    if (!digits(s, pos + 1, 2, &oh) || (colonZone && (pos + 3 >= s.size() || s[pos + 3] != ':')) ||
        !digits(s, minutePos, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
    pos = minutePos + 2;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  *ms = secs * 1000 + millis;
  return true;
}

}  // namespace

base::Result<int64_t> parseDatetimeString(std::string_view text) {
  int64_t ms;
  if (readDateTime(text, true, &ms) || readDateTime(text, false, &ms)) return ms;
  return base::NewError("invalid $date value string: " + std::string(text));
}

base::Result<double> parseDouble(const extJSONValue& v) {
  if (v.t == Type::Double) return v.d;
  if (v.t != Type::String) return shouldBe("$numberDouble", "string", v.t);
  if (v.s == "Infinity") return std::numeric_limits<double>::infinity();
  if (v.s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (v.s == "NaN") return std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  return base::ParseFloat64(v.s);
}

base::Result<int32_t> parseInt32(const extJSONValue& v) {
  if (v.t == Type::Int32) return static_cast<int32_t>(v.i);
  if (v.t != Type::String) return shouldBe("$numberInt", "string", v.t);
  KL_ASSIGN_OR_RETURN(int64_t i, parseDecimal(v.s));
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
    return base::NewError("$numberInt value should be int32 but instead is int64: " + std::to_string(i));
  }
  return static_cast<int32_t>(i);
}

base::Result<int64_t> parseInt64(const extJSONValue& v) {
  if (v.t == Type::Int64) return v.i;
  if (v.t != Type::String) return shouldBe("$numberLong", "string", v.t);
  return parseDecimal(v.s);
}

base::Result<int64_t> parseInt64Text(std::string_view s) { return parseDecimal(s); }

base::Result<primitive::Decimal128> parseDecimal128(const extJSONValue& v) {
  if (v.t != Type::String) return shouldBe("$numberDecimal", "string", v.t);
  base::Result<primitive::Decimal128> d = primitive::ParseDecimal128(v.s);
  if (!d.ok()) return base::NewError("$invalid $numberDecimal string: " + v.s);
  return d;
}

base::Result<primitive::ObjectID> parseObjectID(const extJSONValue& v) {
  if (v.t != Type::String) return shouldBe("$oid", "string", v.t);
  return primitive::ObjectIDFromHex(v.s);
}

base::Result<std::string> parseSymbol(const extJSONValue& v) {
  if (v.t != Type::String) return shouldBe("$symbol", "string", v.t);
  return v.s;
}

base::Result<std::string> parseJavascript(const extJSONValue& v) {
  if (v.t != Type::String) return shouldBe("$code", "string", v.t);
  return v.s;
}

base::Status parseMinMaxKey(const extJSONValue& v, std::string_view word) {
  const std::string key = "$" + std::string(word) + "Key";
  if (v.t != Type::Int32) return shouldBe(key, "int32", v.t);
  if (v.i != 1) return base::NewError(key + " value must be 1, but instead is " + std::to_string(v.i));
  return nullptr;
}

base::Status parseUndefined(const extJSONValue& v) {
  if (v.t != Type::Boolean) return shouldBe("undefined", "boolean", v.t);
  if (!v.b) return base::NewError("$undefined balue boolean should be true, but instead is false");
  return nullptr;
}

}  // namespace quarn::bson::bsonrw
