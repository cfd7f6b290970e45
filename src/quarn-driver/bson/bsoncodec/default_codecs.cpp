// The default codecs that need no template: scalars, the BSON value types, D, Any, byte vectors, time
// points, and the type map.
#include <fmt/format.h>

#include <cmath>

#include "base/format.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/bsonrw/bson_reader.h"
#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "quarn-driver/bson/bsonrw/copier.h"

namespace quarn::bson::bsoncodec {

using base::Status;

namespace {

// Here the caller's text carries its own article or plural ("an ObjectID", "an integer type").
// detail::cannotDecode instead puts "a " in front of the text, so swapping the two would garble
// the message.
base::Error typeError(std::string_view text, Type t) {
  return base::NewError(fmt::format("cannot decode {} into {}", bsontype::TypeName(t), text));
}

}  // namespace

namespace detail {

// The "a " is added here, so callers pass a bare name: decodeD passes "D" and the message ends
// "into a D".
base::Error cannotDecode(Type t, std::string_view into) {
  return base::NewError(fmt::format("cannot decode {} into a {}", bsontype::TypeName(t), into));
}

// Returns true once a null or undefined has been read. False means the reader was not advanced, so
// the caller can still read the value by its real type.
base::Result<bool> consumeNullish(bsonrw::ValueReader& vr) {
  if (vr.Type() == Type::Null) {
    KL_RETURN_IF_ERROR(vr.ReadNull());
    return true;
  }
  if (vr.Type() == Type::Undefined) {
    KL_RETURN_IF_ERROR(vr.ReadUndefined());
    return true;
  }
  return false;
}

// Shared first step for the integer targets: whatever the stored type, the result is an int64.
// There is no check here against a narrower target, so a caller that wants fewer bits has to do
// its own; overflowError builds an error for that purpose.
base::Result<int64_t> readIntegerIntermediate(const DecodeContext& dc, bsonrw::ValueReader& vr) {
  const Type t = vr.Type();
  switch (t) {
    case Type::Int32: {
      KL_ASSIGN_OR_RETURN(int32_t i, vr.ReadInt32());
      return static_cast<int64_t>(i);
    }
    case Type::Int64:
      return vr.ReadInt64();
    case Type::Double: {
      KL_ASSIGN_OR_RETURN(double f, vr.ReadDouble());
      // Without Truncate a fraction is refused: 2.5 floors to 2, which differs. NaN differs from
      // itself and so fails here too. The infinities equal their own floor and pass on to the
      // range tests below.
      if (!dc.Truncate && std::floor(f) != f) return errCannotTruncate();
      // 2^63 itself does not fit either: it is refused like every larger value instead of wrapping to the
      // most negative number, and so are NaN and the values below -2^63.
      if (!(f < 9223372036854775808.0)) {
        return base::NewError(fmt::format("{} overflows int64", base::FormatDoubleG(f)));
      }
      // The negated form matches the test above. -2^63 itself is exactly representable in both
      // types and is let through.
      if (!(f >= -9223372036854775808.0)) {
        return base::NewError(fmt::format("{} overflows int64", base::FormatDoubleG(f)));
      }
      // The cast drops the fraction toward zero, so under Truncate 2.9 gives 2 and -2.9 gives -2.
      // The range tests must come first, because converting an out-of-range double to an integer
      // is undefined behaviour in C++.
      return static_cast<int64_t>(f);
    }
    case Type::Boolean: {
      KL_ASSIGN_OR_RETURN(bool b, vr.ReadBoolean());
      return b ? 1 : 0;
    }
    case Type::Null:
      // A null counts as 0, but it still has to be read so that the reader moves past it.
      KL_RETURN_IF_ERROR(vr.ReadNull());
      return 0;
    case Type::Undefined:
      KL_RETURN_IF_ERROR(vr.ReadUndefined());
      return 0;
    default:
      return typeError("an integer type", t);
  }
}

base::Error overflowError(int64_t v, std::string_view kind) {
  return base::NewError(fmt::format("{} overflows {}", v, kind));
}

// Widens every accepted type to double. No range or precision test is made, so an int64 beyond
// 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
base::Result<double> readFloat(bsonrw::ValueReader& vr) {
  const Type t = vr.Type();
  switch (t) {
    case Type::Double:
      return vr.ReadDouble();
    case Type::Int32: {
      KL_ASSIGN_OR_RETURN(int32_t i, vr.ReadInt32());
      return static_cast<double>(i);
    }
    case Type::Int64: {
      KL_ASSIGN_OR_RETURN(int64_t i, vr.ReadInt64());
      return static_cast<double>(i);
    }
    case Type::Boolean: {
      KL_ASSIGN_OR_RETURN(bool b, vr.ReadBoolean());
      return b ? 1.0 : 0.0;
    }
    case Type::Null:
      KL_RETURN_IF_ERROR(vr.ReadNull());
      return 0.0;
    case Type::Undefined:
      KL_RETURN_IF_ERROR(vr.ReadUndefined());
      return 0.0;
    default:
      return typeError("a float32 or float64 type", t);
  }
}

// Picks the BSON integer width for a signed value. With MinSize off, a 64-bit 5 is written as
// int64 while a word-size 5 is written as int32; 3000000000 does not fit 32 bits and goes out as
// int64 in both cases.
Status writeSigned(const EncodeContext& ec, bsonrw::ValueWriter& vw, int64_t v, int kindBits, bool wordSize) {
  const bool fits32 = v >= INT32_MIN && v <= INT32_MAX;
  // Kinds of up to 32 bits are written as int32 whatever the options say. The cast relies on v
  // really coming from such a kind, as a larger value would lose its high bits.
  if (kindBits <= 32) return vw.WriteInt32(static_cast<int32_t>(v));
  // The word-size integer chooses by value alone; the 64-bit one only under MinSize.
  if ((wordSize || ec.MinSize) && fits32) return vw.WriteInt32(static_cast<int32_t>(v));
  return vw.WriteInt64(v);
}

// BSON's plain integers are signed, so the unsigned kinds need a wider home than their own size.
// Without MinSize a 32-bit 7 is written as int64, because the full range of that kind does not fit
// int32.
Status writeUnsigned(const EncodeContext& ec, bsonrw::ValueWriter& vw, uint64_t v, int kindBits, bool) {
  // Up to 16 bits the largest value is 65535, so int32 always holds it and no test on v is needed.
  if (kindBits <= 16) return vw.WriteInt32(static_cast<int32_t>(v));
  if (ec.MinSize && v <= static_cast<uint64_t>(INT32_MAX)) return vw.WriteInt32(static_cast<int32_t>(v));
  // Values from 2^63 upward have no int64 form and end in the error below instead of being written
  // as negative numbers.
  if (v <= static_cast<uint64_t>(INT64_MAX)) return vw.WriteInt64(static_cast<int64_t>(v));
  return base::NewError(fmt::format("{} overflows int64", v));
}

// Numbers follow the C rule that anything other than zero is true, so 0.5 and -1 both give true.
// Null and undefined give false.
base::Result<bool> readBoolean(bsonrw::ValueReader& vr) {
  const Type t = vr.Type();
  switch (t) {
    case Type::Boolean:
      return vr.ReadBoolean();
    case Type::Double: {
      KL_ASSIGN_OR_RETURN(double f, vr.ReadDouble());
      return f != 0;  // NaN is true, -0 false
    }
    case Type::Int32: {
      KL_ASSIGN_OR_RETURN(int32_t i, vr.ReadInt32());
      return i != 0;
    }
    case Type::Int64: {
      KL_ASSIGN_OR_RETURN(int64_t i, vr.ReadInt64());
      return i != 0;
    }
    case Type::Null:
      KL_RETURN_IF_ERROR(vr.ReadNull());
      return false;
    case Type::Undefined:
      KL_RETURN_IF_ERROR(vr.ReadUndefined());
      return false;
    default:
      return typeError("a boolean", t);
  }
}

// Gives text for each stored type that has an obvious textual form. Binary bytes are taken as they
// are, with no check that they are valid UTF-8.
base::Result<std::string> readString(bsonrw::ValueReader& vr) {
  const Type t = vr.Type();
  switch (t) {
    case Type::String:
      return vr.ReadString();
    case Type::Symbol:
      return vr.ReadSymbol();
    case Type::ObjectID: {
      KL_ASSIGN_OR_RETURN(primitive::ObjectID oid, vr.ReadObjectID());
      // An ObjectID turns into its hex text, two digits per byte, rather than its raw bytes. The
      // ObjectID codec accepts that text back.
      return oid.Hex();
    }
    case Type::Binary: {
      KL_ASSIGN_OR_RETURN(bsonrw::BinaryData b, vr.ReadBinary());
      // Just the generic subtype and the old binary subtype count as plain bytes. Any other
      // subtype gives the bytes a meaning that a string would lose, so it is refused.
      if (b.subtype != bsontype::BinaryGeneric && b.subtype != bsontype::BinaryBinaryOld) {
        return base::MakeError<decodeBinaryError>(b.subtype, "string");
      }
      return std::string(b.data.begin(), b.data.end());
    }
    case Type::Null:
      KL_RETURN_IF_ERROR(vr.ReadNull());
      return std::string();
    case Type::Undefined:
      KL_RETURN_IF_ERROR(vr.ReadUndefined());
      return std::string();
    default:
      return typeError("a string type", t);
  }
}

// Accepts string, symbol and plain binary values and copies or moves their bytes unchanged.
// typeName serves the error messages alone, so that each caller can name its own target type.
base::Result<std::vector<uint8_t>> readByteSlice(bsonrw::ValueReader& vr, const std::string& typeName) {
  const Type t = vr.Type();
  switch (t) {
    case Type::String: {
      KL_ASSIGN_OR_RETURN(std::string s, vr.ReadString());
      return std::vector<uint8_t>(s.begin(), s.end());
    }
    case Type::Symbol: {
      KL_ASSIGN_OR_RETURN(std::string s, vr.ReadSymbol());
      return std::vector<uint8_t>(s.begin(), s.end());
    }
    case Type::Binary: {
      KL_ASSIGN_OR_RETURN(bsonrw::BinaryData b, vr.ReadBinary());
      // The subtype has no place in a plain byte vector, so a value whose subtype carries meaning
      // is an error here; primitive::Binary is the target that keeps it.
      if (b.subtype != bsontype::BinaryGeneric && b.subtype != bsontype::BinaryBinaryOld) {
        return base::MakeError<decodeBinaryError>(b.subtype, typeName);
      }
      return std::move(b.data);
    }
    // Null and undefined both give an empty vector, so after decoding they cannot be told from a
    // binary value of length zero.
    case Type::Null:
      KL_RETURN_IF_ERROR(vr.ReadNull());
      return std::vector<uint8_t>();
    case Type::Undefined:
      KL_RETURN_IF_ERROR(vr.ReadUndefined());
      return std::vector<uint8_t>();
    default:
      return base::NewError(fmt::format("cannot decode {} into a {}", bsontype::TypeName(t), typeName));
  }
}

base::Error unsupportedKeyType(const std::string& typeName) {
  return base::NewError("unsupported key type: " + typeName);
}

base::Error numberKeyError(std::string_view text) {
  return base::NewError(fmt::format("failed to unmarshal number key {}", text));
}

// A default time point is the clock's epoch, so a real instant exactly at the epoch counts as zero
// as well.
bool isZeroTime(TimePoint t) { return t == TimePoint{}; }

// Writes n elements as one document, in array order and without looking for repeated keys. With n
// equal to 0 the loop is skipped and an empty document is written. An error returns at once,
// leaving the document without its end.
Status encodeElements(const EncodeContext& ec, bsonrw::ValueWriter& vw, const primitive::E* items, size_t n) {
  KL_ASSIGN_OR_RETURN(bsonrw::DocumentWriter * dw, vw.WriteDocument());
  for (size_t i = 0; i < n; ++i) {
    // The element writer has to be used before the next element is opened: the key goes out first,
    // then its value.
    KL_ASSIGN_OR_RETURN(bsonrw::ValueWriter * ev, dw->WriteDocumentElement(items[i].Key));
    KL_RETURN_IF_ERROR(EncodeValue(ec, *ev, items[i].Value));
  }
  return dw->WriteDocumentEnd();
}

// Appends to out without clearing it. If an element fails, those decoded before it stay in out.
Status decodeElemsFromDocumentReader(const DecodeContext& dc, bsonrw::DocumentReader& dr,
                                     std::vector<primitive::E>& out) {
  for (;;) {
    auto next = dr.ReadElement();
    if (!next.ok()) {
      // ErrEOD is the normal end of the document and means success; any other error is a real read
      // failure.
      if (next.error() == bsonrw::ErrEOD()) return nullptr;
      return next.error();
    }
    primitive::Any value;
    // The key is added to the error so that a failure deep in a document can be located. It must
    // be used before the next line moves it away.
    if (auto st = DecodeValue(dc, *next->value, value); !st.ok()) return newDecodeError(next->key, st.error());
    out.push_back(primitive::E{std::move(next->key), std::move(value)});
  }
}

// Type(0) is treated as a document beside EmbeddedDocument. Null is refused here, unlike in the D
// codec below, so a caller that wants to allow it has to deal with it first.
Status decodeD(const DecodeContext& dc, bsonrw::ValueReader& vr, std::vector<primitive::E>& out) {
  const Type t = vr.Type();
  if (t != Type(0) && t != Type::EmbeddedDocument) return cannotDecode(t, "D");
  KL_ASSIGN_OR_RETURN(bsonrw::DocumentReader * dr, vr.ReadDocument());
  return decodeElemsFromDocumentReader(dc, *dr, out);
}

// The bytes are already in BSON form, so they are copied under the recorded type instead of being
// decoded and encoded again.
Status writeMarshaledValue(bsonrw::ValueWriter& vw, const MarshaledValue& mv) {
  return bsonrw::Copier().CopyValueFromBytes(vw, mv.type, mv.data);
}

// The bytes must form a whole document, since they are labelled EmbeddedDocument without being
// looked at here.
Status writeMarshaledDocument(bsonrw::ValueWriter& vw, const std::vector<uint8_t>& doc) {
  return bsonrw::Copier().CopyValueFromBytes(vw, Type::EmbeddedDocument, doc);
}

// The reverse of writeMarshaledValue: the type and the raw bytes are captured together, because
// the bytes cannot be interpreted without the type.
base::Result<MarshaledValue> readValueBytes(bsonrw::ValueReader& vr) {
  MarshaledValue mv;
  KL_ASSIGN_OR_RETURN(mv.type, bsonrw::Copier().AppendValueBytes(mv.data, vr));
  return mv;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// The BSON value types.

namespace {

// Reads one value of the types a member accepts, null and undefined giving the zero value.
template <typename T, typename Read>
Status decodeExact(bsonrw::ValueReader& vr, T& v, Type accepted, std::string_view typeText, const Read& read) {
  const Type t = vr.Type();
  // The accepted type is tested before the null cases. The Null and Undefined codecs pass those
  // very types as accepted, and so go through their own read function.
  if (t == accepted) {
    // The read result lands in a local first, so v keeps its old value when the read fails.
    KL_ASSIGN_OR_RETURN(T value, read());
    v = std::move(value);
    return nullptr;
  }
  if (t == Type::Null || t == Type::Undefined) {
    // Undefined is handled along with null, and the zero value replaces whatever v held before.
    KL_RETURN_IF_ERROR(detail::consumeNullish(vr));
    v = T{};
    return nullptr;
  }
  return typeError(typeText, t);
}

}  // namespace

Status TypeCodec<primitive::ObjectID>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                              const primitive::ObjectID& v) {
  return vw.WriteObjectID(v);
}
// A string is tried as hex first and as 12 raw bytes second. For example, "abcdefghijkl" is no
// 24-digit hex text but is 12 bytes long, so its characters become the id. Everything else goes
// through decodeExact.
Status TypeCodec<primitive::ObjectID>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::ObjectID& v) {
  if (vr.Type() == Type::String) {
    KL_ASSIGN_OR_RETURN(std::string s, vr.ReadString());
    if (auto oid = primitive::ObjectIDFromHex(s); oid.ok()) {
      v = *oid;
      return nullptr;
    }
    // This test also guards the copy below, which writes as many bytes as the string has into the
    // fixed storage of the id.
    if (s.size() != 12) {
      return base::NewError(fmt::format("an ObjectID string must be exactly 12 bytes long (got {})", s.size()));
    }
    std::copy(s.begin(), s.end(), v.bytes.begin());
    return nullptr;
  }
  return decodeExact(vr, v, Type::ObjectID, "an ObjectID", [&] { return vr.ReadObjectID(); });
}

Status TypeCodec<primitive::Decimal128>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                                const primitive::Decimal128& v) {
  return vw.WriteDecimal128(v);
}
Status TypeCodec<primitive::Decimal128>::Decode(const DecodeContext&, bsonrw::ValueReader& vr,
                                                primitive::Decimal128& v) {
  return decodeExact(vr, v, Type::Decimal128, "a primitive.Decimal128", [&] { return vr.ReadDecimal128(); });
}

Status TypeCodec<primitive::JavaScript>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                                const primitive::JavaScript& v) {
  return vw.WriteJavascript(v);
}
// The reader returns a plain string, so the lambda wraps it to give decodeExact the exact type it
// assigns.
Status TypeCodec<primitive::JavaScript>::Decode(const DecodeContext&, bsonrw::ValueReader& vr,
                                                primitive::JavaScript& v) {
  return decodeExact(vr, v, Type::JavaScript, "a primitive.JavaScript", [&]() -> base::Result<primitive::JavaScript> {
    KL_ASSIGN_OR_RETURN(std::string s, vr.ReadJavascript());
    return primitive::JavaScript(std::move(s));
  });
}

Status TypeCodec<primitive::Symbol>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const primitive::Symbol& v) {
  return vw.WriteSymbol(v);
}
// More lenient than most of the codecs built on decodeExact: strings and plain binary values are
// accepted too and give a Symbol with the same bytes. Encoding afterwards writes a symbol, so the
// original BSON type is not kept.
Status TypeCodec<primitive::Symbol>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::Symbol& v) {
  const Type t = vr.Type();
  if (t == Type::String || t == Type::Binary) {
    if (t == Type::String) {
      KL_ASSIGN_OR_RETURN(std::string s, vr.ReadString());
      v = primitive::Symbol(std::move(s));
      return nullptr;
    }
    KL_ASSIGN_OR_RETURN(bsonrw::BinaryData b, vr.ReadBinary());
    // The same subtype rule as in readString, so that bytes with a special meaning are not passed
    // off as text.
    if (b.subtype != bsontype::BinaryGeneric && b.subtype != bsontype::BinaryBinaryOld) {
      return base::MakeError<decodeBinaryError>(b.subtype, "primitive.Symbol");
    }
    v = primitive::Symbol(std::string(b.data.begin(), b.data.end()));
    return nullptr;
  }
  return decodeExact(vr, v, Type::Symbol, "a primitive.Symbol", [&]() -> base::Result<primitive::Symbol> {
    KL_ASSIGN_OR_RETURN(std::string s, vr.ReadSymbol());
    return primitive::Symbol(std::move(s));
  });
}

Status TypeCodec<primitive::Binary>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const primitive::Binary& v) {
  return vw.WriteBinaryWithSubtype(v.Data, v.Subtype);
}
// Any subtype is accepted and stored beside the data, so encoding writes the same subtype back.
Status TypeCodec<primitive::Binary>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::Binary& v) {
  return decodeExact(vr, v, Type::Binary, "a Binary", [&]() -> base::Result<primitive::Binary> {
    KL_ASSIGN_OR_RETURN(bsonrw::BinaryData b, vr.ReadBinary());
    return primitive::Binary{b.subtype, std::move(b.data)};
  });
}

Status TypeCodec<primitive::Undefined>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                               const primitive::Undefined&) {
  return vw.WriteUndefined();
}
// The value carries no data, but the read call is still needed to move the reader on. A stored
// null is accepted as well.
Status TypeCodec<primitive::Undefined>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::Undefined& v) {
  return decodeExact(vr, v, Type::Undefined, "an Undefined", [&]() -> base::Result<primitive::Undefined> {
    KL_RETURN_IF_ERROR(vr.ReadUndefined());
    return primitive::Undefined{};
  });
}

Status TypeCodec<primitive::DateTime>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                              const primitive::DateTime& v) {
  return vw.WriteDateTime(v.Millis());
}
Status TypeCodec<primitive::DateTime>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::DateTime& v) {
  return decodeExact(vr, v, Type::DateTime, "a DateTime", [&]() -> base::Result<primitive::DateTime> {
    KL_ASSIGN_OR_RETURN(int64_t ms, vr.ReadDateTime());
    return primitive::DateTime(ms);
  });
}

Status TypeCodec<primitive::Null>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const primitive::Null&) {
  return vw.WriteNull();
}
// Null is the accepted type here, so it takes the first branch of decodeExact; undefined arrives
// at the same empty value through the second.
Status TypeCodec<primitive::Null>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::Null& v) {
  return decodeExact(vr, v, Type::Null, "a Null", [&]() -> base::Result<primitive::Null> {
    KL_RETURN_IF_ERROR(vr.ReadNull());
    return primitive::Null{};
  });
}

Status TypeCodec<primitive::Regex>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const primitive::Regex& v) {
  return vw.WriteRegex(v.Pattern, v.Options);
}
Status TypeCodec<primitive::Regex>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::Regex& v) {
  return decodeExact(vr, v, Type::Regex, "a Regex", [&]() -> base::Result<primitive::Regex> {
    KL_ASSIGN_OR_RETURN(bsonrw::RegexData r, vr.ReadRegex());
    return primitive::Regex{std::move(r.pattern), std::move(r.options)};
  });
}

Status TypeCodec<primitive::DBPointer>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                               const primitive::DBPointer& v) {
  return vw.WriteDBPointer(v.DB, v.Pointer);
}
Status TypeCodec<primitive::DBPointer>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::DBPointer& v) {
  return decodeExact(vr, v, Type::DBPointer, "a DBPointer", [&]() -> base::Result<primitive::DBPointer> {
    KL_ASSIGN_OR_RETURN(bsonrw::DBPointerData p, vr.ReadDBPointer());
    return primitive::DBPointer{std::move(p.ns), p.oid};
  });
}

Status TypeCodec<primitive::Timestamp>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                               const primitive::Timestamp& v) {
  return vw.WriteTimestamp(v.T, v.I);
}
Status TypeCodec<primitive::Timestamp>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::Timestamp& v) {
  return decodeExact(vr, v, Type::Timestamp, "a Timestamp", [&]() -> base::Result<primitive::Timestamp> {
    KL_ASSIGN_OR_RETURN(bsonrw::TimestampData ts, vr.ReadTimestamp());
    return primitive::Timestamp{ts.t, ts.i};
  });
}

Status TypeCodec<primitive::MinKey>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const primitive::MinKey&) {
  return vw.WriteMinKey();
}
Status TypeCodec<primitive::MinKey>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::MinKey& v) {
  return decodeExact(vr, v, Type::MinKey, "a MinKey", [&]() -> base::Result<primitive::MinKey> {
    KL_RETURN_IF_ERROR(vr.ReadMinKey());
    return primitive::MinKey{};
  });
}

Status TypeCodec<primitive::MaxKey>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const primitive::MaxKey&) {
  return vw.WriteMaxKey();
}
Status TypeCodec<primitive::MaxKey>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, primitive::MaxKey& v) {
  return decodeExact(vr, v, Type::MaxKey, "a MaxKey", [&]() -> base::Result<primitive::MaxKey> {
    KL_RETURN_IF_ERROR(vr.ReadMaxKey());
    return primitive::MaxKey{};
  });
}

// The code text is written first and opens a document writer for the scope; the scope's elements
// then follow into it.
Status TypeCodec<primitive::CodeWithScope>::Encode(const EncodeContext& ec, bsonrw::ValueWriter& vw,
                                                   const primitive::CodeWithScope& v) {
  KL_ASSIGN_OR_RETURN(bsonrw::DocumentWriter * dw, vw.WriteCodeWithScope(v.Code));
  // A missing pointer and an empty Any are both refused rather than written as an empty scope.
  if (!v.Scope || v.Scope->IsEmpty()) return base::MakeError<ErrNoEncoder>("");
  // The scope must be a document: encode it on its own and copy its elements into the scope.
  bsonrw::SliceWriter sink;
  // The sink is declared before the pool and the writer that use it, so it is destroyed after
  // them.
  bsonrw::BSONValueWriterPool pool;
  std::unique_ptr<bsonrw::ValueWriter> scopeWriter = pool.Get(&sink);
  KL_RETURN_IF_ERROR(EncodeValue(ec, *scopeWriter, *v.Scope));
  // Copying elements rather than the whole document is what avoids a second nested document: the
  // writer in dw is already inside the scope.
  KL_RETURN_IF_ERROR(bsonrw::Copier().CopyBytesToDocumentWriter(*dw, sink.bytes()));
  return dw->WriteDocumentEnd();
}
Status TypeCodec<primitive::CodeWithScope>::Decode(const DecodeContext& dc, bsonrw::ValueReader& vr,
                                                   primitive::CodeWithScope& v) {
  const Type t = vr.Type();
  if (t == Type::CodeWithScope) {
    KL_ASSIGN_OR_RETURN(bsonrw::CodeWithScopeData cws, vr.ReadCodeWithScope());
    std::vector<primitive::E> elems;
    // The scope is read to its end before v is touched, so an error in any element leaves v as it
    // was.
    KL_RETURN_IF_ERROR(detail::decodeElemsFromDocumentReader(dc, *cws.scope, elems));
    primitive::D scope;
    scope.reserve(elems.size());
    for (auto& e : elems) scope.push_back(std::move(e));
    // The scope is stored as an immutable shared Any, so copies of a CodeWithScope can share one
    // scope.
    v = primitive::CodeWithScope{primitive::JavaScript(std::move(cws.code)),
                                 std::make_shared<const primitive::Any>(std::move(scope))};
    return nullptr;
  }
  // Reached for the other types, which leaves null, undefined or an error. The lambda is there to
  // satisfy the template and is not called, because the accepted type has been handled above.
  return decodeExact(vr, v, Type::CodeWithScope, "a primitive.CodeWithScope",
                     []() -> base::Result<primitive::CodeWithScope> { return primitive::CodeWithScope{}; });
}

Status TypeCodec<primitive::D>::Encode(const EncodeContext& ec, bsonrw::ValueWriter& vw, const primitive::D& v) {
  return detail::encodeElements(ec, vw, v.data(), v.size());
}
// Replaces the content of v with the elements of one document, in stored order and with repeated
// keys kept. If an element fails, v holds those decoded before it.
Status TypeCodec<primitive::D>::Decode(const DecodeContext& dc, bsonrw::ValueReader& vr, primitive::D& v) {
  const Type t = vr.Type();
  // Null gives an empty D. Undefined has no such case and ends in the type error below.
  if (t == Type::Null) {
    v.clear();
    return vr.ReadNull();
  }
  if (t != Type(0) && t != Type::EmbeddedDocument) return typeError("a primitive.D", t);
  KL_ASSIGN_OR_RETURN(bsonrw::DocumentReader * dr, vr.ReadDocument());
  // The context is copied because dc is const and the change should reach no further than this
  // document's elements.
  DecodeContext inner = dc;
  // Nested documents that land in an Any take the ancestor's shape, so for {a: {b: 1}} the value
  // of a becomes a D as well. A defaultDocumentType set by the caller still goes first.
  inner.Ancestor = TypeShapeOf<primitive::D>();
  // The type check and ReadDocument come earlier, so a value that is no document leaves v
  // unchanged.
  v.clear();  // keeps the storage
  for (;;) {
    auto next = dr->ReadElement();
    if (!next.ok()) {
      if (next.error() == bsonrw::ErrEOD()) return nullptr;
      return next.error();
    }
    primitive::Any value;
    KL_RETURN_IF_ERROR(DecodeValue(inner, *next->value, value));
    v.push_back(primitive::E{std::move(next->key), std::move(value)});
  }
}

// ---------------------------------------------------------------------------------------------------------
// Any.

namespace {

// Visitor with one call for each kind of alternative in an Any. It holds references, so it must
// not outlive the Encode call that builds it.
struct AnyEncoder {
  const EncodeContext& ec;
  bsonrw::ValueWriter& vw;
  Status operator()(std::monostate) const { return vw.WriteNull(); }
  Status operator()(double v) const { return vw.WriteDouble(v); }
  Status operator()(const std::string& v) const { return vw.WriteString(v); }
  Status operator()(bool v) const { return vw.WriteBoolean(v); }
  Status operator()(int32_t v) const { return vw.WriteInt32(v); }
  // A 64-bit integer goes through writeSigned and may shrink to int32 under MinSize. An int32 is
  // written directly, as it has no smaller form.
  Status operator()(int64_t v) const { return detail::writeSigned(ec, vw, v, 64, false); }
  Status operator()(const primitive::A& v) const { return SliceEncodeValue(ec, vw, v); }
  Status operator()(const primitive::M& v) const { return MapEncodeValue(ec, vw, v); }
  // Types outside the variant's own alternatives arrive in a holder. It can be encoded just when
  // it is also a HeldValue; otherwise the error names the held type.
  Status operator()(const std::shared_ptr<const primitive::AnyHolder>& h) const {
    if (!h) return vw.WriteNull();
    if (const auto* held = dynamic_cast<const HeldValue*>(h.get())) return held->EncodeHeld(ec, vw);
    return base::MakeError<ErrNoEncoder>(base::DemangledName(h->type()));
  }
  // Takes the alternatives that have no overload above. For an exact match the plain overloads
  // win, while a type that would merely convert to one of them comes here and keeps its own codec.
  template <typename T>
  Status operator()(const T& v) const {
    return TypeCodec<T>::Encode(ec, vw, v);
  }
};

}  // namespace

Status TypeCodec<primitive::Any>::Encode(const EncodeContext& ec, bsonrw::ValueWriter& vw, const primitive::Any& v) {
  return std::visit(AnyEncoder{ec, vw}, v.variant());
}

namespace detail {

// Builds text by a round trip: the held value is encoded to BSON, decoded as an Any and printed.
// This gives it the same text as a built-in value of equal BSON form. Any failure on the way gives
// an empty string.
std::string heldText(const HeldValue& v) {
  bsonrw::SliceWriter sink;
  bsonrw::BSONValueWriterPool pool;
  std::unique_ptr<bsonrw::ValueWriterFlusher> vw = pool.GetAtModeElement(&sink);
  // The order matters: the value is encoded, then flushed to the sink, and just then is the size
  // tested. At least two bytes must be there before the first is read and two are skipped below.
  if (!v.EncodeHeld(EncodeContext{}, *vw).ok() || !vw->Flush().ok() || sink.bytes().size() < 2) return "";
  const std::vector<uint8_t>& element = sink.bytes();
  // The element begins with its type byte, and the value starts two bytes in. The reader works on
  // a view of the sink's bytes, so the sink must stay alive and unchanged until decoding is done.
  std::unique_ptr<bsonrw::ValueReader> vr =
      bsonrw::NewBSONValueReader(static_cast<Type>(element[0]), std::span<const uint8_t>(element).subspan(2));
  primitive::Any decoded;
  if (!DecodeValue(DecodeContext{}, *vr, decoded).ok()) return "";
  return primitive::ToString(decoded);
}

}  // namespace detail

// Chooses a shape for the stored type, lets it decode, and then stores the result. For documents
// the order is defaultDocumentType, then Ancestor, then the type map; for other types the map
// alone decides.
Status TypeCodec<primitive::Any>::Decode(const DecodeContext& dc, bsonrw::ValueReader& vr, primitive::Any& v) {
  const Type t = vr.Type();
  const TypeShape* shape = nullptr;
  if (t == Type(0) || t == Type::EmbeddedDocument)
    shape = dc.defaultDocumentType ? dc.defaultDocumentType : dc.Ancestor;
  if (shape == nullptr) {
    auto entry = dc.LookupTypeMapEntry(t);
    if (!entry.ok() && (t == Type(0) || t == Type::EmbeddedDocument)) {
      // The two document types stand in for each other, so a registry with an entry for just one
      // of them serves both.
      entry = dc.LookupTypeMapEntry(t == Type(0) ? Type::EmbeddedDocument : Type(0));
    }
    if (!entry.ok()) {
      // The default type map has no entry for null, so it is handled here and gives an empty Any.
      // An entry registered for null would be found first and used instead.
      if (t == Type::Null) {
        KL_RETURN_IF_ERROR(vr.ReadNull());
        v = primitive::Any();
        return nullptr;
      }
      return entry.error();
    }
    shape = *entry;
  }
  // The shape decodes into a separate Any, so v keeps its old value on failure.
  KL_ASSIGN_OR_RETURN(primitive::Any decoded, shape->decode(dc, vr));
  // With binaryAsSlice, plain binary values become byte vectors. Other subtypes stay a
  // primitive::Binary, as the vector could not hold the subtype.
  if (shape->isBinary && dc.binaryAsSlice) {
    if (const auto* b = decoded.Get<primitive::Binary>();
        b != nullptr && (b->Subtype == bsontype::BinaryGeneric || b->Subtype == bsontype::BinaryBinaryOld)) {
      // The bytes are copied into a new vector before decoded is replaced, because b points into
      // decoded.
      decoded = primitive::Any(std::vector<uint8_t>(b->Data));
    }
  }
  v = std::move(decoded);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Byte vectors and time points.

Status TypeCodec<std::vector<uint8_t>>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                               const std::vector<uint8_t>& v) {
  return vw.WriteBinary(v);
}
Status TypeCodec<std::vector<uint8_t>>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, std::vector<uint8_t>& v) {
  // Shares the rules of readByteSlice, so strings and symbols decode into a byte vector too, even
  // though encoding writes binary.
  KL_ASSIGN_OR_RETURN(v, detail::readByteSlice(vr, TypeName<std::vector<uint8_t>>()));
  return nullptr;
}

namespace {

// Milliseconds since the epoch, rounded toward the past.
int64_t floorMillis(TimePoint t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// The instant ms milliseconds after the epoch, refused when the clock's nanoseconds cannot hold it.
base::Result<TimePoint> fromMillis(int64_t ms) {
  // The limit is 9223372036854 ms, and multiplied by 1000000 it still fits an int64 of
  // nanoseconds. One millisecond more would overflow in the conversion below, so the test has to
  // come before it.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kLimit || ms < -kLimit) {
    return base::NewError(fmt::format("{} milliseconds since the epoch is outside the range of a time", ms));
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace

Status TypeCodec<TimePoint>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const TimePoint& v) {
  // BSON dates hold milliseconds, so finer parts are lost. Rounding down keeps the order of
  // instants around the epoch: 1.5 ms before it becomes -2, where plain truncation would give -1.
  return vw.WriteDateTime(floorMillis(v));
}

// Accepts several stored forms of an instant. Those that arrive as milliseconds go through
// fromMillis, so a date too far away for the clock is an error instead of a wrapped time.
Status TypeCodec<TimePoint>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, TimePoint& v) {
  const Type t = vr.Type();
  switch (t) {
    case Type::DateTime: {
      KL_ASSIGN_OR_RETURN(int64_t ms, vr.ReadDateTime());
      KL_ASSIGN_OR_RETURN(v, fromMillis(ms));
      return nullptr;
    }
    // A bare int64 is read as milliseconds since the epoch, the same unit as a DateTime.
    case Type::Int64: {
      KL_ASSIGN_OR_RETURN(int64_t ms, vr.ReadInt64());
      KL_ASSIGN_OR_RETURN(v, fromMillis(ms));
      return nullptr;
    }
    case Type::Timestamp: {
      KL_ASSIGN_OR_RETURN(bsonrw::TimestampData ts, vr.ReadTimestamp());
      // Just the seconds are used; the timestamp's second number orders operations within one
      // second and has no place in a time point.
      v = TimePoint(std::chrono::seconds(ts.t));
      return nullptr;
    }
    case Type::String: {
      KL_ASSIGN_OR_RETURN(std::string s, vr.ReadString());
      // The JSON form of DateTime parses RFC 3339; its text is a JSON string.
      primitive::DateTime dt;
      std::string quoted = "\"" + s + "\"";
      KL_RETURN_IF_ERROR(dt.UnmarshalJSON(quoted));
      // Going through DateTime limits text to millisecond precision, so finer digits in the string
      // do not survive.
      KL_ASSIGN_OR_RETURN(v, fromMillis(dt.Millis()));
      return nullptr;
    }
    // Null and undefined both give the epoch, which isZeroTime reports as zero.
    case Type::Null:
      v = TimePoint{};
      return vr.ReadNull();
    case Type::Undefined:
      v = TimePoint{};
      return vr.ReadUndefined();
    default:
      return base::NewError(fmt::format("cannot decode {} into a {}", bsontype::TypeName(t), TypeName<TimePoint>()));
  }
}

Status TypeCodec<bsoncore::Document>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw,
                                             const bsoncore::Document& v) {
  // The document is already BSON, so its bytes are copied through the writer without decoding into
  // values.
  return bsonrw::Copier().CopyDocumentFromBytes(vw, v.bytes());
}

Status TypeCodec<bsoncore::Array>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const bsoncore::Array& v) {
  // Arrays need their own copy call: BSON lays out an array like a document, so the bytes alone do
  // not say which one to write.
  return bsonrw::Copier().CopyArrayFromBytes(vw, v.bytes());
}

// ---------------------------------------------------------------------------------------------------------
// The type map.

Registry::Registry() = default;

// Looks up the shape that an Any uses for a BSON type. An unmapped type gives ErrNoTypeMapEntry,
// which the Any codec relies on to try its fallbacks.
base::Result<const TypeShape*> Registry::LookupTypeMapEntry(Type bt) const {
  // The cast to an unsigned byte keeps the index between 0 and 255, which matters for MinKey,
  // whose type byte is 0xFF.
  const TypeShape* t = typeMap_[static_cast<uint8_t>(bt)];
  if (t == nullptr) return base::MakeError<ErrNoTypeMapEntry>(bt);
  return t;
}

// Fills the map from BSON type to the C++ type that an Any receives. Null is left out on purpose
// of the Any codec's own handling, and both document types lead to primitive::D.
void RegisterDefaultDecoders(RegistryBuilder* rb) {
  // A null builder is a mistake in the calling program, so it throws instead of returning an error
  // like the codecs do.
  if (rb == nullptr) throw base::ProgrammingError("argument to RegisterDefaultDecoders must not be nil");
  rb->RegisterTypeMapEntry(Type::Double, TypeShapeOf<double>())
      .RegisterTypeMapEntry(Type::String, TypeShapeOf<std::string>())
      .RegisterTypeMapEntry(Type::Array, TypeShapeOf<primitive::A>())
      .RegisterTypeMapEntry(Type::Binary, TypeShapeOf<primitive::Binary>())
      .RegisterTypeMapEntry(Type::Undefined, TypeShapeOf<primitive::Undefined>())
      .RegisterTypeMapEntry(Type::ObjectID, TypeShapeOf<primitive::ObjectID>())
      .RegisterTypeMapEntry(Type::Boolean, TypeShapeOf<bool>())
      .RegisterTypeMapEntry(Type::DateTime, TypeShapeOf<primitive::DateTime>())
      .RegisterTypeMapEntry(Type::Regex, TypeShapeOf<primitive::Regex>())
      .RegisterTypeMapEntry(Type::DBPointer, TypeShapeOf<primitive::DBPointer>())
      .RegisterTypeMapEntry(Type::JavaScript, TypeShapeOf<primitive::JavaScript>())
      .RegisterTypeMapEntry(Type::Symbol, TypeShapeOf<primitive::Symbol>())
      .RegisterTypeMapEntry(Type::CodeWithScope, TypeShapeOf<primitive::CodeWithScope>())
      .RegisterTypeMapEntry(Type::Int32, TypeShapeOf<int32_t>())
      .RegisterTypeMapEntry(Type::Int64, TypeShapeOf<int64_t>())
      .RegisterTypeMapEntry(Type::Timestamp, TypeShapeOf<primitive::Timestamp>())
      .RegisterTypeMapEntry(Type::Decimal128, TypeShapeOf<primitive::Decimal128>())
      .RegisterTypeMapEntry(Type::MinKey, TypeShapeOf<primitive::MinKey>())
      .RegisterTypeMapEntry(Type::MaxKey, TypeShapeOf<primitive::MaxKey>())
      .RegisterTypeMapEntry(Type(0), TypeShapeOf<primitive::D>())
      .RegisterTypeMapEntry(Type::EmbeddedDocument, TypeShapeOf<primitive::D>());
}

const Registry& DefaultTypeMapRegistry() {
  // Built on the first call and shared from then on. C++ makes the initialization of a local
  // static run once even when threads race to it, and the returned reference stays valid until the
  // program shuts down.
  static const Registry r = [] {
    RegistryBuilder rb;
    RegisterDefaultDecoders(&rb);
    return rb.Build();
  }();
  return r;
}

// Affects documents decoded into an Any and goes before both Ancestor and the type map. This call
// and the next set the same field, so the later one wins.
void DecodeContext::DefaultDocumentM() { defaultDocumentType = TypeShapeOf<primitive::M>(); }
// Differs from leaving the field unset: an explicit D also overrides a different Ancestor, such as
// the one a surrounding container type may have set.
void DecodeContext::DefaultDocumentD() { defaultDocumentType = TypeShapeOf<primitive::D>(); }

}  // namespace quarn::bson::bsoncodec
