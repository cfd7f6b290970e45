// The initial hasher against one in-process quarnsim replica set over loopback, beside a raw drain of the
// same find through the same client in the same run:
// - BM_RawCursorDrain: the initial scan's find command, every document of every batch touched (its length
//   read), nothing else;
// - BM_InitialHasher: the initial hasher scanning the collection into a hash aggregator running beside it
//   (digest and key of every document, hand-over in batches, the document map filled); its counters give
//   the documents hashed per second and the bytes of aggregator memory held per document;
// - BM_HashDocument: the digest alone over documents already in memory, for the profile.
// Documents are about 230 bytes: {_id: ObjectId, n: i, s: <200 bytes>}.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/errgroup.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/readpref/readpref.h"
#include "testing/quarnsim/quarnsim.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/digest/digest.h"
#include "verifier/initialhasher/initialhasher.h"

namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;

// Keep this a multiple of 10,000, because cluster() inserts whole batches of that size. 300'000
// gives 30 batches, but 305'000 would store 310,000 documents and fail the exact counts both scans
// check.
constexpr int kDocs = 300'000;

// State shared by the three benchmarks. Members are destroyed in reverse order, so the watcher and
// client go before the server they connect to; keep rs first.
struct benchCluster {
  std::unique_ptr<quarnsim::ReplicaSetServer> rs;
  std::shared_ptr<quarn::Client> client;
  verifier::clusterrole::WatcherClient watcher;
  verifier::components::CollectionOptions coll;
  Timestamp after;
  std::vector<std::vector<uint8_t>> docs;  // the same documents, for the digest-only run
};

// Stays active in builds where assert is compiled out: a failed set-up or a partial scan would
// otherwise still yield a plausible rate.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "initial_hasher_bench: %s\n", what);
    std::abort();
  }
}

// The lambda runs once, on the first call, and later calls return the same cluster. Each benchmark
// calls this before its state loop, so starting the server and inserting stay out of the measured
// time.
benchCluster& cluster() {
  static benchCluster c = [] {
    benchCluster b;
    quarnsim::StartOptions o;
    o.server.recordCapacity = 0;
    o.server.version = "6.0.17";
    b.rs = quarnsim::ReplicaSetServer::Start(std::move(o), 1).value();
    auto opts = quarn::options::Client();
    opts->ApplyURI("quarndb://" + b.rs->addresses().at(0) + "/?replicaSet=rs0");
    b.client = quarn::Connect(base::Context::Background(), {opts}).value();
    b.watcher = verifier::clusterrole::WatcherClient(b.client, opts, quarnlib::versions::V60);
    const base::Context ctx = base::Context::Background();
    quarn::Collection coll = b.client->Database("bench").Collection("docs");
    const std::string text(200, 'v');
    for (int i = 0; i < kDocs; i += 10000) {
      std::vector<D> batch;
      for (int j = i; j < i + 10000; ++j) {
        batch.push_back(D{{"_id", quarn::bson::primitive::NewObjectID()}, {"n", int32_t(j)}, {"s", text}});
        // Encodes the very D being inserted, its _id already generated, so the digest-only run
        // hashes the same ids and fields as the stored documents.
        b.docs.push_back(quarn::bson::Marshal(batch.back()).value());
      }
      std::vector<quarn::Encodable> enc(batch.begin(), batch.end());
      check(!coll.InsertMany(ctx, enc).Err, "insert failed");
    }
    auto specs = b.client->Database("bench").ListCollectionSpecifications(ctx, D{{"name", "docs"}});
    check(specs.ok() && specs->size() == 1 && specs->front().UUID.has_value(), "no collection UUID");
    b.coll = {"bench", "docs", quarnlib::uuid::ParseBinary(*specs->front().UUID).value()};
    // The note is written after the last insert, so the operationTime in its reply is no earlier
    // than the inserts. Both scans start from that time and so must see every document.
    auto [reply, err] =
        b.client->Database("admin").RunCommand(ctx, D{{"appendOplogNote", 1}, {"data", D{{"bench", 1}}}}).Raw();
    check(!err, "appendOplogNote failed");
    auto ts = reply.Lookup("operationTime").TimestampOK();
    check(ts.has_value(), "no operationTime");
    b.after = Timestamp{ts->first, ts->second};
    return b;
  }();
  return c;
}

void BM_RawCursorDrain(benchmark::State& state) {
  benchCluster& b = cluster();
  const base::Context ctx = base::Context::Background();
  int64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    // The order of the keys matters: the server takes the first one as the command's name.
    D cmd{{"find", b.coll.CollName},
          {"readConcern", D{{"level", "majority"}, {"afterClusterTime", b.after}}},
          {"noCursorTimeout", true},
          {"sort", D{{"$natural", int32_t{-1}}}},
          {"collectionUUID", b.coll.CollUUID}};
    quarn::Database db = b.client->Database(
        b.coll.DBName, {quarn::options::DatabaseOptions().SetReadPreference(quarn::readpref::Primary())});
    auto cur = db.RunCommandCursor(ctx, cmd);
    check(cur.ok(), "find failed");
    int64_t n = 0;
    while ((*cur)->Next(ctx)) {
      bytes += static_cast<int64_t>((*cur)->Current.size());
      ++n;
    }
    // Next returns false at the end and on an error alike, so both the error and the exact count
    // are checked before the documents enter the rate.
    check(!(*cur)->Err() && n == kDocs, "incomplete drain");
    docs += n;
  }
  // kIsRate divides the total by the elapsed time, wall time here because of UseRealTime: two
  // iterations taking 3 s give 600,000 / 3 = 200,000 per second.
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RawCursorDrain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InitialHasher(benchmark::State& state) {
  benchCluster& b = cluster();
  const base::Context ctx = base::Context::Background();
  int64_t docs = 0;
  double bytesPerDoc = 0;
  for (auto _ : state) {
    // Channel, queue and aggregator are new in each iteration: the queue is closed at the end of
    // one, and the count check expects the documents of a single scan.
    auto ctrl = std::make_shared<base::Chan<verifier::components::Message>>(1);
    auto q = std::make_shared<verifier::components::HashQueue>();
    verifier::aggregator::HashAggregator agg(kelvane::logger::Logger(), {}, b.coll, {nullptr, nullptr, q});
    // The aggregator starts before the scan so that it takes batches while the hasher produces
    // them; q is the one object the two share. The task holds agg by reference, so it must finish
    // before agg goes out of scope.
    base::ErrGroup g(ctx);
    (void)g.Go([&] { return agg.Run(ctx); });
    verifier::initialhasher::InitialHasher h({kelvane::logger::Logger(), b.watcher, b.coll, {ctrl, nullptr, q}});
    check(!h.Run(ctx, b.after), "scan failed");
    // Closed only once the hasher has returned, as nothing more will be queued; this tells the
    // aggregator its input has ended, which the Wait below relies on.
    q->Close();
    // Wait is evaluated first, so the count is read after the last batch has been merged.
    check(!g.Wait() && agg.DocumentCount() == static_cast<uint64_t>(kDocs), "aggregation failed");
    docs += kDocs;
    // Overwritten each time, so the counter reports the last iteration; 30,000,000 bytes would
    // give 100 per document.
    bytesPerDoc = static_cast<double>(agg.MemoryBytes()) / static_cast<double>(agg.DocumentCount());
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
  state.counters["bytes_per_doc"] = bytesPerDoc;
}
BENCHMARK(BM_InitialHasher)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HashDocument(benchmark::State& state) {
  benchCluster& b = cluster();
  int64_t bytes = 0;
  uint64_t x = 0;
  for (auto _ : state) {
    for (const auto& d : b.docs) {
      auto digest = verifier::digest::HashDocument(quarn::bsoncore::Document(base::ByteView(d.data(), d.size())));
      // Folding every digest into x, which DoNotOptimize then consumes, keeps the compiler from
      // dropping the hashing as unused work.
      x ^= digest->Sum.Value;
      bytes += static_cast<int64_t>(d.size());
    }
  }
  benchmark::DoNotOptimize(x);
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDocs, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_HashDocument)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
