// The resume-data document on a quarnsim destination: each write stored in the document's shape and read back
// by a client made afresh; field updates of a missing document; the reads' linearizable primary reads, the
// polling read's default and time-out, the bootstrap data of an unknown instance; creating the collection
// twice; deleting through a source client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/quarn/errors.h"
#include "tests/kelvane/state/state_fixture.h"

namespace kelvane::state::resumedata {
namespace {

namespace bp = quarn::bson::primitive;

using bp::A;
using bp::D;
using bp::Null;
using bp::Timestamp;
using state::testing::StateTest;

// The fixture adds nothing to StateTest, from which the tests take the clients of both clusters,
// the retryer, the captured log lines and the views of stored documents and received commands. A
// test makes a record in memory with NewResumeData, changes it, and writes it with Persist or with
// the narrower field updates, which need a document that Persist has already stored. Results are
// then checked against the stored document, the read functions, or the log. The trailing flag on
// the writes says whether they run inside a transaction.
class ResumeDataOnServer : public StateTest {};

TEST_F(ResumeDataOnServer, WritesAreStoredInTheDocumentsShapeAndReadBackAfterReconnecting) {
  const opcontext::C ctx = lc.Make();
  ResumeData rd = NewResumeData("k1");
  // A set error converts to true, so ASSERT_FALSE around a write demands success.
  ASSERT_FALSE(rd.Persist(ctx, destination, retryer, false));
  EXPECT_THAT(Stored("resumeData"),
              // The server keeps "_id" first in what it stores; every other key in the record's order.
              ::testing::ElementsAre(JSON(D{{"_id", "k1"},
                                            {"resumeDataReversalCount", int64_t(1)},
                                            {"syncPhase", "uninitialized"},
                                            {"crudChangeStreamResumeInfo", D{{"lastEventTs", Null{}}}},
                                            {"ddlChangeStreamResumeInfo", D{{"lastEventTs", Null{}}}},
                                            {"state", "IDLE"},
                                            {"directionMapping", D{{"source", ""}, {"destination", ""}}},
                                            {"crudEventsReceivedPerOpType", Null{}},
                                            {"ddlEventsReceivedPerOpType", Null{}},
                                            {"phaseTransitions", Null{}}})));

  // Field updates change only their fields.
  rd.State = Running;
  rd.Phase = phase::CollectionCopy;
  rd.PhaseTransitions = std::vector<PhaseTransition>{{phase::CollectionCopy, Timestamp{7, 0}}};
  rd.CRUDResumeInfo.ChangeStreamResumeToken = quarn::bson::Raw(quarn::bson::Marshal(D{{"_data", "82AA"}}).value());
  rd.CRUDResumeInfo.LastEventTs = Timestamp{8, 1};
  rd.DirectionMapping = {"cluster0", "cluster1"};  // not written by any field update
  // Each call writes its own group of fields: the state, then the phase with its transitions, then
  // the resume positions.
  ASSERT_FALSE(rd.PersistStateUpdate(ctx, destination, retryer, false));
  ASSERT_FALSE(rd.PersistPhaseUpdate(ctx, destination, retryer, false));
  ASSERT_FALSE(rd.PersistResumeStreamInfo(ctx, destination, retryer, false));
  // The whole document is compared, so an update that strayed beyond its own keys would show. The
  // directionMapping stays empty although rd now names two clusters, and changeStreamResumeToken,
  // left out while it was unset, now stands before lastEventTs.
  const std::string afterUpdates =
      JSON(D{{"_id", "k1"},
             {"resumeDataReversalCount", int64_t(1)},
             {"syncPhase", "collection copy"},
             {"crudChangeStreamResumeInfo",
              D{{"changeStreamResumeToken", D{{"_data", "82AA"}}}, {"lastEventTs", Timestamp{8, 1}}}},
             {"ddlChangeStreamResumeInfo", D{{"lastEventTs", Null{}}}},
             {"state", "RUNNING"},
             {"directionMapping", D{{"source", ""}, {"destination", ""}}},
             {"crudEventsReceivedPerOpType", Null{}},
             {"ddlEventsReceivedPerOpType", Null{}},
             {"phaseTransitions", A{D{{"phase", "collection copy"}, {"ts", Timestamp{7, 0}}}}}});
  EXPECT_THAT(Stored("resumeData"), ::testing::ElementsAre(afterUpdates));
  EXPECT_EQ(lc.LinesWithMessage("Updating the field `state` to `RUNNING` for resume data in destination cluster.")
                .size(),
            0u)
      << "outside a transaction the description goes to the retry policy, not to an info line";

  // A restarted process reads what was last acknowledged.
  access::handles::DestinationClient fresh = Reconnect();
  // A zero wait allows a single look, which is enough because the document already exists.
  auto [back, err] = GetResumeDataByKelvaneID(ctx, retryer, fresh, "k1", base::Duration::zero(), std::nullopt);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(back.State, Running);
  EXPECT_EQ(back.Phase, phase::CollectionCopy);
  ASSERT_TRUE(back.CRUDResumeInfo.LastEventTs);
  EXPECT_EQ(*back.CRUDResumeInfo.LastEventTs, (Timestamp{8, 1}));
  EXPECT_EQ(back.DirectionMapping, (DirectionMapping{"", ""}));
  ResumeData want = rd;
  // Only Persist wrote the mapping, and it was empty then, so the in-memory names are cleared
  // before comparing.
  want.DirectionMapping = {};
  // Encoding both records again compares every stored field at once, including those not checked
  // one by one above.
  EXPECT_EQ(quarn::bson::Raw(quarn::bson::Marshal(back).value()).String(),
            quarn::bson::Raw(quarn::bson::Marshal(want).value()).String())
      << "the record read back is the stored document, field by field";
}

TEST_F(ResumeDataOnServer, WritesInsideATransactionLogTheirDescription) {
  const opcontext::C ctx = lc.Make();
  ResumeData rd = NewResumeData("k1");
  // The test opens no transaction itself; passing true is what makes the write put its description
  // in the log, where the same state update outside a transaction left no such line.
  ASSERT_FALSE(rd.Persist(ctx, destination, retryer, true));
  EXPECT_EQ(lc.LinesWithMessage("Persisting resume data with state IDLE and phase uninitialized to destination.").size(),
            1u);
  rd.State = Running;
  ASSERT_FALSE(rd.PersistStateUpdate(ctx, destination, retryer, true));
  auto lines = lc.LinesWithMessage("Updating the field `state` to `RUNNING` for resume data in destination cluster.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["clientType"], "destination");
  EXPECT_EQ(lines[0]["collection"], "resumeData");
  rd.UpdatePhase(ctx, phase::CollectionCopy, nullptr);
  // UpdatePhase has just appended a transition stamped from the clock; a fixed stamp makes the
  // logged text predictable as {9 0}. The optional list can be dereferenced because that call
  // filled it.
  rd.PhaseTransitions->back().Ts = Timestamp{9, 0};
  ASSERT_FALSE(rd.PersistPhaseUpdate(ctx, destination, retryer, true));
  EXPECT_EQ(lc.LinesWithMessage("Updating the field `phaseTransitions` to `[{collection copy {9 0}}]` for resume data "
                                "in destination cluster.")
                .size(),
            1u);
}

TEST_F(ResumeDataOnServer, FieldUpdatesOfAMissingDocumentFailAndCreateNothing) {
  const opcontext::C ctx = lc.Make();
  ResumeData rd = NewResumeData("nobody");
  // Both modes must refuse alike, since the flag may change the logging but not the outcome.
  for (bool inTxn : {false, true}) {
    labelederror::LabeledError err = rd.PersistStateUpdate(ctx, destination, retryer, inTxn);
    ASSERT_TRUE(err);
    // Is looks for the driver's error inside the returned one, so the text wrapped around it does
    // not matter here.
    EXPECT_TRUE(base::Is(err, quarn::ErrNoDocuments())) << err.Error();
    err = rd.PersistPhaseUpdate(ctx, destination, retryer, inTxn);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, quarn::ErrNoDocuments())) << err.Error();
    EXPECT_TRUE(base::Is(rd.PersistResumeStreamInfo(ctx, destination, retryer, inTxn), quarn::ErrNoDocuments()));
  }
  // A field update must not insert: a document holding only a few fields would otherwise pass for
  // a full record.
  EXPECT_THAT(Stored("resumeData"), ::testing::IsEmpty());
  // Without a destination client nothing is written and nothing fails.
  EXPECT_FALSE(rd.PersistResumeStreamInfo(ctx, access::handles::DestinationClient{}, retryer, false));
  // PersistResumeStreamInfo has been called three times, twice in the loop and once with the empty
  // client.
  EXPECT_EQ(lc.LinesWithMessage("Persisting change stream resume info.").size(), 3u);
}

TEST_F(ResumeDataOnServer, ReadsAreLinearizableFromThePrimaryAndMissingDocumentsHaveAnswers) {
  const opcontext::C ctx = lc.Make();
  // Forgets the commands received so far, so that the finds counted below come from the read under
  // test.
  clusters->destination->ClearReceived();
  // One find, then the default.
  ResumeData def = NewResumeData("dflt");
  // The default carries an id other than the one searched for, which shows that it is returned as
  // given and not rewritten for k9.
  auto [got, err] = GetResumeDataByKelvaneID(ctx, retryer, destination, "k9", base::Duration::zero(), def);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(got.KelvaneID, "dflt");
  std::vector<std::string> finds = Received("find");
  // With no time to wait there must be no second poll.
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_THAT(finds[0], ::testing::HasSubstr(R"("readConcern": {"level": "linearizable"})"));
  EXPECT_THAT(finds[0], ::testing::HasSubstr(R"("filter": {"_id": "k9"})"));

  // No default: the time-out error, which still says that no document was found.
  auto [none, terr] = GetResumeDataByKelvaneID(ctx, retryer, destination, "k9", base::Duration::zero(), std::nullopt);
  ASSERT_TRUE(terr);
  EXPECT_TRUE(base::Is(terr, quarn::ErrNoDocuments()));
  EXPECT_THAT(terr.Error(), ::testing::StartsWith("timed out while trying to find the resume data doc for kelvane with "
                                                  "id 'k9'; this may be because kelvane with id 'k9' was never "
                                                  "started"));

  // For the bootstrap data a missing document is no error; the count is then 0, which differs from
  // the 1 of a fresh record.
  auto [boot, berr] = GetPersistedBootstrapData(ctx, retryer, destination, "k9");
  ASSERT_FALSE(berr);
  EXPECT_EQ(boot.ResumeDataReversalCount, 0u);

  ResumeData rd = NewResumeData("k9");
  // Three can be mistaken neither for the 1 of a fresh record nor for the 0 of a missing one.
  rd.BootstrapData.ResumeDataReversalCount = 3;
  ASSERT_FALSE(rd.Persist(ctx, destination, retryer, false));
  // The same function takes a client of either cluster and reads from the one it is given.
  auto [count, cerr] = GetResumeDataReversalCount(ctx, retryer, source, "k9");
  ASSERT_FALSE(cerr);
  EXPECT_EQ(count, 0u) << "the source cluster has no document of k9";
  auto [dcount, dcerr] = GetResumeDataReversalCount(ctx, retryer, destination, "k9");
  ASSERT_FALSE(dcerr);
  EXPECT_EQ(dcount, 3u);
}

TEST_F(ResumeDataOnServer, ThePollingReadFindsADocumentThatAppearsLater) {
  const opcontext::C ctx = lc.Make();
  // The reader's log line serves as the signal to write. If the document were stored before the
  // first look, the read would succeed at once and the polling would go untested.
  std::thread writer([&] {
    // Written once the reader has looked at least once.
    while (lc.LinesWithMessage("Did not find any documents when looking for resume data. Will sleep for 200ms and "
                               "try again.")
               .empty()) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(NewResumeData("late").Persist(ctx, destination, retryer, false));
  });
  // Five minutes is only an upper bound: the read returns as soon as a poll finds the document.
  auto [got, err] = GetResumeDataByKelvaneID(ctx, retryer, destination, "late", std::chrono::minutes(5), std::nullopt);
  // Joined before the ASSERT, because a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  writer.join();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(got.KelvaneID, "late");
}

TEST_F(ResumeDataOnServer, CreateTwiceAndDeleteThroughTheSource) {
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(CreateResumeDataColl(ctx, destination, retryer));
  ASSERT_FALSE(CreateResumeDataColl(ctx, destination, retryer));
  // Exactly one line shows that the first call created the collection and that the second took its
  // existence for success.
  EXPECT_EQ(lc.LinesWithMessage("Resume data collection already exists. Continuing sync operations.").size(), 1u);

  // After a reversal the former destination is reached through a source client.
  ASSERT_FALSE(NewResumeData("old").Persist(ctx, destination, retryer, false));
  ASSERT_FALSE(NewResumeData("kept").Persist(ctx, destination, retryer, false));
  access::handles::SourceClient former = destination.AsSourceClient();
  // The id to delete comes from the argument and not from the record the method is called on, so
  // "old" goes although the record is "unrelated".
  ASSERT_FALSE(NewResumeData("unrelated").Delete(ctx, former, "old", retryer));
  // Checked with ASSERT because the next line indexes the first element.
  ASSERT_EQ(Stored("resumeData").size(), 1u);
  EXPECT_THAT(Stored("resumeData")[0], ::testing::HasSubstr(R"("_id": "kept")"));
}

}  // namespace
}  // namespace kelvane::state::resumedata
