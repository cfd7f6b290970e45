#include "kelvane/api/webserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/thread.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/runtime/opcontext_fixture.h"

namespace kelvane::api {
namespace {

using labelederror::LabeledError;

// A gate that several callers wait at; the test waits until a number of them have arrived.
class countingGate {
 public:
  void Arrive() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A gate a fake operation waits at until the test opens it.
class gate : public countingGate {
 public:
  void WaitArrived() { ASSERT_TRUE(countingGate::WaitArrived(1)); }
};

// An HTTP client of the server under test. Its waits only bound a failure: the library's own, five seconds for
// each read and write, are shorter than a process slowed by a sanitizer and by other work may take to log and parse
// a large body before it answers.
httplib::Client clientOf(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(120));
  cli.set_write_timeout(std::chrono::seconds(120));
  return cli;
}

// A client that writes exactly the bytes a test gives, for requests no ordinary client sends (no length, a
// false length, a head that never ends, a body a byte at a time). Every wait is bounded.
class rawClient {
 public:
  struct response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit rawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~rawClient() { ::close(fd_); }
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One response (head and Content-Length body); nullopt when the connection ends first or the bound passes.
  std::optional<response> Read(std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!more(until)) return std::nullopt;
    }
    response r;
    std::string head = in_.substr(0, headEnd);
    in_.erase(0, headEnd + 4);
    r.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      pos = next;
    }
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (in_.size() < length) {
      if (!more(until)) return std::nullopt;
    }
    r.body = in_.substr(0, length);
    in_.erase(0, length);
    return r;
  }
  // Whether the server closed the connection (after any answer) within the bound.
  bool WaitClosed(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (more(until)) {
    }
    return closed_;
  }

 private:
  bool more(std::chrono::steady_clock::time_point until) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

// The coordinator as the server sees it: records the calls, answers what the test set.
class fakeKelvane final : public coordinator::operations::KelvaneAPI {
 public:
  explicit fakeKelvane(testing::OpContextFixture& f) : f_(f) {}

  LabeledError Commit(const opcontext::C& ctx) override { return call("commit", ctx); }
  std::pair<coordinator::operations::ProgressJSON, LabeledError> GetProgress(const opcontext::C& ctx) override {
    LabeledError err = call("progress", ctx);
    return {coordinator::operations::ProgressJSON{R"({"state":"RUNNING","canCommit":false})"}, err};
  }
  opcontext::C NewCtx(const base::Context& base, const logger::Logger& log) override {
    ++newCtxCalls;
    return opcontext::New(base, nullptr, log, f_.flags, "kelvane_reserved_for_internal_use", "");
  }
  LabeledError Pause(const opcontext::C& ctx) override { return call("pause", ctx); }
  LabeledError Resume(const opcontext::C& ctx) override { return call("resume", ctx); }
  LabeledError Reverse(const opcontext::C& ctx) override { return call("reverse", ctx); }
  LabeledError Start(const opcontext::C& ctx, coordinator::operations::StartRequest req) override {
    {
      std::lock_guard lk(mu);
      started.push_back(req);
    }
    return call("start", ctx);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<coordinator::operations::StartRequest> started;
  std::function<LabeledError(const std::string&, const opcontext::C&)> behaviour;
  std::atomic<int> newCtxCalls{0};

 private:
  LabeledError call(const std::string& op, const opcontext::C& ctx) {
    {
      std::lock_guard lk(mu);
      calls.push_back(op);
    }
    ctx.Logger().Info().Msg("operation " + op);
    return behaviour ? behaviour(op, ctx) : nullptr;
  }
  testing::OpContextFixture& f_;
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::CancelableContext c = base::WithCancel(base::Context::Background());
    cancel = c.cancel;
    ctx = f.Over(c.ctx);
    server = std::make_unique<WebServer>(0, &kl, false, bodyLimits, deadlines);
    runner = base::Thread("api-test-run", [this] { runResult = server->Run(ctx); });
    port = server->WaitListening().value();
  }
  void TearDown() override { StopServer(); }
  void StopServer() {
    cancel();
    runner.Join();
  }

  httplib::Result Send(const std::string& method, const std::string& path, const std::string& body = "{}",
                       httplib::Headers headers = {}) {
    httplib::Client cli = clientOf(port);
    if (method == "GET") return cli.Get(path.c_str(), headers);
    if (method == "POST") return cli.Post(path.c_str(), headers, body, "application/json");
    if (method == "PUT") return cli.Put(path.c_str(), headers, body, "application/json");
    return cli.Delete(path.c_str(), headers, body, "application/json");
  }

  // A request written as raw bytes, and the status and body it must be answered with.
  struct rawCase {
    std::string name, request;
    int status;
    std::string body;
  };
  // Sends c on a connection of its own and checks the answer's status and body; the answer, for more checks.
  std::optional<rawClient::response> CheckRaw(const rawCase& c) {
    rawClient cli(port);
    EXPECT_TRUE(cli.Send(c.request));
    auto res = cli.Read();
    EXPECT_TRUE(res) << "no answer";
    if (res) {
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
    }
    return res;
  }

  // An operational request sent on a thread of its own, whose operation waits once begun until Release.
  class heldRequest {
   public:
    heldRequest(WebServerTest& t, const std::string& op, const std::string& path, const std::string& body)
        : kl_(t.kl) {
      t.kl.behaviour = [this, op](const std::string& called, const opcontext::C&) -> LabeledError {
        if (called == op) gate_.Arrive();
        return nullptr;
      };
      thread_ = base::Thread("api-test-held", [this, port = t.port, path, body] {
        httplib::Client cli = clientOf(port);
        auto res = cli.Post(path.c_str(), body, "application/json");
        if (res) answer_ = res->body;
      });
      began_ = gate_.WaitArrived(1);
    }
    ~heldRequest() {
      Release();
      kl_.behaviour = nullptr;
    }
    // Whether the operation began.
    bool Began() const { return began_; }
    // Lets the operation end; the request's answer, nullopt when none came.
    std::optional<std::string> Release() {
      gate_.Open();
      if (thread_.Joinable()) thread_.Join();
      return answer_;
    }

   private:
    fakeKelvane& kl_;
    countingGate gate_;
    bool began_ = false;
    std::optional<std::string> answer_;
    base::Thread thread_;
  };

  testing::OpContextFixture f;
  fakeKelvane kl{f};
  BodyLimits bodyLimits;
  // A process slowed by a sanitizer and by other work on the machine can take many seconds to read, log and parse
  // a body of many megabytes: the server under test has deadlines no such run reaches, so that what a test sees
  // never depends on the machine's speed. Tests of what a deadline ends set a short one of their own.
  Deadlines deadlines{.request = std::chrono::minutes(10), .response = std::chrono::minutes(10)};
  base::CancelFunc cancel;
  opcontext::C ctx = f.Make();
  std::unique_ptr<WebServer> server;
  base::Thread runner;
  LabeledError runResult;
  int port = 0;
};

TEST_F(WebServerTest, RoutesMethodsAndUnknownPaths) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // exact, when not empty
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/pause", 200, R"({"success":true})"},
      {"POST", "/api/v1/resume", 200, R"({"success":true})"},
      {"POST", "/api/v1/commit", 200, R"({"success":true})"},
      {"POST", "/api/v1/reverse", 200, R"({"success":true})"},
      {"GET", "/api/v1/progress", 200, R"({"progress":{"state":"RUNNING","canCommit":false},"success":true})"},
      {"GET", "/api/v1/start", 405, ""},
      {"PUT", "/api/v1/pause", 405, ""},
      {"DELETE", "/api/v1/commit", 405, ""},
      {"POST", "/api/v1/progress", 405, ""},
      {"GET", "/api/v1/nothing", 404, ""},
      {"POST", "/api/v2/start", 404, ""},
      {"GET", "/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = Send(c.method, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
  EXPECT_EQ(kl.Calls(), (std::vector<std::string>{"pause", "resume", "commit", "reverse", "progress"}));
}

TEST_F(WebServerTest, EmptyBodyRules) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"empty", "", 400, "Received Empty request body, expected {}"},
      {"a member", R"({"force": true})", 400, "json: unknown field \"force\""},
      {"escaped member name", R"({"a\"b": 1, "c": 2})", 400, "json: unknown field \"a\\\"b\""},
      {"malformed", "{", 400, "[json.exception.parse_error*"},
      {"trailing value", R"({} {"force": true})", 400, "[json.exception.parse_error*"},
      {"not an object", "[]", 400, "json: cannot unmarshal array into value of type EmptyRequest"},
      {"exactly {}", " {} \n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Send("POST", "/api/v1/commit", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) continue;
    auto got = nlohmann::json::parse(res->body);
    ASSERT_TRUE(got.contains("error"));
    std::string err = got["error"];
    if (c.error.ends_with("*")) {
      EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  EXPECT_EQ(kl.Calls(), std::vector<std::string>{"commit"});
}

TEST_F(WebServerTest, StartRequestThroughTheServer) {
  auto refused = Send("POST", "/api/v1/start", R"({"source": "cluster0", "destination": "cluster1", "zeta": 1})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"error":"Unrecognized key in request: zeta"})");
  EXPECT_TRUE(kl.Calls().empty());

  auto ok = Send("POST", "/api/v1/start", R"({"Source": "cluster0", "DESTINATION": "cluster1", "reversible": true})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"success":true})");
  std::lock_guard lk(kl.mu);
  ASSERT_EQ(kl.started.size(), 1u);
  EXPECT_EQ(kl.started[0].Source, "cluster0");
  EXPECT_EQ(kl.started[0].Destination, "cluster1");
  EXPECT_TRUE(kl.started[0].Reversible);
}

TEST_F(WebServerTest, TraceIDEchoedOrMade) {
  auto made = Send("GET", "/api/v1/progress");
  ASSERT_TRUE(made);
  const std::string id = made->get_header_value("Trace-Id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  auto again = Send("GET", "/api/v1/progress");
  EXPECT_NE(again->get_header_value("Trace-Id"), id);

  auto echoed = Send("POST", "/api/v1/pause", "{}", {{"Trace-Id", "trace-42"}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->get_header_value("Trace-Id"), "trace-42");
  auto lost = Send("GET", "/nowhere", "", {{"Trace-Id", "trace-43"}});
  EXPECT_EQ(lost->get_header_value("Trace-Id"), "trace-43");

  // Pause and commit carry the trace id into the operation's log; resume does not.
  Send("POST", "/api/v1/commit", "{}", {{"Trace-Id", "trace-44"}});
  Send("POST", "/api/v1/resume", "{}", {{"Trace-Id", "trace-45"}});
  auto traceOf = [&](const std::string& msg) -> std::string {
    auto lines = f.LinesWithMessage(msg);
    if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
    return lines[0].value("APITraceID", "");
  };
  EXPECT_EQ(traceOf("operation pause"), "trace-42");
  EXPECT_EQ(traceOf("operation commit"), "trace-44");
  EXPECT_EQ(traceOf("operation resume"), "");

  // Both request log lines, fields in order.
  auto received = f.LinesWithMessage("Received request.");
  ASSERT_FALSE(received.empty());
  const auto& r = received.back();
  EXPECT_EQ(r["uri"], "/api/v1/resume");
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["body"], "{}");
  EXPECT_EQ(r["clientIP"], "127.0.0.1");
  EXPECT_EQ(r["traceID"], "trace-45");
  auto sent = f.LinesWithMessage("Sent response.");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["status"], 200);
  EXPECT_EQ(sent.back()["body"], R"({"success":true})");
  EXPECT_EQ(sent.back()["traceID"], "trace-45");
  EXPECT_TRUE(sent.back().contains("latency"));
}

TEST_F(WebServerTest, OneOperationalRequestAtATime) {
  heldRequest start(*this, "start", "/api/v1/start", R"({"source": "cluster0", "destination": "cluster1"})");
  ASSERT_TRUE(start.Began());

  auto busy = Send("POST", "/api/v1/pause");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 200);
  EXPECT_EQ(busy->body,
            R"({"success":false,"error":"RequestInProgress","errorDescription":"another request is currently in progress"})");
  auto progress = Send("GET", "/api/v1/progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->status, 200);

  EXPECT_EQ(start.Release(), std::optional<std::string>(R"({"success":true})"));
  // The lock was given back.
  EXPECT_EQ(Send("POST", "/api/v1/pause")->body, R"({"success":true})");
  EXPECT_EQ(kl.Calls(), (std::vector<std::string>{"start", "progress", "pause"}));
}

TEST_F(WebServerTest, ProgressQueriesGiveTheirSlotBackHoweverTheyEnd) {
  // More queries one after another than may ever wait at once, every other one failing: a slot kept by either way
  // out would leave the later ones refused as too many.
  std::atomic<int> n{0};
  kl.behaviour = [&](const std::string&, const opcontext::C&) -> LabeledError {
    return n++ % 2 ? labelederror::New("no progress yet") : nullptr;
  };
  httplib::Client cli = clientOf(port);
  cli.set_keep_alive(true);
  for (int i = 0; i < kAPIConnections; ++i) {
    auto res = cli.Get("/api/v1/progress");
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->body, i % 2 ? R"({"success":false,"error":"ProgressError","errorDescription":"no progress yet"})"
                               : R"({"progress":{"state":"RUNNING","canCommit":false},"success":true})")
        << i;
  }
}

TEST_F(WebServerTest, AnOperationalRequestBesideWaitingProgressQueriesIsRefusedAtOnce) {
  // The resume waits (its start delay), and progress queries wait for it (the progress lock it holds).
  gate resumeGate;
  countingGate progressGate;
  kl.behaviour = [&](const std::string& op, const opcontext::C&) -> LabeledError {
    if (op == "resume") resumeGate.Arrive();
    if (op == "progress") progressGate.Arrive();
    return nullptr;
  };
  base::Thread resumer("api-test-resume", [&] { Send("POST", "/api/v1/resume"); });
  resumeGate.WaitArrived();
  std::vector<base::Thread> queries;
  for (int i = 0; i < 12; ++i) queries.emplace_back("api-test-progress", [&] {
    httplib::Client cli = clientOf(port);
    cli.Get("/api/v1/progress");
  });
  ASSERT_TRUE(progressGate.WaitArrived(12));

  httplib::Client cli = clientOf(port);
  auto pause = cli.Post("/api/v1/pause", "{}", "application/json");
  // Answered while the resume still holds the lock: refused, not queued behind it.
  progressGate.Open();
  resumeGate.Open();
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->body,
            R"({"success":false,"error":"RequestInProgress","errorDescription":"another request is currently in progress"})");
  resumer.Join();
  for (base::Thread& q : queries) q.Join();
  auto calls = kl.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pause"), 0);
}

TEST_F(WebServerTest, SlowClientsLeaveProgressAnswering) {
  // Fifty clients that stop sending: heads that never end, and bodies that never come.
  std::vector<std::unique_ptr<rawClient>> slow;
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_unique<rawClient>(port);
    ASSERT_TRUE(c->Connected()) << i;
    ASSERT_TRUE(c->Send(i % 2 ? "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\n"
                              : "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{"));
    slow.push_back(std::move(c));
  }
  for (int i = 0; i < 3; ++i) {
    httplib::Client cli = clientOf(port);
    auto res = cli.Get("/api/v1/progress");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, R"({"progress":{"state":"RUNNING","canCommit":false},"success":true})");
  }
  // A length over the limit is refused before any of the body is read.
  rawClient huge(port);
  ASSERT_TRUE(huge.Send("POST /api/v1/start HTTP/1.1\r\nHost: a\r\nTrace-Id: huge\r\nContent-Length: 1073741824\r\n\r\n{"));
  auto refused = huge.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, R"({"error":"request body larger than 16777216 bytes"})");
  EXPECT_EQ(refused->headers["trace-id"], "huge");
  EXPECT_TRUE(huge.WaitClosed());
  EXPECT_EQ(kl.Calls(), (std::vector<std::string>{"progress", "progress", "progress"}));
}

// A request deadline short enough to watch it pass.
class RequestDeadlineTest : public WebServerTest {
 protected:
  RequestDeadlineTest() { deadlines.request = std::chrono::seconds(1); }
};

TEST_F(RequestDeadlineTest, ABodyTricklingInPastTheRequestDeadlineIsDropped) {
  // One byte of a body within the route's limit every 100 ms: the whole of it would take well over an hour. Each
  // byte arrives well within any wait for the next one, so only a deadline for the whole request ends it.
  rawClient c(port);
  ASSERT_TRUE(c.Send("POST /api/v1/pause HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n"));
  bool dropped = false;
  // Real time only paces the bytes and bounds a failure: nothing the client does can end the request.
  for (int i = 0; i < 1200 && !dropped; ++i) {
    dropped = !c.Send("x") || c.WaitClosed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(kl.Calls().empty());
  EXPECT_TRUE(f.LinesWithMessage("Received request.").empty());
}

TEST_F(WebServerTest, RequestsThatNeverReachAHandlerGetTheAPIsAnswers) {
  const std::string padded = R"({"source": "cluster0", "destination": "cluster1"})" + std::string(10 << 10, ' ');
  const std::vector<rawCase> cases = {
      {"POST without a body or a length", "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\nTrace-Id: t1\r\n\r\n", 400,
       R"({"error":"Received Empty request body, expected {}"})"},
      {"a 10 KB start body sent as a form",
       "POST /api/v1/start HTTP/1.1\r\nHost: a\r\nTrace-Id: t2\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " + std::to_string(padded.size()) + "\r\n\r\n" + padded,
       200, R"({"success":true})"},
      {"TRACE on an API path", "TRACE /api/v1/start HTTP/1.1\r\nHost: a\r\nTrace-Id: t3\r\n\r\n", 405,
       "405 method not allowed"},
      {"TRACE elsewhere", "TRACE /elsewhere HTTP/1.1\r\nHost: a\r\nTrace-Id: t4\r\n\r\n", 404, "404 page not found"},
      {"a chunked body", "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\nTrace-Id: t5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n", 400, R"({"error":"json: unknown field \"a\""})"},
      {"a length that is not a number", "POST /api/v1/pause HTTP/1.1\r\nHost: a\r\nTrace-Id: t6\r\nContent-Length: 2x\r\n\r\n{}",
       400, R"({"error":"request body framing (Content-Length or chunks) cannot be read"})"},
      {"a request line that cannot be read", "GARBAGE\r\nTrace-Id: t7\r\n\r\n", 400, R"({"error":"Bad Request"})"},
      // httplib refuses a method outside HTTP's own before any hook sees the request: its answer is ours too.
      {"a method outside HTTP's own", "BREW /api/v1/progress HTTP/1.1\r\nTrace-Id: t8\r\n\r\n", 400,
       R"({"error":"Bad Request"})"},
  };
  for (const rawCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = CheckRaw(c);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->headers["trace-id"].empty());
    bool logged = false;
    for (const auto& line : f.LinesWithMessage("Sent response.")) {
      logged |= line.value("status", 0) == c.status && line.value("traceID", "") == res->headers["trace-id"];
    }
    EXPECT_TRUE(logged);
  }
  ASSERT_EQ(kl.started.size(), 1u);
  EXPECT_EQ(kl.started[0].Source, "cluster0");
}

// The head of a request with a body of that many bytes (the body itself not included).
std::string headWithBody(const std::string& method, const std::string& path, size_t bytes,
                         const std::string& extraHeaders = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(bytes) + "\r\n" +
         extraHeaders + "\r\n";
}

// A body sent in the given chunks, up to its last (empty) chunk and the end of its trailers.
std::string chunkedBody(const std::vector<std::string>& chunks) {
  std::string out;
  for (const std::string& c : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    out += size + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A POST whose body is sent in the given chunks.
std::string chunkedPost(const std::string& path, const std::vector<std::string>& chunks) {
  return "POST " + path + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(chunks);
}

TEST_F(WebServerTest, ABodyOverItsRoutesLimitIsRefusedFromTheHead) {
  struct Case {
    std::string method, path;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/start", kMaxStartBodyBytes},    {"POST", "/api/v1/pause", kMaxBodyBytes},
      {"POST", "/api/v1/resume", kMaxBodyBytes},        {"POST", "/api/v1/commit", kMaxBodyBytes},
      {"POST", "/api/v1/reverse", kMaxBodyBytes},       {"GET", "/api/v1/progress", kMaxBodyBytes},
      {"PUT", "/api/v1/start", kMaxBodyBytes},          {"POST", "/elsewhere", kMaxBodyBytes},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::string trace = "over-" + std::to_string(++n);
    // Only the head is sent: an answer proves that none of the body was waited for.
    rawClient cli(port);
    ASSERT_TRUE(cli.Send(headWithBody(c.method, c.path, c.limit + 1, "Trace-Id: " + trace + "\r\n")));
    auto res = cli.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, R"({"error":"request body larger than )" + std::to_string(c.limit) + R"( bytes"})");
    EXPECT_EQ(res->headers["trace-id"], trace);
    EXPECT_EQ(res->headers["connection"], "close");
    EXPECT_TRUE(cli.WaitClosed());
    // Logged like any request, with no body: none was received.
    bool received = false, sent = false;
    for (const auto& line : f.LinesWithMessage("Received request.")) {
      received |= line.value("traceID", "") == trace && line.value("body", "-") == "";
    }
    for (const auto& line : f.LinesWithMessage("Sent response.")) {
      sent |= line.value("traceID", "") == trace && line.value("status", 0) == 413;
    }
    EXPECT_TRUE(received);
    EXPECT_TRUE(sent);
  }
  // A chunked body is refused once its chunks add up to more than the limit.
  rawClient chunked(port);
  const std::string half(kMaxBodyBytes / 2 + 1, ' ');
  ASSERT_TRUE(chunked.Send(chunkedPost("/api/v1/pause", {half, half})));
  auto res = chunked.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_TRUE(kl.Calls().empty());
}

TEST_F(WebServerTest, BodiesUpToTheirRoutesLimitAreTaken) {
  const std::string start = R"({"source": "cluster0", "destination": "cluster1"})";
  auto res = Send("POST", "/api/v1/start", start + std::string(kMaxStartBodyBytes - start.size(), ' '));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"success":true})");
  res = Send("POST", "/api/v1/pause", "{}" + std::string(kMaxBodyBytes - 2, '\n'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"success":true})");
  // The progress query ignores a body its size allows.
  httplib::Client cli = clientOf(port);
  httplib::Request get;
  get.method = "GET";
  get.path = "/api/v1/progress";
  get.body = std::string(kMaxBodyBytes, 'x');
  get.set_header("Content-Type", "text/plain");
  auto progress = cli.send(get);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->body, R"({"progress":{"state":"RUNNING","canCommit":false},"success":true})");
  EXPECT_EQ(kl.Calls(), (std::vector<std::string>{"start", "pause", "progress"}));
}

TEST_F(WebServerTest, AnOversizedRequestIsRefusedWithoutTheOperationalLock) {
  heldRequest pause(*this, "pause", "/api/v1/pause", "{}");
  ASSERT_TRUE(pause.Began());
  // While the pause holds the lock, an oversized request sent in full is told what is wrong with it, not that
  // another request is in progress; the client hears it although the server never reads the body.
  for (const std::string path : {"/api/v1/commit", "/api/v1/pause"}) {
    SCOPED_TRACE(path);
    rawClient cli(port);
    ASSERT_TRUE(cli.Send(headWithBody("POST", path, kMaxBodyBytes + 1) + std::string(kMaxBodyBytes + 1, ' ')));
    auto res = cli.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_TRUE(cli.WaitClosed());
  }
  EXPECT_EQ(pause.Release(), std::optional<std::string>(R"({"success":true})"));
  // Nor did they take the lock after the pause gave it back.
  EXPECT_EQ(Send("POST", "/api/v1/commit")->body, R"({"success":true})");
  EXPECT_EQ(kl.Calls(), (std::vector<std::string>{"pause", "commit"}));
}

TEST_F(WebServerTest, AClientThatWritesItsWholeBodyBeforeReadingHearsTheRefusal) {
  // Bodies far larger than the sockets buffer: the client is still writing when the refusal is sent.
  struct Case {
    std::string path;
    size_t bytes, limit;
  };
  const std::vector<Case> cases = {
      {"/api/v1/pause", 8 << 20, kMaxBodyBytes},
      {"/api/v1/start", kMaxStartBodyBytes + (4 << 20), kMaxStartBodyBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Client cli = clientOf(port);
    auto res = cli.Post(c.path.c_str(), std::string(c.bytes, ' '), "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, R"({"error":"request body larger than )" + std::to_string(c.limit) + R"( bytes"})");
  }
  EXPECT_TRUE(kl.Calls().empty());
}

TEST_F(WebServerTest, AClientThatWaitsForLeaveToSendIsRefusedBeforeItSends) {
  rawClient over(port);
  ASSERT_TRUE(over.Send(headWithBody("POST", "/api/v1/pause", kMaxBodyBytes + 1, "Expect: 100-continue\r\n")));
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, R"({"error":"request body larger than 65536 bytes"})");
  EXPECT_FALSE(refused->headers["trace-id"].empty());
  EXPECT_TRUE(over.WaitClosed());

  rawClient within(port);
  ASSERT_TRUE(within.Send(headWithBody("POST", "/api/v1/pause", 2, "Expect: 100-continue\r\n")));
  auto leave = within.Read();
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->status, 100);
  ASSERT_TRUE(within.Send("{}"));
  auto done = within.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, R"({"success":true})");
  EXPECT_EQ(kl.Calls(), std::vector<std::string>{"pause"});
}

// Start bodies held at once: one of the largest size.
class SmallBodyBudgetTest : public WebServerTest {
 protected:
  SmallBodyBudgetTest() { bodyLimits = {.start = 4096, .other = 256, .startBudget = 4096}; }
};

TEST_F(SmallBodyBudgetTest, StartBodiesAreRefusedWhileTheBudgetIsSpentAndTakenAgainAfter) {
  // A start whose body takes the whole budget, held while the start runs.
  const std::string start = R"({"source": "cluster0", "destination": "cluster1"})";
  heldRequest first(*this, "start", "/api/v1/start", start + std::string(4096 - start.size(), ' '));
  ASSERT_TRUE(first.Began());

  const std::string chunkedStart = chunkedPost("/api/v1/start", {start});
  const std::string noRoom =
      R"({"error":"the start bodies being served take all of the 4096 bytes held at once; try again"})";
  const std::string inProgress =
      R"({"success":false,"error":"RequestInProgress","errorDescription":"another request is currently in progress"})";
  const std::vector<rawCase> cases = {
      // Refused for want of room before the lock is tried: not "RequestInProgress".
      {"a start", headWithBody("POST", "/api/v1/start", start.size()) + start, 503, noRoom},
      {"a chunked start", chunkedStart, 503, noRoom},
      {"a start waiting for leave to send", headWithBody("POST", "/api/v1/start", 2, "Expect: 100-continue\r\n"), 503,
       noRoom},
      // The other routes' bodies take nothing from it: a pause meets only the lock the start holds.
      {"a pause", headWithBody("POST", "/api/v1/pause", 2) + "{}", 200, inProgress},
      {"a progress query", "GET /api/v1/progress HTTP/1.1\r\nHost: a\r\n\r\n", 200,
       R"({"progress":{"state":"RUNNING","canCommit":false},"success":true})"},
  };
  for (const rawCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRaw(c);
  }

  EXPECT_EQ(first.Release(), std::optional<std::string>(R"({"success":true})"));
  // The first start's body was given back: the others are taken again.
  EXPECT_EQ(Send("POST", "/api/v1/start", start)->body, R"({"success":true})");
  CheckRaw({"a chunked start", chunkedStart, 200, R"({"success":true})"});
  EXPECT_EQ(kl.Calls(), (std::vector<std::string>{"start", "progress", "start", "start"}));
}

TEST_F(WebServerTest, ShutdownEndsWhatARequestInFlightWaitsFor) {
  // The resume waits out a start delay far longer than any shutdown may take.
  countingGate started;
  started.Open();
  std::atomic<bool> endedByShutdown{false};
  kl.behaviour = [&](const std::string& op, const opcontext::C& c) -> LabeledError {
    if (op != "resume") return nullptr;
    started.Arrive();
    if (!c.Context().WaitDoneFor(std::chrono::seconds(120))) return nullptr;
    endedByShutdown = true;
    return labelederror::NewFromError(c.Context().Err());
  };
  base::Thread resumer("api-test-resume", [&] { Send("POST", "/api/v1/resume"); });
  ASSERT_TRUE(started.WaitArrived(1));
  StopServer();
  resumer.Join();
  EXPECT_TRUE(endedByShutdown);
  EXPECT_EQ(f.LinesWithMessage("Web server could not gracefully shut down.").size(), 1u);
  // Cancelled by the shutdown, the operation has not failed: nothing ends the process with an error.
  EXPECT_FALSE(runResult) << runResult.Error();
  // It ended once cancelled: the process may wait for it as for any other thread.
  EXPECT_FALSE(server->RequestsOutlivedShutdown());
}

// The shutdown's grace and limit are measured on the clock of Run's context: here a fake one that the test moves.
TEST(WebServerShutdown, AHandlerThatIgnoresItsCancellationDoesNotHoldRunPastTheLimit) {
  testing::OpContextFixture f;
  fakeKelvane kl{f};
  base::FakeClock clock;
  base::CancelableContext c = base::WithCancel(base::Context::Background(clock));
  const opcontext::C ctx = f.Over(c.ctx);
  gate held;
  std::mutex opMu;
  std::optional<base::Context> opContext;
  kl.behaviour = [&](const std::string& op, const opcontext::C& opCtx) -> LabeledError {
    if (op != "pause") return nullptr;
    {
      std::lock_guard lk(opMu);
      opContext = opCtx.Context();
    }
    held.Arrive();  // waits for the test, whatever happens to its context
    return nullptr;
  };
  WebServer server(0, &kl, false);
  std::atomic<bool> runEnded{false};
  LabeledError runResult;
  base::Thread runner("api-test-run", [&] {
    runResult = server.Run(ctx);
    runEnded = true;
  });
  const int port = server.WaitListening().value();
  base::Thread pauser("api-test-pause", [port] {
    httplib::Client cli = clientOf(port);
    (void)cli.Post("/api/v1/pause", "{}", "application/json");
  });
  held.WaitArrived();
  c.cancel();
  // The shutdown's two timers, the grace and the limit, are set.
  clock.BlockUntilPendingTimers(2);
  clock.Advance(std::chrono::seconds(15));
  // Past the grace what the request waits for is cancelled; it goes on regardless, and Run waits for the limit.
  base::Context requestCtx = [&] {
    std::lock_guard lk(opMu);
    return *opContext;
  }();
  EXPECT_TRUE(requestCtx.WaitDoneFor(std::chrono::seconds(60)));
  EXPECT_FALSE(runEnded);
  clock.Advance(std::chrono::seconds(5));
  // Real time only bounds a failure: a Run that still waits for the handler would wait until the gate opens.
  for (int i = 0; i < 6000 && !runEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool endedAtTheLimit = runEnded;
  held.Open();
  pauser.Join();
  runner.Join();
  EXPECT_TRUE(endedAtTheLimit) << "Run still waited for a handler that ignored its cancellation";
  EXPECT_FALSE(runResult) << runResult.Error();
  EXPECT_TRUE(server.RequestsOutlivedShutdown());
  auto lines = f.LinesWithMessage("Web server could not gracefully shut down.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(f.LinesWithMessage("Web server has been shutdown.").size(), 0u);
}

TEST_F(WebServerTest, ThrowingHandlerAnswers500AndServerGoesOn) {
  kl.behaviour = [&](const std::string& op, const opcontext::C&) -> LabeledError {
    if (op == "pause") throw std::logic_error("MustGet() called on empty option");
    return nullptr;
  };
  auto res = Send("POST", "/api/v1/pause");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->get_header_value("Trace-Id").empty());
  // The lock is free again and the server still answers.
  auto next = Send("POST", "/api/v1/commit");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"({"success":true})");
}

TEST_F(WebServerTest, RecoverableErrorsKeepServing) {
  kl.behaviour = [&](const std::string& op, const opcontext::C&) -> LabeledError {
    if (op == "start") {
      return labelederror::NewFromErrorWithMsg(
          base::MakeError<errors::InvalidStateTransitionError>("RUNNING", "RUNNING", "IDLE"), "cannot start");
    }
    if (op == "progress") return labelederror::New("progress lock unavailable");
    return nullptr;
  };
  auto res = Send("POST", "/api/v1/start", R"({"source": "cluster0", "destination": "cluster1"})");
  ASSERT_TRUE(res);
  auto body = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["error"], "InvalidStateTransition");
  EXPECT_EQ(std::string(body["errorDescription"]).rfind("cannot start: ", 0), 0u);

  auto progress = Send("GET", "/api/v1/progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->body,
            R"({"success":false,"error":"ProgressError","errorDescription":"progress lock unavailable"})");
  EXPECT_EQ(Send("POST", "/api/v1/pause")->body, R"({"success":true})");
  StopServer();
  EXPECT_FALSE(runResult) << runResult.Error();
}

TEST_F(WebServerTest, UnrecoverableErrorShutsTheServerDown) {
  kl.behaviour = [&](const std::string& op, const opcontext::C&) -> LabeledError {
    if (op == "start") return labelederror::New("connection reset by peer");
    return nullptr;
  };
  auto res = Send("POST", "/api/v1/start", R"({"source": "cluster0", "destination": "cluster1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"success":false,"error":"APIError","errorDescription":"connection reset by peer"})");
  runner.Join();  // Run returns by itself
  ASSERT_TRUE(runResult);
  EXPECT_EQ(runResult.Error(), "received an unrecoverable error in the operational API handler: connection reset by peer");
  EXPECT_FALSE(Send("GET", "/api/v1/progress"));
}

TEST_F(WebServerTest, FatalAPIErrorShutsDownToo) {
  kl.behaviour = [&](const std::string& op, const opcontext::C&) -> LabeledError {
    if (op == "start") return labelederror::NewFromError(base::MakeError<errors::MissingPrivilegesError>("no privileges"));
    return nullptr;
  };
  auto res = Send("POST", "/api/v1/start", R"({"source": "cluster0", "destination": "cluster1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"success":false,"error":"MissingPrivileges","errorDescription":"no privileges"})");
  runner.Join();
  ASSERT_TRUE(runResult);
}

TEST(WebServerListen, PortInUseIsReturned) {
  testing::OpContextFixture f;
  fakeKelvane kl{f};
  // A plain listening socket (no port sharing) holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);
  WebServer server(taken, &kl, false);
  LabeledError err = server.Run(f.Make());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind failed");
  ::close(holder);
}

TEST(WebServerListen, SecondServerOnTheSamePortIsRefused) {
  testing::OpContextFixture f;
  fakeKelvane kl{f};
  base::CancelableContext c = base::WithCancel(base::Context::Background());
  WebServer first(0, &kl, false);
  LabeledError firstResult;
  base::Thread runner("api-test-run", [&] { firstResult = first.Run(f.Over(c.ctx)); });
  const int port = first.WaitListening().value();
  WebServer second(port, &kl, false);
  LabeledError err = second.Run(f.Make());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind failed");
  c.cancel();
  runner.Join();
  EXPECT_FALSE(firstResult);
}

class PprofServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner = base::Thread("pprof-test-run", [this] { server.RunPprofServer(f.Over(serverCtx.ctx)); });
    port = server.WaitListening().value();
  }
  void TearDown() override { Stop(); }
  void Stop() {
    serverCtx.cancel();
    if (runner.Joinable()) runner.Join();
  }

  testing::OpContextFixture f;
  base::CancelableContext serverCtx = base::WithCancel(base::Context::Background());
  PprofServer server{0};
  base::Thread runner;
  int port = 0;
};

TEST_F(PprofServerTest, ProfilesAndForbiddenCommandLine) {
  httplib::Client cli = clientOf(port);

  auto cmdline = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 403);
  EXPECT_EQ(cmdline->body, R"({"error":"Command line information is forbidden due to potential password exposure."})");
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("threads"), std::string::npos);
  auto threads = cli.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_NE(threads->body.find("pprof-worker"), std::string::npos);
  EXPECT_EQ(cli.Post("/debug/pprof/cmdline", "", "text/plain")->status, 405);
  EXPECT_EQ(cli.Get("/debug/other")->status, 404);

  Stop();
  EXPECT_EQ(f.LinesWithMessage("Pprof server has been shut down.").size(), 1u);
}

// plain in the gzip format, as a client sends a body with "Content-Encoding: gzip".
std::string gzipped(const std::string& plain) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

TEST_F(PprofServerTest, ABodyIsRefusedFromItsHeadBeforeAnyOfItIsReadOrInflated) {
  // 16 MiB of zeros in some 16 KiB: inflated, a body far larger than anything the routes would ever read.
  const std::string zeros = gzipped(std::string(16 << 20, '\0'));
  ASSERT_FALSE(zeros.empty());
  ASSERT_LT(zeros.size(), 64u << 10);
  const std::string tooLarge = R"({"error":"request body larger than 0 bytes"})";
  const std::string unframed = R"({"error":"request body framing (Content-Length or chunks) cannot be read"})";
  struct Case {
    std::string name, head, body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"gzip chunks", "POST /debug/pprof/ HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunkedBody({zeros.substr(0, 4096), zeros.substr(4096)}), 413, tooLarge},
      {"gzip chunks to a profile",
       "GET /debug/pprof/heap HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunkedBody({zeros}), 413, tooLarge},
      {"gzip of a known length", headWithBody("POST", "/debug/pprof/threads", zeros.size(), "Content-Encoding: gzip\r\n"),
       zeros, 413, tooLarge},
      {"plain chunks", "POST /debug/pprof/threads HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunkedBody({"{}"}), 413, tooLarge},
      {"plain chunks on no profiling path", "PUT /elsewhere HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunkedBody({"{}"}), 413, tooLarge},
      {"a plain length", headWithBody("POST", "/debug/pprof/", 2), "{}", 413, tooLarge},
      {"a plain length to a profile", headWithBody("GET", "/debug/pprof/threads", 2), "{}", 413, tooLarge},
      {"a length, waiting for leave to send", headWithBody("GET", "/debug/pprof/threads", 2, "Expect: 100-continue\r\n"),
       "{}", 413, tooLarge},
      {"gzip under chunks", "POST /debug/pprof/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       chunkedBody({zeros}), 400, unframed},
  };
  for (const Case& c : cases) {
    // The head alone, the body only after the answer: an answer proves that none of the body was waited for. Then
    // the whole request at once, as a client that writes before it reads.
    for (const bool headAlone : {true, false}) {
      SCOPED_TRACE(c.name + (headAlone ? ", head alone" : ", sent whole"));
      rawClient cli(port);
      ASSERT_TRUE(cli.Send(headAlone ? c.head : c.head + c.body));
      auto res = cli.Read();
      if (!res) {
        ADD_FAILURE() << "no answer";
        continue;
      }
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.answer);
      EXPECT_EQ(res->headers["connection"], "close");
      if (headAlone) (void)cli.Send(c.body);
      EXPECT_TRUE(cli.WaitClosed());
    }
  }
  // A request that declares an empty body is served, and so is the next one on its connection.
  rawClient empty(port);
  ASSERT_TRUE(empty.Send(headWithBody("GET", "/debug/pprof/cmdline", 0) + headWithBody("GET", "/debug/pprof/threads", 0)));
  auto first = empty.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 403);
  auto second = empty.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

}  // namespace
}  // namespace kelvane::api
