#pragma once
// Byte sources for the Extended JSON tests: chunked delivery, failures, and a source that never delivers.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/io.h"
#include "quarn-driver/bson/bsonrw/extjson_reader.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"

namespace quarn::bson::bsonrw::testutil {

// Delivers at most `chunk` bytes per read. With eofWithData the last bytes come with the end-of-input error,
// otherwise the error comes alone on the following read.
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk, bool eofWithData = true)
      : data_(data), chunk_(chunk), eofWithData_(eofWithData) {}
  base::IOResult Read(std::span<uint8_t> p) override {
    char* buf = reinterpret_cast<char*>(p.data());
    size_t len = p.size();
    ++reads_;
    size_t n = std::min({len, chunk_, data_.size()});
    if (n > 0) std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    if (data_.empty() && (n == 0 || eofWithData_)) return {n, base::ErrEOF()};
    return {n, nullptr};
  }
  int reads() const { return reads_; }

 private:
  std::string_view data_;
  size_t chunk_;
  bool eofWithData_;
  int reads_ = 0;
};

// Delivers its data in one read, then fails with err on every read.
class FailingReader final : public base::Reader {
 public:
  FailingReader(std::string_view data, base::Error err) : data_(data), err_(std::move(err)) {}
  base::IOResult Read(std::span<uint8_t> p) override {
    char* buf = reinterpret_cast<char*>(p.data());
    size_t len = p.size();
    ++reads_;
    size_t n = std::min(len, data_.size());
    if (n == 0) return {0, err_};
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return {n, nullptr};
  }
  int reads() const { return reads_; }

 private:
  std::string_view data_;
  base::Error err_;
  int reads_ = 0;
};

// Answers every read with neither bytes nor an error.
class SilentReader final : public base::Reader {
 public:
  base::IOResult Read(std::span<uint8_t>) override { return {0, nullptr}; }
};

// Copies the value a reader is positioned on into a writer positioned where it goes.
inline base::Status copyValue(ValueReader* vr, ValueWriter* vw);

inline base::Status copyDocumentContents(DocumentReader* dr, DocumentWriter* dw) {
  for (;;) {
    base::Result<DocumentReader::Element> el = dr->ReadElement();
    if (!el.ok()) {
      if (base::Is(el.error(), ErrEOD())) break;
      return el.error();
    }
    KL_ASSIGN_OR_RETURN(ValueWriter * evw, dw->WriteDocumentElement(el->key));
    KL_RETURN_IF_ERROR(copyValue(el->value, evw));
  }
  return dw->WriteDocumentEnd();
}

inline base::Status copyValue(ValueReader* vr, ValueWriter* vw) {
  using bsontype::Type;
  auto bytes = [](const std::vector<uint8_t>& b) { return std::span<const uint8_t>(b.data(), b.size()); };
  switch (vr->Type()) {
    case Type::Double: {
      KL_ASSIGN_OR_RETURN(double v, vr->ReadDouble());
      return vw->WriteDouble(v);
    }
    case Type::String: {
      KL_ASSIGN_OR_RETURN(std::string v, vr->ReadString());
      return vw->WriteString(v);
    }
    case Type::EmbeddedDocument: {
      KL_ASSIGN_OR_RETURN(DocumentReader * dr, vr->ReadDocument());
      KL_ASSIGN_OR_RETURN(DocumentWriter * dw, vw->WriteDocument());
      return copyDocumentContents(dr, dw);
    }
    case Type::Array: {
      KL_ASSIGN_OR_RETURN(ArrayReader * ar, vr->ReadArray());
      KL_ASSIGN_OR_RETURN(ArrayWriter * aw, vw->WriteArray());
      for (;;) {
        base::Result<ValueReader*> v = ar->ReadValue();
        if (!v.ok()) {
          if (base::Is(v.error(), ErrEOA())) break;
          return v.error();
        }
        KL_ASSIGN_OR_RETURN(ValueWriter * evw, aw->WriteArrayElement());
        KL_RETURN_IF_ERROR(copyValue(*v, evw));
      }
      return aw->WriteArrayEnd();
    }
    case Type::Binary: {
      KL_ASSIGN_OR_RETURN(BinaryData v, vr->ReadBinary());
      return vw->WriteBinaryWithSubtype(bytes(v.data), v.subtype);
    }
    case Type::Undefined:
      KL_RETURN_IF_ERROR(vr->ReadUndefined());
      return vw->WriteUndefined();
    case Type::ObjectID: {
      KL_ASSIGN_OR_RETURN(primitive::ObjectID v, vr->ReadObjectID());
      return vw->WriteObjectID(v);
    }
    case Type::Boolean: {
      KL_ASSIGN_OR_RETURN(bool v, vr->ReadBoolean());
      return vw->WriteBoolean(v);
    }
    case Type::DateTime: {
      KL_ASSIGN_OR_RETURN(int64_t v, vr->ReadDateTime());
      return vw->WriteDateTime(v);
    }
    case Type::Null:
      KL_RETURN_IF_ERROR(vr->ReadNull());
      return vw->WriteNull();
    case Type::Regex: {
      KL_ASSIGN_OR_RETURN(RegexData v, vr->ReadRegex());
      return vw->WriteRegex(v.pattern, v.options);
    }
    case Type::DBPointer: {
      KL_ASSIGN_OR_RETURN(DBPointerData v, vr->ReadDBPointer());
      return vw->WriteDBPointer(v.ns, v.oid);
    }
    case Type::JavaScript: {
      KL_ASSIGN_OR_RETURN(std::string v, vr->ReadJavascript());
      return vw->WriteJavascript(v);
    }
    case Type::Symbol: {
      KL_ASSIGN_OR_RETURN(std::string v, vr->ReadSymbol());
      return vw->WriteSymbol(v);
    }
    case Type::CodeWithScope: {
      KL_ASSIGN_OR_RETURN(CodeWithScopeData v, vr->ReadCodeWithScope());
      KL_ASSIGN_OR_RETURN(DocumentWriter * dw, vw->WriteCodeWithScope(v.code));
      return copyDocumentContents(v.scope, dw);
    }
    case Type::Int32: {
      KL_ASSIGN_OR_RETURN(int32_t v, vr->ReadInt32());
      return vw->WriteInt32(v);
    }
    case Type::Timestamp: {
      KL_ASSIGN_OR_RETURN(TimestampData v, vr->ReadTimestamp());
      return vw->WriteTimestamp(v.t, v.i);
    }
    case Type::Int64: {
      KL_ASSIGN_OR_RETURN(int64_t v, vr->ReadInt64());
      return vw->WriteInt64(v);
    }
    case Type::Decimal128: {
      KL_ASSIGN_OR_RETURN(primitive::Decimal128 v, vr->ReadDecimal128());
      return vw->WriteDecimal128(v);
    }
    case Type::MinKey:
      KL_RETURN_IF_ERROR(vr->ReadMinKey());
      return vw->WriteMinKey();
    case Type::MaxKey:
      KL_RETURN_IF_ERROR(vr->ReadMaxKey());
      return vw->WriteMaxKey();
    default:
      return base::NewError("cannot copy a value of type " + bsontype::String(vr->Type()));
  }
}

// Copies a whole top-level document.
inline base::Status copyDocument(ValueReader* vr, ValueWriter* vw) {
  KL_ASSIGN_OR_RETURN(DocumentReader * dr, vr->ReadDocument());
  KL_ASSIGN_OR_RETURN(DocumentWriter * dw, vw->WriteDocument());
  return copyDocumentContents(dr, dw);
}

}  // namespace quarn::bson::bsonrw::testutil
