#pragma once
// BSON value types without a natural C++ counterpart, the document shapes D, E, M and A, and Any, the value
// of any BSON kind. All are plain values: thread-safe to copy and read, not to mutate concurrently.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/primitive/decimal128.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace quarn::bson::primitive {

// Milliseconds since 1970-01-01T00:00:00Z.
class DateTime {
 public:
  constexpr DateTime() = default;
  constexpr explicit DateTime(int64_t millis) : ms_(millis) {}
  constexpr int64_t Millis() const { return ms_; }
  std::chrono::system_clock::time_point Time() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_));
  }
  // JSON string of the UTC time in RFC 3339 with only the fractional digits needed ("1970-01-01T00:00:01.5Z").
  base::Result<std::string> MarshalJSON() const;
  // null leaves the value unchanged; otherwise a JSON string holding an RFC 3339 date-time.
  base::Status UnmarshalJSON(std::string_view data);
  friend constexpr bool operator==(DateTime, DateTime) = default;
  friend constexpr auto operator<=>(DateTime, DateTime) = default;

 private:
  int64_t ms_ = 0;
};

// Unix seconds × 1000 plus the whole milliseconds within the second (rounded toward the earlier millisecond).
DateTime NewDateTimeFromTime(std::chrono::system_clock::time_point t);

// A replication timestamp: seconds T and increment I, ordered by T then I as unsigned numbers.
struct Timestamp {
  uint32_t T = 0;
  uint32_t I = 0;

  int Compare(const Timestamp& o) const {
    if (T == o.T && I == o.I) return 0;
    return (T < o.T || (T == o.T && I < o.I)) ? -1 : 1;
  }
  bool After(const Timestamp& o) const { return Compare(o) > 0; }
  bool Before(const Timestamp& o) const { return Compare(o) < 0; }
  bool Equal(const Timestamp& o) const { return Compare(o) == 0; }
  bool IsZero() const { return T == 0 && I == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

struct Binary {
  uint8_t Subtype = 0;
  std::vector<uint8_t> Data;

  bool Equal(const Binary& o) const { return Subtype == o.Subtype && Data == o.Data; }
  bool IsZero() const { return Subtype == 0 && Data.empty(); }
  friend bool operator==(const Binary&, const Binary&) = default;
};

struct Regex {
  std::string Pattern;
  std::string Options;

  // {"pattern": "<pattern>", "options": "<options>"}, unescaped.
  std::string String() const;
  bool Equal(const Regex& o) const { return *this == o; }
  bool IsZero() const { return Pattern.empty() && Options.empty(); }
  friend bool operator==(const Regex&, const Regex&) = default;
};

struct DBPointer {
  std::string DB;
  ObjectID Pointer;

  // {"db": "<db>", "pointer": "ObjectID("<hex>")"}
  std::string String() const;
  bool Equal(const DBPointer& o) const { return *this == o; }
  bool IsZero() const { return DB.empty() && Pointer.IsZero(); }
  friend bool operator==(const DBPointer&, const DBPointer&) = default;
};

struct JavaScript : std::string {
  using std::string::string;
  explicit JavaScript(std::string s) : std::string(std::move(s)) {}
};
struct Symbol : std::string {
  using std::string::string;
  explicit Symbol(std::string s) : std::string(std::move(s)) {}
};

struct Undefined {
  friend bool operator==(Undefined, Undefined) { return true; }
};
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
struct MinKey {
  friend bool operator==(MinKey, MinKey) { return true; }
};
struct MaxKey {
  friend bool operator==(MaxKey, MaxKey) { return true; }
};

struct E;
class Any;
class M;

// An ordered document: keeps element order and allows repeated keys.
class D : public std::vector<E> {
 public:
  using std::vector<E>::vector;
  // A map of the elements; a later element replaces an earlier one with the same key.
  M Map() const;
};

// An array.
class A : public std::vector<Any> {
 public:
  using std::vector<Any>::vector;
};

// An unordered document (iterated in key order).
class M : public std::map<std::string, Any> {
 public:
  using std::map<std::string, Any>::map;
};

struct CodeWithScope {
  JavaScript Code;
  // The scope (usually a document); shared and immutable so that Any can hold it by value.
  std::shared_ptr<const Any> Scope;

  // {"code": "<code>", "scope": <scope in the general value text>}
  std::string String() const;
  friend bool operator==(const CodeWithScope& a, const CodeWithScope& b);
};

// A value of a kind BSON has no slot for (a user type, for the codec layer), with its C++ type.
class AnyHolder {
 public:
  virtual ~AnyHolder() = default;
  virtual const std::type_info& type() const = 0;
  // The value in the general text form; defaults to the type's name in braces.
  virtual std::string String() const;
  // Equality with another holder; defaults to identity.
  virtual bool Equal(const AnyHolder& o) const { return this == &o; }
};

template <typename T>
class AnyHolderOf : public AnyHolder {
 public:
  explicit AnyHolderOf(T v) : value_(std::move(v)) {}
  const std::type_info& type() const override { return typeid(T); }
  const T& value() const { return value_; }

 private:
  T value_;
};

// The holder of a value of a type BSON has no slot for, together with the codec that encodes it. It is
// defined by the codec layer (quarn-driver/bson/bsoncodec/codec.h), which a file must include to put such
// values (unsigned integers, vectors, records, ...) into an Any.
template <typename T>
class CodecHolder;
// Whether an Any holds a value of type U through a CodecHolder (defined below, once Any is complete).
template <typename U>
struct HeldWithCodec;

// A value of any BSON kind. The empty state (monostate) is the absent value, written as BSON null.
//
// Built for reading like the documents it makes: D{{"find", coll}, {"limit", 1}, {"filter", D{{"a", true}}}}.
// Values of other encodable types are held with their codec: D{{"ids", std::vector<std::string>{...}}}.
class Any {
 public:
  using Variant = std::variant<std::monostate, double, std::string, D, A, Binary, Undefined, ObjectID, bool, DateTime,
                               Null, Regex, DBPointer, JavaScript, Symbol, CodeWithScope, int32_t, Timestamp, int64_t,
                               Decimal128, MinKey, MaxKey, M, std::shared_ptr<const AnyHolder>>;

  Any() = default;
  Any(std::monostate);                      // NOLINT(implicit)
  Any(double v);                            // NOLINT(implicit)
  Any(float v);                             // NOLINT(implicit)
  Any(std::string v);                       // NOLINT(implicit)
  Any(std::string_view v);                  // NOLINT(implicit)
  Any(const char* v);                       // NOLINT(implicit)
  Any(D v);                                 // NOLINT(implicit)
  Any(A v);                                 // NOLINT(implicit)
  Any(M v);                                 // NOLINT(implicit)
  Any(Binary v);                            // NOLINT(implicit)
  Any(Undefined v);                         // NOLINT(implicit)
  Any(ObjectID v);                          // NOLINT(implicit)
  Any(bool v);                              // NOLINT(implicit)
  Any(DateTime v);                          // NOLINT(implicit)
  Any(Null v);                              // NOLINT(implicit)
  Any(Regex v);                             // NOLINT(implicit)
  Any(DBPointer v);                         // NOLINT(implicit)
  Any(JavaScript v);                        // NOLINT(implicit)
  Any(Symbol v);                            // NOLINT(implicit)
  Any(CodeWithScope v);                     // NOLINT(implicit)
  Any(int32_t v);                           // NOLINT(implicit)
  Any(Timestamp v);                         // NOLINT(implicit)
  Any(int64_t v);                           // NOLINT(implicit)
  Any(long long v);                         // NOLINT(implicit)
  Any(Decimal128 v);                        // NOLINT(implicit)
  Any(MinKey v);                            // NOLINT(implicit)
  Any(MaxKey v);                            // NOLINT(implicit)
  Any(std::shared_ptr<const AnyHolder> v);  // NOLINT(implicit)

  // Any other value type (unsigned integers, enums, containers, records, optional values, ...), held with
  // its codec. Pointers are refused: they would otherwise turn into bool.
  template <typename T>
  requires(HeldWithCodec<std::decay_t<T>>::value) Any(T&& v);  // NOLINT(implicit)
  template <typename T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) Any(T*)
  = delete;

  // Wraps a user value in the extension slot.
  template <typename T>
  static Any Holding(T v) {
    return Any(std::shared_ptr<const AnyHolder>(std::make_shared<const AnyHolderOf<T>>(std::move(v))));
  }

  bool IsEmpty() const { return v_.index() == 0; }
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* Get() {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  Variant& variant() { return v_; }

  friend bool operator==(const Any& a, const Any& b);

 private:
  Variant v_;
};

struct E {
  std::string Key;
  Any Value;
  friend bool operator==(const E&, const E&) = default;
};

template <typename U, typename V>
struct IsAlternativeOf;
template <typename U, typename... Ts>
struct IsAlternativeOf<U, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<U, Ts> || ...)> {};

template <typename U>
struct HeldWithCodec
    : std::bool_constant<std::is_same_v<U, unsigned int> || std::is_same_v<U, unsigned long> ||
                         std::is_same_v<U, unsigned long long> ||
                         ((std::is_class_v<U> || std::is_enum_v<U>)&&!std::is_same_v<U, Any> &&
                          !std::is_convertible_v<U, std::string_view> && !IsAlternativeOf<U, Any::Variant>::value)> {};

// The general text form of a value, as log lines and messages print values: D as "[{k v} {k v}]", A as
// "[v v]", M as "map[k:v]", texts unquoted, doubles in the %g layout, ObjectID as ObjectID("<hex>").
std::string ToString(const Any& v);

}  // namespace quarn::bson::primitive

namespace quarn::bson::primitive {
// Defined here, where E is complete: a constructor needs the destructors of every alternative.
inline Any::Any(std::monostate) {}
inline Any::Any(double v) : v_(v) {}
inline Any::Any(float v) : v_(static_cast<double>(v)) {}
inline Any::Any(std::string v) : v_(std::move(v)) {}
inline Any::Any(std::string_view v) : v_(std::string(v)) {}
inline Any::Any(const char* v) : v_(std::string(v)) {}
inline Any::Any(Binary v) : v_(std::move(v)) {}
inline Any::Any(Undefined v) : v_(v) {}
inline Any::Any(ObjectID v) : v_(v) {}
inline Any::Any(bool v) : v_(v) {}
inline Any::Any(DateTime v) : v_(v) {}
inline Any::Any(Null v) : v_(v) {}
inline Any::Any(Regex v) : v_(std::move(v)) {}
inline Any::Any(DBPointer v) : v_(std::move(v)) {}
inline Any::Any(JavaScript v) : v_(std::move(v)) {}
inline Any::Any(Symbol v) : v_(std::move(v)) {}
inline Any::Any(CodeWithScope v) : v_(std::move(v)) {}
inline Any::Any(int32_t v) : v_(v) {}
inline Any::Any(Timestamp v) : v_(v) {}
inline Any::Any(int64_t v) : v_(v) {}
inline Any::Any(long long v) : v_(static_cast<int64_t>(v)) {}
inline Any::Any(Decimal128 v) : v_(v) {}
inline Any::Any(MinKey v) : v_(v) {}
inline Any::Any(MaxKey v) : v_(v) {}
inline Any::Any(std::shared_ptr<const AnyHolder> v) : v_(std::move(v)) {}
inline Any::Any(D v) : v_(std::move(v)) {}
inline Any::Any(A v) : v_(std::move(v)) {}
inline Any::Any(M v) : v_(std::move(v)) {}
template <typename T>
requires(HeldWithCodec<std::decay_t<T>>::value) Any::Any(T&& v)
    : v_(std::shared_ptr<const AnyHolder>(std::make_shared<const CodecHolder<std::decay_t<T>>>(std::forward<T>(v)))) {}
}  // namespace quarn::bson::primitive
