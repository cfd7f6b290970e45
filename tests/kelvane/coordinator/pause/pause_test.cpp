// Pause and resume of the coordinator against quarnsim replica sets, in this process, with a replication task
// that keeps writing its last applied timestamps after it was cancelled: the pause persists only once the task
// has ended, a resume waits out the start delay measured from the pause and relaunches the task, and both are
// refused in the wrong states with the transition text, changing nothing.
#include <fmt/chrono.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/fake_clock.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "tests/kelvane/coordinator/instance/lifecycle_fixture.h"

namespace kelvane {
namespace {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;

// A replication task that applies events until it is cancelled, and then, once released, records one more
// applied event before it returns (what a real task does while its appliers drain).
class DrainingPhases final : public coordinator::phases::PhaseMachine {
 public:
  LabeledError Run(const opcontext::C& ctx, coordinator::record::MigrationRecord& record) override {
    runs.fetch_add(1);
    record.GetStats()->SetLastAppliedCrudTs(bp::Timestamp{100, 1});
    ctx.Context().WaitDone();
    cancelled = true;
    released.wait();
    record.GetStats()->SetLastAppliedCrudTs(kLastApplied);
    return labelederror::NewFromError(ctx.Err());
  }
  static constexpr bp::Timestamp kLastApplied{200, 7};
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled{false};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
};

class PauseTest : public lifecycletesting::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    clock.SetAutoAdvance(true);
  }

  // A started one-instance migration whose replication task runs phases.
  std::unique_ptr<Kelvane> Started(std::shared_ptr<coordinator::phases::PhaseMachine> phases) {
    auto kl = Make("coordinator", std::move(phases));
    StartUp(*kl);
    return kl;
  }
  opcontext::C Real(Kelvane& kl) { return Ctx(kl); }
  // Waits measured by the fake clock pass at once; the clock records how long they were.
  opcontext::C Fake(Kelvane& kl) { return kl.NewCtx(base::Context::Background(clock), lc.log); }

  state::resumedata::ResumeData Persisted(Kelvane& kl) {
    auto [rd, err] = state::resumedata::GetResumeDataByKelvaneID(
        Real(kl), kl.Record().Retryer(), kl.Record().DstClient(), "coordinator", base::Duration::zero(), std::nullopt);
    EXPECT_FALSE(err) << err.Error();
    return rd;
  }
  std::optional<bp::Timestamp> PersistedLastAppliedCrudTs(Kelvane& kl) {
    statistics::Stats stats(kl.Record().Retryer());
    EXPECT_FALSE(stats.Restore(Real(kl), kl.Record().DstClient(), "coordinator"));
    return stats.GetLastAppliedCrudTs();
  }
  void SetState(Kelvane& kl, const state::resumedata::State& s) {
    kl.Record().GetSyncedMetaData()->CallWithWriteData([&](state::resumedata::ResumeData* rd,
                                                           state::globalstate::GlobalState*,
                                                           testtracker::TestTracker*) { rd->State = s; });
  }

  // Runs op on a thread of its own; true when it returned by itself. One that is still waiting on the test clock
  // after the polling bound is let go by moving the clock by `release`, so that the test fails instead of hanging.
  bool ReturnsUnaided(const std::function<LabeledError()>& op, base::Duration release, LabeledError& err) {
    std::atomic<bool> returned{false};
    std::thread t([&] {
      err = op();
      returned = true;
    });
    const bool unaided = lifecycletesting::Eventually([&] { return returned.load(); });
    if (!unaided) clock.Advance(release);
    t.join();
    return unaided;
  }

  base::FakeClock clock;
};

TEST_F(PauseTest, APausePersistsOnlyAfterTheTaskEndedAndAResumeRelaunchesItAfterTheDelay) {
  auto phases = std::make_shared<DrainingPhases>();
  auto kl = Started(phases);
  ASSERT_TRUE(lifecycletesting::Eventually([&] { return phases->runs.load() == 1; }));
  const phase::Phase phaseBefore = Persisted(*kl).Phase;
  kl->Record().GetSyncedMetaData()->CallWithWriteData([](state::resumedata::ResumeData*,
                                                         state::globalstate::GlobalState* gs,
                                                         testtracker::TestTracker*) { gs->VerificationMode = "v1"; });

  std::atomic<bool> returned{false};
  LabeledError pauseErr;
  std::thread pause([&] {
    pauseErr = kl->Pause(Fake(*kl));
    returned = true;
  });
  // The pause is either waiting for the task's end (its time limit is a pending timer of the clock) or, if it
  // went on as soon as the task was marked cancelled, already done. Only then does the task write its last time.
  ASSERT_TRUE(lifecycletesting::Eventually([&] { return phases->cancelled.load() && (returned || clock.PendingTimers() > 0); }));
  EXPECT_EQ(Persisted(*kl).State, state::resumedata::Running) << "nothing is persisted while the task still runs";
  phases->release.set_value();
  pause.join();
  ASSERT_FALSE(pauseErr) << pauseErr.Error();

  EXPECT_EQ(kl->Phases().MainTaskState().State(), taskstate::Done);
  const state::resumedata::ResumeData paused = Persisted(*kl);
  EXPECT_EQ(paused.State, state::resumedata::Paused);
  EXPECT_EQ(paused.Phase, phaseBefore) << "a pause leaves the phase as it was";
  EXPECT_EQ(PersistedLastAppliedCrudTs(*kl), std::optional<bp::Timestamp>(DrainingPhases::kLastApplied));
  EXPECT_EQ(lc.LinesWithMessage("Pausing kelvane. Verification will be restarted from scratch when kelvane is resumed.")
                .size(),
            1u);

  // The resume below is about its start delay: no verifier may run on the fake clock beside it.
  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
        gs->VerificationMode = "disabled";
      });
  // Resumed 10 s after the pause with the default delay of 120 s: 110 s are waited out first.
  flags->SyncStartDelay = std::chrono::seconds(120);
  clock.Advance(std::chrono::seconds(10));
  // The wait ends 120 s after the pause, not 120 s after the resume. The clock stops advancing by itself here:
  // the relaunched task's reporting loops sleep on it too and would move it on by hours, timing out its work.
  const std::string delayLine =
      "Delaying resume handling until " +
      fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(clock.WallNow() + std::chrono::seconds(110)));
  clock.SetAutoAdvance(false);
  std::atomic<bool> resumed{false};
  LabeledError err;
  std::thread resume([&] {
    err = kl->Resume(Fake(*kl));
    resumed = true;
  });
  ASSERT_TRUE(lifecycletesting::Eventually([&] { return lc.LinesWithMessage(delayLine).size() == 1; })) << delayLine;
  clock.BlockUntilPendingTimers(1);
  clock.Advance(std::chrono::seconds(109));
  EXPECT_FALSE(resumed.load()) << "the resume waits out the whole delay";
  clock.Advance(std::chrono::seconds(1));
  resume.join();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(Persisted(*kl).State, state::resumedata::Running);
  ASSERT_TRUE(lifecycletesting::Eventually([&] { return phases->runs.load() == 2; })) << "the task runs again";
  kl->Phases().CancelReplication(Real(*kl));
}

TEST_F(PauseTest, AResumeCancelledDuringItsStartDelayEndsAndRelaunchesNothing) {
  auto phases = std::make_shared<lifecycletesting::ParkedPhases>();
  auto kl = Started(phases);
  ASSERT_TRUE(lifecycletesting::Eventually([&] { return phases->runs.load() == 1; }));
  ASSERT_FALSE(kl->Pause(Fake(*kl)));
  flags->SyncStartDelay = std::chrono::minutes(10);
  clock.SetAutoAdvance(false);
  // The request's context, as a shutdown of the server cancels it.
  base::CancelableContext request = base::WithCancel(base::Context::Background(clock));
  std::atomic<bool> resumed{false};
  LabeledError err;
  std::thread resume([&] {
    err = kl->Resume(kl->NewCtx(request.ctx, lc.log));
    resumed = true;
  });
  ASSERT_TRUE(lifecycletesting::Eventually([&] {
    for (const auto& l : lc.Lines()) {
      if (l.value("message", "").rfind("Delaying resume handling until ", 0) == 0) return true;
    }
    return false;
  }));
  clock.BlockUntilPendingTimers(1);
  request.cancel(base::NewError("the web server is shutting down"));
  const bool ended = lifecycletesting::Eventually([&] { return resumed.load(); });
  if (!ended) clock.Advance(std::chrono::minutes(10));  // lets the resume go, so that the test can end
  resume.join();
  EXPECT_TRUE(ended) << "the delay outlasted the cancellation";
  EXPECT_TRUE(base::Is(err, base::ContextCanceled())) << (err ? err.Error() : "nil");
  EXPECT_EQ(phases->runs.load(), 1) << "nothing relaunched";
}

// A task still in its sleep before initialization returns when paused without ever running: the pause must see
// it done, persist "PAUSED", and a resume must relaunch it.
TEST_F(PauseTest, APauseDuringTheSleepBeforeInitializationEndsAndCanBeResumed) {
  flags->KelvaneSleepBeforeInitDuration = std::chrono::hours(1);
  auto phases = std::make_shared<lifecycletesting::ParkedPhases>();
  auto kl = Started(phases);
  ASSERT_TRUE(lifecycletesting::Eventually([&] {
    return lc.LinesWithMessage("kelvane is sleeping for 3600000ms before initialization").size() == 1;
  }));

  LabeledError pauseErr;
  // A pause that waits for nothing is let go by its time limit.
  ASSERT_TRUE(ReturnsUnaided([&] { return kl->Pause(Fake(*kl)); }, std::chrono::seconds(600), pauseErr))
      << "the pause waited for a task that had already returned";
  ASSERT_FALSE(pauseErr) << pauseErr.Error();
  EXPECT_EQ(kl->Phases().MainTaskState().State(), taskstate::Done);
  EXPECT_EQ(Persisted(*kl).State, state::resumedata::Paused);
  EXPECT_EQ(phases->runs.load(), 0);

  // The resume measures its start delay from the time of the pause on its own clock, so it runs on the test clock
  // as the pause did (the test clock's times mean nothing on the machine's). With no delay it has nothing to wait
  // for. The clock no longer moves by itself: the relaunched task's reporting loops sleep on it too.
  flags->KelvaneSleepBeforeInitDuration = std::chrono::nanoseconds(0);
  clock.SetAutoAdvance(false);
  LabeledError err;
  ASSERT_TRUE(ReturnsUnaided([&] { return kl->Resume(Fake(*kl)); }, std::chrono::hours(2), err))
      << "the resume waited though no start delay was left";
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(Persisted(*kl).State, state::resumedata::Running);
  ASSERT_TRUE(lifecycletesting::Eventually([&] { return phases->runs.load() == 1; })) << "the task runs again";
  kl->Phases().CancelReplication(Real(*kl));
}

TEST_F(PauseTest, PauseAndResumeAreRefusedInOtherStatesWithoutChangingAnything) {
  auto phases = std::make_shared<lifecycletesting::ParkedPhases>();
  auto kl = Started(phases);
  ASSERT_TRUE(lifecycletesting::Eventually([&] { return phases->runs.load() == 1; }));
  struct refusal {
    const state::resumedata::State& state;
    bool pause;
    std::string text;
  };
  const refusal cases[] = {
      {state::resumedata::Paused, true,
       "the current state: `PAUSED` is not equal to the expected current state: `RUNNING` or kelvane cannot "
       "transition from: `PAUSED` to: `PAUSED`"},
      {state::resumedata::Idle, true,
       "the current state: `IDLE` is not equal to the expected current state: `RUNNING` or kelvane cannot "
       "transition from: `IDLE` to: `PAUSED`"},
      {state::resumedata::Committing, true,
       "the current state: `COMMITTING` is not equal to the expected current state: `RUNNING` or kelvane cannot "
       "transition from: `COMMITTING` to: `PAUSED`"},
      {state::resumedata::Committed, true,
       "the current state: `COMMITTED` is not equal to the expected current state: `RUNNING` or kelvane cannot "
       "transition from: `COMMITTED` to: `PAUSED`"},
      {state::resumedata::Running, false,
       "the current state: `RUNNING` is not equal to the expected current state: `PAUSED` or kelvane cannot "
       "transition from: `RUNNING` to: `RUNNING`"},
      {state::resumedata::Idle, false,
       "the current state: `IDLE` is not equal to the expected current state: `PAUSED` or kelvane cannot "
       "transition from: `IDLE` to: `RUNNING`"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.text);
    SetState(*kl, c.state);
    LabeledError err = c.pause ? kl->Pause(Fake(*kl)) : kl->Resume(Fake(*kl));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.text);
    const errors::WebAPIError* web = errors::FindWebAPIError(err);
    ASSERT_NE(web, nullptr) << "answered as a recoverable refusal";
    EXPECT_FALSE(web->Fatal());
    EXPECT_EQ(kl->Phases().MainTaskState().State(), taskstate::Running) << "the task keeps running";
    EXPECT_EQ(Persisted(*kl).State, state::resumedata::Running) << "nothing is written";
  }
  EXPECT_EQ(phases->runs.load(), 1);
  EXPECT_EQ(clock.Slept(), base::Duration::zero());
  SetState(*kl, state::resumedata::Running);
  kl->Phases().CancelReplication(Real(*kl));
}

}  // namespace
}  // namespace kelvane
