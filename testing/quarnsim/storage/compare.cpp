/*
 * Orders BSON values by the rank of their types and, when the ranks tie, by their contents.
 * Compare is the entry point: it sends numbers to compareNumbers, text to compareBytes, and
 * documents and arrays to helpers that call Compare again for nested values. The sign helper turns
 * three-way results into -1, 0 or 1, so a result can be negated. KeyLess applies the same order to
 * compound keys.
 */
#include "testing/quarnsim/storage/compare.h"

#include <cmath>
#include <cstring>

#include "testing/quarnsim/storage/decimal.h"

namespace quarnsim::storage {

// Types given the same rank are compared with each other by content, so a string and a symbol
// holding the same bytes are equal.
int TypeRank(Type t) {
  switch (t) {
    case Type::kMinKey:
      return -1;
    case Type::kUndefined:
      return 0;
    case Type::kNull:
      return 5;
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      return 10;
    case Type::kString:
    case Type::kSymbol:
      return 15;
    case Type::kDocument:
      return 20;
    case Type::kArray:
      return 25;
    case Type::kBinary:
      return 30;
    case Type::kObjectId:
      return 35;
    case Type::kBool:
      return 40;
    case Type::kDateTime:
      return 45;
    case Type::kTimestamp:
      return 47;
    case Type::kRegex:
      return 50;
    case Type::kDBPointer:
      return 55;
    case Type::kJavaScript:
      return 60;
    case Type::kCodeWithScope:
      return 65;
    case Type::kMaxKey:
      return 127;
  }
  return 0;
}

// Avoids converting i to double, which rounds above 2^53: 9007199254740993 would become equal to
// 9007199254740992.0.
int CompareInt64Double(int64_t i, double d) {
  if (std::isnan(d)) return 1;  // NaN sorts below every number
  // These two range checks keep the cast below defined. 2^63 does not fit in int64_t while -2^63
  // does, hence >= here and < there.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double t = std::trunc(d);
  int64_t di = static_cast<int64_t>(t);
  if (i != di) return i < di ? -1 : 1;
  // With equal whole parts the fraction decides: 3 against 3.5 gives -1, and -3 against -3.5 gives
  // 1, because trunc rounds toward zero.
  if (d > t) return -1;
  if (d < t) return 1;
  return 0;
}

int CompareDoubles(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  // Both < and > are false for NaN, so without this step it would tie with every number and break
  // the ordering.
  if (na || nb) return na && nb ? 0 : (na ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

namespace {

int sign(auto o) {
  if (o < 0) return -1;
  if (o > 0) return 1;
  return 0;
}

int compareBytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // An empty string_view may hold a null pointer, which memcmp must not get even for zero bytes.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return sign(a.size() <=> b.size());
}

DecimalKey keyOf(const Value& v) {
  switch (v.type) {
    case Type::kDecimal128:
      return KeyOfDecimal(v.dec[1], v.dec[0]);
    case Type::kDouble:
      return KeyOfDouble(v.d);
    default:
      return KeyOfInt64(v.i);
  }
}

int compareNumbers(const Value& a, const Value& b) {
  if (a.type == Type::kDecimal128 || b.type == Type::kDecimal128) return sign(CompareKeys(keyOf(a), keyOf(b)));
  bool ad = a.type == Type::kDouble, bd = b.type == Type::kDouble;
  if (ad && bd) return CompareDoubles(a.d, b.d);
  if (!ad && !bd) return sign(a.i <=> b.i);
  // The helper takes the integer first, so the operands are swapped and the result negated.
  if (ad) return -CompareInt64Double(b.i, a.d);
  return CompareInt64Double(a.i, b.d);
}

int compareFields(const std::vector<Field>& a, const std::vector<Field>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    // Rank comes before name, so {b: 1} sorts below {a: "x"} although a precedes b.
    int c = sign(TypeRank(a[k].value.type) <=> TypeRank(b[k].value.type));
    if (c) return c;
    c = compareBytes(a[k].name, b[k].name);
    if (c) return c;
    c = Compare(a[k].value, b[k].value);
    if (c) return c;
  }
  return sign(a.size() <=> b.size());
}

int compareElems(const std::vector<Value>& a, const std::vector<Value>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    int c = sign(TypeRank(a[k].type) <=> TypeRank(b[k].type));
    if (c) return c;
    c = Compare(a[k], b[k]);
    if (c) return c;
  }
  return sign(a.size() <=> b.size());
}

}  // namespace

int Compare(const Value& a, const Value& b) {
  int ra = TypeRank(a.type), rb = TypeRank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.type) {
    case Type::kMinKey:
    case Type::kMaxKey:
    case Type::kUndefined:
    case Type::kNull:
      return 0;
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      return compareNumbers(a, b);
    case Type::kString:
    case Type::kSymbol:
    case Type::kJavaScript:
      return compareBytes(a.s, b.s);
    case Type::kDocument:
      return compareFields(a.fields, b.fields);
    case Type::kArray:
      return compareElems(a.elems, b.elems);
    case Type::kBinary: {
      // Length decides first, so a shorter binary sorts lower whatever its bytes are.
      int c = sign(a.s.size() <=> b.s.size());
      if (c) return c;
      c = sign(a.subtype <=> b.subtype);
      if (c) return c;
      return compareBytes(a.s, b.s);
    }
    case Type::kObjectId:
      return sign(std::memcmp(a.oid.data(), b.oid.data(), 12) <=> 0);
    case Type::kBool:
      return sign(a.b <=> b.b);
    case Type::kDateTime:
      return sign(a.i <=> b.i);
    case Type::kTimestamp:
      return sign(a.ts <=> b.ts);
    case Type::kRegex: {
      int c = compareBytes(a.s, b.s);
      return c ? c : compareBytes(a.s2, b.s2);
    }
    case Type::kDBPointer: {
      int c = sign(a.s.size() <=> b.s.size());
      if (c) return c;
      c = compareBytes(a.s, b.s);
      return c ? c : sign(std::memcmp(a.oid.data(), b.oid.data(), 12) <=> 0);
    }
    case Type::kCodeWithScope: {
      int c = compareBytes(a.s, b.s);
      return c ? c : compareFields(a.fields, b.fields);
    }
  }
  return 0;
}

bool KeyLess::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    int c = Compare(a[k], b[k]);
    if (c) return c < 0;
  }
  // A key that is a prefix of the other is less; equal keys give false, as a strict weak ordering
  // requires.
  return a.size() < b.size();
}

}  // namespace quarnsim::storage
