/*
 * Checks the progress statistics of a migration, first in memory and then as documents in the
 * destination's metadata database. The in-memory part covers how the last applied time is chosen
 * from the CRUD and DDL times, and how collections are counted by UUID. The store part persists
 * values, compares the exact documents and restores them into a second object. The last test has a
 * follower build its own collection statistics from those a coordinator stored.
 */
#include "kelvane/coordinator/statistics/statistics.h"

#include <gtest/gtest.h>

#include "kelvane/config/versionflags/versionflags.h"
#include "quarn-driver/options/readoptions.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::statistics {
namespace {

namespace bp = quarn::bson::primitive;
using access::testing::SameJSON;

// Fills all the bytes with one value, so that UUIDs are easy to tell apart and sort in the order
// of their argument.
UUID uuidOf(uint8_t b) {
  UUID u;
  u.bytes.fill(b);
  return u;
}

// The comparison looks at the seconds alone. With CRUD at {5, 1} and DDL at {5, 7} the seconds tie
// and DDL wins, although its increment is larger and a full comparison would choose CRUD.
TEST(Stats, LastAppliedTsIsTheEarlierBySeconds) {
  struct Case {
    std::string name;
    std::optional<Timestamp> crud, ddl, want;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"only DDL", std::nullopt, Timestamp{5, 1}, Timestamp{5, 1}},
      {"only CRUD", Timestamp{5, 1}, std::nullopt, Timestamp{5, 1}},
      {"CRUD earlier", Timestamp{4, 9}, Timestamp{5, 1}, Timestamp{4, 9}},
      {"DDL earlier", Timestamp{6, 1}, Timestamp{5, 9}, Timestamp{5, 9}},
      {"same seconds: DDL whatever the increments", Timestamp{5, 1}, Timestamp{5, 7}, Timestamp{5, 7}},
  };
  access::testing::LoggedCtx lc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, because an absent CRUD time is ignored by the setter and would
    // leave the previous case's value in place.
    Stats s(retry::Retryer::New(std::chrono::seconds(1)));
    s.SetLastAppliedCrudTs(c.crud);
    s.SetLastAppliedDDLTs(lc.Make(), c.ddl);
    EXPECT_EQ(s.GetLastAppliedTs(), c.want);
  }
}

TEST(Stats, CountersAndMap) {
  Stats s(retry::Retryer::New(std::chrono::seconds(1)));
  s.SetLastAppliedCrudTs(Timestamp{3, 3});
  s.SetLastAppliedCrudTs(std::nullopt);  // ignored
  EXPECT_EQ(s.GetLastAppliedCrudTs(), (Timestamp{3, 3}));

  // Starts two below 2^32, so the two increments reach 4294967296. A 32-bit counter would have
  // wrapped to 0.
  s.AddTotalEventsApplied(4294967294u);
  s.IncrementTotalEventsApplied();
  s.IncrementTotalEventsApplied();
  EXPECT_EQ(s.GetTotalEventsApplied(), 4294967296u);

  const auto r = retry::Retryer::New(std::chrono::seconds(1));
  s.AddCollectionStats(std::make_shared<CollectionStats>(r, "a", uuidOf(1), 100, 0, 2));
  s.AddCollectionStats(std::make_shared<CollectionStats>(r, "a", uuidOf(2), 50, 0, 3));
  s.AddCollectionStats(std::make_shared<CollectionStats>(r, "a", uuidOf(1), 70, 0, 4));  // replaces
  // Three adds with two distinct UUIDs leave two collections.
  EXPECT_EQ(s.GetNumCollections(), 2);
  // The replaced entry's 2 indexes no longer count: 4 from its replacement and 3 from the other
  // collection make 7.
  EXPECT_EQ(s.GetNumSrcIndexes(), 7);
  auto cs = s.GetCollectionStats(uuidOf(1));
  ASSERT_TRUE(cs);
  cs->UpdateStats(30);
  cs->UpdateStats(5);
  // The total is 70 from the replacement and not the earlier 100. Updates add up, so the copied
  // bytes are 30 + 5 = 35.
  EXPECT_EQ(cs->GetStats(), (std::pair<int64_t, int64_t>{70, 35}));
  EXPECT_FALSE(s.GetCollectionStats(uuidOf(3)));
}

class StatsStoreTest : public access::testing::AccessTest {
 protected:
  void SetUp() override { StartClusters(); }

  // Reads the stored documents past the classes under test. The sort by instance, field name and
  // UUID makes positions predictable, so tests can index the result. A failed find gives an empty
  // list.
  std::vector<std::string> Stored() {
    auto raw = clusters->destination->RawClient().value();
    auto cursor = raw->Database("kelvane_reserved_for_internal_use")
                      .Collection("statistics")
                      .Find(base::Context::Background(), bp::D{},
                            {quarn::options::Find().SetSort(bp::D{{"_id.id", 1}, {"_id.fieldName", 1}, {"_id.uuid", 1}})});
    std::vector<std::string> out;
    if (!cursor.ok()) return out;
    while ((*cursor)->Next(base::Context::Background())) out.push_back((*cursor)->Current.String());
    return out;
  }

  const retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
};

TEST_F(StatsStoreTest, PersistedShapesAndRestore) {
  Stats s(retryer);
  ASSERT_FALSE(s.CreateStatsColl(lc.Make(), destination));
  ASSERT_FALSE(s.CreateStatsColl(lc.Make(), destination)) << "an existing collection is success";

  // With this flag in the context no DDL events are applied, so a DDL time set under it must be
  // dropped. Otherwise it could hold the combined last applied time back.
  auto noDDL = std::make_shared<const versionflags::GlobalVersionFlags>(versionflags::GlobalVersionFlags(
      versionflags::versionFlags<versionflags::GlobalVersionFlag>({versionflags::GlobalVersionFlag::DoNotRunDDLEventApplier})));
  s.SetLastAppliedCrudTs(Timestamp{10, 2});
  s.SetLastAppliedDDLTs(lc.Make().WithVersionFlags(noDDL), Timestamp{9, 1});
  EXPECT_FALSE(s.GetLastAppliedDDLTs());
  // Persisted twice, first without and then with a DDL time. The second write must replace the
  // documents of the first and not add to them.
  ASSERT_FALSE(s.PersistLastAppliedTs(lc.Make(), "inst1", destination));
  s.SetLastAppliedDDLTs(lc.Make(), Timestamp{11, 4});
  ASSERT_FALSE(s.PersistLastAppliedTs(lc.Make(), "inst1", destination));

  auto cs = std::make_shared<CollectionStats>(retryer, "inst1", uuidOf(0xab), 1000, 0, 3);
  // Updated before Persist so that the stored document carries a copied amount different from both
  // zero and the total.
  cs->UpdateStats(250);
  s.AddCollectionStats(cs);
  ASSERT_FALSE(cs->Persist(lc.Make(), destination));
  // This count is not part of what is stored; the restored object below must not show it.
  s.IncrementTotalEventsApplied();

  auto stored = Stored();
  // One document for the collection and one for each of the two times, in the order of their field
  // names.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(SameJSON(stored[0], R"({"_id": {"id": "inst1", "uuid": {"$binary": {"base64": "q6urq6urq6urq6urq6urqw==", "subType": "04"}},
      "fieldName": "collectionStats"}, "estimatedTotalBytes": {"$numberLong": "1000"},
      "estimatedCopiedBytes": {"$numberLong": "250"}, "numSrcIndexes": {"$numberInt": "3"},
      "numPartitions": {"$numberLong": "0"}, "numCompletedPartitions": {"$numberLong": "0"}})"));
  EXPECT_TRUE(SameJSON(stored[1], R"({"_id": {"id": "inst1", "uuid": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}},
      "fieldName": "lastAppliedCrudTs"}, "ts": {"$timestamp": {"t": 10, "i": 2}}})"));
  EXPECT_TRUE(SameJSON(stored[2], R"({"_id": {"id": "inst1", "uuid": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}},
      "fieldName": "lastAppliedDDLTs"}, "ts": {"$timestamp": {"t": 11, "i": 4}}})"));

  Stats restored(retryer);
  // Given a count of its own first, so that the later 0 proves that Restore resets the object and
  // does not merely fill in what it finds.
  restored.IncrementTotalEventsApplied();
  ASSERT_FALSE(restored.Restore(lc.Make(), destination, "inst1"));
  EXPECT_EQ(restored.GetLastAppliedCrudTs(), (Timestamp{10, 2}));
  EXPECT_EQ(restored.GetLastAppliedDDLTs(), (Timestamp{11, 4}));
  EXPECT_EQ(restored.GetTotalEventsApplied(), 0u);
  ASSERT_EQ(restored.GetNumCollections(), 1);
  auto back = restored.GetCollectionStats(uuidOf(0xab));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetKelvaneID(), "inst1");
  // Total first, copied second, the same order as in the in-memory test.
  EXPECT_EQ(back->GetStats(), (std::pair<int64_t, int64_t>{1000, 250}));
  EXPECT_EQ(back->GetNumSrcIndexes(), 3);

  // Another instance has nothing stored: an empty restore that succeeds.
  ASSERT_FALSE(restored.Restore(lc.Make(), destination, "inst2"));
  // The collection restored for the first instance is gone. Restoring replaces the contents, so
  // nothing leaks from one instance into another.
  EXPECT_EQ(restored.GetNumCollections(), 0);
  EXPECT_FALSE(restored.GetLastAppliedTs());

  // The documents belong to inst1 although the object was last restored for inst2, so the clearing
  // is not limited to the instance restored last.
  ASSERT_FALSE(restored.ClearPersistence(lc.Make(), destination));
  EXPECT_TRUE(Stored().empty());
}

TEST_F(StatsStoreTest, AbsentTimesAreStoredAsNull) {
  Stats s(retryer);
  ASSERT_FALSE(s.PersistLastAppliedTs(lc.Make(), "inst1", destination));
  auto stored = Stored();
  // Both documents are written even though neither time was set, so a time that has become absent
  // overwrites an older stored one.
  ASSERT_EQ(stored.size(), 2u);
  for (const std::string& doc : stored) EXPECT_TRUE(nlohmann::json::parse(doc)["ts"].is_null()) << doc;
}

// A follower takes over the collections and their sizes under its own ID, but starts its copied
// bytes at zero, since those 40 bytes are the coordinator's progress.
TEST_F(StatsStoreTest, FollowerPopulatesFromCoordinator) {
  Stats coordinator(retryer);
  for (uint8_t i = 1; i <= 3; ++i) {
    auto cs = std::make_shared<CollectionStats>(retryer, "coord", uuidOf(i), 100 * i, 40, i);
    coordinator.AddCollectionStats(cs);
    ASSERT_FALSE(cs->Persist(lc.Make(), destination));
  }
  Stats follower(retryer);
  // A leftover value that populating must clear, which is checked below.
  follower.SetLastAppliedCrudTs(Timestamp{1, 1});
  ASSERT_FALSE(follower.PopulateCollectionStatsFromCoordinator(lc.Make(), destination, "coord", "follow"));
  EXPECT_EQ(follower.GetNumCollections(), 3);
  EXPECT_FALSE(follower.GetLastAppliedCrudTs());
  for (uint8_t i = 1; i <= 3; ++i) {
    auto cs = follower.GetCollectionStats(uuidOf(i));
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->GetKelvaneID(), "follow");
    EXPECT_EQ(cs->GetStats(), (std::pair<int64_t, int64_t>{100 * i, 0}));
    EXPECT_EQ(cs->GetNumSrcIndexes(), i);
  }
  auto stored = Stored();
  // The coordinator's three documents remain and the follower adds three of its own under its ID.
  // As "coord" sorts before "follow", the first three positions belong to the coordinator.
  ASSERT_EQ(stored.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    auto doc = nlohmann::json::parse(stored[i]);
    EXPECT_EQ(doc["_id"]["id"], i < 3 ? "coord" : "follow");
    EXPECT_EQ(doc["estimatedCopiedBytes"]["$numberLong"], i < 3 ? "40" : "0");
  }
}

}  // namespace
}  // namespace kelvane::statistics
