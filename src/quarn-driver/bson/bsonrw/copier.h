#pragma once
// Copier moves BSON values between value readers, value writers and raw BSON bytes. When both sides are
// binary it copies bytes in one step; otherwise it walks the value through the reader and writer
// interfaces, borrowing pooled binary readers and writers. Stateless: thread-safe, any instance will do.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"

namespace quarn::bson::bsonrw {

class Copier {
 public:
  // Copies the next document of src into dst.
  base::Status CopyDocument(ValueWriter& dst, ValueReader& src) const;
  // Copies the next value of src, of whatever type, into dst.
  base::Status CopyValue(ValueWriter& dst, ValueReader& src) const;
  // Writes the raw document (or array) src as a document (or array) into dst.
  base::Status CopyDocumentFromBytes(ValueWriter& dst, std::span<const uint8_t> src) const;
  base::Status CopyArrayFromBytes(ValueWriter& dst, std::span<const uint8_t> src) const;
  // Writes each element of the raw document into an open document writer.
  base::Status CopyBytesToDocumentWriter(DocumentWriter& dst, std::span<const uint8_t> src) const;
  // Writes each value of the raw array into an open array writer, which numbers them itself.
  base::Status CopyBytesToArrayWriter(ArrayWriter& dst, std::span<const uint8_t> src) const;
  // Writes one raw value of type t into dst.
  base::Status CopyValueFromBytes(ValueWriter& dst, bsontype::Type t, std::span<const uint8_t> src) const;

  // Append the next document, array or value of src, as raw bytes, to dst. On error: the document form
  // leaves in dst what was written so far (when it walked the value), the array and value forms leave dst as
  // it was.
  base::Status AppendDocumentBytes(std::vector<uint8_t>& dst, ValueReader& src) const;
  base::Status AppendArrayBytes(std::vector<uint8_t>& dst, ValueReader& src) const;
  base::Result<bsontype::Type> AppendValueBytes(std::vector<uint8_t>& dst, ValueReader& src) const;

  // The next document of src as raw bytes.
  base::Result<std::vector<uint8_t>> CopyDocumentToBytes(ValueReader& src) const;
  struct TypedBytes {
    bsontype::Type type{};
    std::vector<uint8_t> bytes;
  };
  // The next value of src: its type and raw bytes.
  base::Result<TypedBytes> CopyValueToBytes(ValueReader& src) const;

 private:
  template <typename OpenFn>
  base::Status copyBytesToValueWriter(std::span<const uint8_t> src, const OpenFn& open) const;
  // Copies the next value of src through a pooled binary writer positioned on an element with an empty key,
  // and appends the value's bytes (without that two-byte header) to dst.
  template <typename CopyFn>
  base::Result<bsontype::Type> appendThroughElement(std::vector<uint8_t>& dst, const CopyFn& copy) const;
};

}  // namespace quarn::bson::bsonrw
