#pragma once
// CEAMemoryLimiter: bounds the bytes of the change events on their way from the readers to the appliers. The
// reader takes an event's size before it queues the event; the processor gives it back once the event is
// applied. One limiter serves every pipeline of the process. Thread-safe.
#include <atomic>
#include <cstdint>

#include "base/semaphore.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::replay::pipeline {

class CEAMemoryLimiter {
 public:
  // maxWeight: the byte limit.
  explicit CEAMemoryLimiter(int64_t maxWeight) : sem_(maxWeight), maxWeight_(maxWeight) {}
  // The limit of the ceaMaxMemoryGB setting.
  static int64_t LimitForGB(int64_t gb) { return gb << 30; }
  CEAMemoryLimiter(const CEAMemoryLimiter&) = delete;
  CEAMemoryLimiter& operator=(const CEAMemoryLimiter&) = delete;

  // Takes n bytes, waiting in arrival order while they are not free; when ctx ends first nothing is taken and
  // its error comes back. A request above the limit can never be granted and waits for ctx's end.
  labelederror::LabeledError IncrementCounter(const opcontext::C& ctx, int64_t n);
  void DecrementCounter(int64_t n);

  int64_t BytesInUse() const { return currWeight_.load(std::memory_order_relaxed); }
  int64_t ByteLimit() const { return maxWeight_; }
  // Callers waiting in IncrementCounter now.
  int Waiting() const { return sem_.Waiting(); }

 private:
  base::WeightedSemaphore sem_;
  std::atomic<int64_t> currWeight_{0};
  const int64_t maxWeight_;
};

}  // namespace kelvane::replay::pipeline
