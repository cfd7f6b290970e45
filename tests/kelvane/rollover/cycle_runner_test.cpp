// The oplog-rollover cycles against the test server's partitions collection: the stop decision and the cycle's
// upper bound from the partitions of every instance, and the cycle runner driving a recording reader through a
// scripted copy (windows, waits, the stop, cancellation, a failed window).
#include "kelvane/rollover/cycle_runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/rollover/cycle_bound.h"
#include "tests/kelvane/copy/copy_fixture.h"

namespace kelvane::copy::testing {
namespace {

using copy::partitions::PartitionPtr;

// Seconds 100, increment 1. The helpers below pass it as the change stream start and the
// partitions use it as their default times, so a finish of {100, 2} already counts as later than
// the start.
const bp::Timestamp kCycleStart{100, 1};

// A bound must be a bare BSON value, so the integer is marshalled inside a one-field document and
// looked up again. The bytes are copied into their own vector because raw is gone once the
// function returns.
quarn::bson::RawValue cycleBound(int32_t v) {
  quarn::bson::Raw raw(quarn::bson::Marshal(bp::D{{"v", v}}).value());
  auto val = raw.LookupErr("v").value();
  return quarn::bson::RawValue::Owning(val.Type, std::vector<uint8_t>(val.Value.begin(), val.Value.end()));
}

// Shared base of the query tests and the runner tests: put writes partitions to the destination,
// and bound and shouldStop ask the two decisions about them with the same change stream start.
class ORRCycleTest : public CopyTest {
 public:
  // Stores (or replaces) the partition [lower, lower+10) of collection c with the phase and times.
  void put(int32_t lower, const copy::partitions::PartitionPhase& ph, bp::Timestamp started = kCycleStart,
           bp::Timestamp finished = kCycleStart, const std::string& owner = "A") {
    const opcontext::C ctx = lc.Make();
    // Each partition is ten wide, so lower bounds 10, 20 and 30 give adjacent ranges whose upper
    // bound is the next one's lower bound. The excluded range checked in the runner test depends
    // on this.
    PartitionPtr p = copy::partitions::NewPartition(ctx, uuid, owner, cycleBound(lower), copy::partitions::Namespace{"db", "c"}, ph,
                                              cycleBound(lower + 10), false, kCycleStart, 100);
    // Set after construction and before Persist, so that they reach the stored document. Left at
    // its default, the finish time equals the change stream start, which the stop decision takes
    // as not finished yet.
    p->StartedAtTs = started;
    p->FinishedAtTs = finished;
    // A fatal assertion needs a function returning void, and on failure it leaves only put; the
    // calling test goes on.
    ASSERT_FALSE(p->Persist(ctx, retryer, destination));
  }

  std::tuple<bp::Timestamp, copy::partitions::PartitionPhase, labelederror::LabeledError> bound() {
    return rollover::GetORRCycleUpperBound(lc.Make(), destination, retryer, kCycleStart);
  }
  std::pair<bool, labelederror::LabeledError> shouldStop() {
    return rollover::ShouldORRStop(lc.Make(), destination, retryer, kCycleStart);
  }

  // One value for the whole test: a second put with the same lower bound and owner has to name the
  // same collection to replace the earlier partition.
  const quarnlib::uuid::UUID uuid = quarnlib::uuid::New();
};

// Both decisions are checked on the same stored partitions, because they read different fields:
// the bound depends on phase, start and finish times, the stop only on the smallest finish time.
TEST_F(ORRCycleTest, TheBoundComesFromInProgressThenDonePartitionsAndTheStopFromEveryFinish) {
  struct Case {
    const char* name;
    std::function<void(ORRCycleTest&)> store;
    bp::Timestamp wantBound;
    copy::partitions::PartitionPhase wantPhase;
    bool wantStop;
  };
  const std::vector<Case> cases = {
      {"the earliest in-progress start wins over later done partitions",
       [](ORRCycleTest& t) {
         // The in-progress starts are 105 and 106, so the bound is 105 although done partitions
         // finished at 107 and 109. The in-progress ones still have finish {100, 1}, equal to the
         // start, so there is no stop.
         t.put(0, copy::partitions::PartitionDone, {101, 0}, {107, 0});
         t.put(10, copy::partitions::PartitionInProgress, {105, 0});
         t.put(20, copy::partitions::PartitionInProgress, {106, 0}, kCycleStart, "B");
         t.put(30, copy::partitions::PartitionDone, {102, 0}, {109, 0}, "B");
       },
       {105, 0},
       copy::partitions::PartitionInProgress,
       false},
      {"without in-progress partitions the latest done finish",
       [](ORRCycleTest& t) {
         // The later of the finishes 107 and 109 is the bound, across both owners. The not-started
         // partition adds nothing to the bound, but its finish {100, 1} is the minimum and holds
         // back the stop.
         t.put(0, copy::partitions::PartitionDone, {101, 0}, {107, 0});
         t.put(10, copy::partitions::PartitionDone, {102, 0}, {109, 0}, "B");
         t.put(20, copy::partitions::PartitionNotStarted);
       },
       {109, 0},
       copy::partitions::PartitionDone,
       false},
      {"all not started: the change stream start",
       [](ORRCycleTest& t) {
         t.put(0, copy::partitions::PartitionNotStarted);
         t.put(10, copy::partitions::PartitionNotStarted, kCycleStart, kCycleStart, "B");
       },
       kCycleStart, copy::partitions::PartitionNotStarted, false},
      {"all done after the start: the cycles may stop",
       [](ORRCycleTest& t) {
         // The smallest finish is {100, 2}, one increment past the start {100, 1}, which is enough
         // to stop. The bound still takes the largest finish, {107, 0}.
         t.put(0, copy::partitions::PartitionDone, {101, 0}, {107, 0});
         t.put(10, copy::partitions::PartitionDone, {102, 0}, {100, 2}, "B");
       },
       {107, 0},
       copy::partitions::PartitionDone,
       true},
  };
  auto coll = clusters->destination->RawClient()
                  .value()
                  ->Database("kelvane_reserved_for_internal_use")
                  .Collection("partitions");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers would change the next result: an in-progress partition from the first case would
    // outrank the done ones of the second.
    ASSERT_TRUE(coll.DeleteMany(bg(), bp::D{}).Err == nullptr);
    c.store(*this);
    auto [ts, ph, err] = bound();
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(ts, c.wantBound);
    EXPECT_EQ(ph, c.wantPhase);
    auto [stop, serr] = shouldStop();
    ASSERT_FALSE(serr) << serr.Error();
    EXPECT_EQ(stop, c.wantStop);
  }

  // The reads as the server receives them: one group over the phase's partitions.
  std::vector<uint8_t> keep;
  // This picks up the stop query only because shouldStop runs after bound in the loop; swapping
  // the two calls would check another pipeline.
  auto body = LastBody(*clusters->destination, "aggregate", &keep);
  const quarn::bson::Raw sent(std::vector<uint8_t>(body.bytes().begin(), body.bytes().end()));
  // The constant _id puts all documents into one group. No $match stage precedes it, so partitions
  // of each phase and owner count towards the minimum.
  EXPECT_EQ(JSON(bp::D{{"p", sent.Lookup("pipeline")}}),
            JSON(bp::D{{"p", bp::A{bp::D{{"$group", bp::D{{"_id", "null"},
                                                          {"minFinishedAtTs", bp::D{{"$min", "$finishedAtTs"}}}}}}}}}));
}

// The three situations build on each other in one collection: empty, then one partition finished
// too early, then that same partition with values of the wrong type.
TEST_F(ORRCycleTest, PartitionsThatNoCycleCanDecideOnAreErrors) {
  auto coll = clusters->destination->RawClient()
                  .value()
                  ->Database("kelvane_reserved_for_internal_use")
                  .Collection("partitions");
  // No partition at all: no group to read.
  auto [stop, err] = shouldStop();
  // A $group over an empty collection returns no document at all, so there is no minimum to
  // compare. That has to be an error and not a stop, since nothing shows that the copy is done.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "failed to check whether ORR cycle can stop: expected to compute exactly one minFinishedAtTs document, but "
            "computed 0: []");
  EXPECT_FALSE(stop);

  // A finish time before the change stream start.
  put(0, copy::partitions::PartitionDone, {90, 0}, {95, 0});
  // A finish equal to the start means "not yet" and gives false, but {95, 0} lies before {100, 1},
  // which is reported as an error.
  auto [early, eerr] = shouldStop();
  ASSERT_TRUE(eerr);
  EXPECT_EQ(eerr.Error(), "changeStreamStartAtTs {100 1} cannot be greater than the minFinishedAtTs {T:95 I:0}");

  // Times that are not timestamps.
  ASSERT_TRUE(
      coll.UpdateMany(
              bg(), bp::D{},
              bp::D{{"$set", bp::D{{"finishedAtTs", "late"}, {"startedAtTs", 7}, {"partitionPhase", "in progress"}}}})
          .Err == nullptr);
  auto [s2, terr] = shouldStop();
  ASSERT_TRUE(terr);
  EXPECT_EQ(terr.Error(),
            "failed to check whether ORR cycle can stop: expected a timestamp when checking whether ORR can stop, but "
            "got string");
  // The update also set the phase to "in progress", so the bound comes from the start time, now
  // the integer 7. The stop check above failed on the finish time, a string.
  auto [ts, ph, berr] = bound();
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.Error(),
            "failed to compute ORR cycle upper bound using 'in progress' partitions: expected a timestamp when "
            "computing ORR cycle upper bound using 'in progress' partitions, but got a 32-bit integer");
}

// The reader as the runner drives it: records each window and answers from a script.
class RecordingReader final : public rollover::ORRCycleReader {
 public:
  // Filter and token are kept as text, so a test can compare them after the run without holding on
  // to the runner's objects. Field order matters: RunWithEndTs fills the struct by position.
  struct Window {
    std::optional<bp::Timestamp> startAt;
    std::string token;  // the token's bytes as Extended JSON; "" when absent
    bp::Timestamp endTs;
    std::string filter;  // the change stream filter as Extended JSON; "" when none
    bool hasExclusion = false;
  };
  std::vector<Window> windows;
  // Used up from the front, one per window; once it is empty, further windows get a default
  // result.
  std::vector<replay::stream::ChangeStreamReader::EndTsResult> answers;
  bool closed = false;

  // The window is recorded before the answer is chosen, so a window whose scripted answer is an
  // error is recorded too. The context and the namespace filter are ignored.
  replay::stream::ChangeStreamReader::EndTsResult RunWithEndTs(const opcontext::C&, const replay::stream::ChangeStreamFilter* filter,
                                                    const state::namespaces::Filter*,
                                                    std::optional<bp::Timestamp> startAt,
                                                    quarnlib::resumetoken::ResumeToken token,
                                                    bp::Timestamp endTs) override {
    Window w{
        startAt,
        token.IsAbsent()
            ? ""
            : quarn::bson::Raw(std::vector<uint8_t>(token.Raw().bytes().begin(), token.Raw().bytes().end())).String(),
        endTs, filter ? JSON(filter->Filter) : "", filter && filter->HasORRExclusionFilter()};
    windows.push_back(w);
    if (answers.empty()) return {};
    auto a = std::move(answers.front());
    answers.erase(answers.begin());
    return a;
  }
  // The flag separates the ways a run can end: the tests expect it set after a regular stop, and
  // unset after a cancellation or a failed window.
  void ClosePayloadChannel() override { closed = true; }
};

// A clock whose waits pass at once: it records each wait and runs the test's step for that wait first.
class ScriptedClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::SystemClock().Now(); }
  base::WallTime WallNow() const override { return base::SystemClock().WallNow(); }
  std::unique_ptr<base::Timer> AfterFunc(base::TimePoint when, std::function<void()> fn) override {
    return base::SystemClock().AfterFunc(when, std::move(fn));
  }
  // The nth wait runs the nth step, then looks at the context, so a step that cancels makes its
  // own wait return the error. Waits beyond the script run no step. As no time passes, a test's
  // data or answers must bring the runner to an end.
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    waits.push_back(d);
    if (waits.size() <= steps.size()) steps[waits.size() - 1]();
    if (base::Error err = ctx.Err()) return err;
    return nullptr;
  }
  std::vector<base::Duration> waits;
  std::vector<std::function<void()>> steps;
};

class ORRCycleRunnerTest : public ORRCycleTest {
 protected:
  // The metadata gets the same shared objects that the fixture keeps, so a test can still edit rd
  // before it calls run.
  void SetUp() override {
    ORRCycleTest::SetUp();
    gs = std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({}));
    gs->ChangeStreamStartAtTs = kCycleStart;
    rd = std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("A"));
    metadata.ReplaceGlobalState(gs);
    metadata.ReplaceResumedata(rd);
  }

  labelederror::LabeledError run(const base::Context& parent) {
    rollover::ORRCycleRunnerConfig cfg;
    // The interval and the fast-forward wait differ, so the recorded waits show which branch the
    // runner took: 30s, 7s, or 0s right after a window.
    cfg.interval = std::chrono::seconds(30);
    cfg.fastForwardWait = std::chrono::seconds(7);
    cfg.dstClient = &destination;
    cfg.retryer = retryer;
    cfg.syncedMetaData = &metadata;
    cfg.clock = &clock;
    // The parent is passed through so that a test's cancellation reaches the clock's Sleep.
    opcontext::C ctx = opcontext::New(parent, nullptr, lc.log, lc.flags, "kelvane_reserved_for_internal_use", "");
    return rollover::RunORRCycles(ctx, cfg, reader);
  }

  static std::string tokenJSON(const std::string& data) { return JSON(bp::D{{"_data", data}}); }
  static quarnlib::resumetoken::ResumeToken token(const std::string& data) {
    return quarnlib::resumetoken::ResumeToken(quarn::bson::Marshal(bp::D{{"_data", data}}).value());
  }

  state::metadata_gate::SyncedMetadata metadata;
  std::shared_ptr<state::globalstate::GlobalState> gs;
  std::shared_ptr<state::resumedata::ResumeData> rd;
  RecordingReader reader;
  ScriptedClock clock;
};

TEST_F(ORRCycleRunnerTest, CyclesFollowTheCopyUntilEveryPartitionIsDone) {
  using namespace std::chrono_literals;
  put(0, copy::partitions::PartitionNotStarted);
  put(10, copy::partitions::PartitionNotStarted);
  put(20, copy::partitions::PartitionNotStarted);
  put(30, copy::partitions::PartitionNotStarted, kCycleStart, kCycleStart, "B");
  // The first answer reports three events and the second none, which leads to different log lines.
  // The token t1 must come back as the resume point of the second window.
  reader.answers.push_back({3, token("t1"), nullptr});
  reader.answers.push_back({0, token("t2"), nullptr});
  clock.steps = {
      // First cycle: one partition done, the next one being copied from 105.
      [&] {
        put(0, copy::partitions::PartitionDone, {101, 0}, {110, 0});
        put(10, copy::partitions::PartitionInProgress, {105, 0});
      },
      // Right after the applied window: the bound has not moved.
      [] {},
      // A partition starts before the lower bound (a stale read): the runner waits and looks again.
      [&] {
        put(10, copy::partitions::PartitionDone, {105, 0}, {120, 0});
        put(20, copy::partitions::PartitionInProgress, {103, 0});
      },
      // Nothing in progress, the other instance still has its partition: the latest finish bounds the window.
      [&] {
        put(20, copy::partitions::PartitionDone, {103, 0}, {130, 0});
      },
      // The other instance finishes: no more cycles.
      [&] {
        put(30, copy::partitions::PartitionDone, {104, 0}, {140, 0}, "B");
      },
  };
  ASSERT_FALSE(run(base::Context::Background()));

  // The runner waits before it looks. After 30s it applies 100 to 105, then waits 0s and finds the
  // bound still at 105; after 30s it sees 103 below 105; after 7s it applies 105 to 130; after 0s
  // it stops.
  EXPECT_EQ(clock.waits, (std::vector<base::Duration>{30s, 0s, 30s, 7s, 0s}));
  ASSERT_EQ(reader.windows.size(), 2u);
  EXPECT_EQ(reader.windows[0].startAt, kCycleStart);
  EXPECT_EQ(reader.windows[0].token, "") << "no persisted token: the stream starts at the start time";
  EXPECT_EQ(reader.windows[0].endTs, (bp::Timestamp{105, 0}));
  EXPECT_TRUE(reader.windows[0].hasExclusion);
  // The unfinished partitions [10, 40) form one excluded range.
  EXPECT_NE(reader.windows[0].filter.find(R"({"$literal": {"$numberInt":"10"}})"), std::string::npos)
      << reader.windows[0].filter;
  EXPECT_NE(reader.windows[0].filter.find(R"({"$literal": {"$numberInt":"40"}})"), std::string::npos)
      << reader.windows[0].filter;
  EXPECT_EQ(reader.windows[1].token, tokenJSON("t1")) << "each window resumes where the last one ended";
  EXPECT_EQ(reader.windows[1].endTs, (bp::Timestamp{130, 0}));
  EXPECT_TRUE(reader.closed);

  // The texts carry the computed numbers, such as 5s for 105 minus 100, and each must appear
  // exactly once, so a repeated or skipped cycle shows up here.
  for (const char* line : {
           "Applying 5s worth of change events during ORR cycle from source optime {T:100 I:1} to {T:105 I:0}.",
           "Applied 3 change events during ORR cycle from source optime {T:100 I:1} to {T:105 I:0}.",
           "Found no eligible change events to apply for the current ORR cycle; will check again in 30s.",
           "ORR's current lower bound ({T:105 I:0}) is higher than the computed upper bound ({T:103 I:0}). This is "
           "rare "
           "but can occur due to the transient absence of 'in progress' partitions. Fast-forwarding the upper bound to "
           "equal the lower bound and checking for 'in progress' partitions in 7s.",
           "Applied no change events during ORR cycle from source optime {T:105 I:0} to {T:130 I:0}. This is likely "
           "either because kelvane was stopped and recently resumed, or because there is little write activity on the "
           "source cluster for this kelvane to replicate.",
           "All partitions are done; no more ORR cycles needed. Stopping all ORR components.",
       }) {
    EXPECT_EQ(lc.LinesWithMessage(line).size(), 1u) << line;
  }
}

TEST_F(ORRCycleRunnerTest, AResumedRunStartsFromThePersistedEventAndEndsWithItsContext) {
  // The persisted event time replaces the change stream start as lower bound, so the first window
  // covers 104 minus 102, the 2s in the log line below.
  rd->CRUDResumeInfo.LastEventTs = bp::Timestamp{102, 0};
  rd->CRUDResumeInfo.ChangeStreamResumeToken = quarn::bson::Raw(quarn::bson::Marshal(bp::D{{"_data", "t0"}}).value());
  put(0, copy::partitions::PartitionInProgress, {104, 0});
  reader.answers.push_back({1, token("t1"), nullptr});
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  // The first wait passes so that one window is applied, and the second one cancels. The init
  // capture is there because cancel is a structured binding, which lambdas could not capture
  // plainly before C++20.
  clock.steps = {[] {}, [&cancel = cancel] { cancel(); }};
  labelederror::LabeledError err = run(cctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "context canceled");
  ASSERT_EQ(reader.windows.size(), 1u);
  EXPECT_EQ(reader.windows[0].token, tokenJSON("t0"));
  EXPECT_EQ(reader.windows[0].endTs, (bp::Timestamp{104, 0}));
  EXPECT_FALSE(reader.closed);
  auto exiting = lc.LinesWithMessage("ORR cycle runner exiting.");
  ASSERT_EQ(exiting.size(), 1u);
  EXPECT_NE(exiting[0]["handledError"].dump().find("context canceled"), std::string::npos) << exiting[0].dump();
  EXPECT_EQ(lc.LinesWithMessage("Applying 2s worth of change events during ORR cycle from source optime {T:102 I:0} "
                                "to {T:104 I:0}.")
                .size(),
            1u);
}

// The partition is done before the run begins, yet one full interval is waited, because the stop
// check comes after the wait. No window is read, but the channel is still closed.
TEST_F(ORRCycleRunnerTest, TheFirstCycleFindingEverythingDoneAppliesNothing) {
  put(0, copy::partitions::PartitionDone, {101, 0}, {110, 0});
  ASSERT_FALSE(run(base::Context::Background()));
  EXPECT_EQ(clock.waits, (std::vector<base::Duration>{std::chrono::seconds(30)}));
  EXPECT_TRUE(reader.windows.empty());
  EXPECT_TRUE(reader.closed);
}

TEST_F(ORRCycleRunnerTest, AFailedWindowEndsTheRunner) {
  put(0, copy::partitions::PartitionInProgress, {104, 0});
  // The scripted error must come back with the runner's prefix in front, and it ends the run at
  // once instead of being tried again in a later cycle.
  reader.answers.push_back({0, {}, labelederror::New("stream lost")});
  labelederror::LabeledError err = run(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "failed to read change events during Oplog Rollover Resilience cycle: stream lost");
  EXPECT_FALSE(reader.closed);
}

}  // namespace
}  // namespace kelvane::copy::testing
