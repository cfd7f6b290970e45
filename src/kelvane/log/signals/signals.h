#pragma once
// Process signals as messages. Install blocks the stop signals (SIGINT, SIGTERM, SIGQUIT) and user signal 1
// in the whole process and ignores SIGPIPE; one background thread reads the blocked signals and hands each
// to every subscription that asked for it. A subscription holds one pending signal; signals that arrive
// while one is pending are dropped. Thread-safe.
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace kelvane::signals {

class Subscription {
 public:
  explicit Subscription(std::vector<int> signals);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Readable while a signal is pending (for poll()).
  int Fd() const { return fd_; }
  // The pending signal, if any; clears it.
  std::optional<int> TryReceive();
  // Waits for a signal and returns it; nothing once ctx ends.
  std::optional<int> Receive(const base::Context& ctx);

  bool Wants(int signo) const;
  // Makes the signal pending unless one already is. Called by the reader thread (and by tests).
  void Deliver(int signo);

 private:
  std::vector<int> signals_;
  int fd_ = -1;
  // One deliverer at a time, so a pending signal is never replaced; it guards the pending state kept in the
  // kernel object fd_ rather than a member.
  base::Mutex deliverMu_;
};

// Call first in main, before any thread starts: threads inherit the blocked set. The reader thread runs in
// the process group (base/process_group.h) until that group ends. Safe to call twice.
void Install();

// A subscription to the given signals (they must be among the ones Install blocks).
std::shared_ptr<Subscription> Notify(std::initializer_list<int> signals);

}  // namespace kelvane::signals
