// Change events per second while 8 connections insert into one collection of an in-process quarnsim replica
// set on loopback, read two ways in the same run:
// - through the client API: Collection::Watch and ChangeStream::Next, one event at a time;
// - by quarnsim itself: the same $changeStream aggregate and getMores run in process (no socket, no driver),
//   the rate the server can hand events out at.
// Each iteration inserts into a fresh collection and times from the first insert until the reader has every
// event; events_per_s of the two is the comparison.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/quarn/change_stream.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "testing/quarnsim/quarnsim.h"

namespace {

using namespace quarn;
using bson::primitive::D;

constexpr int kWriters = 8;
constexpr int kBatches = 100;   // per writer
constexpr int kBatchDocs = 50;  // documents per InsertMany
// 8 writers times 100 batches times 50 documents make 40,000 events, which the reader must see in
// each iteration.
constexpr int64_t kEvents = int64_t(kWriters) * kBatches * kBatchDocs;

// The set starts on the first call and is then shared by both benchmarks and all client
// connections. A failed start aborts the process, as nothing could be measured without it.
quarnsim::ReplicaSetServer& sim() {
  static std::unique_ptr<quarnsim::ReplicaSetServer> rs = [] {
    quarnsim::StartOptions o;
    o.server.recordCapacity = 0;
    auto r = quarnsim::ReplicaSetServer::Start(std::move(o), 1);
    if (!r.ok()) {
      std::fprintf(stderr, "quarnsim did not start: %s\n", r.error().Message().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return *rs;
}

// Each call makes a separate client. The API benchmark uses one for its reader, so the change
// stream does not compete with the inserts for the writers' pool.
std::shared_ptr<Client> newClient() {
  auto opts = options::Client();
  opts->ApplyURI("quarndb://" + sim().addresses()[0] + "/?replicaSet=rs0");
  auto c = Connect(base::Context::Background(), {opts});
  if (!c.ok()) std::abort();
  return *c;
}

// Declared early because writers() uses it for the warm-up round, while its body follows further
// down.
std::vector<std::thread> startWriters(const std::string& coll, std::atomic<bool>& failed);

// The writer threads call this and not writers(). During warm-up, writers() is still initializing
// its static and waits to join those threads, so a thread that called writers() would wait for
// that same static and neither could go on.
std::shared_ptr<Client> writerClient() {
  static std::shared_ptr<Client> c = newClient();
  return c;
}

// The 8 inserting connections: each writer thread runs its InsertMany calls on a connection of the pool, which
// a first untimed round opens.
std::shared_ptr<Client> writers() {
  // The static initializer runs one full round of 40,000 inserts into "warmup", once per process.
  // Both benchmarks call writers() before they take their start time, so this cost falls outside
  // the measurement.
  static bool warm = [] {
    std::atomic<bool> failed{false};
    for (auto& t : startWriters("warmup", failed)) t.join();
    return !failed;
  }();
  if (!warm) std::abort();
  return writerClient();
}

// The names run ev0, ev1 and so on across both benchmarks, so no stream sees inserts meant for
// another iteration.
std::string freshCollection() {
  static std::atomic<int> n{0};
  return "ev" + std::to_string(n++);
}

std::vector<std::thread> startWriters(const std::string& coll, std::atomic<bool>& failed) {
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    // w and coll are copied because the thread can outlive both the loop variable and the caller's
    // string. failed is held by reference, so the caller must join the threads before the flag
    // goes out of scope.
    ts.emplace_back([w, coll, &failed] {
      Collection c = writerClient()->Database("bench").Collection(coll);
      std::vector<D> docs(kBatchDocs);
      for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kBatchDocs; ++i) {
          // w, b and i together tell every document of a round apart; pad adds 100 bytes to each.
          docs[i] = D{{"w", int32_t(w)}, {"b", int32_t(b)}, {"i", int32_t(i)}, {"pad", std::string(100, 'x')}};
        }
        std::vector<Encodable> enc(docs.begin(), docs.end());
        if (c.InsertMany(base::Context::Background(), enc).Err) failed = true;
      }
    });
  }
  return ts;
}

void BM_ChangeEventsThroughTheAPI(benchmark::State& state) {
  std::shared_ptr<Client> reader = newClient();
  const base::Context ctx = base::Context::Background();
  int64_t events = 0;
  for (auto _ : state) {
    const std::string coll = freshCollection();
    (void)writers()->Database("bench").CreateCollection(ctx, coll);
    options::ChangeStreamOptions o;
    // This matches the maxTimeMS of 5 in the in-process benchmark, so both readers ask for the
    // same wait when no events are ready.
    o.SetMaxAwaitTime(std::chrono::milliseconds(5));
    // The stream has to be open before the writers start, or the first inserts could come before
    // its starting point and never be counted.
    auto cs = reader->Database("bench").Collection(coll).Watch(ctx, bson::A{}, {o});
    if (!cs.ok()) {
      state.SkipWithError("watch failed");
      break;
    }
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts = startWriters(coll, failed);
    int64_t n = 0;
    while (n < kEvents && (*cs)->Next(ctx)) {
      // Only events that carry a documentKey count towards kEvents. The lookup also makes the
      // reader touch each event rather than just step over it.
      if ((*cs)->Current.LookupErr("documentKey").ok()) ++n;
    }
    // The clock stops once the reader is done, so joining the writers is not timed.
    const auto end = std::chrono::steady_clock::now();
    for (auto& t : ts) t.join();
    if (failed || n != kEvents) state.SkipWithError("events missing");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    events += n;
    (void)(*cs)->Close(ctx);
  }
  // kIsRate divides the total by the summed manual time. For example, 10 iterations of 0.5 s give
  // 400,000 events over 5 s, or 80,000 per second.
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  (void)reader->Disconnect(ctx);
}
BENCHMARK(BM_ChangeEventsThroughTheAPI)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// One in-process command on the primary; the reply's cursor id and how many events its batch holds.
struct inProcessBatch {
  // An id of zero means the reply left no cursor open to read from.
  int64_t id = 0;
  int64_t events = 0;
  bool ok = false;
};

// A reply without cursor.id, such as an error reply, returns with ok still false. The document is
// read through a view of reply, so reply must stay alive until the counts have been taken.
inProcessBatch runCursorCommand(const bsoncore::Buffer& cmd) {
  quarnsim::Server& p = sim().member(sim().primaryIndex());
  base::Buffer reply = p.RunCommand("bench", base::ByteView(cmd.data(), cmd.size()));
  bsoncore::Document d(base::ByteView(reply.data(), reply.size()));
  inProcessBatch out;
  base::Result<bsoncore::Value> id = d.LookupErr("cursor", "id");
  if (!id.ok()) return out;
  if (auto v = id->Int64OK()) out.id = *v;
  // The aggregate answers with firstBatch and a getMore with nextBatch. The absent key is skipped,
  // and an empty batch still counts as a successful call with 0 events.
  for (const char* key : {"firstBatch", "nextBatch"}) {
    if (base::Result<bsoncore::Value> b = d.LookupErr("cursor", key); b.ok()) {
      if (auto arr = b->ArrayOK()) {
        base::Result<std::vector<bsoncore::Value>> vals = arr->Values();
        if (vals.ok()) out.events = static_cast<int64_t>(vals->size());
      }
    }
  }
  out.ok = true;
  return out;
}

void BM_ChangeEventsQuarnsimInProcess(benchmark::State& state) {
  int64_t events = 0;
  for (auto _ : state) {
    const std::string coll = freshCollection();
    (void)writers()->Database("bench").CreateCollection(base::Context::Background(), coll);
    bsoncore::Buffer agg;
    {
      // Builds {aggregate: coll, pipeline: [{$changeStream: {}}], cursor: {}}. Each start call
      // returns the index its matching end call needs to fill in the length, so the levels must be
      // closed from the inside out. The key "0" is the array position, as BSON stores arrays as
      // documents with index keys.
      int32_t s = bsoncore::AppendDocumentStart(agg);
      bsoncore::AppendStringElement(agg, "aggregate", coll);
      int32_t arr = bsoncore::AppendArrayElementStart(agg, "pipeline");
      int32_t st = bsoncore::AppendDocumentElementStart(agg, "0");
      int32_t cs = bsoncore::AppendDocumentElementStart(agg, "$changeStream");
      (void)bsoncore::AppendDocumentEnd(agg, cs);
      (void)bsoncore::AppendDocumentEnd(agg, st);
      (void)bsoncore::AppendArrayEnd(agg, arr);
      int32_t cur = bsoncore::AppendDocumentElementStart(agg, "cursor");
      (void)bsoncore::AppendDocumentEnd(agg, cur);
      (void)bsoncore::AppendDocumentEnd(agg, s);
    }
    inProcessBatch first = runCursorCommand(agg);
    if (!first.ok || first.id == 0) {
      state.SkipWithError("aggregate failed");
      break;
    }
    // The cursor id stays the same for the life of the stream, so one getMore is encoded before
    // the clock starts and sent again on each pass.
    bsoncore::Buffer getMore;
    {
      int32_t s = bsoncore::AppendDocumentStart(getMore);
      bsoncore::AppendInt64Element(getMore, "getMore", first.id);
      bsoncore::AppendStringElement(getMore, "collection", coll);
      bsoncore::AppendInt64Element(getMore, "maxTimeMS", 5);
      (void)bsoncore::AppendDocumentEnd(getMore, s);
    }
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts = startWriters(coll, failed);
    // Events already handed out with the aggregate reply count too, as the cursor will not return
    // them again.
    int64_t n = first.events;
    while (n < kEvents) {
      inProcessBatch b = runCursorCommand(getMore);
      if (!b.ok) break;
      n += b.events;
    }
    const auto end = std::chrono::steady_clock::now();
    for (auto& t : ts) t.join();
    // Batches are added whole and without looking at the event type, so n can end above kEvents as
    // well as below it; both are reported as errors.
    if (failed || n != kEvents) state.SkipWithError("events missing");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    events += n;
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChangeEventsQuarnsimInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
