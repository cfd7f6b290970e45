// The CRUD event applier against a destination sharded on {sk: 1}, where _id is unique only within each shard:
// sk below 50 lives on shard0, from 50 on shard1. Documents whose sk moves across 50, in either direction, while
// the copy runs or while the events are applied, must end exactly once on the destination and on the shard
// their sk belongs to, by the batch path and one event at a time alike, and again when the events are applied
// a second time (as after a restart from an earlier resume token). The source is a replica set, or a sharded
// cluster whose key ({a: 1}) is not the destination's, so that its events' document keys do not hold the
// destination's shard key.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvane/access/sharding/sharding.h"
#include "tests/kelvane/replay/crud_fixture.h"

namespace kelvane::replay::testing {
namespace {

using bp::D;
using Coll = quarn::Collection;

struct SourceKind {
  std::string name;
  bool sharded = false;
  friend void PrintTo(const SourceKind& k, std::ostream* os) { *os << k.name; }
};

// A sharded destination of two shards with the last-write-state collection of "db".
class ShardedDestination : public CrudTest {
 protected:
  void SetUp() override {
    CrudTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(UseShardedDestination());
    state::replay_stores::LastWriteStates lws(retry::Retryer::New(std::chrono::seconds(30)), destination);
    ASSERT_FALSE(lws.CreateAndShardLastWriteStatesCollection(lc.Make(), true, "db"));
  }
};

class ShardedDestinationApply : public ShardedDestination, public ::testing::WithParamInterface<SourceKind> {
 protected:
  void SetUp() override {
    ShardedDestination::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam().sharded) {
      ASSERT_NO_FATAL_FAILURE(UseShardedSource());
    }
  }

  // db.coll on both sides, each sharded on its key with the chunk from 50 on shard1, and its UUID map entry.
  void AddShardedCollection(const std::string& coll) {
    if (srcSharded) {
      ASSERT_NO_FATAL_FAILURE(ShardSplitAt50(*srcClient, coll, "a"));
    } else {
      ASSERT_FALSE(rawSrc()->Database("db").RunCommand(bg, D{{"create", coll}}).Err());
    }
    ASSERT_NO_FATAL_FAILURE(ShardSplitAt50(*dstClient, coll, "sk"));
    uuidMap->InsertCachedEntry(lc.Make(), EntryOf("db", coll));
  }
};

base::Context background() { return base::Context::Background(); }

void ok(const quarn::WriteOutcome<quarn::InsertOneResult>& r) { ASSERT_FALSE(r.Err) << r.Err.Message(); }
void ok(const quarn::WriteOutcome<quarn::UpdateResult>& r) {
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_EQ(r.Result->MatchedCount, 1);
}
void ok(const quarn::WriteOutcome<quarn::DeleteResult>& r) { ASSERT_FALSE(r.Err) << r.Err.Message(); }

D setSK(int32_t sk) { return D{{"$set", D{{"sk", sk}}}}; }

// One document's story: what the source held before the events, the writes that make the events, and what the
// destination held when the events were applied (the copy read the source before or after the writes, or left
// copies behind on both shards).
struct ShardKeyCase {
  std::string name;
  std::function<void(Coll&)> before;
  std::function<void(Coll&)> writes;
  enum Copied { kBeforeWrites, kAfterWrites, kOnBothShards } copied;
};

TEST_P(ShardedDestinationApply, EveryDocumentEndsOnceWhereItsShardKeyBelongs) {
  const std::vector<ShardKeyCase> cases = {
      {"inserted and moved up during the copy", [](Coll&) {},
       [](Coll& c) {
         ok(c.InsertOne(background(), D{{"_id", 1}, {"a", 1}, {"sk", 1}}));
         ok(c.UpdateOne(background(), D{{"_id", 1}}, setSK(99)));
       },
       ShardKeyCase::kAfterWrites},
      {"inserted and moved down during the copy", [](Coll&) {},
       [](Coll& c) {
         ok(c.InsertOne(background(), D{{"_id", 2}, {"a", 2}, {"sk", 99}}));
         ok(c.UpdateOne(background(), D{{"_id", 2}}, setSK(1)));
       },
       ShardKeyCase::kAfterWrites},
      {"moved up and back, replaced across the split", [](Coll& c) { ok(c.InsertOne(background(), D{{"_id", 3}, {"a", 3}, {"sk", 3}, {"v", 0}})); },
       [](Coll& c) {
         ok(c.UpdateOne(background(), D{{"_id", 3}}, setSK(99)));
         ok(c.UpdateOne(background(), D{{"_id", 3}}, setSK(4)));
         ok(c.ReplaceOne(background(), D{{"_id", 3}}, D{{"a", 3}, {"sk", 98}, {"v", 1}}));
       },
       ShardKeyCase::kAfterWrites},
      {"moved both ways while the events are applied", [](Coll& c) { ok(c.InsertOne(background(), D{{"_id", 4}, {"a", 4}, {"sk", 4}})); },
       [](Coll& c) {
         ok(c.InsertOne(background(), D{{"_id", 5}, {"a", 5}, {"sk", 97}}));
         ok(c.UpdateOne(background(), D{{"_id", 4}}, setSK(96)));
         ok(c.UpdateOne(background(), D{{"_id", 5}}, setSK(5)));
         ok(c.ReplaceOne(background(), D{{"_id", 4}}, D{{"a", 4}, {"sk", 6}, {"r", 1}}));
         ok(c.UpdateOne(background(), D{{"_id", 5}}, D{{"$set", D{{"v", 1}}}}));
       },
       ShardKeyCase::kBeforeWrites},
      {"moved, then deleted", [](Coll& c) { ok(c.InsertOne(background(), D{{"_id", 6}, {"a", 6}, {"sk", 6}})); },
       [](Coll& c) {
         ok(c.UpdateOne(background(), D{{"_id", 6}}, setSK(95)));
         ok(c.DeleteOne(background(), D{{"_id", 6}}));
         ok(c.InsertOne(background(), D{{"_id", 6}, {"a", 6}, {"sk", 7}}));
       },
       ShardKeyCase::kAfterWrites},
      // Copies on both shards (as a destination written before the sharded rules held may have): a delete and
      // an insert leave none of them behind.
      {"deleted where a copy is on each shard", [](Coll& c) { ok(c.InsertOne(background(), D{{"_id", 8}, {"a", 8}, {"sk", 8}})); },
       [](Coll& c) { ok(c.DeleteOne(background(), D{{"_id", 8}})); }, ShardKeyCase::kOnBothShards},
      {"inserted where a copy is on each shard", [](Coll&) {},
       [](Coll& c) { ok(c.InsertOne(background(), D{{"_id", 9}, {"a", 9}, {"sk", 9}, {"v", 2}})); }, ShardKeyCase::kOnBothShards},
  };
  struct Path {
    std::string name;
    bool batch;
  };
  int n = 0;
  for (const ShardKeyCase& tc : cases) {
    for (const Path& path : {Path{"batch", true}, Path{"one at a time", false}}) {
      SCOPED_TRACE(tc.name + ", " + path.name);
      const std::string coll = "c" + std::to_string(n++);
      AddShardedCollection(coll);
      if (HasFatalFailure()) return;
      Coll src = rawSrc()->Database("db").Collection(coll), dst = rawDst()->Database("db").Collection(coll);
      tc.before(src);
      std::vector<quarn::bson::Raw> copied;
      auto readSource = [&] {
        auto cur = src.Find(bg, D{});
        ASSERT_TRUE(cur.ok());
        while ((*cur)->Next(bg)) copied.emplace_back(std::vector<uint8_t>((*cur)->Current.bytes().begin(), (*cur)->Current.bytes().end()));
      };
      if (tc.copied == ShardKeyCase::kBeforeWrites) readSource();
      auto events = Events([&] { tc.writes(src); });
      ASSERT_FALSE(events.empty());
      if (tc.copied == ShardKeyCase::kAfterWrites) readSource();
      for (const quarn::bson::Raw& doc : copied) ASSERT_FALSE(dst.InsertOne(bg, doc).Err);
      if (tc.copied == ShardKeyCase::kOnBothShards) {
        // What the events' _id was given under both sk values, one on each shard.
        const int32_t id = events.front().Lookup("documentKey", "_id").AsInt32();
        ASSERT_FALSE(dst.InsertOne(bg, D{{"_id", id}, {"a", id}, {"sk", 10}}).Err);
        ASSERT_FALSE(dst.InsertOne(bg, D{{"_id", id}, {"a", id}, {"sk", 90}}).Err);
      }
      // Applied, then applied again from the first event as after a restart.
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first application" : "applied again");
        auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
        labelederror::LabeledError err;
        if (path.batch) {
          std::vector<pipeline::ApplyEvent> batch;
          for (const auto& e : events) batch.push_back(Payload(e));
          err = applier->ApplyEventsBatch(lc.Make(), batch);
        } else {
          for (size_t i = 0; i < events.size() && !err; ++i) err = applier->ApplyEvent(lc.Make(), Payload(events[i]));
        }
        EXPECT_FALSE(err) << err.Error();
        EXPECT_EQ(DstDocs("db", coll), SrcDocs("db", coll));
        EXPECT_EQ(dstSharded->PlacementProblems("db", coll), std::vector<std::string>{});
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ShardedDestinationApply,
                         ::testing::Values(SourceKind{"ReplicaSet", false}, SourceKind{"ShardedOnAnotherKey", true}),
                         [](const ::testing::TestParamInfo<SourceKind>& info) { return info.param.name; });

// A destination collection sharded while the events are applied, and a migration document filter: a document
// written whole must still leave one copy of its _id, whatever copy stands in its way on another shard.
class PerShardWrites : public ShardedDestination {
 public:
  // Applies the events by the batch path or one at a time.
  static labelederror::LabeledError Apply(apply::CRUDEventApplier& applier, const opcontext::C& ctx,
                                          const std::vector<quarn::bson::Raw>& events, bool batch) {
    if (batch) {
      std::vector<pipeline::ApplyEvent> msgs;
      for (const auto& e : events) msgs.push_back(Payload(e));
      return applier.ApplyEventsBatch(ctx, msgs);
    }
    for (const auto& e : events) {
      if (auto err = applier.ApplyEvent(ctx, Payload(e))) return err;
    }
    return nullptr;
  }
};

// On a sharded source the replay may meet a collection before its shardCollection event is applied to the
// destination (another process's stream may carry that event). An applier that first met the destination
// collection unsharded must write the per-shard way once it is sharded: an insert and a replace clear a copy of
// their _id that stands on the other shard.
TEST_F(PerShardWrites, ACollectionShardedAfterTheApplierMetItUnshardedLeavesOneCopy) {
  ASSERT_NO_FATAL_FAILURE(UseShardedSource());
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "one at a time");
    const std::string coll = batch ? "viaBatch" : "oneByOne";
    ASSERT_NO_FATAL_FAILURE(ShardSplitAt50(*srcClient, coll, "sk"));
    ASSERT_FALSE(rawDst()->Database("db").RunCommand(bg, D{{"create", coll}}).Err());
    uuidMap->InsertCachedEntry(lc.Make(), EntryOf("db", coll));
    Coll src = rawSrc()->Database("db").Collection(coll), dst = rawDst()->Database("db").Collection(coll);
    auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());

    // Met while the destination collection is unsharded.
    auto first = Events([&] {
      ok(src.InsertOne(background(), D{{"_id", 1}, {"sk", 1}}));
      ok(src.InsertOne(background(), D{{"_id", 2}, {"sk", 20}, {"v", 0}}));
    });
    ASSERT_FALSE(Apply(*applier, lc.Make(), first, batch));
    // Then sharded as the source is, with copies of both _ids on shard1 (as an earlier write's order across two
    // processes can leave them).
    ASSERT_FALSE(rawDst()->Database("db").RunCommand(bg, D{{"createIndexes", coll},
                                                           {"indexes", bp::A{D{{"key", D{{"sk", 1}}}, {"name", "sk_1"}}}}})
                     .Err());
    ASSERT_NO_FATAL_FAILURE(ShardSplitAt50(*dstClient, coll, "sk"));
    ok(dst.InsertOne(bg, D{{"_id", 3}, {"sk", 60}}));
    ok(dst.InsertOne(bg, D{{"_id", 2}, {"sk", 70}}));

    auto second = Events([&] {
      ok(src.InsertOne(background(), D{{"_id", 3}, {"sk", 3}}));
      ok(src.ReplaceOne(background(), D{{"_id", 2}}, D{{"sk", 20}, {"v", 1}}));
    });
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FALSE(Apply(*applier, lc.Make(), second, batch));
    EXPECT_EQ(DstDocs("db", coll), SrcDocs("db", coll));
    EXPECT_EQ(dstSharded->PlacementProblems("db", coll), std::vector<std::string>{});
  }
}

// The delete that clears the way for a whole document goes by _id alone: a copy whose fields no longer match the
// migration's document filter is removed too (the filter still decides which events are applied).
TEST_F(PerShardWrites, ACopyOutsideTheDocumentFilterIsClearedBeforeAWholeDocument) {
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "one at a time");
    const std::string coll = batch ? "filteredBatch" : "filteredOneByOne";
    ASSERT_FALSE(rawSrc()->Database("db").RunCommand(bg, D{{"create", coll}}).Err());
    ASSERT_NO_FATAL_FAILURE(ShardSplitAt50(*dstClient, coll, "sk"));
    uuidMap->InsertCachedEntry(lc.Make(), EntryOf("db", coll));
    Coll src = rawSrc()->Database("db").Collection(coll), dst = rawDst()->Database("db").Collection(coll);
    ok(src.InsertOne(background(), D{{"_id", 2}, {"sk", 10}, {"v", 1}}));
    // Copies that left the filter (v below 0), on shard0.
    ok(dst.InsertOne(bg, D{{"_id", 1}, {"sk", 10}, {"v", -1}}));
    ok(dst.InsertOne(bg, D{{"_id", 2}, {"sk", 10}, {"v", -1}}));

    auto events = Events([&] {
      ok(src.InsertOne(background(), D{{"_id", 1}, {"sk", 90}, {"v", 5}}));
      ok(src.ReplaceOne(background(), D{{"_id", 2}}, D{{"sk", 80}, {"v", 3}}));
    });
    ASSERT_EQ(events.size(), 2u);
    apply::Options opts = ApplierOptions();
    opts.DocFilter = state::globalstate::DocumentFilter{D{{"$gte", bp::A{"$v", 0}}}, {}};
    auto applier = apply::NewCRUDEventApplier(lc.Make(), opts);
    EXPECT_FALSE(Apply(*applier, lc.Make(), events, batch));
    EXPECT_EQ(DstDocs("db", coll), SrcDocs("db", coll));
    EXPECT_EQ(dstSharded->PlacementProblems("db", coll), std::vector<std::string>{});
  }
}

// A write addressed by a name that another collection holds on the destination, sharded, goes through the router
// to a shard that has no collection of the write's UUID, which answers the mismatch without naming one. That is
// no drop: the destination as a whole still has the collection (here under another name, as one made under its
// temporary name has), and the events are written there. Only a UUID that no shard has means the collection was
// dropped, and its events are skipped.
TEST_F(ShardedDestination, AMismatchWithoutANameIsADropOnlyWhenNoShardHasTheCollection) {
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "one at a time");
    const std::string coll = batch ? "viaBatch" : "oneByOne";
    const std::string held = coll + "Predecessor", elsewhere = coll + "Made";
    // The predecessor holds the name, sharded, its upper chunk on shard1; the event's collection lives on shard0
    // (the database's primary) alone, under another name.
    ASSERT_NO_FATAL_FAILURE(ShardSplitAt50(*dstClient, held, "sk"));
    ASSERT_FALSE(rawDst()->Database("db").RunCommand(bg, D{{"create", elsewhere}}).Err());
    ASSERT_FALSE(rawSrc()->Database("db").RunCommand(bg, D{{"create", coll}}).Err());
    state::globalstate::UUIDEntry e;
    e.SrcUUID = uuidOf(*rawSrc(), "db", coll);
    e.DstUUID = uuidOf(*rawDst(), "db", elsewhere);
    e.SrcDBName = e.DstDBName = "db";
    e.SrcCollName = coll;
    e.DstCollName = held;
    uuidMap->InsertCachedEntry(lc.Make(), e);
    Coll src = rawSrc()->Database("db").Collection(coll);
    auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());

    // Documents whose sk sends them to shard1 under the predecessor's key, and one for shard0.
    auto events = Events([&] {
      ok(src.InsertOne(background(), D{{"_id", 1}, {"sk", 60}}));
      ok(src.InsertOne(background(), D{{"_id", 2}, {"sk", 70}}));
      ok(src.InsertOne(background(), D{{"_id", 3}, {"sk", 5}}));
      ok(src.UpdateOne(background(), D{{"_id", 2}}, D{{"$set", D{{"v", 1}}}}));
    });
    ASSERT_EQ(events.size(), 4u);
    ASSERT_FALSE(PerShardWrites::Apply(*applier, lc.Make(), events, batch));
    EXPECT_EQ(DstDocs("db", elsewhere), SrcDocs("db", coll));
    EXPECT_EQ(DstDocs("db", held), std::vector<std::string>{});
    EXPECT_EQ(uuidMap->GetCachedEntry(lc.Make(), e.SrcUUID)->DstCollName, elsewhere);

    // Gone from every shard: the events are skipped, and the collection counts as dropped on the destination.
    ASSERT_FALSE(rawDst()->Database("db").RunCommand(bg, D{{"drop", elsewhere}}).Err());
    uuidMap->UpdateCachedDstCollName(lc.Make(), e.SrcUUID, held);
    auto later = Events([&] { ok(src.InsertOne(background(), D{{"_id", 4}, {"sk", 80}})); });
    ASSERT_EQ(later.size(), 1u);
    EXPECT_FALSE(PerShardWrites::Apply(*applier, lc.Make(), later, batch));
    EXPECT_EQ(DstDocs("db", held), std::vector<std::string>{});
    EXPECT_EQ(uuidMap->GetCachedEntry(lc.Make(), e.SrcUUID)->DstCollName, "");
  }
}

}  // namespace
}  // namespace kelvane::replay::testing
