#pragma once
// The listening socket and one thread per client connection. Each connection reads whole messages (the
// declared length is checked against the maximum message size before anything is allocated), hands them to
// the dispatcher and writes the replies. A framing fault closes that connection only. Stop wakes every
// blocked read, closes every socket and joins every thread.
//
// Thread-safe: Start and Stop from one controlling thread; the counters from any thread.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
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

  // Connections open right now, and connections closed because of a malformed message.
  int64_t OpenConnections() const { return open_.load(); }
  int64_t RejectedConnections() const { return rejected_.load(); }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void serve(int fd);
  void reap(bool all);

  ServerState& state_;
  Dispatcher& dispatcher_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd: readable once Stop has begun
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex workersMu_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by workersMu_
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> rejected_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace quarnsim::server
