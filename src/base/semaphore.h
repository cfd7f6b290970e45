#pragma once
// WeightedSemaphore: a count of units (bytes in flight, slots) that callers take several at a time and give
// back. Waiters are served in arrival order: one waiting for many units holds back later ones that want
// fewer, so a large request is not starved by a stream of small ones. A request for more than the size can
// never be granted; it waits until its context ends. Thread-safe.
#include <cstdint>
#include <list>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

class WeightedSemaphore {
 public:
  // size: the units there are; at least 0.
  explicit WeightedSemaphore(int64_t size);
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Takes n units, waiting in line while they are not free. When ctx ends first nothing is taken and ctx's
  // error is returned. n must not be negative (a ProgrammingError).
  [[nodiscard]] Status Acquire(const Context& ctx, int64_t n);
  // Takes n units only when that needs no waiting: they are free and nobody is in line.
  bool TryAcquire(int64_t n);
  // Gives n units back and serves the waiters that can now go, in order. Giving back more than is taken is
  // a ProgrammingError.
  void Release(int64_t n);

  int64_t Size() const { return size_; }
  // Callers blocked in Acquire now.
  int Waiting() const;

 private:
  struct Waiter {
    int64_t n;
    bool granted = false;
  };
  void serveLocked() REQUIRES(mu_);

  const int64_t size_;
  mutable Mutex mu_;
  CondVar cv_;
  int64_t taken_ GUARDED_BY(mu_) = 0;
  std::list<Waiter*> waiters_ GUARDED_BY(mu_);  // in line, in arrival order
  int blocked_ GUARDED_BY(mu_) = 0;             // in line, and those that can never be granted
};

}  // namespace base
