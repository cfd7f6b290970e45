// The global-state record without a server: the stored document key by key (fresh and filled), decoding
// over a fresh record, the fields that adopting another instance's record keeps, and the filter entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/state/globalstate/globalstate.h"
#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/state/namespaces/filter_entries.h"

namespace kelvane::state::globalstate {
namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Null;
using quarn::bson::primitive::ObjectID;
using quarn::bson::primitive::Timestamp;
using quarnlib::uuid::UUID;

// Records are compared as text: the record under test and a document written out by hand both go
// through Marshal and gsJSON, so a missing, extra or moved key shows up as a difference. The first
// two tests fix the stored form, and the second also decodes it into a fresh record and encodes it
// again. The others cover what decoding, AssignGlobalState and the filter getter do to a record in
// memory, all without a cluster.
std::string gsJSON(const std::vector<uint8_t>& doc) { return quarn::bson::Raw(doc).String(); }
// The expected document passes through the same encoder as the record, so the two texts can differ
// only through their contents.
std::string gsJSON(const D& d) { return gsJSON(quarn::bson::Marshal(d).value()); }

// One repeated byte makes each id easy to tell apart: the tests pass different numbers for ids
// that must not be swapped, such as 2 for the source cluster and 3 for the destination.
UUID gsUUIDOf(uint8_t b) {
  UUID u;
  u.bytes.fill(b);
  return u;
}
ObjectID gsOIDOf(uint8_t b) {
  ObjectID o;
  o.bytes.fill(b);
  return o;
}

TEST(GlobalStateRecord, FreshRecordStoresEveryKeyInOrder) {
  Options o;
  o.Coordinator = "k1";
  o.SessionUUID = gsUUIDOf(1);
  o.SourceClusterID = gsOIDOf(2);
  o.DestinationClusterID = gsOIDOf(3);
  o.VerificationMode = "disabled";
  GlobalState gs = New(o);
  // Unset optional fields are written as null and empty maps as empty documents, so a fresh record
  // has the same top-level keys as a filled one. The metadata version was not set above; the 4
  // comes from New. The spelling of the keys is part of the stored form, including the
  // all-lowercase documentfilter and verificationmode: renaming one would make documents already
  // stored lose that field on reading.
  EXPECT_EQ(gsJSON(quarn::bson::Marshal(gs).value()),
            gsJSON(D{{"coordinator", "k1"},
                   {"metadataVersion", int64_t(4)},
                   {"_id", "globalStateDoc"},
                   {"changeStreamStartTime", Null{}},
                   {"kelvaneIDToShardMap", D{}},
                   {"sharding", Null{}},
                   {"reversible", false},
                   {"enableUserWriteBlocking", false},
                   {"dropAllDestinationData", false},
                   {"buildIndexes", Null{}},
                   {"initializationNamespaces", D{}},
                   {"initializationDstUUIDs", D{}},
                   {"namespaceFilter", Null{}},
                   {"changeStreamCommitTime", Null{}},
                   {"destinationLastOpTs", Null{}},
                   {"sessionUUID", gsUUIDOf(1)},
                   {"documentfilter", Null{}},
                   {"containsCollatedCollection", false},
                   {"namespaceRemap", Null{}},
                   {"sourceClusterID", gsOIDOf(2)},
                   {"destinationClusterID", gsOIDOf(3)},
                   {"verificationmode", "disabled"}}));
}

TEST(GlobalStateRecord, FilledRecordStoresAndReadsBack) {
  Options o;
  o.Coordinator = "k1";
  o.ChangeStreamStartAtTs = Timestamp{100, 1};
  // The sharding data is held by pointer: left null it is stored as null, as in the fresh record,
  // and once set it becomes a nested document with its two flags written even when false.
  o.ShardingData = std::make_shared<ShardingData>();
  o.ShardingData->ShardingEntries["a"]["x"] = ShardCollectionEntry{D{{"k", int32_t(1)}}};
  o.ShardingData->CreateSupportingIndexes = true;
  o.Reversible = true;
  o.EnableUserWriteBlocking = true;
  o.BuildIndexes = "never";
  o.NamespaceFilter = state::namespaces::NewFilter(state::namespaces::testing::entries(R"([{"database": "a"}])"),
                                                 std::nullopt)
                          .first;
  // The filter keeps its expression and a list of BSON types. The types are stored by their BSON
  // numbers, so Int32 appears as 16 in the expected document.
  o.DocumentFilter = quarnlib::option::Some(
      DocumentFilter{D{{"$in", A{"$f", D{{"v", int32_t(1)}}}}}, {quarn::bson::bsontype::Type::Int32}});
  o.MetadataVersion = 3;
  o.NamespaceRemap = state::namespaces::New({{{"a"}, {"b"}}}).first;
  o.VerificationMode = "v1";
  GlobalState gs = New(o);
  // These fields have no counterpart in Options and are set on the record after New.
  gs.KelvaneIDToShardMap["k1"] = {{"cluster0", {}}, {"cluster1", {}}};
  gs.InitializationNamespaces.Add("a", "x");
  gs.InitializationDstUUIDs["a"]["x"] = gsUUIDOf(9);
  // An increment of 0 is still a set timestamp and must be stored as one, not as null.
  gs.ChangeStreamCommitTs = Timestamp{200, 0};
  gs.CollatedCollectionWithPotentialStringIDExists = true;
  // Replicators is filled so that the last check of this test can show that it does not survive
  // storage.
  gs.Replicators = {{"k1"}};

  const std::vector<uint8_t> bytes = quarn::bson::Marshal(gs).value();
  // A filter entry that names a single database is stored in list form, as an array holding the
  // array of names, and its missing collections become null. The exclusion side was never given
  // and is null as well, which keeps it distinct from an empty list.
  EXPECT_EQ(gsJSON(bytes),
            gsJSON(D{{"coordinator", "k1"},
                   {"metadataVersion", int64_t(3)},
                   {"_id", "globalStateDoc"},
                   {"changeStreamStartTime", Timestamp{100, 1}},
                   {"kelvaneIDToShardMap", D{{"k1", D{{"cluster0", A{}}, {"cluster1", A{}}}}}},
                   {"sharding", D{{"shardingEntries", D{{"a", D{{"x", D{{"key", D{{"k", int32_t(1)}}}}}}}}},
                                  {"ignoreUnusedShardingEntries", false},
                                  {"createSupportingIndexes", true}}},
                   {"reversible", true},
                   {"enableUserWriteBlocking", true},
                   {"dropAllDestinationData", false},
                   {"buildIndexes", "never"},
                   {"initializationNamespaces", D{{"a", A{"x"}}}},
                   {"initializationDstUUIDs", D{{"a", D{{"x", gsUUIDOf(9)}}}}},
                   {"namespaceFilter",
                    D{{"inclusionFilter", A{D{{"database", A{Any(A{"a"})}}, {"collections", Null{}}}}},
                      {"exclusionFilter", Null{}}}},
                   {"changeStreamCommitTime", Timestamp{200, 0}},
                   {"destinationLastOpTs", Null{}},
                   {"sessionUUID", UUID{}},
                   {"documentfilter", D{{"expr", D{{"$in", A{"$f", D{{"v", int32_t(1)}}}}}}, {"types", A{int32_t(16)}}}},
                   {"containsCollatedCollection", true},
                   {"namespaceRemap", D{{"a", "b"}}},
                   {"sourceClusterID", ObjectID{}},
                   {"destinationClusterID", ObjectID{}},
                   {"verificationmode", "v1"}}));

  // The target starts with New's defaults, so each filled value has to come from the bytes; the
  // version, for example, must change from 4 to 3.
  GlobalState back = New({});
  ASSERT_TRUE(quarn::bson::Unmarshal(bytes, back).ok());
  // Encoding the decoded record again checks every stored field at once, without an equality
  // operator on GlobalState.
  EXPECT_EQ(gsJSON(quarn::bson::Marshal(back).value()), gsJSON(bytes));
  EXPECT_TRUE(back.Replicators.empty()) << "never stored";
}

TEST(GlobalStateRecord, MissingKeysKeepTheFreshValues) {
  GlobalState gs = New({});
  // Only two keys are present, so every other field keeps what New put there. This is how a
  // document without a version reads as 4.
  ASSERT_TRUE(quarn::bson::Unmarshal(quarn::bson::Marshal(D{{"_id", "globalStateDoc"}, {"coordinator", "k2"}}).value(), gs)
                  .ok());
  EXPECT_EQ(gs.BootstrapData.MetadataVersion, 4);
  EXPECT_EQ(gs.BootstrapData.Coordinator, "k2");
  // This struct is default-constructed and does not pass through New, so nothing supplies the 4
  // and a missing version stays 0.
  BootstrapData boot;
  ASSERT_TRUE(quarn::bson::Unmarshal(quarn::bson::Marshal(D{{"coordinator", "k2"}}).value(), boot).ok());
  EXPECT_EQ(boot.MetadataVersion, 0);
  // New fills in 4 only when the options give no version; an explicit 3 is kept.
  EXPECT_EQ(New({.MetadataVersion = 3}).BootstrapData.MetadataVersion, 3);
}

TEST(GlobalStateRecord, AssignKeepsMetadataVersionAndDocumentFilterAndSharesReferences) {
  GlobalState mine = New({.Coordinator = "me", .MetadataVersion = 3});
  // Only this side has a document filter. Had the assignment copied that field, the empty one from
  // theirs would have erased it.
  mine.DocumentFilter = quarnlib::option::Some(DocumentFilter{D{{"a", int32_t(1)}}, {}});
  GlobalState theirs = New({.Coordinator = "them", .Reversible = true, .VerificationMode = "v1"});
  theirs.ChangeStreamCommitTs = Timestamp{5, 5};
  mine.AssignGlobalState(theirs);
  EXPECT_EQ(mine.BootstrapData.Coordinator, "them");
  EXPECT_EQ(mine.BootstrapData.MetadataVersion, 3);
  EXPECT_TRUE(mine.DocumentFilter.IsSome());
  EXPECT_TRUE(mine.Reversible);
  EXPECT_EQ(mine.VerificationMode, "v1");
  EXPECT_EQ(mine.ChangeStreamCommitTs, (Timestamp{5, 5}));
  // The entry is added after the assignment and through the other record. Finding it in mine shows
  // that both hold the same set, so a later change through one record is visible in the other.
  theirs.InitializationNamespaces.Add("a", "x");
  EXPECT_TRUE(mine.InitializationNamespaces.Contains("a", "x")) << "the namespace set is shared";
}

TEST(GlobalStateRecord, NamespaceFilterEntries) {
  GlobalState gs = New({});
  // A record without a filter answers with two empty lists, so callers need no null check of their
  // own.
  auto [noIncl, noExcl] = gs.GetNamespaceFilterEntries();
  EXPECT_TRUE(noIncl.empty());
  EXPECT_TRUE(noExcl.empty());
  // The second argument of NewFilter is the exclusion side. The entries must come back in the
  // second list, while the side that was not given reads as empty.
  gs.NamespaceFilter =
      state::namespaces::NewFilter(std::nullopt, state::namespaces::testing::entries(R"([{"database": "a"}])")).first;
  auto [incl, excl] = gs.GetNamespaceFilterEntries();
  EXPECT_TRUE(incl.empty());
  EXPECT_EQ(excl, *state::namespaces::testing::entries(R"([{"database": "a"}])"));
}

}  // namespace
}  // namespace kelvane::state::globalstate
