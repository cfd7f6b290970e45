/*
 * Exercises the service that learns the cluster's last operation time by sending appendOplogNote
 * in a loop, here to a simulated server. Run blocks until Shutdown is called or its context ends,
 * so most tests start it in a thread and poll the recorded commands, the stored time or the log
 * for progress. They then stop it and join the thread before they read the error it returned.
 */
#include "verifier/auditor/last_op.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/errgroup.h"
#include "verifier/sim_fixture.h"

namespace verifier::auditor {
namespace {

using testing::D;

// A logged error may be a plain string or a JSON object. This gives searchable text for both,
// without added quotes in the string case.
std::string text(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

// The service over a one-member set, run on a fake clock that moves by itself whenever the loop or the
// retryer pauses, so a run makes its attempts one after another at once.
struct serviceFixture : testing::SimFixture, testing::LogFixture {
  std::unique_ptr<LastOpFetcher> svc;

  // configure can change the simulated server before it starts. The failure tests pass a short
  // retry limit, so that the retryer gives up after few attempts and the service's own warning
  // appears.
  explicit serviceFixture(std::function<void(quarnsim::StartOptions&)> configure = nullptr,
                          base::Duration retryLimit = std::chrono::minutes(10))
      : SimFixture("6.0.17", std::move(configure)) {
    // Without this, a pause on the fake clock would last until a test moved the clock by hand.
    clock.SetAutoAdvance(true);
    svc = std::make_unique<LastOpFetcher>(log, watcher, retryer::Retryer::New(log).WithRetryLimit(retryLimit));
  }
  // The returned documents are views into bodies, so a later call to notes() makes the earlier
  // result unusable. All bodies are stored before the first view is made, as a growing vector may
  // move its elements.
  std::vector<quarn::bsoncore::Document> notes() {
    bodies.clear();
    for (auto& c : primary().record().Named("appendOplogNote")) bodies.push_back(c.body);
    std::vector<quarn::bsoncore::Document> out;
    for (auto& b : bodies) out.emplace_back(base::ByteView(b.data(), b.size()));
    return out;
  }
  // Runs the service in a task until `notes` commands were sent, then shuts it down; Run's result.
  base::Error runUntil(size_t n) {
    // The thread writes runErr, so it may be read only after the join. The service can send
    // further notes before Shutdown takes effect, so n is a lower bound and callers compare with
    // GE.
    base::Error runErr;
    std::thread t([&] { runErr = svc->Run(root); });
    while (primary().record().Named("appendOplogNote").size() < n) std::this_thread::yield();
    svc->Shutdown();
    t.join();
    return runErr;
  }
  std::vector<base::Buffer> bodies;
};

TEST(LastOpService, FirstNoteHasNoMaxClusterTimeAndLaterOnesCarryTheStoredTime) {
  serviceFixture f;
  // Before the first answer there is no time at all, which is why the first note cannot carry a
  // maxClusterTime.
  EXPECT_FALSE(f.svc->LastOpTime().has_value());
  ASSERT_FALSE(f.runUntil(3));
  auto notes = f.notes();
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes[0].Lookup("appendOplogNote").Int32(), 1);
  EXPECT_EQ(notes[0].Lookup("data", "verifier").StringValue(), "last op service");
  EXPECT_FALSE(notes[0].LookupErr("maxClusterTime").ok());
  ASSERT_TRUE(f.svc->LastOpTime().has_value());
  // Run has ended by now, so this value no longer changes.
  const Timestamp stored = *f.svc->LastOpTime();
  EXPECT_FALSE(stored.IsZero());
  // The cluster does not move between notes, so every later note carries the first note's time and is
  // answered StaleClusterTime, whose reply's time is stored without a warning.
  for (size_t i = 1; i < notes.size(); ++i) {
    auto ts = notes[i].Lookup("maxClusterTime").Timestamp();
    EXPECT_EQ(ts, std::make_pair(stored.T, stored.I)) << i;
  }
  EXPECT_EQ(f.Count("Verifier Last Op Fetching Service failed to retrieve the last operation time."), 0u);
  // Stale answers count as successful retrievals too, so each of the three awaited notes has its
  // line.
  EXPECT_GE(f.Count("Retrieved the last operation time from the cluster."), 3u);
  auto stopped = f.LinesWithMessage("Verifier Last Op Fetching Service was stopped with the given last stored operation time.");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["lastOpTime"], verifier::events::TimestampText(stored));
  EXPECT_EQ(f.Count("Verifier Last Op Fetching Service will retrieve the last operation time from the cluster every 1s."),
            1u);
}

TEST(LastOpService, StoredTimeFollowsTheClusterAndWaitsOneSecondBetweenNotes) {
  serviceFixture f;
  base::Error runErr;
  std::thread t([&] { runErr = f.svc->Run(f.root); });
  while (!f.svc->LastOpTime()) std::this_thread::yield();
  const Timestamp first = *f.svc->LastOpTime();
  // The insert moves the cluster's time forward, and the loop below ends only once a later note
  // has brought the stored time up to it.
  f.insert("c", testing::Docs(0, 1));
  const Timestamp written = f.clusterTime();
  while (f.svc->LastOpTime()->Compare(written) < 0) std::this_thread::yield();
  f.svc->Shutdown();
  t.join();
  EXPECT_FALSE(runErr);
  EXPECT_TRUE(f.svc->LastOpTime()->After(first));
  // Each pause of the loop is one second of the run's clock, counted from the end of an attempt.
  int64_t n = 0;
  // Counts the notes that carry the service's own data field.
  for (auto& note : f.notes()) n += note.Lookup("data", "verifier").StringValueOK() ? 1 : 0;
  EXPECT_EQ(f.clock.Slept() % std::chrono::seconds(1), base::Duration(0));
  // Pauses lie between notes, so five notes mean at least four seconds slept. A fifth second is
  // added if the loop paused once more before Shutdown reached it, hence the upper bound of n.
  EXPECT_GE(f.clock.Slept(), std::chrono::seconds(n - 1));
  EXPECT_LE(f.clock.Slept(), std::chrono::seconds(n));
}

// appendOplogNote answered without an operation time, as by a server outside a replica set.
void noOperationTime(quarnsim::StartOptions& o) {
  // The command itself succeeds and lacks only its operation time, so the error under test is the
  // missing field and not a failed command.
  o.registerCommands = [](quarnsim::server::CommandTable& table, quarnsim::server::ServerState&) {
    quarnsim::server::CommandSpec spec;
    spec.name = "appendOplogNote";
    spec.handler = [](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest&) {
      quarnsim::server::CommandReply r = quarnsim::server::CommandReply::Success({});
      r.omitOperationTime = true;
      return r;
    };
    table.Register(std::move(spec));
  };
}

TEST(LastOpService, ReplyWithoutOperationTimeIsRetriedThenLoggedAndTriedAgain) {
  // With a limit of two seconds and a pause of one, a round makes two attempts and then gives up,
  // as the error text below confirms. Waiting for six notes makes sure that earlier rounds have
  // ended and logged their warning.
  serviceFixture f(noOperationTime, std::chrono::seconds(2));
  ASSERT_FALSE(f.runUntil(6));
  EXPECT_FALSE(f.svc->LastOpTime().has_value());
  // The retryer treats the reply as transient: it tries again after its pause before it gives up.
  EXPECT_GE(f.Count("Waiting 1s to retry operation after transient error."), 1u);
  auto warns = f.LinesWithMessage(
      "Verifier Last Op Fetching Service failed to retrieve the last operation time. Will try again in 1s.");
  ASSERT_GE(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "warn");
  const std::string err = text(warns[0]["error"]["message"]);
  EXPECT_NE(err.find(R"(failed to get operationTime from appendOplogNote response: {"ok":{"$numberDouble":"1.0"},)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("did not succeed after 2 attempt(s)"), std::string::npos) << err;
  EXPECT_EQ(f.Count("Verifier Last Op Fetching Service was stopped but an operation time was never retrieved."), 1u);
}

TEST(LastOpService, CommandFailureKeepsTheLastGoodTime) {
  serviceFixture f(nullptr, std::chrono::seconds(1));
  base::Error runErr;
  std::thread t([&] { runErr = f.svc->Run(f.root); });
  while (!f.svc->LastOpTime()) std::this_thread::yield();
  const Timestamp good = *f.svc->LastOpTime();
  // Three failures in a row, each of which should reach the service at once and not be hidden by
  // the retryer.
  f.failCommand({"appendOplogNote"}, D{{"errorCode", int32_t(8)}}, 3);  // UnknownError: not retried
  // Waits for the warning rather than for a number of notes, because a note is recorded before its
  // failure has been logged.
  f.WaitForMessage("Verifier Last Op Fetching Service failed to retrieve the last operation time. Will try again in 1s.");
  f.svc->Shutdown();
  t.join();
  EXPECT_FALSE(runErr);
  // Nothing is written to the cluster in between, so the time must be the same one: a failed
  // attempt neither clears nor replaces it.
  EXPECT_EQ(*f.svc->LastOpTime(), good);
  auto warns = f.LinesWithMessage(
      "Verifier Last Op Fetching Service failed to retrieve the last operation time. Will try again in 1s.");
  ASSERT_GE(warns.size(), 1u);
  EXPECT_NE(text(warns[0]["error"]).find("failed to run appendOplogNote command"), std::string::npos);
}

TEST(LastOpService, RunIsRefusedTwiceAtOnceAndOnAnEndedContext) {
  serviceFixture f;
  base::CancelableContext ended = base::WithCancel(f.root);
  // The context has ended before Run sees it, so Run must refuse to start and wrap the context's
  // error.
  ended.cancel();
  base::Error err = f.svc->Run(ended.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Verifier Last Op Fetching Service cannot be run with an invalid context: context canceled");
  EXPECT_TRUE(base::Is(err, base::ContextCanceled()));

  base::Error first;
  std::thread t([&] { first = f.svc->Run(f.root); });
  // The first Run must be known to have started. Otherwise the second call might be the one that
  // gets in, and it would block this test.
  f.WaitForMessage("Verifier Last Op Fetching Service is starting.");
  base::Error second = f.svc->Run(f.root);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Message(), "cannot run a Verifier Last Op Fetching Service which is already running");
  f.svc->Shutdown();
  f.svc->Shutdown();  // a second call does nothing
  t.join();
  // The refused second call leaves the first run undisturbed, and Shutdown ends it without an
  // error.
  EXPECT_FALSE(first);
}

TEST(LastOpService, ShutdownBeforeRunEndsItWithoutATime) {
  serviceFixture f;
  // A shutdown requested early is remembered: Run then returns at once with no error and sends no
  // note.
  f.svc->Shutdown();
  EXPECT_FALSE(f.svc->Run(f.root));
  EXPECT_EQ(f.Count("Verifier Last Op Fetching Service was stopped but an operation time was never retrieved."), 1u);
  EXPECT_TRUE(f.primary().record().Named("appendOplogNote").empty());
}

TEST(LastOpService, EndOfTheContextEndsRunWithItsError) {
  serviceFixture f;
  base::CancelableContext c = base::WithCancel(f.root);
  base::Error runErr;
  std::thread t([&] { runErr = f.svc->Run(c.ctx); });
  while (!f.svc->LastOpTime()) std::this_thread::yield();
  c.cancel();
  t.join();
  // Unlike Shutdown, a cancelled context makes Run return an error, though the closing line is
  // still logged.
  EXPECT_TRUE(base::Is(runErr, base::ContextCanceled()));
  EXPECT_EQ(f.Count("Verifier Last Op Fetching Service was stopped with the given last stored operation time."), 1u);
}

}  // namespace
}  // namespace verifier::auditor
