// The record codec's shared part: tags, key resolution, and the encoding and decoding walk over a
// description.
#include <fmt/format.h>

#include <algorithm>

#include "quarn-driver/bson/bsoncodec/codec.h"

namespace quarn::bson::bsoncodec {

using base::Status;

// Folds only ASCII A to Z, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass through unchanged.
std::string lowerKey(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

StructTags parseTags(std::string key, std::string_view tag) {
  const TagForm f = parseTagForm(tag);
  StructTags st;
  st.Skip = f.skip;
  st.OmitEmpty = f.omitEmpty;
  st.MinSize = f.minSize;
  st.Truncate = f.truncate;
  st.Inline = f.inline_;
  // f.name is a view into the tag text, so it is copied here. With an empty name, as in
  // ",omitempty", the default key stands.
  st.Name = f.name.empty() ? std::move(key) : std::string(f.name);
  return st;
}

StructTags DefaultStructTagParser(std::string_view fieldName, std::string_view tag) {
  return parseTags(lowerKey(fieldName), tagValue(tag, false));
}

StructTags JSONFallbackStructTagParser(std::string_view fieldName, std::string_view tag) {
  return parseTags(lowerKey(fieldName), tagValue(tag, true));
}

namespace detail {

base::Error inlineKindError(std::string_view typeName) {
  return base::NewError(
      fmt::format("(struct {}) inline fields must be a struct, a struct pointer, or a map", typeName));
}
base::Error multipleInlineMapsError(std::string_view typeName) {
  return base::NewError(fmt::format("(struct {}) multiple inline maps", typeName));
}
base::Error inlineMapKeyError(std::string_view typeName) {
  return base::NewError(fmt::format("(struct {}) inline map must have a string keys", typeName));
}
// describeField returns this once the inlining depth reaches 32, before it describes the next
// inner record.
Status tooDeepInline(std::string_view typeName) {
  return base::NewError(fmt::format("(struct {}) inline fields nest too deeply", typeName));
}
base::Error cannotDecodeInto(Type t, std::string_view typeName) {
  return base::NewError(fmt::format("cannot decode {} into a {}", bsontype::TypeName(t), typeName));
}

namespace {

// For an inlined field, idx counts within its own inner record, so its place in the outer record
// is the first entry of the path.
int firstIndex(const FieldDescription& f) { return f.inline_.empty() ? f.idx : f.inline_[0]; }

// Declaration order, with the fields of an inlined record in place of the inline field.
bool byIndex(const FieldDescription& a, const FieldDescription& b) {
  const int ia = firstIndex(a);
  const int ib = firstIndex(b);
  // If field 1 inlines a record of two fields, the order is 0, then paths {1,0} and {1,1}, then 2.
  if (ia != ib) return ia < ib;
  const auto& pa = a.inline_;
  const auto& pb = b.inline_;
  for (size_t k = 0; k < pa.size() && k < pb.size(); ++k) {
    if (pa[k] != pb[k]) return pa[k] < pb[k];
  }
  return pa.size() < pb.size();
}

}  // namespace

Status resolveKeys(StructDescription& d, std::vector<FieldDescription> working) {
  // Groups equal keys together with the shallowest first, so each group below is a contiguous run
  // and its first two entries are enough to decide it.
  std::stable_sort(working.begin(), working.end(), [](const FieldDescription& a, const FieldDescription& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.inline_.size() != b.inline_.size()) return a.inline_.size() < b.inline_.size();
    return byIndex(a, b);
  });
  for (size_t i = 0; i < working.size();) {
    size_t j = i + 1;
    while (j < working.size() && working[j].name == working[i].name) ++j;
    if (j - i > 1) {
      // The shallowest field wins only when it is strictly shallower than every other.
      if (working[i].inline_.size() == working[i + 1].inline_.size()) {
        return base::NewError(fmt::format("struct {} has duplicated key {}", d.typeName, working[i].name));
      }
      // Only the first such key is kept, for encodeStruct to report. The name must be copied
      // before the move below empties the entry.
      if (d.dominatedKey.empty()) d.dominatedKey = working[i].name;
    }
    d.fl.push_back(std::move(working[i]));
    i = j;
  }
  // Back from key order to declaration order, which is the order encodeStruct writes. fm stores
  // positions in fl, so it can be filled only after this sort.
  std::sort(d.fl.begin(), d.fl.end(), byIndex);
  d.fm.reserve(d.fl.size());
  for (size_t k = 0; k < d.fl.size(); ++k) d.fm.emplace(d.fl[k].name, k);
  return nullptr;
}

Status encodeStruct(const EncodeContext& ec, bsonrw::ValueWriter& vw, const void* rec, const StructDescription& d) {
  // Checked before the document is opened, so a refused record writes nothing.
  if (ec.errorOnInlineDuplicates && !d.dominatedKey.empty()) {
    return base::NewError(fmt::format("struct {} has duplicated key {}", d.typeName, d.dominatedKey));
  }
  KL_ASSIGN_OR_RETURN(bsonrw::DocumentWriter * dw, vw.WriteDocument());
  for (const FieldDescription& f : d.fl) {
    const void* holder = rec;
    for (const InlineStep& step : f.steps) {
      holder = step.get(holder);
      if (holder == nullptr) break;  // an absent inlined record: its fields are left out
    }
    if (holder == nullptr) continue;
    // holdsNothing is set only for Any fields. An empty one is settled here as left out or null,
    // and never reaches its encode function.
    if (f.ops.holdsNothing != nullptr && f.ops.holdsNothing(holder)) {
      if (f.omitEmpty) continue;
      KL_ASSIGN_OR_RETURN(bsonrw::ValueWriter * ev, dw->WriteDocumentElement(f.name));
      KL_RETURN_IF_ERROR(ev->WriteNull());
      continue;
    }
    if (f.omitEmpty && f.ops.isEmpty(holder, ec.omitZeroStruct)) continue;
    KL_ASSIGN_OR_RETURN(bsonrw::ValueWriter * ev, dw->WriteDocumentElement(f.name));
    if (f.minSize && !ec.MinSize) {
      // The context is copied so that MinSize applies to this field and what it contains, not to
      // the fields after it.
      EncodeContext inner = ec;
      inner.MinSize = true;
      KL_RETURN_IF_ERROR(f.ops.encode(inner, *ev, holder));
    } else {
      KL_RETURN_IF_ERROR(f.ops.encode(ec, *ev, holder));
    }
  }
  // Exactly one side ends the document: this line without an inline map, otherwise mapOps.encode
  // after the map's entries.
  if (d.inlineMap < 0) return dw->WriteDocumentEnd();
  return d.mapOps.encode(ec, *dw, rec, d);
}

Status decodeStruct(const DecodeContext& dc, bsonrw::ValueReader& vr, void* rec, const StructDescription& d,
                    void (*zero)(void* rec)) {
  const Type t = vr.Type();
  if (t == Type::Undefined || t == Type::Null) {
    // The null or undefined must still be consumed so that the reader moves past it; the record is
    // then reset to its default value.
    KL_RETURN_IF_ERROR(t == Type::Null ? vr.ReadNull() : vr.ReadUndefined());
    zero(rec);
    return nullptr;
  }
  // Without zeroStructs, fields whose keys are missing from the document keep the values they had
  // before the call.
  if (dc.zeroStructs) zero(rec);
  KL_ASSIGN_OR_RETURN(bsonrw::DocumentReader * dr, vr.ReadDocument());
  DecodeContext fieldContext = dc;
  // The ancestor belongs to the enclosing value and must not reach the fields. Inline map entries
  // take dc instead, as mapDecodeEntry sets its own ancestor.
  fieldContext.Ancestor = nullptr;
  for (;;) {
    auto next = dr->ReadElement();
    if (!next.ok()) {
      // ErrEOD is the normal end of the document; any other error is passed on as it is.
      if (next.error() == bsonrw::ErrEOD()) return nullptr;
      return next.error();
    }
    const std::string& key = next->key;
    auto it = d.fm.find(key);
    // The exact key goes first, then its lower-case form: "UserID" finds a field keyed "userid",
    // but "USERID" does not find one keyed "userID".
    if (it == d.fm.end()) it = d.fm.find(lowerKey(key));
    if (it == d.fm.end()) {
      if (d.inlineMap < 0) {
        // An unknown key's value has to be skipped, or the next ReadElement would not start at an
        // element.
        KL_RETURN_IF_ERROR(next->value->Skip());
        continue;
      }
      KL_RETURN_IF_ERROR(d.mapOps.decodeEntry(dc, *next->value, key, rec));
      continue;
    }
    const FieldDescription& f = d.fl[it->second];
    void* holder = rec;
    // getMut allocates absent pointers, so an inlined record behind a pointer comes into being
    // only when one of its keys appears in the document.
    for (const InlineStep& step : f.steps) holder = step.getMut(holder);
    Status st;
    if (f.truncate && !dc.Truncate) {
      DecodeContext inner = fieldContext;
      inner.Truncate = true;
      st = f.ops.decode(inner, *next->value, holder);
    } else {
      st = f.ops.decode(fieldContext, *next->value, holder);
    }
    // Adds the key from the description, not the document's spelling. Nested records each add
    // theirs on the way out, which builds the full path.
    if (!st.ok()) return newDecodeError(f.name, st.error());
  }
}

// A function-local static exists from the first call on, so ListRecord can add to it from
// initializers in other source files, whatever order those run in.
std::vector<ListedRecord>& listedRecords() {
  static std::vector<ListedRecord> list;
  return list;
}

}  // namespace detail

const std::vector<detail::ListedRecord>& ListedRecords() { return detail::listedRecords(); }

}  // namespace quarn::bson::bsoncodec
