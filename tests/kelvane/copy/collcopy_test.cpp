// The collection copy between two quarnsim replica sets: partitions copied in parallel and compared document by
// document, a partition left "in progress" by an interrupted run copied again without a document missing or
// doubled, a killed cursor, a renamed source collection, a dropped one, and the driver's partition counts.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kelvane/copy/kelvane/collcopy.h"
#include "kelvane/copy/partitions/partitioning.h"
#include "kelvane/log/hiddenflags/values.h"
#include "quarn-driver/quarn/index_view.h"
#include "tests/kelvane/copy/copy_fixture.h"

namespace kelvane::copy::testing {
namespace {

using partitions::PartitionPtr;

// Turns a plain value into the raw BSON form that partition bounds need, by marshalling it as the
// single field of a throwaway document and reading that field back. The bytes are copied into an
// owning value because raw, which holds them, is gone once the function returns.
quarn::bson::RawValue valueOf(const bp::Any& v) {
  quarn::bson::Raw raw(quarn::bson::Marshal(bp::D{{"v", v}}).value());
  auto val = raw.LookupErr("v").value();
  return quarn::bson::RawValue::Owning(val.Type, std::vector<uint8_t>(val.Value.begin(), val.Value.end()));
}

// In-memory CopyRecord for runCollectionCopy. The overrides are const and hand out the public
// fields below, so a test steers a run by changing those fields first: id chooses the instance,
// list the partitions, missingStats the collections without statistics.
class testRecord final : public CopyRecord {
 public:
  retry::Retryer Retryer() const override { return retryer; }
  const dbtypes::SourceClient& SrcClient() const override { return src; }
  const dbtypes::DestinationClient& DstClient() const override { return dst; }
  const dbtypes::SourceClient& LongTimeoutSrcClient() const override { return src; }
  const dbtypes::DestinationClient& LongTimeoutDstClient() const override { return dst; }
  std::shared_ptr<globalstate::GlobalUUIDMap> UUIDMap() const override { return uuidMap; }
  const std::string& ID() const override { return id; }
  CopySettings ReadCopySettings() const override { return settings; }
  // Fixed at {1, 1}, so a partition that already carries another start time, such as {1, 7}, shows
  // whether a run kept it or replaced it.
  std::pair<bp::Timestamp, labelederror::LabeledError> FetchSourceLastOpTimeForPartition(
      const klcontext::C&) const override {
    return {bp::Timestamp{1, 1}, nullptr};
  }
  // Inverted lookup: every collection has statistics unless its source UUID was put in
  // missingStats, so tests that don't care need no setup.
  bool HasCollectionStats(const quarnlib::uuid::UUID& u) const override { return !missingStats.count(u); }
  labelederror::LabeledError PersistCollectionStats(const klcontext::C&, const quarnlib::uuid::UUID&) const override {
    return nullptr;
  }
  // Hands over the whole list in one call, without filtering by id; picking out this instance's
  // partitions is left to the code under test. The list holds pointers, so phases and counts set
  // during a run can be read from k.list afterwards.
  labelederror::LabeledError LoadPartitions(
      const std::function<labelederror::LabeledError(const std::vector<PartitionPtr>&)>& fn) const override {
    return fn(list);
  }

  retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
  dbtypes::SourceClient src;
  dbtypes::DestinationClient dst;
  // Built from retryer, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap = std::make_shared<globalstate::GlobalUUIDMap>(retryer);
  std::string id = "A";
  CopySettings settings;
  std::set<quarnlib::uuid::UUID> missingStats;
  std::vector<PartitionPtr> list;
};

class CollCopyTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    // Four partitions at a time with two inserters each make the 8 total inserters expected in the
    // log. The small buffer and cursor batch limits (1000 and 500 documents) let collections of a
    // few thousand documents need several buffers and several cursor reads. 15728640 bytes is 15
    // MiB, so the tiny documents here reach the count limit first.
    lc.flags->NumParallelPartitions = 4;
    lc.flags->NumInsertersPerPartition = 2;
    lc.flags->NumDocBuffersPerInserter = 2;
    lc.flags->DocBufferMaxNumDocs = 1000;
    lc.flags->DocBufferFlushBytes = 15728640;
    lc.flags->PartitionCursorBatchSize = 500;
    k.src = source;
    k.dst = destination;
    // The partition collection has to exist on the destination before any test persists partitions
    // into it.
    ASSERT_FALSE(partitions::CreatePartitionColl(lc.Make(), destination, k.retryer));
  }

  // The collection on both sides (options for the create command given) and its UUID-map entry.
  quarnlib::uuid::UUID Prepare(const std::string& coll, bp::D options = {}) {
    // The two create commands give the collection a separate UUID on each cluster, which is why
    // the map entry is needed to pair them. EXPECT is used since ASSERT macros can't be used in a
    // function that returns a value.
    for (testsupport::Cluster* c : {clusters->source.get(), clusters->destination.get()}) {
      bp::D create{{"create", coll}};
      // Options are appended after the create field because the command name must be the first
      // field of a command document.
      for (auto& e : options) create.push_back(e);
      EXPECT_FALSE(c->RawClient().value()->Database("db").RunCommand(bg(), create).Err());
    }
    globalstate::UUIDEntry e;
    e.SrcUUID = UUIDOf(*clusters->source, "db", coll);
    e.DstUUID = UUIDOf(*clusters->destination, "db", coll);
    e.SrcDBName = e.DstDBName = "db";
    e.SrcCollName = e.DstCollName = coll;
    k.uuidMap->InsertCachedEntry(lc.Make(), e);
    return e.SrcUUID;
  }

  // Partitions over the _ids at the given positions (the collection's _ids in order), owned by "A".
  void Partition(const quarnlib::uuid::UUID& uuid, const std::string& coll, const std::vector<bp::Any>& bounds,
                 bool capped = false) {
    // Neighbouring partitions share a bound: {0, 1000, 1999} becomes 0 to 1000 and 1000 to 1999,
    // so n bounds give n - 1 partitions. Writing the test as i + 1 < size also keeps an empty list
    // from wrapping the unsigned size. The partitions are only added to k.list; they reach the
    // destination through Store or Persist.
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      k.list.push_back(partitions::NewPartition(lc.Make(), uuid, "A", valueOf(bounds[i]), {"db", coll},
                                                phase::PartitionNotStarted, valueOf(bounds[i + 1]), capped,
                                                bp::Timestamp{1, 1}, 100));
    }
  }

  void Store() { ASSERT_FALSE(partitions::Partitions(k.list).Persist(lc.Make(), destination)); }

  testRecord k;
};

TEST_F(CollCopyTest, CollectionsOfEveryKindCopiedDocumentByDocument) {
  const klcontext::C ctx = lc.Make();
  // Mixed _id types, several partitions, more documents than one buffer holds.
  auto mixed = Prepare("mixed");
  std::vector<bp::D> docs;
  for (int i = 0; i < 3000; ++i) docs.push_back(bp::D{{"_id", i}, {"pad", std::string(50, 'x')}});
  for (int i = 0; i < 300; ++i) docs.push_back(bp::D{{"_id", fmt::format("s{:04}", i)}, {"n", i}});
  docs.push_back(bp::D{{"_id", bp::D{{"a", 1}}}});
  docs.push_back(bp::D{{"_id", bp::ObjectID{}}});
  docs.push_back(bp::D{{"_id", true}});
  Seed(*clusters->source, "db", "mixed", docs);
  // Four partitions over 3303 documents. The third runs from the number 2999 to the string
  // "s0150", and the last must take in the remaining strings as well as the object, ObjectID and
  // boolean _ids, so the ranges have to work across BSON types.
  Partition(mixed, "mixed", {bp::MinKey{}, 1000, 2999, "s0150", bp::MaxKey{}});
  // One document, as a single-document partition.
  auto one = Prepare("one");
  Seed(*clusters->source, "db", "one", {bp::D{{"_id", "only"}}});
  // Lower and upper bound are the same _id, which still has to yield that one document.
  Partition(one, "one", {"only", "only"});
  // Capped, in natural order; clustered; with a unique index.
  auto capped = Prepare("capped", {{"capped", true}, {"size", int64_t{1} << 20}});
  // Inserted as 3, 1, 2 so that natural order differs from _id order; a copy sorted by _id would
  // be caught below.
  Seed(*clusters->source, "db", "capped", {bp::D{{"_id", 3}}, bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  Partition(capped, "capped", {bp::MinKey{}, bp::MaxKey{}}, true);
  auto clustered = Prepare("clustered", {{"clusteredIndex", bp::D{{"key", bp::D{{"_id", 1}}}, {"unique", true}}}});
  Seed(*clusters->source, "db", "clustered", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  Partition(clustered, "clustered", {1, 2});
  auto unique = Prepare("unique");
  // The unique index is made on the destination alone and before the copy, so the inserters have
  // to write into a collection that already enforces it.
  ASSERT_TRUE(clusters->destination->RawClient().value()->Database("db").RunCommand(
      bg(), bp::D{{"createIndexes", "unique"},
                  {"indexes", bp::A{bp::D{{"key", bp::D{{"u", 1}}}, {"name", "u_1"}, {"unique", true}}}}}).Err() == nullptr);
  Seed(*clusters->source, "db", "unique", {bp::D{{"_id", 1}, {"u", 1}}, bp::D{{"_id", 2}, {"u", 2}}});
  Partition(unique, "unique", {1, 2});

  Store();
  lc.Mark();
  ASSERT_FALSE(runCollectionCopy(k, ctx));
  for (const char* coll : {"mixed", "one", "clustered", "unique"}) {
    EXPECT_EQ(All(*clusters->destination, "db", coll), All(*clusters->source, "db", coll)) << coll;
  }
  // Read back without a sort, since for the capped collection the insertion order matters and not
  // just the set of documents.
  auto natural = clusters->destination->RawClient().value()->Database("db").Collection("capped").Find(bg(), bp::D{});
  std::vector<int> order;
  while ((*natural)->Next(bg())) order.push_back((*natural)->Current.Lookup("_id").Int32());
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  for (const PartitionPtr& p : k.list) EXPECT_EQ(p->Phase, phase::PartitionDone);
  // Stored phases and the counts: the mixed collection's partitions hold every document, bounds twice.
  auto [stored, serr] = partitions::GetAssignedPartitions(ctx, "A", k.retryer, destination);
  ASSERT_FALSE(serr);
  int64_t mixedDocs = 0;
  for (const PartitionPtr& p : stored) {
    EXPECT_EQ(p->Phase, phase::PartitionDone);
    if (p->Ns.Coll == "mixed") mixedDocs += p->CopiedDocCount();
  }
  // The inner bounds 1000, 2999 and "s0150" each belong to two partitions and are counted in both:
  // 3303 documents give 3306. The collections still compare equal, so the second write of a shared
  // bound must neither fail nor leave a double.
  EXPECT_EQ(mixedDocs, int64_t(docs.size()) + 3);
  // Eight partitions: four for mixed and one each for one, capped, clustered and unique.
  EXPECT_EQ(lc.LinesWithMessage("Completed writing 8 / 8 partitions to destination cluster").size(), 1u);
  EXPECT_EQ(lc.LinesWithMessage("Starting 4 Partition Copiers with 8 total inserters.").size(), 4u);
}

TEST_F(CollCopyTest, SampledPartitionsOfEmptySingleAndLargeMixedCollections) {
  // Partitions as the initialization makes them (sampled, owned by two instances), then this instance's and the
  // other's copies; every collection is compared document by document with the source.
  lc.flags->PartitionSizeInBytes = 1 << 17;
  lc.flags->MaxNumDocsToSamplePerPartition = 10;
  const klcontext::C ctx = lc.Make();
  struct Coll {
    std::string name;
    std::vector<bp::D> docs;
  };
  std::vector<Coll> colls(3);
  colls[0].name = "zero";
  colls[1].name = "single";
  colls[1].docs.push_back(bp::D{{"_id", bp::NewObjectID()}, {"v", 1}});
  // Large enough for many partitions and buffers; the test server sorts whole collections for the outer bounds,
  // so far larger collections are left to the benchmark.
  colls[2].name = "large";
  for (int i = 0; i < 20000; ++i) {
    bp::D d;
    // Five _id types in equal shares of 4000. The doubles end in .5, so they never equal an
    // integer _id but fall between them: 3.5 lies between 0 and 5. Numeric ranges therefore mix
    // both types.
    switch (i % 5) {
      case 0: d.push_back({"_id", int32_t(i)}); break;
      case 1: d.push_back({"_id", fmt::format("s{:07}", i)}); break;
      case 2: d.push_back({"_id", bp::NewObjectID()}); break;
      case 3: d.push_back({"_id", double(i) + 0.5}); break;
      default: d.push_back({"_id", bp::D{{"k", int64_t(i)}}}); break;
    }
    d.push_back({"pad", std::string(40, 'p')});
    colls[2].docs.push_back(std::move(d));
  }
  std::vector<globalstate::Replicator> reps{{"A"}, {"B"}};
  for (Coll& c : colls) {
    quarnlib::uuid::UUID uuid = Prepare(c.name);
    Seed(*clusters->source, "db", c.name, c.docs);
    // Needs the map entry made by Prepare, and the seeding has to come first because the document
    // count and the sampled bounds are taken from the source.
    auto [res, err] = partitions::PartitionCollection(ctx, *k.uuidMap->GetCachedEntry(ctx, uuid), bp::Timestamp{1, 1},
                                                      k.retryer, source, reps);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(res.collDocCount, int64_t(c.docs.size())) << c.name;
    k.list.insert(k.list.end(), res.partitions.begin(), res.partitions.end());
  }
  size_t numA = 0;
  for (const PartitionPtr& p : k.list) numA += p->Key.KelvaneID == "A";
  // Guards the rest of the test: both instances must own partitions, and A more than one, or the
  // two runs below would not show that the work is divided.
  ASSERT_GT(numA, 1u);
  ASSERT_LT(numA, k.list.size());
  Store();
  // Both runs see the same full list and differ only in id. The destination can match the source
  // only if each run copies its own share.
  for (const char* id : {"A", "B"}) {
    k.id = id;
    ASSERT_FALSE(runCollectionCopy(k, ctx)) << id;
  }
  for (const Coll& c : colls) {
    EXPECT_EQ(All(*clusters->destination, "db", c.name).size(), c.docs.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't make gtest print 20000 documents; the
    // size check above gives the readable hint.
    EXPECT_TRUE(All(*clusters->destination, "db", c.name) == All(*clusters->source, "db", c.name)) << c.name;
  }
  auto [stored, serr] = partitions::GetAssignedPartitions(ctx, "B", k.retryer, destination);
  ASSERT_FALSE(serr);
  ASSERT_FALSE(stored.empty());
  for (const PartitionPtr& p : stored) EXPECT_EQ(p->Phase, phase::PartitionDone);
}

TEST_F(CollCopyTest, RefusedDocumentFailsTheCopyNamingIt) {
  const klcontext::C ctx = lc.Make();
  auto uuid = Prepare("h");
  auto dst = clusters->destination->RawClient().value()->Database("db").Collection("h");
  // A hashed index can't hold array values, so the destination will refuse document 2, whose a is
  // {1, 2}. The source has no such index and accepts it, which moves the failure into the copy
  // itself.
  ASSERT_TRUE(dst.Indexes().CreateOne(bg(), quarn::IndexModel{bp::D{{"a", "hashed"}}, nullptr}).ok());
  Seed(*clusters->source, "db", "h",
       {bp::D{{"_id", 1}, {"a", 1}}, bp::D{{"_id", 2}, {"a", bp::A{1, 2}}}, bp::D{{"_id", 3}, {"a", 3}}});
  Partition(uuid, "h", {1, 3});
  Store();
  labelederror::LabeledError err = runCollectionCopy(k, ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find(R"(the destination refused the document with _id {"$numberInt":"2"} of namespace db.h)"),
            std::string::npos)
      << err.Error();
  // Never recorded as done: a later run copies the partition again.
  auto [stored, serr] = partitions::GetAssignedPartitions(ctx, "A", k.retryer, destination);
  ASSERT_FALSE(serr);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->Phase, phase::PartitionInProgress);
}

TEST_F(CollCopyTest, InterruptedPartitionIsCopiedAgainWithoutLossOrDoubles) {
  const klcontext::C ctx = lc.Make();
  auto uuid = Prepare("c");
  std::vector<bp::D> docs;
  for (int i = 0; i < 2000; ++i) docs.push_back(bp::D{{"_id", i}});
  Seed(*clusters->source, "db", "c", docs);
  Partition(uuid, "c", {0, 1000, 1999});
  // The first partition was finished by the killed run; the second was in progress: part of it is on the
  // destination, and so is a document since deleted on the source.
  k.list[0]->Phase = phase::PartitionDone;
  k.list[1]->Phase = phase::PartitionInProgress;
  k.list[1]->StartedAtTs = bp::Timestamp{1, 7};
  // The destination gets _ids 0 to 1499, which covers the finished partition and half of the one
  // in progress. Document 1200 is then deleted on the source only, so inserting again would not be
  // enough: the range must be cleared first or 1200 would survive on the destination.
  std::vector<bp::D> copied(docs.begin(), docs.begin() + 1500);
  Seed(*clusters->destination, "db", "c", copied);
  ASSERT_FALSE(clusters->source->RawClient().value()->Database("db").Collection("c").DeleteOne(
      bg(), bp::D{{"_id", 1200}}).Err);
  // Persisted after the phases and start time were set, so the stored partitions match the state
  // an interrupted run leaves.
  for (const PartitionPtr& p : k.list) ASSERT_FALSE(p->Persist(ctx, k.retryer, destination));
  // Setup traffic is dropped here so that the delete count below covers the run alone.
  clusters->destination->ClearReceived();
  ASSERT_FALSE(runCollectionCopy(k, ctx));
  EXPECT_EQ(All(*clusters->destination, "db", "c"), All(*clusters->source, "db", "c"));
  // One delete for the partition in progress and none for the finished one, whose documents must
  // stay untouched.
  EXPECT_EQ(clusters->destination->Received("delete").size(), 1u);
  EXPECT_EQ(k.list[1]->StartedAtTs, (bp::Timestamp{1, 7}));  // kept from the earlier run
  EXPECT_EQ(k.list[1]->Phase, phase::PartitionDone);
}

TEST_F(CollCopyTest, KilledCursorIsReadAgainAfterTheRangeIsDeleted) {
  const klcontext::C ctx = lc.Make();
  auto uuid = Prepare("c");
  std::vector<bp::D> docs;
  for (int i = 0; i < 3000; ++i) docs.push_back(bp::D{{"_id", i}});
  Seed(*clusters->source, "db", "c", docs);
  Partition(uuid, "c", {0, 2999});
  Store();
  // With a cursor batch of 500, the 3000 documents can't arrive in the first reply, so a getMore
  // is certain. Only one is made to fail, which lets the second attempt run through.
  ASSERT_TRUE(clusters->source->FailCommand({"getMore"}, bp::D{{"errorCode", 237}}, 1).ok());
  clusters->destination->ClearReceived();
  ASSERT_FALSE(runCollectionCopy(k, ctx));
  EXPECT_EQ(All(*clusters->destination, "db", "c"), All(*clusters->source, "db", "c"));
  EXPECT_EQ(clusters->destination->Received("delete").size(), 1u);
  // Documents counted before the failure must not be added to the second attempt: a first batch of
  // 500 kept in the count would give 3500.
  EXPECT_EQ(k.list[0]->CopiedDocCount(), 3000);  // the counts restarted with the second attempt
}

TEST_F(CollCopyTest, RenamedSourceCollectionIsFollowed) {
  const klcontext::C ctx = lc.Make();
  auto uuid = Prepare("before");
  Seed(*clusters->source, "db", "before", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}, bp::D{{"_id", 3}}});
  // Renamed after Prepare, so both the map entry and the partition still say "before". The copy
  // has to find the new name by the collection's UUID, update the cached source name, and keep
  // writing to "before" on the destination.
  ASSERT_FALSE(clusters->source->RawClient().value()->Database("admin").RunCommand(
      bg(), bp::D{{"renameCollection", "db.before"}, {"to", "db.after"}}).Err());
  Partition(uuid, "before", {1, 3});
  Store();
  ASSERT_FALSE(runCollectionCopy(k, ctx));
  EXPECT_EQ(All(*clusters->destination, "db", "before"), All(*clusters->source, "db", "after"));
  EXPECT_EQ(k.uuidMap->GetCachedEntry(ctx, uuid)->SrcCollName, "after");
}

TEST_F(CollCopyTest, DroppedCollectionIsSkippedAndMissingStatisticsFail) {
  const klcontext::C ctx = lc.Make();
  auto gone = Prepare("gone");
  Seed(*clusters->source, "db", "gone", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  Partition(gone, "gone", {1, 2});
  // Only the map entry says the collection is gone; it still exists on the source with two
  // documents. The absence of any find below therefore shows that the copy decided from the map.
  k.uuidMap->UpdateCachedSrcCollName(ctx, gone, "");
  Store();
  lc.Mark();
  clusters->source->ClearReceived();
  ASSERT_FALSE(runCollectionCopy(k, ctx));
  EXPECT_EQ(lc.LinesWithMessage("Collection seems to have been dropped. Skipping partition.").size(), 1u);
  EXPECT_TRUE(clusters->source->Received("find").empty());
  // A skipped partition still ends as done, so it doesn't hold up completion or come back in a
  // later run.
  EXPECT_EQ(k.list[0]->Phase, phase::PartitionDone);

  auto other = Prepare("other");
  k.list.clear();
  Partition(other, "other", {1, 2});
  // Unlike a drop, missing statistics are an error: the run fails with the UUID in its message and
  // leaves the partition in progress.
  k.missingStats.insert(other);
  ASSERT_FALSE(k.list[0]->Persist(ctx, k.retryer, destination));
  labelederror::LabeledError err = runCollectionCopy(k, ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("could not find collection statistics for collection with UUID " + other.String()),
            std::string::npos)
      << err.Error();
  auto [stored, serr] = partitions::GetAssignedPartitions(ctx, "A", k.retryer, destination);
  ASSERT_FALSE(serr);
  for (const PartitionPtr& p : stored) {
    // The partition of "gone" from the first half is still stored on the destination as done, so
    // it has to be left out of this check.
    if (p->Ns.Coll == "other") {
      EXPECT_EQ(p->Phase, phase::PartitionInProgress);
    }
  }
}

TEST_F(CollCopyTest, NoPartitionsOrNoneOfThisInstance) {
  const klcontext::C ctx = lc.Make();
  lc.Mark();
  ASSERT_FALSE(runCollectionCopy(k, ctx));
  EXPECT_EQ(lc.LinesWithMessage("Found no partitions created for the source cluster. This is because kelvane was "
                                "started on a source cluster with no documents. Skipping Collection Copy phase and "
                                "continuing to Change Event Application (CEA) phase.")
                .size(),
            1u);
  // Partition always assigns to "A", so running as "B" gives a list with one partition and none
  // for this instance. That is a success with its own message, distinct from the empty list above.
  k.id = "B";
  auto uuid = Prepare("c");
  Partition(uuid, "c", {1, 2});
  ASSERT_FALSE(k.list[0]->Persist(ctx, k.retryer, destination));
  ASSERT_FALSE(runCollectionCopy(k, ctx));
  EXPECT_EQ(lc.LinesWithMessage("Found 1 total partitions created for the source cluster, but none were assigned to "
                                "this kelvane. Skipping Collection Copy phase for this kelvane.")
                .size(),
            1u);
}

}  // namespace
}  // namespace kelvane::copy::testing
