// What the handles put into the commands they send (checked in quarnsim's record of received commands) and
// the rules that decide it: limits, batch sizes, name-only listings, retryable statements, sessions under
// unacknowledged writes and transactions, the handle selectors, and the batching of bulk writes.
#include <gtest/gtest.h>

#include <limits>

#include "quarn-driver/quarn/client/client_fixture.h"
#include "quarn-driver/quarn/error_mapping.h"

namespace quarn {
namespace {

using bson::primitive::A;
using bson::primitive::D;
using bson::primitive::M;
using testing::bg;
using testing::fixture;
using testing::lastCommand;

// RetryableStatements and InsideATransaction start their server with these options: retryable
// writes and transactions need a replica set or a sharded cluster, and a standalone server offers
// neither.
quarnsim::StartOptions replicaSetPrimary() {
  quarnsim::StartOptions o;
  o.server.mode = quarnsim::server::Mode::kReplicaSetPrimary;
  return o;
}

// The variant lets one helper cover both forms of w used below: wc(int64_t(0)) asks for no
// acknowledgement, wc("majority") names a level by its string.
std::shared_ptr<const writeconcern::WriteConcern> wc(std::variant<std::monostate, int64_t, std::string> w) {
  auto c = std::make_shared<writeconcern::WriteConcern>();
  c->W = std::move(w);
  return c;
}

// Tests presence only: a field that was sent with the value false or 0 still counts as there, so a
// caller that cares about the value must look it up as well.
bool has(bsoncore::Document d, std::string_view key) { return d.LookupErr(key).ok(); }

// The database's commands run under the client-wide time-out: each carries a maxTimeMS derived from it and
// gives up with a time-out when the server holds the command back.
TEST(ClientCommands, DatabaseCommandsTakeTheClientTimeout) {
  fixture f({}, [](options::ClientOptions& o) { o.SetTimeout(std::chrono::seconds(1)); });
  Database db = f.client->Database("db");
  ASSERT_FALSE(f.coll().InsertOne(bg, D{{"_id", int32_t(1)}}).Err);  // the connection is made and the catalog known
  // Drops the cursor and keeps the error, so that cursor calls fit the same run signature as the
  // others. An empty error stands for success, which ASSERT_TRUE(err) below then reports as a
  // failure.
  const auto cursorErr = [](base::Result<std::unique_ptr<Cursor>> r) { return r.ok() ? base::Error() : r.error(); };
  // The name only labels the trace. The command is what goes over the wire, and it differs from
  // the helper called: four of the five cases send listCollections.
  struct Case {
    const char* name;
    std::string command;  // the one the server holds back
    std::function<base::Error()> run;
  };
  const std::vector<Case> cases = {
      {"run command", "ping", [&] { return db.RunCommand(bg, D{{"ping", int32_t(1)}}).Err(); }},
      {"run command cursor", "listCollections",
       [&] { return cursorErr(db.RunCommandCursor(bg, D{{"listCollections", int32_t(1)}})); }},
      {"list collections", "listCollections", [&] { return cursorErr(db.ListCollections(bg, D{})); }},
      {"list collection names", "listCollections",
       [&] {
         auto r = db.ListCollectionNames(bg, D{});
         return r.ok() ? base::Error() : r.error();
       }},
      {"list collection specifications", "listCollections",
       [&] {
         auto r = db.ListCollectionSpecifications(bg, D{});
         return r.ok() ? base::Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held far longer than the time-out; the server's stop ends the hold.
    D arm{{"configureFailPoint", "failCommand"},
          {"mode", D{{"times", int32_t(1)}}},
          {"data", D{{"failCommands", A{c.command}}, {"blockConnection", true}, {"blockTimeMS", int32_t(60000)}}}};
    // The fail point fires once, so every round has to arm it again for its own command. The
    // vector owns the encoded bytes and must stay alive while Configure reads the view made from
    // it.
    std::vector<uint8_t> bytes = bson::Marshal(arm).value();
    // Set on the simulator directly, not sent through the client, whose own commands would run
    // under the time-out being tested.
    ASSERT_TRUE(f.sim.sim->failPoints().Configure(base::ByteView(bytes.data(), bytes.size())).ok());
    // Without the clearing, a listCollections left by an earlier case could satisfy lastCommand
    // although the current case sent none.
    f.sim.sim->record().Clear();
    base::Error err = c.run();
    ASSERT_TRUE(err) << "returned before the server answered";
    // Any error would pass the check above; this one makes sure that it is the time-out and not,
    // say, a refused command.
    EXPECT_TRUE(IsTimeout(err)) << err.Message();
    base::Buffer keep;
    bsoncore::Document sent = lastCommand(*f.sim.sim, c.command, keep);
    base::Result<bsoncore::Value> maxTime = sent.LookupErr("maxTimeMS");
    ASSERT_TRUE(maxTime.ok()) << sent.String();
    // Only a range can be checked, because the time already spent before sending may have been
    // taken off the one second: anything from 1 to 1000 ms will do.
    EXPECT_GT(maxTime->AsInt64(), 0);
    EXPECT_LE(maxTime->AsInt64(), 1000);
  }
}

TEST(ClientCommands, FindLimitsAndBatchSizes) {
  fixture f;
  Collection c = f.coll();
  std::vector<D> docs;
  // Eight documents are more than the limits 3 and 5 used below and fewer than the batch size 10,
  // so the size of each result shows the effect of the limit alone.
  for (int32_t i = 0; i < 8; ++i) docs.push_back(D{{"_id", i}});
  ASSERT_FALSE(c.InsertMany(bg, std::vector<Encodable>(docs.begin(), docs.end())).Err);
  base::Buffer keep;
  // The limit is what the caller sets, wantLimit what the command must carry. The sign does not
  // travel in the number: a negative limit shows up as singleBatch beside a positive value.
  struct tc {
    std::optional<int64_t> limit;
    int64_t wantLimit;
    bool singleBatch;
    size_t got;
  };
  // The most negative limit has no positive counterpart: everything, in one batch.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // Traced for the first two rows: -5 goes out as limit 5 with singleBatch and returns 5 of the 8
  // documents; 0 means no limit, has no singleBatch and returns all 8.
  for (const tc& t :
       std::vector<tc>{{-5, 5, true, 5}, {0, 0, false, 8}, {3, 3, false, 3}, {kMin, kMax, true, 8}, {-kMax, kMax, true, 8}}) {
    options::FindOptions o;
    o.SetLimit(*t.limit).SetBatchSize(10);
    EXPECT_EQ(f.all(c, {o}).size(), t.got) << *t.limit;
    bsoncore::Document find = lastCommand(*f.sim.sim, "find", keep);
    EXPECT_EQ(find.Lookup("limit").AsInt64(), t.wantLimit) << *t.limit;
    EXPECT_EQ(has(find, "singleBatch"), t.singleBatch) << *t.limit;
  }
  D one;
  // A find for one document is sent as limit 1 in a single batch, so the server has no cursor to
  // keep open afterwards; the caller's skip has to survive next to these two.
  ASSERT_TRUE(c.FindOne(bg, D{}, {options::FindOneOptions().SetSkip(2)}).Decode(one).ok());
  bsoncore::Document find = lastCommand(*f.sim.sim, "find", keep);
  EXPECT_EQ(find.Lookup("limit").AsInt64(), 1);
  EXPECT_TRUE(find.Lookup("singleBatch").Boolean());
  EXPECT_EQ(find.Lookup("skip").AsInt64(), 2);

  // An output stage with batch size 0 asks for no batch size; a plain pipeline does.
  options::AggregateOptions zero;
  // The same options object serves both pipelines below, so the difference between the two
  // commands can come only from the last stage.
  zero.SetBatchSize(0);
  // (The test server has no output stages: only what was sent counts here.)
  (void)c.Aggregate(bg, A{D{{"$match", D{}}}, D{{"$out", "copy"}}}, {zero});
  bsoncore::Document out = lastCommand(*f.sim.sim, "aggregate", keep);
  EXPECT_FALSE(out.LookupErr("cursor", "batchSize").ok());
  // For a plain pipeline 0 is a real request, not an unset value: the server opens the cursor and
  // returns an empty first batch. It must therefore be sent, not dropped as a default.
  ASSERT_TRUE(c.Aggregate(bg, A{D{{"$match", D{}}}}, {zero}).ok());
  bsoncore::Document plain = lastCommand(*f.sim.sim, "aggregate", keep);
  EXPECT_EQ(plain.Lookup("cursor", "batchSize").AsInt64(), 0);

  ASSERT_TRUE(c.EstimatedDocumentCount(bg).ok());
  EXPECT_FALSE(has(lastCommand(*f.sim.sim, "count", keep), "query"));
  // Nothing was ever written to this collection, so the aggregation behind the count yields no
  // document to read a number from.
  EXPECT_EQ(f.client->Database("db").Collection("empty").CountDocuments(bg, D{}).value(), 0)
      << "an empty first batch counts 0";
}

// A collation reaches the create, view and find-and-modify commands as the caller's document.
TEST(ClientCommands, CollationsReachTheCommands) {
  fixture f;
  // One collation sets the locale alone and the other adds a strength, which lets the table below
  // show that unset fields stay out of the command.
  auto simple = std::make_shared<const options::Collation>(options::Collation{.Locale = "simple"});
  auto strength = std::make_shared<const options::Collation>(options::Collation{.Locale = "fr", .Strength = 2});
  options::CreateCollectionOptions cc;
  cc.SetCollation(simple);
  base::Status st = f.client->Database("d").CreateCollection(bg, "x", {cc});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  options::CreateViewOptions cv;
  cv.SetCollation(simple);
  st = f.client->Database("d").CreateView(bg, "v", "x", A{}, {cv});
  ASSERT_TRUE(st.ok()) << st.error().Message();
  options::FindOneAndUpdateOptions fu;
  // The collection is still empty, so the filter matches nothing; the outcome is dropped because
  // only the command sent is looked at.
  fu.SetCollation(strength);
  (void)f.client->Database("d").Collection("x").FindOneAndUpdate(bg, D{{"a", 1}}, D{{"$set", D{{"b", 2}}}}, {fu});
  struct Case {
    const char* command;
    std::string collation;
  };
  // The whole text is compared, which fixes the order of the fields, the 32-bit type of the
  // strength and the absence of every field the caller left unset.
  const Case cases[] = {{"create", R"({"locale": "simple"})"},
                        {"findAndModify", R"({"locale": "fr","strength": {"$numberInt":"2"}})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    base::Buffer keep;
    // For "create" this is the view's command, the later of the two; the loop at the end also
    // covers the collection's.
    bsoncore::Document sent = lastCommand(*f.sim.sim, c.command, keep);
    base::Result<bsoncore::Value> got = sent.LookupErr("collation");
    ASSERT_TRUE(got.ok()) << sent.String();
    EXPECT_EQ(got->Document().String(), c.collation);
  }
  // Both creates (the collection's and the view's) carry it.
  for (const auto& cmd : f.sim.sim->record().Named("create")) {
    bsoncore::Document d(bsoncore::ByteView(cmd.body.data(), cmd.body.size()));
    EXPECT_TRUE(d.LookupErr("collation").ok()) << d.String();
  }
}

TEST(ClientCommands, NameOnlyListingsWinOverTheCallersRecord) {
  fixture f;
  ASSERT_TRUE(f.client->Database("d").CreateCollection(bg, "x").ok());
  base::Buffer keep;
  options::ListDatabasesOptions ld;
  // The caller asks for full entries on purpose: a names helper reads only names, so its own true
  // must replace this false, whichever options come in.
  ld.SetNameOnly(false);
  ASSERT_TRUE(f.client->ListDatabaseNames(bg, D{}, {ld}).ok());
  EXPECT_TRUE(lastCommand(*f.sim.sim, "listDatabases", keep).Lookup("nameOnly").Boolean());
  options::ListCollectionsOptions lc;
  lc.SetNameOnly(false);
  ASSERT_TRUE(f.client->Database("d").ListCollectionNames(bg, D{}, {lc}).ok());
  EXPECT_TRUE(lastCommand(*f.sim.sim, "listCollections", keep).Lookup("nameOnly").Boolean());

  // Here the listing needs more than names, because the _id index is part of each entry.
  base::Result<std::vector<CollectionSpecification>> specs =
      f.client->Database("d").ListCollectionSpecifications(bg, D{});
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  ASSERT_EQ(specs->size(), 1u);
  // Has to be an ASSERT: the next line dereferences IDIndex. The namespace expected there is the
  // database and the collection joined by a dot.
  ASSERT_TRUE((*specs)[0].IDIndex);
  EXPECT_EQ((*specs)[0].IDIndex->Namespace, "d.x");
}

// Single-statement writes carry a transaction number (they may be retried); multi-document ones do not.
TEST(ClientCommands, RetryableStatements) {
  fixture f(replicaSetPrimary());
  Collection c = f.coll();
  // Gives the cases below a document to work on, with _id 1 for the replace and g 1 for the
  // deletes.
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}, {"g", int32_t(1)}}).Err);
  base::Buffer keep;
  // The limit is set for the deletes only; an empty one skips the look at the statement.
  struct tc {
    std::string name;
    std::function<base::Error()> run;
    std::string command;
    bool retried;
    std::optional<int32_t> limit;
  };
  std::vector<tc> cases{
      {"insertOne",
       [&] {
         return c.InsertOne(bg, D{{"g", int32_t(1)}}).Err;
       },
       "insert", true, std::nullopt},
      {"updateOne",
       [&] {
         return c.UpdateOne(bg, D{}, D{{"$set", D{{"u", int32_t(1)}}}}).Err;
       },
       "update", true, std::nullopt},
      {"updateMany",
       [&] {
         return c.UpdateMany(bg, D{}, D{{"$set", D{{"u", int32_t(2)}}}}).Err;
       },
       "update", false, std::nullopt},
      {"replaceOne",
       [&] {
         return c.ReplaceOne(bg, D{{"_id", int32_t(1)}}, D{{"r", int32_t(1)}}).Err;
       },
       "update", true, std::nullopt},
      {"deleteOne",
       [&] {
         return c.DeleteOne(bg, D{{"g", int32_t(1)}}).Err;
       },
       "delete", true, 1},
      {"deleteMany",
       [&] {
         return c.DeleteMany(bg, D{{"g", int32_t(1)}}).Err;
       },
       "delete", false, 0},
  };
  // The cases share the collection and run in this order. insertOne adds a second document with g
  // 1, replaceOne strips g from _id 1, deleteOne removes the other, and deleteMany then matches
  // nothing, which is no error.
  for (const tc& t : cases) {
    base::Error err = t.run();
    ASSERT_FALSE(err) << t.name << ": " << err.Message();
    bsoncore::Document cmd = lastCommand(*f.sim.sim, t.command, keep);
    EXPECT_EQ(has(cmd, "txnNumber"), t.retried) << t.name;
    if (t.limit) {
      // The delete statements travel in a document sequence beside the command body, so looking in
      // cmd would not find them. The sequences are copied here because stmt only views their
      // bytes.
      auto seq = f.sim.sim->record().Named(t.command).back().sequences;
      ASSERT_FALSE(seq.empty()) << t.name;
      bsoncore::Document stmt(bsoncore::ByteView(seq[0].second[0].data(), seq[0].second[0].size()));
      // In a delete statement limit 1 removes the first match and 0 removes all matches, which is
      // the only thing that tells deleteOne from deleteMany on the wire.
      EXPECT_EQ(stmt.Lookup("limit").Int32(), *t.limit) << t.name;
    }
  }
}

TEST(ClientCommands, UnacknowledgedWritesRunWithoutSession) {
  fixture f({}, [](options::ClientOptions& o) { o.SetWriteConcern(wc(int64_t(0))); });
  Collection c = f.coll();
  // The document has no _id, so the client makes one before sending. That is why an ObjectID can
  // be returned although the server confirms nothing.
  WriteOutcome<InsertOneResult> r = c.InsertOne(bg, D{{"a", int32_t(1)}});
  // The error is set even though the insert went out: it tells the caller that the outcome is
  // unknown, not that the write failed.
  EXPECT_TRUE(base::Is(r.Err, ErrUnacknowledgedWrite())) << r.Err.Message();
  ASSERT_TRUE(r.Result) << "the id comes back with the error";
  EXPECT_TRUE(r.Result->InsertedID.Is<bson::primitive::ObjectID>());
  base::Buffer keep;
  // Both sides are checked: no session id in the command, and no session still counted as in use
  // by the client afterwards.
  EXPECT_FALSE(has(lastCommand(*f.sim.sim, "insert", keep), "lsid"));
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0);
}

TEST(ClientCommands, InsideATransaction) {
  fixture f(replicaSetPrimary(), [](options::ClientOptions& o) { o.SetWriteConcern(wc("majority")); });
  Collection c = f.coll();
  // The control case: the same insert outside a transaction does carry the client's write concern,
  // so its absence further down is due to the transaction.
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(0)}}).Err);
  base::Buffer keep;
  EXPECT_TRUE(has(lastCommand(*f.sim.sim, "insert", keep), "writeConcern"));

  // Built straight from the client's pool and id, so that the session belongs to the client it is
  // used with.
  auto sess = driver::session::NewClientSession(f.client->internals().sessionPool, f.client->internals().id).value();
  ASSERT_TRUE(sess->StartTransaction(nullptr).ok());
  // Operations find the session through the context: those given inTxn join the transaction, those
  // given bg stay outside.
  base::Context inTxn = contextWithSession(bg, sess);
  ASSERT_FALSE(c.InsertOne(inTxn, D{{"_id", int32_t(1)}}).Err);
  bsoncore::Document ins = lastCommand(*f.sim.sim, "insert", keep);
  EXPECT_FALSE(has(ins, "writeConcern")) << "no write concern inside a transaction";
  // This is the first command of the transaction, and the first one is what opens it on the
  // server; StartTransaction by itself sends nothing.
  EXPECT_TRUE(has(ins, "startTransaction"));

  options::RunCmdOptions secondary;
  secondary.SetReadPreference(readpref::New(readpref::Mode::Secondary, {}).value());
  // A ping reads no data and is refused all the same: the read preference is judged without regard
  // to the command.
  base::Error err = f.client->Database("db").RunCommand(inTxn, D{{"ping", int32_t(1)}}, {secondary}).Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read preference in a transaction must be primary");
  sess->EndSession();
}

TEST(ClientCommands, RunCommandRefusesAnUnorderedCommand) {
  fixture f;
  // The server takes the first key as the command's name, and a map has no dependable order, so
  // {a, b} could mean either command.
  SingleResult r = f.client->Database("db").RunCommand(bg, M{{"a", int32_t(1)}, {"b", int32_t(1)}});
  base::Error err = r.Err();
  // As gives a null pointer when the error is of another type, hence the ASSERT before ParamName
  // is read.
  const auto* e = base::As<ErrMapForOrderedArgument>(err);
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(e->ParamName, "cmd");
  EXPECT_TRUE(f.client->Database("db").RunCommand(bg, M{{"ping", int32_t(1)}}).Err() == nullptr)
      << "a one-key map is fine";
}

TEST(ClientCommands, HandlesAndSelectors) {
  fixture f;
  options::DatabaseOptions dbo;
  dbo.SetWriteConcern(wc("majority"));
  // Only the write concern is overridden; the read concern and read preference must come through
  // from the client unchanged.
  Database db = f.client->Database("db", {dbo});
  EXPECT_EQ(db.ReadConcern(), f.client->internals().readConcern);
  EXPECT_EQ(db.ReadPreference(), f.client->internals().readPreference);
  EXPECT_NE(db.WriteConcern(), f.client->internals().writeConcern);

  Collection c = db.Collection("c");
  options::CollectionOptions co;
  co.SetWriteConcern(wc(int64_t(1)));
  Collection clone = c.Clone({co}).value();
  EXPECT_EQ(clone.writeSelector(), c.writeSelector()) << "the write selector is kept";
  EXPECT_NE(clone.readSelector(), c.readSelector()) << "the read selector is rebuilt";
  EXPECT_NE(clone.writeConcern(), c.writeConcern());

  // A session pinned to a server that is not a candidate selects nothing; unpinned, the fallback decides.
  auto sess = driver::session::NewClientSession(f.client->internals().sessionPool, f.client->internals().id).value();
  // Candidates are passed and returned as pointers, so these objects must outlive every selection
  // below.
  description::Server a, b, pinned;
  a.Addr = address::Address("a:1");
  b.Addr = address::Address("b:1");
  pinned.Addr = address::Address("c:1");
  description::Topology topo;
  topo.Kind = description::TopologyKind::Single;
  // The selector is built once, while the session is unpinned. The later checks hold only because
  // it looks at the session's pin at each selection and not when it is made.
  description::SelectorPtr sel = makePinnedSelector(sess, description::WriteSelector());
  EXPECT_EQ(sel->SelectServer(topo, {&a, &b}).value().size(), 2u);
  sess->PinnedServer = pinned;
  // No match is an empty list, not an error, so value() is fine here.
  EXPECT_TRUE(sel->SelectServer(topo, {&a, &b}).value().empty());
  sess->PinnedServer = b;
  // The session holds a copy of b, yet the result is the address of b itself: the match goes by
  // what the description says and hands back the candidate from the list.
  EXPECT_EQ(sel->SelectServer(topo, {&a, &b}).value(), (description::ServerList{&b}));
  sess->EndSession();
}

TEST(ClientCommands, BulkBatching) {
  // The models stay blank, since batching looks at their kind and position and not at their
  // content.
  const auto model = [](writeModelKind k) -> std::shared_ptr<const WriteModel> {
    switch (k) {
      case writeModelKind::insert:
        return std::make_shared<InsertOneModel>();
      case writeModelKind::updateOne:
        return std::make_shared<UpdateOneModel>();
      case writeModelKind::updateMany:
        return std::make_shared<UpdateManyModel>();
      case writeModelKind::deleteOne:
        return std::make_shared<DeleteOneModel>();
      case writeModelKind::deleteMany:
        return std::make_shared<DeleteManyModel>();
    }
    return nullptr;
  };
  using K = writeModelKind;
  struct tc {
    std::vector<K> kinds;
    bool ordered;
    std::vector<std::vector<int64_t>> batches;  // the indexes of each non-empty batch, in sending order
    std::vector<bool> canRetry;
  };
  // Ordered, only neighbours of one kind share a batch: the insert at 3 may not overtake the
  // delete at 2 and starts a third one. Unordered, it joins 0 and 1. In the third case the
  // update-one batch {1, 2} goes before the update-many batch {0}, and batches of the "many" kinds
  // cannot be retried.
  std::vector<tc> cases{
      {{K::insert, K::insert, K::deleteOne, K::insert}, true, {{0, 1}, {2}, {3}}, {true, true, true}},
      {{K::insert, K::insert, K::deleteOne, K::insert}, false, {{0, 1, 3}, {2}}, {true, true}},
      {{K::updateMany, K::updateOne, K::updateOne}, false, {{1, 2}, {0}}, {true, false}},
      {{K::deleteMany, K::deleteMany}, true, {{0, 1}}, {false}},
  };
  for (const tc& t : cases) {
    WriteModels models;
    for (K k : t.kinds) models.push_back(model(k));
    std::vector<bulkWriteBatch> got = createBatches(models, t.ordered);
    if (!t.ordered) {
      EXPECT_EQ(got.size(), 5u) << "unordered runs keep the five kinds' batches";
    }
    std::vector<std::vector<int64_t>> idx;
    std::vector<bool> retry;
    for (const bulkWriteBatch& b : got) {
      // An unordered run returns a batch for each kind, used or not, so the empty ones have to be
      // left out before comparing.
      if (b.models.empty()) continue;
      // The indexes lead from a place in the batch back to the place in the caller's list, which
      // results and errors need once models have been regrouped.
      idx.push_back(b.indexes);
      retry.push_back(b.canRetry);
    }
    EXPECT_EQ(idx, t.batches);
    EXPECT_EQ(retry, t.canRetry);
  }
  // A replace shares the update-one batch.
  WriteModels mixed{model(K::updateOne), std::make_shared<ReplaceOneModel>()};
  // Asked for in order, where a change of kind would start a new batch; a single batch shows that
  // the two count as the same kind.
  EXPECT_EQ(createBatches(mixed, true).size(), 1u);
}

TEST(ClientCommands, BulkUpsertsCorrectTheMatchedCount) {
  fixture f;
  Collection c = f.coll();
  std::vector<D> docs{D{{"_id", int32_t(1)}}, D{{"_id", int32_t(2)}}, D{{"_id", int32_t(3)}}};
  ASSERT_FALSE(c.InsertMany(bg, std::vector<Encodable>(docs.begin(), docs.end())).Err);
  WriteModels models;
  // The first three ids exist and are matched, 7 and 8 do not and are inserted by the upsert.
  // Their models sit at indexes 3 and 4.
  for (int32_t id : {1, 2, 3, 7, 8}) {
    auto m = std::make_shared<UpdateOneModel>();
    m->Filter = D{{"_id", id}};
    m->Update = D{{"$set", D{{"s", int32_t(1)}}}};
    m->Upsert = true;
    models.push_back(m);
  }
  WriteOutcome<BulkWriteResult> r = c.BulkWrite(bg, models);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The server's count for updates includes upserts, 5 here; the client has to take off the 2
  // upserted ones to arrive at 3.
  EXPECT_EQ(r.Result->MatchedCount, 3);
  EXPECT_EQ(r.Result->UpsertedCount, 2);
  // None of the three had the field s, so every matched document is also modified.
  EXPECT_EQ(r.Result->ModifiedCount, 3);
  ASSERT_EQ(r.Result->UpsertedIDs.size(), 2u);
  // The map is keyed by the model's index in the caller's list, not by a running number of
  // upserts: 3 leads to _id 7 and 4 to _id 8.
  EXPECT_EQ(*r.Result->UpsertedIDs.at(3).Get<int32_t>(), 7);
  EXPECT_EQ(*r.Result->UpsertedIDs.at(4).Get<int32_t>(), 8);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

TEST(ClientCommands, EncryptedCollectionCreation) {
  {
    fixture f;
    options::CreateCollectionOptions o;
    // The list of fields is empty; setting the option is enough to get the state collections
    // created.
    o.SetEncryptedFields(bson::primitive::D{{"fields", bson::primitive::A{}}});
    base::Status st = f.client->Database("db").CreateCollection(testing::bg, "orders", {o});
    ASSERT_TRUE(st.ok()) << st.error().Message();
    std::vector<std::string> created;
    for (const auto& cmd : f.sim.sim->record().Named("create")) {
      bsoncore::Document d(bsoncore::ByteView(cmd.body.data(), cmd.body.size()));
      created.push_back(d.Lookup("create").StringValue());
      // The name has just been added, so sizes 1 and 2 are the two state collections, which are
      // clustered, and size 3 is the data collection, which carries the encrypted fields.
      if (created.size() < 3) {
        EXPECT_TRUE(d.LookupErr("clusteredIndex", "unique").ok()) << created.back();
      } else {
        EXPECT_TRUE(d.LookupErr("encryptedFields").ok());
      }
    }
    // The order counts as well: both state collections are created before the collection that
    // relies on them.
    EXPECT_EQ(created, (std::vector<std::string>{"enxcol_.orders.esc", "enxcol_.orders.ecoc", "orders"}));
    ASSERT_EQ(f.sim.sim->record().Named("createIndexes").size(), 1u);
  }
  {
    quarnsim::StartOptions old;
    // This version makes the simulator report a wire version below the 21 that the encrypted path
    // needs.
    old.server.version = "6.0.0";
    fixture f(std::move(old));
    options::CreateCollectionOptions o;
    o.SetEncryptedFields(bson::primitive::D{});
    base::Status st = f.client->Database("db").CreateCollection(testing::bg, "orders", {o});
    ASSERT_FALSE(st.ok());
    // rfind with position 0 tests for a prefix. The number that follows it depends on the server,
    // so it is left open and the rest of the sentence is looked for separately.
    EXPECT_EQ(
        st.error().Message().rfind("Driver support of Umbrafield is incompatible with server. Upgrade server to use "
                                   "Umbrafield. Got maxWireVersion ",
                                   0),
        0u)
        << st.error().Message();
    EXPECT_NE(st.error().Message().find("but need maxWireVersion >= 21"), std::string::npos);
    EXPECT_TRUE(f.sim.sim->record().Named("create").empty()) << "nothing is created on an old server";
  }
}

TEST(ClientCommands, EncryptedStateCollectionNames) {
  struct tc {
    bson::primitive::D ef;
    std::string want;
  };
  // With no entry the name is built from the prefix, the collection and the suffix. A string entry
  // replaces it whole, and an entry of another type is an error and does not fall back to the
  // built name.
  std::vector<tc> cases{
      {{}, "enxcol_.orders.esc"},
      {{{"escCollection", "mine"}}, "mine"},
      {{{"escCollection", int32_t(3)}}, "expected string for 'escCollection', got: 32-bit integer"},
  };
  for (const tc& t : cases) {
    std::vector<uint8_t> b = bson::Marshal(t.ef).value();
    base::Result<std::string> got =
        GetEncryptedStateCollectionName(bsoncore::Document(bsoncore::ByteView(b)), "orders", "esc");
    // One column serves both outcomes: the name when the call succeeds, the message when it fails.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), t.want);
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Every find option reaches the command under its own field (the server's answer does not matter here).
TEST(ClientCommands, EveryFindOptionIsSent) {
  fixture f;
  Collection c = f.coll();
  auto collation = std::make_shared<options::Collation>();
  collation->Locale = "fr";
  options::FindOptions o;
  o.SetAllowDiskUse(true)
      .SetAllowPartialResults(true)
      .SetBatchSize(4)
      .SetCollation(collation)
      .SetComment("why")
      .SetCursorType(options::CursorType::TailableAwait)
      .SetHint("_id_")
      .SetLet(bson::primitive::D{{"v", int32_t(1)}})
      .SetMax(bson::primitive::D{{"_id", int32_t(9)}})
      .SetMaxAwaitTime(std::chrono::milliseconds(1500))
      .SetMin(bson::primitive::D{{"_id", int32_t(0)}})
      .SetNoCursorTimeout(true)
      .SetOplogReplay(true)
      .SetProjection(bson::primitive::D{{"a", int32_t(1)}})
      .SetReturnKey(true)
      .SetShowRecordID(true)
      .SetSkip(3)
      .SetSnapshot(true)
      .SetSort(bson::primitive::D{{"_id", int32_t(1)}});
  (void)c.Find(testing::bg, bson::primitive::D{{"a", int32_t(1)}}, {o});
  base::Buffer keep;
  bsoncore::Document find = lastCommand(*f.sim.sim, "find", keep);
  // The cursor type has no field of its own: TailableAwait must turn into the two flags tailable
  // and awaitData. The filter is the argument of Find, not an option.
  for (const char* key : {"filter",
                          "allowDiskUse",
                          "allowPartialResults",
                          "batchSize",
                          "collation",
                          "comment",
                          "tailable",
                          "awaitData",
                          "hint",
                          "let",
                          "max",
                          "min",
                          "noCursorTimeout",
                          "oplogReplay",
                          "projection",
                          "returnKey",
                          "showRecordId",
                          "skip",
                          "snapshot",
                          "sort"}) {
    EXPECT_TRUE(find.LookupErr(key).ok()) << key << " not sent: " << find.String();
  }
  EXPECT_EQ(find.Lookup("hint").StringValue(), "_id_");
  EXPECT_EQ(find.Lookup("collation", "locale").StringValue(), "fr");
  EXPECT_EQ(find.Lookup("comment").StringValue(), "why");
  EXPECT_FALSE(find.LookupErr("maxTimeMS").ok()) << "maxAwaitTime belongs to the getMores only";

  options::FindOptions twoKeyHint;
  // A hint given as a document is an index key pattern, where the order of the keys matters, so a
  // map with two keys is refused for the same reason as an unordered command.
  twoKeyHint.SetHint(bson::primitive::M{{"a", int32_t(1)}, {"b", int32_t(1)}});
  base::Result<std::unique_ptr<Cursor>> bad = c.Find(testing::bg, bson::primitive::D{}, {twoKeyHint});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "multi-key map passed in for ordered parameter hint");
}

}  // namespace
}  // namespace quarn
