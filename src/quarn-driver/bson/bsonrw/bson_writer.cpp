/*
 * Encodes BSON into one byte vector, guided by a stack of frames that records which document,
 * array or element is open. Opening a container or positioning on an element pushes a frame;
 * writing a value or closing a container pops back. The writing calls check the current frame's
 * mode first, so a call out of order returns an error. A key waits in its frame until the value is
 * written, because BSON puts the type byte before the key. BSONValueWriterPool resets a writer as
 * it hands it out, so no frame or byte of an earlier use carries over.
 */
#include "quarn-driver/bson/bsonrw/bson_writer.h"

#include <charconv>
#include <string>

#include "quarn-driver/bson/bsonrw/bson_writer_internal.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/text.h"

namespace quarn::bson::bsonrw {

namespace {

namespace bsoncore = quarn::bsoncore;

// Lengths that a BSON int32 length field cannot hold would wrap; refuse them before anything is written.
base::Status checkValueSize(size_t n, const char* name) {
  // The largest n accepted is 2147483631. The margin matters because a stored length can exceed n:
  // a BSON string's length also counts its closing zero byte.
  if (n > static_cast<size_t>(maxSize) - 16) {
    return base::NewError(std::string(name) + ": value of " + std::to_string(n) +
                          " bytes is too large for a BSON document");
  }
  return nullptr;
}

// Keys and regex parts are stored zero-terminated, so a zero byte inside one would end it early
// and shift everything after it.
bool hasZeroByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::string errMaxDocumentSizeExceeded::Message() const {
  return "document size (" + std::to_string(size) + ") is larger than the max int32";
}

// ---- frames ----

void valueWriter::reset(std::vector<uint8_t> buf) {
  if (stack_.capacity() == 0) stack_.reserve(5);
  // Frame 0 is the top level and is always present; cur() relies on that.
  stack_.resize(1);
  stack_[0].m = mTopLevel;
  stack_[0].key.clear();
  stack_[0].arrkey = 0;
  stack_[0].start = -1;
  buf_ = std::move(buf);
  frame_ = 0;
  // The sink is dropped here, so a caller that wants one must call setSink after reset, as take
  // does.
  w_ = nullptr;
}

void valueWriter::advanceFrame() {
  frame_++;
  // pop only moves frame_ back, so frames above it stay in the vector and are reused with their
  // key's capacity. emplace_back may move the whole vector, so a reference from cur() must not be
  // held across a push.
  if (frame_ >= static_cast<int64_t>(stack_.size())) stack_.emplace_back();
}

void valueWriter::reserveLength() {
  // The offset must be taken before the four bytes are appended; writeLength later patches at this
  // position.
  cur().start = static_cast<int64_t>(buf_.size());
  bsoncore::ReserveLength(buf_);
}

void valueWriter::push(mode m) {
  advanceFrame();
  vwState& s = cur();
  s.m = m;
  // The frame may be a reused one, so each field left from its last use is cleared.
  s.key.clear();
  s.arrkey = 0;
  s.start = -1;
  if (m == mDocument || m == mArray || m == mCodeWithScope) reserveLength();
}

void valueWriter::pop() {
  frame_ -= framesToPop(cur().m);
  if (frame_ < 0) frame_ = 0;  // only reachable by leaving the calling order; keep a valid position
}

base::Error valueWriter::invalidTransitionError(mode destination, const char* name, std::vector<mode> modes) {
  mode parent{};
  // Frame 0 has no parent, so the error then carries the default mode.
  if (frame_ > 0) parent = stack_[static_cast<size_t>(frame_ - 1)].m;
  return base::MakeError<TransitionError>(name, parent, cur().m, destination, std::move(modes), "write");
}

base::Status valueWriter::writeElementHeader(bsontype::Type t, mode destination, const char* name,
                                             std::initializer_list<mode> extra) {
  vwState& s = cur();
  switch (s.m) {
    case mElement:
      // Refused before anything is appended, so the buffer is unchanged and the frame stays on the
      // element.
      if (hasZeroByte(s.key)) return base::NewError("BSON element key cannot contain null bytes");
      bsoncore::AppendHeader(buf_, t, s.key);
      return nullptr;
    case mValue: {
      char digits[24];
      // An array element's key is its index in decimal, so index 10 becomes the key "10". An
      // int64_t needs at most 20 characters, so the conversion fits in digits; to_chars adds no
      // zero byte, hence the explicit length.
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, s.arrkey);
      bsoncore::AppendHeader(buf_, t, std::string_view(digits, static_cast<size_t>(end - digits)));
      return nullptr;
    }
    default: {
      // Only the error uses this list, to tell which modes would have been accepted.
      std::vector<mode> modes{mElement, mValue};
      modes.insert(modes.end(), extra.begin(), extra.end());
      return invalidTransitionError(destination, name, std::move(modes));
    }
  }
}

base::Status valueWriter::writeLength() {
  const int64_t length = static_cast<int64_t>(buf_.size());
  // The limit applies to the whole buffer, including bytes that reset kept in front, not just to
  // this container. That is what makes both casts to int32_t below fit.
  if (length > sizeLimit_) return base::MakeError<errMaxDocumentSizeExceeded>(length);
  const int64_t start = cur().start;
  if (start < 0 || start + 4 > length) {
    return base::NewError("no length was reserved for the container being closed");
  }
  // A BSON length counts its own four bytes and the closing zero. An empty document starting at
  // offset 10 ends at 15, so 5 is stored at offset 10.
  bsoncore::UpdateLength(buf_, static_cast<int32_t>(start), static_cast<int32_t>(length - start));
  return nullptr;
}

base::Status valueWriter::Flush() {
  // Without a sink the bytes simply stay in the buffer, where the owner takes them through buf().
  if (w_ == nullptr) return nullptr;
  base::IOResult r = w_->Write(buf_);
  // After a failed write the buffer is kept; it is emptied only once the sink has accepted it.
  if (r.err) return r.err;
  buf_.clear();
  return nullptr;
}

// ---- containers and positioning ----

base::Result<DocumentWriter*> valueWriter::WriteDocument() {
  // The top-level document has no header and pushes no frame: it uses frame 0, whose start marks
  // it as open.
  if (cur().m == mTopLevel) {
    reserveLength();
    return static_cast<DocumentWriter*>(this);
  }
  // The header must go out before push, because push reserves the length at the current end of the
  // buffer and the length follows the key.
  KL_RETURN_IF_ERROR(writeElementHeader(bsontype::Type::EmbeddedDocument, mDocument, "WriteDocument", {mTopLevel}));
  push(mDocument);
  return static_cast<DocumentWriter*>(this);
}

base::Result<ArrayWriter*> valueWriter::WriteArray() {
  // There is no top-level case as in WriteDocument: an array is accepted only as the value of an
  // element or of another array.
  KL_RETURN_IF_ERROR(writeElementHeader(bsontype::Type::Array, mArray, "WriteArray"));
  push(mArray);
  return static_cast<ArrayWriter*>(this);
}

base::Result<DocumentWriter*> valueWriter::WriteCodeWithScope(std::string_view code) {
  KL_RETURN_IF_ERROR(checkValueSize(code.size(), "WriteCodeWithScope"));
  KL_RETURN_IF_ERROR(writeElementHeader(bsontype::Type::CodeWithScope, mCodeWithScope, "WriteCodeWithScope"));
  // The layout is total length, code string, scope document. This push reserves the total length
  // and the push of mDocument reserves the scope's own. The spacer sits between them, where an
  // ordinary embedded document has its element or value frame, so that closing the scope lands on
  // the mCodeWithScope frame.
  push(mCodeWithScope);
  bsoncore::AppendString(buf_, code);
  push(mSpacer);
  push(mDocument);
  return static_cast<DocumentWriter*>(this);
}

base::Result<ValueWriter*> valueWriter::WriteDocumentElement(std::string_view key) {
  switch (cur().m) {
    case mTopLevel:
    case mDocument:
      push(mElement);
      // The key is copied into the frame because nothing is written yet; the caller's view need
      // not outlive this call.
      cur().key.assign(key);
      return static_cast<ValueWriter*>(this);
    default:
      return invalidTransitionError(mElement, "WriteDocumentElement", {mTopLevel, mDocument});
  }
}

base::Result<ValueWriter*> valueWriter::WriteArrayElement() {
  if (cur().m != mArray) return invalidTransitionError(mValue, "WriteArrayElement", {mArray});
  // The index is taken from the array frame before push, since cur() means the new frame
  // afterwards. The first element gets 0.
  int64_t key = cur().arrkey++;
  push(mValue);
  cur().arrkey = key;
  return static_cast<ValueWriter*>(this);
}

base::Status valueWriter::WriteDocumentEnd() {
  const mode m = cur().m;
  if (m != mTopLevel && m != mDocument) {
    return base::NewError("incorrect mode to end document: " + std::string(String(m)));
  }
  if (m == mTopLevel && cur().start < 0) {
    return base::NewError("cannot end a top-level document that was never started");
  }
  // The terminator goes in before writeLength, which must count it.
  buf_.push_back(0);
  KL_RETURN_IF_ERROR(writeLength());
  if (m == mTopLevel) {
    cur().start = -1;  // closed: a second end must not patch these bytes again
    KL_RETURN_IF_ERROR(Flush());
  }
  pop();
  // Ending the scope also ends the code-with-scope value around it, so callers make no second
  // call. With code "x" and an empty scope the total is 4 + 6 + 5 = 15 bytes; this outer value has
  // no terminator of its own.
  if (cur().m == mCodeWithScope) {
    KL_RETURN_IF_ERROR(writeLength());
    pop();
  }
  return nullptr;
}

base::Status valueWriter::WriteArrayEnd() {
  if (cur().m != mArray) return base::NewError("incorrect mode to end array: " + std::string(String(cur().m)));
  buf_.push_back(0);
  KL_RETURN_IF_ERROR(writeLength());
  pop();
  return nullptr;
}

// ---- values: header, payload, pop; nothing can fail once the header is written ----

template <typename Payload>
base::Status valueWriter::writeValue(bsontype::Type t, const char* name, const Payload& payload) {
  // Scalars enter no new mode, so the destination is the default one and serves only the error. If
  // the header is refused, neither the payload nor the pop happens.
  KL_RETURN_IF_ERROR(writeElementHeader(t, mode{}, name));
  payload(buf_);
  pop();
  return nullptr;
}

base::Status valueWriter::WriteBinary(std::span<const uint8_t> b) { return WriteBinaryWithSubtype(b, 0); }

base::Status valueWriter::WriteBinaryWithSubtype(std::span<const uint8_t> b, uint8_t btype) {
  // Size checks run before writeValue, so a refused value leaves no header behind.
  KL_RETURN_IF_ERROR(checkValueSize(b.size(), "WriteBinaryWithSubtype"));
  return writeValue(bsontype::Type::Binary, "WriteBinaryWithSubtype",
                    [&](base::Buffer& buf) { bsoncore::AppendBinary(buf, btype, b); });
}

base::Status valueWriter::WriteBoolean(bool b) {
  return writeValue(bsontype::Type::Boolean, "WriteBoolean",
                    [&](base::Buffer& buf) { bsoncore::AppendBoolean(buf, b); });
}

base::Status valueWriter::WriteDBPointer(std::string_view ns, const primitive::ObjectID& oid) {
  KL_RETURN_IF_ERROR(checkValueSize(ns.size(), "WriteDBPointer"));
  return writeValue(bsontype::Type::DBPointer, "WriteDBPointer",
                    [&](base::Buffer& buf) { bsoncore::AppendDBPointer(buf, ns, oid); });
}

base::Status valueWriter::WriteDateTime(int64_t dt) {
  return writeValue(bsontype::Type::DateTime, "WriteDateTime",
                    [&](base::Buffer& buf) { bsoncore::AppendDateTime(buf, dt); });
}

base::Status valueWriter::WriteDecimal128(const primitive::Decimal128& d) {
  return writeValue(bsontype::Type::Decimal128, "WriteDecimal128",
                    [&](base::Buffer& buf) { bsoncore::AppendDecimal128(buf, d); });
}

base::Status valueWriter::WriteDouble(double f) {
  return writeValue(bsontype::Type::Double, "WriteDouble", [&](base::Buffer& buf) { bsoncore::AppendDouble(buf, f); });
}

base::Status valueWriter::WriteInt32(int32_t i) {
  return writeValue(bsontype::Type::Int32, "WriteInt32", [&](base::Buffer& buf) { bsoncore::AppendInt32(buf, i); });
}

base::Status valueWriter::WriteInt64(int64_t i) {
  return writeValue(bsontype::Type::Int64, "WriteInt64", [&](base::Buffer& buf) { bsoncore::AppendInt64(buf, i); });
}

base::Status valueWriter::writeStringValue(bsontype::Type t, const char* name, std::string_view s) {
  // Strings, JavaScript code and symbols share one payload layout and differ only in the type
  // byte; name puts the public method into both kinds of error.
  KL_RETURN_IF_ERROR(checkValueSize(s.size(), name));
  return writeValue(t, name, [&](base::Buffer& buf) { bsoncore::AppendString(buf, s); });
}

base::Status valueWriter::WriteJavascript(std::string_view code) {
  return writeStringValue(bsontype::Type::JavaScript, "WriteJavascript", code);
}

base::Status valueWriter::WriteString(std::string_view s) {
  return writeStringValue(bsontype::Type::String, "WriteString", s);
}

base::Status valueWriter::WriteSymbol(std::string_view symbol) {
  return writeStringValue(bsontype::Type::Symbol, "WriteSymbol", symbol);
}

namespace {
// For these types the type byte says everything, so no bytes follow the key.
void noPayload(std::vector<uint8_t>&) {}
}  // namespace

base::Status valueWriter::WriteMaxKey() { return writeValue(bsontype::Type::MaxKey, "WriteMaxKey", noPayload); }

base::Status valueWriter::WriteMinKey() { return writeValue(bsontype::Type::MinKey, "WriteMinKey", noPayload); }

base::Status valueWriter::WriteNull() { return writeValue(bsontype::Type::Null, "WriteNull", noPayload); }

base::Status valueWriter::WriteUndefined() {
  return writeValue(bsontype::Type::Undefined, "WriteUndefined", noPayload);
}

base::Status valueWriter::WriteObjectID(const primitive::ObjectID& oid) {
  return writeValue(bsontype::Type::ObjectID, "WriteObjectID",
                    [&](base::Buffer& buf) { bsoncore::AppendObjectID(buf, oid); });
}

base::Status valueWriter::WriteRegex(std::string_view pattern, std::string_view options) {
  if (hasZeroByte(pattern) || hasZeroByte(options)) {
    return base::NewError("BSON regex values cannot contain null bytes");
  }
  // BSON expects regex options in alphabetical order, hence the sorting step.
  return writeValue(bsontype::Type::Regex, "WriteRegex",
                    [&](base::Buffer& buf) { bsoncore::AppendRegex(buf, pattern, bsoncore::SortOptions(options)); });
}

base::Status valueWriter::WriteTimestamp(uint32_t t, uint32_t i) {
  return writeValue(bsontype::Type::Timestamp, "WriteTimestamp",
                    [&](base::Buffer& buf) { bsoncore::AppendTimestamp(buf, t, i); });
}

base::Status valueWriter::WriteValueBytes(bsontype::Type t, std::span<const uint8_t> b) {
  // The bytes are appended as they are, so b must already be the complete encoding of a value of
  // type t. Its size is first measured when the enclosing container closes.
  return writeValue(t, "WriteValueBytes", [&](base::Buffer& buf) { buf.insert(buf.end(), b.begin(), b.end()); });
}

// ---- pools ----

// A pooled writer reset to the top level, keeping its own buffer's capacity, bound to w.
BSONValueWriterPool::BSONValueWriterPool() = default;
// Defined here, where valueWriter is a complete type; the header only forward-declares it.
BSONValueWriterPool::~BSONValueWriterPool() = default;

std::unique_ptr<valueWriter> BSONValueWriterPool::take(base::Writer* w) {
  std::unique_ptr<valueWriter> vw = pool_.Get();
  // Moving the writer's own buffer out and back in through reset keeps its allocation. The sink is
  // set last because reset clears it.
  vw->reset(std::move(vw->buf()));
  vw->buf().clear();
  vw->setSink(w);
  return vw;
}

std::unique_ptr<ValueWriter> BSONValueWriterPool::Get(base::Writer* w) { return take(w); }

std::unique_ptr<ValueWriterFlusher> BSONValueWriterPool::GetAtModeElement(base::Writer* w) {
  std::unique_ptr<valueWriter> vw = take(w);
  // The value then belongs to an element and not to the top level, so closing it does not trigger
  // the flush in WriteDocumentEnd.
  vw->push(mElement);
  return vw;
}

bool BSONValueWriterPool::Put(std::unique_ptr<ValueWriter> vw) {
  // A null pointer also ends here with false. The check comes before release(), so ownership is
  // given up only when the downcast is known to be valid.
  if (dynamic_cast<valueWriter*>(vw.get()) == nullptr) return false;
  pool_.Put(std::unique_ptr<valueWriter>(static_cast<valueWriter*>(vw.release())));
  return true;
}

std::unique_ptr<BSONValueWriterPool> NewBSONValueWriterPool() { return std::make_unique<BSONValueWriterPool>(); }

base::ObjectPool<valueWriter>& vwPool() {
  // The pool is never deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static base::ObjectPool<valueWriter>* const pool = new base::ObjectPool<valueWriter>();
  return *pool;
}

void putValueWriter(std::unique_ptr<valueWriter> vw) {
  if (!vw) return;
  // An idle writer must not keep a pointer to a sink that may be gone by its next use. Buffer and
  // frames are left as they are here, so the next user calls reset first.
  vw->setSink(nullptr);
  vwPool().Put(std::move(vw));
}

}  // namespace quarn::bson::bsonrw
