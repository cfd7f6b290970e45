/*
 * Runs change streams against a simulated server over raw client connections and checks the
 * events, resume tokens and error codes that come back. Most tests start the server through the
 * fixture, open a stream with an aggregate, issue writes as plain commands, then read the
 * resulting events with getMore. Opening normally asks for an empty first batch, so a stream's
 * position is fixed before the writes and its events come from the later read. Resume tokens taken
 * from events or batches go back in as start options of new streams. Replies are optionals, so a
 * test checks that one arrived before it looks at its ok value, code or cursor.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sim_fixture.h"

namespace quarnsim::testing {
namespace {

using Buffer = base::Buffer;

// Turns a document read from a reply into the Buffer that Doc::Sub takes and EXPECT_EQ compares.
// This is how a resume token is sent back to the server, or matched byte for byte with another
// one.
Buffer Bytes(const bsoncore::Document& d) { return Buffer(d.bytes().begin(), d.bytes().end()); }

// Change stream aggregates and getMores over a raw client.
class Streams {
 public:
  // Keeps a reference, so the client has to outlive this helper.
  explicit Streams(RawClient& c) : c_(c) {}

  // aggregate on `db`: a collection name, or 1 (database or, on admin with allChangesForCluster, cluster).
  std::optional<Reply> Open(std::string_view db, std::optional<std::string> coll, const Buffer& stageArg,
                            const std::vector<Buffer>& more = {}, int32_t batchSize = 0) {
    // $changeStream goes in front of the stages in `more`, so a pipeline with it in a later place
    // can't be built here; the test for that case writes its own command.
    std::vector<Buffer> pipeline{Doc().Sub("$changeStream", stageArg).Build()};
    pipeline.insert(pipeline.end(), more.begin(), more.end());
    Doc cmd;
    if (coll) {
      cmd.String("aggregate", *coll);
    } else {
      cmd.Int32("aggregate", 1);
    }
    return c_.Command(
        db, cmd.Docs("pipeline", pipeline).Sub("cursor", Doc().Int32("batchSize", batchSize).Build()).Build());
  }
  // `coll` is the cursor's namespace without the database: the collection name, or
  // "$cmd.aggregate" for database and cluster streams. The 1 ms default lets a read with nothing
  // to deliver return almost at once, which suits tests that make their writes before reading.
  std::optional<Reply> More(std::string_view db, std::string_view coll, int64_t id, int64_t maxTimeMS = 1) {
    return c_.Command(db, GetMoreCmd(coll, id, maxTimeMS));
  }
  // Kept apart from More so that a test can send the getMore itself and do other work before it
  // reads the reply.
  static Buffer GetMoreCmd(std::string_view coll, int64_t id, int64_t maxTimeMS) {
    return Doc().Int64("getMore", id).String("collection", coll).Int64("maxTimeMS", maxTimeMS).Build();
  }

 private:
  RawClient& c_;
};

bsoncore::Document CursorOf(const Reply& r) { return Field(r, "cursor").Document(); }
int64_t CursorId(const Reply& r) { return CursorOf(r).Lookup("id").Int64(); }
// Reads the events of either reply kind: an aggregate puts them in firstBatch, a getMore in
// nextBatch. If neither array is there or it can't be parsed the result is empty, just as for a
// batch without events, so check Ok first where that difference matters.
std::vector<bsoncore::Document> Batch(const Reply& r) {
  std::vector<bsoncore::Document> out;
  auto c = CursorOf(r);
  auto b = c.LookupErr("firstBatch");
  if (!b.ok()) b = c.LookupErr("nextBatch");
  if (!b.ok()) return out;
  auto values = b->Array().Values();
  if (!values.ok()) return out;
  for (const auto& v : *values) out.push_back(v.Document());
  return out;
}
// The token the server attaches to the batch as a whole. It is there even when the batch holds no
// events, so it shows how far an idle stream has got.
Buffer Pbrt(const Reply& r) { return Bytes(CursorOf(r).Lookup("postBatchResumeToken").Document()); }
std::string Op(const bsoncore::Document& ev) { return std::string(ev.Lookup("operationType").StringValue()); }
std::pair<uint32_t, uint32_t> TokenTime(const Buffer& token) {
  // The cluster time sits in the token data right after the type byte.
  std::string hex(bsoncore::Document(token).Lookup("_data").StringValue());
  // Each word is 8 hex digits. After the 2 digits of the type byte, the seconds fill positions 2
  // to 9 and the increment positions 10 to 17, so "82" "6553F100" "00000001" gives {1700000000,
  // 1}. The pair compares by seconds first and then by increment, the same order as cluster times.
  auto word = [&](size_t at) { return static_cast<uint32_t>(std::stoul(hex.substr(at, 8), nullptr, 16)); };
  return {word(2), word(10)};
}

// Inserts the single document {_id: id, a: a}. When the collection doesn't exist yet the insert
// also creates it, which adds a create entry ahead of the insert; streams without
// showExpandedEvents don't report that entry.
Buffer Insert(std::string_view coll, int32_t id, int32_t a = 0) {
  return Doc().String("insert", coll).Docs("documents", {Doc().Int32("_id", id).Int32("a", a).Build()}).Build();
}

// A replica-set primary with one raw client and its stream helper.
class ChangeStream : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function but not from the test that called it. Tests
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, as they would otherwise go on to
  // dereference a null client or streams.
  void Start(StartOptions o = ReplSet()) {
    sim = StartSim(std::move(o));
    ASSERT_TRUE(sim);
    client = std::make_unique<RawClient>(sim->port());
    streams = std::make_unique<Streams>(*client);
  }
  // Members are destroyed in reverse order, so the stream helper goes before the client it refers
  // to, and the client before its server. Keep this order when adding members.
  std::unique_ptr<Server> sim;
  std::unique_ptr<RawClient> client;
  std::unique_ptr<Streams> streams;
};

TEST_F(ChangeStream, EveryOperationTypeInWriteOrder) {
  // A still wall clock: the idle stream's token would otherwise move on with it.
  StartOptions o = ReplSet();
  // The test's last check needs this: it compares the batch's token byte for byte with the last
  // event's, and a token that had moved on with the clock would differ.
  o.wallSeconds = [] { return uint32_t{1700000000}; };
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  RawClient& c = *client;
  Streams& s = *streams;
  auto open =
      s.Open("admin", std::nullopt, Doc().Bool("allChangesForCluster", true).Bool("showExpandedEvents", true).Build());
  ASSERT_TRUE(open);
  ASSERT_EQ(Ok(*open), 1.0) << Str(*open, "errmsg");
  EXPECT_TRUE(Batch(*open).empty());
  EXPECT_EQ(CursorOf(*open).Lookup("ns").StringValue(), "admin.$cmd.aggregate");
  int64_t id = CursorId(*open);
  ASSERT_NE(id, 0);

  // The order matters, since the checks below pick events by index. The first update uses $set and
  // gives an "update" event; the second has no operator in "u", so it replaces the document with
  // {_id: 1, b: 7} and gives a "replace" event.
  std::vector<Buffer> writes = {
      Doc().String("create", "c").Build(),
      Insert("c", 1, 1),
      Doc()
          .String("update", "c")
          .Docs("updates", {Doc()
                                .Sub("q", Doc().Int32("_id", 1).Build())
                                .Sub("u", Doc().Sub("$set", Doc().Int32("a", 2).Build()).Build())
                                .Build()})
          .Build(),
      Doc()
          .String("update", "c")
          .Docs("updates",
                {Doc().Sub("q", Doc().Int32("_id", 1).Build()).Sub("u", Doc().Int32("b", 7).Build()).Build()})
          .Build(),
      Doc()
          .String("createIndexes", "c")
          .Docs("indexes", {Doc().Sub("key", Doc().Int32("b", 1).Build()).String("name", "b_1").Build()})
          .Build(),
      Doc().String("dropIndexes", "c").String("index", "b_1").Build(),
      Doc()
          .String("delete", "c")
          .Docs("deletes", {Doc().Sub("q", Doc().Int32("_id", 1).Build()).Int32("limit", 1).Build()})
          .Build(),
      Insert("other", 5),
      Doc().String("drop", "other").Build(),
      Doc().Int32("dropDatabase", 1).Build(),
  };
  for (const Buffer& w : writes) {
    auto r = c.Command("db", w);
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
  }
  // A second database shows that the stream covers the whole cluster. This insert creates x, so it
  // accounts for two events, and the rename that follows is event 14.
  ASSERT_TRUE(c.Command("db2", Insert("x", 9)));
  auto rename = c.Command("admin", Doc().String("renameCollection", "db2.x").String("to", "db2.y").Build());
  ASSERT_TRUE(rename);
  ASSERT_EQ(Ok(*rename), 1.0) << Str(*rename, "errmsg");

  auto more = s.More("admin", "$cmd.aggregate", id);
  ASSERT_TRUE(more);
  ASSERT_EQ(Ok(*more), 1.0) << Str(*more, "errmsg");
  std::vector<bsoncore::Document> events = Batch(*more);
  struct Want {
    const char* op;
    const char* coll;  // "" for none
  };
  // The insert into "other" creates it; dropDatabase of an empty database records nothing but itself.
  const std::vector<Want> want = {{"create", "c"},        {"insert", "c"},      {"update", "c"}, {"replace", "c"},
                                  {"createIndexes", "c"}, {"dropIndexes", "c"}, {"delete", "c"}, {"create", "other"},
                                  {"insert", "other"},    {"drop", "other"},    {"drop", "c"},   {"dropDatabase", ""},
                                  {"create", "x"},        {"insert", "x"},      {"rename", "x"}};
  ASSERT_EQ(events.size(), want.size());
  std::pair<uint32_t, uint32_t> last{0, 0};
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& ev = events[k];
    EXPECT_EQ(Op(ev), want[k].op);
    auto ns = ev.Lookup("ns").Document();
    // The dropDatabase event's ns has no "coll", so the field is probed before it is read and its
    // absence is compared as "".
    EXPECT_EQ(ns.LookupErr("coll").ok() ? std::string(ns.Lookup("coll").StringValue()) : "", want[k].coll);
    auto t = ev.Lookup("clusterTime").Timestamp();
    // Strictly greater: no two events share a cluster time, even though the wall clock stands
    // still here. The increment has to tell them apart.
    EXPECT_GT(t, last);
    last = t;
    EXPECT_EQ(TokenTime(Bytes(ev.Lookup("_id").Document())), t);
    // Events that name a collection carry its UUID; dropDatabase, the one entry with an empty
    // name, must not.
    EXPECT_EQ(ev.LookupErr("collectionUUID").ok(), want[k].coll[0] != '\0');
  }
  EXPECT_EQ(events[1].Lookup("fullDocument").Document().Lookup("a").Int32(), 1);
  EXPECT_EQ(events[1].Lookup("documentKey").Document().Lookup("_id").Int32(), 1);
  auto ud = events[2].Lookup("updateDescription").Document();
  EXPECT_EQ(ud.Lookup("updatedFields").Document().Lookup("a").Int32(), 2);
  // Without the fullDocument option an update event describes the change alone. Inserts and
  // replaces carry the document anyway, as events 1 and 3 show.
  EXPECT_FALSE(events[2].LookupErr("fullDocument").ok());
  EXPECT_EQ(events[3].Lookup("fullDocument").Document().Lookup("b").Int32(), 7);
  EXPECT_EQ(events[4]
                .Lookup("operationDescription")
                .Document()
                .Lookup("indexes")
                .Array()
                .Index(0)
                .Document()
                .Lookup("name")
                .StringValue(),
            "b_1");
  EXPECT_EQ(events[6].Lookup("documentKey").Document().Lookup("_id").Int32(), 1);
  EXPECT_FALSE(events[6].LookupErr("fullDocument").ok());
  EXPECT_EQ(events[11].Lookup("ns").Document().Lookup("db").StringValue(), "db");
  auto to = events[14].Lookup("to").Document();
  EXPECT_EQ(to.Lookup("db").StringValue(), "db2");
  EXPECT_EQ(to.Lookup("coll").StringValue(), "y");
  // The create's collection UUID is the one its later events carry.
  auto created = events[12].Lookup("collectionUUID").Binary();
  auto renamed = events[14].Lookup("collectionUUID").Binary();
  // Binary subtype 4 is the BSON subtype for a UUID, which is 16 bytes long. Comparing events 12
  // and 14 shows that a rename keeps the collection's UUID while its name goes from x to y.
  EXPECT_EQ(created.first, 4);
  ASSERT_EQ(created.second.size(), 16u);
  EXPECT_TRUE(std::equal(created.second.begin(), created.second.end(), renamed.second.begin(), renamed.second.end()));
  // The batch's resume token is its last event's.
  EXPECT_EQ(Pbrt(*more), Bytes(events.back().Lookup("_id").Document()));
}

TEST_F(ChangeStream, CollectionStreamEndsWithInvalidateAndRestartsAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient& c = *client;
  Streams& s = *streams;
  // The stream is opened before "c" exists, which is allowed; the collection comes into being with
  // the first insert.
  auto open = s.Open("db", "c", Doc().Build());
  ASSERT_TRUE(open);
  ASSERT_EQ(Ok(*open), 1.0) << Str(*open, "errmsg");
  EXPECT_EQ(CursorOf(*open).Lookup("ns").StringValue(), "db.c");
  ASSERT_TRUE(c.Command("db", Insert("c", 1)));
  ASSERT_TRUE(c.Command("db", Insert("elsewhere", 1)));
  ASSERT_TRUE(c.Command("db", Doc().String("drop", "c").Build()));
  // This insert recreates "c" after the drop. The first stream must not deliver it, and the stream
  // restarted with startAfter must.
  ASSERT_TRUE(c.Command("db", Insert("c", 2)));
  auto more = s.More("db", "c", CursorId(*open));
  ASSERT_TRUE(more);
  auto events = Batch(*more);
  // The write to "elsewhere" is filtered out and the second insert into "c" lies beyond the
  // invalidate, which leaves insert, drop and invalidate.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Op(events[0]), "insert");
  EXPECT_EQ(Op(events[1]), "drop");
  EXPECT_EQ(Op(events[2]), "invalidate");
  EXPECT_FALSE(events[2].LookupErr("ns").ok());
  // The invalidate ends the cursor.
  EXPECT_EQ(CursorId(*more), 0);
  Buffer invalidate = Bytes(events[2].Lookup("_id").Document());
  EXPECT_EQ(Pbrt(*more), invalidate);
  // Drop and invalidate come from the same command but need different tokens. Otherwise a client
  // couldn't say which of the two it had seen last.
  EXPECT_NE(invalidate, Bytes(events[1].Lookup("_id").Document()));

  // resumeAfter continues the same stream, and an invalidated stream has nothing to continue, so
  // the server answers 260. startAfter takes the same token because it begins a new stream.
  auto refused = s.Open("db", "c", Doc().Sub("resumeAfter", invalidate).Build());
  ASSERT_TRUE(refused);
  EXPECT_EQ(Code(*refused), 260);
  // startAfter an invalidate starts a new stream right after the drop: the next insert is its first event.
  auto again = s.Open("db", "c", Doc().Sub("startAfter", invalidate).Build(), {}, 10);
  ASSERT_TRUE(again);
  ASSERT_EQ(Ok(*again), 1.0) << Str(*again, "errmsg");
  auto first = Batch(*again);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Op(first[0]), "insert");
  EXPECT_EQ(first[0].Lookup("documentKey").Document().Lookup("_id").Int32(), 2);

  // A database's stream ends with the database's drop, after the drops of its collections.
  auto dbStream = s.Open("db", std::nullopt, Doc().Build());
  ASSERT_TRUE(dbStream);
  ASSERT_EQ(Ok(*dbStream), 1.0) << Str(*dbStream, "errmsg");
  ASSERT_TRUE(c.Command("db", Doc().Int32("dropDatabase", 1).Build()));
  auto dbMore = s.More("db", "$cmd.aggregate", CursorId(*dbStream));
  ASSERT_TRUE(dbMore);
  std::vector<std::string> ops;
  for (const auto& ev : Batch(*dbMore)) ops.push_back(Op(ev));
  // Two collections exist at this point, the recreated "c" and "elsewhere", hence two drops before
  // the dropDatabase. The test doesn't check which of them is dropped first.
  EXPECT_EQ(ops, (std::vector<std::string>{"drop", "drop", "dropDatabase", "invalidate"}));
  EXPECT_EQ(CursorId(*dbMore), 0);
}

TEST_F(ChangeStream, ResumesFromEveryTokenKindAndFromAnOperationTime) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient& c = *client;
  Streams& s = *streams;
  auto open = s.Open("db", "c", Doc().Build());
  ASSERT_TRUE(open);
  std::vector<std::pair<uint32_t, uint32_t>> times;
  for (int32_t k = 1; k <= 3; ++k) {
    auto r = c.Command("db", Insert("c", k));
    ASSERT_TRUE(r);
    // The operation time in an insert's reply serves as a start point below. The first insert also
    // creates the collection, and its reply must give the insert's time rather than the create's.
    times.push_back(Field(*r, "operationTime").Timestamp());
  }
  auto all = s.More("db", "c", CursorId(*open));
  ASSERT_TRUE(all);
  auto events = Batch(*all);
  ASSERT_EQ(events.size(), 3u);
  // A write's operation time is its event's cluster time.
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(events[k].Lookup("clusterTime").Timestamp(), times[k]);
  Buffer firstToken = Bytes(events[0].Lookup("_id").Document());
  // Taken before the fourth insert, so a stream resumed from it has exactly that one event to
  // deliver.
  Buffer afterAll = Pbrt(*all);
  ASSERT_TRUE(c.Command("db", Insert("c", 4)));

  struct Case {
    const char* what;
    Buffer stageArg;
    std::vector<int32_t> ids;  // documents seen, in order
  };
  // startAtOperationTime includes the entry at the given time, so the second write's time yields
  // 2, 3 and 4. resumeAfter and startAfter begin past the token's event, so the first event's
  // token yields the same three.
  const std::vector<Case> cases = {
      {"startAtOperationTime of the second write",
       Doc().Raw("startAtOperationTime", bsoncore::Type::Timestamp, TimestampBytes(times[1])).Build(),
       {2, 3, 4}},
      {"resumeAfter the first event", Doc().Sub("resumeAfter", firstToken).Build(), {2, 3, 4}},
      {"startAfter the first event", Doc().Sub("startAfter", firstToken).Build(), {2, 3, 4}},
      {"resumeAfter a batch's resume token", Doc().Sub("resumeAfter", afterAll).Build(), {4}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = s.Open("db", "c", k.stageArg, {}, 100);
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
    std::vector<int32_t> ids;
    for (const auto& ev : Batch(*r)) ids.push_back(ev.Lookup("documentKey").Document().Lookup("_id").Int32());
    EXPECT_EQ(ids, k.ids);
  }

  // A token that names no entry, and one this server did not make.
  std::string data(bsoncore::Document(firstToken).Lookup("_data").StringValue());
  std::string unknown = data;
  // Position 17 is the last hex digit of the increment, so 00000002 becomes 0000000F. The token
  // stays well formed and fails because no log entry has that time.
  unknown[17] = unknown[17] == 'F' ? 'E' : 'F';  // another increment: no write took that time
  // The well-formed but unknown token gives 286, the same code as history that has been lost. The
  // other two can't be parsed and give 2: "82" stops after the type byte with no time behind it,
  // and "zz" puts non-hex digits where the type byte belongs.
  const std::vector<std::pair<std::string, int32_t>> bad = {{unknown, 286}, {"82", 2}, {"zz" + data.substr(2), 2}};
  for (const auto& [d, code] : bad) {
    SCOPED_TRACE(d);
    auto r = s.Open("db", "c", Doc().Sub("resumeAfter", Doc().String("_data", d).Build()).Build());
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), code);
  }
}

TEST_F(ChangeStream, HistoryDroppedFromTheLogCannotBeResumed) {
  StartOptions o = ReplSet();
  // Room for two entries, so each further insert pushes out the oldest one.
  o.server.logCapacity = 2;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  RawClient& c = *client;
  Streams& s = *streams;
  auto first = c.Command("db", Insert("c", 1));  // the create and the insert fill the log
  ASSERT_TRUE(first);
  // The time of the insert, not of the create before it. Opening here while the entry is still in
  // the log must work and give that one event, which proves that the later refusals come from the
  // log having moved on.
  auto start = Field(*first, "operationTime").Timestamp();
  auto ok = s.Open("db", "c",
                   Doc().Raw("startAtOperationTime", bsoncore::Type::Timestamp, TimestampBytes(start)).Build(), {}, 10);
  ASSERT_TRUE(ok);
  ASSERT_EQ(Ok(*ok), 1.0) << Str(*ok, "errmsg");
  ASSERT_EQ(Batch(*ok).size(), 1u);
  Buffer token = Bytes(Batch(*ok)[0].Lookup("_id").Document());
  ASSERT_TRUE(c.Command("db", Insert("c", 2)));
  // After this second extra insert the log holds the inserts of 2 and 3. Both the create and the
  // insert that `token` and `start` point to are gone.
  ASSERT_TRUE(c.Command("db", Insert("c", 3)));
  for (const Buffer& arg :
       {Doc().Sub("resumeAfter", token).Build(),
        Doc().Raw("startAtOperationTime", bsoncore::Type::Timestamp, TimestampBytes(start)).Build()}) {
    // The refusal comes with the aggregate itself, even though a batch size of 0 asks for no
    // events, so a client learns of the gap before it reads anything.
    auto r = s.Open("db", "c", arg);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), 286);
  }
}

TEST_F(ChangeStream, PostBatchResumeTokenAdvancesWhileIdle) {
  uint32_t wall = 1700000000;
  StartOptions o = ReplSet();
  // Captured by reference, so adding to `wall` later moves the running server's clock.
  o.wallSeconds = [&wall] { return wall; };
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  RawClient& c = *client;
  Streams& s = *streams;
  auto open = s.Open("db", "c", Doc().Build());
  ASSERT_TRUE(open);
  int64_t id = CursorId(*open);
  auto t0 = TokenTime(Pbrt(*open));
  // Writes elsewhere move the token without giving this stream an event.
  ASSERT_TRUE(c.Command("db", Insert("other", 1)));
  auto m1 = s.More("db", "c", id);
  ASSERT_TRUE(m1);
  EXPECT_TRUE(Batch(*m1).empty());
  auto t1 = TokenTime(Pbrt(*m1));
  EXPECT_GT(t1, t0);
  // With no write at all, the passing of wall-clock time moves it too.
  auto m2 = s.More("db", "c", id);
  ASSERT_TRUE(m2);
  // Equal rather than merely not smaller: with no write and a still clock, reading again must not
  // move the token.
  EXPECT_EQ(TokenTime(Pbrt(*m2)), t1);
  wall += 10;
  auto m3 = s.More("db", "c", id);
  ASSERT_TRUE(m3);
  EXPECT_TRUE(Batch(*m3).empty());
  Buffer idle = Pbrt(*m3);
  // Once the clock passes the last used second, the time takes the new second and the increment
  // starts again at 1, here {1700000010, 1}.
  EXPECT_EQ(TokenTime(idle), (std::pair<uint32_t, uint32_t>{wall, 1}));
  // Resuming from an idle token loses nothing written after it and repeats nothing before it.
  ASSERT_TRUE(c.Command("db", Insert("c", 7)));
  auto resumed = s.Open("db", "c", Doc().Sub("resumeAfter", idle).Build(), {}, 10);
  ASSERT_TRUE(resumed);
  ASSERT_EQ(Batch(*resumed).size(), 1u);
  EXPECT_EQ(Batch(*resumed)[0].Lookup("documentKey").Document().Lookup("_id").Int32(), 7);
}

TEST_F(ChangeStream, GetMoreWaitsForTheNextEvent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient& watcher = *client;
  // The writer needs its own connection, because the watcher's is taken up by a getMore whose
  // reply hasn't been read yet.
  RawClient writer(sim->port());
  Streams& s = *streams;
  auto open = s.Open("db", "c", Doc().Build());
  ASSERT_TRUE(open);
  // Send doesn't wait for the reply, which leaves the test free to write while the getMore is
  // pending. The ten-minute limit means that a prompt reply can only come from the event and not
  // from the wait running out. 21 is the request id that the reply must name in responseTo.
  ASSERT_TRUE(watcher.Send(RawClient::Msg(21, WithDb(Streams::GetMoreCmd("c", CursorId(*open), 600000), "db"))));
  // The writer must not insert before the server has received the getMore. If the insert came
  // first the event would already be there, and the test would pass without any waiting.
  ASSERT_TRUE(Received(*sim, "getMore", 1));
  ASSERT_TRUE(writer.Command("db", Insert("c", 1)));
  auto r = watcher.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->responseTo, 21);
  auto events = Batch(*r);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Op(events[0]), "insert");
}

TEST_F(ChangeStream, UpdateShapesFollowTheOptions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient& c = *client;
  Streams& s = *streams;
  // Inserted before the three streams open, so they see the two updates and nothing else.
  ASSERT_TRUE(c.Command("db", Doc()
                                  .String("insert", "c")
                                  .Docs("documents", {Doc().Int32("_id", 1).Int32("a", 1).Int32("gone", 1).Build()})
                                  .Build()));
  auto plain = s.Open("db", "c", Doc().Build());
  auto lookup = s.Open("db", "c", Doc().String("fullDocument", "updateLookup").Build());
  auto raw = s.Open("db", "c", Doc().Bool("showRawUpdateDescription", true).Build());
  ASSERT_TRUE(plain && lookup && raw);
  auto update = [&](const Buffer& u) {
    auto r = c.Command("db", Doc()
                                 .String("update", "c")
                                 .Docs("updates", {Doc().Sub("q", Doc().Int32("_id", 1).Build()).Sub("u", u).Build()})
                                 .Build());
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0);
  };
  // Changes one field, adds one and removes one, so the three parts of an update description each
  // have something to show.
  update(Doc()
             .Sub("$set", Doc().Int32("a", 2).Int32("added", 3).Build())
             .Sub("$unset", Doc().Int32("gone", 1).Build())
             .Build());
  // This second update runs before any stream is read. That is what makes the updateLookup stream
  // show a: 5 in the event of the first update, which had set it to 2.
  update(Doc().Sub("$set", Doc().Int32("a", 5).Build()).Build());

  auto p = s.More("db", "c", CursorId(*plain));
  ASSERT_TRUE(p);
  auto pe = Batch(*p);
  ASSERT_EQ(pe.size(), 2u);
  auto ud = pe[0].Lookup("updateDescription").Document();
  EXPECT_EQ(ud.Lookup("updatedFields").Document().Lookup("a").Int32(), 2);
  EXPECT_EQ(ud.Lookup("updatedFields").Document().Lookup("added").Int32(), 3);
  auto removed = ud.Lookup("removedFields").Array().Values();
  ASSERT_TRUE(removed.ok());
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].StringValue(), "gone");
  // The two description forms exclude each other: this stream has updateDescription and no raw
  // form, and the raw stream below the reverse.
  EXPECT_FALSE(pe[0].LookupErr("rawUpdateDescription").ok());

  auto l = s.More("db", "c", CursorId(*lookup));
  ASSERT_TRUE(l);
  auto le = Batch(*l);
  ASSERT_EQ(le.size(), 2u);
  // The document as it is when the event is read, not as the update left it.
  EXPECT_EQ(le[0].Lookup("fullDocument").Document().Lookup("a").Int32(), 5);

  auto r = s.More("db", "c", CursorId(*raw));
  ASSERT_TRUE(r);
  auto re = Batch(*r);
  ASSERT_EQ(re.size(), 2u);
  EXPECT_FALSE(re[0].LookupErr("updateDescription").ok());
  auto rud = re[0].Lookup("rawUpdateDescription").Document();
  EXPECT_EQ(rud.Lookup("$v").Int32(), 2);
  // The raw diff sorts fields by what happened to them: "u" holds changed ones, "i" new ones and
  // "d" removed ones. A removed field has the value false as a mere placeholder, so it is the
  // presence of the key that says "gone" was removed.
  auto diff = rud.Lookup("diff").Document();
  EXPECT_EQ(diff.Lookup("u").Document().Lookup("a").Int32(), 2);
  EXPECT_EQ(diff.Lookup("i").Document().Lookup("added").Int32(), 3);
  EXPECT_FALSE(diff.Lookup("d").Document().Lookup("gone").Boolean());
}

TEST_F(ChangeStream, PipelineStagesShapeEventsAndBadRequestsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient& c = *client;
  Streams& s = *streams;
  // The stages run on the finished event, so $match can reach into fullDocument: of the inserts
  // with a = 1, 2 and 3 the last two pass. $project then drops two fields but leaves _id, which
  // has to survive unchanged.
  auto open = s.Open("db", "c", Doc().Build(),
                     {Doc().Sub("$match", Doc().Sub("fullDocument.a", Doc().Int32("$gte", 2).Build()).Build()).Build(),
                      Doc().Sub("$project", Doc().Int32("wallTime", 0).Int32("ns", 0).Build()).Build()});
  ASSERT_TRUE(open);
  ASSERT_EQ(Ok(*open), 1.0) << Str(*open, "errmsg");
  for (int32_t a : {1, 2, 3}) ASSERT_TRUE(c.Command("db", Insert("c", a, a)));
  auto m = s.More("db", "c", CursorId(*open));
  ASSERT_TRUE(m);
  auto events = Batch(*m);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Lookup("fullDocument").Document().Lookup("a").Int32(), 2);
  EXPECT_FALSE(events[0].LookupErr("ns").ok());
  EXPECT_FALSE(events[0].LookupErr("wallTime").ok());
  // Filtered events still move the token: it is past the last write.
  auto lastWrite = events[1].Lookup("clusterTime").Timestamp();
  EXPECT_GE(TokenTime(Pbrt(*m)), lastWrite);

  // A stage that changes the resume token fails the read.
  auto broken = s.Open("db", "c", Doc().Build(), {Doc().Sub("$project", Doc().Int32("_id", 0).Build()).Build()});
  ASSERT_TRUE(broken);
  // The open succeeds and the error shows up once there is an event to project, so an insert is
  // needed before the read can fail with 280.
  ASSERT_TRUE(c.Command("db", Insert("c", 9)));
  auto bm = s.More("db", "c", CursorId(*broken));
  ASSERT_TRUE(bm);
  EXPECT_EQ(Code(*bm), 280);

  struct Case {
    const char* what;
    std::string db;
    std::optional<std::string> coll;
    Buffer stageArg;
    std::vector<Buffer> more;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"unknown option", "db", "c", Doc().Bool("bogus", true).Build(), {}, 40415},
      {"two start points",
       "db",
       "c",
       Doc()
           .Sub("resumeAfter", Pbrt(*m))
           .Raw("startAtOperationTime", bsoncore::Type::Timestamp, TimestampBytes({1, 1}))
           .Build(),
       {},
       40674},
      {"bad fullDocument", "db", "c", Doc().String("fullDocument", "sometimes").Build(), {}, 2},
      {"cluster stream outside admin", "db", std::nullopt, Doc().Bool("allChangesForCluster", true).Build(), {}, 72},
      {"database stream on admin", "admin", std::nullopt, Doc().Build(), {}, 73},
      {"a stage needing all input",
       "db",
       "c",
       Doc().Build(),
       {Doc().Sub("$sort", Doc().Int32("a", 1).Build()).Build()},
       20},
      {"option of the wrong type", "db", "c", Doc().Int32("showExpandedEvents", 1).Build(), {}, 14},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = s.Open(k.db, k.coll, k.stageArg, k.more);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), k.code) << Str(*r, "errmsg");
  }
  // Written out by hand because Streams::Open puts $changeStream first. Here a $match precedes it,
  // which must be refused with 40602.
  auto notFirst = c.Command("db", Doc()
                                      .String("aggregate", "c")
                                      .Docs("pipeline", {Doc().Sub("$match", Doc().Build()).Build(),
                                                         Doc().Sub("$changeStream", Doc().Build()).Build()})
                                      .Sub("cursor", Doc().Build())
                                      .Build());
  ASSERT_TRUE(notFirst);
  EXPECT_EQ(Code(*notFirst), 40602);
}

TEST_F(ChangeStream, ResumesOnTheNewPrimaryAfterAStepDown) {
  // The fixture's Start isn't called here, so `client` and `streams` stay null; this test uses a
  // two-member set with one client and one helper per member.
  auto rs = ReplicaSetServer::Start({}, 2);
  ASSERT_TRUE(rs.ok());
  RawClient m0((*rs)->member(0).port());
  RawClient m1((*rs)->member(1).port());
  Streams s0(m0);
  auto open = s0.Open("db", "c", Doc().Build());
  ASSERT_TRUE(open);
  ASSERT_TRUE(m0.Command("db", Insert("c", 1)));
  auto m = s0.More("db", "c", CursorId(*open));
  ASSERT_TRUE(m);
  // Taken on member 0 before the step-down. Member 1 has to find the same position in its own log,
  // or the resume below would fail or repeat the first insert.
  Buffer token = Pbrt(*m);
  ASSERT_TRUE((*rs)->StepDown().ok());
  // Member 1 accepts this write because it is now the primary. The resumed stream must deliver
  // this document and not the one already read from member 0.
  ASSERT_TRUE(m1.Command("db", Insert("c", 2)));
  Streams s1(m1);
  auto resumed = s1.Open("db", "c", Doc().Sub("resumeAfter", token).Build(), {}, 10);
  ASSERT_TRUE(resumed);
  ASSERT_EQ(Ok(*resumed), 1.0) << Str(*resumed, "errmsg");
  auto events = Batch(*resumed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Lookup("documentKey").Document().Lookup("_id").Int32(), 2);
}

// Commands that must fail with their codes.
struct Bad {
  const char* what;
  Buffer cmd;
  int32_t code;
};
// Sends complete command bodies, so it also serves commands that Streams can't build. SCOPED_TRACE
// names the failing entry, and the server's own message is printed when the code differs.
void ExpectCodes(RawClient& c, std::string_view db, const std::vector<Bad>& bad) {
  for (const Bad& k : bad) {
    SCOPED_TRACE(k.what);
    auto r = c.Command(db, k.cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), k.code) << Str(*r, "errmsg");
  }
}

Buffer PreImages() { return Doc().Bool("enabled", true).Build(); }

// Sets "a" on one document without upsert, so an id that isn't there changes nothing and produces
// no event.
Buffer Update(std::string_view coll, int32_t id, int32_t a) {
  return Doc()
      .String("update", coll)
      .Docs("updates", {Doc()
                            .Sub("q", Doc().Int32("_id", id).Build())
                            .Sub("u", Doc().Sub("$set", Doc().Int32("a", a).Build()).Build())
                            .Build()})
      .Build();
}

TEST_F(ChangeStream, PreImagesFollowTheCollectionOptionAtWriteTime) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient& c = *client;
  Streams& s = *streams;
  // A failed ASSERT leaves just the lambda, which is why each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  auto ok = [&](std::string_view db, const Buffer& cmd) {
    auto r = c.Command(db, cmd);
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
  };
  ASSERT_NO_FATAL_FAILURE(
      ok("db", Doc().String("create", "on").Sub("changeStreamPreAndPostImages", PreImages()).Build()));
  ASSERT_NO_FATAL_FAILURE(ok("db", Doc().String("create", "off").Build()));
  ASSERT_NO_FATAL_FAILURE(ok("db", Insert("on", 1, 1)));
  ASSERT_NO_FATAL_FAILURE(ok("db", Insert("off", 1, 1)));

  auto stream = [&](std::optional<std::string> mode) {
    Doc arg;
    if (mode) arg.String("fullDocumentBeforeChange", *mode);
    auto r = s.Open("db", std::nullopt, arg.Build());
    // EXPECT is used because ASSERT needs a function that returns void, and this lambda returns
    // the cursor id.
    EXPECT_TRUE(r && Ok(*r) == 1.0);
    return r ? CursorId(*r) : 0;
  };
  // The five streams open after the inserts and before the updates, so they all watch the same
  // four writes and differ in their mode alone.
  int64_t plain = stream(std::nullopt), off = stream("off"), byDefault = stream("default"),
          available = stream("whenAvailable"), required = stream("required");
  ASSERT_NO_FATAL_FAILURE(ok("db", Update("on", 1, 2)));
  ASSERT_NO_FATAL_FAILURE(ok(
      "db",
      Doc().String("delete", "on").Docs("deletes", {Doc().Sub("q", Doc().Build()).Int32("limit", 0).Build()}).Build()));
  ASSERT_NO_FATAL_FAILURE(ok("db", Update("off", 1, 2)));
  // Enabled later, the option covers only the writes after it.
  Doc mod;
  mod.String("collMod", "off").Sub("changeStreamPreAndPostImages", PreImages());
  ASSERT_NO_FATAL_FAILURE(ok("db", mod.Build()));
  // The same kind of write as the one before the collMod, now with pre-images on. The collMod
  // itself yields no event, as these streams don't ask for expanded ones.
  ASSERT_NO_FATAL_FAILURE(ok("db", Update("off", 1, 3)));

  // The pre-image each event should carry: the document's "a" before the write, 0 for null, -1 for none.
  struct Case {
    const char* what;
    int64_t cursor;
    std::vector<int32_t> before;
  };
  const std::vector<Case> cases = {
      {"no option", plain, {-1, -1, -1, -1}},
      {"off", off, {-1, -1, -1, -1}},
      {"default", byDefault, {-1, -1, -1, -1}},
      {"whenAvailable", available, {1, 2, 0, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto m = s.More("db", "$cmd.aggregate", k.cursor);
    ASSERT_TRUE(m);
    ASSERT_EQ(Ok(*m), 1.0) << Str(*m, "errmsg");
    auto events = Batch(*m);
    ASSERT_EQ(events.size(), k.before.size());
    for (size_t e = 0; e < events.size(); ++e) {
      auto pre = events[e].LookupErr("fullDocumentBeforeChange");
      // A missing field and an explicit null are different results: the field is absent when the
      // mode doesn't ask for pre-images, and null when one was asked for but not kept. 0 can stand
      // for null because no document here has a = 0.
      int32_t got = !pre.ok() ? -1 : pre->Type == bsoncore::Type::Null ? 0 : pre->Document().Lookup("a").Int32();
      EXPECT_EQ(got, k.before[e]) << e;
    }
  }
  // "required" fails at the write whose collection kept no pre-image.
  auto r = s.More("db", "$cmd.aggregate", required);
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(*r), 47);
  EXPECT_NE(Str(*r, "errmsg").find("pre-image was not found"), std::string::npos) << Str(*r, "errmsg");

  const std::vector<Bad> bad = {
      {"a fullDocument-only mode",
       Doc()
           .Int32("aggregate", 1)
           .Docs("pipeline",
                 {Doc().Sub("$changeStream", Doc().String("fullDocumentBeforeChange", "updateLookup").Build()).Build()})
           .Sub("cursor", Doc().Build())
           .Build(),
       2},
      {"option without enabled", Doc().String("create", "x").Sub("changeStreamPreAndPostImages", Doc().Build()).Build(),
       40414},
      {"enabled not a bool",
       Doc().String("collMod", "on").Sub("changeStreamPreAndPostImages", Doc().Int32("enabled", 1).Build()).Build(),
       14},
  };
  ExpectCodes(c, "db", bad);
}

TEST_F(ChangeStream, CollModGivesModifyEventsOnlyToExpandedStreams) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient& c = *client;
  Streams& s = *streams;
  // Made before the streams open, so the createIndexes doesn't show up in the expanded stream,
  // whose three events must all be "modify".
  ASSERT_TRUE(c.Command("db", Doc()
                                  .String("createIndexes", "c")
                                  .Docs("indexes", {Doc()
                                                        .Sub("key", Doc().Int32("t", 1).Build())
                                                        .String("name", "t_1")
                                                        .Int32("expireAfterSeconds", 60)
                                                        .Build()})
                                  .Build()));
  auto expanded = s.Open("db", "c", Doc().Bool("showExpandedEvents", true).Build());
  auto plain = s.Open("db", "c", Doc().Build());
  ASSERT_TRUE(expanded && plain);

  auto run = [&](const Buffer& cmd) {
    auto r = c.Command("db", cmd);
    EXPECT_TRUE(r && Ok(*r) == 1.0) << (r ? Str(*r, "errmsg") : "no reply");
    return r;
  };
  // Three collMods follow, one per expected event: validator and level, hiding the index by name,
  // and a new expiry for the same index found by key pattern.
  run(Doc()
          .String("collMod", "c")
          .Sub("validator", Doc().Sub("a", Doc().Bool("$exists", true).Build()).Build())
          .String("validationLevel", "moderate")
          .Build());
  auto hide =
      run(Doc().String("collMod", "c").Sub("index", Doc().String("name", "t_1").Bool("hidden", true).Build()).Build());
  ASSERT_TRUE(hide);
  EXPECT_FALSE(Field(*hide, "hidden_old").Boolean());
  EXPECT_TRUE(Field(*hide, "hidden_new").Boolean());
  run(Doc()
          .String("collMod", "c")
          .Sub("index", Doc().Sub("keyPattern", Doc().Int32("t", 1).Build()).Int32("expireAfterSeconds", 5).Build())
          .Build());

  auto p = s.More("db", "c", CursorId(*plain));
  ASSERT_TRUE(p);
  EXPECT_TRUE(Batch(*p).empty());
  auto e = s.More("db", "c", CursorId(*expanded));
  ASSERT_TRUE(e);
  auto events = Batch(*e);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& ev : events) {
    EXPECT_EQ(Op(ev), "modify");
    EXPECT_TRUE(ev.LookupErr("collectionUUID").ok());
  }
  auto d0 = events[0].Lookup("operationDescription").Document();
  EXPECT_EQ(d0.Lookup("validationLevel").StringValue(), "moderate");
  EXPECT_TRUE(d0.Lookup("validator").Document().LookupErr("a").ok());
  // stateBeforeChange holds the options from before the command, so the first event must not show
  // the validator it has just set. The second event must.
  EXPECT_FALSE(events[0]
                   .Lookup("stateBeforeChange")
                   .Document()
                   .Lookup("collectionOptions")
                   .Document()
                   .LookupErr("validator")
                   .ok());
  auto i1 = events[1].Lookup("operationDescription").Document().Lookup("index").Document();
  EXPECT_EQ(i1.Lookup("name").StringValue(), "t_1");
  EXPECT_TRUE(i1.Lookup("hidden").Boolean());
  EXPECT_FALSE(
      events[1].Lookup("stateBeforeChange").Document().Lookup("indexOptions").Document().Lookup("hidden").Boolean());
  auto i2 = events[2].Lookup("operationDescription").Document().Lookup("index").Document();
  // The expiry was sent as an Int32 but is read back as an Int64, both here and in the index list
  // below.
  EXPECT_EQ(i2.Lookup("expireAfterSeconds").Int64(), 5);
  // The second event's state is the first's result.
  EXPECT_TRUE(events[1]
                  .Lookup("stateBeforeChange")
                  .Document()
                  .Lookup("collectionOptions")
                  .Document()
                  .LookupErr("validator")
                  .ok());

  auto indexes = c.Command("db", Doc().String("listIndexes", "c").Build());
  ASSERT_TRUE(indexes);
  // Index 0 is the _id index, so t_1 is at 1. It is still hidden after the expiry change, which
  // shows that a collMod leaves the index options it doesn't name alone.
  auto t1 = Field(*indexes, "cursor").Document().Lookup("firstBatch").Array().Index(1).Document();
  EXPECT_TRUE(t1.Lookup("hidden").Boolean());
  EXPECT_EQ(t1.Lookup("expireAfterSeconds").Int64(), 5);

  const std::vector<Bad> bad = {
      {"missing collection", Doc().String("collMod", "nothing").String("validationLevel", "off").Build(), 26},
      {"missing index",
       Doc().String("collMod", "c").Sub("index", Doc().String("name", "zz").Bool("hidden", true).Build()).Build(), 27},
      {"name and key pattern",
       Doc()
           .String("collMod", "c")
           .Sub("index", Doc().String("name", "t_1").Sub("keyPattern", Doc().Int32("t", 1).Build()).Build())
           .Build(),
       72},
      {"unknown validation level", Doc().String("collMod", "c").String("validationLevel", "loose").Build(), 2},
      {"hidden _id index",
       Doc().String("collMod", "c").Sub("index", Doc().String("name", "_id_").Bool("hidden", true).Build()).Build(), 2},
  };
  ExpectCodes(c, "db", bad);
}

TEST_F(ChangeStream, AppendOplogNoteMovesTheTimeWithoutAnEvent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawClient& c = *client;
  Streams& s = *streams;
  auto open = s.Open("db", "c", Doc().Build());
  ASSERT_TRUE(open);
  auto note = [&](std::optional<std::pair<uint32_t, uint32_t>> max) {
    Doc d;
    d.Int32("appendOplogNote", 1).Sub("data", Doc().String("who", "test").Build());
    if (max) d.Raw("maxClusterTime", bsoncore::Type::Timestamp, TimestampBytes(*max));
    return c.Command("admin", d.Build());
  };
  // Two notes in a row show that each takes a later time of its own, though neither touches a
  // collection.
  auto first = note(std::nullopt);
  auto second = note(std::nullopt);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(Ok(*second), 1.0) << Str(*second, "errmsg");
  auto t1 = Field(*first, "operationTime").Timestamp();
  auto t2 = Field(*second, "operationTime").Timestamp();
  EXPECT_GT(t2, t1);

  auto m = s.More("db", "c", CursorId(*open));
  ASSERT_TRUE(m);
  EXPECT_TRUE(Batch(*m).empty());
  // The note gives this stream no event but still moves its position, so a client resuming from
  // this token doesn't fall behind on a quiet collection.
  EXPECT_GE(TokenTime(Pbrt(*m)), t2);

  // A maxClusterTime already reached: 209, and the reply still tells the time.
  auto stale = note(t2);
  ASSERT_TRUE(stale);
  EXPECT_EQ(Code(*stale), 209);
  EXPECT_GE(Field(*stale, "operationTime").Timestamp(), t2);
  // A limit 1000 seconds ahead hasn't been reached, so this note is written and the operation time
  // goes past t2.
  auto ahead = note(std::make_pair(t2.first + 1000, 0u));
  ASSERT_TRUE(ahead);
  EXPECT_EQ(Ok(*ahead), 1.0) << Str(*ahead, "errmsg");
  EXPECT_GT(Field(*ahead, "operationTime").Timestamp(), t2);

  auto noData = c.Command("admin", Doc().Int32("appendOplogNote", 1).Build());
  ASSERT_TRUE(noData);
  EXPECT_EQ(Code(*noData), 40414);
}

}  // namespace
}  // namespace quarnsim::testing
