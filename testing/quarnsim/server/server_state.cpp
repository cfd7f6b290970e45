/*
 * Implements a server's waits, its role check and its address. Both waits share stopMu_ and
 * stopCv_, so a topology change and the start of a stop wake all waiters alike, and each waiter
 * loops to recheck its own condition until its deadline.
 */
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

ServerState::ServerState(ServerOptions options, LogicalClock::WallSeconds wall)
    : ServerState(std::move(options),
                  std::make_shared<LogicalClock>(wall ? std::move(wall)
                                                      : LogicalClock::WallSeconds(LogicalClock::SystemSeconds))) {}

// record_ reads options_, not the moved-from parameter, which works because options_ is declared
// first. The default sleeper captures this and ends early when the server stops.
ServerState::ServerState(ServerOptions options, std::shared_ptr<LogicalClock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      record_(options_.recordCapacity, options_.recordMaxBytes),
      processId_(quarn::bson::primitive::NewObjectID()),
      sleeper_([this](std::chrono::milliseconds d) { WaitUnlessStopping(d); }) {}

// Membership in a set outranks the configured mode, so the answer follows elections.
bool ServerState::IsWritablePrimary() const {
  if (replicaSet_ != nullptr) return replicaSet_->IsPrimary(this);
  return options_.mode != Mode::kReplicaSetSecondary;
}

void ServerState::BumpTopologyVersion() {
  {
    // The counter is atomic, yet it changes under stopMu_: otherwise a waiter could test the old
    // value, miss the notification and sleep on until its deadline.
    base::MutexLock lock(stopMu_);
    topologyCounter_.fetch_add(1);
  }
  stopCv_.NotifyAll();
}

// A result equal to known means the time ran out or the server is stopping.
int64_t ServerState::WaitForTopologyChange(int64_t known, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  base::MutexLock lock(stopMu_);
  while (!stopping_ && topologyCounter_.load() == known) {
    if (!stopCv_.WaitUntil(stopMu_, deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
  return topologyCounter_.load();
}

bool ServerState::WaitUnlessStopping(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  base::MutexLock lock(stopMu_);
  while (!stopping_) {
    // A false return counts as a time-out only once the clock confirms it.
    if (!stopCv_.WaitUntil(stopMu_, deadline) && std::chrono::steady_clock::now() >= deadline) return true;
  }
  return false;
}

void ServerState::BeginStop() {
  {
    base::MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.NotifyAll();
}

bool ServerState::stopping() const {
  base::MutexLock lock(stopMu_);
  return stopping_;
}

std::string ServerState::address() const {
  base::MutexLock lock(addressMu_);
  return address_;
}

void ServerState::setAddress(std::string a) {
  base::MutexLock lock(addressMu_);
  address_ = std::move(a);
}

}  // namespace quarnsim::server
