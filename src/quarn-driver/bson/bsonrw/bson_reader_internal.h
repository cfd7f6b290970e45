#pragma once
// The binary value reader's class, frames and pool: for this package (the Copier resets pooled readers), its
// benchmarks and tests. Code outside the package uses NewBSONDocumentReader / NewBSONValueReader from
// bson_reader.h. Single-owner; the pool is thread-safe.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/object_pool.h"
#include "quarn-driver/bson/bsonrw/bson_reader.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"

namespace quarn::bson::bsonrw {

// One frame of the reader's position.
struct vrState {
  mode m{};
  bsontype::Type vType{};  // Element and Value frames: the value's type; 0 on every other frame
  int64_t end = 0;         // container frames: offset one past the container's terminating zero byte
};

// The reader itself. Code outside this package uses it through NewBSONDocumentReader / NewBSONValueReader;
// the Copier resets pooled ones directly.
class valueReader final : public ValueReader, public DocumentReader, public ArrayReader, public BytesReader {
 public:
  valueReader();  // a zero reader: no data, no frames; reset() before use
  // The current frame is a pointer into the reader's own stack.
  valueReader(const valueReader&) = delete;
  valueReader& operator=(const valueReader&) = delete;

  // Starts over on b at its top level.
  void reset(std::span<const uint8_t> b);
  // Starts over on b as one bare value of type t: a single Value frame, which is gone once the value is read.
  void resetToValue(std::span<const uint8_t> b, bsontype::Type t);
  // Positions the reader on one value of type t (after reset: presents the data as that single value).
  void pushElement(bsontype::Type t) { enterFrame(mElement, t, 0); }

  base::Result<ArrayReader*> ReadArray() override;
  base::Result<BinaryData> ReadBinary() override;
  base::Result<bool> ReadBoolean() override;
  base::Result<CodeWithScopeData> ReadCodeWithScope() override;
  base::Result<DBPointerData> ReadDBPointer() override;
  base::Result<int64_t> ReadDateTime() override;
  base::Result<primitive::Decimal128> ReadDecimal128() override;
  base::Result<DocumentReader*> ReadDocument() override;
  base::Result<double> ReadDouble() override;
  base::Result<int32_t> ReadInt32() override;
  base::Result<int64_t> ReadInt64() override;
  base::Result<std::string> ReadJavascript() override;
  base::Status ReadMaxKey() override;
  base::Status ReadMinKey() override;
  base::Status ReadNull() override;
  base::Result<primitive::ObjectID> ReadObjectID() override;
  base::Result<RegexData> ReadRegex() override;
  base::Result<std::string> ReadString() override;
  base::Result<std::string> ReadSymbol() override;
  base::Result<TimestampData> ReadTimestamp() override;
  base::Status ReadUndefined() override;
  base::Status Skip() override;
  bsontype::Type Type() const override;

  base::Result<Element> ReadElement() override;
  base::Result<ValueReader*> ReadValue() override;
  base::Result<bsontype::Type> ReadValueBytes(std::vector<uint8_t>& dst) override;

  // Position of the next unread byte (for tests and diagnostics).
  int64_t offset() const { return offset_; }

 private:
  // stack_[0] is a sentinel frame (no mode, type 0) that stands for "no position": a zero reader and a bare
  // value once read are on it. Since every mode and type test fails on it, the hot paths need no separate
  // "is there a frame" test. top_ points at the current frame, last_ at the last one the stack has room for.
  bool hasFrame() const { return top_ != stack_.data(); }
  vrState& cur() { return *top_; }
  const vrState& cur() const { return *top_; }
  // Frames above the sentinel.
  int64_t depth() const { return top_ - stack_.data(); }
  int64_t remaining() const { return static_cast<int64_t>(d_.size()) - offset_; }

  // Makes the frame above the current one current, holding the given fields; the stack grows only when it
  // is full. Fields are stored one by one: a frame built on the caller's stack and copied whole stalls on the
  // copy.
  [[gnu::always_inline]] void enterFrame(mode m, bsontype::Type t, int64_t end) {
    if (top_ == last_) [[unlikely]]
      growFrames();
    vrState& s = *++top_;
    s.m = m;
    s.vType = t;
    s.end = end;
  }
  void growFrames();
  void pushValue(bsontype::Type t) { enterFrame(mValue, t, 0); }
  [[gnu::always_inline]] inline base::Status pushContainer(mode m, int64_t* length);
  void pop() { top_ -= framesToPop(top_->m); }

  base::Error invalidTransitionErr(mode destination, const char* name, std::vector<mode> modes) const;
  base::Error typeError(bsontype::Type t) const;
  base::Error invalidDocumentLengthError() const;
  [[gnu::always_inline]] inline base::Status ensureElementValue(bsontype::Type t, mode destination,
                                                                const char* name) const;
  base::Status elementValueError(bsontype::Type t, mode destination, const char* name) const;
  base::Result<int64_t> nextElementLength() const;
  // What reading the header of the next element or array value found; NotHere: the reader is not in a
  // document (ReadElement) or array (ReadValue).
  enum class Header { Element, End, BadEnd, Short, NotHere };
  [[gnu::always_inline]] inline Header readHeader(uint8_t* t, std::string_view* key);
  // The errors of the hot reads are built out of line, so that making them (an error handle is a shared
  // pointer, copied with an atomic count) costs the common path nothing.
  template <typename R>
  [[gnu::noinline]] R headerError(Header h, bool array);
  template <typename R>
  [[gnu::noinline]] R notOnValue(bsontype::Type t, const char* name) const;

  // Reads a little-endian U at the current offset; false (nothing consumed) when fewer bytes are left.
  template <typename U>
  [[gnu::always_inline]] bool takeLE(U* v) {
    if (remaining() < static_cast<int64_t>(sizeof(U))) return false;
    *v = base::LoadLE<U>(d_.data() + offset_);
    offset_ += static_cast<int64_t>(sizeof(U));
    return true;
  }
  // A fixed-size value of type T (4 or 8 bytes) at the current offset.
  template <typename T>
  [[gnu::always_inline]] inline base::Result<T> readFixed();

  // The primitive reads are on every value's path: kept inline in their callers.
  [[gnu::always_inline]] inline base::Result<uint8_t> readByte();
  [[gnu::always_inline]] inline base::Result<int32_t> readLength();
  [[gnu::always_inline]] inline base::Result<int32_t> peekLength() const;
  base::Result<std::span<const uint8_t>> readBytes(int64_t length);
  [[gnu::always_inline]] inline base::Result<primitive::ObjectID> readObjectID();
  [[gnu::always_inline]] inline bool takeCString(std::string_view* out);
  base::Result<std::string> readCString();
  [[gnu::always_inline]] inline base::Result<std::string> readString();
  // When a scalar read gives its Element or Value frame back: as soon as the type test passes, or only once
  // the whole value was read.
  enum class PopWhen { Before, After };
  template <typename Read>
  auto readScalar(bsontype::Type t, const char* name, PopWhen when, const Read& read) -> decltype(read());

  int64_t offset_ = 0;
  std::span<const uint8_t> d_;
  std::vector<vrState> stack_;
  vrState* top_ = nullptr;
  vrState* last_ = nullptr;
};

// The package's pool of readers, used by the Copier. A pooled reader keeps referring to its last data until
// its next reset.
base::ObjectPool<valueReader>& vrPool();

}  // namespace quarn::bson::bsonrw
