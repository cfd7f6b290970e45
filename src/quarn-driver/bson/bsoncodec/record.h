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
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/seq/variadic_seq_to_seq.hpp>
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

// The description of a record: QUARN_BSON_RECORD(Type, (Field, "tag text") (Field, "tag text") ...).
#define QUARN_BSON_RECORD(Type, FIELDS)                                                              \
  [[maybe_unused]] inline constexpr auto quarnBSONRecord(const Type*) {                              \
    return ::quarn::bson::bsoncodec::RecordFields<Type>(                                             \
        #Type BOOST_PP_SEQ_FOR_EACH(QUARN_BSON_RECORD_FIELD_, Type, BOOST_PP_VARIADIC_SEQ_TO_SEQ(FIELDS))); \
  }                                                                                                  \
  [[maybe_unused]] inline const bool quarnBSONRecordListed_##Type =                                  \
      ::quarn::bson::bsoncodec::ListRecord<Type>()

#define QUARN_BSON_RECORD_FIELD_(r, Type, field)                                      \
  , ::quarn::bson::bsoncodec::Field<Type, decltype(Type::BOOST_PP_TUPLE_ELEM(2, 0, field))>{ \
        BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(2, 0, field)), BOOST_PP_TUPLE_ELEM(2, 1, field), \
        &Type::BOOST_PP_TUPLE_ELEM(2, 0, field)}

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

// The value of the first `key:"value"` pair of a tag text, or nullopt when the key is absent.
std::optional<std::string_view> LookupTag(std::string_view tag, std::string_view key);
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
  requires(PointerKind<T> && DescribedRecord<typename PointerTraits<T>::Element>)
struct IsPointerToRecord<T> : std::true_type {};

// The record an inline field flattens: the field's own type, or what its pointer points to.
template <typename M>
struct InlineTarget {
  using type = M;
};
template <typename M>
  requires(PointerKind<M>)
struct InlineTarget<M> {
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

template <typename R, size_t I>
base::Status describeField(StructDescription& d, std::vector<FieldDescription>& working, bool useJSON, int depth) {
  using Access = FieldAccess<R, I>;
  using M = typename Access::M;
  constexpr auto field = Access::kField;
  StructTags tags = useJSON ? JSONFallbackStructTagParser(field.name, field.tag)
                            : DefaultStructTagParser(field.name, field.tag);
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
    static const base::Result<StructDescription> json = describeStructSlow<R>(true, depth, std::make_index_sequence<n>());
    if (!json.ok()) return json.error();
    return &*json;
  }
  static const base::Result<StructDescription> plain = describeStructSlow<R>(false, depth, std::make_index_sequence<n>());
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
