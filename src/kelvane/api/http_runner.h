#pragma once
// What both HTTP servers of this package share: a cpp-httplib server whose connections are served by a fixed
// set of named threads (the accept loop waits while all are busy, so a flood of connections queues in the
// kernel rather than in memory), bound to one address, listening on a thread of its own, and stopped
// gracefully (requests in flight finish). Internal to kelvane/api. Start/Stop from one thread.
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/thread.h"

namespace kelvane::api::internal {

class HTTPRunner {
 public:
  // workers: how many connections are served at once; threadName names the listener, workerName the workers.
  HTTPRunner(httplib::Server& srv, int workers, std::string threadName, std::string workerName);
  ~HTTPRunner();

  // Binds host:port (port 0: a free port). The error reads "listen tcp <host>:<port>: bind failed".
  base::Error Bind(const std::string& host, int port);
  // Starts the accept loop; onFailure runs on the listening thread when the loop ends other than by Stop.
  void Serve(std::function<void(base::Error)> onFailure);
  // Closes the listener and waits up to limit for requests in flight; false when they had not finished (the
  // wait then goes on until they do, since their threads cannot be abandoned).
  bool Stop(std::chrono::nanoseconds limit);

  std::optional<int> WaitBound() const;

 private:
  httplib::Server& srv_;
  std::string threadName_;
  base::Thread listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool boundDone_ = false;
  std::optional<int> port_;
  bool serving_ = false;
  bool finished_ = false;
  bool stopping_ = false;
};

}  // namespace kelvane::api::internal
