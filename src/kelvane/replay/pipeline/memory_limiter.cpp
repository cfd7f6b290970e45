/*
 * A weighted semaphore enforces the byte limit, while a separate relaxed counter only reports
 * usage.
 */
#include "kelvane/replay/pipeline/memory_limiter.h"

namespace kelvane::replay::pipeline {

labelederror::LabeledError CEAMemoryLimiter::IncrementCounter(const opcontext::C& ctx, int64_t n) {
  if (!sem_.TryAcquire(n)) {
    if (base::Status s = sem_.Acquire(ctx.Context(), n); !s.ok()) return labelederror::NewFromError(s.error());
  }
  // Counted only once granted, so a wait that fails leaves the count unchanged.
  currWeight_.fetch_add(n, std::memory_order_relaxed);
  return nullptr;
}

void CEAMemoryLimiter::DecrementCounter(int64_t n) {
  sem_.Release(n);
  currWeight_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace kelvane::replay::pipeline
