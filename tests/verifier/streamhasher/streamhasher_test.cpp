/*
 * Checks that a StreamHasher holds change events back while a collection is scanned, then replays
 * them to the aggregator's queue and passes later events straight on. The collector fixture stands
 * at the far end of the queue and records what arrives and in which order, while a randomized test
 * puts a real aggregator there and compares its final state with and without the buffer. The
 * remaining tests cover the ways out of this path: an event with an empty key, a dropped
 * collection, a shutdown and a replay cut short by its context.
 */
#include "verifier/streamhasher/streamhasher.h"

#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "base/errgroup.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/fixture.h"

namespace verifier::streamhasher {
namespace {

using verifier::events::CRUDEvent;
using verifier::events::CRUDType;
using verifier::digest::Key;
using verifier::digest::Sum;
using quarn::bson::primitive::D;

const components::CollectionOptions kColl{"db", "coll", quarnlib::uuid::UUID{{9}}};

// Builds the key from a raw BSON value. BSON stores a 32-bit integer as four little-endian bytes,
// hence StoreLE.
Key simpleKey(int32_t id) {
  uint8_t v[4];
  base::StoreLE<int32_t>(v, id);
  return verifier::digest::NewKeyFromID(quarn::bsoncore::Value(quarn::bson::bsontype::Type::Int32, base::ByteView(v, 4)));
}
// The document key has a second field besides _id. Its value is the same for each key, so the id
// alone tells two sharded keys apart.
Key shardedKey(int32_t id) {
  std::vector<uint8_t> dk = testing::Bytes(D{{"_id", id}, {"sk", 1}});
  return verifier::digest::NewKeyFromDocKey(testing::DocOf(dk), true).value();
}
CRUDEvent insert(const Key& k, uint64_t sum) { return CRUDEvent(k, kColl.CollUUID, CRUDType::Insert, Sum{sum}, {}); }
CRUDEvent remove(const Key& k) { return CRUDEvent(k, kColl.CollUUID, CRUDType::Delete, Sum{}, {}); }

// Takes what reaches the hash queue, in order, as the aggregator would.
struct collector : testing::LogFixture {
  std::shared_ptr<components::HashQueue> q = std::make_shared<components::HashQueue>();
  // Uses q, so q has to be declared before it: members are initialized in the order of their
  // declaration.
  StreamHasher sh{log, kColl, components::Channels{nullptr, nullptr, q}};
  std::vector<verifier::digest::Payload> got;
  base::ErrGroup group{base::Context::Background()};
  base::Context ctx = base::Context::Background();

  collector() {
    (void)group.Go([this] {
      // Receives under a context that is never canceled, so the task ends only when Receive
      // reports an error, which drain() brings about by closing the queue.
      for (;;) {
        base::Result<components::HashQueue::Input> in = q->Receive(base::Context::Background());
        if (!in.ok()) return base::Error();
        // std::get throws if the input holds something other than a batch of payloads, so these
        // tests accept nothing else on the queue.
        for (auto& p : std::get<components::PayloadBatch>(*in)) got.push_back(p);
      }
    });
  }
  // Ends the test's traffic and returns it as text, "+" before the key of a document and "-"
  // before the key of a delete. The list got has no lock, so it may be read only after this call
  // has waited for the receiving task. Call it once, after the last event.
  std::vector<std::string> drain() {
    q->Close();
    group.Wait();
    std::vector<std::string> out;
    for (auto& p : got) out.push_back((p.IsDelete() ? "-" : "+") + p.Key().String());
    return out;
  }
};

TEST(StreamHasher, BuffersDuringTheScanThenReplaysInArrivalOrder) {
  collector c;
  const Key a = simpleKey(1), b = simpleKey(2), d = simpleKey(3), e = simpleKey(4);
  ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, insert(a, 1)));
  ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, remove(b)));
  ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, insert(d, 3)));
  EXPECT_EQ(c.sh.GetMode(), Mode::bufferingMode);
  ASSERT_FALSE(c.sh.SendPayloadBufferToAggregator(c.ctx));
  EXPECT_EQ(c.sh.GetMode(), Mode::activeMode);
  EXPECT_EQ(c.sh.BufferedPayloads(), 0u);
  // In active mode the event goes to the queue at once, so it has to arrive behind the three
  // replayed ones.
  ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, insert(e, 4)));
  EXPECT_EQ(c.drain(), (std::vector<std::string>{"+" + a.String(), "-" + b.String(), "+" + d.String(),
                                                  "+" + e.String()}));
  EXPECT_FALSE(c.got[1].HasChecksum());  // a delete carries no checksum
  EXPECT_EQ(c.got[2].Checksum().Value, 3u);
  EXPECT_EQ(c.Count("Initial hashing for this collection is complete after processing 3 events. Switching to "
                    "active mode."),
            1u);
}

TEST(StreamHasher, KeepsOnlyTheLatestPayloadOfAKeyAtItsLatestPlace) {
  collector c;
  const Key a = simpleKey(1), b = simpleKey(2);
  // The 5000 inserts share one key and take up one place in the buffer. After b arrives, the
  // delete of a replaces that payload and moves behind b, so two payloads remain and the replay is
  // b, then the delete of a.
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, insert(a, i + 1)));
  ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, insert(b, 7)));
  ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, remove(a)));
  EXPECT_EQ(c.sh.BufferedPayloads(), 2u);
  ASSERT_FALSE(c.sh.SendPayloadBufferToAggregator(c.ctx));
  EXPECT_EQ(c.drain(), (std::vector<std::string>{"+" + b.String(), "-" + a.String()}));
  // The progress line counts events, at the first one and at every thousandth.
  std::vector<std::string> progress;
  for (auto& l : c.Lines()) {
    std::string m = l.value("message", "");
    if (m.rfind("Processed ", 0) == 0) progress.push_back(m);
  }
  // There are 5002 events. A line gives the number handled before the current event, so lines come
  // at events 1, 1001, 2001, 3001, 4001 and 5001, with the counts 0 to 5000.
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(progress[0], "Processed 0 events for this collection so far in buffering mode.");
  EXPECT_EQ(progress[5], "Processed 5000 events for this collection so far in buffering mode.");
}

// Whatever the events, replaying the kept payloads leaves an aggregator exactly as sending every event's
// payload in order does, simple and sharded keys mixed.
TEST(StreamHasher, ReplayGivesTheSameResultAsEveryPayload) {
  // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 30; ++round) {
    std::vector<CRUDEvent> events;
    // With 25 ids and two kinds of key there are at most 50 different keys for 400 events, so many
    // events must replace an earlier payload in the buffer.
    for (int i = 0; i < 400; ++i) {
      const int32_t id = static_cast<int32_t>(rng() % 25);
      const Key k = rng() % 3 == 0 ? shardedKey(id) : simpleKey(id);
      events.push_back(rng() % 4 == 0 ? remove(k) : insert(k, rng() | 1));
    }
    // The state before the replay: what a scan left.
    std::vector<verifier::digest::Payload> scanned;
    // The scan leaves the simple keys with even ids, 13 of them, and no sharded key. Inserts
    // therefore both replace and add documents, and deletes meet both present and absent keys.
    for (int32_t id = 0; id < 25; id += 2) scanned.emplace_back(simpleKey(id), Sum{uint64_t(id) * 977 + 1});

    // Builds a fresh queue and aggregator, sends the scanned payloads first and then the events by
    // one of the two ways, and returns the documents left together with the collection checksum.
    // The scanned payloads are not moved from, because the second run needs them again.
    auto run = [&](bool viaBuffer) {
      testing::LogFixture logs;
      auto q = std::make_shared<components::HashQueue>();
      aggregator::HashAggregator agg(logs.log, {}, kColl, {nullptr, nullptr, q});
      base::ErrGroup g(base::Context::Background());
      (void)g.Go([&] { return agg.Run(base::Context::Background()); });
      const base::Context ctx = base::Context::Background();
      EXPECT_FALSE(q->SendPayloads(ctx, scanned));
      if (viaBuffer) {
        StreamHasher sh(logs.log, kColl, {nullptr, nullptr, q});
        for (const CRUDEvent& e : events) EXPECT_FALSE(sh.ProcessEvent(ctx, e));
        EXPECT_FALSE(sh.SendPayloadBufferToAggregator(ctx));
      } else {
        for (const CRUDEvent& e : events) {
          components::PayloadBatch one;
          one.push_back(e.Type == CRUDType::Delete ? verifier::digest::Payload::Delete(e.Key) : verifier::digest::Payload(e.Key, e.Hash));
          EXPECT_FALSE(q->SendPayloads(ctx, std::move(one)));
        }
      }
      // Closing the queue lets the aggregator finish what was sent and return from Run. Its state
      // is read only after Wait, when no task changes it any more.
      q->Close();
      EXPECT_FALSE(g.Wait());
      std::map<std::string, uint64_t> out;
      agg.ForEachDocument([&](const Key& k, Sum s) { out[k.String()] = s.Value; });
      out["checksum"] = agg.Checksum().Value;
      return out;
    };
    ASSERT_EQ(run(true), run(false)) << "round " << round;
  }
}

TEST(StreamHasher, EmptyKeyAndClearing) {
  collector c;
  // The sum 5 and the time {1, 2} are there to be found again in the error text. The rejected
  // event must leave nothing in the buffer.
  base::Error err = c.sh.ProcessEvent(c.ctx, CRUDEvent(Key(), kColl.CollUUID, CRUDType::Insert, Sum{5}, {1, 2}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "received an event with empty key - type: Insert, key: <empty>, hash: 0x5, optime: {1 2}");
  EXPECT_EQ(c.sh.BufferedPayloads(), 0u);

  ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, insert(simpleKey(1), 1)));
  // The drop empties the buffer and stops the hasher for good. The insert after it is no error but
  // is ignored, and the shutdown is ignored as well because the first control message has already
  // stopped the hasher. Hence one log line of each kind below.
  c.sh.HandleDropColl();
  EXPECT_EQ(c.sh.GetMode(), Mode::noopMode);
  EXPECT_EQ(c.sh.BufferedPayloads(), 0u);
  ASSERT_FALSE(c.sh.ProcessEvent(c.ctx, insert(simpleKey(2), 2)));
  c.sh.HandleShutdown();
  EXPECT_TRUE(c.drain().empty());
  EXPECT_EQ(c.Count("Shutting down in response to control message."), 1u);
  EXPECT_EQ(c.Count("Ignoring control message because this stream hasher has already stopped."), 1u);
  EXPECT_EQ(c.Count("Ignoring event because this stream hasher has already stopped."), 1u);
  EXPECT_EQ(String(Mode::activeMode), "activeMode");
  // A value without a name is printed as its number.
  EXPECT_EQ(String(static_cast<Mode>(3)), "mode(3)");
}

TEST(StreamHasher, ReplayCutShortByTheContextKeepsTheBuffer) {
  testing::LogFixture logs;
  auto q = std::make_shared<components::HashQueue>();  // nobody receives
  StreamHasher sh(logs.log, kColl, {nullptr, nullptr, q});
  ASSERT_FALSE(sh.ProcessEvent(base::Context::Background(), insert(simpleKey(1), 1)));
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  base::Error cause = base::NewError("stopping");
  // Canceled before the replay starts, so the send into a queue without a receiver fails with the
  // cause. The buffer and the mode must stay as they were, or the event would be lost.
  ctx.cancel(cause);
  base::Error err = sh.SendPayloadBufferToAggregator(ctx.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(sh.GetMode(), Mode::bufferingMode);
  EXPECT_EQ(sh.BufferedPayloads(), 1u);
}

}  // namespace
}  // namespace verifier::streamhasher
