#pragma once
// What both HTTP servers of this package share: connections accepted on a listener of our own, each served on
// a thread of its own (up to a limit; a connection beyond it is answered 503 and closed at once), and requests
// parsed, routed and answered by a cpp-httplib server over a stream that bounds each request as a whole: its
// line, headers and body must arrive within one deadline that no byte extends, and its response must be taken
// within another. So a slow client holds one thread for a bounded time and never delays anyone else's request,
// and a long request (an operation that runs for minutes) never keeps another one waiting for a worker.
// Internal to kelvane/api. Bind, Serve and Stop from one thread.
#include <httplib.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "base/semaphore.h"
#include "base/thread.h"

namespace kelvane::api::internal {

// cpp-httplib's server with its per-request processing open to the runner, which owns the connections.
class Server : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

struct Limits {
  // Connections served at once.
  int maxConnections = 64;
  // The request line and headers, and the body that httplib reads itself, must arrive within this, counted
  // from the request's first byte.
  base::Duration requestRead = std::chrono::seconds(10);
  // The whole response must be taken by the client within this.
  base::Duration responseWrite = std::chrono::seconds(10);
  // A kept-alive connection without a new request is closed after this.
  base::Duration keepAliveIdle = std::chrono::seconds(5);
  // Bytes httplib may read for one request (line, headers and the bodies it reads itself).
  size_t maxRequestBytes = 64 << 10;
  // A body refused unread is read and dropped, up to this and within the request's deadline, before the
  // connection closes: a client that writes its whole body before it reads hears the refusal instead of a reset.
  size_t drainBytes = 32 << 20;
};

// Body bytes taken from a budget shared by all connections, given back when it is destroyed.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(base::WeightedSemaphore* budget, int64_t n) : budget_(budget), n_(n) {}
  HeldBytes(HeldBytes&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  HeldBytes& operator=(HeldBytes&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::exchange(o.budget_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~HeldBytes() { release(); }
  int64_t Bytes() const { return n_; }

 private:
  void release() {
    if (budget_ != nullptr && n_ > 0) budget_->Release(n_);
    budget_ = nullptr;
    n_ = 0;
  }
  base::WeightedSemaphore* budget_ = nullptr;
  int64_t n_ = 0;
};

// A request body read by a pre-routing handler itself, on the connection thread that serves the request.
struct RequestBody {
  enum class Status {
    kOK,
    // Content-Length (or the chunks received) over the limit: nothing more is kept; the connection closes
    // after the answer.
    kTooLarge,
    // The budget the body would take from, shared by all connections, cannot hold it now: nothing of it is
    // read; the connection closes after the answer.
    kNoRoom,
    // A Content-Length or chunk framing that cannot be read; the connection closes after the answer.
    kMalformed,
    // The body did not arrive within the request's deadline, or the client went away: nothing can be answered.
    kLost,
  };
  Status status = Status::kOK;
  std::string bytes;
  // What bytes holds (or may grow to), taken from the budget, when there is one, until the body is destroyed.
  HeldBytes held;
};
// Reads the body of req (Content-Length, chunked, or none: a request without either has an empty body). One
// over limit, or one that budget (when given) cannot hold beside the bodies other connections hold, is refused
// before any of it is read; a Content-Length body takes its length from the budget, a chunked one the limit.
// Only inside a handler run by an HTTPRunner's connection.
RequestBody ReadRequestBody(const httplib::Request& req, size_t limit, base::WeightedSemaphore* budget);
// What ReadRequestBody would answer from req's head alone (kOK, kTooLarge, kNoRoom or kMalformed), reading and
// taking nothing: for a client that waits for leave to send its body.
RequestBody::Status CheckRequestBody(const httplib::Request& req, size_t limit, base::WeightedSemaphore* budget);
// The bytes ReadRequestBody would hold for req's body (its length, or the limit for chunks); 0 for one it would
// refuse from the head.
int64_t RequestBodyBytes(const httplib::Request& req, size_t limit);
// Closes the calling handler's connection once its answer is written (what is left of the request cannot be
// read as the next one).
void CloseConnectionAfterRequest();
// The same for a request whose body is refused unread: what the client still sends of it is dropped (up to the
// runner's drainBytes) before the connection closes.
void RefuseRequestBody();

class HTTPRunner {
 public:
  // threadName names the accepting thread, workerName the connections' threads.
  HTTPRunner(Server& srv, Limits limits, std::string threadName, std::string workerName);
  ~HTTPRunner();

  // Binds host:port (port 0: a free port). The error reads "listen tcp <host>:<port>: bind failed".
  base::Error Bind(const std::string& host, int port);
  // Starts accepting; onFailure runs on the accepting thread when accepting ends other than by Stop.
  void Serve(std::function<void(base::Error)> onFailure);
  // How Stop ended.
  enum class Stopped {
    kGracefully,  // every request in flight finished within the grace
    kCancelled,   // some outlasted the grace and ended once what they wait for was cancelled
    kAbandoned,   // some were still running at the limit: they are left running (destroying the runner waits)
  };
  // Stops accepting, closes idle connections and lets requests in flight finish within grace; when they have
  // not, calls overdue (which cancels what they wait for), ends every read and write of the connections, and
  // waits for the handlers until limit has passed since the call. A handler that ignores its cancellation
  // cannot hold the caller past the limit. Both durations are measured on clock.
  Stopped Stop(base::Duration grace, base::Duration limit, const std::function<void()>& overdue = nullptr,
               base::Clock& clock = base::SystemClock());

  std::optional<int> WaitBound() const;
  // Connections being served now.
  int Active() const;

 private:
  struct connection;
  void acceptLoop(const std::function<void(base::Error)>& onFailure);
  void serve(connection& c);
  void reapLocked() REQUIRES(mu_);
  bool allDoneLocked() const REQUIRES(mu_);
  // Waits until every connection is done or `until` is; true when every connection is done.
  bool waitAllDone(const base::Context& until);

  Server& srv_;
  Limits limits_;
  std::string threadName_, workerName_;
  std::unique_ptr<base::net::Listener> listener_;
  // Cancelled by Stop: no more accepting, idle connections close, no further request is read.
  base::CancelableContext stopIdle_;
  // Cancelled when Stop's grace has passed: every read and write ends.
  base::CancelableContext stopAll_;
  base::Thread acceptor_;
  mutable base::Mutex mu_;
  // Signalled when Bind has ended and when a connection is done.
  mutable base::CondVar cv_;
  bool boundDone_ GUARDED_BY(mu_) = false;
  std::optional<int> port_ GUARDED_BY(mu_);
  bool serving_ GUARDED_BY(mu_) = false;
  // A connection's `done` is guarded by mu_ as well.
  std::list<connection> conns_ GUARDED_BY(mu_);
};

}  // namespace kelvane::api::internal
