// The collection copy between two quarnsim processes over loopback, beside a raw client inserting the same
// documents into the destination on as many connections as the copy has inserters, in the same run:
// - small: 1,000,000 documents of about 200 bytes;
// - large: 10,000 documents of about 100 KB.
// The copy runs as an instance runs it at the default load level (4 parallel partitions of 4 inserters each,
// 4 partitions over the _id range, 16 MiB pooled buffers, the sync's clients with their default wire
// compression); the raw client sends the same documents, uncompressed, in the batches the copy's buffers make.
// Each run starts on an empty destination collection and is checked for the full document count. Counters:
// documents/s, MB/s, the resident set size of this process when the run started, its highest while the copy or
// the raw inserts ran and once they had ended (the servers run in processes of their own; the raw client's
// messages are built before its timed run and count in its figures, the copy holds none of its own), and this
// process's CPU seconds per million documents. After the benchmarks, each copy rate is printed as a
// ratio of the raw rate. A second baseline, the raw copier, reads each partition's range from the source with
// the copy's find and inserts each batch before reading the next (one source and one destination connection per
// partition, uncompressed): what the copy's work costs the servers, without the copy's code.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/access/connect/connect.h"
#include "kelvane/copy/run/collection_copy.h"
#include "kelvane/log/logger/writers.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "quarnlib/uuid/uuid.h"
#include "testing/quarnsim/rawclient/raw_client.h"

namespace {

using namespace kelvane;  // NOLINT: a benchmark's own file
namespace bp = quarn::bson::primitive;
namespace bsoncore = quarn::bsoncore;
using copy::partitions::PartitionPtr;

constexpr int64_t kParallelPartitions = 4;
constexpr int64_t kInsertersPerPartition = 4;
// One partition per copier, as a collection of about four partition sizes gets.
constexpr int kPartitions = 4;
constexpr int64_t kBufferDocs = 10000;
constexpr int64_t kBufferBytes = 15728640;

// One quarnsim replica-set member in a process of its own, on a free loopback port; ended with the benchmark.
class simProcess {
 public:
  explicit simProcess(const std::string& setName) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    std::vector<std::string> args = {KELVANE_QUARNSIM_PATH, "--host",     "127.0.0.1", "--port", "0", "--mode",
                                     "replset",             "--set-name", setName,     "--record-capacity", "0"};
    // COPY_BENCH_PLAIN_WIRE=1: the servers offer no compressor the clients know, so nothing is compressed on
    // the wire (to tell the compression's share of the copy's cost).
    if (const char* plain = std::getenv("COPY_BENCH_PLAIN_WIRE"); plain != nullptr && std::string(plain) == "1") {
      args.push_back("--compressors");
      args.push_back("noop");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // The server ends with the benchmark, also when the benchmark aborts.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execv(KELVANE_QUARNSIM_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      std::fprintf(stderr, "quarnsim did not start: %s\n", line.c_str());
      std::abort();
    }
    address_ = line.substr(prefix.size());
    port_ = static_cast<uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
    setName_ = setName;
  }
  ~simProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::string URI() const { return fmt::format("quarndb://{}/?replicaSet={}", address_, setName_); }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
  std::string setName_;
  uint16_t port_ = 0;
};

opcontext::C benchCtx() {
  static auto flags = [] {
    auto f = std::make_shared<flagvalues::HiddenFlagValues>();
    f->NumParallelPartitions = kParallelPartitions;
    f->NumInsertersPerPartition = kInsertersPerPartition;
    f->NumDocBuffersPerInserter = 2;
    f->DocBufferMaxNumDocs = kBufferDocs;
    f->DocBufferFlushBytes = kBufferBytes;
    f->PartitionCursorBatchSize = 10000;
    // The program's default; zero would time every operation as slow.
    f->SlowOperationWarningThreshold = std::chrono::seconds(60);
    return f;
  }();
  return opcontext::New(base::Context::Background(), nullptr,
                        logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kWarn), flags,
                        "kelvane_reserved_for_internal_use", "");
}

template <typename Handle>
Handle connect(const opcontext::C& ctx, const simProcess& sim, const access::handles::ClientType& side,
               std::shared_ptr<quarn::Client>* plain) {
  auto [opts, err] = access::connect::newClientOptions(ctx, sim.URI(), side, "bench", "bench-process");
  if (err) std::abort();
  auto [client, cerr] = access::connect::NewConnectedClient(ctx, opts, retry::Retryer::New(std::chrono::seconds(30)));
  if (cerr) std::abort();
  auto info = quarnlib::quarn::buildinfo::GetFromClient(ctx.Context(), *client);
  if (!info.ok()) std::abort();
  *plain = client;
  if constexpr (std::is_same_v<Handle, access::handles::SourceClient>) {
    return access::handles::NewSourceClient(client, opts, info->ServerVersion(), false);
  } else {
    return access::handles::NewDestinationClient(client, opts, info->ServerVersion(), false);
  }
}

// Both servers and the sync's clients, started once.
struct world {
  simProcess src{"rsSrc"};
  simProcess dst{"rsDst"};
  opcontext::C ctx = benchCtx();
  std::shared_ptr<quarn::Client> srcPlain, dstPlain;
  access::handles::SourceClient source = connect<access::handles::SourceClient>(ctx, src, access::handles::SourceClientType, &srcPlain);
  access::handles::DestinationClient destination =
      connect<access::handles::DestinationClient>(ctx, dst, access::handles::DestinationClientType, &dstPlain);
  retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(60));
};

world& W() {
  static world w;
  return w;
}

// A document of about `size` bytes: {_id: i (64-bit), n: i, s: "<filler>"}.
base::Buffer makeDoc(int64_t i, size_t size) {
  base::Buffer d;
  int32_t idx = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendInt64Element(d, "_id", i);
  bsoncore::AppendInt32Element(d, "n", static_cast<int32_t>(i));
  const size_t used = d.size() + 4 + 2 + 4 + 1 + 1;
  bsoncore::AppendStringElement(d, "s", std::string(size > used ? size - used : 1, static_cast<char>('a' + i % 26)));
  (void)bsoncore::AppendDocumentEnd(d, idx);
  return d;
}

struct workload {
  std::string coll;
  int64_t numDocs = 0;
  size_t docSize = 0;
  int64_t bytes = 0;
  quarnlib::uuid::UUID srcUUID;
};

// The documents of a workload and the copy's buffer boundaries over them ([from, to) per batch).
struct docSet {
  std::vector<base::Buffer> docs;
  std::vector<std::pair<size_t, size_t>> batches;
  int64_t bytes = 0;
};

docSet buildDocs(const workload& w) {
  docSet out;
  out.docs.reserve(static_cast<size_t>(w.numDocs));
  size_t from = 0;
  int64_t batchBytes = 0;
  for (int64_t i = 0; i < w.numDocs; ++i) {
    out.docs.push_back(makeDoc(i, w.docSize));
    const int64_t size = static_cast<int64_t>(out.docs.back().size());
    const size_t at = out.docs.size() - 1;
    if (at > from && (batchBytes + size > kBufferBytes || static_cast<int64_t>(at - from) + 1 > kBufferDocs)) {
      out.batches.push_back({from, at});
      from = at;
      batchBytes = 0;
    }
    batchBytes += size;
    out.bytes += size;
  }
  out.batches.push_back({from, out.docs.size()});
  return out;
}

// Gives freed memory back to the system, so that the next figure starts from what is really held.
void releaseMemory(docSet& d) {
  d = docSet{};
  malloc_trim(0);
}

// The resident set size now, in MiB.
double rssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Samples the resident set size every 5 ms while it lives; Peak is the highest seen.
class rssSampler {
 public:
  rssSampler() : peak_(rssMiB()), t_([this] {
      while (!stop_.load()) {
        const double now = rssMiB();
        double seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~rssSampler() { Stop(); }
  double Stop() {
    if (t_.joinable()) {
      stop_ = true;
      t_.join();
    }
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_;
  std::thread t_;
};

quarnlib::uuid::UUID uuidOf(quarn::Client& c, const std::string& coll) {
  auto specs = c.Database("bench").ListCollectionSpecifications(base::Context::Background(), bp::D{{"name", coll}});
  if (!specs.ok() || specs->empty() || !(*specs)[0].UUID) std::abort();
  return quarnlib::uuid::ParseBinary(*(*specs)[0].UUID).value();
}

void runOrDie(quarn::Client& c, const std::string& db, const bp::D& cmd) {
  if (auto err = c.Database(db).RunCommand(base::Context::Background(), cmd).Err()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
}

// One insert message per batch of the copy's buffer boundaries, built before any timed run.
std::vector<base::Buffer> insertMessages(const workload& w, const docSet& d) {
  base::Buffer body;
  int32_t idx = bsoncore::AppendDocumentStart(body);
  bsoncore::AppendStringElement(body, "insert", w.coll);
  bsoncore::AppendBooleanElement(body, "ordered", false);
  bsoncore::AppendBooleanElement(body, "bypassDocumentValidation", true);
  bsoncore::AppendStringElement(body, "$db", "bench");
  (void)bsoncore::AppendDocumentEnd(body, idx);
  std::vector<base::Buffer> out;
  int32_t id = 1;
  for (const auto& [from, to] : d.batches) {
    std::vector<base::Buffer> seq(d.docs.begin() + static_cast<ptrdiff_t>(from),
                                  d.docs.begin() + static_cast<ptrdiff_t>(to));
    out.push_back(quarnsim::testing::RawClient::Msg(id++, body, 0, {{"documents", std::move(seq)}}));
  }
  return out;
}

// Sends the messages with `conns` raw connections to the port, each connection taking the next message and
// waiting for its reply; false on any failure (a reply without "ok": 1 included).
bool rawInsert(uint16_t port, const std::vector<base::Buffer>& msgs, int conns) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&] {
      quarnsim::testing::RawClient raw(port);
      if (!raw.connected()) {
        ok = false;
        return;
      }
      for (size_t b = next++; b < msgs.size(); b = next++) {
        if (!raw.Send(msgs[b])) ok = false;
        auto reply = raw.Read();
        if (!reply) {
          ok = false;
          continue;
        }
        const bsoncore::Document body = reply->document();
        auto okField = body.Lookup("ok").DoubleOK();
        if (!okField || *okField != 1.0 || body.Lookup("writeErrors").ArrayOK()) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

workload& prepared(const std::string& coll, int64_t numDocs, size_t docSize) {
  static std::map<std::string, std::unique_ptr<workload>> all;
  auto& slot = all[coll];
  if (slot) return *slot;
  slot = std::make_unique<workload>();
  workload& w = *slot;
  w.coll = coll;
  w.numDocs = numDocs;
  w.docSize = docSize;
  docSet d = buildDocs(w);
  w.bytes = d.bytes;
  // The source collection, loaded once with the raw client.
  runOrDie(*W().srcPlain, "bench", bp::D{{"create", coll}});
  {
    std::vector<base::Buffer> msgs = insertMessages(w, d);
    releaseMemory(d);
    if (!rawInsert(W().src.Port(), msgs, 8)) std::abort();
  }
  malloc_trim(0);
  w.srcUUID = uuidOf(*W().srcPlain, coll);
  return w;
}

int64_t countOf(quarn::Client& c, const std::string& coll) {
  auto n = c.Database("bench").Collection(coll).CountDocuments(base::Context::Background(), bp::D{});
  return n.ok() ? *n : -1;
}

void freshDestination(const workload& w) {
  (void)W().dstPlain->Database("bench").RunCommand(base::Context::Background(), bp::D{{"drop", w.coll}}).Err();
  runOrDie(*W().dstPlain, "bench", bp::D{{"create", w.coll}});
}

// COPY_BENCH_MEMORY_REPORT=1: after each copy, the allocator's own account (per arena, to standard error) and the
// process's mappings holding the most resident memory, to tell what stays after a copy from where it lies.
void maybeReportMemory(const char* when) {
  const char* on = std::getenv("COPY_BENCH_MEMORY_REPORT");
  if (on == nullptr || std::string(on) != "1") return;
  std::fprintf(stderr, "== memory %s\n", when);
  malloc_stats();
  std::ifstream smaps("/proc/self/smaps");
  std::string line, mapping;
  std::vector<std::pair<long, std::string>> rss;
  while (std::getline(smaps, line)) {
    // A mapping's line starts with its address range in lower-case hex; its fields' names are capitalised.
    if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || (line[0] >= 'a' && line[0] <= 'f'))) {
      mapping = line;
    } else if (line.rfind("Rss:", 0) == 0) {
      rss.emplace_back(std::stol(line.substr(4)), mapping);
    }
  }
  std::sort(rss.begin(), rss.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  long total = 0;
  for (const auto& r : rss) total += r.first;
  std::fprintf(stderr, "%zu mappings, %ld kB resident; largest:\n", rss.size(), total);
  for (size_t i = 0; i < rss.size() && i < 12; ++i) std::fprintf(stderr, "%8ld kB  %s\n", rss[i].first, rss[i].second.c_str());
}

// CPU seconds (user and system) of this process so far.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// What one timed run held and spent: the resident set size when it started, its highest while it ran and once it
// had ended (before the benchmark frees anything of its own), and this process's CPU seconds over the run.
struct runFigures {
  double startRSS = 0;
  double peakRSS = 0;
  double afterRSS = 0;
  double cpu = 0;
};

double peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::map<std::string, double> gRates;

void report(benchmark::State& state, const workload& w, const runFigures& f) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w.numDocs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w.bytes);
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * w.numDocs), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * w.bytes) / 1e6,
                                                  benchmark::Counter::kIsRate);
  state.counters["start_RSS_MiB"] = f.startRSS;
  state.counters["run_peak_RSS_MiB"] = f.peakRSS;
  state.counters["after_RSS_MiB"] = f.afterRSS;
  // CPU of this process only (the servers run in their own): what the copying side costs, whatever the servers'
  // speed.
  state.counters["cpu_s_per_M_docs"] = f.cpu / static_cast<double>(state.iterations()) /
                                       (static_cast<double>(w.numDocs) / 1e6);
}

class benchRecord final : public copy::run::CopyRecord {
 public:
  retry::Retryer Retryer() const override { return W().retryer; }
  const access::handles::SourceClient& SrcClient() const override { return W().source; }
  const access::handles::DestinationClient& DstClient() const override { return W().destination; }
  const access::handles::SourceClient& LongTimeoutSrcClient() const override { return W().source; }
  const access::handles::DestinationClient& LongTimeoutDstClient() const override { return W().destination; }
  std::shared_ptr<state::globalstate::GlobalUUIDMap> UUIDMap() const override { return uuidMap; }
  const std::string& ID() const override { return id; }
  copy::run::CopySettings ReadCopySettings() const override { return {}; }
  std::pair<bp::Timestamp, labelederror::LabeledError> FetchSourceLastOpTimeForPartition(
      const opcontext::C&) const override {
    return {bp::Timestamp{1, 1}, nullptr};
  }
  bool HasCollectionStats(const quarnlib::uuid::UUID&) const override { return true; }
  labelederror::LabeledError PersistCollectionStats(const opcontext::C&, const quarnlib::uuid::UUID&) const override {
    return nullptr;
  }
  labelederror::LabeledError LoadPartitions(
      const std::function<labelederror::LabeledError(const std::vector<PartitionPtr>&)>& fn) const override {
    return fn(list);
  }

  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap = std::make_shared<state::globalstate::GlobalUUIDMap>(W().retryer);
  std::string id = "bench";
  std::vector<PartitionPtr> list;
};

// The partition bounds the copy uses: [lower, upper] per partition, neighbours sharing their bound.
std::pair<int64_t, int64_t> partitionBounds(const workload& w, int p) {
  const int64_t lower = w.numDocs * p / kPartitions;
  const int64_t upper = p + 1 == kPartitions ? w.numDocs - 1 : w.numDocs * (p + 1) / kPartitions;
  return {lower, upper};
}

quarn::bson::RawValue int64Value(int64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return quarn::bson::RawValue::Owning(quarn::bson::bsontype::Type::Int64, std::move(b));
}

runFigures copyOnce(benchmark::State& state, workload& w) {
  const opcontext::C& ctx = W().ctx;
  freshDestination(w);
  benchRecord k;
  state::globalstate::UUIDEntry e;
  e.SrcUUID = w.srcUUID;
  e.DstUUID = uuidOf(*W().dstPlain, w.coll);
  e.SrcDBName = e.DstDBName = "bench";
  e.SrcCollName = e.DstCollName = w.coll;
  k.uuidMap->InsertCachedEntry(ctx, e);
  (void)W().dstPlain->Database(ctx.GetMetadataDBName())
      .RunCommand(ctx.Context(), bp::D{{"drop", "partitions"}})
      .Err();
  if (copy::partitions::CreatePartitionColl(ctx, W().destination, W().retryer)) std::abort();
  for (int p = 0; p < kPartitions; ++p) {
    const auto [lower, upper] = partitionBounds(w, p);
    k.list.push_back(copy::partitions::NewPartition(ctx, w.srcUUID, k.id, int64Value(lower), {"bench", w.coll},
                                              copy::partitions::PartitionNotStarted, int64Value(upper), false,
                                              bp::Timestamp{1, 1}, w.bytes / kPartitions));
  }
  if (copy::partitions::Partitions(k.list).Persist(ctx, W().destination)) std::abort();

  malloc_trim(0);
  runFigures f;
  f.startRSS = rssMiB();
  const double cpuStart = cpuSeconds();
  rssSampler rss;
  const auto start = std::chrono::steady_clock::now();
  labelederror::LabeledError err = copy::run::runCollectionCopy(k, ctx);
  const auto end = std::chrono::steady_clock::now();
  f.peakRSS = rss.Stop();
  f.cpu = cpuSeconds() - cpuStart;
  f.afterRSS = rssMiB();
  maybeReportMemory("after the copy");
  if (err) {
    state.SkipWithError(err.Error().c_str());
    return f;
  }
  state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  if (countOf(*W().dstPlain, w.coll) != w.numDocs) state.SkipWithError("the destination misses documents");
  return f;
}

runFigures rawOnce(benchmark::State& state, workload& w) {
  freshDestination(w);
  std::vector<base::Buffer> msgs;
  {
    docSet d = buildDocs(w);
    msgs = insertMessages(w, d);
    releaseMemory(d);
  }
  runFigures f;
  f.startRSS = rssMiB();
  const double cpuStart = cpuSeconds();
  rssSampler rss;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = rawInsert(W().dst.Port(), msgs, static_cast<int>(kParallelPartitions * kInsertersPerPartition));
  const auto end = std::chrono::steady_clock::now();
  f.peakRSS = rss.Stop();
  f.cpu = cpuSeconds() - cpuStart;
  f.afterRSS = rssMiB();
  msgs = {};
  malloc_trim(0);
  if (!ok) {
    state.SkipWithError("raw insert failed");
    return f;
  }
  state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  if (countOf(*W().dstPlain, w.coll) != w.numDocs) state.SkipWithError("the destination misses documents");
  return f;
}

// {"$expr": {"<op>": ["$_id", {"$literal": v}]}} as one element of the array being built.
void appendIDCondition(base::Buffer& b, std::string_view key, std::string_view op, int64_t v) {
  int32_t cond = bsoncore::AppendDocumentElementStart(b, key);
  int32_t expr = bsoncore::AppendDocumentElementStart(b, "$expr");
  int32_t args = bsoncore::AppendArrayElementStart(b, op);
  bsoncore::AppendStringElement(b, "0", "$_id");
  int32_t lit = bsoncore::AppendDocumentElementStart(b, "1");
  bsoncore::AppendInt64Element(b, "$literal", v);
  (void)bsoncore::AppendDocumentEnd(b, lit);
  (void)bsoncore::AppendDocumentEnd(b, args);
  (void)bsoncore::AppendDocumentEnd(b, expr);
  (void)bsoncore::AppendDocumentEnd(b, cond);
}

// No write error, or only duplicate keys (neighbouring partitions share their bound, as the copy's do).
bool onlyDuplicateKeys(const bsoncore::Document& reply) {
  auto errors = reply.Lookup("writeErrors").ArrayOK();
  if (!errors) return true;
  std::vector<bsoncore::Value> list;
  if (!errors->Values(&list).ok()) return false;
  for (const bsoncore::Value& e : list) {
    auto d = e.DocumentOK();
    auto code = d ? d->Lookup("code").AsInt64OK() : std::nullopt;
    if (!code || *code != 11000) return false;
  }
  return true;
}

// A raw copier: per partition one thread with a source and a destination connection, reading the range with the
// copy's find (same filter and batch size) and getMores, and inserting each batch before it reads the next.
bool rawCopy(const workload& w) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPartitions; ++p) {
    threads.emplace_back([&, p] {
      quarnsim::testing::RawClient src(W().src.Port());
      quarnsim::testing::RawClient dst(W().dst.Port());
      if (!src.connected() || !dst.connected()) {
        ok = false;
        return;
      }
      const auto [lower, upper] = partitionBounds(w, p);
      base::Buffer find;
      int32_t idx = bsoncore::AppendDocumentStart(find);
      bsoncore::AppendStringElement(find, "find", w.coll);
      int32_t filter = bsoncore::AppendDocumentElementStart(find, "filter");
      int32_t all = bsoncore::AppendArrayElementStart(find, "$and");
      appendIDCondition(find, "0", "$gte", lower);
      appendIDCondition(find, "1", "$lte", upper);
      (void)bsoncore::AppendDocumentEnd(find, all);
      (void)bsoncore::AppendDocumentEnd(find, filter);
      bsoncore::AppendInt32Element(find, "batchSize", 10000);
      (void)bsoncore::AppendDocumentEnd(find, idx);
      base::Buffer insert;
      idx = bsoncore::AppendDocumentStart(insert);
      bsoncore::AppendStringElement(insert, "insert", w.coll);
      bsoncore::AppendBooleanElement(insert, "ordered", false);
      bsoncore::AppendBooleanElement(insert, "bypassDocumentValidation", true);
      bsoncore::AppendStringElement(insert, "$db", "bench");
      (void)bsoncore::AppendDocumentEnd(insert, idx);

      auto reply = src.Command("bench", find);
      std::string key = "firstBatch";
      int32_t id = 1;
      while (reply) {
        const bsoncore::Document body = reply->document();
        auto cursor = body.Lookup("cursor").DocumentOK();
        if (!cursor) break;
        auto batch = cursor->Lookup(key).ArrayOK();
        auto cursorID = cursor->Lookup("id").Int64OK();
        if (!batch || !cursorID) break;
        std::vector<bsoncore::Value> values;
        if (!batch->Values(&values).ok()) break;
        if (!values.empty()) {
          std::vector<base::Buffer> seq;
          seq.reserve(values.size());
          for (const bsoncore::Value& v : values) seq.emplace_back(v.Data.begin(), v.Data.end());
          if (!dst.Send(quarnsim::testing::RawClient::Msg(id++, insert, 0, {{"documents", std::move(seq)}}))) break;
          auto ins = dst.Read();
          if (!ins) break;
          auto okField = ins->document().Lookup("ok").DoubleOK();
          if (!okField || *okField != 1.0 || !onlyDuplicateKeys(ins->document())) break;
        }
        if (*cursorID == 0) return;
        base::Buffer more;
        int32_t m = bsoncore::AppendDocumentStart(more);
        bsoncore::AppendInt64Element(more, "getMore", *cursorID);
        bsoncore::AppendStringElement(more, "collection", w.coll);
        bsoncore::AppendInt32Element(more, "batchSize", 10000);
        (void)bsoncore::AppendDocumentEnd(more, m);
        key = "nextBatch";
        reply = src.Command("bench", more);
      }
      ok = false;
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

runFigures rawCopyOnce(benchmark::State& state, workload& w) {
  freshDestination(w);
  malloc_trim(0);
  runFigures f;
  f.startRSS = rssMiB();
  const double cpuStart = cpuSeconds();
  rssSampler rss;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = rawCopy(w);
  const auto end = std::chrono::steady_clock::now();
  f.peakRSS = rss.Stop();
  f.cpu = cpuSeconds() - cpuStart;
  f.afterRSS = rssMiB();
  if (!ok) {
    state.SkipWithError("raw copy failed");
    return f;
  }
  state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  if (countOf(*W().dstPlain, w.coll) != w.numDocs) state.SkipWithError("the destination misses documents");
  return f;
}

workload& small() { return prepared("small", 1'000'000, 200); }
workload& large() { return prepared("large", 10'000, 100 * 1024); }

std::map<std::string, double> gCPU;

// Over the iterations: the lowest start, the highest peak and after-run figures, the summed CPU.
template <workload& (*Load)(), runFigures (*Once)(benchmark::State&, workload&)>
void runBench(benchmark::State& state) {
  workload& w = Load();
  runFigures all;
  bool first = true;
  for (auto _ : state) {
    const runFigures f = Once(state, w);
    all.startRSS = first ? f.startRSS : std::min(all.startRSS, f.startRSS);
    all.peakRSS = std::max(all.peakRSS, f.peakRSS);
    all.afterRSS = std::max(all.afterRSS, f.afterRSS);
    all.cpu += f.cpu;
    first = false;
  }
  report(state, w, all);
}
void BM_RawInsertSmall(benchmark::State& state) { runBench<small, rawOnce>(state); }
void BM_CopySmall(benchmark::State& state) { runBench<small, copyOnce>(state); }
void BM_RawInsertLarge(benchmark::State& state) { runBench<large, rawOnce>(state); }
void BM_CopyLarge(benchmark::State& state) { runBench<large, copyOnce>(state); }
void BM_RawCopySmall(benchmark::State& state) { runBench<small, rawCopyOnce>(state); }
void BM_RawCopyLarge(benchmark::State& state) { runBench<large, rawCopyOnce>(state); }
// The baselines run first: the copy sets the allocator's thresholds for the whole process, and a baseline run
// after it would pay for settings that are not its own.
BENCHMARK(BM_RawInsertSmall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCopySmall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertLarge)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCopyLarge)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySmall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyLarge)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's documents/s for the ratio lines.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("docs_per_s");
      if (it != r.counters.end() && !r.error_occurred) gRates[r.benchmark_name()] = it->second.value;
      auto cpu = r.counters.find("cpu_s_per_M_docs");
      if (cpu != r.counters.end() && !r.error_occurred) gCPU[r.benchmark_name()] = cpu->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* kind : {"Small", "Large"}) {
    const auto raw = gRates.find(fmt::format("BM_RawInsert{}/iterations:3/manual_time", kind));
    const auto copy = gRates.find(fmt::format("BM_Copy{}/iterations:3/manual_time", kind));
    if (raw != gRates.end() && copy != gRates.end() && raw->second > 0) {
      std::printf("copy/raw %s: %.2f\n", kind, copy->second / raw->second);
    }
    const auto rawCopy = gRates.find(fmt::format("BM_RawCopy{}/iterations:3/manual_time", kind));
    if (rawCopy != gRates.end() && copy != gRates.end() && rawCopy->second > 0) {
      std::printf("copy/raw copier %s: %.2f\n", kind, copy->second / rawCopy->second);
    }
    const auto copyCPU = gCPU.find(fmt::format("BM_Copy{}/iterations:3/manual_time", kind));
    const auto rawCopyCPU = gCPU.find(fmt::format("BM_RawCopy{}/iterations:3/manual_time", kind));
    if (copyCPU != gCPU.end() && rawCopyCPU != gCPU.end() && rawCopyCPU->second > 0) {
      std::printf("CPU s per M docs %s: copy %.2f, raw copier %.2f (%.2fx)\n", kind, copyCPU->second,
                  rawCopyCPU->second, copyCPU->second / rawCopyCPU->second);
    }
  }
  std::printf("peak RSS of the whole run (documents of the raw client and the source load included): %.1f MiB\n",
              peakRSSMiB());
  benchmark::Shutdown();
  return 0;
}
