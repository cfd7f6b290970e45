// quarnsim throughput: inserts of 1,000-document batches (~200 B documents) over loopback with 1 and 8
// connections, a find drained through getMore, and, as the baseline of the same run, the same inserts run
// in-process (no socket). Prints documents/s and MB/s for each, then each loopback rate as a ratio of the
// baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/quarnsim_server.h"
#include "testing/quarnsim/quarnsim.h"
#include "testing/quarnsim/rawclient/raw_client.h"

namespace {

using base::Buffer;
using quarnsim::testing::Doc;
using quarnsim::testing::RawClient;
namespace bsoncore = quarn::bsoncore;
namespace wm = quarn::driver::wiremessage;

constexpr int kBatch = 1000;

// All benchmarks here talk to this one server, so their collections are kept apart by name and
// dropped after use.
quarnsim::Server& sim() { return kelvane::bench::BenchSim(); }

// One counter feeds every benchmark and thread, so no two generated documents share an _id, even
// when 8 connections insert into the same collection.
std::atomic<int64_t> nextId{0};

// One ~200-byte document.
base::Buffer makeDoc(int64_t id) {
  // The longest result is "user-" plus 20 characters and the terminator, 26 bytes in all. Id 42
  // gives "user-00000042".
  char name[32];
  std::snprintf(name, sizeof name, "user-%08lld", static_cast<long long>(id));
  // Apart from the fixed fields, everything follows from the id: 95 gives age 5, score 47.5 and
  // active false.
  return Doc()
      .Int64("_id", id)
      .String("name", name)
      .String("email", std::string(name) + "@example.invalid")
      .Int32("age", static_cast<int32_t>(id % 90))
      .Double("score", static_cast<double>(id) * 0.5)
      .Strings("tags", {"alpha", "beta", "gamma"})
      .Sub("address",
           Doc().String("city", "Springfield").String("zip", "12345").String("street", "Evergreen Terrace 742").Build())
      .Bool("active", (id & 1) == 0)
      .Build();
}

std::vector<base::Buffer> makeBatch() {
  std::vector<base::Buffer> docs;
  docs.reserve(kBatch);
  // Reserves a whole block of ids in one atomic step. If the counter stands at 3000, this batch
  // takes 3000 to 3999 and the next caller starts at 4000, whichever thread it is.
  int64_t first = nextId.fetch_add(kBatch);
  for (int i = 0; i < kBatch; ++i) docs.push_back(makeDoc(first + i));
  return docs;
}

size_t bytesOf(const std::vector<base::Buffer>& docs) {
  size_t n = 0;
  for (const base::Buffer& d : docs) n += d.size();
  return n;
}

// The reply is ignored, so this can also be called for a collection that may not exist yet.
void drop(const std::string& coll) { sim().RunCommand("bench", Doc().String("drop", coll).Build()); }

// An insert can answer ok: 1 and still list documents it refused, so writeErrors has to be absent
// as well. An ok that is missing or not a double counts as a failure.
void checkOk(benchmark::State& state, const bsoncore::Document& reply) {
  auto ok = reply.Lookup("ok").DoubleOK();
  if (!ok || *ok != 1.0 || reply.Lookup("writeErrors").ArrayOK()) state.SkipWithError("insert failed");
}

void BM_InsertInProcess(benchmark::State& state) {
  const std::string coll = "inproc";
  // Every batch is built before the clock starts.
  std::vector<std::vector<base::Buffer>> batches;
  // max_iterations is the fixed count from the registration, so 300 iterations prepare 300 batches
  // and batches[i++] stays within range.
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) batches.push_back(makeBatch());
  // The command holds no documents; they are passed beside it as a separate sequence, so the same
  // bytes serve every iteration.
  const base::Buffer cmd = Doc().String("insert", coll).Bool("ordered", false).Build();
  size_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<base::Buffer>& docs = batches[i++];
    // The views borrow from batches, so no document is copied here; batches must outlive the call.
    std::vector<base::ByteView> views(docs.begin(), docs.end());
    base::Buffer reply = sim().RunCommand("bench", cmd, {{"documents", views}});
    checkOk(state, bsoncore::Document(reply));
    bytes += bytesOf(docs);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  drop(coll);
}

void BM_InsertLoopback(benchmark::State& state) {
  // The thread count in the name keeps the two registered runs apart, as "loopback1" and
  // "loopback8". All threads of one run insert into the same collection.
  const std::string coll = "loopback" + std::to_string(state.threads());
  RawClient c(sim().port());
  std::vector<base::Buffer> messages;
  size_t bytes = 0;
  // Each thread encodes its complete messages in advance, so the loop times sending, the server's
  // work and reading the reply, but not encoding.
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
    std::vector<base::Buffer> docs = makeBatch();
    bytes += bytesOf(docs);
    messages.push_back(
        RawClient::Msg(wm::NextRequestID(),
                       quarnsim::testing::WithDb(Doc().String("insert", coll).Bool("ordered", false).Build(), "bench"),
                       0, {{"documents", docs}}));
  }
  size_t i = 0;
  for (auto _ : state) {
    // Each connection has one request under way at a time: the next message goes out only after
    // the reply to the last one was read.
    if (!c.Send(messages[i++])) {
      state.SkipWithError("send failed");
      break;
    }
    auto r = c.Read();
    if (!r) {
      state.SkipWithError("no reply");
      break;
    }
    checkOk(state, r->document());
  }
  // Each thread reports its own documents and the library adds them up: 8 threads of 60 iterations
  // make 480,000.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // One thread cleans up for all of them, since they share the collection.
  if (state.thread_index() == 0) drop(coll);
}

constexpr int kFindDocs = 100000;

void BM_FindDrainLoopback(benchmark::State& state) {
  const std::string coll = "drain";
  // Loads 100 batches of 1,000 documents in-process before the loop, so that only the reading is
  // timed.
  for (int i = 0; i < kFindDocs / kBatch; ++i) {
    std::vector<base::Buffer> docs = makeBatch();
    std::vector<base::ByteView> views(docs.begin(), docs.end());
    sim().RunCommand("bench", Doc().String("insert", coll).Build(), {{"documents", views}});
  }
  RawClient c(sim().port());
  int64_t docs = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Command("bench", Doc().String("find", coll).Int32("batchSize", 1000).Build());
    // r holds the find reply on the first pass and a getMore reply on later ones. The loop ends
    // when the cursor id is 0, when a reply has no cursor, or when a command gets no reply. With
    // 1,000 documents per batch, one drain takes about 100 replies.
    while (r) {
      auto cursor = r->document().Lookup("cursor").DocumentOK();
      if (!cursor) {
        state.SkipWithError("find failed");
        break;
      }
      auto batch = cursor->Lookup("firstBatch").ArrayOK();
      if (!batch) batch = cursor->Lookup("nextBatch").ArrayOK();
      if (batch) {
        auto values = batch->Values();
        if (values.ok()) docs += static_cast<int64_t>(values->size());
        // This is the size of the whole batch array, so it includes the array's own keys and
        // framing beside the documents.
        bytes += static_cast<int64_t>(batch->size());
      }
      int64_t id = cursor->Lookup("id").Int64();
      if (id == 0) break;
      r = c.Command("bench", Doc().Int64("getMore", id).String("collection", coll).Int32("batchSize", 1000).Build());
    }
  }
  state.SetItemsProcessed(docs);
  state.SetBytesProcessed(bytes);
  drop(coll);
}

// The floor an insert is measured against: one full walk of the same batches' bytes (every element
// checked), what any server must do with what it receives.
void BM_RawDecode(benchmark::State& state) {
  std::vector<std::vector<base::Buffer>> batches;
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) batches.push_back(makeBatch());
  size_t i = 0;
  for (auto _ : state) {
    for (const base::Buffer& d : batches[i]) {
      if (!bsoncore::Document(d).Validate().ok()) state.SkipWithError("invalid document");
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A transaction of one insert, committed: the round trips a transactional client makes, in-process.
void BM_TransactionCommit(benchmark::State& state) {
  // The session id is fixed, so each transaction needs a higher number than the one before. The
  // counter is static so that another run of this function goes on from the last number instead of
  // starting again.
  static std::atomic<int64_t> txn{0};
  const base::Buffer lsid = Doc().Binary("id", std::string(16, 'b')).Build();
  for (auto _ : state) {
    int64_t n = ++txn;
    base::Buffer doc = makeDoc(nextId.fetch_add(1));
    base::Buffer insert = Doc()
                              .String("insert", "txn")
                              .Docs("documents", {doc})
                              .Sub("lsid", lsid)
                              .Int64("txnNumber", n)
                              .Bool("autocommit", false)
                              .Bool("startTransaction", true)
                              .Build();
    base::Buffer inserted = sim().RunCommand("bench", insert);
    checkOk(state, bsoncore::Document(inserted));
    // The commit has to repeat the lsid and txnNumber of the insert, as these are what tie it to
    // the open transaction.
    base::Buffer commit =
        Doc().Int32("commitTransaction", 1).Sub("lsid", lsid).Int64("txnNumber", n).Bool("autocommit", false).Build();
    base::Buffer committed = sim().RunCommand("admin", commit);
    checkOk(state, bsoncore::Document(committed));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) drop("txn");
}

// The start of a transaction (its first statement, then an abort) over a collection of state.range(0)
// documents: a snapshot shares the data, so the size of the data should not show.
void BM_TransactionStartOverData(benchmark::State& state) {
  const std::string coll = "preloaded";
  // Both registered sizes use the same collection name, so anything left under it is removed
  // before loading.
  drop(coll);
  // Rounds up to whole batches: an argument of 0 loads nothing, and 300,000 loads 300 batches.
  for (int64_t n = 0; n < state.range(0); n += kBatch) {
    std::vector<base::Buffer> docs = makeBatch();
    std::vector<base::ByteView> views(docs.begin(), docs.end());
    sim().RunCommand("bench", Doc().String("insert", coll).Build(), {{"documents", views}});
  }
  static std::atomic<int64_t> txn{0};
  const base::Buffer lsid = Doc().Binary("id", std::string(16, 's')).Build();
  for (auto _ : state) {
    int64_t n = ++txn;
    // Generated ids start at 0, so the filter on -1 matches no document and the reply stays empty
    // at either size.
    base::Buffer find = Doc()
                            .String("find", coll)
                            .Sub("filter", Doc().Int64("_id", -1).Build())
                            .Sub("lsid", lsid)
                            .Int64("txnNumber", n)
                            .Bool("autocommit", false)
                            .Bool("startTransaction", true)
                            .Build();
    base::Buffer found = sim().RunCommand("bench", find);
    auto ok = bsoncore::Document(found).Lookup("ok").DoubleOK();
    if (!ok || *ok != 1.0) state.SkipWithError("find failed");
    base::Buffer abort =
        Doc().Int32("abortTransaction", 1).Sub("lsid", lsid).Int64("txnNumber", n).Bool("autocommit", false).Build();
    // Ends the transaction, so the next pass can start a new one in the same session.
    sim().RunCommand("admin", abort);
  }
  state.SetItemsProcessed(state.iterations());
  drop(coll);
}

// Change events read through a cluster-wide stream while 8 loopback connections insert 1,000-document
// batches: events/s until the stream has delivered every inserted document.
void BM_ChangeEventsWhileInserting(benchmark::State& state) {
  constexpr int kWriters = 8;
  constexpr int kBatchesEach = 20;
  int64_t events = 0;
  for (auto _ : state) {
    // Opening the stream and encoding 160 insert messages is setup and stays out of the measured
    // time.
    state.PauseTiming();
    RawClient reader(sim().port());
    // The stream is opened before any writer starts, so it covers all the inserts. A batchSize of
    // 0 asks for the cursor alone, which is why the loop below reads only nextBatch.
    auto open = reader.Command(
        "admin",
        Doc()
            .Int32("aggregate", 1)
            .Docs("pipeline", {Doc().Sub("$changeStream", Doc().Bool("allChangesForCluster", true).Build()).Build()})
            .Sub("cursor", Doc().Int32("batchSize", 0).Build())
            .Build());
    if (!open) {
      state.SkipWithError("no stream");
      return;
    }
    int64_t cursor = open->document().Lookup("cursor").Document().Lookup("id").Int64();
    // One list per writer, filled before the threads start and only read by them, so they need no
    // lock.
    std::vector<std::vector<Buffer>> messages(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      for (int b = 0; b < kBatchesEach; ++b) {
        messages[static_cast<size_t>(w)].push_back(RawClient::Msg(
            wm::NextRequestID(),
            quarnsim::testing::WithDb(Doc().String("insert", "events" + std::to_string(w)).Build(), "bench"), 0,
            {{"documents", makeBatch()}}));
      }
    }
    state.ResumeTiming();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        RawClient c(sim().port());
        for (const Buffer& m : messages[static_cast<size_t>(w)]) {
          if (!c.Send(m) || !c.Read()) return;
        }
      });
    }
    int64_t seen = 0;
    // 8 writers times 20 batches times 1,000 documents make 160,000 inserts to wait for.
    const int64_t want = int64_t{kWriters} * kBatchesEach * kBatch;
    while (seen < want) {
      // A cluster-wide stream belongs to no single collection, so its getMore names
      // "$cmd.aggregate" instead.
      auto r = reader.Command(
          "admin",
          Doc().Int64("getMore", cursor).String("collection", "$cmd.aggregate").Int64("maxTimeMS", 1000).Build());
      if (!r) break;
      auto batch = r->document().Lookup("cursor").Document().Lookup("nextBatch").Array().Values();
      if (!batch.ok()) break;
      for (const auto& ev : *batch) {
        // The stream reports changes of other kinds too, such as the drops at the end of the
        // previous iteration, so only inserts are counted.
        if (ev.Document().Lookup("operationType").StringValue() == "insert") ++seen;
      }
    }
    // The writers use messages by reference, so they must be joined before it goes out of scope
    // and before their collections are dropped.
    for (std::thread& t : writers) t.join();
    state.PauseTiming();
    for (int w = 0; w < kWriters; ++w) drop("events" + std::to_string(w));
    // The timer must be running again when the iteration ends, because the loop stops it itself
    // after the last pass.
    state.ResumeTiming();
    events += seen;
  }
  state.SetItemsProcessed(events);
}

// Benchmarks run in the order they are registered. The server does much of the work on its own
// threads, so the rates use wall-clock time and not the CPU time of the benchmark thread. Counts
// are fixed because several benchmarks prepare input for every iteration in advance.
BENCHMARK(BM_ChangeEventsWhileInserting)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawDecode)->Iterations(300)->UseRealTime();
BENCHMARK(BM_TransactionCommit)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TransactionStartOverData)->Arg(0)->Arg(300000)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_InsertInProcess)->Iterations(300)->UseRealTime();
BENCHMARK(BM_InsertLoopback)->Iterations(300)->Threads(1)->UseRealTime();
BENCHMARK(BM_InsertLoopback)->Iterations(60)->Threads(8)->UseRealTime();
BENCHMARK(BM_FindDrainLoopback)->Iterations(5)->UseRealTime();

// Keeps each run's documents/s so that the loopback rates can be printed against the in-process baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      // items_per_second exists only for runs that called SetItemsProcessed. The key is the full
      // name with arguments and thread count, so variants of one benchmark stay separate.
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double base = 0;
    for (const auto& [name, rate] : rates_) {
      // The reported name has suffixes for the iteration count and real time, so only its
      // beginning is compared.
      if (name.rfind("BM_InsertInProcess", 0) == 0) base = rate;
    }
    // If a filter left out the in-process benchmark, there is no baseline; stopping here avoids
    // dividing by zero.
    if (base <= 0) return;
    // Transactions count commits, not documents: their rate is printed, not compared.
    std::printf("\nratio to the in-process insert rate (%.0f docs/s):\n", base);
    // With a baseline of 500,000 docs/s, a loopback rate of 250,000 prints as 0.500, and the
    // baseline itself as 1.000.
    for (const auto& [name, rate] : rates_) std::printf("  %-50s %6.3f\n", name.c_str(), rate / base);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The server is shared by all benchmarks, so it is stopped only after the last one has run and
  // the ratios are printed.
  sim().Stop();
  return 0;
}
