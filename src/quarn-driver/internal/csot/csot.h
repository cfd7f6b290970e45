#pragma once
// Client-side operation time-outs: the marker that makes a context a time-out context (which changes how the
// executor retries, how it computes maxTimeMS and how it reports server time-outs), and a round-trip monitor
// that answers zero for deployments without a monitored server. Thread-safe.
#include <chrono>
#include <string>

#include "base/context.h"
#include "quarn-driver/driver/rtt_monitor.h"

namespace quarn::internal::csot {

struct MadeTimeoutContext {
  base::Context ctx;
  // Does nothing when no child context was made.
  base::CancelFunc cancel;
};

// A context carrying the marker. A zero timeout, or a context that already has a deadline, keeps the
// context's deadline (or none); otherwise the child expires after `timeout`.
MadeTimeoutContext MakeTimeoutContext(const base::Context& ctx, std::chrono::nanoseconds timeout);
bool IsTimeoutContext(const base::Context& ctx);

class ZeroRTTMonitor final : public driver::RTTMonitor {
 public:
  std::chrono::nanoseconds EWMA() const override { return {}; }
  std::chrono::nanoseconds Min() const override { return {}; }
  std::chrono::nanoseconds P90() const override { return {}; }
  std::string Stats() const override { return {}; }
};

}  // namespace quarn::internal::csot
