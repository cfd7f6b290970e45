#pragma once
// The shared side of the bulk read and write benchmarks against the in-process quarnsim: 1 M documents to
// drain (bench.drain, loaded once without the code under test) and 1 M documents of about 200 bytes to
// insert (into bench.ins, dropped before each timed run), and the raw-socket client that does the same work
// as the code under test with hand-built messages. Single-threaded. Header-only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/net/net.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/document_sequence.h"
#include "quarn-driver/driver/wiremessage/wiremessage.h"
#include "quarnsim_server.h"

namespace kelvane::bench {

namespace bsoncore = quarn::bsoncore;
namespace wm = quarn::driver::wiremessage;

constexpr int kDocs = 1'000'000;
constexpr int32_t kMaxBatchCount = 100000;
constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024;

inline uint16_t simPort() {
  std::string addr = BenchSim().address();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// bench.drain holds kDocs documents {_id: i, x: i}.
inline void seedDrainCollection() {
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
      BenchSim().RunCommand("bench", body, {{"documents", views}});
    }
    return true;
  }();
  (void)done;
}

// Walks every document of a batch, reading one field as a consumer would.
inline int64_t walk(bsoncore::DocumentSequence& batch, int64_t* bytes) {
  int64_t n = 0;
  for (;;) {
    base::Result<bsoncore::Document> d = batch.Next();
    if (!d.ok()) break;
    *bytes += static_cast<int64_t>(d->size());
    if (d->LookupErr("x").ok()) ++n;
  }
  return n;
}

// One socket; bodies built with the appenders, each reply parsed as an OP_MSG.
class RawConn {
 public:
  RawConn() {
    auto c = base::net::DefaultDialer().DialConn(ctx_, "127.0.0.1", simPort());
    if (!c.ok()) std::abort();
    conn_ = std::move(*c);
  }
  // Sends body + $db (+ one document sequence) and reads the reply; the reply's body.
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

// The raw client's drain of bench.drain: find, then getMore until the cursor is exhausted.
inline void rawDrain(benchmark::State& state) {
  seedDrainCollection();
  RawConn raw;
  int64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    base::Buffer find;
    bsoncore::AppendStringElement(find, "find", "drain");
    bsoncore::Document reply = raw.roundTrip(find, "bench");
    int64_t id = reply.Lookup("cursor", "id").Int64();
    bsoncore::DocumentSequence batch{bsoncore::ArraySequenceStyle, reply.Lookup("cursor", "firstBatch").Array().bytes(),
                                     0};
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

// kDocs documents of about 200 bytes.
inline const std::vector<base::Buffer>& insertDocs() {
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

// Drops bench.ins in the server itself, outside the code under test.
inline void dropInserted() {
  base::Buffer body;
  int32_t idx = bsoncore::AppendDocumentStart(body);
  bsoncore::AppendStringElement(body, "drop", "ins");
  (void)bsoncore::AppendDocumentEnd(body, idx);
  BenchSim().RunCommand("bench", body);
}

// Times insertAll (which returns how many documents it inserted) over a freshly dropped collection each time.
template <typename Fn>
void timeInserts(benchmark::State& state, Fn insertAll) {
  int64_t bytes = 0;
  for (const base::Buffer& d : insertDocs()) bytes += static_cast<int64_t>(d.size());
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dropInserted();
    state.ResumeTiming();
    int64_t inserted = insertAll();
    if (inserted != kDocs) state.SkipWithError("insert failed");
    n += inserted;
  }
  dropInserted();
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
}

// The raw client's insert of insertDocs(): the executor's cut (at most the server's count, and no more bytes
// than its message size), sent as document sequences.
inline void rawInsertAll(benchmark::State& state) {
  const std::vector<base::Buffer>& docs = insertDocs();
  RawConn raw;
  base::Buffer ins;
  bsoncore::AppendStringElement(ins, "insert", "ins");
  timeInserts(state, [&]() -> int64_t {
    int64_t n = 0;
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

}  // namespace kelvane::bench
