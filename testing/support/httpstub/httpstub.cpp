/*
 * Serves GET, PUT and POST requests from an httplib server on its own thread, recording them and
 * answering with what the handler returns. The server's threads and the test's thread meet in
 * impl, where one mutex guards the recorded requests and the release flag and one condition
 * variable announces changes to either. The constructor returns once the accept loop runs; the
 * destructor lets held replies go before it stops the server and joins the thread.
 */
#include "testing/support/httpstub/httpstub.h"

#include <httplib.h>
#include <strings.h>

#include <thread>

#include "base/thread.h"

namespace testsupport {

std::string HTTPExchange::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

struct HTTPStub::impl {
  Handler handler;
  httplib::Server server;
  int port = 0;
  base::Thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<HTTPExchange> requests;
  bool released = false;

  void serve(const httplib::Request& req, httplib::Response& res) {
    HTTPExchange ex;
    ex.method = req.method;
    ex.path = req.path;
    // Assignment overwrites, so a repeated name keeps a single value here and in the headers.
    for (const auto& [k, v] : req.params) ex.query[k] = v;
    for (const auto& [k, v] : req.headers) ex.headers[k] = v;
    ex.body = req.body;
    // Runs outside the lock, so handler calls for parallel requests can overlap, and a request is
    // recorded only after its handler has returned.
    HTTPReply reply = handler(ex);
    {
      std::unique_lock lk(mu);
      requests.push_back(ex);
      cv.notify_all();
      if (reply.hang) {
        // The wait gives up the mutex, so other requests are still recorded meanwhile. Nothing
        // resets released: after Release() a later hanging reply goes out at once as 503.
        cv.wait(lk, [&] { return released; });
        reply = HTTPReply{503, "", "text/plain", false, {}};
      }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.contentType);
  }
};

HTTPStub::HTTPStub(Handler handler) : impl_(std::make_unique<impl>()) {
  impl_->handler = std::move(handler);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  for (const char* pattern : {".*"}) {
    impl_->server.Get(pattern, serve);
    impl_->server.Put(pattern, serve);
    impl_->server.Post(pattern, serve);
  }
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = base::Thread("http-stub", [this] { impl_->server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs; the listening socket already queues connections.
  while (!impl_->server.is_running()) std::this_thread::yield();
}

HTTPStub::~HTTPStub() {
  // A handler thread still waiting in serve would keep the server from finishing, and Join() would
  // then block.
  Release();
  impl_->server.stop();
  impl_->thread.Join();
}

std::string HTTPStub::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<HTTPExchange> HTTPStub::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

void HTTPStub::WaitForRequests(size_t n) const {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->requests.size() >= n; });
}

void HTTPStub::Release() {
  std::lock_guard lk(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

}  // namespace testsupport
