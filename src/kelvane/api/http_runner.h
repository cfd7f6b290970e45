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

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/net/net.h"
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
};

// A request body read by a pre-routing handler itself, on the connection thread that serves the request.
struct RequestBody {
  enum class Status {
    kOK,
    // Content-Length (or the chunks received) over the limit: nothing more is read; the connection closes
    // after the answer.
    kTooLarge,
    // A Content-Length or chunk framing that cannot be read; the connection closes after the answer.
    kMalformed,
    // The body did not arrive within the request's deadline, or the client went away: nothing can be answered.
    kLost,
  };
  Status status = Status::kOK;
  std::string bytes;
};
// Reads the body of req (Content-Length, chunked, or none: a request without either has an empty body),
// refusing one over limit before reading it. Only inside a handler run by an HTTPRunner's connection.
RequestBody ReadRequestBody(const httplib::Request& req, size_t limit);
// Closes the calling handler's connection once its answer is written (what is left of the request cannot be
// read as the next one).
void CloseConnectionAfterRequest();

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
