#include "verifier/changestream/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "verifier/sim_fixture.h"

namespace verifier::changestream {
namespace {

using testing::A;
using testing::D;
using kelvane::publicapi::NamespaceFilterEntry;

// A reader over a one-member set. Its run context is on a fake clock that moves by itself whenever the
// retryer pauses; events are taken off its queue by the test.
struct readerFixture : testing::SimFixture, testing::LogFixture {
  std::unique_ptr<Reader> reader;
  std::thread runner;
  base::Error runErr;
  bool ran = false;
  base::CancelableContext runCtx = base::WithCancel(root);

  explicit readerFixture(std::string version = "6.0.17") : SimFixture(std::move(version)) {
    clock.SetAutoAdvance(true);
  }
  ~readerFixture() { stop(); }

  void make(namespacefilter::Filter filter = {},
            std::optional<std::unordered_map<std::string, quarnlib::uuid::UUID>> uuidMap = std::nullopt) {
    reader = std::make_unique<Reader>(Options{log, watcher, quarnlib::clienttype::Source, std::move(uuidMap), nullptr,
                                              std::make_shared<namespacefilter::Filter>(std::move(filter))});
  }
  void start(testing::Timestamp at) {
    ran = true;
    runner = std::thread([this, at] { runErr = reader->Run(runCtx.ctx, at); });
  }
  // The reader's result once it has ended by itself.
  base::Error wait() {
    if (runner.joinable()) runner.join();
    return runErr;
  }
  void stop() {
    runCtx.cancel();
    if (runner.joinable()) runner.join();
  }
  EventPtr next() {
    base::Result<EventPtr> e = reader->EventCh().Recv(bg);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return e.ok() ? *e : nullptr;
  }
  const verifier::events::CRUDEvent& crud(const EventPtr& e) {
    EXPECT_TRUE(e && e->IsCRUD());
    return dynamic_cast<const verifier::events::CRUDEvent&>(*e);
  }
  const verifier::events::DDLEvent& ddl(const EventPtr& e) {
    EXPECT_TRUE(e && e->IsDDL());
    return dynamic_cast<const verifier::events::DDLEvent&>(*e);
  }
  void run(const std::string& db, D cmd) {
    auto [raw, err] = client->Database(db).RunCommand(bg, cmd).Raw();
    ASSERT_FALSE(err) << err.Message();
  }
  // Finish at the cluster's current time, take what the reader still sends, and wait for it to end.
  base::Error finishNow() {
    reader->Finish(clusterTime());
    while (reader->EventCh().Recv(bg).ok()) {
    }
    return wait();
  }
  void waitForText(const std::string& part) const {
    while (writer->Text().find(part) == std::string::npos) std::this_thread::yield();
  }
};

TEST(ChangeStreamReader, DocumentEventsArriveInOrderAndFinishEndsTheReader) {
  readerFixture f;
  f.make();
  f.run("db", D{{"create", "c"}});
  const testing::Timestamp at = f.clusterTime();
  f.insert("c", testing::Docs(0, 2));
  ASSERT_FALSE(f.coll("c").UpdateOne(f.bg, D{{"_id", 0}}, D{{"$set", D{{"n", 10}}}}).Err);
  ASSERT_FALSE(f.coll("c").DeleteOne(f.bg, D{{"_id", 1}}).Err);
  const quarnlib::uuid::UUID uuid = f.collOpts("c").CollUUID;
  f.start(at);

  struct want {
    verifier::events::CRUDType type;
    int32_t id;
  };
  // An update is a delete of the old digest and an insert of the document as it now is.
  for (const want& w : std::vector<want>{{verifier::events::CRUDType::Insert, 0},
                                         {verifier::events::CRUDType::Insert, 1},
                                         {verifier::events::CRUDType::Delete, 0},
                                         {verifier::events::CRUDType::Insert, 0},
                                         {verifier::events::CRUDType::Delete, 1}}) {
    EventPtr e = f.next();
    const verifier::events::CRUDEvent& c = f.crud(e);
    EXPECT_EQ(c.Type, w.type);
    EXPECT_EQ(c.CollUUID, uuid);
    EXPECT_EQ(c.Key.ID().Int32(), w.id);
  }
  EXPECT_FALSE(f.finishNow());
  EXPECT_EQ(f.Count("Change stream reader exiting because current timestamp is equal to or after finish timestamp"), 1u);
  EXPECT_GE(f.reader->LastOpTime().Compare(at), 0);

  auto aggs = f.primary().record().Named("aggregate");
  ASSERT_EQ(aggs.size(), 1u);
  quarn::bsoncore::Document cmd(base::ByteView(aggs[0].body.data(), aggs[0].body.size()));
  EXPECT_EQ(cmd.Lookup("pipeline", "0", "$changeStream", "fullDocument").StringValue(), "updateLookup");
  EXPECT_TRUE(cmd.Lookup("pipeline", "0", "$changeStream", "showExpandedEvents").Boolean());
  EXPECT_TRUE(cmd.Lookup("pipeline", "0", "$changeStream", "allChangesForCluster").Boolean());
  EXPECT_EQ(cmd.Lookup("pipeline", "0", "$changeStream", "startAtOperationTime").Timestamp(),
            std::make_pair(at.T, at.I));
  EXPECT_EQ(cmd.Lookup("pipeline", "1", "$project", "updateDescription").Int32(), 0);
  EXPECT_EQ(cmd.Lookup("pipeline", "2", "$match", "$and", "0", "ns.db", "$not", "$regex").StringValue(),
            "^(admin|local|config|kelvane_reserved_for_internal_use|kelvane_internal_.+)$");
  EXPECT_EQ(cmd.Lookup("pipeline", "3", "$match", "$or", "1", "operationType").StringValue(), "rename");
  EXPECT_EQ(cmd.Lookup("cursor", "batchSize").Int32(), kBatchSize);
}

TEST(ChangeStreamReader, IdleClusterStillEndsAfterFinishAndOnlyTheFirstFinishCounts) {
  readerFixture f;
  f.make();
  f.start(f.clusterTime());
  // Nothing is written: only post-batch tokens move the reader's time, which notes on the cluster advance.
  const testing::Timestamp finishAt = f.clusterTime();
  f.reader->Finish(finishAt);
  f.reader->Finish(testing::Timestamp{finishAt.T + 100000, 0});
  while (f.runner.joinable() && f.reader->LastOpTime().Compare(finishAt) < 0) (void)f.clusterTime();
  EXPECT_FALSE(f.wait());
  auto exits = f.LinesWithMessage("Change stream reader exiting because current timestamp is equal to or after finish timestamp");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["finishAtTs"], verifier::events::TimestampFieldsText(finishAt));
  EXPECT_EQ(f.Count("Reader will exit."), 2u);
}

// How the watch is broken under the reader between two events.
struct brokenWatch {
  std::string name;
  D failure;
  friend void PrintTo(const brokenWatch& b, std::ostream* os) { *os << b.name; }
};

class ChangeStreamReaderBrokenWatch : public ::testing::TestWithParam<brokenWatch> {};

TEST_P(ChangeStreamReaderBrokenWatch, RetriedWatchResumesAfterTheLastToken) {
  readerFixture f;
  f.make();
  f.run("db", D{{"create", "c"}});
  const testing::Timestamp at = f.clusterTime();
  f.insert("c", testing::Docs(0, 1));
  f.start(at);
  EXPECT_EQ(f.crud(f.next()).Key.ID().Int32(), 0);
  // The next getMore fails; the watch is opened again and resumes after the token, so no event is lost or
  // delivered twice.
  f.failCommand({"getMore"}, GetParam().failure);
  f.insert("c", testing::Docs(1, 2));
  EXPECT_EQ(f.crud(f.next()).Key.ID().Int32(), 1);
  EXPECT_FALSE(f.finishNow());
  auto aggs = f.primary().record().Named("aggregate");
  ASSERT_GE(aggs.size(), 2u);
  quarn::bsoncore::Document second(base::ByteView(aggs.back().body.data(), aggs.back().body.size()));
  EXPECT_TRUE(second.LookupErr("pipeline", "0", "$changeStream", "resumeAfter").ok());
  EXPECT_FALSE(second.LookupErr("pipeline", "0", "$changeStream", "startAtOperationTime").ok());
}

INSTANTIATE_TEST_SUITE_P(Failures, ChangeStreamReaderBrokenWatch,
                         ::testing::Values(brokenWatch{"CursorKilled", D{{"errorCode", int32_t(237)}}},
                                           brokenWatch{"ClosedConnection", D{{"closeConnection", true}}}),
                         [](const ::testing::TestParamInfo<brokenWatch>& i) { return i.param.name; });

TEST(ChangeStreamReader, BackfillsUpdatesWhosePostImageIsGone) {
  readerFixture f;
  f.make();
  const testing::Timestamp at = f.clusterTime();
  f.insert("gone", testing::Docs(0, 1));
  f.insert("moved", testing::Docs(0, 1));
  f.insert("dropped", testing::Docs(0, 2));
  for (const char* c : {"gone", "moved", "dropped"}) {
    ASSERT_FALSE(f.coll(c).UpdateOne(f.bg, D{{"_id", 0}}, D{{"$set", D{{"n", 7}}}}).Err);
  }
  ASSERT_FALSE(f.coll("dropped").UpdateOne(f.bg, D{{"_id", 1}}, D{{"$set", D{{"n", 7}}}}).Err);
  ASSERT_FALSE(f.coll("gone").DeleteOne(f.bg, D{{"_id", 0}}).Err);
  f.run("admin", D{{"renameCollection", "db.moved"}, {"to", "db.renamed"}});
  f.run("db", D{{"drop", "dropped"}});
  // Written after the updates: the backfill reads after each update's time, so it sees this value.
  ASSERT_FALSE(f.client->Database("db").Collection("renamed").UpdateOne(f.bg, D{{"_id", 0}}, D{{"$set", D{{"late", true}}}}).Err);
  f.start(at);
  std::vector<EventPtr> events;
  for (;;) {
    EventPtr e = f.next();
    events.push_back(e);
    if (e->IsDDL() && f.ddl(e).Type == verifier::events::DDLType::CollectionDropped) break;
  }
  EXPECT_FALSE(f.finishNow());
  // "gone": the document no longer exists, so the update stays without a document: only a delete.
  EXPECT_EQ(f.Count("On backfill, got no doc."), 1u);
  // "moved": the server names the new collection, the find is retried there and the name is kept.
  EXPECT_GE(f.Count("On backfill, got new doc."), 1u);
  auto finds = f.primary().record().Named("find");
  std::vector<std::string> targets;
  for (auto& fc : finds) {
    quarn::bsoncore::Document cmd(base::ByteView(fc.body.data(), fc.body.size()));
    targets.push_back(std::string(cmd.Lookup("find").StringValue()));
    EXPECT_EQ(cmd.Lookup("readConcern", "level").StringValue(), "majority");
    EXPECT_TRUE(cmd.LookupErr("collectionUUID").ok());
  }
  EXPECT_NE(std::find(targets.begin(), targets.end(), "renamed"), targets.end());
  // "dropped": the first backfill learns the collection is gone; the second never asks.
  EXPECT_EQ(f.Count("On backfill, found dropped collection."), 1u);
  EXPECT_EQ(f.Count("Skipping backfill for document in collection that has been dropped."), 1u);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "dropped"), 1);
  EXPECT_EQ(f.Count("Failed to backfill doc."), 0u);
}

TEST(ChangeStreamReader, FailedBackfillEndsTheAttemptInsteadOfHashingAnUpdateAsADelete) {
  struct backfillCase {
    std::string name;
    int32_t code;
    bool retried;  // CursorKilled: the watch is opened again and the event comes back with its document
  };
  const std::map<std::string, uint64_t> original = testing::Digests(testing::Docs(0, 1));
  const std::map<std::string, uint64_t> updated = testing::Digests({D{{"_id", 0}, {"n", 7}, {"s", "value"}}});
  for (const backfillCase& c : {backfillCase{"non-transient", 2, false}, backfillCase{"CursorKilled", 237, true}}) {
    SCOPED_TRACE(c.name);
    readerFixture f;
    f.make();
    const testing::Timestamp at = f.clusterTime();
    f.insert("moved", testing::Docs(0, 1));
    ASSERT_FALSE(f.coll("moved").UpdateOne(f.bg, D{{"_id", 0}}, D{{"$set", D{{"n", 7}}}}).Err);
    // Renamed before the stream reads the update: the server cannot look the document up, the reader must.
    f.run("admin", D{{"renameCollection", "db.moved"}, {"to", "db.renamed"}});
    f.failCommand({"find"}, D{{"errorCode", c.code}});
    f.start(at);
    std::vector<EventPtr> events;
    for (;;) {
      base::Result<EventPtr> e = f.reader->EventCh().Recv(f.bg);
      if (!e.ok()) break;
      events.push_back(*e);
      if ((*e)->IsDDL() && f.ddl(*e).Type == verifier::events::DDLType::CollectionRenamed) break;
    }
    const bool renameSeen = !events.empty() && events.back()->IsDDL() &&
                            f.ddl(events.back()).Type == verifier::events::DDLType::CollectionRenamed;
    base::Error err = renameSeen ? f.finishNow() : f.wait();
    EXPECT_EQ(f.Count("Failed to backfill doc."), 1u);
    // The collection's hash as the aggregator folds the events, in order: an insert sets the document's digest,
    // a delete takes it out. An update is both, the old digest out and the new one in; repeats of a retried
    // watch fold to the same result.
    std::map<std::string, uint64_t> hashed;
    for (const EventPtr& e : events) {
      if (!e->IsCRUD()) continue;
      const verifier::events::CRUDEvent& crud = f.crud(e);
      if (crud.Type == verifier::events::CRUDType::Delete) {
        hashed.erase(crud.Key.String());
      } else {
        hashed[crud.Key.String()] = crud.Hash.Value;
      }
    }
    if (c.retried) {
      // The retried watch resumes before the update and backfills it: the live document stays, as it now is.
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(renameSeen);
      EXPECT_EQ(hashed, updated);
      EXPECT_EQ(f.primary().record().Named("aggregate").size(), 2u);
      EXPECT_GE(f.Count("On backfill, got new doc."), 1u);
    } else {
      // The reader ends with the error; nothing about the updated document was sent.
      const std::string message = err ? err.Message() : std::string();
      EXPECT_NE(message.find("failed to backfill an updated document"), std::string::npos) << message;
      EXPECT_FALSE(renameSeen);
      EXPECT_EQ(hashed, original);
    }
  }
}

TEST(ChangeStreamReader, RenameOverAnExistingCollectionYieldsItsDropFirst) {
  readerFixture f;
  f.make();
  f.run("db", D{{"create", "a"}});
  f.run("db", D{{"create", "b"}});
  const quarnlib::uuid::UUID a = f.collOpts("a").CollUUID;
  const quarnlib::uuid::UUID b = f.collOpts("b").CollUUID;
  const testing::Timestamp at = f.clusterTime();
  f.run("admin", D{{"renameCollection", "db.a"}, {"to", "db.b"}, {"dropTarget", true}});
  f.start(at);
  // The server may report the target's drop on its own first; the reader's own drop event comes right before
  // the rename, at the rename's time.
  std::vector<EventPtr> events;
  do {
    events.push_back(f.next());
  } while (f.ddl(events.back()).Type != verifier::events::DDLType::CollectionRenamed);
  ASSERT_GE(events.size(), 2u);
  EventPtr first = events[events.size() - 2];
  EventPtr second = events.back();
  EXPECT_EQ(f.ddl(first).Type, verifier::events::DDLType::CollectionDropped);
  EXPECT_EQ(f.ddl(first).CollUUID, b);
  EXPECT_EQ(f.ddl(first).Ns, (verifier::events::Namespace{"db", "b"}));
  EXPECT_EQ(f.ddl(second).CollUUID, a);
  EXPECT_EQ(f.ddl(first).OpTime, f.ddl(second).OpTime);
  EXPECT_FALSE(f.finishNow());
}

TEST(ChangeStreamReader, RenameAcrossTheFilterBoundaryIsATraversal) {
  struct tc {
    std::string from, to;
    bool traversal;
  };
  // A server renames within one database only: into another database it copies into a temporary collection
  // there, renames that, and drops the source. So the filter (db1.a alone) draws its edge inside db1, and a
  // rename across databases crosses it only when its last step renames into db1.a.
  for (const tc& c : std::vector<tc>{{"db1.a", "db1.b", true},
                                     {"db1.b", "db1.a", true},
                                     {"db1.b", "db1.c", false},
                                     {"db2.a", "db2.b", false},
                                     {"db2.b", "db1.a", true},
                                     {"db1.a", "db2.b", false}}) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    readerFixture f;
    NamespaceFilterEntry inc;
    inc.Database = "db1";
    inc.Collections = std::vector<std::string>{"a"};
    f.make(namespacefilter::Filter({inc}, {}));
    const std::string fromDB = c.from.substr(0, 3);
    f.run(fromDB, D{{"create", c.from.substr(4)}});
    const testing::Timestamp at = f.clusterTime();
    f.run("admin", D{{"renameCollection", c.from}, {"to", c.to}});
    f.start(at);
    if (c.traversal) {
      base::Error err = f.wait();
      EXPECT_TRUE(base::Is(err, errTraversalDetected())) << err.Message();
      EXPECT_EQ(f.Count("Namespace filter traversal detected."), 1u);
    } else {
      // Every rename passes the stream's filter, whatever its namespaces.
      EXPECT_EQ(f.ddl(f.next()).Type, verifier::events::DDLType::CollectionRenamed);
      EXPECT_FALSE(f.finishNow());
    }
  }
}

TEST(ChangeStreamReader, OlderClustersRefuseDefinitionEventsAndUnknownNamespaces) {
  {
    readerFixture f("5.0.26");
    f.insert("known", testing::Docs(0, 1));
    const quarnlib::uuid::UUID known = f.collOpts("known").CollUUID;
    f.make({}, std::unordered_map<std::string, quarnlib::uuid::UUID>{{"db.known", known}});
    const testing::Timestamp at = f.clusterTime();
    f.insert("known", testing::Docs(1, 2));
    f.run("db", D{{"drop", "known"}});
    f.start(at);
    EXPECT_EQ(f.crud(f.next()).CollUUID, known);  // the UUID comes from discovery's names
    base::Error err = f.wait();
    EXPECT_TRUE(base::Is(err, errDDLEventsAreUnsupportedOnPre60()));
    EXPECT_EQ(err.Message(), "detected a `drop` event: DDL events are unsupported on pre-6.0 clusters during the migration.");
    auto aggs = f.primary().record().Named("aggregate");
    ASSERT_FALSE(aggs.empty());
    quarn::bsoncore::Document cmd(base::ByteView(aggs[0].body.data(), aggs[0].body.size()));
    EXPECT_FALSE(cmd.LookupErr("pipeline", "0", "$changeStream", "showExpandedEvents").ok());
  }
  {
    readerFixture f("5.0.26");
    f.make({}, std::unordered_map<std::string, quarnlib::uuid::UUID>{});
    const testing::Timestamp at = f.clusterTime();
    f.insert("fresh", testing::Docs(0, 1));
    f.start(at);
    base::Error err = f.wait();
    EXPECT_TRUE(base::Is(err, errDDLEventsAreUnsupportedOnPre60()));
    EXPECT_NE(err.Message().find("got an event for an unknown namespace \"db.fresh\": this means there was likely a "
                                 "`create` or implicit create operation on the cluster"),
              std::string::npos)
        << err.Message();
  }
}

TEST(ChangeStreamReader, PostResultCheckReportsChangesAfterTheFinalTime) {
  readerFixture f;
  f.make();
  f.insert("tracked", testing::Docs(0, 2));
  f.insert("untracked", testing::Docs(0, 2));
  const quarnlib::uuid::UUID tracked = f.collOpts("tracked").CollUUID;
  const testing::Timestamp at = f.clusterTime();
  f.start(at);
  EXPECT_FALSE(f.finishNow());

  // A delete in a collection the auditor does not track is only logged, and cancellation ends the check.
  const testing::Timestamp finalTime = f.clusterTime();
  ASSERT_FALSE(f.coll("untracked").DeleteOne(f.bg, D{{"_id", 0}}).Err);
  base::CancelableContext watch = base::WithCancel(f.root);
  base::Error checkErr;
  std::thread t([&] { checkErr = f.reader->ErrorOnChangeEventsAfterClusterTime(watch.ctx, finalTime, {tracked}); });
  f.waitForText("Ignoring delete event for the unknown namespace db.untracked from the source at ");
  watch.cancel(base::NewError("auditor comparison finished"));
  t.join();
  EXPECT_FALSE(checkErr) << checkErr.Message();

  // A delete in a tracked collection is a modification.
  const testing::Timestamp later = f.clusterTime();
  ASSERT_FALSE(f.coll("tracked").DeleteOne(f.bg, D{{"_id", 0}}).Err);
  base::Error err = f.reader->ErrorOnChangeEventsAfterClusterTime(f.root, later, {tracked});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("the source cluster was modified after Kelvane final verification began at " +
                                    verifier::events::TimestampFieldsText(later) + "; saw \"delete\" event on db.tracked (" +
                                    tracked.String() + ") at ",
                                0),
            0u)
      << err.Message();
  // An insert anywhere the pipeline passes is one too.
  const testing::Timestamp last = f.clusterTime();
  f.insert("untracked", testing::Docs(5, 6));
  err = f.reader->ErrorOnChangeEventsAfterClusterTime(f.root, last, {tracked});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("saw \"insert\" event on db.untracked"), std::string::npos) << err.Message();
}

TEST(ChangeStreamReader, PostResultCheckEndsByItselfOnceItHasReadUpToItsEnd) {
  readerFixture f;
  f.make();
  f.insert("tracked", testing::Docs(0, 2));
  const quarnlib::uuid::UUID tracked = f.collOpts("tracked").CollUUID;
  f.start(f.clusterTime());
  EXPECT_FALSE(f.finishNow());

  // Nothing changed up to the end: the check ends without being cancelled. The log's present time is past the
  // end from the first answer on, so the check needs no more round trips; one that went on polling the idle
  // cluster is stopped after a few and fails here.
  const testing::Timestamp finalTime = f.clusterTime();
  auto end = std::make_shared<WatchEnd>();
  end->Set(f.clusterTime());
  f.primary().record().Clear();
  base::CancelableContext watch = base::WithCancel(f.root);
  std::atomic<bool> ended{false};
  base::Error checkErr;
  std::thread check([&] {
    checkErr = f.reader->ErrorOnChangeEventsAfterClusterTime(watch.ctx, finalTime, {tracked}, end);
    ended = true;
  });
  while (!ended && f.primary().record().Named("getMore").size() < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended) << "the check went on past its end";
  watch.cancel(base::NewError("test gave up on the check"));
  check.join();
  EXPECT_FALSE(checkErr) << checkErr.Message();
  EXPECT_EQ(f.Count("Stopped watching change stream on the source for any events after " +
                    verifier::events::TimestampFieldsText(finalTime) + ": no change up to " +
                    verifier::events::TimestampFieldsText(*end->Get()) + "."),
            1u);

  // A change before the end is always seen, even when the end is known before the check reads anything.
  const testing::Timestamp later = f.clusterTime();
  f.insert("tracked", testing::Docs(7, 8));
  auto laterEnd = std::make_shared<WatchEnd>();
  laterEnd->Set(f.clusterTime());
  base::Error err = f.reader->ErrorOnChangeEventsAfterClusterTime(f.root, later, {tracked}, laterEnd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("saw \"insert\" event on db.tracked"), std::string::npos) << err.Message();
}

TEST(ChangeStreamReader, MissingFilterIsAProgrammingError) {
  EXPECT_THROW(Reader(Options{}), base::ProgrammingError);
}

}  // namespace
}  // namespace verifier::changestream
