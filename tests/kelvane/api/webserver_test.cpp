#include "kelvane/api/webserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/thread.h"
#include "kelvane/core/klerror/webapi_errors.h"
#include "kelvane/log/klctx_fixture.h"

namespace kelvane::api {
namespace {

using labelederror::LabeledError;

// A gate a fake operation waits at until the test opens it.
class gate {
 public:
  void Arrive() {
    std::unique_lock lk(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void WaitArrived() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

// The coordinator as the server sees it: records the calls, answers what the test set.
class fakeKelvane final : public webapi::KelvaneAPI {
 public:
  explicit fakeKelvane(testing::KlCtxFixture& f) : f_(f) {}

  LabeledError Commit(const klcontext::C& ctx) override { return call("commit", ctx); }
  std::pair<webapi::ProgressJSON, LabeledError> GetProgress(const klcontext::C& ctx) override {
    LabeledError err = call("progress", ctx);
    return {webapi::ProgressJSON{R"({"state":"RUNNING","canCommit":false})"}, err};
  }
  klcontext::C NewCtx(const base::Context& base, const logger::Logger& log) override {
    ++newCtxCalls;
    return klcontext::New(base, nullptr, log, f_.flags, "kelvane_reserved_for_internal_use", "");
  }
  LabeledError Pause(const klcontext::C& ctx) override { return call("pause", ctx); }
  LabeledError Resume(const klcontext::C& ctx) override { return call("resume", ctx); }
  LabeledError Reverse(const klcontext::C& ctx) override { return call("reverse", ctx); }
  LabeledError Start(const klcontext::C& ctx, webapi::StartRequest req) override {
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
  std::vector<webapi::StartRequest> started;
  std::function<LabeledError(const std::string&, const klcontext::C&)> behaviour;
  std::atomic<int> newCtxCalls{0};

 private:
  LabeledError call(const std::string& op, const klcontext::C& ctx) {
    {
      std::lock_guard lk(mu);
      calls.push_back(op);
    }
    ctx.Logger().Info().Msg("operation " + op);
    return behaviour ? behaviour(op, ctx) : nullptr;
  }
  testing::KlCtxFixture& f_;
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::CancelableContext c = base::WithCancel(base::Context::Background());
    cancel = c.cancel;
    ctx = f.Over(c.ctx);
    server = std::make_unique<WebServer>(0, &kl, false);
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
    httplib::Client cli("127.0.0.1", port);
    if (method == "GET") return cli.Get(path.c_str(), headers);
    if (method == "POST") return cli.Post(path.c_str(), headers, body, "application/json");
    if (method == "PUT") return cli.Put(path.c_str(), headers, body, "application/json");
    return cli.Delete(path.c_str(), headers, body, "application/json");
  }

  testing::KlCtxFixture f;
  fakeKelvane kl{f};
  base::CancelFunc cancel;
  klcontext::C ctx = f.Make();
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
  gate startGate;
  kl.behaviour = [&](const std::string& op, const klcontext::C&) -> LabeledError {
    if (op == "start") startGate.Arrive();
    return nullptr;
  };
  std::optional<std::string> startBody;
  base::Thread starter("api-test-start", [&] {
    auto res = Send("POST", "/api/v1/start", R"({"source": "cluster0", "destination": "cluster1"})");
    if (res) startBody = res->body;
  });
  startGate.WaitArrived();

  auto busy = Send("POST", "/api/v1/pause");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 200);
  EXPECT_EQ(busy->body,
            R"({"success":false,"error":"RequestInProgress","errorDescription":"another request is currently in progress"})");
  auto progress = Send("GET", "/api/v1/progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->status, 200);

  startGate.Open();
  starter.Join();
  EXPECT_EQ(startBody, std::optional<std::string>(R"({"success":true})"));
  // The lock was given back.
  EXPECT_EQ(Send("POST", "/api/v1/pause")->body, R"({"success":true})");
  EXPECT_EQ(kl.Calls(), (std::vector<std::string>{"start", "progress", "pause"}));
}

TEST_F(WebServerTest, ThrowingHandlerAnswers500AndServerGoesOn) {
  kl.behaviour = [&](const std::string& op, const klcontext::C&) -> LabeledError {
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
  kl.behaviour = [&](const std::string& op, const klcontext::C&) -> LabeledError {
    if (op == "start") {
      return labelederror::NewFromErrorWithMsg(
          base::MakeError<klerror::InvalidStateTransitionError>("RUNNING", "RUNNING", "IDLE"), "cannot start");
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
  kl.behaviour = [&](const std::string& op, const klcontext::C&) -> LabeledError {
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
  kl.behaviour = [&](const std::string& op, const klcontext::C&) -> LabeledError {
    if (op == "start") return labelederror::NewFromError(base::MakeError<klerror::MissingPrivilegesError>("no privileges"));
    return nullptr;
  };
  auto res = Send("POST", "/api/v1/start", R"({"source": "cluster0", "destination": "cluster1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"success":false,"error":"MissingPrivileges","errorDescription":"no privileges"})");
  runner.Join();
  ASSERT_TRUE(runResult);
}

TEST(WebServerListen, PortInUseIsReturned) {
  testing::KlCtxFixture f;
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
  testing::KlCtxFixture f;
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

TEST(PprofServer, ProfilesAndForbiddenCommandLine) {
  testing::KlCtxFixture f;
  base::CancelableContext c = base::WithCancel(base::Context::Background());
  PprofServer server(0);
  base::Thread runner("pprof-test-run", [&] { server.RunPprofServer(f.Over(c.ctx)); });
  int port = server.WaitListening().value();
  httplib::Client cli("127.0.0.1", port);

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

  c.cancel();
  runner.Join();
  EXPECT_EQ(f.LinesWithMessage("Pprof server has been shut down.").size(), 1u);
}

}  // namespace
}  // namespace kelvane::api
