/*
 * Checks how library values and messages look once they pass through the log adapters: task group
 * lines, resume tokens, balancer state, pipelines, change stream options and collations. A test
 * hands an adapter to a logger that writes to memory and compares the JSON line with the expected
 * one. The task group test is the one with several threads, and it uses a latch and counters to
 * bring its lines about in a known way. Values that cannot be encoded must appear as an error
 * field inside the line and not cost the rest of it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "kelvane/core/logviews/quarnlib_views.h"
#include "kelvane/log/logger/log_test_util.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::logger {
namespace {

using testing::CapturedLogger;
using testing::kPrefix;
namespace errgroup = quarnlib::errgroup;
namespace marshalable = quarnlib::marshalable;
using ::quarn::bson::primitive::Any;
using ::quarn::bson::primitive::D;
using ::quarn::bson::primitive::M;
using quarnlib::resumetoken::ResumeToken;

// The start of a debug line, with the changing server ID replaced by a fixed word;
// NormaliseServerID does the same for the captured lines.
const std::string kDebug = std::string(kPrefix) + R"("level":"debug","serverID":"SERVERID",)";

// Sorting removes the order in which threads happened to write, so a wanted list must be in sorted
// order as well.
std::vector<std::string> sortedLines(const CapturedLogger& c) {
  std::vector<std::string> out;
  for (const std::string& l : c.writer->Lines()) out.push_back(testing::NormaliseServerID(l));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(QuarnlibViews, TaskGroupLinesAreDebugLines) {
  CapturedLogger c;
  // Forward to the adapter and count the still-running reports, so the test knows when one was written.
  // Forward to the adapter and count what passes, so the test knows when the tasks have started and
  // when the still-running report is out.
  errgroup::Logger adapter = logviews::GroupLogger(c.log);
  std::mutex mu;
  std::condition_variable cv;
  int startLines = 0;
  int reports = 0;
  errgroup::Logger counting = [&](const errgroup::LogLine& l) {
    // The line is forwarded before it is counted, so once a counter has reached its value the line
    // has already been passed to the logger.
    adapter(l);
    std::lock_guard lock(mu);
    startLines += l.Message.starts_with("Starting task");
    // Only a line that carries a task list counts here, which is what tells the still-running
    // report from the other lines.
    reports += l.Tasks.has_value();
    cv.notify_all();
  };
  auto waitUntil = [&](const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    // The condition is checked with the mutex held, and before the first sleep too, so a line that
    // was counted earlier is not missed.
    cv.wait(lock, done);
  };

  // The fake clock never ticks, so exactly one still-running report is written.
  base::FakeClock clock;
  auto [group, ctx] = errgroup::WithContext(base::Context::Background(clock), counting);
  errgroup::Group* g = group.get();
  // Both tasks block on this latch, which keeps them running until the report has been written.
  std::latch release(1);
  // The comma waits first and then gives an empty error, so the task ends with success.
  g->NewRoutine("b", [&] { return release.wait(), base::Error(); });
  g->NewRoutine("a", [&] { return release.wait(), base::Error(); });
  // Both tasks must have logged their start before the wait begins.
  waitUntil([&] { return startLines == 2; });
  // Wait blocks until the tasks end, so it needs a thread of its own; the main thread has to stay
  // free to open the latch.
  std::jthread waiter([&] { EXPECT_EQ(g->Wait(), nullptr); });
  // Opening the latch before the report is out could let the tasks finish first, and the line with
  // the task list would then be missing.
  waitUntil([&] { return reports == 1; });
  release.count_down();
  // Joining first makes sure that Wait has returned before the lines are read.
  waiter.join();

  // The group's threads write concurrently, so compare the lines as a sorted list.
  std::vector<std::string> want = {
      kDebug + R"("message":"All tasks have finished."})",
      kDebug + R"("message":"Finished task for a."})",
      kDebug + R"("message":"Finished task for b."})",
      kDebug + R"("message":"Starting task for a."})",
      kDebug + R"("message":"Starting task for b."})",
      kDebug + R"("message":"Waiting for all tasks to finish."})",
      kDebug + R"("tasks":["a","b"],"message":"Waiting for 2 tasks to finish."})",
  };
  std::sort(want.begin(), want.end());
  // The task list reads a, b although b was started first, so the report does not follow the order
  // of starting.
  EXPECT_EQ(sortedLines(c), want);

  // The lines are debug lines: a logger at info writes none of them.
  CapturedLogger quiet(Level::kInfo);
  auto empty = errgroup::New(logviews::GroupLogger(quiet.log));
  // Waiting on an empty group writes three debug lines, as the next test shows, so an empty writer
  // here proves that the level filter works.
  EXPECT_EQ(empty->Wait(), nullptr);
  EXPECT_TRUE(quiet.writer->Lines().empty());
}

TEST(QuarnlibViews, EmptyGroupReport) {
  CapturedLogger c;
  auto g = errgroup::New(logviews::GroupLogger(c.log));
  EXPECT_EQ(g->Wait(), nullptr);
  // This list is not sorted in the code, so its rows must be kept in sorted order by hand.
  std::vector<std::string> want = {
      kDebug + R"("message":"All routines are finished so Wait() should return immediately."})",
      kDebug + R"("message":"All tasks have finished."})",
      kDebug + R"("message":"Waiting for all tasks to finish."})",
  };
  EXPECT_EQ(sortedLines(c), want);
}

ResumeToken tokenOf(const D& d) {
  auto bytes = ::quarn::bson::Marshal(d);
  EXPECT_TRUE(bytes.ok());
  // A failed marshal is recorded by the check above, and the empty bytes then avoid reading a
  // result that is not there.
  return ResumeToken(bytes.ok() ? *bytes : std::vector<uint8_t>{});
}

TEST(QuarnlibViews, ResumeTokenObject) {
  struct Case {
    std::string name;
    ResumeToken token;
    std::string fields;
  };
  // The rows cover a token that decodes, two that fail on the timestamp and one without data. Hex
  // 83 is 131, where 130 is expected. The binary token shows its raw BSON value: the length 2 in
  // four bytes, subtype 0, then 130 and 1. Without "_data" there is one error field and no
  // timestamp.
  const std::vector<Case> cases = {
      {"string data", tokenOf(D{{"_data", "8200000001000000022B0229296E04"}}),
       R"({"tokenData":"8200000001000000022B0229296E04","timestamp":"{T:1 I:2}"})"},
      {"wrong type byte", tokenOf(D{{"_data", "83"}}),
       R"x({"tokenData":"83","timestampError":"failed to decode dataString: 83, typeIdent is 131 (expected 130)"})x"},
      {"binary data", tokenOf(D{{"_data", ::quarn::bson::primitive::Binary{0, {0x82, 1}}}}),
       R"x({"tokenData":"[2 0 0 0 0 130 1]","timestampError":"failed to decode resume token _data )x"
       R"x(({\"$binary\":{\"base64\":\"ggE=\",\"subType\":\"00\"}}) to string"})x"},
      {"no data", tokenOf(D{}), R"({"tokenDataError":"element not found"})"},
  };
  for (const Case& tc : cases) {
    CapturedLogger c;
    c.log.Debug().Object("resumeToken", logviews::ResumeTokenObject(tc.token)).Msg("Resuming.");
    EXPECT_EQ(c.Line(), kDebug + R"("resumeToken":)" + tc.fields + R"(,"message":"Resuming."})") << tc.name;
  }
}

TEST(QuarnlibViews, BalancerStatusAndWaitLines) {
  CapturedLogger c;
  c.log.Debug().Object("status", logviews::BalancerStatusObject({"off", true, 12})).Msg("m");
  EXPECT_EQ(c.Line(),
            kDebug + R"("status":{"balancerMode":"off","inBalancerRound":true,"numBalancerRounds":12},"message":"m"})");

  const std::string kInfo = std::string(kPrefix) + R"("level":"info","serverID":"SERVERID",)";
  struct Case {
    quarnlib::quarn::LogLevel level;
    std::string want;
  };
  // The level is passed with each message, so one adapter must write info and debug lines under
  // their own level.
  for (const Case& tc : std::vector<Case>{{quarnlib::quarn::LogLevel::kInfo, kInfo + R"("message":"w"})"},
                                          {quarnlib::quarn::LogLevel::kDebug, kDebug + R"("message":"w"})"}}) {
    CapturedLogger w;
    logviews::BalancerWaitLogger(w.log)(tc.level, "w");
    EXPECT_EQ(w.Line(), tc.want);
  }
}

// A type the BSON library has no codec for, used to make encoding fail on purpose.
struct NoCodec {
  int x = 0;
};

TEST(QuarnlibViews, PipelineArray) {
  // The stage that fails stands in the middle, so the test shows that the stages before and after
  // it are still written.
  marshalable::Pipeline p{D{{"$match", D{{"a", 1}}}}, D{{"$bad", Any::Holding(NoCodec{})}},
                          D{{"$project", D{{"b", 0}}}}};
  CapturedLogger c;
  c.log.Debug().Array("pipeline", logviews::PipelineArray(p)).Msg("m");
  // The failing stage's element, as the library shows it, with the error in this logger's error form.
  auto el = marshalable::PipelineLogArray(p)[1];
  // The failing stage yields two fields, the element and the error; the size is asserted before
  // both are read by index.
  ASSERT_EQ(el.Object.size(), 2u);
  // The element and the error text come from the library and not from a literal, and dump() adds
  // the quotes and escapes that JSON needs.
  std::string bad = R"({"pipelineElement":)" + el.Object[0].JSON +
                    R"(,"errorMarshalingPipelineElementToExtJSON":{"message":)" +
                    nlohmann::json(el.Object[1].Err.Message()).dump() + "}}";
  EXPECT_EQ(c.Line(), kDebug + R"("pipeline":[{"$match":{"a":1}},)" + bad + R"(,{"$project":{"b":0}}],"message":"m"})");

  CapturedLogger empty;
  empty.log.Debug().Array("pipeline", logviews::PipelineArray({})).Msg("m");
  EXPECT_EQ(empty.Line(), kDebug + R"("pipeline":[],"message":"m"})");
}

TEST(QuarnlibViews, ChangeStreamOptionsAndCollation) {
  auto token = ::quarn::bson::Marshal(D{{"_data", "8200000001000000022B0229296E04"}});
  ASSERT_TRUE(token.ok());
  marshalable::ChangeStreamOptions o;
  o.BatchSize = quarnlib::option::Some(int32_t{100});
  marshalable::Collation en;
  en.Locale = "en";
  en.Strength = 2;
  o.Collation = std::make_shared<const marshalable::Collation>(en);
  o.FullDocument = quarnlib::option::Some(std::string("updateLookup"));
  o.MaxAwaitTime = quarnlib::option::Some(std::chrono::nanoseconds(std::chrono::seconds(90)));
  o.ShowExpandedEvents = quarnlib::option::Some(true);
  // The token is given as raw BSON but must be logged in its decoded form, with token data and
  // timestamp like a resume token object.
  o.ResumeAfter = Any(::quarn::bson::Raw(*token));
  o.Custom = quarnlib::option::Some(M{{"x", 1}});
  marshalable::Pipeline p{D{{"$match", D{{"a", 1}}}}};

  struct Case {
    std::string name;
    marshalable::ChangeStreamOptions opts;
    std::string want;
  };
  marshalable::ChangeStreamOptions badCustom;
  // One value without a codec makes the whole custom map fail, so the line has an error field in
  // place of "custom".
  badCustom.Custom = quarnlib::option::Some(M{{"x", Any::Holding(NoCodec{})}});
  auto customErr = marshalable::ChangeStreamOptionsLogObject(badCustom);
  ASSERT_EQ(customErr.size(), 1u);
  ASSERT_NE(customErr[0].Err, nullptr);
  // Options that are not set leave no trace, so the first row is an empty object. In the second,
  // 90 seconds become "1m30s" and the collation shows just the locale and the strength.
  const std::vector<Case> cases = {
      {"nothing set", {}, "{}"},
      {"several set", o,
       R"({"batchSize":100,"collation":{"locale":"en","strength":2},"fullDocument":"updateLookup",)"
       R"("maxAwaitTime":"1m30s","showExpandedEvents":true,)"
       R"("resumeAfter":{"tokenData":"8200000001000000022B0229296E04","timestamp":"{T:1 I:2}"},)"
       R"("custom":{"x":1}})"},
      {"custom map without a codec", badCustom,
       R"({"errorMarshalingCustomFieldToExtJSON":{"message":)" + nlohmann::json(customErr[0].Err.Message()).dump() +
           "}}"},
  };
  for (const Case& tc : cases) {
    CapturedLogger c;
    c.log.Debug()
        .Array("pipeline", logviews::PipelineArray(p))
        .Object("changeStreamOptions", logviews::ChangeStreamOptionsObject(tc.opts))
        .Msg("Watching change stream.");
    // The pipeline in front and the message behind are the same for each row, so a difference
    // points to the options.
    EXPECT_EQ(c.Line(), kDebug + R"("pipeline":[{"$match":{"a":1}}],"changeStreamOptions":)" + tc.want +
                            R"(,"message":"Watching change stream."})")
        << tc.name;
  }

  // A collation alone: the empty locale is still written; every other setting only when set.
  marshalable::Collation all{"fr", true, "upper", 2, true, "shifted", "punct", true, true};
  struct CollationCase {
    marshalable::Collation c;
    std::string want;
  };
  for (const CollationCase& tc : std::vector<CollationCase>{
           {{}, R"({"locale":""})"},
           {all, R"({"locale":"fr","caseLevel":true,"caseFirst":"upper","strength":2,"numericOrdering":true,)"
                 R"("alternate":"shifted","maxVariable":"punct","normalization":true,"backwards":true})"},
       }) {
    CapturedLogger c;
    c.log.Debug().Object("collation", logviews::CollationObject(tc.c)).Msg("m");
    EXPECT_EQ(c.Line(), kDebug + R"("collation":)" + tc.want + R"(,"message":"m"})");
  }
}

}  // namespace
}  // namespace kelvane::logger
