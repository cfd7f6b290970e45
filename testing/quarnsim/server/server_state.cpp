#include "testing/quarnsim/server/server_state.h"


namespace quarnsim::server {

ServerState::ServerState(ServerOptions options, LogicalClock::WallSeconds wall)
    : options_(std::move(options)),
      clock_(wall ? std::move(wall) : LogicalClock::WallSeconds(LogicalClock::SystemSeconds)),
      record_(options_.recordCapacity, options_.recordMaxBytes),
      processId_(quarn::bson::primitive::NewObjectID()),
      sleeper_([this](std::chrono::milliseconds d) { WaitUnlessStopping(d); }) {}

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
