#include "kelvane/api/webserver.h"

#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "base/allocator_retention.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "kelvane/api/http_runner.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::api {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kAPIPrefix = "/api/v1";
// A shutdown lets requests in flight finish for the grace, then cancels what they wait for; at the limit Run
// returns even while a request that ignores its cancellation still runs.
constexpr auto kShutdownLimit = std::chrono::seconds(20);
constexpr auto kShutdownGrace = std::chrono::seconds(15);
// Progress queries that may wait at once (a query waits while the start-up logic holds the progress lock); the
// rest of the connections stay free for operational requests, which never wait for a worker.
constexpr int64_t kProgressInFlight = kAPIConnections / 2;
constexpr int kPprofConnections = 8;
// Bodies from this size on are blocks the allocator would keep (see serveRequest).
constexpr int64_t kLargeBodyBytes = 1 << 20;

void plainStatus(httplib::Response& res, int status) {
  res.status = status;
  res.set_content(status == 405 ? "405 method not allowed" : "404 page not found", "text/plain; charset=utf-8");
}

// The reason phrase of the statuses the server answers before a handler runs.
std::string_view statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

void jsonReply(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json; charset=utf-8");
}

// The answer to a body refused from its request's head, before any of it is read; the connection closes after it
// (what the client still sends of the body is dropped first). startBudget is what the start bodies held at once may
// take, for a refusal for want of room.
void bodyRefusal(httplib::Response& res, internal::RequestBody::Status status, size_t limit, int64_t startBudget) {
  internal::RefuseRequestBody();
  res.set_header("Connection", "close");
  switch (status) {
    case internal::RequestBody::Status::kTooLarge:
      jsonReply(res, 413, ojson{{"error", fmt::format("request body larger than {} bytes", limit)}});
      break;
    case internal::RequestBody::Status::kNoRoom:
      jsonReply(res, 503, ojson{{"error", fmt::format("the start bodies being served take all of the {} bytes "
                                                      "held at once; try again",
                                                      startBudget)}});
      break;
    default:
      jsonReply(res, 400, ojson{{"error", "request body framing (Content-Length or chunks) cannot be read"}});
      break;
  }
}

// Reads the first JSON value of an "exactly {}" body without building it: its kind, its first member name,
// the reader's error. Anything but blanks after that value is an error too, so that "{}" followed by more
// text is not taken for "{}".
class emptyRequestReader final : public nlohmann::json_sax<ojson> {
 public:
  bool null() override { return top("null"); }
  bool boolean(bool) override { return top("bool"); }
  bool number_integer(number_integer_t) override { return top("number"); }
  bool number_unsigned(number_unsigned_t) override { return top("number"); }
  bool number_float(number_float_t, const string_t&) override { return top("number"); }
  bool string(string_t&) override { return top("string"); }
  bool binary(binary_t&) override { return top("binary"); }
  bool start_object(std::size_t) override {
    top("object");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && !firstKey) firstKey = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    top("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

  std::string kind;
  std::optional<std::string> firstKey;
  std::string error;

 private:
  bool top(const char* k) {
    if (depth_ == 0 && kind.empty()) kind = k;
    return true;
  }
  int depth_ = 0;
};

// The complaint about a pause, resume, commit or reverse body; empty when it is {}.
std::string emptyRequestComplaint(const std::string& body) {
  if (body.empty()) return "Received Empty request body, expected {}";
  emptyRequestReader reader;
  nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!reader.error.empty()) return reader.error;
  if (reader.kind != "object" && reader.kind != "null") {
    return fmt::format("json: cannot unmarshal {} into value of type EmptyRequest", reader.kind);
  }
  if (reader.firstKey) return fmt::format("json: unknown field {}", base::Quote(*reader.firstKey));
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

struct WebServer::impl {
  impl(BodyLimits b, Deadlines d)
      : bodies(b),
        startBodies(b.startBudget),
        runner(srv,
               internal::Limits{.maxConnections = kAPIConnections, .requestRead = d.request, .responseWrite = d.response},
               "api-listen", "api-worker") {}

  int port;
  coordinator::operations::KelvaneAPI* Kl;
  bool acceptRemoteAPIRequest;
  const BodyLimits bodies;
  // The start bodies' bytes all connections hold together.
  base::WeightedSemaphore startBodies;
  base::WeightedSemaphore operationalAPILock{1};
  base::WeightedSemaphore progressInFlight{kProgressInFlight};
  // The parent of every request's context: not the server's, so that the end of a request does not end what
  // it started, but cancelled when a shutdown's grace has passed and when Run returns (the process then ends,
  // and nothing a request started may keep it waiting).
  base::CancelableContext requests = base::WithCancel(base::Context::Background());
  internal::Server srv;
  internal::HTTPRunner runner;
  logger::Logger log;
  // The run context's clock, set by Run before the first request.
  base::Clock* clock = &base::SystemClock();

  std::atomic<bool> requestsOutlivedShutdown{false};
  base::Mutex mu;
  std::optional<base::CancelFunc> signalShutdown GUARDED_BY(mu);
  labelederror::LabeledError kelvaneFatalError GUARDED_BY(mu);

  using Handler = std::function<void(const opcontext::C&, const httplib::Request&, httplib::Response&,
                                     const std::string& traceID)>;

  // The request and response log and the recovery from a handler that throws, around h, which answers req.
  void logged(const httplib::Request& req, httplib::Response& res, const std::function<void(const std::string&)>& h) {
    const base::TimePoint start = clock->Now();
    std::string traceID = req.get_header_value("Trace-Id");
    if (traceID.empty()) traceID = quarnlib::uuid::New().String();
    log.Info()
        .Str("uri", req.target)
        .Str("method", req.method)
        .Str("body", req.body)
        .Str("clientIP", req.remote_addr)
        .Str("traceID", traceID)
        .Msg("Received request.");
    res.set_header("Trace-Id", traceID);
    try {
      h(traceID);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvane: HTTP handler for %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      res = httplib::Response();
      res.status = 500;
      res.set_header("Trace-Id", traceID);
    } catch (...) {
      std::fprintf(stderr, "kelvane: HTTP handler for %s %s failed\n", req.method.c_str(), req.path.c_str());
      res = httplib::Response();
      res.status = 500;
      res.set_header("Trace-Id", traceID);
    }
    log.Info()
        .Int("status", res.status)
        .Str("body", res.body)
        .Str("traceID", traceID)
        .Str("latency", base::FormatDuration(clock->Now() - start))
        .Msg("Sent response.");
  }

  // The operational lock when asked for, and the request's own context, around h.
  void runRoute(bool operational, const Handler& h, const httplib::Request& req, httplib::Response& res,
                const std::string& traceID) {
    if (operational && !operationalAPILock.TryAcquire(1)) {
      operationalErrorResponse(res, base::MakeError<errors::RequestInProgressError>());
      return;
    }
    const base::ScopeExit release([this, operational] {
      if (operational) operationalAPILock.Release(1);
    });
    opcontext::C ctx = Kl->NewCtx(requests.ctx, log);
    h(ctx, req, res, traceID);
  }

  void operationalErrorResponse(httplib::Response& res, const base::Error& err) {
    const errors::WebAPIError* apiErr = errors::FindWebAPIError(err);
    std::string name = apiErr ? errors::GetWebAPIErrorName(apiErr) : "APIError";
    // An operation that the server's own shutdown cancelled has not failed: the process is ending anyway.
    bool fatal = (apiErr ? apiErr->Fatal() : true) && !(requests.ctx.IsDone() && base::Is(err, base::ContextCanceled()));
    std::string description = err.Message();
    if (fatal) {
      labelederror::LabeledError wrapped =
          labelederror::NewFromErrorWithMsg(err, "received an unrecoverable error in the operational API handler");
      base::MutexLock lk(mu);
      if (!kelvaneFatalError) kelvaneFatalError = wrapped;
      if (signalShutdown) (*signalShutdown)(wrapped);
    }
    jsonReply(res, 200, ojson{{"success", false}, {"error", name}, {"errorDescription", description}});
  }

  void operationalResult(httplib::Response& res, const labelederror::LabeledError& err) {
    if (err) {
      operationalErrorResponse(res, err);
    } else {
      jsonReply(res, 200, ojson{{"success", true}});
    }
  }

  // Pause, resume, commit and reverse: the body must be {}.
  Handler emptyBodyHandler(bool traceIDInLog, labelederror::LabeledError (coordinator::operations::KelvaneAPI::*op)(const opcontext::C&)) {
    return [this, traceIDInLog, op](const opcontext::C& ctx, const httplib::Request& req, httplib::Response& res,
                                    const std::string& traceID) {
      if (std::string complaint = emptyRequestComplaint(req.body); !complaint.empty()) {
        jsonReply(res, 400, ojson{{"error", complaint}});
        return;
      }
      opcontext::C opCtx = ctx;
      if (traceIDInLog) {
        opCtx = ctx.WithSubLogger([&](logger::FacilityLogger f) { return f.With().Str("APITraceID", traceID).Logger(); });
      }
      operationalResult(res, (Kl->*op)(opCtx));
    };
  }

  void startHandler(const opcontext::C& ctx, const httplib::Request& req, httplib::Response& res) {
    auto [startReq, complaint] = coordinator::operations::CheckStartRequest(ctx, req.body);
    if (!complaint.empty()) {
      jsonReply(res, 400, ojson{{"error", complaint}});
      return;
    }
    operationalResult(res, Kl->Start(ctx, std::move(startReq)));
  }

  void progressHandler(const opcontext::C& ctx, httplib::Response& res) {
    if (!progressInFlight.TryAcquire(1)) {
      jsonReply(res, 200, ojson{{"success", false}, {"error", "ProgressError"},
                                {"errorDescription", "too many progress requests are waiting already"}});
      return;
    }
    const base::ScopeExit release([this] { progressInFlight.Release(1); });
    auto [progress, err] = Kl->GetProgress(ctx);
    if (err) {
      jsonReply(res, 200, ojson{{"success", false}, {"error", "ProgressError"}, {"errorDescription", err.Error()}});
      return;
    }
    res.status = 200;
    res.set_content("{\"progress\":" + progress.Text + ",\"success\":true}", "application/json; charset=utf-8");
  }

  struct route {
    const char* method;
    const char* path;
    bool operational;
    size_t maxBody;
    // What its bodies' bytes are taken from, when anything.
    base::WeightedSemaphore* budget;
    Handler handler;
  };
  std::vector<route> routes;

  void registerRoutes() {
    routes = {
        {"POST", "/start", true, bodies.start, &startBodies,
         [this](const opcontext::C& c, const httplib::Request& q, httplib::Response& r, const std::string&) {
           startHandler(c, q, r);
         }},
        {"POST", "/pause", true, bodies.other, nullptr,
         emptyBodyHandler(true, &coordinator::operations::KelvaneAPI::Pause)},
        {"POST", "/resume", true, bodies.other, nullptr,
         emptyBodyHandler(false, &coordinator::operations::KelvaneAPI::Resume)},
        {"POST", "/commit", true, bodies.other, nullptr,
         emptyBodyHandler(true, &coordinator::operations::KelvaneAPI::Commit)},
        {"POST", "/reverse", true, bodies.other, nullptr,
         emptyBodyHandler(false, &coordinator::operations::KelvaneAPI::Reverse)},
        // The progress query ignores its body: one is read and logged, but held to the same limit.
        {"GET", "/progress", false, bodies.other, nullptr,
         [this](const opcontext::C& c, const httplib::Request&, httplib::Response& r, const std::string&) {
           progressHandler(c, r);
         }},
    };
    // Every request is answered here, once its head has been read and before httplib would read the body
    // itself: the body is read within the request's deadline and limit whatever its content type, and any
    // method reaches the routes' answers (405 on an API path, 404 elsewhere).
    srv.set_pre_routing_handler([this](const httplib::Request& head, httplib::Response& res) {
      serveRequest(head, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for leave to send its body is refused before it sends any of a body that would be.
    srv.set_expect_100_continue_handler([this](const httplib::Request& head, httplib::Response& res) {
      const bodyRule rule = bodyRuleFor(head);
      const internal::RequestBody::Status status = internal::CheckRequestBody(head, rule.limit, rule.budget);
      if (status == internal::RequestBody::Status::kOK) return 100;
      refuseBody(head, res, status, rule.limit);
      return res.status;
    });
    // What httplib answers itself (a request line or headers it cannot read, a target too long) gets the
    // API's body, trace id and log lines too. An answer of ours (it carries the trace id) stands; "handled" has
    // httplib frame its body, which it does not do by itself for an answer that refuses a waiting client's body.
    srv.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
      if (res.has_header("Trace-Id")) return httplib::Server::HandlerResponse::Handled;
      internal::CloseConnectionAfterRequest();
      const int status = res.status;
      logged(req, res, [&](const std::string&) { jsonReply(res, status, ojson{{"error", statusText(status)}}); });
      return httplib::Server::HandlerResponse::Handled;
    }));
  }

  const route* routeOn(const std::string& path) const {
    for (const route& r : routes) {
      if (path == std::string(kAPIPrefix) + r.path) return &r;
    }
    return nullptr;
  }

  struct bodyRule {
    size_t limit;
    base::WeightedSemaphore* budget;
  };
  // What the request's route takes; a request that reaches no route's handler takes what a small one does.
  bodyRule bodyRuleFor(const httplib::Request& head) const {
    const route* onPath = routeOn(head.path);
    if (onPath != nullptr && head.method == onPath->method) return {onPath->maxBody, onPath->budget};
    return {bodies.other, nullptr};
  }

  // A body refused from its request's head, before any of it is read and before the operational lock is tried.
  // Nothing of it was received, so the request's log line carries none.
  void refuseBody(const httplib::Request& head, httplib::Response& res, internal::RequestBody::Status status,
                  size_t limit) {
    logged(head, res, [&](const std::string&) { bodyRefusal(res, status, limit, bodies.startBudget); });
  }

  void serveRequest(const httplib::Request& head, httplib::Response& res) {
    const bodyRule rule = bodyRuleFor(head);
    // A large body, its log line and its parse are large blocks, which the allocator left to itself keeps in
    // its arenas once freed (raising its thresholds after the first): the limits the copy sets too, which map
    // such blocks on their own and keep little at an arena's top, hold from the first such body on, and what it
    // freed elsewhere goes back once it is answered.
    const bool large = internal::RequestBodyBytes(head, rule.limit) >= kLargeBodyBytes;
    if (large) base::LimitAllocatorRetention();
    answer(head, res, internal::ReadRequestBody(head, rule.limit, rule.budget), rule.limit);
    if (large) base::ReturnFreedMemory();
  }

  // body is held (and counted in its budget) until the request has been handled.
  void answer(const httplib::Request& head, httplib::Response& res, internal::RequestBody body, size_t limit) {
    switch (body.status) {
      case internal::RequestBody::Status::kOK:
        break;
      case internal::RequestBody::Status::kLost:
        // Nobody is left to answer: the deadline passed or the client went away. The connection closes.
        return;
      default:
        refuseBody(head, res, body.status, limit);
        return;
    }
    httplib::Request req = head;
    req.body = std::move(body.bytes);
    const route* onPath = routeOn(req.path);
    logged(req, res, [&](const std::string& traceID) {
      if (onPath == nullptr) {
        plainStatus(res, 404);
      } else if (req.method != onPath->method) {
        plainStatus(res, 405);
      } else {
        runRoute(onPath->operational, onPath->handler, req, res, traceID);
      }
    });
  }
};

WebServer::WebServer(int port, coordinator::operations::KelvaneAPI* kl, bool acceptRemoteAPIRequest, BodyLimits bodies,
                     Deadlines deadlines)
    : impl_(std::make_unique<impl>(bodies, deadlines)) {
  impl_->port = port;
  impl_->Kl = kl;
  impl_->acceptRemoteAPIRequest = acceptRemoteAPIRequest;
}

WebServer::~WebServer() = default;

std::optional<int> WebServer::WaitListening() const { return impl_->runner.WaitBound(); }

bool WebServer::RequestsOutlivedShutdown() const { return impl_->requestsOutlivedShutdown; }

labelederror::LabeledError WebServer::Run(const opcontext::C& ctx) {
  impl& s = *impl_;
  s.log = ctx.Logger();
  s.clock = &ctx.Context().GetClock();
  s.registerRoutes();

  // Loopback by address: a name could resolve to an interface other than the loopback one.
  const std::string host = s.acceptRemoteAPIRequest ? "0.0.0.0" : "127.0.0.1";
  if (base::Error err = s.runner.Bind(host, s.port)) {
    s.log.Warn().Err(err).Msg("Web server failed to handle incoming requests.");
    return labelederror::NewFromError(err);
  }

  base::CancelableContext serverCtx = base::WithCancel(ctx.Context());
  {
    base::MutexLock lk(s.mu);
    s.signalShutdown = serverCtx.cancel;
  }
  s.log.Info().Int("port", *s.runner.WaitBound()).Msg("Running webserver.");

  base::Mutex listenMu;
  base::Error listenErr;  // under listenMu
  s.runner.Serve([&](base::Error err) {
    s.log.Warn().Err(err).Msg("Web server failed to handle incoming requests.");
    {
      base::MutexLock lk(listenMu);
      listenErr = err;
    }
    serverCtx.cancel(base::NewError("Web server failed to handle incoming requests."));
  });

  serverCtx.ctx.WaitDone();
  const auto shuttingDown = [&s] { s.requests.cancel(base::NewError("the web server is shutting down")); };
  const internal::HTTPRunner::Stopped stopped =
      s.runner.Stop(kShutdownGrace, kShutdownLimit, shuttingDown, ctx.Context().GetClock());
  shuttingDown();
  if (stopped == internal::HTTPRunner::Stopped::kAbandoned) s.requestsOutlivedShutdown = true;
  {
    base::MutexLock lk(listenMu);
    if (listenErr) return labelederror::NewFromError(listenErr);
  }
  switch (stopped) {
    case internal::HTTPRunner::Stopped::kGracefully:
      s.log.Info().Msg("Web server has been shutdown.");
      break;
    case internal::HTTPRunner::Stopped::kCancelled:
      s.log.Warn()
          .Err(base::NewError("requests in flight outlasted the shutdown grace and were cancelled"))
          .Msg("Web server could not gracefully shut down.");
      break;
    case internal::HTTPRunner::Stopped::kAbandoned:
      s.log.Warn()
          .Err(base::NewError("requests in flight ignored their cancellation and were still running at the shutdown limit"))
          .Msg("Web server could not gracefully shut down.");
      break;
  }
  base::MutexLock lk(s.mu);
  return s.kelvaneFatalError;
}

// ---------------------------------------------------------------------------------------------------------

struct PprofServer::impl {
  int pprofPort;
  internal::Server srv;
  internal::HTTPRunner runner{srv, internal::Limits{.maxConnections = kPprofConnections}, "pprof-listen",
                              "pprof-worker"};
};

PprofServer::PprofServer(int pprofPort) : impl_(std::make_unique<impl>()) { impl_->pprofPort = pprofPort; }
PprofServer::~PprofServer() = default;
std::optional<int> PprofServer::WaitListening() const { return impl_->runner.WaitBound(); }

namespace {

std::string threadsProfile() {
  std::string out;
  for (const auto& [name, n] : base::Thread::Counts()) out += fmt::format("{} {}\n", n, name);
  return out;
}

std::string heapProfile() {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (f == nullptr) return "";
  malloc_info(0, f);
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

}  // namespace

void PprofServer::RunPprofServer(const opcontext::C& ctx) {
  impl& s = *impl_;
  logger::Logger log = ctx.Logger();
  const std::string prefix(kPprofPrefix);
  struct profile {
    const char* name;
    const char* contentType;
    std::function<std::string()> body;
  };
  const std::vector<profile> profiles = {
      {"threads", "text/plain; charset=utf-8", threadsProfile},
      {"heap", "text/xml; charset=utf-8", heapProfile},
  };
  // The GET routes, by path.
  std::map<std::string, httplib::Server::Handler> routes;
  routes[prefix] = [profiles, prefix](const httplib::Request&, httplib::Response& res) {
    std::string page = "<html><head><title>" + prefix + "</title></head><body>profiles:<br>\n";
    for (const profile& p : profiles) page += fmt::format("<a href=\"{}\">{}</a><br>\n", p.name, p.name);
    res.set_content(page + "</body></html>\n", "text/html; charset=utf-8");
  };
  for (const profile& p : profiles) {
    routes[prefix + p.name] = [p](const httplib::Request&, httplib::Response& res) {
      res.set_content(p.body(), p.contentType);
    };
  }
  routes[prefix + "cmdline"] = [](const httplib::Request&, httplib::Response& res) {
    jsonReply(res, 403, ojson{{"error", "Command line information is forbidden due to potential password exposure."}});
  };
  // The profiling routes take no body. Every request is answered here, once its head has been read and before
  // httplib would read a body itself (inflating one it is told is compressed, whatever its size): one that
  // announces a body is refused from its head, and the routes run only for requests that carry none.
  s.srv.set_pre_routing_handler([routes = std::move(routes)](const httplib::Request& head, httplib::Response& res) {
    const internal::RequestBody::Status body = internal::CheckRequestBody(head, 0, nullptr);
    if (body != internal::RequestBody::Status::kOK) {
      bodyRefusal(res, body, 0, 0);
      return httplib::Server::HandlerResponse::Handled;
    }
    const auto route = routes.find(head.path);
    try {
      if (route == routes.end()) {
        plainStatus(res, 404);
      } else if (head.method != "GET" && head.method != "HEAD") {
        plainStatus(res, 405);
      } else {
        route->second(head, res);
      }
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for leave to send a body is refused before it sends any.
  s.srv.set_expect_100_continue_handler([](const httplib::Request& head, httplib::Response& res) {
    const internal::RequestBody::Status body = internal::CheckRequestBody(head, 0, nullptr);
    if (body == internal::RequestBody::Status::kOK) return 100;
    bodyRefusal(res, body, 0, 0);
    return res.status;
  });
  // Has httplib frame the body of every answer from 400 on, which it does not do by itself for one that refuses a
  // waiting client's body.
  s.srv.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response&) { return httplib::Server::HandlerResponse::Handled; }));
  // The platform's own access log, on standard output.
  s.srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::printf("[pprof] %s %s %d\n", req.method.c_str(), req.target.c_str(), res.status);
    std::fflush(stdout);
  });
  // Were httplib ever to read a body here, it would take none.
  s.srv.set_payload_max_length(0);

  if (base::Error err = s.runner.Bind("127.0.0.1", s.pprofPort)) {
    log.Warn().Err(err).Msg("Pprof server failed to handle incoming requests.");
    return;
  }
  base::CancelableContext serverCtx = base::WithCancel(ctx.Context());
  int port = *s.runner.WaitBound();
  log.Info().Int("pprofPort", port).Msg("Running pprof server.");
  log.Info().Msg(fmt::format("Open http://localhost:{}{} in a web browser for the profiles this process offers: "
                             "thread counts by name and the allocator's heap statistics (see docs/profiling.md).",
                             port, prefix));
  s.runner.Serve([&](base::Error err) {
    log.Warn().Err(err).Msg("Pprof server failed to handle incoming requests.");
    serverCtx.cancel(err);
  });
  serverCtx.ctx.WaitDone();
  // The profiling handlers never wait on anything, so only a client's reads and writes can hold a connection:
  // those end at the grace.
  if (s.runner.Stop(kShutdownGrace, kShutdownLimit, nullptr, ctx.Context().GetClock()) ==
      internal::HTTPRunner::Stopped::kGracefully) {
    log.Info().Msg("Pprof server has been shut down.");
  } else {
    log.Warn().Err(base::NewError("requests in flight outlasted the shutdown limit")).Msg("Pprof server could not gracefully shut down.");
  }
}

}  // namespace kelvane::api
