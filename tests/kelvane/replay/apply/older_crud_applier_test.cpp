// The applier of sources older than 6.0 against a 5.0 source and a 6.0 destination: a workload's events leave
// the destination equal to the source; an event that cannot be applied as it stands is recorded in the
// document-conflict collection and the replay goes on; only failures that say nothing about the document fail
// the event. On a sharded destination whose _id is unique only per shard, an insert that leaves a second
// document of its _id is a conflict the resolver repairs.
#include "kelvane/replay/apply/older_crud_applier.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelvane/state/replay_stores/conflicts.h"
#include "tests/kelvane/replay/crud_fixture.h"
#include "tests/kelvane/replay/nowait_clock.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using access::testing::SameJSON;

class OlderApplierTest : public CrudTest {
 protected:
  void SetUp() override {
    // The retry loop's back-off passes at once.
    lc.root = base::Context::Background(NoWait());
    StartClusters({.version = "5.0.24"}, {});
  }

  // A collection on both sides (the destination's in dstDB) and its UUID map entry, as preparation leaves it.
  void AddRemappedCollection(const std::string& srcDB, const std::string& dstDB, const std::string& coll) {
    ASSERT_TRUE(rawSrc()->Database(srcDB).RunCommand(bg, D{{"create", coll}}).Err() == nullptr);
    ASSERT_TRUE(rawDst()->Database(dstDB).RunCommand(bg, D{{"create", coll}}).Err() == nullptr);
    state::globalstate::UUIDEntry e;
    e.SrcUUID = uuidOf(*rawSrc(), srcDB, coll);
    e.DstUUID = uuidOf(*rawDst(), dstDB, coll);
    e.SrcDBName = srcDB;
    e.DstDBName = dstDB;
    e.SrcCollName = e.DstCollName = coll;
    srcUUIDs[srcDB + "." + coll] = e.SrcUUID;
    uuidMap->InsertCachedEntry(lc.Make(), e);
  }

  std::unique_ptr<apply::OlderVersionsEventApplier> Applier(state::namespaces::Remap nsr = {},
                                                          base::Duration retryLimit = std::chrono::seconds(30)) {
    retry::Retryer r = retry::Retryer::New(retryLimit);
    return std::make_unique<apply::OlderVersionsEventApplier>(3, source, destination, uuidMap,
                                                            state::replay_stores::DocConflict(destination, r), r, std::move(nsr));
  }

  // The CRUD events of the writes as the reader queues them for such a source: without expanded events, and
  // with the collection UUID the reader finds by namespace.
  std::vector<pipeline::ApplyEvent> SourceEvents(const std::function<void()>& writes) {
    quarn::options::ChangeStreamOptions opts;
    opts.SetCustomPipeline(bp::M{{"showRawUpdateDescription", true}});
    auto [stream, err] = source.Watch(lc.Make(), bp::A{}, {opts});
    EXPECT_FALSE(err) << err.Error();
    std::vector<pipeline::ApplyEvent> out;
    if (err) return out;
    writes();
    EXPECT_TRUE(rawSrc()->Database("zzend").Collection("x").InsertOne(bg, D{{"sentinel", true}}).Err == nullptr);
    while (stream->Next(bg)) {
      quarn::bson::Raw ev(std::vector<uint8_t>(stream->Current.bytes().begin(), stream->Current.bytes().end()));
      auto parsed = event::ParseEvent(ev);
      EXPECT_TRUE(parsed.ok());
      if (!parsed.ok() || (parsed->Ns && parsed->Ns->DB == "zzend")) break;
      if (!event::CRUDEvents().Contains(parsed->OpType)) continue;
      pipeline::ApplyEvent msg{ev, std::nullopt};
      auto it = srcUUIDs.find(std::string(parsed->Ns->DB) + "." + std::string(parsed->Ns->Coll));
      EXPECT_NE(it, srcUUIDs.end());
      if (it != srcUUIDs.end()) msg.CollectionUUID = it->second;
      out.push_back(std::move(msg));
    }
    EXPECT_FALSE(stream->Err()) << stream->Err().Message();
    (void)stream->Close(bg);
    return out;
  }

  // "<docID text>" → conflict counter, of every entry of the conflict collection.
  std::map<std::string, int64_t> Conflicts() {
    state::replay_stores::DocConflict dc(destination, retry::Retryer::New(std::chrono::seconds(30)));
    auto [entries, err] = dc.GetConflictingDocs(lc.Make());
    EXPECT_FALSE(err) << err.Error();
    std::map<std::string, int64_t> out;
    for (const auto& e : entries) out[e.ID.DB + "." + e.ID.Coll + "/" + e.ID.DocID.String()] = e.ConflictCounter;
    return out;
  }
  static std::string KeyOf(const std::string& ns, int32_t id) {
    quarn::bson::Raw doc = Ev(R"({"_id": )" + std::to_string(id) + "}");
    return ns + "/" + doc.Lookup("_id").String();
  }

  void InsertBoth(const std::string& db, const std::string& coll, const std::vector<D>& docs) {
    for (const auto& d : docs) {
      ASSERT_TRUE(rawSrc()->Database(db).Collection(coll).InsertOne(bg, d).Err == nullptr);
      ASSERT_TRUE(rawDst()->Database(db).Collection(coll).InsertOne(bg, d).Err == nullptr);
    }
  }
};

// Every operation type, on a collection whose database keeps its name and on one the remap renames: the
// destination ends equal to the source and nothing is recorded as a conflict.
TEST_F(OlderApplierTest, WorkloadLeavesDestinationEqualToSource) {
  struct Case {
    std::string srcDB, dstDB;
  };
  for (const Case& c : {Case{"same", "same"}, Case{"srcdb", "dstdb"}}) {
    SCOPED_TRACE(c.srcDB + "->" + c.dstDB);
    AddRemappedCollection(c.srcDB, c.dstDB, "c");
    for (int32_t i = 1; i <= 5; ++i) {
      D doc{{"_id", i}, {"a", i}, {"b", "x"}, {"n", int32_t{0}}};
      ASSERT_TRUE(rawSrc()->Database(c.srcDB).Collection("c").InsertOne(bg, doc).Err == nullptr);
      ASSERT_TRUE(rawDst()->Database(c.dstDB).Collection("c").InsertOne(bg, doc).Err == nullptr);
    }
    auto events = SourceEvents([&] {
      auto coll = rawSrc()->Database(c.srcDB).Collection("c");
      ASSERT_TRUE(coll.InsertOne(bg, D{{"_id", 6}, {"a", 6}}).Err == nullptr);
      ASSERT_TRUE(coll.InsertOne(bg, D{{"_id", 7}, {"a", 7}}).Err == nullptr);
      ASSERT_TRUE(coll.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"a", 10}}}, {"$unset", D{{"b", ""}}}}).Err == nullptr);
      ASSERT_TRUE(coll.UpdateOne(bg, D{{"_id", 2}}, D{{"$inc", D{{"n", int32_t{5}}}}}).Err == nullptr);
      ASSERT_TRUE(coll.ReplaceOne(bg, D{{"_id", 3}}, D{{"r", "replaced"}}).Err == nullptr);
      ASSERT_TRUE(coll.DeleteOne(bg, D{{"_id", 4}}).Err == nullptr);
      ASSERT_TRUE(coll.UpdateOne(bg, D{{"_id", 6}}, D{{"$set", D{{"sub", D{{"x", 1}}}}}}).Err == nullptr);
      ASSERT_TRUE(coll.DeleteOne(bg, D{{"_id", 7}}).Err == nullptr);
    });
    ASSERT_EQ(events.size(), 8u);
    state::namespaces::Remap nsr;
    if (c.srcDB != c.dstDB) nsr = state::namespaces::Remap(std::map<std::string, std::string>{{c.srcDB, c.dstDB}});
    auto applier = Applier(nsr);
    auto err = applier->ApplyEventsBatch(lc.Make(), events);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(Docs(*rawDst(), c.dstDB, "c"), Docs(*rawSrc(), c.srcDB, "c"));
    EXPECT_TRUE(Conflicts().empty());
  }
}

// The insert and the delete commands carry exactly what such a destination write needs: validation bypassed,
// the delete by document key under the simple collation, and no collectionUUID a pre-6.0 path never sends.
TEST_F(OlderApplierTest, CommandsBypassValidationAndUseTheSimpleCollation) {
  AddCollection("v", "c");
  auto events = SourceEvents([&] {
    ASSERT_TRUE(rawSrc()->Database("v").Collection("c").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
    ASSERT_TRUE(rawSrc()->Database("v").Collection("c").DeleteOne(bg, D{{"_id", 1}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 2u);
  clusters->destination->ClearReceived();
  ASSERT_FALSE(Applier()->ApplyEventsBatch(lc.Make(), events));
  std::vector<uint8_t> keep;
  auto insert = LastBody(*clusters->destination, "insert", &keep);
  EXPECT_EQ(insert.Lookup("bypassDocumentValidation").String(), "true");
  EXPECT_FALSE(insert.LookupErr("collectionUUID").ok());
  std::vector<uint8_t> keepDel;
  auto del = LastBody(*clusters->destination, "delete", &keepDel);
  EXPECT_TRUE(SameJSON(del.Lookup("deletes").String(), R"([{"q": {"_id": {"$numberInt": "1"}}, "limit": {"$numberInt": "1"}, "collation": {"locale": "simple"}}])"));
}

// Events that cannot be applied as they stand: each records the document's conflict and leaves the destination
// as it was (no upsert, no second write), except the capped-collection cases, which succeed.
TEST_F(OlderApplierTest, UnappliableEventsRecordConflicts) {
  AddCollection("k", "plain");
  AddCollection("k", "capped", D{{"capped", true}, {"size", 1 << 20}});
  // On the source only: the destination misses them.
  ASSERT_TRUE(rawSrc()->Database("k").Collection("plain").InsertOne(bg, D{{"_id", 1}, {"a", 1}}).Err == nullptr);
  ASSERT_TRUE(rawSrc()->Database("k").Collection("plain").InsertOne(bg, D{{"_id", 2}, {"a", 1}}).Err == nullptr);
  ASSERT_TRUE(rawSrc()->Database("k").Collection("plain").InsertOne(bg, D{{"_id", 3}, {"a", 1}}).Err == nullptr);
  ASSERT_TRUE(rawSrc()->Database("k").Collection("capped").InsertOne(bg, D{{"_id", 1}, {"a", 1}}).Err == nullptr);
  ASSERT_TRUE(rawSrc()->Database("k").Collection("capped").InsertOne(bg, D{{"_id", 2}, {"a", 1}}).Err == nullptr);
  // On the destination only: the source's insert of the same _id collides.
  ASSERT_TRUE(rawDst()->Database("k").Collection("plain").InsertOne(bg, D{{"_id", 9}, {"old", true}}).Err == nullptr);
  ASSERT_TRUE(rawDst()->Database("k").Collection("capped").InsertOne(bg, D{{"_id", 9}, {"old", true}}).Err == nullptr);

  const std::string kOld9 = R"({"_id": {"$numberInt": "9"}, "old": true})";
  struct Case {
    std::string name;
    std::string coll;
    std::function<void(quarn::Collection&)> write;
    std::vector<std::string> wantDst;  // the destination collection afterwards
    bool conflict;
  };
  const std::vector<Case> cases{
      {"update of a missing document is not upserted", "plain",
       [&](quarn::Collection& c) { ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"a", 2}}}}).Err == nullptr); },
       {kOld9}, true},
      {"replace of a missing document", "plain",
       [&](quarn::Collection& c) { ASSERT_TRUE(c.ReplaceOne(bg, D{{"_id", 2}}, D{{"z", 1}}).Err == nullptr); }, {kOld9}, true},
      {"delete of a missing document", "plain",
       [&](quarn::Collection& c) { ASSERT_TRUE(c.DeleteOne(bg, D{{"_id", 3}}).Err == nullptr); }, {kOld9}, true},
      {"insert colliding with a document of the same _id", "plain",
       [&](quarn::Collection& c) { ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 9}, {"new", true}}).Err == nullptr); },
       {kOld9}, true},
      {"capped: delete of a missing document is success", "capped",
       [&](quarn::Collection& c) { ASSERT_TRUE(c.DeleteOne(bg, D{{"_id", 1}}).Err == nullptr); },
       {kOld9}, false},
      {"capped: update of a missing document is success", "capped",
       [&](quarn::Collection& c) { ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 2}}, D{{"$set", D{{"a", 2}}}}).Err == nullptr); },
       {kOld9}, false},
      {"capped: a colliding insert replaces the document", "capped",
       [&](quarn::Collection& c) { ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 9}, {"new", true}}).Err == nullptr); },
       {R"({"_id": {"$numberInt": "9"}, "new": true})"}, false},
  };
  auto applier = Applier();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Conflicts();
    auto events = SourceEvents([&] {
      auto coll = rawSrc()->Database("k").Collection(c.coll);
      c.write(coll);
    });
    ASSERT_EQ(events.size(), 1u);
    auto err = applier->ApplyEvent(lc.Make(), events[0]);
    ASSERT_FALSE(err) << err.Error();
    auto dst = DstDocs("k", c.coll);
    ASSERT_EQ(dst.size(), c.wantDst.size());
    for (size_t i = 0; i < dst.size(); ++i) EXPECT_TRUE(SameJSON(dst[i], c.wantDst[i]));
    auto after = Conflicts();
    auto parsed = event::ParseEvent(events[0].Event);
    ASSERT_TRUE(parsed.ok());
    const std::string key = "k." + c.coll + "/" + parsed->GetDocumentID().String();
    EXPECT_EQ(after.size(), before.size() + (c.conflict ? 1 : 0));
    EXPECT_EQ(after[key], before[key] + (c.conflict ? 1 : 0));
  }
}

// Hand-made events: one without the field its write needs records a conflict without any write to the user
// collection; the counter grows by one per conflict and keeps the last document key.
TEST_F(OlderApplierTest, CriticalFieldMissingRecordsConflictWithoutWriting) {
  AddCollection("m", "c");
  InsertBoth("m", "c", {D{{"_id", 1}, {"a", 1}}});
  const auto uuid = srcUUIDs.at("m.c");
  auto msg = [&](const std::string& json) { return pipeline::ApplyEvent{Ev(json), uuid}; };
  const std::string head =
      R"("_id": {"_data": "00"}, "clusterTime": {"$timestamp": {"t": 10, "i": 1}}, "ns": {"db": "m", "coll": "c"}, "documentKey": {"_id": 1})";
  const std::vector<pipeline::ApplyEvent> events{
      msg(R"({"operationType": "update", )" + head + "}"),
      msg(R"({"operationType": "replace", )" + head + "}"),
      msg(R"({"operationType": "insert", )" + head + "}"),
  };
  clusters->destination->ClearReceived();
  auto applier = Applier();
  for (size_t i = 0; i < events.size(); ++i) {
    auto err = applier->ApplyEvent(lc.Make(), events[i]);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(Conflicts()[KeyOf("m.c", 1)], static_cast<int64_t>(i + 1));
  }
  EXPECT_TRUE(clusters->destination->Received("insert").empty());
  EXPECT_TRUE(clusters->destination->Received("delete").empty());
  EXPECT_EQ(DstDocs("m", "c"), SrcDocs("m", "c"));
  state::replay_stores::DocConflict dc(destination, retry::Retryer::New(std::chrono::seconds(30)));
  auto [entries, err] = dc.GetConflictingDocs(lc.Make());
  ASSERT_FALSE(err);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(SameJSON(entries[0].LastDocKey.String(), R"({"_id": {"$numberInt": "1"}})"));
}

// A batch goes on after a conflict, and stops at an event that fails: a definition event is refused by the
// parse step, and nothing after it is applied.
TEST_F(OlderApplierTest, BatchGoesOnAfterConflictAndStopsAtFailure) {
  AddCollection("b", "c");
  ASSERT_TRUE(rawSrc()->Database("b").Collection("c").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
  auto events = SourceEvents([&] {
    auto coll = rawSrc()->Database("b").Collection("c");
    ASSERT_TRUE(coll.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"a", 1}}}}).Err == nullptr);  // conflict
    ASSERT_TRUE(coll.InsertOne(bg, D{{"_id", 2}}).Err == nullptr);
    ASSERT_TRUE(coll.InsertOne(bg, D{{"_id", 3}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 3u);
  pipeline::ApplyEvent create{
      Ev(R"({"_id": {"_data": "00"}, "operationType": "create", "clusterTime": {"$timestamp": {"t": 10, "i": 1}}, "ns": {"db": "b", "coll": "c"}})"),
      srcUUIDs.at("b.c")};
  std::vector<pipeline::ApplyEvent> batch{events[0], events[1], create, events[2]};
  auto err = Applier()->ApplyEventsBatch(lc.Make(), batch);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("Change Event Applier 3 (CRUD Older Versions) failed to create parsed event from apply event"),
            std::string::npos)
      << err.Error();
  auto dst = DstDocs("b", "c");
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_TRUE(SameJSON(dst[0], R"({"_id": {"$numberInt": "2"}})"));
  EXPECT_EQ(Conflicts().size(), 1u);
}

// A transient failure is retried and the event applied once; one that outlives the retries fails the event with
// the applier's and the event's names, and records nothing.
TEST_F(OlderApplierTest, TransientErrorsAreRetriedNotRecorded) {
  AddCollection("t", "c");
  auto events = SourceEvents([&] {
    ASSERT_TRUE(rawSrc()->Database("t").Collection("c").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
    ASSERT_TRUE(rawSrc()->Database("t").Collection("c").InsertOne(bg, D{{"_id", 2}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 2u);
  const D timedOut{{"errorCode", int32_t{50}}};  // MaxTimeMSExpired: transient, no topology change

  ASSERT_TRUE(clusters->destination->FailCommand({"insert"}, timedOut, 1).ok());
  auto err = Applier()->ApplyEvent(lc.Make(), events[0]);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(DstDocs("t", "c").size(), 1u);

  ASSERT_TRUE(clusters->destination->FailCommand({"insert"}, timedOut, -1).ok());
  err = Applier({}, base::Duration(0))->ApplyEvent(lc.Make(), events[1]);
  clusters->destination->ClearFailPoints();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("Change Event Applier 3 (CRUD Older Versions) failed to apply event, exiting, event: "),
            std::string::npos)
      << err.Error();
  EXPECT_NE(err.Error().find("failed to apply `insert` event"), std::string::npos) << err.Error();
  EXPECT_EQ(DstDocs("t", "c").size(), 1u);
  EXPECT_TRUE(Conflicts().empty());
}

// A destination sharded on {sk: 1} (sk from 50 on shard1), where _id is unique only per shard: the copy read a
// document after its sk moved down, so the replayed insert (sk 99) meets no duplicate key on shard1, and the
// update by _id that follows matches the copy on shard0 and changes nothing. The insert is recorded as a
// conflict; the resolver deletes by the entry's document key, then inserts the source's document, once.
class OlderApplierShardedTest : public OlderApplierTest {
 protected:
  void SetUp() override {
    OlderApplierTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(UseShardedDestination());
    ASSERT_NO_FATAL_FAILURE(ShardSplitAt50(*dstClient, "c", "sk"));
    ASSERT_FALSE(rawSrc()->Database("db").RunCommand(bg, D{{"create", "c"}}).Err());
    uuidMap->InsertCachedEntry(lc.Make(), EntryOf("db", "c"));
  }
};

TEST_F(OlderApplierShardedTest, AnInsertBesideACopyOnAnotherShardIsAConflictTheResolverRepairs) {
  auto events = SourceEvents([&] {
    auto c = rawSrc()->Database("db").Collection("c");
    ASSERT_FALSE(c.InsertOne(bg, D{{"_id", 1}, {"sk", 99}}).Err);
    ASSERT_FALSE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"sk", 1}}}}).Err);
    ASSERT_FALSE(c.InsertOne(bg, D{{"_id", 2}, {"sk", 2}}).Err);
  });
  ASSERT_EQ(events.size(), 3u);
  // What the copy read after the move.
  ASSERT_FALSE(rawDst()->Database("db").Collection("c").InsertOne(bg, D{{"_id", 1}, {"sk", 1}}).Err);
  auto err = Applier()->ApplyEventsBatch(lc.Make(), events);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(Conflicts(), (std::map<std::string, int64_t>{{KeyOf("db.c", 1), 1}}));

  retry::Retryer r = retry::Retryer::New(std::chrono::seconds(30));
  state::replay_stores::DocConflictResolverService resolver(r, source, destination,
                                                            state::replay_stores::DocConflict(destination, r), 60, 4);
  auto [nothing, rerr] = resolver.ResolveDocConflicts(lc.Make());
  ASSERT_FALSE(rerr) << rerr.Error();
  EXPECT_FALSE(nothing);
  EXPECT_EQ(Docs(*rawDst(), "db", "c"), Docs(*rawSrc(), "db", "c"));
  EXPECT_EQ(dstSharded->PlacementProblems("db", "c"), std::vector<std::string>{});
  EXPECT_TRUE(Conflicts().empty());
}

}  // namespace
}  // namespace kelvane::replay::testing
