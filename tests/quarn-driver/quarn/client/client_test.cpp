// The client API end to end against a quarnsim started on loopback: writes, reads with their options,
// find-and-modify, listings, creation and drops, bulk writes with their index mapping, implicit sessions,
// argument errors found before sending, and replies of the wrong shape.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/internal/logger/logger.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client/client_fixture.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/error_mapping.h"

namespace quarn {
namespace {

using bson::primitive::A;
using bson::primitive::Any;
using bson::primitive::D;
using bson::primitive::M;
using testing::bg;
using testing::fixture;

// Returns -1 both when the key is absent and when its value is not an int32, so a value stored in
// another integer width counts as missing. Expect only non-negative numbers through it.
int32_t intField(const D& d, const std::string& key) {
  for (const auto& e : d) {
    if (e.Key == key) {
      if (const int32_t* v = e.Value.Get<int32_t>()) return *v;
    }
  }
  return -1;
}

// One collection is carried through the whole CRUD surface, and each count depends on the steps
// before it. Adding or moving a write changes the numbers that follow.
TEST(ClientAPI, WritesAndReads) {
  fixture f;
  Collection c = f.coll();
  WriteOutcome<InsertOneResult> one = c.InsertOne(bg, D{{"x", int32_t(1)}});
  ASSERT_FALSE(one.Err) << one.Err.Message();
  ASSERT_TRUE(one.Result);
  EXPECT_TRUE(one.Result->InsertedID.Is<bson::primitive::ObjectID>()) << "a generated _id is returned";

  std::vector<D> docs;
  // Gives _id and x the values 2 to 6 and g the remainder of 2: g is 0 for 2, 4 and 6, and 1 for 3
  // and 5. The document inserted before has x = 1 and no g. Later filters count on this split.
  for (int i = 2; i <= 6; ++i) docs.push_back(D{{"_id", int32_t(i)}, {"x", int32_t(i)}, {"g", int32_t(i % 2)}});
  std::vector<Encodable> enc(docs.begin(), docs.end());
  WriteOutcome<InsertManyResult> many = c.InsertMany(bg, enc);
  ASSERT_FALSE(many.Err) << many.Err.Message();
  ASSERT_EQ(many.Result->InsertedIDs.size(), 5u);
  EXPECT_EQ(*many.Result->InsertedIDs[0].Get<int32_t>(), 2);

  // Sorted, skipped, projected, fetched in batches of two: the cursor sends getMore until exhausted.
  options::FindOptions fo;
  // Descending x is 6, 5, 4, 3, 2, 1; skipping one leaves 5 to 1. Batches of two give 5 and 4 from
  // find, 3 and 2 from a getMore, then 1 from another, hence at least two getMores below.
  fo.SetSort(D{{"x", int32_t(-1)}}).SetSkip(1).SetBatchSize(2).SetProjection(D{{"x", int32_t(1)}, {"_id", int32_t(0)}});
  std::vector<D> got = f.all(c, {fo});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (D{{"x", int32_t(5)}}));
  EXPECT_EQ(got[4], (D{{"x", int32_t(1)}}));
  EXPECT_GE(f.sim.sim->record().Named("getMore").size(), 2u);

  // A negative limit is one batch of that many.
  options::FindOptions lim;
  lim.SetLimit(-2).SetSort(D{{"x", int32_t(1)}});
  EXPECT_EQ(f.all(c, {lim}).size(), 2u);
  auto finds = f.sim.sim->record().Named("find");
  bsoncore::Document last(bsoncore::ByteView(finds.back().body.data(), finds.back().body.size()));
  // The sign is not sent: -2 travels as limit 2 with singleBatch set, so the server closes the
  // cursor after that batch.
  EXPECT_EQ(last.Lookup("limit").AsInt64(), 2);
  EXPECT_TRUE(last.Lookup("singleBatch").Boolean());

  D found;
  ASSERT_TRUE(c.FindOne(bg, D{{"x", int32_t(3)}}).Decode(found).ok());
  EXPECT_EQ(intField(found, "_id"), 3);
  EXPECT_TRUE(base::Is(c.FindOne(bg, D{{"x", int32_t(99)}}).Err(), ErrNoDocuments()));

  // No document has _id 7, so the upsert inserts one. It counts as upserted and not as matched,
  // and it has no g, which keeps it out of the group filters below.
  WriteOutcome<UpdateResult> up = c.UpdateOne(bg, D{{"_id", int32_t(7)}}, D{{"$set", D{{"x", int32_t(7)}}}},
                                              {options::UpdateOptions().SetUpsert(true)});
  ASSERT_FALSE(up.Err) << up.Err.Message();
  EXPECT_EQ(up.Result->MatchedCount, 0);
  EXPECT_EQ(up.Result->UpsertedCount, 1);
  EXPECT_EQ(*up.Result->UpsertedID.Get<int32_t>(), 7);

  WriteOutcome<UpdateResult> upMany = c.UpdateMany(bg, D{{"g", int32_t(0)}}, D{{"$inc", D{{"x", int32_t(100)}}}});
  ASSERT_FALSE(upMany.Err);
  // Matches 2, 4 and 6. The increment changes each of them, so the modified count equals the
  // matched count.
  EXPECT_EQ(upMany.Result->MatchedCount, 3);
  EXPECT_EQ(upMany.Result->ModifiedCount, 3);

  // A replacement keeps the _id and drops the other fields, so document 3 no longer has a g. The
  // $match on g = 1 further down finds document 5 alone for that reason.
  WriteOutcome<UpdateResult> rep = c.ReplaceOne(bg, D{{"_id", int32_t(3)}}, D{{"y", "r"}});
  ASSERT_FALSE(rep.Err);
  EXPECT_EQ(rep.Result->ModifiedCount, 1);

  base::Result<int64_t> n = c.CountDocuments(bg, D{{"g", int32_t(0)}});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 3);
  options::CountOptions co;
  co.SetLimit(2);
  // Seven documents match the empty filter, but the limit stops the count at 2.
  EXPECT_EQ(c.CountDocuments(bg, D{}, {co}).value(), 2);
  // Seven is the one with the generated _id, the five from InsertMany and the upserted 7. The
  // replacement did not change the number.
  EXPECT_EQ(c.EstimatedDocumentCount(bg).value(), 7);

  base::Result<std::vector<Any>> vals = c.Distinct(bg, "g", D{});
  ASSERT_TRUE(vals.ok()) << vals.error().Message();
  // The values are 0 and 1. Document 5 still holds the 1 after 3 lost its g, and documents without
  // the field add no value.
  EXPECT_EQ(vals->size(), 2u);

  base::Result<std::unique_ptr<Cursor>> agg =
      c.Aggregate(bg, A{D{{"$match", D{{"g", int32_t(1)}}}}, D{{"$sort", D{{"_id", int32_t(1)}}}}});
  ASSERT_TRUE(agg.ok()) << agg.error().Message();
  std::vector<D> aggDocs;
  ASSERT_TRUE((*agg)->All(bg, &aggDocs).ok());
  ASSERT_EQ(aggDocs.size(), 1u) << "3 lost its g to the replacement";
  EXPECT_EQ(intField(aggDocs[0], "_id"), 5);

  WriteOutcome<DeleteResult> del1 = c.DeleteOne(bg, D{{"g", int32_t(0)}});
  ASSERT_FALSE(del1.Err);
  EXPECT_EQ(del1.Result->DeletedCount, 1);
  WriteOutcome<DeleteResult> delMany = c.DeleteMany(bg, D{{"g", int32_t(0)}});
  // Three documents had g = 0; DeleteOne took one of them, so two are left for DeleteMany.
  EXPECT_EQ(delMany.Result->DeletedCount, 2);
  auto deletes = f.sim.sim->record().Named("delete");
  ASSERT_GE(deletes.size(), 2u);

  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0) << "every implicit session ended";
}

// Documents given as BSON bytes are sent as they are when they carry an _id, and get one first otherwise.
TEST(ClientAPI, InsertRawDocuments) {
  fixture f;
  Collection c = f.coll();
  std::vector<uint8_t> withID = bson::Marshal(D{{"_id", "k"}, {"a", int32_t(1)}}).value();
  std::vector<uint8_t> without = bson::Marshal(D{{"a", int32_t(2)}}).value();
  // Raw::View refers to the vectors without copying them, so both must outlive the InsertMany
  // call.
  bson::Raw r1 = bson::Raw::View(withID), r2 = bson::Raw::View(without);
  WriteOutcome<InsertManyResult> r = c.InsertMany(bg, {r1, r2});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_EQ(r.Result->InsertedIDs.size(), 2u);
  EXPECT_EQ(*r.Result->InsertedIDs[0].Get<std::string>(), "k");
  const auto* oid = r.Result->InsertedIDs[1].Get<bson::primitive::ObjectID>();
  ASSERT_NE(oid, nullptr);
  // Sorted by `a` so that stored[0] is the document that brought its own _id and stored[1] the one
  // that was given an id.
  std::vector<D> stored = f.all(c, {options::FindOptions().SetSort(D{{"a", int32_t(1)}})});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (D{{"_id", "k"}, {"a", int32_t(1)}}));
  EXPECT_EQ(stored[1].front().Key, "_id") << "the generated _id comes first";
  // The id reported to the caller must be the one that was stored, otherwise the caller could not
  // find its document again.
  EXPECT_EQ(*stored[1].front().Value.Get<bson::primitive::ObjectID>(), *oid);
  EXPECT_EQ(without, bson::Marshal(D{{"a", int32_t(2)}}).value()) << "the caller's bytes are not changed";
}

TEST(ClientAPI, FindAndModify) {
  fixture f;
  Collection c = f.coll();
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}, {"v", int32_t(1)}}).Err);
  D before, after, replaced, removed;
  // By default the document is returned as it was before the change, so this gives v = 1 while the
  // stored value becomes 2.
  ASSERT_TRUE(c.FindOneAndUpdate(bg, D{{"_id", int32_t(1)}}, D{{"$inc", D{{"v", int32_t(1)}}}}).Decode(before).ok());
  EXPECT_EQ(intField(before, "v"), 1);
  options::FindOneAndUpdateOptions ao;
  ao.SetReturnDocument(options::ReturnDocument::After);
  ASSERT_TRUE(
      c.FindOneAndUpdate(bg, D{{"_id", int32_t(1)}}, D{{"$inc", D{{"v", int32_t(1)}}}}, {ao}).Decode(after).ok());
  // The second increment takes v from 2 to 3, and with ReturnDocument::After the caller sees the
  // new value. A 2 here would mean that the option was not sent.
  EXPECT_EQ(intField(after, "v"), 3);
  options::FindOneAndReplaceOptions ro;
  ro.SetReturnDocument(options::ReturnDocument::After);
  ASSERT_TRUE(c.FindOneAndReplace(bg, D{{"_id", int32_t(1)}}, D{{"w", int32_t(9)}}, {ro}).Decode(replaced).ok());
  EXPECT_EQ(intField(replaced, "w"), 9);
  ASSERT_TRUE(c.FindOneAndDelete(bg, D{{"_id", int32_t(1)}}).Decode(removed).ok());
  // The previous call removed the document. A find-and-modify that matches nothing is reported as
  // ErrNoDocuments, just like a FindOne without a match.
  EXPECT_TRUE(base::Is(c.FindOneAndDelete(bg, D{{"_id", int32_t(1)}}).Err(), ErrNoDocuments()));
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0);
}

TEST(ClientAPI, CatalogOperations) {
  fixture f;
  Database db = f.client->Database("cat");
  ASSERT_TRUE(db.CreateCollection(bg, "a").ok());
  ASSERT_TRUE(
      db.CreateCollection(bg, "b", {options::CreateCollectionOptions().SetCapped(true).SetSizeInBytes(4096)}).ok());
  base::Result<std::vector<std::string>> names = db.ListCollectionNames(bg, D{});
  ASSERT_TRUE(names.ok()) << names.error().Message();
  // Sorted first because the order of a collection listing is not part of what is being checked.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  auto creates = f.sim.sim->record().Named("create");
  ASSERT_EQ(creates.size(), 2u);
  bsoncore::Document second(bsoncore::ByteView(creates[1].body.data(), creates[1].body.size()));
  EXPECT_TRUE(second.Lookup("capped").Boolean());

  base::Result<std::vector<std::string>> dbs = f.client->ListDatabaseNames(bg, D{});
  ASSERT_TRUE(dbs.ok()) << dbs.error().Message();
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "cat"), dbs->end());

  EXPECT_TRUE(db.Collection("a").Drop(bg).ok());
  // Dropping something that does not exist counts as success, for a collection here and for a
  // database two lines on, so cleanup code can drop without checking first.
  EXPECT_TRUE(db.Collection("never").Drop(bg).ok()) << "a missing collection drops fine";
  EXPECT_TRUE(db.Drop(bg).ok());
  EXPECT_TRUE(f.client->Database("never").Drop(bg).ok());

  D reply;
  ASSERT_TRUE(db.RunCommand(bg, D{{"ping", int32_t(1)}}).Decode(reply).ok());
  EXPECT_TRUE(f.client->Ping(bg).ok());
  // The command itself succeeds on the server, but its reply carries no cursor. The error is
  // therefore made by the client, and the implicit session has to be given back on this path as
  // well, as the count below confirms.
  base::Result<std::unique_ptr<Cursor>> noCursor = db.RunCommandCursor(bg, D{{"ping", int32_t(1)}});
  ASSERT_FALSE(noCursor.ok());
  EXPECT_EQ(noCursor.error().Message(), "database response does not contain a cursor; try using RunCommand instead");
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0);
}

TEST(ClientAPI, InsertManyMapsWriteErrorsToIds) {
  // One InsertMany into a collection that already holds _id 1. `kept` lists the ids the result
  // must still name, `errIndexes` the positions in `ids` that must be reported as failed.
  struct tc {
    bool ordered;
    std::vector<int32_t> ids;  // documents' _ids; 1 is already stored
    std::vector<int32_t> kept;
    std::vector<int64_t> errIndexes;
  };
  // Unordered {1, 2, 1}: positions 0 and 2 are duplicates, the run goes on, and 2 is kept. Ordered
  // {3, 1, 4}: 3 is stored, position 1 fails and ends the run, so 4 is never stored and must be
  // missing from the ids although it caused no error.
  for (const tc& t : std::vector<tc>{{false, {1, 2, 1}, {2}, {0, 2}}, {true, {3, 1, 4}, {3}, {1}}}) {
    fixture f;
    Collection c = f.coll();
    ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}}).Err);
    std::vector<D> docs;
    for (int32_t id : t.ids) docs.push_back(D{{"_id", id}});
    std::vector<Encodable> enc(docs.begin(), docs.end());
    WriteOutcome<InsertManyResult> r = c.InsertMany(bg, enc, {options::InsertMany().SetOrdered(t.ordered)});
    // Result and Err are set together after a partial failure: the caller needs the error and also
    // the ids that did go in.
    ASSERT_TRUE(r.Result);
    std::vector<int32_t> kept;
    for (const Any& id : r.Result->InsertedIDs) kept.push_back(*id.Get<int32_t>());
    EXPECT_EQ(kept, t.kept) << "ordered=" << t.ordered;
    const auto* bwe = base::As<BulkWriteException>(r.Err);
    ASSERT_NE(bwe, nullptr) << r.Err.Message();
    std::vector<int64_t> idx;
    for (const BulkWriteError& e : bwe->WriteErrors) idx.push_back(e.WriteError.Index);
    EXPECT_EQ(idx, t.errIndexes);
    EXPECT_TRUE(IsDuplicateKeyError(r.Err));
  }
}

// Bulk-write models on an _id.
std::shared_ptr<InsertOneModel> insertModel(int32_t id) {
  auto m = std::make_shared<InsertOneModel>();
  m->Document = D{{"_id", id}};
  return m;
}
std::shared_ptr<DeleteOneModel> deleteModel(int32_t id) {
  auto m = std::make_shared<DeleteOneModel>();
  m->Filter = D{{"_id", id}};
  return m;
}

TEST(ClientAPI, BulkWriteOrderedAndUnordered) {
  // An upsert by _id; it inserts when, as with 12 here, nothing has that _id.
  const auto upsert = [](int32_t id) {
    auto m = std::make_shared<UpdateOneModel>();
    m->Filter = D{{"_id", id}};
    m->Update = D{{"$set", D{{"u", int32_t(1)}}}};
    m->Upsert = true;
    return m;
  };
  // [insert 10, insert 1 (duplicate), delete 1, insert 11, upsert 12]
  WriteModels models{insertModel(10), insertModel(1), deleteModel(1), insertModel(11), upsert(12)};
  {
    // Each block has its own server because both use the same models, and the first run would
    // leave documents behind that change the second.
    fixture f;
    Collection c = f.coll();
    // This stored document is what turns insert 1 into a duplicate, and it gives the unordered run
    // something for delete 1 to remove.
    ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}}).Err);
    WriteOutcome<BulkWriteResult> r = c.BulkWrite(bg, models);
    const auto* bwe = base::As<BulkWriteException>(r.Err);
    ASSERT_NE(bwe, nullptr) << r.Err.Message();
    ASSERT_EQ(bwe->WriteErrors.size(), 1u);
    EXPECT_EQ(bwe->WriteErrors[0].WriteError.Index, 1);
    // Neighbouring models of one kind share a batch, so the first is [insert 10, insert 1].
    // Document 10 is stored, 1 fails, and the delete, insert 11 and the upsert are not attempted;
    // the empty delete record confirms it.
    EXPECT_EQ(r.Result->InsertedCount, 1) << "an ordered run stops at the failing batch";
    EXPECT_EQ(f.sim.sim->record().Named("delete").size(), 0u);
  }
  {
    fixture f;
    Collection c = f.coll();
    ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}}).Err);
    WriteOutcome<BulkWriteResult> r = c.BulkWrite(bg, models, {options::BulkWrite().SetOrdered(false)});
    const auto* bwe = base::As<BulkWriteException>(r.Err);
    ASSERT_NE(bwe, nullptr) << r.Err.Message();
    ASSERT_EQ(bwe->WriteErrors.size(), 1u);
    EXPECT_EQ(bwe->WriteErrors[0].WriteError.Index, 1) << "the insert batch [0, 1, 3] reports the caller's index";
    // Request is the caller's own model object, so it is compared with the entry in `models`, and
    // a caller can tell which of its models to retry.
    EXPECT_EQ(bwe->WriteErrors[0].Request, models[1]) << "with the model that failed";
    // Of the inserts 10, 1 and 11 two succeed. The failure does not hold back the other kinds, so
    // the delete and the upsert each count one.
    EXPECT_EQ(r.Result->InsertedCount, 2);
    EXPECT_EQ(r.Result->DeletedCount, 1);
    EXPECT_EQ(r.Result->UpsertedCount, 1);
    EXPECT_EQ(r.Result->MatchedCount, 0);
    // UpsertedIDs is keyed by the position in the caller's list. The upsert is model 4, although
    // it is the first one in its own batch.
    ASSERT_EQ(r.Result->UpsertedIDs.count(4), 1u);
    EXPECT_EQ(*r.Result->UpsertedIDs.at(4).Get<int32_t>(), 12);
  }
}

// A model that fails at another position in its batch than in the caller's list is reported at the
// caller's index: unordered [delete, insert 10, insert 1 (duplicate)] sends the inserts as a batch [1, 2].
TEST(ClientAPI, UnorderedBulkReportsTheCallersIndex) {
  fixture f;
  Collection c = f.coll();
  ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}}).Err);
  // In the unordered run above the failing insert had position 1 in its batch and also index 1 in
  // the list, so a missing translation would pass there. Here the positions differ: 1 in the
  // batch, 2 in the list. Deleting 99 matches nothing and serves just to shift the inserts.
  WriteModels models{deleteModel(99), insertModel(10), insertModel(1)};
  WriteOutcome<BulkWriteResult> r = c.BulkWrite(bg, models, {options::BulkWrite().SetOrdered(false)});
  const auto* bwe = base::As<BulkWriteException>(r.Err);
  ASSERT_NE(bwe, nullptr) << r.Err.Message();
  ASSERT_EQ(bwe->WriteErrors.size(), 1u);
  EXPECT_EQ(bwe->WriteErrors[0].WriteError.Index, 2);
  EXPECT_EQ(bwe->WriteErrors[0].Request, models[2]);
  EXPECT_EQ(r.Result->InsertedCount, 1);
}

// A write-concern error in a reply reaches the caller of every write, and a bulk write keeps it even when a
// later batch was clean: a durability failure is never reported as success.
TEST(ClientAPI, WriteConcernErrorsReachTheCaller) {
  // Makes the next `command` succeed but carry a write-concern error. With "times" 1 it fires
  // once, so in a bulk write the other batch gets a clean reply, which is the situation the bulk
  // cases need.
  const auto arm = [](fixture& f, const std::string& command) {
    D cmd{{"configureFailPoint", "failCommand"},
          {"mode", D{{"times", int32_t(1)}}},
          {"data", D{{"failCommands", A{command}},
                     {"writeConcernError", D{{"code", int32_t(64)}, {"errmsg", "waiting for replication timed out"}}}}}};
    std::vector<uint8_t> bytes = bson::Marshal(cmd).value();
    ASSERT_TRUE(f.sim.sim->failPoints().Configure(base::ByteView(bytes.data(), bytes.size())).ok());
  };
  // Single writes report the failure in a WriteException and InsertMany or BulkWrite in a
  // BulkWriteException, so both are tried. The result 0 means that neither type carried a
  // write-concern error.
  const auto wceCode = [](const base::Error& err) -> int64_t {
    if (const auto* we = base::As<WriteException>(err); we && we->WriteConcernError) return we->WriteConcernError->Code;
    if (const auto* be = base::As<BulkWriteException>(err); be && be->WriteConcernError) {
      return be->WriteConcernError->Code;
    }
    return 0;
  };
  struct Case {
    const char* name;
    std::string failing;
    std::function<base::Error(Collection&)> run;
  };
  // The two unordered bulk rows send the same models and differ in the command that fails: with
  // "insert" a clean delete follows the error, with "delete" a clean insert precedes it. The error
  // must survive in both orders.
  const std::vector<Case> cases = {
      {"insert one", "insert", [](Collection& c) { return c.InsertOne(bg, D{{"_id", int32_t(5)}}).Err; }},
      {"insert many", "insert",
       [](Collection& c) { return c.InsertMany(bg, {D{{"_id", int32_t(5)}}, D{{"_id", int32_t(6)}}}).Err; }},
      {"update one", "update",
       [](Collection& c) { return c.UpdateOne(bg, D{{"_id", int32_t(1)}}, D{{"$set", D{{"x", 1}}}}).Err; }},
      {"update many", "update", [](Collection& c) { return c.UpdateMany(bg, D{}, D{{"$set", D{{"x", 1}}}}).Err; }},
      {"replace one", "update",
       [](Collection& c) { return c.ReplaceOne(bg, D{{"_id", int32_t(1)}}, D{{"x", 2}}).Err; }},
      {"delete one", "delete", [](Collection& c) { return c.DeleteOne(bg, D{{"_id", int32_t(1)}}).Err; }},
      {"ordered bulk", "insert", [&](Collection& c) { return c.BulkWrite(bg, {insertModel(5), deleteModel(1)}).Err; }},
      {"unordered bulk, early batch", "insert",
       [&](Collection& c) {
         return c.BulkWrite(bg, {insertModel(5), deleteModel(1)}, {options::BulkWrite().SetOrdered(false)}).Err;
       }},
      {"unordered bulk, late batch", "delete",
       [&](Collection& c) {
         return c.BulkWrite(bg, {insertModel(5), deleteModel(1)}, {options::BulkWrite().SetOrdered(false)}).Err;
       }},
  };
  for (const Case& t : cases) {
    fixture f;
    Collection c = f.coll();
    // Inserted before the fail point is armed. In the other order this write would use up its
    // single firing in the rows that target "insert", and the write under test would come back
    // clean.
    ASSERT_FALSE(c.InsertOne(bg, D{{"_id", int32_t(1)}}).Err);
    arm(f, t.failing);
    base::Error err = t.run(c);
    ASSERT_TRUE(err) << t.name << ": reported as success";
    EXPECT_EQ(wceCode(err), 64) << t.name << ": " << err.Message();
  }
}

TEST(ClientAPI, ArgumentErrorsBeforeSending) {
  fixture f;
  Collection c = f.coll();
  // `err` is filled while the table is built, so the operations have already run by the time the
  // loop compares messages. The loop over the command record afterwards covers all the rows at
  // once.
  struct tc {
    std::string name;
    base::Error err;
    std::string want;
  };
  options::FindOptions twoKeySort;
  // M is a map without a defined key order, so with two keys the precedence of the sort would be
  // arbitrary. That is why it is refused, where a D, which keeps its order, would be accepted.
  twoKeySort.SetSort(M{{"a", int32_t(1)}, {"b", int32_t(1)}});
  std::vector<tc> cases{
      {"replace with $ key", c.ReplaceOne(bg, D{}, D{{"$set", D{{"a", int32_t(1)}}}}).Err,
       "replacement document cannot contain keys beginning with '$'"},
      {"update without $ key", c.UpdateOne(bg, D{}, D{{"a", int32_t(1)}}).Err,
       "update document must contain key beginning with '$'"},
      {"empty update", c.UpdateMany(bg, D{}, D{}).Err, "update document must have at least one element"},
      {"empty insert list", c.InsertMany(bg, {}).Err, "must provide at least one element in input slice"},
      {"nil filter", c.DeleteOne(bg, nullptr).Err, "document is nil"},
      {"update by nil id", c.UpdateByID(bg, nullptr, D{{"$set", D{}}}).Err, "value is nil"},
      {"two-key sort", c.Find(bg, D{}, {twoKeySort}).error(), "multi-key map passed in for ordered parameter sort"},
      {"empty bulk", c.BulkWrite(bg, {}).Err, "must provide at least one element in input slice"},
      {"replace-and-return with $ key", c.FindOneAndReplace(bg, D{}, D{{"$set", D{}}}).Err(),
       "replacement document cannot contain keys beginning with '$'"},
  };
  for (const tc& t : cases) {
    ASSERT_TRUE(t.err) << t.name;
    EXPECT_EQ(t.err.Message(), t.want) << t.name;
  }
  // The messages alone would not show where an error came from; an empty record for each command
  // does, as a server error would leave an entry.
  for (const char* cmd : {"update", "delete", "find", "findAndModify", "insert"}) {
    EXPECT_TRUE(f.sim.sim->record().Named(cmd).empty()) << cmd << " was sent";
  }

  // A session of another client is refused before anything is sent.
  fixture other;
  // The session is built from the other client's pool and id. The id is what marks it as foreign
  // when it is used with a context on this client.
  auto foreign =
      driver::session::NewClientSession(other.client->internals().sessionPool, other.client->internals().id).value();
  base::Context withForeign = contextWithSession(bg, foreign);
  EXPECT_TRUE(base::Is(c.InsertOne(withForeign, D{{"a", int32_t(1)}}).Err, ErrWrongClient()));
  EXPECT_TRUE(base::Is(f.client->ListDatabases(withForeign, D{}).error(), ErrWrongClient()));
}

TEST(ClientAPI, ImplicitSessionsEndWithTheirCursors) {
  fixture f;
  Collection c = f.coll();
  std::vector<D> docs;
  for (int32_t i = 0; i < 10; ++i) docs.push_back(D{{"_id", i}});
  std::vector<Encodable> enc(docs.begin(), docs.end());
  ASSERT_FALSE(c.InsertMany(bg, enc).Err);

  options::FindOptions small;
  // Ten documents in batches of three leave the cursor open on the server after the first batch. A
  // batch holding them all would exhaust it at once, and there would be no held session to
  // observe.
  small.SetBatchSize(3);
  auto open = c.Find(bg, D{}, {small});
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 1) << "the open cursor holds its session";
  ASSERT_TRUE((*open)->Next(bg));
  ASSERT_TRUE((*open)->Close(bg).ok());
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0) << "Close ends it";
  // Close was called with documents still to fetch, so the server's cursor has to be killed
  // explicitly; ending the session alone is not what is checked here.
  EXPECT_EQ(f.sim.sim->record().Named("killCursors").size(), 1u);

  {
    // Scoped so that the cursor is destroyed at the closing brace without a Close, leaving it to
    // the destructor to return the session.
    auto dropped = c.Find(bg, D{}, {small});
    ASSERT_TRUE(dropped.ok());
    EXPECT_EQ(f.client->NumberSessionsInProgress(), 1);
  }
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0) << "a cursor dropped without Close gives its session back";

  auto drained = c.Find(bg, D{}, {small});
  ASSERT_TRUE(drained.ok());
  int n = 0;
  while ((*drained)->Next(bg)) ++n;
  // Batches of 3, 3, 3 and 1. Reading to the end must release the session by itself, since this
  // cursor is still alive and has not been closed when the count is taken.
  EXPECT_EQ(n, 10);
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0) << "exhaustion ends it";

  // Disconnect ends the pooled sessions on the server.
  ASSERT_TRUE(f.client->Disconnect(bg).ok());
  auto ends = f.sim.sim->record().Named("endSessions");
  ASSERT_EQ(ends.size(), 1u);
  bsoncore::Document body(bsoncore::ByteView(ends[0].body.data(), ends[0].body.size()));
  // The ids sent to the server must be as many as the pool holds. The check after it requires at
  // least one, so that two empty lists cannot pass as equal.
  EXPECT_EQ(body.Lookup("endSessions").Array().Values().value().size(),
            f.client->internals().sessionPool->IDSlice().size());
  EXPECT_GE(f.client->internals().sessionPool->IDSlice().size(), 1u);
}

// Replies of the wrong shape become errors the caller can read, never a crash.
TEST(ClientAPI, MalformedRepliesAreClientErrors) {
  quarnsim::StartOptions o;
  // Each override answers with a successful reply whose decisive field has the wrong type, so the
  // failure has to be found by the client while it reads the reply. Commands not named here keep
  // their normal handlers, so the fixture can still connect.
  o.registerCommands = [](quarnsim::server::CommandTable& t, quarnsim::server::ServerState&) {
    const auto reply = [](std::vector<uint8_t> fields) {
      return [fields](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest&) {
        return quarnsim::server::CommandReply::Success(fields);
      };
    };
    // Builds one BSON document: AppendDocumentStart returns the offset of the length field, `fill`
    // adds the elements, and AppendDocumentEnd uses that offset to write the final length. The
    // bytes are sound BSON; it is just the types that are unexpected.
    const auto doc = [](const std::function<void(bsoncore::Buffer&)>& fill) {
      bsoncore::Buffer b;
      int32_t s = bsoncore::AppendDocumentStart(b);
      fill(b);
      (void)bsoncore::AppendDocumentEnd(b, s);
      return b;
    };
    t.Override({"find", reply(doc([](bsoncore::Buffer& b) { bsoncore::AppendStringElement(b, "cursor", "x"); }))});
    // Wrong one level deeper than the find reply: the cursor document is there with its id and
    // namespace, but firstBatch is a string.
    t.Override({"aggregate", reply(doc([](bsoncore::Buffer& b) {
                  int32_t c = bsoncore::AppendDocumentElementStart(b, "cursor");
                  bsoncore::AppendInt64Element(b, "id", 0);
                  bsoncore::AppendStringElement(b, "ns", "db.c");
                  bsoncore::AppendStringElement(b, "firstBatch", "not an array");
                  (void)bsoncore::AppendDocumentEnd(b, c);
                }))});
    t.Override({"distinct", reply(doc([](bsoncore::Buffer& b) {
                  int32_t v = bsoncore::AppendDocumentElementStart(b, "values");
                  (void)bsoncore::AppendDocumentEnd(b, v);
                }))});
    t.Override({"count", reply(doc([](bsoncore::Buffer& b) { bsoncore::AppendStringElement(b, "n", "many"); }))});
    t.Override({"insert", reply(doc([](bsoncore::Buffer& b) { bsoncore::AppendStringElement(b, "n", "x"); }))});
    t.Override({"findAndModify", reply(doc([](bsoncore::Buffer& b) { bsoncore::AppendInt32Element(b, "value", 3); }))});
    t.Override({"update", reply(doc([](bsoncore::Buffer& b) { bsoncore::AppendStringElement(b, "nModified", "x"); }))});
    t.Override({"delete", reply(doc([](bsoncore::Buffer& b) { bsoncore::AppendStringElement(b, "n", "one"); }))});
    t.Override(
        {"listDatabases", reply(doc([](bsoncore::Buffer& b) { bsoncore::AppendStringElement(b, "databases", "x"); }))});
    // The cursor is well formed up to its one entry, whose name is the integer 7. The error can
    // therefore arise only when ListCollectionNames reads the entry, after the cursor has been
    // opened.
    t.Override({"listCollections", reply(doc([](bsoncore::Buffer& b) {
                  int32_t c = bsoncore::AppendDocumentElementStart(b, "cursor");
                  bsoncore::AppendInt64Element(b, "id", 0);
                  bsoncore::AppendStringElement(b, "ns", "db.$cmd.listCollections");
                  int32_t arr = bsoncore::AppendArrayElementStart(b, "firstBatch");
                  int32_t e = bsoncore::AppendDocumentElementStart(b, "0");
                  bsoncore::AppendInt32Element(b, "name", 7);
                  (void)bsoncore::AppendDocumentEnd(b, e);
                  (void)bsoncore::AppendArrayEnd(b, arr);
                  (void)bsoncore::AppendDocumentEnd(b, c);
                }))});
  };
  fixture f(std::move(o));
  Collection c = f.coll();
  // Several methods share an overridden command: FindOne goes through find, CountDocuments through
  // aggregate and EstimatedDocumentCount through count. Both users of a reply are listed since
  // each reads it in its own way.
  std::vector<std::pair<std::string, base::Error>> got{
      {"find", c.Find(bg, D{}).error()},
      {"findOne", c.FindOne(bg, D{}).Err()},
      {"aggregate", c.Aggregate(bg, A{}).error()},
      {"countDocuments", c.CountDocuments(bg, D{}).error()},
      {"estimated", c.EstimatedDocumentCount(bg).error()},
      {"distinct", c.Distinct(bg, "a", D{}).error()},
      {"insertOne", c.InsertOne(bg, D{{"a", int32_t(1)}}).Err},
      {"findOneAndDelete", c.FindOneAndDelete(bg, D{}).Err()},
      {"updateOne", c.UpdateOne(bg, D{}, D{{"$set", D{}}}).Err},
      {"deleteOne", c.DeleteOne(bg, D{}).Err},
      {"listDatabases", f.client->ListDatabases(bg, D{}).error()},
      {"listCollectionNames", f.client->Database("db").ListCollectionNames(bg, D{}).error()},
  };
  for (const auto& [name, err] : got) EXPECT_TRUE(err) << name << " accepted a malformed reply";

  // Index 5 is the distinct entry, and back() is the listCollectionNames one. Adding or moving
  // entries in the list shifts these two checks.
  EXPECT_EQ(got[5].second.Message(), "response field 'values' is type array, but received BSON type embedded document");
  EXPECT_EQ(got.back().second.Message(), "incorrect type for 'name'. got 32-bit integer. want string");
  EXPECT_EQ(f.client->NumberSessionsInProgress(), 0);
}

// A server whose update reply names one upserted document, at `index` with the value bytes `id`.
quarnsim::StartOptions upsertReply(int32_t index, const bsoncore::Buffer& id) {
  quarnsim::StartOptions o;
  // `index` and `id` are captured by value because the server calls this after upsertReply has
  // returned. The reply is then built once and the update handler keeps its own copy.
  o.registerCommands = [index, id](quarnsim::server::CommandTable& t, quarnsim::server::ServerState&) {
    bsoncore::Buffer fields;
    const int32_t d = bsoncore::AppendDocumentStart(fields);
    bsoncore::AppendInt32Element(fields, "n", 1);
    bsoncore::AppendInt32Element(fields, "nModified", 0);
    const int32_t a = bsoncore::AppendArrayElementStart(fields, "upserted");
    const int32_t u = bsoncore::AppendDocumentElementStart(fields, "0");
    bsoncore::AppendInt32Element(fields, "index", index);
    // The id bytes go in as given, without a check, which is how a caller can place an id in the
    // reply that cannot be decoded.
    bsoncore::AppendDocumentElement(fields, "_id", id);
    // Closed from the inside out: the entry, the array, then the reply. Each close fixes the
    // length of its level, and the outer lengths include the inner ones.
    bsoncore::CloseDocument(fields, u);
    bsoncore::CloseArray(fields, a);
    bsoncore::CloseDocument(fields, d);
    t.Override({"update", [fields](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest&) {
                  return quarnsim::server::CommandReply::Success(fields);
                }});
  };
  return o;
}

// An upsert on _id 1, used by the cases with a scripted update reply. There the server does not
// evaluate the filter or the update; the model just has to be valid enough to be sent.
std::shared_ptr<UpdateOneModel> upsertModel() {
  auto m = std::make_shared<UpdateOneModel>();
  m->Filter = D{{"_id", int32_t(1)}};
  m->Update = D{{"$set", D{{"u", int32_t(1)}}}};
  m->Upsert = true;
  return m;
}

// An _id that does not decode: the caller's own is refused before anything is sent; one in a write reply makes
// the reply malformed, never an upsert reported without its id.
TEST(ClientAPI, UndecodableIDsAreErrors) {
  // An embedded document of sound length whose one string claims far more bytes than there are.
  const bsoncore::Buffer cut{12,   0,    0,    0, static_cast<uint8_t>(bsoncore::Type::String), 'a', 0, 0xff,
                             0xff, 0xff, 0x7f, 0};
  // The reply places the upsert at index 0, which is valid for a single statement, so the id is
  // the only thing wrong with it. The same bytes also serve as the caller's own _id below.
  quarnsim::StartOptions o = upsertReply(0, cut);
  fixture f(std::move(o));
  Collection c = f.coll();

  bsoncore::Buffer given;
  const int32_t d = bsoncore::AppendDocumentStart(given);
  bsoncore::AppendDocumentElement(given, "_id", cut);
  bsoncore::CloseDocument(given, d);
  // Both inserts run while the list is built. InsertOne and InsertMany must give the same message,
  // and the empty insert record after the loop shows that it comes from reading the document and
  // not from the server.
  for (const base::Error& err :
       {c.InsertOne(bg, bson::Raw::View(given)).Err, c.InsertMany(bg, {bson::Raw::View(given)}).Err}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "cannot read the _id of a document to insert: EOF");
  }
  EXPECT_TRUE(f.sim.sim->record().Named("insert").empty());

  // The model's filter and update are reused for UpdateOne, so the same upsert goes through the
  // single-write path and the bulk path, and both must reject the reply in the same way.
  std::shared_ptr<UpdateOneModel> upsert = upsertModel();
  WriteOutcome<UpdateResult> one = c.UpdateOne(bg, upsert->Filter, upsert->Update, {options::Update().SetUpsert(true)});
  WriteOutcome<BulkWriteResult> bulk = c.BulkWrite(bg, {upsert});
  for (const base::Error& err : {one.Err, bulk.Err}) {
    ASSERT_TRUE(err);
    // A ResponseError tells the caller that the server's reply could not be understood. The write
    // may well have been applied, unlike the inserts above, which were stopped before sending.
    EXPECT_NE(base::As<driver::ResponseError>(err), nullptr) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("malformed upserted _id in server reply")) << err.Message();
  }
  EXPECT_FALSE(one.Result) << "no result names an upsert whose id is unknown";
}

// An upserted entry naming a statement the batch did not send cannot be placed: the reply is malformed.
TEST(ClientAPI, UpsertOutsideTheBatchIsAnError) {
  fixture f(upsertReply(
      5, bsoncore::Buffer{12, 0, 0, 0, static_cast<uint8_t>(bsoncore::Type::Int32), 'a', 0, 1, 0, 0, 0, 0}));
  // One model makes a batch of one statement, so 0 is the only index that can be mapped back to
  // the caller's list; the reply names 5.
  WriteOutcome<BulkWriteResult> bulk = f.coll().BulkWrite(bg, {upsertModel()});
  ASSERT_TRUE(bulk.Err);
  EXPECT_NE(base::As<driver::ResponseError>(bulk.Err), nullptr);
  EXPECT_EQ(bulk.Err.Message(), "upserted index outside the batch in server reply");
}

// A log file that cannot be closed is reported by a Disconnect whose other work went well.
TEST(ClientAPI, DisconnectReportsTheLogFileClose) {
  // The full path is kept because it is used three times: as the value of the environment
  // variable, to recognise the open descriptor, and to remove the file at the end.
  const std::string path = ::testing::TempDir() + "client_log_close_test.log";
  const std::string var(internal::logger::kEnvPath);
  // The client reads the variable once, while it is made; the test runs no other thread.
  ASSERT_EQ(::setenv(var.c_str(), path.c_str(), 1), 0);  // NOLINT(concurrency-mt-unsafe)
  auto opts = options::Client();
  // With a fake deployment there is no server work that could fail in Disconnect, so an error it
  // returns can be put down to the log file.
  opts->Deployment = std::make_shared<driver::testing::FakeDeployment>();  // nothing to stop
  auto lo = options::Logger();
  lo->SetComponentLevel(options::LogComponent::Command, options::LogLevel::Debug);
  opts->SetLoggerOptions(lo);
  base::Result<std::shared_ptr<Client>> c = Client::NewClient({opts});
  ::unsetenv(var.c_str());  // NOLINT(concurrency-mt-unsafe)
  ASSERT_TRUE(c.ok()) << c.error().Message();

  // The file is closed under the logger, so the logger's own close fails.
  int fd = -1;
  // Linux lists the process's open descriptors here as links to their files. The logger does not
  // hand out its descriptor, so it is found by the link that equals the log path; the entry's file
  // name is the number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read sets `ec` and is passed over instead of throwing. If no link
    // matches, fd stays -1 and the assertion after the loop stops the run before anything is
    // closed.
    if (std::filesystem::read_symlink(entry.path(), ec) == path && !ec) fd = std::stoi(entry.path().filename());
  }
  ASSERT_GE(fd, 0);
  // From here on the logger holds a number that is no longer open. Nothing may open a file before
  // Disconnect, because the number could be reused and the logger's close would then succeed on
  // the wrong file.
  ASSERT_EQ(::close(fd), 0);
  base::Status st = (*c)->Disconnect(bg);
  ASSERT_FALSE(st.ok());
  // The operating system's reason is carried through to the caller, behind the step that failed.
  // Disconnect's own work went well, so this is the error it returns.
  EXPECT_EQ(st.error().Message(), "error closing the log file: close: Bad file descriptor");
  std::filesystem::remove(path);
}

// The split is at the first dot, since a collection name may contain dots but a database name may
// not: "db.a.b" is "a.b" in "db". Without a dot the whole text is the collection and the database
// is empty.
TEST(ClientAPI, SplitNamespace) {
  EXPECT_EQ(splitNamespace("db.a.b"), (std::pair<std::string, std::string>{"db", "a.b"}));
  EXPECT_EQ(splitNamespace("coll"), (std::pair<std::string, std::string>{"", "coll"}));
}

}  // namespace
}  // namespace quarn
