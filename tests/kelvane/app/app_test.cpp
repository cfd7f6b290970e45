/*
 * Runs start-up and logging code against real descriptors, temporary files and signals the process
 * sends to itself. Log output goes to a memory writer or a directory under /tmp, where the tests
 * look for fragments of the JSON lines. One helper builds the context and options, which some
 * tests alter before passing them on. Signal handling belongs to the whole process, so it is
 * installed before the first test.
 */
#include "kelvane/app/app.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/coordinator/log_setup.h"
#include "kelvane/coordinator/low_memory.h"
#include "kelvane/log/signals/signals.h"

namespace kelvane {
namespace {

using ::testing::HasSubstr;

// The check goes by file type, not by an attached terminal: /dev/null passes as a character
// device, while a pipe end fails.
TEST(IsTTY, ChecksForACharacterDevice) {
  int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  EXPECT_TRUE(isTTY(null));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(isTTY(p[1]));
  ::close(p[0]);
  ::close(p[1]);
  ::close(null);
  EXPECT_FALSE(isTTY(null));  // closed: its status cannot be read
}

TEST(LowMemory, WarnsBelowTenGiB) {
  auto mem = std::make_shared<logger::MemoryWriter>();
  logger::Logger log = logger::NewLogger(mem, logger::Level::kDebug);
  // Exactly 10 GiB is enough and logs nothing, so the two entries counted below come from the
  // later calls alone.
  warnAboutLowMemory(log, uint64_t{10} << 30);
  EXPECT_TRUE(mem->Lines().empty());
  // The reported size is rounded to the nearest whole GiB: 8.6 becomes 9, where cutting off the
  // fraction would give 8.
  warnAboutLowMemory(log, static_cast<uint64_t>(8.6 * double(uint64_t{1} << 30)));
  warnAboutLowMemory(log, (uint64_t{1} << 30) * 3 / 2);  // 1.5 GiB: halves go away from zero
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"warn\""));
  EXPECT_THAT(lines[0], HasSubstr("\"totalRAMGB\":9,\"message\":\"At least 10 GB of RAM should be available to run "
                                  "kelvane.\""));
  EXPECT_THAT(lines[1], HasSubstr("\"totalRAMGB\":2,"));
}

// The caller's copy shares the HiddenFlags pointer with the context. Later changes to its other
// fields, such as ID or LogPath, do not reach the context.
opcontext::C MakeCtx(const base::Context& parent, logger::Logger log, options::Options* optsOut = nullptr) {
  options::Options opts;
  opts.Verbosity = "DEBUG";
  opts.ID = "coordinator";
  opts.HiddenFlags = std::make_shared<const flagvalues::HiddenFlagValues>();
  if (optsOut) *optsOut = opts;
  return opcontext::New(parent, std::make_shared<const versionflags::GlobalVersionFlags>(), std::move(log),
                        opts.HiddenFlags, "kelvane_reserved_for_internal_use", "");
}

// The program installs its signal handling before any thread starts, so every thread inherits the blocked set;
// the tests do the same, or a thread an earlier test started could take a process signal and end the run.
class SignalsInstalledFirst : public ::testing::Environment {
 public:
  // GoogleTest calls this ahead of the first test, because the environment is registered during
  // static initialization. It also owns and deletes the object.
  void SetUp() override { signals::Install(); }
};
::testing::Environment* const kSignalsInstalledFirst = ::testing::AddGlobalTestEnvironment(new SignalsInstalledFirst);

TEST(RunKelvaneWithCtx, CancellationDuringStartUpIsAnOrderlyEnd) {
  auto mem = std::make_shared<logger::MemoryWriter>();
  auto root = base::WithCancel(base::Context::Background());
  options::Options opts;
  opcontext::C ctx = MakeCtx(root.ctx, logger::NewLogger(mem, logger::Level::kDebug), &opts);
  auto [kl, klCtx] = NewKelvane(ctx, opts);
  // Cancelling before the run begins takes timing out of the outcome: start-up meets a context
  // that is already done, which counts as a normal end.
  root.cancel(base::NewError("received signal: quit"));
  labelederror::LabeledError err = runKelvaneWithCtx(ctx, ctx, *kl);
  EXPECT_FALSE(err);
  ASSERT_EQ(mem->Lines().size(), 1u);
  EXPECT_THAT(mem->Lines()[0], HasSubstr("\"message\":\"Kelvane is exiting due to context cancellation.\""));
}

TEST(RunKelvaneWithCtx, AStartUpThatCannotReachACLusterFailsTheInitialization) {
  auto mem = std::make_shared<logger::MemoryWriter>();
  options::Options opts;
  opcontext::C ctx = MakeCtx(base::Context::Background(), logger::NewLogger(mem, logger::Level::kDebug), &opts);
  opts.Cluster0 = "not a connection string";
  opts.Cluster1 = "not a connection string either";
  auto [kl, klCtx] = NewKelvane(ctx, opts);
  labelederror::LabeledError err = runKelvaneWithCtx(klCtx, klCtx, *kl);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith("failed to initialize kelvane: Failed to create client for Cluster0"));
}

TEST(SignalWatcher, QuitCancelsTheRootContextWithTheSignalAsCause) {
  signals::Install();
  auto root = base::WithCancel(base::Context::Background());
  StartSignalWatcher(root.cancel);
  ::kill(::getpid(), SIGQUIT);
  // The cancellation may come after kill has returned, so the test waits with a limit instead of
  // checking at once.
  ASSERT_TRUE(root.ctx.WaitDoneFor(std::chrono::seconds(30)));
  EXPECT_EQ(root.ctx.Err(), base::ContextCanceled());
  EXPECT_EQ(root.ctx.Cause().Message(), "received signal: quit");
}

// A directory that cannot be opened counts as 0 files. Skipping names with a leading dot drops the
// "." and ".." entries along with hidden files.
int CountFiles(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] != '.') ++n;
  }
  if (d) ::closedir(d);
  return n;
}

// Waits (bounded) until the directory holds n files.
bool WaitForFiles(const std::string& dir, int n) {
  // Up to 30000 sleeps of 1 ms give at least 30 seconds before giving up.
  for (int i = 0; i < 30000 && CountFiles(dir) != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return CountFiles(dir) == n;
}

TEST(CreateLogger, RotatesAtStartAndOnUserSignalOne) {
  signals::Install();
  char tmpl[] = "/tmp/kelvane_app_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(std::system(("echo old > " + dir + "/kelvane.log").c_str()), 0);
  options::Options opts;
  opcontext::C ctx = MakeCtx(base::Context::Background(), logger::NewLogger(nullptr, logger::Level::kDebug), &opts);
  opts.LogPath = quarnlib::option::Some(dir);
  opts.ID = "shard01";
  opcontext::C configured = createLogger(ctx, opts);
  EXPECT_EQ(CountFiles(dir), 2);  // the earlier run's file moved aside, a new one started
  configured.Logger().Info().Msg("first");
  ::kill(::getpid(), SIGUSR1);
  // Standard signals do not queue: a second SIGUSR1 sent while the first is pending would merge
  // with it, and the count would stop at 3.
  ASSERT_TRUE(WaitForFiles(dir, 3));
  ::kill(::getpid(), SIGUSR1);
  // The new file must exist before the next write, or "last" could land in a file that is then
  // moved aside.
  ASSERT_TRUE(WaitForFiles(dir, 4));
  configured.Logger().Info().Msg("last");
  FILE* f = std::fopen((dir + "/kelvane.log").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  EXPECT_THAT(text, HasSubstr("\"kelvaneID\":\"shard01\",\"message\":\"last\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("first")));
  std::system(("rm -rf " + dir).c_str());
}

TEST(CreateLogger, StandardErrorDestinationIgnoresUserSignalOne) {
  signals::Install();
  options::Options opts;
  opcontext::C ctx = MakeCtx(base::Context::Background(), logger::NewLogger(nullptr, logger::Level::kDebug), &opts);
  // Changed after the context was made with a debug logger, so the level checked below has to come
  // from the options.
  opts.Verbosity = "warn";
  opcontext::C configured = createLogger(ctx, opts);
  EXPECT_EQ(configured.Logger().GetLevel(), logger::Level::kWarn);
  EXPECT_EQ(configured.Logger().GetWriter(), DefaultLogWriter());
  ::kill(::getpid(), SIGUSR1);  // taken by the rotator, which has nothing to rotate; the process lives on
  auto root = base::WithCancel(base::Context::Background());
  StartSignalWatcher(root.cancel);
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(root.ctx.WaitDoneFor(std::chrono::seconds(30)));
  EXPECT_EQ(root.ctx.Cause().Message(), "received signal: terminated");
}

}  // namespace
}  // namespace kelvane
