/*
 * Builds, edits, converts and prints the value tree. The factories set a type together with the
 * one payload member that belongs to it, and the other functions read the type first to know which
 * union member to use. Field access is a linear scan in document order, so duplicates are possible
 * and the first one wins. Render walks the tree through renderInto, which appends to one shared
 * string.
 */
#include "testing/quarnsim/storage/value.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "testing/quarnsim/storage/decimal.h"

namespace quarnsim::storage {

namespace {
struct AliasEntry {
  std::string_view alias;
  Type type;
};
// Serves both directions, TypeAlias and TypeFromAlias, so a new type needs one entry here. Aliases
// and types must each stay unique, because both scans stop at the first match.
constexpr AliasEntry kAliases[] = {
    {"double", Type::kDouble},
    {"string", Type::kString},
    {"object", Type::kDocument},
    {"array", Type::kArray},
    {"binData", Type::kBinary},
    {"undefined", Type::kUndefined},
    {"objectId", Type::kObjectId},
    {"bool", Type::kBool},
    {"date", Type::kDateTime},
    {"null", Type::kNull},
    {"regex", Type::kRegex},
    {"dbPointer", Type::kDBPointer},
    {"javascript", Type::kJavaScript},
    {"symbol", Type::kSymbol},
    {"javascriptWithScope", Type::kCodeWithScope},
    {"int", Type::kInt32},
    {"timestamp", Type::kTimestamp},
    {"long", Type::kInt64},
    {"decimal", Type::kDecimal128},
    {"minKey", Type::kMinKey},
    {"maxKey", Type::kMaxKey},
};
}  // namespace

std::string_view TypeAlias(Type t) {
  for (const AliasEntry& e : kAliases) {
    if (e.type == t) return e.alias;
  }
  return "unknown";
}

// Leaves out untouched when the alias is unknown.
bool TypeFromAlias(std::string_view alias, Type* out) {
  for (const AliasEntry& e : kAliases) {
    if (e.alias == alias) {
      *out = e.type;
      return true;
    }
  }
  return false;
}

// The codes run without a gap from 0x01 to 0x13; MaxKey and MinKey stand apart.
bool IsKnownType(uint8_t code) { return (code >= 0x01 && code <= 0x13) || code == 0x7F || code == 0xFF; }

Value Value::Int32(int32_t v) {
  Value r;
  r.type = Type::kInt32;
  // Widened to 64 bits with its sign, so readers can use i for both integer types.
  r.i = v;
  return r;
}
Value Value::Int64(int64_t v) {
  Value r;
  r.type = Type::kInt64;
  r.i = v;
  return r;
}
Value Value::Double(double v) {
  Value r;
  r.type = Type::kDouble;
  r.d = v;
  return r;
}
Value Value::Bool(bool v) {
  Value r;
  r.type = Type::kBool;
  r.b = v;
  return r;
}
Value Value::String(std::string v) {
  Value r;
  r.type = Type::kString;
  r.s = std::move(v);
  return r;
}
Value Value::Doc(std::vector<Field> f) {
  Value r;
  r.type = Type::kDocument;
  r.fields = std::move(f);
  return r;
}
Value Value::Arr(std::vector<Value> e) {
  Value r;
  r.type = Type::kArray;
  r.elems = std::move(e);
  return r;
}
Value Value::Timestamp(uint32_t t, uint32_t i) {
  Value r;
  r.type = Type::kTimestamp;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. t = 1 and i = 2
  // give 4294967298.
  r.ts = uint64_t(t) << 32 | i;
  return r;
}
// The payload stays zero or empty, for the caller to fill in or for types that have none.
Value Value::OfType(Type t) {
  Value r;
  r.type = t;
  return r;
}

// The pointer leads into fields, so adding or removing fields can invalidate it.
const Value* Value::get(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

Value* Value::get(std::string_view name) {
  for (Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void Value::set(std::string_view name, Value v) {
  // A replaced field keeps its place in the order, and later duplicates of the name stay as they
  // are.
  if (Value* existing = get(name)) {
    *existing = std::move(v);
    return;
  }
  fields.push_back(Field{std::string(name), std::move(v)});
}

bool Value::remove(std::string_view name) {
  size_t before = fields.size();
  std::erase_if(fields, [&](const Field& f) { return f.name == name; });
  return fields.size() != before;
}

// The reference holds only until fields grows or changes again.
Value& Value::append(std::string name, Value v) {
  fields.push_back(Field{std::move(name), std::move(v)});
  return fields.back().value;
}

// Integers beyond 2^53 may be rounded. On false, out is not written.
bool AsDouble(const Value& v, double* out) {
  switch (v.type) {
    case Type::kInt32:
    case Type::kInt64:
      *out = static_cast<double>(v.i);
      return true;
    case Type::kDouble:
      *out = v.d;
      return true;
    case Type::kDecimal128:
      *out = DecimalToDouble(v.dec[1], v.dec[0]);
      return true;
    default:
      return false;
  }
}

bool AsInt64(const Value& v, int64_t* out) {
  switch (v.type) {
    // Integers bypass the double, which could not hold 9007199254740993 exactly.
    case Type::kInt32:
    case Type::kInt64:
      *out = v.i;
      return true;
    case Type::kDouble:
    case Type::kDecimal128: {
      double d = 0;
      AsDouble(v, &d);
      // Casting a double outside the int64 range is undefined, so the range is checked first. The
      // lower bound -2^63 is itself allowed, but 2^63 is not: it is one more than the largest
      // int64. So 3.0 passes, while 2.5, NaN and infinities fail.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return false;
      }
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

namespace {

void renderString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string renderDouble(double d) {
  if (std::isnan(d)) return "nan.0";
  if (std::isinf(d)) return d > 0 ? "inf.0" : "-inf.0";
  char buf[64];
  // Whole numbers below 1e15 print in full with one decimal, so the double 3 shows as 3.0 and
  // differs from the integer 3.
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // The shortest text that reads back the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char shortBuf[64];
    std::snprintf(shortBuf, sizeof shortBuf, "%.*g", prec, d);
    // 0.1 already matches at one digit, while the sum 0.1 + 0.2 needs all 17 and gives
    // 0.30000000000000004.
    if (std::strtod(shortBuf, nullptr) == d) {
      std::string s = shortBuf;
      // Keeps a whole number recognizable as a double: 1234567890123456 gets ".0", while 1e+20
      // already has its exponent.
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
  }
  return buf;
}

// Two lowercase digits per byte, high half first: the byte 10 gives "0a".
std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    s += digits[p[k] >> 4];
    s += digits[p[k] & 15];
  }
  return s;
}

// Recurses once per nesting level and sets no depth limit of its own. The switch has no default,
// so a type outside the enum adds nothing.
void renderInto(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::kDouble:
      out += renderDouble(v.d);
      break;
    case Type::kString:
      renderString(out, v.s);
      break;
    case Type::kDocument:
      if (v.fields.empty()) {
        out += "{}";
        break;
      }
      out += "{ ";
      for (size_t k = 0; k < v.fields.size(); ++k) {
        if (k) out += ", ";
        // Names go out without quotes or escapes, unlike string values.
        out += v.fields[k].name;
        out += ": ";
        renderInto(out, v.fields[k].value);
      }
      out += " }";
      break;
    case Type::kArray:
      if (v.elems.empty()) {
        out += "[]";
        break;
      }
      out += "[ ";
      for (size_t k = 0; k < v.elems.size(); ++k) {
        if (k) out += ", ";
        renderInto(out, v.elems[k]);
      }
      out += " ]";
      break;
    case Type::kBinary:
      out += "BinData(" + std::to_string(v.subtype) + ", " +
             hex(reinterpret_cast<const uint8_t*>(v.s.data()), v.s.size()) + ")";
      break;
    case Type::kUndefined:
      out += "undefined";
      break;
    case Type::kObjectId:
      out += "ObjectId('" + hex(v.oid.data(), v.oid.size()) + "')";
      break;
    case Type::kBool:
      out += v.b ? "true" : "false";
      break;
    // The output is for reading, not for parsing back: ParseText does not accept "new Date(5)".
    case Type::kDateTime:
      out += "new Date(" + std::to_string(v.i) + ")";
      break;
    case Type::kNull:
      out += "null";
      break;
    case Type::kRegex:
      out += "/" + v.s + "/" + v.s2;
      break;
    case Type::kDBPointer:
      out += "DBPointer('" + v.s + "', ObjectId('" + hex(v.oid.data(), v.oid.size()) + "'))";
      break;
    case Type::kJavaScript:
      out += "JavaScript(";
      renderString(out, v.s);
      out += ")";
      break;
    case Type::kSymbol:
      out += "Symbol(";
      renderString(out, v.s);
      out += ")";
      break;
    case Type::kCodeWithScope:
      out += "CodeWScope(";
      renderString(out, v.s);
      out += ", ";
      // The scope lives in fields, so a temporary document around a copy of it reuses the document
      // case.
      renderInto(out, Value::Doc(v.fields));
      out += ")";
      break;
    case Type::kInt32:
      out += std::to_string(v.i);
      break;
    case Type::kTimestamp:
      // Undoes the packing of Value::Timestamp: 4294967298 prints as Timestamp(1, 2).
      out += "Timestamp(" + std::to_string(v.ts >> 32) + ", " + std::to_string(v.ts & 0xFFFFFFFFu) + ")";
      break;
    case Type::kInt64:
      out += std::to_string(v.i);
      break;
    case Type::kDecimal128:
      out += "NumberDecimal(\"" + DecimalToString(v.dec[1], v.dec[0]) + "\")";
      break;
    case Type::kMaxKey:
      out += "MaxKey";
      break;
    case Type::kMinKey:
      out += "MinKey";
      break;
  }
}

}  // namespace

std::string Render(const Value& v) {
  std::string out;
  renderInto(out, v);
  return out;
}

}  // namespace quarnsim::storage
