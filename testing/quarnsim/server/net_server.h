#pragma once
// The listening socket and one thread per client connection. Each connection reads whole messages (the
// declared length is checked against the maximum message size before anything is allocated), hands them to
// the dispatcher and writes the replies. A framing fault closes that connection only. Connections beyond the
// configured maximum are closed as soon as they are accepted, and a connection idle past the configured
// time-out is closed, so that clients cannot make the server hold threads without bound. Stop cancels the
// server's context, which wakes every blocked accept, read and write, and joins every thread.
//
// Thread-safe: Start and Stop from one controlling thread; the counters from any thread.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "base/net/tls/tls.h"
#include "base/result.h"
#include "base/thread.h"
#include "testing/quarnsim/server/dispatcher.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

class NetServer {
 public:
  NetServer(ServerState& state, Dispatcher& dispatcher);
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Binds host:port (port 0: a free port) and starts accepting.
  base::Status Start(const std::string& host, uint16_t port);
  uint16_t port() const { return port_; }
  void Stop();

  // Connections open right now; connections closed because of a malformed message; connections closed at
  // once because the server already had its maximum open.
  int64_t OpenConnections() const { return open_.load(); }
  int64_t RejectedConnections() const { return rejected_.load(); }
  int64_t RefusedConnections() const { return refused_.load(); }

 private:
  struct Worker {
    base::Thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void serve(base::net::Stream& conn, ConnectionState& connState);
  // Runs a connection: the TLS handshake when the server speaks TLS, then its messages.
  void run(std::unique_ptr<base::net::Conn> conn);
  void reap(bool all);

  ServerState& state_;
  Dispatcher& dispatcher_;
  base::CancelableContext life_;  // cancelled by Stop
  std::unique_ptr<base::net::Listener> listener_;
  std::shared_ptr<const base::net::TLSServerContext> tls_;  // null: plain TCP
  uint16_t port_ = 0;
  base::Thread acceptThread_;
  base::Mutex workersMu_;
  std::list<std::unique_ptr<Worker>> workers_ GUARDED_BY(workersMu_);
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> rejected_{0};
  std::atomic<int64_t> refused_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace quarnsim::server
