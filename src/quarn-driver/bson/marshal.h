#pragma once
// The marshal API: C++ values to BSON documents, single BSON values and Extended JSON, and back, through
// the codecs of bsoncodec. The functions are thread-safe; an Encoder or Decoder belongs to one task.
//
//   auto doc = bson::Marshal(D{{"find", coll}, {"limit", 1}});
//   Status st = bson::Unmarshal(reply, record);
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/bsonrw/bson_reader.h"
#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "quarn-driver/bson/bsonrw/copier.h"
#include "quarn-driver/bson/bsonrw/extjson_reader.h"
#include "quarn-driver/bson/bsonrw/extjson_writer.h"
#include "quarn-driver/bson/raw.h"

namespace quarn::bson {

using bsoncodec::DecodeContext;
using bsoncodec::EncodeContext;
using bsoncodec::MarshaledValue;
using bsoncodec::Registry;
using bsoncodec::RegistryBuilder;
using primitive::A;
using primitive::Any;
using primitive::D;
using primitive::E;
using primitive::M;

// "cannot Decode to nil value"
const base::Error& ErrDecodeToNil();
// "Registry cannot be nil"
const base::Error& ErrNilRegistry();
// "DecodeContext cannot be nil"
const base::Error& ErrNilContext();

// A builder holding the default registrations, and the registry built from one.
RegistryBuilder NewRegistryBuilder();
Registry NewRegistry();
// The registry every operation without one of its own uses; built once, read-only.
const Registry& DefaultRegistry();

namespace detail {
bsonrw::BSONValueWriterPool& bvwPool();
bsonrw::ExtJSONValueWriterPool& extjPool();
// Encodes one document with a pooled binary writer whose buffer starts as dst, so that the document lands
// after dst's bytes in dst's own storage; the writer's class stays out of this header.
using EncodeFn = base::Status (*)(const void* arg, bsonrw::ValueWriter* vw);
base::Result<std::vector<uint8_t>> marshalAppend(std::vector<uint8_t> dst, EncodeFn encode, const void* arg);
}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Encoder and Decoder.

class Encoder {
 public:
  // The writer must outlive the encoder's use of it.
  explicit Encoder(bsonrw::ValueWriter* vw) : vw_(vw) { ec_.Registry = &DefaultRegistry(); }

  template <typename T>
  base::Status Encode(const T& val) {
    if constexpr (bsoncodec::Marshaler<T>) {
      KL_ASSIGN_OR_RETURN(std::vector<uint8_t> doc, val.MarshalBSON());
      return bsonrw::Copier().CopyDocumentFromBytes(*vw_, doc);
    } else {
      // Nothing at all has no type to find an encoder for.
      if constexpr (std::is_same_v<T, Any>) {
        if (val.IsEmpty()) return base::MakeError<bsoncodec::ErrNoEncoder>("");
      }
      applyOptions();
      return bsoncodec::EncodeValue(ec_, *vw_, val);
    }
  }

  void Reset(bsonrw::ValueWriter* vw) { vw_ = vw; }
  void SetRegistry(const Registry* r) { ec_.Registry = r; }
  void SetContext(const EncodeContext& ec) { ec_ = ec; }

  void ErrorOnInlineDuplicates() { errorOnInlineDuplicates_ = true; }
  void IntMinSize() { intMinSize_ = true; }
  void StringifyMapKeysWithFmt() { stringifyMapKeysWithFmt_ = true; }
  void NilMapAsEmpty() { nilMapAsEmpty_ = true; }
  void NilSliceAsEmpty() { nilSliceAsEmpty_ = true; }
  void NilByteSliceAsEmpty() { nilByteSliceAsEmpty_ = true; }
  void OmitZeroStruct() { omitZeroStruct_ = true; }
  void UseJSONStructTags() { useJSONStructTags_ = true; }

 private:
  void applyOptions();

  EncodeContext ec_;
  bsonrw::ValueWriter* vw_;
  bool errorOnInlineDuplicates_ = false;
  bool intMinSize_ = false;
  bool stringifyMapKeysWithFmt_ = false;
  bool nilMapAsEmpty_ = false;
  bool nilSliceAsEmpty_ = false;
  bool nilByteSliceAsEmpty_ = false;
  bool omitZeroStruct_ = false;
  bool useJSONStructTags_ = false;
};

class Decoder {
 public:
  // The reader must outlive the decoder's use of it.
  explicit Decoder(bsonrw::ValueReader* vr) : vr_(vr) { dc_.Registry = &DefaultRegistry(); }

  template <typename T>
  base::Status Decode(T& val) {
    if constexpr (bsoncodec::Unmarshaler<T>) {
      KL_ASSIGN_OR_RETURN(std::vector<uint8_t> doc, bsonrw::Copier().CopyDocumentToBytes(*vr_));
      return val.UnmarshalBSON(doc);
    } else {
      applyOptions();
      return bsoncodec::DecodeValue(dc_, *vr_, val);
    }
  }
  // A null target is refused.
  template <typename T>
  base::Status Decode(T* val) {
    if (val == nullptr) return ErrDecodeToNil();
    return Decode(*val);
  }

  void Reset(bsonrw::ValueReader* vr) { vr_ = vr; }
  void SetRegistry(const Registry* r) { dc_.Registry = r; }
  void SetContext(const DecodeContext& dc) { dc_ = dc; }

  void DefaultDocumentM() { defaultDocumentM_ = true; }
  void DefaultDocumentD() { defaultDocumentD_ = true; }
  void AllowTruncatingDoubles() { dc_.Truncate = true; }
  void BinaryAsSlice() { binaryAsSlice_ = true; }
  void UseJSONStructTags() { useJSONStructTags_ = true; }
  void UseLocalTimeZone() { useLocalTimeZone_ = true; }
  void ZeroMaps() { zeroMaps_ = true; }
  void ZeroStructs() { zeroStructs_ = true; }

 private:
  void applyOptions();

  DecodeContext dc_;
  bsonrw::ValueReader* vr_;
  bool defaultDocumentM_ = false;
  bool defaultDocumentD_ = false;
  bool binaryAsSlice_ = false;
  bool useJSONStructTags_ = false;
  bool useLocalTimeZone_ = false;
  bool zeroMaps_ = false;
  bool zeroStructs_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// Documents.

// dst followed by the document val encodes as; on error no bytes.
template <typename T>
base::Result<std::vector<uint8_t>> MarshalAppendWithContext(const EncodeContext& ec, std::vector<uint8_t> dst,
                                                            const T& val) {
  struct Args {
    const EncodeContext* ec;
    const T* val;
  } args{&ec, &val};
  return detail::marshalAppend(
      std::move(dst),
      [](const void* p, bsonrw::ValueWriter* vw) -> base::Status {
        const auto* a = static_cast<const Args*>(p);
        Encoder enc(vw);
        enc.SetContext(*a->ec);
        return enc.Encode(*a->val);
      },
      &args);
}

template <typename T>
base::Result<std::vector<uint8_t>> MarshalAppendWithRegistry(const Registry& r, std::vector<uint8_t> dst,
                                                             const T& val) {
  EncodeContext ec;
  ec.Registry = &r;
  return MarshalAppendWithContext(ec, std::move(dst), val);
}

template <typename T>
base::Result<std::vector<uint8_t>> MarshalWithRegistry(const Registry& r, const T& val) {
  return MarshalAppendWithRegistry(r, {}, val);
}

template <typename T>
base::Result<std::vector<uint8_t>> Marshal(const T& val) {
  return MarshalWithRegistry(DefaultRegistry(), val);
}

// ---------------------------------------------------------------------------------------------------------
// Single values.

namespace detail {
// Splits the flushed element (type byte, empty key, value) into the type and dst followed by the value.
base::Result<MarshaledValue> splitElement(std::vector<uint8_t> element, std::vector<uint8_t> dst);
}  // namespace detail

// The BSON type of val and dst followed by the value's bytes.
template <typename T>
base::Result<MarshaledValue> MarshalValueAppendWithContext(const EncodeContext& ec, std::vector<uint8_t> dst,
                                                           const T& val) {
  bsonrw::SliceWriter sink;
  std::unique_ptr<bsonrw::ValueWriterFlusher> vw = detail::bvwPool().GetAtModeElement(&sink);
  Encoder enc(vw.get());
  enc.SetContext(ec);
  KL_RETURN_IF_ERROR(enc.Encode(val));
  KL_RETURN_IF_ERROR(vw->Flush());
  return detail::splitElement(sink.Take(), std::move(dst));
}

template <typename T>
base::Result<MarshaledValue> MarshalValueAppendWithRegistry(const Registry& r, std::vector<uint8_t> dst, const T& val) {
  EncodeContext ec;
  ec.Registry = &r;
  return MarshalValueAppendWithContext(ec, std::move(dst), val);
}

template <typename T>
base::Result<MarshaledValue> MarshalValueWithRegistry(const Registry& r, const T& val) {
  return MarshalValueAppendWithRegistry(r, {}, val);
}

template <typename T>
base::Result<MarshaledValue> MarshalValue(const T& val) {
  return MarshalValueWithRegistry(DefaultRegistry(), val);
}

// ---------------------------------------------------------------------------------------------------------
// Extended JSON.

template <typename T>
base::Result<std::string> MarshalExtJSONAppendWithContext(const EncodeContext& ec, std::string dst, const T& val,
                                                          bool canonical, bool escapeHTML) {
  bsonrw::SliceWriter sink(std::vector<uint8_t>(dst.begin(), dst.end()));
  std::unique_ptr<bsonrw::ValueWriter> vw = detail::extjPool().Get(&sink, canonical, escapeHTML);
  Encoder enc(vw.get());
  enc.SetContext(ec);
  base::Status st = enc.Encode(val);
  detail::extjPool().Put(vw);
  if (!st.ok()) return st.error();
  const std::vector<uint8_t>& out = sink.bytes();
  return std::string(out.begin(), out.end());
}

template <typename T>
base::Result<std::string> MarshalExtJSONWithRegistry(const Registry& r, const T& val, bool canonical, bool escapeHTML) {
  EncodeContext ec;
  ec.Registry = &r;
  std::string dst;
  dst.reserve(256);
  return MarshalExtJSONAppendWithContext(ec, std::move(dst), val, canonical, escapeHTML);
}

template <typename T>
base::Result<std::string> MarshalExtJSON(const T& val, bool canonical, bool escapeHTML) {
  return MarshalExtJSONWithRegistry(DefaultRegistry(), val, canonical, escapeHTML);
}

// ---------------------------------------------------------------------------------------------------------
// Unmarshalling. The target receives the result; it may be partly filled when an error is returned. Values
// decoded never refer to data's bytes.

template <typename T>
base::Status unmarshalFromReader(const DecodeContext& dc, bsonrw::ValueReader& vr, T& val) {
  Decoder dec(&vr);
  dec.SetContext(dc);
  return dec.Decode(val);
}

template <typename T>
base::Status UnmarshalWithRegistry(const Registry& r, std::span<const uint8_t> data, T& val) {
  std::unique_ptr<bsonrw::ValueReader> vr = bsonrw::NewBSONDocumentReader(data);
  DecodeContext dc;
  dc.Registry = &r;
  return unmarshalFromReader(dc, *vr, val);
}
template <typename T>
base::Status UnmarshalWithRegistry(const Registry& r, std::span<const uint8_t> data, T* val) {
  if (val == nullptr) return ErrDecodeToNil();
  return UnmarshalWithRegistry(r, data, *val);
}

template <typename T>
base::Status Unmarshal(std::span<const uint8_t> data, T&& val) {
  return UnmarshalWithRegistry(DefaultRegistry(), data, val);
}

template <typename T>
base::Status UnmarshalValueWithRegistry(const Registry& r, bsontype::Type t, std::span<const uint8_t> data, T& val) {
  std::unique_ptr<bsonrw::ValueReader> vr = bsonrw::NewBSONValueReader(t, data);
  DecodeContext dc;
  dc.Registry = &r;
  return unmarshalFromReader(dc, *vr, val);
}

template <typename T>
base::Status UnmarshalValue(bsontype::Type t, std::span<const uint8_t> data, T& val) {
  return UnmarshalValueWithRegistry(DefaultRegistry(), t, data, val);
}

// A value as the default registry decodes it into Any, the common _id types (ObjectID, int32, int64, string)
// without a walk through the registry. Bytes that do not decode give the decoding error.
base::Result<Any> UnmarshalAny(const bsoncore::Value& v);

template <typename T>
base::Status UnmarshalExtJSONWithRegistry(const Registry& r, std::string_view data, bool canonical, T& val) {
  base::MemoryReader in(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  KL_ASSIGN_OR_RETURN(std::unique_ptr<bsonrw::ValueReader> vr, bsonrw::NewExtJSONValueReader(&in, canonical));
  DecodeContext dc;
  dc.Registry = &r;
  return unmarshalFromReader(dc, *vr, val);
}

template <typename T>
base::Status UnmarshalExtJSON(std::string_view data, bool canonical, T& val) {
  return UnmarshalExtJSONWithRegistry(DefaultRegistry(), data, canonical, val);
}

}  // namespace quarn::bson
