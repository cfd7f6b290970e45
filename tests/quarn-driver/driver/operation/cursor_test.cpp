// Cursor-opening commands and the batch cursor, against quarnsim over loopback (what the server records and
// answers) and against scripted connections (replies quarnsim would never send).
#include <gtest/gtest.h>

#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/operation/aggregate.h"
#include "quarn-driver/driver/operation/command.h"
#include "quarn-driver/driver/operation/find.h"
#include "quarn-driver/driver/operation/list_collections.h"
#include "quarn-driver/driver/operation/list_indexes.h"
#include "quarn-driver/driver/operation/op_fixture.h"

namespace quarn::driver::cursor_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;
using namespace quarn::driver::operation;
using quarnsim::server::ReceivedCommand;

// Inserts {_id: i, x: i} for i in [0, n) into db.c without going through the code under test.
void Seed(quarnsim::Server& sim, int n, std::string_view coll = "c") {
  // The documents go to the server as a separate list next to the body, as views into docs, so
  // docs must stay alive until RunCommand returns.
  std::vector<Buffer> docs;
  for (int i = 0; i < n; ++i) docs.push_back(Doc({I32("_id", i), I32("x", i)}));
  Buffer body = Doc({Str("insert", coll)});
  std::vector<bsoncore::ByteView> views(docs.begin(), docs.end());
  Buffer reply = sim.RunCommand("db", body, {{"documents", views}});
  // In a helper, ASSERT leaves only the helper. The calling test goes on after a failed seed, with
  // the failure already noted.
  ASSERT_EQ(bsoncore::Document(reply).Lookup("n").AsInt64(), n);
  // Empties the record so that the tests can count commands without the seeding getting in their
  // way.
  sim.record().Clear();
}

// Every _id of every batch the cursor hands out.
std::vector<int32_t> Drain(BatchCursor& cur) {
  // The outer loop takes batches and the inner one takes documents until a read fails, which is
  // how the end of a batch shows. Next returns false at the end, on an error and on an empty batch
  // alike, so the ids by themselves do not prove that the cursor finished cleanly; check Err or ID
  // for that.
  std::vector<int32_t> ids;
  while (cur.Next(Bg())) {
    for (;;) {
      base::Result<bsoncore::Document> d = cur.Batch().Next();
      if (!d.ok()) break;
      ids.push_back(d->Lookup("_id").Int32());
    }
  }
  return ids;
}

// A limit of 0 means no limit: callers that give just a batch size go on to read every matching
// document.
CursorOptions Opts(int32_t batchSize, int32_t limit = 0) {
  CursorOptions o;
  o.BatchSize = batchSize;
  o.Limit = limit;
  return o;
}

// Half-open, like the seeding: Range(2, 10) is 2 to 9, and the result is empty when from is not
// below to.
std::vector<int32_t> Range(int from, int to) {
  std::vector<int32_t> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// A find over db.c in batches of `batchSize`, its cursor opened.
std::unique_ptr<BatchCursor> OpenFind(Sim& s, int32_t batchSize) {
  Find find = Find::NewFind({});
  // The batch size is needed twice. Here it goes into the find and governs the first batch; the
  // options passed to Result govern the getMore commands that follow.
  find.Collection("c").Database("db").Deployment(s.deployment).BatchSize(batchSize);
  base::Status st = find.Execute(Bg());
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that has a result.
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return std::move(find.Result(Opts(batchSize))).value();
}

TEST(FindCursor, DocumentsAcrossBatchesAndTheRecordedCommands) {
  Sim s;
  Seed(*s.sim, 10);
  // Of the ten documents, those with x from 2 to 9 match. Eight documents in batches of three
  // arrive as 3, 3 and 2, so the cursor has to go back to the server.
  Find find = Find::NewFind(Doc({SubDoc("x", {I32("$gte", 2)})}));
  find.Collection("c").Database("db").Deployment(s.deployment).BatchSize(3).Sort(Doc({I32("_id", 1)})).Comment("q");
  ASSERT_TRUE(find.Execute(Bg()).ok());
  auto cur = find.Result(Opts(3));
  ASSERT_TRUE(cur.ok()) << cur.error().Message();
  // The id is not zero because the server still holds documents after the first batch. It turns to
  // 0 below, once the server reports that nothing is left.
  EXPECT_NE((*cur)->ID(), 0);
  EXPECT_EQ(Drain(**cur), Range(2, 10));
  EXPECT_FALSE((*cur)->Err());
  EXPECT_EQ((*cur)->ID(), 0);

  std::vector<ReceivedCommand> finds = s.sim->record().Named("find");
  ASSERT_EQ(finds.size(), 1u);
  // The sort was set before the comment but is written after it, and the filter given at
  // construction stands between them: the key order is fixed by the command.
  EXPECT_EQ(Keys(finds[0].body), "find,batchSize,comment,filter,sort,$db");
  std::vector<ReceivedCommand> getMores = s.sim->record().Named("getMore");
  // After the first three documents five remain, which takes at least two getMores. A lower bound
  // is used because a server may need one more round, with an empty batch, before it reports the
  // end.
  ASSERT_GE(getMores.size(), 2u);
  bsoncore::Document gm(getMores[0].body);
  EXPECT_EQ(Keys(gm), "getMore,collection,batchSize,$db");
  // The getMore field holds the cursor id, which must be an int64 even when its value is small.
  // The collection therefore travels in a field of its own.
  EXPECT_EQ(gm.Lookup("getMore").Type, bsoncore::Type::Int64);
  EXPECT_EQ(gm.Lookup("collection").StringValue(), "c");
  EXPECT_EQ(gm.Lookup("batchSize").Int32(), 3);
  // An exhausted cursor sends nothing more, not even on Close.
  size_t before = s.sim->record().Snapshot().size();
  EXPECT_FALSE((*cur)->Next(Bg()));
  EXPECT_TRUE((*cur)->Close(Bg()).ok());
  EXPECT_EQ(s.sim->record().Snapshot().size(), before);
}

TEST(FindCursor, ServerAppliesLimitAndSkip) {
  Sim s;
  Seed(*s.sim, 20);
  Find find = Find::NewFind({});
  // Skip 3 drops the ids 0 to 2 and limit 5 keeps 3 to 7, which is Range(3, 8). With batches of
  // two they come as 2, 2 and 1.
  find.Collection("c").Database("db").Deployment(s.deployment).BatchSize(2).Limit(5).Skip(3).Sort(Doc({I32("_id", 1)}));
  ASSERT_TRUE(find.Execute(Bg()).ok());
  // The cursor is told the limit as well as the server, since it counts what it hands out against
  // it.
  auto cur = find.Result(Opts(2, 5));
  ASSERT_TRUE(cur.ok());
  EXPECT_EQ(Drain(**cur), Range(3, 8));
  EXPECT_EQ(Keys(s.sim->record().Named("find")[0].body), "find,batchSize,limit,skip,sort,$db");
  // The limit is sent as int64 although 5 would fit an int32.
  EXPECT_EQ(bsoncore::Document(s.sim->record().Named("find")[0].body).Lookup("limit").Type, bsoncore::Type::Int64);
}

TEST(FindCursor, CloseKillsTheServerCursorOnce) {
  Sim s;
  Seed(*s.sim, 10);
  std::unique_ptr<BatchCursor> cur = OpenFind(s, 2);
  // The first Next hands out the batch that came with the find's own reply. No getMore is sent for
  // it, as the last check of this test confirms.
  ASSERT_TRUE(cur->Next(Bg()));
  // Keep the id now: Close sets it to 0, and it is needed below to show that the right cursor was
  // killed.
  int64_t id = cur->ID();
  ASSERT_NE(id, 0);
  ASSERT_TRUE(cur->Close(Bg()).ok());
  EXPECT_EQ(cur->ID(), 0);
  // Close also drops the current batch, so documents must be taken out of it before closing.
  EXPECT_TRUE(cur->Batch().Empty());
  std::vector<ReceivedCommand> kills = s.sim->record().Named("killCursors");
  ASSERT_EQ(kills.size(), 1u);
  bsoncore::Document k(kills[0].body);
  EXPECT_EQ(Keys(k), "killCursors,cursors,$db");
  EXPECT_EQ(k.Lookup("killCursors").StringValue(), "c");
  EXPECT_EQ(k.Lookup("cursors").Array().Index(0).Int64(), id);
  // With the id at 0 there is nothing left to kill. A second Close succeeds, Next returns false,
  // and the record still shows a single killCursors.
  EXPECT_TRUE(cur->Close(Bg()).ok());
  EXPECT_FALSE(cur->Next(Bg()));
  EXPECT_EQ(s.sim->record().Named("killCursors").size(), 1u);
  EXPECT_TRUE(s.sim->record().Named("getMore").empty());
}

TEST(FindCursor, GetMoreErrorsKeepTheCursorForARetryOrClose) {
  Sim s;
  Seed(*s.sim, 10);
  std::unique_ptr<BatchCursor> cur = OpenFind(s, 2);
  ASSERT_TRUE(cur->Next(Bg()));
  int64_t id = cur->ID();
  // Someone else kills the cursor on the server: the getMore fails with the server's error.
  Buffer kill = Doc({Str("killCursors", "c"), Arr("cursors", {I64("", id)})});
  // Runs on the server directly, so the driver's cursor does not learn of it until its next
  // getMore.
  s.sim->RunCommand("db", kill);
  EXPECT_FALSE(cur->Next(Bg()));
  ASSERT_TRUE(cur->Err());
  // Looks for the driver's own error type to read the server's numeric code, which survives next
  // to the message.
  const Error* de = base::As<Error>(cur->Err());
  ASSERT_NE(de, nullptr) << cur->Err().Message();
  EXPECT_EQ(de->Code, 43);
  // The failure leaves the id in place, so the caller may still retry or close, but the batch is
  // emptied so that old documents are not read twice.
  EXPECT_EQ(cur->ID(), id);
  EXPECT_TRUE(cur->Batch().Empty());
  // Next sends another getMore rather than remembering the failure.
  EXPECT_FALSE(cur->Next(Bg()));
  EXPECT_EQ(s.sim->record().Named("getMore").size(), 2u);
}

TEST(FindCursor, ServerGoneAway) {
  Sim s;
  Seed(*s.sim, 10);
  std::unique_ptr<BatchCursor> cur = OpenFind(s, 2);
  ASSERT_TRUE(cur->Next(Bg()));
  int64_t id = cur->ID();
  // The first batch has already been handed out, so the next call needs the network and meets a
  // stopped server.
  s.sim->Stop();
  EXPECT_FALSE(cur->Next(Bg()));
  ASSERT_TRUE(cur->Err());
  EXPECT_EQ(cur->ID(), id);  // not pinned: the id stays for the caller to close
  // The killCursors cannot reach the server either; Close reports it and leaves the cursor closed.
  EXPECT_FALSE(cur->Close(Bg()).ok());
  // The id is cleared even though the kill failed. That is why the second Close finds nothing to
  // do and succeeds, instead of reporting the same error again.
  EXPECT_EQ(cur->ID(), 0);
  EXPECT_TRUE(cur->Close(Bg()).ok());
}

TEST(CursorCommands, RecordedDocuments) {
  Sim s;
  Seed(*s.sim, 3);
  Buffer pipeline = Doc({SubDoc("0", {SubDoc("$match", {})})});
  // Each case builds and runs its operation inside run, then names the command to look up in the
  // record and the keys it must have, in order.
  struct Case {
    std::string name;
    std::function<base::Status()> run;
    std::string command;
    std::string keys;
  };
  // The cursor document is there even when no batch size was set. For listIndexes the batch size
  // adds no key at the top level because it belongs inside cursor. Options set to false, such as
  // allowDiskUse and authorizedCollections, are still written. The custom option zz lands after
  // the built-in ones and before cursor.
  std::vector<Case> cases = {
      {"aggregate over a collection",
       [&] {
         Aggregate a = Aggregate::NewAggregate(pipeline);
         a.Collection("c")
             .Database("db")
             .Deployment(s.deployment)
             .AllowDiskUse(false)
             .Comment("k")
             .Let(Doc({I32("v", 1)}));
         // The custom value is given as raw BSON bytes: 1, 0, 0, 0 is the int32 1 in little-endian
         // order.
         a.CustomOptions({{"zz", OwnedValue{bsoncore::Type::Int32, {1, 0, 0, 0}}}});
         return a.Execute(Bg());
       },
       "aggregate", "aggregate,allowDiskUse,comment,pipeline,let,zz,cursor,$db"},
      {"aggregate over the database",
       [&] {
         Aggregate a = Aggregate::NewAggregate(Doc({SubDoc("0", {I32("$documents", 0)})}));
         a.Database("db").Deployment(s.deployment).BatchSize(4);
         (void)a.Execute(Bg());  // quarnsim may refuse the stage; the document is what is checked
         // Returns success whatever the server said, so that a refusal does not end the test
         // before the recorded document is compared.
         return base::Status();
       },
       "aggregate", "aggregate,pipeline,cursor,$db"},
      {"listCollections",
       [&] {
         ListCollections l = ListCollections::NewListCollections(Doc({Str("name", "c")}));
         l.Database("db").Deployment(s.deployment).NameOnly(true).AuthorizedCollections(false);
         return l.Execute(Bg());
       },
       "listCollections", "listCollections,filter,nameOnly,authorizedCollections,cursor,$db"},
      {"listIndexes",
       [&] {
         ListIndexes l = ListIndexes::NewListIndexes();
         l.Collection("c").Database("db").Deployment(s.deployment).BatchSize(1);
         return l.Execute(Bg());
       },
       "listIndexes", "listIndexes,cursor,$db"},
  };
  for (const Case& c : cases) {
    // Needed for the check of exactly one record: two cases send an aggregate, and without this
    // the second would find both.
    s.sim->record().Clear();
    base::Status st = c.run();
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    std::vector<ReceivedCommand> rec = s.sim->record().Named(c.command);
    ASSERT_EQ(rec.size(), 1u) << c.name;
    EXPECT_EQ(Keys(rec[0].body), c.keys) << c.name;
  }
}

TEST(CursorCommands, AggregateValuesAndCursorDocuments) {
  Sim s;
  Seed(*s.sim, 5);
  // The descending sort reverses the order of seeding, so the expected 4 to 0 proves that the
  // stage ran on the server and that the order held across batches.
  Aggregate a = Aggregate::NewAggregate(Doc({SubDoc("0", {SubDoc("$sort", {I32("_id", -1)})})}));
  a.Collection("c").Database("db").Deployment(s.deployment).BatchSize(2);
  ASSERT_TRUE(a.Execute(Bg()).ok());
  std::vector<ReceivedCommand> aggs = s.sim->record().Named("aggregate");
  bsoncore::Document body(aggs[0].body);
  EXPECT_EQ(body.Lookup("aggregate").StringValue(), "c");
  // For an aggregate the batch size sits inside the cursor document, where a find has it at the
  // top level.
  EXPECT_EQ(body.Lookup("cursor").Document().String(), R"({"batchSize": {"$numberInt":"2"}})");
  auto cur = std::move(a.Result(Opts(2))).value();
  EXPECT_EQ(Drain(*cur), (std::vector<int32_t>{4, 3, 2, 1, 0}));

  Aggregate whole = Aggregate::NewAggregate({});
  whole.Database("db").Deployment(s.deployment);
  // Clears the earlier aggregate, so that index 0 of the new lookup is the one over the whole
  // database.
  s.sim->record().Clear();
  (void)whole.Execute(Bg());
  aggs = s.sim->record().Named("aggregate");
  bsoncore::Document wb(aggs[0].body);
  // Without a collection there is no name to send, so the command's value is an int32 instead of a
  // string.
  EXPECT_EQ(wb.Lookup("aggregate").Type, bsoncore::Type::Int32);
  // An unset batch size leaves an empty cursor document and not a batchSize of 0, which would be a
  // request of its own.
  EXPECT_EQ(wb.Lookup("cursor").Document().String(), "{}");

  ListIndexes li = ListIndexes::NewListIndexes();
  li.Collection("c").Database("db").Deployment(s.deployment);
  ASSERT_TRUE(li.Execute(Bg()).ok());
  auto idx = std::move(li.Result({})).value();
  ASSERT_TRUE(idx->Next(Bg()));
  // The collection came into being through an insert, so its first index is the one on _id that
  // the server makes itself.
  EXPECT_EQ(idx->Batch().Next()->Lookup("name").StringValue(), "_id_");
}

TEST(CursorCommands, NoDeploymentSendsNothing) {
  struct Case {
    std::string want;
    std::function<base::Status()> run;
  };
  // The messages are written out in full because each must name its own operation. The lambdas
  // delay Execute until the loop below reaches the case.
  std::vector<Case> cases = {
      {"the Find operation must have a Deployment set before Execute can be called",
       [] { return Find::NewFind({}).Execute(Bg()); }},
      {"the Aggregate operation must have a Deployment set before Execute can be called",
       [] { return Aggregate::NewAggregate({}).Execute(Bg()); }},
      {"the ListCollections operation must have a Deployment set before Execute can be called",
       [] { return ListCollections::NewListCollections({}).Execute(Bg()); }},
      {"the ListIndexes operation must have a Deployment set before Execute can be called",
       [] { return ListIndexes::NewListIndexes().Execute(Bg()); }},
      {"the Command operation must have a Deployment set before Execute can be called",
       [] { return Command::NewCommand(Doc({I32("ping", 1)})).Execute(Bg()); }},
  };
  for (const Case& c : cases) {
    base::Status st = c.run();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(CursorCommands, WireVersionGates) {
  const std::string collation5 = "the 'collation' command parameter requires a minimum server wire version of 5";
  const std::string disk4 = "the 'allowDiskUse' command parameter requires a minimum server wire version of 4";
  struct Case {
    std::string name;
    std::function<base::Status(const description::SelectedServer&)> build;
    // No value stands for a server whose wire versions are not known.
    std::optional<description::VersionRange> wire;
    std::string want;  // empty: passes
  };
  Buffer coll = Doc({Str("locale", "fr")});
  // The buffer is thrown away; what matters is whether command agrees to build for that server.
  auto findColl = [&](const description::SelectedServer& s) {
    Buffer b;
    return Find::NewFind({}).Collation(coll).command(b, s);
  };
  auto findDisk = [&](const description::SelectedServer& s) {
    Buffer b;
    return Find::NewFind({}).AllowDiskUse(false).command(b, s);
  };
  auto aggColl = [&](const description::SelectedServer& s) {
    Buffer b;
    return Aggregate::NewAggregate({}).Collation(coll).command(b, s);
  };
  using VR = description::VersionRange;
  // The gate asks whether the range holds the version, not whether the server is new enough: 6 to
  // 21 lacks 5 and fails like 0 to 4 does, while 0 to 5 passes. An unknown range fails too.
  // AllowDiskUse(false) is refused at 0 to 3, because it is setting the option that counts and not
  // its value.
  std::vector<Case> cases = {
      {"range 6-21 holds 6 but not 5", findColl, VR{6, 21}, collation5},
      {"range ending at 5", findColl, VR{0, 5}, ""},
      {"range ending at 4", findColl, VR{0, 4}, collation5},
      {"unknown range", findColl, std::nullopt, collation5},
      {"allowDiskUse false is still gated", findDisk, VR{0, 3}, disk4},
      {"allowDiskUse at 4", findDisk, VR{4, 4}, ""},
      {"aggregate collation", aggColl, VR{0, 4}, collation5},
      {"aggregate collation passes", aggColl, VR{5, 21}, ""},
  };
  for (const Case& c : cases) {
    base::Status st = c.build(WithWire(c.wire));
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  // The find of an allowDiskUse false writes false.
  Buffer b;
  ASSERT_TRUE(Find::NewFind({}).AllowDiskUse(false).ShowRecordID(true).command(b, WithWire(VR{0, 21})).ok());
  Buffer doc = Doc({b});
  // Built with an empty filter, the command has no filter key at all. The setter ShowRecordID
  // produces the key showRecordId, with a small d at the end.
  EXPECT_EQ(Keys(doc), "find,allowDiskUse,showRecordId");
  EXPECT_FALSE(bsoncore::Document(doc).Lookup("allowDiskUse").Boolean());
}

// ---- Replies quarnsim would not send: scripted connections --------------------------------------------

ResponseInfo Info(const Buffer& reply,
                  description::Server desc = ServerDesc("a:1", description::ServerKind::Standalone)) {
  // Makes the input a cursor is built from without running a command. The reply must stay alive
  // for as long as the info is read. Server and connection are left unset, so a caller whose
  // cursor is to send something has to add them.
  ResponseInfo info;
  info.ServerResponse = View(reply);
  info.ConnectionDescription = std::move(desc);
  return info;
}

TEST(CursorResponse, WrongShapedReplies) {
  struct Case {
    std::string name;
    Buffer reply;
    std::string want;
  };
  // Each reply has one field of the wrong type or form, so the text shows which check refused it.
  // The id must be an int64: even the int32 0, which could be taken for an exhausted cursor, is an
  // error.
  std::vector<Case> cases = {
      {"cursor not a document", Doc({I32("cursor", 1)}),
       "cursor should be an embedded document but is BSON type 32-bit integer"},
      {"id as int32", Doc({SubDoc("cursor", {I32("id", 0), Str("ns", "db.c")})}),
       "id should be an int64 but it is a BSON 32-bit integer"},
      {"ns not a string", Doc({SubDoc("cursor", {I64("id", 0), I32("ns", 1)})}),
       "ns should be a string but is a BSON 32-bit integer"},
      {"ns without dot", Doc({SubDoc("cursor", {I64("id", 0), Str("ns", "dbc")})}),
       "ns field must contain a valid namespace, but is missing '.'"},
      {"firstBatch not array", Doc({SubDoc("cursor", {I64("id", 0), Str("ns", "db.c"), SubDoc("firstBatch", {})})}),
       "firstBatch should be an array but is a BSON embedded document"},
      {"pbrt not document", Doc({SubDoc("cursor", {I64("id", 0), Str("postBatchResumeToken", "x")})}),
       "post batch resume token should be a document but it is a BSON string"},
  };
  for (const Case& c : cases) {
    base::Result<CursorResponse> cr = NewCursorResponse(Info(c.reply));
    ASSERT_FALSE(cr.ok()) << c.name;
    EXPECT_EQ(cr.error().Message(), c.want) << c.name;
  }
  Buffer none = Doc({I32("ok", 1)});
  base::Result<CursorResponse> missing = NewCursorResponse(Info(none));
  ASSERT_FALSE(missing.ok());
  // A reply with no cursor field has an error of its own that callers can test for, which sets it
  // apart from a cursor field that is malformed.
  EXPECT_TRUE(base::Is(missing.error(), ErrNoCursor()));

  // The namespace is split at the first dot only, because collection names may contain dots
  // themselves: "db.a.b" is the collection "a.b" in "db".
  Buffer nested = Doc({SubDoc("cursor", {I64("id", 0), Str("ns", "db.a.b"), Arr("firstBatch", {})})});
  base::Result<CursorResponse> cr = NewCursorResponse(Info(nested));
  ASSERT_TRUE(cr.ok());
  EXPECT_EQ(cr->Database, "db");
  EXPECT_EQ(cr->Collection, "a.b");
  // Exhausted at once: Next is false and nothing is sent (there is no server to send to).
  auto bc = std::move(BatchCursor::New(*cr, nullptr, nullptr, {})).value();
  EXPECT_FALSE(bc->Next(Bg()));
  EXPECT_FALSE(bc->Next(Bg()));
}

// Writes a reply as a find or a getMore gets it; batchKey decides which, being firstBatch or
// nextBatch. With id 5 and ids {7} the cursor holds id 5, ns "db.c" and an array with the document
// {_id: 7}, followed by ok 1. An id of 0 tells the cursor that the server has nothing more.
Buffer CursorReply(std::string_view batchKey, int64_t id, std::initializer_list<int> ids,
                   std::vector<Buffer> extra = {}) {
  std::vector<Buffer> docs;
  size_t i = 0;
  for (int v : ids) {
    Buffer e;
    // Array elements need their position as key, so i counts along with the values.
    bsoncore::AppendDocumentElement(e, std::to_string(i++), Doc({I32("_id", v)}));
    docs.push_back(e);
  }
  Buffer arr;
  bsoncore::AppendArrayElement(arr, batchKey, Doc(docs));
  std::vector<Buffer> cursor = {I64("id", id), Str("ns", "db.c"), arr};
  // Extra fields go inside the cursor document, after the batch. That is the place where a resume
  // token is expected.
  for (Buffer& b : extra) cursor.push_back(std::move(b));
  Buffer cur;
  bsoncore::AppendDocumentElement(cur, "cursor", Doc(cursor));
  return Doc({cur, Dbl("ok", 1)});
}

// A cursor over one scripted server. Members are destroyed in reverse order, so the cursor goes
// first, while the server and connection it uses still exist.
struct Scripted {
  OneServer one;
  std::unique_ptr<BatchCursor> cursor;

  explicit Scripted(const Buffer& firstReply, CursorOptions opts = {},
                    std::optional<description::VersionRange> wire = description::VersionRange{0, 21}) {
    // Must come before Info, which receives a copy of the description. A version set later would
    // not reach the cursor.
    one.conn->desc.WireVersion = wire;
    ResponseInfo info = Info(firstReply, one.conn->desc);
    // Gives the cursor a server to send to. The connection fields stay unset, so this cursor is
    // not pinned.
    info.Server = one.server;
    cursor = std::move(BatchCursor::New(std::move(NewCursorResponse(info)).value(), nullptr, nullptr, opts)).value();
  }
};

TEST(BatchCursor, WrongShapedGetMoreReplies) {
  struct Case {
    std::string name;
    Buffer reply;
    std::string want;
    // Whether Next still returns true. A reply can hand over its batch and report an error at the
    // same time.
    bool batchTaken;
  };
  // Without a valid id or a readable batch the whole reply is refused and Next is false. In the
  // last case both are fine and just the token is wrong: the batch with _id 7 is handed out, Next
  // is true, and Err is set nevertheless. Callers thus cannot take a true result to mean that
  // there was no error.
  std::vector<Case> cases = {
      {"id missing", Doc({SubDoc("cursor", {Arr("nextBatch", {})}), Dbl("ok", 1)}),
       "cursor.id should be an int64 but is a BSON invalid", false},
      {"id as double", Doc({SubDoc("cursor", {Dbl("id", 1), Arr("nextBatch", {})}), Dbl("ok", 1)}),
       "cursor.id should be an int64 but is a BSON double", false},
      {"nextBatch not array", Doc({SubDoc("cursor", {I64("id", 5), Str("nextBatch", "")}), Dbl("ok", 1)}),
       "cursor.nextBatch should be an array but is a BSON string", false},
      {"token a string", CursorReply("nextBatch", 5, {7}, {Str("postBatchResumeToken", "t")}),
       "expected BSON type for post batch resume token to be EmbeddedDocument but got string", true},
  };
  for (const Case& c : cases) {
    // A fresh cursor for each case, as an error or a queued reply left by the one before would
    // spoil the next. Its id 5 keeps it open after the first batch.
    Scripted sc(CursorReply("firstBatch", 5, {1}));
    // Uses up the first batch without sending anything, so the reply queued next answers the
    // getMore of the second Next.
    ASSERT_TRUE(sc.cursor->Next(Bg())) << c.name;
    sc.one.conn->script.push_back(Body(c.reply));
    bool got = sc.cursor->Next(Bg());
    EXPECT_EQ(got, c.batchTaken) << c.name;
    ASSERT_TRUE(sc.cursor->Err()) << c.name;
    EXPECT_EQ(sc.cursor->Err().Message(), c.want) << c.name;
  }
}

TEST(BatchCursor, GetMoreDocumentOptions) {
  struct Case {
    std::string name;
    int32_t batchSize;
    std::chrono::nanoseconds maxTime;
    // The upper end of the server's range, which starts at 0. The comment goes into a getMore from
    // 9 on and is left out at 8.
    int32_t maxWire;
    std::string keys;
  };
  std::vector<Case> cases = {
      {"batch size 0, no time, old server", 0, {}, 8, "getMore,collection,$db"},
      {"all set, wire 9", 4, std::chrono::milliseconds(1500), 9, "getMore,collection,batchSize,maxTimeMS,comment,$db"},
      {"comment not sent to wire 8", 4, std::chrono::milliseconds(1500), 8,
       "getMore,collection,batchSize,maxTimeMS,$db"},
  };
  for (const Case& c : cases) {
    Scripted sc(CursorReply("firstBatch", 5, {1}), {}, description::VersionRange{0, c.maxWire});
    sc.cursor->SetBatchSize(c.batchSize);
    // The added 999 microseconds show that the time is cut down to whole milliseconds: 1500.999 ms
    // is sent as 1500. In the case without a time, 0.999 ms becomes 0 and the field is left out.
    sc.cursor->SetMaxTime(c.maxTime + std::chrono::microseconds(999));
    sc.cursor->SetComment(OwnedValue{bsoncore::Type::Int32, {9, 0, 0, 0}});
    ASSERT_TRUE(sc.cursor->Next(Bg()));
    sc.one.conn->script.push_back(Body(CursorReply("nextBatch", 0, {2})));
    ASSERT_TRUE(sc.cursor->Next(Bg())) << c.name;
    bsoncore::Document sent = sc.one.conn->SentBody(0);
    EXPECT_EQ(Keys(sent), c.keys) << c.name;
    // The first case sends no maxTimeMS, so its value can be read just in the others. The same
    // goes for batchSize below.
    if (c.maxTime.count() > 0) {
      EXPECT_EQ(sent.Lookup("maxTimeMS").Int64(), 1500) << c.name;
    }
    if (c.batchSize > 0) {
      EXPECT_EQ(sent.Lookup("batchSize").Int32(), c.batchSize) << c.name;
    }
    EXPECT_FALSE(sent.LookupErr("$readPreference").ok());
  }
}

TEST(BatchCursor, LimitAppliedByTheClientWithoutWireVersions) {
  // A limit of 3 over a first batch of 5: 3 documents, then the second Next closes the cursor with one
  // killCursors and no getMore; a later Close sends nothing.
  Scripted sc(CursorReply("firstBatch", 5, {1, 2, 3, 4, 5}), Opts(2, 3), std::nullopt);
  ASSERT_TRUE(sc.cursor->Next(Bg()));
  // The cursor cuts the batch itself: five documents arrived and the limit allows three.
  EXPECT_EQ(sc.cursor->Batch().DocumentCount(), 3u);
  // This answers the killCursors that the coming Next sends. It has to be queued first, since
  // sending and reading happen within that one call.
  sc.one.conn->script.push_back(Body(Doc({Dbl("ok", 1)})));
  EXPECT_FALSE(sc.cursor->Next(Bg()));
  EXPECT_FALSE(sc.cursor->Err());
  ASSERT_EQ(sc.one.conn->written.size(), 1u);
  EXPECT_EQ(Keys(sc.one.conn->SentBody(0)), "killCursors,cursors,$db");
  EXPECT_EQ(sc.cursor->ID(), 0);
  EXPECT_TRUE(sc.cursor->Close(Bg()).ok());
  EXPECT_EQ(sc.one.conn->written.size(), 1u);

  // With a limit of 4 over batches of 2: the getMore asks for what is left of the limit, and reaching the limit
  // kills the cursor at once.
  Scripted lim(CursorReply("firstBatch", 5, {1, 2}), Opts(3, 4), std::nullopt);
  ASSERT_TRUE(lim.cursor->Next(Bg()));
  lim.one.conn->script.push_back(Body(CursorReply("nextBatch", 5, {3, 4})));
  // The next call sends two commands, the getMore and then the killCursors, so both replies must
  // be waiting in that order.
  lim.one.conn->script.push_back(Body(Doc({Dbl("ok", 1)})));
  ASSERT_TRUE(lim.cursor->Next(Bg()));
  EXPECT_EQ(lim.cursor->Batch().DocumentCount(), 2u);
  ASSERT_EQ(lim.one.conn->written.size(), 2u);
  // The batch size is 3, but two of the four allowed documents have been handed out, so the
  // getMore asks for the smaller number, 4 - 2 = 2.
  EXPECT_EQ(lim.one.conn->SentBody(0).Lookup("batchSize").Int32(), 2);
  EXPECT_EQ(Keys(lim.one.conn->SentBody(1)), "killCursors,cursors,$db");
  EXPECT_EQ(lim.cursor->ID(), 5);  // the id stays: the next Next closes
  EXPECT_FALSE(lim.cursor->Next(Bg()));
  EXPECT_EQ(lim.cursor->ID(), 0);
}

TEST(BatchCursor, PostBatchResumeTokenFollowsTheBatches) {
  Scripted sc(CursorReply("firstBatch", 5, {1}, {SubDoc("postBatchResumeToken", {I32("t", 1)})}));
  // The token of the first reply can be read before the first Next, so a caller has a position to
  // resume from even if it never takes a batch.
  EXPECT_EQ(sc.cursor->PostBatchResumeToken().View().Lookup("t").Int32(), 1);
  ASSERT_TRUE(sc.cursor->Next(Bg()));
  sc.one.conn->script.push_back(Body(CursorReply("nextBatch", 5, {}, {SubDoc("postBatchResumeToken", {I32("t", 2)})})));
  // A false from Next does not mean the end. Err and ID tell the cases apart: no error and an id
  // of 5 mean that the caller may call Next again, and the token has moved on even though no
  // document came.
  EXPECT_FALSE(sc.cursor->Next(Bg()));  // an empty batch, the cursor still open
  EXPECT_FALSE(sc.cursor->Err());
  EXPECT_EQ(sc.cursor->ID(), 5);
  EXPECT_EQ(sc.cursor->PostBatchResumeToken().View().Lookup("t").Int32(), 2);
  sc.one.conn->script.push_back(Body(CursorReply("nextBatch", 0, {2})));
  EXPECT_TRUE(sc.cursor->Next(Bg()));
  EXPECT_EQ(sc.cursor->PostBatchResumeToken().View().Lookup("t").Int32(), 2);  // absent: the earlier token stays
}

TEST(BatchCursor, PinnedCursorInLoadBalancedMode) {
  description::Server lb = ServerDesc("a:1", description::ServerKind::LoadBalancer);
  OneServer one(lb);
  Buffer first = CursorReply("firstBatch", 5, {1});
  ResponseInfo info = Info(first, lb);
  info.Server = one.server;
  // The connection is supplied both as a plain pointer and as a shared one. With a load balancer
  // the response has to hold on to it, as the check of cr->Connection shows, because a new
  // check-out could end at a different server that does not know the cursor.
  info.Connection = one.conn.get();
  info.SharedConnection = one.conn;
  base::Result<CursorResponse> cr = NewCursorResponse(info);
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  ASSERT_NE(cr->Connection, nullptr);
  auto cur = std::move(BatchCursor::New(*cr, nullptr, nullptr, {})).value();
  ASSERT_TRUE(cur->Next(Bg()));
  one.conn->script.push_back(Body(CursorReply("nextBatch", 5, {2})));
  ASSERT_TRUE(cur->Next(Bg()));
  // Every command of the cursor goes over the pinned connection, never a new check-out.
  EXPECT_EQ(one.server->checkouts, 0);
  // One command so far, the getMore for the second batch; the first batch needed none.
  EXPECT_EQ(one.conn->written.size(), 1u);
  // A network error on it: the id is dropped, so Close sends no killCursors.
  one.conn->script.push_back(Fail(base::NewError("connection reset")));
  EXPECT_FALSE(cur->Next(Bg()));
  ASSERT_TRUE(cur->Err());
  // The opposite of the unpinned cursor, which keeps its id after a network error. The pinned
  // connection was the way to this cursor, so once it has failed there is no point in a later
  // kill.
  EXPECT_EQ(cur->ID(), 0) << cur->Err().Message();
  int closes = one.conn->closes;
  EXPECT_TRUE(cur->Close(Bg()).ok());
  // The two writes are the getMore that worked and the one that failed. A killCursors would have
  // made three.
  EXPECT_EQ(one.conn->written.size(), 2u);
  EXPECT_EQ(one.conn->closes, closes + 1);  // unpinned and released once
  EXPECT_TRUE(cur->Close(Bg()).ok());
  EXPECT_EQ(one.conn->closes, closes + 1);
}

TEST(GenericCommand, ResultsAndCursors) {
  Sim s;
  Seed(*s.sim, 4);
  Command ping = Command::NewCommand(Doc({I32("ping", 1)}));
  ping.Database("db").Deployment(s.deployment);
  ASSERT_TRUE(ping.Execute(Bg()).ok());
  EXPECT_EQ(ping.Result().View().Lookup("ok").AsInt64(), 1);
  // A plain command refuses to give a cursor when asked for one, and its Execute has succeeded
  // before that. A cursor command whose reply lacks a cursor fails in Execute itself, as shown
  // below.
  base::Result<std::unique_ptr<BatchCursor>> none = ping.ResultCursor();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "command operation was not configured to create a cursor, but a result cursor was requested");
  EXPECT_EQ(Keys(s.sim->record().Named("ping")[0].body), "ping,$db");

  // A cursor command over find: the cursor drains across batches.
  Command find = Command::NewCursorCommand(Doc({Str("find", "c"), I32("batchSize", 1)}), Opts(1));
  // The batch size of 1 stands in the command's own document for the first batch and in the
  // options for the getMores, so the four documents need several rounds.
  find.Database("db").Deployment(s.deployment);
  ASSERT_TRUE(find.Execute(Bg()).ok());
  auto cur = std::move(find.ResultCursor()).value();
  EXPECT_EQ(Drain(*cur), Range(0, 4));

  // A cursor command whose reply has no cursor: the cursor error, with the reply still kept.
  Command noCursor = Command::NewCursorCommand(Doc({I32("ping", 1)}), {});
  noCursor.Database("db").Deployment(s.deployment);
  base::Status st = noCursor.Execute(Bg());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrNoCursor()));
  // The raw reply is stored even though Execute failed, so the caller can still see what the
  // server answered.
  EXPECT_EQ(noCursor.Result().View().Lookup("ok").AsInt64(), 1);

  // An empty stored document adds nothing: the body holds only the executor's fields.
  s.sim->record().Clear();
  Command empty = Command::NewCommand(Doc({}));
  empty.Database("db").Deployment(s.deployment);
  (void)empty.Execute(Bg());
  std::vector<ReceivedCommand> all = s.sim->record().Snapshot();
  // The status was ignored because the server may refuse a command without a name. What counts is
  // that exactly one command arrived and that it holds nothing but $db.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(Keys(all[0].body), "$db");
  // Shorter than a document: refused before anything is sent.
  Command shortDoc = Command::NewCommand(Buffer{1, 2});
  // Two bytes cannot be a BSON document, whose smallest form has five: a four-byte length and a
  // terminator. The record must therefore still show just the one command from before.
  shortDoc.Database("db").Deployment(s.deployment);
  EXPECT_FALSE(shortDoc.Execute(Bg()).ok());
  EXPECT_EQ(s.sim->record().Snapshot().size(), 1u);
}

}  // namespace
}  // namespace quarn::driver::cursor_test
