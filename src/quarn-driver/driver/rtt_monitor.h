#pragma once
// The round-trip-time statistics of one server, as the executor reads them. Implementations say whether
// they are thread-safe.
#include <chrono>
#include <string>

namespace quarn::driver {

class RTTMonitor {
 public:
  virtual ~RTTMonitor() = default;
  virtual std::chrono::nanoseconds EWMA() const = 0;
  virtual std::chrono::nanoseconds Min() const = 0;
  virtual std::chrono::nanoseconds P90() const = 0;
  virtual std::string Stats() const = 0;
};

}  // namespace quarn::driver
