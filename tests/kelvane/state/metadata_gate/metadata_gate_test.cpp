// The synced-metadata guard on a quarnsim destination: which writes a mask makes and whether they share a
// transaction, the UUID map replaced in the same transaction (and not at all when the transaction fails),
// persists stored in the order of the in-memory changes while many tasks change and read at once, failing
// callbacks, and restores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "tests/kelvane/state/state_fixture.h"

namespace kelvane::state::metadata_gate {
namespace {

namespace bp = quarn::bson::primitive;

using bp::D;
using labelederror::LabeledError;
using state::resumedata::ResumeData;
using state::testing::StateTest;

// Each test starts with resume data and global state for "k1" both in the guard's memory and
// stored on the destination, so a field update has documents to change and a restore has something
// to read.
class GuardOnServer : public StateTest {
 protected:
  // The base set-up comes first because the destination and clusters used below belong to it. Both
  // objects must be installed before the persist, which writes what the guard holds.
  void SetUp() override {
    StateTest::SetUp();
    guard.ReplaceResumedata(std::make_shared<ResumeData>(state::resumedata::NewResumeData("k1")));
    guard.ReplaceGlobalState(std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({.Coordinator = "k1"})));
    // The documents the field updates change.
    ASSERT_FALSE(persist(WriteMask::InsertResumeData | WriteMask::InsertGlobalState));
    // Forgets the commands of the set-up itself, so that tests counting commands see only their
    // own.
    clusters->destination->ClearReceived();
  }
  // Without a callback the in-memory data is left as it is and the mask alone decides what is
  // written. The extras are further data, such as a UUID map, stored along with the masked writes.
  LabeledError persist(WriteMask mask, const std::vector<PersistedData*>& extras = {},
                       const PersistCallback& cb = nullptr) {
    return guard.CallWithWriteDataAndPersist(
        lc.Make(), mask, destination, retryer,
        cb ? cb : [](const opcontext::C&, ResumeData*, state::globalstate::GlobalState*, testtracker::TestTracker*) {
          return LabeledError();
        },
        extras);
  }
  // Counts commits since the record was last cleared; a write sent outside a transaction adds
  // none.
  size_t commits() { return clusters->destination->Received("commitTransaction").size(); }

  // Declared before the guard, which is given its address: members are built in declaration order
  // and destroyed in reverse, so the tracker outlives the guard.
  testtracker::TestTracker tracker;
  SyncedMetadata guard{&tracker};
};

TEST_F(GuardOnServer, MasksChooseTheWritesAndSeveralShareOneTransaction) {
  struct Case {
    WriteMask mask;
    std::vector<std::string> commands;  // in the order sent
    bool transaction;
  };
  // A mask that leads to one command is sent without a transaction; two or more commands commit
  // once together. UpdatePhaseField accounts for two findAndModify commands, so adding the state
  // write gives three. Whole-document writes appear as "update", even for the insert masks.
  const std::vector<Case> cases = {
      {WriteMask::UpdateResumeStreamInfo, {"findAndModify"}, false},
      {WriteMask::UpdateStateField, {"findAndModify"}, false},
      {WriteMask::UpdateResumeData | WriteMask::UpdateGlobalState, {"update", "update"}, true},
      // Bits 1 and 2 both write the whole resume data.
      {WriteMask::InsertResumeData | WriteMask::UpdateResumeData, {"update", "update"}, true},
      // The state write before the two phase writes.
      {WriteMask::UpdatePhaseField | WriteMask::UpdateStateField, {"findAndModify", "findAndModify", "findAndModify"},
       true},
  };
  for (const Case& c : cases) {
    clusters->destination->ClearReceived();
    ASSERT_FALSE(persist(c.mask)) << static_cast<uint64_t>(c.mask);
    std::vector<std::string> sent;
    // Walks the full record instead of asking for one command name, because the order between
    // different commands matters. Other commands, such as the commit, are left out of the
    // comparison.
    for (const auto& r : clusters->destination->Primary().record().Snapshot()) {
      if (r.name == "update" || r.name == "findAndModify" || r.name == "insert") sent.push_back(r.name);
    }
    EXPECT_EQ(sent, c.commands) << static_cast<uint64_t>(c.mask);
    EXPECT_EQ(commits(), c.transaction ? 1u : 0u) << static_cast<uint64_t>(c.mask);
  }
  // The mask was written with the phase first, yet the log names the state write first: the order
  // is fixed by the guard and not by how the mask was put together.
  auto order = lc.LinesWithMessage(
      "Persisting synced metadata with the following operations: [`Update State Field` `Update Phase Value`].");
  EXPECT_EQ(order.size(), 1u);
}

TEST_F(GuardOnServer, TheUUIDMapIsReplacedInTheSameTransactionOrNotAtAll) {
  const opcontext::C ctx = lc.Make();
  state::globalstate::GlobalUUIDMap stale(retryer);
  state::globalstate::UUIDEntry old;
  old.SrcUUID.bytes.fill(1);
  old.DstUUID.bytes.fill(2);
  old.SrcDBName = old.DstDBName = old.SrcCollName = old.DstCollName = "old";
  // Stored directly and not cached, this is the entry that a successful replacement must remove.
  ASSERT_TRUE(stale.InsertPersistedEntry(ctx, destination, old).first);

  state::globalstate::GlobalUUIDMap next(retryer);
  // Copies the old entry, then changes the source UUID and collection names, so the text "old" or
  // "new" in the stored map tells which version survived.
  state::globalstate::UUIDEntry e = old;
  e.SrcUUID.bytes.fill(3);
  e.SrcCollName = e.DstCollName = "new";
  ASSERT_TRUE(next.InsertCachedEntry(ctx, e));

  // The insert of the new entries fails: the whole transaction is undone, phase included.
  ASSERT_TRUE(clusters->destination->FailCommand({"insert"}, D{{"errorCode", 2}}, 1).ok());
  LabeledError err = persist(WriteMask::UpdatePhaseField, {&next},
                             [](const opcontext::C& c, ResumeData* rd, state::globalstate::GlobalState*,
                                testtracker::TestTracker* t) {
                               // This changes memory before anything is written. The failed
                               // transaction does not take it back, and the second persist below
                               // depends on that.
                               rd->UpdatePhase(c, phase::InitializingCollectionsAndIndexes, t);
                               return LabeledError();
                             });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::HasSubstr("failed to persist UUID entries"));
  // The old entry is still there although the replacement had begun, and the stored phase has not
  // moved either.
  EXPECT_THAT(Stored("uuidMap"), ::testing::ElementsAre(::testing::HasSubstr(R"("old")")));
  EXPECT_THAT(Stored("resumeData")[0], ::testing::HasSubstr(R"("syncPhase": "uninitialized")"));

  // No callback this time: the phase set by the failed attempt is still in memory, so this call
  // stores it together with the new map.
  ASSERT_FALSE(persist(WriteMask::UpdatePhaseField, {&next}));
  EXPECT_THAT(Stored("uuidMap"), ::testing::ElementsAre(::testing::HasSubstr(R"("new")")));
  EXPECT_THAT(Stored("resumeData")[0],
              ::testing::HasSubstr(R"("syncPhase": "initializing collections and indexes")"));
}

TEST_F(GuardOnServer, PersistsAreStoredInTheOrderOfTheChangesWhileOthersRead) {
  // Each task appends a phase and persists it; readers look on all the while. Whatever order the tasks run
  // in, the stored history must be the in-memory one, and its last entry the stored phase.
  constexpr int kWriters = 6;
  // Six writers with five changes each make 30 transitions, the count expected in memory and in
  // the tracker.
  constexpr int kChanges = 5;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      // The phase and its history entry are set in one callback. A reader let in between the two
      // would see a last transition that differs from the current phase. The history can still be
      // absent before the first change.
      guard.CallWithReadData([&](const ResumeData* rd, const state::globalstate::GlobalState*) {
        if (rd->PhaseTransitions) {
          EXPECT_EQ(rd->PhaseTransitions->back().Phase, rd->Phase);
        }
      });
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kChanges; ++i) {
        // Every change gets a name of its own, such as "writer 2 change 4", so a swapped, lost or
        // doubled transition alters the compared text.
        const phase::Phase p("writer " + std::to_string(w) + " change " + std::to_string(i));
        EXPECT_FALSE(persist(WriteMask::UpdatePhaseField, {},
                             [&](const opcontext::C& c, ResumeData* rd, state::globalstate::GlobalState*,
                                 testtracker::TestTracker* t) {
                               rd->UpdatePhase(c, p, t);
                               return LabeledError();
                             }));
      }
    });
  }
  // The writers are joined before done is set, so the reader keeps looking until the last change
  // has been stored.
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();

  std::string inMemory;
  guard.CallWithReadData([&](const ResumeData* rd, const state::globalstate::GlobalState*) {
    ASSERT_EQ(rd->PhaseTransitions->size(), size_t(kWriters * kChanges));
    // Marshalled inside the callback, while the guard holds the data for reading.
    inMemory = quarn::bson::Raw(quarn::bson::Marshal(*rd).value()).String();
  });
  // Read back through a new client, then compared as whole documents, so the order of the history
  // and the final phase are both covered.
  auto [stored, err] = state::resumedata::GetResumeDataByKelvaneID(lc.Make(), retryer, Reconnect(), "k1",
                                                            base::Duration::zero(), std::nullopt);
  ASSERT_FALSE(err);
  EXPECT_EQ(quarn::bson::Raw(quarn::bson::Marshal(stored).value()).String(), inMemory);
  EXPECT_EQ(tracker.Get(testtracker::Field::Phase).size(), size_t(kWriters * kChanges));
  // Shows that the reader really ran; otherwise its checks would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(GuardOnServer, AFailingCallbackWritesNothingAndFreesTheLock) {
  // The callback changes the state first and refuses afterwards, which separates what happens in
  // memory from what is stored.
  LabeledError err = persist(WriteMask::UpdateStateField, {},
                             [](const opcontext::C& c, ResumeData* rd, state::globalstate::GlobalState*,
                                testtracker::TestTracker* t) {
                               rd->TransitionState(c, state::resumedata::Running, t);
                               return labelederror::New("refused");
                             });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "refused");
  // An error from the callback ends the call before the first write, so the stored state is still
  // IDLE.
  EXPECT_TRUE(clusters->destination->Received("findAndModify").empty());
  EXPECT_THAT(Stored("resumeData")[0], ::testing::HasSubstr(R"("state": "IDLE")"));
  // The in-memory change stays, and the lock is free for the next caller.
  guard.CallWithWriteData([](ResumeData* rd, state::globalstate::GlobalState*, testtracker::TestTracker*) {
    // Getting here shows that the lock was released, as this call would otherwise block. Nothing
    // rolls back the callback's changes, so memory says Running while the store says IDLE.
    EXPECT_EQ(rd->State, state::resumedata::Running);
  });
}

TEST_F(GuardOnServer, RestoreOverwritesTheInstalledGlobalStateInPlace) {
  const opcontext::C ctx = lc.Make();
  std::shared_ptr<state::globalstate::GlobalState> installed;
  guard.CallWithReadData([&](const ResumeData*, const state::globalstate::GlobalState*) {});
  auto gs = std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({.Coordinator = "someone else"}));
  // Installed in memory only; the stored global state still names k1 as coordinator from the
  // set-up.
  guard.ReplaceGlobalState(gs);
  EXPECT_FALSE(guard.IsCoordinator());
  ASSERT_FALSE(guard.Restore(ctx, "k1", retryer, Reconnect()));
  // The test still holds the pointer it installed. Had Restore swapped in a new object, this one
  // would go on saying "someone else", as would any other holder's.
  EXPECT_EQ(gs->BootstrapData.Coordinator, "k1") << "the same object, with the stored values";
  EXPECT_TRUE(guard.IsCoordinator());
  EXPECT_EQ(guard.GetCoordinator(), "k1");

  // Here the client is default-constructed, and the result is fresh metadata for the given id:
  // idle, with no coordinator and no error.
  auto [fresh, err] = LoadMetadata(ctx, "k2", retryer, access::handles::DestinationClient{});
  ASSERT_FALSE(err);
  EXPECT_EQ(fresh.resumeData->KelvaneID, "k2");
  EXPECT_EQ(fresh.resumeData->State, state::resumedata::Idle);
  EXPECT_EQ(fresh.globalState->BootstrapData.Coordinator, "");
}

TEST(WriteMaskText, EachBitAndAnythingElse) {
  EXPECT_EQ(String(WriteMask::InsertResumeData), "Insert ResumeData");
  EXPECT_EQ(String(WriteMask::UpdatePhaseField), "Update Phase Value");
  EXPECT_EQ(String(WriteMask::UpdateResumeStreamInfo), "Update Resume Stream Info");
  EXPECT_EQ(String(static_cast<WriteMask>(128)), "Unknown writeMask 128");
  // Only single bits have names. A combination falls through to the numeric text, here 2 + 8 = 10,
  // just as the unlisted 128 does.
  EXPECT_EQ(String(WriteMask::UpdateResumeData | WriteMask::UpdateGlobalState), "Unknown writeMask 10");
}

}  // namespace
}  // namespace kelvane::state::metadata_gate
