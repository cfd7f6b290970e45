#include "base/wait_any.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

namespace {

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  int which = -2;  // not decided yet
  void decide(int i) {
    std::lock_guard<std::mutex> lk(mu);
    if (which == -2) which = i;
    cv.notify_all();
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
    regs.push_back(c.OnCancel([out, i] { out->decide(i); }));
    ++i;
  }
  std::unique_ptr<Timer> timer;
  if (deadline) timer = clock->AfterFunc(*deadline, [out] { out->decide(kWaitTimedOut); });
  int which;
  {
    std::unique_lock<std::mutex> lk(out->mu);
    out->cv.wait(lk, [&] { return out->which != -2; });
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
