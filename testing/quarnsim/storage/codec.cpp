/*
 * Turns BSON bytes into a Value tree and back, and measures trees without encoding them. Decoding
 * goes through decodeDocument, which checks the framing and splits out the elements, and
 * decodeValue, which fills one Value and calls decodeDocument again for nested bodies, one level
 * deeper. Encoding mirrors this with encodeBody and encodeElement, and bodySize and valueSize
 * follow the same layout, so a change to how a type is written has to be made in both pairs. The
 * tree walkers at the end apply the depth limit and a value budget to trees already in memory. No
 * state is shared between calls.
 */
#include "testing/quarnsim/storage/codec.h"

#include <cstring>
#include <string>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::storage {

namespace bsoncore = quarn::bsoncore;
namespace primitive = quarn::bson::primitive;

namespace {

base::Error invalid(const std::string& why) { return Fail(22, "invalid BSON: " + why); }

std::string text(bsoncore::ByteView b) { return std::string(bsoncore::TextOf(b)); }

base::Result<Value> decodeDocument(bsoncore::ByteView bytes, bool array, int depth);

// Each type uses only its own members of Value, and encodeElement reads the same ones back.
// `depth` is the level of the enclosing document, so a scalar adds no level.
base::Result<Value> decodeValue(const bsoncore::Value& in, int depth) {
  Value v = Value::OfType(static_cast<Type>(in.Type));
  auto bad = [&] { return invalid("malformed " + std::string(TypeAlias(v.type)) + " value"); };
  switch (v.type) {
    case Type::kDouble: {
      auto d = in.DoubleOK();
      if (!d) return bad();
      v.d = *d;
      break;
    }
    case Type::kString:
    case Type::kJavaScript:
    case Type::kSymbol: {
      auto s = v.type == Type::kString   ? in.StringValueOK()
               : v.type == Type::kSymbol ? in.SymbolOK()
                                         : in.JavaScriptOK();
      if (!s) return bad();
      v.s = std::move(*s);
      break;
    }
    case Type::kDocument:
    case Type::kArray: {
      // Cuts the nested body out by its own length prefix; decodeDocument then checks that body as
      // strictly as the top one.
      auto r = bsoncore::ReadLengthBytes(in.Data);
      if (!r.ok) return bad();
      return decodeDocument(r.value, v.type == Type::kArray, depth + 1);
    }
    case Type::kBinary: {
      auto b = in.BinaryOK();
      if (!b) return bad();
      v.subtype = b->first;
      v.s = text(b->second);
      break;
    }
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      break;
    case Type::kObjectId: {
      auto o = in.ObjectIDOK();
      if (!o) return bad();
      std::memcpy(v.oid.data(), o->bytes.data(), 12);
      break;
    }
    case Type::kBool: {
      // The byte is read directly here, so emptiness has to be tested before the index.
      if (in.Data.empty() || in.Data[0] > 1) return invalid("boolean byte is neither 0 nor 1");
      v.b = in.Data[0] == 1;
      break;
    }
    case Type::kDateTime:
    case Type::kInt64: {
      auto i = v.type == Type::kInt64 ? in.Int64OK() : in.DateTimeOK();
      if (!i) return bad();
      v.i = *i;
      break;
    }
    case Type::kTimestamp: {
      auto ts = in.TimestampOK();
      if (!ts) return bad();
      // The first half goes in the upper 32 bits: the pair (1, 2) becomes 4294967298.
      // encodeElement splits it the same way.
      v.ts = (static_cast<uint64_t>(ts->first) << 32) | ts->second;
      break;
    }
    case Type::kRegex: {
      auto re = in.RegexOK();
      if (!re) return bad();
      v.s = std::move(re->first);
      v.s2 = std::move(re->second);
      break;
    }
    case Type::kDBPointer: {
      auto p = in.DBPointerOK();
      if (!p) return bad();
      v.s = std::move(p->first);
      std::memcpy(v.oid.data(), p->second.bytes.data(), 12);
      break;
    }
    case Type::kCodeWithScope: {
      auto c = in.CodeWithScopeOK();
      if (!c) return bad();
      v.s = std::move(c->first);
      // A scope is a full document and counts as a nesting level. Only its fields are kept, in
      // v.fields beside the code in v.s.
      KL_ASSIGN_OR_RETURN(Value scope, decodeDocument(c->second.bytes(), false, depth + 1));
      v.fields = std::move(scope.fields);
      break;
    }
    case Type::kInt32: {
      auto i = in.Int32OK();
      if (!i) return bad();
      v.i = *i;
      break;
    }
    case Type::kDecimal128: {
      auto d = in.Decimal128OK();
      if (!d) return bad();
      // Low half at index 0, high half at index 1; encodeElement depends on this order.
      v.dec[0] = d->Low();
      v.dec[1] = d->High();
      break;
    }
  }
  return v;
}

base::Result<Value> decodeDocument(bsoncore::ByteView bytes, bool array, int depth) {
  if (depth > kMaxDepth) return invalid("document nested too deeply");
  bsoncore::Document doc(bytes);
  auto lenRead = bsoncore::ReadLength(bytes);
  // Five bytes is the smallest document: a four-byte length and the terminator. Testing for less
  // than 5 first also rejects negative lengths before the cast to size_t could turn them into huge
  // ones.
  if (!lenRead.ok || lenRead.value < 5 || static_cast<size_t>(lenRead.value) != bytes.size()) {
    return invalid("document length does not match its bytes");
  }
  if (bytes.back() != 0) return invalid("document not terminated");
  std::vector<bsoncore::Element> elems;
  if (base::Status st = doc.Elements(&elems); !st.ok()) return invalid(st.error().Message());
  Value out = Value::OfType(array ? Type::kArray : Type::kDocument);
  (array ? out.elems.reserve(elems.size()) : out.fields.reserve(elems.size()));
  // Starts with the length prefix and terminator, then adds each element's size. For {a: int32 1}
  // that is 5 + (1 type + 2 key + 4 value) = 12, which must equal the buffer size, so bytes
  // belonging to no element are refused below.
  size_t used = 4 + 1;
  for (const bsoncore::Element& e : elems) {
    used += e.size();
    KL_ASSIGN_OR_RETURN(bsoncore::ByteView key, e.KeyBytesErr());
    KL_ASSIGN_OR_RETURN(bsoncore::Value raw, e.ValueErr());
    // Must come before decodeValue, whose switch has no default and would return an unfilled value
    // for an unlisted type.
    if (!IsKnownType(static_cast<uint8_t>(raw.Type))) {
      return invalid("unknown element type " + std::to_string(static_cast<int>(raw.Type)));
    }
    KL_ASSIGN_OR_RETURN(Value v, decodeValue(raw, depth));
    if (array) {
      // The key read from the bytes is dropped, so order alone gives the index, and encoding
      // numbers the elements afresh from "0".
      out.elems.push_back(std::move(v));
    } else {
      out.fields.push_back(Field{text(key), std::move(v)});
    }
  }
  if (used != bytes.size()) return invalid("document length does not match its elements");
  return out;
}

primitive::ObjectID objectId(const std::array<uint8_t, 12>& b) {
  primitive::ObjectID id;
  std::memcpy(id.bytes.data(), b.data(), 12);
  return id;
}

void encodeBody(const Value& v, bsoncore::Buffer& out);

void encodeElement(std::string_view key, const Value& v, bsoncore::Buffer& out) {
  switch (v.type) {
    case Type::kDouble:
      bsoncore::AppendDoubleElement(out, key, v.d);
      return;
    case Type::kString:
      bsoncore::AppendStringElement(out, key, v.s);
      return;
    case Type::kJavaScript:
      bsoncore::AppendHeader(out, bsoncore::Type::JavaScript, key);
      bsoncore::AppendJavaScript(out, v.s);
      return;
    case Type::kSymbol:
      bsoncore::AppendHeader(out, bsoncore::Type::Symbol, key);
      bsoncore::AppendSymbol(out, v.s);
      return;
    case Type::kDocument:
    case Type::kArray:
      bsoncore::AppendHeader(out, static_cast<bsoncore::Type>(v.type), key);
      encodeBody(v, out);
      return;
    case Type::kBinary:
      bsoncore::AppendBinaryElement(out, key, v.subtype, bsoncore::ViewOf(v.s));
      return;
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      // These types have no payload; the type byte and key are the whole element.
      bsoncore::AppendHeader(out, static_cast<bsoncore::Type>(v.type), key);
      return;
    case Type::kObjectId:
      bsoncore::AppendObjectIDElement(out, key, objectId(v.oid));
      return;
    case Type::kBool:
      bsoncore::AppendBooleanElement(out, key, v.b);
      return;
    case Type::kDateTime:
      bsoncore::AppendHeader(out, bsoncore::Type::DateTime, key);
      bsoncore::AppendDateTime(out, v.i);
      return;
    case Type::kRegex:
      bsoncore::AppendHeader(out, bsoncore::Type::Regex, key);
      bsoncore::AppendRegex(out, v.s, v.s2);
      return;
    case Type::kDBPointer:
      bsoncore::AppendHeader(out, bsoncore::Type::DBPointer, key);
      bsoncore::AppendDBPointer(out, v.s, objectId(v.oid));
      return;
    case Type::kCodeWithScope: {
      bsoncore::AppendHeader(out, bsoncore::Type::CodeWithScope, key);
      int32_t at = bsoncore::ReserveLength(out);
      bsoncore::AppendString(out, v.s);
      encodeBody(Value::Doc(v.fields), out);
      // The length counts from its own first byte. Code "x" with an empty scope gives 4 + (4 + 1 +
      // 1) + 5 = 15.
      bsoncore::UpdateLength(out, at, static_cast<int32_t>(out.size()) - at);
      return;
    }
    case Type::kInt32:
      // Int32 shares the 64-bit v.i, so the number must already fit 32 bits; the cast keeps only
      // the low ones.
      bsoncore::AppendInt32Element(out, key, static_cast<int32_t>(v.i));
      return;
    case Type::kTimestamp:
      bsoncore::AppendTimestampElement(out, key, static_cast<uint32_t>(v.ts >> 32), static_cast<uint32_t>(v.ts));
      return;
    case Type::kInt64:
      bsoncore::AppendInt64Element(out, key, v.i);
      return;
    case Type::kDecimal128:
      bsoncore::AppendHeader(out, bsoncore::Type::Decimal128, key);
      // The constructor takes the high half first, the reverse of the order in v.dec.
      bsoncore::AppendDecimal128(out, primitive::Decimal128(v.dec[1], v.dec[0]));
      return;
  }
}

void encodeBody(const Value& v, bsoncore::Buffer& out) {
  int32_t at = bsoncore::AppendDocumentStart(out);
  if (v.type == Type::kArray) {
    for (size_t k = 0; k < v.elems.size(); ++k) encodeElement(std::to_string(k), v.elems[k], out);
  } else {
    for (const Field& f : v.fields) encodeElement(f.name, f.value, out);
  }
  bsoncore::CloseDocument(out, at);
}

size_t valueSize(const Value& v);

size_t bodySize(const Value& v) {
  // Five bytes for length and terminator, then for each element a type byte, the key, its
  // terminator and the value. {a: "hi"} is 5 + 3 + (4 + 2 + 1) = 15. Array keys are measured as
  // decimal text, so index 10 costs one byte more than index 9.
  size_t n = 5;
  if (v.type == Type::kArray) {
    for (size_t k = 0; k < v.elems.size(); ++k) n += 1 + std::to_string(k).size() + 1 + valueSize(v.elems[k]);
  } else {
    for (const Field& f : v.fields) n += 1 + f.name.size() + 1 + valueSize(f.value);
  }
  return n;
}

size_t valueSize(const Value& v) {
  switch (v.type) {
    case Type::kDouble:
    case Type::kDateTime:
    case Type::kInt64:
    case Type::kTimestamp:
      return 8;
    case Type::kString:
    case Type::kJavaScript:
    case Type::kSymbol:
      return 4 + v.s.size() + 1;
    case Type::kDocument:
    case Type::kArray:
      return bodySize(v);
    case Type::kBinary:
      // Length and subtype take five bytes; subtype 2 repeats the length inside the payload. Three
      // data bytes thus take 8, or 12 under subtype 2.
      return 5 + v.s.size() + (v.subtype == 0x02 ? 4 : 0);
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      return 0;
    case Type::kObjectId:
      return 12;
    case Type::kBool:
      return 1;
    case Type::kRegex:
      return v.s.size() + 1 + v.s2.size() + 1;
    case Type::kDBPointer:
      return 4 + v.s.size() + 1 + 12;
    case Type::kCodeWithScope:
      return 4 + 4 + v.s.size() + 1 + bodySize(Value::Doc(v.fields));
    case Type::kInt32:
      return 4;
    case Type::kDecimal128:
      return 16;
  }
  return 0;
}

}  // namespace

base::Result<Value> DecodeDocument(std::span<const uint8_t> bytes, int maxDepth) {
  try {
    // The depth check compares against the fixed kMaxDepth, so another limit is made by shifting
    // the start: a maxDepth three above kMaxDepth starts at -3 and gains three levels, while the
    // default starts at 0.
    return decodeDocument(bytes, false, kMaxDepth - maxDepth);
  } catch (const std::exception& e) {
    // The byte layer's typed accessors throw on malformed values; to us that is bad input.
    return invalid(e.what());
  }
}

void EncodeDocument(const Value& doc, std::vector<uint8_t>& out) { encodeBody(doc, out); }

std::vector<uint8_t> EncodeDocument(const Value& doc) {
  std::vector<uint8_t> out;
  // Measures first so that the buffer is allocated once, at the cost of a second walk over the
  // tree.
  out.reserve(EncodedSize(doc));
  encodeBody(doc, out);
  return out;
}

size_t EncodedSize(const Value& doc) { return bodySize(doc); }

size_t EncodedValueSize(const Value& v) { return valueSize(v); }

namespace {

// Code with scope is included because decoding puts its scope one level deeper.
bool isContainer(const Value& v) {
  return v.type == Type::kDocument || v.type == Type::kArray || v.type == Type::kCodeWithScope;
}

// Counts levels as decodeDocument does: the top document is level 0.
bool within(const Value& v, int depth) {
  if (depth > kMaxDepth) return false;
  for (const Field& f : v.fields) {
    // Scalars are skipped before recursing; otherwise a plain number inside a document at the
    // deepest allowed level would count as one level too many.
    if (isContainer(f.value) && !within(f.value, depth + 1)) return false;
  }
  for (const Value& e : v.elems) {
    if (isContainer(e) && !within(e, depth + 1)) return false;
  }
  return true;
}

// `left` is one budget shared by the whole recursion, and each value visited takes one from it.
// With a limit of 2, {a: 1, b: 2} spends it on the document and a, then finds none left at b and
// returns true; with 3 it returns false. There is no depth check here.
bool holdsMore(const Value& v, size_t& left) {
  if (left == 0) return true;
  --left;
  for (const Field& f : v.fields) {
    if (holdsMore(f.value, left)) return true;
  }
  for (const Value& e : v.elems) {
    if (holdsMore(e, left)) return true;
  }
  return false;
}

}  // namespace

bool WithinMaxDepth(const Value& doc) { return within(doc, 0); }

// `limit` is this function's own copy, so it can serve as the running budget.
bool HoldsMoreValuesThan(const Value& v, size_t limit) { return holdsMore(v, limit); }

// Uses the overflow code, unlike the nesting error met while decoding, which goes through
// invalid() with code 22.
base::Error NestingTooDeep() {
  return Fail(server::code::kOverflow, "Document exceeds maximum nesting depth of " + std::to_string(kMaxDepth));
}

}  // namespace quarnsim::storage
