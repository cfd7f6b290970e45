// The change stream reader against the test server: where a stream starts, what it queues (events with their
// own bytes, resume-token updates), the commit and end bounds, the size fallback and split events, retries,
// the per-shard and pre-6.0 refusals, and the ways a run ends.
#include "kelvane/replay/stream/change_stream_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/replay/event/errors.h"
#include "tests/kelvane/replay/nowait_clock.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

namespace bp = quarn::bson::primitive;
using bp::D;
using quarnlib::resumetoken::ResumeToken;
using GVF = versionflags::GlobalVersionFlag;

// What the reader queued, in order.
struct Queued {
  std::vector<pipeline::ReaderToDispatcher> all;
  std::vector<pipeline::DispatchEvent> Events() const {
    std::vector<pipeline::DispatchEvent> out;
    for (const auto& m : all)
      if (auto* e = std::get_if<pipeline::DispatchEvent>(&m)) out.push_back(*e);
    return out;
  }
  size_t Count(std::string_view action) const {
    size_t n = 0;
    for (const auto& m : all) n += pipeline::ReaderToDispatcherAction(m) == action;
    return n;
  }
};

// The document id of an insert, update, replace or delete ("" for other events); numbers in decimal.
std::string docIDOf(const quarn::bson::Raw& ev) {
  auto id = ev.LookupErr("documentKey", "_id");
  if (!id.ok()) return "";
  if (auto n = id->AsInt32OK()) return std::to_string(*n);
  return id->StringValueOK().value_or("?");
}

// The document events only, by id: the implicit creates of new collections left out.
std::vector<pipeline::DispatchEvent> documentEvents(const std::vector<pipeline::DispatchEvent>& all) {
  std::vector<pipeline::DispatchEvent> out;
  for (const auto& e : all)
    if (!docIDOf(e.Event).empty()) out.push_back(e);
  return out;
}

std::string describe(const std::vector<pipeline::DispatchEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    auto op = event::GetOperationType(e.Event);
    out += std::string(op.ok() ? *op : "?") + ":" + docIDOf(e.Event) + " ";
  }
  return out;
}

// A reader running on its own thread.
struct Running {
  labelederror::LabeledError err;
  std::thread t;
  void Join() {
    if (t.joinable()) t.join();
  }
  ~Running() { Join(); }
};

class ReaderOnServer : public access::testing::AccessTest {
 protected:
  void Start(testsupport::ClusterSpec src = {}) {
    lc.root = base::Context::Background(NoWait());
    StartClusters(std::move(src));
    metadata->ReplaceResumedata(std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("coordinator")));
    metadata->ReplaceGlobalState(std::make_shared<state::globalstate::GlobalState>());
  }

  std::shared_ptr<quarn::Client> raw() { return clusters->source->RawClient().value(); }

  // The source's time of its last write.
  bp::Timestamp lastOpTime() {
    auto res = raw()->Database("admin").RunCommand(bg, D{{"ping", 1}});
    auto [reply, err] = res.Raw();
    EXPECT_FALSE(err) << err.Message();
    auto ts = reply.Lookup("operationTime").TimestampOK();
    EXPECT_TRUE(ts.has_value()) << reply.String();
    return ts ? bp::Timestamp{ts->first, ts->second} : bp::Timestamp{};
  }

  // A time after every write so far and not after the next one: the source's clock ticks once per write.
  bp::Timestamp nextTick() {
    bp::Timestamp t = lastOpTime();
    return bp::Timestamp{t.T, t.I + 1};
  }

  // The time one tick after an event's.
  static bp::Timestamp justAfter(const pipeline::DispatchEvent& ev) {
    auto t = event::GetClusterTime(ev.Event);
    EXPECT_TRUE(t.ok());
    return t.ok() ? bp::Timestamp{t->T, t->I + 1} : bp::Timestamp{};
  }

  void insert(std::string_view db, std::string_view coll, D doc) {
    ASSERT_TRUE(raw()->Database(std::string(db)).Collection(std::string(coll)).InsertOne(bg, std::move(doc)).Err ==
                nullptr);
  }

  // Commits at ts: the reader sees it at its next read.
  void commitAt(bp::Timestamp ts) {
    metadata->CallWithWriteData([&](state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
      rd->State = state::resumedata::Committing;
      gs->ChangeStreamCommitTs = ts;
    });
  }

  stream::ChangeStreamReaderConfig config(bool forDDL = false) {
    stream::ChangeStreamReaderConfig cfg;
    cfg.kelvaneID = "coordinator";
    cfg.srcClient = source;
    cfg.srcClusterName = "src";
    cfg.bufferedPayloadCh = ch;
    cfg.watchEvents = forDDL ? &event::DDLApplierEvents() : &event::CRUDApplierEvents();
    cfg.syncedMetadata = metadata;
    cfg.forDDL = forDDL;
    cfg.uuidMap = uuidMap;
    cfg.retryer = retry::Retryer::New(std::chrono::seconds(30));
    cfg.ceaMemoryLimiter = limiter;
    cfg.maxAwaitTime = std::chrono::milliseconds(50);
    return cfg;
  }

  // Takes messages until the queue closes or `until` holds for what was taken; the events' bytes go back to
  // the limiter as a processor would give them back.
  // Runs the reader from `start` (after `token` when it holds one) on its own thread.
  void launch(Running& r, stream::ChangeStreamReader& reader, const opcontext::C& ctx, bp::Timestamp start,
              ResumeToken token = ResumeToken()) {
    r.t = std::thread([&r, &reader, ctx, start, token] { r.err = reader.Run(ctx, nullptr, nullptr, start, token); });
  }

  // A reader watching `watchEvents` under the version flags, run on a fresh queue and resume data from just
  // before the writes to a commit just after them: what it queued and how it ended.
  std::pair<Queued, labelederror::LabeledError> runOverWrites(
      const std::function<void()>& writes, const event::OpTypeSet* watchEvents,
      const std::shared_ptr<const versionflags::GlobalVersionFlags>& flags) {
    ch = std::make_shared<pipeline::ReaderChan>(1000);
    metadata->ReplaceResumedata(std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("coordinator")));
    const bp::Timestamp start = nextTick();
    writes();
    commitAt(nextTick());
    auto cfg = config();
    cfg.watchEvents = watchEvents;
    stream::ChangeStreamReader reader(cfg);
    Queued q;
    Running r;
    launch(r, reader, lc.Make().WithVersionFlags(flags), start);
    drain(q);
    r.Join();
    return {std::move(q), r.err};
  }

  // Takes every message until the reader closes its queue, then waits for the reader to return.
  Queued drainToEnd(Running& r) {
    Queued q;
    drain(q);
    r.Join();
    return q;
  }

  void drain(Queued& q, const std::function<bool(const Queued&)>& until = nullptr) {
    for (;;) {
      auto [c, cancel] = base::WithTimeout(bg, std::chrono::seconds(20));
      auto m = ch->Recv(c);
      cancel();
      if (!m.ok()) {
        EXPECT_TRUE(base::Is(m.error(), base::ChanClosed())) << m.error().Message();
        return;
      }
      if (auto* e = std::get_if<pipeline::DispatchEvent>(&*m)) {
        limiter->DecrementCounter(static_cast<int64_t>(e->Event.size()));
      }
      q.all.push_back(std::move(m).value());
      if (until && until(q)) return;
    }
  }

  base::Context bg = base::Context::Background();
  std::shared_ptr<pipeline::ReaderChan> ch = std::make_shared<pipeline::ReaderChan>(1000);
  std::shared_ptr<state::metadata_gate::SyncedMetadata> metadata = std::make_shared<state::metadata_gate::SyncedMetadata>();
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap =
      std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(1)));
  std::shared_ptr<pipeline::CEAMemoryLimiter> limiter = std::make_shared<pipeline::CEAMemoryLimiter>(int64_t{1} << 30);
};

TEST_F(ReaderOnServer, QueuesEachEventWithItsOwnBytesUntilTheCommitArrives) {
  Start();
  const bp::Timestamp start = lastOpTime();
  stream::ChangeStreamReader reader(config());
  Running r;
  opcontext::C ctx = lc.Make();
  launch(r, reader, ctx, start);

  for (int i = 1; i <= 3; ++i) insert("app", "c", D{{"_id", i}, {"pad", std::string(100 * i, 'x')}});
  Queued q;
  drain(q, [](const Queued& got) { return documentEvents(got.Events()).size() == 3; });
  // The commit lands at a write made after it: that event is not queued and the run ends.
  // Committed just after the third event, before a later write: the reader, reading all the while, never
  // queues that write.
  commitAt(justAfter(q.Events().back()));
  insert("app", "c", D{{"_id", 4}});
  drain(q);
  r.Join();
  ASSERT_FALSE(r.err) << r.err.Error();

  const auto events = documentEvents(q.Events());
  ASSERT_EQ(events.size(), 3u) << describe(q.Events());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each event still holds its own document after the stream read the later ones.
    EXPECT_EQ(docIDOf(events[static_cast<size_t>(i)].Event), std::to_string(i + 1));
    EXPECT_EQ(events[static_cast<size_t>(i)].Event.Lookup("fullDocument", "pad").StringValue().size(),
              100u * static_cast<size_t>(i + 1));
    EXPECT_TRUE(events[static_cast<size_t>(i)].CollectionUUID.has_value());
  }
  // Every queued event's bytes were taken from the budget and given back by the drain; the fourth event's bytes
  // were taken and returned by the reader itself.
  EXPECT_EQ(limiter->BytesInUse(), 0);
  // The collection's implicit create and the three inserts.
  EXPECT_EQ(lc.LinesWithMessage("Change Stream Reader (CRUD) is stopping after reading and sending 4 change events.")
                .size(),
            1u);
  // Every resume-token update carries its time.
  for (const auto& m : q.all) {
    if (auto* u = std::get_if<pipeline::UpdateResumeInfo>(&m)) {
      EXPECT_FALSE(u->ResumeToken.empty());
      EXPECT_TRUE(u->ResumeTokenTs.has_value());
    }
  }
}

TEST_F(ReaderOnServer, StartsAfterTheResumeTokenWhenThereIsOneElseAtTheStartTime) {
  Start();
  const bp::Timestamp start = lastOpTime();
  for (int i = 1; i <= 3; ++i) insert("app", "c", D{{"_id", i}});
  const bp::Timestamp end = lastOpTime();
  const bp::Timestamp commit = nextTick();
  insert("app", "c", D{{"_id", 99}});
  commitAt(commit);

  // The resume token of the first event, taken from a run from the start time.
  ResumeToken afterFirst;
  {
    stream::ChangeStreamReader reader(config());
    opcontext::C ctx = lc.Make();
    Running r;
    launch(r, reader, ctx, start);
    Queued q = drainToEnd(r);
    ASSERT_FALSE(r.err) << r.err.Error();
    const auto events = documentEvents(q.Events());
    ASSERT_EQ(events.size(), 3u) << describe(q.Events());
    auto id = events[0].Event.Lookup("_id").Document();
    afterFirst = ResumeToken(std::vector<uint8_t>(id.bytes().begin(), id.bytes().end()));
    auto aggs = clusters->source->Received("aggregate");
    ASSERT_FALSE(aggs.empty());
    quarn::bson::Raw body(std::vector<uint8_t>(aggs.back().body.begin(), aggs.back().body.end()));
    const auto stage = body.Lookup("pipeline").Array().Index(0).Value().Document().Lookup("$changeStream").Document();
    EXPECT_FALSE(stage.LookupErr("startAfter").ok());
    EXPECT_EQ(stage.Lookup("startAtOperationTime").TimestampOK(), std::make_optional(std::make_pair(start.T, start.I)));
  }
  EXPECT_LT(start.Compare(end), 0);

  // With a token the start time is ignored: the stream goes on after the first event.
  ch = std::make_shared<pipeline::ReaderChan>(1000);
  clusters->source->ClearReceived();
  stream::ChangeStreamReader reader(config());
  opcontext::C ctx = lc.Make();
  Running r;
  launch(r, reader, ctx, start, afterFirst);
  Queued q = drainToEnd(r);
  ASSERT_FALSE(r.err) << r.err.Error();
  const auto events = documentEvents(q.Events());
  ASSERT_EQ(events.size(), 2u) << describe(q.Events());
  EXPECT_EQ(docIDOf(events[0].Event), "2");
  EXPECT_EQ(docIDOf(events[1].Event), "3");
  auto aggs = clusters->source->Received("aggregate");
  ASSERT_FALSE(aggs.empty());
  quarn::bson::Raw body(std::vector<uint8_t>(aggs.front().body.begin(), aggs.front().body.end()));
  const auto stage = body.Lookup("pipeline").Array().Index(0).Value().Document().Lookup("$changeStream").Document();
  EXPECT_TRUE(stage.LookupErr("startAfter").ok());
  EXPECT_FALSE(stage.LookupErr("startAtOperationTime").ok());
}

TEST_F(ReaderOnServer, AnIdleStreamEndsWhenItsResumeTokenReachesTheCommit) {
  Start();
  insert("app", "c", D{{"_id", 1}});
  const bp::Timestamp at = lastOpTime();
  commitAt(at);
  stream::ChangeStreamReader reader(config());
  opcontext::C ctx = lc.Make();
  Running r;
  launch(r, reader, ctx, bp::Timestamp{at.T, at.I + 1});
  Queued q = drainToEnd(r);
  ASSERT_FALSE(r.err) << r.err.Error();
  EXPECT_EQ(q.Count("dispatchEvent"), 0u);
  EXPECT_EQ(lc.LinesWithMessage("Change Stream Reader (CRUD) is stopping after reading and sending 0 change events.")
                .size(),
            1u);
}

TEST_F(ReaderOnServer, EventsTooLargeForTheServerAreReadWithoutTheirLargeFields) {
  // Events above 2,000 bytes cannot be returned whole by this server, which cannot split them.
  Start({.configure = [](quarnsim::StartOptions& o) { o.server.maxChangeEventBytes = 2000; }});
  ASSERT_TRUE(raw()->Database("app").RunCommand(bg, D{{"create", "c"}}).Err() == nullptr);
  const bp::Timestamp start = nextTick();
  insert("app", "c", D{{"_id", "small1"}});
  insert("app", "c", D{{"_id", "big1"}, {"pad", std::string(3000, 'b')}});
  insert("app", "c", D{{"_id", "big2"}, {"pad", std::string(3000, 'b')}});
  insert("app", "c", D{{"_id", "small2"}});
  const bp::Timestamp commit = nextTick();
  insert("app", "c", D{{"_id", "sentinel"}});
  commitAt(commit);

  stream::ChangeStreamReader reader(config());
  opcontext::C ctx = lc.Make();
  Running r;
  launch(r, reader, ctx, start);
  Queued q = drainToEnd(r);
  ASSERT_FALSE(r.err) << r.err.Error();

  // The first batch fails as a whole, so the first incomplete stream reads small1 alone; the normal stream then
  // fails at big1 and the second incomplete stream reads two events; the normal stream delivers small2 whole.
  const auto events = documentEvents(q.Events());
  ASSERT_EQ(events.size(), 4u) << describe(q.Events());
  const std::vector<std::pair<std::string, bool>> want = {
      {"small1", false}, {"big1", false}, {"big2", false}, {"small2", true}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(docIDOf(events[i].Event), want[i].first);
    EXPECT_EQ(events[i].Event.LookupErr("fullDocument").ok(), want[i].second);
  }
  std::vector<int64_t> quotas;
  for (const auto& l : lc.LinesWithMessage(
           "Change Stream Reader (CRUD) is handling the BSON size limit response from the server by opening an "
           "incomplete change stream.")) {
    quotas.push_back(l.value("incompleteStreamIterationQuota", int64_t{-1}));
  }
  EXPECT_EQ(quotas, (std::vector<int64_t>{1, 2}));
}

TEST_F(ReaderOnServer, SplitEventsAreQueuedOnceWholeAndNoTokenInsideThemIsCheckpointed) {
  Start({.version = "7.0.12", .configure = [](quarnsim::StartOptions& o) { o.server.maxChangeEventBytes = 1500; }});
  const bp::Timestamp start = lastOpTime();
  // The id alone fits, and so does the document, but not both in one event: two fragments.
  const std::string bigID(900, 'k');
  insert("app", "c", D{{"_id", bigID}, {"a", 1}});
  const bp::Timestamp commit = nextTick();
  insert("app", "c", D{{"_id", "sentinel"}});
  commitAt(commit);

  stream::ChangeStreamReader reader(config());
  opcontext::C ctx = lc.Make();
  Running r;
  launch(r, reader, ctx, start);
  Queued q = drainToEnd(r);
  ASSERT_FALSE(r.err) << r.err.Error();

  const auto events = documentEvents(q.Events());
  ASSERT_EQ(events.size(), 1u) << describe(q.Events());
  EXPECT_EQ(events[0].Event.Lookup("fullDocument", "_id").StringValueOK(), std::make_optional(bigID));
  EXPECT_EQ(events[0].Event.Lookup("fullDocument", "a").AsInt32OK(), std::make_optional(1));
  EXPECT_EQ(docIDOf(events[0].Event), bigID);
  EXPECT_FALSE(events[0].Event.LookupErr("splitEvent").ok());
  const size_t fragments = lc.LinesWithMessage("Change Stream Reader (CRUD) is handling a split event fragment.").size();
  EXPECT_GE(fragments, 2u);
  EXPECT_EQ(lc.LinesWithMessage("Change Stream Reader (CRUD) is expecting more fragments.").size(), fragments - 1);
  EXPECT_EQ(lc.LinesWithMessage(fmt::format("Change Stream Reader (CRUD) has assembled a complete change event from "
                                            "{} fragments.",
                                            fragments))
                .size(),
            1u);
  // Nothing between the first fragment and the whole event: a checkpoint there would resume inside the event.
  const auto splitTime = *event::GetClusterTime(events[0].Event);
  for (const auto& m : q.all) {
    if (auto* e = std::get_if<pipeline::DispatchEvent>(&m); e != nullptr && !docIDOf(e->Event).empty()) break;
    if (auto* u = std::get_if<pipeline::UpdateResumeInfo>(&m)) {
      EXPECT_LT(u->ResumeTokenTs->Compare(splitTime), 0);
    }
  }
}

TEST_F(ReaderOnServer, ASplitStageTheServerRefusesInItsPositionIsLeftOut) {
  Start({.version = "7.0.12"});
  const bp::Timestamp start = lastOpTime();
  insert("app", "c", D{{"_id", 1}});
  insert("app", "c", D{{"_id", 2}});
  commitAt(lastOpTime());
  ASSERT_TRUE(clusters->source->FailCommand({"aggregate"}, D{{"errorCode", 7182803}}, 1).ok());
  clusters->source->ClearReceived();

  stream::ChangeStreamReader reader(config());
  opcontext::C ctx = lc.Make();
  Running r;
  launch(r, reader, ctx, start);
  Queued q = drainToEnd(r);
  ASSERT_FALSE(r.err) << r.err.Error();
  EXPECT_EQ(documentEvents(q.Events()).size(), 1u) << describe(q.Events());
  EXPECT_EQ(lc.LinesWithMessage("Change Stream Reader (CRUD) is handling this server response by opening a new change "
                                "stream without splitting large events. Please ensure that pipeline optimization is "
                                "disabled on the source to prevent this response from reoccurring.")
                .size(),
            1u);
  auto aggs = clusters->source->Received("aggregate");
  ASSERT_EQ(aggs.size(), 2u);
  auto hasSplit = [](const quarnsim::server::ReceivedCommand& c) {
    return std::string(c.body.begin(), c.body.end()).find("$changeStreamSplitLargeEvent") != std::string::npos;
  };
  EXPECT_TRUE(hasSplit(aggs[0]));
  EXPECT_FALSE(hasSplit(aggs[1]));
}

TEST_F(ReaderOnServer, ARetriedReadReopensAfterTheLastEventWithNoEventLostOrRepeated) {
  struct failure {
    std::string name;
    D data;
  };
  const std::vector<failure> failures = {
      {"cursor killed", D{{"errorCode", 237}}},
      {"connection closed", D{{"closeConnection", true}}},
      {"resumable error", D{{"errorCode", 6}}},
  };
  Start();
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    ch = std::make_shared<pipeline::ReaderChan>(1000);
    metadata->ReplaceResumedata(std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("coordinator")));
    const bp::Timestamp start = nextTick();
    stream::ChangeStreamReader reader(config());
    opcontext::C ctx = lc.Make();
    Running r;
    launch(r, reader, ctx, start);
    const std::string coll = "c" + std::to_string(&f - failures.data());
    insert("app", coll, D{{"_id", 1}});
    insert("app", coll, D{{"_id", 2}});
    Queued q;
    drain(q, [](const Queued& got) { return documentEvents(got.Events()).size() == 2; });
    ASSERT_TRUE(clusters->source->FailCommand({"getMore"}, f.data, 1).ok());
    insert("app", coll, D{{"_id", 3}});
    insert("app", coll, D{{"_id", 4}});
    drain(q, [](const Queued& got) { return documentEvents(got.Events()).size() == 4; });
    commitAt(justAfter(q.Events().back()));
    insert("app", coll, D{{"_id", 5}});
    drain(q);
    r.Join();
    clusters->source->ClearFailPoints();
    ASSERT_FALSE(r.err) << r.err.Error();
    std::vector<std::string> ids;
    for (const auto& e : documentEvents(q.Events())) ids.push_back(docIDOf(e.Event));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
  }
}

TEST_F(ReaderOnServer, LostHistoryEndsTheRunWithTheServersError) {
  Start({.configure = [](quarnsim::StartOptions& o) { o.server.logCapacity = 4; }});
  const bp::Timestamp start = lastOpTime();
  for (int i = 0; i < 20; ++i) insert("app", "c", D{{"_id", i}});
  stream::ChangeStreamReader reader(config());
  Queued q;
  Running r;
  opcontext::C ctx = lc.Make();
  launch(r, reader, ctx, start);
  drain(q);
  r.Join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(errors::GetErrorCode(r.err), errors::ChangeStreamHistoryLost) << r.err.Error();
  EXPECT_EQ(q.Count("dispatchEvent"), 0u);
}

TEST_F(ReaderOnServer, PerShardStreamNeedsExactlyOneShard) {
  Start();
  struct shardCase {
    std::string name;
    state::globalstate::KelvaneIDToShardMap map;
    std::string want;
  };
  const std::vector<shardCase> cases = {
      {"no entry", {},
       "kelvane with id: coordinator can only be assigned 1 shard to open a change stream for, but it was assigned 0 "
       "shards: []"},
      {"two shards", {{"coordinator", {{"src", {"sh0", "sh1"}}}}},
       "kelvane with id: coordinator can only be assigned 1 shard to open a change stream for, but it was assigned 2 "
       "shards: [sh0,sh1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch = std::make_shared<pipeline::ReaderChan>(1000);
    metadata->CallWithWriteData([&](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
      gs->KelvaneIDToShardMap = c.map;
    });
    auto cfg = config();
    cfg.isPerShardCS = true;
    stream::ChangeStreamReader reader(cfg);
    auto err = reader.Run(lc.Make(), nullptr, nullptr, bp::Timestamp{1, 0}, ResumeToken());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << err.Error();
    // The queue is closed on the way out.
    EXPECT_FALSE(ch->Recv(bg).ok());
  }
}

TEST_F(ReaderOnServer, DefinitionEventsAndUnmappedCollectionsEndAPre60Run) {
  Start({.version = "5.0.21"});
  auto flags = std::make_shared<const versionflags::GlobalVersionFlags>(
      versionflags::versionFlags<GVF>({GVF::UseNamespaceOverUUID, GVF::ChangeStreamOptionsNotSupported,
                                       GVF::UseOlderVersionCRUDApplier, GVF::DoNotRunDDLEventApplier}));
  const quarnlib::uuid::UUID known = quarnlib::uuid::New();
  uuidMap->InsertIntoNamespaceToSrcUUIDMap("app", "known", known);

  struct pre60Case {
    std::string name;
    std::function<void()> writes;
    std::string want;  // empty: the run commits
    bool ddlError = false;
  };
  const std::vector<pre60Case> cases = {
      {"insert into a mapped collection", [&] { insert("app", "known", D{{"_id", 1}}); }, ""},
      {"drop", [&] { ASSERT_TRUE(raw()->Database("app").Collection("known").Drop(bg).ok()); },
       "detected a `drop` event: DDL events are unsupported on pre-6.0 source clusters", true},
      {"insert into an unmapped collection", [&] { insert("app", "other", D{{"_id", 1}}); },
       "Change Stream Reader (CRUD) failed to map the `insert` event at cluster time", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [q, err] = runOverWrites(c.writes, nullptr, flags);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.Error();
      const auto events = documentEvents(q.Events());
      ASSERT_EQ(events.size(), 1u) << describe(q.Events());
      EXPECT_EQ(events[0].CollectionUUID, std::make_optional(known));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << err.Error();
    EXPECT_EQ(base::Is(err, event::DDLEventsAreUnsupportedOnPre60SourcesError()), c.ddlError);
    EXPECT_EQ(q.Count("dispatchEvent"), 0u) << describe(q.Events());
  }
}

// With pre60GA on a source older than 6.0 the replay runs the CRUD applier of newer sources, whose watch set
// names no drop, database drop or rename (a database drop's collection drops come before it). Such events must still reach the reader, which ends the run with its
// error, rather than being filtered away by the server while the destination keeps what the source changed.
TEST_F(ReaderOnServer, APre60GARunStillEndsOnDefinitionEventsItsWatchSetLeavesOut) {
  Start({.version = "4.4.29"});
  auto flags = std::make_shared<const versionflags::GlobalVersionFlags>(versionflags::CreateGlobalVersionFlags(
      quarnlib::versions::ServerVersion{4, 4}, quarnlib::versions::ServerVersion{6, 0}, true));
  ASSERT_FALSE(flags->IsEnabled(GVF::UseOlderVersionCRUDApplier));
  ASSERT_TRUE(flags->IsEnabled(GVF::DoNotRunDDLEventApplier));
  struct pre60GACase {
    std::string name;
    std::string coll;
    std::function<void()> writes;
    std::string want;
  };
  const std::vector<pre60GACase> cases = {
      {"drop", "dropped", [&] { ASSERT_TRUE(raw()->Database("ga").Collection("dropped").Drop(bg).ok()); },
       "detected a `drop` event"},
      {"rename", "renamed",
       [&] {
         ASSERT_TRUE(raw()->Database("admin")
                         .RunCommand(bg, D{{"renameCollection", "ga.renamed"}, {"to", "ga.renamedTo"}})
                         .Err() == nullptr);
       },
       "detected a `rename` event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert("ga", c.coll, D{{"_id", 1}});
    uuidMap->InsertIntoNamespaceToSrcUUIDMap("ga", c.coll, quarnlib::uuid::New());
    // The watch set the wiring gives the CRUD pipeline when the newer applier runs.
    auto [q, err] = runOverWrites(c.writes, &event::CRUDApplierEvents(), flags);
    ASSERT_TRUE(err) << describe(q.Events());
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << err.Error();
    EXPECT_TRUE(base::Is(err, event::DDLEventsAreUnsupportedOnPre60SourcesError()));
  }
}

TEST_F(ReaderOnServer, CancellingWhileTheQueueIsFullEndsTheRunAndClosesTheQueue) {
  Start();
  ch = std::make_shared<pipeline::ReaderChan>(1);
  const bp::Timestamp start = lastOpTime();
  for (int i = 0; i < 3; ++i) insert("app", "c", D{{"_id", i}});
  stream::ChangeStreamReader reader(config());
  auto [cctx, cancel] = lc.Make().WithCancel();
  Running r;
  r.t = std::thread([&, &cctx = cctx] { r.err = reader.Run(cctx, nullptr, nullptr, start, ResumeToken()); });
  // An event has been read (its bytes are counted) and the queue is full (with it, or with the token of the
  // stream's empty first batch): the reader waits to queue an event.
  while (limiter->BytesInUse() == 0 || ch->Len() < 1) std::this_thread::yield();
  cancel();
  r.Join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(errors::IsContextCanceledError(r.err)) << r.err.Error();
  EXPECT_EQ(lc.LinesWithMessage("Change Stream Reader (CRUD) exiting enqueue for `dispatchEvent` dispatcher action.")
                .size(),
            1u);
  ASSERT_TRUE(ch->Recv(bg).ok());
  EXPECT_FALSE(ch->Recv(bg).ok());  // closed
}

TEST_F(ReaderOnServer, RunWithEndTsStopsAtTheEndTimeAndLeavesTheQueueOpen) {
  Start();
  const bp::Timestamp start = lastOpTime();
  insert("app", "c", D{{"_id", 1}});
  insert("app", "c", D{{"_id", 2}});
  const bp::Timestamp endTs = lastOpTime();
  insert("app", "c", D{{"_id", 3}});
  stream::ChangeStreamReader reader(config());
  Queued q;
  stream::ChangeStreamReader::EndTsResult res;
  std::thread t([&] { res = reader.RunWithEndTs(lc.Make(), nullptr, nullptr, start, ResumeToken(), endTs); });
  drain(q, [](const Queued& got) { return got.Count("doCheckpoint") == 1; });
  t.join();
  ASSERT_FALSE(res.err) << res.err.Error();
  // The implicit create of the collection and the first insert lie before the end time.
  EXPECT_EQ(res.numEventsSent, 2);
  ASSERT_EQ(documentEvents(q.Events()).size(), 1u) << describe(q.Events());
  EXPECT_EQ(docIDOf(documentEvents(q.Events())[0].Event), "1");
  EXPECT_TRUE(std::holds_alternative<pipeline::DoCheckpoint>(q.all.back()));
  auto ts = res.resumeToken.Timestamp();
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->Compare(endTs), 0);
  // Still open: the owner closes it after its last run.
  EXPECT_FALSE(ch->IsClosed());
  reader.ClosePayloadChannel();
  EXPECT_TRUE(ch->IsClosed());
}

TEST_F(ReaderOnServer, AStoppedDefinitionEventReaderEndsWithoutError) {
  Start();
  stream::ChangeStreamReader reader(config(true));
  Running r;
  opcontext::C ctx = lc.Make();
  launch(r, reader, ctx, lastOpTime());
  ASSERT_TRUE(raw()->Database("app").RunCommand(bg, D{{"create", "d"}}).Err() == nullptr);
  Queued q;
  drain(q, [](const Queued& got) { return got.Count("dispatchEvent") == 1; });
  reader.StopChangeStreamIteration(ctx);
  drain(q);
  r.Join();
  ASSERT_FALSE(r.err) << r.err.Error();
  ASSERT_EQ(q.Events().size(), 1u);
  EXPECT_EQ(*event::GetOperationType(q.Events()[0].Event), "create");
  EXPECT_EQ(lc.LinesWithMessage("Change Stream Reader (DDL) received a request to stop iterating its change stream.")
                .size(),
            1u);
}

}  // namespace
}  // namespace kelvane::replay::testing
