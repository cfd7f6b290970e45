// The definition-event applier against two test servers: definition events streamed by the source, applied in
// order, leave the destination's collections and views as the source's; events of collections without an entry
// are skipped; database drops remove views (one by one when system.views may not be dropped); capped sizes go
// into the UUID map; index events raise indexCorrection counters only when indexes are built.
#include "kelvane/replay/apply/ddl_event_applier.h"

#include <gtest/gtest.h>

#include <map>

#include "kelvane/access/collections/names.h"
#include "kelvane/access/collections/options.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/replay/pipeline/payload.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

namespace bp = quarn::bson::primitive;
using bp::A;
using bp::D;

// Creates a collection under its temporary name (unless the map has it) and records its entry; creates views
// by name. Enough of the shared create handler for the definition applier's own steps.
class TempNameCreateHandler final : public apply::DDLCreateHandler {
 public:
  explicit TempNameCreateHandler(std::shared_ptr<state::globalstate::GlobalUUIDMap> map) : map_(std::move(map)) {}

  std::pair<quarnlib::uuid::UUID, labelederror::LabeledError> ApplyCreateCollectionEvent(
      const opcontext::C& ctx, const pipeline::ChangeEventApplier&, const access::handles::DestinationDatabase& dstDB,
      const event::ParsedEvent& ev) override {
    if (auto e = map_->GetCachedEntry(ctx, *ev.CollUUID)) return {e->DstUUID, nullptr};
    const std::string temp = access::collections::GetCollTempName("", *ev.CollUUID);
    auto [cmd, cerr] = access::collections::GetCreateCmdFromCollOpts(temp, ev.OpDesc);
    if (cerr) return {{}, cerr};
    if (auto err = dstDB.RunCommand(ctx, cmd).Err()) return {{}, err};
    auto [specs, lerr] = dstDB.ListCollectionSpecifications(ctx, D{{"name", temp}});
    if (lerr) return {{}, lerr};
    if (specs.size() != 1 || !specs[0].UUID) return {{}, labelederror::New("temporary collection not found")};
    auto dst = quarnlib::uuid::ParseBinary(*specs[0].UUID);
    state::globalstate::UUIDEntry entry;
    entry.SrcUUID = *ev.CollUUID;
    entry.DstUUID = *dst;
    entry.SrcDBName = std::string(ev.Ns->DB);
    entry.DstDBName = dstDB.Name();
    entry.SrcCollName = std::string(ev.Ns->Coll);
    entry.DstCollName = temp;
    auto [stored, perr] = map_->InsertPersistedEntry(ctx, dstDB.UnsafeClient().AsDestinationClient(), entry);
    (void)stored;
    if (perr) return {{}, perr};
    map_->InsertCachedEntry(ctx, entry);
    return {*dst, nullptr};
  }

  labelederror::LabeledError ApplyCreateViewEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                                  const event::ParsedEvent& ev) override {
    auto [cmd, cerr] = access::collections::GetCreateCmdFromCollOpts(ev.Ns->Coll, ev.OpDesc);
    if (cerr) return cerr;
    auto err = dstDB.RunCommand(ctx, cmd).Err();
    if (err && errors::IsNamespaceExistsError(err)) return nullptr;  // created before a restart
    return err;
  }

 private:
  std::shared_ptr<state::globalstate::GlobalUUIDMap> map_;
};

class DDLApplierOnServer : public access::testing::AccessTest {
 protected:
  void SetUp() override {
    StartClusters();
    idc = std::make_shared<prep::indexes::IndexCorrection>(destination, retry::Retryer::New(std::chrono::seconds(5)));
    ASSERT_FALSE(idc->CreateIndexCorrectionCollection(lc.Make(), destination));
  }

  std::shared_ptr<quarn::Client> src() { return clusters->source->RawClient().value(); }
  std::shared_ptr<quarn::Client> dst() { return clusters->destination->RawClient().value(); }

  std::unique_ptr<apply::DDLEventApplier> applier(bool buildIndexes = true) { return applierWith(uuidMap, buildIndexes); }
  // An applier over a map of its own, as another process of the migration has.
  std::unique_ptr<apply::DDLEventApplier> applierWith(std::shared_ptr<state::globalstate::GlobalUUIDMap> map,
                                                      bool buildIndexes = true) {
    apply::DDLEventApplierConfig cfg;
    cfg.srcClient = source;
    cfg.dstClient = destination;
    cfg.uuidMap = map;
    cfg.ceh = std::make_shared<TempNameCreateHandler>(map);
    cfg.idc = idc;
    cfg.shouldBuildIndexesDuringCEA = buildIndexes;
    cfg.retryer = retry::Retryer::New(std::chrono::seconds(5));
    cfg.srcTopologyCache = std::make_shared<access::cluster::NodeTypeCache>(source);
    return std::make_unique<apply::DDLEventApplier>(cfg);
  }

  // The definition events the writes make, in stream order, as the definition pipeline's reader would see them.
  std::vector<quarn::bson::Raw> definitionEvents(const std::function<void()>& writes) {
    quarn::options::ChangeStreamOptions opts;
    opts.SetShowExpandedEvents(true);
    opts.SetMaxAwaitTime(std::chrono::milliseconds(50));
    auto cs = src()->Watch(bg, A{}, {opts});
    EXPECT_TRUE(cs.ok());
    std::vector<quarn::bson::Raw> out;
    if (!cs.ok()) return out;
    auto stream = std::move(cs).value();
    writes();
    EXPECT_TRUE(src()->Database("zzend").Collection("x").InsertOne(bg, D{{"_id", ++sentinels}}).Err == nullptr);
    while (stream->Next(bg)) {
      quarn::bson::Raw ev(std::vector<uint8_t>(stream->Current.bytes().begin(), stream->Current.bytes().end()));
      auto op = event::GetOperationType(ev);
      auto ns = event::getStringValue(ev, {"ns", "db"});
      if (ns.ok() && *ns == "zzend") break;
      if (op.ok() && event::DDLApplierEvents().Contains(*op)) out.push_back(ev);
    }
    (void)stream->Close(bg);
    return out;
  }

  labelederror::LabeledError apply(apply::DDLEventApplier& a, const quarn::bson::Raw& ev) {
    auto parsed = event::ParseEvent(ev);
    EXPECT_TRUE(parsed.ok());
    return a.ApplyEvent(lc.Make(), pipeline::ApplyEvent{ev, parsed.ok() ? parsed->CollUUID : std::nullopt});
  }

  // Name → {type, options} of a database's collections and views.
  std::map<std::string, std::pair<std::string, std::string>> catalog(const std::shared_ptr<quarn::Client>& c,
                                                                      const std::string& db) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto specs = c->Database(db).ListCollectionSpecifications(bg, D{});
    EXPECT_TRUE(specs.ok());
    if (!specs.ok()) return out;
    for (const auto& s : *specs) {
      if (s.Name.rfind("system.", 0) == 0) continue;
      // The test's create handler passes the idIndex on; the comparison is about the options a user set.
      D opts;
      EXPECT_TRUE(quarn::bson::Unmarshal(s.Options.bytes(), opts).ok());
      D kept;
      for (auto& e : opts)
        if (e.Key != "idIndex") kept.push_back(e);
      out[s.Name] = {s.Type, quarn::bson::Raw(quarn::bson::Marshal(kept).value()).String()};
    }
    return out;
  }

  int64_t counterDocs() {
    auto n = dst()->Database(lc.Make().GetMetadataDBName()).Collection("indexCorrection").CountDocuments(bg, D{});
    return n.ok() ? *n : -1;
  }

  base::Context bg = base::Context::Background();
  int sentinels = 0;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap =
      std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(5)));
  std::shared_ptr<prep::indexes::IndexCorrection> idc;
};

TEST_F(DDLApplierOnServer, AWorkloadOfDefinitionEventsLeavesTheDestinationAsTheSource) {
  auto db = [&] { return src()->Database("app"); };
  auto run = [&](D cmd) { ASSERT_TRUE(db().RunCommand(bg, cmd).Err() == nullptr) << cmd.size(); };
  auto admin = [&](D cmd) { ASSERT_TRUE(src()->Database("admin").RunCommand(bg, cmd).Err() == nullptr); };
  const auto events = definitionEvents([&] {
    run(D{{"create", "c1"}, {"validator", D{{"a", D{{"$exists", true}}}}}});
    run(D{{"create", "c2"}});
    run(D{{"create", "c4"}});
    run(D{{"createIndexes", "c1"}, {"indexes", A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}}}}});
    run(D{{"collMod", "c1"}, {"validator", D{{"b", D{{"$exists", true}}}}}, {"validationLevel", "moderate"}});
    admin(D{{"renameCollection", "app.c2"}, {"to", "app.c3"}});
    admin(D{{"renameCollection", "app.c4"}, {"to", "app.c3"}, {"dropTarget", true}});
    run(D{{"create", "v"}, {"viewOn", "c1"}, {"pipeline", A{D{{"$match", D{{"a", 1}}}}}}});
    run(D{{"collMod", "v"}, {"viewOn", "c3"}, {"pipeline", A{D{{"$match", D{{"a", 2}}}}}}});
    run(D{{"create", "w"}, {"viewOn", "c1"}, {"pipeline", A{}}});
    ASSERT_TRUE(db().Collection("w").Drop(bg).ok());
    run(D{{"dropIndexes", "c1"}, {"index", "a_1"}});
  });
  ASSERT_GE(events.size(), 10u);
  auto a = applier();
  for (const auto& ev : events) {
    auto err = apply(*a, ev);
    ASSERT_FALSE(err) << ev.String() << ": " << err.Error();
  }
  EXPECT_EQ(catalog(dst(), "app"), catalog(src(), "app"));
  EXPECT_EQ(catalog(dst(), "app").size(), 3u);  // c1, c3, v
  // createIndexes and dropIndexes of a_1 count against one key.
  EXPECT_EQ(counterDocs(), 1);
  // The entry made under the temporary name records the name the create moved the collection to, in memory and
  // for the other processes.
  auto specs = src()->Database("app").ListCollectionSpecifications(bg, D{{"name", "c1"}});
  ASSERT_TRUE(specs.ok() && specs->size() == 1);
  const quarnlib::uuid::UUID c1 = quarnlib::uuid::ParseBinary(*specs->at(0).UUID).value();
  auto [stored, serr] = uuidMap->GetPersistedEntry(lc.Make(), destination, c1);
  ASSERT_FALSE(serr);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DstCollName, "c1");
  EXPECT_EQ(uuidMap->GetCachedEntry(lc.Make(), c1)->DstCollName, "c1");

  // Applied again after a restart, the same events change nothing.
  for (const auto& ev : events) {
    auto err = apply(*a, ev);
    ASSERT_FALSE(err) << ev.String() << ": " << err.Error();
  }
  EXPECT_EQ(catalog(dst(), "app"), catalog(src(), "app"));
}

TEST_F(DDLApplierOnServer, EventsOfCollectionsWithoutAnEntryAreSkipped) {
  ASSERT_TRUE(dst()->Database("app").RunCommand(bg, D{{"create", "c"}}).Err() == nullptr);
  const auto events = definitionEvents([&] {
    ASSERT_TRUE(src()->Database("app").RunCommand(bg, D{{"create", "c"}}).Err() == nullptr);
    ASSERT_TRUE(src()->Database("app").Collection("c").Drop(bg).ok());
  });
  ASSERT_EQ(events.size(), 2u);
  clusters->destination->ClearReceived();
  lc.Mark();
  auto a = applier();
  ASSERT_FALSE(apply(*a, events[1]));  // the drop, before any create was applied
  EXPECT_TRUE(clusters->destination->Received("drop").empty());
  EXPECT_EQ(catalog(dst(), "app").count("c"), 1u);
  size_t skipped = 0;
  for (const auto& l : lc.Lines()) {
    skipped += l.value("message", "").find("DDL applier found no UUID entry for collection \"c\"") != std::string::npos;
  }
  EXPECT_EQ(skipped, 1u);
}

// One process per source shard: a collection created on another shard's stream is known here only from the
// stored map. Its index events count. One recorded by nobody is skipped and nothing is made for it: only a create
// event would move a collection made under its temporary name into place, and the commit drops what is left
// under such a name, with its documents.
TEST_F(DDLApplierOnServer, EventsOfACollectionAnotherProcessRecordedAreApplied) {
  const auto events = definitionEvents([&] {
    for (const char* coll : {"learned", "made"}) {
      ASSERT_TRUE(src()->Database("app").RunCommand(bg, D{{"create", coll}}).Err() == nullptr);
      ASSERT_TRUE(src()->Database("app")
                      .RunCommand(bg, D{{"createIndexes", coll}, {"indexes", A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}}}}})
                      .Err() == nullptr);
    }
  });
  ASSERT_EQ(events.size(), 4u);
  // The process that saw the creates applied the first only.
  ASSERT_FALSE(apply(*applier(), events[0]));
  auto mine = std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(5)));
  auto other = applierWith(mine);
  lc.Mark();
  ASSERT_FALSE(apply(*other, events[1]));
  ASSERT_FALSE(apply(*other, events[3]));
  EXPECT_EQ(counterDocs(), 1);
  size_t skipped = 0;
  for (const auto& l : lc.Lines()) {
    skipped += l.value("message", "").find("DDL applier found no UUID entry for collection made") != std::string::npos;
  }
  EXPECT_EQ(skipped, 1u);
  const auto srcUUIDOf = [&](const std::string& coll) {
    auto specs = src()->Database("app").ListCollectionSpecifications(bg, D{{"name", coll}});
    return quarnlib::uuid::ParseBinary(*specs.value().at(0).UUID).value();
  };
  auto learned = mine->GetCachedEntry(lc.Make(), srcUUIDOf("learned"));
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->DstUUID, uuidMap->GetCachedEntry(lc.Make(), srcUUIDOf("learned"))->DstUUID);
  EXPECT_EQ(catalog(dst(), "app").count(access::collections::GetCollTempName("", srcUUIDOf("made"))), 0u);
  EXPECT_FALSE(mine->GetCachedEntry(lc.Make(), srcUUIDOf("made")));
}

TEST_F(DDLApplierOnServer, ADatabaseDropRemovesItsViewsAndLeavesItsCollections) {
  auto dropDatabaseEvent = [&](const std::string& db) {
    const auto events = definitionEvents([&] {
      ASSERT_TRUE(src()->Database(db).Collection("x").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
      ASSERT_TRUE(src()->Database(db).Drop(bg).ok());
    });
    for (const auto& ev : events)
      if (*event::GetOperationType(ev) == "dropDatabase") return ev;
    ADD_FAILURE() << "no dropDatabase event";
    return quarn::bson::Raw();
  };
  // The user may not drop system.views: the views go one by one, the collections stay.
  ASSERT_TRUE(dst()->Database("refused").RunCommand(bg, D{{"create", "keep"}}).Err() == nullptr);
  for (const char* v : {"v1", "v2"}) {
    ASSERT_TRUE(dst()->Database("refused").RunCommand(bg, D{{"create", v}, {"viewOn", "keep"}, {"pipeline", A{}}}).Err() ==
                nullptr);
  }
  const quarn::bson::Raw refused = dropDatabaseEvent("refused");
  ASSERT_TRUE(clusters->destination->FailCommand({"drop"}, D{{"errorCode", 13}}, 1).ok());
  lc.Mark();
  auto a = applier();
  auto err = apply(*a, refused);
  ASSERT_FALSE(err) << err.Error();
  auto left = catalog(dst(), "refused");
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(left.count("keep"), 1u);
  EXPECT_EQ(lc.LinesWithMessage("Kelvane lacks authorization to drop this collection. This is normal. Kelvane will "
                                "delete individual views instead; however, the collection itself will remain.")
                .size(),
            1u);

  // A database without system.views: nothing to list.
  const quarn::bson::Raw plain = dropDatabaseEvent("noviews");
  clusters->destination->ClearReceived();
  lc.Mark();
  ASSERT_FALSE(apply(*a, plain));
  EXPECT_EQ(lc.LinesWithMessage("Didn’t exist anyway.").size(), 1u);
  EXPECT_TRUE(clusters->destination->Received("aggregate").empty());
}

TEST_F(DDLApplierOnServer, ARenameWhoseDropTargetHasNoEntryFailsBeforeDroppingAnything) {
  const auto events = definitionEvents([&] {
    ASSERT_TRUE(src()->Database("app").RunCommand(bg, D{{"create", "a"}}).Err() == nullptr);
    ASSERT_TRUE(src()->Database("app").RunCommand(bg, D{{"create", "b"}}).Err() == nullptr);
    ASSERT_TRUE(src()->Database("admin")
                    .RunCommand(bg, D{{"renameCollection", "app.a"}, {"to", "app.b"}, {"dropTarget", true}})
                    .Err() == nullptr);
  });
  const quarn::bson::Raw* createA = nullptr;
  const quarn::bson::Raw* rename = nullptr;
  for (const auto& ev : events) {
    auto p = event::ParseEvent(ev);
    ASSERT_TRUE(p.ok());
    if (p->OpType == "create" && p->Ns->Coll == "a") createA = &ev;
    if (p->OpType == "rename") rename = &ev;
  }
  ASSERT_NE(createA, nullptr);
  ASSERT_NE(rename, nullptr);
  auto a = applier();
  ASSERT_FALSE(apply(*a, *createA));  // a exists; b has no entry
  clusters->destination->ClearReceived();
  auto err = apply(*a, *rename);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("event, but that source UUID isn’t in the UUID map."), std::string::npos) << err.Error();
  EXPECT_NE(err.Error().find("Change Event Applier (DDL) failed to apply `rename` event"), std::string::npos);
  EXPECT_TRUE(clusters->destination->Received("drop").empty());
}

TEST_F(DDLApplierOnServer, CappedSizeChangesGoIntoTheUUIDMapOnly) {
  const auto events = definitionEvents([&] {
    ASSERT_TRUE(src()->Database("app")
                    .RunCommand(bg, D{{"create", "cap"}, {"capped", true}, {"size", 4096}, {"max", 10}})
                    .Err() == nullptr);
    ASSERT_TRUE(src()->Database("app").RunCommand(bg, D{{"collMod", "cap"}, {"cappedSize", 8192}}).Err() == nullptr);
  });
  ASSERT_EQ(events.size(), 2u);
  auto a = applier();
  ASSERT_FALSE(apply(*a, events[0]));
  const auto srcUUID = *event::ParseEvent(events[0])->CollUUID;
  auto before = uuidMap->GetCachedEntry(lc.Make(), srcUUID);
  ASSERT_NE(before, nullptr);
  clusters->destination->ClearReceived();
  auto err = apply(*a, events[1]);
  ASSERT_FALSE(err) << err.Error();
  auto after = uuidMap->GetCachedEntry(lc.Make(), srcUUID);
  ASSERT_NE(after, nullptr);
  ASSERT_NE(after->CappedSpec, nullptr);
  EXPECT_EQ(after->CappedSpec->Size, std::optional<int64_t>(8192));
  if (before->CappedSpec) {
    EXPECT_EQ(after->CappedSpec->Max, before->CappedSpec->Max);
  }
  EXPECT_TRUE(clusters->destination->Received("collMod").empty());
}

TEST_F(DDLApplierOnServer, IndexEventsCountOnlyWhenIndexesAreBuilt) {
  const auto events = definitionEvents([&] {
    ASSERT_TRUE(src()->Database("app").RunCommand(bg, D{{"create", "i"}}).Err() == nullptr);
    ASSERT_TRUE(src()->Database("app")
                    .RunCommand(bg, D{{"createIndexes", "i"},
                                      {"indexes", A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}},
                                                    D{{"key", D{{"b", 1}}}, {"name", "b_1"}},
                                                    D{{"key", D{{"c", 1}}}, {"name", "c_1"}}}}})
                    .Err() == nullptr);
  });
  ASSERT_GE(events.size(), 2u);
  for (bool build : {false, true}) {
    SCOPED_TRACE(build ? "indexes built" : "never");
    lc.Mark();
    auto a = applier(build);
    for (const auto& ev : events) ASSERT_FALSE(apply(*a, ev));
    size_t skipLines = 0;
    for (const auto& l : lc.Lines()) skipLines += l.value("message", "").rfind("Skipping indexes operation for", 0) == 0;
    EXPECT_EQ(skipLines, build ? 0u : events.size() - 1);
    EXPECT_EQ(counterDocs(), build ? 3 : 0);
  }
}

// A view's drop event carries no UUID: it names the view by its name only. A collection that holds the name
// on the destination by then (made on the source after the view's drop and copied from the catalog read after
// the start time) keeps its documents; a view of that name is dropped, and a name that holds nothing is left
// alone. Applied again after a restart, the events change nothing.
TEST_F(DDLApplierOnServer, AViewsDropEventDropsOnlyAViewOfThatName) {
  auto run = [&](const std::shared_ptr<quarn::Client>& c, D cmd) {
    ASSERT_TRUE(c->Database("app").RunCommand(bg, cmd).Err() == nullptr);
  };
  for (const char* view : {"v", "w", "gone"}) run(src(), D{{"create", view}, {"viewOn", "base"}, {"pipeline", A{}}});
  const auto events = definitionEvents([&] {
    ASSERT_TRUE(src()->Database("app").Collection("v").Drop(bg).ok());
    run(src(), D{{"create", "v"}});
    ASSERT_TRUE(src()->Database("app").Collection("w").Drop(bg).ok());
    ASSERT_TRUE(src()->Database("app").Collection("gone").Drop(bg).ok());
  });
  ASSERT_EQ(events.size(), 4u);  // drop v, create v, drop w, drop gone
  // The destination as preparation left it: v a collection with its document and its entry, w still a view.
  run(dst(), D{{"create", "v"}});
  ASSERT_TRUE(dst()->Database("app").Collection("v").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
  run(dst(), D{{"create", "w"}, {"viewOn", "base"}, {"pipeline", A{}}});
  auto uuidOfV = [&](const std::shared_ptr<quarn::Client>& c) {
    auto specs = c->Database("app").ListCollectionSpecifications(bg, D{{"name", "v"}});
    EXPECT_TRUE(specs.ok() && specs->size() == 1 && (*specs)[0].UUID);
    return specs.ok() && specs->size() == 1 && (*specs)[0].UUID ? *quarnlib::uuid::ParseBinary(*(*specs)[0].UUID)
                                                              : quarnlib::uuid::UUID{};
  };
  state::globalstate::UUIDEntry entry;
  entry.SrcUUID = uuidOfV(src());
  entry.DstUUID = uuidOfV(dst());
  entry.SrcDBName = entry.DstDBName = "app";
  entry.SrcCollName = entry.DstCollName = "v";
  uuidMap->InsertCachedEntry(lc.Make(), entry);

  auto a = applier();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first" : "again");
    clusters->destination->ClearReceived();
    lc.Mark();
    for (const auto& ev : events) {
      auto err = apply(*a, ev);
      ASSERT_FALSE(err) << ev.String() << ": " << err.Error();
    }
    auto left = catalog(dst(), "app");
    ASSERT_EQ(left.count("v"), 1u);
    EXPECT_EQ(left["v"].first, "collection");
    EXPECT_EQ(left.count("w"), 0u);
    auto n = dst()->Database("app").Collection("v").CountDocuments(bg, D{});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1);
    // Only the view was dropped.
    EXPECT_EQ(clusters->destination->Received("drop").size(), pass == 0 ? 1u : 0u);
    EXPECT_EQ(lc.LinesWithMessage("DDL applier found no view of the dropped view's name on the destination; nothing "
                                  "is dropped.")
                  .size(),
              pass == 0 ? 2u : 3u);
  }
}

// Definition events come from the server: one that lacks what its handler addresses gets an error naming the
// missing field, and nothing is sent to the destination.
TEST_F(DDLApplierOnServer, MalformedDefinitionEventsGetAnErrorAndSendNothing) {
  const std::string uuid = R"("collectionUUID": {"$binary": {"base64": "EBESExQVFhcYGRobHB0eHw==", "subType": "04"}}, )";
  struct Case {
    std::string name;
    std::string fields;  // after _id, operationType and clusterTime
    std::string op;
    std::string want;
  };
  const std::vector<Case> cases{
      {"drop without ns", "", "drop", "received a `drop` event without ns"},
      {"drop without a collection", R"("ns": {"db": "app"})", "drop", "received a `drop` event without ns.coll"},
      {"drop with an empty database", R"("ns": {"db": "", "coll": "c"})", "drop", "without ns.db"},
      {"dropDatabase without ns", "", "dropDatabase", "received a `dropDatabase` event without ns"},
      {"collection create without a UUID", R"("ns": {"db": "app", "coll": "c"}, "operationDescription": {})", "create",
       "received a `create` event without collectionUUID"},
      {"create without ns", uuid + R"("operationDescription": {})", "create", "received a `create` event without ns"},
      {"view create without ns", R"("operationDescription": {"viewOn": "c", "pipeline": []})", "create",
       "received a `create` event without ns"},
      {"rename without ns", uuid + R"("operationDescription": {"to": {"db": "app", "coll": "d"}})", "rename",
       "received a `rename` event without ns"},
      {"rename without a target", uuid + R"("ns": {"db": "app", "coll": "c"}, "operationDescription": {})", "rename",
       "without operationDescription.to.db"},
      {"rename into another database",
       uuid + R"("ns": {"db": "app", "coll": "c"}, "operationDescription": {"to": {"db": "other", "coll": "d"}})",
       "rename", "Rename event must not be generated for cross-database rename"},
      {"modify without ns", uuid + R"("operationDescription": {"validationLevel": "off"})", "modify",
       "received a `modify` event without ns"},
      {"createIndexes without ns", uuid + R"("operationDescription": {"indexes": [{"name": "a_1", "key": {"a": 1}}]})",
       "createIndexes", "received a `createIndexes` event without ns"},
      {"shardCollection without ns", uuid + R"("operationDescription": {"shardKey": {"a": 1}})", "shardCollection",
       "received a `shardCollection` event without ns"},
  };
  auto a = applier();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = R"({"_id": {"_data": "01"}, "operationType": ")" + c.op +
                       R"(", "clusterTime": {"$timestamp": {"t": 100, "i": 1}})";
    if (!c.fields.empty()) json += ", " + c.fields.substr(0, c.fields.find_last_not_of(", ") + 1);
    json += "}";
    clusters->destination->ClearReceived();
    auto err = apply(*a, Ev(json));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << err.Error();
    EXPECT_NE(err.Error().find("Change Event Applier (DDL) failed to apply `" + c.op + "` event"), std::string::npos)
        << err.Error();
    for (const char* cmd : {"drop", "create", "renameCollection", "collMod", "enableSharding", "aggregate"}) {
      EXPECT_TRUE(clusters->destination->Received(cmd).empty()) << cmd;
    }
  }
}

}  // namespace
}  // namespace kelvane::replay::testing
