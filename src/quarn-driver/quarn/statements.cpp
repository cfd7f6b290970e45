/*
 * Turns caller values into the BSON that write, count and aggregate commands carry. An absent
 * value is refused, the rest is encoded with the given context, and updates and pipelines are
 * checked for shape before use. createUpdateDoc() and createDeleteDoc() each build one statement
 * from these parts, taking hints through orderedValue(). The functions share no state, and a
 * caller gets either a complete buffer or an error, not a partial statement.
 */
#include "quarn-driver/quarn/statements.h"

#include <cstring>

#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/quarn/error_mapping.h"

namespace quarn {

namespace {
// The first key of a document; none for an empty one.
base::Result<std::optional<std::string>> firstKey(bsoncore::Document doc) {
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, doc.Elements());
  if (elems.empty()) return std::optional<std::string>();
  KL_ASSIGN_OR_RETURN(std::string key, elems.front().KeyErr());
  return std::optional<std::string>(std::move(key));
}

bsoncore::Document viewOf(const bsoncore::Buffer& b) {
  return bsoncore::Document(bsoncore::ByteView(b.data(), b.size()));
}

void appendOwnedValue(bsoncore::Buffer& dst, std::string_view key, const driver::OwnedValue& v) {
  bsoncore::AppendValueElement(dst, key, v.View());
}
}  // namespace

// Each view points into its buffer in docs, so docs must outlive the result and stay unchanged.
std::vector<bsoncore::Document> documentViews(const std::vector<bsoncore::Buffer>& docs) {
  std::vector<bsoncore::Document> out;
  out.reserve(docs.size());
  for (const bsoncore::Buffer& d : docs) out.emplace_back(bsoncore::ByteView(d.data(), d.size()));
  return out;
}

bsoncore::Buffer collationBytes(const options::Collation& c) {
  const bsoncore::OwnedDocument doc = c.ToDocument();
  return bsoncore::Buffer(doc.bytes().begin(), doc.bytes().end());
}

base::Result<bsoncore::Buffer> marshalDocument(const Encodable& v, const bson::EncodeContext& ec) {
  if (v.absent()) return ErrNilDocument();
  return v.Document(ec);
}

base::Result<driver::OwnedValue> marshalSingleValue(const Encodable& v, const bson::EncodeContext& ec) {
  if (v.absent()) return ErrNilValue();
  return v.Value(ec);
}

// Returns the _id the document has, or puts a new one in front and returns that. doc is replaced
// only once the new document is complete, so an error leaves it as it was.
base::Result<driver::OwnedValue> ensureID(bsoncore::Buffer& doc) {
  bsoncore::Document view = viewOf(doc);
  base::Result<bsoncore::Value> id = view.LookupErr("_id");
  if (id.ok()) return driver::OwnedValue::Of(*id);
  // The smallest BSON document is 5 bytes, a 4-byte length and a closing zero; the copy below
  // relies on both being there.
  if (doc.size() < 5) return base::NewError("document is too short to hold an _id");
  bson::primitive::ObjectID oid = bson::primitive::NewObjectID();
  bsoncore::Buffer out;
  // The new element takes 17 bytes: 1 for the type, 4 for "_id" with its zero, 12 for the
  // ObjectID. An empty 5-byte document grows to 22.
  out.reserve(doc.size() + 17);
  int32_t start = bsoncore::AppendDocumentStart(out);
  bsoncore::AppendObjectIDElement(out, "_id", oid);
  // Only the old elements are copied. The old length and closing zero are left out because
  // AppendDocumentEnd() completes the new document with its own.
  out.insert(out.end(), doc.begin() + 4, doc.end() - 1);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(out, start));
  doc = std::move(out);
  driver::OwnedValue v;
  v.Type = bsoncore::Type::ObjectID;
  v.Data.assign(oid.bytes.begin(), oid.bytes.end());
  return v;
}

// An empty document fails here but passes ensureNoDollarKey(), since a replacement may be empty.
// Both look at the first key alone.
base::Status ensureDollarKey(bsoncore::Document doc) {
  KL_ASSIGN_OR_RETURN(std::optional<std::string> key, firstKey(doc));
  if (!key) return base::NewError("update document must have at least one element");
  if (key->empty() || (*key)[0] != '$') return base::NewError("update document must contain key beginning with '$'");
  return nullptr;
}

base::Status ensureNoDollarKey(bsoncore::Document doc) {
  KL_ASSIGN_OR_RETURN(std::optional<std::string> key, firstKey(doc));
  if (key && !key->empty() && (*key)[0] == '$') {
    return base::NewError("replacement document cannot contain keys beginning with '$'");
  }
  return nullptr;
}

base::Result<encodedPipeline> marshalAggregatePipeline(const Encodable& pipeline, const bson::EncodeContext& ec) {
  if (pipeline.absent()) {
    return base::NewError("can only marshal slices and arrays into aggregation pipelines, but got invalid");
  }
  KL_ASSIGN_OR_RETURN(driver::OwnedValue v, pipeline.Value(ec));
  // BSON encodes an empty document and an empty array alike, as the length 5 and a closing zero,
  // so the empty case can be returned as an array.
  if (v.Type == bsoncore::Type::EmbeddedDocument) {
    // An empty document reads as an empty pipeline; a non-empty one is a single stage given by mistake.
    if (v.Data.size() <= 5) return encodedPipeline{bsoncore::Buffer{5, 0, 0, 0, 0}, false};
    return base::NewError(
        "document is not an allowed pipeline type as it represents a single document. Use bson.A or "
        "quarn.Pipeline instead");
  }
  if (v.Type != bsoncore::Type::Array) {
    return base::NewError("can only marshal slices and arrays into aggregation pipelines, but got " +
                          bson::bsontype::String(v.Type));
  }
  encodedPipeline out;
  // The bytes move into out before they are parsed, because the stages are read from out.array.
  out.array = std::move(v.Data);
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Value> stages,
                      bsoncore::Array(bsoncore::ByteView(out.array.data(), out.array.size())).Values());
  // Only the last stage is examined, as $out and $merge must end a pipeline: [{$match: {}}, {$out:
  // "c"}] sets the flag. A last stage that is not a document is not refused here.
  if (!stages.empty()) {
    if (std::optional<bsoncore::Document> last = stages.back().DocumentOK()) {
      KL_ASSIGN_OR_RETURN(std::optional<std::string> key, firstKey(*last));
      out.hasOutputStage = key && (*key == "$out" || *key == "$merge");
    }
  }
  return out;
}

// dollarKeys is true for an update and false for a replacement. It applies to each pipeline stage
// as well, so [{$set: {a: 1}}] passes as an update and is refused as a replacement. An empty array
// has no stage to fail and passes.
base::Result<driver::OwnedValue> marshalUpdateValue(const Encodable& update, const bson::EncodeContext& ec,
                                                    bool dollarKeys) {
  if (update.absent()) return ErrNilDocument();
  KL_ASSIGN_OR_RETURN(driver::OwnedValue v, update.Value(ec));
  const auto check = [dollarKeys](bsoncore::Document d) {
    return dollarKeys ? ensureDollarKey(d) : ensureNoDollarKey(d);
  };
  if (v.Type == bsoncore::Type::EmbeddedDocument) {
    KL_RETURN_IF_ERROR(check(bsoncore::Document(bsoncore::ByteView(v.Data.data(), v.Data.size()))));
    return v;
  }
  if (v.Type == bsoncore::Type::Array) {
    KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Value> stages,
                        bsoncore::Array(bsoncore::ByteView(v.Data.data(), v.Data.size())).Values());
    for (const bsoncore::Value& s : stages) {
      std::optional<bsoncore::Document> d = s.DocumentOK();
      if (!d)
        return base::NewError("update pipeline stage is type " + bson::bsontype::String(s.Type) + ", not a document");
      KL_RETURN_IF_ERROR(check(*d));
    }
    return v;
  }
  return base::NewError("ValueMarshaler returned a " + bson::bsontype::String(v.Type) +
                        ", but was expecting array or embedded document");
}

base::Result<bsoncore::Buffer> countDocumentsAggregatePipeline(const Encodable& filter, const bson::EncodeContext& ec,
                                                               const options::CountOptions* opts) {
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer f, marshalDocument(filter, ec));
  bsoncore::Buffer arr;
  int32_t start = bsoncore::AppendArrayStart(arr);
  // BSON array elements are keyed "0", "1" and so on without gaps. With a limit but no skip,
  // $match is "0", $limit "1" and $group "2".
  int key = 0;
  const auto stage = [&](std::string_view name, auto&& fill) {
    int32_t s = bsoncore::AppendDocumentElementStart(arr, std::to_string(key++));
    fill(name);
    bsoncore::CloseDocument(arr, s);
  };
  stage("$match",
        [&](std::string_view n) { bsoncore::AppendDocumentElement(arr, n, bsoncore::ByteView(f.data(), f.size())); });
  // $skip must precede $limit. With 10 matches, a skip of 3 and a limit of 5, this counts 5; the
  // other way round it would count 2.
  if (opts != nullptr && opts->Skip)
    stage("$skip", [&](std::string_view n) { bsoncore::AppendInt64Element(arr, n, *opts->Skip); });
  if (opts != nullptr && opts->Limit)
    stage("$limit", [&](std::string_view n) { bsoncore::AppendInt64Element(arr, n, *opts->Limit); });
  // The constant _id puts all documents into one group, and n adds 1 for each. When no document
  // gets this far, $group yields no result at all rather than an n of 0.
  stage("$group", [&](std::string_view n) {
    int32_t g = bsoncore::AppendDocumentElementStart(arr, n);
    bsoncore::AppendInt32Element(arr, "_id", 1);
    int32_t sum = bsoncore::AppendDocumentElementStart(arr, "n");
    bsoncore::AppendInt32Element(arr, "$sum", 1);
    bsoncore::CloseDocument(arr, sum);
    bsoncore::CloseDocument(arr, g);
  });
  KL_RETURN_IF_ERROR(bsoncore::AppendArrayEnd(arr, start));
  return arr;
}

// An unordered map has no fixed key order, and order matters: a hint of {a: 1, b: 1} names another
// index than {b: 1, a: 1}. param names the argument in the error.
base::Result<driver::OwnedValue> orderedValue(const Encodable& v, const bson::EncodeContext& ec, const char* param) {
  if (v.isUnorderedMap()) return base::MakeError<ErrMapForOrderedArgument>(param);
  return marshalSingleValue(v, ec);
}

base::Result<bsoncore::Buffer> orderedDocument(const Encodable& v, const bson::EncodeContext& ec, const char* param) {
  if (v.isUnorderedMap()) return base::MakeError<ErrMapForOrderedArgument>(param);
  return marshalDocument(v, ec);
}

base::Result<bsoncore::Buffer> createDeleteDoc(const Encodable& filter, const options::Collation* collation,
                                               const bson::primitive::Any& hint, bool deleteOne,
                                               const bson::EncodeContext& ec) {
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer f, marshalDocument(filter, ec));
  bsoncore::Buffer doc;
  int32_t start = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendDocumentElement(doc, "q", bsoncore::ByteView(f.data(), f.size()));
  // A limit of 1 deletes one match, 0 deletes all of them.
  bsoncore::AppendInt32Element(doc, "limit", deleteOne ? 1 : 0);
  if (collation != nullptr) {
    bsoncore::OwnedDocument c = collation->ToDocument();
    bsoncore::AppendDocumentElement(doc, "collation", c.bytes());
  }
  if (!hint.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(driver::OwnedValue h, orderedValue(encodableOf(hint), ec, "hint"));
    appendOwnedValue(doc, "hint", h);
  }
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, start));
  return doc;
}

base::Result<bsoncore::Buffer> createUpdateDoc(const bsoncore::Buffer& filter, const Encodable& update,
                                               const bson::primitive::Any& hint,
                                               const options::ArrayFilters* arrayFilters,
                                               const options::Collation* collation, std::optional<bool> upsert,
                                               bool multi, bool dollarKeys, const bson::EncodeContext& ec) {
  bsoncore::Buffer doc;
  int32_t start = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendDocumentElement(doc, "q", bsoncore::ByteView(filter.data(), filter.size()));
  KL_ASSIGN_OR_RETURN(driver::OwnedValue u, marshalUpdateValue(update, ec, dollarKeys));
  appendOwnedValue(doc, "u", u);
  if (multi) bsoncore::AppendBooleanElement(doc, "multi", true);
  if (arrayFilters != nullptr) {
    // The context is copied so that the filters' own registry applies to them alone; the hint
    // below still encodes with ec.
    bson::EncodeContext afec = ec;
    if (arrayFilters->Registry) afec.Registry = arrayFilters->Registry.get();
    KL_ASSIGN_OR_RETURN(bson::MarshaledValue arr, bson::MarshalValueAppendWithContext(afec, {}, arrayFilters->Filters));
    bsoncore::AppendArrayElement(doc, "arrayFilters", bsoncore::ByteView(arr.data.data(), arr.data.size()));
  }
  if (collation != nullptr) {
    bsoncore::OwnedDocument c = collation->ToDocument();
    bsoncore::AppendDocumentElement(doc, "collation", c.bytes());
  }
  // Unlike multi, which is left out when false, upsert is sent whenever it is set, false included.
  if (upsert) bsoncore::AppendBooleanElement(doc, "upsert", *upsert);
  if (!hint.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(driver::OwnedValue h, orderedValue(encodableOf(hint), ec, "hint"));
    appendOwnedValue(doc, "hint", h);
  }
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, start));
  return doc;
}

}  // namespace quarn
