// The commit write block's holders on a quarnsim destination. Every write of the document may be applied and
// still answered with an error; the retry then meets its own earlier write and must end where that write would
// have ended had its reply arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "tests/kelvane/state/state_fixture.h"

namespace kelvane::state::globalstate {
namespace {

namespace bp = quarn::bson::primitive;

using bp::A;
using bp::D;
using labelederror::LabeledError;
using state::testing::StateTest;

class CommitWriteBlockOnServer : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    clock.SetAutoAdvance(true);
    ASSERT_FALSE(CreateGlobalStateColl(lc.Make(), destination, retryer));
    ASSERT_FALSE(gs.Insert(lc.Make(), destination, retryer, false));
  }

  // The retries' back-off passes at once on the test clock.
  opcontext::C Ctx() {
    return opcontext::New(base::Context::Background(clock), nullptr, lc.log, lc.flags, kMetadataDB, "");
  }

  // The holders' document as stored; empty when there is none.
  std::string Block() {
    for (const std::string& doc : Stored("globalState")) {
      if (doc.find("\"commitWriteBlock\"") != std::string::npos) return doc;
    }
    return "";
  }
  static std::string BlockOf(const std::vector<std::string>& holders, const std::optional<std::string>& lifter) {
    A list;
    for (const std::string& h : holders) list.push_back(h);
    D doc{{"_id", "commitWriteBlock"}, {"holders", list}};
    if (lifter) doc.push_back({"lifter", *lifter});
    return JSON(doc);
  }

  // The next update of the document is applied, and its client gets an error in place of the result.
  void LoseTheNextReply() {
    const D writeConcernFailed{{"writeConcernError", D{{"code", 64}, {"errmsg", "waiting for replication timed out"}}}};
    ASSERT_TRUE(clusters->destination->FailCommand({"update", "findAndModify"}, writeConcernFailed, 1).ok());
    clusters->destination->ClearReceived();
  }
  // How many updates of the document were sent since LoseTheNextReply.
  size_t UpdatesSent() { return Received("update").size() + Received("findAndModify").size(); }

  base::FakeClock clock;
  // No commit timestamp is stored until a test stores one.
  GlobalState gs = New({.Coordinator = "k1"});
};

// One step of two instances' commits, with what it returns and the document it leaves.
struct blockStep {
  const char* name;
  std::function<LabeledError(const opcontext::C&, const access::handles::DestinationClient&, const retry::Retryer&,
                             bool& lifts)>
      run;
  bool failed;
  bool lifts;
  std::vector<std::string> holders;
  std::optional<std::string> lifter;
};

auto registers(const std::string& id) {
  return [id](const opcontext::C& ctx, const access::handles::DestinationClient& dst, const retry::Retryer& r, bool&) {
    return RegisterCommitWriteBlock(ctx, dst, r, id);
  };
}
auto withdraws(const std::string& id) {
  return [id](const opcontext::C& ctx, const access::handles::DestinationClient& dst, const retry::Retryer& r,
              bool& lifts) {
    auto [lift, err] = WithdrawCommitWriteBlock(ctx, dst, r, id);
    lifts = lift;
    return err;
  };
}
auto endsTheLift(const std::string& id) {
  return [id](const opcontext::C& ctx, const access::handles::DestinationClient& dst, const retry::Retryer& r, bool&) {
    return EndCommitWriteBlockLift(ctx, dst, r, id);
  };
}

// Each step in turn, every one with its first update's reply lost: the document and the answers are those of
// the same steps with every reply received.
TEST_F(CommitWriteBlockOnServer, EveryUpdateRetriedAfterALostReplyEndsAsTheAnsweredUpdateWould) {
  const blockStep steps[] = {
      {"k1 registers", registers("k1"), false, false, {"k1"}, std::nullopt},
      {"k2 registers", registers("k2"), false, false, {"k1", "k2"}, std::nullopt},
      {"k1 withdraws, k2 still holds", withdraws("k1"), false, false, {"k2"}, std::nullopt},
      {"k1 withdraws again", withdraws("k1"), false, false, {"k2"}, std::nullopt},
      {"k2, the last holder, withdraws and lifts", withdraws("k2"), false, true, {}, "k2"},
      {"k1 is refused during the lift", registers("k1"), true, false, {}, "k2"},
      {"k2 ends the lift", endsTheLift("k2"), false, false, {}, std::nullopt},
      {"k2 ends the lift again", endsTheLift("k2"), false, false, {}, std::nullopt},
      {"k1 registers after the lift", registers("k1"), false, false, {"k1"}, std::nullopt},
  };
  for (const blockStep& s : steps) {
    SCOPED_TRACE(s.name);
    LoseTheNextReply();
    bool lifts = false;
    LabeledError err = s.run(Ctx(), destination, retryer, lifts);
    EXPECT_EQ(static_cast<bool>(err), s.failed) << (err ? err.Error() : "no error");
    EXPECT_EQ(lifts, s.lifts);
    EXPECT_EQ(Block(), BlockOf(s.holders, s.lifter));
    EXPECT_GE(UpdatesSent(), 2u) << "the update whose reply was lost is sent again";
  }
}

// Withdrawn last when another instance's commit timestamp is stored: that commit relies on the block, so it
// stays and the lift this withdrawal took is ended, even when the withdrawal's reply was lost.
TEST_F(CommitWriteBlockOnServer, AStoredTimestampKeepsTheBlockAfterALostReply) {
  ASSERT_FALSE(RegisterCommitWriteBlock(Ctx(), destination, retryer, "k1"));
  ASSERT_FALSE(gs.LoadOrPersistCommitTs(Ctx(), destination, retryer, bp::Timestamp{50, 1}));

  LoseTheNextReply();
  auto [lift, err] = WithdrawCommitWriteBlock(Ctx(), destination, retryer, "k1");
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(lift);
  EXPECT_EQ(Block(), BlockOf({}, std::nullopt));
  ASSERT_FALSE(RegisterCommitWriteBlock(Ctx(), destination, retryer, "k2")) << "no lift is left behind";
}

}  // namespace
}  // namespace kelvane::state::globalstate
