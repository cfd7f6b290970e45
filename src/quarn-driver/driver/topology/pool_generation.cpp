/*
 * Keeps a connection count and a generation number for each service id, so that a connection made
 * before a clear can be told from one made after it. A connection gets its generation when it is
 * counted in, and that number is later compared with the entry's current one. The entries share
 * one mutex, while the connected state and the number of generations started are atomics that need
 * no lock.
 */
#include "quarn-driver/driver/topology/pool_generation.h"

namespace quarn::driver::topology {

namespace {
bson::primitive::ObjectID getServiceID(const std::optional<bson::primitive::ObjectID>& serviceID) {
  return serviceID ? *serviceID : bson::primitive::NilObjectID;
}
}  // namespace

poolGenerationMap::poolGenerationMap() {
  base::MutexLock l(mu_);
  generationMap_[bson::primitive::NilObjectID] = generationStats{};
}

uint64_t poolGenerationMap::addConnection(const std::optional<bson::primitive::ObjectID>& serviceID) {
  base::MutexLock l(mu_);
  // An existing entry is left as it is, so a generation raised by clear survives further
  // connections.
  auto [it, inserted] = generationMap_.try_emplace(getServiceID(serviceID), generationStats{0, 0});
  ++it->second.numConns;
  return it->second.generation;
}

void poolGenerationMap::removeConnection(const std::optional<bson::primitive::ObjectID>& serviceID) {
  base::MutexLock l(mu_);
  auto it = generationMap_.find(getServiceID(serviceID));
  if (it == generationMap_.end() || it->second.numConns == 0) return;
  if (--it->second.numConns == 0) generationMap_.erase(it);
}

void poolGenerationMap::clear(const std::optional<bson::primitive::ObjectID>& serviceID) {
  base::MutexLock l(mu_);
  auto it = generationMap_.find(getServiceID(serviceID));
  if (it == generationMap_.end()) return;
  ++it->second.generation;
  generationsStarted_.fetch_add(1);
}

std::pair<uint64_t, bool> poolGenerationMap::getGeneration(
    const std::optional<bson::primitive::ObjectID>& serviceID) const {
  base::MutexLock l(mu_);
  auto it = generationMap_.find(getServiceID(serviceID));
  if (it == generationMap_.end()) return {0, false};
  return {it->second.generation, true};
}

bool poolGenerationMap::stale(const std::optional<bson::primitive::ObjectID>& serviceID,
                              uint64_t knownGeneration) const {
  if (state_.load() == generationDisconnected) return true;
  if (generationsStarted_.load() == 0) return false;
  auto [generation, found] = getGeneration(serviceID);
  // getGeneration takes the lock itself. Known generation 0 against current 1 is stale; an id
  // without an entry is not.
  return found && knownGeneration < generation;
}

}  // namespace quarn::driver::topology
