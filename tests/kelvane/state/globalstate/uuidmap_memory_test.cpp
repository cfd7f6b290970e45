// The collection UUID map in memory: entries and their stored shape, copy-on-write versions seen by readers,
// the namespace index, reversal, clones, capped options, and readers racing writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/runtime/opcontext_fixture.h"

namespace kelvane::state::globalstate {
namespace {

using quarn::bson::primitive::D;
using quarnlib::uuid::UUID;

// A GlobalUUIDMap holds entries keyed by source UUID, and each entry is handed out as a shared
// pointer to a const UUIDEntry. An update publishes a changed copy in place of the old version, so
// a reader that already holds a pointer keeps consistent data. Beside the entries there is an
// index from namespace to source UUID, with its own rules for when it is filled. The tests start
// with single entries and their stored form, then follow inserts, updates, reversal and cloning,
// and end with threads working on one map.
UUID uuidOf(uint8_t b) {
  UUID u;
  u.bytes.fill(b);
  return u;
}

// The destination database gets a suffix, so a mix-up of the two sides shows in the database name.
// Both sides share the collection name; tests that need different ones set them afterwards.
UUIDEntry entryOf(uint8_t src, uint8_t dst, const std::string& db = "a", const std::string& coll = "x") {
  UUIDEntry e;
  e.SrcUUID = uuidOf(src);
  e.DstUUID = uuidOf(dst);
  e.SrcDBName = db;
  e.DstDBName = db + "_dst";
  e.SrcCollName = coll;
  e.DstCollName = coll;
  // GetShouldDropDummyShardKeyIndex answers the opposite of this flag, so entries from this helper
  // report false until the index is tracked.
  e.ShouldKeepDummyShardKeyIndex = true;
  return e;
}

std::string json(const std::vector<uint8_t>& doc) { return quarn::bson::Raw(doc).String(); }

retry::Retryer retryer() { return retry::Retryer::New(std::chrono::seconds(1)); }

TEST(UUIDEntry, StoredShapeAndTexts) {
  UUIDEntry e = entryOf(1, 2);
  // A false flag is left out of the stored document, as are an absent collation and an absent
  // capped spec. The second half of the test sets all three and expects their keys between dstUUID
  // and srcDBName.
  e.ShouldKeepDummyShardKeyIndex = false;
  EXPECT_EQ(json(quarn::bson::Marshal(e).value()),
            json(quarn::bson::Marshal(D{{"_id", uuidOf(1)},
                                        {"dstUUID", uuidOf(2)},
                                        {"srcDBName", "a"},
                                        {"dstDBName", "a_dst"},
                                        {"srcCollName", "x"},
                                        {"dstCollName", "x"}})
                     .value()));
  e.Collation = D{{"locale", "fr"}};
  // A missing maximum is omitted from the stored spec, but the text form still prints it as max:
  // nil.
  e.CappedSpec = std::make_shared<CappedSpec>(CappedSpec{1000, std::nullopt});
  e.ShouldKeepDummyShardKeyIndex = true;
  const std::vector<uint8_t> bytes = quarn::bson::Marshal(e).value();
  EXPECT_EQ(json(bytes), json(quarn::bson::Marshal(D{{"_id", uuidOf(1)},
                                                     {"dstUUID", uuidOf(2)},
                                                     {"collation", D{{"locale", "fr"}}},
                                                     {"cappedSpec", D{{"size", int64_t(1000)}}},
                                                     {"shouldKeepDummyShardKeyIndex", true},
                                                     {"srcDBName", "a"},
                                                     {"dstDBName", "a_dst"},
                                                     {"srcCollName", "x"},
                                                     {"dstCollName", "x"}})
                                  .value()));
  UUIDEntry back;
  ASSERT_TRUE(quarn::bson::Unmarshal(bytes, back).ok());
  // The text form includes every field that this test sets, so comparing it stands in for an
  // equality operator.
  EXPECT_EQ(back.String(), e.String());
  EXPECT_EQ(e.String(),
            "{srcUUID: 01010101-0101-0101-0101-010101010101, dstUUID: 02020202-0202-0202-0202-020202020202, "
            "collation: [{locale fr}], cappedSpec: {size: 1000, max: nil}, srcDBName: a, dstDBName: a_dst, "
            "srcCollName: x, dstCollName: x, shouldKeepDummyShardKeyIndex: true}");
  EXPECT_FALSE(e.GetShouldDropDummyShardKeyIndex());
  EXPECT_EQ(*e.GetCollation(), (D{{"locale", "fr"}}));
  EXPECT_EQ(e.GetCappedSpec()->Size, 1000);
  // An entry without these options returns an empty result, so callers must check before
  // dereferencing.
  EXPECT_FALSE(entryOf(1, 2).GetCollation());
  EXPECT_FALSE(entryOf(1, 2).GetCappedSpec());
  // The helper gives both sides the same collection name, so one entry serves both checks.
  UUIDEntry dropped = entryOf(1, 2, "a", "");
  EXPECT_TRUE(dropped.IsDroppedOnSource());
  EXPECT_TRUE(dropped.IsDroppedOnDestination());
}

TEST(UUIDEntry, CappedCollectionOptions) {
  struct Case {
    D options;
    std::string want;  // "none", a CappedSpec text, or "error"
  };
  // The size alone decides whether there is a spec: a max of 5 without a size gives none, while a
  // size counts even without the capped flag. The size is accepted as int32, int64 or double, so
  // 4096.0 reads as 4096. A size of another type is an error and is not treated as absent.
  const std::vector<Case> cases = {
      {D{}, "none"},
      {D{{"max", int64_t(5)}}, "none"},
      {D{{"capped", true}, {"size", int32_t(4096)}}, "{size: 4096, max: nil}"},
      {D{{"size", int64_t(4096)}, {"max", int32_t(7)}}, "{size: 4096, max: 7}"},
      {D{{"size", 4096.0}}, "{size: 4096, max: nil}"},
      {D{{"size", "big"}}, "error"},
  };
  for (const Case& c : cases) {
    auto [spec, err] = GetCappedCollectionOptions(quarn::bson::Raw(quarn::bson::Marshal(c.options).value()), "coll");
    if (c.want == "error") {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Error(), ::testing::StartsWith("failed to unmarshal capped collection options: "));
      // The error carries the collection name passed in, so a caller can tell which collection had
      // bad options.
      EXPECT_EQ(err.Collection(), "coll");
      continue;
    }
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(spec ? spec->String() : "none", c.want);
  }
}

TEST(GlobalUUIDMap, InsertLookUpAndDelete) {
  kelvane::testing::OpContextFixture f;
  GlobalUUIDMap m(retryer());
  EXPECT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(1, 2)));
  // The key is the source UUID alone. The new destination UUID and database do not make this a
  // different entry, so the insert is refused and nothing is overwritten.
  EXPECT_FALSE(m.InsertCachedEntry(f.Make(), entryOf(1, 3, "b")));
  EXPECT_EQ(m.GetCachedEntry(f.Make(), uuidOf(1))->DstUUID, uuidOf(2)) << "the first entry stays";
  EXPECT_EQ(m.GetCachedEntry(f.Make(), uuidOf(9)), nullptr);
  EXPECT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(4, 5)));
  EXPECT_EQ(m.NumEntries(), 2u);
  EXPECT_EQ(m.GetAllCachedEntries().size(), 2u);
  // The argument is an upper limit: 1 of the two entries is returned, and 0 gives an empty list.
  // In the string variant below, nullopt means no limit.
  EXPECT_EQ(m.getNCachedEntries(1).size(), 1u);
  EXPECT_TRUE(m.getNCachedEntries(0).empty());
  EXPECT_EQ(m.getNCachedEntriesAsStrings(std::nullopt).size(), 2u);
  EXPECT_TRUE(m.DeleteCachedEntry(uuidOf(1)));
  // The return value tells whether an entry was removed, so repeating a delete is harmless and
  // answers false.
  EXPECT_FALSE(m.DeleteCachedEntry(uuidOf(1)));
  EXPECT_EQ(m.NumEntries(), 1u);
  EXPECT_EQ(m.String(), "GlobalUUIDMap");
}

// The "is this destination collection ours" question asked before a rename or drop on the destination.
TEST(GlobalUUIDMap, HasCachedDstUUIDLooksAtEveryDestinationSide) {
  kelvane::testing::OpContextFixture f;
  GlobalUUIDMap m(retryer());
  EXPECT_FALSE(m.HasCachedDstUUID(uuidOf(2))) << "an empty map holds nothing";
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(1, 2)));
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(3, 4, "b")));
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(5, 6, "c")));
  // The destination UUID is not the map's key, so a hit must be found through the entries' values.
  // The cast to int makes the failure message print a number, since a uint8_t would be streamed as
  // a character.
  for (uint8_t dst : {2, 4, 6}) EXPECT_TRUE(m.HasCachedDstUUID(uuidOf(dst))) << "destination " << int(dst);
  // UUIDs 1, 3 and 5 are in the map, but as sources. Answering true for them would confuse the two
  // sides.
  for (uint8_t other : {1, 3, 5, 9}) EXPECT_FALSE(m.HasCachedDstUUID(uuidOf(other))) << "source or unknown " << int(other);
  ASSERT_TRUE(m.DeleteCachedEntry(uuidOf(3)));
  EXPECT_FALSE(m.HasCachedDstUUID(uuidOf(4))) << "a deleted entry's collection is no longer ours";
  EXPECT_TRUE(m.HasCachedDstUUID(uuidOf(6)));
}

TEST(GlobalUUIDMap, NamespaceIndexFollowsTheVersionFlag) {
  kelvane::testing::OpContextFixture f;
  GlobalUUIDMap m(retryer());
  const state::resumedata::collmetadata::Namespace ns{"a", "x", std::nullopt, std::nullopt};
  // Under the fixture's default flags an insert stores the entry but leaves the namespace index
  // alone, so the lookup below fails although the entry exists.
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(1, 2)));
  auto [none, err] = m.GetSrcUUIDFromNamespace(f.Make(), ns);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "namespace { db: a, coll: x, sourceUUID: <nil>, destUUID: <nil> } does not exist in the "
            "namespaceToSrcUUIDMap");
  EXPECT_EQ(err.Database(), "a");
  EXPECT_EQ(err.Collection(), "x");

  // With a source at version 5.0 the flags make an insert fill the index as well.
  auto flags = std::make_shared<const versionflags::GlobalVersionFlags>(versionflags::CreateGlobalVersionFlags(
      quarnlib::versions::ServerVersion{5, 0}, quarnlib::versions::ServerVersion{7, 0}, false));
  const opcontext::C pre60 = f.Make().WithVersionFlags(flags);
  ASSERT_TRUE(m.InsertCachedEntry(pre60, entryOf(3, 4, "b", "y")));
  // The lookup runs under the default flags and still succeeds: the version flags decide whether
  // an insert writes the index, not whether it can be read.
  auto [uuid, err2] = m.GetSrcUUIDFromNamespace(f.Make(), {"b", "y", std::nullopt, std::nullopt});
  ASSERT_FALSE(err2);
  EXPECT_EQ(uuid, uuidOf(3));
  // A newer index entry replaces an older one; deleting the entry keeps the index.
  m.InsertIntoNamespaceToSrcUUIDMap("b", "y", uuidOf(7));
  // No entry has UUID 7, yet the lookup returns it: the index is not checked against the entries.
  EXPECT_EQ(m.GetSrcUUIDFromNamespace(f.Make(), {"b", "y", std::nullopt, std::nullopt}).first, uuidOf(7));
  m.DeleteCachedEntry(uuidOf(3));
  // The one remaining item is b.y. The namespace a.x was never indexed, and deleting entry 3 did
  // not remove its name.
  EXPECT_EQ(m.NumNamespaceToSrcUUIDMapEntriesForTest(), 1u);
}

TEST(GlobalUUIDMap, ChangesPublishNewVersions) {
  kelvane::testing::OpContextFixture f;
  GlobalUUIDMap m(retryer());
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(1, 2)));
  // This pointer is held through all the updates below to show that the version behind it never
  // changes.
  std::shared_ptr<const UUIDEntry> before = m.GetCachedEntry(f.Make(), uuidOf(1));

  m.UpdateCachedSrcCollName(f.Make(), uuidOf(1), "renamed");
  EXPECT_EQ(before->SrcCollName, "x") << "a reader keeps the version it holds";
  EXPECT_EQ(m.GetCachedEntry(f.Make(), uuidOf(1))->SrcCollName, "renamed");
  EXPECT_EQ(f.LinesWithMessage("Updating source collection name in the cached UUID map.").size(), 1u);

  std::shared_ptr<const UUIDEntry> v2 = m.GetCachedEntry(f.Make(), uuidOf(1));
  m.UpdateCachedDstCollName(f.Make(), uuidOf(1), "x");
  // Comparing the pointers, not the contents, shows that an update to the same name publishes
  // nothing. The source name is already different at this point, so the check must look at the
  // destination name.
  EXPECT_EQ(m.GetCachedEntry(f.Make(), uuidOf(1)), v2) << "no new version for the same name";
  auto skipped = f.LinesWithMessage(
      "Destination collection already has intended name. Will skip updating the name in the cached UUID map.");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["collection"], "x");
  EXPECT_EQ(skipped[0]["database"], "a");

  m.UpdateCachedDstCollName(f.Make(), uuidOf(1), "");
  EXPECT_TRUE(m.GetCachedEntry(f.Make(), uuidOf(1))->IsDroppedOnDestination());

  // Tracking clears the keep flag in a new version, so the entry now asks for the index to be
  // dropped, while the version held since the start still does not.
  m.TrackDummyShardKeyIndexCacheOnly(f.Make(), uuidOf(1));
  EXPECT_TRUE(m.GetCachedEntry(f.Make(), uuidOf(1))->GetShouldDropDummyShardKeyIndex());
  EXPECT_FALSE(before->GetShouldDropDummyShardKeyIndex());
}

TEST(GlobalUUIDMapDeathTest, InvariantFailures) {
  // The threadsafe style runs each death test in a freshly started process, not just a fork of
  // this one, so threads or locks from earlier tests cannot interfere with it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::function<void(GlobalUUIDMap&, const opcontext::C&)> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](GlobalUUIDMap& m, const opcontext::C& c) { m.InsertCachedEntry(c, entryOf(0, 2)); },
       "source UUID must be nonzero"},
      {[](GlobalUUIDMap& m, const opcontext::C& c) { m.UpdateCachedSrcCollName(c, uuidOf(9), "n"); },
       "UUID map does not have entry with srcUUID 09090909-0909-0909-0909-090909090909 to update source collection "
       "name"},
      {[](GlobalUUIDMap& m, const opcontext::C& c) {
         m.InsertCachedEntry(c, entryOf(1, 5));
         // Both inserts are accepted because their source UUIDs, 1 and 2, differ. The clash
         // appears only on reversal, where the shared destination UUID 5 would have to be the key
         // of two entries.
         m.InsertCachedEntry(c, entryOf(2, 5));
         m.GetReverseUUIDMap(c);
       },
       "Found duplicate destination UUID entry in UUID map: 05050505"},
  };
  for (const Case& c : cases) {
    // The child must leave with exit code 1, and the message is searched for in its standard
    // error. Logging is therefore set up inside the statement, and the fixture is given that
    // logger before the map is used.
    EXPECT_EXIT(
        {
          logger::SetupLogging();
          auto log = logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kInfo);
          kelvane::testing::OpContextFixture f;
          f.log = log;
          GlobalUUIDMap m(retryer());
          c.run(m, f.Make());
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST(GlobalUUIDMap, ReverseTwiceGivesBackTheNamesAndUUIDs) {
  kelvane::testing::OpContextFixture f;
  GlobalUUIDMap m(retryer());
  UUIDEntry capped = entryOf(1, 2, "a", "x");
  // Different collection names on the two sides make the swap visible.
  capped.DstCollName = "x2";
  // The flag starts as false because reversal does not carry it over: the reversed entry always
  // has it set.
  capped.ShouldKeepDummyShardKeyIndex = false;
  capped.CappedSpec = std::make_shared<CappedSpec>(CappedSpec{10, 2});
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), capped));
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(3, 4, "b", "y")));

  std::shared_ptr<GlobalUUIDMap> rev = m.GetReverseUUIDMap(f.Make());
  // Reversal builds a separate map and leaves the original as it was.
  EXPECT_EQ(m.NumEntries(), 2u);
  // The old destination UUID 2 is now the key, and the old source UUID 1 has become the
  // destination.
  std::shared_ptr<const UUIDEntry> r = rev->GetCachedEntry(f.Make(), uuidOf(2));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->DstUUID, uuidOf(1));
  EXPECT_EQ(r->SrcDBName, "a_dst");
  EXPECT_EQ(r->DstDBName, "a");
  EXPECT_EQ(r->SrcCollName, "x2");
  EXPECT_EQ(r->DstCollName, "x");
  // This compares pointers, so equal contents in a second object would fail.
  EXPECT_EQ(r->CappedSpec, capped.CappedSpec) << "shared, not copied";
  EXPECT_TRUE(r->ShouldKeepDummyShardKeyIndex);

  std::shared_ptr<GlobalUUIDMap> back = rev->GetReverseUUIDMap(f.Make());
  std::shared_ptr<const UUIDEntry> b = back->GetCachedEntry(f.Make(), uuidOf(1));
  UUIDEntry want = capped;
  // The flag is the one value that two reversals do not restore, so the expected entry is adjusted
  // before the comparison. The entry with UUID 3 had the flag set from the start and needs no such
  // change.
  want.ShouldKeepDummyShardKeyIndex = true;
  EXPECT_EQ(b->String(), want.String());
  EXPECT_EQ(back->GetCachedEntry(f.Make(), uuidOf(3))->String(), entryOf(3, 4, "b", "y").String());
}

TEST(GlobalUUIDMap, CloneSharesEntriesButNotMembership) {
  kelvane::testing::OpContextFixture f;
  GlobalUUIDMap m(retryer());
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(1, 2)));
  m.InsertIntoNamespaceToSrcUUIDMap("a", "x", uuidOf(1));
  std::shared_ptr<GlobalUUIDMap> c = m.Clone();
  // An update through the clone is seen in the original, so the two maps share the place where an
  // entry's current version is published, not just the version current at cloning time.
  c->UpdateCachedSrcCollName(f.Make(), uuidOf(1), "y");
  EXPECT_EQ(m.GetCachedEntry(f.Make(), uuidOf(1))->SrcCollName, "y");
  // Membership is separate: a delete or an insert in the clone leaves the original's set of
  // entries alone.
  EXPECT_TRUE(c->DeleteCachedEntry(uuidOf(1)));
  EXPECT_NE(m.GetCachedEntry(f.Make(), uuidOf(1)), nullptr);
  ASSERT_TRUE(c->InsertCachedEntry(f.Make(), entryOf(5, 6)));
  EXPECT_EQ(m.GetCachedEntry(f.Make(), uuidOf(5)), nullptr);
  // The clone took over the index along with the entries. Neither its delete nor its insert under
  // the default flags changed the count.
  EXPECT_EQ(c->NumNamespaceToSrcUUIDMapEntriesForTest(), 1u);
}

// Readers see one whole version or the next, never a mix, while writers publish names; two tasks adding
// the same UUID: exactly one wins.
TEST(GlobalUUIDMap, ReadersAndWritersAtOnce) {
  kelvane::testing::OpContextFixture f;
  GlobalUUIDMap m(retryer());
  ASSERT_TRUE(m.InsertCachedEntry(f.Make(), entryOf(1, 2)));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // The writer number is captured by value because the loop variable changes while the thread
    // runs; everything else is shared by reference.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        const std::string n = "n" + std::to_string(w) + "_" + std::to_string(i);
        // Each version's source and destination names are set to the same text, one after the other.
        m.UpdateCachedSrcCollName(f.Make(), uuidOf(1), n);
        m.UpdateCachedDstCollName(f.Make(), uuidOf(1), n);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const UUIDEntry> e = m.GetCachedEntry(f.Make(), uuidOf(1));
        // Only the two UUIDs are compared, as no writer changes them. The names may rightly differ
        // in a whole version, because a reader can arrive between a writer's two updates.
        if (e->SrcUUID != uuidOf(1) || e->DstUUID != uuidOf(2)) mixed.fetch_add(1);
      }
    });
  }
  std::atomic<int> wins{0};
  for (int a = 0; a < 4; ++a) {
    threads.emplace_back([&] {
      // Four threads race to add the same source UUID 7. The insert must check and add in one
      // step, so that just one of them is told it succeeded.
      if (m.InsertCachedEntry(f.Make(), entryOf(7, 8))) wins.fetch_add(1);
    });
  }
  // Threads 0 and 1 are the writers. The readers loop until stop is set, so joining them before
  // that would never return; waiting for the writers first keeps the readers running through all
  // the updates.
  for (size_t i = 0; i < 2; ++i) threads[i].join();
  stop.store(true);
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace kelvane::state::globalstate
