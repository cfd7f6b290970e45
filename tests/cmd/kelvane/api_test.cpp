// The operator API of the real binary against two quarnsim replica sets, as clients that misbehave meet it: a
// start body with more after it, requests no ordinary client sends (no length, a form body, an unknown method,
// bodies longer than their route takes), fifty clients that stop sending beside progress queries, a pause while
// a resume waits out its start delay, and SIGTERM while that resume still waits.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testing/support/clusters/clusters.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"

namespace kelvane::testing::apisuite {
namespace {

using testsupport::Clusters;
using testsupport::KelvaneProcess;

const std::string kStartBody = R"({"source": "cluster0", "destination": "cluster1"})";

struct Answer {
  int status = 0;
  std::string traceID;
  std::string body;
};

// One request written as raw bytes on a connection of its own; the answer read within a bound (status 0
// without one).
Answer Raw(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  Answer a;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return a;
  }
  std::string in;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t headEnd = std::string::npos;
  size_t length = 0;
  while (std::chrono::steady_clock::now() < until) {
    headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      length = cl < headEnd ? std::stoul(in.substr(cl + 16)) : 0;
      if (in.size() >= headEnd + 4 + length) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (headEnd == std::string::npos || in.size() < headEnd + 4 + length) return a;
  a.status = std::atoi(in.substr(9, 3).c_str());
  size_t t = in.find("Trace-Id: ");
  if (t < headEnd) a.traceID = in.substr(t + 10, in.find("\r\n", t) - t - 10);
  a.body = in.substr(headEnd + 4, length);
  return a;
}

nlohmann::json JSONOf(const httplib::Result& r) {
  return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Clusters::Start({}, {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
  }
  void StartKelvane(const std::string& syncStartDelay = "0") {
    auto k = KelvaneProcess::Start({.cluster0 = clusters->source->ConnectionString(),
                                    .cluster1 = clusters->destination->ConnectionString(),
                                    .extraArgs = {"--retryTime", "5", "--syncStartDelay", syncStartDelay}});
    ASSERT_TRUE(k.ok()) << k.error().Message();
    proc = std::move(k).value();
    ASSERT_TRUE(proc->WaitForMessage("Running webserver.")) << proc->Stderr();
  }
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client cli("127.0.0.1", proc->Port());
    cli.set_read_timeout(std::chrono::seconds(120));
    return cli.Post("/api/v1" + path, body, "application/json");
  }
  httplib::Result Progress() {
    httplib::Client cli("127.0.0.1", proc->Port());
    cli.set_read_timeout(std::chrono::seconds(30));
    return cli.Get("/api/v1/progress");
  }
  bool Logged(const std::string& traceID, int status) {
    for (const auto& l : proc->LogLines()) {
      if (l.value("message", "") == "Sent response." && l.value("traceID", "") == traceID && l.value("status", 0) == status) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<Clusters> clusters;
  std::unique_ptr<KelvaneProcess> proc;
};

TEST_F(Api, AStartBodyWithMoreAfterItIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartKelvane());
  auto r = Post("/start", kStartBody + R"( {"verification": {"enabled": false}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(JSONOf(r), nlohmann::json::parse(R"({"error": "invalid character \"{\" after top-level value"})"));
  EXPECT_EQ(JSONOf(Progress())["progress"]["state"], "IDLE");
  EXPECT_TRUE(proc->Running());
}

TEST_F(Api, RequestsThatNeverReachAHandlerGetTheAPIsAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartKelvane());
  const std::string formBody = "{}" + std::string(10 << 10, ' ');
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST without a body or a length", "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       R"({"error":"Received Empty request body, expected {}"})"},
      // The pause runs (and is refused: nothing was started), whatever the body's content type said.
      {"a 10 KB body sent as a form",
       "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(formBody.size()) + "\r\n\r\n" + formBody,
       200,
       R"({"success":false,"error":"InvalidStateTransition","errorDescription":"the current state: `IDLE` is not equal to the expected current state: `RUNNING` or kelvane cannot transition from: `IDLE` to: `PAUSED`"})"},
      {"TRACE", "TRACE /api/v1/start HTTP/1.1\r\nHost: a\r\n\r\n", 405, "405 method not allowed"},
      {"a length over the limit", "POST /api/v1/start HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n{", 413,
       R"({"error":"request body larger than 16777216 bytes"})"},
      // Routes that take {} or nothing take far less than a start; the head alone is enough to refuse.
      {"a pause body over its limit", "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\nContent-Length: 65537\r\n\r\n", 413,
       R"({"error":"request body larger than 65536 bytes"})"},
      {"a progress body over its limit", "GET /api/v1/progress HTTP/1.1\r\nHost: a\r\nContent-Length: 16000000\r\n\r\n",
       413, R"({"error":"request body larger than 65536 bytes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Raw(proc->Port(), c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.traceID.size(), 36u);
    EXPECT_TRUE(Logged(a.traceID, c.status));
  }
  EXPECT_TRUE(proc->Running());
}

TEST_F(Api, ProgressAnswersBesideFiftySlowClients) {
  ASSERT_NO_FATAL_FAILURE(StartKelvane());
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(proc->Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    const std::string part = i % 2 ? "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\n"
                                   : "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{";
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    slow.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = Progress();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(JSONOf(r)["success"], true);
  }
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(proc->Running());
}

TEST_F(Api, APauseDuringAResumeIsRefusedAndSIGTERMEndsTheWaitingResume) {
  // The resume after the pause waits out a start delay of ten minutes.
  ASSERT_NO_FATAL_FAILURE(StartKelvane("600"));
  auto started = Post("/start", kStartBody);
  ASSERT_EQ(JSONOf(started)["success"], true) << proc->LogTail();
  auto paused = Post("/pause", "{}");
  ASSERT_EQ(JSONOf(paused)["success"], true) << proc->LogTail();

  std::thread resume([this] { Post("/resume", "{}"); });
  ASSERT_TRUE(proc->WaitForLogLine([](const nlohmann::json& l) {
    return l.value("message", "").rfind("Delaying resume handling until ", 0) == 0;
  })) << proc->LogTail();
  // Progress queries wait beside it (they may wait for the start-up logic's lock).
  std::vector<std::thread> queries;
  for (int i = 0; i < 12; ++i) queries.emplace_back([this] { Progress(); });

  httplib::Client cli("127.0.0.1", proc->Port());
  cli.set_read_timeout(std::chrono::seconds(60));
  auto refused = cli.Post("/api/v1/pause", "{}", "application/json");
  ASSERT_TRUE(refused) << proc->LogTail();
  EXPECT_EQ(JSONOf(refused), nlohmann::json::parse(
                                 R"({"success": false, "error": "RequestInProgress", "errorDescription": "another request is currently in progress"})"));

  // SIGTERM while the resume still waits: the process ends in an orderly way, well before the delay.
  proc->Signal(SIGTERM);
  auto exit = proc->WaitForExit(std::chrono::seconds(60));
  resume.join();
  for (auto& q : queries) q.join();
  ASSERT_TRUE(exit) << "still running 60 s after SIGTERM\n" << proc->LogTail();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 0) << proc->LogTail();
}

}  // namespace
}  // namespace kelvane::testing::apisuite
