// Replay lag: a source quarnsim replica set takes mixed document writes at a fixed rate while the change event
// application of one instance (RunInfiniteChangeEventApplication, both pipelines, the product's settings except
// a checkpoint every second unless asked otherwise) replays them into a destination quarnsim replica set, all on
// loopback in this process. Beside it, in the same run, a raw change-stream reader (the driver alone) drains the same stream.
//
// - BM_ReplayLag/R: writers send R operations per second for LAG_BENCH_SECONDS (default 5): 40 % inserts,
//   30 % updates ($set), 15 % replacements, 15 % deletes of documents of about 200 bytes, spread over 4
//   collections, sent by 8 writer threads every 10 ms as one command per kind. Lag is measured on the time the
//   progress report uses, the statistics' last applied CRUD time (moved at each checkpoint): whenever it moves to
//   X, lag = now - the time the source was sent the write of cluster time X. lag_max_s and lag_p50_s over the
//   run and the catch-up after it; progress_lag_max_s is the progress report's own figure (source's last
//   operation time minus the applied time, in whole seconds, sampled every 100 ms), which also counts the wait
//   for the next checkpoint. raw_lag_max_s is the same as lag_max_s for the raw reader's last event. write_ops
//   is the rate the writers reached; replay_ops and raw_ops the rates at which each side got through every
//   event, from the first write to catching up.
// - BM_BacklogDrain: 200 000 operations of the same mix written first, then, one after the other, the raw reader
//   and the replay each drain them from the start time alone: the rate the server hands events out at against the
//   rate the replay applies them at.
//
// Both also report the replaying side's CPU per event applied (replay_cpu_us_per_event, replay_cores: the run time
// of this process's threads other than the test servers' and the benchmark's own) and the sizes of the CRUD
// appliers' transactions (txn_mean_events, txn_p50_events, txn_le2_share, and a histogram on standard output).
//
// BM_ReplayLag also reports how long each write took to reach the destination (apply_delay_p50_s, _p99_s, _max_s):
// a change stream on the destination sees the replay's inserts, updates and replaces, and each carries the
// writer's stamp of the source write, whose send time the writer noted. This delay does not wait for a
// checkpoint; it is what the flush interval and the number of appliers trade against the transactions' sizes.
//
// At the end the highest rate whose lag_max_s stayed under 1 s is printed. Settings: LAG_BENCH_SECONDS,
// LAG_BENCH_APPLIERS (default 128, the product's default), LAG_BENCH_FLUSH_MS (the processors' flush interval,
// default 100, the product's), LAG_BENCH_CHECKPOINT_SECS (default 1; the product checkpoints every 5),
// LAG_BENCH_HEADSTART (seconds the writes run before the replay starts, as after a copy; the lag curve is
// printed), LAG_BENCH_CURVE (print the lag curve anyway).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/sync_clients.h"
#include "kelvane/replay/apply/txn_sizes.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/state/replay_stores/last_write_states.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/quarn/change_stream.h"
#include "tests/kelvane/replay/run/test_record.h"

namespace {

using namespace kelvane;  // NOLINT: a benchmark's own file
namespace bp = quarn::bson::primitive;
using bp::A;
using bp::D;
using Clock = std::chrono::steady_clock;
using labelederror::LabeledError;
using replayRecord = replay::testing::TestReplayRecord;

constexpr int kWriters = 8;
constexpr int kColls = 4;
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr int64_t kBacklogOps = 100'000;
constexpr auto kCatchUpLimit = std::chrono::seconds(60);
const char* const kDB = "lagbench";

int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  const int n = std::atoi(v);
  return n > 0 ? n : dflt;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint64_t tsKey(const bp::Timestamp& ts) { return (uint64_t(ts.T) << 32) | ts.I; }

// One command a writer sent: when, and the source's operation time in its reply.
struct sentWrite {
  Clock::time_point sent;
  uint64_t opTime = 0;
};

// The writers' records, looked up by cluster time after the run.
class writeLog {
 public:
  void Add(const std::vector<sentWrite>& ws) {
    std::lock_guard<std::mutex> l(mu_);
    all_.insert(all_.end(), ws.begin(), ws.end());
  }
  // Sorted by operation time, with the earliest send of any write at or after each time.
  void Seal() {
    std::sort(all_.begin(), all_.end(), [](const sentWrite& a, const sentWrite& b) { return a.opTime < b.opTime; });
    for (size_t i = all_.size(); i-- > 1;) all_[i - 1].sent = std::min(all_[i - 1].sent, all_[i].sent);
  }
  // When the write of cluster time ts was sent at the latest: the first send among writes answered at or after
  // it. None for a time after every write.
  std::optional<Clock::time_point> SentAt(uint64_t ts) const {
    auto it =
        std::lower_bound(all_.begin(), all_.end(), ts, [](const sentWrite& w, uint64_t t) { return w.opTime < t; });
    if (it == all_.end()) return std::nullopt;
    return it->sent;
  }
  uint64_t Last() const { return all_.empty() ? 0 : all_.back().opTime; }

  // When each write of one writer was sent, by the stamp ("n") it wrote into its document.
  void AddStamps(int writer, std::vector<Clock::time_point> sentByStamp) {
    std::lock_guard<std::mutex> l(mu_);
    sentByStamp_[size_t(writer)] = std::move(sentByStamp);
  }
  std::optional<Clock::time_point> StampSentAt(int writer, int64_t stamp) const {
    if (writer < 0 || writer >= kWriters) return std::nullopt;
    const auto& v = sentByStamp_[size_t(writer)];
    if (stamp < 0 || size_t(stamp) >= v.size() || v[size_t(stamp)] == Clock::time_point{}) return std::nullopt;
    return v[size_t(stamp)];
  }

 private:
  std::mutex mu_;
  std::vector<sentWrite> all_;
  std::array<std::vector<Clock::time_point>, kWriters> sentByStamp_;
};

// One writer's share: documents it owns (ids w, w + kWriters, ...), the live ones in insertion order.
class writer {
 public:
  writer(int id, std::shared_ptr<quarn::Client> client) : id_(id), client_(std::move(client)), rng_(uint32_t(id) + 7) {}

  // Sends n operations of the mix as up to four commands; false on a failed command.
  bool Send(int64_t n, std::vector<sentWrite>& log) {
    const base::Context bg = base::Context::Background();
    quarn::Database db = client_->Database(kDB);
    const std::string coll = "c" + std::to_string(round_++ % kColls);
    std::deque<int64_t>& live = live_[coll];
    A inserts, updates, replaces, deletes;
    std::vector<int64_t> insertStamps, updateStamps, replaceStamps;
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t pick = rng_() % 100;
      if (pick < 40 || live.size() < 16) {
        const int64_t docID = next_ * kWriters + id_;
        ++next_;
        inserts.push_back(D{{"_id", docID}, {"n", stamp(insertStamps)}, {"s", filler()}});
        live.push_back(docID);
      } else if (pick < 70) {
        updates.push_back(D{{"q", D{{"_id", pickLive(live)}}},
                            {"u", D{{"$set", D{{"n", stamp(updateStamps)}, {"t", filler(60)}}}}}});
      } else if (pick < 85) {
        replaces.push_back(D{{"q", D{{"_id", pickLive(live)}}}, {"u", D{{"n", stamp(replaceStamps)}, {"r", filler()}}}});
      } else {
        deletes.push_back(D{{"q", D{{"_id", live.front()}}}, {"limit", int32_t(1)}});
        live.pop_front();
      }
    }
    sentByStamp_.resize(size_t(stamp_));
    const auto run = [&](const D& cmd, const std::vector<int64_t>& stamps) {
      const Clock::time_point sent = Clock::now();
      auto [reply, err] = db.RunCommand(bg, cmd).Raw();
      if (err) return false;
      auto ts = reply.Lookup("operationTime").TimestampOK();
      if (!ts) return false;
      log.push_back({sent, (uint64_t(ts->first) << 32) | ts->second});
      for (int64_t st : stamps) sentByStamp_[size_t(st)] = sent;
      return true;
    };
    if (!inserts.empty() && !run(D{{"insert", coll}, {"documents", inserts}}, insertStamps)) return false;
    if (!updates.empty() && !run(D{{"update", coll}, {"updates", updates}}, updateStamps)) return false;
    if (!replaces.empty() && !run(D{{"update", coll}, {"updates", replaces}}, replaceStamps)) return false;
    if (!deletes.empty() && !run(D{{"delete", coll}, {"deletes", deletes}}, {})) return false;
    return true;
  }
  std::vector<Clock::time_point> TakeSentByStamp() { return std::move(sentByStamp_); }

 private:
  static std::string filler(size_t n = 170) { return std::string(n, 'x'); }
  int64_t pickLive(const std::deque<int64_t>& live) { return live[rng_() % live.size()]; }
  int64_t stamp(std::vector<int64_t>& into) {
    into.push_back(stamp_);
    return stamp_++;
  }

  int id_;
  std::shared_ptr<quarn::Client> client_;
  std::mt19937 rng_;
  int64_t next_ = 0;
  // Written into every document changed, so that no update or replace leaves a document as it was (no event).
  int64_t stamp_ = 0;
  std::vector<Clock::time_point> sentByStamp_;
  uint64_t round_ = 0;
  std::map<std::string, std::deque<int64_t>> live_;
};

// Writers at rate ops/s for the duration (rate 0: as fast as they go, until total operations are sent).
struct writeResult {
  int64_t ops = 0;
  Clock::time_point first, last;
  bool failed = false;
};
writeResult writeAt(const std::shared_ptr<quarn::Client>& client, int64_t rate, Clock::duration length, int64_t total,
                    writeLog& log) {
  std::atomic<int64_t> sentOps{0};
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      writer wr(w, client);
      std::vector<sentWrite> mine;
      int64_t done = 0;
      const int64_t share = total / kWriters;
      for (int tick = 1;; ++tick) {
        int64_t due;
        if (rate > 0) {
          const auto now = Clock::now();
          if (now - start >= length) break;
          due = int64_t(seconds(now - start + kTick) * double(rate) / kWriters);
        } else {
          if (done >= share) break;
          due = std::min(share, done + 200);
        }
        const int64_t n = std::min<int64_t>(due - done, 2000);
        if (n > 0) {
          if (!wr.Send(n, mine)) {
            failed = true;
            break;
          }
          done += n;
        }
        if (rate > 0) std::this_thread::sleep_until(start + tick * kTick);
      }
      sentOps += done;
      log.Add(mine);
      log.AddStamps(w, wr.TakeSentByStamp());
    });
  }
  for (auto& t : ts) t.join();
  writeResult r;
  r.ops = sentOps;
  r.first = start;
  r.last = Clock::now();
  r.failed = failed;
  return r;
}

// A cluster time moving over the run, as seen at wall times.
struct timeSeries {
  std::vector<std::pair<Clock::time_point, uint64_t>> points;
  void Note(Clock::time_point at, uint64_t ts) {
    if (ts != 0 && (points.empty() || points.back().second != ts)) points.emplace_back(at, ts);
  }
};

struct lagFigures {
  double max = 0, p50 = 0;
  bool any = false;
};
lagFigures lagOf(const timeSeries& s, const writeLog& log) {
  std::vector<double> lags;
  for (const auto& [at, ts] : s.points) {
    if (auto sent = log.SentAt(ts)) lags.push_back(std::max(0.0, seconds(at - *sent)));
  }
  lagFigures f;
  if (lags.empty()) return f;
  std::sort(lags.begin(), lags.end());
  f.any = true;
  f.max = lags.back();
  f.p50 = lags[lags.size() / 2];
  return f;
}

// When the replay's writes reached the destination: a change stream on the destination sees each insert, update
// and replace the replay made there, and the document's _id (its writer) and "n" (the writer's stamp) name the
// source write and so when it was sent.
class applyDelays {
 public:
  // Called on the destination reader's thread, for every event of its stream.
  void Note(const quarn::bson::Raw& ev) {
    const Clock::time_point at = Clock::now();
    if (ev.Lookup("ns", "db").StringValueOK() != std::string(kDB)) return;
    const auto id = ev.Lookup("documentKey", "_id").AsInt64OK();
    auto n = ev.Lookup("fullDocument", "n").AsInt64OK();
    if (!n) n = ev.Lookup("updateDescription", "updatedFields", "n").AsInt64OK();
    if (!id || !n) return;
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back({int(*id % kWriters), *n, at});
  }
  // The delays from send to destination of the writes seen, in seconds.
  struct figures {
    size_t writes = 0;
    double p50 = 0, p99 = 0, max = 0;
  };
  figures Of(const writeLog& log) {
    std::vector<double> d;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const seenWrite& w : seen_) {
        if (auto sent = log.StampSentAt(w.writer, w.stamp)) d.push_back(std::max(0.0, seconds(w.at - *sent)));
      }
    }
    figures f;
    if (d.empty()) return f;
    std::sort(d.begin(), d.end());
    f.writes = d.size();
    f.p50 = d[d.size() / 2];
    f.p99 = d[std::min(d.size() - 1, d.size() * 99 / 100)];
    f.max = d.back();
    return f;
  }

 private:
  struct seenWrite {
    int writer;
    int64_t stamp;
    Clock::time_point at;
  };
  std::mutex mu_;
  std::vector<seenWrite> seen_;
};

// CPU time of this process's threads by side, from the scheduler's per-thread run time (nanoseconds): the test
// servers' threads ("sim-" names), the benchmark's own unnamed threads (writers, raw reader, samplers; they carry
// the process's name), and everything else, the replaying side: the replay's named threads and the drivers'
// monitor and pool threads of every client (those of the writers' and the raw reader's clients are a few
// wake-ups a second).
class threadCPU {
 public:
  static threadCPU Now() {
    threadCPU t;
    const std::string self = comm("/proc/self/comm");
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return t;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::ifstream ss(dir + "/schedstat");
      uint64_t ns = 0;
      if (!(ss >> ns)) continue;
      const std::string name = comm(dir + "/comm");
      const int side = name.rfind("sim-", 0) == 0 ? kServer : name == self ? kBench : kReplay;
      t.threads_[std::atoi(e->d_name)] = {side, ns};
    }
    ::closedir(d);
    return t;
  }
  // Seconds of CPU each side used since the earlier snapshot (threads that ended in between are not counted).
  std::array<double, 3> Since(const threadCPU& before) const {
    std::array<double, 3> out{};
    for (const auto& [tid, v] : threads_) {
      auto it = before.threads_.find(tid);
      const uint64_t was = it == before.threads_.end() ? 0 : it->second.second;
      out[size_t(v.first)] += double(v.second - std::min(was, v.second)) / 1e9;
    }
    return out;
  }
  static constexpr int kReplay = 0, kServer = 1, kBench = 2;

 private:
  static std::string comm(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
  }
  std::map<int, std::pair<int, uint64_t>> threads_;
};

// The CRUD appliers' committed transactions between two snapshots, by the events each wrote.
struct txnSizeFigures {
  uint64_t txns = 0, events = 0;
  double mean = 0, p50 = 0, p90 = 0;
  double atMost2 = 0;  // share of the transactions that wrote at most 2 events
  std::string histogram;
};
txnSizeFigures txnSizesSince(const replay::apply::TxnSizes::Counts& before) {
  const replay::apply::TxnSizes::Counts now = replay::apply::TxnSizes::Snapshot();
  replay::apply::TxnSizes::Counts d{};
  txnSizeFigures f;
  uint64_t small = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = now[i] - before[i];
    f.txns += d[i];
    f.events += d[i] * i;
    if (i <= 2) small += d[i];
  }
  if (f.txns == 0) return f;
  f.mean = double(f.events) / double(f.txns);
  f.atMost2 = double(small) / double(f.txns);
  auto quantile = [&](double q) {
    uint64_t seen = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      seen += d[i];
      if (double(seen) >= q * double(f.txns)) return double(i);
    }
    return double(d.size() - 1);
  };
  f.p50 = quantile(0.5);
  f.p90 = quantile(0.9);
  // Buckets 0, 1, 2, 3-4, 5-9, 10-19, 20-49, 50+ (the last bucket holds 64 and more).
  const std::pair<size_t, size_t> ranges[] = {{0, 0}, {1, 1},   {2, 2},   {3, 4},
                                              {5, 9}, {10, 19}, {20, 49}, {50, d.size() - 1}};
  for (const auto& [lo, hi] : ranges) {
    uint64_t n = 0;
    for (size_t i = lo; i <= hi; ++i) n += d[i];
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%zu%s:%.1f%%", f.histogram.empty() ? "" : " ", lo,
                  hi == lo ? "" : (hi == d.size() - 1 ? "+" : ("-" + std::to_string(hi)).c_str()),
                  100.0 * double(n) / double(f.txns));
    f.histogram += buf;
  }
  return f;
}

// Sets the CPU and batch-size counters of one run over a window in which `events` events were applied.
void reportCost(benchmark::State& state, const char* label, const threadCPU& cpuBefore,
                const replay::apply::TxnSizes::Counts& sizesBefore, uint64_t events, double wallSeconds) {
  const auto cpu = threadCPU::Now().Since(cpuBefore);
  const txnSizeFigures t = txnSizesSince(sizesBefore);
  const double perEvent = events == 0 ? 0 : cpu[threadCPU::kReplay] / double(events) * 1e6;
  state.counters["replay_cpu_us_per_event"] = perEvent;
  state.counters["replay_cores"] = cpu[threadCPU::kReplay] / wallSeconds;
  state.counters["server_cores"] = cpu[threadCPU::kServer] / wallSeconds;
  state.counters["txn_mean_events"] = t.mean;
  state.counters["txn_p50_events"] = t.p50;
  state.counters["txn_le2_share"] = t.atMost2;
  std::printf(
      "%s: %llu events applied, replaying side %.2f CPU s (%.1f us/event, %.2f cores), servers %.2f CPU s, "
      "benchmark %.2f CPU s over %.1f s; %llu transactions, %.1f events each (p50 %.0f, p90 %.0f); "
      "transactions by events written: %s\n",
      label, static_cast<unsigned long long>(events), cpu[threadCPU::kReplay], perEvent,
      cpu[threadCPU::kReplay] / wallSeconds, cpu[threadCPU::kServer], cpu[threadCPU::kBench], wallSeconds,
      static_cast<unsigned long long>(t.txns), t.mean, t.p50, t.p90, t.histogram.c_str());
  std::fflush(stdout);
}

// The raw reader: a cluster-wide change stream from the start time, counting events and noting the cluster time
// of the last one; onEvent, when given, sees each event on the reader's thread.
class rawReader {
 public:
  rawReader(std::shared_ptr<quarn::Client> client, bp::Timestamp startAt,
            std::function<void(const quarn::bson::Raw&)> onEvent = nullptr)
      : client_(std::move(client)), startAt_(startAt), onEvent_(std::move(onEvent)) {}
  void Start() {
    thread_ = std::thread([this] { run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~rawReader() { Stop(); }
  int64_t Events() const { return events_; }
  uint64_t LastTs() const { return lastTs_; }
  bool Failed() const { return failed_; }

 private:
  void run() {
    const base::Context bg = base::Context::Background();
    quarn::options::ChangeStreamOptions o;
    o.SetStartAtOperationTime(std::make_shared<const bp::Timestamp>(startAt_));
    o.SetMaxAwaitTime(std::chrono::milliseconds(20));
    auto cs = client_->Watch(bg, A{}, {o});
    if (!cs.ok()) {
      failed_ = true;
      return;
    }
    while (!stop_) {
      if (!(*cs)->TryNext(bg)) {
        if ((*cs)->Err()) {
          failed_ = true;
          return;
        }
        continue;
      }
      if (onEvent_) onEvent_((*cs)->Current);
      auto ts = (*cs)->Current.Lookup("clusterTime").TimestampOK();
      if (ts) lastTs_ = (uint64_t(ts->first) << 32) | ts->second;
      ++events_;
    }
    (void)(*cs)->Close(bg);
  }

  std::shared_ptr<quarn::Client> client_;
  bp::Timestamp startAt_;
  std::function<void(const quarn::bson::Raw&)> onEvent_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> events_{0};
  std::atomic<uint64_t> lastTs_{0};
};

// Two fresh clusters, the collections on both sides as a copy leaves them, and an instance whose record starts
// the replay at the source's current time.
class lagWorld {
 public:
  lagWorld() {
    flags_->NumEventApplierThreads = envInt("LAG_BENCH_APPLIERS", 128);
    flags_->CEAMaxMemoryGB = 2;
    flags_->CRUDEventBatchFlushInterval = std::chrono::milliseconds(envInt("LAG_BENCH_FLUSH_MS", 100));
    flags_->DispatcherCheckpointIntervalSecs = envInt("LAG_BENCH_CHECKPOINT_SECS", 1);
    flags_->TransactionLifetimeLimitSeconds = 60;
    // The program's default: at zero every operation would be timed as slow and logged as a warning.
    flags_->SlowOperationWarningThreshold = std::chrono::seconds(60);
    testsupport::ClusterSpec spec;
    spec.configure = [](quarnsim::StartOptions& o) { o.server.recordCapacity = 0; };
    auto c = testsupport::Clusters::Start(spec, spec);
    if (!c.ok()) die("clusters: " + c.error().Message());
    clusters_ = std::move(*c);
    const opcontext::C ctx = Ctx();
    src_ =
        bench::ConnectSide<access::handles::SourceClient>(ctx, *clusters_->source, access::handles::SourceClientType);
    dst_ = bench::ConnectSide<access::handles::DestinationClient>(ctx, *clusters_->destination,
                                                                  access::handles::DestinationClientType);
    rawSrc_ = clusters_->source->RawClient().value();
    rawDst_ = clusters_->destination->RawClient().value();
    // Separate clients for the writers and the raw reader: none shares a pool with another.
    writerClient_ = newRawClient(*clusters_->source);
    readerClient_ = newRawClient(*clusters_->source);
    dstReaderClient_ = newRawClient(*clusters_->destination);
  }
  ~lagWorld() {
    const opcontext::C ctx = Ctx();
    (void)src_.Disconnect(ctx);
    (void)dst_.Disconnect(ctx);
    for (auto* c : {&writerClient_, &readerClient_, &dstReaderClient_}) {
      (void)(*c)->Disconnect(base::Context::Background());
    }
  }

  static void die(const std::string& why) {
    std::fprintf(stderr, "replay lag bench: %s\n", why.c_str());
    std::abort();
  }

  opcontext::C Ctx(const base::Context& parent = base::Context::Background()) const {
    return opcontext::New(parent, nullptr, log_, flags_, "kelvane_reserved_for_internal_use", "");
  }

  bp::Timestamp SourceTime() { return timeOf(*rawSrc_); }
  bp::Timestamp DestinationTime() { return timeOf(*rawDst_); }

  // The instance's record persisted and the collections made on both sides and in the UUID map.
  std::unique_ptr<replayRecord> MakeInstance(bp::Timestamp startAt) {
    const opcontext::C ctx = Ctx();
    auto kl = std::make_unique<replayRecord>();
    kl->id = "coordinator";
    kl->src = src_;
    kl->dst = dst_;
    auto rd = std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData(kl->id));
    rd->DirectionMapping.Source = "cluster0";
    rd->DirectionMapping.Destination = "cluster1";
    auto gs = std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({}));
    gs->BootstrapData.Coordinator = kl->id;
    gs->ChangeStreamStartAtTs = startAt;
    kl->syncedMetaData->ReplaceResumedata(rd);
    kl->syncedMetaData->ReplaceGlobalState(gs);
    if (LabeledError err = replay::testing::PersistStartedMigration(ctx, *kl)) die("metadata: " + err.Error());
    state::replay_stores::LastWriteStates lws(kl->retryer, dst_);
    if (lws.CreateAndShardLastWriteStatesCollection(ctx, false, kDB)) die("last-write states collection");
    for (int i = 0; i < kColls; ++i) {
      const std::string coll = "c" + std::to_string(i);
      for (auto* c : {&rawSrc_, &rawDst_}) {
        if ((*c)->Database(kDB).RunCommand(base::Context::Background(), D{{"create", coll}}).Err()) die("create");
      }
      state::globalstate::UUIDEntry e;
      e.SrcUUID = bench::CollectionUUID(*rawSrc_, kDB, coll);
      e.DstUUID = bench::CollectionUUID(*rawDst_, kDB, coll);
      e.SrcDBName = e.DstDBName = kDB;
      e.SrcCollName = e.DstCollName = coll;
      kl->uuidMap->InsertCachedEntry(ctx, e);
      auto [inserted, ierr] = kl->uuidMap->InsertPersistedEntry(ctx, dst_, e);
      if (ierr || !inserted) die("UUID map entry");
    }
    return kl;
  }

  // Commits at a time after every write so far: the readers stop once their streams reach it.
  void CommitNow(replayRecord& kl) {
    bp::Timestamp t = SourceTime();
    kl.syncedMetaData->CallWithWriteData(
        [&](state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
          rd->State = state::resumedata::Committing;
          gs->ChangeStreamCommitTs = bp::Timestamp{t.T, t.I + 1};
        });
  }

  // Documents of the benchmark's collections on one side.
  int64_t Count(quarn::Client& c) {
    int64_t n = 0;
    for (int i = 0; i < kColls; ++i) {
      auto r = c.Database(kDB).Collection("c" + std::to_string(i)).CountDocuments(base::Context::Background(), D{});
      if (!r.ok()) die("count");
      n += *r;
    }
    return n;
  }

  std::shared_ptr<quarn::Client> rawSrc_, rawDst_, writerClient_, readerClient_, dstReaderClient_;

 private:
  static bp::Timestamp timeOf(quarn::Client& c) {
    auto [reply, err] = c.Database("admin").RunCommand(base::Context::Background(), D{{"ping", 1}}).Raw();
    auto ts = err ? std::nullopt : reply.Lookup("operationTime").TimestampOK();
    if (!ts) die("no operation time from a test server");
    return bp::Timestamp{ts->first, ts->second};
  }

  static std::shared_ptr<quarn::Client> newRawClient(testsupport::Cluster& cluster) {
    auto opts = quarn::options::Client();
    opts->ApplyURI(cluster.ConnectionString());
    auto c = quarn::Connect(base::Context::Background(), {opts});
    if (!c.ok()) die("raw client");
    return *c;
  }

  std::shared_ptr<flagvalues::HiddenFlagValues> flags_ = std::make_shared<flagvalues::HiddenFlagValues>();
  // Warnings and errors go to standard error; the replay's info lines would only cost.
  logger::Logger log_ = logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kWarn);
  std::unique_ptr<testsupport::Clusters> clusters_;
  access::handles::SourceClient src_;
  access::handles::DestinationClient dst_;
};

// The replay of one instance running on its own thread until it returns.
class replayRun {
 public:
  replayRun(lagWorld& w, replayRecord& kl) : cc_(base::WithCancel(base::Context::Background())) {
    const opcontext::C ctx = w.Ctx(cc_.ctx);
    thread_ = std::thread([this, ctx, &kl] {
      // Named, so that its CPU counts on the replaying side.
      (void)pthread_setname_np(pthread_self(), "replay-run");
      err_ = replay::run::RunInfiniteChangeEventApplication(ctx, kl, nullptr);
    });
  }
  ~replayRun() {
    if (thread_.joinable()) {
      cc_.cancel();
      thread_.join();
    }
  }
  LabeledError Join() {
    thread_.join();
    return err_;
  }

 private:
  base::CancelableContext cc_;
  std::thread thread_;
  LabeledError err_;
};

uint64_t appliedTs(const replayRecord& kl) {
  auto ts = kl.progress->LastCrudTs();
  return ts ? tsKey(*ts) : 0;
}

std::map<int64_t, double>& maxLagPerRate() {
  static std::map<int64_t, double> m;
  return m;
}

// The lowest rate whose replay did not catch up within the limit: higher rates are not run.
int64_t& lowestMissedRate() {
  static int64_t r = 0;
  return r;
}

void BM_ReplayLag(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const auto length = std::chrono::seconds(envInt("LAG_BENCH_SECONDS", 5));
  for (auto _ : state) {
    if (lowestMissedRate() != 0 && rate > lowestMissedRate()) {
      state.SkipWithError("not run: a lower rate did not catch up within the limit");
      break;
    }
    lagWorld w;
    const bp::Timestamp startAt = w.SourceTime();
    auto kl = w.MakeInstance(startAt);
    writeLog log;
    rawReader raw(w.readerClient_, startAt);
    raw.Start();
    applyDelays delays;
    rawReader dstSeen(w.dstReaderClient_, w.DestinationTime(), [&delays](const quarn::bson::Raw& ev) { delays.Note(ev); });
    dstSeen.Start();
    // With a head start the writes begin that long before the replay, as after a copy: the replay starts
    // behind, and the lag curve shows how it catches up.
    const int headStart = envInt("LAG_BENCH_HEADSTART", 0);
    std::unique_ptr<replayRun> run;
    std::optional<writeResult> early;
    std::thread earlyWriter;
    if (headStart > 0) {
      earlyWriter = std::thread(
          [&] { early = writeAt(w.writerClient_, rate, length + std::chrono::seconds(headStart), 0, log); });
      std::this_thread::sleep_for(std::chrono::seconds(headStart));
      run = std::make_unique<replayRun>(w, *kl);
    } else {
      run = std::make_unique<replayRun>(w, *kl);
      // The lag is measured in a steady state: the writes start once the replay has applied the set-up (the
      // collections' creation) and checkpointed past it.
      const uint64_t setUp = tsKey(w.SourceTime());
      const Clock::time_point warmLimit = Clock::now() + std::chrono::seconds(30);
      while (appliedTs(*kl) < setUp && Clock::now() < warmLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Clock::time_point costFrom = Clock::now();
    const threadCPU cpuBefore = threadCPU::Now();
    const replay::apply::TxnSizes::Counts sizesBefore = replay::apply::TxnSizes::Snapshot();
    const uint64_t appliedBefore = kl->TotalEventsApplied();

    // Sampling: the applied time as it moves, the raw reader's last event, the progress report's figure.
    timeSeries applied, rawSeen;
    std::atomic<bool> stopSampling{false};
    std::atomic<uint64_t> sourceLast{0};
    int64_t progressLagMax = 0;
    std::thread sampler([&] {
      int n = 0;
      while (!stopSampling) {
        const Clock::time_point now = Clock::now();
        const uint64_t a = appliedTs(*kl);
        applied.Note(now, a);
        rawSeen.Note(now, raw.LastTs());
        if (++n % 20 == 0 && a != 0 && sourceLast != 0) {
          progressLagMax = std::max<int64_t>(progressLagMax, int64_t(sourceLast >> 32) - int64_t(a >> 32));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread sourceTime([&] {
      while (!stopSampling) {
        sourceLast = tsKey(w.SourceTime());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });

    writeResult wr;
    if (headStart > 0) {
      earlyWriter.join();
      wr = *early;
    } else {
      wr = writeAt(w.writerClient_, rate, length, 0, log);
    }
    log.Seal();
    const uint64_t last = log.Last();
    Clock::time_point replayDone{}, rawDone{};
    const Clock::time_point limit = wr.last + kCatchUpLimit;
    bool costReported = false;
    auto reportCostNow = [&] {
      costReported = true;
      reportCost(state, ("rate " + std::to_string(rate)).c_str(), cpuBefore, sizesBefore,
                 kl->TotalEventsApplied() - appliedBefore, seconds(Clock::now() - costFrom));
    };
    while ((replayDone == Clock::time_point{} || rawDone == Clock::time_point{}) && Clock::now() < limit) {
      if (replayDone == Clock::time_point{} && appliedTs(*kl) >= last) {
        replayDone = Clock::now();
        reportCostNow();
      }
      if (rawDone == Clock::time_point{} && raw.LastTs() >= last) rawDone = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Clock::time_point waited = Clock::now();
    const uint64_t appliedEvents = kl->TotalEventsApplied();
    if (!costReported) reportCostNow();
    // The destination's stream is read up to now before the delays are taken.
    const uint64_t dstNow = tsKey(w.DestinationTime());
    for (const Clock::time_point dstLimit = Clock::now() + std::chrono::seconds(10);
         dstSeen.LastTs() < dstNow && !dstSeen.Failed() && Clock::now() < dstLimit;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    dstSeen.Stop();
    stopSampling = true;
    sampler.join();
    sourceTime.join();
    raw.Stop();
    // A replay that caught up is committed and checked; one that did not is cancelled and reported with what it
    // applied until the limit.
    const bool caughtUp = replayDone != Clock::time_point{};
    LabeledError err;
    if (caughtUp) {
      w.CommitNow(*kl);
      err = run->Join();
      if (w.Count(*w.rawSrc_) != w.Count(*w.rawDst_)) state.SkipWithError("document counts differ after the replay");
    } else {
      replayDone = waited;
      lowestMissedRate() = rate;
    }
    run.reset();

    if (wr.failed) state.SkipWithError("a write failed");
    if (err) state.SkipWithError(("replay failed: " + err.Error()).c_str());
    if (raw.Failed()) state.SkipWithError("the raw reader failed");
    if (dstSeen.Failed()) state.SkipWithError("the destination's reader failed");
    if (rawDone == Clock::time_point{}) rawDone = waited;

    const lagFigures lag = lagOf(applied, log);
    const lagFigures rawLag = lagOf(rawSeen, log);
    if (headStart > 0 || std::getenv("LAG_BENCH_CURVE") != nullptr) {
      // The lag each time the applied time moved, by seconds since the writes began.
      std::printf("lag curve at %lld ops/s (seconds since the first write: lag in seconds):",
                  static_cast<long long>(rate));
      for (const auto& [at, ts] : applied.points) {
        if (auto sent = log.SentAt(ts))
          std::printf(" %.1f:%.2f", seconds(at - wr.first), std::max(0.0, seconds(at - *sent)));
      }
      std::printf("\n");
    }
    state.SetIterationTime(seconds(wr.last - wr.first));
    state.counters["write_ops"] = double(wr.ops) / seconds(wr.last - wr.first);
    state.counters["replay_ops"] = double(appliedEvents) / seconds(replayDone - wr.first);
    state.counters["caught_up"] = caughtUp ? 1 : 0;
    state.counters["raw_ops"] = double(raw.Events()) / seconds(rawDone - wr.first);
    state.counters["lag_max_s"] = lag.max;
    state.counters["lag_p50_s"] = lag.p50;
    state.counters["progress_lag_max_s"] = double(progressLagMax);
    state.counters["raw_lag_max_s"] = rawLag.max;
    state.counters["catch_up_s"] = seconds(replayDone - wr.last);
    const applyDelays::figures onDst = delays.Of(log);
    state.counters["apply_delay_p50_s"] = onDst.p50;
    state.counters["apply_delay_p99_s"] = onDst.p99;
    state.counters["apply_delay_max_s"] = onDst.max;
    state.counters["apply_delay_writes"] = double(onDst.writes);
    // A run that failed or never caught up counts as over the goal.
    maxLagPerRate()[rate] = lag.any && !err && caughtUp ? lag.max : 1e9;
  }
}
BENCHMARK(BM_ReplayLag)
    ->Arg(1'000)
    ->Arg(2'000)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_BacklogDrain(benchmark::State& state) {
  for (auto _ : state) {
    lagWorld w;
    const bp::Timestamp startAt = w.SourceTime();
    auto kl = w.MakeInstance(startAt);
    writeLog log;
    const writeResult wr = writeAt(w.writerClient_, 0, {}, kBacklogOps, log);
    if (wr.failed) state.SkipWithError("a write failed");
    log.Seal();
    const uint64_t last = log.Last();

    rawReader raw(w.readerClient_, startAt);
    const Clock::time_point rawStart = Clock::now();
    raw.Start();
    while (raw.LastTs() < last && !raw.Failed() && Clock::now() - rawStart < kCatchUpLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Clock::time_point rawEnd = Clock::now();
    raw.Stop();

    const threadCPU cpuBefore = threadCPU::Now();
    const replay::apply::TxnSizes::Counts sizesBefore = replay::apply::TxnSizes::Snapshot();
    const Clock::time_point replayStart = Clock::now();
    auto run = std::make_unique<replayRun>(w, *kl);
    while (appliedTs(*kl) < last && Clock::now() - replayStart < kCatchUpLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Clock::time_point replayEnd = Clock::now();
    const uint64_t appliedEvents = kl->TotalEventsApplied();
    reportCost(state, "drain", cpuBefore, sizesBefore, appliedEvents, seconds(replayEnd - replayStart));
    if (appliedTs(*kl) >= last) {
      w.CommitNow(*kl);
      if (LabeledError err = run->Join()) state.SkipWithError(("replay failed: " + err.Error()).c_str());
      if (w.Count(*w.rawSrc_) != w.Count(*w.rawDst_)) state.SkipWithError("document counts differ after the replay");
    }
    // A replay (or reader) that has not drained the backlog within the limit is reported with what it got through
    // until then, and drained 0.
    run.reset();
    state.counters["replay_drained"] = appliedTs(*kl) >= last ? 1 : 0;
    state.counters["raw_drained"] = raw.LastTs() >= last ? 1 : 0;

    state.SetIterationTime(seconds(replayEnd - replayStart));
    state.counters["write_ops"] = double(wr.ops) / seconds(wr.last - wr.first);
    state.counters["raw_ops"] = double(raw.Events()) / seconds(rawEnd - rawStart);
    state.counters["replay_ops"] = double(appliedEvents) / seconds(replayEnd - replayStart);
    state.counters["replay_over_raw"] = seconds(rawEnd - rawStart) / seconds(replayEnd - replayStart);
  }
}
BENCHMARK(BM_BacklogDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The rates in increasing order up to the first whose lag reached 1 s.
  int64_t best = 0;
  for (const auto& [rate, lag] : maxLagPerRate()) {
    if (lag >= 1.0) break;
    best = rate;
  }
  if (!maxLagPerRate().empty()) {
    std::printf("highest rate with lag under 1 s: %lld operations/s (goal >= 50000)\n", static_cast<long long>(best));
  }
  return 0;
}
