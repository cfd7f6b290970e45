/*
 * Gives read access to BSON documents, elements and values by parsing their bytes on demand
 * through the bsoncore layer. Results are subviews of the same buffer, handed out with the
 * parent's storage pointer, so an owned buffer lives as long as anything cut from it, while a
 * borrowed one carries a null pointer. Most calls wrap the view in a bsoncore type, let it parse,
 * and rewrap what comes back. The codecs at the end copy bytes through bsonrw instead, and
 * decoding always ends in newly owned storage.
 */
#include "quarn-driver/bson/raw.h"

#include <fmt/format.h>

#include "base/programming_error.h"
#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "quarn-driver/bson/marshal.h"

namespace quarn::bson {

namespace {

// A value view cut to the value's own length (the byte layer's views may run on to the end of the
// document).
RawValue valueOf(const bsoncore::Value& v, const Storage& storage) {
  ByteView data = v.Data;
  // When no length can be read, or it exceeds the bytes present, the view stays uncut. An int32
  // seen through a 20-byte view is cut to 4 bytes; without that, RawValue::Equal would also
  // compare the elements behind it.
  if (auto n = bsoncore::ValueLength(data, v.Type); n && static_cast<size_t>(*n) <= data.size()) {
    data = data.first(static_cast<size_t>(*n));
  }
  return RawValue(v.Type, data, storage);
}

}  // namespace

Raw::Raw(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The view points into the shared vector, which is const and never reallocates, so it stays
  // valid when the pointer moves into storage_.
  view_ = ByteView(*owned);
  storage_ = std::move(owned);
}

base::Status Raw::Validate() const { return bsoncore::Document(view_).Validate(); }

base::Result<RawValue> Raw::LookupErr(std::span<const std::string_view> keys) const {
  KL_ASSIGN_OR_RETURN(bsoncore::Value v, bsoncore::Document(view_).LookupErr(keys));
  return valueOf(v, storage_);
}

base::Result<std::vector<RawElement>> Raw::Elements() const {
  std::vector<RawElement> out;
  // Zero bytes hold no length prefix to parse, so they are answered here as no elements.
  if (view_.empty()) return out;
  std::vector<bsoncore::Element> elems;
  KL_RETURN_IF_ERROR(bsoncore::Document(view_).Elements(&elems));
  out.reserve(elems.size());
  for (const bsoncore::Element& e : elems) out.emplace_back(storage_, e.bytes());
  return out;
}

base::Status Raw::Values(std::vector<RawValue>* out) const {
  std::vector<bsoncore::Value> values;
  base::Status st = bsoncore::Document(view_).Values(&values);
  // The status is held back until the values read so far are appended; out is not cleared first.
  for (const bsoncore::Value& v : values) out->push_back(valueOf(v, storage_));
  return st;
}

base::Result<std::vector<RawValue>> Raw::Values() const {
  std::vector<RawValue> out;
  KL_RETURN_IF_ERROR(Values(&out));
  return out;
}

base::Result<RawElement> Raw::IndexErr(size_t i) const {
  KL_ASSIGN_OR_RETURN(bsoncore::Element e, bsoncore::Document(view_).IndexErr(i));
  return RawElement(storage_, e.bytes());
}

RawElement Raw::Index(size_t i) const {
  auto e = IndexErr(i);
  if (!e.ok()) throw base::ProgrammingError(e.error().Message());
  return *e;
}

std::string Raw::String() const { return bsoncore::Document(view_).String(); }

base::Result<std::string> RawElement::KeyErr() const { return bsoncore::Element(view_).KeyErr(); }

std::string RawElement::Key() const {
  auto k = KeyErr();
  // A failed read gives the same empty string as an element whose key is empty; KeyErr tells them
  // apart.
  return k.ok() ? *k : std::string();
}

base::Result<RawValue> RawElement::ValueErr() const {
  KL_ASSIGN_OR_RETURN(bsoncore::Value v, bsoncore::Element(view_).ValueErr());
  return valueOf(v, storage_);
}

RawValue RawElement::Value() const {
  auto v = ValueErr();
  return v.ok() ? *v : RawValue();
}

base::Status RawElement::Validate() const { return bsoncore::Element(view_).Validate(); }

std::string RawElement::DebugString() const { return bsoncore::Element(view_).DebugString(); }

std::string RawElement::String() const {
  std::vector<uint8_t> doc;
  // Wraps the element in a document of its own: length prefix, element, end byte. An int32 under
  // key "a" takes 1 + 2 + 4 = 7 bytes, making a document of 4 + 7 + 1 = 12. The borrowed view of
  // doc is used only while doc is alive.
  const int32_t start = bsoncore::ReserveLength(doc);
  doc.insert(doc.end(), view_.begin(), view_.end());
  if (!bsoncore::AppendDocumentEnd(doc, start).ok()) return "<malformed>";
  auto text = MarshalExtJSON(Raw::View(doc), true, false);
  return text.ok() ? *text : "<malformed>";
}

RawValue RawValue::Owning(bsontype::Type t, std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // Taken before owned is moved away; the vector itself stays where it is.
  ByteView view(*owned);
  return RawValue(t, view, std::move(owned));
}

bool RawValue::Equal(const RawValue& o) const {
  // The type must match too, since the same 8 bytes can be an int64 or a DateTime. The
  // four-iterator std::equal also rejects differing lengths.
  return Type == o.Type && std::equal(Value.begin(), Value.end(), o.Value.begin(), o.Value.end());
}

std::optional<Raw> RawValue::DocumentOK() const {
  auto d = core().DocumentOK();
  if (!d) return std::nullopt;
  return Raw(storage_, d->bytes());
}

std::optional<Raw> RawValue::ArrayOK() const {
  auto a = core().ArrayOK();
  if (!a) return std::nullopt;
  return Raw(storage_, a->bytes());
}

std::pair<std::string, Raw> RawValue::CodeWithScope() const {
  auto [code, scope] = core().CodeWithScope();
  // The code is a separate string, but the scope still points into this value's bytes and so needs
  // storage_.
  return {std::move(code), Raw(storage_, scope.bytes())};
}

std::optional<std::pair<std::string, Raw>> RawValue::CodeWithScopeOK() const {
  auto cws = core().CodeWithScopeOK();
  if (!cws) return std::nullopt;
  return std::pair<std::string, Raw>{std::move(cws->first), Raw(storage_, cws->second.bytes())};
}

// The Unmarshal templates in raw.h reach the defaults through these functions, as that header does
// not include marshal.h.
const base::Error& errNilRegistry() { return ErrNilRegistry(); }
const base::Error& errNilContext() { return ErrNilContext(); }
const bsoncodec::Registry& defaultRegistryForRaw() { return DefaultRegistry(); }

}  // namespace quarn::bson

namespace quarn::bson::bsoncodec {

base::Status TypeCodec<bson::Raw>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const bson::Raw& v) {
  return bsonrw::Copier().CopyDocumentFromBytes(vw, v.bytes());
}

namespace {

// Bytes taken whole from a reader are not looked into on the way: walk them the way encoding will, so that a
// document that decodes also encodes (an embedded document with a bad end byte would otherwise be accepted
// here and refused only when the value is written again).
base::Status checkEncodable(std::span<const uint8_t> doc) {
  static bsonrw::BSONValueWriterPool pool;
  // The output is discarded; only the status of the walk matters. It is kept in st so that the
  // writer returns to the pool on failure as well.
  bsonrw::SliceWriter sink;
  std::unique_ptr<bsonrw::ValueWriter> vw = pool.Get(&sink);
  base::Status st = bsonrw::Copier().CopyDocumentFromBytes(*vw, doc);
  pool.Put(std::move(vw));
  return st;
}

}  // namespace

base::Status TypeCodec<bson::Raw>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, bson::Raw& v) {
  // Always fresh storage: other holders of the old bytes keep seeing them unchanged.
  std::vector<uint8_t> buf;
  base::Status st = bsonrw::Copier().AppendDocumentBytes(buf, vr);
  if (st.ok()) st = checkEncodable(buf);
  // Assigned on failure too, so v is meaningful only when the status is ok.
  v = bson::Raw(std::move(buf));
  return st;
}

base::Status TypeCodec<bson::RawValue>::Encode(const EncodeContext&, bsonrw::ValueWriter& vw, const bson::RawValue& v) {
  // Type is a public field that can hold any byte, so it is checked before anything is written.
  if (!bsontype::IsValid(v.Type)) {
    return base::NewError(
        fmt::format("the RawValue Type specifies an invalid BSON type: {:#x}", static_cast<unsigned>(v.Type)));
  }
  return bsonrw::Copier().CopyValueFromBytes(vw, v.Type, v.Value);
}

base::Status TypeCodec<bson::RawValue>::Decode(const DecodeContext&, bsonrw::ValueReader& vr, bson::RawValue& v) {
  KL_ASSIGN_OR_RETURN(bsonrw::Copier::TypedBytes tb, bsonrw::Copier().CopyValueToBytes(vr));
  // Containers are copied without a look inside, as for Raw; an array's bytes have a document's layout.
  base::Status st;
  // Must run before the bytes are moved out below. A failure here still replaces v, whereas a
  // failed copy above returns with v untouched.
  if (tb.type == bsontype::Type::EmbeddedDocument || tb.type == bsontype::Type::Array) st = checkEncodable(tb.bytes);
  v = bson::RawValue::Owning(tb.type, std::move(tb.bytes));
  return st;
}

}  // namespace quarn::bson::bsoncodec
