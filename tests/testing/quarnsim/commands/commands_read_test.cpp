/*
 * Checks find, getMore, killCursors, count and distinct: which documents come back, how they are
 * split into batches, and when a cursor stays open. Most tests share ten small documents inserted
 * by SetUp(), open a cursor with find and pass the id from its reply into later commands. Two
 * further fixtures change the server options, one to control time for idle cursors and one to
 * lower the document size limit so that batches fill early. An id of 0 in a reply means that the
 * cursor is finished.
 */
#include "commands_fixture.h"

#include <chrono>

#include "base/fake_clock.h"

namespace quarnsim::commands::testing {
namespace {

class ReadTest : public CommandsTest {
 protected:
  explicit ReadTest(server::ServerOptions options = {}) : CommandsTest(std::move(options)) {}
  void SetUp() override {
    // The documents have _id 1 to 10. g is _id modulo 3, so g: 0 holds 3, 6, 9, g: 1 holds 1, 4,
    // 7, 10 and g: 2 holds 2, 5, 8. Odd ids are tagged 't1' and even ids 't0', and 'all' is on
    // every one. The expected results below are worked out from this.
    std::string docs;
    for (int k = 1; k <= 10; ++k) {
      docs += (k > 1 ? ", " : "") + std::string("{_id: ") + std::to_string(k) + ", g: " + std::to_string(k % 3) +
              ", tags: ['t" + std::to_string(k % 2) + "', 'all']}";
    }
    ok("db", "{insert: 'c', documents: [" + docs + "]}");
  }

  static std::string batchIds(const storage::Value& r, const char* batch) {
    std::string out;
    // The marker keeps a reply without the batch apart from an empty batch, which gives an empty
    // string.
    if (r.get("cursor") == nullptr || r.get("cursor")->get(batch) == nullptr) return "<no batch>";
    for (const storage::Value& d : r.get("cursor")->get(batch)->elems) {
      out += (out.empty() ? "" : ",") + storage::Render(*d.get("_id"));
    }
    return out;
  }
};

TEST_F(ReadTest, FindOptionsTable) {
  struct Case {
    const char* args;
    const char* ids;
    bool open;  // the cursor stays open
  };
  // Sort comes before skip, and skip before limit: descending order, skip 2 and limit 2 pass over
  // 10 and 9 and give 8, 7. A limit reached within the batch closes the cursor, so batch size 4
  // with limit 4 is closed, while limit 6 leaves two documents to fetch. Batch size 0 opens a
  // cursor without returning documents, limit 0 means no limit, and 2.7 is cut to 2. The huge
  // batch sizes must not overflow.
  const Case cases[] = {
      {"", "1,2,3,4,5,6,7,8,9,10", false},
      {"filter: {g: 1}", "1,4,7,10", false},
      {"filter: {g: 1}, sort: {_id: -1}", "10,7,4,1", false},
      {"sort: {g: 1, _id: -1}", "9,6,3,10,7,4,1,8,5,2", false},
      {"skip: 8", "9,10", false},
      {"skip: 20", "", false},
      {"limit: 3", "1,2,3", false},
      {"skip: 2, limit: 2, sort: {_id: -1}", "8,7", false},
      {"batchSize: 4", "1,2,3,4", true},
      {"batchSize: 0", "", true},
      {"batchSize: 4, limit: 4", "1,2,3,4", false},
      {"batchSize: 4, limit: 6", "1,2,3,4", true},
      {"batchSize: 4, singleBatch: true", "1,2,3,4", false},
      {"limit: 0", "1,2,3,4,5,6,7,8,9,10", false},
      {"filter: {_id: 4}", "4", false},
      {"filter: {_id: 4, g: 2}", "", false},
      {"filter: {_id: {$in: [2, 3]}}", "2,3", false},
      {"filter: {tags: 't1'}, limit: 2", "1,3", false},
      {"batchSize: 2147483647", "1,2,3,4,5,6,7,8,9,10", false},
      {"batchSize: NumberLong(9223372036854775807)", "1,2,3,4,5,6,7,8,9,10", false},
      {"batchSize: 2.7", "1,2", true},
  };
  for (const Case& c : cases) {
    storage::Value r = ok("db", std::string("{find: 'c'") + (c.args[0] ? ", " : "") + c.args + "}");
    EXPECT_EQ(batchIds(r, "firstBatch"), c.ids) << c.args;
    EXPECT_EQ(field(r, "cursor.id") != "0", c.open) << c.args;
    EXPECT_EQ(field(r, "cursor.ns"), "\"db.c\"") << c.args;
    // A getMore accepts nothing but a long as the id, so the type has to be right even when the id
    // is 0.
    EXPECT_EQ(r.get("cursor")->get("id")->type, storage::Type::kInt64);
  }
  storage::Value r = ok("db", "{find: 'c', filter: {_id: 2}, projection: {tags: 0}}");
  EXPECT_EQ(field(r, "cursor.firstBatch"), "[ { _id: 2, g: 2 } ]");
  r = ok("db", "{find: 'missing'}");
  // A missing collection reads as an empty one with a finished cursor, not as an error.
  EXPECT_EQ(storage::Render(*r.get("cursor")), "{ firstBatch: [], id: 0, ns: \"db.missing\" }");
}

TEST_F(ReadTest, DefaultFirstBatchIs101Documents) {
  std::string docs;
  // Of the 150 documents 101 come in the first batch, so 49 must follow. Neither command gives a
  // batch size.
  for (int k = 0; k < 150; ++k) docs += (k ? ", " : "") + std::string("{n: ") + std::to_string(k) + "}";
  ok("db", "{insert: 'big', documents: [" + docs + "]}");
  storage::Value r = ok("db", "{find: 'big'}");
  EXPECT_EQ(r.get("cursor")->get("firstBatch")->elems.size(), 101u);
  std::string id = field(r, "cursor.id");
  r = ok("db", "{getMore: NumberLong(" + id + "), collection: 'big'}");
  EXPECT_EQ(r.get("cursor")->get("nextBatch")->elems.size(), 49u);
  EXPECT_EQ(field(r, "cursor.id"), "0");
}

TEST_F(ReadTest, CursorAcrossBatches) {
  storage::Value r = ok("db", "{find: 'c', sort: {_id: 1}, batchSize: 3}");
  std::string id = field(r, "cursor.id");
  ASSERT_NE(id, "0");
  std::string seen = batchIds(r, "firstBatch");
  // After the first 3 documents these rounds bring 4, 2 and, with no size given, the last one: 3 +
  // 4 + 2 + 1 = 10.
  const char* sizes[] = {"batchSize: 4", "batchSize: 2", ""};
  for (const char* size : sizes) {
    // The same id is sent in each round, so it must stay valid from batch to batch until the
    // cursor is exhausted.
    r = ok("db", "{getMore: NumberLong(" + id + "), collection: 'c'" + (size[0] ? ", " : "") + size + "}");
    EXPECT_EQ(field(r, "cursor.ns"), "\"db.c\"");
    EXPECT_EQ(field(r, "cursor.firstBatch"), "<missing>");
    std::string batch = batchIds(r, "nextBatch");
    if (!batch.empty()) seen += "," + batch;
  }
  // Comparing the joined ids shows that no document is lost or repeated at a batch boundary.
  EXPECT_EQ(seen, "1,2,3,4,5,6,7,8,9,10");
  EXPECT_EQ(field(r, "cursor.id"), "0");
  // A getMore without a batch size (or with 0) takes everything left.
  id = field(ok("db", "{find: 'c', batchSize: 1}"), "cursor.id");
  r = ok("db", "{getMore: NumberLong(" + id + "), collection: 'c', batchSize: 0}");
  EXPECT_EQ(batchIds(r, "nextBatch"), "2,3,4,5,6,7,8,9,10");
  EXPECT_EQ(field(r, "cursor.id"), "0");
  // The exhausted cursor is gone.
  r = fails("db", "{getMore: NumberLong(" + id + "), collection: 'c'}", 43);
  EXPECT_EQ(errmsg(r), "cursor id " + id + " not found");
  EXPECT_EQ(field(r, "codeName"), "\"CursorNotFound\"");
  // Both cursors of this test were read to the end, so the store must have released them without a
  // killCursors.
  EXPECT_EQ(backend_->cursors.size(), 0u);
}

TEST_F(ReadTest, CursorsSeeTheirSnapshotAndBelongToTheirNamespace) {
  storage::Value r = ok("db", "{find: 'c', batchSize: 2}");
  std::string id = field(r, "cursor.id");
  // Documents removed after the find are still handed out by its cursor.
  ok("db", "{delete: 'c', deletes: [{q: {}, limit: 0}]}");
  // The refused requests must not use up or close the cursor: the getMore that follows them still
  // continues at _id 3.
  storage::Value wrong = fails("db", "{getMore: NumberLong(" + id + "), collection: 'other'}", 13);
  EXPECT_EQ(errmsg(wrong),
            "Requested getMore on namespace 'db.other', but cursor belongs to a different namespace "
            "db.c");
  // The collection name matches here but the database does not. Both are part of the namespace
  // that a cursor is bound to.
  fails("db2", "{getMore: NumberLong(" + id + "), collection: 'c'}", 13);
  r = ok("db", "{getMore: NumberLong(" + id + "), collection: 'c', batchSize: 3}");
  EXPECT_EQ(batchIds(r, "nextBatch"), "3,4,5");
}

TEST_F(ReadTest, KillCursors) {
  std::string a = field(ok("db", "{find: 'c', batchSize: 1}"), "cursor.id");
  std::string b = field(ok("db", "{find: 'c', batchSize: 1}"), "cursor.id");
  // One call mixes an open cursor with an id that no find returned. The command succeeds and sorts
  // each id into its list, so an unknown id does not fail the whole request.
  storage::Value r = ok("db", "{killCursors: 'c', cursors: [NumberLong(" + a + "), NumberLong(12345)]}");
  EXPECT_EQ(storage::Render(r), "{ cursorsKilled: [ " + a +
                                    " ], cursorsNotFound: [ 12345 ], cursorsAlive: [], cursorsUnknown: [], ok: 1.0 }");
  fails("db", "{getMore: NumberLong(" + a + "), collection: 'c'}", 43);
  // A cursor of another namespace is not killed from here.
  r = ok("db", "{killCursors: 'other', cursors: [NumberLong(" + b + ")]}");
  // The cursor is reported as not found, although it exists under db.c. The getMore after it
  // proves that it is still open.
  EXPECT_EQ(field(r, "cursorsNotFound"), "[ " + b + " ]");
  ok("db", "{getMore: NumberLong(" + b + "), collection: 'c', batchSize: 1}");
  // A plain 1 is an int, and the elements of cursors must be longs.
  fails("db", "{killCursors: 'c', cursors: [1]}", 14);
  fails("db", "{killCursors: 'c'}", 40414);
}

TEST_F(ReadTest, CountAndDistinct) {
  struct Case {
    const char* command;
    const char* reply;  // rendered, without ok
  };
  // Three documents have g: 0, so skip 1 leaves 2. A negative limit counts like its absolute
  // value, and a skip past the end gives 0, not a negative number. Distinct takes array elements
  // one by one and returns sorted values; with _id above 8 just 9 (g: 0) and 10 (g: 1) are left.
  const Case cases[] = {
      {"{count: 'c'}", "{ n: 10 }"},
      {"{count: 'c', query: {g: 0}}", "{ n: 3 }"},
      {"{count: 'c', query: {g: 0}, skip: 1}", "{ n: 2 }"},
      {"{count: 'c', limit: 4}", "{ n: 4 }"},
      {"{count: 'c', limit: -4}", "{ n: 4 }"},
      {"{count: 'c', skip: 12}", "{ n: 0 }"},
      {"{count: 'missing'}", "{ n: 0 }"},
      {"{distinct: 'c', key: 'g'}", "{ values: [ 0, 1, 2 ] }"},
      {"{distinct: 'c', key: 'tags'}", "{ values: [ \"all\", \"t0\", \"t1\" ] }"},
      {"{distinct: 'c', key: 'g', query: {_id: {$gt: 8}}}", "{ values: [ 0, 1 ] }"},
      {"{distinct: 'c', key: 'nope'}", "{ values: [] }"},
      {"{distinct: 'missing', key: 'g'}", "{ values: [] }"},
  };
  for (const Case& c : cases) {
    storage::Value r = ok("db", c.command);
    r.remove("ok");
    EXPECT_EQ(storage::Render(r), c.reply) << c.command;
  }
  ok("db", "{insert: 'mixed', documents: [{v: 1}, {v: 1.0}, {v: NumberLong(2)}, {v: 'x'}, {v: null}, {v: [3, 1]}]}");
  storage::Value r = ok("db", "{distinct: 'mixed', key: 'v'}");
  // 1 and 1.0 are equal and count once, and the 1 inside the array adds nothing new, while its 3
  // does. The order runs across types: null, then numbers, then strings.
  EXPECT_EQ(field(r, "values"), "[ null, 1, 2, 3, \"x\" ]");
  fails("db", "{distinct: 'c'}", 40414);
  fails("db", "{distinct: 'c', key: 5}", 14);
  fails("db", "{count: 'c', query: {$where: 1}}", 2);
}

TEST_F(ReadTest, MalformedReadsAreErrorReplies) {
  // NaN and 1e300 are numeric, so they pass the type check but fail as values, with code 2 instead
  // of 14. Cursor 1 does not exist, yet the getMore with batchSize -3 expects 51024 and not 43:
  // arguments are checked before the cursor is looked up.
  const Refusal cases[] = {
      {"{find: 'c', batchSize: -1}", 51024, "BSON field 'batchSize' value must be >= 0, actual value '-1'"},
      {"{find: 'c', limit: -1}", 51024, "BSON field 'limit' value must be >= 0, actual value '-1'"},
      {"{find: 'c', skip: -5}", 51024, "BSON field 'skip' value must be >= 0, actual value '-5'"},
      {"{find: 'c', batchSize: 'x'}", 14,
       "BSON field 'find.batchSize' is the wrong type 'string', expected types '[long, int, decimal, double]'"},
      {"{find: 'c', batchSize: NaN}", 2, nullptr},
      {"{find: 'c', batchSize: 1e300}", 2, nullptr},
      {"{find: 'c', filter: 5}", 14, "BSON field 'find.filter' is the wrong type 'int', expected type 'object'"},
      {"{find: 'c', filter: {a: {$bogus: 1}}}", 2, "unknown operator: $bogus"},
      {"{find: 'c', sort: {a: 'up'}}", 15975, nullptr},
      {"{find: 'c', projection: {a: 1, b: 0}}", 31254, nullptr},
      {"{find: 'c', singleBatch: 'yes'}", 14, nullptr},
      {"{find: 7}", 73, "collection name has invalid type int"},
      {"{getMore: 5, collection: 'c'}", 14,
       "BSON field 'getMore.getMore' is the wrong type 'int', expected type 'long'"},
      {"{getMore: NumberLong(1)}", 40414, "BSON field 'getMore.collection' is missing but a required field"},
      {"{getMore: NumberLong(1), collection: 'c', batchSize: -3}", 51024, nullptr},
      {"{getMore: NumberLong(1), collection: 'c'}", 43, "cursor id 1 not found"},
      {"{listCollections: 1, cursor: {batchSize: -1}}", 51024, nullptr},
      {"{listCollections: 1, cursor: 5}", 14, nullptr},
      {"{listCollections: 1, filter: {$nope: 1}}", 2, nullptr},
      {"{listIndexes: 'c', cursor: {batchSize: 'x'}}", 14, nullptr},
  };
  refuses("db", cases);
  // Bytes that are not a document at all.
  std::vector<uint8_t> junk = {12, 0, 0, 0, 2, 'f', 'i', 'n', 'd', 0, 0xff, 0xff};
  // The request is filled in by hand because runBytes() takes the command name from the decoded
  // body, and this body does not decode. The name is given here so that the find handler itself
  // has to cope with the bytes.
  server::CommandRequest req;
  req.db = "db";
  req.name = "find";
  req.body = junk;
  req.command = junk;
  server::CommandContext ctx{*state_, conn_};
  server::CommandReply reply = table_.Find("find")->handler(ctx, req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error()->code, 22);
}

// The clock comes first so that it exists before the backend that reads it.
struct FakeClockHolder {
  base::FakeClock clock;
};

// The clock sits in a base class and not in a member, because members are constructed after all
// bases, including the ReadTest that receives its address. Bases are constructed in the order
// listed and destroyed in reverse, so the clock also outlives the fixture.
class IdleCursorTest : private FakeClockHolder, public ReadTest {
 protected:
  // Static, because it runs while the arguments for the base constructor are being built, before
  // this object is complete.
  static server::ServerOptions withClock(base::Clock* clock) {
    server::ServerOptions o;
    o.clock = clock;
    return o;
  }
  IdleCursorTest() : ReadTest(withClock(&clock)) {}
  void advance(base::Duration d) { clock.Advance(d); }
};

TEST_F(IdleCursorTest, CursorsIdleForTheTimeOutAreDropped) {
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  storage::Value r = ok("db", "{find: 'c', batchSize: 1}");
  const std::string id = field(r, "cursor.id");
  const std::string getMore = "{getMore: NumberLong(" + id + "), collection: 'c', batchSize: 1}";
  // Each use starts the idle time again.
  advance(minutes(10) - nanoseconds(1));
  // Each wait is one nanosecond short of ten minutes. Together they come to almost twenty, so the
  // second getMore can succeed just because the first one restarted the idle time.
  EXPECT_EQ(batchIds(ok("db", getMore), "nextBatch"), "2");
  advance(minutes(10) - nanoseconds(1));
  EXPECT_EQ(batchIds(ok("db", getMore), "nextBatch"), "3");
  // Exactly ten minutes is already too long: the limit itself counts as expired.
  advance(minutes(10));
  EXPECT_EQ(errmsg(fails("db", getMore, 43)), "cursor id " + id + " not found");
  // A cursor nobody asks for again goes at the store's next use.
  ok("db", "{find: 'c', batchSize: 1}");
  EXPECT_EQ(backend_->cursors.size(), 1u);
  advance(minutes(10));
  // No command runs after the clock moves, so the size() call is itself the use that drops the
  // idle cursor.
  EXPECT_EQ(backend_->cursors.size(), 0u);
}

class SmallReplyTest : public CommandsTest {
 protected:
  static server::ServerOptions small() {
    server::ServerOptions o;
    o.maxBsonObjectSize = 64 * 1024;
    return o;
  }
  SmallReplyTest() : CommandsTest(small()) {}
};

TEST_F(SmallReplyTest, BatchesStopAtTheMaximumDocumentSize) {
  // Documents of about 4 KiB: a batch holds no more than 64 KiB of them, but always one.
  std::string big(4096, 'x');
  for (int k = 0; k < 40; ++k) {
    storage::Value cmd = storage::Value::Doc(
        {{"insert", storage::Value::String("big")},
         {"documents", storage::Value::Arr({storage::Value::Doc(
                           {{"_id", storage::Value::Int32(k)}, {"s", storage::Value::String(big)}})})}});
    // The insert replies are not checked here. The batch counts below add up to 15 + 15 + 10 = 40,
    // which shows that all the documents arrived.
    runBytes("db", storage::EncodeDocument(cmd));
  }
  storage::Value r = ok("db", "{find: 'big', batchSize: 100}");
  size_t first = r.get("cursor")->get("firstBatch")->elems.size();
  // An encoded document takes 4118 bytes: 4096 letters plus 22 bytes for lengths, types, names and
  // terminators. Fifteen make 61770, and sixteen make 65888, which is more than 65536.
  EXPECT_EQ(first, 15u);  // 16 would pass 64 KiB
  std::string id = field(r, "cursor.id");
  r = ok("db", "{getMore: NumberLong(" + id + "), collection: 'big'}");
  // Without a batch size a getMore would take everything left, so here it is the size limit alone
  // that ends the batch at 15.
  EXPECT_EQ(r.get("cursor")->get("nextBatch")->elems.size(), 15u);
  r = ok("db", "{getMore: NumberLong(" + id + "), collection: 'big'}");
  EXPECT_EQ(r.get("cursor")->get("nextBatch")->elems.size(), 10u);
  EXPECT_EQ(field(r, "cursor.id"), "0");
  // A single document larger than the limit is refused on insert.
  storage::Value huge = storage::Value::Doc(
      {{"insert", storage::Value::String("big")},
       {"documents",
        storage::Value::Arr({storage::Value::Doc({{"s", storage::Value::String(std::string(70000, 'y'))}})})}});
  // The string alone has 70000 bytes against a limit of 65536. The refusal is a write error inside
  // a reply, not a failed command, so the code is read from writeErrors.
  EXPECT_EQ(field(runBytes("db", storage::EncodeDocument(huge)), "writeErrors.0.code"), "10334");
}

}  // namespace
}  // namespace quarnsim::commands::testing
