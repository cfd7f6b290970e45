#pragma once
// Records: C++ structs described once, with each field's declared name and its whole tag text, and the
// record codec that encodes them as documents and decodes documents into them.
//
//   struct CollStats {
//     std::string Ns;
//     int64_t Count = 0;
//     std::optional<int64_t> CappedMax;
//   };
//   QUARN_BSON_RECORD(CollStats,
//                     (Ns, R"(bson:"ns")")
//                     (Count, "")
//                     (CappedMax, R"(bson:"cappedMax,omitempty")"))
//
// The macro goes in the namespace of the record, after its definition; the fields must be public. The tag
// grammar is the `bson:"key,option,..."` form (options omitempty, minsize, truncate, inline; "-" skips the
// field), a tag without any key is taken whole as the bson value, and with JSON tags on a `json` entry
// stands in for a missing `bson` one. Untagged fields take their name in lower case as their key.
//
// Descriptions are made once per record type (and per tag mode) and shared by every task; thread-safe.
#include <algorithm>
#include <array>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/variadic_seq_to_seq.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

// The description of a record: QUARN_BSON_RECORD(Type, (Field, "tag text") (Field, "tag text") ...). The
// build refuses a description whose keys repeat at one depth or whose inline fields are neither records,
// pointers to records nor one map with string keys, in either tag mode.
#define QUARN_BSON_RECORD(Type, FIELDS)                                                             \
  QUARN_BSON_RECORD_UNCHECKED(Type, FIELDS);                                                        \
  static_assert(::quarn::bson::bsoncodec::detail::CheckDescription<Type>() ==                       \
                    ::quarn::bson::bsoncodec::detail::DescriptionFault::None,                       \
                "broken BSON record description of " #Type                                          \
                ": a key repeats at one depth, or an inline field is not a record, a pointer to a " \
                "record or the one map with string keys")

// The same without the build's check: only for tests of the errors the codec reports for such records.
#define QUARN_BSON_RECORD_UNCHECKED(Type, FIELDS)                                                           \
  [[maybe_unused]] inline constexpr auto quarnBSONRecord(const Type*) {                                     \
    return ::quarn::bson::bsoncodec::RecordFields<Type>(                                                    \
        #Type BOOST_PP_SEQ_FOR_EACH(QUARN_BSON_RECORD_FIELD_, Type, BOOST_PP_VARIADIC_SEQ_TO_SEQ(FIELDS))); \
  }                                                                                                         \
  [[maybe_unused]] inline const bool quarnBSONRecordListed_##Type = ::quarn::bson::bsoncodec::ListRecord<Type>()

#define QUARN_BSON_RECORD_FIELD_(r, Type, field)                                              \
  , ::quarn::bson::bsoncodec::Field<Type, decltype(Type::BOOST_PP_TUPLE_ELEM(2, 0, field))> { \
    BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(2, 0, field)), BOOST_PP_TUPLE_ELEM(2, 1, field),   \
                       &Type::BOOST_PP_TUPLE_ELEM(2, 0, field)                                \
  }

namespace quarn::bson::bsoncodec {

template <typename R, typename M>
struct Field {
  std::string_view name;
  std::string_view tag;
  M R::*member;
};

template <typename R, typename... Fs>
struct RecordInfo {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <typename R, typename... Fs>
constexpr RecordInfo<R, Fs...> RecordFields(std::string_view name, Fs... fields) {
  return RecordInfo<R, Fs...>{name, std::tuple<Fs...>(fields...)};
}

template <typename R>
inline constexpr auto kRecord = quarnBSONRecord(static_cast<const R*>(nullptr));

// ---------------------------------------------------------------------------------------------------------
// Tags.

struct StructTags {
  std::string Name;
  bool OmitEmpty = false;
  bool MinSize = false;
  bool Truncate = false;
  bool Inline = false;
  bool Skip = false;
};

// The value of the first `key:"value"` pair of a tag text, or nullopt when the key is absent. The tag
// functions are constexpr so that the build itself checks every description (QUARN_BSON_RECORD).
constexpr std::optional<std::string_view> LookupTag(std::string_view tag, std::string_view key) {
  // The pairs are key:"value" separated by blanks; a value may hold escaped quotes.
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    const size_t nameStart = i;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) ++i;
    if (i == nameStart || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') return std::nullopt;
    const std::string_view name = tag.substr(nameStart, i - nameStart);
    i += 2;
    const size_t valueStart = i;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) return std::nullopt;
    const std::string_view value = tag.substr(valueStart, i - valueStart);
    ++i;
    if (name == key) return value;
  }
  return std::nullopt;
}

// The field's bson tag value: the `bson` entry, else (with JSON tags) the `json` entry, else a tag text
// without any key taken whole.
constexpr std::string_view tagValue(std::string_view tag, bool jsonFallback) {
  if (auto b = LookupTag(tag, "bson")) return *b;
  if (jsonFallback) {
    if (auto j = LookupTag(tag, "json")) return *j;
  }
  if (!tag.empty() && tag.find(':') == std::string_view::npos) return tag;
  return {};
}

// A parsed tag value; an empty name means the default key.
struct TagForm {
  std::string_view name;
  bool skip = false;
  bool omitEmpty = false;
  bool minSize = false;
  bool truncate = false;
  bool inline_ = false;
};

constexpr TagForm parseTagForm(std::string_view tag) {
  TagForm f;
  if (tag == "-") {
    f.skip = true;
    return f;
  }
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t comma = tag.find(',', start);
    const std::string_view part =
        tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (first) f.name = part;
    if (part == "omitempty") f.omitEmpty = true;
    if (part == "minsize") f.minSize = true;
    if (part == "truncate") f.truncate = true;
    if (part == "inline") f.inline_ = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}
// key: the default key; tag: the field's bson tag value.
StructTags parseTags(std::string key, std::string_view tag);
// The field's declared name in lower case.
std::string lowerKey(std::string_view name);
StructTags DefaultStructTagParser(std::string_view fieldName, std::string_view tag);
StructTags JSONFallbackStructTagParser(std::string_view fieldName, std::string_view tag);

// ---------------------------------------------------------------------------------------------------------
// Descriptions.

struct StructDescription;

// What the record codec does with one field, through the record that holds it.
struct FieldOps {
  base::Status (*encode)(const EncodeContext& ec, bsonrw::ValueWriter& vw, const void* rec) = nullptr;
  base::Status (*decode)(const DecodeContext& dc, bsonrw::ValueReader& vr, void* rec) = nullptr;
  bool (*isEmpty)(const void* rec, bool omitZeroStruct) = nullptr;
  // Any fields: whether the value holds nothing (written as null, or left out under omitempty).
  bool (*holdsNothing)(const void* rec) = nullptr;
};

// One step from a record into the record one of its fields inlines (through a pointer when the field is
// one). get gives null for an absent pointer; getMut allocates it.
struct InlineStep {
  const void* (*get)(const void* rec) = nullptr;
  void* (*getMut)(void* rec) = nullptr;
};

struct FieldDescription {
  std::string name;
  std::string_view fieldName;
  int idx = 0;
  bool omitEmpty = false;
  bool minSize = false;
  bool truncate = false;
  std::vector<int> inline_;       // index path from the described record, for fields of inlined records
  std::vector<InlineStep> steps;  // the matching accessors
  FieldOps ops;
};

struct InlineMapOps {
  // Writes the map's entries into the open document and ends it.
  base::Status (*encode)(const EncodeContext& ec, bsonrw::DocumentWriter& dw, const void* rec,
                         const StructDescription& desc) = nullptr;
  base::Status (*decodeEntry)(const DecodeContext& dc, bsonrw::ValueReader& vr, std::string_view key,
                              void* rec) = nullptr;
};

struct StructDescription {
  std::string typeName;
  std::unordered_map<std::string, size_t> fm;  // key → index in fl
  std::vector<FieldDescription> fl;
  int inlineMap = -1;
  InlineMapOps mapOps;
  bool inline_ = false;
  // A key several fields shared, resolved by the shallowest one; refused under ErrorOnInlineDuplicates.
  std::string dominatedKey;
};

namespace detail {

// Sorts the working list and resolves repeated keys (shared by every record type).
base::Status resolveKeys(StructDescription& d, std::vector<FieldDescription> working);
base::Error inlineKindError(std::string_view typeName);
base::Error multipleInlineMapsError(std::string_view typeName);
base::Error inlineMapKeyError(std::string_view typeName);
base::Status tooDeepInline(std::string_view typeName);

template <typename R>
base::Result<const StructDescription*> describeStruct(bool useJSONStructTags, int depth = 0);

template <typename T>
struct IsPointerToRecord : std::false_type {};
template <typename T>
requires(PointerKind<T>&& DescribedRecord<typename PointerTraits<T>::Element>) struct IsPointerToRecord<T>
    : std::true_type {
};

// The record an inline field flattens: the field's own type, or what its pointer points to.
template <typename M>
struct InlineTarget {
  using type = M;
};
template <typename M>
requires(PointerKind<M>) struct InlineTarget<M> {
  using type = typename PointerTraits<M>::Element;
};

template <typename R, size_t I>
struct FieldAccess {
  static constexpr auto kField = std::get<I>(kRecord<R>.fields);
  using M = std::remove_cvref_t<decltype(std::declval<R&>().*(kField.member))>;

  static const M& get(const void* rec) { return static_cast<const R*>(rec)->*(kField.member); }
  static M& getMut(void* rec) { return static_cast<R*>(rec)->*(kField.member); }

  static base::Status encode(const EncodeContext& ec, bsonrw::ValueWriter& vw, const void* rec) {
    return EncodeValue(ec, vw, get(rec));
  }
  static base::Status decode(const DecodeContext& dc, bsonrw::ValueReader& vr, void* rec) {
    return DecodeValue(dc, vr, getMut(rec));
  }
  static bool isEmpty(const void* rec, bool omitZeroStruct) { return IsEmpty(get(rec), omitZeroStruct); }
  static bool holdsNothing(const void* rec) {
    if constexpr (std::is_same_v<M, primitive::Any>) {
      return get(rec).IsEmpty();
    } else {
      return false;
    }
  }
  static FieldOps ops() {
    return FieldOps{&encode, &decode, &isEmpty, std::is_same_v<M, primitive::Any> ? &holdsNothing : nullptr};
  }

  // Inlined records.
  static const void* inlineGet(const void* rec) {
    if constexpr (IsPointerToRecord<M>::value) {
      const M& p = get(rec);
      return p ? static_cast<const void*>(&*p) : nullptr;
    } else {
      return &get(rec);
    }
  }
  static void* inlineGetMut(void* rec) {
    if constexpr (IsPointerToRecord<M>::value) {
      M& p = getMut(rec);
      if (!p) p = PointerTraits<M>::Make();
      return static_cast<void*>(&*p);
    } else {
      return &getMut(rec);
    }
  }

  // Inline maps.
  static base::Status mapEncode(const EncodeContext& ec, bsonrw::DocumentWriter& dw, const void* rec,
                                const StructDescription& desc) {
    if constexpr (MapKind<M>) {
      return mapEncodeValue(ec, dw, get(rec), [&desc](const std::string& key) { return desc.fm.count(key) > 0; });
    } else {
      return dw.WriteDocumentEnd();
    }
  }
  static base::Status mapDecodeEntry(const DecodeContext& dc, bsonrw::ValueReader& vr, std::string_view key,
                                     void* rec) {
    if constexpr (MapKind<M>) {
      DecodeContext inner = dc;
      inner.Ancestor = TypeShapeOf<M>();
      using V = typename M::mapped_type;
      V value{};
      KL_RETURN_IF_ERROR(DecodeValue(inner, vr, value));
      typename M::key_type k{};
      static_cast<std::string&>(k).assign(key);
      getMut(rec).insert_or_assign(std::move(k), std::move(value));
      return nullptr;
    } else {
      return vr.Skip();
    }
  }
};

// ---- the build's check of a description: the key rules of describeStructSlow, evaluated by the compiler.

enum class DescriptionFault { None, DuplicatedKey, InlineKind, MultipleInlineMaps, InlineMapKey };

struct CheckedKey {
  std::string_view text;
  bool lower = false;  // the default key: the field name in lower case
  size_t depth = 0;
};

constexpr char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool sameKey(const CheckedKey& a, const CheckedKey& b) {
  if (a.text.size() != b.text.size()) return false;
  for (size_t i = 0; i < a.text.size(); ++i) {
    if ((a.lower ? lowerChar(a.text[i]) : a.text[i]) != (b.lower ? lowerChar(b.text[i]) : b.text[i])) return false;
  }
  return true;
}

template <typename R, bool Json, size_t I>
constexpr TagForm checkedTag() {
  return parseTagForm(tagValue(std::get<I>(kRecord<R>.fields).tag, Json));
}

template <typename M>
inline constexpr bool kInlinesRecord = DescribedRecord<M> || IsPointerToRecord<M>::value;

template <typename R, bool Json>
constexpr size_t keyCount();

template <typename R, bool Json, size_t I>
constexpr size_t fieldKeyCount() {
  using M = typename FieldAccess<R, I>::M;
  constexpr TagForm f = checkedTag<R, Json, I>();
  if constexpr (f.skip) {
    return 0;
  } else if constexpr (!f.inline_) {
    return 1;
  } else if constexpr (kInlinesRecord<M>) {
    return keyCount<typename InlineTarget<M>::type, Json>();
  } else {
    return 0;
  }
}

template <typename R, bool Json, size_t... I>
constexpr size_t keyCountOf(std::index_sequence<I...>) {
  return (fieldKeyCount<R, Json, I>() + ... + 0);
}

template <typename R, bool Json>
constexpr size_t keyCount() {
  return keyCountOf<R, Json>(std::make_index_sequence<std::tuple_size_v<decltype(kRecord<R>.fields)>>());
}

template <typename R, bool Json>
constexpr std::array<CheckedKey, keyCount<R, Json>()> collectKeys();

template <typename R, bool Json, size_t I, size_t N>
constexpr void collectField(std::array<CheckedKey, N>& out, size_t& n) {
  using M = typename FieldAccess<R, I>::M;
  constexpr TagForm f = checkedTag<R, Json, I>();
  if constexpr (f.skip) {
    return;
  } else if constexpr (!f.inline_) {
    out[n++] = f.name.empty() ? CheckedKey{std::get<I>(kRecord<R>.fields).name, true, 0} : CheckedKey{f.name, false, 0};
  } else if constexpr (kInlinesRecord<M>) {
    for (CheckedKey k : collectKeys<typename InlineTarget<M>::type, Json>()) {
      ++k.depth;
      out[n++] = k;
    }
  }
}

template <typename R, bool Json, size_t... I>
constexpr std::array<CheckedKey, keyCount<R, Json>()> collectKeysOf(std::index_sequence<I...>) {
  std::array<CheckedKey, keyCount<R, Json>()> out{};
  size_t n = 0;
  (collectField<R, Json, I>(out, n), ...);
  return out;
}

template <typename R, bool Json>
constexpr std::array<CheckedKey, keyCount<R, Json>()> collectKeys() {
  return collectKeysOf<R, Json>(std::make_index_sequence<std::tuple_size_v<decltype(kRecord<R>.fields)>>());
}

template <typename R, bool Json, size_t I>
constexpr DescriptionFault inlineFault(int& maps) {
  using M = typename FieldAccess<R, I>::M;
  constexpr TagForm f = checkedTag<R, Json, I>();
  if constexpr (f.skip || !f.inline_ || kInlinesRecord<M>) {
    return DescriptionFault::None;
  } else if constexpr (MapKind<M>) {
    if (++maps > 1) return DescriptionFault::MultipleInlineMaps;
    return std::is_same_v<typename M::key_type, std::string> ? DescriptionFault::None : DescriptionFault::InlineMapKey;
  } else {
    return DescriptionFault::InlineKind;
  }
}

template <typename R, bool Json, size_t... I>
constexpr DescriptionFault checkMode(std::index_sequence<I...>) {
  int maps = 0;
  DescriptionFault fault = DescriptionFault::None;
  ((fault = fault == DescriptionFault::None ? inlineFault<R, Json, I>(maps) : fault), ...);
  if (fault != DescriptionFault::None) return fault;
  // A key may repeat only when one field of it lies strictly shallower than every other.
  const auto keys = collectKeys<R, Json>();
  for (size_t i = 0; i < keys.size(); ++i) {
    size_t shallowest = keys[i].depth;
    size_t atShallowest = 0;
    for (const CheckedKey& k : keys) {
      if (!sameKey(k, keys[i])) continue;
      if (k.depth < shallowest) {
        shallowest = k.depth;
        atShallowest = 0;
      }
      if (k.depth == shallowest) ++atShallowest;
    }
    if (atShallowest > 1) return DescriptionFault::DuplicatedKey;
  }
  return DescriptionFault::None;
}

template <typename R>
constexpr DescriptionFault CheckDescription() {
  constexpr auto seq = std::make_index_sequence<std::tuple_size_v<decltype(kRecord<R>.fields)>>();
  constexpr DescriptionFault plain = checkMode<R, false>(seq);
  if constexpr (plain != DescriptionFault::None) {
    return plain;
  } else {
    return checkMode<R, true>(seq);
  }
}

template <typename R, size_t I>
base::Status describeField(StructDescription& d, std::vector<FieldDescription>& working, bool useJSON, int depth) {
  using Access = FieldAccess<R, I>;
  using M = typename Access::M;
  constexpr auto field = Access::kField;
  StructTags tags =
      useJSON ? JSONFallbackStructTagParser(field.name, field.tag) : DefaultStructTagParser(field.name, field.tag);
  if (tags.Skip) return nullptr;
  FieldDescription fd;
  fd.name = std::move(tags.Name);
  fd.fieldName = field.name;
  fd.idx = static_cast<int>(I);
  fd.omitEmpty = tags.OmitEmpty;
  fd.minSize = tags.MinSize;
  fd.truncate = tags.Truncate;
  fd.ops = Access::ops();
  if (!tags.Inline) {
    working.push_back(std::move(fd));
    return nullptr;
  }
  d.inline_ = true;
  if constexpr (MapKind<M>) {
    if (d.inlineMap >= 0) return multipleInlineMapsError(d.typeName);
    if (!std::is_same_v<typename M::key_type, std::string>) return inlineMapKeyError(d.typeName);
    d.inlineMap = static_cast<int>(I);
    d.mapOps = InlineMapOps{&Access::mapEncode, &Access::mapDecodeEntry};
    return nullptr;
  } else if constexpr (DescribedRecord<M> || IsPointerToRecord<M>::value) {
    using Inner = typename InlineTarget<M>::type;
    if constexpr (DescribedRecord<Inner>) {
      if (depth >= 32) return tooDeepInline(d.typeName);
      KL_ASSIGN_OR_RETURN(const StructDescription* inner, (describeStruct<Inner>(useJSON, depth + 1)));
      const InlineStep step{&Access::inlineGet, &Access::inlineGetMut};
      for (const FieldDescription& f : inner->fl) {
        FieldDescription copy = f;
        copy.inline_.clear();
        copy.inline_.push_back(static_cast<int>(I));
        if (f.inline_.empty()) {
          copy.inline_.push_back(f.idx);
        } else {
          copy.inline_.insert(copy.inline_.end(), f.inline_.begin(), f.inline_.end());
        }
        copy.steps.clear();
        copy.steps.push_back(step);
        copy.steps.insert(copy.steps.end(), f.steps.begin(), f.steps.end());
        working.push_back(std::move(copy));
      }
    }
    return nullptr;
  } else {
    return inlineKindError(d.typeName);
  }
}

template <typename R, size_t... I>
base::Result<StructDescription> describeStructSlow(bool useJSON, int depth, std::index_sequence<I...>) {
  StructDescription d;
  d.typeName = std::string(kRecord<R>.name);
  std::vector<FieldDescription> working;
  working.reserve(sizeof...(I));
  base::Status st;
  // Fields in declaration order; the first failure ends the description.
  (void)((st = describeField<R, I>(d, working, useJSON, depth), st.ok()) && ...);
  if (!st.ok()) return st.error();
  KL_RETURN_IF_ERROR(resolveKeys(d, std::move(working)));
  return d;
}

template <typename R>
base::Result<const StructDescription*> describeStruct(bool useJSONStructTags, int depth) {
  constexpr size_t n = std::tuple_size_v<decltype(kRecord<R>.fields)>;
  // Descriptions depend only on the type and the tag mode: made once each, on first use.
  if (useJSONStructTags) {
    static const base::Result<StructDescription> json =
        describeStructSlow<R>(true, depth, std::make_index_sequence<n>());
    if (!json.ok()) return json.error();
    return &*json;
  }
  static const base::Result<StructDescription> plain =
      describeStructSlow<R>(false, depth, std::make_index_sequence<n>());
  if (!plain.ok()) return plain.error();
  return &*plain;
}

base::Status encodeStruct(const EncodeContext& ec, bsonrw::ValueWriter& vw, const void* rec,
                          const StructDescription& d);
base::Status decodeStruct(const DecodeContext& dc, bsonrw::ValueReader& vr, void* rec, const StructDescription& d,
                          void (*zero)(void* rec));
base::Error cannotDecodeInto(Type t, std::string_view typeName);

template <typename R, size_t... I>
bool allFieldsEmpty(const R& v, std::index_sequence<I...>) {
  return (IsEmpty(v.*(std::get<I>(kRecord<R>.fields).member), true) && ...);
}

template <typename R>
bool isEmptyRecord(const R& v, bool omitZeroStruct) {
  if (!omitZeroStruct) return false;
  if constexpr (DescribedRecord<R>) {
    constexpr size_t n = std::tuple_size_v<decltype(kRecord<R>.fields)>;
    return allFieldsEmpty(v, std::make_index_sequence<n>());
  } else {
    return false;
  }
}

// Every described record linked into the program, so that a test can describe each one.
struct ListedRecord {
  std::string_view name;
  base::Status (*describe)();
};
std::vector<ListedRecord>& listedRecords();

template <typename R>
base::Status describeBothModes() {
  KL_RETURN_IF_ERROR(describeStruct<R>(false).error());
  return describeStruct<R>(true).error();
}

}  // namespace detail

template <typename R>
bool ListRecord() {
  detail::listedRecords().push_back({kRecord<R>.name, &detail::describeBothModes<R>});
  return true;
}

// Every record description linked into this program (registered while the program starts).
const std::vector<detail::ListedRecord>& ListedRecords();

template <DescribedRecord T>
base::Status StructEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const T& v) {
  KL_ASSIGN_OR_RETURN(const StructDescription* d, detail::describeStruct<T>(ec.useJSONStructTags));
  return detail::encodeStruct(ec, vw, &v, *d);
}

template <DescribedRecord T>
base::Status StructDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, T& v) {
  const Type t = vr.Type();
  if (t != Type(0) && t != Type::EmbeddedDocument && t != Type::Null && t != Type::Undefined) {
    return detail::cannotDecodeInto(t, kRecord<T>.name);
  }
  KL_ASSIGN_OR_RETURN(const StructDescription* d, detail::describeStruct<T>(dc.useJSONStructTags));
  return detail::decodeStruct(dc, vr, &v, *d, [](void* rec) { *static_cast<T*>(rec) = T{}; });
}

namespace detail {
template <DescribedRecord T>
struct TypeNameOf<T> {
  static std::string get() { return std::string(kRecord<T>.name); }
};
}  // namespace detail

}  // namespace quarn::bson::bsoncodec
