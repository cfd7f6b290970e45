/*
 * Keeps the members as borrowed pointers in start order, with the primary as an index into them,
 * all under one mutex. Elect and StepDown change the primary and the term and bump every member's
 * topology version in one locked step. They run the step-down listeners only after releasing the
 * lock, so a listener may call back into the set.
 */
#include "testing/quarnsim/server/replica_set.h"

#include <fmt/format.h>

#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

ReplicaSet::ReplicaSet(std::string setName)
    : setName_(std::move(setName)), replicaSetId_(quarn::bson::primitive::NewObjectID()) {}

int ReplicaSet::AddMember(ServerState* state, bool primary) {
  base::MutexLock lock(mu_);
  members_.push_back(state);
  int index = static_cast<int>(members_.size()) - 1;
  // The first member added with the flag keeps the role; a later one with it joins as a secondary.
  if (primary && primary_ < 0) primary_ = index;
  return index;
}

void ReplicaSet::Clear() {
  base::MutexLock lock(mu_);
  members_.clear();
  // An index left over from the old list would make IsPrimary read past the end of the emptied
  // vector. The term and the listeners are kept.
  primary_ = -1;
}

int ReplicaSet::memberCount() const {
  base::MutexLock lock(mu_);
  return static_cast<int>(members_.size());
}

std::vector<std::string> ReplicaSet::Hosts() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const ServerState* m : members_) out.push_back(m->address());
  return out;
}

int ReplicaSet::Primary() const {
  base::MutexLock lock(mu_);
  return primary_;
}

int ReplicaSet::IndexOf(const ServerState* state) const {
  base::MutexLock lock(mu_);
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i] == state) return static_cast<int>(i);
  }
  return -1;
}

bool ReplicaSet::IsPrimary(const ServerState* state) const {
  base::MutexLock lock(mu_);
  return primary_ >= 0 && members_[static_cast<size_t>(primary_)] == state;
}

int64_t ReplicaSet::term() const {
  base::MutexLock lock(mu_);
  return term_;
}

int32_t ReplicaSet::setVersion() const {
  base::MutexLock lock(mu_);
  return setVersion_;
}

quarn::bson::primitive::ObjectID ReplicaSet::ElectionId() const {
  int64_t t = term();
  quarn::bson::primitive::ObjectID id;
  id.bytes = {0x7f, 0xff, 0xff, 0xff};
  // Writes the term into bytes 4 to 11, highest byte first: term 258 leaves 1 in byte 10 and 2 in
  // byte 11.
  for (int i = 0; i < 8; ++i) id.bytes[4 + i] = static_cast<uint8_t>(uint64_t(t) >> (56 - 8 * i));
  return id;
}

void ReplicaSet::bumpLocked() {
  for (ServerState* m : members_) m->BumpTopologyVersion();
}

void ReplicaSet::OnSteppedDown(std::function<void()> listener) {
  base::MutexLock lock(mu_);
  steppedDown_.push_back(std::move(listener));
}

base::Status ReplicaSet::Elect(int index) {
  std::vector<std::function<void()>> listeners;
  {
    base::MutexLock lock(mu_);
    if (index < 0 || index >= static_cast<int>(members_.size())) {
      return base::NewError(fmt::format("no member with index {}", index));
    }
    // Re-electing the current primary, or electing when there is none, notifies nobody, yet still
    // starts a new term and bumps the versions.
    if (primary_ >= 0 && primary_ != index) listeners = steppedDown_;
    primary_ = index;
    ++term_;
    bumpLocked();
  }
  for (const auto& l : listeners) l();
  return nullptr;
}

base::Status ReplicaSet::StepDown() {
  std::vector<std::function<void()>> listeners;
  {
    base::MutexLock lock(mu_);
    // With a single member the modulo below would pick the same one again.
    if (primary_ < 0 || members_.size() < 2) {
      return base::NewError("not primary so can't step down");
    }
    // Wraps at the end: with three members, primary 2 hands over to 0.
    primary_ = (primary_ + 1) % static_cast<int>(members_.size());
    ++term_;
    bumpLocked();
    listeners = steppedDown_;
  }
  for (const auto& l : listeners) l();
  return nullptr;
}

}  // namespace quarnsim::server
