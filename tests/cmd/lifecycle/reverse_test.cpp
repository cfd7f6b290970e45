// Reversal through the real binary: a reversible migration with user write blocking is committed, the
// application writes on the old destination, POST /reverse makes it the source, its writes are replayed to the
// old source, and a second commit leaves both clusters equal. Once as one request, once killed with SIGKILL in
// the middle of the reversal and restarted, which finishes it on its own. The refusals come with their texts.
#include <atomic>

#include "tests/cmd/lifecycle/lifecycle.h"

namespace kelvane::testing::lifecycle {
namespace {

struct ReversalCase {
  std::string name;
  friend void PrintTo(const ReversalCase& c, std::ostream* os) { *os << c.name; }
  // The process is killed while the reversal drops the old destination's metadata, then restarted.
  bool killMidway = false;
};

// The binary logs in as root; the application as a user that may write but not bypass a write block.
const std::vector<quarnsim::server::UserOptions> kUsers = {
    {.name = "root", .password = "pw-root"},
    {.name = "app", .password = "pw-app", .roles = {"readWriteAnyDatabase"}}};

class Reversal : public Lifecycle, public ::testing::WithParamInterface<ReversalCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartClusters({.users = kUsers}, {.users = kUsers}));
    auto a0 = appSlot0.Get(clusters->source->ConnectionStringAs("app", "pw-app", "authSource=admin"));
    auto a1 = appSlot1.Get(clusters->destination->ConnectionStringAs("app", "pw-app", "authSource=admin"));
    ASSERT_TRUE(a0.ok() && a1.ok());
    app0 = *a0;
    app1 = *a1;
  }

  // Whether the application may write on the cluster: an update that matches nothing, so nothing changes.
  static bool AppMayWrite(quarn::Client& app) {
    auto r = app.Database("shop0").Collection("orders").UpdateOne(Bg(), bp::D{{"_id", "no such order"}},
                                                                  bp::D{{"$set", bp::D{{"x", 1}}}});
    return !r.Err;
  }

  testsupport::ClientSlot appSlot0, appSlot1;
  std::shared_ptr<quarn::Client> app0, app1;
};

TEST_P(Reversal, ReplaysTheOldDestinationsWritesToTheOldSource) {
  ASSERT_TRUE(testsupport::migration::Seed(*src, {.databases = 2, .docsPerCollection = 3000}).ok());
  ASSERT_NO_FATAL_FAILURE(StartKelvane());
  // No migration: nothing records that it may be reversed.
  ExpectRefused("/reverse", "ReverseNotEnabled",
                "reversing is only allowed if kelvane was started with 'reversible': true");

  auto writer = std::make_unique<testsupport::migration::LiveWriter>(
      src, testsupport::migration::LiveWriter::Options{.databases = 2, .opsPerSecond = 100});
  ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/start", kStartReversible));
  ASSERT_NO_FATAL_FAILURE(WaitForProgress(CanCommit));
  ExpectRefused("/reverse", "InvalidPhaseChange", "We can only start the reverse process if kelvane has committed");
  ASSERT_NO_FATAL_FAILURE(CommitWhenReady(*writer));
  writer.reset();
  // The commit blocked the application's writes on the source and let them through on the destination.
  EXPECT_FALSE(AppMayWrite(*app0));
  EXPECT_TRUE(AppMayWrite(*app1));

  // The application moves to the old destination and writes there, also before the reversal starts.
  writer = std::make_unique<testsupport::migration::LiveWriter>(
      app1, testsupport::migration::LiveWriter::Options{.databases = 2, .opsPerSecond = 100});
  ASSERT_NO_FATAL_FAILURE(CreateWithDocs(*app1, "shop0", "madeAfterTheCommit", 30));

  if (!GetParam().killMidway) {
    ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/reverse"));
  } else {
    // The drop of the old destination's metadata hangs until the process is gone: the reversal is recorded on
    // the new destination by then, and the restarted process must finish it from there.
    clusters->destination->ClearReceived();
    ASSERT_TRUE(clusters->destination
                    ->FailCommand({"dropDatabase"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 15000}}, 1)
                    .ok());
    std::atomic<bool> answered{false};
    json reply;
    std::thread request([&, port = proc->Port()] {
      testsupport::KelvaneApi own(port);
      reply = own.Post("/reverse", "{}");
      answered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (clusters->destination->Received("dropDatabase").empty() && std::chrono::steady_clock::now() < deadline &&
           !answered) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool reached = !clusters->destination->Received("dropDatabase").empty() && !answered;
    if (reached) {
      EXPECT_TRUE(proc->Restart().ok());
    }
    request.join();
    ASSERT_TRUE(reached) << "the reversal never reached the drop: " << reply.dump() << "\n" << Tail();
    EXPECT_TRUE(reply.is_null()) << reply.dump();
    clusters->destination->ClearFailPoints();
    ASSERT_TRUE(proc->WaitForMessage("Running webserver.", kStartUpBound)) << Tail();
  }

  // The direction changes sides at the end of the reversal: until then the progress shows the first one.
  ASSERT_NO_FATAL_FAILURE(WaitForProgressAs(
      [](const json& q) { return q["state"] == "RUNNING" && q["info"] == "change event application"; },
      [](const json& q) { return q["state"] == "REVERSING" ? testsupport::ProgressExpect{} : kReversed; }));
  // The old destination keeps no metadata; the new one counts the reversal and swapped the direction.
  EXPECT_FALSE(HasDatabase(*dst, kMetadataDB));
  bp::D rd = Stored(*src, "resumeData", bp::Any(std::string("coordinator")));
  EXPECT_EQ(Number(Field(rd, "resumeDataReversalCount")), 2);
  const bp::Any mapping = Field(rd, "directionMapping");
  const bp::D direction = mapping.Get<bp::D>() ? *mapping.Get<bp::D>() : bp::D{};
  EXPECT_EQ(Text(Field(direction, "source")), "cluster1");
  EXPECT_EQ(Text(Field(direction, "destination")), "cluster0");
  // A second reversal needs a second commit.
  ExpectRefused("/reverse", "InvalidPhaseChange", "We can only start the reverse process if kelvane has committed");

  ASSERT_NO_FATAL_FAILURE(CommitWhenReady(*writer, kReversed));
  EXPECT_GT(writer->Ops(), 0);
  EXPECT_FALSE(AppMayWrite(*app1));
  EXPECT_TRUE(AppMayWrite(*app0));
  EXPECT_EQ(Count(*src, "shop0", "madeAfterTheCommit"), 30);
  if (GetParam().killMidway) {
    EXPECT_EQ(proc->Runs(), 2);
  }
  EXPECT_THAT(testsupport::migration::Compare(*dst, *src, {}), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, Reversal,
                         ::testing::Values(ReversalCase{"InOneRequest", false}, ReversalCase{"KilledMidway", true}),
                         [](const ::testing::TestParamInfo<ReversalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvane::testing::lifecycle
