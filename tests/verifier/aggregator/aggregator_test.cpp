/*
 * Checks the hash aggregator by feeding it payload and control messages and comparing the
 * per-document sums, total checksum, document count and log lines it leaves behind. A test builds
 * keys and payloads with the small helpers, sends them through the queue that the harness shares
 * with the aggregator, and ends the loop by closing that queue, by a shutdown message, by
 * cancelling the context or by provoking an error. Contents and checksums are read after the loop
 * has ended, so the tests need no locking for them. The last test covers only the text form of the
 * modes.
 */
#include "verifier/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/errgroup.h"
#include "base/programming_error.h"
#include "verifier/fixture.h"

namespace verifier::aggregator {
namespace {

using verifier::digest::Key;
using verifier::digest::Payload;
using verifier::digest::Sum;
using quarn::bson::primitive::D;

// Wraps the id as a BSON int32, whose value bytes are little-endian, so id 1 becomes 01 00 00 00.
Key simpleKey(int32_t id) {
  uint8_t v[4];
  base::StoreLE<int32_t>(v, id);
  return verifier::digest::NewKeyFromID(quarn::bsoncore::Value(quarn::bson::bsontype::Type::Int32, base::ByteView(v, 4)));
}

// The document key of a sharded collection: {_id: id, sk: shard}.
Key shardedKey(int32_t id, const std::string& shard) {
  std::vector<uint8_t> dk = testing::Bytes(D{{"_id", id}, {"sk", shard}});
  return verifier::digest::NewKeyFromDocKey(testing::DocOf(dk), true).value();
}

Payload put(const Key& k, uint64_t sum) { return Payload(k, Sum{sum}); }
Payload del(const Key& k) { return Payload::Delete(k); }

const components::CollectionOptions kColl{"db", "coll", quarnlib::uuid::UUID{{1, 2, 3}}};

// An aggregator running in a task of its own, fed through its inbox.
struct harness : testing::LogFixture {
  // Declared ahead of the aggregator, whose initializer copies this pointer into its channels;
  // members are initialized in declaration order.
  std::shared_ptr<components::HashQueue> q = std::make_shared<components::HashQueue>();
  HashAggregator agg{log, clusterrole::MetadataClient(), kColl, components::Channels{nullptr, nullptr, q}};
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  base::ErrGroup group{base::Context::Background()};
  std::optional<base::Error> result;

  // The task starts in the constructor body, when every member it touches has been built.
  harness() {
    (void)group.Go([this] { return agg.Run(run.ctx); });
  }
  // Closing the inbox lets a loop that is still running end, and waiting keeps the aggregator
  // alive until its task is gone. This also runs after finish(), so both calls must tolerate being
  // repeated.
  ~harness() {
    q->Close();
    group.Wait();
  }
  // The loop's result, once it has ended.
  base::Error wait() {
    // Kept so that a test can ask for the result more than once without waiting on the group
    // again.
    if (!result) result = group.Wait();
    return *result;
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but
  // carries on.
  void send(std::vector<Payload> batch) { ASSERT_FALSE(q->SendPayloads(base::Context::Background(), std::move(batch))); }
  void control(components::Message m) { ASSERT_FALSE(q->SendControl(base::Context::Background(), m)); }
  // Ends the loop by closing the inbox; the loop's result.
  base::Error finish() {
    // What was sent before the close is still processed; the tests count on that when they compare
    // contents straight afterwards.
    q->Close();
    return wait();
  }
  // Keyed by the key's text so that a mismatch prints readably. Call it once the loop has ended,
  // because it walks the map that the loop changes.
  std::map<std::string, uint64_t> contents() const {
    std::map<std::string, uint64_t> out;
    agg.ForEachDocument([&](const Key& k, Sum s) { out[k.String()] = s.Value; });
    return out;
  }
};

TEST(HashAggregator, PayloadSequences) {
  const Key a = simpleKey(1), b = simpleKey(2);
  const Key aSharded = shardedKey(1, "x");
  struct seqCase {
    const char* name;
    std::vector<Payload> payloads;
    std::map<std::string, uint64_t> want;
  };
  // The sharded cases pin down a one-way rule: a payload with a full document key also affects the
  // entry stored under the bare _id, while a payload with a bare _id leaves the full-key entry
  // alone. Hence put(a) then put(aSharded) leaves one entry, and the reverse order leaves two.
  const std::vector<seqCase> cases = {
      {"insert then delete leaves nothing", {put(a, 5), del(a)}, {}},
      {"a repeated initial payload counts once", {put(a, 5), put(a, 5)}, {{a.String(), 5}}},
      {"a replacement keeps the latest", {put(a, 5), put(a, 9), put(b, 3)}, {{a.String(), 9}, {b.String(), 3}}},
      {"deleting an unknown key changes nothing", {put(a, 5), del(b)}, {{a.String(), 5}}},
      {"a sharded delete removes the scanned simple entry", {put(a, 5), del(aSharded)}, {}},
      {"a sharded insert replaces the scanned simple entry", {put(a, 5), put(aSharded, 7)}, {{aSharded.String(), 7}}},
      {"a simple insert after a sharded one keeps both", {put(aSharded, 7), put(a, 8)},
       {{aSharded.String(), 7}, {a.String(), 8}}},
  };
  for (const seqCase& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.send(c.payloads);
    ASSERT_FALSE(h.finish());
    EXPECT_EQ(h.contents(), c.want);
    uint64_t x = 0;
    // The total is the XOR of the remaining documents' sums: 9 and 3 give 10, and an empty map
    // gives 0.
    for (const auto& [k, s] : c.want) x ^= s;
    EXPECT_EQ(h.agg.Checksum().Value, x);
    EXPECT_EQ(h.agg.DocumentCount(), c.want.size());
  }
}

// The result depends only on each document's own sequence of payloads, not on how documents interleave.
TEST(HashAggregator, OrderOfDifferentDocumentsDoesNotMatter) {
  // A fixed seed makes the generated sums repeat from run to run.
  std::mt19937 rng(7);
  std::vector<std::vector<Payload>> perDoc;
  for (int32_t id = 0; id < 200; ++id) {
    // Gives each document one to four payloads. Id 0 gets put, put, delete, put and survives; id 5
    // gets put, delete and vanishes; id 10 is deleted and put back. The 20 odd multiples of 5 end
    // up absent, so 180 documents remain.
    std::vector<Payload> seq = {put(simpleKey(id), rng())};
    if (id % 3 == 0) seq.push_back(put(simpleKey(id), rng()));
    if (id % 5 == 0) seq.push_back(del(shardedKey(id, "s")));
    if (id % 10 == 0) seq.push_back(put(simpleKey(id), rng()));
    perDoc.push_back(seq);
  }
  std::optional<Sum> first;
  std::map<std::string, uint64_t> firstContents;
  for (int round = 0; round < 5; ++round) {
    // Interleave the documents' sequences at random, each in its own order.
    std::vector<size_t> next(perDoc.size(), 0), pending;
    // Each document's index appears once per payload it has, so lengths 4 and 1 begin as
    // 0,0,0,0,1. Shuffling decides only whose turn it is; next[doc] then hands out that document's
    // payloads in their own order.
    for (size_t i = 0; i < perDoc.size(); ++i) pending.insert(pending.end(), perDoc[i].size(), i);
    std::shuffle(pending.begin(), pending.end(), rng);
    std::vector<Payload> all;
    for (size_t doc : pending) all.push_back(perDoc[doc][next[doc]++]);
    harness h;
    // The 327 payloads go out as eight batches of 37 and a last one of 31, so one document's
    // payloads can fall into different batches.
    for (size_t i = 0; i < all.size(); i += 37) {
      h.send(std::vector<Payload>(all.begin() + i, all.begin() + std::min(all.size(), i + 37)));
    }
    ASSERT_FALSE(h.finish());
    // The first round supplies the reference for the other four. The non-zero check keeps rounds
    // that all produced nothing from passing as equal.
    if (!first) {
      first = h.agg.Checksum();
      firstContents = h.contents();
      EXPECT_NE(first->Value, 0u);
      continue;
    }
    EXPECT_EQ(h.agg.Checksum(), *first);
    EXPECT_EQ(h.contents(), firstContents);
  }
}

TEST(HashAggregator, DroppedCollectionIgnoresEverything) {
  for (auto [msg, word] : {std::pair{components::Message(components::CollectionDroppedMessage()), "dropped"},
                           std::pair{components::Message(components::IgnoreCollectionMessage()), "ignored"}}) {
    harness h;
    h.send({put(simpleKey(1), 5), put(simpleKey(2), 6)});
    h.control(msg);
    h.send({put(simpleKey(3), 7)});  // still received, so no sender blocks
    EXPECT_TRUE(h.agg.WasDroppedOrIgnored());  // set before the aggregator took the payload
    // Any control message would be ignored by now; this one is here to trigger the log line
    // counted below.
    h.control(components::RawMessage(components::MessageType::InitialHashingDone));
    ASSERT_FALSE(h.finish());
    // The two payloads taken before the message would give 5 XOR 6 = 3, so zero shows that their
    // sums were discarded.
    EXPECT_EQ(h.agg.Checksum().Value, 0u);
    EXPECT_TRUE(h.contents().empty());
    EXPECT_EQ(h.agg.DocumentCount(), 2u);  // the last count stays
    EXPECT_EQ(h.Count(std::string("This collection has been ") + word +
                      ". Ending payload aggregation for this collection."),
              1u);
    EXPECT_EQ(h.Count(std::string("Ignoring hash payload because collection was ") + word + "."), 1u);
    EXPECT_EQ(h.Count(std::string("Ignoring control message because collection was ") + word + "."), 1u);
    EXPECT_EQ(h.Count("Hash aggregator in noopMode mode is exiting because the hash channel was closed."), 1u);
  }
}

TEST(HashAggregator, ShutdownAndCancellation) {
  {
    harness h;
    h.send({put(simpleKey(1), 5)});
    h.control(components::RawMessage(components::MessageType::InitialHashingDone));  // no effect
    h.control(components::ShutdownMessage());
    // Uses wait(), not finish(): the inbox stays open, so the message alone must end the loop.
    EXPECT_FALSE(h.wait());
    EXPECT_EQ(h.agg.Checksum().Value, 0u);
    EXPECT_TRUE(h.contents().empty());
    EXPECT_EQ(h.Count("Shutting down in response to control message."), 1u);
  }
  {
    harness h;
    h.control(components::CollectionDroppedMessage());
    h.control(components::ShutdownMessage());
    EXPECT_FALSE(h.wait());  // no error while the context is alive
  }
  {
    harness h;
    h.send({put(simpleKey(1), 5)});
    base::Error cause = base::NewError("auditor stopped");
    h.run.cancel(cause);
    base::Error err = h.wait();
    ASSERT_TRUE(err);
    // Compares by identity through any wrapping, since the loop may add its own context to the
    // cause. Whether the payload was handled before the cancellation is left open.
    EXPECT_TRUE(base::Is(err, cause));
    EXPECT_EQ(h.Count("Finishing hash aggregation for this collection because of context cancellation."), 1u);
  }
}

TEST(HashAggregator, ProgressLineEveryThousandPayloads) {
  harness h;
  std::vector<Payload> batch;
  // All in one batch with distinct ids, which shows that progress is counted in payloads and not
  // in batches.
  for (int32_t i = 0; i < 2500; ++i) batch.push_back(put(simpleKey(i), uint64_t(i) + 1));
  h.send(batch);
  ASSERT_FALSE(h.finish());
  std::vector<std::string> progress;
  for (auto& l : h.Lines()) {
    std::string m = l.value("message", "");
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    if (m.rfind("Processed ", 0) == 0) progress.push_back(m);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"Processed 1000 payloads for this collection so far.",
                                                 "Processed 2000 payloads for this collection so far."}));
  EXPECT_EQ(h.agg.DocumentCount(), 2500u);
  // Every document costs a bounded number of bytes.
  EXPECT_GT(h.agg.MemoryBytes(), 2500u * 40);
  // With the line above, this requires more than 100000 and at most 266706 bytes; the division
  // truncates.
  EXPECT_LE(h.agg.MemoryBytes(), 2500u * 40 * 8 / 3 + 40);
}

TEST(HashAggregator, PayloadWithoutChecksumThatIsNoDeleteIsAProgrammingError) {
  harness h;
  h.send({Payload(simpleKey(1), Sum{1}), Payload()});  // the second is neither a delete nor has a checksum
  // The inbox is left open, so the bad payload itself has to end the loop.
  base::Error err = h.wait();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("that is not a delete but it does not have a checksum"), std::string::npos);
}

TEST(HashAggregator, TraceRecordOfAPayload) {
  harness h;
  const Key a = simpleKey(1);
  const Key aSharded = shardedKey(1, "x");
  // The delete carries the full key while the stored entry has the simple one, so its record must
  // report the old sum found under the simple key.
  h.send({put(a, 5), del(aSharded)});
  ASSERT_FALSE(h.finish());
  auto lines = h.LinesWithMessage("Handling payload.");
  ASSERT_EQ(lines.size(), 2u);
  // The payload's own checksum is logged as hex text, whereas the old simple checksum below is a
  // plain number.
  EXPECT_EQ(lines[0]["checksum"], "0x5");
  EXPECT_EQ(lines[0]["hasOldChecksum"], false);
  EXPECT_FALSE(lines[0].contains("oldSimpleChecksum") || lines[0].contains("hasOldSimpleChecksum"));
  EXPECT_EQ(lines[1]["hasChecksum"], false);
  EXPECT_EQ(lines[1]["isDelete"], true);
  EXPECT_EQ(lines[1]["oldSimpleChecksum"], 5);
  EXPECT_EQ(lines[1]["component"], "HashAggregator");
  EXPECT_EQ(lines[1]["collection"], "coll");
}

// The map moved onto simple keys, with the cases where two entries share an _id.
TEST(HashAggregator, PrepareForDocumentComparison) {
  struct prepCase {
    const char* name;
    std::vector<Payload> payloads;
    std::map<std::string, uint64_t> want;
    // Expected number of warnings about a simple key standing beside a full key of the same _id;
    // the next field counts those about duplicated _ids.
    size_t bothWarnings;
    size_t duplicateWarnings;
  };
  const Key s = simpleKey(1), k1 = shardedKey(1, "x"), k2 = shardedKey(1, "y"), other = shardedKey(2, "x");
  const std::vector<prepCase> cases = {
      {"a full key alone moves onto its simple key", {put(k1, 3), put(other, 4)},
       {{s.String(), 3}, {simpleKey(2).String(), 4}}, 0, 0},
      {"a simple and a full key of one _id stay apart", {put(k1, 3), put(s, 4)},
       {{s.String(), 4}, {k1.String(), 3}}, 1, 0},
  };
  for (const prepCase& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.send(c.payloads);
    ASSERT_FALSE(h.finish());
    // Moving entries to other keys must not alter the XOR of their sums; in both cases it stays 3
    // XOR 4 = 7.
    const Sum before = h.agg.Checksum();
    h.agg.PrepareForDocumentComparison();
    EXPECT_EQ(h.contents(), c.want);
    EXPECT_EQ(h.agg.Checksum(), before);
    EXPECT_EQ(h.Count("Found simpleKey in ha.docHashMap despite the presence of a docKey-key."), c.bothWarnings);
    EXPECT_EQ(h.Count("Found duplicated _ids."), c.duplicateWarnings);
  }
  // Two full keys of one _id and no simple entry: one takes the simple key, the other keeps its own.
  harness h;
  h.send({put(k1, 3), put(k2, 4)});
  ASSERT_FALSE(h.finish());
  h.agg.PrepareForDocumentComparison();
  auto got = h.contents();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got.contains(s.String()));
  // Which of the two full keys moves is not fixed, so the test requires exactly one of them to
  // remain.
  EXPECT_TRUE(got.contains(k1.String()) != got.contains(k2.String()));
  EXPECT_EQ(h.Count("Found duplicated _ids."), 1u);
  EXPECT_EQ(h.agg.ChecksumForKey(s).has_value(), true);
  EXPECT_FALSE(h.agg.ChecksumForKey(other).has_value());
}

TEST(Texts, Modes) {
  EXPECT_EQ(String(Mode::activeMode), "activeMode");
  EXPECT_EQ(String(Mode::noopMode), "noopMode");
  // A value outside the enumerators falls back to its number instead of failing.
  EXPECT_EQ(String(static_cast<Mode>(5)), "mode(5)");
}

}  // namespace
}  // namespace verifier::aggregator
