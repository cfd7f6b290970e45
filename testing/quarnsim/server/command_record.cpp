#include "testing/quarnsim/server/command_record.h"

namespace quarnsim::server {

void CommandRecord::Add(ReceivedCommand c) {
  std::lock_guard lock(mu_);
  if (!enabled_ || capacity_ == 0) return;
  if (items_.size() == capacity_) items_.pop_front();
  items_.push_back(std::move(c));
}

std::vector<ReceivedCommand> CommandRecord::Snapshot() const {
  std::lock_guard lock(mu_);
  return {items_.begin(), items_.end()};
}

std::vector<ReceivedCommand> CommandRecord::Named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedCommand> out;
  for (const ReceivedCommand& c : items_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

void CommandRecord::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

void CommandRecord::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
}

}  // namespace quarnsim::server

namespace quarnsim::server {

bool CommandRecord::Active() const {
  std::lock_guard lock(mu_);
  return enabled_ && capacity_ > 0;
}

}  // namespace quarnsim::server
