// The client API against one in-process quarnsim over loopback, each beside the raw-socket client doing the
// same work in the same run:
// - InsertMany of 1 M documents of about 200 bytes through a Collection handle (the documents given as
//   ready raw documents) against the raw client sending the same insert batches;
// - draining 1 M small documents with Find and Cursor::Next, reading one field of each, against the raw
//   client sending the same find and getMores and walking the same batches.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "../common/bulk_fixture.h"
#include "../common/one_connection_server.h"
#include "../common/quarnsim_server.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"

namespace {

using namespace quarn;
using namespace kelvane::bench;

std::shared_ptr<Client> client() {
  static std::shared_ptr<Client> c = [] {
    auto conn = driver::topology::connection::newConnection(
        BenchSim().address(), {driver::topology::WithHandshaker(std::make_shared<driver::operation::Hello>())});
    if (!conn->connect(base::Context::Background()).ok()) std::abort();
    auto opts = options::Client();
    opts->Deployment = std::make_shared<driver::SingleServerDeployment>(std::make_shared<OneConnectionServer>(conn));
    auto cl = Client::NewClient({opts});
    if (!cl.ok() || !(*cl)->Connect(base::Context::Background()).ok()) std::abort();
    return *cl;
  }();
  return c;
}

void BM_ClientInsertMany(benchmark::State& state) {
  std::vector<bson::Raw> raws;
  raws.reserve(kDocs);
  for (const base::Buffer& d : insertDocs()) raws.push_back(bson::Raw::View(d));
  std::vector<Encodable> docs(raws.begin(), raws.end());
  Collection coll = client()->Database("bench").Collection("ins");
  base::Context ctx = base::Context::Background();
  timeInserts(state, [&]() -> int64_t {
    WriteOutcome<InsertManyResult> r = coll.InsertMany(ctx, docs);
    if (r.Err || !r.Result) return -1;
    return static_cast<int64_t>(r.Result->InsertedIDs.size());
  });
}
BENCHMARK(BM_ClientInsertMany)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawClientInsert(benchmark::State& state) { rawInsertAll(state); }
BENCHMARK(BM_RawClientInsert)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientCursorDrain(benchmark::State& state) {
  seedDrainCollection();
  Collection coll = client()->Database("bench").Collection("drain");
  base::Context ctx = base::Context::Background();
  int64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    auto cur = coll.Find(ctx, bson::D{});
    if (!cur.ok()) {
      state.SkipWithError("find failed");
      break;
    }
    int64_t n = 0;
    while ((*cur)->Next(ctx)) {
      bytes += static_cast<int64_t>((*cur)->Current.size());
      if ((*cur)->Current.LookupErr("x").ok()) ++n;
    }
    if ((*cur)->Err() || n != kDocs) state.SkipWithError("incomplete drain");
    docs += n;
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ClientCursorDrain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawClientDrain(benchmark::State& state) { rawDrain(state); }
BENCHMARK(BM_RawClientDrain)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
