// Walks every value of arbitrary bytes with the binary reader (typed reads, Skip and raw value bytes), and
// copies what reads cleanly through the Copier into a binary writer. Whatever the bytes, nothing may read
// outside them; and a document the reader accepts must copy, and its copy must copy to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn-driver/bson/bsonrw/bson_reader_internal.h"
#include "quarn-driver/bson/bsonrw/bson_writer_internal.h"
#include "quarn-driver/bson/bsonrw/copier.h"

namespace bsonrw = quarn::bson::bsonrw;
using quarn::bson::bsontype::Type;

namespace {

enum class How { Typed, Skip, Bytes };

bool walkValue(bsonrw::ValueReader& r, How how);

bool walkDocument(bsonrw::DocumentReader& d, How how) {
  for (;;) {
    auto e = d.ReadElement();
    if (!e.ok()) return base::Is(e.error(), bsonrw::ErrEOD());
    if (!walkValue(*e->value, how)) return false;
  }
}

bool walkValue(bsonrw::ValueReader& r, How how) {
  if (how == How::Skip) return r.Skip().ok();
  if (how == How::Bytes) {
    std::vector<uint8_t> dst;
    auto& br = dynamic_cast<bsonrw::BytesReader&>(r);
    return br.ReadValueBytes(dst).ok();
  }
  switch (r.Type()) {
    case Type::Double:
      return r.ReadDouble().ok();
    case Type::String:
      return r.ReadString().ok();
    case Type::EmbeddedDocument: {
      auto d = r.ReadDocument();
      return d.ok() && walkDocument(**d, how);
    }
    case Type::Array: {
      auto a = r.ReadArray();
      if (!a.ok()) return false;
      for (;;) {
        auto v = (*a)->ReadValue();
        if (!v.ok()) return base::Is(v.error(), bsonrw::ErrEOA());
        if (!walkValue(**v, how)) return false;
      }
    }
    case Type::Binary:
      return r.ReadBinary().ok();
    case Type::Undefined:
      return r.ReadUndefined().ok();
    case Type::ObjectID:
      return r.ReadObjectID().ok();
    case Type::Boolean:
      return r.ReadBoolean().ok();
    case Type::DateTime:
      return r.ReadDateTime().ok();
    case Type::Null:
      return r.ReadNull().ok();
    case Type::Regex:
      return r.ReadRegex().ok();
    case Type::DBPointer:
      return r.ReadDBPointer().ok();
    case Type::JavaScript:
      return r.ReadJavascript().ok();
    case Type::Symbol:
      return r.ReadSymbol().ok();
    case Type::CodeWithScope: {
      auto c = r.ReadCodeWithScope();
      return c.ok() && walkDocument(*c->scope, how);
    }
    case Type::Int32:
      return r.ReadInt32().ok();
    case Type::Timestamp:
      return r.ReadTimestamp().ok();
    case Type::Int64:
      return r.ReadInt64().ok();
    case Type::Decimal128:
      return r.ReadDecimal128().ok();
    case Type::MinKey:
      return r.ReadMinKey().ok();
    case Type::MaxKey:
      return r.ReadMaxKey().ok();
  }
  return r.Skip().ok();  // fails for types outside BSON
}

bool walkTopDocument(std::span<const uint8_t> data, How how) {
  auto vr = bsonrw::NewBSONDocumentReader(data);
  auto d = vr->ReadDocument();
  return d.ok() && walkDocument(**d, how);
}

// Copies the document in `data` through the reader and writer interfaces (never the raw-bytes fast path).
bool copyThroughInterfaces(std::span<const uint8_t> data, std::vector<uint8_t>* out) {
  bsonrw::valueWriter vw;
  vw.reset({});
  auto vr = bsonrw::NewBSONDocumentReader(data);
  bool ok = bsonrw::Copier().CopyDocument(vw, *vr).ok();
  *out = std::move(vw.buf());
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const bool typed = walkTopDocument(in, How::Typed);
  walkTopDocument(in, How::Skip);
  walkTopDocument(in, How::Bytes);

  // The same bytes as one bare value of the type named by the first byte.
  if (!in.empty()) {
    auto t = static_cast<Type>(in[0]);
    for (How how : {How::Typed, How::Skip, How::Bytes}) {
      auto vr = bsonrw::NewBSONValueReader(t, in.subspan(1));
      walkValue(*vr, how);
    }
  }

  // The raw-bytes walk of the Copier into a binary writer (its per-value slow
  // path is exercised by the tests).
  {
    bsonrw::valueWriter vw;
    vw.reset({});
    (void)bsonrw::Copier().CopyDocumentFromBytes(vw, in);
  }

  std::vector<uint8_t> first;
  const bool copied = copyThroughInterfaces(in, &first);
  if (typed && !copied) __builtin_trap();  // the reader accepted every value, the copy must not fail
  if (copied) {
    std::vector<uint8_t> second;
    if (!copyThroughInterfaces(first, &second) || second != first) __builtin_trap();
  }
  return 0;
}
