// The collection copy between two quarnsim replica sets: partitions copied in parallel and compared document by
// document, a partition left "in progress" by an interrupted run copied again without a document missing or
// doubled, a killed cursor, a renamed source collection, a dropped one, and the driver's partition counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/fake_clock.h"
#include "kelvane/copy/partitions/partitioning.h"
#include "kelvane/copy/run/collection_copy.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "quarn-driver/quarn/index_view.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/support/clusters/command_gate.h"
#include "tests/kelvane/copy/copy_fixture.h"
#include "tests/kelvane/copy/test_record.h"

namespace kelvane::copy::testing {
namespace {

using copy::partitions::PartitionPtr;

quarn::bson::RawValue valueOf(const bp::Any& v) {
  quarn::bson::Raw raw(quarn::bson::Marshal(bp::D{{"v", v}}).value());
  auto val = raw.LookupErr("v").value();
  return quarn::bson::RawValue::Owning(val.Type, std::vector<uint8_t>(val.Value.begin(), val.Value.end()));
}


// The large sampled collection: 200,000 documents, or 20,000 under ThreadSanitizer, whose slowdown would make the
// larger copy take most of an hour.
#if defined(__SANITIZE_THREAD__)
constexpr int kLargeDocs = 20000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kLargeDocs = 20000;
#else
constexpr int kLargeDocs = 200000;
#endif
#else
constexpr int kLargeDocs = 200000;
#endif

class CollCopyTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    lc.flags->NumParallelPartitions = 4;
    lc.flags->NumInsertersPerPartition = 2;
    lc.flags->NumDocBuffersPerInserter = 2;
    lc.flags->DocBufferMaxNumDocs = 1000;
    lc.flags->DocBufferFlushBytes = 15728640;
    lc.flags->PartitionCursorBatchSize = 500;
    k.src = source;
    k.dst = destination;
    ASSERT_FALSE(copy::partitions::CreatePartitionColl(lc.Make(), destination, k.retryer));
  }

  // The collection on both sides (options for the create command given) and its UUID-map entry.
  quarnlib::uuid::UUID Prepare(const std::string& coll, bp::D options = {}) {
    for (testsupport::Cluster* c : {clusters->source.get(), clusters->destination.get()}) {
      bp::D create{{"create", coll}};
      for (auto& e : options) create.push_back(e);
      EXPECT_FALSE(c->RawClient().value()->Database("db").RunCommand(bg(), create).Err());
    }
    state::globalstate::UUIDEntry e;
    e.SrcUUID = UUIDOf(*clusters->source, "db", coll);
    e.DstUUID = UUIDOf(*clusters->destination, "db", coll);
    e.SrcDBName = e.DstDBName = "db";
    e.SrcCollName = e.DstCollName = coll;
    // As the initialization records a capped collection from the catalog.
    for (const auto& o : options) {
      if (o.Key == "capped") e.CappedSpec = std::make_shared<state::globalstate::CappedSpec>();
    }
    k.uuidMap->InsertCachedEntry(lc.Make(), e);
    return e.SrcUUID;
  }

  // Partitions over the _ids at the given positions (the collection's _ids in order), owned by "A".
  void Partition(const quarnlib::uuid::UUID& uuid, const std::string& coll, const std::vector<bp::Any>& bounds,
                 bool capped = false) {
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      k.list.push_back(copy::partitions::NewPartition(lc.Make(), uuid, "A", valueOf(bounds[i]), {"db", coll},
                                                copy::partitions::PartitionNotStarted, valueOf(bounds[i + 1]), capped,
                                                bp::Timestamp{1, 1}, 100));
    }
  }

  void Store() { ASSERT_FALSE(copy::partitions::Partitions(k.list).Persist(lc.Make(), destination)); }

  // db.<coll> on both sides, _ids 0 to n - 1 on the source, and one stored partition over them all.
  void OneStoredPartitionOf(const std::string& coll, int n) {
    auto uuid = Prepare(coll);
    std::vector<bp::D> docs;
    for (int i = 0; i < n; ++i) docs.push_back(bp::D{{"_id", i}});
    Seed(*clusters->source, "db", coll, docs);
    Partition(uuid, coll, {0, n - 1});
    Store();
  }

  // Starts the copy on a thread of its own, its first getMore on the source held by the returned gate; returns
  // once that getMore is held. The thread stores the copy's result in `err`.
  std::shared_ptr<testsupport::CommandGate> StartHeldCopy(const opcontext::C& ctx, std::thread& copy,
                                             labelederror::LabeledError& err) {
    auto gate = testsupport::CommandGate::On(clusters->source->Primary());
    EXPECT_TRUE(
        clusters->source->FailCommand({"getMore"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 1}}, 1).ok());
    copy = std::thread([&, ctx] { err = copy::run::runCollectionCopy(k, ctx); });
    EXPECT_TRUE(gate->Entered());
    return gate;
  }

  TestCopyRecord k;
};

TEST_F(CollCopyTest, CollectionsOfEveryKindCopiedDocumentByDocument) {
  const opcontext::C ctx = lc.Make();
  // Mixed _id types, several partitions, more documents than one buffer holds.
  auto mixed = Prepare("mixed");
  std::vector<bp::D> docs;
  for (int i = 0; i < 3000; ++i) docs.push_back(bp::D{{"_id", i}, {"pad", std::string(50, 'x')}});
  for (int i = 0; i < 300; ++i) docs.push_back(bp::D{{"_id", fmt::format("s{:04}", i)}, {"n", i}});
  docs.push_back(bp::D{{"_id", bp::D{{"a", 1}}}});
  docs.push_back(bp::D{{"_id", bp::ObjectID{}}});
  docs.push_back(bp::D{{"_id", true}});
  Seed(*clusters->source, "db", "mixed", docs);
  Partition(mixed, "mixed", {bp::MinKey{}, 1000, 2999, "s0150", bp::MaxKey{}});
  // One document, as a single-document partition.
  auto one = Prepare("one");
  Seed(*clusters->source, "db", "one", {bp::D{{"_id", "only"}}});
  Partition(one, "one", {"only", "only"});
  // Capped, in natural order; clustered; with a unique index.
  auto capped = Prepare("capped", {{"capped", true}, {"size", int64_t{1} << 20}});
  Seed(*clusters->source, "db", "capped", {bp::D{{"_id", 3}}, bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  Partition(capped, "capped", {bp::MinKey{}, bp::MaxKey{}}, true);
  auto clustered = Prepare("clustered", {{"clusteredIndex", bp::D{{"key", bp::D{{"_id", 1}}}, {"unique", true}}}});
  Seed(*clusters->source, "db", "clustered", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  Partition(clustered, "clustered", {1, 2});
  auto unique = Prepare("unique");
  ASSERT_TRUE(clusters->destination->RawClient().value()->Database("db").RunCommand(
      bg(), bp::D{{"createIndexes", "unique"},
                  {"indexes", bp::A{bp::D{{"key", bp::D{{"u", 1}}}, {"name", "u_1"}, {"unique", true}}}}}).Err() == nullptr);
  Seed(*clusters->source, "db", "unique", {bp::D{{"_id", 1}, {"u", 1}}, bp::D{{"_id", 2}, {"u", 2}}});
  Partition(unique, "unique", {1, 2});

  Store();
  lc.Mark();
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  for (const char* coll : {"mixed", "one", "clustered", "unique"}) {
    EXPECT_EQ(All(*clusters->destination, "db", coll), All(*clusters->source, "db", coll)) << coll;
  }
  auto natural = clusters->destination->RawClient().value()->Database("db").Collection("capped").Find(bg(), bp::D{});
  std::vector<int> order;
  while ((*natural)->Next(bg())) order.push_back((*natural)->Current.Lookup("_id").Int32());
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  for (const PartitionPtr& p : k.list) EXPECT_EQ(p->Phase, copy::partitions::PartitionDone);
  // Stored phases and the counts: the mixed collection's partitions hold every document, bounds twice.
  auto [stored, serr] = copy::partitions::GetAssignedPartitions(ctx, "A", k.retryer, destination);
  ASSERT_FALSE(serr);
  int64_t mixedDocs = 0;
  for (const PartitionPtr& p : stored) {
    EXPECT_EQ(p->Phase, copy::partitions::PartitionDone);
    if (p->Ns.Coll == "mixed") mixedDocs += p->CopiedDocCount();
  }
  EXPECT_EQ(mixedDocs, int64_t(docs.size()) + 3);
  EXPECT_EQ(lc.LinesWithMessage("Completed writing 8 / 8 partitions to destination cluster").size(), 1u);
  EXPECT_EQ(lc.LinesWithMessage("Starting 4 Partition Copiers with 8 total inserters.").size(), 4u);
}

// Each copier's pool and its buffers live while it copies partitions and are gone, all of them, once the copy
// returns: nothing of the copy's buffer budget stays with the process for the replay.
TEST_F(CollCopyTest, PoolsAreReleasedWhenTheCopyEnds) {
  const opcontext::C ctx = lc.Make();
  auto uuid = Prepare("c");
  std::vector<bp::D> docs;
  for (int i = 0; i < 4000; ++i) docs.push_back(bp::D{{"_id", i}, {"pad", std::string(100, 'x')}});
  Seed(*clusters->source, "db", "c", docs);
  Partition(uuid, "c", {0, 1000, 2000, 3000, 3999});
  Store();
  ASSERT_EQ(copy::buffers::LiveDocBufferPools(), 0);
  ASSERT_EQ(copy::buffers::LiveDocBuffers(), 0);
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seen;  // pools, buffers
  k.onPersistCollectionStats = [&] {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(copy::buffers::LiveDocBufferPools(), copy::buffers::LiveDocBuffers());
  };
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  ASSERT_EQ(seen.size(), 4u);
  const int64_t perPool = lc.flags->NumInsertersPerPartition * lc.flags->NumDocBuffersPerInserter;
  for (const auto& [pools, buffers] : seen) {
    // The copier recording the partition holds its own pool at least.
    EXPECT_GE(pools, 1);
    EXPECT_LE(pools, lc.flags->NumParallelPartitions);
    EXPECT_GE(buffers, perPool);
  }
  EXPECT_EQ(copy::buffers::LiveDocBufferPools(), 0);
  EXPECT_EQ(copy::buffers::LiveDocBuffers(), 0);
  EXPECT_EQ(All(*clusters->destination, "db", "c").size(), docs.size());
}

TEST_F(CollCopyTest, SampledPartitionsOfEmptySingleLargeCappedClusteredAndUniqueCollections) {
  // Partitions as the initialization makes them (sampled, owned by two instances), then this instance's and the
  // other's copies; every collection is compared document by document with the source.
  // About a dozen partitions of the large collection, whatever its size.
  lc.flags->PartitionSizeInBytes = int64_t{kLargeDocs} * 5;
  lc.flags->MaxNumDocsToSamplePerPartition = 10;
  const opcontext::C ctx = lc.Make();
  struct Coll {
    std::string name;
    bp::D options{};
    bool uniqueIndex = false;
    std::vector<bp::D> docs{};
  };
  std::vector<Coll> colls(6);
  colls[0].name = "zero";
  colls[1].name = "single";
  colls[1].docs.push_back(bp::D{{"_id", bp::NewObjectID()}, {"v", 1}});
  // _ids of seven BSON types, the numeric ones interleaved across int32, int64 and double, so that partition
  // bounds fall between types and between numbers of different types.
  colls[2].name = "large";
  for (int i = 0; i < kLargeDocs; ++i) {
    bp::D d;
    switch (i % 7) {
      case 0: d.push_back({"_id", int32_t(i)}); break;
      case 1: d.push_back({"_id", fmt::format("s{:07}", i)}); break;
      case 2: d.push_back({"_id", bp::NewObjectID()}); break;
      case 3: d.push_back({"_id", double(i) + 0.5}); break;
      case 4: d.push_back({"_id", bp::D{{"k", int64_t(i)}}}); break;
      case 5: d.push_back({"_id", int64_t(i)}); break;
      default: d.push_back({"_id", bp::DateTime(int64_t(i) * 1000)}); break;
    }
    d.push_back({"pad", std::string(40, 'p')});
    colls[2].docs.push_back(std::move(d));
  }
  // Capped (one partition, copied in natural order), clustered, and with a unique index on both sides.
  colls[3].name = "capped";
  colls[3].options = bp::D{{"capped", true}, {"size", int64_t{1} << 22}};
  colls[4].name = "clustered";
  colls[4].options = bp::D{{"clusteredIndex", bp::D{{"key", bp::D{{"_id", 1}}}, {"unique", true}}}};
  colls[5].name = "unique";
  colls[5].uniqueIndex = true;
  for (int i = 0; i < 5000; ++i) {
    colls[3].docs.push_back(bp::D{{"_id", 5000 - i}, {"n", i}});
    colls[4].docs.push_back(bp::D{{"_id", i % 2 ? bp::Any(int64_t(i)) : bp::Any(fmt::format("c{:05}", i))},
                                  {"pad", std::string(100, 'c')}});
    colls[5].docs.push_back(bp::D{{"_id", i}, {"u", fmt::format("u{}", 5000 - i)}, {"pad", std::string(100, 'u')}});
  }
  std::vector<state::globalstate::Replicator> reps{{"A"}, {"B"}};
  for (Coll& c : colls) {
    quarnlib::uuid::UUID uuid = Prepare(c.name, c.options);
    if (c.uniqueIndex) {
      for (testsupport::Cluster* side : {clusters->source.get(), clusters->destination.get()}) {
        ASSERT_FALSE(side->RawClient().value()->Database("db").RunCommand(
            bg(), bp::D{{"createIndexes", c.name},
                        {"indexes", bp::A{bp::D{{"key", bp::D{{"u", 1}}}, {"name", "u_1"}, {"unique", true}}}}}).Err());
      }
    }
    Seed(*clusters->source, "db", c.name, c.docs);
    auto [res, err] = copy::partitions::PartitionCollection(ctx, *k.uuidMap->GetCachedEntry(ctx, uuid), bp::Timestamp{1, 1},
                                                      k.retryer, source, reps);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(res.collDocCount, int64_t(c.docs.size())) << c.name;
    if (c.name == "capped") {
      ASSERT_EQ(res.partitions.size(), 1u);
      EXPECT_TRUE(res.partitions[0]->IsCapped);
    }
    if (c.name == "large") {
      EXPECT_GT(res.partitions.size(), 8u);
    }
    k.list.insert(k.list.end(), res.partitions.begin(), res.partitions.end());
  }
  size_t numA = 0;
  for (const PartitionPtr& p : k.list) numA += p->Key.KelvaneID == "A";
  ASSERT_GT(numA, 1u);
  ASSERT_LT(numA, k.list.size());
  Store();
  for (const char* id : {"A", "B"}) {
    k.id = id;
    ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx)) << id;
  }
  for (const Coll& c : colls) {
    const std::vector<std::string> want = All(*clusters->source, "db", c.name);
    EXPECT_EQ(want.size(), c.docs.size()) << c.name;
    EXPECT_TRUE(All(*clusters->destination, "db", c.name) == want) << c.name;
  }
  // The capped collection keeps its natural (insertion) order.
  auto natural = clusters->destination->RawClient().value()->Database("db").Collection("capped").Find(bg(), bp::D{});
  ASSERT_TRUE(natural.ok());
  int expected = 5000;
  bool inOrder = true;
  while ((*natural)->Next(bg())) inOrder &= (*natural)->Current.Lookup("_id").Int32() == expected--;
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(expected, 0);
  for (const char* id : {"A", "B"}) {
    auto [stored, serr] = copy::partitions::GetAssignedPartitions(ctx, id, k.retryer, destination);
    ASSERT_FALSE(serr);
    ASSERT_FALSE(stored.empty());
    for (const PartitionPtr& p : stored) EXPECT_EQ(p->Phase, copy::partitions::PartitionDone) << p->String();
  }
}

TEST_F(CollCopyTest, DollarStringIDsArePartitionedByTheirValuesAndCopiedOnce) {
  // String _ids that an aggregation expression would read as a field path ("$x"), as a variable ("$$min",
  // "$$ROOT") or refuse ("$"), at the smallest _id, around the sampled halfway point and at the largest _id: the
  // collection is sampled into several partitions whose bounds are those strings, and every document reaches the
  // destination exactly once.
  lc.flags->MaxNumDocsToSamplePerPartition = 1000;  // every document sampled: the bounds do not depend on chance
  struct Case {
    std::string coll;
    std::vector<std::string> ids;
  };
  auto run = [](const std::string& prefix, const std::string& last) {
    std::vector<std::string> ids{prefix};
    for (int i = 0; i < 400; ++i) ids.push_back(fmt::format("{}a{:04}", prefix, i));
    ids.push_back(prefix + last);
    return ids;
  };
  std::vector<Case> cases = {
      {"bare", run("$", "~")},
      {"path", run("$x", ".y")},
      {"variable", run("$$min", "~")},
  };
  // Every form in one collection: "$" the smallest, variables up to the halfway point, paths after it.
  Case mixed{"mixed", {"$", "$$CURRENT", "$$REMOVE", "$$ROOT", "$$min"}};
  for (int i = 0; i < 200; ++i) mixed.ids.push_back(fmt::format("$$x{:04}", i));
  for (int i = 0; i < 200; ++i) mixed.ids.push_back(fmt::format("$x{:04}", i));
  mixed.ids.push_back("$x.y");
  cases.push_back(mixed);
  const opcontext::C ctx = lc.Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coll);
    std::vector<bp::D> docs;
    for (const std::string& id : c.ids) docs.push_back(bp::D{{"_id", id}, {"pad", std::string(100, 'p')}});
    const quarnlib::uuid::UUID uuid = Prepare(c.coll);
    Seed(*clusters->source, "db", c.coll, docs);
    lc.flags->PartitionSizeInBytes = int64_t(docs.size()) * 130 / 5;
    auto [res, err] = copy::partitions::PartitionCollection(ctx, *k.uuidMap->GetCachedEntry(ctx, uuid), bp::Timestamp{1, 1},
                                                      k.retryer, source, {{"A"}});
    ASSERT_FALSE(err) << err.Error();
    ASSERT_GE(res.partitions.size(), 4u);
    EXPECT_EQ(res.partitions.front()->Key.Lower.StringValue(), *std::min_element(c.ids.begin(), c.ids.end()));
    EXPECT_EQ(res.partitions.back()->Upper.StringValue(), *std::max_element(c.ids.begin(), c.ids.end()));
    for (size_t i = 0; i + 1 < res.partitions.size(); ++i) {
      const PartitionPtr& p = res.partitions[i];
      EXPECT_LT(p->Key.Lower.StringValue(), p->Upper.StringValue()) << p->String();
      EXPECT_TRUE(copy::partitions::BoundsEqual(p->Upper, res.partitions[i + 1]->Key.Lower)) << p->String();
    }
    k.list = res.partitions;
    Store();
    ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
    const std::vector<std::string> want = All(*clusters->source, "db", c.coll);
    EXPECT_EQ(want.size(), docs.size());
    EXPECT_TRUE(All(*clusters->destination, "db", c.coll) == want);
  }
}

TEST_F(CollCopyTest, RefusedDocumentFailsTheCopyNamingIt) {
  const opcontext::C ctx = lc.Make();
  auto uuid = Prepare("h");
  auto dst = clusters->destination->RawClient().value()->Database("db").Collection("h");
  ASSERT_TRUE(dst.Indexes().CreateOne(bg(), quarn::IndexModel{bp::D{{"a", "hashed"}}, nullptr}).ok());
  Seed(*clusters->source, "db", "h",
       {bp::D{{"_id", 1}, {"a", 1}}, bp::D{{"_id", 2}, {"a", bp::A{1, 2}}}, bp::D{{"_id", 3}, {"a", 3}}});
  Partition(uuid, "h", {1, 3});
  Store();
  labelederror::LabeledError err = copy::run::runCollectionCopy(k, ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find(R"(the destination refused the document with _id {"$numberInt":"2"} of namespace db.h)"),
            std::string::npos)
      << err.Error();
  // Never recorded as done: a later run copies the partition again.
  auto [stored, serr] = copy::partitions::GetAssignedPartitions(ctx, "A", k.retryer, destination);
  ASSERT_FALSE(serr);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->Phase, copy::partitions::PartitionInProgress);
}

TEST_F(CollCopyTest, InterruptedPartitionIsCopiedAgainWithoutLossOrDoubles) {
  const opcontext::C ctx = lc.Make();
  auto uuid = Prepare("c");
  std::vector<bp::D> docs;
  for (int i = 0; i < 2000; ++i) docs.push_back(bp::D{{"_id", i}});
  Seed(*clusters->source, "db", "c", docs);
  Partition(uuid, "c", {0, 1000, 1999});
  // The first partition was finished by the killed run; the second was in progress: part of it is on the
  // destination, and so is a document since deleted on the source.
  k.list[0]->Phase = copy::partitions::PartitionDone;
  k.list[1]->Phase = copy::partitions::PartitionInProgress;
  k.list[1]->StartedAtTs = bp::Timestamp{1, 7};
  std::vector<bp::D> copied(docs.begin(), docs.begin() + 1500);
  Seed(*clusters->destination, "db", "c", copied);
  ASSERT_FALSE(clusters->source->RawClient().value()->Database("db").Collection("c").DeleteOne(
      bg(), bp::D{{"_id", 1200}}).Err);
  for (const PartitionPtr& p : k.list) ASSERT_FALSE(p->Persist(ctx, k.retryer, destination));
  clusters->destination->ClearReceived();
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  EXPECT_EQ(All(*clusters->destination, "db", "c"), All(*clusters->source, "db", "c"));
  EXPECT_EQ(clusters->destination->Received("delete").size(), 1u);
  EXPECT_EQ(k.list[1]->StartedAtTs, (bp::Timestamp{1, 7}));  // kept from the earlier run
  EXPECT_EQ(k.list[1]->Phase, copy::partitions::PartitionDone);
}

TEST_F(CollCopyTest, KilledCursorIsReadAgainAfterTheRangeIsDeleted) {
  const opcontext::C ctx = lc.Make();
  OneStoredPartitionOf("c", 3000);
  ASSERT_TRUE(clusters->source->FailCommand({"getMore"}, bp::D{{"errorCode", 237}}, 1).ok());
  clusters->destination->ClearReceived();
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  EXPECT_EQ(All(*clusters->destination, "db", "c"), All(*clusters->source, "db", "c"));
  EXPECT_EQ(clusters->destination->Received("delete").size(), 1u);
  EXPECT_EQ(k.list[0]->CopiedDocCount(), 3000);  // the counts restarted with the second attempt
}

TEST_F(CollCopyTest, RenamedSourceCollectionIsFollowed) {
  const opcontext::C ctx = lc.Make();
  auto uuid = Prepare("before");
  Seed(*clusters->source, "db", "before", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}, bp::D{{"_id", 3}}});
  ASSERT_FALSE(clusters->source->RawClient().value()->Database("admin").RunCommand(
      bg(), bp::D{{"renameCollection", "db.before"}, {"to", "db.after"}}).Err());
  Partition(uuid, "before", {1, 3});
  Store();
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  EXPECT_EQ(All(*clusters->destination, "db", "before"), All(*clusters->source, "db", "after"));
  EXPECT_EQ(k.uuidMap->GetCachedEntry(ctx, uuid)->SrcCollName, "after");
}

TEST_F(CollCopyTest, CursorKilledBetweenBatchesIsReadAgainAfterTheRangeIsDeleted) {
  // killCursors reaches the partition's cursor between two getMores: the next getMore finds no cursor, a
  // transient error, so the partition is read again from its start once what the first read left in the range
  // is deleted on the destination.
  const opcontext::C ctx = lc.Make();
  OneStoredPartitionOf("c", 3000);
  labelederror::LabeledError err;
  std::thread copy;
  clusters->source->ClearReceived();
  clusters->destination->ClearReceived();
  auto gate = StartHeldCopy(ctx, copy, err);
  std::vector<uint8_t> keep;
  const int64_t id = LastBody(*clusters->source, "getMore", &keep).Lookup("getMore").Int64();
  auto [killed, kerr] = clusters->source->RawClient().value()->Database("db").RunCommand(
      bg(), bp::D{{"killCursors", "c"}, {"cursors", bp::A{id}}}).Raw();
  gate->Open();
  copy.join();
  ASSERT_FALSE(kerr);
  EXPECT_EQ(killed.Lookup("cursorsKilled").Array().Values().value().at(0).Int64(), id);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(clusters->source->Received("find").size(), 2u);
  EXPECT_EQ(clusters->destination->Received("delete").size(), 1u);
  EXPECT_EQ(All(*clusters->destination, "db", "c"), All(*clusters->source, "db", "c"));
  EXPECT_EQ(k.list[0]->CopiedDocCount(), 3000);  // counted afresh by the second read
  EXPECT_EQ(k.list[0]->Phase, copy::partitions::PartitionDone);
}

TEST_F(CollCopyTest, SourceRenamedWhileAPartitionIsReadIsFollowedByTheLaterPartitions) {
  // The rename lands while the first partition's read is held; the partitions read after it meet the collection
  // UUID mismatch (361) under the old name and go on under the new one, which the UUID map then keeps.
  lc.flags->NumParallelPartitions = 1;
  const opcontext::C ctx = lc.Make();
  auto uuid = Prepare("r");
  std::vector<bp::D> docs;
  for (int i = 0; i < 3000; ++i) docs.push_back(bp::D{{"_id", i}, {"v", i % 7}});
  Seed(*clusters->source, "db", "r", docs);
  Partition(uuid, "r", {0, 1000, 2000, 2999});
  Store();
  labelederror::LabeledError err;
  std::thread copy;
  auto gate = StartHeldCopy(ctx, copy, err);
  clusters->source->ClearReceived();
  auto renameErr = clusters->source->RawClient().value()->Database("admin").RunCommand(
      bg(), bp::D{{"renameCollection", "db.r"}, {"to", "db.renamed"}}).Err();
  gate->Open();
  copy.join();
  ASSERT_FALSE(renameErr);
  ASSERT_FALSE(err) << err.Error();
  // The finds after the rename: the second partition's under the old name (refused), then the new name only.
  std::vector<std::string> finds;
  for (const auto& r : clusters->source->Received("find")) {
    quarn::bsoncore::Document body(quarn::bsoncore::ByteView(r.body.data(), r.body.size()));
    finds.push_back(body.Lookup("find").StringValue());
  }
  EXPECT_EQ(All(*clusters->destination, "db", "r"), All(*clusters->source, "db", "renamed"));
  EXPECT_EQ(k.uuidMap->GetCachedEntry(ctx, uuid)->SrcCollName, "renamed");
  EXPECT_EQ(finds, (std::vector<std::string>{"r", "renamed", "renamed"}));
  for (const PartitionPtr& p : k.list) EXPECT_EQ(p->Phase, copy::partitions::PartitionDone);
}

TEST_F(CollCopyTest, DocumentsAtTheSizeLimitsAreCopied) {
  // Documents of exactly the 16 MiB limit and one byte under it, and 5.5 MiB ones whose third passes the 15 MiB
  // a buffer holds, between small ones: every batch of the cursor and every insert command is at a byte limit.
  const opcontext::C ctx = lc.Make();
  auto uuid = Prepare("big");
  auto sized = [](int id, size_t bytes) { return bp::D{{"_id", id}, {"s", std::string(bytes - 22, char('a' + id % 26))}}; };
  std::vector<bp::D> docs;
  for (int i = 0; i < 10; ++i) docs.push_back(sized(i, 100));
  docs.push_back(sized(10, 16777216));
  docs.push_back(sized(11, 16777215));
  for (int i = 12; i < 15; ++i) docs.push_back(sized(i, 5 * (1 << 20) + (1 << 19)));
  for (int i = 15; i < 25; ++i) docs.push_back(sized(i, 100));
  ASSERT_EQ(quarn::bson::Marshal(docs[10]).value().size(), 16777216u);
  for (const bp::D& d : docs) Seed(*clusters->source, "db", "big", {d});
  Partition(uuid, "big", {0, 12, 24});
  Store();
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  EXPECT_TRUE(All(*clusters->destination, "db", "big") == All(*clusters->source, "db", "big"));
  EXPECT_EQ(All(*clusters->destination, "db", "big").size(), docs.size());
  for (const PartitionPtr& p : k.list) EXPECT_EQ(p->Phase, copy::partitions::PartitionDone);
}

TEST_F(CollCopyTest, DroppedCollectionIsSkippedAndMissingStatisticsFail) {
  const opcontext::C ctx = lc.Make();
  auto gone = Prepare("gone");
  Seed(*clusters->source, "db", "gone", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  Partition(gone, "gone", {1, 2});
  k.uuidMap->UpdateCachedSrcCollName(ctx, gone, "");
  Store();
  lc.Mark();
  clusters->source->ClearReceived();
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  EXPECT_EQ(lc.LinesWithMessage("Collection seems to have been dropped. Skipping partition.").size(), 1u);
  EXPECT_TRUE(clusters->source->Received("find").empty());
  EXPECT_EQ(k.list[0]->Phase, copy::partitions::PartitionDone);

  auto other = Prepare("other");
  k.list.clear();
  Partition(other, "other", {1, 2});
  k.missingStats.insert(other);
  ASSERT_FALSE(k.list[0]->Persist(ctx, k.retryer, destination));
  labelederror::LabeledError err = copy::run::runCollectionCopy(k, ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("could not find collection statistics for collection with UUID " + other.String()),
            std::string::npos)
      << err.Error();
  auto [stored, serr] = copy::partitions::GetAssignedPartitions(ctx, "A", k.retryer, destination);
  ASSERT_FALSE(serr);
  for (const PartitionPtr& p : stored) {
    if (p->Ns.Coll == "other") {
      EXPECT_EQ(p->Phase, copy::partitions::PartitionInProgress);
    }
  }
}

TEST_F(CollCopyTest, SourceReadThatRanOutOfTimeFailsNamingTheRemedy) {
  // The read fails once, not retried (the policy leaves both codes out): a time limit run out is wrapped with its
  // remedy and labelled; any other failure comes back as it was, unlabelled. The partition is not marked done.
  struct Case {
    const char* name;
    int code;
    bool timeout;
  };
  k.retryer = k.retryer.WithoutErrorCodes({errors::ErrorCode(50), errors::ErrorCode(2)});
  const opcontext::C ctx = lc.Make();
  int n = 0;
  for (const Case& c : {Case{"time limit", 50, true}, Case{"bad value", 2, false}}) {
    SCOPED_TRACE(c.name);
    k.list.clear();
    OneStoredPartitionOf("c" + std::to_string(n++), 10);
    ASSERT_TRUE(clusters->source->FailCommand({"find"}, bp::D{{"errorCode", c.code}}, 1).ok());
    const labelederror::LabeledError err = copy::run::runCollectionCopy(k, ctx);
    ASSERT_TRUE(err);
    const std::vector<labelederror::Label> labels = err.Labels();
    const bool labelled = std::find(labels.begin(), labels.end(),
                                    labelederror::TimedOutWhileReadingDocsForPartitionError) != labels.end();
    EXPECT_EQ(labelled, c.timeout) << err.Error();
    EXPECT_EQ(err.Error().find("timed out while reading the documents for the provided partition from the source "
                               "cluster. Please consider increasing the 'timeoutMS' option for the source cluster.") !=
                  std::string::npos,
              c.timeout)
        << err.Error();
    EXPECT_EQ(k.list[0]->Phase, copy::partitions::PartitionInProgress);
  }
}

TEST_F(CollCopyTest, PartitionOfACollectionTheMapDoesNotKnowFailsTheCopy) {
  const opcontext::C ctx = lc.Make();
  Seed(*clusters->source, "db", "unknown", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  const quarnlib::uuid::UUID uuid = UUIDOf(*clusters->source, "db", "unknown");
  Partition(uuid, "unknown", {1, 2});
  Store();
  clusters->source->ClearReceived();
  const labelederror::LabeledError err = copy::run::runCollectionCopy(k, ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("copier found no UUID entry for collection unknown with source UUID " + uuid.String() +
                             "; cannot get cursor for partition"),
            std::string::npos)
      << err.Error();
  EXPECT_TRUE(clusters->source->Received("find").empty());
  EXPECT_EQ(k.list[0]->Phase, copy::partitions::PartitionInProgress);
}

TEST_F(CollCopyTest, ProgressIsReadWhileCopiersMarkPartitions) {
  // The progress report reads the partitions' phases and counts on its own task while the copiers start and finish
  // them: what it sees only moves forward, and it ends with every collection copied.
  const opcontext::C ctx = lc.Make();
  std::vector<std::string> names;
  for (int c = 0; c < 4; ++c) {
    names.push_back(fmt::format("p{}", c));
    auto uuid = Prepare(names.back());
    std::vector<bp::D> docs;
    for (int i = 0; i < 1200; ++i) docs.push_back(bp::D{{"_id", i}, {"pad", std::string(30, 'x')}});
    Seed(*clusters->source, "db", names.back(), docs);
    Partition(uuid, names.back(), {0, 400, 800, 1199});
  }
  Store();
  std::atomic<bool> copying{true};
  int64_t lastCopiedColls = 0, lastCopiedBytes = 0;
  bool forward = true;
  std::thread reader([&] {
    while (copying.load()) {
      auto [colls, copied] = copy::partitions::GetTotalAndCopiedColls(k.list);
      auto [total, bytes] = copy::partitions::GetByteStatsDuringCollectionCopy(k.list);
      forward &= colls == 4 && copied >= lastCopiedColls && bytes >= lastCopiedBytes && total > 0;
      lastCopiedColls = copied;
      lastCopiedBytes = bytes;
      for (const PartitionPtr& p : k.list) forward &= !p->String().empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  labelederror::LabeledError err = copy::run::runCollectionCopy(k, ctx);
  copying = false;
  reader.join();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(forward);
  EXPECT_EQ(copy::partitions::GetTotalAndCopiedColls(k.list), (std::pair<int64_t, int64_t>{4, 4}));
  auto [total, bytes] = copy::partitions::GetByteStatsDuringCollectionCopy(k.list);
  EXPECT_EQ(total, bytes);
  for (const std::string& n : names) EXPECT_EQ(All(*clusters->destination, "db", n), All(*clusters->source, "db", n));
}

// The copy into a destination sharded on {sk: 1}, where _id is unique only within a shard: sk below 50 lives on
// shard0, from 50 on shard1. The source's db.c holds _ids 0 to 29 with sk equal to the _id (all on shard0); a
// document whose sk moves to 100 between two reads of it would be written to both shards.
class ShardedDestinationCopyTest : public CollCopyTest {
 protected:
  void SetUp() override {
    CollCopyTest::SetUp();
    if (HasFatalFailure()) return;
    auto sc = testsupport::ShardedCluster::Start({.shards = 2});
    ASSERT_TRUE(sc.ok()) << sc.error().Message();
    sharded = std::move(sc).value();
    const opcontext::C ctx = lc.Make();
    (void)destination.Disconnect(ctx);
    destination = access::testing::Connect<access::handles::DestinationClient>(ctx, *sharded, access::handles::DestinationClientType);
    k.dst = destination;
    ASSERT_FALSE(copy::partitions::CreatePartitionColl(ctx, destination, k.retryer));
    auto admin = sharded->RawClient().value()->Database("admin");
    for (const bp::D& cmd : {bp::D{{"balancerStop", 1}}, bp::D{{"enableSharding", "db"}, {"primaryShard", "shard0"}},
                             bp::D{{"shardCollection", "db.c"}, {"key", bp::D{{"sk", 1}}}},
                             bp::D{{"split", "db.c"}, {"middle", bp::D{{"sk", 50}}}},
                             bp::D{{"moveChunk", "db.c"}, {"find", bp::D{{"sk", 50}}}, {"to", "shard1"}}}) {
      auto err = admin.RunCommand(bg(), cmd).Err();
      ASSERT_FALSE(err) << err.Message();
    }
    std::vector<bp::D> docs;
    for (int i = 0; i < 30; ++i) docs.push_back(bp::D{{"_id", i}, {"sk", i}});
    for (int i = 0; i < 5; ++i) docs.push_back(bp::D{{"_id", fmt::format("s{}", i)}, {"sk", i}});
    Seed(*clusters->source, "db", "c", docs);
    state::globalstate::UUIDEntry e;
    e.SrcUUID = UUIDOf(*clusters->source, "db", "c");
    auto specs = sharded->RawClient().value()->Database("db").ListCollectionSpecifications(bg(), bp::D{{"name", "c"}});
    ASSERT_TRUE(specs.ok() && specs->size() == 1 && (*specs)[0].UUID);
    e.DstUUID = quarnlib::uuid::ParseBinary(*(*specs)[0].UUID).value();
    e.SrcDBName = e.DstDBName = "db";
    e.SrcCollName = e.DstCollName = "c";
    k.uuidMap->InsertCachedEntry(ctx, e);
    uuid = e.SrcUUID;
  }

  void MoveOnSource(const bp::Any& id) {
    auto res = clusters->source->RawClient().value()->Database("db").Collection("c").UpdateOne(
        bg(), bp::D{{"_id", id}}, bp::D{{"$set", bp::D{{"sk", 100}}}});
    ASSERT_FALSE(res.Err) << res.Err.Message();
    ASSERT_EQ(res.Result->ModifiedCount, 1);
  }

  // The destination's documents in _id order, read through the router from both shards.
  std::vector<std::string> OnDestination() { return All(*sharded, "db", "c"); }

  std::unique_ptr<testsupport::ShardedCluster> sharded;
  quarnlib::uuid::UUID uuid;
};

TEST_F(ShardedDestinationCopyTest, BoundDocumentMovedBetweenItsTwoPartitionsIsCopiedOnce) {
  // _id 10 bounds both partitions; the second is copied (by another instance) after the document moved.
  const opcontext::C ctx = lc.Make();
  k.list.push_back(copy::partitions::NewPartition(ctx, uuid, "A", valueOf(0), {"db", "c"}, copy::partitions::PartitionNotStarted,
                                            valueOf(10), false, bp::Timestamp{1, 1}, 100));
  k.list.push_back(copy::partitions::NewPartition(ctx, uuid, "B", valueOf(10), {"db", "c"}, copy::partitions::PartitionNotStarted,
                                            valueOf(29), false, bp::Timestamp{1, 1}, 100));
  Store();
  const std::vector<PartitionPtr> both = k.list;
  k.list = {both[0]};
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  MoveOnSource(10);
  k.id = "B";
  k.list = {both[1]};
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  std::vector<std::string> want = All(*clusters->source, "db", "c");
  want.resize(30);  // the ints
  EXPECT_EQ(OnDestination(), want);
}

TEST_F(ShardedDestinationCopyTest, ReadStartedAgainLeavesNothingOfTheFailedReadBehind) {
  // One partition over every document, read 10 at a time into buffers of 5: the first getMore is held and then
  // fails (CursorKilled, retried), once the first full buffer (_ids 0 to 4) is on the destination and while the
  // next (5 to 9) is still being filled. The document that moves meanwhile is in one or the other; on a
  // destination older than 5.0 a range with _ids of two types is not deleted by a plain range query.
  struct Case {
    std::string name;
    bp::Any moved;
    std::set<versionflags::GlobalVersionFlag> flags;
  };
  const std::vector<Case> cases = {
      {"in the buffer not yet handed over", 7, {}},
      {"in the buffer already written, mixed-type range on an older destination", 2,
       {versionflags::GlobalVersionFlag::MixedTypeIdsPartitionDeletionNotSupported}},
  };
  lc.flags->PartitionCursorBatchSize = 10;
  lc.flags->DocBufferMaxNumDocs = 5;
  lc.flags->NumInsertersPerPartition = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const opcontext::C ctx = WithFlags(lc.Make(), c.flags);
    ASSERT_FALSE(sharded->RawClient().value()->Database("db").Collection("c").DeleteMany(bg(), bp::D{}).Err);
    k.id = "A" + c.name;
    k.list = {copy::partitions::NewPartition(ctx, uuid, k.id, valueOf(0), {"db", "c"}, copy::partitions::PartitionNotStarted,
                                       valueOf(std::string("s4")), false, bp::Timestamp{1, 1}, 100)};
    Store();
    auto gate = testsupport::CommandGate::On(clusters->source->Primary());
    ASSERT_TRUE(clusters->source
                    ->FailCommand({"getMore"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 1}, {"errorCode", 237}},
                                  1)
                    .ok());
    labelederror::LabeledError err;
    std::thread copy([&, ctx] { err = copy::run::runCollectionCopy(k, ctx); });
    ASSERT_TRUE(gate->Entered());
    // The first buffer is written while the read is held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (OnDestination().size() < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(OnDestination().size(), 5u);
    MoveOnSource(c.moved);
    gate->Open();
    copy.join();
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(OnDestination(), All(*clusters->source, "db", "c"));
    // Back for the next case.
    auto res = clusters->source->RawClient().value()->Database("db").Collection("c").UpdateOne(
        bg(), bp::D{{"_id", c.moved}}, bp::D{{"$set", bp::D{{"sk", c.moved}}}});
    ASSERT_FALSE(res.Err);
    clusters->source->ClearFailPoints();
  }
}

TEST_F(CollCopyTest, NoPartitionsOrNoneOfThisInstance) {
  const opcontext::C ctx = lc.Make();
  lc.Mark();
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  EXPECT_EQ(lc.LinesWithMessage("Found no partitions created for the source cluster. This is because kelvane was "
                                "started on a source cluster with no documents. Skipping Collection Copy phase and "
                                "continuing to Change Event Application (CEA) phase.")
                .size(),
            1u);
  k.id = "B";
  auto uuid = Prepare("c");
  Partition(uuid, "c", {1, 2});
  ASSERT_FALSE(k.list[0]->Persist(ctx, k.retryer, destination));
  ASSERT_FALSE(copy::run::runCollectionCopy(k, ctx));
  EXPECT_EQ(lc.LinesWithMessage("Found 1 total partitions created for the source cluster, but none were assigned to "
                                "this kelvane. Skipping Collection Copy phase for this kelvane.")
                .size(),
            1u);
}

// Waits (boundedly, so that a broken clock fails the case instead of hanging it) until the clock has `n` timers.
bool pendingTimers(const base::FakeClock& clock, size_t n) {
  for (int i = 0; i < 30000 && clock.PendingTimers() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return clock.PendingTimers() == n;
}

// The progress line is timed by the context's clock: nothing before the first interval has passed on it, then one
// line per interval with the count as it stands, and the logger's end stops its wait.
TEST(CollCopyProgress, ProgressLinesFollowTheContextsClock) {
  base::FakeClock clock;
  access::testing::LoggedCtx lc;
  lc.root = base::Context::Background(clock);
  std::atomic<int32_t> completed{3};
  const auto lines = [&](int n) {
    return lc.LinesWithMessage(fmt::format("Completed writing {} / 8 partitions to destination cluster", n)).size();
  };
  {
    run::progressLogger progress(lc.Make(), std::chrono::seconds(30), completed, 8);
    ASSERT_TRUE(pendingTimers(clock, 1));
    clock.Advance(std::chrono::seconds(29));
    EXPECT_EQ(lines(3), 0u);
    completed = 5;
    clock.Advance(std::chrono::seconds(1));
    // The next wait is armed once the line is written.
    ASSERT_TRUE(pendingTimers(clock, 1));
    EXPECT_EQ(lines(5), 1u);
    completed = 8;
    clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(pendingTimers(clock, 1));
    EXPECT_EQ(lines(8), 1u);
    EXPECT_EQ(lines(3), 0u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace kelvane::copy::testing
