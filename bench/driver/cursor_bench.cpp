// Bulk reads and writes through the command types against one in-process quarnsim over loopback, each beside
// a raw-socket client doing the same work in the same run:
// - draining 1 M small documents with find and getMore (the batch cursor walking every document of every
//   batch) against the raw client sending the same find and getMores and walking the same batches;
// - inserting 1 M documents of about 200 bytes with the insert command (batches cut by the executor at the
//   server's limits, sent as document sequences) against the raw client cutting the same batches itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/bulk_fixture.h"
#include "../common/one_connection_server.h"
#include "../common/quarnsim_server.h"
#include "base/net/net.h"
#include "quarn-driver/bsoncore/document_sequence.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/operation/drop.h"
#include "quarn-driver/driver/operation/find.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/operation/insert.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/internal/csot/csot.h"

namespace {

using namespace quarn;
using namespace quarn::driver;
namespace wm = quarn::driver::wiremessage;
using namespace kelvane::bench;

quarnsim::Server& sim() { return kelvane::bench::BenchSim(); }

using kelvane::bench::OneConnectionServer;

std::shared_ptr<Deployment> deployment() {
  static std::shared_ptr<Deployment> d = [] {
    auto conn = topology::connection::newConnection(sim().address(),
                                                    {topology::WithHandshaker(std::make_shared<operation::Hello>())});
    if (!conn->connect(base::Context::Background()).ok()) std::abort();
    return std::shared_ptr<Deployment>(
        std::make_shared<SingleServerDeployment>(std::make_shared<OneConnectionServer>(conn)));
  }();
  return d;
}

void BM_CursorDrain(benchmark::State& state) {
  seedDrainCollection();
  base::Context ctx = base::Context::Background();
  int64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    operation::Find find = operation::Find::NewFind({});
    find.Collection("drain").Database("bench").Deployment(deployment());
    if (!find.Execute(ctx).ok()) state.SkipWithError("find failed");
    auto cur = find.Result({});
    if (!cur.ok()) {
      state.SkipWithError("no cursor");
      break;
    }
    int64_t n = 0;
    while ((*cur)->Next(ctx)) n += walk((*cur)->Batch(), &bytes);
    if ((*cur)->Err() || n != kDocs) state.SkipWithError("incomplete drain");
    docs += n;
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CursorDrain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawClientDrain(benchmark::State& state) { kelvane::bench::rawDrain(state); }
BENCHMARK(BM_RawClientDrain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InsertBatches(benchmark::State& state) {
  std::vector<bsoncore::Document> views;
  for (const base::Buffer& d : insertDocs()) views.push_back(bsoncore::Document(bsoncore::ByteView(d)));
  base::Context ctx = base::Context::Background();
  timeInserts(state, [&]() -> int64_t {
    operation::Insert ins = operation::Insert::NewInsert(views);
    ins.Collection("ins").Database("bench").Deployment(deployment());
    if (!ins.Execute(ctx).ok()) return -1;
    return ins.Result().N;
  });
}
BENCHMARK(BM_InsertBatches)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawClientInsert(benchmark::State& state) { kelvane::bench::rawInsertAll(state); }
BENCHMARK(BM_RawClientInsert)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
