/*
 * Checks how read and write concerns are validated and what they change, against a three-member
 * replica set and, in the last test, a standalone server. Helpers build find and insert commands
 * around a given concern, and Expect runs a table of cases, each on its own connection to the
 * chosen member. Times come from the operationTime of earlier replies and are fed back as
 * afterClusterTime or atClusterTime. Order matters: some cases continue a transaction opened by an
 * earlier one, and the snapshot test refers to its writes by their position.
 */
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace quarnsim::testing {
namespace {

using Buffer = base::Buffer;
using Time = std::pair<uint32_t, uint32_t>;

// Gives the raw value bytes that Doc::Raw needs together with the Timestamp type. A Time is
// seconds first, then the increment, so pairs compare in time order.
Buffer Ts(Time t) { return TimestampBytes(t); }

Buffer FindWith(const Buffer& readConcern) { return Doc().String("find", "c").Sub("readConcern", readConcern).Build(); }

// Callers pass a different id for each insert into "c", so that a duplicate key cannot be mistaken
// for an effect of the concern.
Buffer InsertWith(int32_t id, const Buffer& writeConcern) {
  return Doc()
      .String("insert", "c")
      .Docs("documents", {Doc().Int32("_id", id).Build()})
      .Sub("writeConcern", writeConcern)
      .Build();
}

// The bytes are constant, so repeated calls name the same session. That lets separate statements
// belong to one transaction.
Buffer ConcernsLsid() { return Doc().Binary("id", std::string(16, 'q')).Build(); }

// Collects the int32 "_id" values of a cursor batch in reply order; pass "nextBatch" for a getMore
// reply.
std::vector<int32_t> Ids(const Reply& r, std::string_view batch = "firstBatch") {
  std::vector<int32_t> out;
  auto values = Field(r, "cursor").Document().Lookup(batch).Array().Values();
  // A reply without a readable batch yields {-1} and not an empty list, so it cannot pass for a
  // batch that was merely empty.
  if (!values.ok()) return {-1};
  for (const auto& d : *values) out.push_back(d.Document().Lookup("_id").Int32());
  return out;
}

// One command and its expected outcome. The message is looked at only when code is not 0.
struct ConcernCase {
  const char* what;
  int member;  // 0 is the primary
  std::string db;
  Buffer cmd;
  int32_t code;              // 0: the command succeeds
  std::string message = {};  // a part of errmsg, when given
};

void Expect(ReplicaSetServer& rs, const std::vector<ConcernCase>& cases) {
  for (const ConcernCase& k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection for each case, so whatever one case leaves for the next is tied to the
    // session id and transaction number, not to the connection.
    RawClient c(rs.member(k.member).port());
    auto r = c.Command(k.db, k.cmd);
    ASSERT_TRUE(r);
    if (k.code == 0) {
      EXPECT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
    } else {
      EXPECT_EQ(Code(*r), k.code) << Str(*r, "errmsg");
      // An empty message is found at position 0 in any string, so cases without one check the code
      // alone.
      EXPECT_NE(Str(*r, "errmsg").find(k.message), std::string::npos) << Str(*r, "errmsg");
    }
  }
}

TEST(ReadConcern, LevelsAndTimesAreCheckedAsAServerDoes) {
  auto rs = StartSet(3);
  ASSERT_TRUE(rs);
  RawClient p(rs->member(0).port());
  auto w = p.Command("db", Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", 1).Build()}).Build());
  ASSERT_TRUE(w);
  // The time of the insert is one the set has surely reached; the cases use it wherever the time
  // itself must not be the reason for a refusal.
  Time wrote = Field(*w, "operationTime").Timestamp();
  // An hour ahead in the seconds part, far enough that the few writes and reads of this test
  // cannot reach it.
  Time future{wrote.first + 3600, 0};
  Buffer secondaryOk = Doc().String("mode", "secondaryPreferred").Build();
  // Adds a read preference that permits secondaries, so the linearizable case fails with 10107
  // because of its level and not for want of permission to read there.
  auto onSecondary = [&](Doc d) { return d.Sub("$readPreference", secondaryOk).Build(); };

  // The level, the times and the command are checked in combination. Snapshot is accepted on find
  // but not on count, atClusterTime needs snapshot, and the two times exclude each other. A wrong
  // type gives 14, an unknown level 2, an unknown field 40415 and a disallowed combination 72. The
  // last two cases belong together: the first opens transaction 2 and the second continues it, so
  // they must stay in this order.
  const std::vector<ConcernCase> cases = {
      {"local", 0, "db", FindWith(Doc().String("level", "local").Build()), 0},
      {"majority", 0, "db", FindWith(Doc().String("level", "majority").Build()), 0},
      {"available", 0, "db", FindWith(Doc().String("level", "available").Build()), 0},
      {"linearizable on the primary", 0, "db", FindWith(Doc().String("level", "linearizable").Build()), 0},
      {"snapshot find", 0, "db", FindWith(Doc().String("level", "snapshot").Build()), 0},
      {"majority on a secondary", 1, "db",
       onSecondary(Doc().String("find", "c").Sub("readConcern", Doc().String("level", "majority").Build())), 0},
      {"linearizable on a secondary", 1, "db",
       onSecondary(Doc().String("find", "c").Sub("readConcern", Doc().String("level", "linearizable").Build())), 10107},
      {"afterClusterTime alone on listCollections", 0, "db",
       Doc()
           .Int32("listCollections", 1)
           .Sub("readConcern", Doc().Raw("afterClusterTime", bsoncore::Type::Timestamp, Ts(wrote)).Build())
           .Build(),
       0},
      {"afterClusterTime with linearizable on aggregate", 0, "db",
       Doc()
           .String("aggregate", "c")
           .Docs("pipeline", {})
           .Sub("cursor", Doc().Build())
           .Sub("readConcern", Doc()
                                   .String("level", "linearizable")
                                   .Raw("afterClusterTime", bsoncore::Type::Timestamp, Ts(wrote))
                                   .Build())
           .Build(),
       72},
      {"afterClusterTime reached", 0, "db",
       FindWith(
           Doc().String("level", "majority").Raw("afterClusterTime", bsoncore::Type::Timestamp, Ts(wrote)).Build()),
       0},
      {"afterClusterTime not reached", 0, "db",
       FindWith(Doc().Raw("afterClusterTime", bsoncore::Type::Timestamp, Ts(future)).Build()), 72,
       "readConcern afterClusterTime value must not be greater than the current clusterTime"},
      {"atClusterTime not reached", 0, "db",
       FindWith(Doc().String("level", "snapshot").Raw("atClusterTime", bsoncore::Type::Timestamp, Ts(future)).Build()),
       72},
      {"atClusterTime without snapshot", 0, "db",
       FindWith(Doc().String("level", "majority").Raw("atClusterTime", bsoncore::Type::Timestamp, Ts(wrote)).Build()),
       72},
      {"both times", 0, "db",
       FindWith(Doc()
                    .String("level", "snapshot")
                    .Raw("atClusterTime", bsoncore::Type::Timestamp, Ts(wrote))
                    .Raw("afterClusterTime", bsoncore::Type::Timestamp, Ts(wrote))
                    .Build()),
       72},
      {"snapshot on count", 0, "db",
       Doc().String("count", "c").Sub("readConcern", Doc().String("level", "snapshot").Build()).Build(), 72},
      {"unknown level", 0, "db", FindWith(Doc().String("level", "eventual").Build()), 2},
      {"level not a string", 0, "db", FindWith(Doc().Int32("level", 1).Build()), 14},
      {"time not a timestamp", 0, "db", FindWith(Doc().Int64("afterClusterTime", 5).Build()), 14},
      {"unknown field", 0, "db", FindWith(Doc().String("level", "local").Bool("fresh", true).Build()), 40415},
      {"not a document", 0, "db", Doc().String("find", "c").Int32("readConcern", 1).Build(), 14},
      {"transaction with linearizable", 0, "db",
       Doc()
           .String("find", "c")
           .Sub("lsid", ConcernsLsid())
           .Int64("txnNumber", 1)
           .Bool("autocommit", false)
           .Bool("startTransaction", true)
           .Sub("readConcern", Doc().String("level", "linearizable").Build())
           .Build(),
       72},
      {"transaction with snapshot", 0, "db",
       Doc()
           .String("find", "c")
           .Sub("lsid", ConcernsLsid())
           .Int64("txnNumber", 2)
           .Bool("autocommit", false)
           .Bool("startTransaction", true)
           .Sub("readConcern", Doc().String("level", "snapshot").Build())
           .Build(),
       0},
      {"read concern on a later statement", 0, "db",
       Doc()
           .String("find", "c")
           .Sub("lsid", ConcernsLsid())
           .Int64("txnNumber", 2)
           .Bool("autocommit", false)
           .Sub("readConcern", Doc().String("level", "local").Build())
           .Build(),
       72, "Only the first command in a transaction may specify a readConcern"},
  };
  Expect(*rs, cases);

  // afterClusterTime returns what was written up to that time.
  auto r = p.Command("db", FindWith(Doc().Raw("afterClusterTime", bsoncore::Type::Timestamp, Ts(wrote)).Build()));
  ASSERT_TRUE(r);
  EXPECT_EQ(Ids(*r), std::vector<int32_t>{1});
}

TEST(ReadConcern, SnapshotReadsSeeTheDataAsItWasAtTheirTime) {
  StartOptions o;
  // Kept small so that the 70 inserts at the end outgrow the log and push the early history out.
  o.server.logCapacity = 64;
  auto rs = StartSet(3, std::move(o));
  ASSERT_TRUE(rs);
  RawClient c(rs->member(0).port());
  // Holds the operationTime of each command passed to write, in order: 0 inserts documents 1 and
  // 2, 1 sets a to 2 on document 1, 2 deletes document 2, 3 inserts document 3, 4 drops the
  // collection and 5 inserts document 9. A write added in between shifts the indexes used below.
  std::vector<Time> times;
  // A failed ASSERT leaves just this lambda, so the calls are wrapped in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well. Otherwise times could come up short and be indexed past its end.
  auto write = [&](const Buffer& cmd) {
    auto r = c.Command("db", cmd);
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
    times.push_back(Field(*r, "operationTime").Timestamp());
  };
  auto set = [](int32_t id, int32_t a) {
    return Doc()
        .String("update", "c")
        .Docs("updates", {Doc()
                              .Sub("q", Doc().Int32("_id", id).Build())
                              .Sub("u", Doc().Sub("$set", Doc().Int32("a", a).Build()).Build())
                              .Build()})
        .Build();
  };
  ASSERT_NO_FATAL_FAILURE(write(
      Doc()
          .String("insert", "c")
          .Docs("documents", {Doc().Int32("_id", 1).Int32("a", 1).Build(), Doc().Int32("_id", 2).Int32("a", 1).Build()})
          .Build()));
  ASSERT_NO_FATAL_FAILURE(write(set(1, 2)));
  ASSERT_NO_FATAL_FAILURE(
      write(Doc()
                .String("delete", "c")
                .Docs("deletes", {Doc().Sub("q", Doc().Int32("_id", 2).Build()).Int32("limit", 1).Build()})
                .Build()));
  ASSERT_NO_FATAL_FAILURE(
      write(Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", 3).Int32("a", 1).Build()}).Build()));

  // Leaves atClusterTime out when no time is given, so that the server has to choose one.
  auto snapshotAt = [](std::optional<Time> t) {
    Doc rc;
    rc.String("level", "snapshot");
    if (t) rc.Raw("atClusterTime", bsoncore::Type::Timestamp, Ts(*t));
    return rc.Build();
  };
  struct At {
    size_t after;  // the read's time is that of times[after]
    std::vector<int32_t> ids;
    int32_t aOfOne;
  };
  // Reading at times[1] shows both documents with the update applied; at times[2] document 2 is
  // gone and a is still 2; at times[3] document 3 has joined.
  const std::vector<At> cases = {{0, {1, 2}, 1}, {1, {1, 2}, 2}, {2, {1}, 2}, {3, {1, 3}, 2}};
  for (const At& k : cases) {
    SCOPED_TRACE(k.after);
    // All four writes are done by now, so the earlier states have to be rebuilt from history. The
    // sort puts document 1 first, which the check of "a" at index 0 relies on.
    auto r = c.Command("db", Doc()
                                 .String("find", "c")
                                 .Sub("sort", Doc().Int32("_id", 1).Build())
                                 .Sub("readConcern", snapshotAt(times[k.after]))
                                 .Build());
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
    EXPECT_EQ(Ids(*r), k.ids);
    EXPECT_EQ(Field(*r, "cursor").Document().Lookup("firstBatch").Array().Index(0).Document().Lookup("a").Int32(),
              k.aOfOne);
    EXPECT_EQ(Field(*r, "cursor").Document().Lookup("atClusterTime").Timestamp(), times[k.after]);
  }
  // Without a time the read takes the current one and says which.
  auto now = c.Command("db", FindWith(snapshotAt(std::nullopt)));
  ASSERT_TRUE(now);
  // Compared with >= because the server may pick a time later than the last write.
  EXPECT_GE(Field(*now, "cursor").Document().Lookup("atClusterTime").Timestamp(), times.back());
  // distinct reports the time at top level; a cursor of a past read is continued by getMore.
  auto d = c.Command(
      "db", Doc().String("distinct", "c").String("key", "_id").Sub("readConcern", snapshotAt(times[1])).Build());
  ASSERT_TRUE(d);
  EXPECT_EQ(Field(*d, "atClusterTime").Timestamp(), times[1]);
  // At times[1] document 2 had not been deleted yet, so both ids are listed.
  EXPECT_EQ(Field(*d, "values").Array().Values()->size(), 2u);
  auto first =
      c.Command("db", Doc().String("find", "c").Int32("batchSize", 1).Sub("readConcern", snapshotAt(times[1])).Build());
  ASSERT_TRUE(first);
  // A batch size of 1 leaves document 2 unread, so the cursor has to stay open; an id of 0 would
  // mean it is exhausted.
  int64_t id = Field(*first, "cursor").Document().Lookup("id").Int64();
  ASSERT_NE(id, 0);
  // The getMore repeats no read concern. It must still return document 2, which no longer exists
  // in the current data, so the cursor itself keeps to the past time.
  auto more = c.Command("db", Doc().Int64("getMore", id).String("collection", "c").Build());
  ASSERT_TRUE(more);
  ASSERT_EQ(Ok(*more), 1.0) << Str(*more, "errmsg");
  EXPECT_EQ(Ids(*more, "nextBatch"), std::vector<int32_t>{2});

  // A collection dropped and made again since then cannot be read at that time; history the log dropped
  // cannot be read at all.
  ASSERT_NO_FATAL_FAILURE(write(Doc().String("drop", "c").Build()));
  ASSERT_NO_FATAL_FAILURE(
      write(Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", 9).Build()}).Build()));
  // times[3] lies before the drop, which is times[4], so the collection now called "c" is not the
  // one that existed then.
  auto unavailable = c.Command("db", FindWith(snapshotAt(times[3])));
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(Code(*unavailable), 246);
  // These inserts bypass write, so times keeps its six entries. 70 writes exceed the capacity of
  // 64, which puts times[5] out of the log's reach.
  for (int32_t k = 0; k < 70; ++k)
    ASSERT_TRUE(
        c.Command("db", Doc().String("insert", "other").Docs("documents", {Doc().Int32("_id", k).Build()}).Build()));
  // Reads "other", which was never dropped, so the refusal comes from the lost history and has its
  // own code, 239 and not 246.
  auto old = c.Command("db", Doc().String("find", "other").Sub("readConcern", snapshotAt(times[5])).Build());
  ASSERT_TRUE(old);
  EXPECT_EQ(Code(*old), 239);
}

TEST(WriteConcern, WritesThatTheSetCannotSatisfyReportWriteConcernErrors) {
  auto rs = StartSet(3);
  ASSERT_TRUE(rs);
  RawClient c(rs->member(0).port());
  struct WCase {
    const char* what;
    Buffer writeConcern;
    int32_t wceCode;  // 0: none
  };
  // The set has three members, so w 3 can be met and w 5 cannot. A whole double such as 2.0 counts
  // as a number of members, while a string other than "majority" is taken as a tag and gives 79
  // when no member carries it.
  const std::vector<WCase> cases = {
      {"w 1", Doc().Int32("w", 1).Build(), 0},
      {"w as many as the members", Doc().Int32("w", 3).Build(), 0},
      {"w majority with j and wtimeout", Doc().String("w", "majority").Bool("j", true).Int32("wtimeout", 100).Build(),
       0},
      {"w 0", Doc().Int32("w", 0).Build(), 0},
      {"w as a whole double", Doc().Double("w", 2.0).Build(), 0},
      {"more members than the set has", Doc().Int32("w", 5).Int64("wtimeout", 1000).Build(), 100},
      {"a tag nobody carries", Doc().String("w", "eastCoast").Build(), 79},
  };
  int32_t id = 0;
  for (const WCase& k : cases) {
    SCOPED_TRACE(k.what);
    // Uses ids 1 to 7, clear of the 100 and the 50s used further down.
    auto r = c.Command("db", InsertWith(++id, k.writeConcern));
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
    // The write is applied either way.
    EXPECT_EQ(Field(*r, "n").Int32(), 1);
    // LookupErr reports a missing field as not ok, so presence can be tested against the expected
    // code before the field is read.
    auto wce = r->document().LookupErr("writeConcernError");
    ASSERT_EQ(wce.ok(), k.wceCode != 0);
    if (!wce.ok()) continue;
    auto e = wce->Document();
    EXPECT_EQ(e.Lookup("code").Int32(), k.wceCode);
    // Tells apart just the two codes in the table; a case with a third code needs its name added
    // here.
    EXPECT_EQ(e.Lookup("codeName").StringValue(),
              k.wceCode == 100 ? "UnsatisfiableWriteConcern" : "UnknownReplWriteConcern");
    // The error returns "w" as it was sent, with its type: the number 5 or the string "eastCoast".
    EXPECT_TRUE(e.Lookup("errInfo")
                    .Document()
                    .Lookup("writeConcern")
                    .Document()
                    .Lookup("w")
                    .Equal(bsoncore::Document(k.writeConcern).Lookup("w")));
  }

  // A commit whose concern cannot be met still commits and says so.
  Buffer lsid = ConcernsLsid();
  // The statement carries no write concern, since one inside a transaction is refused; the concern
  // belongs on the commit.
  auto stmt = c.Command("db", Doc()
                                  .String("insert", "c")
                                  .Docs("documents", {Doc().Int32("_id", 100).Build()})
                                  .Sub("lsid", lsid)
                                  .Int64("txnNumber", 1)
                                  .Bool("autocommit", false)
                                  .Bool("startTransaction", true)
                                  .Build());
  ASSERT_TRUE(stmt);
  ASSERT_EQ(Ok(*stmt), 1.0) << Str(*stmt, "errmsg");
  auto commit = c.Command("admin", Doc()
                                       .Int32("commitTransaction", 1)
                                       .Sub("lsid", lsid)
                                       .Int64("txnNumber", 1)
                                       .Bool("autocommit", false)
                                       .Sub("writeConcern", Doc().Int32("w", 4).Build())
                                       .Build());
  ASSERT_TRUE(commit);
  EXPECT_EQ(Ok(*commit), 1.0);
  // w 4 is more than the three members, so the commit reports ok 1 together with code 100.
  EXPECT_EQ(Field(*commit, "writeConcernError").Document().Lookup("code").Int32(), 100);

  // These concerns are refused outright, unlike those above, which only add an error to a write
  // that was applied. So w 51 gives 9 where w 5 gave 100. The transaction case has a w that is
  // fine elsewhere, and a session of its own so that it does not meet the transaction committed
  // above.
  const std::vector<ConcernCase> refused = {
      {"negative w", 0, "db", InsertWith(50, Doc().Int32("w", -1).Build()), 9, "w has to be a non-negative number"},
      {"w above 50", 0, "db", InsertWith(51, Doc().Int32("w", 51).Build()), 9},
      {"fractional w", 0, "db", InsertWith(52, Doc().Double("w", 1.5).Build()), 9},
      {"w of another type", 0, "db", InsertWith(53, Doc().Bool("w", true).Build()), 9,
       "w has to be a number or string"},
      {"j of another type", 0, "db", InsertWith(54, Doc().String("j", "yes").Build()), 9},
      {"wtimeout of another type", 0, "db", InsertWith(55, Doc().String("wtimeout", "1s").Build()), 9},
      {"not a document", 0, "db",
       Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", 56).Build()}).Int32("writeConcern", 1).Build(),
       14},
      {"inside a transaction", 0, "db",
       Doc()
           .String("insert", "c")
           .Docs("documents", {Doc().Int32("_id", 57).Build()})
           .Sub("lsid", Doc().Binary("id", std::string(16, 'z')).Build())
           .Int64("txnNumber", 1)
           .Bool("autocommit", false)
           .Bool("startTransaction", true)
           .Sub("writeConcern", Doc().Int32("w", 1).Build())
           .Build(),
       72},
  };
  Expect(*rs, refused);
  // Refused concerns write nothing.
  auto count =
      c.Command("db", Doc()
                          .String("count", "c")
                          .Sub("query", Doc().Sub("_id", Doc().Int32("$gte", 50).Int32("$lt", 100).Build()).Build())
                          .Build());
  ASSERT_TRUE(count);
  EXPECT_EQ(Field(*count, "n").Int32(), 0);
}

TEST(WriteConcern, AStandaloneIsOneMember) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // A server outside a set counts as a single member, so w 1 is met and w 2 already asks for too
  // many. The second write gets the same code, 100, as an oversized w in a set.
  auto one = c.Command("db", InsertWith(1, Doc().Int32("w", 1).Build()));
  auto two = c.Command("db", InsertWith(2, Doc().Int32("w", 2).Build()));
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(one->document().LookupErr("writeConcernError").ok());
  EXPECT_EQ(Field(*two, "writeConcernError").Document().Lookup("code").Int32(), 100);
}

}  // namespace
}  // namespace quarnsim::testing
