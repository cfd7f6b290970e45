// The CRUD event applier against a quarnsim source and destination: batches in destination transactions that
// leave the destination equal to the source, the commands each event becomes, refetches, the error codes it
// retries or gives up on, capped collections, views and collated collections.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "base/fake_clock.h"
#include "base/format.h"
#include "kelvane/access/collections/names.h"
#include "kelvane/core/errors/classify.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "tests/kelvane/replay/crud_fixture.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

using bp::A;
using bp::D;

// A clock that moves one step forward at every reading: each check of a transaction's duration sees it grown.
class steppingClock final : public base::Clock {
 public:
  explicit steppingClock(base::Duration step) : step_(step) {}
  base::TimePoint Now() const override { return base::TimePoint(step_ * reads_.fetch_add(1)); }
  base::WallTime WallNow() const override { return base::SystemClock().WallNow(); }
  std::unique_ptr<base::Timer> AfterFunc(base::TimePoint when, std::function<void()> fn) override {
    return base::SystemClock().AfterFunc(when, std::move(fn));
  }
  base::Status Sleep(const base::Context& ctx, base::Duration d) override { return base::SystemClock().Sleep(ctx, d); }

 private:
  const base::Duration step_;
  mutable std::atomic<int64_t> reads_{0};
};

// The event without one of its top-level fields, as the size-fallback stream delivers large events.
quarn::bson::Raw withoutField(const quarn::bson::Raw& ev, std::string_view key) {
  quarn::bsoncore::Buffer b;
  int32_t at = quarn::bsoncore::AppendDocumentStart(b);
  const std::vector<quarn::bson::RawElement> elems = ev.Elements().value();
  for (const auto& e : elems) {
    if (e.Key() == key) continue;
    quarn::bsoncore::AppendValueElement(b, e.Key(), e.Value().core());
  }
  quarn::bsoncore::CloseDocument(b, at);
  return quarn::bson::Raw(std::move(b));
}

// The event with its clusterTime set to ts.
quarn::bson::Raw withClusterTime(const quarn::bson::Raw& ev, bp::Timestamp ts) {
  quarn::bsoncore::Buffer b;
  int32_t at = quarn::bsoncore::AppendDocumentStart(b);
  const std::vector<quarn::bson::RawElement> elems = ev.Elements().value();
  for (const auto& e : elems) {
    if (e.Key() == "clusterTime") {
      quarn::bsoncore::AppendTimestampElement(b, "clusterTime", ts.T, ts.I);
    } else {
      quarn::bsoncore::AppendValueElement(b, e.Key(), e.Value().core());
    }
  }
  quarn::bsoncore::CloseDocument(b, at);
  return quarn::bson::Raw(std::move(b));
}

std::vector<pipeline::ApplyEvent> payloads(const std::vector<quarn::bson::Raw>& evs) {
  std::vector<pipeline::ApplyEvent> out;
  for (const auto& e : evs) out.push_back(CrudTest::Payload(e));
  return out;
}

// The Extended JSON text without its blanks (the values compared hold none).
std::string compact(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

std::string uuidB64(const quarnlib::uuid::UUID& u) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()));
}

class CrudApplier : public CrudTest {};

// ---- The randomised workload -----------------------------------------------------------------------------------

TEST_F(CrudApplier, RandomisedWorkloadLeavesTheDestinationEqualToTheSource) {
  const uint32_t seed = 20261215;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> colls{"a", "b"};
  for (const auto& c : colls) AddCollection("db", c);

  // Ids of three kinds, so that the last-write entries key ints, strings and documents alike.
  auto idOf = [](int i) -> bp::Any {
    if (i % 3 == 0) return "k" + std::to_string(i);
    if (i % 3 == 1) return int32_t{i};
    return D{{"n", int32_t{i}}};
  };
  std::map<std::string, std::set<int>> present;
  auto randomDoc = [&](int i) {
    A arr;
    for (int k = 0, n = static_cast<int>(rng() % 5); k < n; ++k) arr.push_back(int32_t(rng() % 100));
    D doc{{"_id", idOf(i)}, {"a", int32_t(rng() % 1000)}, {"sub", D{{"x", int32_t(rng() % 10)}, {"y", arr}}}};
    if (rng() % 2) doc.push_back({"s", std::string(rng() % 20, 'z')});
    return doc;
  };
  // An update or replace that leaves the document as it was writes nothing and produces no event.
  size_t writes = 0;
  auto changed = [&](const quarn::WriteOutcome<quarn::UpdateResult>& r) {
    ASSERT_TRUE(r.Err == nullptr);
    ASSERT_TRUE(r.Result.has_value());
    ASSERT_EQ(r.Result->MatchedCount, 1);
    if (r.Result->ModifiedCount > 0) ++writes;
  };
  auto events = Events([&] {
    for (int op = 0; op < 10000; ++op) {
      const std::string& c = colls[rng() % colls.size()];
      const int i = static_cast<int>(rng() % 300);
      quarn::Collection coll = rawSrc()->Database("db").Collection(c);
      const D filter{{"_id", idOf(i)}};
      if (!present[c].count(i)) {
        ASSERT_TRUE(coll.InsertOne(bg, randomDoc(i)).Err == nullptr);
        present[c].insert(i);
        ++writes;
        continue;
      }
      switch (rng() % 8) {
        case 0:
          ASSERT_TRUE(coll.DeleteOne(bg, filter).Err == nullptr);
          present[c].erase(i);
          ++writes;
          break;
        case 1:
          changed(coll.ReplaceOne(bg, filter, randomDoc(i)));
          break;
        case 2:
          changed(coll.UpdateOne(bg, filter, D{{"$unset", D{{"s", ""}}}}));
          break;
        case 3:
        {
          A longer;
          for (int k = 0, n = 3 + static_cast<int>(rng() % 5); k < n; ++k) longer.push_back(int32_t(rng() % 100));
          changed(coll.UpdateOne(bg, filter, D{{"$set", D{{"sub.y", longer}}}}));
          break;
        }
        case 4: {
          A shorter;
          for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k) shorter.push_back(int32_t(k));
          changed(coll.UpdateOne(bg, filter, D{{"$set", D{{"sub.y", shorter}, {"t", true}}}}));
          break;
        }
        case 5:
          changed(coll.UpdateOne(bg, filter, D{{"$set", D{{"s", std::string(rng() % 20, 'q')}}}}));
          break;
        default:
          changed(coll.UpdateOne(bg, filter, D{{"$inc", D{{"a", int32_t(1)}}}, {"$set", D{{"sub.x", int32_t(rng() % 10)}}}}));
          break;
      }
    }
  });
  ASSERT_EQ(events.size(), writes);

  // About one event in twenty arrives without its document fields, as from the size-fallback stream.
  for (auto& ev : events) {
    if (rng() % 20 != 0) continue;
    auto parsed = event::ParseEvent(ev).value();
    if (parsed.OpType == "update") ev = withoutField(ev, "rawUpdateDescription");
    if (parsed.OpType == "insert" || parsed.OpType == "replace") ev = withoutField(ev, "fullDocument");
  }

  // Four processors, each document's events on one of them in stream order, as the dispatcher routes them.
  constexpr int kProcessors = 4;
  std::vector<std::vector<pipeline::ApplyEvent>> perProcessor(kProcessors);
  for (const auto& ev : events) {
    auto key = ev.Lookup("documentKey").String() + ev.Lookup("ns", "coll").String();
    perProcessor[std::hash<std::string>{}(key) % kProcessors].push_back(Payload(ev));
  }
  auto runAll = [&](size_t from, size_t to, uint32_t batchSeed) {
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kProcessors);
    for (int p = 0; p < kProcessors; ++p) {
      threads.emplace_back([&, p] {
        std::mt19937 r(batchSeed + static_cast<uint32_t>(p));
        auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions(p));
        const auto& mine = perProcessor[static_cast<size_t>(p)];
        size_t i = std::min(from * mine.size() / 100, mine.size());
        const size_t end = std::min(to * mine.size() / 100, mine.size());
        while (i < end) {
          const size_t n = std::min<size_t>(1 + r() % 50, end - i);
          labelederror::LabeledError err;
          if (n == 1 && r() % 2) {
            err = applier->ApplyEvent(lc.Make(), mine[i]);
          } else {
            std::vector<pipeline::ApplyEvent> batch(mine.begin() + static_cast<long>(i),
                                                        mine.begin() + static_cast<long>(i + n));
            err = applier->ApplyEventsBatch(lc.Make(), batch);
          }
          if (err) {
            errors[static_cast<size_t>(p)] = err.Error();
            return;
          }
          i += n;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
  };
  runAll(0, 100, seed);
  for (const auto& c : colls) {
    ASSERT_EQ(SrcDocs("db", c), DstDocs("db", c)) << "collection " << c;
  }
  // A restart from an older resume token replays a stretch of every processor's events: the last-write states
  // make them refetch or skip instead of rolling documents back.
  runAll(40, 70, seed + 100);
  for (const auto& c : colls) {
    EXPECT_EQ(SrcDocs("db", c), DstDocs("db", c)) << "collection " << c << " after the replayed stretch";
  }
}


// ---- Single events and their failures ------------------------------------------------------------------------------

// A clock whose sleeps pass at once, so that the retryer's waits and time limit cost no real time.
class CrudApplierFastRetry : public CrudTest {
 protected:
  void SetUp() override {
    clock.SetAutoAdvance(true);
    lc.root = base::Context::Background(clock);
    CrudTest::SetUp();
  }
  base::FakeClock clock;
};

struct FailRow {
  std::string name;
  std::string command;
  D data;
  int times;
  bool batch;
  std::string wantErr;  // empty: success with the destination equal to the source
  std::string wantLog;  // a message that must have been logged
};

TEST_F(CrudApplierFastRetry, InjectedDestinationErrorsAreRetriedRefetchedOrReturned) {
  const std::vector<FailRow> rows{
      {"duplicate key refetches at once", "insert", D{{"errorCode", 11000}}, 1, false, "", ""},
      {"geo keys refetch", "insert", D{{"errorCode", 16755}}, 1, false, "",
       "Received a document constraint response from the server while applying a `insert` event. Will retry event "
       "application by refetching the document from the source."},
      {"ambiguous field refetches", "insert", D{{"errorCode", 16746}}, 1, false, "", ""},
      {"hashed array refetches", "insert", D{{"errorCode", 16766}}, 1, false, "", ""},
      {"location object refetches", "insert", D{{"errorCode", 16804}}, 1, false, "", ""},
      {"view code retried", "insert", D{{"errorCode", 166}}, 1, false, "", ""},
      {"write conflict retried by the transaction", "insert",
       D{{"errorCode", 112}, {"errorLabels", A{"TransientTransactionError"}}}, 1, false, "", ""},
      {"bad value ends the event", "insert", D{{"errorCode", 2}}, -1, false, "failed to apply event, exiting", ""},
      {"geo keys still refused after refetch", "insert", D{{"errorCode", 16755}}, -1, false,
       "failed to apply event, exiting", ""},
      {"batch duplicate key goes one at a time", "insert", D{{"errorCode", 11000}}, 1, true, "",
       "The destination indicated a duplicate key conflict when applying batch #1 during CRUD event application. "
       "Event application will be retried one at a time instead of in a batch."},
      {"batch transaction too large goes one at a time", "insert", D{{"errorCode", 257}}, 1, true, "",
       "Failed to apply batch #1 for CRUD event application on the destination. Event application will be retried "
       "one at a time instead of in a batch."},
      {"batch bad value gives up", "insert", D{{"errorCode", 2}}, -1, true,
       "failure could not be remedied by applying events individually",
       "Failed to apply batch #1 for CRUD event application on the destination. Giving up on batch CRUD event "
       "application."},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string coll = "f" + std::to_string(n++);
    AddCollection("db", coll);
    auto events = Events([&] {
      ASSERT_TRUE(rawSrc()->Database("db").Collection(coll).InsertOne(bg, D{{"_id", 1}, {"v", 1}}).Err == nullptr);
      ASSERT_TRUE(rawSrc()->Database("db").Collection(coll).InsertOne(bg, D{{"_id", 2}, {"v", 2}}).Err == nullptr);
    });
    ASSERT_EQ(events.size(), 2u);
    // The document with _id 1 is on the destination already when the duplicate key is the point.
    if (row.data[0].Value == bp::Any(11000)) {
      ASSERT_TRUE(rawDst()->Database("db").Collection(coll).InsertOne(bg, D{{"_id", 1}, {"v", 0}}).Err == nullptr);
    } else {
      ASSERT_TRUE(clusters->destination->FailCommand({row.command}, row.data, row.times).ok());
    }
    lc.Mark();
    auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
    labelederror::LabeledError err;
    if (row.batch) {
      err = applier->ApplyEventsBatch(lc.Make(), payloads(events));
    } else {
      for (const auto& ev : events) {
        if ((err = applier->ApplyEvent(lc.Make(), Payload(ev)))) break;
      }
    }
    clusters->destination->ClearFailPoints();
    if (row.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Error();
      EXPECT_EQ(SrcDocs("db", coll), DstDocs("db", coll));
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Error().find(row.wantErr), std::string::npos) << err.Error();
    }
    if (!row.wantLog.empty()) {
      EXPECT_FALSE(lc.LinesWithMessage(row.wantLog).empty());
    }
  }
}

TEST_F(CrudApplierFastRetry, AWriteToAViewIsRefusedAfterTheRetries) {
  AddCollection("db", "v");
  // On the destination the name is a view: every write there is refused with CommandNotSupportedOnView.
  ASSERT_TRUE(rawDst()->Database("db").Collection("v").Drop(bg).ok());
  ASSERT_TRUE(rawDst()->Database("db").RunCommand(bg, D{{"create", "v"}, {"viewOn", "other"}, {"pipeline", A{}}}).Err() ==
              nullptr);
  auto events = Events([&] {
    ASSERT_TRUE(rawSrc()->Database("db").Collection("v").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 1u);
  auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
  labelederror::LabeledError err = applier->ApplyEventsBatch(lc.Make(), payloads(events));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("failed to apply event, exiting"), std::string::npos) << err.Error();
  EXPECT_EQ(errors::GetErrorCode(err), errors::ErrorCode(166)) << err.Error();
}

// ---- Commands ------------------------------------------------------------------------------------------------------

TEST_F(CrudApplier, EachOperationTypeBecomesItsCommands) {
  AddCollection("db", "c");
  auto events = Events([&] {
    auto c = rawSrc()->Database("db").Collection("c");
    ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 1}, {"v", 1}}).Err == nullptr);
    ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"w", 2}}}}).Err == nullptr);
    ASSERT_TRUE(c.ReplaceOne(bg, D{{"_id", 1}}, D{{"r", 3}}).Err == nullptr);
    ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 2}}).Err == nullptr);
    ASSERT_TRUE(c.DeleteOne(bg, D{{"_id", 2}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 5u);
  const auto dstUUID = uuidMap->GetCachedEntry(lc.Make(), srcUUIDs["db.c"])->DstUUID;
  auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
  clusters->destination->ClearReceived();
  ASSERT_FALSE(applier->ApplyEventsBatch(lc.Make(), payloads(events)));
  EXPECT_EQ(SrcDocs("db", "c"), DstDocs("db", "c"));

  auto bodies = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& r : clusters->destination->Received(name)) {
      quarn::bson::Raw body(std::vector<uint8_t>(r.body.begin(), r.body.end()));
      if (body.Lookup(name).StringValueOK().value_or("") != "c") continue;  // the metadata collections' writes
      out.push_back(compact(body.String()));
    }
    return out;
  };
  const std::string uuid = "{\"$binary\":{\"base64\":\"" + uuidB64(dstUUID) + "\",\"subType\":\"04\"}}";
  // Inserts carry both bypass flags; the replace of an _id-only key is a delete by _id without a collation,
  // then an insert; an update applies the raw description by _id. The replace's insert and the second
  // document's insert go out as one command.
  auto inserts = bodies("insert");
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_NE(inserts[0].find("\"documents\":[{\"_id\":{\"$numberInt\":\"1\"},\"v\":{\"$numberInt\":\"1\"}}],\"collectionUUID\":" +
                            uuid + ",\"bypassDocumentValidation\":true,\"bypassEmptyTsReplacement\":true"),
            std::string::npos)
      << inserts[0];
  auto updates = bodies("update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find("\"updates\":[{\"q\":{\"_id\":{\"$numberInt\":\"1\"}},\"u\":[{\"$_internalApplyOplogUpdate\":"
                            "{\"oplogUpdate\":"),
            std::string::npos)
      << updates[0];
  EXPECT_NE(updates[0].find("\"multi\":false,\"upsert\":false}],\"collectionUUID\""), std::string::npos) << updates[0];
  auto deletes = bodies("delete");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_NE(deletes[0].find("\"deletes\":[{\"q\":{\"_id\":{\"$numberInt\":\"1\"}},\"limit\":{\"$numberInt\":\"1\"}}],"
                            "\"collectionUUID\""),
            std::string::npos)
      << deletes[0];
  EXPECT_EQ(deletes[0].find("bypassEmptyTsReplacement"), std::string::npos);
}

TEST_F(CrudApplier, AReplaceOfAShardedDocumentKeyUsesReplaceWithThenFallsBackToId) {
  AddCollection("db", "s");
  ASSERT_TRUE(rawSrc()->Database("db").Collection("s").InsertOne(bg, D{{"_id", 1}, {"k", 5}, {"v", 9}}).Err == nullptr);
  // A replace whose document key holds a shard-key field that the destination's document does not match.
  const auto entry = uuidMap->GetCachedEntry(lc.Make(), srcUUIDs["db.s"]);
  auto ev = Ev(R"({"_id": {"_data": "01"}, "operationType": "replace", "clusterTime": {"$timestamp": {"t": 4000000000, "i": 1}},
                   "collectionUUID": {"$binary": {"base64": ")" +
               uuidB64(entry->SrcUUID) + R"(", "subType": "04"}},
                   "fullDocument": {"_id": 1, "k": 5, "v": 10}, "ns": {"db": "db", "coll": "s"},
                   "documentKey": {"_id": 1, "k": 5}})");
  ASSERT_TRUE(rawDst()->Database("db").Collection("s").InsertOne(bg, D{{"_id", 1}, {"k", 4}, {"v", 0}}).Err == nullptr);
  clusters->destination->ClearReceived();
  auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
  ASSERT_FALSE(applier->ApplyEvent(lc.Make(), Payload(ev)));
  auto got = DstDocs("db", "s");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(compact(got[0]), R"({"_id":{"$numberInt":"1"},"k":{"$numberInt":"5"},"v":{"$numberInt":"10"}})");
  bool sawReplaceWith = false;
  for (const auto& r : clusters->destination->Received("update")) {
    quarn::bson::Raw body(std::vector<uint8_t>(r.body.begin(), r.body.end()));
    const std::string text = compact(body.String());
    if (text.find("$replaceWith") == std::string::npos) continue;
    sawReplaceWith = true;
    EXPECT_NE(text.find("\"$literal\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"multi\":false,\"upsert\":false,\"collation\":{\"locale\":\"simple\"}"), std::string::npos) << text;
  }
  EXPECT_TRUE(sawReplaceWith);
}

TEST_F(CrudApplier, AnEventMissingAFieldItsWriteNeedsIsAnErrorNotAWrite) {
  AddCollection("db", "m");
  const std::string uuid = R"({"$binary": {"base64": ")" + uuidB64(srcUUIDs["db.m"]) + R"(", "subType": "04"}})";
  const std::string ts = R"({"$timestamp": {"t": 4000000000, "i": 1}})";
  struct Row {
    std::string missing;
    std::string json;
  };
  const std::vector<Row> rows{
      {"ns", R"({"_id": {"_data": "01"}, "operationType": "insert", "clusterTime": )" + ts + R"(, "collectionUUID": )" +
                 uuid + R"(, "fullDocument": {"_id": 1}, "documentKey": {"_id": 1}})"},
      {"clusterTime", R"({"_id": {"_data": "01"}, "operationType": "delete", "collectionUUID": )" + uuid +
                          R"(, "ns": {"db": "db", "coll": "m"}, "documentKey": {"_id": 1}})"},
      {"documentKey._id", R"({"_id": {"_data": "01"}, "operationType": "insert", "clusterTime": )" + ts +
                              R"(, "collectionUUID": )" + uuid +
                              R"(, "fullDocument": {"_id": 1}, "ns": {"db": "db", "coll": "m"}})"},
      {"documentKey._id", R"({"_id": {"_data": "01"}, "operationType": "update", "clusterTime": )" + ts +
                              R"(, "collectionUUID": )" + uuid +
                              R"(, "ns": {"db": "db", "coll": "m"}, "documentKey": {"k": 1}, "rawUpdateDescription": {"$v": 2, "diff": {"u": {"v": 1}}}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    const auto ev = Ev(row.json);
    auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
    for (bool batch : {false, true}) {
      labelederror::LabeledError err =
          batch ? applier->ApplyEventsBatch(lc.Make(), payloads({ev})) : applier->ApplyEvent(lc.Make(), Payload(ev));
      ASSERT_TRUE(err) << (batch ? "batch" : "single");
      EXPECT_NE(err.Error().find("received an event without " + row.missing + ", event: "), std::string::npos)
          << err.Error();
    }
    EXPECT_TRUE(DstDocs("db", "m").empty());
  }
}

// ---- Last-write states -------------------------------------------------------------------------------------------

TEST_F(CrudApplier, AnEventNoNewerThanTheLastRefetchIsSkipped) {
  AddCollection("db", "l");
  auto events = Events([&] {
    ASSERT_TRUE(rawSrc()->Database("db").Collection("l").InsertOne(bg, D{{"_id", 7}, {"v", 1}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 1u);
  const auto ts = event::GetClusterTime(events[0]).value();
  opcontext::C ctx = lc.Make();
  state::replay_stores::LastWriteStates lws(retry::Retryer::New(std::chrono::seconds(30)), destination);
  const auto id = events[0].Lookup("documentKey", "_id");
  for (auto [fetch, applied] : {std::pair{ts, false}, std::pair{bp::Timestamp{ts.T, ts.I - 1}, true}}) {
    SCOPED_TRACE(applied ? "one increment older" : "equal");
    ASSERT_TRUE(rawDst()->Database("db").Collection("l").DeleteOne(bg, D{}).Err == nullptr);
    state::replay_stores::LastWriteEntry e{{srcUUIDs["db.l"], id}, fetch, fetch};
    ASSERT_FALSE(lws.SetLastWriteEntry(ctx, "db", e));
    auto applier = apply::NewCRUDEventApplier(ctx, ApplierOptions());
    ASSERT_FALSE(applier->ApplyEventsBatch(ctx, payloads(events)));
    EXPECT_EQ(DstDocs("db", "l").size(), applied ? 1u : 0u);
    auto [got, err] = lws.GetLastWriteEntry(ctx, "db", srcUUIDs["db.l"], id);
    ASSERT_FALSE(err);
    EXPECT_EQ(*got.TsOfLastApply, applied ? ts : fetch);
  }
}

TEST_F(CrudApplier, AStaleUpdateIsRefetchedAndBothTimestampsMove) {
  AddCollection("db", "r");
  auto events = Events([&] {
    auto c = rawSrc()->Database("db").Collection("r");
    ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 1}, {"v", 1}}).Err == nullptr);
    ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"v", 2}}}}).Err == nullptr);
    ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"v", 3}}}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 3u);
  opcontext::C ctx = lc.Make();
  auto applier = apply::NewCRUDEventApplier(ctx, ApplierOptions());
  ASSERT_FALSE(applier->ApplyEventsBatch(ctx, payloads(events)));
  // The middle update again: its time is not newer than the last applied one, so the source's state is read.
  ASSERT_FALSE(applier->ApplyEvent(ctx, Payload(events[1])));
  EXPECT_EQ(SrcDocs("db", "r"), DstDocs("db", "r"));
  state::replay_stores::LastWriteStates lws(retry::Retryer::New(std::chrono::seconds(30)), destination);
  auto [got, err] = lws.GetLastWriteEntry(ctx, "db", srcUUIDs["db.r"], events[0].Lookup("documentKey", "_id"));
  ASSERT_FALSE(err);
  const auto last = event::GetClusterTime(events[2]).value();
  EXPECT_EQ(*got.TsOfLastApply, last);
  EXPECT_EQ(*got.TsOfLastFetch, last);
}

// The events of one source transaction carry the transaction's one cluster time. When several of them write one
// document, each later one is still newer than the one before: neither a batch nor one-by-one application may
// skip it as already applied (the destination would keep the first version).
TEST_F(CrudApplier, EventsOfOneTransactionOnOneDocumentShareTheirTimeAndAreAllApplied) {
  for (bool batch : {true, false}) {
    const std::string coll = batch ? "txnBatch" : "txnSingle";
    SCOPED_TRACE(coll);
    AddCollection("db", coll);
    auto events = Events([&] {
      auto c = rawSrc()->Database("db").Collection(coll);
      ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 1}, {"v", 1}}).Err == nullptr);
      ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"v", 2}}}}).Err == nullptr);
      ASSERT_TRUE(c.ReplaceOne(bg, D{{"_id", 1}}, D{{"v", 3}, {"r", true}}).Err == nullptr);
      ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"v", 4}}}}).Err == nullptr);
      ASSERT_TRUE(c.InsertOne(bg, D{{"_id", 2}, {"v", 1}}).Err == nullptr);
      ASSERT_TRUE(c.DeleteOne(bg, D{{"_id", 2}}).Err == nullptr);
    });
    ASSERT_EQ(events.size(), 6u);
    // As one transaction wrote them: every event at the commit's time.
    const auto commitTs = event::GetClusterTime(events.back()).value();
    for (auto& ev : events) ev = withClusterTime(ev, commitTs);
    opcontext::C ctx = lc.Make();
    auto applier = apply::NewCRUDEventApplier(ctx, ApplierOptions());
    if (batch) {
      ASSERT_FALSE(applier->ApplyEventsBatch(ctx, payloads(events)));
    } else {
      for (const auto& ev : events) ASSERT_FALSE(applier->ApplyEvent(ctx, Payload(ev)));
    }
    EXPECT_EQ(DstDocs("db", coll), SrcDocs("db", coll));
    EXPECT_EQ(DstDocs("db", coll).size(), 1u);
  }
}

// ---- Capped collections ----------------------------------------------------------------------------------------

TEST_F(CrudApplier, CappedEventsAreHeldBackAndAppliedOneByOneInOrder) {
  AddCollection("db", "cap", D{{"capped", true}, {"size", int64_t{1} << 20}});
  AddCollection("db", "plain");
  auto events = Events([&] {
    auto cap = rawSrc()->Database("db").Collection("cap");
    ASSERT_TRUE(cap.InsertOne(bg, D{{"_id", 1}, {"v", 1}}).Err == nullptr);
    ASSERT_TRUE(rawSrc()->Database("db").Collection("plain").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
    ASSERT_TRUE(cap.InsertOne(bg, D{{"_id", 2}, {"v", 2}}).Err == nullptr);
    ASSERT_TRUE(cap.UpdateOne(bg, D{{"_id", 1}}, D{{"$set", D{{"v", 5}}}}).Err == nullptr);
    ASSERT_TRUE(cap.InsertOne(bg, D{{"_id", 3}, {"v", 3}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 5u);
  // The last insert arrives without its document, as the size-fallback stream sends a large one: it is read
  // from the source rather than written empty.
  events[4] = withoutField(events[4], "fullDocument");
  lc.Mark();
  auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
  ASSERT_FALSE(applier->ApplyEventsBatch(lc.Make(), payloads(events)));
  EXPECT_EQ(lc.LinesWithMessage("Applying 4 events for capped collections outside of a batch.").size(), 1u);
  EXPECT_EQ(SrcDocs("db", "cap"), DstDocs("db", "cap"));
  EXPECT_EQ(SrcDocs("db", "plain"), DstDocs("db", "plain"));
  // Capped documents keep no last-write state.
  EXPECT_EQ(Docs(*rawDst(), "kelvane_reserved_for_internal_use", "lastWriteStates.db").size(), 1u);
}

TEST_F(CrudApplier, ACappedInsertSeenAgainReplacesTheDocument) {
  AddCollection("db", "cap", D{{"capped", true}, {"size", int64_t{1} << 20}});
  auto events = Events([&] {
    ASSERT_TRUE(rawSrc()->Database("db").Collection("cap").InsertOne(bg, D{{"_id", 1}, {"v", 1}}).Err == nullptr);
  });
  ASSERT_TRUE(rawDst()->Database("db").Collection("cap").InsertOne(bg, D{{"_id", 1}, {"v", 0}}).Err == nullptr);
  auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
  ASSERT_FALSE(applier->ApplyEvent(lc.Make(), Payload(events.at(0))));
  EXPECT_EQ(SrcDocs("db", "cap"), DstDocs("db", "cap"));
}

// ---- Collated collections ----------------------------------------------------------------------------------------

TEST_F(CrudApplier, ACaseInsensitiveCollectionKeysDocumentsByTheirCollationKey) {
  const D collation{{"locale", "en"}, {"strength", int32_t{2}}};
  AddCollection("db", "ci", D{{"collation", collation}});
  opcontext::C ctx = lc.Make();
  auto applier = apply::NewCRUDEventApplier(ctx, ApplierOptions());
  auto idValue = [](const char* json) { return Ev(json).Lookup("_id"); };
  auto [upper, err1] = applier->GenerateCollatedID(ctx, "db", srcUUIDs["db.ci"], collation, idValue(R"({"_id": "AbC"})"));
  auto [lower, err2] = applier->GenerateCollatedID(ctx, "db", srcUUIDs["db.ci"], collation, idValue(R"({"_id": "aBc"})"));
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  EXPECT_TRUE(upper.Equal(lower)) << upper.String() << " vs " << lower.String();
  EXPECT_EQ(upper.StringValueOK().value_or(""), "abc");
  auto [other, err3] = applier->GenerateCollatedID(ctx, "db", srcUUIDs["db.ci"], collation, idValue(R"({"_id": "abd"})"));
  ASSERT_FALSE(err3);
  EXPECT_FALSE(upper.Equal(other));
  const std::string translation = "collation.db." + srcUUIDs["db.ci"].String();
  EXPECT_TRUE(Docs(*rawDst(), "kelvane_reserved_for_internal_use", translation).empty());

  auto events = Events([&] {
    auto c = rawSrc()->Database("db").Collection("ci");
    ASSERT_TRUE(c.InsertOne(bg, D{{"_id", "AbC"}, {"v", 1}}).Err == nullptr);
    ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", "AbC"}}, D{{"$set", D{{"v", 2}}}}).Err == nullptr);
  });
  ASSERT_FALSE(applier->ApplyEventsBatch(ctx, payloads(events)));
  EXPECT_EQ(SrcDocs("db", "ci"), DstDocs("db", "ci"));
  auto entries = Docs(*rawDst(), "kelvane_reserved_for_internal_use", "lastWriteStates.db");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(compact(entries[0]).find("\"docID\":\"abc\""), std::string::npos) << entries[0];
  EXPECT_TRUE(Docs(*rawDst(), "kelvane_reserved_for_internal_use", translation).empty());
}

// ---- Transactions and their time ---------------------------------------------------------------------------------

TEST_F(CrudApplier, TheTransactionDurationIsThreeQuartersOfTheLimitAndAtLeastTwoSeconds) {
  const std::string warning =
      "Setting max length of CRUD event application transaction.The --transactionLifetimeLimitSeconds value passed "
      "to kelvane is very low. The maximum time kelvane would let transactions run before committing (1s) is lower "
      "than 2s. Increasing the maximum time limit to 2s. Please consider increasing the "
      "--transactionLifetimeLimitSeconds kelvane flag.";
  for (auto [limit, want, warned] : {std::tuple{int64_t{2}, 2, true}, std::tuple{int64_t{3}, 2, false},
                                     std::tuple{int64_t{60}, 45, false}}) {
    SCOPED_TRACE(limit);
    lc.Mark();
    auto opts = ApplierOptions();
    opts.TransactionLifetimeLimitSeconds = limit;
    auto applier = apply::NewCRUDEventApplier(lc.Make(), opts);
    EXPECT_EQ(applier->ApplyTransactionMaxDuration(), std::chrono::seconds(want));
    EXPECT_EQ(lc.LinesWithMessage(warning).size(), warned ? 1u : 0u);
  }
}

TEST_F(CrudApplier, ATransactionOutOfTimeCommitsAndTheNextOneContinues) {
  AddCollection("db", "t");
  AddCollection("db", "cap", D{{"capped", true}, {"size", int64_t{1} << 20}});
  auto events = Events([&] {
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(rawSrc()->Database("db").Collection(i % 3 == 1 ? "cap" : "t").InsertOne(bg, D{{"_id", i}}).Err ==
                  nullptr);
    }
  });
  ASSERT_EQ(events.size(), 6u);
  for (auto [step, name] : {std::pair{1, "cut after each event"}, std::pair{5, "out of time before the first event"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(rawDst()->Database("db").Collection("t").DeleteMany(bg, D{}).Err == nullptr);
    ASSERT_TRUE(rawDst()->Database("db").Collection("cap").Drop(bg).ok());
    ASSERT_TRUE(rawDst()->Database("db").RunCommand(bg, D{{"create", "cap"}, {"capped", true}, {"size", int64_t{1} << 20}}).Err() == nullptr);
    // The destination collection was made again: its new UUID goes into the map.
    {
      auto e = *uuidMap->GetCachedEntry(lc.Make(), srcUUIDs["db.cap"]);
      e.DstUUID = uuidOf(*rawDst(), "db", "cap");
      uuidMap->DeleteCachedEntry(e.SrcUUID);
      uuidMap->InsertCachedEntry(lc.Make(), e);
    }
    ASSERT_TRUE(rawDst()->Database("kelvane_reserved_for_internal_use").Collection("lastWriteStates.db").DeleteMany(bg, D{}).Err ==
                nullptr);
    lc.Mark();
    auto opts = ApplierOptions();
    opts.TransactionLifetimeLimitSeconds = 2;
    steppingClock clock{std::chrono::seconds(step)};
    opts.Clock = &clock;
    auto applier = apply::NewCRUDEventApplier(lc.Make(), opts);
    ASSERT_FALSE(applier->ApplyEventsBatch(lc.Make(), payloads(events)));
    EXPECT_EQ(SrcDocs("db", "t"), DstDocs("db", "t"));
    EXPECT_EQ(SrcDocs("db", "cap"), DstDocs("db", "cap"));
    const bool none = step == 5;
    EXPECT_EQ(lc.LinesWithMessage("Failed to apply events as a batch in a transaction. Applying 6 events one at a time.")
                  .size(),
              none ? 1u : 0u);
    EXPECT_EQ(lc.LinesWithMessage("Transaction duration is approaching the transaction lifetime limit. The CRUD event "
                                  "applier will commit this transaction.")
                  .empty(),
              false);
  }
}

// Skipped: events of a collection dropped on the destination, and of one no process has an entry for that is gone
// from the source by the time its events are applied.
TEST_F(CrudApplier, AnEmptyBatchStartsNoSessionAndEventsOfDroppedCollectionsAreSkipped) {
  AddCollection("db", "gone");
  auto events = Events([&] {
    ASSERT_TRUE(rawSrc()->Database("db").Collection("gone").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
    ASSERT_TRUE(rawSrc()->Database("db").Collection("unknown").InsertOne(bg, D{{"_id", 1}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(rawSrc()->Database("db").Collection("unknown").Drop(bg).ok());
  opcontext::C ctx = lc.Make();
  auto applier = apply::NewCRUDEventApplier(ctx, ApplierOptions());
  clusters->destination->ClearReceived();
  ASSERT_FALSE(applier->ApplyEventsBatch(ctx, {}));
  EXPECT_TRUE(clusters->destination->Received("commitTransaction").empty());
  uuidMap->UpdateCachedDstCollName(ctx, srcUUIDs["db.gone"], "");
  lc.Mark();
  ASSERT_FALSE(applier->ApplyEventsBatch(ctx, payloads(events)));
  EXPECT_TRUE(DstDocs("db", "gone").empty());
  EXPECT_TRUE(clusters->destination->Received("create").empty());
  EXPECT_EQ(lc.LinesWithMessage("Skipping CRUD event application because + the collection was dropped on the destination.")
                .size(),
            1u);
  EXPECT_EQ(lc.LinesWithMessage("The collection of this event has no UUID map entry and no longer exists on the source.")
                .size(),
            1u);
  EXPECT_EQ(lc.LinesWithMessage("Skipping CRUD event application because + the source collection's UUID is missing from "
                                "the cached UUID map. This may indicate that the collection was dropped during "
                                "initialization.")
                .size(),
            1u);

  // A collection gone from the source stays gone: its later events, batched or alone, are skipped without
  // asking the stored map or the source again.
  clusters->source->ClearReceived();
  clusters->destination->ClearReceived();
  lc.Mark();
  ASSERT_FALSE(applier->ApplyEventsBatch(ctx, payloads(events)));
  ASSERT_FALSE(applier->ApplyEvent(ctx, Payload(events[1])));
  EXPECT_TRUE(clusters->source->Received("listCollections").empty());
  for (const auto& r : clusters->destination->Received("find")) {
    quarn::bson::Raw body(std::vector<uint8_t>(r.body.begin(), r.body.end()));
    EXPECT_NE(body.Lookup("find").StringValueOK().value_or(""), "uuidMap") << body.String();
  }
  EXPECT_TRUE(lc.LinesWithMessage("The collection of this event has no UUID map entry and no longer exists on the source.")
                  .empty());
}

// On a sharded source the process of one shard meets the documents of a collection created on another shard
// (its create event is on that shard's stream only). Its events are applied all the same, by the batch path and
// one at a time: the entry another process stored is learned without a command, and a collection no process has
// recorded yet is created from the source's catalog under its temporary name, its entry naming it there, so that
// the create event's own applier adopts it. The replay's stores of a new database are made first.
TEST_F(CrudApplier, EventsOfCollectionsThisProcessHasNotMetAreApplied) {
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "one at a time");
    const std::string learnedDB = batch ? "learnedB" : "learnedO", madeDB = batch ? "madeB" : "madeO";
    // Recorded by another process: on both sides, its entry stored but not in this process's memory.
    ASSERT_FALSE(rawSrc()->Database(learnedDB).RunCommand(bg, D{{"create", "c"}}).Err());
    ASSERT_FALSE(rawDst()->Database(learnedDB).RunCommand(bg, D{{"create", "c"}}).Err());
    const state::globalstate::UUIDEntry stored = EntryOf(learnedDB, "c");
    ASSERT_TRUE(uuidMap->InsertPersistedEntry(lc.Make(), destination, stored).first);
    // Recorded by nobody yet, with options of its own.
    ASSERT_FALSE(rawSrc()
                     ->Database(madeDB)
                     .RunCommand(bg, D{{"create", "c"}, {"validator", D{{"a", D{{"$exists", true}}}}}})
                     .Err());
    auto events = Events([&] {
      ASSERT_FALSE(rawSrc()->Database(learnedDB).Collection("c").InsertOne(bg, D{{"_id", 1}, {"a", 1}}).Err);
      ASSERT_FALSE(rawSrc()->Database(madeDB).Collection("c").InsertOne(bg, D{{"_id", 2}, {"a", 2}}).Err);
      ASSERT_FALSE(rawSrc()->Database(madeDB).Collection("c").UpdateOne(bg, D{{"_id", 2}}, D{{"$set", D{{"a", 3}}}}).Err);
    });
    ASSERT_EQ(events.size(), 3u);
    opcontext::C ctx = lc.Make();
    auto applier = apply::NewCRUDEventApplier(ctx, ApplierOptions());
    clusters->destination->ClearReceived();
    lc.Mark();
    if (batch) {
      ASSERT_FALSE(applier->ApplyEventsBatch(ctx, payloads(events)));
    } else {
      for (const auto& e : events) ASSERT_FALSE(applier->ApplyEvent(ctx, Payload(e)));
    }
    EXPECT_EQ(DstDocs(learnedDB, "c"), SrcDocs(learnedDB, "c"));
    ASSERT_TRUE(uuidMap->GetCachedEntry(ctx, stored.SrcUUID));
    EXPECT_EQ(uuidMap->GetCachedEntry(ctx, stored.SrcUUID)->DstUUID, stored.DstUUID);

    const quarnlib::uuid::UUID madeSrc = uuidOf(*rawSrc(), madeDB, "c");
    const std::string temp = access::collections::GetCollTempName(ctx.GetMigrationName(), madeSrc);
    EXPECT_EQ(Docs(*rawDst(), madeDB, temp), SrcDocs(madeDB, "c"));
    auto made = uuidMap->GetCachedEntry(ctx, madeSrc);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->DstUUID, uuidOf(*rawDst(), madeDB, temp));
    // Stored and cached under its temporary name, where it is until its create event's applier moves it.
    auto [persisted, perr] = uuidMap->GetPersistedEntry(ctx, destination, madeSrc);
    ASSERT_FALSE(perr);
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->DstCollName, temp);
    EXPECT_EQ(made->DstCollName, temp);
    EXPECT_EQ(persisted->SrcCollName, "c");
    EXPECT_EQ(persisted->DstUUID, made->DstUUID);
    // The validator came with the catalog's options.
    auto specs = rawDst()->Database(madeDB).ListCollectionSpecifications(bg, D{{"name", temp}});
    ASSERT_TRUE(specs.ok());
    ASSERT_EQ(specs->size(), 1u);
    EXPECT_NE((*specs)[0].Options.String().find("validator"), std::string::npos) << (*specs)[0].Options.String();
    // Each create command made one collection: the temporary one and the new database's last-write states.
    size_t creates = 0;
    for (const auto& r : clusters->destination->Received("create")) {
      quarn::bson::Raw body(std::vector<uint8_t>(r.body.begin(), r.body.end()));
      const std::string name(body.Lookup("create").StringValueOK().value_or(""));
      EXPECT_TRUE(name == temp || name == "lastWriteStates." + madeDB || name == "lastWriteStates." + learnedDB) << name;
      creates += name == temp;
    }
    EXPECT_EQ(creates, 1u);
    EXPECT_EQ(lc.LinesWithMessage("Learned a UUID map entry that this process had not cached from the persisted UUID map.")
                  .size(),
              1u);
  }
}

// A collection that the source's catalog describes with a collation of its own, met on a sharded source before any
// process recorded it, is refused as its create event would be, before anything is made for it on the
// destination.
TEST_F(CrudApplier, ACollatedCollectionOfAShardedSourceIsRefusedBeforeItIsMade) {
  ASSERT_NO_FATAL_FAILURE(UseShardedSource());
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "one at a time");
    const std::string coll = batch ? "collatedB" : "collatedO";
    ASSERT_FALSE(rawSrc()
                     ->Database("db")
                     .RunCommand(bg, D{{"create", coll}, {"collation", D{{"locale", "en"}, {"strength", 2}}}})
                     .Err());
    auto events = Events([&] { ASSERT_FALSE(rawSrc()->Database("db").Collection(coll).InsertOne(bg, D{{"_id", 1}}).Err); });
    ASSERT_EQ(events.size(), 1u);
    opcontext::C ctx = lc.Make();
    auto applier = apply::NewCRUDEventApplier(ctx, ApplierOptions());
    const labelederror::LabeledError err = batch ? applier->ApplyEventsBatch(ctx, payloads(events))
                                                 : applier->ApplyEvent(ctx, Payload(events[0]));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find("uses a non-default collation"), std::string::npos) << err.Error();
    const quarnlib::uuid::UUID srcUUID = uuidOf(*rawSrc(), "db", coll);
    auto names = rawDst()->Database("db").ListCollectionNames(bg, D{});
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(std::count(names->begin(), names->end(), access::collections::GetCollTempName("", srcUUID)), 0);
    EXPECT_FALSE(uuidMap->GetPersistedEntry(ctx, destination, srcUUID).first);
  }
}

// ---- Last-write entries of a batch ---------------------------------------------------------------------------------

// The commands of that name addressed to the last-write states collection of "db".
size_t lastWriteStateCommands(testsupport::Cluster& c, std::string_view name) {
  size_t n = 0;
  for (const auto& r : c.Received(name)) {
    quarn::bson::Raw body(std::vector<uint8_t>(r.body.begin(), r.body.end()));
    if (body.Lookup(name).StringValueOK().value_or("") == "lastWriteStates.db") ++n;
  }
  return n;
}

// A batch reads its documents' last-write entries with one query and writes them back with one command, however
// many events it holds; each entry ends with the time of its document's last event.
TEST_F(CrudApplier, ABatchReadsAndWritesItsLastWriteEntriesWithOneCommandEach) {
  AddCollection("db", "m");
  auto events = Events([&] {
    auto c = rawSrc()->Database("db").Collection("m");
    for (int32_t i = 0; i < 10; ++i) ASSERT_TRUE(c.InsertOne(bg, D{{"_id", i}, {"v", 0}}).Err == nullptr);
    for (int32_t i = 0; i < 10; i += 2) ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", i}}, D{{"$set", D{{"v", 1}}}}).Err == nullptr);
  });
  ASSERT_EQ(events.size(), 15u);
  auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
  clusters->destination->ClearReceived();
  ASSERT_FALSE(applier->ApplyEventsBatch(lc.Make(), payloads(events)));
  EXPECT_EQ(SrcDocs("db", "m"), DstDocs("db", "m"));
  EXPECT_EQ(lastWriteStateCommands(*clusters->destination, "find"), 1u);
  EXPECT_EQ(lastWriteStateCommands(*clusters->destination, "update"), 1u);
  state::replay_stores::LastWriteStates lws(retry::Retryer::New(std::chrono::seconds(30)), destination);
  std::map<std::string, bp::Timestamp> lastOfDoc;
  for (const auto& ev : events) lastOfDoc[ev.Lookup("documentKey").String()] = event::GetClusterTime(ev).value();
  for (const auto& ev : events) {
    auto [got, err] = lws.GetLastWriteEntry(lc.Make(), "db", srcUUIDs["db.m"], ev.Lookup("documentKey", "_id"));
    ASSERT_FALSE(err);
    EXPECT_EQ(*got.TsOfLastApply, lastOfDoc[ev.Lookup("documentKey").String()]) << ev.Lookup("documentKey").String();
  }
}

// One document reached under ids of equal value and different form in one batch (the server finds them equal):
// the batch applies, its entry holds the last event's time, and the same batch applied again (a restart from an
// older token) leaves the destination as the source.
TEST_F(CrudApplier, IdsOfEqualValueAndDifferentFormShareOneLastWriteEntry) {
  struct idCase {
    std::string name;
    bp::Any first, second;
  };
  const std::vector<idCase> cases{
      {"int32 then int64", int32_t{1}, int64_t{1}},
      {"int64 then double", int64_t{2}, 2.0},
      {"double then int32", 3.0, int32_t{3}},
      {"decimal then int32", bp::ParseDecimal128("4").value(), int32_t{4}},
      {"string both times", std::string("five"), std::string("five")},
  };
  AddCollection("db", "f");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto events = Events([&] {
      auto c = rawSrc()->Database("db").Collection("f");
      ASSERT_TRUE(c.InsertOne(bg, D{{"_id", tc.first}, {"v", 1}}).Err == nullptr);
      ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", tc.second}}, D{{"$set", D{{"v", 2}}}}).Err == nullptr);
      ASSERT_TRUE(c.DeleteOne(bg, D{{"_id", tc.second}}).Err == nullptr);
      ASSERT_TRUE(c.InsertOne(bg, D{{"_id", tc.second}, {"v", 3}}).Err == nullptr);
      ASSERT_TRUE(c.UpdateOne(bg, D{{"_id", tc.first}}, D{{"$set", D{{"v", 4}}}}).Err == nullptr);
    });
    ASSERT_EQ(events.size(), 5u);
    auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
    ASSERT_FALSE(applier->ApplyEventsBatch(lc.Make(), payloads(events)));
    EXPECT_EQ(SrcDocs("db", "f"), DstDocs("db", "f"));
    state::replay_stores::LastWriteStates lws(retry::Retryer::New(std::chrono::seconds(30)), destination);
    for (size_t i : {size_t{0}, size_t{4}}) {
      auto [got, err] = lws.GetLastWriteEntry(lc.Make(), "db", srcUUIDs["db.f"], events[i].Lookup("documentKey", "_id"));
      ASSERT_FALSE(err);
      EXPECT_EQ(*got.TsOfLastApply, event::GetClusterTime(events[4]).value());
    }
    ASSERT_FALSE(applier->ApplyEventsBatch(lc.Make(), payloads(events)));
    EXPECT_EQ(SrcDocs("db", "f"), DstDocs("db", "f"));
  }
}


// ---- Writes gathered over a batch ----------------------------------------------------------------------------------

// The commands of that name addressed to one of the collections.
size_t commandsTo(testsupport::Cluster& c, std::string_view name, const std::set<std::string>& colls) {
  size_t n = 0;
  for (const auto& r : c.Received(name)) {
    quarn::bson::Raw body(std::vector<uint8_t>(r.body.begin(), r.body.end()));
    if (colls.count(std::string(body.Lookup(name).StringValueOK().value_or("")))) ++n;
  }
  return n;
}

// A batch sends its writes as one command per kind and collection wherever each document's own order allows,
// and applies in one transaction: a write placed before an earlier write of its document would leave the
// destination unlike the source, or fail the transaction over to one event at a time (more commits).
TEST_F(CrudApplier, ABatchGathersItsWritesPerKindAndCollectionInEachDocumentsOrder) {
  using Coll = quarn::Collection;
  auto ok = [](const auto& r) { ASSERT_TRUE(r.Err == nullptr); };
  auto set = [](int32_t v) { return D{{"$set", D{{"v", v}}}}; };
  struct gatherCase {
    std::string name;
    std::function<void(Coll&, Coll&)> writes;
    size_t inserts, updates, deletes;  // commands to the case's two collections
  };
  const std::vector<gatherCase> cases{
      {"inserts into one collection",
       [&](Coll& a, Coll&) {
         for (int32_t i = 0; i < 20; ++i) ok(a.InsertOne(bg, D{{"_id", i}}));
       },
       1, 0, 0},
      {"two collections in turn",
       [&](Coll& a, Coll& b) {
         for (int32_t i = 0; i < 10; ++i) {
           ok(a.InsertOne(bg, D{{"_id", i}}));
           ok(b.InsertOne(bg, D{{"_id", i}}));
         }
       },
       2, 0, 0},
      {"each kind over many documents",
       [&](Coll& a, Coll&) {
         for (int32_t i = 0; i < 10; ++i) ok(a.InsertOne(bg, D{{"_id", i}, {"v", 0}}));
         for (int32_t i = 0; i < 10; ++i) ok(a.UpdateOne(bg, D{{"_id", i}}, set(i)));
         for (int32_t i = 0; i < 10; i += 2) ok(a.DeleteOne(bg, D{{"_id", i}}));
       },
       1, 1, 1},
      {"one document's whole life among others",
       [&](Coll& a, Coll&) {
         ok(a.InsertOne(bg, D{{"_id", 2}, {"v", 0}}));
         ok(a.InsertOne(bg, D{{"_id", 1}, {"v", 0}}));
         ok(a.UpdateOne(bg, D{{"_id", 1}}, set(1)));
         ok(a.DeleteOne(bg, D{{"_id", 1}}));
         ok(a.InsertOne(bg, D{{"_id", 1}, {"v", 2}}));
         ok(a.UpdateOne(bg, D{{"_id", 1}}, set(3)));
         ok(a.ReplaceOne(bg, D{{"_id", 1}}, D{{"r", 4}}));
         ok(a.UpdateOne(bg, D{{"_id", 2}}, set(5)));
         ok(a.InsertOne(bg, D{{"_id", 3}}));
       },
       3, 2, 2},
      {"an id without a key keeps its place behind earlier writes",
       // The decimal 4 and the integer 4 are one _id to the server: the integer's insert must not go before
       // the decimal's delete.
       [&](Coll& a, Coll&) {
         ok(a.InsertOne(bg, D{{"_id", 9}, {"v", 0}}));
         ok(a.InsertOne(bg, D{{"_id", bp::ParseDecimal128("4").value()}, {"v", 0}}));
         ok(a.DeleteOne(bg, D{{"_id", bp::ParseDecimal128("4").value()}}));
         ok(a.InsertOne(bg, D{{"_id", int32_t{4}}, {"v", 1}}));
         ok(a.UpdateOne(bg, D{{"_id", int32_t{4}}}, set(2)));
         ok(a.InsertOne(bg, D{{"_id", D{{"n", 1}}}, {"v", 0}}));
         ok(a.UpdateOne(bg, D{{"_id", D{{"n", 1}}}}, set(3)));
       },
       3, 2, 1},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const gatherCase& tc = cases[k];
    SCOPED_TRACE(tc.name);
    const std::string a = "ga" + std::to_string(k), b = "gb" + std::to_string(k);
    AddCollection("db", a);
    AddCollection("db", b);
    auto events = Events([&] {
      Coll ca = rawSrc()->Database("db").Collection(a), cb = rawSrc()->Database("db").Collection(b);
      tc.writes(ca, cb);
    });
    auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
    clusters->destination->ClearReceived();
    ASSERT_FALSE(applier->ApplyEventsBatch(lc.Make(), payloads(events)));
    EXPECT_EQ(SrcDocs("db", a), DstDocs("db", a));
    EXPECT_EQ(SrcDocs("db", b), DstDocs("db", b));
    EXPECT_EQ(clusters->destination->Received("commitTransaction").size(), 1u);
    EXPECT_EQ(commandsTo(*clusters->destination, "insert", {a, b}), tc.inserts);
    EXPECT_EQ(commandsTo(*clusters->destination, "update", {a, b}), tc.updates);
    EXPECT_EQ(commandsTo(*clusters->destination, "delete", {a, b}), tc.deletes);
  }
}

// A gathered insert that meets a document already on the destination fails with a plain duplicate key error:
// the batch goes over to one event at a time, which refetches that document, and the destination ends as the
// source.
TEST_F(CrudApplier, AGatheredInsertMeetingAnExistingDocumentFallsBackToOneAtATime) {
  AddCollection("db", "dup");
  auto events = Events([&] {
    auto c = rawSrc()->Database("db").Collection("dup");
    for (int32_t i = 0; i < 6; ++i) ASSERT_TRUE(c.InsertOne(bg, D{{"_id", i}, {"v", i}}).Err == nullptr);
  });
  ASSERT_TRUE(rawDst()->Database("db").Collection("dup").InsertOne(bg, D{{"_id", 3}, {"v", -1}}).Err == nullptr);
  auto applier = apply::NewCRUDEventApplier(lc.Make(), ApplierOptions());
  lc.Mark();
  ASSERT_FALSE(applier->ApplyEventsBatch(lc.Make(), payloads(events)));
  EXPECT_EQ(SrcDocs("db", "dup"), DstDocs("db", "dup"));
  EXPECT_EQ(lc.LinesWithMessage("The destination indicated a duplicate key conflict when applying batch #1 during CRUD "
                                "event application. Event application will be retried one at a time instead of in a "
                                "batch.")
                .size(),
            1u);
}

}  // namespace
}  // namespace kelvane::replay::testing
