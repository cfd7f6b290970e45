/*
 * Looks up, filters, compares and ranks BSON values and rewrites Extended JSON text for display.
 * The two lookups both keep a missing path apart from other failures: one walks a decoded document
 * step by step, the other asks the driver to search the raw bytes. The comparisons convert both
 * documents to a common form first, maps when field order is to be ignored and JSON text when it
 * counts. The one piece of state kept between calls is the compiled UUID pattern.
 */
#include "quarnlib/qbson/qbson.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/stack_error.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/errors.h"
#include "quarnlib/truncate/truncate.h"
#include "quarnlib/uuid/uuid.h"

namespace quarnlib::qbson {

namespace bsontype = ::quarn::bson::bsontype;
namespace primitive = ::quarn::bson::primitive;

namespace {

std::string elementText(const PathElement& e) {
  if (const std::string* key = std::get_if<std::string>(&e)) return *key;
  return std::to_string(std::get<int64_t>(e));
}

// The separator differs by caller: the path a, 0 reads [a, 0] in the not-found message and [a 0]
// in the type cast message.
std::string joinPath(const Path& path, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += sep;
    out += elementText(path[i]);
  }
  return out;
}

}  // namespace

std::string KeyPathNotFoundError::Message() const {
  return "the requested key path does not exist in the given document - path = [" + joinPath(path_, ", ") + "]";
}

std::string CannotTypeCastError::Message() const {
  return fmt::format("the value for the requested path cannot be cast from a {} to {} - path = [{}], value = {}",
                     base::Quote(actualType_), base::Quote(wantedType_), joinPath(path_, " "),
                     primitive::ToString(value_));
}

namespace detail {

// The table is indexed by the position of the alternative in Any's variant, so its order must
// follow the variant's. An index past the table is tried as a holder, which is named by its held
// type; an empty holder reads as nil.
std::string typeNameOf(const Any& v) {
  static const char* const kNames[] = {"nil",
                                       "float64",
                                       "string",
                                       "primitive.D",
                                       "primitive.A",
                                       "primitive.Binary",
                                       "primitive.Undefined",
                                       "primitive.ObjectID",
                                       "bool",
                                       "primitive.DateTime",
                                       "primitive.Null",
                                       "primitive.Regex",
                                       "primitive.DBPointer",
                                       "primitive.JavaScript",
                                       "primitive.Symbol",
                                       "primitive.CodeWithScope",
                                       "int32",
                                       "primitive.Timestamp",
                                       "int64",
                                       "primitive.Decimal128",
                                       "primitive.MinKey",
                                       "primitive.MaxKey",
                                       "primitive.M"};
  size_t i = v.variant().index();
  if (i < std::size(kNames)) return kNames[i];
  if (const auto* h = v.Get<std::shared_ptr<const primitive::AnyHolder>>(); h && *h) {
    return base::DemangledName((*h)->type());
  }
  return "nil";
}

// Follows path from doc and returns a pointer into doc itself, so the result lasts only while doc
// is alive and unchanged. An empty path succeeds with a null pointer. For {a: [10, 20]} and the
// path a, 1, the first step moves cur to the array; the second finds no D there, takes the array
// branch and ends at 20.
base::Result<const Any*> lookupPath(const D& doc, const Path& path) {
  // The root is a D outside any Any; it is wrapped only when a step must continue from it.
  const D* curDoc = &doc;
  // Null only while the walk is still at the root. The first step therefore always takes the
  // document branch, and cur is set by the time the array branch reads it.
  const Any* cur = nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    const PathElement& step = path[i];
    // Includes the step being tried, so the error shows where the walk stopped: if b is missing on
    // the path a, b, c, it names a, b.
    Path upToHere(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    if (cur != nullptr) {
      // Becomes null when the value is not a D, which sends the step on to the array branch. A
      // nested M is not walked either and ends in the look up error at the bottom.
      curDoc = cur->Get<D>();
    }
    if (curDoc != nullptr) {
      const Any* next = nullptr;
      // A numeric step never matches a document key, not even a key spelled "0"; it is reported as
      // not found. With duplicate keys the first one wins.
      if (const std::string* key = std::get_if<std::string>(&step)) {
        for (const primitive::E& e : *curDoc) {
          if (e.Key == *key) {
            next = &e.Value;
            break;
          }
        }
      }
      if (next == nullptr) return base::MakeError<KeyPathNotFoundError>(std::move(upToHere));
      cur = next;
      continue;
    }
    if (const A* arr = cur->Get<A>()) {
      const int64_t* index = std::get_if<int64_t>(&step);
      // Text is not parsed as a number, so the key "0" on an array is this error and not element
      // 0.
      if (index == nullptr) {
        return base::NewWithStack(fmt::format("Can\u2019t cast key ({}) to int", base::Quote(elementText(step))));
      }
      // A negative position finds nothing, like one past the end.
      if (*index < 0 || static_cast<uint64_t>(*index) >= arr->size()) {
        return base::MakeError<KeyPathNotFoundError>(std::move(upToHere));
      }
      cur = &(*arr)[static_cast<size_t>(*index)];
      continue;
    }
    return base::NewWithStack(fmt::format("Can\u2019t look up in {}", typeNameOf(*cur)));
  }
  return cur;
}

// Has three outcomes: found with the value, not found without an error, and a failed lookup with
// one. Callers must check the error before reading "not found" as absence.
RawFound rawLookup(const ::quarn::bson::Raw& doc, const std::vector<std::string_view>& keys) {
  base::Result<::quarn::bson::RawValue> v = doc.LookupErr(std::span<const std::string_view>(keys));
  if (v.ok()) return {true, nullptr, *v};
  if (base::Is(v.error(), ::quarn::bsoncore::ErrElementNotFound())) return {false, nullptr, {}};
  std::string list;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ' ';
    list += keys[i];
  }
  return {false, base::WrapWithStack(v.error(), "Failed to look up [" + list + "] in BSON doc"), {}};
}

}  // namespace detail

// Works on the top level only: the same keys inside embedded documents stay. Every duplicate of a
// listed key goes and the rest keep their order. The contents are replaced, so pointers into the
// old document no longer hold.
void RemoveKeysFromD(const std::set<std::string, std::less<>>& keys, D* doc) {
  if (doc == nullptr) return;
  D kept;
  kept.reserve(doc->size());
  for (const primitive::E& e : *doc) {
    if (keys.count(e.Key) == 0) kept.push_back(e);
  }
  *doc = std::move(kept);
}

// Goes through encoded bytes instead of copying fields, so the decoder builds the map and can turn
// nested documents into maps as well.
base::Result<M> BSONToMap(const D& doc) {
  KL_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, ::quarn::bson::Marshal(doc));
  std::unique_ptr<::quarn::bson::bsonrw::ValueReader> vr = ::quarn::bson::bsonrw::NewBSONDocumentReader(bytes);
  ::quarn::bson::Decoder dec(vr.get());
  // Embedded documents come back as maps too, so that order is ignored at every depth.
  dec.DefaultDocumentM();
  M out;
  if (base::Status s = dec.Decode(out); !s.ok()) {
    return base::WrapWithStack(s.error(), "failed to marshal bson into a primitive.M");
  }
  return out;
}

// A document that cannot be converted is an error, not an unequal result.
base::Result<bool> BSONIsEqualIgnoringOrder(const D& a, const D& b) {
  KL_ASSIGN_OR_RETURN(M ma, BSONToMap(a));
  KL_ASSIGN_OR_RETURN(M mb, BSONToMap(b));
  return ma == mb;
}

// Compares the relaxed JSON texts, in which int32 1 and int64 1 are both written as 1, so such a
// difference in number width does not count.
base::Result<bool> BSONIsEqualIncludingOrder(const D& a, const D& b) {
  base::Result<std::string> ja = ::quarn::bson::MarshalExtJSON(a, false, false);
  if (!ja.ok()) return base::WrapWithStack(ja.error(), "failed to marshal doc1 into extended JSON");
  base::Result<std::string> jb = ::quarn::bson::MarshalExtJSON(b, false, false);
  if (!jb.ok()) return base::WrapWithStack(jb.error(), "failed to marshal doc2 into extended JSON");
  return *ja == *jb;
}

// Types that share a number form one class, such as the four numeric types at 10. Only the order
// of the numbers matters to the range check below, which also relies on 15 and 20 being
// neighbours.
base::Result<int> CanonicalizeType(Type t) {
  switch (t) {
    case Type::MinKey:
    case Type::Undefined:
      return 0;
    case Type::Null:
      return 5;
    case Type::Double:
    case Type::Int32:
    case Type::Int64:
    case Type::Decimal128:
      return 10;
    case Type::String:
    case Type::Symbol:
      return 15;
    case Type::EmbeddedDocument:
      return 20;
    case Type::Array:
      return 25;
    case Type::Binary:
      return 30;
    case Type::ObjectID:
      return 35;
    case Type::Boolean:
      return 40;
    case Type::DateTime:
      return 45;
    case Type::Timestamp:
      return 47;
    case Type::Regex:
      return 50;
    case Type::DBPointer:
      return 55;
    case Type::JavaScript:
      return 60;
    case Type::CodeWithScope:
      return 65;
    case Type::MaxKey:
      return 255;
  }
  return base::NewWithStack(fmt::format("cannot canonicalize unknown BSON type {} (byte value = {})",
                                        bsontype::TypeName(t), static_cast<int>(t)));
}

base::Result<bool> CanContainBSONStringOrSymbolOrEmbeddedDocument(Type lower, Type upper) {
  KL_ASSIGN_OR_RETURN(int lo, CanonicalizeType(lower));
  KL_ASSIGN_OR_RETURN(int hi, CanonicalizeType(upper));
  // Compares classes, not type bytes, so Int64 to Int32 is accepted as a range (10 to 10), while
  // Array to String (25 to 15) is refused.
  if (hi < lo) {
    return base::NewWithStack(fmt::format(
        "cannot check for BSON string between BSON types if the first BSON type ({}) is larger than the second "
        "BSON type ({})",
        bsontype::TypeName(lower), bsontype::TypeName(upper)));
  }
  // True when the range from lo to hi overlaps 15 to 20. Int32 to Array (10 to 25) does; Null to
  // Double (5 to 10) ends too early and Array to Binary (25 to 30) starts too late.
  return lo <= 20 && hi >= 15;
}

namespace {

// Compiled once, on first use, and never destroyed, so it stays usable during program exit. It
// allows blanks between tokens but needs base64 before subType and the subtype spelled "04"; group
// 1 is the base64 text.
const RE2& uuidRE() {
  static const RE2* re =
      new RE2(R"re({\s*"\$binary"\s*:\s*{\s*"base64"\s*:\s*"([^"]+)"\s*,\s*"subType"\s*:\s*"04"\s*}\s*})re");
  return *re;
}

// The "$uuid" object for one matched binary, or why there is none.
base::Result<std::string> uuidObject(std::string_view base64) {
  std::optional<std::string> data = base::Base64Decode(base64);
  if (!data) {
    return base::WrapWithStack(base::NewError("illegal base64 data"),
                               fmt::format("failed to decode base64 ({})", base64));
  }
  // Must come before the copy below, which writes as many bytes as were decoded.
  if (data->size() != 16) {
    return base::WrapWithStack(base::NewError(fmt::format("invalid UUID (got {} bytes)", data->size())),
                               fmt::format("failed to parse base64 ({}) as UUID", base64));
  }
  uuid::UUID u;
  std::copy(data->begin(), data->end(), u.bytes.begin());
  return "{\"$uuid\":\"" + u.String() + "\"}";
}

}  // namespace

// Scans left to right, copying the text between matches and putting a "$uuid" object in place of
// each binary that decodes. A failure does not stop the scan, and only the last error is returned.
std::pair<std::string, base::Error> FixUUIDsInExtJSON(std::string_view extJSON) {
  std::string out;
  base::Error last;
  re2::StringPiece input(extJSON.data(), extJSON.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= extJSON.size() && uuidRE().Match(input, pos, extJSON.size(), RE2::UNANCHORED, match, 2)) {
    // The match points into extJSON, so the pointer difference is its offset. In
    // {"a":{"$binary":...}} the match starts at 5, and the five characters before it are copied
    // first.
    size_t start = static_cast<size_t>(match[0].data() - extJSON.data());
    out.append(extJSON.substr(pos, start - pos));
    base::Result<std::string> repl = uuidObject(std::string_view(match[1].data(), match[1].size()));
    if (repl.ok()) {
      out += *repl;
    } else {
      last = base::WrapWithStack(repl.error(), fmt::format("failed to replace base64 UUID ({})",
                                                           std::string_view(match[0].data(), match[0].size())));
    }
    pos = start + match[0].size();  // a match is never empty: it holds at least the braces
  }
  // Copies what follows the last match; with no match pos is still 0 and the whole text is copied.
  out.append(extJSON.substr(std::min(pos, extJSON.size())));
  return {std::move(out), last};
}

// Text up to and including the threshold comes back byte for byte. Longer text is cut and stored
// as a string under "truncated", because JSON cut in the middle would no longer parse.
base::Result<std::string> ShortRawJSON(std::string_view text) {
  if (text.size() <= truncate::TruncateThreshold) return std::string(text);
  std::string dumped;
  try {
    dumped = nlohmann::json{{"truncated", truncate::Truncate(text)}}.dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::NewWithStack(e.what());
  }
  // The characters a browser would read as markup are escaped, as the log readers expect.
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quarnlib::qbson
