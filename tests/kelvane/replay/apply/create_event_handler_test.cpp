// The create event handler against a quarnsim destination: a collection made under its temporary name and
// recorded in the UUID map under its final name, entries that exist already, the convertToCapped refusal, the
// race of several handlers, a second temporary collection that lost the entry, the DatabaseDifferCase replies,
// a temporary collection that cannot be found, and views.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "base/fake_clock.h"
#include "kelvane/access/collections/names.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/replay/apply/create_event_handler.h"
#include "kelvane/replay/apply/errors.h"
#include "tests/kelvane/replay/crud_fixture.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

using bp::A;
using bp::D;

std::string cehUUIDJSON(const quarnlib::uuid::UUID& u) {
  return R"({"$binary": {"base64": ")" +
         base::Base64Encode(std::string_view(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size())) +
         R"(", "subType": "04"}})";
}

// A create event of db.<coll> with the given options; with a UUID unless it is a view.
event::ParsedEvent cehCreateEvent(const std::string& coll, const std::string& optionsJSON,
                                      const std::optional<quarnlib::uuid::UUID>& uuid) {
  std::string json = R"({"_id": {"_data": "01"}, "operationType": "create",
                         "clusterTime": {"$timestamp": {"t": 100, "i": 1}}, )";
  if (uuid) json += R"("collectionUUID": )" + cehUUIDJSON(*uuid) + ", ";
  json += R"("ns": {"db": "db", "coll": ")" + coll + R"("}, "operationDescription": )" + optionsJSON + "}";
  auto parsed = event::ParseEvent(Ev(json));
  EXPECT_TRUE(parsed.ok()) << json;
  return std::move(parsed).value();
}

// The handler's suites run the retry loops on a clock whose sleeps pass at once.
class CreateEventHandlerTest : public CrudTest {
 protected:
  void SetUp() override {
    clock.SetAutoAdvance(true);
    lc.root = base::Context::Background(clock);
    CrudTest::SetUp();
  }

  std::unique_ptr<apply::CreateEventHandler> handler(bool forDDL, std::shared_ptr<state::globalstate::GlobalUUIDMap> m = nullptr,
                                                   std::function<void()> beforeCreate = nullptr) {
    // A time limit that the retries of these tests, on the clock whose sleeps pass at once, do not reach.
    auto h = std::make_unique<apply::CreateEventHandler>(retry::Retryer::New(std::chrono::minutes(10)), destination,
                                                        m ? m : uuidMap,
                                                        forDDL ? "Change Event Applier (DDL)" : "Change Event Applier 3 (CRUD)",
                                                        forDDL, std::move(beforeCreate));
    return h;
  }
  std::string tempName(const quarnlib::uuid::UUID& u) { return access::collections::GetCollTempName(lc.Make().GetMigrationName(), u); }
  std::vector<std::string> dstCollections() {
    auto names = rawDst()->Database("db").ListCollectionNames(bg, D{});
    EXPECT_TRUE(names.ok());
    std::vector<std::string> out = names.ok() ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  // The persisted uuidMap documents of the source UUID.
  size_t persistedEntries(const quarnlib::uuid::UUID& u) {
    auto [got, err] = uuidMap->GetPersistedEntry(lc.Make(), destination, u);
    EXPECT_FALSE(err) << err.Error();
    return got ? 1 : 0;
  }

  base::FakeClock clock;
  RecordingApplier applier{"Change Event Applier 3 (CRUD)"};
};

TEST_F(CreateEventHandlerTest, ANewCollectionIsMadeUnderItsTemporaryNameAndRecordedUnderItsFinalName) {
  struct Row {
    std::string name;
    std::string options;
    D wantCollation;
    bool capped;
  };
  const std::vector<Row> rows{
      {"plain", "{}", {}, false},
      {"collated", R"({"collation": {"locale": "en", "strength": 2}})", D{{"locale", "en"}, {"strength", int32_t{2}}},
       false},
      {"capped", R"({"capped": true, "size": 4096, "max": 10})", {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto src = quarnlib::uuid::New();
    const auto ev = cehCreateEvent(row.name, row.options, src);
    lc.Mark();
    auto [dstUUID, err] = handler(false)->ApplyCreateCollectionEvent(lc.Make(), applier, destination.Database("db"), ev);
    ASSERT_FALSE(err) << err.Error();
    const std::string temp = tempName(src);
    EXPECT_EQ(temp, "kelvane.tmp." + src.String());
    auto names = dstCollections();
    EXPECT_TRUE(std::count(names.begin(), names.end(), temp) == 1) << temp;
    EXPECT_TRUE(std::count(names.begin(), names.end(), row.name) == 0);
    EXPECT_EQ(dstUUID, uuidOf(*rawDst(), "db", temp));

    for (bool persisted : {false, true}) {
      SCOPED_TRACE(persisted ? "persisted entry" : "cached entry");
      std::shared_ptr<const state::globalstate::UUIDEntry> e;
      if (persisted) {
        e = uuidMap->GetPersistedEntry(lc.Make(), destination, src).first;
      } else {
        e = uuidMap->GetCachedEntry(lc.Make(), src);
      }
      ASSERT_TRUE(e);
      EXPECT_EQ(e->SrcUUID, src);
      EXPECT_EQ(e->DstUUID, dstUUID);
      EXPECT_EQ(e->SrcCollName, row.name);
      // Until the create event's applier moves it into place, the collection is where the entry says.
      EXPECT_EQ(e->DstCollName, temp);
      EXPECT_EQ(e->SrcDBName, "db");
      EXPECT_EQ(e->DstDBName, "db");
      EXPECT_TRUE(e->ShouldKeepDummyShardKeyIndex);
      EXPECT_EQ(e->Collation, row.wantCollation);
      EXPECT_EQ(e->CappedSpec != nullptr, row.capped);
      if (row.capped && e->CappedSpec) {
        EXPECT_EQ(e->CappedSpec->Size, int64_t{4096});
        EXPECT_EQ(e->CappedSpec->Max, int64_t{10});
      }
    }
    auto lines = lc.LinesWithMessage("Temporary collection created on the destination.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("dstCollTempName", ""), temp);
    EXPECT_EQ(lines[0].value("dstCollEventualName", ""), row.name);
    EXPECT_EQ(lines[0].value("applierName", ""), "Change Event Applier 3 (CRUD)");
  }
}

TEST_F(CreateEventHandlerTest, AnExistingEntryIsAdoptedWithoutACommand) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "in the cache" : "only persisted, as after a restart");
    const auto src = quarnlib::uuid::New();
    state::globalstate::UUIDEntry e;
    e.SrcUUID = src;
    e.DstUUID = quarnlib::uuid::New();
    e.SrcDBName = e.DstDBName = "db";
    e.SrcCollName = "orders";
    e.DstCollName = "orders_renamed";
    if (cached) {
      uuidMap->InsertCachedEntry(lc.Make(), e);
    } else {
      auto [inserted, err] = uuidMap->InsertPersistedEntry(lc.Make(), destination, e);
      ASSERT_FALSE(err) << err.Error();
      ASSERT_TRUE(inserted);
      ASSERT_FALSE(uuidMap->GetCachedEntry(lc.Make(), src));
    }
    clusters->destination->ClearReceived();
    lc.Mark();
    auto [dstUUID, err] =
        handler(false)->ApplyCreateCollectionEvent(lc.Make(), applier, destination.Database("db"), cehCreateEvent("orders", "{}", src));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(dstUUID, e.DstUUID);
    EXPECT_TRUE(clusters->destination->Received("create").empty());
    auto lines = lc.LinesWithMessage("Destination collection already existed.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("cachedDestinationCollectionName", ""), "orders_renamed");
    auto now = uuidMap->GetCachedEntry(lc.Make(), src);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->DstUUID, e.DstUUID);
  }
}

TEST_F(CreateEventHandlerTest, TheServersConvertToCappedCollectionIsRefused) {
  const auto src = quarnlib::uuid::New();
  clusters->destination->ClearReceived();
  auto [dstUUID, err] = handler(true)->ApplyCreateCollectionEvent(
      lc.Make(), applier, destination.Database("db"), cehCreateEvent("tmp1a2b.convertToCapped.orders", "{}", src));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::As<apply::ConvertToCappedUnsupportedError>(err) != nullptr) << err.Error();
  EXPECT_TRUE(err.Labels().empty());
  EXPECT_TRUE(clusters->destination->Received("create").empty());
  EXPECT_FALSE(uuidMap->GetCachedEntry(lc.Make(), src));
  EXPECT_EQ(persistedEntries(src), 0u);
  // Only the server's own temporary name is refused: a user collection may carry the words.
  auto [uuid2, err2] = handler(true)->ApplyCreateCollectionEvent(
      lc.Make(), applier, destination.Database("db"), cehCreateEvent("orders.convertToCapped.x", "{}", src));
  EXPECT_FALSE(err2) << err2.Error();
}

TEST_F(CreateEventHandlerTest, HandlersRacingForOneCollectionAllAdoptOneDestinationCollection) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto src = quarnlib::uuid::New();
    const auto ev = cehCreateEvent("race" + std::to_string(round), "{}", src);
    constexpr int kHandlers = 4;
    std::vector<quarnlib::uuid::UUID> got(kHandlers);
    std::vector<std::string> errs(kHandlers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kHandlers; ++i) {
      // Each handler with a map of its own, so that none can take another's entry from a shared cache and every
      // one of them goes through the persisted entry.
      threads.emplace_back([&, i] {
        auto own = std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(30)));
        auto h = handler(i == 0, own);
        auto [u, err] = h->ApplyCreateCollectionEvent(lc.Make(), applier, destination.Database("db"), ev);
        got[static_cast<size_t>(i)] = u;
        if (err) errs[static_cast<size_t>(i)] = err.Error();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errs) EXPECT_EQ(e, "");
    const auto want = uuidOf(*rawDst(), "db", tempName(src));
    for (const auto& u : got) EXPECT_EQ(u, want);
    auto persisted = uuidMap->GetPersistedEntry(lc.Make(), destination, src).first;
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->DstUUID, want);
  }
}

// A CRUD handler finds no entry; before its create, the definition applier creates and records the collection.
// When that applier has renamed its collection meanwhile, the CRUD handler's create makes a second collection
// under the freed temporary name and loses the entry to the first: the second is dropped, by its UUID, and the
// renamed one is left as it was. When the collection is still under its temporary name but its entry has
// changed since (a dummy shard-key index tracked), the CRUD handler loses the entry for the very collection the
// entry names, which stays.
TEST_F(CreateEventHandlerTest, ACollectionThatLostTheEntryToAnotherIsDroppedAndTheEntrysOneKept) {
  for (bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed before the CRUD handler's create"
                         : "entry changed, still under its temporary name");
    ASSERT_TRUE(rawDst()->Database("db").Drop(bg).ok());
    const std::string coll = renamed ? "late" : "early";
    const auto src = quarnlib::uuid::New();
    const auto ev = cehCreateEvent(coll, R"({"capped": true, "size": 4096})", src);
    const std::string temp = tempName(src);
    const std::string recordedName = renamed ? coll : temp;
    quarnlib::uuid::UUID recorded;
    int passes = 0;
    auto crud = handler(false, nullptr, [&] {
      if (passes++ > 0) return;
      // The definition applier, with a map of its own: it creates and records the collection, then may move it
      // to its final name and write to it.
      auto own = std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(30)));
      auto [u, err] =
          handler(true, own)->ApplyCreateCollectionEvent(lc.Make(), applier, destination.Database("db"), ev);
      ASSERT_FALSE(err) << err.Error();
      recorded = u;
      if (!renamed) {
        ASSERT_FALSE(own->TrackDummyShardKeyIndex(lc.Make(), destination, src));
        return;
      }
      const D rename{{"renameCollection", "db." + temp}, {"to", "db." + coll}};
      ASSERT_TRUE(rawDst()->Database("admin").RunCommand(bg, rename).Err() == nullptr);
      const D insert{{"insert", coll}, {"documents", A{D{{"_id", 1}}}}};
      ASSERT_TRUE(rawDst()->Database("db").RunCommand(bg, insert).Err() == nullptr);
    });
    clusters->destination->ClearReceived();
    auto [dstUUID, err] = crud->ApplyCreateCollectionEvent(lc.Make(), applier, destination.Database("db"), ev);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(dstUUID, recorded);
    auto e = uuidMap->GetCachedEntry(lc.Make(), src);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->DstUUID, recorded);

    // Only the recorded collection is left, with its UUID, options and documents.
    EXPECT_EQ(dstCollections(), std::vector<std::string>{recordedName});
    EXPECT_EQ(uuidOf(*rawDst(), "db", recordedName), recorded);
    auto cur =
        rawDst()->Database("db").RunCommand(bg, D{{"listCollections", 1}, {"filter", D{{"name", recordedName}}}});
    auto [raw, rerr] = cur.Raw();
    ASSERT_TRUE(rerr == nullptr);
    EXPECT_TRUE(raw.Lookup("cursor", "firstBatch", "0", "options", "capped").BooleanOK().value_or(false));
    auto count = rawDst()->Database("db").RunCommand(bg, D{{"count", recordedName}});
    auto [craw, cerr] = count.Raw();
    ASSERT_TRUE(cerr == nullptr);
    EXPECT_EQ(craw.Lookup("n").AsInt64OK().value_or(-1), renamed ? 1 : 0);

    // The one drop names the second collection's UUID, so it could never have taken another collection.
    auto drops = clusters->destination->Received("drop");
    ASSERT_EQ(drops.size(), renamed ? 1u : 0u);
    if (renamed) {
      quarn::bson::Raw body(std::vector<uint8_t>(drops[0].body.begin(), drops[0].body.end()));
      EXPECT_EQ(body.Lookup("drop").StringValueOK().value_or(""), temp);
      quarnlib::uuid::UUID dropped;
      ASSERT_TRUE(body.Lookup("collectionUUID").Unmarshal(dropped).ok()) << body.String();
      EXPECT_NE(dropped, recorded);
    }
  }
}

TEST_F(CreateEventHandlerTest, DatabaseDifferCaseRepliesAreRetriedAndTheDefinitionHandlerGivesUpOnTheFifth) {
  struct Row {
    std::string name;
    bool forDDL;
    int replies;
    bool wantErr;
  };
  const std::vector<Row> rows{
      {"definition handler, four replies", true, 4, false},
      {"definition handler, five replies", true, 5, true},
      {"CRUD handler does not count them", false, 6, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto src = quarnlib::uuid::New();
    ASSERT_TRUE(clusters->destination->FailCommand({"create"}, D{{"errorCode", 13297}}, row.replies).ok());
    auto [dstUUID, err] =
        handler(row.forDDL)->ApplyCreateCollectionEvent(lc.Make(), applier, destination.Database("db"), cehCreateEvent("dc", "{}", src));
    clusters->destination->ClearFailPoints();
    if (!row.wantErr) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(dstUUID, uuidOf(*rawDst(), "db", tempName(src)));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find("DDL Applier encountered too many DatabaseDifferCase responses from the destination "
                               "cluster (5); this is likely due to a server caching bug"),
              std::string::npos)
        << err.Error();
    EXPECT_NE(err.Error().find("failed to create destination collection with temporary name"), std::string::npos);
    auto labels = err.Labels();
    EXPECT_TRUE(std::count(labels.begin(), labels.end(), labelederror::NonTransientError) == 1);
    EXPECT_TRUE(std::count(labels.begin(), labels.end(), labelederror::ServerError) == 1);
    EXPECT_FALSE(uuidMap->GetCachedEntry(lc.Make(), src));
  }
}

TEST_F(CreateEventHandlerTest, ATemporaryCollectionThatCannotBeFoundIsLookedForAgain) {
  // A create answered with NamespaceExists that made nothing leaves no temporary collection to read the UUID of;
  // a read answered with CollectionUUIDMismatch means it has been renamed meanwhile.
  struct Row {
    std::string name;
    bool forDDL;
    std::string failCommand;
    int code;
    int times;
    std::string wantErr;
    std::string wantLog;
    size_t wantLogs;
  };
  const std::string ddlMiss =
      "DDL applier could not find the temporary collection on the destination. This may have been due to an "
      "election on the destination. Trying one more time after 10s.";
  const std::string crudMiss =
      "CRUD applier could not find the temporary collection on the destination. This is likely because the DDL "
      "applier renamed the collection to its actual name. Re-applying the create event.";
  const std::vector<Row> rows{
      {"definition handler finds it on its second try", true, "create", 48, 1, "", ddlMiss, 1},
      {"definition handler misses twice", true, "create", 48, 2,
       "DDL applier could not find the temporary collection on the destination; this may have been due to multiple "
       "elections on the destination; please bootup kelvane again",
       ddlMiss, 1},
      {"CRUD handler tries again as often as needed", false, "create", 48, 3, "", crudMiss, 3},
      {"renamed while its UUID was read", false, "aggregate", 361, 1, "",
       "The server indicated that the given collection name and UUID don't match when looking up the UUID for a "
       "temporary collection on the destination. This means that the collection on the destination has been "
       "renamed to its non-temporary name.",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto src = quarnlib::uuid::New();
    ASSERT_TRUE(clusters->destination->FailCommand({row.failCommand}, D{{"errorCode", row.code}}, row.times).ok());
    lc.Mark();
    auto [dstUUID, err] =
        handler(row.forDDL)->ApplyCreateCollectionEvent(lc.Make(), applier, destination.Database("db"), cehCreateEvent("miss", "{}", src));
    clusters->destination->ClearFailPoints();
    EXPECT_EQ(lc.LinesWithMessage(row.wantLog).size(), row.wantLogs);
    if (row.wantErr.empty()) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(dstUUID, uuidOf(*rawDst(), "db", tempName(src)));
      auto e = uuidMap->GetCachedEntry(lc.Make(), src);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->DstUUID, dstUUID);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Error().find(row.wantErr), std::string::npos) << err.Error();
      EXPECT_EQ(err.Collection(), tempName(src));
      EXPECT_FALSE(uuidMap->GetCachedEntry(lc.Make(), src));
      EXPECT_EQ(persistedEntries(src), 0u);
    }
  }
}

TEST_F(CreateEventHandlerTest, AViewIsCreatedAndAnExistingOneCountsAsDone) {
  const std::string options = R"({"viewOn": "base", "pipeline": [{"$match": {"x": 1}}]})";
  struct Row {
    std::string name;
    int failCode;  // 0: none
    std::string wantErr;
  };
  const std::vector<Row> rows{
      {"new view", 0, ""},
      {"the view exists already", 0, ""},
      {"option not supported on a view", 167, ""},
      {"namespace exists", 48, ""},
      {"bad value", 2, "failed to create destination view `v`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.failCode != 0) {
      ASSERT_TRUE(clusters->destination->FailCommand({"create"}, D{{"errorCode", row.failCode}}, 1).ok());
    }
    clusters->destination->ClearReceived();
    labelederror::LabeledError verr =
        handler(true)->ApplyCreateViewEvent(lc.Make(), destination.Database("db"), cehCreateEvent("v", options, std::nullopt));
    clusters->destination->ClearFailPoints();
    if (row.wantErr.empty()) {
      EXPECT_FALSE(verr) << verr.Error();
    } else {
      ASSERT_TRUE(verr);
      EXPECT_NE(verr.Error().find(row.wantErr), std::string::npos) << verr.Error();
    }
    // One create per view event: none of these replies is retried.
    EXPECT_EQ(clusters->destination->Received("create").size(), 1u);
  }
  auto cur = rawDst()->Database("db").RunCommand(bg, D{{"listCollections", 1}, {"filter", D{{"name", "v"}}}});
  auto [raw, err] = cur.Raw();
  ASSERT_TRUE(err == nullptr);
  EXPECT_EQ(raw.Lookup("cursor", "firstBatch", "0", "type").StringValueOK().value_or(""), "view");
  EXPECT_EQ(raw.Lookup("cursor", "firstBatch", "0", "options", "viewOn").StringValueOK().value_or(""), "base");
}

// Create events come from the server: one without the namespace or (for a collection) the UUID, or a view's
// with a UUID, gets an error naming what is wrong, and nothing is created or recorded. The CRUD applier's
// create, which makes per-database metadata first, checks the namespace before that.
TEST_F(CreateEventHandlerTest, MalformedCreateEventsGetAnErrorAndCreateNothing) {
  const auto src = quarnlib::uuid::New();
  const std::string uuid = R"("collectionUUID": )" + cehUUIDJSON(src) + ", ";
  const std::string head = R"({"_id": {"_data": "01"}, "operationType": "create", "clusterTime": {"$timestamp": {"t": 100, "i": 1}}, )";
  struct Row {
    std::string name;
    std::string rest;
    bool view;
    std::string want;
  };
  const std::vector<Row> rows{
      {"collection without ns", uuid + R"("operationDescription": {}})", false, "received a `create` event without ns,"},
      {"collection without a name", uuid + R"("ns": {"db": "db"}, "operationDescription": {}})", false,
       "received a `create` event without ns.coll,"},
      {"collection without a UUID", R"("ns": {"db": "db", "coll": "c"}, "operationDescription": {}})", false,
       "received a `create` event without collectionUUID,"},
      {"view without ns", R"("operationDescription": {"viewOn": "c", "pipeline": []}})", true,
       "received a `create` event without ns,"},
      {"view with a UUID", uuid + R"("ns": {"db": "db", "coll": "v"}, "operationDescription": {"viewOn": "c"}})", true,
       "a valid view cannot be created from a change event with a non-nil collection UUID"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = event::ParseEvent(Ev(head + row.rest));
    ASSERT_TRUE(parsed.ok());
    clusters->destination->ClearReceived();
    labelederror::LabeledError err;
    if (row.view) {
      err = handler(true)->ApplyCreateViewEvent(lc.Make(), destination.Database("db"), *parsed);
    } else {
      err = handler(true)->ApplyCreateCollectionEvent(lc.Make(), applier, destination.Database("db"), *parsed).second;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(row.want), std::string::npos) << err.Error();
    EXPECT_TRUE(clusters->destination->Received("create").empty());
    EXPECT_EQ(persistedEntries(src), 0u);
  }
  // The CRUD applier's create without ns.
  auto crud = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions(3));
  clusters->destination->ClearReceived();
  auto err = crud->ApplyEvent(lc.Make(), Payload(Ev(head + rows[0].rest)));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("Change Event Applier 3 (CRUD) received a `create` event without ns,"), std::string::npos)
      << err.Error();
  EXPECT_TRUE(clusters->destination->Received("create").empty());
  EXPECT_TRUE(dstCollections().empty());
}

}  // namespace
}  // namespace kelvane::replay::testing
