#include "kelvane/api/http_runner.h"

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kelvane::api::internal {

namespace {

// httplib's task queue on base::Thread workers, with a bounded backlog: enqueue waits while it is full.
class apiWorkerPool final : public httplib::TaskQueue {
 public:
  apiWorkerPool(int workers, const std::string& name) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back(name, [this] { work(); });
  }
  ~apiWorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return jobs_.size() < kMaxBacklog || shutdown_; });
    jobs_.push_back(std::move(fn));
    notEmpty_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      shutdown_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (base::Thread& t : threads_) t.Join();
  }

 private:
  static constexpr size_t kMaxBacklog = 16;

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        notFull_.notify_one();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<base::Thread> threads_;
};

}  // namespace

HTTPRunner::HTTPRunner(httplib::Server& srv, int workers, std::string threadName, std::string workerName)
    : srv_(srv), threadName_(std::move(threadName)) {
  srv_.new_task_queue = [workers, workerName] { return new apiWorkerPool(workers, workerName); };
  // The library's default shares the port with any later server of the same user (SO_REUSEPORT): a second
  // process started on the same port would then take a share of the operator's requests. Reusing the address
  // of a closed connection is all a restart needs.
  srv_.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

HTTPRunner::~HTTPRunner() {
  Stop(std::chrono::seconds(20));
}

base::Error HTTPRunner::Bind(const std::string& host, int port) {
  int bound = -1;
  if (port == 0) {
    bound = srv_.bind_to_any_port(host);
  } else if (srv_.bind_to_port(host, port)) {
    bound = port;
  }
  std::lock_guard lk(mu_);
  boundDone_ = true;
  cv_.notify_all();
  if (bound < 0) return base::NewError(fmt::format("listen tcp {}:{}: bind failed", host, port));
  port_ = bound;
  return nullptr;
}

void HTTPRunner::Serve(std::function<void(base::Error)> onFailure) {
  {
    std::lock_guard lk(mu_);
    serving_ = true;
  }
  listener_ = base::Thread(threadName_, [this, onFailure = std::move(onFailure)] {
    bool ok = srv_.listen_after_bind();
    bool stopping;
    {
      std::lock_guard lk(mu_);
      finished_ = true;
      stopping = stopping_;
      cv_.notify_all();
    }
    if (!ok && !stopping) onFailure(base::NewError("accept failed on the listening socket"));
  });
}

bool HTTPRunner::Stop(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lk(mu_);
    if (!serving_) return true;
    stopping_ = true;
  }
  // stop() does nothing before the accept loop runs; wait for it (or for the loop to have ended already).
  while (!srv_.is_running()) {
    std::lock_guard lk(mu_);
    if (finished_) break;
    std::this_thread::yield();
  }
  srv_.stop();
  bool inTime;
  {
    std::unique_lock lk(mu_);
    inTime = cv_.wait_for(lk, limit, [&] { return finished_; });
  }
  listener_.Join();
  std::lock_guard lk(mu_);
  serving_ = false;
  return inTime;
}

std::optional<int> HTTPRunner::WaitBound() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return boundDone_; });
  return port_;
}

}  // namespace kelvane::api::internal
