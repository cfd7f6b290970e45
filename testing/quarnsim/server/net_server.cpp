#include "testing/quarnsim/server/net_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "testing/quarnsim/server/protocol.h"

namespace quarnsim::server {

namespace {

enum class IO { kOk, kClosed, kStopped };

// Waits until fd is ready for `events` or the stop eventfd fires.
IO waitFor(int fd, int stopFd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IO::kClosed;
    if (fds[1].revents != 0) return IO::kStopped;
    if (fds[0].revents != 0) return IO::kOk;
  }
}

IO readExact(int fd, int stopFd, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, dst + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return IO::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IO::kClosed;
    IO w = waitFor(fd, stopFd, POLLIN);
    if (w != IO::kOk) return w;
  }
  return IO::kOk;
}

IO writeAll(int fd, int stopFd, const uint8_t* src, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    ssize_t r = ::send(fd, src + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      IO w = waitFor(fd, stopFd, POLLOUT);
      if (w != IO::kOk) return w;
      continue;
    }
    return IO::kClosed;
  }
  return IO::kOk;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

}  // namespace

NetServer::NetServer(ServerState& state, Dispatcher& dispatcher) : state_(state), dispatcher_(dispatcher) {}

NetServer::~NetServer() { Stop(); }

base::Status NetServer::Start(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return base::NewError(fmt::format("invalid listen address {}", host));
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return base::NewError(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0) {
    std::string msg = fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(errno));
    ::close(listenFd_);
    listenFd_ = -1;
    return base::NewError(msg);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  setNonBlocking(listenFd_);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return base::NewError(fmt::format("eventfd: {}", std::strerror(errno)));
  state_.setAddress(fmt::format("{}:{}", host, port_));
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return nullptr;
}

void NetServer::Stop() {
  if (stopped_.exchange(true)) return;
  state_.BeginStop();
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  reap(true);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  listenFd_ = stopFd_ = -1;
}

void NetServer::reap(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard lock(workersMu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w->thread.join();
}

void NetServer::acceptLoop() {
  while (true) {
    IO w = waitFor(listenFd_, stopFd_, POLLIN);
    if (w == IO::kStopped) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors (or a similar lasting fault): back off instead of spinning on a ready socket.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        state_.WaitUnlessStopping(std::chrono::milliseconds(10));
      }
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap(false);
    auto worker = std::make_unique<Worker>();
    Worker* wp = worker.get();
    std::lock_guard lock(workersMu_);
    workers_.push_back(std::move(worker));
    open_.fetch_add(1);
    wp->thread = std::thread([this, fd, wp] {
      serve(fd);
      ::close(fd);
      open_.fetch_sub(1);
      wp->done.store(true);
    });
  }
}

void NetServer::serve(int fd) {
  ConnectionState conn(state_.NextConnectionId());
  const int32_t maxSize = state_.options().maxMessageSizeBytes;
  while (true) {
    uint8_t header[wm::kHeaderSize];
    if (readExact(fd, stopFd_, header, sizeof header) != IO::kOk) return;
    auto h = wm::ReadHeader(base::ByteView(header, sizeof header));
    // The peer's length is checked before it sizes any buffer.
    if (h.value.length < static_cast<int32_t>(wm::kHeaderSize) || h.value.length > maxSize) {
      rejected_.fetch_add(1);
      return;
    }
    base::Buffer message(static_cast<size_t>(h.value.length));
    std::memcpy(message.data(), header, sizeof header);
    if (readExact(fd, stopFd_, message.data() + sizeof header, message.size() - sizeof header) != IO::kOk) return;
    auto decoded = DecodeRequest(std::move(message), maxSize);
    if (!decoded.ok()) {
      rejected_.fetch_add(1);
      return;
    }
    Outcome out = dispatcher_.Execute(conn, **decoded);
    if (out.closeConnection) return;
    if (out.noReply) continue;
    auto encoded = EncodeReply(**decoded, out.reply);
    if (!encoded.ok()) return;
    if (writeAll(fd, stopFd_, encoded->data(), encoded->size()) != IO::kOk) return;
  }
}

}  // namespace quarnsim::server
