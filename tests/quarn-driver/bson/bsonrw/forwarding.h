/*
 * Wraps a reader and a writer so that code walking through documents, arrays and elements keeps
 * receiving the wrapper instead of the wrapped object. Scalar calls go straight through. A call
 * that opens a container or moves to a value first advances the inner object, then swaps the
 * returned pointer for the wrapper itself. The position therefore lives wholly in the inner
 * object, and a wrapper holds nothing but three references to it, one per interface. The inner
 * object must outlive its wrapper.
 */
#pragma once
// A reader and a writer that forward to a binary one but offer none of the optional raw-bytes capabilities,
// so that the Copier takes its element-by-element paths (as it does with the Extended JSON implementations).
#include "quarn-driver/bson/bsonrw/value_reader.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"

namespace quarn::bson::bsonrw::testing {

// One instance acts as value, document and array reader at every nesting depth, so a pointer it
// hands out is valid as long as the wrapper is, but what it reads depends on where the inner
// reader stands now.
class PlainReader final : public ValueReader, public DocumentReader, public ArrayReader {
 public:
  // inner must serve as document and array reader as well (as every implementation does).
  explicit PlainReader(ValueReader& inner)
      : v_(inner), d_(dynamic_cast<DocumentReader&>(inner)), a_(dynamic_cast<ArrayReader&>(inner)) {}

  // The inner call must run although its pointer is dropped: it moves the inner reader into the
  // array.
  base::Result<ArrayReader*> ReadArray() override { return self<ArrayReader>(v_.ReadArray()); }
  base::Result<BinaryData> ReadBinary() override { return v_.ReadBinary(); }
  base::Result<bool> ReadBoolean() override { return v_.ReadBoolean(); }
  base::Result<CodeWithScopeData> ReadCodeWithScope() override {
    KL_ASSIGN_OR_RETURN(CodeWithScopeData c, v_.ReadCodeWithScope());
    // Left as it was, this pointer would lead the caller around the wrapper for the whole scope
    // document.
    c.scope = this;
    return c;
  }
  base::Result<DBPointerData> ReadDBPointer() override { return v_.ReadDBPointer(); }
  base::Result<int64_t> ReadDateTime() override { return v_.ReadDateTime(); }
  base::Result<primitive::Decimal128> ReadDecimal128() override { return v_.ReadDecimal128(); }
  base::Result<DocumentReader*> ReadDocument() override { return self<DocumentReader>(v_.ReadDocument()); }
  base::Result<double> ReadDouble() override { return v_.ReadDouble(); }
  base::Result<int32_t> ReadInt32() override { return v_.ReadInt32(); }
  base::Result<int64_t> ReadInt64() override { return v_.ReadInt64(); }
  base::Result<std::string> ReadJavascript() override { return v_.ReadJavascript(); }
  base::Status ReadMaxKey() override { return v_.ReadMaxKey(); }
  base::Status ReadMinKey() override { return v_.ReadMinKey(); }
  base::Status ReadNull() override { return v_.ReadNull(); }
  base::Result<primitive::ObjectID> ReadObjectID() override { return v_.ReadObjectID(); }
  base::Result<RegexData> ReadRegex() override { return v_.ReadRegex(); }
  base::Result<std::string> ReadString() override { return v_.ReadString(); }
  base::Result<std::string> ReadSymbol() override { return v_.ReadSymbol(); }
  base::Result<TimestampData> ReadTimestamp() override { return v_.ReadTimestamp(); }
  base::Status ReadUndefined() override { return v_.ReadUndefined(); }
  base::Status Skip() override { return v_.Skip(); }
  bsontype::Type Type() const override { return v_.Type(); }
  base::Result<Element> ReadElement() override {
    KL_ASSIGN_OR_RETURN(Element e, d_.ReadElement());
    // The value pointer needs the same swap as the scope above; the rest of the element passes
    // through untouched.
    e.value = this;
    return e;
  }
  base::Result<ValueReader*> ReadValue() override { return self<ValueReader>(a_.ReadValue()); }

 private:
  // T is the interface to return, R whatever the inner call yielded. The result's pointer is
  // ignored, which is right only while the inner reader hands out itself under another interface;
  // a separate child object would be lost here.
  template <typename T, typename R>
  base::Result<T*> self(base::Result<R> r) {
    if (!r.ok()) return r.error();
    return static_cast<T*>(this);
  }
  // Three views of one object, so a move made through one is seen by the others.
  ValueReader& v_;
  DocumentReader& d_;
  ArrayReader& a_;
};

// Mirrors the reader: containers and element slots are opened on the inner writer, and the caller
// goes on writing through this object.
class PlainWriter final : public ValueWriter, public DocumentWriter, public ArrayWriter {
 public:
  // A reference dynamic_cast throws std::bad_cast when inner lacks one of the two other
  // interfaces, so an unsuitable writer fails at construction and not in the middle of a document.
  explicit PlainWriter(ValueWriter& inner)
      : v_(inner), d_(dynamic_cast<DocumentWriter&>(inner)), a_(dynamic_cast<ArrayWriter&>(inner)) {}

  base::Result<ArrayWriter*> WriteArray() override { return self<ArrayWriter>(v_.WriteArray()); }
  base::Status WriteBinary(std::span<const uint8_t> b) override { return v_.WriteBinary(b); }
  base::Status WriteBinaryWithSubtype(std::span<const uint8_t> b, uint8_t t) override {
    return v_.WriteBinaryWithSubtype(b, t);
  }
  base::Status WriteBoolean(bool b) override { return v_.WriteBoolean(b); }
  base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view code) override {
    // The scope document is written through this wrapper too, and ended with WriteDocumentEnd like
    // any other document.
    return self<DocumentWriter>(v_.WriteCodeWithScope(code));
  }
  base::Status WriteDBPointer(std::string_view ns, const primitive::ObjectID& oid) override {
    return v_.WriteDBPointer(ns, oid);
  }
  base::Status WriteDateTime(int64_t dt) override { return v_.WriteDateTime(dt); }
  base::Status WriteDecimal128(const primitive::Decimal128& d) override { return v_.WriteDecimal128(d); }
  base::Result<DocumentWriter*> WriteDocument() override { return self<DocumentWriter>(v_.WriteDocument()); }
  base::Status WriteDouble(double f) override { return v_.WriteDouble(f); }
  base::Status WriteInt32(int32_t i) override { return v_.WriteInt32(i); }
  base::Status WriteInt64(int64_t i) override { return v_.WriteInt64(i); }
  base::Status WriteJavascript(std::string_view code) override { return v_.WriteJavascript(code); }
  base::Status WriteMaxKey() override { return v_.WriteMaxKey(); }
  base::Status WriteMinKey() override { return v_.WriteMinKey(); }
  base::Status WriteNull() override { return v_.WriteNull(); }
  base::Status WriteObjectID(const primitive::ObjectID& oid) override { return v_.WriteObjectID(oid); }
  base::Status WriteRegex(std::string_view p, std::string_view o) override { return v_.WriteRegex(p, o); }
  base::Status WriteString(std::string_view s) override { return v_.WriteString(s); }
  base::Status WriteSymbol(std::string_view s) override { return v_.WriteSymbol(s); }
  base::Status WriteTimestamp(uint32_t t, uint32_t i) override { return v_.WriteTimestamp(t, i); }
  base::Status WriteUndefined() override { return v_.WriteUndefined(); }
  base::Result<ValueWriter*> WriteDocumentElement(std::string_view key) override {
    return self<ValueWriter>(d_.WriteDocumentElement(key));
  }
  // Closes what WriteDocument opened through v_; this pairs up because d_ and v_ are the same
  // object.
  base::Status WriteDocumentEnd() override { return d_.WriteDocumentEnd(); }
  base::Result<ValueWriter*> WriteArrayElement() override { return self<ValueWriter>(a_.WriteArrayElement()); }
  base::Status WriteArrayEnd() override { return a_.WriteArrayEnd(); }

 private:
  // As in the reader, an error is passed on and a success is answered with this object seen as a
  // T.
  template <typename T, typename R>
  base::Result<T*> self(base::Result<R> r) {
    if (!r.ok()) return r.error();
    return static_cast<T*>(this);
  }
  ValueWriter& v_;
  DocumentWriter& d_;
  ArrayWriter& a_;
};

}  // namespace quarn::bson::bsonrw::testing
