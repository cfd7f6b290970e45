// The copy's buffers and inserts: the pooled document buffers and their hand-over limits, and the bulk inserter
// against quarnsim (duplicates, capped order, shrinking commands, renames, refused documents).
#include <gtest/gtest.h>

#include <cstring>

#include "kelvane/copy/buffers/buffer_pool.h"
#include "kelvane/copy/buffers/buffer_service.h"
#include "kelvane/copy/inserter/bulk_inserter.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/quarn/index_view.h"
#include "tests/kelvane/copy/copy_fixture.h"

namespace kelvane::copy::testing {
namespace {

// A document of exactly n bytes (n >= 17): {"b": <binary of n - 17 bytes>}.
quarn::bson::Raw docOfSize(size_t n) {
  std::vector<uint8_t> b(n, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put32(0, static_cast<uint32_t>(n));
  b[4] = 0x05;
  b[5] = 'b';
  b[6] = 0;
  put32(7, static_cast<uint32_t>(n - 17));
  b[11] = 0;  // subtype
  b[n - 1] = 0;
  return quarn::bson::Raw(std::move(b));
}

quarn::bson::Raw docOf(const bp::D& d) { return quarn::bson::Raw(quarn::bson::Marshal(d).value()); }

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lc.flags->NumInsertersPerPartition = 1;
    lc.flags->NumDocBuffersPerInserter = 2;
    lc.flags->DocBufferMaxNumDocs = 10000;
    lc.flags->DocBufferFlushBytes = 15728640;
  }
  access::testing::LoggedCtx lc;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap =
      std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(1)));
};

TEST_F(BufferTest, DocumentSizeLimitIsSixteenMebibytes) {
  const opcontext::C ctx = lc.Make();
  copy::buffers::BufferService svc(ctx, uuidMap, retry::Retryer::New(std::chrono::seconds(1)));
  svc.Initialize(std::make_shared<copy::buffers::DocBufferChan>(2));
  auto [flushed, err] = svc.MakeCopyAndMaybeFlush(ctx, docOfSize(16777216));
  EXPECT_FALSE(err);
  EXPECT_FALSE(flushed);
  auto [flushed2, err2] = svc.MakeCopyAndMaybeFlush(ctx, docOfSize(16777217));
  ASSERT_TRUE(err2);
  EXPECT_FALSE(flushed2);
  EXPECT_EQ(err2.Error(), copy::buffers::kDocumentTooLargeMessage);
  std::vector<std::string> labels;
  for (const auto& l : err2.Labels()) labels.push_back(l.String());
  EXPECT_EQ(labels, (std::vector<std::string>{"nonTransientError", "unsupportedOperationOnSourceError"}));
}

TEST_F(BufferTest, HandOverAtTheDocumentAndByteLimits) {
  const opcontext::C ctx = lc.Make();
  copy::buffers::BufferService svc(ctx, uuidMap, retry::Retryer::New(std::chrono::seconds(1)));
  auto ch = std::make_shared<copy::buffers::DocBufferChan>(2);
  svc.Initialize(ch);
  const quarn::bson::Raw small = docOf(bp::D{{"_id", 1}});
  for (int i = 0; i < 10000; ++i) {
    auto [flushed, err] = svc.MakeCopyAndMaybeFlush(ctx, small);
    ASSERT_FALSE(err);
    ASSERT_FALSE(flushed) << i;  // the first document, and every one that fits, hands nothing over
  }
  auto [flushed, err] = svc.MakeCopyAndMaybeFlush(ctx, small);  // the 10,001st
  ASSERT_FALSE(err);
  EXPECT_TRUE(flushed);
  auto full = ch->TryRecv();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)->DocCount(), 10000);
  EXPECT_EQ((*full)->GetDocuments()[9999].bytes().size(), small.size());
  svc.Pool().ReturnToPool(ctx, *full);

  // FinalizeCopy hands the last, partly filled buffer over and closes the channel; the inserter that takes it
  // gives it back before the next round (with two buffers, the next round needs both).
  svc.FinalizeCopy();
  EXPECT_TRUE(ch->IsClosed());
  auto last = ch->TryRecv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)->DocCount(), 1);
  svc.Pool().ReturnToPool(ctx, *last);
  svc.Uninitialize();

  // 1 MiB, then 15.5 MiB: the large document goes alone into the next buffer, and the one after hands it over.
  ch = std::make_shared<copy::buffers::DocBufferChan>(2);
  svc.Initialize(ch);
  ASSERT_FALSE(svc.MakeCopyAndMaybeFlush(ctx, docOfSize(1 << 20)).second);
  auto [f1, e1] = svc.MakeCopyAndMaybeFlush(ctx, docOfSize(15 * (1 << 20) + (1 << 19)));
  ASSERT_FALSE(e1);
  EXPECT_TRUE(f1);
  auto first = ch->TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->DocCount(), 1);
  svc.Pool().ReturnToPool(ctx, *first);
  auto [f2, e2] = svc.MakeCopyAndMaybeFlush(ctx, small);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(f2);
  auto large = ch->TryRecv();
  ASSERT_TRUE(large.has_value());
  EXPECT_TRUE((*large)->HasSingleLargeDocument());
}

TEST_F(BufferTest, EmptyCopyTakesNoBufferAndClosesTheChannel) {
  const opcontext::C ctx = lc.Make();
  copy::buffers::BufferService svc(ctx, uuidMap, retry::Retryer::New(std::chrono::seconds(1)));
  auto ch = std::make_shared<copy::buffers::DocBufferChan>(2);
  svc.Initialize(ch);
  svc.FinalizeCopy();
  EXPECT_TRUE(ch->IsClosed());
  EXPECT_EQ(ch->Len(), 0u);
  EXPECT_EQ(svc.Pool().NumFree(), 2u);
}

TEST_F(BufferTest, CancelledWhileWaitingForAFreeBuffer) {
  lc.flags->DocBufferMaxNumDocs = 1;
  const opcontext::C ctx = lc.Make();
  copy::buffers::BufferService svc(ctx, uuidMap, retry::Retryer::New(std::chrono::seconds(1)));
  svc.Initialize(std::make_shared<copy::buffers::DocBufferChan>(2));
  const quarn::bson::Raw small = docOf(bp::D{{"_id", 1}});
  auto [cctx, cancel] = ctx.WithCancel();
  ASSERT_FALSE(svc.MakeCopyAndMaybeFlush(cctx, small).second);
  ASSERT_FALSE(svc.MakeCopyAndMaybeFlush(cctx, small).second);  // both buffers are now out of the pool
  cancel(nullptr);
  auto [flushed, err] = svc.MakeCopyAndMaybeFlush(cctx, small);
  EXPECT_TRUE(flushed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::IsContextCanceledError(err));
}

TEST_F(BufferTest, ReturningAFreeBufferIsFatal) {
  const opcontext::C ctx = lc.Make();
  copy::buffers::DocBufferPool pool(10, 100, 1);
  auto [buf, err] = pool.GetFromPool(ctx);
  ASSERT_FALSE(err);
  pool.ReturnToPool(ctx, buf);
  EXPECT_EXIT(pool.ReturnToPool(ctx, buf), ::testing::ExitedWithCode(1), "");
}

// ---- The bulk inserter against quarnsim ------------------------------------------------------------------------

class InserterTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    lc.flags->NumInsertersPerPartition = 2;
    lc.flags->NumDocBuffersPerInserter = 2;
    lc.flags->DocBufferMaxNumDocs = 10000;
    lc.flags->DocBufferFlushBytes = 15728640;
  }

  // A destination collection (capped when asked) and its UUID-map entry under a source UUID of its own.
  quarnlib::uuid::UUID Prepare(const std::string& coll, bool capped = false) {
    bp::D create{{"create", coll}};
    if (capped) {
      create.push_back({"capped", true});
      create.push_back({"size", int64_t{1} << 24});
    }
    EXPECT_FALSE(clusters->destination->RawClient().value()->Database("db").RunCommand(bg(), create).Err());
    state::globalstate::UUIDEntry e;
    e.SrcUUID = quarnlib::uuid::New();
    e.DstUUID = UUIDOf(*clusters->destination, "db", coll);
    e.SrcDBName = "db";
    e.DstDBName = "db";
    e.SrcCollName = coll;
    e.DstCollName = coll;
    uuidMap->InsertCachedEntry(lc.Make(), e);
    return e.SrcUUID;
  }

  std::vector<quarn::bson::Raw> Docs(int from, int to) {
    std::vector<quarn::bson::Raw> out;
    for (int i = from; i < to; ++i) out.push_back(docOf(bp::D{{"_id", i}, {"v", "x"}}));
    return out;
  }

  // The number of documents of each insert the destination received, as an array or as the document sequence.
  std::vector<size_t> InsertSizes() {
    std::vector<size_t> out;
    for (const auto& c : clusters->destination->Received("insert")) {
      if (!c.sequences.empty()) {
        out.push_back(c.sequences.front().second.size());
        continue;
      }
      quarn::bson::Raw body(std::vector<uint8_t>(c.body.begin(), c.body.end()));
      out.push_back(body.Lookup("documents").Array().Values().value().size());
    }
    return out;
  }

  copy::inserter::BulkInserter Inserter() { return copy::inserter::BulkInserter(retryer, uuidMap); }

  // A destination collection as one built with unique indexes before the copy leaves it: unique on u, holding
  // {_id: 10, u: "taken"} and {_id: 3, u: "c"}.
  quarnlib::uuid::UUID PrepareUnique(const std::string& coll, bool capped) {
    auto src = Prepare(coll, capped);
    EXPECT_FALSE(
        clusters->destination->RawClient()
            .value()
            ->Database("db")
            .RunCommand(bg(),
                        bp::D{{"createIndexes", coll},
                              {"indexes", bp::A{bp::D{{"key", bp::D{{"u", 1}}}, {"name", "u_1"}, {"unique", true}}}}})
            .Err());
    Seed(*clusters->destination, "db", coll, {bp::D{{"_id", 10}, {"u", "taken"}}, bp::D{{"_id", 3}, {"u", "c"}}});
    return src;
  }
  // A buffer for it: a new document, one already there, one whose value 10 holds, another new one.
  static std::vector<quarn::bson::Raw> UniqueBuffer() {
    return {docOf(bp::D{{"_id", 1}, {"u", "a"}}), docOf(bp::D{{"_id", 3}, {"u", "c"}}),
            docOf(bp::D{{"_id", 2}, {"u", "taken"}}), docOf(bp::D{{"_id", 4}, {"u", "d"}})};
  }
  // The _ids of db.<coll> on the destination, in order.
  std::vector<int> IDs(const std::string& coll) {
    auto cursor = clusters->destination->RawClient().value()->Database("db").Collection(coll).Find(
        bg(), bp::D{}, {quarn::options::Find().SetSort(bp::D{{"_id", 1}})});
    EXPECT_TRUE(cursor.ok());
    std::vector<int> ids;
    if (!cursor.ok()) return ids;
    while ((*cursor)->Next(bg())) ids.push_back((*cursor)->Current.Lookup("_id").Int32());
    return ids;
  }

  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer);
};

TEST_F(InserterTest, NewDocumentsInOneUnorderedCommand) {
  const opcontext::C ctx = lc.Make();
  auto src = Prepare("c");
  clusters->destination->ClearReceived();
  auto docs = Docs(0, 10);
  ASSERT_FALSE(Inserter().RunInsertManyWithCollectionUUID(ctx, docs, destination.Database("db"), src, false));
  EXPECT_EQ(All(*clusters->destination, "db", "c").size(), 10u);
  auto sent = clusters->destination->Received("insert");
  ASSERT_EQ(sent.size(), 1u);
  quarn::bson::Raw body(std::vector<uint8_t>(sent[0].body.begin(), sent[0].body.end()));
  EXPECT_FALSE(body.Lookup("ordered").Boolean());
  EXPECT_TRUE(body.Lookup("bypassDocumentValidation").Boolean());
  EXPECT_TRUE(body.Lookup("bypassEmptyTsReplacement").Boolean());
  // The documents arrive as the bytes they were handed in.
  EXPECT_EQ(body.Lookup("documents").Array().Values().value()[3].Document().String(), docs[3].String());
}

TEST_F(InserterTest, DuplicatesAreDroppedAndTheRestInserted) {
  const opcontext::C ctx = lc.Make();
  auto src = Prepare("c");
  auto some = Docs(2, 4);
  ASSERT_FALSE(Inserter().RunInsertManyWithCollectionUUID(ctx, some, destination.Database("db"), src, false));
  lc.Mark();
  auto docs = Docs(0, 6);
  ASSERT_FALSE(Inserter().RunInsertManyWithCollectionUUID(ctx, docs, destination.Database("db"), src, false));
  EXPECT_EQ(All(*clusters->destination, "db", "c").size(), 6u);
  EXPECT_EQ(lc.LinesWithMessage("Ignoring duplicate key conflicts. This is expected in the context of bulk insertion.")
                .size(),
            1u);
}

TEST_F(InserterTest, CappedDuplicateThenOneAtATimeInOrder) {
  const opcontext::C ctx = lc.Make();
  auto src = Prepare("capped", true);
  auto third = Docs(2, 3);
  ASSERT_FALSE(Inserter().RunInsertManyWithCollectionUUID(ctx, third, destination.Database("db"), src, true));
  clusters->destination->ClearReceived();
  auto docs = Docs(0, 6);
  ASSERT_FALSE(Inserter().RunInsertManyWithCollectionUUID(ctx, docs, destination.Database("db"), src, true));
  EXPECT_EQ(InsertSizes(), (std::vector<size_t>{6, 1, 1, 1}));
  auto natural = clusters->destination->RawClient().value()->Database("db").Collection("capped").Find(bg(), bp::D{});
  std::vector<int> order;
  while ((*natural)->Next(bg())) order.push_back((*natural)->Current.Lookup("_id").Int32());
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1, 3, 4, 5}));
}

TEST_F(InserterTest, SizeRefusalsShrinkTheCommands) {
  struct Case {
    const char* name;
    int docs;
    int code;
    std::vector<size_t> sizes;
    const char* line;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"halved", 10000, 10334, {10000, 5000, 5000}, "The max number of documents in each insertion will be reduced to 5000 in the next attempt.", false},
      {"floor", 4000, 10334, {4000, 2500, 1500}, "The max number of documents in each insertion is at its minimum of 2500 for the next attempt.", false},
      {"not retried", 6000, 22, {6000}, "The max number of documents in each insertion will be reduced to 3000 in the next attempt.", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const opcontext::C ctx = lc.Make();
    auto src = Prepare("s" + std::to_string(n++));
    clusters->destination->ClearReceived();
    ASSERT_TRUE(clusters->destination->FailCommand({"insert"}, bp::D{{"errorCode", c.code}}, 1).ok());
    lc.Mark();
    auto docs = Docs(0, c.docs);
    labelederror::LabeledError err = Inserter().RunInsertManyWithCollectionUUID(ctx, docs, destination.Database("db"), src, false);
    EXPECT_EQ(bool(err), c.fails);
    EXPECT_EQ(InsertSizes(), c.sizes);
    EXPECT_EQ(lc.LinesWithMessage(c.line).size(), 1u);
    clusters->destination->ClearFailPoints();
  }
}

TEST_F(InserterTest, RefusedDocumentEndsTheCopyNamingIt) {
  const opcontext::C ctx = lc.Make();
  auto src = Prepare("h");
  auto coll = clusters->destination->RawClient().value()->Database("db").Collection("h");
  ASSERT_TRUE(coll.Indexes().CreateOne(bg(), quarn::IndexModel{bp::D{{"a", "hashed"}}, nullptr}).ok());
  std::vector<quarn::bson::Raw> docs = {docOf(bp::D{{"_id", 1}, {"a", 1}}),
                                        docOf(bp::D{{"_id", "arr"}, {"a", bp::A{1, 2}}}),
                                        docOf(bp::D{{"_id", 3}, {"a", 3}})};
  labelederror::LabeledError err = Inserter().RunInsertManyWithCollectionUUID(ctx, docs, destination.Database("db"), src, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find(R"(_id "arr" of namespace db.h)"), std::string::npos) << err.Error();
  EXPECT_EQ(errors::FindAllServerErrorCodes(err).codes, (std::set<int64_t>{16766}));

  // A duplicate beside the refusal is not a duplicate-only failure either: the refused document is named.
  std::vector<quarn::bson::Raw> again = {docOf(bp::D{{"_id", 1}, {"a", 1}}),
                                         docOf(bp::D{{"_id", "arr2"}, {"a", bp::A{1}}})};
  labelederror::LabeledError mixed =
      Inserter().RunInsertManyWithCollectionUUID(ctx, again, destination.Database("db"), src, false);
  ASSERT_TRUE(mixed);
  EXPECT_NE(mixed.Error().find(R"(_id "arr2" of namespace db.h)"), std::string::npos) << mixed.Error();
  EXPECT_EQ(errors::FindAllServerErrorCodes(mixed).codes, (std::set<int64_t>{11000, 16766}));

  // Capped: the one-at-a-time path refuses likewise.
  auto capped = Prepare("hc", true);
  auto cc = clusters->destination->RawClient().value()->Database("db").Collection("hc");
  ASSERT_TRUE(cc.Indexes().CreateOne(bg(), quarn::IndexModel{bp::D{{"a", "hashed"}}, nullptr}).ok());
  labelederror::LabeledError one = Inserter().InsertOneForCappedColl(ctx, docs[1], destination.Database("db"), capped);
  ASSERT_TRUE(one);
  EXPECT_NE(one.Error().find(R"(_id "arr" of namespace db.hc)"), std::string::npos) << one.Error();
  // The documents the server accepted are there; the refused one is not.
  EXPECT_EQ(All(*clusters->destination, "db", "h").size(), 2u);
}

TEST_F(InserterTest, DuplicateOnAnotherUniqueIndexEndsTheCopyNamingIt) {
  // A destination that builds unique indexes before the copy: a document whose value on such an index another
  // document holds is not the document itself, and leaving it out would lose it. Only a duplicate of its own _id
  // (the document already there, also when it collides on the other index too) is expected.
  struct Case {
    std::string coll;
    bool capped;
    std::vector<int> kept;  // _ids on the destination after the failed call
  };
  const std::vector<Case> cases = {
      // Unordered: the server tries every document; only the one holding another's value is missing.
      {"plain", false, {1, 3, 4, 10}},
      // Ordered: the command stops at it, and nothing after it is inserted one at a time.
      {"capped", true, {1, 3, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coll);
    const opcontext::C ctx = lc.Make();
    auto src = PrepareUnique(c.coll, c.capped);
    std::vector<quarn::bson::Raw> docs = UniqueBuffer();
    labelederror::LabeledError err =
        Inserter().RunInsertManyWithCollectionUUID(ctx, docs, destination.Database("db"), src, c.capped);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(R"(the destination refused the document with _id {"$numberInt":"2"} of namespace db.)" +
                               c.coll + " as a duplicate key of another document on a unique index"),
              std::string::npos)
        << err.Error();
    EXPECT_NE(err.Error().find("index: u_1 dup key"), std::string::npos) << err.Error();
    EXPECT_EQ(err.Labels(), std::vector<labelederror::Label>{labelederror::NonTransientError});
    EXPECT_EQ(IDs(c.coll), c.kept);

    // The single-document path of a capped collection refuses it likewise.
    labelederror::LabeledError one = Inserter().InsertOneForCappedColl(ctx, docs[2], destination.Database("db"), src);
    ASSERT_TRUE(one);
    EXPECT_NE(one.Error().find("as a duplicate key of another document on a unique index"), std::string::npos)
        << one.Error();

    // A buffer whose only duplicates are documents already there still succeeds, with the rest inserted.
    std::vector<quarn::bson::Raw> again = {docOf(bp::D{{"_id", 3}, {"u", "c"}}), docOf(bp::D{{"_id", 5}, {"u", "e"}})};
    ASSERT_FALSE(Inserter().RunInsertManyWithCollectionUUID(ctx, again, destination.Database("db"), src, c.capped));
    ASSERT_FALSE(Inserter().InsertOneForCappedColl(ctx, again[0], destination.Database("db"), src));
    EXPECT_EQ(All(*clusters->destination, "db", c.coll).size(), c.kept.size() + 1);
  }
}

TEST_F(InserterTest, DuplicateOnAnotherUniqueIndexIsRecordedAsADocumentConflict) {
  // With the document-conflict store of a source older than 6.0, the document another document's unique value
  // keeps out is recorded (in the stored shape the replay's applier writes) and the rest of the buffer is
  // written: nothing is lost, and the copy goes on. A duplicate of a document's own _id is still only dropped.
  struct Case {
    std::string coll;
    bool capped;
    std::vector<int> kept;  // _ids on the destination after the call
  };
  const std::vector<Case> cases = {
      {"plain", false, {1, 3, 4, 10}},
      // Ordered: the command stops at it, and the documents after it go one at a time.
      {"capped", true, {1, 3, 4, 10}},
  };
  const state::replay_stores::DocConflict store(destination, retryer);
  const copy::inserter::BulkInserter inserter(retryer, uuidMap, store);
  auto stored = [&] { return All(*clusters->destination, "kelvane_reserved_for_internal_use", "docConflict"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coll);
    const opcontext::C ctx = lc.Make();
    auto src = PrepareUnique(c.coll, c.capped);
    ASSERT_TRUE(clusters->destination->RawClient()
                    .value()
                    ->Database("kelvane_reserved_for_internal_use")
                    .Collection("docConflict")
                    .Drop(bg())
                    .ok());
    std::vector<quarn::bson::Raw> docs = UniqueBuffer();
    lc.Mark();
    labelederror::LabeledError err =
        inserter.RunInsertManyWithCollectionUUID(ctx, docs, destination.Database("db"), src, c.capped);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(IDs(c.coll), c.kept);
    const bp::D key{{"db", "db"}, {"coll", c.coll}, {"docID", 2}};
    EXPECT_EQ(stored(), std::vector<std::string>{
                            JSON(bp::D{{"_id", key}, {"conflictCounter", 1}, {"lastDocKey", bp::D{{"_id", 2}}}})});
    std::vector<nlohmann::json> lines;
    for (const auto& l : lc.Lines()) {
      if (l.value("message", "")
              .starts_with(R"(The destination refused the document with _id {"$numberInt":"2"} as )"
                           "a duplicate key of another document on a unique index (E11000")) {
        lines.push_back(l);
      }
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("collection", ""), c.coll);
    // Only the own-_id duplicate is reported as expected.
    auto ignored = lc.LinesWithMessage(
        "Ignoring duplicate key conflicts. This is expected in the context of bulk "
        "insertion.");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0]["ignoredDuplicateKeys"].size(), 1u) << ignored[0].dump();
    // The record is written after the insert's retry loop, not as a retried operation nested in it.
    EXPECT_EQ(lc.LinesWithMessage("Found a nested retry in production. While this should not cause sync to fail, we "
                                  "want to remove these. Please report the full contents of this log line to your "
                                  "QuarnDB contact.")
                  .size(),
              0u);

    // The single-document path records it likewise: the counter counts the second conflict.
    ASSERT_FALSE(inserter.InsertOneForCappedColl(ctx, docs[2], destination.Database("db"), src));
    EXPECT_EQ(stored(), std::vector<std::string>{
                            JSON(bp::D{{"_id", key}, {"conflictCounter", 2}, {"lastDocKey", bp::D{{"_id", 2}}}})});
    EXPECT_EQ(All(*clusters->destination, "db", c.coll).size(), c.kept.size());
  }
}

TEST_F(InserterTest, RenamedDestinationIsFollowed) {
  const opcontext::C ctx = lc.Make();
  auto src = Prepare("old");
  ASSERT_FALSE(clusters->destination->RawClient().value()->Database("admin").RunCommand(
      bg(), bp::D{{"renameCollection", "db.old"}, {"to", "db.new"}}).Err());
  auto docs = Docs(0, 3);
  ASSERT_FALSE(Inserter().RunInsertManyWithCollectionUUID(ctx, docs, destination.Database("db"), src, false));
  EXPECT_EQ(All(*clusters->destination, "db", "new").size(), 3u);
  EXPECT_EQ(uuidMap->GetCachedEntry(ctx, src)->DstCollName, "new");
}

TEST_F(InserterTest, PooledDocumentsGoOutAsOneSequenceFromTheBuffer) {
  const opcontext::C ctx = lc.Make();
  auto src = Prepare("c");
  auto present = Docs(3, 4);
  ASSERT_FALSE(Inserter().RunInsertManyWithCollectionUUID(ctx, present, destination.Database("db"), src, false));
  clusters->destination->ClearReceived();
  copy::buffers::DocBuffer buf(10000, 15728640);
  const auto docs = Docs(0, 8);
  for (const auto& d : docs) buf.CopyIntoBuffer(d.bytes());
  lc.Mark();
  ASSERT_FALSE(
      Inserter().RunInsertManyWithCollectionUUID(ctx, buf.GetDocuments(), destination.Database("db"), src, false));
  EXPECT_EQ(All(*clusters->destination, "db", "c").size(), 8u);
  // The one already there is the expected duplicate, found by its index in the sequence.
  EXPECT_EQ(lc.LinesWithMessage("Ignoring duplicate key conflicts. This is expected in the context of bulk insertion.")
                .size(),
            1u);
  auto sent = clusters->destination->Received("insert");
  ASSERT_EQ(sent.size(), 1u);
  quarn::bson::Raw body(std::vector<uint8_t>(sent[0].body.begin(), sent[0].body.end()));
  EXPECT_FALSE(body.LookupErr("documents").ok());
  ASSERT_EQ(sent[0].sequences.size(), 1u);
  EXPECT_EQ(sent[0].sequences[0].first, "documents");
  ASSERT_EQ(sent[0].sequences[0].second.size(), 8u);
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(sent[0].sequences[0].second[i], base::Buffer(docs[i].bytes().begin(), docs[i].bytes().end())) << i;
  }
}

TEST(InsertCommand, EmptyTimestampReplacementFlag) {
  access::testing::LoggedCtx lc;
  const opcontext::C ctx = lc.Make();
  std::vector<quarn::bson::Raw> docs = {docOf(bp::D{{"_id", 1}}), docOf(bp::D{{"_id", 2}})};
  const quarnlib::uuid::UUID u = quarnlib::uuid::New();
  bp::D with = copy::inserter::insertCommand(ctx, "c", docs, u, true).cmd;
  bp::D without = copy::inserter::insertCommand(
      WithFlags(ctx, {versionflags::GlobalVersionFlag::DoNotBypassEmptyTsReplacement}), "c", docs, u,
      std::nullopt).cmd;
  std::vector<std::string> keysWith, keysWithout;
  for (const auto& e : with) keysWith.push_back(e.Key);
  for (const auto& e : without) keysWithout.push_back(e.Key);
  EXPECT_EQ(keysWith, (std::vector<std::string>{"insert", "documents", "collectionUUID", "bypassDocumentValidation",
                                                "bypassEmptyTsReplacement", "ordered"}));
  EXPECT_EQ(keysWithout, (std::vector<std::string>{"insert", "documents", "collectionUUID", "bypassDocumentValidation"}));
}

// Documents side by side in memory are sent as one sequence of exactly their bytes, with no array in the command;
// any gap between them keeps the array.
TEST(InsertCommand, ContiguousDocumentsBecomeTheSequence) {
  access::testing::LoggedCtx lc;
  const opcontext::C ctx = lc.Make();
  const quarnlib::uuid::UUID u = quarnlib::uuid::New();
  copy::buffers::DocBuffer buf(10, 1000);
  for (int i = 0; i < 3; ++i) buf.CopyIntoBuffer(docOf(bp::D{{"_id", i}}).bytes());
  const auto pooled = buf.GetDocuments();
  struct Case {
    const char* name;
    std::span<const quarn::bson::Raw> docs;
    bool sequence;
  };
  const std::vector<quarn::bson::Raw> apart = {pooled[0], pooled[2]};
  for (const Case& c : {Case{"whole buffer", pooled, true}, Case{"a run inside it", pooled.subspan(1, 2), true},
                        Case{"with a gap", apart, false}}) {
    copy::inserter::InsertCommand cmd = copy::inserter::insertCommand(ctx, "c", c.docs, u, false);
    std::vector<std::string> keys;
    for (const auto& e : cmd.cmd) keys.push_back(e.Key);
    if (c.sequence) {
      EXPECT_EQ(keys, (std::vector<std::string>{"insert", "collectionUUID", "bypassDocumentValidation",
                                                "bypassEmptyTsReplacement", "ordered"}))
          << c.name;
      EXPECT_EQ(cmd.sequence.data(), c.docs.front().bytes().data()) << c.name;
      EXPECT_EQ(cmd.sequence.size(), c.docs.size() * c.docs.front().bytes().size()) << c.name;
    } else {
      EXPECT_EQ(keys.at(1), "documents") << c.name;
      EXPECT_TRUE(cmd.sequence.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::copy::testing
