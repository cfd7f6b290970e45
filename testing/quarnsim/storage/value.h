#pragma once
// The server's own tree form of BSON values, used for storage, matching and updates. Decoding from and
// encoding to bytes lives in codec.h; the canonical order in compare.h. Keeping a tree of its own keeps the
// server independent of the driver's higher layers. Plain values; not thread-safe to mutate, safe to read
// from several threads.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnsim::storage {

// Element type codes as they appear in BSON bytes.
enum class Type : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDBPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

// The alias the query language uses for a type ("double", "objectId", ...).
std::string_view TypeAlias(Type t);
// The type for an alias, false when the alias is unknown ("number" is not a single type: see query/).
bool TypeFromAlias(std::string_view alias, Type* out);
// True for the codes above.
bool IsKnownType(uint8_t code);

struct Field;

// One BSON value. Which members are meaningful depends on `type`:
//   double: d; int32/int64/datetime: i; bool: b; timestamp: ts (t << 32 | i);
//   string, symbol, javascript: s; regex: s pattern, s2 options; binary: s data, subtype;
//   objectId: oid; dbPointer: s namespace, oid; decimal128: dec (low, high);
//   document: fields; array: elems; code-with-scope: s code, fields scope.
class Value {
 public:
  Type type = Type::kNull;
  bool b = false;
  uint8_t subtype = 0;
  // The fixed-size payloads share storage: only the one the type names is meaningful.
  union {
    std::array<uint64_t, 2> dec{};  // {low, high}
    int64_t i;
    uint64_t ts;
    double d;
    std::array<uint8_t, 12> oid;
  };
  std::string s;
  std::string s2;
  std::vector<Field> fields;
  std::vector<Value> elems;

  static Value Null();
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Double(double v);
  static Value Bool(bool v);
  static Value String(std::string v);
  static Value Doc(std::vector<Field> f);
  static Value Arr(std::vector<Value> e);
  // A timestamp of seconds `t` and increment `i`.
  static Value Timestamp(uint32_t t, uint32_t i);
  static Value OfType(Type t);

  bool isNumber() const {
    return type == Type::kInt32 || type == Type::kInt64 || type == Type::kDouble || type == Type::kDecimal128;
  }
  bool isDoc() const { return type == Type::kDocument; }
  bool isArray() const { return type == Type::kArray; }

  // Document access: the first field with this name, or nullptr.
  const Value* get(std::string_view name) const;
  Value* get(std::string_view name);
  // Sets (replacing the first field of that name, or appending) a document field.
  void set(std::string_view name, Value v);
  // Removes every field with this name; true when one was removed.
  bool remove(std::string_view name);
  // Appends a document field without looking for an existing one.
  Value& append(std::string name, Value v);
};

struct Field {
  std::string name;
  Value value;
};

inline Value Value::Null() { return Value(); }

// The value as a double when it is a number (decimal128 approximately), else false.
bool AsDouble(const Value& v, double* out);
// The value as an exact int64 when it is an integral number that fits, else false.
bool AsInt64(const Value& v, int64_t* out);

// A short text rendering in the server's relaxed JSON-like style, used in error messages
// ("{ _id: 1 }", "\"abc\"", ...).
std::string Render(const Value& v);

}  // namespace quarnsim::storage
