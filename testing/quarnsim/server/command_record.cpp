/*
 * Keeps a bounded history of received commands under one mutex. Add evicts from the front and
 * appends at the back, holding bytes_ equal to the sum of the entries' sizes. The readers return
 * copies, so a caller never holds a reference into the queue.
 */
#include "testing/quarnsim/server/command_record.h"

namespace quarnsim::server {

size_t ReceivedCommand::Bytes() const {
  size_t n = db.size() + name.size() + body.size();
  for (const auto& [id, docs] : sequences) {
    n += id.size();
    for (const base::Buffer& d : docs) n += d.size();
  }
  return n;
}

void CommandRecord::Add(ReceivedCommand c) {
  base::MutexLock lock(mu_);
  if (!enabled_ || capacity_ == 0) return;
  const size_t size = c.Bytes();
  if (size > maxBytes_) return;
  // Ends at the latest with an empty queue, where bytes_ is 0 and size fits by the check above.
  // With a budget of 100 and 20 bytes coming, the oldest go until at most 80 remain.
  while (!items_.empty() && (items_.size() >= capacity_ || bytes_ + size > maxBytes_)) {
    bytes_ -= items_.front().Bytes();
    items_.pop_front();
  }
  bytes_ += size;
  items_.push_back(std::move(c));
}

std::vector<ReceivedCommand> CommandRecord::Snapshot() const {
  base::MutexLock lock(mu_);
  return {items_.begin(), items_.end()};
}

std::vector<ReceivedCommand> CommandRecord::Named(std::string_view name) const {
  base::MutexLock lock(mu_);
  std::vector<ReceivedCommand> out;
  for (const ReceivedCommand& c : items_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

void CommandRecord::Clear() {
  base::MutexLock lock(mu_);
  items_.clear();
  bytes_ = 0;
}

void CommandRecord::SetEnabled(bool on) {
  base::MutexLock lock(mu_);
  enabled_ = on;
}

}  // namespace quarnsim::server

namespace quarnsim::server {

bool CommandRecord::Active() const {
  base::MutexLock lock(mu_);
  return enabled_ && capacity_ > 0;
}

}  // namespace quarnsim::server
