/*
 * Holds the parts of the marshal API that need no template parameter: shared errors and registry,
 * writer pools, the buffer handling around an encode, and the transfer of option flags into
 * contexts. marshalAppend lends dst's storage to a pooled writer, lets the callback encode into
 * it, and takes the bytes back before the writer returns to its pool. The function-local statics
 * are built on first use and shared by the process, while the size hint is kept per thread.
 */
#include "quarn-driver/bson/marshal.h"

#include "quarn-driver/bson/bsonrw/bson_writer_internal.h"

namespace quarn::bson {

const base::Error& ErrDecodeToNil() {
  static const base::Error err = base::NewError("cannot Decode to nil value");
  return err;
}

const base::Error& ErrNilRegistry() {
  static const base::Error err = base::NewError("Registry cannot be nil");
  return err;
}

const base::Error& ErrNilContext() {
  static const base::Error err = base::NewError("DecodeContext cannot be nil");
  return err;
}

RegistryBuilder NewRegistryBuilder() {
  RegistryBuilder rb;
  bsoncodec::RegisterDefaultDecoders(&rb);
  return rb;
}

Registry NewRegistry() { return NewRegistryBuilder().Build(); }

const Registry& DefaultRegistry() {
  static const Registry r = NewRegistry();
  return r;
}

base::Result<Any> UnmarshalAny(const bsoncore::Value& v) {
  switch (v.Type) {
    case bsoncore::Type::ObjectID:
      if (auto oid = v.ObjectIDOK()) return *oid;
      // A typed read that yields nothing leaves the switch, so the general decode below gets the
      // same bytes and supplies the error.
      break;
    case bsoncore::Type::Int32:
      if (auto i = v.Int32OK()) return *i;
      break;
    case bsoncore::Type::Int64:
      if (auto i = v.Int64OK()) return *i;
      break;
    case bsoncore::Type::String:
      if (auto str = v.StringValueOK()) return *str;
      break;
    default:
      break;
  }
  Any out;
  KL_RETURN_IF_ERROR(UnmarshalValue(v.Type, v.Data, out));
  return out;
}

namespace detail {

bsonrw::BSONValueWriterPool& bvwPool() {
  static bsonrw::BSONValueWriterPool pool;
  return pool;
}

bsonrw::ExtJSONValueWriterPool& extjPool() {
  static bsonrw::ExtJSONValueWriterPool pool;
  return pool;
}

namespace {

// The size of the last document this thread marshalled.
size_t& lastDocumentSize() {
  thread_local size_t size = 256;
  return size;
}

}  // namespace

base::Result<std::vector<uint8_t>> marshalAppend(std::vector<uint8_t> dst, EncodeFn encode, const void* arg) {
  // Room for as much as this thread's last document needed, so that growing rarely copies.
  const size_t start = dst.size();
  size_t& hint = lastDocumentSize();
  // With 100 bytes in a dst of capacity 120 and a hint of 256, only 20 are spare, so room for 356
  // is reserved.
  if (dst.capacity() - start < hint) dst.reserve(start + hint);
  std::unique_ptr<bsonrw::valueWriter> vw = bsonrw::vwPool().Get();
  vw->reset(std::move(dst));
  base::Status st = encode(arg, vw.get());
  std::vector<uint8_t> out = std::move(vw->buf());
  // Counted from start, so dst's earlier bytes do not inflate the hint. A 10-byte document leaves
  // 64, a 5 MiB one leaves 1 MiB.
  hint = std::clamp<size_t>(out.size() - start, 64, 1 << 20);
  bsonrw::putValueWriter(std::move(vw));
  // Checked only after the writer is back in the pool, so a failed encode returns it too.
  if (!st.ok()) return st.error();
  return out;
}

base::Result<MarshaledValue> splitElement(std::vector<uint8_t> element, std::vector<uint8_t> dst) {
  // Byte 0 is the type and byte 1 the empty key's terminator. A null is just 0A 00 and passes with
  // no value bytes.
  if (element.size() < 2) return base::NewError("no value was written");
  MarshaledValue mv;
  mv.type = static_cast<bsontype::Type>(element[0]);
  dst.insert(dst.end(), element.begin() + 2, element.end());
  mv.data = std::move(dst);
  return mv;
}

}  // namespace detail

// The options only ever turn context flags on.
void Encoder::applyOptions() {
  // Flags live outside ec_, so a context set after an option was chosen still receives it at the
  // next Encode that gets here.
  if (errorOnInlineDuplicates_) ec_.ErrorOnInlineDuplicates();
  if (intMinSize_) ec_.MinSize = true;
  if (stringifyMapKeysWithFmt_) ec_.StringifyMapKeysWithFmt();
  if (nilMapAsEmpty_) ec_.NilMapAsEmpty();
  if (nilSliceAsEmpty_) ec_.NilSliceAsEmpty();
  if (nilByteSliceAsEmpty_) ec_.NilByteSliceAsEmpty();
  if (omitZeroStruct_) ec_.OmitZeroStruct();
  if (useJSONStructTags_) ec_.UseJSONStructTags();
}

void Decoder::applyOptions() {
  if (defaultDocumentM_) dc_.DefaultDocumentM();
  if (defaultDocumentD_) dc_.DefaultDocumentD();
  if (binaryAsSlice_) dc_.BinaryAsSlice();
  if (useJSONStructTags_) dc_.UseJSONStructTags();
  if (useLocalTimeZone_) dc_.UseLocalTimeZone();
  if (zeroMaps_) dc_.ZeroMaps();
  if (zeroStructs_) dc_.ZeroStructs();
}

}  // namespace quarn::bson
