#pragma once
// Metadata as a build of the previous format (metadata version 3) stored it on the destination: the global state
// document with its migration filter and restricted-sync flag, and "uuidMap" documents with one database name
// for both sides. Keys and value types in the order that format wrote them.
#include <memory>
#include <string>
#include <vector>

#include "kelvane/state/namespaces/filter.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/uuid/uuid.h"
#include "tests/kelvane/state/namespaces/filter_entries.h"

namespace kelvane::state::testing::v3 {

namespace bp = quarn::bson::primitive;

// The namespace filter the version-3 document holds under "migrationFilter".
inline std::shared_ptr<state::namespaces::Filter> MigrationFilter() {
  return state::namespaces::NewFilter(
             state::namespaces::testing::entries(R"([{"database": "sales", "collections": ["orders", "items"]}])"),
             state::namespaces::testing::entries(R"([{"database": "sales", "collections": ["tmp"]}])"))
      .first;
}

// The filter as a stored value.
inline quarn::bson::Raw MigrationFilterDoc() {
  return quarn::bson::Raw(quarn::bson::Marshal(*MigrationFilter()).value());
}

inline const quarnlib::uuid::UUID& SessionUUID() {
  static const quarnlib::uuid::UUID u = quarnlib::uuid::ParseText("6f1c2a3b-4d5e-4f60-8172-839405a6b7c8").value();
  return u;
}

// The version-3 global state document.
inline bp::D GlobalStateDoc(bool runRestrictedSync) {
  return bp::D{
      {"coordinator", "kelvane-a"},
      {"metadataVersion", int64_t{3}},
      {"_id", "globalStateDoc"},
      {"changeStreamStartTime", bp::Timestamp{1700000000, 7}},
      {"kelvaneIDToShardMap", bp::D{{"kelvane-a", bp::D{{"cluster0", bp::A{}}, {"cluster1", bp::A{}}}}}},
      {"sharding", bp::D{{"shardingEntries", bp::D{{"sales", bp::D{{"orders", bp::D{{"key", bp::D{{"region", 1}}}}}}}}},
                         {"ignoreUnusedShardingEntries", true},
                         {"createSupportingIndexes", false}}},
      {"reversible", true},
      {"enableUserWriteBlocking", true},
      {"dropAllDestinationData", false},
      {"buildIndexes", "afterDataCopy"},
      {"initializationNamespaces", bp::D{{"sales", bp::A{"items", "orders"}}}},
      {"migrationFilter", MigrationFilterDoc()},
      {"changeStreamCommitTime", bp::Null{}},
      {"destinationLastOpTs", bp::Timestamp{1700000100, 1}},
      {"sessionUUID", SessionUUID()},
      {"containsCollatedCollection", true},
      {"runRestrictedSync", runRestrictedSync},
  };
}

struct UUIDEntryDoc {
  quarnlib::uuid::UUID src;
  quarnlib::uuid::UUID dst;
  bp::D doc;
};

// Two version-3 "uuidMap" documents: a capped collection with a collation and a kept dummy shard-key index, and a
// plain one renamed on the destination.
inline std::vector<UUIDEntryDoc> UUIDMapDocs() {
  const quarnlib::uuid::UUID s1 = quarnlib::uuid::ParseText("11111111-2222-4333-8444-555555555555").value();
  const quarnlib::uuid::UUID d1 = quarnlib::uuid::ParseText("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();
  const quarnlib::uuid::UUID s2 = quarnlib::uuid::ParseText("22222222-3333-4444-8555-666666666666").value();
  const quarnlib::uuid::UUID d2 = quarnlib::uuid::ParseText("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff").value();
  return {
      {s1, d1,
       bp::D{{"_id", s1},
             {"dstUUID", d1},
             {"collation", bp::D{{"locale", "fr"}, {"strength", 2}}},
             {"cappedSpec", bp::D{{"size", int64_t{4096}}, {"max", int64_t{10}}}},
             {"shouldKeepDummyShardKeyIndex", true},
             {"dbName", "sales"},
             {"srcCollName", "orders"},
             {"dstCollName", "orders"}}},
      {s2, d2,
       bp::D{{"_id", s2},
             {"dstUUID", d2},
             {"dbName", "sales"},
             {"srcCollName", "items"},
             {"dstCollName", "items_renamed"}}},
  };
}

}  // namespace kelvane::state::testing::v3
