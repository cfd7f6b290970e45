#pragma once
// The streaming value writer interfaces shared by the binary and the Extended JSON writers, and the byte
// sink SliceWriter.
//
// An implementation is one object that serves as value, document and array writer at once; the companions
// it returns are views of that one state and must be used strictly in nesting order. Writers are
// single-owner objects: not thread-safe.
//
// Calling order: WriteDocument, then for each element WriteDocumentElement with its key followed by exactly
// one value operation, then WriteDocumentEnd; arrays: WriteArray, then WriteArrayElement and one value
// operation per value, then WriteArrayEnd; code with scope: WriteCodeWithScope, the scope's elements through
// the returned DocumentWriter, then one WriteDocumentEnd, which closes both.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "quarn-driver/bson/bsonrw/mode.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bson/primitive/decimal128.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace quarn::bson::bsonrw {

class ArrayWriter;
class DocumentWriter;

// Writes one value in the current position.
class ValueWriter {
 public:
  virtual ~ValueWriter() = default;

  virtual base::Result<ArrayWriter*> WriteArray() = 0;
  // Binary subtype 0.
  virtual base::Status WriteBinary(std::span<const uint8_t> b) = 0;
  virtual base::Status WriteBinaryWithSubtype(std::span<const uint8_t> b, uint8_t btype) = 0;
  virtual base::Status WriteBoolean(bool b) = 0;
  // Returns the writer of the scope document.
  virtual base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) = 0;
  virtual base::Status WriteDBPointer(std::string_view ns, const primitive::ObjectID& oid) = 0;
  // Milliseconds since the Unix epoch.
  virtual base::Status WriteDateTime(int64_t dt) = 0;
  virtual base::Status WriteDecimal128(const primitive::Decimal128& d) = 0;
  virtual base::Result<DocumentWriter*> WriteDocument() = 0;
  virtual base::Status WriteDouble(double f) = 0;
  virtual base::Status WriteInt32(int32_t i) = 0;
  virtual base::Status WriteInt64(int64_t i) = 0;
  virtual base::Status WriteJavascript(std::string_view code) = 0;
  virtual base::Status WriteMaxKey() = 0;
  virtual base::Status WriteMinKey() = 0;
  virtual base::Status WriteNull() = 0;
  virtual base::Status WriteObjectID(const primitive::ObjectID& oid) = 0;
  virtual base::Status WriteRegex(std::string_view pattern, std::string_view options) = 0;
  virtual base::Status WriteString(std::string_view s) = 0;
  virtual base::Status WriteSymbol(std::string_view symbol) = 0;
  // t the seconds, i the increment.
  virtual base::Status WriteTimestamp(uint32_t t, uint32_t i) = 0;
  virtual base::Status WriteUndefined() = 0;
};

// A ValueWriter that buffers and hands its bytes to a sink on Flush.
class ValueWriterFlusher : public ValueWriter {
 public:
  virtual base::Status Flush() = 0;
};

class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  // A writer for the value of the element with this key.
  virtual base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) = 0;
  virtual base::Status WriteDocumentEnd() = 0;
};

class ArrayWriter {
 public:
  virtual ~ArrayWriter() = default;
  // A writer for the next array value; the writer numbers the values itself.
  virtual base::Result<ValueWriter*> WriteArrayElement() = 0;
  virtual base::Status WriteArrayEnd() = 0;
};

// Optional capability (asked for with dynamic_cast): writes a value given as raw bytes, unexamined.
class BytesWriter {
 public:
  virtual ~BytesWriter() = default;
  // b: the value's raw bytes (no type byte, no key).
  virtual base::Status WriteValueBytes(bsontype::Type t, std::span<const uint8_t> b) = 0;
};

// A growable byte sequence that is itself a byte sink: Write appends all of p and never fails. Wrap an
// existing sequence (its contents stay in front), hand the SliceWriter to a writer, take the sequence back
// with Take(). Single-owner; not thread-safe.
class SliceWriter final : public base::Writer {
 public:
  SliceWriter() = default;
  explicit SliceWriter(std::vector<uint8_t> initial) : buf_(std::move(initial)) {}

  base::IOResult Write(std::span<const uint8_t> p) override {
    buf_.insert(buf_.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }

  std::vector<uint8_t>& bytes() { return buf_; }
  const std::vector<uint8_t>& bytes() const { return buf_; }
  // Moves the sequence out, leaving the SliceWriter empty.
  std::vector<uint8_t> Take() { return std::exchange(buf_, {}); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace quarn::bson::bsonrw
