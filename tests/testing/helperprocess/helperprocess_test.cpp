// A process started for a test dies with the test process that started it, however that one ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/support/helperprocess/helperprocess.h"

namespace {

// Gone, or a zombie waiting for its new parent to reap it.
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  stat >> skip >> skip >> state;
  return state == "Z" || state == "X";
}

TEST(HelperProcess, AChildDiesWithTheProcessThatStartedIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // The test process that starts a server and then dies without stopping it.
    auto child = testsupport::SpawnLogged({"sleep", "120"}, "/dev/null");
    pid_t pid = child.ok() ? child.value() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  // Bounded: a child that outlives its parent fails here instead of sleeping on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Ended(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Ended(child));
  ::kill(child, SIGKILL);
}

}  // namespace
