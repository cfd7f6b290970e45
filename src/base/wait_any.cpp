/*
 * Blocks the calling thread until a context ends or a deadline passes. Cancel callbacks and the
 * timer all report to one shared outcome, whose first decision is the result.
 */
#include "base/wait_any.h"

#include <memory>
#include <vector>

#include "base/mutex.h"

namespace base {

namespace {

struct Outcome {
  Mutex mu;
  CondVar cv;
  int which GUARDED_BY(mu) = -2;  // not decided yet
  void decide(int i) {
    MutexLock lk(mu);
    // Later reports are dropped, so the index cannot change once set.
    if (which == -2) which = i;
    cv.NotifyAll();
  }
};

int firstDone(std::initializer_list<Context> ctxs) {
  int i = 0;
  for (const Context& c : ctxs) {
    if (c.IsDone()) return i;
    ++i;
  }
  return -2;
}

int waitAny(std::initializer_list<Context> ctxs, Clock* clock, std::optional<TimePoint> deadline) {
  if (int i = firstDone(ctxs); i >= 0) return i;
  if (deadline && clock->Now() >= *deadline) return kWaitTimedOut;
  auto out = std::make_shared<Outcome>();
  std::vector<CancelRegistration> regs;
  regs.reserve(ctxs.size());
  int i = 0;
  for (const Context& c : ctxs) {
    // Each callback shares ownership of the outcome, so one that is still running after the wait
    // returns touches live memory.
    regs.push_back(c.OnCancel([out, i] { out->decide(i); }));
    ++i;
  }
  std::unique_ptr<Timer> timer;
  if (deadline) {
    // Armed after the contexts are registered, which lets a finished context win over a deadline
    // passing meanwhile.
    timer = AfterFuncUnlessPassed(*clock, *deadline, [out] { out->decide(kWaitTimedOut); });
    if (!timer) out->decide(kWaitTimedOut);  // a context already done has decided first
  }
  int which;
  {
    MutexLock lk(out->mu);
    while (out->which == -2) out->cv.Wait(out->mu);
    which = out->which;
  }
  if (timer) timer->Stop();
  regs.clear();
  return which;
}

}  // namespace

int WaitAny(std::initializer_list<Context> ctxs) { return waitAny(ctxs, nullptr, std::nullopt); }

int WaitAnyUntil(std::initializer_list<Context> ctxs, Clock& clock, TimePoint deadline) {
  return waitAny(ctxs, &clock, deadline);
}

}  // namespace base
