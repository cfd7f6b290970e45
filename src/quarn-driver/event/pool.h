#pragma once
// Pool monitoring: the events a connection pool hands to its monitor, one fresh record per step, on the task
// that performs the step. The monitor may be called from several tasks at once and, for some steps, while the
// pool holds its idle lock: it must be thread-safe and must never call back into the pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace quarn::event {

// Event type words.
inline constexpr const char* PoolCreated = "ConnectionPoolCreated";
inline constexpr const char* PoolReady = "ConnectionPoolReady";
inline constexpr const char* PoolCleared = "ConnectionPoolCleared";
inline constexpr const char* PoolClosedEvent = "ConnectionPoolClosed";
inline constexpr const char* ConnectionCreated = "ConnectionCreated";
inline constexpr const char* ConnectionReady = "ConnectionReady";
inline constexpr const char* ConnectionClosed = "ConnectionClosed";
inline constexpr const char* ConnectionCheckOutStarted = "ConnectionCheckOutStarted";
inline constexpr const char* ConnectionCheckOutFailed = "ConnectionCheckOutFailed";
inline constexpr const char* ConnectionCheckedOut = "ConnectionCheckedOut";
inline constexpr const char* ConnectionCheckedIn = "ConnectionCheckedIn";

struct MonitorPoolOptions {
  uint64_t MaxPoolSize = 0;
  uint64_t MinPoolSize = 0;
  uint64_t WaitQueueTimeoutMS = 0;  // never set by the pool

  // The serialised keys users see; the wait-queue field goes out under "maxIdleTimeMS".
  std::string MarshalJSON() const {
    return "{\"maxPoolSize\":" + std::to_string(MaxPoolSize) + ",\"minPoolSize\":" + std::to_string(MinPoolSize) +
           ",\"maxIdleTimeMS\":" + std::to_string(WaitQueueTimeoutMS) + "}";
  }
};

struct PoolEvent {
  std::string Type;
  std::string Address;
  uint64_t ConnectionID = 0;
  std::shared_ptr<const MonitorPoolOptions> PoolOptions;
  std::chrono::nanoseconds Duration{0};
  std::string Reason;
  std::optional<bson::primitive::ObjectID> ServiceID;
  bool Interruption = false;
  base::Error Error;
};

struct PoolMonitor {
  std::function<void(const PoolEvent&)> Event;
};

}  // namespace quarn::event
