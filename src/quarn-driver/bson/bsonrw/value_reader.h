#pragma once
// The streaming value reader interfaces shared by the binary and the Extended JSON readers.
//
// An implementation is one object that serves as value, document and array reader at once: ReadDocument,
// ReadElement and the like return pointers to the same object, whose position lives in its own frame stack.
// The returned companions are views of that one state, valid as long as the reader, and must be used
// strictly in nesting order. Readers are single-owner objects: not thread-safe.
//
// Calling order: ReadDocument, then ReadElement until it returns ErrEOD(); after each successful ReadElement
// exactly one value operation (a typed read, Skip, ReadValueBytes, or ReadDocument / ReadArray /
// ReadCodeWithScope followed by reading that container to its end). Arrays likewise with ReadArray,
// ReadValue and ErrEOA(). An operation called where it is not allowed returns a TransitionError.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/bsonrw/mode.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bson/primitive/decimal128.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace quarn::bson::bsonrw {

class ArrayReader;
class DocumentReader;

// Results of the reads that give more than one value.
struct BinaryData {
  std::vector<uint8_t> data;  // a copy the caller owns
  uint8_t subtype = 0;
};
struct RegexData {
  std::string pattern;
  std::string options;
};
struct DBPointerData {
  std::string ns;
  primitive::ObjectID oid;
};
struct TimestampData {
  uint32_t t = 0;  // seconds
  uint32_t i = 0;  // increment
};
struct CodeWithScopeData {
  std::string code;
  DocumentReader* scope = nullptr;  // a reader over the scope document (the same object as the reader)
};

// Positioned on one value.
class ValueReader {
 public:
  virtual ~ValueReader() = default;

  virtual base::Result<ArrayReader*> ReadArray() = 0;
  virtual base::Result<BinaryData> ReadBinary() = 0;
  virtual base::Result<bool> ReadBoolean() = 0;
  virtual base::Result<CodeWithScopeData> ReadCodeWithScope() = 0;
  virtual base::Result<DBPointerData> ReadDBPointer() = 0;
  // Milliseconds since the Unix epoch, as stored.
  virtual base::Result<int64_t> ReadDateTime() = 0;
  virtual base::Result<primitive::Decimal128> ReadDecimal128() = 0;
  // Enters the document the reader is positioned on (or the top-level document).
  virtual base::Result<DocumentReader*> ReadDocument() = 0;
  virtual base::Result<double> ReadDouble() = 0;
  virtual base::Result<int32_t> ReadInt32() = 0;
  virtual base::Result<int64_t> ReadInt64() = 0;
  virtual base::Result<std::string> ReadJavascript() = 0;
  virtual base::Status ReadMaxKey() = 0;
  virtual base::Status ReadMinKey() = 0;
  virtual base::Status ReadNull() = 0;
  virtual base::Result<primitive::ObjectID> ReadObjectID() = 0;
  virtual base::Result<RegexData> ReadRegex() = 0;
  virtual base::Result<std::string> ReadString() = 0;
  virtual base::Result<std::string> ReadSymbol() = 0;
  virtual base::Result<TimestampData> ReadTimestamp() = 0;
  virtual base::Status ReadUndefined() = 0;
  // Consumes the current value without decoding it.
  virtual base::Status Skip() = 0;
  // The BSON type of the value the reader is positioned on; 0 on the top-level frame of a document reader.
  virtual bsontype::Type Type() const = 0;
};

class DocumentReader {
 public:
  virtual ~DocumentReader() = default;
  struct Element {
    std::string key;
    ValueReader* value = nullptr;
  };
  // The next element's key and a reader positioned on its value; ErrEOD() at the end of the document.
  virtual base::Result<Element> ReadElement() = 0;
};

class ArrayReader {
 public:
  virtual ~ArrayReader() = default;
  // A reader positioned on the next value; ErrEOA() at the end of the array.
  virtual base::Result<ValueReader*> ReadValue() = 0;
};

// Optional capability (asked for with dynamic_cast): the raw bytes of the current value.
class BytesReader {
 public:
  virtual ~BytesReader() = default;
  // Appends the current value's raw bytes (no type byte, no key) to dst and returns its type. On error dst
  // is left as it was.
  virtual base::Result<bsontype::Type> ReadValueBytes(std::vector<uint8_t>& dst) = 0;
};

}  // namespace quarn::bson::bsonrw
