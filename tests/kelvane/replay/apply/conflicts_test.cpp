// The document-conflict collection and its resolver against a quarnsim source and destination: the counters
// that tell a repaired document from one that conflicted again, the repair of each kind of conflicting
// document, a refetched document that the destination refuses, the database remap, and the periodic service.
#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"
#include "kelvane/state/replay_stores/conflicts.h"
#include "tests/kelvane/replay/crud_fixture.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

using bp::A;
using bp::D;

// A raw BSON value is taken out of a document, so the number is wrapped in one and looked up
// again. dcID(1) thus matches a document seeded with _id 1.
quarn::bson::RawValue dcID(int32_t v) { return Ev(R"({"v": )" + std::to_string(v) + "}").Lookup("v"); }

class DocConflictTest : public CrudTest {
 protected:
  // The base SetUp runs first because it provides the destination on which the conflict collection
  // is created.
  void SetUp() override {
    CrudTest::SetUp();
    dc = std::make_unique<state::replay_stores::DocConflict>(destination, retry::Retryer::New(std::chrono::seconds(30)));
    ASSERT_FALSE(dc->CreateAndShardDocConflictCollection(lc.Make(), false));
  }
  // Builds a new service on each call, so nothing carries over between cycles except what is
  // stored on the destination. The 60 is the interval in seconds, which matters only to Run; the
  // other tests call a cycle directly and do not wait.
  state::replay_stores::DocConflictResolverService service(state::namespaces::Remap nsr = {}) {
    return state::replay_stores::DocConflictResolverService(retry::Retryer::New(std::chrono::seconds(30)), source, destination, *dc,
                                                   60, 4, std::move(nsr));
  }
  // An empty list inserts nothing, which is how the rows below describe a document missing on one
  // side. A failed ASSERT leaves only this helper, not the calling test.
  void seed(quarn::Client& c, const std::string& db, const std::string& coll, const std::vector<D>& docs) {
    for (const auto& d : docs) ASSERT_TRUE(c.Database(db).Collection(coll).InsertOne(bg, d).Err == nullptr);
  }
  // The stored conflict entries, as Extended JSON.
  std::vector<std::string> stored() { return Docs(*rawDst(), "kelvane_reserved_for_internal_use", "docConflict"); }
  // Renders expected documents through the same BSON marshalling, so that they can be compared as
  // text with what DstDocs reads back.
  std::vector<std::string> json(const std::vector<D>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(quarn::bson::Raw(quarn::bson::Marshal(d).value()).String());
    return out;
  }

  std::unique_ptr<state::replay_stores::DocConflict> dc;
};

TEST_F(DocConflictTest, TheCountersTellARepairedDocumentFromOneThatConflictedAgain) {
  opcontext::C ctx = lc.Make();
  const auto key = state::replay_stores::NewDocConflictKey("db", "c", dcID(7));
  // Both conflicts have the same key, so they share one entry: the first call creates it, the
  // second raises the counter to 2 and replaces the stored document key with the newer one.
  ASSERT_FALSE(dc->IncrementConflictCounter(ctx, key, Ev(R"({"_id": 7, "k": 1})")));
  ASSERT_FALSE(dc->IncrementConflictCounter(ctx, key, Ev(R"({"_id": 7, "k": 2})")));
  EXPECT_EQ(key.String().rfind("{db: db, coll: c, docID: ", 0), 0u) << key.String();
  auto [list, err] = dc->GetConflictingDocs(ctx);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ConflictCounter, 2);
  EXPECT_EQ(list[0].LastResolvedCounter, 0);
  EXPECT_EQ(list[0].LastDocKey.String(), Ev(R"({"_id": 7, "k": 2})").String());
  EXPECT_EQ(list[0].String(),
            "{_id: " + key.String() + ", conflictCounter: 2, lastResolvedCounter: 0, lastDocKey: " +
                Ev(R"({"_id": 7, "k": 2})").String() + "}");

  // A repair begins (3); a conflict is recorded meanwhile (4); the repair ends as of 3.
  auto [incremented, ierr] = dc->FindAndIncrementConflictCounter(ctx, key);
  ASSERT_FALSE(ierr) << ierr.Error();
  EXPECT_EQ(incremented.ConflictCounter, 3);
  ASSERT_FALSE(dc->IncrementConflictCounter(ctx, key, Ev(R"({"_id": 7, "k": 3})")));
  // The repair finishes with the counter it was given at its start, not the current one. That
  // leaves lastResolvedCounter at 3 and conflictCounter at 4, and because they differ
  // DeleteResolvedDocs keeps the entry.
  ASSERT_FALSE(dc->FinishResolvingConflictingDoc(ctx, key, incremented.ConflictCounter));
  ASSERT_FALSE(dc->DeleteResolvedDocs(ctx));
  std::tie(list, err) = dc->GetConflictingDocs(ctx);
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u) << "a conflict after the repair began keeps the entry";
  EXPECT_EQ(list[0].ConflictCounter, 4);
  EXPECT_EQ(list[0].LastResolvedCounter, 3);

  // Marking it resolved as of a counter it has not reached changes nothing and is not an error.
  lc.Mark();
  // The update only matches an entry whose conflictCounter is at least 9. This one stands at 4, so
  // nothing is written and a single log line tells of it.
  ASSERT_FALSE(dc->FinishResolvingConflictingDoc(ctx, key, 9));
  EXPECT_EQ(lc.LinesWithMessage("Could not find DocConflictEntry with key " + key.String() +
                                " and conflictCounter field >= 9 while trying to update it after being checked by the "
                                "DocConflictResolverService. This may be due to kelvane retrying on a transient issue.")
                .size(),
            1u);
  // Resolved as of its current counter, it is deleted.
  ASSERT_FALSE(dc->FinishResolvingConflictingDoc(ctx, key, 4));
  // A resolved entry is no longer listed as conflicting but stays stored until DeleteResolvedDocs
  // runs, hence the empty list beside one stored entry.
  std::tie(list, err) = dc->GetConflictingDocs(ctx);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(stored().size(), 1u);
  ASSERT_FALSE(dc->DeleteResolvedDocs(ctx));
  EXPECT_TRUE(stored().empty());

  // An entry that is gone cannot be incremented.
  auto [none, nerr] = dc->FindAndIncrementConflictCounter(ctx, key);
  // Unlike IncrementConflictCounter, which creates a missing entry, this call needs an existing
  // one and fails without it.
  ASSERT_TRUE(nerr);
  EXPECT_NE(nerr.Error().find("failed to find and increment conflictCounter for DocConflictEntry with key " +
                              key.String() + " on the destination"),
            std::string::npos)
      << nerr.Error();
}

TEST_F(DocConflictTest, ACycleWithNothingToResolveWritesNothing) {
  // SetUp has already written to the destination, so its commands are cleared before the cycle.
  clusters->destination->ClearReceived();
  auto [nothing, err] = service().ResolveDocConflicts(lc.Make());
  ASSERT_FALSE(err) << err.Error();
  // True means the cycle found no entry to resolve, not that a repair failed.
  EXPECT_TRUE(nothing);
  for (const char* cmd : {"delete", "insert", "update", "findAndModify"}) {
    EXPECT_TRUE(clusters->destination->Received(cmd).empty()) << cmd;
  }
}

TEST_F(DocConflictTest, EachConflictingDocumentIsReplacedByTheSourcesVersion) {
  // One conflict on _id 1 per row: src and dst are the contents before the cycle, want is the
  // destination's after it.
  struct Row {
    std::string name;
    std::vector<D> src;
    std::vector<D> dst;
    std::string docKey;  // empty: recorded without a document key
    std::vector<D> want;
  };
  const std::vector<Row> rows{
      {"changed on the source", {D{{"_id", 1}, {"v", 2}}}, {D{{"_id", 1}, {"v", 1}}}, R"({"_id": 1})",
       {D{{"_id", 1}, {"v", 2}}}},
      {"deleted on the source", {}, {D{{"_id", 1}, {"v", 1}}}, R"({"_id": 1})", {}},
      {"missing on the destination", {D{{"_id", 1}, {"v", 2}}}, {}, R"({"_id": 1})", {D{{"_id", 1}, {"v", 2}}}},
      // The key's shard-key value changed: neither side finds the document by it, both find it by _id.
      {"document key no longer matches", {D{{"_id", 1}, {"k", 5}, {"v", 2}}}, {D{{"_id", 1}, {"k", 4}, {"v", 1}}},
       R"({"_id": 1, "k": 3})", {D{{"_id", 1}, {"k", 5}, {"v", 2}}}},
      // Without a document key the repair addresses the one document by _id, never the whole collection.
      {"no document key",
       {D{{"_id", 1}, {"v", 2}}, D{{"_id", 2}, {"v", 20}}},
       {D{{"_id", 1}, {"v", 1}}, D{{"_id", 2}, {"v", 10}}},
       "",
       {D{{"_id", 1}, {"v", 2}}, D{{"_id", 2}, {"v", 10}}}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets its own collection, r0 to r4, so documents of one row cannot affect the next.
    const std::string coll = "r" + std::to_string(n++);
    seed(*rawSrc(), "db", coll, row.src);
    seed(*rawDst(), "db", coll, row.dst);
    opcontext::C ctx = lc.Make();
    quarn::bson::Raw docKey = row.docKey.empty() ? quarn::bson::Raw() : Ev(row.docKey);
    ASSERT_FALSE(dc->IncrementConflictCounter(ctx, state::replay_stores::NewDocConflictKey("db", coll, dcID(1)), docKey));
    // Cleared after the conflict is recorded, so only commands of the cycle itself are counted.
    clusters->destination->ClearReceived();
    auto [nothing, err] = service().ResolveDocConflicts(ctx);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_FALSE(nothing);
    // The repair's transaction reads at snapshot level.
    int started = 0;
    for (const auto& r : clusters->destination->Received("delete")) {
      quarn::bson::Raw body(std::vector<uint8_t>(r.body.begin(), r.body.end()));
      // Deletes also happen outside the transaction. Only the first command of a transaction
      // carries startTransaction, so this keeps the delete that opens the repair's transaction; a
      // missing field counts as false.
      if (!body.Lookup("startTransaction").BooleanOK().value_or(false)) continue;
      ++started;
      EXPECT_EQ(body.Lookup("readConcern", "level").StringValueOK().value_or(""), "snapshot") << body.String();
    }
    // One conflicting document takes one transaction, and no second attempt was needed.
    EXPECT_EQ(started, 1);
    // The whole collection is compared, so in the last row the document with _id 2 must keep v 10
    // although the source has 20: it was not in conflict.
    EXPECT_EQ(DstDocs("db", coll), json(row.want));
    EXPECT_TRUE(stored().empty()) << "the resolved entry is deleted at the end of the cycle";
    // A second cycle finds nothing, which shows that the repair did not leave or create an entry
    // of its own.
    auto [again, err2] = service().ResolveDocConflicts(ctx);
    ASSERT_FALSE(err2);
    EXPECT_TRUE(again);
  }
}

TEST_F(DocConflictTest, ARefetchedDocumentTheDestinationRefusesStaysForTheNextCycle) {
  // The unique index on x is what makes the destination refuse the refetched document.
  ASSERT_TRUE(rawDst()->Database("db").RunCommand(bg, D{{"createIndexes", "u"},
                                                        {"indexes", A{D{{"key", D{{"x", 1}}}, {"name", "x_1"}, {"unique", true}}}}})
                  .Err() == nullptr);
  seed(*rawSrc(), "db", "u", {D{{"_id", 1}, {"x", 5}}});
  // The source's version of _id 1 has x 5, but on the destination _id 2 already holds 5, so _id 1
  // can be deleted there but not inserted again.
  seed(*rawDst(), "db", "u", {D{{"_id", 1}, {"x", 0}}, D{{"_id", 2}, {"x", 5}}});
  opcontext::C ctx = lc.Make();
  const auto key = state::replay_stores::NewDocConflictKey("db", "u", dcID(1));
  ASSERT_FALSE(dc->IncrementConflictCounter(ctx, key, Ev(R"({"_id": 1})")));
  lc.Mark();
  auto [nothing, err] = service().ResolveDocConflicts(ctx);
  // A refused document is not an error of the cycle; the entry stays and the cycle goes on.
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(nothing);
  // The deletion step removed it; the aborted transaction inserted nothing.
  EXPECT_EQ(DstDocs("db", "u"), json({D{{"_id", 2}, {"x", 5}}}));
  auto [list, lerr] = dc->GetConflictingDocs(ctx);
  ASSERT_FALSE(lerr);
  ASSERT_EQ(list.size(), 1u);
  // One from recording the conflict and one from the start of the repair. The repair never
  // finished, so lastResolvedCounter is still 0 and the entry counts as unresolved.
  EXPECT_EQ(list[0].ConflictCounter, 2);
  EXPECT_EQ(list[0].LastResolvedCounter, 0);
  // The logged entry equals the one read back after the cycle, so the message shows the counter as
  // raised by the repair, 2 and not 1.
  EXPECT_EQ(lc.LinesWithMessage("Did not insert refetched doc " + list[0].String() +
                                " due to a duplicate key conflict. Will retry insertion in the next cycle as this is "
                                "expected.")
                .size(),
            1u);
  // A cycle tells what it left: the refusal names the unique index and the document that holds the value.
  auto [cycle, cerr] = service().RunCycle(ctx);
  // This is another full cycle, which meets the same refusal. Its result reports the entry found
  // and the refusal, from which the error below is built.
  ASSERT_FALSE(cerr) << cerr.Error();
  EXPECT_EQ(cycle.Found, 1u);
  ASSERT_EQ(cycle.Refused.size(), 1u);
  EXPECT_EQ(cycle.Refused[0].Entry.ID.String(), key.String());
  labelederror::LabeledError standing = service().StandingConflictError(ctx, cycle.Refused[0]);
  EXPECT_EQ(standing.Error(),
            R"(document conflict on the unique index x_1 of namespace db.u still stands: the document with _id )"
            R"({"$numberInt":"1"} cannot be written to the destination, where the document with _id {"$numberInt":"2"})"
            " holds its value on that index");
  // The label marks the conflict as one that retrying alone will not clear, since another document
  // holds the value.
  EXPECT_EQ(standing.Labels(), std::vector<labelederror::Label>{labelederror::NonTransientError});
  // Once the other document is gone, the next cycle repairs it.
  ASSERT_TRUE(rawDst()->Database("db").Collection("u").DeleteOne(bg, D{{"_id", 2}}).Err == nullptr);
  auto [nothing2, err2] = service().ResolveDocConflicts(ctx);
  ASSERT_FALSE(err2) << err2.Error();
  EXPECT_FALSE(nothing2);
  EXPECT_EQ(DstDocs("db", "u"), json({D{{"_id", 1}, {"x", 5}}}));
  EXPECT_TRUE(stored().empty());
}

TEST_F(DocConflictTest, WithARemapTheRepairWritesWhereTheApplierWrote) {
  seed(*rawSrc(), "src", "c", {D{{"_id", 1}, {"v", 2}}});
  seed(*rawDst(), "dstdb", "c", {D{{"_id", 1}, {"v", 1}}});
  // A collection of the source's name on the destination is not the one the remapped migration writes.
  seed(*rawDst(), "src", "c", {D{{"_id", 1}, {"v", "untouched"}}});
  opcontext::C ctx = lc.Make();
  // The conflict is recorded under the source's database name. The resolver reads src.c on the
  // source and applies the remap only when it writes, to dstdb.c.
  ASSERT_FALSE(dc->IncrementConflictCounter(ctx, state::replay_stores::NewDocConflictKey("src", "c", dcID(1)), Ev(R"({"_id": 1})")));
  auto [nothing, err] = service(state::namespaces::Remap(std::map<std::string, std::string>{{"src", "dstdb"}})).ResolveDocConflicts(ctx);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(DstDocs("dstdb", "c"), json({D{{"_id", 1}, {"v", 2}}}));
  // Had the remap been skipped, this document, which has the same _id, would have been overwritten
  // with v 2.
  EXPECT_EQ(DstDocs("src", "c"), json({D{{"_id", 1}, {"v", "untouched"}}}));
}

TEST_F(DocConflictTest, StoredEntriesOfAnotherShapeAreDecodingErrors) {
  struct Row {
    std::string name;
    std::string doc;
    std::string wantErr;  // empty: decodes
  };
  // The complete row mixes an int32 and an int64 counter, and both decode. A number held in a
  // string, such as "3", is not converted but refused.
  const std::vector<Row> rows{
      {"complete", R"({"_id": {"db": "d", "coll": "c", "docID": {"a": 1}}, "conflictCounter": 3, "lastResolvedCounter": {"$numberLong": "2"}, "lastDocKey": {"_id": {"a": 1}}})",
       ""},
      {"counters absent", R"({"_id": {"db": "d", "coll": "c", "docID": "x"}})", ""},
      {"key not a document", R"({"_id": 5, "conflictCounter": 1})", "failed to decode doc conflict entry"},
      {"database not a string", R"({"_id": {"db": 1, "coll": "c", "docID": 1}})", "_id.db is not a string"},
      {"no docID", R"({"_id": {"db": "d", "coll": "c"}})", "failed to decode doc conflict entry"},
      {"counter not a number", R"({"_id": {"db": "d", "coll": "c", "docID": 1}, "conflictCounter": "3"})",
       "conflictCounter is not an integer"},
      {"document key not a document", R"({"_id": {"db": "d", "coll": "c", "docID": 1}, "lastDocKey": 1})",
       "lastDocKey is not a document"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [e, err] = state::replay_stores::DecodeDocConflictEntry(Ev(row.doc));
    if (row.wantErr.empty()) {
      ASSERT_FALSE(err) << err.Error();
      // The rows that decode all use database d and collection c, so one check serves them.
      EXPECT_EQ(e.ID.DB, "d");
      EXPECT_EQ(e.ID.Coll, "c");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Error().find(row.wantErr), std::string::npos) << err.Error();
    }
  }
  // The first two rows are decoded again by index to check their values, so they have to stay at
  // the top of the table.
  auto [e, err] = state::replay_stores::DecodeDocConflictEntry(Ev(rows[0].doc));
  EXPECT_EQ(e.ConflictCounter, 3);
  EXPECT_EQ(e.LastResolvedCounter, 2);
  auto [bare, berr] = state::replay_stores::DecodeDocConflictEntry(Ev(rows[1].doc));
  // Absent counters read as 0 and an absent document key as empty, so an entry holding nothing but
  // its key is valid.
  EXPECT_EQ(bare.ConflictCounter, 0);
  EXPECT_EQ(bare.LastResolvedCounter, 0);
  EXPECT_TRUE(bare.LastDocKey.empty());
}

TEST_F(DocConflictTest, TheServiceRunsCyclesOnItsIntervalUntilCancelled) {
  // The service waits on this clock, so the test decides when the interval ends and need not wait
  // a real minute.
  base::FakeClock clock;
  auto [cctx, cancel] = base::WithCancel(base::Context::Background(clock));
  opcontext::C ctx = opcontext::New(cctx, nullptr, lc.log, lc.flags, "kelvane_reserved_for_internal_use", "");
  seed(*rawSrc(), "db", "s", {D{{"_id", 1}, {"v", 2}}});
  ASSERT_FALSE(dc->IncrementConflictCounter(lc.Make(), state::replay_stores::NewDocConflictKey("db", "s", dcID(1)), Ev(R"({"_id": 1})")));
  auto svc = service();
  lc.Mark();
  // The thread borrows svc and ctx by reference, so both must live until it is joined at the end.
  std::thread runner([&] { svc.Run(ctx); });
  // No cycle before the interval has passed.
  clock.BlockUntilPendingTimers(1);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(lc.LinesWithMessage("Starting doc conflict resolver cycle.").empty());
  EXPECT_EQ(stored().size(), 1u);
  // The 59 seconds before and this one make the full 60, so the timer fires now.
  clock.Advance(std::chrono::seconds(1));
  // The cycle runs on the service's thread.
  for (int i = 0; i < 3000 && !stored().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls for at most 3000 times 10 ms, about 30 seconds. The entry is deleted at
  // the end of the cycle, so once the store is empty the repaired document can be read.
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(DstDocs("db", "s"), json({D{{"_id", 1}, {"v", 2}}}));
  cancel();
  // Joining before the log is read makes sure that the exit line has been written.
  runner.join();
  EXPECT_EQ(lc.LinesWithMessage("Starting doc conflict resolver service which runs a cycle every 60 seconds.").size(), 1u);
  // The clock is not advanced again after the first interval, so exactly one cycle may have
  // started.
  EXPECT_EQ(lc.LinesWithMessage("Starting doc conflict resolver cycle.").size(), 1u);
  EXPECT_EQ(lc.LinesWithMessage("Doc conflict resolver service exiting.").size(), 1u);
}

}  // namespace
}  // namespace kelvane::replay::testing
