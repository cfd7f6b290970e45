#include "testing/quarnsim/server/server_state.h"


namespace quarnsim::server {

ServerState::ServerState(ServerOptions options, LogicalClock::WallSeconds wall)
    : ServerState(std::move(options),
                  std::make_shared<LogicalClock>(wall ? std::move(wall)
                                                      : LogicalClock::WallSeconds(LogicalClock::SystemSeconds))) {}

ServerState::ServerState(ServerOptions options, std::shared_ptr<LogicalClock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      record_(options_.recordCapacity, options_.recordMaxBytes),
      processId_(quarn::bson::primitive::NewObjectID()),
      sleeper_([this](std::chrono::milliseconds d) { WaitUnlessStopping(d); }) {}

bool ServerState::IsWritablePrimary() const {
  if (replicaSet_ != nullptr) return replicaSet_->IsPrimary(this);
  return options_.mode != Mode::kReplicaSetSecondary;
}

void ServerState::BumpTopologyVersion() {
  {
    std::lock_guard lock(stopMu_);
    topologyCounter_.fetch_add(1);
  }
  stopCv_.notify_all();
}

int64_t ServerState::WaitForTopologyChange(int64_t known, std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  stopCv_.wait_for(lock, d, [&] { return stopping_ || topologyCounter_.load() != known; });
  return topologyCounter_.load();
}

bool ServerState::WaitUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void ServerState::BeginStop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

bool ServerState::stopping() const {
  std::lock_guard lock(stopMu_);
  return stopping_;
}

std::string ServerState::address() const {
  std::lock_guard lock(addressMu_);
  return address_;
}

void ServerState::setAddress(std::string a) {
  std::lock_guard lock(addressMu_);
  address_ = std::move(a);
}

}  // namespace quarnsim::server
