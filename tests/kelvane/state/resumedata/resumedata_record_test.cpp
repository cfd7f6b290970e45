// The resume-data record without a server: the stored document's shape key by key, the state machine's
// table, phase changes stamped with an injected clock, event counters, the phase table and the log object of
// a resume position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/runtime/opcontext_fixture.h"

namespace kelvane::state::resumedata {
namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Null;
using quarn::bson::primitive::Timestamp;

// Records are compared as text: json renders encoded bytes, and its overload encodes an expected
// document first, so a mismatch shows up as readable keys and values. Most tests start from
// NewResumeData and then change fields directly or through the record's own methods. State changes
// pass through a table of allowed moves, while phase changes append a stamped entry to a list. An
// OpContextFixture supplies the contexts, the clock and the captured log lines where a method
// needs them, and a TestTracker collects the values reported to it.
std::string json(const std::vector<uint8_t>& doc) {
  return quarn::bson::Raw(doc).String();
}
// Sends the expected document through the same encoder and printer as the record, so that only
// real differences in keys, order, types or values remain.
std::string json(const D& d) { return json(quarn::bson::Marshal(d).value()); }

// The record itself puts the reversal count ahead of "_id". Unset values take two forms: a missing
// resume token drops its key, while lastEventTs, the counters and the transitions are stored as
// null.
TEST(ResumeDataRecord, FreshRecordStoresEveryKeyInOrder) {
  EXPECT_EQ(json(quarn::bson::Marshal(NewResumeData("k1")).value()),
            json(D{{"resumeDataReversalCount", int64_t(1)},
                   {"_id", "k1"},
                   {"syncPhase", "uninitialized"},
                   {"crudChangeStreamResumeInfo", D{{"lastEventTs", Null{}}}},
                   {"ddlChangeStreamResumeInfo", D{{"lastEventTs", Null{}}}},
                   {"state", "IDLE"},
                   {"directionMapping", D{{"source", ""}, {"destination", ""}}},
                   {"crudEventsReceivedPerOpType", Null{}},
                   {"ddlEventsReceivedPerOpType", Null{}},
                   {"phaseTransitions", Null{}}}));
}

TEST(ResumeDataRecord, FilledRecordRoundTrips) {
  ResumeData rd = NewResumeData("k1");
  rd.BootstrapData.ResumeDataReversalCount = 3;
  rd.Phase = phase::ChangeEventApplication;
  rd.State = Running;
  rd.CRUDResumeInfo.ChangeStreamResumeToken = quarn::bson::Raw(quarn::bson::Marshal(D{{"_data", "82AB"}}).value());
  rd.CRUDResumeInfo.LastEventTs = Timestamp{10, 2};
  rd.DirectionMapping = {"cluster0", "cluster1"};
  // The counters start out null, so this first call also has to create the map.
  rd.AugmentCRUDEventsPerOpType({{"insert", 4}});
  rd.PhaseTransitions = std::vector<PhaseTransition>{{phase::CollectionCopy, Timestamp{9, 0}}};
  const std::vector<uint8_t> bytes = quarn::bson::Marshal(rd).value();
  EXPECT_EQ(json(bytes),
            json(D{{"resumeDataReversalCount", int64_t(3)},
                   {"_id", "k1"},
                   {"syncPhase", "change event application"},
                   {"crudChangeStreamResumeInfo",
                    D{{"changeStreamResumeToken", D{{"_data", "82AB"}}}, {"lastEventTs", Timestamp{10, 2}}}},
                   {"ddlChangeStreamResumeInfo", D{{"lastEventTs", Null{}}}},
                   {"state", "RUNNING"},
                   {"directionMapping", D{{"source", "cluster0"}, {"destination", "cluster1"}}},
                   {"crudEventsReceivedPerOpType", D{{"insert", int64_t(4)}}},
                   {"ddlEventsReceivedPerOpType", Null{}},
                   {"phaseTransitions", A{D{{"phase", "collection copy"}, {"ts", Timestamp{9, 0}}}}}}));

  ResumeData back;
  ASSERT_TRUE(quarn::bson::Unmarshal(bytes, back).ok());
  // Comparing the encoded forms covers every stored field without needing an equality operator on
  // the record.
  EXPECT_EQ(json(quarn::bson::Marshal(back).value()), json(bytes));

  BootstrapData boot;
  // The bootstrap part can be decoded from the full document, because its key lies at the top
  // level and the other keys are passed over.
  ASSERT_TRUE(quarn::bson::Unmarshal(bytes, boot).ok());
  EXPECT_EQ(boot.ResumeDataReversalCount, 3u);
}

TEST(ResumeDataRecord, StateTransitionTable) {
  // Seven states give 49 pairs, of which the table below allows 8; the other 41, each state to
  // itself among them, must be refused.
  const std::vector<State> all = {Idle, Running, Paused, Committing, Committed, Failed, Reversing};
  // Kept as text pairs, which std::set can order and the error fields can be compared with. FAILED
  // appears only as a target, so nothing leads out of it.
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"IDLE", "RUNNING"},           {"RUNNING", "PAUSED"},    {"RUNNING", "COMMITTING"}, {"PAUSED", "RUNNING"},
      {"COMMITTING", "COMMITTED"},   {"COMMITTING", "FAILED"}, {"COMMITTED", "REVERSING"}, {"REVERSING", "RUNNING"},
  };
  for (const State& from : all) {
    for (const State& to : all) {
      ResumeData rd = NewResumeData("k");
      // Assigned directly, past the table, so that every state can serve as a starting point.
      rd.State = from;
      labelederror::LabeledError err = rd.ValidateStateTransition(from, to);
      const bool ok = allowed.contains({from.String(), to.String()});
      EXPECT_EQ(!err, ok) << from.String() << " -> " << to.String();
      // An allowed move returns no error, so there is nothing further to inspect.
      if (ok) continue;
      const auto* e = base::As<errors::InvalidStateTransitionError>(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->CurrentState, from.String());
      // Equal to the current state because the call named the state the record was really in; the
      // next test covers a mismatch.
      EXPECT_EQ(e->ExpectedCurrentState, from.String());
      EXPECT_EQ(e->TargetState, to.String());
      EXPECT_TRUE(err.Labels().empty());
    }
  }
}

TEST(ResumeDataRecord, ValidateStateTransitionFromAnotherState) {
  ResumeData rd = NewResumeData("k");
  // RUNNING to PAUSED is an allowed move, so the refusal comes from the record not being in the
  // expected state. The message uses the actual state in both halves, which is why it ends with a
  // move from PAUSED to PAUSED.
  rd.State = Paused;
  labelederror::LabeledError err = rd.ValidateStateTransition(Running, Paused);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "the current state: `PAUSED` is not equal to the expected current state: `RUNNING` or kelvane cannot "
            "transition from: `PAUSED` to: `PAUSED`");
}

TEST(ResumeDataRecord, TransitionStateRecordsAndLogs) {
  kelvane::testing::OpContextFixture f;
  testtracker::TestTracker tracker;
  ResumeData rd = NewResumeData("k");
  rd.TransitionState(f.Make(), Running, &tracker);
  // Without a tracker the move still takes effect and is logged; it is merely absent from the
  // tracked values, which read RUNNING twice.
  rd.TransitionState(f.Make(), Paused, nullptr);
  rd.TransitionState(f.Make(), Running, &tracker);
  EXPECT_EQ(rd.State, Running);
  EXPECT_THAT(tracker.Get(testtracker::Field::State), ::testing::ElementsAre("RUNNING", "RUNNING"));
  EXPECT_EQ(f.LinesWithMessage("Transitioning the state to `PAUSED`.").size(), 1u);
}

TEST(ResumeDataRecordDeathTest, TransitionStateRefusedByTheTableEndsTheProcess) {
  // In this style the child process runs the test binary anew instead of continuing from a fork,
  // which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fixture is built inside the statement so that it lives in the child. A fresh record is
  // IDLE, from which COMMITTED cannot be reached directly, and the process must leave by an exit
  // with code 1, not by a signal.
  EXPECT_EXIT(
      {
        kelvane::testing::OpContextFixture f;
        ResumeData rd = NewResumeData("k");
        rd.TransitionState(f.Make(), Committed, nullptr);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(ResumeDataRecord, PhaseChangesAreStampedByTheSecondAndOrdinal) {
  kelvane::testing::OpContextFixture f;
  testtracker::TestTracker tracker;
  // The fake clock starts on a whole second.
  const uint32_t start = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(f.clock.WallNow().time_since_epoch()).count());
  ResumeData rd = NewResumeData("k");
  rd.UpdatePhase(f.Make(), phase::InitializingCollectionsAndIndexes, &tracker);
  // Still within the first second, so the next stamp keeps T and raises the ordinal to 1.
  f.clock.Advance(std::chrono::milliseconds(900));
  rd.UpdatePhase(f.Make(), phase::InitializingPartitions, &tracker);
  // Completes the second, so T moves on by one and the ordinal starts again at 0.
  f.clock.Advance(std::chrono::milliseconds(100));
  rd.UpdatePhase(f.Make(), phase::CollectionCopy, nullptr);
  // Repeating the current phase still appends an entry, stamped 1.1.
  rd.UpdatePhase(f.Make(), phase::CollectionCopy, nullptr);
  // The list is optional and is dereferenced by the loop below.
  ASSERT_TRUE(rd.PhaseTransitions);
  std::vector<std::string> got;
  for (const PhaseTransition& t : *rd.PhaseTransitions) {
    // Subtracting the start makes the seconds relative, so the expected texts do not depend on the
    // clock's starting date.
    got.push_back(t.Phase.String() + "@" + std::to_string(t.Ts.T - start) + "." + std::to_string(t.Ts.I));
  }
  EXPECT_THAT(got, ::testing::ElementsAre("initializing collections and indexes@0.0", "initializing partitions@0.1",
                                          "collection copy@1.0", "collection copy@1.1"));
  EXPECT_EQ(rd.Phase, phase::CollectionCopy);
  EXPECT_TRUE(rd.ValidatePhaseChange(phase::CollectionCopy));
  EXPECT_FALSE(rd.ValidatePhaseChange(phase::InitializingPartitions));
  // Only the first two changes were given a tracker; the later two appear in the list of
  // transitions alone.
  EXPECT_THAT(tracker.Get(testtracker::Field::Phase),
              ::testing::ElementsAre("initializing collections and indexes", "initializing partitions"));
  EXPECT_EQ(f.LinesWithMessage("Updating the in-memory phase from `uninitialized` to `initializing collections and "
                               "indexes`.")
                .size(),
            1u);
}

TEST(ResumeDataRecord, EventCounters) {
  ResumeData rd = NewResumeData("k");
  rd.AugmentCRUDEventsPerOpType({{"insert", 2}});
  // Counts add up per key: insert becomes 2 + 2 = 4, and delete enters with 1.
  rd.AugmentCRUDEventsPerOpType({{"insert", 2}, {"delete", 1}});
  rd.AugmentDDLEventsPerOpType({{"create", 1}, {"delete", 7}});
  EXPECT_EQ(*rd.CRUDEventsReceivedPerOpType, (EventsPerOpType{{"insert", 4}, {"delete", 1}}));
  // Where both maps hold a key, the combined one shows the DDL figure, so delete is 7 and not 8.
  // The total below is therefore 4 + 7 + 1 = 12.
  EXPECT_EQ(rd.GetEventsReceivedPerOpType(), (EventsPerOpType{{"insert", 4}, {"delete", 7}, {"create", 1}}));
  EXPECT_EQ(GetTotalEvents(rd.GetEventsReceivedPerOpType()), 12u);
  // Counters that were never filled yield an empty map, so callers need no test for null.
  EXPECT_EQ(NewResumeData("k").GetEventsReceivedPerOpType(), EventsPerOpType{});
}

TEST(ResumeDataRecord, Phases) {
  struct Case {
    phase::Phase p;
    std::string failpoint;
  };
  // Phases without a failpoint of their own answer "Invalid", and so does a phase built from
  // unknown text, so the lookup has an answer for names outside the table.
  const std::vector<Case> cases = {
      {phase::Uninitialized, "Invalid"},
      {phase::InitializingCollectionsAndIndexes, "InitializingCollectionsAndIndexes"},
      {phase::InitializingPartitions, "InitializingPartitions"},
      {phase::CollectionCopy, "CollectionCopy"},
      {phase::WaitingToStartChangeEventApplication, "WaitingToStartChangeEventApplication"},
      {phase::ChangeEventApplication, "ChangeEventApplication"},
      {phase::WaitingForCommitComplete, "WaitingForCommitComplete"},
      {phase::WaitingForIndexConstraintEnablement, "WaitingForIndexConstraintEnablement"},
      {phase::CommitComplete, "CommitComplete"},
      {phase::Reversing, "Reversing"},
      {phase::WaitingForReverseComplete, "WaitingForReverseComplete"},
      {phase::GeneratingVerificationReport, "Invalid"},
      {phase::SynchronizationFailed, "Invalid"},
      {phase::Phase("no such phase"), "Invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p.Failpoint().String(), c.failpoint) << c.p.String();
  EXPECT_EQ(phase::CollectionCopy.StartLog(), "Starting collection copy phase.");
  EXPECT_EQ(phase::CollectionCopy.FinishLog(), "Finished collection copy phase.");
  EXPECT_EQ(phase::SynchronizationFailed.String(), "synchronization failed");
  ResumeData rd = NewResumeData("k");
  rd.Phase = phase::Reversing;
  // The record passes these calls on to whichever phase it currently holds.
  EXPECT_EQ(rd.StartLog(), "Starting reversing phase.");
  EXPECT_EQ(rd.Failpoint().String(), "Reversing");
}

TEST(ResumeDataRecord, ResumeInfoLogObjectAndDirectionText) {
  kelvane::testing::OpContextFixture f;
  ChangeStreamResumeInfo none;
  ChangeStreamResumeInfo some;
  some.ChangeStreamResumeToken =
      quarn::bson::Raw(quarn::bson::Marshal(D{{"_data", "8200000005000000072B0229296E04"}}).value());
  some.LastEventTs = Timestamp{5, 7};
  // Each callback writes its fields into a nested event, so both positions end up as separate
  // objects on a single log line.
  f.log.Info().Dict("none", [&](logger::Event& e) { none.MarshalZerologObject(e); }).Dict("some", [&](logger::Event& e) {
    some.MarshalZerologObject(e);
  }).Msg("m");
  auto line = f.Lines().back();
  // Unset values are logged as text, which keeps both keys present on the line.
  EXPECT_EQ(line["none"]["resumeToken"], "<nil>");
  EXPECT_EQ(line["none"]["lastEventTs"], "<nil>");
  // The log object names the parts of the timestamp, unlike the bare {9 0} form in the
  // descriptions of field updates.
  EXPECT_EQ(line["some"]["lastEventTs"], "{T:5 I:7}");
  // A token that is set is logged as an object of its parts; only the presence of this one key is
  // checked.
  EXPECT_TRUE(line["some"]["resumeToken"].contains("tokenData"));
  EXPECT_EQ((DirectionMapping{"cluster0", "cluster1"}).String(), "source: cluster0, destination: cluster1");
}

}  // namespace
}  // namespace kelvane::state::resumedata
