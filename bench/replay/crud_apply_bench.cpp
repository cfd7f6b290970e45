// CRUD events applied into quarnsim through the CRUD event applier, beside a raw client writing the same
// documents to the same quarnsim in the same run:
// - BM_RawTransactions/N: N threads, each writing its share of the documents with one insert command per
//   document, 50 documents per destination transaction: the writes alone;
// - BM_CrudApplier/N: N appliers (one per thread, as one per processor), each applying its share of the insert
//   events in batches of 50 through ApplyEventsBatch: the writes, and per event the UUID map lookup, the
//   last-write entry read and upsert in the same transaction, and the command building.
// Events are inserts of about 200-byte documents into one collection; the counter gives events per second.
//
// CPU per event of one transaction shape, K events per transaction (the sizes the replay's processors send: about
// 2 per transaction at a few thousand events a second before batches were held, 50 when they are full), on the
// sending thread (its own CPU clock; the servers' threads are not counted):
// - BM_RawSocketTransactions/K: a raw applier with no driver: hand-built messages on one loopback socket, per
//   transaction the last-write entries' read, one insert command with the K documents, the entries' upsert in
//   one update command, and the commit: the same transaction the CRUD applier sends for K inserts into one
//   collection, four round trips;
// - BM_DriverTransactions/K: the same four commands through the driver (session, transaction, command
//   execution);
// - BM_CrudApplierTransactions/K: the CRUD applier's ApplyEventsBatch with K events.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/sync_clients.h"
#include "kelvane/log/logger/writers.h"
#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/runtime/opcontext/opcontext.h"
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
  std::shared_ptr<flagvalues::HiddenFlagValues> flags = [] {
    auto f = std::make_shared<flagvalues::HiddenFlagValues>();
    // The program's default: at zero every operation would be timed as slow and logged.
    f->SlowOperationWarningThreshold = std::chrono::seconds(60);
    return f;
  }();
  opcontext::C ctx = opcontext::New(base::Context::Background(), nullptr, log, flags, "kelvane_reserved_for_internal_use", "");
  access::handles::SourceClient src;
  access::handles::DestinationClient dst;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap =
      std::make_shared<state::globalstate::GlobalUUIDMap>(retry::Retryer::New(std::chrono::seconds(30)));
  state::globalstate::UUIDEntry entry;
  std::vector<replay::pipeline::ApplyEvent> events;
  std::vector<quarn::bson::Raw> docs;

  world() {
    auto c = testsupport::Clusters::Start({}, {});
    if (!c.ok()) std::abort();
    clusters = std::move(*c);
    src = bench::ConnectSide<access::handles::SourceClient>(ctx, *clusters->source, access::handles::SourceClientType);
    dst = bench::ConnectSide<access::handles::DestinationClient>(ctx, *clusters->destination, access::handles::DestinationClientType);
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
      events.push_back(replay::pipeline::ApplyEvent{quarn::bson::Raw(std::move(*bytes)), entry.SrcUUID});
    }
  }

  // An empty destination collection (and last-write states) for the next round.
  void reset() {
    auto rawDst = clusters->destination->RawClient().value();
    base::Context bg = base::Context::Background();
    (void)rawDst->Database("bench").Drop(bg);
    (void)rawDst->Database("kelvane_reserved_for_internal_use").Drop(bg);
    if (rawDst->Database("bench").RunCommand(bg, D{{"create", "c"}}).Err()) std::abort();
    state::replay_stores::LastWriteStates lws(retry::Retryer::New(std::chrono::seconds(30)), dst);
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
      access::handles::DestinationDatabase db = w().dst.Database("bench");
      for (size_t i = from; i < to; i += kBatch) {
        auto [session, serr] = w().dst.StartSession("bench");
        if (serr) std::abort();
        auto [v, err] = session.WithTransaction(w().ctx, [&](const opcontext::C& sctx) -> quarn::TransactionOutcome {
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
    std::vector<std::unique_ptr<replay::apply::CRUDEventApplier>> appliers;
    for (int t = 0; t < n; ++t) {
      replay::apply::Options o;
      o.ThreadNum = t;
      o.SrcClient = w().src;
      o.DstClient = w().dst;
      o.UuidMap = w().uuidMap;
      appliers.push_back(replay::apply::NewCRUDEventApplier(w().ctx, o));
    }
    state.ResumeTiming();
    onThreads(n, [&](int t, size_t from, size_t to) {
      for (size_t i = from; i < to; i += kBatch) {
        std::vector<replay::pipeline::ApplyEvent> batch(w().events.begin() + static_cast<long>(i),
                                                    w().events.begin() + static_cast<long>(std::min(to, i + kBatch)));
        if (appliers[static_cast<size_t>(t)]->ApplyEventsBatch(w().ctx, batch)) std::abort();
      }
    });
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// The sending thread's CPU time so far.
double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The destination's first member, host and port, from its connection string (quarndb://127.0.0.1:p,.../?...).
std::pair<std::string, int> destinationAddress() {
  const std::string cs = w().clusters->destination->ConnectionString();
  const size_t from = cs.find("//") + 2;
  const size_t to = cs.find_first_of(",/?", from);
  const std::string hostPort = cs.substr(from, to - from);
  const size_t colon = hostPort.rfind(':');
  return {hostPort.substr(0, colon), std::atoi(hostPort.c_str() + colon + 1)};
}

// A raw applier's connection: one blocking loopback socket, one message at a time, no compression, no driver.
class rawConn {
 public:
  rawConn() {
    auto [host, port] = destinationAddress();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::abort();
    }
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~rawConn() { ::close(fd_); }
  rawConn(const rawConn&) = delete;
  rawConn& operator=(const rawConn&) = delete;

  // Sends the command as an OP_MSG and returns the reply's body; aborts on anything but ok: 1.
  quarn::bson::Raw Run(const D& cmd) {
    auto body = quarn::bson::Marshal(cmd);
    if (!body.ok()) std::abort();
    const std::vector<uint8_t>& doc = *body;
    out_.assign(21, 0);
    const int32_t len = static_cast<int32_t>(21 + doc.size());
    const int32_t header[4] = {len, ++requestID_, 0, 2013};
    std::memcpy(out_.data(), header, sizeof header);  // flag bits 0, then section kind 0
    out_.insert(out_.end(), doc.begin(), doc.end());
    writeAll(out_.data(), out_.size());
    int32_t replyHeader[4];
    readAll(reinterpret_cast<uint8_t*>(replyHeader), sizeof replyHeader);
    in_.resize(static_cast<size_t>(replyHeader[0]) - sizeof replyHeader);
    readAll(in_.data(), in_.size());
    quarn::bson::Raw reply(std::vector<uint8_t>(in_.begin() + 5, in_.end()));
    auto ok = reply.Lookup("ok");
    if (!ok.IsNumber() || ok.AsInt64() != 1) {
      std::fprintf(stderr, "raw applier: %s failed: %s\n", cmd.empty() ? "?" : cmd[0].Key.c_str(), reply.String().c_str());
      std::abort();
    }
    return reply;
  }

 private:
  void writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) std::abort();
      p += k;
      n -= static_cast<size_t>(k);
    }
  }
  void readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::recv(fd_, p, n, 0);
      if (k <= 0) std::abort();
      p += k;
      n -= static_cast<size_t>(k);
    }
  }

  int fd_ = -1;
  int32_t requestID_ = 0;
  std::vector<uint8_t> out_, in_;
};

// The four commands of one applier transaction over documents [from, to), given how to run a command in the
// transaction (first: whether it opens it).
template <typename RunFn>
void applierTransactionCommands(size_t from, size_t to, RunFn run) {
  const std::string lwsColl = "lastWriteStates.bench";
  A keys, inserts, upserts;
  for (size_t i = from; i < to; ++i) {
    const int32_t id = static_cast<int32_t>(i);
    keys.push_back(D{{"collUUID", w().entry.SrcUUID}, {"docID", id}});
    inserts.push_back(w().docs[i]);
    const quarn::bson::primitive::Timestamp ts{1000, static_cast<uint32_t>(i + 1)};
    upserts.push_back(D{{"q", D{{"_id", D{{"collUUID", w().entry.SrcUUID}, {"docID", id}}}}},
                        {"u", D{{"_id", D{{"collUUID", w().entry.SrcUUID}, {"docID", id}}},
                                {"tsOfLastApply", ts},
                                {"tsOfLastFetch", quarn::bson::primitive::Timestamp{0, 1}}}},
                        {"upsert", true}});
  }
  run(true, "kelvane_reserved_for_internal_use", D{{"find", lwsColl}, {"filter", D{{"_id", D{{"$in", keys}}}}}});
  run(false, "bench",
      D{{"insert", "c"},
        {"documents", inserts},
        {"collectionUUID", w().entry.DstUUID},
        {"bypassDocumentValidation", true},
        {"bypassEmptyTsReplacement", true}});
  run(false, "kelvane_reserved_for_internal_use", D{{"update", lwsColl}, {"updates", upserts}});
}

void reportCPU(benchmark::State& state, double cpu, size_t k) {
  const double events = static_cast<double>(kEvents) * static_cast<double>(state.iterations());
  state.counters["cpu_us_per_event"] = cpu / events * 1e6;
  state.counters["cpu_us_per_txn"] = cpu / (events / double(k)) * 1e6;
  state.counters["events/s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
}

void BM_RawSocketTransactions(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w().reset();
    rawConn conn;
    const quarn::bson::primitive::Binary lsidID{4, [] {
                                                  auto u = quarnlib::uuid::New();
                                                  return std::vector<uint8_t>(u.bytes.begin(), u.bytes.end());
                                                }()};
    state.ResumeTiming();
    const double start = threadCPUSeconds();
    int64_t txn = 0;
    for (size_t i = 0; i < static_cast<size_t>(kEvents); i += k) {
      ++txn;
      auto run = [&](bool first, const std::string& db, D cmd) {
        cmd.push_back({"lsid", D{{"id", lsidID}}});
        cmd.push_back({"txnNumber", txn});
        if (first) {
          cmd.push_back({"startTransaction", true});
          cmd.push_back({"readConcern", D{{"level", "snapshot"}}});
        }
        cmd.push_back({"autocommit", false});
        cmd.push_back({"$db", db});
        conn.Run(cmd);
      };
      applierTransactionCommands(i, std::min(static_cast<size_t>(kEvents), i + k), run);
      run(false, "admin", D{{"commitTransaction", 1}});
    }
    cpu += threadCPUSeconds() - start;
  }
  reportCPU(state, cpu, k);
}

void BM_DriverTransactions(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w().reset();
    state.ResumeTiming();
    const double start = threadCPUSeconds();
    for (size_t i = 0; i < static_cast<size_t>(kEvents); i += k) {
      auto [session, serr] = w().dst.StartSession("bench");
      if (serr) std::abort();
      auto [v, err] = session.WithTransaction(w().ctx, [&](const opcontext::C& sctx) -> quarn::TransactionOutcome {
        labelederror::LabeledError failed;
        applierTransactionCommands(i, std::min(static_cast<size_t>(kEvents), i + k),
                                   [&](bool, const std::string& db, const D& cmd) {
                                     if (failed) return;
                                     failed = w().dst.Database(db).RunCommand(sctx, cmd).Err();
                                   });
        return {{}, failed};
      });
      session.EndSession(w().ctx);
      if (err) std::abort();
    }
    cpu += threadCPUSeconds() - start;
  }
  reportCPU(state, cpu, k);
}

void BM_CrudApplierTransactions(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w().reset();
    replay::apply::Options o;
    o.SrcClient = w().src;
    o.DstClient = w().dst;
    o.UuidMap = w().uuidMap;
    auto applier = replay::apply::NewCRUDEventApplier(w().ctx, o);
    state.ResumeTiming();
    const double start = threadCPUSeconds();
    for (size_t i = 0; i < static_cast<size_t>(kEvents); i += k) {
      std::vector<replay::pipeline::ApplyEvent> batch(w().events.begin() + static_cast<long>(i),
                                                  w().events.begin() + static_cast<long>(std::min<size_t>(kEvents, i + k)));
      if (applier->ApplyEventsBatch(w().ctx, batch)) std::abort();
    }
    cpu += threadCPUSeconds() - start;
  }
  reportCPU(state, cpu, k);
}

BENCHMARK(BM_RawTransactions)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CrudApplier)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSocketTransactions)->Arg(2)->Arg(8)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DriverTransactions)->Arg(2)->Arg(8)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CrudApplierTransactions)->Arg(2)->Arg(8)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
