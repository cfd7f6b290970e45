/*
 * Copies BSON values between readers, writers and raw bytes without building a document in memory.
 * A reader is walked recursively: copyValue sends containers to copyDocument and copyArray, which
 * call it again for each member, and everything else to copyScalar. Raw bytes are split into
 * elements by copyBytesToValueWriter, and each value goes on through CopyValueFromBytes. The
 * Append methods run the same walk into a pooled binary writer that borrows the caller's vector,
 * unless the reader can hand over its bytes directly. An error stops the copy at once, and
 * containers already opened in the destination stay open.
 */
#include "quarn-driver/bson/bsonrw/copier.h"

#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/io.h"
#include "quarn-driver/bson/bsonrw/bson_reader_internal.h"
#include "quarn-driver/bson/bsonrw/bson_writer_internal.h"
#include "quarn-driver/bson/bsonrw/extjson_reader.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson::bsonrw {

namespace {

// Bytes as decimal numbers separated by single spaces inside square brackets.
std::string byteList(std::span<const uint8_t> b) {
  // The bytes 5 and 0 give "[5 0]"; an empty span gives "[]".
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

// Holds a pooled reader for one scope; the destructor gives it back on every return path, early
// error returns included.
struct ReaderLease {
  std::unique_ptr<valueReader> vr = vrPool().Get();
  ~ReaderLease() { vrPool().Put(std::move(vr)); }
};

// The same for a writer, returned through putValueWriter so that its sink is cleared. Anything
// wanted from its buffer must be moved out before the lease ends.
struct WriterLease {
  std::unique_ptr<valueWriter> vw = vwPool().Get();
  ~WriterLease() { putValueWriter(std::move(vw)); }
};

}  // namespace

namespace {

// The walk of a value, by reader kind: the Extended JSON reader (what the driver and the service read Extended
// JSON with) hands out keys and strings as views and ends its containers without error objects; any other
// reader goes through the interfaces.
template <typename R>
base::Status copyValue(ValueWriter& dst, R& src);

base::Status copyElements(DocumentWriter& dw, DocumentReader& dr) {
  for (;;) {
    base::Result<DocumentReader::Element> elem = dr.ReadElement();
    if (!elem.ok()) {
      // The end of the document arrives as the error ErrEOD, which is the normal way out and
      // closes the destination. Any other error is passed on without closing it.
      if (base::Is(elem.error(), ErrEOD())) return dw.WriteDocumentEnd();
      return elem.error();
    }
    KL_ASSIGN_OR_RETURN(ValueWriter * vw, dw.WriteDocumentElement(elem->key));
    // The value has to be copied completely before the next ReadElement, since both advance
    // through the same source.
    KL_RETURN_IF_ERROR(copyValue(*vw, *elem->value));
  }
}

base::Status copyElements(DocumentWriter& dw, ExtJSONReader& r) {
  std::string_view key;
  while (r.nextElement(key)) {
    KL_ASSIGN_OR_RETURN(ValueWriter * vw, dw.WriteDocumentElement(key));
    KL_RETURN_IF_ERROR(copyValue(*vw, r));
  }
  // nextElement returns false both at the end and on a failure, so the error is checked before the
  // destination is closed; otherwise a cut-off input would pass as a complete document.
  if (r.error()) return r.error();
  return dw.WriteDocumentEnd();
}

// The document src hands out (dr for the interfaces; the Extended JSON reader is its own document reader).
template <typename R>
base::Status copyElementsOf(DocumentWriter& dw, R& src, DocumentReader* dr) {
  // The branch is chosen at compile time, so dr is not used for the Extended JSON reader.
  if constexpr (std::is_same_v<R, ExtJSONReader>) {
    return copyElements(dw, src);
  } else {
    return copyElements(dw, *dr);
  }
}

template <typename R>
base::Status copyDocument(ValueWriter& dst, R& src) {
  // The source is opened first: if it does not hold a document, the error returns before the
  // destination is touched.
  KL_ASSIGN_OR_RETURN(DocumentReader * dr, src.ReadDocument());
  KL_ASSIGN_OR_RETURN(DocumentWriter * dw, dst.WriteDocument());
  return copyElementsOf(*dw, src, dr);
}

template <typename R>
base::Status copyArray(ValueWriter& dst, R& src) {
  // Opened in the same order as in copyDocument. The Extended JSON branch ignores ar and takes the
  // values from src itself.
  KL_ASSIGN_OR_RETURN(ArrayReader * ar, src.ReadArray());
  KL_ASSIGN_OR_RETURN(ArrayWriter * aw, dst.WriteArray());
  if constexpr (std::is_same_v<R, ExtJSONReader>) {
    while (src.nextValue()) {
      KL_ASSIGN_OR_RETURN(ValueWriter * vw, aw->WriteArrayElement());
      KL_RETURN_IF_ERROR(copyValue(*vw, src));
    }
    // As with elements, a false from nextValue may mean a failure, so this check must precede
    // WriteArrayEnd.
    if (src.error()) return src.error();
    return aw->WriteArrayEnd();
  } else {
    for (;;) {
      base::Result<ValueReader*> vr = ar->ReadValue();
      if (!vr.ok()) {
        // ErrEOA is the regular end of the array; other errors leave the destination array open.
        if (base::Is(vr.error(), ErrEOA())) return aw->WriteArrayEnd();
        return vr.error();
      }
      KL_ASSIGN_OR_RETURN(ValueWriter * vw, aw->WriteArrayElement());
      KL_RETURN_IF_ERROR(copyValue(*vw, **vr));
    }
  }
}

// Copies a value that holds no document. Kept out of copyValue so that the frames of a deep document's
// recursion stay small: the locals of every scalar case would otherwise sit in each of them.
template <typename R>
[[gnu::noinline]] base::Status copyScalar(ValueWriter& dst, R& src) {
  using T = bsontype::Type;
  // Each case reads first and writes only if the read succeeded, so a bad value adds nothing to
  // the destination.
  switch (src.Type()) {
    case T::Double: {
      KL_ASSIGN_OR_RETURN(double v, src.ReadDouble());
      return dst.WriteDouble(v);
    }
    case T::String: {
      if constexpr (std::is_same_v<R, ExtJSONReader>) {
        // The view avoids building a std::string for each value; it is written before src is read
        // again.
        KL_ASSIGN_OR_RETURN(std::string_view v, src.readStringView());
        return dst.WriteString(v);
      } else {
        KL_ASSIGN_OR_RETURN(std::string v, src.ReadString());
        return dst.WriteString(v);
      }
    }
    case T::Binary: {
      KL_ASSIGN_OR_RETURN(BinaryData v, src.ReadBinary());
      // The subtype is passed along, because plain WriteBinary would turn it into 0.
      return dst.WriteBinaryWithSubtype(v.data, v.subtype);
    }
    case T::Undefined:
      KL_RETURN_IF_ERROR(src.ReadUndefined());
      return dst.WriteUndefined();
    case T::ObjectID: {
      KL_ASSIGN_OR_RETURN(primitive::ObjectID v, src.ReadObjectID());
      return dst.WriteObjectID(v);
    }
    case T::Boolean: {
      KL_ASSIGN_OR_RETURN(bool v, src.ReadBoolean());
      return dst.WriteBoolean(v);
    }
    case T::DateTime: {
      KL_ASSIGN_OR_RETURN(int64_t v, src.ReadDateTime());
      return dst.WriteDateTime(v);
    }
    case T::Null:
      KL_RETURN_IF_ERROR(src.ReadNull());
      return dst.WriteNull();
    case T::Regex: {
      KL_ASSIGN_OR_RETURN(RegexData v, src.ReadRegex());
      return dst.WriteRegex(v.pattern, v.options);
    }
    case T::DBPointer: {
      KL_ASSIGN_OR_RETURN(DBPointerData v, src.ReadDBPointer());
      return dst.WriteDBPointer(v.ns, v.oid);
    }
    case T::JavaScript: {
      KL_ASSIGN_OR_RETURN(std::string v, src.ReadJavascript());
      return dst.WriteJavascript(v);
    }
    case T::Symbol: {
      KL_ASSIGN_OR_RETURN(std::string v, src.ReadSymbol());
      return dst.WriteSymbol(v);
    }
    case T::Int32: {
      KL_ASSIGN_OR_RETURN(int32_t v, src.ReadInt32());
      return dst.WriteInt32(v);
    }
    case T::Timestamp: {
      KL_ASSIGN_OR_RETURN(TimestampData v, src.ReadTimestamp());
      return dst.WriteTimestamp(v.t, v.i);
    }
    case T::Int64: {
      KL_ASSIGN_OR_RETURN(int64_t v, src.ReadInt64());
      return dst.WriteInt64(v);
    }
    case T::Decimal128: {
      KL_ASSIGN_OR_RETURN(primitive::Decimal128 v, src.ReadDecimal128());
      return dst.WriteDecimal128(v);
    }
    case T::MinKey:
      KL_RETURN_IF_ERROR(src.ReadMinKey());
      return dst.WriteMinKey();
    case T::MaxKey:
      KL_RETURN_IF_ERROR(src.ReadMaxKey());
      return dst.WriteMaxKey();
    default:
      break;
  }
  // Reached for type bytes that have no case above. Containers do not get here from copyValue,
  // which handles them itself.
  return base::NewError("Cannot copy unknown BSON type " + std::string(bsontype::String(src.Type())));
}

template <typename R>
base::Status copyValue(ValueWriter& dst, R& src) {
  using T = bsontype::Type;
  switch (src.Type()) {
    case T::EmbeddedDocument:
      return copyDocument(dst, src);
    case T::Array:
      return copyArray(dst, src);
    case T::CodeWithScope: {
      // One read yields the code and access to the scope. The WriteDocumentEnd at the end of
      // copyElementsOf closes the scope and, in the binary writer, the code-with-scope value too.
      KL_ASSIGN_OR_RETURN(CodeWithScopeData v, src.ReadCodeWithScope());
      KL_ASSIGN_OR_RETURN(DocumentWriter * scope, dst.WriteCodeWithScope(v.code));
      return copyElementsOf(*scope, src, v.scope);
    }
    default:
      return copyScalar(dst, src);
  }
}

// Runs fn on src as the Extended JSON reader when it is one, else through the interfaces.
template <typename Fn>
base::Status withReader(ValueReader& src, const Fn& fn) {
  // The reader's kind is tested once per copy. From here on it is part of the template type, so
  // nested values of an Extended JSON reader stay on the faster path without another cast.
  if (auto* ej = dynamic_cast<ExtJSONReader*>(&src)) return fn(*ej);
  return fn(src);
}

}  // namespace

base::Status Copier::CopyDocument(ValueWriter& dst, ValueReader& src) const {
  // The generic lambda is compiled once for each reader kind that withReader can pass.
  return withReader(src, [&dst](auto& r) { return copyDocument(dst, r); });
}

base::Status Copier::CopyValue(ValueWriter& dst, ValueReader& src) const {
  return withReader(src, [&dst](auto& r) { return copyValue(dst, r); });
}

base::Status Copier::CopyDocumentFromBytes(ValueWriter& dst, std::span<const uint8_t> src) const {
  KL_ASSIGN_OR_RETURN(DocumentWriter * dw, dst.WriteDocument());
  // Only the elements come from src; the destination writes its own length and terminator.
  KL_RETURN_IF_ERROR(CopyBytesToDocumentWriter(*dw, src));
  return dw->WriteDocumentEnd();
}

base::Status Copier::CopyArrayFromBytes(ValueWriter& dst, std::span<const uint8_t> src) const {
  KL_ASSIGN_OR_RETURN(ArrayWriter * aw, dst.WriteArray());
  // A raw BSON array has the same layout as a document, with indexes as keys, so the same walk
  // serves both.
  KL_RETURN_IF_ERROR(CopyBytesToArrayWriter(*aw, src));
  return aw->WriteArrayEnd();
}

base::Status Copier::CopyBytesToDocumentWriter(DocumentWriter& dst, std::span<const uint8_t> src) const {
  // Neither opens nor ends dst, so the caller can write further elements before or after these and
  // must call WriteDocumentEnd itself.
  return copyBytesToValueWriter(src, [&dst](std::string_view key) { return dst.WriteDocumentElement(key); });
}

base::Status Copier::CopyBytesToArrayWriter(ArrayWriter& dst, std::span<const uint8_t> src) const {
  // The source keys are ignored and the writer numbers the values itself: a lone element with key
  // "5" becomes "0" in a fresh array.
  return copyBytesToValueWriter(src, [&dst](std::string_view) { return dst.WriteArrayElement(); });
}

// Walks the elements of a raw document (only its declared length) and copies each into the destination
// that `open` gives for the element's key.
template <typename OpenFn>
base::Status Copier::copyBytesToValueWriter(std::span<const uint8_t> src, const OpenFn& open) const {
  // The size test must come first, because the load reads four bytes. Negative lengths are refused
  // here so that the cast to size_t below cannot turn one into a huge number.
  if (src.size() < 4 || base::LoadLE<int32_t>(src.data()) < 0) {
    return base::NewError("couldn't read length from src, not enough bytes. length=" + std::to_string(src.size()));
  }
  const int32_t length = base::LoadLE<int32_t>(src.data());
  // A src longer than its declared length is accepted; the bytes beyond it are not looked at.
  if (static_cast<size_t>(length) > src.size()) {
    return base::NewError("length read exceeds number of bytes available. length=" + std::to_string(length) +
                          " bytes=" + std::to_string(src.size()));
  }
  if (length < 4) {
    // A length that does not even cover itself: nothing of the document can be where it says.
    return base::NewError("length read is smaller than the length field itself. length=" + std::to_string(length));
  }
  // A length under 4 would wrap in this subtraction, hence the check above. For a document holding
  // the int32 element "a" the length is 12, leaving 8 bytes: type, "a" with its zero, four value
  // bytes and the terminator.
  std::span<const uint8_t> rem = src.subspan(4, static_cast<size_t>(length) - 4);
  for (;;) {
    // The declared length ran out before a terminator was seen; a length of exactly 4 ends here at
    // once.
    if (rem.empty()) return base::ErrEOF();
    const uint8_t typeByte = rem[0];
    const auto t = static_cast<bsontype::Type>(typeByte);
    rem = rem.subspan(1);
    if (typeByte == 0) {
      if (rem.empty()) return nullptr;  // the terminator was the declared length's last byte
      return base::NewError("document end byte found before end of document. remaining bytes=" + byteList(rem));
    }
    auto key = quarn::bsoncore::ReadKey(rem);
    if (!key.ok) return base::NewError("invalid key found. remaining bytes=" + byteList(rem));
    rem = key.rem;
    KL_ASSIGN_OR_RETURN(ValueWriter * vw, open(key.value));
    // Only the extent of the value is needed here: val.value.Data is its bytes and val.rem starts
    // at the next element.
    auto val = quarn::bsoncore::ReadValue(rem, t);
    if (!val.ok) {
      return base::NewError("not enough bytes available to read type. bytes=" + std::to_string(rem.size()) +
                            " type=" + std::string(bsontype::String(t)));
    }
    rem = val.rem;
    KL_RETURN_IF_ERROR(CopyValueFromBytes(*vw, t, val.value.Data));
  }
}

base::Status Copier::CopyValueFromBytes(ValueWriter& dst, bsontype::Type t, std::span<const uint8_t> src) const {
  // A writer that accepts encoded bytes takes the value whole, so nested documents are neither
  // decoded nor walked.
  if (auto* bw = dynamic_cast<BytesWriter*>(&dst)) return bw->WriteValueBytes(t, src);
  ReaderLease lease;
  lease.vr->reset(src);
  // src is a bare value with no header, so the reader is placed on an element whose type is given
  // from outside.
  lease.vr->pushElement(t);
  return CopyValue(dst, *lease.vr);
}

base::Status Copier::AppendDocumentBytes(std::vector<uint8_t>& dst, ValueReader& src) const {
  // The reader supplies the bytes itself; the type it reports is dropped, since only the status is
  // returned.
  if (auto* br = dynamic_cast<BytesReader*>(&src)) return br->ReadValueBytes(dst).error();
  WriterLease lease;
  // The existing contents of dst stay in front and the document is appended after them. reset
  // leaves the writer without a sink, so the flush at the end of the document keeps the bytes in
  // the buffer.
  lease.vw->reset(std::move(dst));
  base::Status st = CopyDocument(*lease.vw, src);
  // The buffer goes back before st is returned, so the caller has its vector again on failure as
  // well.
  dst = std::move(lease.vw->buf());
  return st;
}

// Writes a value as an element with an empty key, then cuts the header out again. With 3 bytes in
// dst and an int32 copied, the writer adds a type byte, a zero byte and 4 value bytes; the type is
// read at index 3, two bytes are erased, and dst ends with 7. On an error dst is cut back to its
// first 3 bytes.
template <typename CopyFn>
base::Result<bsontype::Type> Copier::appendThroughElement(std::vector<uint8_t>& dst, const CopyFn& copy) const {
  const size_t start = dst.size();
  WriterLease lease;
  lease.vw->reset(std::move(dst));
  lease.vw->push(mElement);
  base::Status st = copy(*lease.vw);
  dst = std::move(lease.vw->buf());
  if (!st.ok()) {
    dst.resize(start);
    return st.error();
  }
  // The writer put the element header (type byte, empty key's zero byte) before the value: drop it.
  if (dst.size() < start + 2) {
    dst.resize(start);
    return base::NewError("the copied value left no element header behind");
  }
  // The type has to be read before the erase removes it; the size check above keeps this index in
  // range.
  const auto t = static_cast<bsontype::Type>(dst[start]);
  dst.erase(dst.begin() + static_cast<std::ptrdiff_t>(start), dst.begin() + static_cast<std::ptrdiff_t>(start) + 2);
  return t;
}

base::Status Copier::AppendArrayBytes(std::vector<uint8_t>& dst, ValueReader& src) const {
  if (auto* br = dynamic_cast<BytesReader*>(&src)) return br->ReadValueBytes(dst).error();
  // A binary writer takes an array only as an element's value: write it as one and drop the header.
  return appendThroughElement(
             dst, [&src](ValueWriter& vw) { return withReader(src, [&vw](auto& r) { return copyArray(vw, r); }); })
      .error();
}

// The type is returned separately because the appended bytes alone do not tell how to read them.
base::Result<bsontype::Type> Copier::AppendValueBytes(std::vector<uint8_t>& dst, ValueReader& src) const {
  if (auto* br = dynamic_cast<BytesReader*>(&src)) return br->ReadValueBytes(dst);
  return appendThroughElement(dst, [this, &src](ValueWriter& vw) { return CopyValue(vw, src); });
}

base::Result<std::vector<uint8_t>> Copier::CopyDocumentToBytes(ValueReader& src) const {
  std::vector<uint8_t> out;
  // On an error the partly filled vector is discarded and only the error is returned.
  KL_RETURN_IF_ERROR(AppendDocumentBytes(out, src));
  return out;
}

base::Result<Copier::TypedBytes> Copier::CopyValueToBytes(ValueReader& src) const {
  TypedBytes out;
  KL_ASSIGN_OR_RETURN(out.type, AppendValueBytes(out.bytes, src));
  return out;
}

}  // namespace quarn::bson::bsonrw
