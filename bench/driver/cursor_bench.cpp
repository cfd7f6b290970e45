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

#include "base/net/net.h"
#include "quarn-driver/bsoncore/document_sequence.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/operation/drop.h"
#include "quarn-driver/driver/operation/find.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/operation/insert.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/internal/csot/csot.h"
#include "../common/one_connection_server.h"
#include "../common/quarnsim_server.h"

namespace {

using namespace quarn;
using namespace quarn::driver;
namespace wm = quarn::driver::wiremessage;

constexpr int kDocs = 1'000'000;
constexpr int32_t kMaxBatchCount = 100000;
constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024;

quarnsim::Server& sim() { return kelvane::bench::BenchSim(); }

uint16_t simPort() {
  std::string addr = sim().address();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

using kelvane::bench::OneConnectionServer;

std::shared_ptr<Deployment> deployment() {
  static std::shared_ptr<Deployment> d = [] {
    auto conn = topology::connection::newConnection(
        sim().address(), {topology::WithHandshaker(std::make_shared<operation::Hello>())});
    if (!conn->connect(base::Context::Background()).ok()) std::abort();
    return std::shared_ptr<Deployment>(std::make_shared<SingleServerDeployment>(std::make_shared<OneConnectionServer>(conn)));
  }();
  return d;
}

// bench.drain holds kDocs documents {_id: i, x: i}, loaded once without the code under test.
void seedDrainCollection() {
  static bool done = [] {
    std::vector<base::Buffer> docs;
    for (int i = 0; i < kDocs; ++i) {
      base::Buffer d;
      int32_t idx = bsoncore::AppendDocumentStart(d);
      bsoncore::AppendInt32Element(d, "_id", i);
      bsoncore::AppendInt32Element(d, "x", i);
      (void)bsoncore::AppendDocumentEnd(d, idx);
      docs.push_back(std::move(d));
    }
    base::Buffer body;
    int32_t idx = bsoncore::AppendDocumentStart(body);
    bsoncore::AppendStringElement(body, "insert", "drain");
    (void)bsoncore::AppendDocumentEnd(body, idx);
    for (int from = 0; from < kDocs; from += kMaxBatchCount) {
      std::vector<bsoncore::ByteView> views(docs.begin() + from, docs.begin() + std::min(kDocs, from + kMaxBatchCount));
      sim().RunCommand("bench", body, {{"documents", views}});
    }
    return true;
  }();
  (void)done;
}

// Walks every document of a batch, reading one field as a consumer would.
int64_t walk(bsoncore::DocumentSequence& batch, int64_t* bytes) {
  int64_t n = 0;
  for (;;) {
    base::Result<bsoncore::Document> d = batch.Next();
    if (!d.ok()) break;
    *bytes += static_cast<int64_t>(d->size());
    if (d->LookupErr("x").ok()) ++n;
  }
  return n;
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

// The raw client: one socket, the same find and getMore bodies built with the same appenders, each reply
// parsed as an OP_MSG and its batch walked the same way.
class RawConn {
 public:
  RawConn() {
    auto c = base::net::DefaultDialer().DialConn(ctx_, "127.0.0.1", simPort());
    if (!c.ok()) std::abort();
    conn_ = std::move(*c);
  }
  // Sends body + $db (+ one document sequence) and reads the reply into reply_; the reply's body.
  bsoncore::Document roundTrip(const base::Buffer& fields, std::string_view db, std::string_view seqName = {},
                               std::span<const base::Buffer> seq = {}) {
    msg_.clear();
    size_t pos = wm::AppendHeaderStart(msg_, id_++, 0, wm::OpCode::OpMsg);
    wm::AppendMsgFlags(msg_, 0);
    wm::AppendMsgSectionType(msg_, wm::SectionType::SingleDocument);
    int32_t idx = bsoncore::AppendDocumentStart(msg_);
    msg_.insert(msg_.end(), fields.begin(), fields.end());
    bsoncore::AppendStringElement(msg_, "$db", db);
    (void)bsoncore::AppendDocumentEnd(msg_, idx);
    if (!seqName.empty()) {
      std::vector<bsoncore::ByteView> views(seq.begin(), seq.end());
      wm::AppendMsgSectionDocumentSequence(msg_, seqName, views);
    }
    wm::UpdateLength(msg_, pos);
    if (conn_->Write(ctx_, msg_).err) std::abort();
    uint8_t head[4];
    if (base::net::ReadFull(ctx_, *conn_, head).err) std::abort();
    reply_.resize(static_cast<size_t>(base::LoadLE<int32_t>(head)));
    std::memcpy(reply_.data(), head, 4);
    if (base::net::ReadFull(ctx_, *conn_, std::span<uint8_t>(reply_.data() + 4, reply_.size() - 4)).err) std::abort();
    auto parsed = wm::ParseOpMsg(base::ByteView(reply_).subspan(16));
    if (!parsed.ok()) std::abort();
    return bsoncore::Document(parsed->body);
  }

 private:
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<base::net::Conn> conn_;
  base::Buffer msg_, reply_;
  int32_t id_ = 1;
};

void BM_RawClientDrain(benchmark::State& state) {
  seedDrainCollection();
  RawConn raw;
  int64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    base::Buffer find;
    bsoncore::AppendStringElement(find, "find", "drain");
    bsoncore::Document reply = raw.roundTrip(find, "bench");
    int64_t id = reply.Lookup("cursor", "id").Int64();
    bsoncore::DocumentSequence batch{bsoncore::ArraySequenceStyle, reply.Lookup("cursor", "firstBatch").Array().bytes(), 0};
    int64_t n = walk(batch, &bytes);
    while (id != 0) {
      base::Buffer gm;
      bsoncore::AppendInt64Element(gm, "getMore", id);
      bsoncore::AppendStringElement(gm, "collection", "drain");
      reply = raw.roundTrip(gm, "bench");
      id = reply.Lookup("cursor", "id").Int64();
      batch = {bsoncore::ArraySequenceStyle, reply.Lookup("cursor", "nextBatch").Array().bytes(), 0};
      n += walk(batch, &bytes);
    }
    if (n != kDocs) state.SkipWithError("incomplete drain");
    docs += n;
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RawClientDrain)->UseRealTime()->Unit(benchmark::kMillisecond);

// kDocs documents of about 200 bytes.
const std::vector<base::Buffer>& insertDocs() {
  static std::vector<base::Buffer> docs = [] {
    std::vector<base::Buffer> v;
    v.reserve(kDocs);
    std::string pad(170, 'p');
    for (int i = 0; i < kDocs; ++i) {
      base::Buffer d;
      int32_t idx = bsoncore::AppendDocumentStart(d);
      bsoncore::AppendInt32Element(d, "_id", i);
      bsoncore::AppendInt64Element(d, "n", i);
      bsoncore::AppendStringElement(d, "pad", pad);
      (void)bsoncore::AppendDocumentEnd(d, idx);
      v.push_back(std::move(d));
    }
    return v;
  }();
  return docs;
}

void dropInserted(const base::Context& ctx) {
  (void)operation::DropCollection::NewDropCollection().Collection("ins").Database("bench").Deployment(deployment()).Execute(ctx);
}

// Times insertAll (which returns how many documents it inserted) over a freshly dropped collection each time.
template <typename Fn>
void timeInserts(benchmark::State& state, Fn insertAll) {
  base::Context ctx = base::Context::Background();
  int64_t bytes = 0;
  for (const base::Buffer& d : insertDocs()) bytes += static_cast<int64_t>(d.size());
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dropInserted(ctx);
    state.ResumeTiming();
    int64_t inserted = insertAll();
    if (inserted != kDocs) state.SkipWithError("insert failed");
    n += inserted;
  }
  dropInserted(ctx);
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
}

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

void BM_RawClientInsert(benchmark::State& state) {
  const std::vector<base::Buffer>& docs = insertDocs();
  RawConn raw;
  base::Buffer ins;
  bsoncore::AppendStringElement(ins, "insert", "ins");
  timeInserts(state, [&]() -> int64_t {
    int64_t n = 0;
    // The same cut as the executor's: at most the server's count, and no more bytes than its document size.
    for (size_t from = 0; from < docs.size();) {
      size_t to = from, total = 0;
      while (to < docs.size() && to - from < static_cast<size_t>(kMaxBatchCount) &&
             (to == from || total + docs[to].size() <= kMaxBatchBytes)) {
        total += docs[to].size();
        ++to;
      }
      bsoncore::Document reply = raw.roundTrip(ins, "bench", "documents", std::span(docs).subspan(from, to - from));
      n += reply.Lookup("n").AsInt64();
      from = to;
    }
    return n;
  });
}
BENCHMARK(BM_RawClientInsert)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
