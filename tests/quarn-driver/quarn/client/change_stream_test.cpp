// Change streams through the client API against a quarnsim replica set on loopback: the events of a
// collection, a database and the whole cluster, the $changeStream stage each sends, silent resumes after the
// errors a stream may resume from (and the token it resumes from), the end of a stream on any other error,
// token tracking while idle, and the start points.
#include <gtest/gtest.h>

#include "quarn-driver/quarn/change_stream.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "tests/quarn-driver/quarn/client/replset_fixture.h"

namespace quarn {
namespace {

using bson::primitive::A;
using bson::primitive::D;

using testing::bg;

// Constructors are inherited, so a case can pass the member count and the server options, as in
// `f(1, o)`. The helpers work on what the members recorded, which lets a case assert on the
// aggregate really sent as well as on the events handed out.
struct changeStreamFixture : testing::replicaSetFixture {
  using replicaSetFixture::replicaSetFixture;
  // Arm this after Watch has returned and just before the call that should hit it. Arming
  // "getMore" leaves the opening aggregate alone, so what fails is the stream's next fetch and not
  // its open.
  void failNext(const std::string& command, D data) { failCommand(command, std::move(data)); }
  // The $changeStream stage of every aggregate the members received, in order.
  std::vector<bsoncore::OwnedDocument> changeStreamStages() {
    std::vector<bsoncore::OwnedDocument> out;
    for (const auto& cmd : received("aggregate")) {
      bsoncore::Document body(bsoncore::ByteView(cmd.body.data(), cmd.body.size()));
      // BSON arrays are documents keyed "0", "1" and so on, so "0" picks the first stage. An
      // aggregate whose first stage is something else yields nothing and is skipped, which keeps
      // indexes into the result equal to the order of opens and resumes.
      if (auto d = body.Lookup("pipeline", "0", "$changeStream").DocumentOK()) {
        // `body` is a view over the recorded command, so the stage is copied into a document of
        // its own before it leaves the loop.
        out.push_back(bsoncore::OwnedDocument::Copy(*d));
      }
    }
    return out;
  }
};

using testing::BytesOf;

// Options with a 20 ms await, so a getMore with nothing to report comes back quickly and TryNext
// can be used to observe an idle stream. OptionsReachTheAggregateAndEveryGetMore checks for that
// 20 as maxTimeMS, so the two must change together.
options::ChangeStreamOptions quick() {
  options::ChangeStreamOptions o;
  o.SetMaxAwaitTime(std::chrono::milliseconds(20));
  return o;
}

// Renders the value at `path` as text so that ids and names compare with one EXPECT_EQ: a string
// as it is, an int32 in decimal, anything else through String(). For an insert of _id 1,
// {"documentKey", "_id"} gives "1". An absent path gives "<missing>", which shows up in the
// failure message instead of stopping the run.
std::string field(const bson::Raw& ev, std::initializer_list<std::string_view> path) {
  bsoncore::Document d(ev.bytes());
  const std::vector<std::string_view> keys(path);
  base::Result<bsoncore::Value> v = d.LookupErr(std::span<const std::string_view>(keys));
  if (!v.ok()) return "<missing>";
  if (auto s = v->StringValueOK()) return std::string(*s);
  if (auto i = v->Int32OK()) return std::to_string(*i);
  return v->String();
}

// Reads events until n arrive or an idle getMore shows nothing more is coming.
std::vector<bsoncore::OwnedDocument> drain(ChangeStream& cs, size_t n) {
  std::vector<bsoncore::OwnedDocument> out;
  // `idle` is not reset when an event arrives, so one call tolerates 50 empty polls in total,
  // about a second with the 20 ms await of quick(). The result may be shorter than n; callers
  // check its size or contents.
  for (int idle = 0; out.size() < n && idle < 50;) {
    if (cs.TryNext(bg)) {
      // Current stands for one event at a time and changes as the stream moves on, so each event
      // is copied before the next TryNext.
      out.push_back(bsoncore::OwnedDocument::Copy(bsoncore::Document(cs.Current.bytes())));
    } else {
      // A false TryNext can mean an empty batch, an error or a finished cursor. Err() and a zero
      // ID() mark the last two, where polling again is pointless. The check sits in the false
      // branch, so events still buffered when the server cursor ends are handed out first.
      if (cs.Err() || cs.ID() == 0) break;
      ++idle;
    }
  }
  return out;
}

// Reduces events to their operationType, in order, so a whole sequence is compared at once and a
// missing, extra or swapped event shows in the diff.
std::vector<std::string> kinds(const std::vector<bsoncore::OwnedDocument>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(field(bson::Raw::View(e.bytes()), {"operationType"}));
  return out;
}

TEST(ChangeStream, CollectionStreamHandsOutEveryEventKindThenEnds) {
  changeStreamFixture f;
  Collection c = f.client->Database("app").Collection("orders");
  // This write precedes the opens, so no stream may report it: the expected kinds further down
  // hold a single "insert", the one for _id 1.
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(0)}}).Err);
  // "default" is sent for the pre-image (the server takes it as "off") but left out for the document.
  auto byDefault = c.Watch(bg, A{}, {quick().SetFullDocument("default").SetFullDocumentBeforeChange("default")});
  ASSERT_TRUE(byDefault.ok()) << byDefault.error().Message();
  // The first stream is closed before the refused open. Its implicit session would otherwise still
  // be counted, and the zero expected after the refusal would say nothing about the failed open.
  ASSERT_TRUE((*byDefault)->Close(bg).ok());
  auto refused = c.Watch(bg, A{}, {quick().SetFullDocumentBeforeChange("sometimes")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0) << "a failed open ends its implicit session";
  options::ChangeStreamOptions o = quick();
  // Setting showExpandedEvents to false differs from leaving it unset: the stage must then carry
  // the field with the value false, which is checked at the end.
  o.SetFullDocument("updateLookup").SetFullDocumentBeforeChange("off").SetShowExpandedEvents(false);
  auto cs = c.Watch(bg, A{}, {o});
  ASSERT_TRUE(cs.ok()) << cs.error().Message();

  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}, {"n", int32_t(1)}}).Err);
  ASSERT_FALSE(c.UpdateOne(bg, D{{"_id", int32_t(1)}}, D{{"$set", D{{"n", int32_t(2)}}}}).Err);
  // The update event is read before the replace is issued. With updateLookup the server fetches
  // the document as it stands when the event is read, so reading later could find n = 3 from the
  // replacement instead of the expected 2.
  std::vector<bsoncore::OwnedDocument> evs = drain(**cs, 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(field(bson::Raw::View(evs[1].bytes()), {"fullDocument", "n"}), "2") << "the looked-up document";
  ASSERT_FALSE(c.ReplaceOne(bg, D{{"_id", int32_t(1)}}, D{{"n", int32_t(3)}}).Err);
  ASSERT_FALSE(c.DeleteOne(bg, D{{"_id", int32_t(1)}}).Err);
  ASSERT_TRUE(c.Drop(bg).ok());
  // Three operations give four events, because dropping the watched collection produces a "drop"
  // followed by an "invalidate". Together with the two already read that makes the six kinds
  // compared next.
  for (auto& e : drain(**cs, 4)) evs.push_back(std::move(e));
  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"insert", "update", "replace", "delete", "drop", "invalidate"}));
  EXPECT_FALSE((*cs)->Err());
  EXPECT_EQ((*cs)->ID(), 0) << "an invalidate ends the server cursor";
  // An invalidate is a normal end and not a failure: Next returns false while Err() stays empty,
  // and the ID is already zero.
  EXPECT_FALSE((*cs)->Next(bg));

  std::vector<bsoncore::OwnedDocument> stages = f.changeStreamStages();
  // Three stages for three Watch calls, so the refused "sometimes" did reach the server and it was
  // the server that turned it down. Index 0 is the "default" open, 1 the refused one and 2 the
  // stream that was read.
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_FALSE(stages[0].View().LookupErr("fullDocument").ok());
  EXPECT_EQ(stages[0].View().Lookup("fullDocumentBeforeChange").StringValue(), "default");
  bsoncore::Document st = stages[2].View();
  EXPECT_EQ(st.Lookup("fullDocument").StringValue(), "updateLookup");
  EXPECT_EQ(st.Lookup("fullDocumentBeforeChange").StringValue(), "off");
  ASSERT_TRUE(st.LookupErr("showExpandedEvents").ok());
  EXPECT_FALSE(st.Lookup("showExpandedEvents").Boolean()) << "false is sent as false";
  EXPECT_FALSE(st.LookupErr("allChangesForCluster").ok());
  EXPECT_TRUE((*cs)->Close(bg).ok());
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0) << "closing ends the stream's implicit session";
}

TEST(ChangeStream, DatabaseAndClusterScopes) {
  changeStreamFixture f;
  Database app = f.client->Database("app");
  // Expanded events are switched on here because the sequence below begins with "create", a kind
  // the server reports only when they are requested.
  auto dbStream = app.Watch(bg, A{}, {quick().SetShowExpandedEvents(true)});
  ASSERT_TRUE(dbStream.ok()) << dbStream.error().Message();
  // The $match keeps the cluster stream to inserts. Without it the create and drop events of "app"
  // would be mixed in, and the first two events would not be the two inserts.
  auto all = f.client->Watch(bg, A{D{{"$match", D{{"operationType", "insert"}}}}}, {quick()});
  ASSERT_TRUE(all.ok()) << all.error().Message();

  ASSERT_TRUE(app.CreateCollection(bg, "a").ok());
  ASSERT_FALSE(app.Collection("a").InsertOne(bg, D{{"_id", int32_t(1)}}).Err);
  ASSERT_FALSE(f.client->Database("other").Collection("b").InsertOne(bg, D{{"_id", int32_t(2)}}).Err);
  ASSERT_TRUE(app.Drop(bg).ok());

  // Dropping the database reports its collection's "drop" first, then "dropDatabase", then the
  // "invalidate" that ends a database stream. The insert into "other" happened between these and
  // must not appear, since it lies outside the scope.
  std::vector<std::string> got = kinds(drain(**dbStream, 5));
  EXPECT_EQ(got, (std::vector<std::string>{"create", "insert", "drop", "dropDatabase", "invalidate"}));
  std::vector<bsoncore::OwnedDocument> inserts = drain(**all, 2);
  ASSERT_EQ(inserts.size(), 2u) << "the caller's stages follow $changeStream";
  EXPECT_EQ(field(bson::Raw::View(inserts[0].bytes()), {"ns", "db"}), "app");
  EXPECT_EQ(field(bson::Raw::View(inserts[1].bytes()), {"ns", "db"}), "other");

  // The flags prove that the loop met both scopes. Its expectations run per recorded command, so a
  // stream that was never recorded would otherwise go unnoticed.
  bool sawCluster = false, sawDatabase = false;
  for (const auto& cmd : f.received("aggregate")) {
    bsoncore::Document body(bsoncore::ByteView(cmd.body.data(), cmd.body.size()));
    bsoncore::Document stage = body.Lookup("pipeline", "0", "$changeStream").Document();
    if (stage.LookupErr("allChangesForCluster").ok()) {
      sawCluster = true;
      // A cluster-wide stream has no database of its own, so its aggregate is addressed to "admin"
      // and marked with allChangesForCluster.
      EXPECT_EQ(cmd.db, "admin");
      EXPECT_TRUE(stage.Lookup("allChangesForCluster").Boolean());
    } else {
      sawDatabase = true;
      EXPECT_EQ(cmd.db, "app");
      EXPECT_EQ(body.Lookup("aggregate").Int32(), 1) << "a database stream names no collection";
    }
  }
  EXPECT_TRUE(sawCluster && sawDatabase);
}

TEST(ChangeStream, ResumesOnlyFromResumableErrors) {
  // One failure injected into a getMore and the outcome it must have. `resumes` selects which half
  // of the checks runs; `code` is compared only when the stream must end, and is 0 in the rows
  // that resume.
  struct tc {
    std::string name;
    D failure;
    bool resumes;
    int32_t code;               // the error that ends a stream that does not resume
    std::string version = "";  // of the server; empty: the default
  };
  // The rows come in contrasting pairs. Code 6 without a label ends the stream on the default
  // server but resumes on 4.2.0, where the driver goes by its own list of codes; 280 ends it on
  // both. Cursor-not-found (43) resumes without any label, even on the default server.
  const std::vector<tc> cases = {
      {"closed connection", D{{"closeConnection", true}}, true, 0},
      {"not primary with the resumable label",
       D{{"errorCode", int32_t(10107)}, {"errorLabels", A{"ResumableChangeStreamError"}}}, true, 0},
      {"cursor not found", D{{"errorCode", int32_t(43)}}, true, 0},
      {"resumable code without the label", D{{"errorCode", int32_t(6)}}, false, 6},
      {"fatal error", D{{"errorCode", int32_t(280)}}, false, 280},
      // A server before wire version 9 labels nothing: its listed codes resume as they are.
      {"listed code on a server that does not label", D{{"errorCode", int32_t(6)}}, true, 0, "4.2.0"},
      {"unlisted code on a server that does not label", D{{"errorCode", int32_t(280)}}, false, 280, "4.2.0"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    quarnsim::StartOptions o;
    // The version has to be in the options before the fixture is built, because the fixture's
    // constructor starts the server with them.
    if (!t.version.empty()) o.server.version = t.version;
    changeStreamFixture f(1, o);
    Collection c = f.client->Database("app").Collection("orders");
    auto cs = c.Watch(bg, A{}, {quick()});
    ASSERT_TRUE(cs.ok()) << cs.error().Message();
    ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}}).Err);
    ASSERT_TRUE((*cs)->Next(bg));
    // Copied now because the stream replaces its token as it advances, and the resume must be
    // compared with the token held before the failure.
    const bsoncore::OwnedDocument before = bsoncore::OwnedDocument::Copy((*cs)->ResumeToken().View());
    ASSERT_FALSE(before.empty());

    // The first event has been consumed, so the next one has to be fetched by a getMore, and that
    // is the command armed here. The second insert follows, which means its event can only arrive
    // after the failure has been dealt with.
    f.failNext("getMore", t.failure);
    ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(2)}}).Err);
    const bool got = (*cs)->Next(bg);
    std::vector<bsoncore::OwnedDocument> stages = f.changeStreamStages();
    if (t.resumes) {
      ASSERT_TRUE(got) << (*cs)->Err().Message();
      // Seeing _id 2 rules out both mistakes of a resume: starting too early would hand out _id 1
      // again, and starting at the present would skip the write made before the new aggregate.
      EXPECT_EQ(field((*cs)->Current, {"documentKey", "_id"}), "2") << "no event lost or repeated";
      ASSERT_EQ(stages.size(), 2u);
      // Stage 0 is the open and stage 1 the resume. The tokens are compared byte for byte, since a
      // client must return a token to the server unchanged.
      bsoncore::Value from = stages[1].View().Lookup("resumeAfter");
      EXPECT_EQ(BytesOf(from.Document().bytes()), BytesOf(before.bytes())) << "resumes from the token it had";
    } else {
      EXPECT_FALSE(got);
      const auto* ce = base::As<CommandError>((*cs)->Err());
      ASSERT_NE(ce, nullptr) << (*cs)->Err().Message();
      EXPECT_EQ(ce->Code, t.code);
      EXPECT_EQ(stages.size(), 1u) << "no resume was tried";
      // Calling Next again must not quietly reopen the stream: once an error has ended it, the
      // caller has to open a new one.
      EXPECT_FALSE((*cs)->Next(bg)) << "the error is final";
    }
  }
}

TEST(ChangeStream, IdleStreamFollowsThePostBatchResumeToken) {
  changeStreamFixture f;
  Database app = f.client->Database("app");
  auto cs = app.Collection("watched").Watch(bg, A{}, {quick()});
  ASSERT_TRUE(cs.ok()) << cs.error().Message();
  const std::vector<uint8_t> first((*cs)->ResumeToken().bytes().begin(), (*cs)->ResumeToken().bytes().end());
  ASSERT_FALSE(first.empty()) << "the empty first batch's token is kept";
  // The opening aggregate's batch, empty here, is consumed by the first TryNext without a getMore.
  // The next call is therefore the first one to ask the server again, and the first that can move
  // the token.
  EXPECT_FALSE((*cs)->TryNext(bg)) << "hands out the empty first batch";

  // Written to another collection of the same database, so it advances the server's log without
  // producing an event for this stream.
  ASSERT_FALSE(app.Collection("elsewhere").InsertOne(bg, D{{"x", int32_t(1)}}).Err);
  EXPECT_FALSE((*cs)->TryNext(bg));
  EXPECT_FALSE((*cs)->Err());
  const std::vector<uint8_t> later((*cs)->ResumeToken().bytes().begin(), (*cs)->ResumeToken().bytes().end());
  EXPECT_NE(later, first) << "an empty getMore moves the token past writes the stream does not see";

  // A resume now starts from the idle token, so the unrelated write is not read again.
  f.failNext("getMore", D{{"closeConnection", true}});
  // The getMore fails and the stream reopens itself inside this one call. False means that the new
  // batch held no events; the second recorded stage is what shows that the resume took place.
  EXPECT_FALSE((*cs)->TryNext(bg));
  std::vector<bsoncore::OwnedDocument> stages = f.changeStreamStages();
  ASSERT_EQ(stages.size(), 2u);
  // The resume uses the moved token and not the one from the open. Compare with `first`, which
  // would make the server scan the unrelated write again.
  EXPECT_EQ(BytesOf(stages[1].View().Lookup("resumeAfter").Document().bytes()), later);
}

// Turns a raw token into the document form that SetStartAfter and SetResumeAfter take, and that
// compares with a D literal. A decoding failure is recorded against the running test, and whatever
// was decoded is returned.
D decodeToken(const bsoncore::OwnedDocument& tok) {
  D out;
  EXPECT_TRUE(decodeDocument(tok.bytes(), nullptr, bson::DefaultRegistry(), out).ok());
  return out;
}

TEST(ChangeStream, StartPoints) {
  changeStreamFixture f;
  Collection c = f.client->Database("app").Collection("orders");
  // Lies before the start time chosen below, so it must be missing from the stream opened there.
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(0)}}).Err);

  // startAtOperationTime: the write at that time and later ones, none before.
  std::shared_ptr<Session> s = f.client->StartSession().value();
  SessionContext sctx = NewSessionContext(bg, s);
  ASSERT_FALSE(c.InsertOne(sctx, D{{"_id", int32_t(1)}}).Err);
  std::optional<driver::session::Timestamp> at = s->OperationTime();
  ASSERT_TRUE(at);
  s->EndSession(bg);
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(2)}}).Err);
  auto fromTime =
      c.Watch(bg, A{}, {quick().SetStartAtOperationTime(std::make_shared<bson::primitive::Timestamp>(*at))});
  ASSERT_TRUE(fromTime.ok()) << fromTime.error().Message();
  std::vector<bsoncore::OwnedDocument> evs = drain(**fromTime, 2);
  ASSERT_EQ(evs.size(), 2u);
  // The start time is inclusive: the write made at that time comes first. Had _id 0 been included
  // it would have taken this place, so the check covers the lower bound too.
  EXPECT_EQ(field(bson::Raw::View(evs[0].bytes()), {"documentKey", "_id"}), "1");
  EXPECT_EQ(field(bson::Raw::View(evs[1].bytes()), {"documentKey", "_id"}), "2");

  // startAfter an invalidate: the stream continues on the recreated collection.
  auto watching = c.Watch(bg, A{}, {quick()});
  ASSERT_TRUE(watching.ok());
  ASSERT_TRUE(c.Drop(bg).ok());
  std::vector<bsoncore::OwnedDocument> ended = drain(**watching, 2);
  ASSERT_EQ(kinds(ended), (std::vector<std::string>{"drop", "invalidate"}));
  // An event's _id is its resume token. ended[1] is the invalidate, and its token is the one that
  // startAfter accepts and resumeAfter does not.
  bsoncore::OwnedDocument invalidateToken = bsoncore::OwnedDocument::Copy(ended[1].View().Lookup("_id").Document());
  auto after = c.Watch(bg, A{}, {quick().SetStartAfter(decodeToken(invalidateToken))});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_FALSE((*after)->TryNext(bg));
  // Inserting into the dropped collection creates it again, so this event shows that the new
  // stream lived on past the invalidate.
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(3)}}).Err);
  // Before its first event the stream resumes from the token it holds as startAfter: resumeAfter an
  // invalidate would be refused.
  const std::vector<uint8_t> held = BytesOf((*after)->ResumeToken().bytes());
  f.failNext("getMore", D{{"closeConnection", true}});
  std::vector<bsoncore::OwnedDocument> resumed = drain(**after, 1);
  ASSERT_EQ(resumed.size(), 1u) << (*after)->Err().Message();
  EXPECT_EQ(field(bson::Raw::View(resumed[0].bytes()), {"documentKey", "_id"}), "3");
  std::vector<bsoncore::OwnedDocument> stages = f.changeStreamStages();
  // The record holds the stages of the earlier streams as well, so the checks count from the end:
  // the second to last is the open of `after`, the last is its resume.
  ASSERT_GE(stages.size(), 2u);
  bsoncore::Document opened = stages[stages.size() - 2].View();
  EXPECT_EQ(BytesOf(opened.Lookup("startAfter").Document().bytes()), BytesOf(invalidateToken.bytes()));
  bsoncore::Document last = stages.back().View();
  EXPECT_FALSE(last.LookupErr("resumeAfter").ok());
  EXPECT_EQ(BytesOf(last.Lookup("startAfter").Document().bytes()), held);
  // After an event, resumes use resumeAfter.
  f.failNext("getMore", D{{"closeConnection", true}});
  // The event for _id 3 has been handed out by now, so the token in use belongs to an ordinary
  // event. That is what switches the resume from startAfter to resumeAfter; sending both would be
  // wrong, hence the two checks below.
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(4)}}).Err);
  ASSERT_EQ(drain(**after, 1).size(), 1u) << (*after)->Err().Message();
  stages = f.changeStreamStages();
  bsoncore::Document third = stages.back().View();
  EXPECT_FALSE(third.LookupErr("startAfter").ok());
  EXPECT_TRUE(third.LookupErr("resumeAfter").ok());

  // resumeAfter an invalidate is the server's error, returned by the open.
  auto refused = c.Watch(bg, A{}, {quick().SetResumeAfter(decodeToken(invalidateToken))});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(base::As<CommandError>(refused.error())->Code, 260);
}

// A server whose change-stream aggregate replies with `firstBatch` (and a post-batch token when given), whose
// getMore fails with cursor-not-found, and whose aggregates are recorded.
quarnsim::StartOptions scriptedStream(std::vector<D> firstBatch, std::optional<D> pbrt) {
  quarnsim::StartOptions o;
  // The handlers run inside the server after this function has returned, so the batch and the
  // token are captured by value.
  o.registerCommands = [firstBatch, pbrt](quarnsim::server::CommandTable& t, quarnsim::server::ServerState&) {
    t.Override(
        {"aggregate", [firstBatch, pbrt](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest&) {
           // The cursor id is non-zero, which tells the client that the cursor is still open, so
           // it goes on to send getMore. The namespace is fixed, and the callers accordingly watch
           // app.orders.
           D cursor{{"id", int64_t(5)}, {"ns", "app.orders"}, {"firstBatch", A(firstBatch.begin(), firstBatch.end())}};
           if (pbrt) cursor.push_back({"postBatchResumeToken", *pbrt});
           return quarnsim::server::CommandReply::Success(bson::Marshal(D{{"cursor", cursor}}).value());
         }});
    t.Override({"getMore", [](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest&) {
                  // Cursor-not-found is an error that a stream resumes from, so a getMore here
                  // leads to a new aggregate, which is answered with the same first batch again.
                  return quarnsim::server::CommandReply::Failure(43, "cursor id 5 not found");
                }});
  };
  return o;
}

// The resume rules judge the wire versions of the connection the new aggregate runs on. A stream opened with
// a start time on a server that sends no post-batch token (so there is no token to resume from) is resumed on
// a server at the same address that now speaks wire version 21: it must keep its start time, which a server
// below wire version 7 could not have taken.
TEST(ChangeStream, ResumeOptionsFollowTheConnectionOfTheNewAggregate) {
  quarnsim::StartOptions before = scriptedStream({}, std::nullopt);
  before.server.version = "3.6.0";
  changeStreamFixture f(1, before);
  // Read before the server is stopped: the replacement must listen on the same port for the
  // client, which knows only this address, to find it.
  const uint16_t port = f.rs->member(0).port();
  auto start = std::make_shared<bson::primitive::Timestamp>(bson::primitive::Timestamp{1700000000, 7});
  auto cs = f.client->Database("app").Collection("orders").Watch(bg, A{}, {quick().SetStartAtOperationTime(start)});
  ASSERT_TRUE(cs.ok()) << cs.error().Message();
  EXPECT_FALSE((*cs)->TryNext(bg)) << "hands out the empty first batch";
  // The precondition of the case: had the stream picked up a token, it would resume from that and
  // the start time would not be sent.
  ASSERT_TRUE((*cs)->ResumeToken().empty());

  f.rs->Stop();
  quarnsim::StartOptions after = scriptedStream({}, std::nullopt);
  after.server.port = port;
  // Replacing the set also replaces the record the fixture reads. The single stage expected below
  // is therefore the resume alone, without the open that went to the old server.
  f.rs = quarnsim::ReplicaSetServer::Start(after, 1).value();
  EXPECT_FALSE((*cs)->TryNext(bg));
  EXPECT_FALSE((*cs)->Err()) << (*cs)->Err().Message();
  std::vector<bsoncore::OwnedDocument> stages = f.changeStreamStages();
  ASSERT_EQ(stages.size(), 1u) << "the resume reached the new server";
  base::Result<bsoncore::Value> at = stages[0].View().LookupErr("startAtOperationTime");
  ASSERT_TRUE(at.ok()) << stages[0].View().String();
  // The pair is seconds and ordinal. Both must come back as given, 1700000000 and 7, since losing
  // the ordinal would shift the start within that second.
  std::optional<std::pair<uint32_t, uint32_t>> ts = at->TimestampOK();
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->first, 1700000000u);
  EXPECT_EQ(ts->second, 7u);
}

TEST(ChangeStream, TokensFromEventsAndWhenEventsHaveNone) {
  const D tokA{{"_data", "A"}}, pbrt{{"_data", "P"}};
  // A batch of these two events tells the token sources apart: the first can supply its own _id,
  // the second has to rely on the batch's token or fail.
  const D withId{{"_id", tokA}, {"operationType", "insert"}}, withoutId{{"operationType", "insert"}};
  {
    // The last event of a batch takes the post-batch token, so it needs no _id of its own.
    changeStreamFixture f(1, scriptedStream({withId, withoutId}, pbrt));
    auto cs = f.client->Database("app").Collection("orders").Watch(bg, A{});
    ASSERT_TRUE(cs.ok()) << cs.error().Message();
    ASSERT_TRUE((*cs)->Next(bg));
    D ev;
    ASSERT_TRUE((*cs)->Decode(ev).ok());
    EXPECT_EQ(ev, withId);
    EXPECT_EQ(decodeToken((*cs)->ResumeToken()), tokA) << "an event inside a batch gives its own _id";
    ASSERT_TRUE((*cs)->Next(bg));
    EXPECT_EQ(decodeToken((*cs)->ResumeToken()), pbrt);
  }
  {
    // Without a post-batch token an event without _id ends the stream: it could not be resumed past.
    changeStreamFixture f(1, scriptedStream({withId, withoutId}, std::nullopt));
    auto cs = f.client->Database("app").Collection("orders").Watch(bg, A{});
    ASSERT_TRUE(cs.ok()) << cs.error().Message();
    ASSERT_TRUE((*cs)->Next(bg));
    EXPECT_FALSE((*cs)->Next(bg));
    // The second event has neither an _id nor a batch token behind it. Next therefore reports the
    // missing token instead of handing the event out, and closes the stream, which also ends its
    // session.
    EXPECT_TRUE(base::Is((*cs)->Err(), ErrMissingResumeToken())) << (*cs)->Err().Message();
    EXPECT_EQ((*cs)->ID(), 0) << "the stream is closed";
    D ev;
    EXPECT_TRUE(base::Is((*cs)->Decode(ev).error(), ErrNilCursor()));
    EXPECT_EQ(f.client->NumberSessionsInProgress(), 0);
  }
  {
    // An empty first batch with no token and no start point: the resume starts at the operation time.
    changeStreamFixture f(1, scriptedStream({}, std::nullopt));
    auto cs = f.client->Database("app").Collection("orders").Watch(bg, A{});
    ASSERT_TRUE(cs.ok()) << cs.error().Message();
    EXPECT_TRUE((*cs)->ResumeToken().empty());
    EXPECT_FALSE((*cs)->TryNext(bg));
    // The first TryNext used up the empty batch, so this one sends the getMore that fails. The
    // caller sees neither event nor error, just a second aggregate in the record.
    EXPECT_FALSE((*cs)->TryNext(bg)) << "getMore fails with cursor-not-found, the stream resumes";
    std::vector<bsoncore::OwnedDocument> stages = f.changeStreamStages();
    ASSERT_GE(stages.size(), 2u);
    // The caller gave no start point, so the open sends none. The time in the second stage was
    // thus added by the stream itself, so that writes made between the open and the resume are not
    // lost.
    EXPECT_FALSE(stages[0].View().LookupErr("startAtOperationTime").ok());
    EXPECT_TRUE(stages[1].View().LookupErr("startAtOperationTime").ok())
        << bsoncore::Document(stages[1].View()).String();
  }
}

TEST(ChangeStream, OptionsReachTheAggregateAndEveryGetMore) {
  changeStreamFixture f;
  Collection c = f.client->Database("app").Collection("orders");
  bson::primitive::M custom, inStage;
  custom["allowDiskUse"] = true;
  inStage["showSystemEvents"] = false;
  options::ChangeStreamOptions o = quick();
  // Four options with different destinations: `custom` goes into the aggregate command, `inStage`
  // into the $changeStream stage, the batch size into the command's cursor document, and the
  // comment into the aggregate and later getMores alike.
  o.SetCustom(custom).SetCustomPipeline(inStage).SetComment("tagged").SetBatchSize(3);
  auto cs = c.Watch(bg, A{}, {o});
  ASSERT_TRUE(cs.ok()) << cs.error().Message();
  std::vector<quarnsim::server::ReceivedCommand> aggs = f.received("aggregate");
  ASSERT_EQ(aggs.size(), 1u);
  bsoncore::Document agg(bsoncore::ByteView(aggs[0].body.data(), aggs[0].body.size()));
  EXPECT_TRUE(agg.Lookup("allowDiskUse").Boolean()) << "custom fields go to the command";
  EXPECT_EQ(agg.Lookup("comment").StringValue(), "tagged");
  EXPECT_EQ(agg.Lookup("cursor", "batchSize").Int32(), 3);
  EXPECT_FALSE(agg.Lookup("pipeline", "0", "$changeStream", "showSystemEvents").Boolean())
      << "custom pipeline fields go to the stage";

  (*cs)->SetBatchSize(2);
  // Two calls are needed. The first hands out the empty batch of the open, the second sends a
  // getMore, which must carry the batch size 2 set on the open stream and not the 3 it was opened
  // with.
  EXPECT_FALSE((*cs)->TryNext(bg));
  EXPECT_FALSE((*cs)->TryNext(bg));
  std::vector<quarnsim::server::ReceivedCommand> gms = f.received("getMore");
  ASSERT_FALSE(gms.empty());
  bsoncore::Document gm(bsoncore::ByteView(gms.back().body.data(), gms.back().body.size()));
  EXPECT_EQ(gm.Lookup("batchSize").Int32(), 2);
  EXPECT_EQ(gm.Lookup("comment").StringValue(), "tagged");
  EXPECT_EQ(gm.Lookup("maxTimeMS").AsInt64(), 20) << "the await time goes to getMore only";
  EXPECT_FALSE(agg.LookupErr("maxTimeMS").ok());
}

TEST(ChangeStream, FirstAggregateRetriedOnlyWhenReadsRetry) {
  for (bool retryReads : {true, false}) {
    SCOPED_TRACE(retryReads);
    // The fixture supplies the servers here; its own client is left aside. A second client is
    // connected so that retryReads can be set explicitly for both rounds.
    changeStreamFixture f;
    auto opts = options::Client();
    opts->ApplyURI("quarndb://" + f.rs->addresses()[0] + "/?replicaSet=rs0&heartbeatFrequencyMS=500");
    opts->SetRetryReads(retryReads);
    std::shared_ptr<Client> client = Connect(bg, {opts}).value();
    f.failCommand("aggregate", D{{"closeConnection", true}});
    auto cs = client->Database("app").Collection("orders").Watch(bg, A{}, {quick()});
    EXPECT_EQ(cs.ok(), retryReads);
    // The failed attempt is recorded too: with retries the record holds it and the second try, so
    // 2; without them it holds just the one, and the open returns the network error.
    EXPECT_EQ(f.changeStreamStages().size(), retryReads ? 2u : 1u);
    if (cs.ok()) {
      (void)(*cs)->Close(bg);
    } else {
      EXPECT_TRUE(errorHasLabel(cs.error(), "NetworkError")) << cs.error().Message();
    }
    (void)client->Disconnect(bg);
  }
}

TEST(ChangeStream, RefusalsBeforeSending) {
  changeStreamFixture f;
  Collection c = f.client->Database("app").Collection("orders");
  base::Result<std::unique_ptr<ChangeStream>> notList = c.Watch(bg, nullptr);
  ASSERT_FALSE(notList.ok());
  EXPECT_EQ(notList.error().Message(),
            "can only marshal slices and arrays into aggregation pipelines, but got invalid");

  // Watch takes no stream type from its caller, so an invalid one can be given only through the
  // internal constructor with a hand-made config.
  changeStreamConfig bad;
  bad.client = f.client;
  bad.readPreference = readpref::Primary();
  bad.streamType = static_cast<StreamType>(7);
  base::Result<std::unique_ptr<ChangeStream>> badType = ChangeStream::newChangeStream(bg, bad, A{});
  ASSERT_FALSE(badType.ok());
  EXPECT_EQ(badType.error().Message(), "must supply a valid StreamType in config, instead of 7");

  // A session belongs to the client that started it. Using one from a second fixture must be
  // refused by the client itself, and the empty stage list below shows that nothing was sent.
  changeStreamFixture other;
  std::shared_ptr<Session> foreign = other.client->StartSession().value();
  base::Result<std::unique_ptr<ChangeStream>> wrong = c.Watch(NewSessionContext(bg, foreign), A{});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), ErrWrongClient()));
  foreign->EndSession(bg);
  EXPECT_TRUE(f.changeStreamStages().empty());
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0) << "failed opens end their implicit sessions";

  auto neverOpts = options::Client();
  neverOpts->ApplyURI("quarndb://127.0.0.1:1");
  // NewClient without Connect leaves the client disconnected, so Watch fails at once and the
  // address in the URI plays no part.
  auto never = Client::NewClient({neverOpts}).value();
  EXPECT_TRUE(base::Is(never->Watch(bg, A{}).error(), ErrClientDisconnected()));
}

}  // namespace
}  // namespace quarn
