// Change events through a replay pipeline's dispatcher and N processors whose applier does nothing, beside a
// raw baseline in the same run:
// - BM_RawQueue: the same events moved through one queue of the same kind from a producer to one consumer that
//   drops them: what handing events between two threads costs at all;
// - BM_DispatchPipeline/N: the reader's side (the event's one decode, the memory limiter, the queue), the
//   dispatcher (operation type,
//   capped lookup, dispatch hash, CRUD statistics, counts, checkpoint bookkeeping) and N processors batching
//   and "applying" the events and giving their bytes back; the final checkpoint included.
// Events are inserts of about 200-byte documents into 8 collections, keys spread over 100 000 documents; the
// counters give events per second and heap allocations per event.
#include <benchmark/benchmark.h>

// The counting allocator below frees what it allocated with malloc; the compiler cannot see the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/thread.h"
#include "kelvane/log/logger/writers.h"
#include "kelvane/replay/pipeline/dispatcher.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace kelvane;  // NOLINT: a benchmark's own file
namespace bsoncore = quarn::bsoncore;

constexpr int kEvents = 400'000;

class noopApplier final : public replay::pipeline::ChangeEventApplier {
 public:
  labelederror::LabeledError ApplyEvent(const opcontext::C&, const replay::pipeline::ApplyEvent&) override { return nullptr; }
  labelederror::LabeledError ApplyEventsBatch(const opcontext::C&, const std::vector<replay::pipeline::ApplyEvent>& b) override {
    benchmark::DoNotOptimize(b.data());
    return nullptr;
  }
  std::string String() const override { return "Change Event Applier (bench)"; }
};

class noopStats final : public replay::pipeline::ProgressStats {
 public:
  void AddTotalEventsApplied(uint32_t n) override { applied.fetch_add(n, std::memory_order_relaxed); }
  void IncrementTotalEventsApplied() override { applied.fetch_add(1, std::memory_order_relaxed); }
  void SetLastAppliedCrudTs(const std::optional<quarn::bson::primitive::Timestamp>&) override {}
  void SetLastAppliedDDLTs(const opcontext::C&, const std::optional<quarn::bson::primitive::Timestamp>&) override {}
  std::atomic<uint64_t> applied{0};
};

// An event in a stream batch, with its collection's UUID.
struct streamEvent {
  quarn::bson::Raw Event;
  std::optional<quarnlib::uuid::UUID> CollectionUUID;
};

// Insert events as a change stream delivers them: several events sharing one batch buffer.
std::vector<streamEvent>& events() {
  static std::vector<streamEvent> evs = [] {
    std::vector<streamEvent> out;
    const std::string filler(160, 'x');
    std::vector<quarnlib::uuid::UUID> colls(8);
    for (size_t c = 0; c < colls.size(); ++c) colls[c].bytes.fill(static_cast<uint8_t>(c + 1));
    uint64_t rng = 88172645463325252ull;
    auto storage = std::make_shared<std::vector<uint8_t>>();
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<size_t> collOf;
    auto flush = [&] {
      for (size_t i = 0; i < spans.size(); ++i) {
        out.push_back(streamEvent{
            quarn::bson::Raw(storage, quarn::bson::ByteView(storage->data() + spans[i].first, spans[i].second)),
            colls[collOf[i]]});
      }
      storage = std::make_shared<std::vector<uint8_t>>();
      spans.clear();
      collOf.clear();
    };
    for (int n = 0; n < kEvents; ++n) {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      const int64_t doc = static_cast<int64_t>(rng % 100000);
      const size_t coll = static_cast<size_t>(rng >> 40) % colls.size();
      bsoncore::Buffer& b = *storage;
      const size_t start = b.size();
      int32_t at = bsoncore::AppendDocumentStart(b);
      int32_t id = bsoncore::AppendDocumentElementStart(b, "_id");
      bsoncore::AppendStringElement(b, "_data", fmt::format("82{:016x}", n));
      bsoncore::CloseDocument(b, id);
      bsoncore::AppendStringElement(b, "operationType", "insert");
      bsoncore::AppendTimestampElement(b, "clusterTime", 1700000000, static_cast<uint32_t>(n));
      int32_t ns = bsoncore::AppendDocumentElementStart(b, "ns");
      bsoncore::AppendStringElement(b, "db", "bench");
      bsoncore::AppendStringElement(b, "coll", fmt::format("c{}", coll));
      bsoncore::CloseDocument(b, ns);
      bsoncore::AppendBinaryElement(b, "collectionUUID", 4, colls[coll].bytes);
      int32_t key = bsoncore::AppendDocumentElementStart(b, "documentKey");
      bsoncore::AppendInt64Element(b, "_id", doc);
      bsoncore::CloseDocument(b, key);
      bsoncore::AppendInt64Element(b, "_klh", static_cast<int64_t>(doc * 2654435761u));
      int32_t full = bsoncore::AppendDocumentElementStart(b, "fullDocument");
      bsoncore::AppendInt64Element(b, "_id", doc);
      bsoncore::AppendInt64Element(b, "n", n);
      bsoncore::AppendStringElement(b, "s", filler);
      bsoncore::CloseDocument(b, full);
      bsoncore::CloseDocument(b, at);
      spans.emplace_back(start, b.size() - start);
      collOf.push_back(coll);
      // Batches of about 16 MiB, as a getMore reply brings them.
      if (b.size() > (16u << 20)) flush();
    }
    flush();
    return out;
  }();
  return evs;
}

opcontext::C benchContext() {
  static auto log = logger::NewLogger(std::make_shared<logger::MemoryWriter>(), logger::Level::kInfo);
  return opcontext::New(base::Context::Background(), nullptr, log, std::make_shared<flagvalues::HiddenFlagValues>(),
                        "kelvane_reserved_for_internal_use", "");
}

void BM_RawQueue(benchmark::State& state) {
  auto& evs = events();
  for (auto _ : state) {
    auto ch = std::make_shared<replay::pipeline::ReaderChan>(1'000'000);
    base::Thread consumer("bench-consume", [&] {
      for (;;) {
        auto r = ch->Recv(base::Context::Background());
        if (!r.ok()) return;
        benchmark::DoNotOptimize(&*r);
      }
    });
    for (const auto& e : evs) {
      replay::pipeline::DispatchEvent msg;  // the bytes alone, not decoded: the queue's cost only
      msg.Event = e.Event;
      msg.CollectionUUID = e.CollectionUUID;
      (void)ch->Send(base::Context::Background(), std::move(msg));
    }
    ch->Close();
    consumer.Join();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(evs.size()));
}
BENCHMARK(BM_RawQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatchPipeline(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto& evs = events();
  opcontext::C ctx = benchContext();
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto stats = std::make_shared<noopStats>();
    auto limiter = std::make_shared<replay::pipeline::CEAMemoryLimiter>(replay::pipeline::CEAMemoryLimiter::LimitForGB(4));
    auto barriers = std::make_shared<replay::pipeline::BarrierMap>();
    auto metadata = std::make_shared<state::metadata_gate::SyncedMetadata>();
    metadata->ReplaceResumedata(std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("coordinator")));
    metadata->ReplaceGlobalState(std::make_shared<state::globalstate::GlobalState>());
    replay::pipeline::DispatcherConfig cfg;
    cfg.bufferedPayloadCh = std::make_shared<replay::pipeline::ReaderChan>(1'000'000);
    for (size_t i = 0; i < n; ++i) cfg.processorChs.push_back(std::make_shared<replay::pipeline::ProcessorChan>(8'000'000 / n));
    cfg.hashFunc = std::make_shared<replay::event::HashFunc>();
    cfg.checkpointBoundaryBarriers = barriers;
    cfg.uuidMap = std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(1)));
    cfg.syncedMetadata = metadata;
    cfg.stats = stats;
    cfg.crudStatsGuard = std::make_shared<replay::stats::CRUDStatsGuard>(static_cast<int>(n));
    replay::pipeline::ChangeStreamDispatcher dispatcher(cfg);
    std::vector<std::unique_ptr<replay::pipeline::ChangeEventProcessor>> procs;
    for (size_t i = 0; i < n; ++i) {
      procs.push_back(std::make_unique<replay::pipeline::ChangeEventProcessor>(stats, cfg.processorChs[i], static_cast<int>(i),
                                                                  std::make_shared<noopApplier>(), barriers, limiter,
                                                                  replay::pipeline::kMaxCrudEventBufferSize, std::chrono::milliseconds(100)));
    }
    // The reader's copy of each event out of the stream's batch and its decoding are timed.
    const std::vector<streamEvent>& batch = evs;
    const uint64_t before = gAllocations.load();
    state.ResumeTiming();

    std::vector<base::Thread> threads;
    for (size_t i = 0; i < n; ++i) threads.emplace_back("bench-proc", [&, i] { (void)procs[i]->Run(ctx); });
    labelederror::LabeledError result;
    threads.emplace_back("bench-disp", [&] { result = dispatcher.Run(ctx); });
    for (const auto& e : batch) {
      replay::pipeline::DispatchEvent msg(e.Event.bytes(), e.CollectionUUID);
      (void)limiter->IncrementCounter(ctx, static_cast<int64_t>(msg.Event.size()));
      (void)cfg.bufferedPayloadCh->Send(ctx.Context(), std::move(msg));
    }
    cfg.bufferedPayloadCh->Close();
    for (auto& t : threads) t.Join();

    state.PauseTiming();
    allocs += gAllocations.load() - before;
    if (result || stats->applied.load() != evs.size()) state.SkipWithError("the pipeline did not apply every event");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(evs.size()));
  state.counters["allocs_per_event"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * static_cast<int64_t>(evs.size()));
}
BENCHMARK(BM_DispatchPipeline)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
