// Resume-token versions and large events split into fragments, as servers of 7.0 and later give them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Returns null when the server does not start, with the failure already recorded, so callers
// assert on the result before using it. The event limit must be set here, before the options are
// handed to StartSim.
std::unique_ptr<Server> StartVersion(std::string version, int32_t maxEventBytes = 0) {
  StartOptions o = ReplSet();
  o.server.version = std::move(version);
  o.server.maxChangeEventBytes = maxEventBytes;
  return StartSim(std::move(o));
}

// Zero padding gives each number exactly eight digits, so the fields of a token stay at fixed
// places and comparing tokens as strings follows the numbers: 10 becomes "0000000A". The buffer
// holds the eight digits and the terminating null.
std::string HexOf(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The token a client makes for a cluster time, in version 1 or 2.
std::string ClientToken(uint32_t t, uint32_t i, int version) {
  // The first 18 characters (2 + 8 + 8) are the same in both versions; only the ending tells them
  // apart, 12 characters in version 1 and 14 in version 2.
  return "82" + HexOf(t) + HexOf(i) + (version == 2 ? "2B0429296E1404" : "2B0229296E04");
}

// Passing the expected text through the same renderer as the reply keeps spacing and quoting in
// the test's literals from mattering.
std::string RenderedText(const std::string& text) { return storage::Render(V(text)); }

std::string TokenData(const Value& token) { return token.get("_data") ? token.get("_data")->s : "<none>"; }

// The result refers into the reply, so the reply must outlive it. A reply without a cursor or
// batch gives a shared empty array, which lets a size check fail instead of a null pointer being
// followed. An aggregate answers with firstBatch and a getMore with nextBatch.
const Value& Events(const Value& reply) {
  static const Value kNone = Value::Arr({});
  const Value* c = reply.get("cursor");
  if (c == nullptr) return kNone;
  const Value* b = c->get("firstBatch") ? c->get("firstBatch") : c->get("nextBatch");
  return b ? *b : kNone;
}

// The extra stages are pasted directly behind the $changeStream stage, so a nonempty text must
// begin with its own comma. A batch size of 0 opens the stream without returning events in the
// first reply.
std::string OpenText(const std::string& stageArg, const std::string& more = "", int batchSize = 100) {
  return "{aggregate: 'c', pipeline: [{$changeStream: " + stageArg + "}" + more +
         "], cursor: {batchSize: " + std::to_string(batchSize) + "}}";
}

TEST(ResumeTokenVersions, HighWaterMarksFollowTheVersionAndClientMadeTokensResume) {
  for (const auto& [version, tokenVersion] : std::vector<std::pair<std::string, int>>{{"6.0.17", 1}, {"7.0.12", 2}}) {
    SCOPED_TRACE(version);
    auto sim = StartVersion(version);
    ASSERT_TRUE(sim);
    RawClient c(sim->port());
    std::vector<Value> times;
    for (int k = 1; k <= 3; ++k) {
      // One command per document gives each write its own operationTime, which is later used to
      // resume at exactly the second one.
      Value r = RunText(c, "db", "{insert: 'c', documents: [{_id: " + std::to_string(k) + "}]}");
      ASSERT_EQ(RenderAt(r, "ok"), "1.0");
      times.push_back(*r.get("operationTime"));
    }
    // An idle stream's batch token is a high-water mark in the server's token version.
    Value open = RunText(c, "db", OpenText("{}"));
    ASSERT_EQ(RenderAt(open, "ok"), "1.0") << RenderAt(open, "errmsg");
    const std::string pbrt = TokenData(*open.get("cursor")->get("postBatchResumeToken"));
    const std::string suffix = tokenVersion == 2 ? "2B0429296E1404" : "2B0229296E04";
    // The length is 2 + 8 + 8 for the fixed part plus the ending: 18 + 14 = 32 in version 2 and 18
    // + 12 = 30 in version 1.
    EXPECT_EQ(pbrt.size(), tokenVersion == 2 ? 32u : 30u) << pbrt;
    EXPECT_TRUE(pbrt.ends_with(suffix)) << pbrt;

    // A token made by a client for the second write's time resumes there, in either version.
    const uint32_t t = static_cast<uint32_t>(times[1].ts >> 32), i = static_cast<uint32_t>(times[1].ts);
    // Both token versions are tried on both servers: the form a server accepts does not depend on
    // the form it gives out itself.
    for (int v : {1, 2}) {
      SCOPED_TRACE(v);
      Value r = RunText(c, "db", OpenText("{resumeAfter: {_data: '" + ClientToken(t, i, v) + "'}}"));
      ASSERT_EQ(RenderAt(r, "ok"), "1.0") << RenderAt(r, "errmsg");
      // The token stands before the events of its own time, so the second write is included and
      // the first is not.
      EXPECT_EQ(RenderAt(Events(r), "0.documentKey._id"), "2");
      EXPECT_EQ(RenderAt(Events(r), "1.documentKey._id"), "3");
      EXPECT_EQ(Events(r).elems.size(), 2u);
      // An event's token sorts after the high-water mark of its own time.
      EXPECT_GT(TokenData(*Events(r).elems[0].get("_id")), ClientToken(t, i, tokenVersion));
    }
    // Tokens of neither form are refused.
    for (const std::string& bad : {ClientToken(t, i, 1) + "00", "82" + HexOf(t) + HexOf(i) + "2B0629296E04",
                                   "82" + HexOf(t) + HexOf(i) + "2B0229296E05"}) {
      // The refused tokens are a version 1 token with an extra byte, one with 06 where the
      // versions have 02 or 04, and one ending in 05 instead of 04.
      Value r = RunText(c, "db", OpenText("{resumeAfter: {_data: '" + bad + "'}}"));
      EXPECT_EQ(Outcome(r), "error 2") << bad;
    }
  }
}

TEST(SplitLargeEvents, TheStageIsKnownFrom70AndMustComeLast) {
  struct Case {
    std::string version, more, outcome;
  };
  // A stage after the split stage is refused with 7182803, while the same $match in front of it is
  // accepted. The split stage takes only an empty document, and servers before 7.0 answer as for
  // an unknown stage name.
  const std::vector<Case> cases = {
      {"7.0.12", ", {$changeStreamSplitLargeEvent: {}}", "ok"},
      {"7.0.12", ", {$changeStreamSplitLargeEvent: {}}, {$match: {operationType: 'insert'}}", "error 7182803"},
      {"7.0.12", ", {$match: {operationType: 'insert'}}, {$changeStreamSplitLargeEvent: {}}", "ok"},
      {"7.0.12", ", {$changeStreamSplitLargeEvent: {a: 1}}", "error 9"},
      {"6.0.17", ", {$changeStreamSplitLargeEvent: {}}", "error 40324"},
      {"5.0.27", ", {$changeStreamSplitLargeEvent: {}}", "error 40324"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version + k.more);
    auto sim = StartVersion(k.version);
    ASSERT_TRUE(sim);
    RawClient c(sim->port());
    EXPECT_EQ(Outcome(RunText(c, "db", OpenText("{}", k.more))), k.outcome);
  }
}

// A 7.0 server whose events may be at most 2000 bytes, and a collection with document images, so that an
// update event carries both a pre-image and a post-image of about 1200 bytes each.
class SplitEvents : public ::testing::Test {
 protected:
  // The order matters: images are enabled before the first insert so that the update has a
  // pre-image, and the stream is opened after that insert so that the update is its first event. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    // The update's 1200 character string occurs in both images and in updateDescription. One such
    // field fits into 2000 bytes and two do not, so the event has to be split but can be.
    sim = StartVersion("7.0.12", 2000);
    ASSERT_TRUE(sim);
    c = std::make_unique<RawClient>(sim->port());
    ASSERT_EQ(Outcome(run("{create: 'c', changeStreamPreAndPostImages: {enabled: true}}")), "ok");
    ASSERT_EQ(Outcome(run("{insert: 'c', documents: [{_id: 1, a: '" + std::string(1200, 'a') + "'}]}")), "ok");
    // Batch size 0 leaves the update and the insert below to be read by each test's own getMore.
    Value open = run(OpenText(kImages, kSplit, 0));
    ASSERT_EQ(Outcome(open), "ok");
    streamId = open.get("cursor")->get("id")->i;
    ASSERT_EQ(Outcome(run("{update: 'c', updates: [{q: {_id: 1}, u: {$set: {a: '" + std::string(1200, 'b') + "'}}}]}")),
              "ok");
    ASSERT_EQ(Outcome(run("{insert: 'c', documents: [{_id: 2}]}")), "ok");
  }
  Value run(const std::string& text) { return RunText(*c, "db", text); }
  // A batch size of 0 means that the field is left out, not sent as 0. The short maxTimeMS keeps a
  // getMore with nothing to return from waiting long.
  Value more(int64_t id, int batchSize = 0) {
    return run("{getMore: NumberLong(" + std::to_string(id) + "), collection: 'c', maxTimeMS: NumberLong(1)" +
               (batchSize ? ", batchSize: " + std::to_string(batchSize) : "") + "}");
  }

  // Must begin with the opening brace: the resume test cuts off that one character to put
  // resumeAfter in front of the other options.
  static constexpr const char* kImages = "{fullDocument: 'required', fullDocumentBeforeChange: 'required'}";
  static constexpr const char* kSplit = ", {$changeStreamSplitLargeEvent: {}}";
  // Declared before the client, so the client is destroyed first and its connection closes while
  // the server still exists.
  std::unique_ptr<Server> sim;
  std::unique_ptr<RawClient> c;
  int64_t streamId = 0;
};

// Joins fragments as a reader does: the last fragment's _id, then every fragment's other fields in order.
Value Join(const std::vector<Value>& fragments) {
  // Needs at least one fragment, since back() on an empty vector is undefined.
  Value whole = Value::Doc({{"_id", *fragments.back().get("_id")}});
  for (const Value& f : fragments) {
    for (const storage::Field& field : f.fields) {
      // These two fields belong to the fragment and not to the event, and would otherwise be
      // repeated once per fragment.
      if (field.name != "_id" && field.name != "splitEvent") whole.append(field.name, field.value);
    }
  }
  return whole;
}

TEST_F(SplitEvents, ALargeEventComesInFragmentsThatJoinToTheEvent) {
  Value r = more(streamId);
  ASSERT_EQ(Outcome(r), "ok") << RenderAt(r, "errmsg");
  const Value& events = Events(r);
  // Two fragments and the insert that follows are the least that can show a split.
  ASSERT_GE(events.elems.size(), 3u) << storage::Render(events);
  std::vector<Value> fragments;
  for (const Value& ev : events.elems) {
    // Stops at the first whole event, so the number of fragments is also the index of the event
    // after them.
    if (ev.get("splitEvent") == nullptr) break;
    fragments.push_back(ev);
    // The limit covers the fragment as sent, with its own _id and splitEvent.
    EXPECT_LE(storage::EncodeDocument(ev).size(), 2000u);
  }
  ASSERT_GE(fragments.size(), 2u);
  for (size_t k = 0; k < fragments.size(); ++k) {
    EXPECT_EQ(RenderAt(fragments[k], "splitEvent"),
              RenderedText("{fragment: " + std::to_string(k + 1) + ", of: " + std::to_string(fragments.size()) + "}"));
  }
  // Every fragment has a token of its own, in order.
  for (size_t k = 1; k < fragments.size(); ++k) {
    EXPECT_GT(TokenData(*fragments[k].get("_id")), TokenData(*fragments[k - 1].get("_id")));
  }
  Value whole = Join(fragments);
  EXPECT_EQ(RenderAt(whole, "operationType"), "\"update\"");
  EXPECT_EQ(RenderAt(whole, "documentKey"), RenderedText("{_id: 1}"));
  EXPECT_EQ(RenderAt(whole, "fullDocument"), RenderedText("{_id: 1, a: '" + std::string(1200, 'b') + "'}"));
  EXPECT_EQ(RenderAt(whole, "fullDocumentBeforeChange"), RenderedText("{_id: 1, a: '" + std::string(1200, 'a') + "'}"));
  EXPECT_EQ(RenderAt(whole, "updateDescription.updatedFields.a"), "\"" + std::string(1200, 'b') + "\"");
  EXPECT_EQ(RenderAt(whole, "ns"), RenderedText("{db: 'db', coll: 'c'}"));
  // The small event after it comes whole.
  const Value& next = events.elems[fragments.size()];
  EXPECT_EQ(next.get("splitEvent"), nullptr);
  EXPECT_EQ(RenderAt(next, "documentKey"), RenderedText("{_id: 2}"));

  // Resuming from a middle fragment's token gives the fragments after it, then what follows.
  Value resumed = run(OpenText(
      std::string("{resumeAfter: ") + storage::Render(*fragments[0].get("_id")) + ", " + std::string(kImages).substr(1),
      kSplit));
  ASSERT_EQ(Outcome(resumed), "ok") << RenderAt(resumed, "errmsg");
  const Value& rest = Events(resumed);
  // One fragment is skipped and the insert is added, so the counts match: of three fragments two
  // remain, and with the insert that makes three again.
  ASSERT_EQ(rest.elems.size(), fragments.size());
  for (size_t k = 1; k < fragments.size(); ++k) {
    // Comparing whole fragments, tokens and numbering included, shows that a resumed stream splits
    // the event in the same places.
    EXPECT_EQ(storage::Render(rest.elems[k - 1]), storage::Render(fragments[k]));
  }
  EXPECT_EQ(RenderAt(rest.elems.back(), "documentKey"), RenderedText("{_id: 2}"));
}

TEST_F(SplitEvents, ABatchMayEndBetweenFragmentsAndItsTokenIsTheFragments) {
  Value first = more(streamId, 1);
  ASSERT_EQ(Outcome(first), "ok") << RenderAt(first, "errmsg");
  ASSERT_EQ(Events(first).elems.size(), 1u);
  EXPECT_EQ(RenderAt(Events(first), "0.splitEvent.fragment"), "1");
  // A client that resumes from the batch's token therefore continues inside the event and misses
  // no fragment.
  EXPECT_EQ(TokenData(*first.get("cursor")->get("postBatchResumeToken")),
            TokenData(*Events(first).elems[0].get("_id")));
  // The remaining fragments are kept for the next getMore on the same cursor.
  Value second = more(streamId, 1);
  EXPECT_EQ(RenderAt(Events(second), "0.splitEvent.fragment"), "2");
}

TEST_F(SplitEvents, WithoutTheStageALargeEventFailsAndAFieldTooLargeForAFragmentToo) {
  // Same images but no split stage; batch size 0 again leaves the event to the getMore.
  Value plain = run(OpenText(kImages, "", 0));
  ASSERT_EQ(Outcome(plain), "ok");
  // The stream opened after the writes: write the large update again.
  ASSERT_EQ(Outcome(run("{update: 'c', updates: [{q: {_id: 1}, u: {$set: {a: '" + std::string(1200, 'c') + "'}}}]}")),
            "ok");
  EXPECT_EQ(Outcome(more(plain.get("cursor")->get("id")->i)), "error 10334");

  // A field that alone exceeds the limit cannot be put into any fragment.
  ASSERT_EQ(Outcome(run("{insert: 'c', documents: [{_id: 3, a: '" + std::string(2100, 'x') + "'}]}")), "ok");
  // This stream has not been read yet, so the batch starts with the earlier events, which can be
  // delivered. The 2100 character field further on still fails the whole getMore.
  EXPECT_EQ(Outcome(more(streamId)), "error 7182500");
}

}  // namespace
}  // namespace quarnsim::testing
