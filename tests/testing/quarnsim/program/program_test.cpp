#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/quarnsim/rawclient/raw_client.h"

namespace quarnsim::testing {
namespace {

// The program, started with its arguments, its standard output read line by line; stopped with SIGTERM.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      std::string program = QUARNSIM_PROGRAM;
      argv.push_back(program.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // The next line of output; empty when the program ended or printed nothing for `limit`.
  std::string Line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
      char chunk[256];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Sends SIGTERM and returns the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(Program, StartsAReplicaSetAndPrintsEachMember) {
  Program p({"--mode", "replset", "--members", "3", "--port", "0"});
  std::vector<std::string> addresses;
  for (int i = 0; i < 3; ++i) {
    std::string line = p.Line();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    addresses.push_back(line.substr(std::string("listening on ").size()));
  }
  // Every member answers for the same set, the first as primary, and lists all three.
  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    RawClient c(PortOf(addresses[i]));
    ASSERT_TRUE(c.connected());
    auto hello = c.Command("admin", Doc().Int32("hello", 1).Build());
    ASSERT_TRUE(hello);
    bsoncore::Document h = hello->document();
    EXPECT_EQ(h.Lookup("setName").StringValue(), "rs0");
    EXPECT_EQ(h.Lookup("me").StringValue(), addresses[i]);
    EXPECT_EQ(h.Lookup("isWritablePrimary").Boolean(), i == 0);
    auto hosts = h.Lookup("hosts").Array().Values();
    ASSERT_TRUE(hosts.ok());
    ASSERT_EQ(hosts->size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ((*hosts)[k].StringValue(), addresses[k]);
  }
  // One data set: a write on the primary is read on a secondary.
  RawClient primary(PortOf(addresses[0]));
  auto w =
      primary.Command("db", Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", 7).Build()}).Build());
  ASSERT_TRUE(w);
  ASSERT_EQ(w->document().Lookup("n").Int32(), 1);
  RawClient secondary(PortOf(addresses[2]));
  auto r = secondary.Command(
      "db", Doc().String("find", "c").Sub("$readPreference", Doc().String("mode", "secondary").Build()).Build());
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->document().Lookup("cursor").Document().Lookup("firstBatch").Array().Index(0).Document().Lookup("_id").Int32(),
      7);
  int status = p.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Program, RefusesMembersOutsideAReplicaSet) {
  Program p({"--members", "3"});
  EXPECT_EQ(p.Line(), "");
  int status = p.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
}

}  // namespace
}  // namespace quarnsim::testing
