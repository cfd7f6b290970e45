#pragma once
// The generation map of one connection pool: one generation per back-end service id (the all-zero id outside
// load-balanced mode), raised by a clear, so that a connection made before the clear is found stale.
// Thread-safe; its lock is innermost (nothing is taken under it), so the pool may call it under its own locks.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace quarn::driver::topology {

inline constexpr int64_t generationDisconnected = 0;
inline constexpr int64_t generationConnected = 1;

struct generationStats {
  uint64_t generation = 0;
  uint64_t numConns = 0;
};

class poolGenerationMap {
 public:
  // One entry for the all-zero id (generation 0, no connections); disconnected until connect.
  poolGenerationMap();
  poolGenerationMap(const poolGenerationMap&) = delete;
  poolGenerationMap& operator=(const poolGenerationMap&) = delete;

  void connect() { state_.store(generationConnected); }
  void disconnect() { state_.store(generationDisconnected); }
  // Counts one connection in and tells it its generation.
  uint64_t addConnection(const std::optional<bson::primitive::ObjectID>& serviceID);
  // Counts one connection out; the entry goes with its last connection, so its generation starts again at 0.
  void removeConnection(const std::optional<bson::primitive::ObjectID>& serviceID);
  // Starts a new generation for a service id that has connections; nothing for one without.
  void clear(const std::optional<bson::primitive::ObjectID>& serviceID);
  // Always true once disconnected; otherwise whether the known generation is older than the current one.
  bool stale(const std::optional<bson::primitive::ObjectID>& serviceID, uint64_t knownGeneration) const;
  // False only when stale would be false for every connection: connected, and no clear has started a generation.
  bool maybeStale() const { return state_.load() == generationDisconnected || generationsStarted_.load() != 0; }
  // The current generation and whether the service id has an entry.
  std::pair<uint64_t, bool> getGeneration(const std::optional<bson::primitive::ObjectID>& serviceID) const;

 private:
  std::atomic<int64_t> state_{generationDisconnected};
  // Raised by every clear that started a generation: while it is 0 every generation is 0 and nothing is stale,
  // which spares check-outs and check-ins the map's lock until the first clear.
  std::atomic<uint64_t> generationsStarted_{0};
  mutable base::Mutex mu_;
  std::map<bson::primitive::ObjectID, generationStats> generationMap_ GUARDED_BY(mu_);
};

}  // namespace quarn::driver::topology
