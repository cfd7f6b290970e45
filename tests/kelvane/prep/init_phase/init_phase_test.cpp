// The initialization phase against two quarnsim replica sets: every kind of source collection created on the
// destination under its own name with its options and constraint-free indexes, the UUID map and the statistics
// filled, the record of what a run creates written before it is created, the refusals, and an interrupted run
// undone by the next one.
#include "kelvane/prep/init_phase/init_phase.h"

#include <set>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "tests/kelvane/prep/destination_fixture.h"

namespace kelvane::prep::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using GVF = versionflags::GlobalVersionFlag;

constexpr std::string_view kMetaDB = "kelvane_reserved_for_internal_use";

class InitPhaseTest : public DestinationTest {
 protected:
  void SetUp() override {
    DestinationTest::SetUp();
    UseRecord(*record);
  }

  // The record as the start leaves it: this instance's id and the start time.
  void UseRecord(FakeRecord& r) {
    r.SyncedMetaData().CallWithWriteData(
        [](state::resumedata::ResumeData* rd, state::globalstate::GlobalState*, testtracker::TestTracker*) {
          rd->KelvaneID = "coordinator";
        });
  }
  void SetStartTime(FakeRecord& r) {
    const bp::Timestamp now = SourceTime();
    r.WithGlobalState([now](state::globalstate::GlobalState& gs) { gs.ChangeStreamStartAtTs = now; });
  }

  // The source's operation time after its last write.
  bp::Timestamp SourceTime() {
    auto raw = clusters->source->RawClient().value();
    auto [reply, err] = raw->Database("admin").RunCommand(base::Context::Background(), bp::D{{"ping", 1}}).Raw();
    EXPECT_FALSE(err);
    auto ts = reply.Lookup("operationTime").TimestampOK();
    EXPECT_TRUE(ts.has_value());
    return ts ? bp::Timestamp{ts->first, ts->second} : bp::Timestamp{};
  }

  // A source of every kind over two databases.
  void SeedSource() {
    auto& s = *clusters->source;
    RunRelaxed(s, "shop", R"({"create": "orders"})");
    RunRelaxed(s, "shop", R"({"insert": "orders", "documents": [{"_id": 1, "sku": "a", "at": {"$date": "2024-01-01T00:00:00Z"}},
                                                           {"_id": 2, "sku": "b", "at": {"$date": "2024-01-02T00:00:00Z"}}]})");
    RunRelaxed(s, "shop", R"({"createIndexes": "orders", "indexes": [
        {"key": {"sku": 1}, "name": "sku_1", "unique": true},
        {"key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 3600}]})");
    RunRelaxed(s, "shop", R"({"create": "events", "clusteredIndex": {"key": {"_id": 1}, "unique": true}})");
    RunRelaxed(s, "shop", R"({"create": "log", "capped": true, "size": 4096, "max": 10})");
    RunRelaxed(s, "shop", R"({"create": "names", "collation": {"locale": "fr", "strength": 2}})");
    RunRelaxed(s, "shop", R"({"create": "big", "viewOn": "orders", "pipeline": [{"$match": {"sku": "a"}}]})");
    RunRelaxed(s, "crm", R"({"create": "people"})");
    RunRelaxed(s, "crm", R"({"insert": "people", "documents": [{"_id": "x"}]})");
  }

  // New clusters and a new record, except for the first case of a test, which has the fixture's.
  void Restart(bool& fresh) {
    if (!fresh) {
      TearDown();
      StartClusters();
      record = std::make_unique<FakeRecord>(destination, retryer, source);
      UseRecord(*record);
    }
    fresh = false;
  }

  labelederror::LabeledError Initialize(FakeRecord& r, const opcontext::C& ctx) {
    return prep::init_phase::InitializeCollectionsAndIndexes(r, ctx);
  }

  static std::shared_ptr<state::globalstate::GlobalState> Persisted(const opcontext::C& ctx,
                                                             const access::handles::DestinationClient& dst,
                                                             const retry::Retryer& r) {
    auto [gs, err] = state::globalstate::GetPersistedGlobalState(ctx, dst, r);
    EXPECT_FALSE(err) << (err ? err.Error() : "");
    return gs;
  }

  // Name → (type, options as relaxed Extended JSON) of a destination database.
  std::map<std::string, std::pair<std::string, std::string>> Specs(const std::string& db) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto raw = clusters->destination->RawClient().value();
    auto specs = raw->Database(db).ListCollectionSpecifications(base::Context::Background(), bp::D{});
    EXPECT_TRUE(specs.ok());
    if (!specs.ok()) return out;
    for (const auto& s : *specs) out[s.Name] = {s.Type, s.Options.String()};
    return out;
  }

  // Every user collection of the destination whose name starts with the temporary prefix.
  std::vector<std::string> TemporaryLeft() {
    std::vector<std::string> out;
    for (const std::string& db : DatabaseNames(*clusters->destination)) {
      for (const std::string& c : CollectionNames(*clusters->destination, db))
        if (c.find("kelvane.tmp.") != std::string::npos) out.push_back(db + "." + c);
    }
    return out;
  }
};

TEST_F(InitPhaseTest, EveryCollectionKindCreatedWithIndexesStatisticsAndUUIDEntries) {
  SeedSource();
  SetStartTime(*record);
  lc.Mark();
  labelederror::LabeledError err = Initialize(*record, Fast());
  ASSERT_FALSE(err) << err.Error();

  // Collections and the view under their own names, nothing left under a temporary name.
  auto shop = Specs("shop");
  EXPECT_EQ(CollectionNames(*clusters->destination, "shop"),
            (std::vector<std::string>{"big", "events", "log", "names", "orders"}));
  EXPECT_THAT(CollectionNames(*clusters->destination, "crm"), ElementsAre("people"));
  EXPECT_THAT(TemporaryLeft(), IsEmpty());
  EXPECT_EQ(shop["big"].first, "view");
  EXPECT_THAT(shop["big"].second, HasSubstr(R"("viewOn": "orders")"));
  EXPECT_THAT(shop["events"].second, HasSubstr("clusteredIndex"));
  EXPECT_THAT(shop["names"].second, HasSubstr(R"("locale": "fr")"));
  // A capped collection keeps no document limit until commit.
  EXPECT_THAT(shop["log"].second, HasSubstr(R"("capped": true)"));
  EXPECT_THAT(shop["log"].second, ::testing::Not(HasSubstr(R"("max")")));
  // The documents are the copy's: none yet.
  EXPECT_THAT(Stored(*clusters->destination, "shop", "orders"), IsEmpty());

  // Indexes without their constraints, the source's options kept for the commit.
  auto idx = Indexes(*clusters->destination, "shop", "orders");
  ASSERT_EQ(idx.count("sku_1"), 1u);
  ASSERT_EQ(idx.count("at_1"), 1u);
  EXPECT_THAT(idx["sku_1"], ::testing::Not(HasSubstr("unique")));
  EXPECT_THAT(idx["at_1"], HasSubstr(std::to_string(prep::indexes::kPlaceholderExpireAfterSeconds)));
  auto corrections = Stored(*clusters->destination, std::string(kMetaDB), "indexCorrection");
  ASSERT_EQ(corrections.size(), 2u);
  EXPECT_THAT(corrections[0] + corrections[1], HasSubstr(R"("collModOptions":{"expireAfterSeconds":3600})"));
  EXPECT_THAT(corrections[0] + corrections[1], HasSubstr(R"("collModOptions":{"unique":true})"));

  // One UUID map entry per collection, none for the view.
  const auto srcOrders = UUIDOf(*clusters->source, "shop", "orders");
  const auto srcLog = UUIDOf(*clusters->source, "shop", "log");
  const auto srcNames = UUIDOf(*clusters->source, "shop", "names");
  EXPECT_EQ(record->UUIDMap().NumEntries(), 5u);
  auto orders = record->UUIDMap().GetCachedEntry(Fast(), srcOrders);
  ASSERT_NE(orders, nullptr);
  EXPECT_EQ(orders->DstUUID, UUIDOf(*clusters->destination, "shop", "orders"));
  EXPECT_EQ(orders->SrcDBName, "shop");
  EXPECT_EQ(orders->DstDBName, "shop");
  EXPECT_EQ(orders->DstCollName, "orders");
  EXPECT_TRUE(orders->ShouldKeepDummyShardKeyIndex);
  EXPECT_EQ(orders->CappedSpec, nullptr);
  EXPECT_TRUE(orders->Collation.empty());
  auto log = record->UUIDMap().GetCachedEntry(Fast(), srcLog);
  ASSERT_NE(log, nullptr);
  ASSERT_NE(log->CappedSpec, nullptr);
  EXPECT_EQ(*log->CappedSpec, (state::globalstate::CappedSpec{4096, 10}));
  auto names = record->UUIDMap().GetCachedEntry(Fast(), srcNames);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(JSON(names->Collation).find(R"("locale":"fr")") != std::string::npos ||
                JSON(names->Collation).find(R"("locale": "fr")") != std::string::npos,
            true)
      << JSON(names->Collation);

  // The replay's collections: last-write states per source database, a translation collection per collated one.
  auto meta = CollectionNames(*clusters->destination, std::string(kMetaDB));
  std::set<std::string> metaSet(meta.begin(), meta.end());
  EXPECT_EQ(metaSet.count("lastWriteStates.shop"), 1u);
  EXPECT_EQ(metaSet.count("lastWriteStates.crm"), 1u);
  EXPECT_EQ(metaSet.count("collation.shop." + srcNames.String()), 1u);
  EXPECT_EQ(metaSet.count("docConflict"), 0u);

  // Statistics: cleared, the start time as last applied, the size check over every catalog entry, then one record
  // per collection in listing order.
  ASSERT_GE(record->calls.size(), 3u);
  EXPECT_EQ(record->calls[0], "clear statistics");
  EXPECT_EQ(record->calls[1], "last applied coordinator");
  EXPECT_EQ(record->calls[2], "filter size check over 6");
  EXPECT_EQ(record->calls.size(), 3u + 5u);
  EXPECT_EQ(record->collectionStats.size(), 5u);
  for (const auto& s : record->collectionStats) EXPECT_EQ(s.KelvaneID, "coordinator");
  std::optional<bp::Timestamp> start;
  record->SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) { start = gs->ChangeStreamStartAtTs; });
  EXPECT_EQ(record->lastAppliedTs, start);

  // What the run created is recorded in the stored global state.
  auto gs = Persisted(Fast(), destination, retryer);
  ASSERT_NE(gs, nullptr);
  EXPECT_TRUE(gs->InitializationNamespaces.Contains("shop", "kelvane.tmp." + srcOrders.String()));
  EXPECT_TRUE(gs->InitializationNamespaces.Contains("shop", "big"));
  EXPECT_EQ(gs->InitializationNamespaces.NumCollections(), 6);
  EXPECT_EQ(gs->InitializationDstUUIDs["shop"]["orders"], orders->DstUUID);
  EXPECT_EQ(gs->InitializationDstUUIDs["crm"].size(), 1u);
  EXPECT_EQ(gs->InitializationDstUUIDs["shop"].size(), 4u);

  // Three indexes of orders and the _id index of each other collection.
  auto summary = lc.LinesWithMessage("Created 5 destination collections with 7 total indexes; logging them below.");
  EXPECT_EQ(summary.size(), 1u);
  int ordersLines = 0;
  for (int i = 1; i <= 5; ++i) {
    auto perNs = lc.LinesWithMessage("Namespace " + std::to_string(i) + " / 5.");
    ASSERT_EQ(perNs.size(), 1u);
    if (perNs[0].value("namespace", "") != "shop.orders") continue;
    ++ordersLines;
    EXPECT_EQ(perNs[0].value("numIndexes", 0), 3);
    EXPECT_EQ(perNs[0]["indexes"].size(), 3u);
  }
  EXPECT_EQ(ordersLines, 1);
}

TEST_F(InitPhaseTest, EmptySourceCreatesNothingAndReportsZero) {
  SetStartTime(*record);
  lc.Mark();
  labelederror::LabeledError err = Initialize(*record, Fast());
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(record->UUIDMap().NumEntries(), 0u);
  EXPECT_EQ(lc.LinesWithMessage("Created 0 destination collections with 0 total indexes.").size(), 1u);
  EXPECT_EQ(record->calls.back(), "filter size check over 0");
}

TEST_F(InitPhaseTest, BuildIndexesNeverCreatesOnlyCollections) {
  SeedSource();
  SetStartTime(*record);
  record->WithGlobalState([](state::globalstate::GlobalState& gs) { gs.BuildIndexes = "never"; });
  lc.Mark();
  labelederror::LabeledError err = Initialize(*record, Fast());
  ASSERT_FALSE(err) << err.Error();
  auto idx = Indexes(*clusters->destination, "shop", "orders");
  EXPECT_EQ(idx.count("sku_1"), 0u);
  EXPECT_EQ(idx.count("at_1"), 0u);
  EXPECT_THAT(Stored(*clusters->destination, std::string(kMetaDB), "indexCorrection"), IsEmpty());
  EXPECT_EQ(record->UUIDMap().NumEntries(), 5u);
  EXPECT_EQ(lc.LinesWithMessage("Created 0 destination collections with 0 total indexes.").size(), 1u);
}

TEST_F(InitPhaseTest, OlderSourceGetsConflictCollectionAndDummyCollationIndex) {
  SeedSource();
  SetStartTime(*record);
  labelederror::LabeledError err = Initialize(*record, Fast("", {GVF::UseOlderVersionCRUDApplier}));
  ASSERT_FALSE(err) << err.Error();
  auto meta = CollectionNames(*clusters->destination, std::string(kMetaDB));
  std::set<std::string> metaSet(meta.begin(), meta.end());
  EXPECT_EQ(metaSet.count("docConflict"), 1u);
  EXPECT_EQ(metaSet.count("lastWriteStates.shop"), 0u);
  for (const std::string& c : meta) EXPECT_EQ(c.rfind("collation.", 0), std::string::npos) << c;
  EXPECT_EQ(Indexes(*clusters->destination, "shop", "names").count("_kelvane_older_versions_dummy_collation_index"),
            1u);
}

TEST_F(InitPhaseTest, RemappedDatabaseLandsUnderItsNewName) {
  SeedSource();
  SetStartTime(*record);
  record->WithGlobalState(
      [](state::globalstate::GlobalState& gs) { gs.NamespaceRemap = state::namespaces::Remap(std::map<std::string, std::string>{{"crm", "sales"}}); });
  labelederror::LabeledError err = Initialize(*record, Fast());
  ASSERT_FALSE(err) << err.Error();
  EXPECT_THAT(CollectionNames(*clusters->destination, "sales"), ElementsAre("people"));
  EXPECT_THAT(CollectionNames(*clusters->destination, "crm"), IsEmpty());
  auto people = record->UUIDMap().GetCachedEntry(Fast(), UUIDOf(*clusters->source, "crm", "people"));
  ASSERT_NE(people, nullptr);
  EXPECT_EQ(people->SrcDBName, "crm");
  EXPECT_EQ(people->DstDBName, "sales");
  EXPECT_EQ(people->DstUUID, UUIDOf(*clusters->destination, "sales", "people"));
}

TEST_F(InitPhaseTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(FakeRecord&)> arrange;
    std::string message;               // a part of the error's text
    bool anyUserCollectionCreated;  // whether the refusal comes after creation started
  };
  const std::vector<Case> cases = {
      {"a source namespace already on the destination",
       [this](FakeRecord&) { RunJSON(*clusters->destination, "shop", R"({"create": "orders"})"); },
       "namespace conflict", false},
      {"two source databases remapped onto one destination namespace",
       [this](FakeRecord& r) {
         RunRelaxed(*clusters->source, "crm", R"({"create": "orders"})");
         r.WithGlobalState(
             [](state::globalstate::GlobalState& gs) { gs.NamespaceRemap = state::namespaces::Remap(std::map<std::string, std::string>{{"crm", "shop"}}); });
       },
       "conflict(s) due to namespace remaps", false},
      {"a collated collection under a string document filter",
       [](FakeRecord& r) {
         r.WithGlobalState([](state::globalstate::GlobalState& gs) {
           gs.DocumentFilter = quarnlib::option::Some(
               state::globalstate::DocumentFilter{bp::D{{"k", bp::D{{"$in", bp::A{"a"}}}}}, {quarn::bson::bsontype::Type::String}});
         });
       },
       "only simple-collated collection is supported", false},
      {"a collated collection of a sharded source",
       [](FakeRecord& r) { r.nodeType = "sharded"; }, "shop.names", true},
      {"a sharding entry for a collection the source does not have",
       [](FakeRecord& r) {
         r.WithGlobalState([](state::globalstate::GlobalState& gs) {
           auto sd = std::make_shared<state::globalstate::ShardingData>();
           sd->ShardingEntries["shop"]["gone"] = state::globalstate::ShardCollectionEntry{bp::D{{"k", 1}}};
           gs.ShardingData = sd;
         });
       },
       "found unused entries ([shop.gone]) in \"sharding\"", true},
  };
  bool fresh = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart(fresh);
    SeedSource();
    c.arrange(*record);
    SetStartTime(*record);
    labelederror::LabeledError err = Initialize(*record, Fast());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Error(), HasSubstr(c.message));
    EXPECT_EQ(!CollectionNames(*clusters->destination, "crm").empty(), c.anyUserCollectionCreated);
  }
}

// A run stopped by a failing command leaves its record on the destination; the next run (a new process: an
// empty UUID map, the stored global state) undoes what the first created and creates everything once.
TEST_F(InitPhaseTest, InterruptedRunIsUndoneByTheNext) {
  struct Case {
    std::string command;  // fails once, without retry
    size_t minDstUUIDsRecorded;  // collections whose temporary form existed when the run stopped
    bool exact;
  };
  const std::vector<Case> cases = {
      // The first create is the first database's last-write-states collection: nothing of the user's yet.
      {"create", 0, true},
      // The first collection exists under its temporary name only.
      {"renameCollection", 1, true},
      {"createIndexes", 1, false},
  };
  bool fresh = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Restart(fresh);
    SeedSource();
    SetStartTime(*record);
    ASSERT_TRUE(clusters->destination->FailCommand({c.command}, Doc(R"({"errorCode": {"$numberInt": "2"}})"), 1).ok());
    labelederror::LabeledError first = Initialize(*record, Fast());
    ASSERT_TRUE(first) << "the failing command did not stop the run";
    auto stored = Persisted(Fast(), destination, retryer);
    ASSERT_NE(stored, nullptr);
    // Every namespace is recorded before the first is created.
    EXPECT_EQ(stored->InitializationNamespaces.NumCollections(), 6);
    size_t recorded = 0;
    for (const auto& [db, colls] : stored->InitializationDstUUIDs) recorded += colls.size();
    if (c.exact) {
      EXPECT_EQ(recorded, c.minDstUUIDsRecorded);
    } else {
      EXPECT_GE(recorded, c.minDstUUIDsRecorded);
    }

    FakeRecord next(destination, retryer, source);
    UseRecord(next);
    next.WithGlobalState([&](state::globalstate::GlobalState& gs) { gs.AssignGlobalState(*stored); });
    labelederror::LabeledError err = Initialize(next, Fast());
    ASSERT_FALSE(err) << err.Error();
    EXPECT_THAT(TemporaryLeft(), IsEmpty());
    EXPECT_EQ(CollectionNames(*clusters->destination, "shop"),
              (std::vector<std::string>{"big", "events", "log", "names", "orders"}));
    EXPECT_EQ(next.UUIDMap().NumEntries(), 5u);
    auto orders = next.UUIDMap().GetCachedEntry(Fast(), UUIDOf(*clusters->source, "shop", "orders"));
    ASSERT_NE(orders, nullptr);
    EXPECT_EQ(orders->DstUUID, UUIDOf(*clusters->destination, "shop", "orders"));
  }
}

}  // namespace
}  // namespace kelvane::prep::testing
