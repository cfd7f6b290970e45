// The change stream pipeline on the test server: every operation type it streams, with and without the
// expanded events, decodes into the event model; the dispatch key is on every event; a namespace filter passes
// exactly the namespaces it selects; the size check refuses a filter too large for the server and lets any
// other failure pass with a warning.
#include "kelvane/replay/stream/change_stream_filter.h"

#include <gtest/gtest.h>

#include <set>

#include "kelvane/access/collections/options.h"
#include "kelvane/config/constants/constants.h"
#include "tests/kelvane/replay/replay_fixture.h"
#include "tests/kelvane/state/namespaces/filter_entries.h"

namespace kelvane::replay::testing {
namespace {

namespace bp = quarn::bson::primitive;
using bp::A;
using bp::D;

// Runs the reader's change stream pipelines on a test server and checks which events come out and
// in what shape. Tests that read a stream go through one helper, which opens the stream, performs
// the writes, then writes to a sentinel database and collects raw events until the sentinel shows
// up; callers leave the sentinel's events out of what they compare. Other checks compare filters
// and stages as JSON text, or call the size check directly. A namespace filter is handed over
// twice, once as the stream filter built from it and once as itself.
std::string pipelineJSON(const stream::Pipeline& p) {
  A stages(p.begin(), p.end());
  // BSON has no bare array at the top level, so the stages are wrapped in a document under a
  // throwaway key. Both sides of a comparison go through here, so the wrapper cancels out.
  return quarn::bson::Raw(quarn::bson::Marshal(D{{"p", stages}}).value()).String();
}

class PipelineOnServer : public access::testing::AccessTest {
 protected:
  // Each test gets its own fixture object and so its own clusters. Only loops inside one test
  // share server state and have to clean up or use separate databases.
  void SetUp() override { StartClusters(); }

  base::Context bg = base::Context::Background();

  std::shared_ptr<quarn::Client> raw() { return clusters->source->RawClient().value(); }

  // Opens a stream with the pipeline, runs the writes, then reads until the first event of the sentinel
  // database "zzend" that passes the pipeline: its insert, else its drop (every filter lets database drops
  // through).
  std::vector<quarn::bson::Raw> streamed(const stream::Pipeline& pipeline, bool expanded, const std::function<void()>& writes) {
    quarn::options::ChangeStreamOptions opts;
    opts.SetShowExpandedEvents(expanded);
    // The pipelines drop updateDescription, so the raw form has to be asked for here; without it
    // an update event would not say what changed.
    opts.SetCustomPipeline(bp::M{{"showRawUpdateDescription", true}});
    // The stream must be open before the writes run: no start time is given, so earlier writes
    // would not be seen.
    auto [stream, err] = source.Watch(lc.Make(), pipeline, {opts});
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one; the early return below does its work, and the writes are then never made.
    EXPECT_FALSE(err) << err.Error();
    std::vector<quarn::bson::Raw> out;
    if (err) return out;
    writes();
    // Two sentinels are written because a filter may hold back the insert. With a filter for
    // database "a" the insert into zzend is dropped, and the database drop ends the loop instead.
    EXPECT_TRUE(raw()->Database("zzend").Collection("x").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
    EXPECT_TRUE(raw()->Database("zzend").Drop(bg).ok());
    while (stream->Next(bg)) {
      // Current borrows the stream's buffer, which the next event replaces: keep a copy.
      out.emplace_back(std::vector<uint8_t>(stream->Current.bytes().begin(), stream->Current.bytes().end()));
      auto ev = event::ParseEvent(out.back());
      // An event that fails to decode does not stop the loop. It stays in the result, so the
      // caller can report it. The sentinel that ends the loop is in the result too.
      if (ev.ok() && (ev->OpType == "dropDatabase" || ev->OpType == "insert") && ev->Ns && ev->Ns->DB == "zzend") break;
    }
    // The loop also ends when the stream fails, which would otherwise look like a short but valid
    // result.
    EXPECT_FALSE(stream->Err()) << stream->Err().Message();
    (void)stream->Close(bg);
    return out;
  }
};

// The same writes run once per mode, and the collected operation types are compared as an ordered
// list, so a missing, extra or misplaced event fails the test.
TEST_F(PipelineOnServer, EveryStreamedEventDecodesIntoTheModel) {
  for (bool expanded : {false, true}) {
    SCOPED_TRACE(expanded ? "expanded events" : "plain events");
    const std::string db = expanded ? "evx" : "ev";
    // A failed ASSERT in here leaves only the lambda; the sentinel is still written afterwards, so
    // the reading loop still comes to an end.
    auto writes = [&] {
      auto d = raw()->Database(db);
      // The validator gives the create event options to carry, from which a create command is
      // rebuilt further down.
      ASSERT_TRUE(d.RunCommand(bg, D{{"create", "c"}, {"validator", D{{"a", D{{"$exists", true}}}}}}).Err() == nullptr);
      auto c = d.Collection("c");
      ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 1}, {"a", 1}}).Err == nullptr);
      ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"a", 2}}}}).Err == nullptr);
      ASSERT_TRUE(c.ReplaceOne(bg, D{{"_id", 1}}, D{{"a", 3}}).Err == nullptr);
      ASSERT_TRUE(c.DeleteOne(bg, D{{"_id", 1}}).Err == nullptr);
      ASSERT_TRUE(d.RunCommand(bg, D{{"createIndexes", "c"}, {"indexes", A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}}}}}).Err() == nullptr);
      ASSERT_TRUE(d.RunCommand(bg, D{{"collMod", "c"}, {"validationLevel", "off"}}).Err() == nullptr);
      ASSERT_TRUE(d.RunCommand(bg, D{{"dropIndexes", "c"}, {"index", "a_1"}}).Err() == nullptr);
      // From here on the collection is called r, so the database drop below reports the drop of r
      // and then the drop of the database.
      ASSERT_TRUE(raw()->Database("admin").RunCommand(bg, D{{"renameCollection", db + ".c"}, {"to", db + ".r"}}).Err() == nullptr);
      ASSERT_TRUE(d.Drop(bg).ok());
    };
    const auto events = streamed(stream::CreatePipelineForChangeStreamReader(source, nullptr, nullptr, false, std::nullopt,
                                                                          nullptr, false),
                                 expanded, writes);
    std::vector<std::string> types;
    for (const auto& raw : events) {
      auto ev = event::ParseEvent(raw);
      ASSERT_TRUE(ev.ok()) << raw.String() << ": " << ev.error().Message();
      if (ev->Ns && ev->Ns->DB == "zzend") continue;
      types.emplace_back(ev->OpType);
      // Marshalling must be repeatable: two calls on the same event give the same text.
      EXPECT_EQ(ev->Marshal().String(), ev->Marshal().String());
      // The fields the pipeline removes never arrive; the dispatch key always does.
      EXPECT_FALSE(raw.LookupErr("wallTime").ok());
      EXPECT_FALSE(raw.LookupErr("updateDescription").ok());
      EXPECT_FALSE(ev->DispatcherKey.IsZero()) << raw.String();
      ASSERT_TRUE(ev->ClusterTime.has_value());
      EXPECT_FALSE(ev->ID.empty());
      // The collection's UUID comes only with expanded events, and a database drop has no single
      // collection to name.
      EXPECT_EQ(ev->CollUUID.has_value(), expanded && ev->OpType != "dropDatabase") << raw.String();
      const std::string op(ev->OpType);
      if (event::CRUDEvents().Contains(op)) {
        EXPECT_EQ(ev->GetDocumentID().AsInt32(), 1);
        EXPECT_FALSE(ev->HasCriticalDocFieldMissing()) << raw.String();
        // The key of a document event is a 64-bit hash of its _id, not the _id itself, which is an
        // Int32 here.
        EXPECT_EQ(ev->DispatcherKey.Type, quarn::bson::bsontype::Type::Int64);
      }
      if (op == "update") {
        EXPECT_NE(ev->RawUpdateDesc.String().find("\"a\""), std::string::npos);
      }
      if (op == "rename") {
        ASSERT_TRUE(ev->ToNs.has_value());
        EXPECT_EQ(ev->ToNs->Coll, "r");
        // The plain stream gives the target only in the event's own target namespace; the
        // operation description exists with expanded events alone.
        if (expanded) {
          EXPECT_EQ(event::GetRenameOpDesc(*ev).first.To.Coll, "r");
        }
      }
      if (op == "createIndexes" || op == "dropIndexes") {
        auto [idx, err] = event::GetIndexesOpDesc(*ev);
        ASSERT_FALSE(err) << err.Error();
        EXPECT_EQ(idx.Indexes.at(0).Name, "a_1");
      }
      if (op == "modify") {
        auto [desc, err] = event::GetModifyOpDesc(*ev);
        ASSERT_FALSE(err) << err.Error();
        EXPECT_EQ(desc.ValidationLevel.OrZero(), "off");
      }
      if (op == "create") {
        auto [cmd, err] = access::collections::GetCreateCmdFromCollOpts("c", ev->OpDesc);
        ASSERT_FALSE(err);
        // A command document leads with the command's name, so create has to be the first key of
        // the rebuilt one.
        EXPECT_EQ(cmd.at(0).Key, "create");
      }
    }
    const std::vector<std::string> plain = {"insert", "update", "replace", "delete", "rename", "drop", "dropDatabase"};
    // Expanded events add create, createIndexes, modify and dropIndexes to the seven plain types.
    // The collMod command arrives under the name modify.
    const std::vector<std::string> all = {"create", "insert", "update", "replace", "delete", "createIndexes",
                                          "modify", "dropIndexes", "rename", "drop", "dropDatabase"};
    EXPECT_EQ(types, expanded ? all : plain);
  }
}

TEST_F(PipelineOnServer, TheWatchSetAndTheSystemNamespacesAreFilteredOut) {
  auto events = streamed(stream::CreatePipelineForChangeStreamReader(source, nullptr, &event::CRUDApplierEvents(), true,
                                                                  std::nullopt, nullptr, false),
                         true, [&] {
                           auto d = raw()->Database("w");
                           ASSERT_TRUE(d.Collection("c").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
                           ASSERT_TRUE(d.Collection("system.js").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
                           ASSERT_TRUE(d.Collection("c").Drop(bg).ok());
                         });
  // The drop is outside the watch set and system collections never pass.
  std::vector<std::string> got;
  for (const auto& raw : events) {
    auto ev = event::ParseEvent(raw).value();
    // The first insert into a new collection also creates it, and with expanded events that create
    // is streamed; it is not what this test is about.
    if (ev.OpType == "create" || ev.Ns->DB == "zzend") continue;
    got.push_back(fmt::format("{} {}.{}", ev.OpType, ev.Ns->DB, ev.Ns->Coll));
    // Large fields are hidden in this stream.
    EXPECT_TRUE(ev.FullDoc.empty());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"insert w.c"}));
}

TEST_F(PipelineOnServer, ANamespaceFilterPassesExactlyItsNamespaces) {
  struct Case {
    std::string include, exclude;
    std::set<std::string> passed;
  };
  // The collections a.x, a.y, b.x and b.y are written for each case. In the last one the include
  // keeps b.x and b.y, then the exclude pattern ^y takes b.y away, which leaves b.x.
  const std::vector<Case> cases = {
      {R"([{"database": "a"}])", "", {"a.x", "a.y"}},
      {"", R"([{"database": "a", "collections": ["y"]}])", {"a.x", "b.x", "b.y"}},
      {R"([{"databaseRegex": {"pattern": "^[ab]$"}, "collections": ["x"]}])", "", {"a.x", "b.x"}},
      {R"([{"database": "b"}])", R"([{"database": "b", "collectionsRegex": {"pattern": "^y"}}])", {"b.x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include + " / " + c.exclude);
    auto [nsFilter, err] = state::namespaces::NewFilter(state::namespaces::testing::entries(c.include),
                                                      state::namespaces::testing::entries(c.exclude));
    ASSERT_FALSE(err) << err.Error();
    opcontext::C ctx = lc.Make();
    auto filter = stream::CreateChangeStreamFilter(ctx, nsFilter.get(), nullptr);
    ASSERT_TRUE(filter.has_value());
    EXPECT_TRUE(filter->HasNamespaceFilter());
    // The namespace filter computes its predicate once: the same document every time.
    EXPECT_EQ(pipelineJSON({filter->Filter}), pipelineJSON({stream::CreateChangeStreamFilter(ctx, nsFilter.get(), nullptr)->Filter}));
    auto events = streamed(stream::CreatePipelineForChangeStreamReader(source, &*filter, nullptr, false, std::nullopt,
                                                                    nsFilter.get(), false),
                           true, [&] {
                             for (const char* db : {"a", "b"}) {
                               for (const char* coll : {"x", "y"}) {
                                 ASSERT_TRUE(raw()->Database(db).Collection(coll).InsertOne(bg, D{{"v", 1}}).Err == nullptr);
                               }
                             }
                           });
    // Only inserts are collected, as a set, so the order of arrival does not matter. One insert
    // goes into each collection, which makes the set show exactly which namespaces passed.
    std::set<std::string> passed;
    for (const auto& raw : events) {
      auto ev = event::ParseEvent(raw).value();
      if (ev.OpType == "insert" && ev.Ns->DB != "zzend") passed.insert(fmt::format("{}.{}", ev.Ns->DB, ev.Ns->Coll));
      // Only renames carry the two flags.
      EXPECT_FALSE(raw.LookupErr("isOriginalNamespaceMigrated").ok());
    }
    EXPECT_EQ(passed, c.passed);
    // The next case writes to the same names, so it has to start without these databases. The
    // stream is already closed and does not see the drops.
    for (const char* db : {"a", "b"}) ASSERT_TRUE(raw()->Database(db).Drop(bg).ok());
  }
  // With neither argument given there is nothing to filter by, and the result is empty rather than
  // a filter that passes everything.
  EXPECT_FALSE(stream::CreateChangeStreamFilter(lc.Make(), nullptr, nullptr).has_value());
}

// A server renames within one database only (a rename into another database reaches streams as a copy and a
// drop), so the filter's edge is drawn between two collections of one database.
TEST_F(PipelineOnServer, RenamesCarryWhetherEachSideIsInsideTheFilter) {
  auto [nsFilter, err] = state::namespaces::NewFilter(
      state::namespaces::testing::entries(R"([{"database": "a", "collections": ["x"]}])"), std::nullopt);
  ASSERT_FALSE(err);
  auto filter = stream::CreateChangeStreamFilter(lc.Make(), nsFilter.get(), nullptr);
  // The collection must exist before the stream opens. Its insert then stays out of the stream,
  // and the two renames are the first two events.
  ASSERT_TRUE(raw()->Database("a").Collection("x").InsertOne(bg, D{{"v", 1}}).Err == nullptr);
  auto events = streamed(stream::CreatePipelineForChangeStreamReader(source, &*filter, nullptr, false, std::nullopt,
                                                                  nsFilter.get(), false),
                         true, [&] {
                           // The first rename leaves the filter and the second comes back in. Both
                           // must be streamed, so one side inside the filter is enough for a
                           // rename to pass.
                           for (const auto& [from, to] : {std::pair{"a.x", "a.y"}, std::pair{"a.y", "a.x"}}) {
                             ASSERT_TRUE(raw()->Database("admin").RunCommand(bg, D{{"renameCollection", from}, {"to", to}}).Err() == nullptr);
                           }
                         });
  ASSERT_GE(events.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(event::ParseEvent(events[k]).value().OpType, "rename");
    // For k = 0, a.x to a.y, the original is inside and the target outside, so the flags are true
    // and false; for k = 1 they are reversed.
    EXPECT_EQ(event::getBoolValue(events[k], {"isOriginalNamespaceMigrated"}).value(), k == 0);
    EXPECT_EQ(event::getBoolValue(events[k], {"isTargetNamespaceMigrated"}).value(), k == 1);
  }
}

// Document 1 has v = 1 and fails the condition v > 5, so its insert is held back, while document 2
// with v = 9 passes. The later update and delete of document 1 still arrive: they carry no full
// document on which the condition could be judged.
TEST_F(PipelineOnServer, ADocumentFilterDecidesInsertsAndLetsDeletesAndUpdatesThrough) {
  state::globalstate::DocumentFilter docFilter;
  docFilter.Expr = D{{"$gt", A{"$v", 5}}};
  auto events = streamed(stream::CreatePipelineForChangeStreamReader(source, nullptr, nullptr, false, docFilter, nullptr, false),
                         true, [&] {
                           auto c = raw()->Database("f").Collection("c");
                           ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 1}, {"v", 1}}).Err == nullptr);
                           ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 2}, {"v", 9}}).Err == nullptr);
                           ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"w", 1}}}}).Err == nullptr);
                           ASSERT_TRUE(c.DeleteOne(bg, D{{"_id", 1}}).Err == nullptr);
                         });
  std::vector<std::string> got;
  for (const auto& raw : events) {
    auto ev = event::ParseEvent(raw).value();
    // The implicit create of the collection is streamed as well and is left out here, along with
    // the sentinel's events.
    if (ev.Ns->DB != "f" || !event::CRUDEvents().Contains(ev.OpType)) continue;
    got.push_back(fmt::format("{} {} {}", ev.OpType, ev.GetDocumentID().AsInt32(), ev.FullDoc.empty() ? "-" : "doc"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"insert 2 doc", "update 1 -", "delete 1 -"}));
}

TEST_F(PipelineOnServer, TheSizeCheckRefusesAFilterTooLargeForTheServer) {
  opcontext::C ctx = lc.Make();
  auto [small, serr] = state::namespaces::NewFilter(state::namespaces::testing::entries(R"([{"database": "a"}])"), std::nullopt);
  ASSERT_FALSE(serr);
  auto smallFilter = stream::CreateChangeStreamFilter(ctx, small.get(), nullptr);
  // The whole pipeline goes into the check: with a document filter of 17 MiB the aggregate no longer fits.
  state::globalstate::DocumentFilter huge;
  // The shift gives 17,825,792 bytes, more than the 16,777,216 that a BSON document may hold, so
  // this string alone breaks the limit, however small the namespace filter is.
  huge.Expr = D{{"$eq", A{"$a", std::string(17u << 20, 'x')}}};
  auto sizeErr = smallFilter->CheckSizeLimit(ctx, source, huge, small.get());
  ASSERT_TRUE(sizeErr);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix and leaves the server's own wording after it open.
  EXPECT_EQ(sizeErr.Error().rfind("namespace filter is too large: ", 0), 0u) << sizeErr.Error();
  EXPECT_EQ(lc.LinesWithMessage("Checking compatibility of namespace filter.").size(), 1u);
  // The closing message is logged on the failing path too, so each start line has its matching end
  // line.
  EXPECT_EQ(lc.LinesWithMessage("Finished checking compatibility of namespace filter.").size(), 1u);

  // A small filter passes; a refusal that has nothing to do with size is logged and passes too.
  EXPECT_FALSE(smallFilter->CheckSizeLimit(ctx, source, std::nullopt, small.get()));
  // This failure comes from the aggregate command itself and not from its size, so the check must
  // return no error and leave only the warning in the log.
  ASSERT_TRUE(clusters->source->FailCommand({"aggregate"}, D{{"errorCode", 13}}).ok());
  lc.Mark();
  EXPECT_FALSE(smallFilter->CheckSizeLimit(ctx, source, std::nullopt, small.get()));
  EXPECT_EQ(lc.LinesWithMessage(
                  "Validation of migration size failed. This will not impact sync functionality because the failure is "
                  "not directly related to the validation. However, this indicates an issue with running the "
                  "validation operation on the source that should be addressed. Kelvane will proceed assuming a valid "
                  "migration size.")
                .size(),
            1u);
}

// This pins the layout when both filters, a watch set, hidden large fields and splitting are all
// asked for. The first three stages are compared in full, the later ones by name and place only.
TEST_F(PipelineOnServer, StagesInTheirOrder) {
  state::globalstate::DocumentFilter docFilter;
  docFilter.Expr = D{{"$eq", A{"$a", 1}}};
  auto [nsFilter, err] = state::namespaces::NewFilter(state::namespaces::testing::entries(R"([{"database": "a"}])"), std::nullopt);
  auto filter = stream::CreateChangeStreamFilter(lc.Make(), nsFilter.get(), nullptr);
  stream::Pipeline p = stream::CreatePipelineForChangeStreamReader(source, &*filter, &event::CRUDEvents(), true, docFilter,
                                                             nsFilter.get(), true);
  std::vector<std::string> names;
  // A stage document has one key, the stage's name.
  for (const D& stage : p) names.push_back(stage.at(0).Key);
  // The split stage comes last because the server accepts it only at the end of a pipeline.
  EXPECT_EQ(names, (std::vector<std::string>{"$project", "$match", "$addFields", "$addFields", "$addFields", "$match",
                                             "$addFields", "$changeStreamSplitLargeEvent"}));
  // With large fields hidden, fullDocument and rawUpdateDescription join the fields removed; a
  // stream that keeps them still delivers both, as the tests above rely on.
  EXPECT_EQ(pipelineJSON({p[0]}),
            pipelineJSON({D{{"$project", D{{"lsid", 0}, {"txnNumber", 0}, {"wallTime", 0}, {"updateDescription", 0},
                                           {"fullDocument", 0}, {"rawUpdateDescription", 0}}}}}));
  // The system databases and collections are excluded ahead of the user's filter, so including a
  // namespace cannot bring them back: the conditions are joined by $and. The operation types are
  // listed in alphabetical order, which keeps the text the same on each build.
  EXPECT_EQ(pipelineJSON({p[1]}),
            pipelineJSON({D{{"$match", D{{"$and", A{D{{"ns.db", D{{"$nin", constants::ExcludedSystemDBs()}}}},
                                                     D{{"ns.coll", D{{"$nin", A{bp::Regex{"^system[.]", ""}}}}}},
                                                     filter->Filter,
                                                     D{{"operationType", D{{"$in", A{"delete", "insert", "replace", "update"}}}}}}}}}}}));
  // The default server hashes the key string of the _id; the test below shows the form for a
  // server without that step.
  EXPECT_EQ(pipelineJSON({p[2]}),
            pipelineJSON({D{{"$addFields", D{{"_klh", D{{"$toHashedIndexKey", D{{"$_internalKeyStringValue",
                                                                                 D{{"input", "$documentKey._id"}}}}}}}}}}}));
}

TEST(DispatchHashExpression, OlderServersHashTheIdItself) {
  // The fixture's clusters run a newer server, so this test starts its own. The cluster is
  // declared before the client and therefore outlives it.
  auto c = testsupport::Clusters::Start(testsupport::ClusterSpec{.version = "4.2.24"}, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  access::testing::LoggedCtx lc;
  auto src = access::testing::Connect<access::handles::SourceClient>(lc.Make(), *(*c)->source, access::handles::SourceClientType);
  // The field path is passed without its dollar sign, and the expression adds it.
  EXPECT_EQ(pipelineJSON({stream::GetDispatchHashAggregation(src, "documentKey._id")}),
            pipelineJSON({D{{"$toHashedIndexKey", "$documentKey._id"}}}));
  (void)src.Disconnect(lc.Make());
}

}  // namespace
}  // namespace kelvane::replay::testing
