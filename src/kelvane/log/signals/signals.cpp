#include "kelvane/log/signals/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "base/mutex.h"
#include "base/process_group.h"
#include "base/programming_error.h"

namespace kelvane::signals {

namespace {

struct Hub {
  base::Mutex mu;
  std::vector<std::weak_ptr<Subscription>> subs GUARDED_BY(mu);
  bool installed GUARDED_BY(mu) = false;
};

// Never destroyed: the reader thread may still run while the process exits.
Hub& TheHub() {
  static Hub* hub = new Hub();
  return *hub;
}

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1}) sigaddset(&set, s);
  return set;
}

// Waits until fd is readable or ctx ends; false once ctx has ended.
bool waitReadable(int fd, const base::Context& ctx) {
  pollfd p[2] = {{fd, POLLIN, 0}, {ctx.CancelFd(), POLLIN, 0}};
  for (;;) {
    if (ctx.IsDone()) return false;
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return !ctx.IsDone();
    if (n > 0 && (p[0].revents & POLLIN)) return true;
  }
}

void ReadLoop(int sfd, const base::Context& ctx) {
  while (waitReadable(sfd, ctx)) {
    signalfd_siginfo info{};
    ssize_t n = ::read(sfd, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    int signo = static_cast<int>(info.ssi_signo);
    std::vector<std::shared_ptr<Subscription>> live;
    {
      Hub& hub = TheHub();
      base::MutexLock lock(hub.mu);
      std::erase_if(hub.subs, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
      for (const auto& w : hub.subs) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (const auto& s : live) {
      if (s->Wants(signo)) s->Deliver(signo);
    }
  }
}

}  // namespace

Subscription::Subscription(std::vector<int> signals) : signals_(std::move(signals)) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw base::ProgrammingError("eventfd failed");
}

Subscription::~Subscription() { ::close(fd_); }

bool Subscription::Wants(int signo) const {
  return std::find(signals_.begin(), signals_.end(), signo) != signals_.end();
}

// The eventfd counter is the slot: 0 is empty, anything else holds one signal; the signal number is the
// counter's value, written only when the counter was 0.
void Subscription::Deliver(int signo) {
  base::MutexLock lock(deliverMu_);
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return;  // one pending already: drop
  uint64_t v = static_cast<uint64_t>(signo);
  (void)!::write(fd_, &v, sizeof v);  // cannot fail: the counter is 0, far from overflowing
}

std::optional<int> Subscription::TryReceive() {
  uint64_t v = 0;
  if (::read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<int> Subscription::Receive(const base::Context& ctx) {
  for (;;) {
    if (auto s = TryReceive()) return s;
    if (!waitReadable(fd_, ctx)) return std::nullopt;
  }
}

void Install() {
  Hub& hub = TheHub();
  base::MutexLock lock(hub.mu);
  if (hub.installed) return;
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = HandledSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) throw base::ProgrammingError("signalfd failed");
  hub.installed = true;
  base::ProcessGroup& group = base::ProcessGroup::Current();
  group.Go([sfd, &group]() -> base::Error {
    ReadLoop(sfd, group.Ctx());
    ::close(sfd);
    Hub& h = TheHub();
    base::MutexLock lock(h.mu);
    h.installed = false;  // a later process group installs a reader of its own
    return nullptr;
  });
}

std::shared_ptr<Subscription> Notify(std::initializer_list<int> signals) {
  auto sub = std::make_shared<Subscription>(std::vector<int>(signals));
  Hub& hub = TheHub();
  base::MutexLock lock(hub.mu);
  hub.subs.push_back(sub);
  return sub;
}

}  // namespace kelvane::signals
