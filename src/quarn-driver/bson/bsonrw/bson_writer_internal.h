#pragma once
// The binary value writer's class, frames and the package's own pool: for this package (the Copier), its
// benchmarks and tests, and the marshal helpers that write through a pooled writer directly. Other code takes
// writers from BSONValueWriterPool in bson_writer.h. A writer is single-owner; the pool is thread-safe.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/object_pool.h"
#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"

namespace quarn::bson::bsonrw {

// One frame of the writer's position.
struct vwState {
  mode m{};
  std::string key;     // Element frames: the element's key, written with the value
  int64_t arrkey = 0;  // Array frames: the next value's index; Value frames: this value's index
  int64_t start = -1;  // frames with a reserved length: offset of the four reserved bytes; -1 when none
};

class valueWriter final : public ValueWriterFlusher, public DocumentWriter, public ArrayWriter, public BytesWriter {
 public:
  valueWriter() { reset({}); }  // no sink, empty buffer, on its top level

  // Starts over at the top level with `buf` as the buffer (its bytes stay in front) and no sink.
  void reset(std::vector<uint8_t> buf);
  // Enters a new frame of mode m (Document, Array and CodeWithScope frames reserve their length).
  void push(mode m);
  void setSink(base::Writer* w) { w_ = w; }
  std::vector<uint8_t>& buf() { return buf_; }
  // Tests only: measure containers against a smaller limit than maxSize, so that the boundary can be shown
  // without buffers of two gigabytes.
  void setSizeLimitForTesting(int64_t limit) { sizeLimit_ = limit; }

  base::Result<ArrayWriter*> WriteArray() override;
  base::Status WriteBinary(std::span<const uint8_t> b) override;
  base::Status WriteBinaryWithSubtype(std::span<const uint8_t> b, uint8_t btype) override;
  base::Status WriteBoolean(bool b) override;
  base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) override;
  base::Status WriteDBPointer(std::string_view ns, const primitive::ObjectID& oid) override;
  base::Status WriteDateTime(int64_t dt) override;
  base::Status WriteDecimal128(const primitive::Decimal128& d) override;
  base::Result<DocumentWriter*> WriteDocument() override;
  base::Status WriteDouble(double f) override;
  base::Status WriteInt32(int32_t i) override;
  base::Status WriteInt64(int64_t i) override;
  base::Status WriteJavascript(std::string_view code) override;
  base::Status WriteMaxKey() override;
  base::Status WriteMinKey() override;
  base::Status WriteNull() override;
  base::Status WriteObjectID(const primitive::ObjectID& oid) override;
  base::Status WriteRegex(std::string_view pattern, std::string_view options) override;
  base::Status WriteString(std::string_view s) override;
  base::Status WriteSymbol(std::string_view symbol) override;
  base::Status WriteTimestamp(uint32_t t, uint32_t i) override;
  base::Status WriteUndefined() override;
  base::Status Flush() override;

  base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) override;
  base::Status WriteDocumentEnd() override;
  base::Result<ValueWriter*> WriteArrayElement() override;
  base::Status WriteArrayEnd() override;
  base::Status WriteValueBytes(bsontype::Type t, std::span<const uint8_t> b) override;

 private:
  vwState& cur() { return stack_[static_cast<size_t>(frame_)]; }
  void advanceFrame();
  void reserveLength();
  void pop();
  base::Error invalidTransitionError(mode destination, const char* name, std::vector<mode> modes);
  base::Status writeElementHeader(bsontype::Type t, mode destination, const char* name,
                                  std::initializer_list<mode> extra = {});
  base::Status writeLength();
  base::Status writeStringValue(bsontype::Type t, const char* name, std::string_view s);
  // The value operations: the element header, then payload(buf_) appends the value, then the frame pops.
  template <typename Payload>
  base::Status writeValue(bsontype::Type t, const char* name, const Payload& payload);

  base::Writer* w_ = nullptr;
  std::vector<uint8_t> buf_;
  std::vector<vwState> stack_;
  int64_t frame_ = 0;
  int64_t sizeLimit_ = maxSize;
};

// The package's own writer pool, used by the Copier.
base::ObjectPool<valueWriter>& vwPool();
// Gives a writer back to vwPool with its sink cleared; null is ignored.
void putValueWriter(std::unique_ptr<valueWriter> vw);

}  // namespace quarn::bson::bsonrw
