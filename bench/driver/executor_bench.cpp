// A ping through the operation executor (command assembly, framing, a checked-out connection handle, reply
// decoding and classification) against a raw-socket ping-pong that builds the same message and validates
// the same reply, both against one in-process quarnsim over loopback in the same run. Also counts heap
// allocations per ping; the server runs in this process, so the raw ping-pong's count is the server's share
// and the difference is the driver's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "../common/one_connection_server.h"
#include "../common/quarnsim_server.h"
#include "base/net/net.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/internal/csot/csot.h"
#include "testing/quarnsim/quarnsim.h"

namespace {
std::atomic<int64_t> gAllocations{0};
}  // namespace

// Out of line: inlined into a caller, the malloc and free inside would meet a plain new or delete there, and
// the optimiser would take the pair for a mismatched allocation.
[[gnu::noinline]] void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace quarn;
using namespace quarn::driver;
namespace wm = quarn::driver::wiremessage;

quarnsim::Server& sim() { return kelvane::bench::BenchSim(); }

using kelvane::bench::OneConnectionServer;

Operation PingOperation() {
  auto conn = topology::connection::newConnection(sim().address(),
                                                  {topology::WithHandshaker(std::make_shared<operation::Hello>())});
  if (!conn->connect(base::Context::Background()).ok()) std::abort();
  Operation op;
  op.Database = "admin";
  op.Deployment = std::make_shared<SingleServerDeployment>(std::make_shared<OneConnectionServer>(conn));
  op.Selector = description::WriteSelector();
  op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendInt32Element(dst, "ping", 1);
    return nullptr;
  };
  return op;
}

void BM_ExecutorPing(benchmark::State& state) {
  Operation op = PingOperation();
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    if (!op.Execute(ctx).ok()) state.SkipWithError("ping failed");
  }
  int64_t before = gAllocations.load();
  constexpr int kCounted = 100;
  for (int i = 0; i < kCounted; ++i) (void)op.Execute(ctx);
  state.counters["allocs_per_ping"] = static_cast<double>(gAllocations.load() - before) / kCounted;
}
BENCHMARK(BM_ExecutorPing)->UseRealTime();

// The baseline: the same ping message built with the same appenders, written and read on a raw socket, the
// reply's document validated.
void BM_RawSocketPing(benchmark::State& state) {
  std::string addr = sim().address();
  uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  base::Context ctx = base::Context::Background();
  auto conn = base::net::DefaultDialer().DialConn(ctx, "127.0.0.1", port);
  if (!conn.ok()) {
    state.SkipWithError("dial failed");
    return;
  }
  base::Buffer msg, reply;
  int32_t id = 1;
  int64_t allocsAtStart = 0;
  int64_t iterations = 0;
  for (auto _ : state) {
    if (iterations++ == 0) allocsAtStart = gAllocations.load();
    msg.clear();
    size_t pos = wm::AppendHeaderStart(msg, id++, 0, wm::OpCode::OpMsg);
    wm::AppendMsgFlags(msg, 0);
    wm::AppendMsgSectionType(msg, wm::SectionType::SingleDocument);
    int32_t idx = bsoncore::AppendDocumentStart(msg);
    bsoncore::AppendInt32Element(msg, "ping", 1);
    bsoncore::AppendStringElement(msg, "$db", "admin");
    (void)bsoncore::AppendDocumentEnd(msg, idx);
    wm::UpdateLength(msg, pos);
    if ((*conn)->Write(ctx, msg).err) state.SkipWithError("write failed");
    uint8_t head[4];
    if (base::net::ReadFull(ctx, **conn, head).err) state.SkipWithError("read failed");
    int32_t len = base::LoadLE<int32_t>(head);
    reply.resize(static_cast<size_t>(len));
    std::memcpy(reply.data(), head, 4);
    if (base::net::ReadFull(ctx, **conn, std::span<uint8_t>(reply.data() + 4, reply.size() - 4)).err) {
      state.SkipWithError("read failed");
    }
    auto parsed = wm::ParseOpMsg(base::ByteView(reply).subspan(16));
    if (!parsed.ok() || !bsoncore::Document(parsed->body).Validate().ok()) state.SkipWithError("bad reply");
  }
  // What the server in this process allocates per ping (the raw client itself reuses its buffers).
  if (iterations > 1) {
    state.counters["allocs_per_ping"] = static_cast<double>(gAllocations.load() - allocsAtStart) / (iterations - 1);
  }
}
BENCHMARK(BM_RawSocketPing)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
