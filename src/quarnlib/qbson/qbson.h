#pragma once
// Small BSON utilities shared by the sync: typed key-path lookups in ordered and raw documents, key removal,
// the two equality tests of ordered documents, single-value marshalling, the canonical ranking of BSON
// types, the "$uuid" rewrite of Extended JSON and short JSON texts for log fields. Pure functions;
// thread-safe.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/raw.h"

namespace quarnlib::qbson {

using ::quarn::bson::primitive::A;
using ::quarn::bson::primitive::Any;
using ::quarn::bson::primitive::D;
using ::quarn::bson::primitive::M;
using Type = ::quarn::bson::bsontype::Type;

// One step of a lookup path: a key of an ordered document, or a position in an array.
using PathElement = std::variant<std::string, int64_t>;
using Path = std::vector<PathElement>;

// "the requested key path does not exist in the given document - path = [a, c]": the path up to and
// including the first step that found nothing.
class KeyPathNotFoundError final : public base::ErrorBase {
 public:
  explicit KeyPathNotFoundError(Path path) : path_(std::move(path)) {}
  std::string Message() const override;
  const Path& path() const { return path_; }

 private:
  Path path_;
};

// The found value is of another type than the one asked for.
class CannotTypeCastError final : public base::ErrorBase {
 public:
  CannotTypeCastError(std::string actualType, std::string wantedType, Path path, Any value)
      : actualType_(std::move(actualType)),
        wantedType_(std::move(wantedType)),
        path_(std::move(path)),
        value_(std::move(value)) {}
  std::string Message() const override;
  const std::string& actualType() const { return actualType_; }
  const std::string& wantedType() const { return wantedType_; }

 private:
  std::string actualType_, wantedType_;
  Path path_;
  Any value_;
};

namespace detail {
// The value the path leads to in doc (doc itself for an empty path), or the step's error.
base::Result<const Any*> lookupPath(const D& doc, const Path& path);
std::string typeNameOf(const Any& v);
template <typename T>
std::string wantedName();
template <>
inline std::string wantedName<D>() {
  return "primitive.D";
}
template <>
inline std::string wantedName<std::string>() {
  return "string";
}
}  // namespace detail

// The value at path, which must be exactly of type T (D or std::string; nothing is converted).
template <typename T>
base::Status DLookup(const D& doc, T* out, const Path& path) {
  if (path.empty()) {
    if constexpr (std::is_same_v<T, D>) {
      *out = doc;
      return nullptr;
    } else {
      return base::MakeError<CannotTypeCastError>("primitive.D", detail::wantedName<T>(), path, Any(doc));
    }
  }
  KL_ASSIGN_OR_RETURN(const Any* found, detail::lookupPath(doc, path));
  if (const T* v = found->Get<T>()) {
    *out = *v;
    return nullptr;
  }
  return base::MakeError<CannotTypeCastError>(detail::typeNameOf(*found), detail::wantedName<T>(), path, *found);
}

// Whether the key path exists in doc, and the found value decoded into out. A missing key is not an error;
// a value found but not decodable into T gives found together with the decoding error.
struct RawLookupResult {
  bool found = false;
  base::Error err;
};
namespace detail {
// The value at keys, found = false without an error when an element is missing.
struct RawFound {
  bool found = false;
  base::Error err;
  ::quarn::bson::RawValue value;
};
RawFound rawLookup(const ::quarn::bson::Raw& doc, const std::vector<std::string_view>& keys);
}  // namespace detail

template <typename T>
RawLookupResult RawLookup(const ::quarn::bson::Raw& doc, T* out, const std::vector<std::string_view>& keys) {
  detail::RawFound r = detail::rawLookup(doc, keys);
  if (!r.found) return {false, r.err};
  if constexpr (std::is_same_v<T, ::quarn::bson::RawValue>) {
    *out = r.value;
    return {true, nullptr};
  } else {
    return {true, r.value.Unmarshal(*out).error()};
  }
}

// Replaces *doc by its elements whose keys are not in keys, in order. A null doc does nothing.
void RemoveKeysFromD(const std::set<std::string, std::less<>>& keys, D* doc);

// The document as a map, embedded documents as maps at every depth; a later repeated key wins.
base::Result<M> BSONToMap(const D& doc);
// Equal as unordered maps at every depth, values compared with their types (1, 1L and 1.0 all differ).
base::Result<bool> BSONIsEqualIgnoringOrder(const D& a, const D& b);
// Equal relaxed Extended JSON texts: order matters at every depth, and 1 and 1L are equal while 1.0 is not.
base::Result<bool> BSONIsEqualIncludingOrder(const D& a, const D& b);

// The value marshalled as one BSON value with the default registry.
template <typename T>
base::Result<::quarn::bson::RawValue> ConvertToRawValue(const T& v) {
  KL_ASSIGN_OR_RETURN(::quarn::bson::MarshaledValue mv, ::quarn::bson::MarshalValue(v));
  return ::quarn::bson::RawValue::Owning(mv.type, std::move(mv.data));
}

// The canonical rank by which values of different BSON types compare; an error for a type without one.
base::Result<int> CanonicalizeType(Type t);
// Whether a range from a value of type lower to one of type upper can hold a string, a symbol or an
// embedded document.
base::Result<bool> CanContainBSONStringOrSymbolOrEmbeddedDocument(Type lower, Type upper);

// Rewrites every canonical subtype-4 binary object into {"$uuid":"<text>"}. A match that cannot be
// rewritten is removed and its error reported (the last one when several fail); the text is always
// returned.
std::pair<std::string, base::Error> FixUUIDsInExtJSON(std::string_view extJSON);

// A text form for a log field: the text itself when it fits the truncation threshold, otherwise the JSON
// object {"truncated": "<first 1024 bytes>..."} with HTML characters escaped and broken UTF-8 replaced.
base::Result<std::string> ShortRawJSON(std::string_view text);
template <typename T>
base::Result<std::string> BSONToShortRawJSON(const T& v) {
  return ShortRawJSON(v.String());
}
// The value's whole text form.
template <typename T>
std::string BSONToJSONBytes(const T& v) {
  return v.String();
}

}  // namespace quarnlib::qbson
