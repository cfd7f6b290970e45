// The dispatcher with real processors: each document's events reach one processor in stream order, capped
// collections go by collection, exclusive events run alone between checkpoints, a checkpoint never records an
// event that is not yet applied, resume-info updates and reader requests, and renames across the filter.
#include "kelvane/replay/pipeline/dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/fake_clock.h"
#include "base/thread.h"
#include "kelvane/replay/event/errors.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

using pipeline::DispatchEvent;
using pipeline::ReaderToDispatcher;

quarnlib::uuid::UUID collUUID(uint8_t b) {
  quarnlib::uuid::UUID u;
  u.bytes.fill(b);
  u.bytes[0] = 0x10;
  return u;
}

std::string uuidJSON(const quarnlib::uuid::UUID& u) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : u.bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return fmt::format(R"({{"$uuid": "{}-{}-{}-{}-{}"}})", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// An event numbered n (its resume token, its time and the field "n" all follow n).
DispatchEvent crudEvent(std::string_view op, int n, uint8_t coll, int doc) {
  const quarnlib::uuid::UUID u = collUUID(coll);
  return DispatchEvent{
      Ev(fmt::format(R"({{"_id": {{"_data": "{0:08d}"}}, "operationType": "{1}", "clusterTime": {{"$timestamp": {{"t": 100, "i": {0}}}}},
                         "ns": {{"db": "d", "coll": "c{2}"}}, "collectionUUID": {3}, "documentKey": {{"_id": {4}}},
                         "_klh": {{"$numberLong": "{5}"}}, "n": {0}}})",
                     n, op, coll, uuidJSON(u), doc, int64_t{doc} * 2654435761 + coll)),
      u};
}

DispatchEvent ddlEvent(std::string_view op, int n, std::string_view extra = "") {
  return DispatchEvent{Ev(fmt::format(R"({{"_id": {{"_data": "{0:08d}"}}, "operationType": "{1}",
                                          "clusterTime": {{"$timestamp": {{"t": 100, "i": {0}}}}},
                                          "ns": {{"db": "d", "coll": "x"}}, "n": {0}{2}}})",
                                      n, op, extra)),
                       std::nullopt};
}

// One CRUD pipeline: a dispatcher and N processors, each on a thread of its own.
class Pipeline {
 public:
  Pipeline(access::testing::LoggedCtx& lc, size_t n, bool ddl = false) : lc_(lc) {
    metadata->ReplaceResumedata(std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("coordinator")));
    metadata->ReplaceGlobalState(std::make_shared<state::globalstate::GlobalState>());
    for (size_t i = 0; i < n; ++i) {
      appliers.push_back(std::make_shared<RecordingApplier>(fmt::format("Change Event Applier {} (CRUD)", i), order));
      chans.push_back(std::make_shared<pipeline::ProcessorChan>(1000));
    }
    cfg.checkpointIntervalSec = 3600;
    cfg.bufferedPayloadCh = reader;
    cfg.processorChs = chans;
    cfg.hashFunc = std::make_shared<event::HashFunc>();
    cfg.checkpointBoundaryBarriers = barriers;
    cfg.uuidMap = uuidMap;
    cfg.syncedMetadata = metadata;
    cfg.stats = stats;
    cfg.forDDLEvents = ddl;
    cfg.crudStatsGuard = std::make_shared<stats::CRUDStatsGuard>(static_cast<int>(n));
  }
  ~Pipeline() {
    reader->Close();
    Wait();
  }

  // Without processors the test takes the processors' queues itself.
  void Start(bool withProcessors = true) {
    dispatcher = std::make_unique<pipeline::ChangeStreamDispatcher>(cfg);
    opcontext::C ctx = lc_.Make();
    for (size_t i = 0; withProcessors && i < chans.size(); ++i) {
      procs.push_back(std::make_unique<pipeline::ChangeEventProcessor>(stats, chans[i], static_cast<int>(i), appliers[i], barriers,
                                                                  limiter, pipeline::kMaxCrudEventBufferSize,
                                                                  std::chrono::hours(1)));
      // The processor itself, not procs[i]: the vector moves its elements while it grows.
      pipeline::ChangeEventProcessor* proc = procs.back().get();
      threads.emplace_back("test-proc", [proc, ctx] { (void)proc->Run(ctx); });
    }
    threads.emplace_back("test-disp", [this, ctx] { result = dispatcher->Run(ctx); });
  }
  void Send(ReaderToDispatcher msg) {
    if (auto* ev = std::get_if<DispatchEvent>(&msg)) {
      ASSERT_FALSE(limiter->IncrementCounter(lc_.Make(), static_cast<int64_t>(ev->Event.size())));
    }
    ASSERT_TRUE(reader->Send(base::Context::Background(), std::move(msg)).ok());
  }
  labelederror::LabeledError CloseAndWait() {
    reader->Close();
    Wait();
    return result;
  }
  void Wait() {
    for (auto& t : threads) t.Join();
    threads.clear();
  }
  state::resumedata::ResumeData Resume() const {
    state::resumedata::ResumeData out;
    metadata->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) { out = *rd; });
    return out;
  }
  // The "n" of the token last persisted in the CRUD resume info; -1 without one.
  int PersistedN() const {
    auto rd = Resume();
    if (rd.CRUDResumeInfo.ChangeStreamResumeToken.empty()) return -1;
    return std::stoi(rd.CRUDResumeInfo.ChangeStreamResumeToken.Lookup("_data").StringValue());
  }

  access::testing::LoggedCtx& lc_;
  std::shared_ptr<state::metadata_gate::SyncedMetadata> metadata = std::make_shared<state::metadata_gate::SyncedMetadata>();
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap =
      std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(1)));
  std::shared_ptr<pipeline::ReaderChan> reader = std::make_shared<pipeline::ReaderChan>(100000);
  std::shared_ptr<pipeline::BarrierMap> barriers = std::make_shared<pipeline::BarrierMap>();
  std::shared_ptr<CountingStats> stats = std::make_shared<CountingStats>();
  std::shared_ptr<pipeline::CEAMemoryLimiter> limiter = std::make_shared<pipeline::CEAMemoryLimiter>(int64_t{1} << 30);
  std::shared_ptr<OrderLog> order = std::make_shared<OrderLog>();
  std::vector<std::shared_ptr<RecordingApplier>> appliers;
  std::vector<std::shared_ptr<pipeline::ProcessorChan>> chans;
  pipeline::DispatcherConfig cfg;
  std::unique_ptr<pipeline::ChangeStreamDispatcher> dispatcher;
  std::vector<std::unique_ptr<pipeline::ChangeEventProcessor>> procs;
  std::vector<base::Thread> threads;
  labelederror::LabeledError result;
};

TEST(Dispatcher, EachDocumentsEventsReachOneProcessorInStreamOrder) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    access::testing::LoggedCtx lc;
    Pipeline p(lc, 4);
    p.Start();
    // 3 collections × 40 documents; each document gets its events in a random interleaving with the others.
    std::mt19937 rng(seed);
    std::vector<std::pair<uint8_t, int>> docs;
    for (uint8_t c = 1; c <= 3; ++c) {
      for (int d = 0; d < 40; ++d) docs.emplace_back(c, d);
    }
    const char* ops[] = {"insert", "update", "replace", "delete"};
    std::map<std::pair<uint8_t, int>, std::vector<int>> sent;
    std::map<std::string, uint32_t> perType;
    const int total = 3000;
    for (int n = 1; n <= total; ++n) {
      auto doc = docs[rng() % docs.size()];
      const char* op = ops[rng() % 4];
      ++perType[op];
      sent[doc].push_back(n);
      p.Send(crudEvent(op, n, doc.first, doc.second));
    }
    ASSERT_FALSE(p.CloseAndWait()) << p.result.Error();

    std::map<std::pair<uint8_t, int>, std::set<size_t>> processorsOf;
    std::map<std::pair<uint8_t, int>, std::vector<int>> applied;
    size_t count = 0;
    for (size_t i = 0; i < p.appliers.size(); ++i) {
      for (const auto& ev : p.appliers[i]->Applied()) {
        auto parsed = event::ParseEvent(ev).value();
        std::pair<uint8_t, int> key{parsed.CollUUID->bytes[1], parsed.GetDocumentID().Int32()};
        processorsOf[key].insert(i);
        applied[key].push_back(ev.Lookup("n").Int32());
        ++count;
      }
    }
    EXPECT_EQ(count, static_cast<size_t>(total));
    EXPECT_EQ(applied, sent) << "seed " << seed;
    std::set<size_t> used;
    for (const auto& [key, procs] : processorsOf) {
      EXPECT_EQ(procs.size(), 1u);
      used.insert(*procs.begin());
    }
    EXPECT_EQ(used.size(), 4u);  // 120 documents spread over every processor
    // The final checkpoint persisted the last event after all of them were applied.
    auto rd = p.Resume();
    EXPECT_EQ(p.PersistedN(), total);
    EXPECT_EQ(rd.CRUDResumeInfo.LastEventTs->I, static_cast<uint32_t>(total));
    EXPECT_EQ(*rd.CRUDEventsReceivedPerOpType, perType);
    EXPECT_EQ(p.stats->applied.load(), static_cast<uint32_t>(total));
    EXPECT_EQ(p.limiter->BytesInUse(), 0);
    EXPECT_EQ(p.stats->lastCrud.load(), (uint64_t{100} << 32) | total);
    auto report = p.cfg.crudStatsGuard->With([](stats::CRUDStats& s) { return s.GetReport(); });
    EXPECT_EQ(report.TotalEvents, static_cast<uint64_t>(total));
    EXPECT_EQ(report.EstimatedUniqueDocuments, static_cast<int64_t>(sent.size()));
  }
}

// Every event the reader queues has bytes of its own, copied out of the reply's batch where it enters. The
// dispatcher keeps the last token as a view into the last event's bytes: they must outlive the event, applied
// and dropped by its processor, until the checkpoint has stored the token; an earlier event's bytes must be let
// go once a later token replaced its own.
TEST(Dispatcher, CheckpointTokenKeepsItsEventsBytesAliveAndLetsEarlierOnesGo) {
  access::testing::LoggedCtx lc;
  Pipeline p(lc, 2);
  for (auto& a : p.appliers) a->keepEvents = false;
  p.Start();
  constexpr int kEvents = 10;
  std::vector<std::weak_ptr<const std::vector<uint8_t>>> bytes;
  for (int n = 1; n <= kEvents; ++n) {
    DispatchEvent ev = crudEvent("insert", n, 1, n);
    bytes.push_back(ev.Event.storage());
    p.Send(std::move(ev));
  }
  // Only the events (and what the dispatcher kept) hold their bytes now.
  ASSERT_FALSE(p.CloseAndWait()) << p.result.Error();
  EXPECT_EQ(p.PersistedN(), kEvents);
  EXPECT_EQ(p.stats->applied.load(), static_cast<uint32_t>(kEvents));
  for (int n = 1; n < kEvents; ++n) EXPECT_TRUE(bytes[n - 1].expired()) << "event " << n;
  EXPECT_FALSE(bytes[kEvents - 1].expired());
}

// Makes collection `coll` (its collUUID) a capped collection in the pipeline's UUID map.
void addCappedCollection(Pipeline& p, const opcontext::C& ctx, uint8_t coll) {
  state::globalstate::UUIDEntry entry;
  entry.SrcUUID = collUUID(coll);
  entry.DstUUID = collUUID(static_cast<uint8_t>(coll + 1));
  entry.CappedSpec = std::make_shared<state::globalstate::CappedSpec>();
  p.uuidMap->InsertCachedEntry(ctx, entry);
}

TEST(Dispatcher, CappedCollectionsGoToTheProcessorOfTheirUUID) {
  access::testing::LoggedCtx lc;
  Pipeline p(lc, 8);
  addCappedCollection(p, lc.Make(), 5);
  p.Start();
  for (int n = 1; n <= 100; ++n) p.Send(crudEvent("insert", n, 5, n));
  ASSERT_FALSE(p.CloseAndWait());
  const uint32_t want = event::HashFunc().CollectionHash(crudEvent("insert", 1, 5, 1), 8);
  for (size_t i = 0; i < p.appliers.size(); ++i) {
    EXPECT_EQ(p.appliers[i]->Applied().size(), i == want ? 100u : 0u) << i;
  }
  std::vector<int> n;
  for (const auto& ev : p.appliers[want]->Applied()) n.push_back(ev.Lookup("n").Int32());
  EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
}

TEST(Dispatcher, ACheckpointWaitsForTheSlowestProcessor) {
  access::testing::LoggedCtx lc;
  Pipeline p(lc, 2);
  event::HashFunc h;
  opcontext::C ctx = lc.Make();
  // Two documents that hash onto different processors.
  int slowDoc = 0, fastDoc = 1;
  const uint32_t slowProc = h.DocumentHash(ctx, crudEvent("insert", 1, 1, slowDoc), 2);
  while (h.DocumentHash(ctx, crudEvent("insert", 1, 1, fastDoc), 2) == slowProc) ++fastDoc;
  RecordingApplier& slow = *p.appliers[slowProc];
  slow.CloseGate();
  int persistedWhileHeld = -2;
  slow.onCall = [&](const std::string&, size_t) -> labelederror::LabeledError {
    persistedWhileHeld = p.PersistedN();
    return nullptr;
  };
  p.Start();
  p.Send(crudEvent("insert", 1, 1, slowDoc));
  p.Send(crudEvent("insert", 2, 1, fastDoc));
  p.Send(pipeline::DoCheckpoint{});
  slow.WaitUntilHeld();
  // The fast processor has applied its event; the checkpoint still waits for the slow one.
  while (p.appliers[1 - slowProc]->Applied().empty()) std::this_thread::yield();
  EXPECT_EQ(p.PersistedN(), -1);
  slow.OpenGate();
  ASSERT_FALSE(p.CloseAndWait());
  EXPECT_EQ(persistedWhileHeld, -1);
  EXPECT_EQ(p.PersistedN(), 2);
  EXPECT_EQ(p.dispatcher->LastBarrierKey(), 1);  // the final checkpoint found nothing new
  EXPECT_EQ(lc.LinesWithMessage("Skipping checkpoint.").back()["skipReason"], "Stored payload was already persisted.");
}

// A CRUD pipeline of one processor whose queue the test takes itself: the stand-in counts the events and keeps
// the flush messages' keys, and the test opens each checkpoint's barrier when it chooses. The clock is a fake
// one: a periodic checkpoint comes when the test moves it past the interval.
class HeldCheckpoints {
 public:
  HeldCheckpoints() {
    lc.root = base::Context::Background(clock);
    p = std::make_unique<Pipeline>(lc, 1);
    p->cfg.checkpointIntervalSec = 60;
    proc_ = base::Thread("test-fake-proc", [this] {
      for (;;) {
        auto m = p->chans[0]->Recv(base::Context::Background());
        if (!m.ok()) return;
        std::lock_guard<std::mutex> lk(mu_);
        if (auto* f = std::get_if<pipeline::FlushEventsAndReleaseBatchBoundary>(&*m)) {
          flushes_.push_back(*f->CheckpointBoundaryKey);
        } else {
          ++received_;
        }
        cv_.notify_all();
      }
    });
    p->Start(/*withProcessors=*/false);
  }
  ~HeldCheckpoints() {
    p->chans[0]->Close();
    proc_.Join();
  }

  // Sends the events numbered from to `to` (one document each) and waits until the stand-in has them all.
  void Dispatch(std::string_view op, int from, int to) {
    for (int n = from; n <= to; ++n) p->Send(crudEvent(op, n, 1, n));
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return received_ == to; });
  }
  // Waits for the n-th checkpoint's flush message; its barrier key.
  int64_t WaitForCheckpoint(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return flushes_.size() >= n; });
    return flushes_[n - 1];
  }
  // Inserts 1 to n, then the timer's checkpoint after them, which waits for its barrier in the background; its
  // barrier key.
  int64_t InsertsThenPeriodicCheckpoint(int n) {
    Dispatch("insert", 1, n);
    clock.BlockUntilPendingTimers(1);
    clock.Advance(std::chrono::seconds(61));
    return WaitForCheckpoint(1);
  }
  void Open(int64_t key) {
    auto [barrier, ok] = p->barriers->Load(key);
    ASSERT_TRUE(ok) << key;
    barrier->Release(1);
  }

  base::FakeClock clock;
  access::testing::LoggedCtx lc;
  std::unique_ptr<Pipeline> p;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int received_ = 0;
  std::vector<int64_t> flushes_;
  base::Thread proc_;
};

// A periodic checkpoint persists on a thread of its own once its barrier opens. When that happens only after
// a later checkpoint (the final one at exit) has stored its position, the older position is not stored over
// it: the persisted token never moves back.
TEST(Dispatcher, AnOlderCheckpointNeverOverwritesALaterPersistedPosition) {
  HeldCheckpoints h;
  Pipeline& p = *h.p;
  // The periodic checkpoint records event 3 and waits for its barrier in the background.
  const int64_t periodic = h.InsertsThenPeriodicCheckpoint(3);
  h.Dispatch("insert", 4, 5);
  // The final checkpoint's barrier opens first and its position is stored.
  p.reader->Close();
  h.Open(h.WaitForCheckpoint(2));
  while (p.PersistedN() != 5) std::this_thread::yield();
  // Then the periodic one's.
  h.Open(periodic);
  ASSERT_FALSE(p.CloseAndWait());
  EXPECT_EQ(p.PersistedN(), 5);
  EXPECT_EQ(p.Resume().CRUDResumeInfo.LastEventTs->I, 5u);
  EXPECT_EQ(h.lc.LinesWithMessage("Change Stream Dispatcher (CRUD) skipped persisting a checkpoint: a later position is "
                                  "already persisted.")
                .size(),
            1u);
}

// A periodic checkpoint covers the events dispatched before its flush messages. Events dispatched while its
// barrier is still closed may not be applied when it opens: the position stored is the boundary event's, never
// the last event seen by then, or a restart would resume after events that were never applied.
TEST(Dispatcher, APeriodicCheckpointPersistsItsBoundaryEventNotTheLastOneSeen) {
  HeldCheckpoints h;
  Pipeline& p = *h.p;
  const int64_t periodic = h.InsertsThenPeriodicCheckpoint(3);
  // Dispatched behind the flush message while the barrier is closed.
  h.Dispatch("update", 4, 6);
  EXPECT_EQ(p.PersistedN(), -1);
  h.Open(periodic);
  while (p.PersistedN() == -1) std::this_thread::yield();
  ASSERT_EQ(p.PersistedN(), 3);  // with a later one stored, the final checkpoint would find nothing to do
  ASSERT_TRUE(p.Resume().CRUDResumeInfo.LastEventTs.has_value());
  EXPECT_EQ(p.Resume().CRUDResumeInfo.LastEventTs->I, 3u);
  EXPECT_EQ(p.stats->lastCrud.load(), (uint64_t{100} << 32) | 3);

  // The final checkpoint then covers the rest.
  p.reader->Close();
  h.Open(h.WaitForCheckpoint(2));
  ASSERT_FALSE(p.CloseAndWait());
  EXPECT_EQ(p.PersistedN(), 6);
  EXPECT_EQ(p.Resume().CRUDResumeInfo.LastEventTs->I, 6u);
}

TEST(Dispatcher, ExclusiveEventsRunAloneBetweenCheckpoints) {
  access::testing::LoggedCtx lc;
  Pipeline p(lc, 4);
  // Processor 0 sees the create; the inserts before it must be applied first, the one after it later.
  std::vector<int> persistedAtApply;
  for (auto& a : p.appliers) {
    a->onCall = [&](const std::string&, size_t) -> labelederror::LabeledError { return nullptr; };
  }
  p.appliers[0]->onCall = [&](const std::string& kind, size_t) -> labelederror::LabeledError {
    if (kind == "single") persistedAtApply.push_back(p.PersistedN());
    return nullptr;
  };
  p.Start();
  for (int n = 1; n <= 20; ++n) p.Send(crudEvent("insert", n, 1, n));
  p.Send(ddlEvent("create", 21));
  p.Send(crudEvent("update", 22, 1, 3));
  ASSERT_FALSE(p.CloseAndWait());
  std::vector<int> order = p.order->applied;
  ASSERT_EQ(order.size(), 22u);
  EXPECT_EQ(order[20], 21) << "the create runs after every earlier event";
  EXPECT_EQ(order[21], 22);
  EXPECT_EQ(persistedAtApply, std::vector<int>{20});  // the checkpoint before it recorded event 20
  EXPECT_EQ(p.PersistedN(), 22);
  EXPECT_EQ(p.dispatcher->LastBarrierKey(), 3);  // before the create, before event 22, final
  EXPECT_EQ(*p.Resume().CRUDEventsReceivedPerOpType, (state::resumedata::EventsPerOpType{{"insert", 20}, {"update", 1}}));
  EXPECT_EQ(lc.LinesWithMessage("Change Stream Dispatcher (CRUD) received a DDL event. It will be processed on its own.").size(),
            1u);
}

TEST(Dispatcher, ResumeInfoUpdatesArePersistedBeforeTheNextEvent) {
  access::testing::LoggedCtx lc;
  Pipeline p(lc, 2);
  int persistedAtApply = -2;
  for (auto& a : p.appliers) {
    a->onCall = [&](const std::string&, size_t) -> labelederror::LabeledError {
      persistedAtApply = p.PersistedN();
      return nullptr;
    };
  }
  p.Start();
  // Nothing seen yet: the reader's request is skipped.
  p.Send(pipeline::DoCheckpoint{});
  p.Send(pipeline::UpdateResumeInfo{Ev(R"({"_data": "00000007"})"), event::Timestamp{100, 7}});
  p.Send(pipeline::UpdateResumeInfo{Ev(R"({"_data": "00000008"})"), event::Timestamp{100, 8}});
  p.Send(crudEvent("insert", 9, 1, 1));
  ASSERT_FALSE(p.CloseAndWait());
  EXPECT_EQ(persistedAtApply, 8);  // only the second update was persisted, before the event was applied
  EXPECT_EQ(p.PersistedN(), 9);
  EXPECT_EQ(p.dispatcher->LastBarrierKey(), 2);
  auto skips = lc.LinesWithMessage("Skipping checkpoint.");
  ASSERT_FALSE(skips.empty());
  EXPECT_EQ(skips.front()["skipReason"], "No payload is stored.");
  EXPECT_EQ(skips.front()["checkpointType"], "changeStreamReaderRequest");
}

TEST(Dispatcher, TheDDLPipelineCheckpointsAroundEveryEventAndCountsThemAll) {
  access::testing::LoggedCtx lc;
  Pipeline p(lc, 1, /*ddl=*/true);
  p.Start();
  p.Send(ddlEvent("create", 1));
  p.Send(ddlEvent("drop", 2));
  ASSERT_FALSE(p.CloseAndWait());
  auto rd = p.Resume();
  EXPECT_EQ(*rd.DDLEventsReceivedPerOpType, (state::resumedata::EventsPerOpType{{"create", 1}, {"drop", 1}}));
  EXPECT_TRUE(rd.CRUDResumeInfo.ChangeStreamResumeToken.empty());
  EXPECT_EQ(rd.DDLResumeInfo.LastEventTs->I, 2u);
  EXPECT_EQ(p.stats->lastDDL.load(), (uint64_t{100} << 32) | 2);
  // First checkpoint skipped (nothing seen), then one before the drop and the final one.
  EXPECT_EQ(p.dispatcher->LastBarrierKey(), 2);
}

TEST(Dispatcher, RenamesAcrossTheNamespaceFilterFailThePipeline) {
  struct Case {
    bool original, target;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{true, false, true}, {false, true, true}, {true, true, false}, {false, false, false}}) {
    access::testing::LoggedCtx lc;
    Pipeline p(lc, 2);
    p.metadata->CallWithWriteData([](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
      gs->NamespaceFilter = std::make_shared<state::namespaces::Filter>();
    });
    p.Start();
    p.Send(ddlEvent("rename", 1,
                    fmt::format(R"(, "operationDescription": {{"to": {{"db": "d", "coll": "y"}}}},
                                   "isOriginalNamespaceMigrated": {}, "isTargetNamespaceMigrated": {})",
                                c.original, c.target)));
    auto err = p.CloseAndWait();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.original << c.target;
    if (!c.fails) continue;
    if (c.original) {
      EXPECT_NE(base::As<event::NsFilterRenamingOutOfFilterError>(err), nullptr);
      EXPECT_NE(err.Error().find("original namespace d.x would be migrated but target namespace d.y would not be migrated: "
                                 "a collection cannot be renamed out of the included namespaces filter"),
                std::string::npos)
          << err.Error();
    } else {
      EXPECT_NE(base::As<event::NsFilterRenamingIntoFilterError>(err), nullptr);
    }
  }
}

// A capped collection's events found by namespace when the event names no collection UUID (older sources).
TEST(Dispatcher, CappedCollectionsWithoutAUUIDInTheEventAreFoundByNamespace) {
  access::testing::LoggedCtx lc;
  Pipeline p(lc, 8);
  addCappedCollection(p, lc.Make(), 5);
  p.uuidMap->InsertIntoNamespaceToSrcUUIDMap("d", "c5", collUUID(5));
  p.Start();
  for (int n = 1; n <= 40; ++n) {
    p.Send(DispatchEvent{Ev(fmt::format(R"({{"_id": {{"_data": "{0:08d}"}}, "operationType": "update",
                                            "clusterTime": {{"$timestamp": {{"t": 100, "i": {0}}}}},
                                            "ns": {{"db": "d", "coll": "c5"}}, "documentKey": {{"_id": {0}}},
                                            "_klh": {{"$numberLong": "{0}"}}, "n": {0}}})",
                                        n)),
                         collUUID(5)});
  }
  ASSERT_FALSE(p.CloseAndWait()) << p.result.Error();
  const uint32_t want = event::HashFunc().CollectionHash(crudEvent("insert", 1, 5, 1), 8);
  for (size_t i = 0; i < p.appliers.size(); ++i) {
    EXPECT_EQ(p.appliers[i]->Applied().size(), i == want ? 40u : 0u) << i;
  }
  EXPECT_EQ(p.PersistedN(), 40);
}

// CRUD events the dispatcher cannot read fail the pipeline with what is wrong, and nothing after them is
// recorded as applied.
TEST(Dispatcher, MalformedCRUDEventsFailThePipeline) {
  struct malformedCase {
    std::string name;
    std::string fields;  // the event's fields after _id and operationType
    std::string wantError;
  };
  const std::string ns = R"("ns": {"db": "d", "coll": "c1"}, "documentKey": {"_id": 1}, "_klh": 7)";
  const std::vector<malformedCase> cases = {
      {"namespace not a document", R"("clusterTime": {"$timestamp": {"t": 100, "i": 2}}, "ns": 5,
                                      "documentKey": {"_id": 1}, "_klh": 7)",
       "failed to add event"},
      {"cluster time not a timestamp", R"("clusterTime": 5, )" + ns, "failed to add event"},
      {"no cluster time", ns, "failed to get change event cluster time"},
  };
  for (const malformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    access::testing::LoggedCtx lc;
    Pipeline p(lc, 2);
    p.Start();
    p.Send(crudEvent("insert", 1, 1, 1));
    p.Send(DispatchEvent{Ev(R"({"_id": {"_data": "00000002"}, "operationType": "insert", )" + c.fields + "}"),
                         collUUID(1)});
    p.Send(crudEvent("insert", 3, 1, 3));
    auto err = p.CloseAndWait();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(c.wantError), std::string::npos) << err.Error();
    // The good event before it is the last one a checkpoint may record.
    EXPECT_LE(p.PersistedN(), 1);
  }
}

}  // namespace
}  // namespace kelvane::replay::testing
