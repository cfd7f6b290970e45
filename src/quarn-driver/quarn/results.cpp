/*
 * Decodes server documents into the result records. UpdateResult walks the elements itself,
 * because its counts may arrive in either integer width and its upserted id sits inside an array.
 * The index and collection specifications are read through shadow structs, whose tags carry the
 * server's key names, and then moved over field by field. A decoding error there leaves the target
 * as it was, while UpdateResult may already be partly filled.
 */
#include "quarn-driver/quarn/results.h"

#include <fmt/format.h>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn {

namespace {

// The shapes the server's documents are read into before the fields are copied.
struct upsertedEntry {
  bson::primitive::Any ID;
};
QUARN_BSON_RECORD(upsertedEntry, (ID, R"(bson:"_id")"));

struct indexShadow {
  std::string Name;
  std::string Namespace;
  bson::Raw KeysDocument;
  // An entry without "v" gives 0, whereas the optional fields below stay empty when their key is
  // absent.
  int32_t Version = 0;
  std::optional<int32_t> ExpireAfterSeconds;
  std::optional<bool> Sparse;
  std::optional<bool> Unique;
  std::optional<bool> Clustered;
};
QUARN_BSON_RECORD(indexShadow,
                  (Name, R"(bson:"name")")(Namespace, R"(bson:"ns")")(KeysDocument, R"(bson:"key")")(
                      Version, R"(bson:"v")")(ExpireAfterSeconds, R"(bson:"expireAfterSeconds")")(
                      Sparse, R"(bson:"sparse")")(Unique, R"(bson:"unique")")(Clustered, R"(bson:"clustered")"));

struct collectionInfo {
  bool ReadOnly = false;
  std::optional<bson::primitive::Binary> UUID;
};
QUARN_BSON_RECORD(collectionInfo, (ReadOnly, R"(bson:"readOnly")")(UUID, R"(bson:"uuid")"));

struct collectionShadow {
  std::string Name;
  std::string Type;
  // Optional so that a missing "info" can be told from one that says readOnly is false.
  std::optional<collectionInfo> Info;
  bson::Raw Options;
  std::optional<IndexSpecification> IDIndex;
};
QUARN_BSON_RECORD(collectionShadow, (Name, R"(bson:"name")")(Type, R"(bson:"type")")(Info, R"(bson:"info")")(
                                        Options, R"(bson:"options")")(IDIndex, R"(bson:"idIndex")"));

// "n" and "nModified" accept either integer width.
base::Status readCount(const bsoncore::Value& v, std::string_view key, int64_t& out) {
  // An int32 is widened to 64 bits. Other types, a double included, are an error and leave out
  // untouched.
  if (auto i = v.Int32OK()) {
    out = *i;
  } else if (auto l = v.Int64OK()) {
    out = *l;
  } else {
    return base::NewError(fmt::format("Received invalid type for {}, should be Int32 or Int64, received {}", key,
                                      bson::bsontype::String(v.Type)));
  }
  return nullptr;
}

}  // namespace

// For {n: 1, nModified: 0, upserted: [{index: 0, _id: 7}]} this sets MatchedCount to 1,
// ModifiedCount to 0 and UpsertedID to 7. Elements are applied as they are met, so with n: 2
// followed by a text nModified the call fails with MatchedCount already 2.
base::Status UpdateResult::UnmarshalBSON(std::span<const uint8_t> data) {
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Element> elems, bsoncore::Document(data).Elements());
  for (const bsoncore::Element& e : elems) {
    KL_ASSIGN_OR_RETURN(std::string key, e.KeyErr());
    KL_ASSIGN_OR_RETURN(bsoncore::Value v, e.ValueErr());
    if (key == "n") {
      KL_RETURN_IF_ERROR(readCount(v, key, MatchedCount));
    } else if (key == "nModified") {
      KL_RETURN_IF_ERROR(readCount(v, key, ModifiedCount));
    } else if (key == "upserted") {
      std::optional<bsoncore::Array> arr = v.ArrayOK();
      if (!arr) {
        return base::NewError(fmt::format("Received invalid type for upserted, should be Array, received {}",
                                          bson::bsontype::String(v.Type)));
      }
      base::Result<bsoncore::Value> first = arr->IndexErr(0);
      // An empty array means nothing was upserted, so it is passed over without an error; a first
      // entry that is not a document is passed over too.
      if (!first.ok()) continue;
      std::optional<bsoncore::Document> doc = first->DocumentOK();
      if (!doc) continue;
      upsertedEntry entry;
      KL_RETURN_IF_ERROR(bson::Unmarshal(doc->bytes(), entry));
      UpsertedID = std::move(entry.ID);
    }
  }
  return nullptr;
}

base::Status IndexSpecification::UnmarshalBSON(std::span<const uint8_t> data) {
  indexShadow s;
  KL_RETURN_IF_ERROR(bson::Unmarshal(data, s));
  // From here on nothing can fail, and each field is overwritten: decoding into a used record
  // clears Sparse when the new entry has no "sparse".
  Name = std::move(s.Name);
  Namespace = std::move(s.Namespace);
  KeysDocument = std::move(s.KeysDocument);
  Version = s.Version;
  ExpireAfterSeconds = s.ExpireAfterSeconds;
  Sparse = s.Sparse;
  Unique = s.Unique;
  Clustered = s.Clustered;
  return nullptr;
}

base::Status CollectionSpecification::UnmarshalBSON(std::span<const uint8_t> data) {
  collectionShadow s;
  KL_RETURN_IF_ERROR(bson::Unmarshal(data, s));
  Name = std::move(s.Name);
  // A missing "type" and an empty one look the same here, and both become "collection".
  Type = s.Type.empty() ? "collection" : std::move(s.Type);
  if (s.Info) {
    ReadOnly = s.Info->ReadOnly;
    UUID = std::move(s.Info->UUID);
  }
  Options = std::move(s.Options);
  IDIndex = std::move(s.IDIndex);
  return nullptr;
}

}  // namespace quarn
