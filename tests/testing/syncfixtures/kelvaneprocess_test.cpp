// The harness that runs the real kelvane binary against test clusters: flags, log lines, passwords kept out of
// them, standard input, SIGKILL and a restart with the same flags and port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "testing/support/clusters/clusters.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"

namespace testsupport {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The source has a user and so requires a login; the destination is open. A function that returns
// a value cannot use ASSERT, so a failed start is recorded with EXPECT and gives null, which
// callers must check before going on.
std::unique_ptr<Clusters> startClusters() {
  auto c = Clusters::Start({.users = {{.db = "admin", .name = "alice", .password = "clusterSecret1"}}}, {});
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(c).value() : nullptr;
}

TEST(KelvaneProcess, FlagsAndTheOptionsLineWithoutPasswords) {
  auto clusters = startClusters();
  ASSERT_NE(clusters, nullptr);
  // The password goes in through the connection string, the place from which it could leak into
  // the options line.
  std::string src = clusters->source->ConnectionStringAs("alice", "clusterSecret1", "authSource=admin");
  auto k = KelvaneProcess::Start({.cluster0 = src,
                                  .cluster1 = clusters->destination->ConnectionString(),
                                  .id = "instance-7",
                                  .extraArgs = {"--retryTime", "5"}});
  ASSERT_TRUE(k.ok()) << k.error().Message();
  KelvaneProcess& p = **k;
  EXPECT_GT(p.Port(), 0);
  EXPECT_EQ(p.URL(), "http://127.0.0.1:" + std::to_string(p.Port()));
  EXPECT_THAT(p.Args(), Contains("--disableTelemetry"));
  EXPECT_THAT(p.Args(), Contains("--acceptDisclaimer"));

  // The process logs in its own time, so the line has to be waited for before the log is read.
  ASSERT_TRUE(p.WaitForMessage("Kelvane Options")) << p.Stderr();
  nlohmann::json opts;
  // Lines without a message fall back to an empty string and are passed over. If several match,
  // the last one is kept.
  for (const auto& l : p.RunLogLines()) {
    if (l.value("message", "") == "Kelvane Options") opts = l;
  }
  EXPECT_EQ(opts["port"], p.Port());
  EXPECT_EQ(opts["id"], "instance-7");
  EXPECT_EQ(opts["disableTelemetry"], true);
  // The 5 passed as --retryTime comes back as a duration in seconds.
  EXPECT_EQ(opts["retryDurationLimit"], "5s");
  // Only the password is replaced; the user name stays readable.
  EXPECT_THAT(opts["cluster0"].get<std::string>(), HasSubstr("alice:<REDACTED>@"));
  EXPECT_EQ(opts["cluster1"], clusters->destination->ConnectionString());
  p.Kill();  // the process serves until it is stopped
  // Read after the kill, so the search covers both streams up to the end of the process.
  EXPECT_THAT(p.Stderr() + p.Stdout(), Not(HasSubstr("clusterSecret1")));
}

TEST(KelvaneProcess, StdinKillAndRestart) {
  auto clusters = startClusters();
  ASSERT_NE(clusters, nullptr);
  auto k = KelvaneProcess::Start({.cluster0 = clusters->source->ConnectionString(),
                                  .cluster1 = clusters->destination->ConnectionString(),
                                  .acceptDisclaimer = false});
  ASSERT_TRUE(k.ok()) << k.error().Message();
  KelvaneProcess& p = **k;
  // Without --acceptDisclaimer the binary waits for an answer: a process that stays up until it is killed.
  ASSERT_TRUE(p.WaitForStdout("Do you want to continue? (y/n): ")) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(p.Running());
  // Port and process id are kept from the first run, to show after the restart that the port is
  // the same and the process is a new one.
  const int port = p.Port();
  const pid_t first = p.Pid();
  KelvaneExit killed = p.Kill();
  // When exited is false, status holds the number of the signal that ended the process; when it is
  // true, as after the answer below, status is the exit code.
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.status, SIGKILL);
  EXPECT_FALSE(p.Running());

  ASSERT_TRUE(p.Restart().ok());
  EXPECT_EQ(p.Runs(), 2);
  EXPECT_EQ(p.Port(), port);
  EXPECT_NE(p.Pid(), first);
  ASSERT_TRUE(p.WaitForStdout("Do you want to continue? (y/n): "));
  // The newline completes the answer. Declining is a normal end, so the exit code is 0.
  p.WriteStdin("n\n");
  auto exit = p.WaitForExit();
  // No value means that no exit was seen, so this must hold before exit is dereferenced.
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 0);
}

TEST(KelvaneProcess, LogLinesOfEveryRunInAFile) {
  auto clusters = startClusters();
  ASSERT_NE(clusters, nullptr);
  auto k = KelvaneProcess::Start({.cluster0 = clusters->source->ConnectionString(),
                                  .cluster1 = clusters->destination->ConnectionString(),
                                  .logToFile = true});
  ASSERT_TRUE(k.ok()) << k.error().Message();
  KelvaneProcess& p = **k;
  ASSERT_TRUE(p.WaitForMessage("Kelvane Options")) << p.Stderr();
  // Restarts a process that is still running, with no Kill before it, unlike the test above.
  ASSERT_TRUE(p.Restart().ok());
  ASSERT_TRUE(p.WaitForMessage("Kelvane Options"));
  p.Kill();
  auto count = [](const std::vector<nlohmann::json>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const nlohmann::json& j) { return j.value("message", "") == "Kelvane Options"; });
  };
  // Each run logs its options once, so LogLines finds 1 + 1 = 2 across both runs, while
  // RunLogLines sees only the current run's 1.
  EXPECT_EQ(count(p.LogLines()), 2);
  EXPECT_EQ(count(p.RunLogLines()), 1);
}

}  // namespace
}  // namespace testsupport
