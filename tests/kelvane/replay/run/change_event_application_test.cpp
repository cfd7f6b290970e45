// Change event application of one instance against a source and a destination quarnsim replica set, run from
// the start timestamp to the commit timestamp: a live workload of document and definition changes leaves the
// destination equal to the source; the replay resumes after the reader's connection is closed and, in a new
// run, from the persisted checkpoint; the pipelines built follow the instance's role and the source's version.
#include "kelvane/replay/run/change_event_application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/prep/indexes/checker.h"
#include "tests/kelvane/access/access_fixture.h"
#include "tests/kelvane/replay/run/test_record.h"

namespace kelvane::replay::run {
namespace {

namespace bp = quarn::bson::primitive;
using access::testing::SameJSON;
using bp::A;
using bp::D;
using GVF = versionflags::GlobalVersionFlag;
using labelederror::LabeledError;

// The real clock, except that waits of a few seconds (the retry loop's back-off, the index checker's first
// delay) pass at once; longer ones (the statistics task's) wait for their time or the context's end.
class ShortSleepsPass final : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::SystemClock().Now(); }
  base::WallTime WallNow() const override { return base::SystemClock().WallNow(); }
  std::unique_ptr<base::Timer> AfterFunc(base::TimePoint when, std::function<void()> fn) override {
    return base::SystemClock().AfterFunc(when, std::move(fn));
  }
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    if (d > std::chrono::seconds(5)) return base::Clock::Sleep(ctx, d);
    if (base::Error err = ctx.Err()) return err;
    return nullptr;
  }
};
ShortSleepsPass& shortSleepsPass() {
  static ShortSleepsPass c;
  return c;
}

// Polls (bounded) until the condition holds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Every line of the logs with that message.
std::vector<nlohmann::json> linesWith(const access::testing::LoggedCtx& lc, const std::string& msg) {
  return lc.LinesWithMessage(msg);
}

class WiringTest : public access::testing::AccessTest {
 protected:
  void Start(testsupport::ClusterSpec src = {}, testsupport::ClusterSpec dst = {}) {
    lc.root = base::Context::Background(shortSleepsPass());
    lc.flags->NumEventApplierThreads = 4;
    lc.flags->CEAMaxMemoryGB = 1;
    lc.flags->CRUDEventBatchFlushInterval = std::chrono::milliseconds(25);
    lc.flags->DispatcherCheckpointIntervalSecs = 1;
    lc.flags->TransactionLifetimeLimitSeconds = 60;
    StartClusters(std::move(src), std::move(dst));
  }

  std::shared_ptr<quarn::Client> rawSrc() { return clusters->source->RawClient().value(); }
  std::shared_ptr<quarn::Client> rawDst() { return clusters->destination->RawClient().value(); }

  // The context of the replay: the global version flags the start would set for these versions.
  opcontext::C Ctx(const base::Context& parent, std::set<GVF> flags = {}) {
    auto vf =
        std::make_shared<const versionflags::GlobalVersionFlags>(versionflags::versionFlags<GVF>(std::move(flags)));
    return opcontext::New(parent, vf, lc.log, lc.flags, "kelvane_reserved_for_internal_use", "");
  }
  static std::set<GVF> pre60Flags() {
    return {GVF::UseNamespaceOverUUID, GVF::ChangeStreamOptionsNotSupported, GVF::UseOlderVersionCRUDApplier,
            GVF::DoNotRunDDLEventApplier};
  }

  // The source's time of its last write, and a time after every write so far and not after the next one.
  bp::Timestamp lastOpTime() {
    auto [reply, err] = rawSrc()->Database("admin").RunCommand(bg, D{{"ping", 1}}).Raw();
    EXPECT_FALSE(err) << err.Message();
    auto ts = reply.Lookup("operationTime").TimestampOK();
    EXPECT_TRUE(ts.has_value()) << reply.String();
    return ts ? bp::Timestamp{ts->first, ts->second} : bp::Timestamp{};
  }
  bp::Timestamp nextTick() {
    bp::Timestamp t = lastOpTime();
    return bp::Timestamp{t.T, t.I + 1};
  }

  using Record = testing::TestReplayRecord;

  // An instance with both clients, its retry policy and the given synced metadata.
  std::unique_ptr<Record> NewInstance(const std::string& id,
                                      std::shared_ptr<state::metadata_gate::SyncedMetadata> sm) {
    auto rec = std::make_unique<Record>();
    rec->id = id;
    rec->src = source;
    rec->dst = destination;
    rec->syncedMetaData = std::move(sm);
    return rec;
  }

  // An instance's record as the start leaves it, persisted on the destination; "coordinator" coordinates.
  std::unique_ptr<Record> MakeInstance(const std::string& id, bp::Timestamp startAt) {
    auto sm = std::make_shared<state::metadata_gate::SyncedMetadata>();
    auto rd = std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData(id));
    rd->DirectionMapping.Source = "cluster0";
    rd->DirectionMapping.Destination = "cluster1";
    auto gs = std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({}));
    gs->BootstrapData.Coordinator = "coordinator";
    gs->ChangeStreamStartAtTs = startAt;
    sm->ReplaceResumedata(rd);
    sm->ReplaceGlobalState(gs);
    auto rec = NewInstance(id, sm);
    const LabeledError err = testing::PersistStartedMigration(lc.Make(), *rec);
    EXPECT_FALSE(err) << err.Error();
    return rec;
  }

  // The same instance after a restart: its record and UUID map read back from the destination.
  std::unique_ptr<Record> RestoreInstance(const std::string& id) {
    auto sm = std::make_shared<state::metadata_gate::SyncedMetadata>();
    const opcontext::C ctx = lc.Make();
    LabeledError err = sm->Restore(ctx, id, retry::Retryer::New(std::chrono::seconds(30)), destination);
    EXPECT_FALSE(err) << err.Error();
    auto rec = NewInstance(id, sm);
    err = rec->uuidMap->RestoreUUIDMap(ctx, destination);
    EXPECT_FALSE(err) << err.Error();
    return rec;
  }

  // A collection that existed at the start, as the copy leaves it: on both sides with its documents, and its
  // UUID map entry cached and stored.
  void AddCopiedCollection(Record& rec, const std::string& db, const std::string& coll, const std::vector<D>& docs) {
    ASSERT_TRUE(rawSrc()->Database(db).RunCommand(bg, D{{"create", coll}}).Err() == nullptr);
    ASSERT_TRUE(rawDst()->Database(db).RunCommand(bg, D{{"create", coll}}).Err() == nullptr);
    for (const auto& d : docs) {
      ASSERT_TRUE(rawSrc()->Database(db).Collection(coll).InsertOne(bg, d).Err == nullptr);
      ASSERT_TRUE(rawDst()->Database(db).Collection(coll).InsertOne(bg, d).Err == nullptr);
    }
    state::globalstate::UUIDEntry e;
    e.SrcUUID = replay::testing::CollectionUUID(*rawSrc(), db, coll);
    e.DstUUID = replay::testing::CollectionUUID(*rawDst(), db, coll);
    e.SrcDBName = e.DstDBName = db;
    e.SrcCollName = e.DstCollName = coll;
    const opcontext::C ctx = lc.Make();
    rec.uuidMap->InsertCachedEntry(ctx, e);
    auto [inserted, err] = rec.uuidMap->InsertPersistedEntry(ctx, destination, e);
    ASSERT_FALSE(err) << err.Error();
    ASSERT_TRUE(inserted);
  }


  // Commits at ts: the readers stop once their streams reach it.
  static void CommitAt(Record& rec, bp::Timestamp ts) {
    rec.syncedMetaData->CallWithWriteData(
        [&](state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
          rd->State = state::resumedata::Committing;
          gs->ChangeStreamCommitTs = ts;
        });
  }

  // The replay running on its own thread until it returns.
  struct Running {
    base::CancelableContext cc;
    std::thread t;
    LabeledError err;
    std::atomic<bool> done{false};
    ~Running() {
      if (t.joinable()) {
        cc.cancel();
        t.join();
      }
    }
    LabeledError Join() {
      t.join();
      return err;
    }
  };
  std::unique_ptr<Running> RunReplay(Record& rec, std::set<GVF> flags = {}) {
    auto r = std::make_unique<Running>();
    r->cc = base::WithCancel(lc.root);
    opcontext::C ctx = Ctx(r->cc.ctx, std::move(flags));
    Running* rp = r.get();
    r->t = std::thread([rp, ctx, &rec] {
      rp->err = RunInfiniteChangeEventApplication(ctx, rec, nullptr);
      rp->done = true;
    });
    return r;
  }

  // What the commit's index check does before the comparison: the destination's indexes brought in step.
  void CheckIndexes(Record& rec) {
    prep::indexes::IndexCorrection idc(destination, rec.retryer);
    auto svc = prep::indexes::NewIndexCheckerService(source, destination, rec.uuidMap, idc);
    LabeledError err = svc.CheckIndexesUntilAllDone(lc.Make(), std::chrono::milliseconds(10));
    ASSERT_FALSE(err) << err.Error();
  }

  // One side's collections of the database: name → options without the UUID, type, and index specs by name.
  static std::map<std::string, std::string> Catalog(quarn::Client& client, const std::string& db) {
    std::map<std::string, std::string> out;
    auto [raw, err] = client.Database(db).RunCommand(base::Context::Background(), D{{"listCollections", 1}}).Raw();
    EXPECT_TRUE(err == nullptr);
    if (err) return out;
    auto colls = raw.Lookup("cursor", "firstBatch").Array().Values();
    EXPECT_TRUE(colls.ok());
    if (!colls.ok()) return out;
    for (const auto& el : *colls) {
      quarn::bson::Raw c = el.Document();
      const std::string name(c.Lookup("name").StringValue());
      // The destination's collections carry their _id index among the options, and a capped one its
      // replay-time size (the source's size lives in the UUID map): both left out of the comparison.
      nlohmann::ordered_json options = nlohmann::ordered_json::parse(c.Lookup("options").String());
      options.erase("idIndex");
      if (options.value("capped", false)) {
        options.erase("size");
        options.erase("max");
      }
      std::string text = std::string(c.Lookup("type").StringValue()) + " " + options.dump();
      if (c.Lookup("type").StringValue() == "collection") {
        auto [ix, ierr] = client.Database(db).RunCommand(base::Context::Background(), D{{"listIndexes", name}}).Raw();
        EXPECT_TRUE(ierr == nullptr);
        std::map<std::string, std::string> specs;
        auto indexes = ix.Lookup("cursor", "firstBatch").Array().Values();
        EXPECT_TRUE(indexes.ok());
        if (!indexes.ok()) continue;
        for (const auto& iv : *indexes) {
          quarn::bson::Raw spec = iv.Document();
          // Index options changed by collMod (unique among them) are the commit's to set.
          std::string s = spec.Lookup("key").String();
          specs[std::string(spec.Lookup("name").StringValue())] = s;
        }
        for (const auto& [n, s] : specs) text += " | " + n + ": " + s;
      }
      out[name] = text;
    }
    return out;
  }
  static std::vector<std::string> Docs(quarn::Client& client, const std::string& db, const std::string& coll) {
    std::vector<std::string> out;
    auto cur = client.Database(db).Collection(coll).Find(base::Context::Background(), D{},
                                                         {quarn::options::Find().SetSort(D{{"_id", 1}})});
    EXPECT_TRUE(cur.ok());
    if (!cur.ok()) return out;
    while ((*cur)->Next(base::Context::Background())) out.push_back((*cur)->Current.String());
    return out;
  }
  // Both sides hold the same collections, views, options, indexes and documents in each database.
  void ExpectSameData(const std::vector<std::string>& dbs) {
    for (const auto& db : dbs) {
      SCOPED_TRACE(db);
      auto src = Catalog(*rawSrc(), db);
      auto dst = Catalog(*rawDst(), db);
      EXPECT_EQ(dst, src);
      for (const auto& [name, text] : src) {
        if (text.rfind("collection", 0) != 0) continue;
        EXPECT_EQ(Docs(*rawDst(), db, name), Docs(*rawSrc(), db, name)) << db << "." << name;
      }
    }
  }

  base::Context bg = base::Context::Background();
};

void ok(quarn::SingleResult r) {
  base::Error e = r.Err();
  ASSERT_TRUE(e == nullptr) << e.Message();
}

// Document changes of every type on a collection the copy brought over and on collections created during the
// replay, and definition changes of every kind the stream carries.
void liveWorkload(quarn::Client& src, int round) {
  base::Context bg = base::Context::Background();
  const std::string r = std::to_string(round);
  auto pre = src.Database("pre").Collection("c");
  for (int32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(pre.InsertOne(bg, D{{"_id", "r" + r + "-" + std::to_string(i)}, {"n", i}}).Err == nullptr);
  }
  ASSERT_TRUE(pre.UpdateOne(bg, D{{"_id", int32_t{1}}}, D{{"$inc", D{{"n", int32_t{round + 1}}}}}).Err == nullptr);
  ASSERT_TRUE(pre.ReplaceOne(bg, D{{"_id", int32_t{2}}}, D{{"replaced", round}}).Err == nullptr);

  auto app = src.Database("app" + r);
  ok(app.RunCommand(bg, D{{"create", "users"}, {"validator", D{{"age", D{{"$exists", true}}}}}}));
  auto users = app.Collection("users");
  for (int32_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(users.InsertOne(bg, D{{"_id", i}, {"age", i}, {"email", "u" + std::to_string(i)}}).Err == nullptr);
  }
  ASSERT_TRUE(
      users.UpdateOne(bg, D{{"_id", int32_t{3}}}, D{{"$set", D{{"age", 99}}}, {"$unset", D{{"email", ""}}}}).Err ==
      nullptr);
  ASSERT_TRUE(users.DeleteOne(bg, D{{"_id", int32_t{4}}}).Err == nullptr);
  ok(app.RunCommand(bg, D{{"createIndexes", "users"},
                          {"indexes", A{D{{"key", D{{"email", 1}}}, {"name", "email_1"}, {"unique", true}},
                                        D{{"key", D{{"age", -1}}}, {"name", "age_-1"}}}}}));
  ok(app.RunCommand(bg, D{{"dropIndexes", "users"}, {"index", "age_-1"}}));
  ok(app.RunCommand(bg, D{{"collMod", "users"}, {"validator", D{{"age", D{{"$type", "int"}}}}}}));

  ok(app.RunCommand(bg, D{{"create", "log"}, {"capped", true}, {"size", 4096}}));
  for (int32_t i = 0; i < 5; ++i) ASSERT_TRUE(app.Collection("log").InsertOne(bg, D{{"_id", i}}).Err == nullptr);
  ok(app.RunCommand(bg, D{{"collMod", "log"}, {"cappedSize", 8192}}));

  ok(app.RunCommand(bg, D{{"create", "old"}}));
  ASSERT_TRUE(app.Collection("old").InsertOne(bg, D{{"_id", 1}, {"v", "old"}}).Err == nullptr);
  ok(src.Database("admin").RunCommand(bg, D{{"renameCollection", "app" + r + ".old"}, {"to", "app" + r + ".renamed"}}));
  ASSERT_TRUE(app.Collection("renamed").InsertOne(bg, D{{"_id", 2}, {"v", "after rename"}}).Err == nullptr);

  ok(app.RunCommand(bg, D{{"create", "t1"}}));
  ok(app.RunCommand(bg, D{{"create", "t2"}}));
  ASSERT_TRUE(app.Collection("t1").InsertOne(bg, D{{"_id", 1}, {"from", "t1"}}).Err == nullptr);
  ASSERT_TRUE(app.Collection("t2").InsertOne(bg, D{{"_id", 1}, {"from", "t2"}}).Err == nullptr);
  ok(src.Database("admin").RunCommand(
      bg, D{{"renameCollection", "app" + r + ".t1"}, {"to", "app" + r + ".t2"}, {"dropTarget", true}}));

  ok(app.RunCommand(bg, D{{"create", "v"}, {"viewOn", "users"}, {"pipeline", A{D{{"$match", D{{"age", 1}}}}}}}));
  ok(app.RunCommand(bg, D{{"collMod", "v"}, {"viewOn", "users"}, {"pipeline", A{D{{"$match", D{{"age", 2}}}}}}}));

  ok(app.RunCommand(bg, D{{"create", "gone"}}));
  ASSERT_TRUE(app.Collection("gone").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
  ok(app.RunCommand(bg, D{{"drop", "gone"}}));

  auto tmp = src.Database("tmp" + r);
  ASSERT_TRUE(tmp.Collection("x").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
  ASSERT_TRUE(tmp.Drop(bg).ok());
}

std::vector<D> preDocs() {
  std::vector<D> out;
  for (int32_t i = 0; i < 10; ++i) out.push_back(D{{"_id", i}, {"n", i}});
  return out;
}

TEST_F(WiringTest, LiveWorkloadEndsWithDestinationEqualToSource) {
  Start();
  auto rec = MakeInstance("coordinator", lastOpTime());
  AddCopiedCollection(*rec, "pre", "c", preDocs());
  auto run = RunReplay(*rec);
  liveWorkload(*rawSrc(), 0);
  CommitAt(*rec, nextTick());
  LabeledError err = run->Join();
  ASSERT_FALSE(err) << err.Error();
  CheckIndexes(*rec);
  ExpectSameData({"pre", "app0", "tmp0"});
  auto log = rec->uuidMap->GetCachedEntry(lc.Make(), replay::testing::CollectionUUID(*rawSrc(), "app0", "log"));
  ASSERT_TRUE(log && log->CappedSpec);
  EXPECT_EQ(log->CappedSpec->Size, std::optional<int64_t>(8192));
  EXPECT_FALSE(linesWith(lc, "Starting DDL Change Event Application components.").empty());
  auto finished = linesWith(lc, "Finished change event application phase.");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_GT(finished[0].value("eventsApplied", 0), 0);
  EXPECT_GT(finished[0].value("eventsReceived", 0), 0);
  EXPECT_FALSE(finished[0].contains("error"));
}

// The reader's connection closed under a read: the reader reopens its stream from its last token and nothing is
// lost. Then the replay is cancelled mid-workload, and a new run of a restarted instance resumes from the
// persisted checkpoint: nothing is lost and nothing applied twice (a second rename or drop would fail the run).
TEST_F(WiringTest, ResumesAfterClosedConnectionAndFromPersistedCheckpoint) {
  Start();
  {
    auto rec = MakeInstance("coordinator", lastOpTime());
    AddCopiedCollection(*rec, "pre", "c", preDocs());
  }
  auto rec = RestoreInstance("coordinator");
  ASSERT_TRUE(std::get<0>(GetChangeStreamResumeInfo(*rec, false)).has_value());
  auto run = RunReplay(*rec);
  ASSERT_TRUE(clusters->source->FailCommand({"getMore"}, D{{"closeConnection", true}}, 2).ok());
  liveWorkload(*rawSrc(), 0);
  // A checkpoint persisted after round 0, then the process goes away.
  const bp::Timestamp afterRound0 = lastOpTime();
  ASSERT_TRUE(Eventually([&] {
    auto [start, token, last] = GetChangeStreamResumeInfo(*RestoreInstance("coordinator"), false);
    (void)start;
    (void)token;
    return last && last->Compare(afterRound0) >= 0;
  }));
  run->cc.cancel();
  LabeledError err = run->Join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err.AsError(), base::ContextCanceled())) << err.Error();

  liveWorkload(*rawSrc(), 1);  // while no replay runs
  auto restarted = RestoreInstance("coordinator");
  auto again = RunReplay(*restarted);
  liveWorkload(*rawSrc(), 2);
  CommitAt(*restarted, nextTick());
  err = again->Join();
  ASSERT_FALSE(err) << err.Error();
  CheckIndexes(*restarted);
  ExpectSameData({"pre", "app0", "app1", "app2", "tmp0", "tmp1", "tmp2"});
}

// A change stream whose history the source no longer has ends the call with that error, and the final line
// says what it means.
TEST_F(WiringTest, HistoryLostEndsTheCallWithNotes) {
  Start();
  auto rec = MakeInstance("coordinator", lastOpTime());
  ASSERT_TRUE(clusters->source->FailCommand({"aggregate"}, D{{"errorCode", int32_t{286}}}, -1).ok());
  auto run = RunReplay(*rec);
  LabeledError err = run->Join();
  clusters->source->ClearFailPoints();
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::GetErrorCode(err).Int(), 286) << err.Error();
  auto finished = linesWith(lc, "Finished change event application phase.");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].value("errorNotes", "").find("This error (`ChangeStreamHistoryLost`) sometimes happens"),
            std::string::npos)
      << finished[0].dump();
}

// A document filter reaches the replay from the start request: with the applier of sources older than 6.0,
// which cannot filter, the call fails before any stream is opened instead of ending the process.
TEST_F(WiringTest, DocumentFilterWithOlderApplierIsRefused) {
  Start();
  auto rec = MakeInstance("coordinator", lastOpTime());
  rec->syncedMetaData->CallWithWriteData(
      [&](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
        gs->DocumentFilter = quarnlib::option::Some(state::globalstate::DocumentFilter{});
      });
  clusters->source->ClearReceived();
  auto run = RunReplay(*rec, pre60Flags());
  LabeledError err = run->Join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "older-version CRUD applier should not have doc filter");
  EXPECT_TRUE(clusters->source->Received("aggregate").empty());
}

// What an instance builds and starts, by its role, the source's version and the start request's buildIndexes.
TEST_F(WiringTest, PipelinesAndServicesFollowRoleAndVersion) {
  Start();
  struct Case {
    std::string name;
    std::string id;
    std::set<GVF> flags;
    std::optional<std::string> buildIndexes;
    bool ddl;
    std::string processor0;
    std::vector<std::string> services;
  };
  const std::vector<Case> cases{
      {"coordinator",
       "coordinator",
       {},
       std::nullopt,
       true,
       "Change Event Applier 0 (CRUD)",
       {"Index Checker Service"}},
      {"follower", "follower", {}, std::nullopt, false, "Change Event Applier 0 (CRUD)", {}},
      {"coordinator, source older than 6.0",
       "coordinator",
       pre60Flags(),
       std::nullopt,
       false,
       "Change Event Applier 0 (CRUD Older Versions)",
       {"Doc Conflict Resolver Service"}},
      {"follower, source older than 6.0",
       "follower",
       pre60Flags(),
       std::nullopt,
       false,
       "Change Event Applier 0 (CRUD Older Versions)",
       {}},
      {"coordinator, indexes never built", "coordinator", {}, "never", true, "Change Event Applier 0 (CRUD)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lc.Mark();
    ASSERT_TRUE(rawDst()->Database("kelvane_reserved_for_internal_use").Drop(bg).ok());
    auto rec = MakeInstance(c.id, lastOpTime());
    rec->syncedMetaData->CallWithWriteData(
        [&](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
          gs->BuildIndexes = c.buildIndexes;
        });
    base::CancelableContext cc = base::WithCancel(lc.root);
    const opcontext::C ctx = Ctx(cc.ctx, c.flags);
    {
      routinegroup::Group main(ctx, "main");
      auto services = routinegroup::Group::NewDependentGroup(main, "services");
      ASSERT_FALSE(MaybeStartIndexCheckerService(*rec, *services));
      MaybeStartDocConflictResolverService(*rec, *services);
      EXPECT_EQ(services->PendingComponents(), c.services);
      auto [components, makeErr] = MakeAllCEAComponents(main.Ctx(), *rec);
      ASSERT_FALSE(makeErr) << makeErr.Error();
      EXPECT_EQ(components->ddl.has_value(), c.ddl);
      ASSERT_EQ(components->crud.processors.size(), 4u);
      EXPECT_EQ(components->crud.processors[0]->String(), c.processor0);
      EXPECT_EQ(components->crud.dispatcherToProcessors[0]->Cap(), 2'000'000u);
      EXPECT_EQ(components->crud.readerToDispatcher->Cap(), 1'000'000u);
      if (components->ddl) {
        ASSERT_EQ(components->ddl->processors.size(), 1u);
        EXPECT_EQ(components->ddl->processors[0]->String(), "Change Event Applier (DDL)");
        EXPECT_EQ(components->ddl->dispatcherToProcessors[0]->Cap(), 8'000'000u);
        EXPECT_EQ(components->ddl->reader->String(), "Change Stream Reader (DDL)");
      } else {
        EXPECT_EQ(linesWith(lc, "Kelvane will not support DDL events.").size(), 1u);
      }
      EXPECT_EQ(linesWith(lc, "Not starting the Index Checker Service.").size(),
                c.services.empty() || c.services[0] != "Index Checker Service" ? 1u : 0u);
      cc.cancel();
      (void)services->Wait();
      (void)main.Wait();
    }
  }
}

// The statistics task's two lines: the memory line reads the limiter and every queue; the CRUD line reports
// what was counted and starts the next interval from zero.
TEST(CEAStatsLines, MemoryAndCRUDStatistics) {
  access::testing::LoggedCtx lc;
  const opcontext::C ctx = lc.Make();
  replay::pipeline::CEAMemoryLimiter limiter(1000);
  ASSERT_FALSE(limiter.IncrementCounter(ctx, 257));
  replay::pipeline::ReaderChan readerCh(10);
  ASSERT_TRUE(readerCh.Send(base::Context::Background(), replay::pipeline::DoCheckpoint{}).ok());
  std::vector<std::shared_ptr<replay::pipeline::ProcessorChan>> chs{
      std::make_shared<replay::pipeline::ProcessorChan>(5), std::make_shared<replay::pipeline::ProcessorChan>(5)};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(chs[1]->Send(base::Context::Background(), replay::pipeline::FlushEventsAndReleaseBatchBoundary{}).ok());
  }
  logCEAMemoryUsage(ctx, limiter, readerCh, chs);
  auto mem = lc.LinesWithMessage("Change event memory usage.");
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem[0]["totalByteUsage"],
            nlohmann::json::parse(R"({"bytesInUse": 257, "byteLimit": 1000, "byteUsagePercentage": "25%"})"));
  EXPECT_EQ(mem[0]["readerToDispatcherChannel"],
            nlohmann::json::parse(R"({"channelCapacity": 10, "eventsInChannel": 1})"));
  EXPECT_EQ(mem[0]["dispatcherToProcessorChannels"],
            nlohmann::json::parse(R"({"channelCapacityPerProcessor": 5, "totalEventsInAllChannels": 2,
              "eventsInChannelPerProcessor": [{"processorID": 0, "eventsInChannel": 0},
                                              {"processorID": 1, "eventsInChannel": 2}]})"));

  replay::stats::CRUDStatsGuard guard(2);
  const quarn::bson::Raw ev = quarn::bson::Raw(
      quarn::bson::Marshal(
          D{{"operationType", "insert"}, {"ns", D{{"db", "d"}, {"coll", "c"}}}, {"documentKey", D{{"_id", 1}}}})
          .value());
  EXPECT_FALSE(guard.With([&](replay::stats::CRUDStats& s) { return s.AddRawEvent(1, ev, std::nullopt); }));
  logCRUDEventStats(ctx, guard, std::chrono::seconds(10));
  logCRUDEventStats(ctx, guard, std::chrono::seconds(10));
  auto crud = lc.LinesWithMessage("Recent CRUD change event statistics.");
  ASSERT_EQ(crud.size(), 2u);
  EXPECT_EQ(crud[0]["timeInterval"], "10s");
  EXPECT_EQ(crud[0]["recentCRUDStatistics"]["totalEvents"], 1);
  EXPECT_EQ(crud[1]["recentCRUDStatistics"]["totalEvents"], 0);
}

}  // namespace
}  // namespace kelvane::replay::run
