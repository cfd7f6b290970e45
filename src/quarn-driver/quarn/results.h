#pragma once
// The records the client API hands back: outcomes of inserts, updates and deletes, the database list, and
// the entries of the collection and index lists. UpdateResult, CollectionSpecification and
// IndexSpecification read themselves from server documents (UnmarshalBSON); bytes from a server are read
// with the non-throwing accessors, so a malformed document is an error. Plain values; not locked.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace quarn {

struct InsertOneResult {
  bson::primitive::Any InsertedID;  // generated when the document had none
};

struct InsertManyResult {
  std::vector<bson::primitive::Any> InsertedIDs;  // in input order
};

struct DeleteResult {
  int64_t DeletedCount = 0;
};

struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;        // set by the operations, never by UnmarshalBSON
  bson::primitive::Any UpsertedID;  // empty: nothing was upserted

  // Reads "n", "nModified" and the first "upserted" entry's "_id" of an update reply; other keys are
  // ignored, and fields whose key is absent keep their values.
  base::Status UnmarshalBSON(std::span<const uint8_t> data);
};

struct DatabaseSpecification {
  std::string Name;
  int64_t SizeOnDisk = 0;
  bool Empty = false;
};

struct ListDatabasesResult {
  std::vector<DatabaseSpecification> Databases;  // in the reply's order
  int64_t TotalSize = 0;
};

// One entry of listIndexes, or a collection's "_id" index.
struct IndexSpecification {
  std::string Name;
  std::string Namespace;  // "db.coll"; empty when the entry has no "ns"
  bson::Raw KeysDocument;
  int32_t Version = 0;
  std::optional<int32_t> ExpireAfterSeconds;
  std::optional<bool> Sparse;  // absent and false are told apart
  std::optional<bool> Unique;
  std::optional<bool> Clustered;

  // From "name", "ns", "key", "v", "expireAfterSeconds", "sparse", "unique", "clustered".
  base::Status UnmarshalBSON(std::span<const uint8_t> data);
};

// One entry of listCollections.
struct CollectionSpecification {
  std::string Name;
  std::string Type;  // "collection" when the entry has none
  bool ReadOnly = false;
  std::optional<bson::primitive::Binary> UUID;
  bson::Raw Options;  // the creation options as the server reports them
  std::optional<IndexSpecification> IDIndex;

  // From "name", "type", "info" ("readOnly", "uuid"), "options", "idIndex". Without "info", ReadOnly and
  // UUID keep their values.
  base::Status UnmarshalBSON(std::span<const uint8_t> data);
};

QUARN_BSON_RECORD(InsertOneResult, (InsertedID, ""));
QUARN_BSON_RECORD(InsertManyResult, (InsertedIDs, ""));
QUARN_BSON_RECORD(DeleteResult, (DeletedCount, R"(bson:"n")"));
QUARN_BSON_RECORD(UpdateResult, (MatchedCount, "")(ModifiedCount, "")(UpsertedCount, "")(UpsertedID, ""));
QUARN_BSON_RECORD(DatabaseSpecification, (Name, "")(SizeOnDisk, "")(Empty, ""));
QUARN_BSON_RECORD(ListDatabasesResult, (Databases, "")(TotalSize, ""));
QUARN_BSON_RECORD(IndexSpecification,
                  (Name, "")(Namespace, "")(KeysDocument, "")(Version, "")(ExpireAfterSeconds,
                                                                           "")(Sparse, "")(Unique, "")(Clustered, ""));
QUARN_BSON_RECORD(CollectionSpecification, (Name, "")(Type, "")(ReadOnly, "")(UUID, "")(Options, "")(IDIndex, ""));

}  // namespace quarn
