// Pause and resume through the real binary: a migration paused in the copy and again in the replay while the
// source keeps taking writes, resumed each time (the start delay shortened by its flag), committed, and both
// clusters equal; pause and resume refused in every state that does not allow them.
#include "tests/cmd/lifecycle/lifecycle.h"

namespace kelvane::testing::lifecycle {
namespace {

using testsupport::PhaseIndex;

// One small partition at a time in small batches: the copy lasts long enough for a pause to land in it.
const std::vector<std::string> kPausableCopy = {"--numParallelPartitions", "1",    "--numTotalInserters",     "1",
                                                "--docBufferMaxNumDocs",   "50",   "--partitionCursorBatchSize", "50",
                                                "--partitionSizeInBytes",  "65536"};

class PauseResume : public Lifecycle {
 protected:
  // Pauses in the phase the migration is in, writes a new collection on the source, checks that nothing moves
  // while paused, and resumes.
  void PauseWriteAndResume(const std::string& phase, const std::string& db, const std::string& coll) {
    ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/pause"));
    json paused = api->Progress();
    for (const auto& problem : testsupport::ProgressProblems(paused, {})) ADD_FAILURE() << problem;
    ASSERT_EQ(paused["state"], "PAUSED") << paused.dump();
    EXPECT_EQ(paused["info"], phase) << paused.dump();
    // The stored record says "PAUSED" with the phase it stopped in: a restart would stay paused there.
    bp::D rd = Stored(*dst, "resumeData", bp::Any(std::string("coordinator")));
    EXPECT_EQ(Text(Field(rd, "state")), "PAUSED");
    EXPECT_EQ(Text(Field(rd, "syncPhase")), phase) << ExtJSON(rd);
    ExpectRefused("/pause", "InvalidStateTransition", TransitionRefusal("PAUSED", "RUNNING", "PAUSED"));

    // The pause answers once the replication task has ended: what the source takes now stays there.
    ASSERT_NO_FATAL_FAILURE(CreateWithDocs(*src, db, coll, 25));
    json still = api->Progress();
    EXPECT_EQ(still["state"], "PAUSED");
    EXPECT_EQ(still["totalEventsApplied"], paused["totalEventsApplied"]) << still.dump();
    EXPECT_EQ(still["collectionCopy"], paused["collectionCopy"]) << still.dump();
    EXPECT_EQ(Count(*dst, db, coll), 0);

    ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/resume"));
    json resumed;
    ASSERT_NO_FATAL_FAILURE(WaitForProgress([](const json&) { return true; }, {}, &resumed));
    EXPECT_EQ(resumed["state"], "RUNNING") << resumed.dump();
    EXPECT_GE(PhaseIndex(resumed.value("info", "")), PhaseIndex(phase)) << resumed.dump();
  }
};

TEST_F(PauseResume, PausedInTheCopyAndTheReplayThenResumedAndCommitted) {
  ASSERT_TRUE(testsupport::migration::Seed(*src, {.databases = 2, .docsPerCollection = 8000}).ok());
  ASSERT_NO_FATAL_FAILURE(StartKelvane(kPausableCopy));
  // Nothing started: nothing to pause or resume.
  ExpectRefused("/pause", "InvalidStateTransition", TransitionRefusal("IDLE", "RUNNING", "PAUSED"));
  ExpectRefused("/resume", "InvalidStateTransition", TransitionRefusal("IDLE", "PAUSED", "RUNNING"));

  testsupport::migration::LiveWriter writer(src, {.databases = 2, .opsPerSecond = 100});
  ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/start", kStartPlain));
  // Once documents are copied the phase is stored, not only shown.
  ASSERT_NO_FATAL_FAILURE(WaitForProgress([](const json& p) {
    return p["info"] == "collection copy" && p["collectionCopy"]["estimatedCopiedBytes"] > 0;
  }));
  ExpectRefused("/resume", "InvalidStateTransition", TransitionRefusal("RUNNING", "PAUSED", "RUNNING"));
  ASSERT_NO_FATAL_FAILURE(PauseWriteAndResume("collection copy", "shop0", "madeWhilePausedInTheCopy"));

  ASSERT_NO_FATAL_FAILURE(WaitForProgress(CanCommit));
  ASSERT_NO_FATAL_FAILURE(PauseWriteAndResume("change event application", "shop1", "madeWhilePausedInTheReplay"));

  ASSERT_NO_FATAL_FAILURE(CommitWhenReady(writer));
  EXPECT_GT(writer.Ops(), 0);
  // Both collections written while paused reached the destination.
  EXPECT_EQ(Count(*dst, "shop0", "madeWhilePausedInTheCopy"), 25);
  EXPECT_EQ(Count(*dst, "shop1", "madeWhilePausedInTheReplay"), 25);
  ExpectRefused("/pause", "InvalidStateTransition", TransitionRefusal("COMMITTED", "RUNNING", "PAUSED"));
  ExpectRefused("/resume", "InvalidStateTransition", TransitionRefusal("COMMITTED", "PAUSED", "RUNNING"));
  ExpectRefused("/reverse", "ReverseNotEnabled",
                "reversing is only allowed if kelvane was started with 'reversible': true");
  EXPECT_THAT(testsupport::migration::Compare(*src, *dst, {}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kelvane::testing::lifecycle
