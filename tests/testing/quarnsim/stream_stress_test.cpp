// Writers, half of them in transactions, against a three-member set while a cluster-wide change stream reads
// along, then streams resumed from post-batch resume tokens taken at random: every acknowledged write shows
// up exactly once, in its writer's order, in every stream. The amount of work is fixed by operation counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace quarnsim::testing {
namespace {

constexpr int kWriters = 8;  // the first half plain, the rest transactional
constexpr int kOpsEach = 40;
constexpr int kResumes = 6;
// Batches in a row that bring nothing before a reader gives up (each waits at most kWaitMS).
constexpr int kIdleBatches = 100;
constexpr int64_t kWaitMS = 20;

Buffer SecondaryOk(Doc d) { return d.Sub("$readPreference", Doc().String("mode", "secondaryPreferred").Build()).Build(); }

Buffer ClusterStream(const std::optional<Buffer>& startAfter) {
  Doc stage;
  stage.Bool("allChangesForCluster", true);
  if (startAfter) stage.Sub("startAfter", *startAfter);
  return SecondaryOk(Doc()
                         .Int32("aggregate", 1)
                         .Docs("pipeline", {Doc().Sub("$changeStream", stage.Build()).Build()})
                         .Sub("cursor", Doc().Int32("batchSize", 0).Build()));
}

Buffer StressInsert(const std::string& id, int w, int i) {
  return Doc()
      .String("insert", "s")
      .Docs("documents", {Doc().String("_id", id).Int32("w", w).Int32("i", i).Build()})
      .Build();
}

Buffer SetV(const std::string& id, int v) {
  return Doc()
      .String("update", "s")
      .Docs("updates", {Doc()
                            .Sub("q", Doc().String("_id", id).Build())
                            .Sub("u", Doc().Sub("$set", Doc().Int32("v", v).Build()).Build())
                            .Build()})
      .Build();
}

std::string Id(int w, int i, char part = 0) {
  std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
  if (part != 0) id.push_back(part);
  return id;
}

// One write as its event names it: "I:<_id>" or "U:<_id>:<v>".
std::string Key(const bsoncore::Document& ev) {
  std::string op(ev.Lookup("operationType").StringValue());
  std::string id(ev.Lookup("documentKey").Document().Lookup("_id").StringValue());
  if (op == "insert") return "I:" + id;
  if (op == "update") {
    auto v = ev.Lookup("updateDescription").Document().Lookup("updatedFields").Document().Lookup("v").Int32();
    return "U:" + id + ":" + std::to_string(v);
  }
  return op + ":" + id;
}

int WriterOf(const std::string& key) {
  size_t w = key.find(":w");
  return w == std::string::npos ? -1 : std::stoi(key.substr(w + 2));
}

bool Acknowledged(const std::optional<Reply>& r) {
  return r && Ok(*r) == 1.0 && !r->document().LookupErr("writeErrors").ok();
}

bool Modified(const std::optional<Reply>& r) { return Acknowledged(r) && Field(*r, "nModified").AsInt64() == 1; }

// Each writer's acknowledged writes, in the order it made them.
std::vector<std::string> Write(uint16_t port, int w) {
  RawClient c(port);
  std::vector<std::string> acked;
  const bool txn = w >= kWriters / 2;
  Session s{Lsid(static_cast<char>('A' + w)), 0};
  bool lastCommitted = false;
  for (int i = 0; i < kOpsEach; ++i) {
    if (!txn) {
      if (Acknowledged(c.Command("stress", StressInsert(Id(w, i), w, i)))) acked.push_back("I:" + Id(w, i));
      if (i % 3 == 2 && Modified(c.Command("stress", SetV(Id(w, i - 1), i)))) {
        acked.push_back("U:" + Id(w, i - 1) + ":" + std::to_string(i));
      }
      continue;
    }
    ++s.txn;
    std::vector<std::string> writes = {"I:" + Id(w, i, 'a'), "I:" + Id(w, i, 'b')};
    bool ok = Acknowledged(c.Command("stress", s.InTxn(Doc()
                                                           .String("insert", "s")
                                                           .Docs("documents", {Doc().String("_id", Id(w, i, 'a')).Build()}),
                                                       true))) &&
              Acknowledged(c.Command("stress", s.InTxn(Doc().String("insert", "s").Docs(
                                                   "documents", {Doc().String("_id", Id(w, i, 'b')).Build()}))));
    if (ok && lastCommitted) {
      // The previous transaction's document, so that the commit reports an update.
      Doc upd;
      upd.String("update", "s")
          .Docs("updates", {Doc()
                                .Sub("q", Doc().String("_id", Id(w, i - 1, 'a')).Build())
                                .Sub("u", Doc().Sub("$set", Doc().Int32("v", i).Build()).Build())
                                .Build()});
      ok = Modified(c.Command("stress", s.InTxn(std::move(upd))));
      writes.push_back("U:" + Id(w, i - 1, 'a') + ":" + std::to_string(i));
    }
    lastCommitted = ok && Acknowledged(c.Command("admin", s.Commit()));
    if (lastCommitted) {
      acked.insert(acked.end(), writes.begin(), writes.end());
    } else {
      c.Command("admin", s.Abort());
    }
  }
  return acked;
}

struct StressBatch {
  Buffer token;    // its post-batch resume token
  size_t seen = 0;  // events the stream had returned up to and with it
};

struct Stream {
  std::vector<std::string> events;
  std::vector<StressBatch> batches;
  std::string error;
};

// The events of one batch and its post-batch resume token, added to `out`; false with `error` set when the
// reply is not a batch.
bool Take(const Reply& r, std::string_view batchName, Stream& out) {
  auto cur = Field(r, "cursor").Document();
  auto batch = cur.Lookup(batchName).Array().Values();
  if (!batch.ok()) {
    out.error = "no batch";
    return false;
  }
  for (const auto& ev : *batch) out.events.push_back(Key(ev.Document()));
  auto pbrt = cur.Lookup("postBatchResumeToken").Document().bytes();
  out.batches.push_back({Buffer(pbrt.begin(), pbrt.end()), out.events.size()});
  return true;
}

// Opens a stream (a resumed one may bring events at once): its cursor, or 0 with `error` set.
int64_t Open(RawClient& c, const Buffer& open, Stream& out) {
  auto r = c.Command("admin", open);
  if (!r || Ok(*r) != 1.0) {
    out.error = r ? Str(*r, "errmsg") : "no reply";
    return 0;
  }
  if (!Take(*r, "firstBatch", out)) return 0;
  return Field(*r, "cursor").Document().Lookup("id").Int64();
}

// Reads an open stream until it has returned `want()` events (unknown, SIZE_MAX, while writers still write),
// or gives up once that many batches in a row have brought nothing after the number became known.
Stream Read(RawClient& c, int64_t cursor, Stream out, const std::function<size_t()>& want) {
  if (cursor == 0) return out;
  int idle = 0;
  while (out.events.size() < want()) {
    auto more = c.Command("admin", SecondaryOk(Doc()
                                                   .Int64("getMore", cursor)
                                                   .String("collection", "$cmd.aggregate")
                                                   .Int64("maxTimeMS", kWaitMS)));
    if (!more || Ok(*more) != 1.0) {
      out.error = more ? Str(*more, "errmsg") : "no reply";
      return out;
    }
    const size_t before = out.events.size();
    if (!Take(*more, "nextBatch", out)) return out;
    idle = out.events.size() == before && want() != SIZE_MAX ? idle + 1 : 0;
    if (idle >= kIdleBatches) break;
  }
  return out;
}

// In `events`, every key of `acked` once and nothing else; each writer's keys in its order.
void ExpectExactlyOnceInWriterOrder(const std::vector<std::string>& events,
                                    const std::vector<std::vector<std::string>>& acked) {
  std::multiset<std::string> got(events.begin(), events.end());
  size_t total = 0;
  for (const auto& writes : acked) {
    total += writes.size();
    for (const std::string& k : writes) EXPECT_EQ(got.count(k), 1u) << k;
  }
  EXPECT_EQ(events.size(), total);
  std::vector<std::vector<std::string>> perWriter(acked.size());
  for (const std::string& k : events) {
    int w = WriterOf(k);
    if (w >= 0 && w < static_cast<int>(acked.size())) perWriter[static_cast<size_t>(w)].push_back(k);
  }
  for (size_t w = 0; w < acked.size(); ++w) EXPECT_EQ(perWriter[w], acked[w]) << "writer " << w;
}

TEST(ChangeStreamStress, EveryAcknowledgedWriteOnceInItsWritersOrderInEveryStream) {
  StartOptions o;
  // Every reading of the wall clock is a second later, so that every read of an idle stream moves its
  // token on: a reader that could report a time whose entries were not all written yet gets every chance.
  auto wall = std::make_shared<std::atomic<uint32_t>>(1700000000);
  o.wallSeconds = [wall] { return wall->fetch_add(1); };
  auto rs = StartSet(3, o);
  ASSERT_TRUE(rs);

  // The acknowledged writes in all, once every writer is done.
  std::atomic<size_t> total{SIZE_MAX};
  Stream live;
  RawClient liveClient(rs->member(1).port());
  std::vector<std::vector<std::string>> acked(kWriters);
  // Open before any write, so that it must return every one.
  const int64_t liveCursor = Open(liveClient, ClusterStream(std::nullopt), live);
  ASSERT_EQ(live.error, "");
  std::thread reader([&] { live = Read(liveClient, liveCursor, std::move(live), [&] { return total.load(); }); });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] { acked[static_cast<size_t>(w)] = Write(rs->member(0).port(), w); });
  }
  for (std::thread& t : writers) t.join();
  size_t sum = 0;
  for (const auto& a : acked) sum += a.size();
  total = sum;
  reader.join();
  ASSERT_EQ(live.error, "");
  ASSERT_GT(sum, size_t{kWriters * kOpsEach});
  ExpectExactlyOnceInWriterOrder(live.events, acked);

  // Streams resumed from tokens the live stream was given return what it returned after them.
  std::mt19937 rng(38);
  ASSERT_FALSE(live.batches.empty());
  RawClient resumeClient(rs->member(2).port());
  for (int k = 0; k < kResumes; ++k) {
    const StressBatch& from = live.batches[rng() % live.batches.size()];
    SCOPED_TRACE("resumed after " + std::to_string(from.seen) + " events");
    const size_t after = live.events.size() - from.seen;
    Stream resumed;
    const int64_t cursor = Open(resumeClient, ClusterStream(from.token), resumed);
    resumed = Read(resumeClient, cursor, std::move(resumed), [after] { return after; });
    ASSERT_EQ(resumed.error, "");
    std::vector<std::string> rest(live.events.begin() + static_cast<std::ptrdiff_t>(from.seen), live.events.end());
    EXPECT_EQ(resumed.events, rest);
  }
}

}  // namespace
}  // namespace quarnsim::testing
