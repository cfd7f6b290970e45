// CRUD events applied into quarnsim through the CRUD event applier, beside a raw client writing the same
// documents to the same quarnsim in the same run:
// - BM_RawTransactions/N: N threads, each writing its share of the documents with one insert command per
//   document, 50 documents per destination transaction: the writes alone;
// - BM_CrudApplier/N: N appliers (one per thread, as one per processor), each applying its share of the insert
//   events in batches of 50 through ApplyEventsBatch: the writes, and per event the UUID map lookup, the
//   last-write entry read and upsert in the same transaction, and the command building.
// Events are inserts of about 200-byte documents into one collection; the counter gives events per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/sync_clients.h"
#include "kelvane/log/hiddenflags/values.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/logger/writers.h"
#include "kelvane/replay/cea/crud_applier.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace {

using namespace kelvane;  // NOLINT: a benchmark's own file
namespace bsoncore = quarn::bsoncore;
using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

constexpr int kEvents = 4000;
constexpr size_t kBatch = 50;

struct world {
  std::unique_ptr<testsupport::Clusters> clusters;
  logger::Logger log = logger::NewLogger(std::make_shared<logger::MemoryWriter>(), logger::Level::kInfo);
  std::shared_ptr<hiddenflags::HiddenFlagValues> flags = [] {
    auto f = std::make_shared<hiddenflags::HiddenFlagValues>();
    // The program's default: at zero every operation would be timed as slow and logged.
    f->SlowOperationWarningThreshold = std::chrono::seconds(60);
    return f;
  }();
  klcontext::C ctx = klcontext::New(base::Context::Background(), nullptr, log, flags, "kelvane_reserved_for_internal_use", "");
  dbtypes::SourceClient src;
  dbtypes::DestinationClient dst;
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap =
      std::make_shared<globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(30)));
  globalstate::UUIDEntry entry;
  std::vector<cea::payload::ApplyEvent> events;
  std::vector<quarn::bson::Raw> docs;

  world() {
    auto c = testsupport::Clusters::Start({}, {});
    if (!c.ok()) std::abort();
    clusters = std::move(*c);
    src = bench::ConnectSide<dbtypes::SourceClient>(ctx, *clusters->source, dbtypes::SourceClientType);
    dst = bench::ConnectSide<dbtypes::DestinationClient>(ctx, *clusters->destination, dbtypes::DestinationClientType);
    auto rawSrc = clusters->source->RawClient().value();
    if (rawSrc->Database("bench").RunCommand(base::Context::Background(), D{{"create", "c"}}).Err()) std::abort();
    entry.SrcUUID = bench::CollectionUUID(*rawSrc, "bench", "c");
    entry.SrcDBName = entry.DstDBName = "bench";
    entry.SrcCollName = entry.DstCollName = "c";
    const std::string filler(160, 'x');
    for (int i = 0; i < kEvents; ++i) {
      bsoncore::Buffer doc;
      int32_t d = bsoncore::AppendDocumentStart(doc);
      bsoncore::AppendInt32Element(doc, "_id", i);
      bsoncore::AppendStringElement(doc, "payload", filler);
      bsoncore::CloseDocument(doc, d);
      quarn::bson::Raw full(std::move(doc));
      docs.push_back(full);
      D ev{{"_id", D{{"_data", std::to_string(i)}}},
           {"operationType", "insert"},
           {"clusterTime", quarn::bson::primitive::Timestamp{1000, static_cast<uint32_t>(i + 1)}},
           {"collectionUUID", entry.SrcUUID},
           {"fullDocument", full},
           {"ns", D{{"db", "bench"}, {"coll", "c"}}},
           {"documentKey", D{{"_id", i}}}};
      auto bytes = quarn::bson::Marshal(ev);
      if (!bytes.ok()) std::abort();
      events.push_back(cea::payload::ApplyEvent{quarn::bson::Raw(std::move(*bytes)), entry.SrcUUID});
    }
  }

  // An empty destination collection (and last-write states) for the next round.
  void reset() {
    auto rawDst = clusters->destination->RawClient().value();
    base::Context bg = base::Context::Background();
    (void)rawDst->Database("bench").Drop(bg);
    (void)rawDst->Database("kelvane_reserved_for_internal_use").Drop(bg);
    if (rawDst->Database("bench").RunCommand(bg, D{{"create", "c"}}).Err()) std::abort();
    cea::LastWriteStates lws(retry::Retryer::New(std::chrono::seconds(30)), dst);
    if (lws.CreateAndShardLastWriteStatesCollection(ctx, false, "bench")) std::abort();
    entry.DstUUID = bench::CollectionUUID(*rawDst, "bench", "c");
    uuidMap->DeleteCachedEntry(entry.SrcUUID);
    uuidMap->InsertCachedEntry(ctx, entry);
  }
};

world& w() {
  static world* instance = new world();
  return *instance;
}

// Runs fn(thread, first, end) on n threads over consecutive shares of the events.
template <typename Fn>
void onThreads(int n, Fn fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] { fn(t, static_cast<size_t>(t) * kEvents / n, static_cast<size_t>(t + 1) * kEvents / n); });
  }
  for (auto& th : threads) th.join();
}

void BM_RawTransactions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    w().reset();
    state.ResumeTiming();
    onThreads(n, [&](int, size_t from, size_t to) {
      dbtypes::DestinationDatabase db = w().dst.Database("bench");
      for (size_t i = from; i < to; i += kBatch) {
        auto [session, serr] = w().dst.StartSession("bench");
        if (serr) std::abort();
        auto [v, err] = session.WithTransaction(w().ctx, [&](const klcontext::C& sctx) -> quarn::TransactionOutcome {
          for (size_t j = i; j < std::min(to, i + kBatch); ++j) {
            const D cmd{{"insert", "c"},
                        {"documents", A{w().docs[j]}},
                        {"collectionUUID", w().entry.DstUUID},
                        {"bypassDocumentValidation", true},
                        {"bypassEmptyTsReplacement", true}};
            if (auto e = db.RunCommand(sctx, cmd).Err()) return {{}, e};
          }
          return {{}, nullptr};
        });
        session.EndSession(w().ctx);
        if (err) std::abort();
      }
    });
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_CrudApplier(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    w().reset();
    std::vector<std::unique_ptr<cea::CRUDEventApplier>> appliers;
    for (int t = 0; t < n; ++t) {
      cea::Options o;
      o.ThreadNum = t;
      o.SrcClient = w().src;
      o.DstClient = w().dst;
      o.UuidMap = w().uuidMap;
      appliers.push_back(cea::NewCRUDEventApplier(w().ctx, o));
    }
    state.ResumeTiming();
    onThreads(n, [&](int t, size_t from, size_t to) {
      for (size_t i = from; i < to; i += kBatch) {
        std::vector<cea::payload::ApplyEvent> batch(w().events.begin() + static_cast<long>(i),
                                                    w().events.begin() + static_cast<long>(std::min(to, i + kBatch)));
        if (appliers[static_cast<size_t>(t)]->ApplyEventsBatch(w().ctx, batch)) std::abort();
      }
    });
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RawTransactions)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CrudApplier)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
