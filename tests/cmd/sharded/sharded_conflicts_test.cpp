// Concurrent conflicting writers on a sharded source while one kelvane per source shard replays into a sharded
// destination, through the real binary: a few hot documents of a collection sharded on a ranged key move back
// and forth between the source shards (so that both processes' streams carry their events), are updated,
// replaced, deleted and inserted again, alone and in transactions that span both shards. Both processes'
// appliers then write the same destination documents and the same last-write records at once, and their
// destination transactions, which often span two destination shards, conflict. Committed, the destination must
// hold every source document once, as it is on the source, on the shard that owns its chunk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "tests/cmd/sharded/sharded_fixture.h"

namespace kelvane::testing {
namespace {

constexpr const char* kHotDB = "hot";
constexpr const char* kHotColl = "docs";
// The source collection is split at this shard-key value, the upper chunk on the other shard.
constexpr int32_t kHotSplit = 500;
// Hot documents have _id 0 .. kHotDocs-1; writer w alone moves, replaces, deletes and inserts those whose _id
// is w modulo kHotWriters (a move outside a transaction is a delete and an insert the router sends one after the
// other, which must not race with another writer's delete or insert of the same _id); any writer updates any
// hot document in place.
constexpr int kHotDocs = 8;
constexpr int kHotWriters = 4;
constexpr int kHotRounds = 150;

// The shard-key value of the same document on the other side of the split.
int32_t OtherSide(int32_t sk) { return sk < kHotSplit ? sk + kHotSplit : sk - kHotSplit; }

// How often each kind of write succeeded or failed (a write conflict against another writer is expected now and
// then), and the first failures' texts.
class HotTally {
 public:
  void Count(const std::string& what, const base::Error& err) {
    base::MutexLock lock(mu_);
    if (!err) {
      ++done_[what];
      return;
    }
    ++failed_;
    if (failures_.size() < 20) failures_.push_back(what + ": " + err.Message());
  }
  int64_t Done(const std::string& what) {
    base::MutexLock lock(mu_);
    return done_[what];
  }
  std::string Report() {
    base::MutexLock lock(mu_);
    std::string out = fmt::format("{} failed writes\n", failed_);
    for (const auto& [what, n] : done_) out += fmt::format("{}: {} done\n", what, n);
    for (const std::string& f : failures_) out += f + "\n";
    return out;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, int64_t> done_ GUARDED_BY(mu_);
  int64_t failed_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> failures_ GUARDED_BY(mu_);
};

// The applier transactions a process ran again: after the destination refused their commit (a write conflict
// with the other process's transaction, answered when the commit prepares), or after one of their statements met
// another transaction's write.
struct ApplierRetries {
  int64_t afterCommit = 0;
  int64_t afterStatementConflict = 0;
};

class ShardedConflicts : public Sharded {
 protected:
  quarn::Collection Hot() { return src.client->Database(kHotDB).Collection(kHotColl); }

  // hot.docs sharded on {sk: 1}, split at kHotSplit with the upper chunk on the other shard; the hot documents on
  // alternate sides, and cold ones that nobody touches on both.
  void SeedHotCollection() {
    auto admin = src.client->Database("admin");
    auto run = [](quarn::Database db, const bp::D& cmd) {
      auto err = db.RunCommand(bg(), cmd).Err();
      ASSERT_FALSE(err) << err.Message() << " " << bp::ToString(cmd);
    };
    const std::string ns = fmt::format("{}.{}", kHotDB, kHotColl);
    ASSERT_NO_FATAL_FAILURE(run(src.client->Database(kHotDB),
                                bp::D{{"createIndexes", kHotColl},
                                      {"indexes", bp::A{bp::D{{"key", bp::D{{"sk", 1}}}, {"name", "sk_1"}}}}}));
    ASSERT_NO_FATAL_FAILURE(run(admin, bp::D{{"shardCollection", ns}, {"key", bp::D{{"sk", 1}}}}));
    ASSERT_NO_FATAL_FAILURE(run(admin, bp::D{{"split", ns}, {"middle", bp::D{{"sk", kHotSplit}}}}));
    const std::string primary = src.sc->Sim().catalog().PrimaryShard(kHotDB, false).value_or("");
    ASSERT_NO_FATAL_FAILURE(run(admin, bp::D{{"moveChunk", ns},
                                             {"find", bp::D{{"sk", kHotSplit}}},
                                             {"to", primary == "shard0" ? "shard1" : "shard0"}}));
    std::vector<bp::D> docs;
    for (int32_t i = 0; i < kHotDocs; ++i) {
      docs.push_back(bp::D{{"_id", i}, {"sk", i % 2 ? kHotSplit + i : i}, {"n", 0}});
    }
    for (int32_t i = 1000; i < 1400; ++i) docs.push_back(bp::D{{"_id", i}, {"sk", (i * 7) % 1000}, {"cold", true}});
    std::vector<quarn::Encodable> items(docs.begin(), docs.end());  // they borrow the documents
    auto ins = Hot().InsertMany(bg(), items);
    ASSERT_FALSE(ins.Err) << ins.Err.Message();
  }

  // The document's shard-key value on the source, read in the session of ctx; none when it does not exist.
  static std::optional<int32_t> ShardKeyOf(quarn::Collection coll, const base::Context& ctx, int32_t id,
                                           base::Error& err) {
    auto [raw, ferr] = coll.FindOne(ctx, bp::D{{"_id", id}}).Raw();
    if (base::Is(ferr, quarn::ErrNoDocuments())) return std::nullopt;
    if (ferr) {
      err = ferr;
      return std::nullopt;
    }
    return static_cast<int32_t>(raw.Lookup("sk").AsInt64());
  }

  // Moves the document to the other side of the split (in the session of ctx), or inserts it when it is gone.
  static base::Error MoveOrInsert(quarn::Collection coll, const base::Context& ctx, int32_t id, int32_t round) {
    base::Error err;
    const std::optional<int32_t> sk = ShardKeyOf(coll, ctx, id, err);
    if (err) return err;
    if (!sk) return coll.InsertOne(ctx, bp::D{{"_id", id}, {"sk", id}, {"n", round}}).Err;
    return coll
        .UpdateOne(ctx, bp::D{{"_id", id}, {"sk", *sk}},
                   bp::D{{"$set", bp::D{{"sk", OtherSide(*sk)}}}, {"$inc", bp::D{{"n", 1}}}})
        .Err;
  }

  // One writer's rounds: each picks one of its own hot documents and moves it, replaces it, deletes it and
  // inserts it again on the other side, updates any hot document in place, or runs a transaction that moves one
  // of its documents across and updates its other one and any hot document (so across both shards).
  void HotWriter(int w, HotTally& tally) {
    std::mt19937 rng(static_cast<uint32_t>(1000 + w));
    quarn::Collection coll = Hot();
    for (int32_t round = 0; round < kHotRounds; ++round) {
      const int32_t own = w + kHotWriters * static_cast<int32_t>(rng() % (kHotDocs / kHotWriters));
      const int32_t any = static_cast<int32_t>(rng() % kHotDocs);
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
          tally.Count("move", MoveOrInsert(coll, bg(), own, round));
          break;
        case 3: {
          base::Error err;
          const std::optional<int32_t> sk = ShardKeyOf(coll, bg(), own, err);
          if (!err && sk) {
            err = coll.ReplaceOne(bg(), bp::D{{"_id", own}, {"sk", *sk}},
                                  bp::D{{"sk", *sk}, {"replacedBy", w}, {"round", round}})
                      .Err;
          }
          tally.Count("replace", err);
          break;
        }
        case 4: {
          base::Error err;
          const std::optional<int32_t> sk = ShardKeyOf(coll, bg(), own, err);
          if (!err && sk) err = coll.DeleteOne(bg(), bp::D{{"_id", own}, {"sk", *sk}}).Err;
          if (!err) {
            err = coll.InsertOne(bg(), bp::D{{"_id", own}, {"sk", OtherSide(sk.value_or(own))}, {"again", round}}).Err;
          }
          tally.Count("delete and insert again", err);
          break;
        }
        case 5:
          tally.Count("update in place", coll.UpdateOne(bg(), bp::D{{"_id", any}},
                                                        bp::D{{"$inc", bp::D{{"n", 1}}}, {"$set", bp::D{{"by", w}}}})
                                             .Err);
          break;
        default: {
          const int32_t sibling = (own + kHotWriters) % (kHotWriters * (kHotDocs / kHotWriters));
          auto started = src.client->StartSession();
          if (!started.ok()) {
            tally.Count("transaction", started.error());
            break;
          }
          std::shared_ptr<quarn::Session> session = std::move(started).value();
          quarn::TransactionOutcome out = session->WithTransaction(bg(), [&](quarn::SessionContext& sctx) {
            if (base::Error err = MoveOrInsert(coll, sctx, own, round)) return quarn::TransactionOutcome{{}, err};
            for (int32_t id : {sibling, any}) {
              const bp::D update{{"$inc", bp::D{{"n", 1}}}, {"$set", bp::D{{"txn", round}}}};
              if (base::Error err = coll.UpdateOne(sctx, bp::D{{"_id", id}}, update).Err) {
                return quarn::TransactionOutcome{{}, err};
              }
            }
            return quarn::TransactionOutcome{};
          });
          session->EndSession(bg());
          tally.Count("transaction", out.Err);
          break;
        }
      }
    }
  }

  // Polls both processes until each applies change events.
  void AwaitReplay(std::vector<Instance*> all) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (Instance* in : all) {
      for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Report(all);
        ASSERT_TRUE(in->proc->Running()) << Tail(*in);
        json p = in->api->Progress();
        if (!p.is_null() && PhaseIndex(p.value("info", "")) >= PhaseIndex("change event application")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // The applier transactions the process ran again, from its log (each further call of a transaction's callback
  // is logged with the error of the call before it, when that call failed).
  static ApplierRetries RetriesOf(Instance& in) {
    ApplierRetries out;
    for (const auto& l : in.proc->LogLines()) {
      if (l.value("message", "") != "Calling transaction callback." || l.value("timesCalled", 0) < 2) continue;
      const std::string id = l.value("transactionIdentifier", "");
      if (id != "ApplyEventsBatch" && id != "ApplyEvent") continue;
      if (!l.contains("errorFromPreviousTransactionFunctionCall")) {
        ++out.afterCommit;
      } else if (l["errorFromPreviousTransactionFunctionCall"].dump().find("Write conflict") != std::string::npos) {
        ++out.afterStatementConflict;
      }
    }
    return out;
  }
};

TEST_F(ShardedConflicts, ConcurrentWritersOnHotDocumentsLoseNothing) {
  StartClusters({.shards = 2}, {.shards = 2});
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(SeedHotCollection());

  Instance coordinator, follower;
  // The retried transactions are logged at DEBUG.
  ASSERT_NO_FATAL_FAILURE(StartOnePerShard(coordinator, follower, {"--verbosity", "DEBUG"}, ""));
  ASSERT_NO_FATAL_FAILURE(AwaitReplay({&coordinator, &follower}));

  HotTally tally;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kHotWriters; ++w) writers.emplace_back([this, w, &tally] { HotWriter(w, tally); });
  }
  SCOPED_TRACE(tally.Report());
  // The premise on the source: documents crossed the split, alone and in transactions, and each _id is there
  // once (a transaction across the source's shards committed whole).
  EXPECT_GT(tally.Done("move"), 0);
  EXPECT_GT(tally.Done("transaction"), 0);
  ASSERT_THAT(src.sc->PlacementProblems(kHotDB, kHotColl), ::testing::IsEmpty());

  ASSERT_NO_FATAL_FAILURE(RunToCommitted({&coordinator, &follower}, coordinator, nullptr, nullptr,
                                         {"change event application", "commit completed"}));

  // The shape: the two processes' applier transactions conflicted on the destination and were run again. A
  // document's events go to one applier per process, so every such conflict was with the other process.
  ApplierRetries total;
  for (Instance* in : {&coordinator, &follower}) {
    const ApplierRetries r = RetriesOf(*in);
    std::cout << in->expect.kelvaneID << ": applier transactions run again after a refused commit: " << r.afterCommit
              << ", after a statement's write conflict: " << r.afterStatementConflict << "\n";
    total.afterCommit += r.afterCommit;
    total.afterStatementConflict += r.afterStatementConflict;
  }
  EXPECT_GT(total.afterCommit + total.afterStatementConflict, 0) << "no applier transaction met a conflict";

  // Every document once, as on the source, on the destination shard that owns its chunk.
  EXPECT_THAT(testsupport::migration::Compare(*src.client, *dst.client, {}), ::testing::IsEmpty());
  EXPECT_THAT(dst.sc->PlacementProblems(kHotDB, kHotColl), ::testing::IsEmpty());
  for (const auto& problem : PlacementProblems(dst.sc->Sim(), kHotDB, kHotColl)) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace kelvane::testing
