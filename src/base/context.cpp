/*
 * Cancellation lives in CancelState objects, linked from child to parent by strong pointers and
 * from parent to child by weak ones; a Context handle points to a ContextNode, which refers to
 * one. derive links a new state under its parent and arms its timer. Cancel calls, passed
 * deadlines and parents already done all lead to cancelTree, which sets done under the state's
 * mutex, wakes waiters and the descriptor, then runs callbacks and goes on to the children. No
 * state's mutex is taken while another's is held, and callbacks run with none held.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace base {

// Contexts are still cancelled while the process exits (the process group's joiner).
KL_FIXED_ERROR(ContextCanceled, "context canceled")
KL_FIXED_ERROR(DeadlineExceeded, "context deadline exceeded")

namespace detail {

namespace {

// A context's wake-up descriptor is made the first time a socket wait needs one, and every command has a context
// of its own: each thread keeps a few spare descriptors, empty, instead of making and closing one per command.
class EventFdCache {
 public:
  ~EventFdCache() {
    // Cleared before the closing, so that a context released later in this thread's exit gets
    // nullptr from Get and has its descriptor closed directly.
    alive() = false;
    for (int fd : spare_) ::close(fd);
  }
  static EventFdCache* Get() {
    thread_local EventFdCache cache;
    return alive() ? &cache : nullptr;
  }
  int Take() {
    if (spare_.empty()) return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int fd = spare_.back();
    spare_.pop_back();
    return fd;
  }
  // `signalled`: the descriptor was written to; it is emptied first, or it would wake its next wait at once.
  void Give(int fd, bool signalled) {
    if (signalled) {
      uint64_t count = 0;
      if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
        ::close(fd);
        return;
      }
    }
    if (spare_.size() < kSpare) {
      spare_.push_back(fd);
    } else {
      ::close(fd);
    }
  }

 private:
  static constexpr size_t kSpare = 4;
  // Trivially destructible, so a context released during the thread's own exit still finds it.
  static bool& alive() {
    thread_local bool a = true;
    return a;
  }
  std::vector<int> spare_;
};

int takeEventFd() {
  EventFdCache* c = EventFdCache::Get();
  return c != nullptr ? c->Take() : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void giveEventFd(int fd, bool signalled) {
  EventFdCache* c = EventFdCache::Get();
  if (c != nullptr) {
    c->Give(fd, signalled);
  } else {
    ::close(fd);
  }
}

}  // namespace

// Every field is guarded by the mutex of the CancelState whose list holds the entry.
struct CallbackEntry {
  // An entry goes from kPending to kClaimed when cancelTree takes it, then to kRunning and
  // kFinished in runCallbacks. Unregister can turn it to kRemoved only from the first two; after
  // that it is too late to stop the call.
  enum State { kPending, kClaimed, kRunning, kFinished, kRemoved };
  std::function<void()> fn;
  State state = kPending;
  std::thread::id runner;
  // Valid for erasing only while kPending: cancelTree swaps the list out, and from then on the
  // entry sits in a different list.
  std::list<std::shared_ptr<CallbackEntry>>::iterator pos;
};

struct CancelState {
  Clock* clock = nullptr;
  std::shared_ptr<CancelState> parent;
  std::optional<TimePoint> deadline;

  std::atomic<bool> done{false};  // set under mu; read without it as a fast path
  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);
  Error cause GUARDED_BY(mu);
  // Keyed by raw address because a child's destructor erases its own entry here, when its weak
  // pointer can no longer be locked.
  std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children GUARDED_BY(mu);
  std::list<std::shared_ptr<CallbackEntry>> callbacks GUARDED_BY(mu);
  std::unique_ptr<Timer> timer GUARDED_BY(mu);
  int fd GUARDED_BY(mu) = -1;

  ~CancelState() {
    if (parent) {
      MutexLock lk(parent->mu);
      parent->children.erase(this);
    }
    std::unique_ptr<Timer> t;
    int f;
    {
      MutexLock lk(mu);
      t = std::move(timer);
      f = fd;
    }
    // Destroying a Timer leaves its call scheduled, so it is stopped explicitly. A call that has
    // already begun holds only a weak pointer and finds no state to cancel.
    if (t) t->Stop();
    // Only a cancelled state has written to its descriptor.
    if (f >= 0) giveEventFd(f, done.load(std::memory_order_acquire));
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  Clock* clock = nullptr;
  std::shared_ptr<CancelState> cancel;  // null: never cancelled
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

using detail::CallbackEntry;
using detail::CancelState;
using detail::ContextNode;

namespace {

void signalFd(int fd) {
  uint64_t one = 1;
  // A full counter still reads as readable; nothing to do on failure.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Runs the entries cancelTree has claimed, in order of registration. The mutex is taken anew for
// each, so while one callback runs another thread can still Unregister a later one, which is then
// skipped.
void runCallbacks(CancelState& s, std::list<std::shared_ptr<CallbackEntry>>& callbacks) {
  for (auto& e : callbacks) {
    std::function<void()> fn;
    {
      MutexLock lk(s.mu);
      if (e->state != CallbackEntry::kClaimed) continue;
      e->state = CallbackEntry::kRunning;
      fn = std::move(e->fn);
    }
    fn();
    // Captures go before kFinished is announced: an Unregister waiting for that state may return
    // and let its caller free what they refer to.
    fn = nullptr;
    MutexLock lk(s.mu);
    e->state = CallbackEntry::kFinished;
    s.cv.NotifyAll();
  }
}

// Cancels root and every descendant, iteratively so deep trees cannot exhaust the stack. `detach` removes root
// from its parent (a context cancelled on its own); descendants are dropped by their cancelled parents anyway.
void cancelTree(const std::shared_ptr<CancelState>& root, const Error& err, const Error& cause, bool detach) {
  std::vector<std::shared_ptr<CancelState>> work{root};
  const Error& why = cause ? cause : err;
  while (!work.empty()) {
    std::shared_ptr<CancelState> s = std::move(work.back());
    work.pop_back();
    std::unordered_map<CancelState*, std::weak_ptr<CancelState>> children;
    std::list<std::shared_ptr<CallbackEntry>> callbacks;
    std::unique_ptr<Timer> timer;
    {
      MutexLock lk(s->mu);
      // The first cancellation wins: a state already done keeps its err and cause, and whoever
      // ended it deals with its children.
      if (s->done.load(std::memory_order_relaxed)) continue;
      s->err = err;
      s->cause = why;
      // Set under the same mutex that derive and OnCancel hold while they look at it, so a child
      // or callback is either in the containers swapped out below, or its creator sees done and
      // acts itself.
      s->done.store(true, std::memory_order_release);
      children.swap(s->children);
      callbacks.swap(s->callbacks);
      timer = std::move(s->timer);
      for (auto& e : callbacks) {
        e->state = CallbackEntry::kClaimed;
        e->runner = std::this_thread::get_id();
      }
      if (s->fd >= 0) signalFd(s->fd);
      s->cv.NotifyAll();
    }
    if (timer) timer->Stop();
    // A state's callbacks finish before its children are cancelled, so a slow one holds up every
    // descendant.
    runCallbacks(*s, callbacks);
    for (auto& [ptr, weak] : children) {
      if (auto child = weak.lock()) work.push_back(std::move(child));
    }
  }
  if (detach && root->parent) {
    MutexLock lk(root->parent->mu);
    root->parent->children.erase(root.get());
  }
}

// Waits on s's condition until it is done or `when` passes by the clock.
bool waitDone(const std::shared_ptr<CancelState>& s, Clock& clock, std::optional<TimePoint> when) {
  MutexLock lk(s->mu);
  if (s->done.load(std::memory_order_relaxed)) return true;
  if (!when) {
    while (!s->done.load(std::memory_order_relaxed)) s->cv.Wait(s->mu);
    return true;
  }
  auto fired = std::make_shared<bool>(false);  // guarded by s->mu
  // Arming calls into the clock, and the timer's call locks this mutex, so it is released
  // meanwhile. A cancellation or firing in the gap is not lost, since both flags are tested again
  // before the first wait.
  lk.Unlock();
  std::unique_ptr<Timer> timer = AfterFuncUnlessPassed(clock, *when, [s, fired] {
    MutexLock g(s->mu);
    *fired = true;
    s->cv.NotifyAll();
  });
  lk.Lock();
  if (!timer) return s->done.load(std::memory_order_relaxed);
  while (!*fired && !s->done.load(std::memory_order_relaxed)) s->cv.Wait(s->mu);
  bool done = s->done.load(std::memory_order_relaxed);
  lk.Unlock();
  // Stop may come too late, and the timer's call may still run after this returns; it touches only
  // s and fired, which it co-owns.
  timer->Stop();
  return done;
}

}  // namespace

struct ContextAccess {
  static const std::shared_ptr<const ContextNode>& node(const Context& c) { return c.node_; }
  static Context make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
  static CancelFunc cancelFunc(std::shared_ptr<CancelState> s) { return CancelFunc(std::move(s)); }
};

namespace {

// With a parent deadline of 10, a request for 12 is dropped together with its deadlineCause: the
// child reports 10, has no timer and ends with the parent. A request for 7 is kept and gets its
// own timer.
CancelableContext derive(const Context& parent, std::optional<TimePoint> deadline, Error deadlineCause = nullptr) {
  const std::shared_ptr<const ContextNode>& pn = ContextAccess::node(parent);
  auto s = std::make_shared<CancelState>();
  s->clock = pn->clock;
  s->parent = pn->cancel;
  std::optional<TimePoint> inherited = pn->cancel ? pn->cancel->deadline : std::nullopt;
  if (inherited && deadline && *inherited <= *deadline) deadline.reset();
  s->deadline = deadline ? deadline : inherited;

  auto node = std::make_shared<ContextNode>();
  node->parent = pn;
  node->clock = pn->clock;
  node->cancel = s;
  CancelableContext out{ContextAccess::make(node), ContextAccess::cancelFunc(s)};

  if (const std::shared_ptr<CancelState>& p = s->parent) {
    Error perr, pcause;
    {
      MutexLock lk(p->mu);
      if (p->done.load(std::memory_order_relaxed)) {
        perr = p->err;
        pcause = p->cause;
      } else {
        p->children.emplace(s.get(), s);
      }
    }
    // Set only when the parent was already done. The child was then never put in the parent's map,
    // so there is nothing to detach.
    if (perr) {
      cancelTree(s, perr, pcause, false);
      return out;
    }
  }
  if (deadline) {
    // Weak, so a pending timer does not keep an abandoned context alive until its deadline.
    std::weak_ptr<CancelState> weak = s;
    std::unique_ptr<Timer> timer = AfterFuncUnlessPassed(*s->clock, *deadline, [weak, deadlineCause] {
      if (auto st = weak.lock()) cancelTree(st, DeadlineExceeded(), deadlineCause, true);
    });
    if (!timer) {
      cancelTree(s, DeadlineExceeded(), deadlineCause, true);
      return out;
    }
    {
      MutexLock lk(s->mu);
      // The timer can fire, or the parent be cancelled, before the timer is stored. cancelTree
      // then found none to take, so this one is stopped below instead.
      if (!s->done.load(std::memory_order_relaxed)) {
        s->timer = std::move(timer);
        return out;
      }
    }
    timer->Stop();
  }
  return out;
}

std::shared_ptr<const ContextNode> rootNode(Clock& clock) {
  auto n = std::make_shared<ContextNode>();
  n->clock = &clock;
  return n;
}

}  // namespace

Context::Context() : node_(ContextAccess::node(Background())) {}

Context::Context(std::shared_ptr<const ContextNode> node) : node_(std::move(node)) {}

Context Context::Background() {
  static const std::shared_ptr<const ContextNode> root = rootNode(SystemClock());
  return Context(root);
}

Context Context::Background(Clock& clock) { return Context(rootNode(clock)); }

// A live context answers from the atomic alone. Once done reads true, err has been set and is read
// under the lock.
Error Context::Err() const {
  const auto& s = node_->cancel;
  if (!s || !s->done.load(std::memory_order_acquire)) return nullptr;
  MutexLock lk(s->mu);
  return s->err;
}

Error Context::Cause() const {
  const auto& s = node_->cancel;
  if (!s || !s->done.load(std::memory_order_acquire)) return nullptr;
  MutexLock lk(s->mu);
  return s->cause;
}

bool Context::IsDone() const {
  const auto& s = node_->cancel;
  return s && s->done.load(std::memory_order_acquire);
}

bool Context::CanBeCanceled() const { return node_->cancel != nullptr; }

std::optional<TimePoint> Context::Deadline() const { return node_->cancel ? node_->cancel->deadline : std::nullopt; }

Clock& Context::GetClock() const { return *node_->clock; }

void Context::WaitDone() const {
  // A context that can never be cancelled blocks on a condition nobody signals.
  std::shared_ptr<CancelState> s = node_->cancel ? node_->cancel : std::make_shared<CancelState>();
  waitDone(s, *node_->clock, std::nullopt);
}

bool Context::WaitDoneFor(Duration timeout) const { return WaitDoneUntil(node_->clock->Now() + timeout); }

bool Context::WaitDoneUntil(TimePoint when) const {
  std::shared_ptr<CancelState> s = node_->cancel ? node_->cancel : std::make_shared<CancelState>();
  return waitDone(s, *node_->clock, when);
}

int Context::CancelFd() const {
  const auto& s = node_->cancel;
  if (!s) return -1;
  MutexLock lk(s->mu);
  if (s->fd < 0) {
    s->fd = detail::takeEventFd();
    // cancelTree has already passed by without a descriptor to signal, so a fresh one is signalled
    // here. After a failed creation fd stays -1 and the next call tries again.
    if (s->fd >= 0 && s->done.load(std::memory_order_relaxed)) signalFd(s->fd);
  }
  return s->fd;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  const auto& s = node_->cancel;
  if (!s) return {};
  {
    MutexLock lk(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) {
      auto e = std::make_shared<CallbackEntry>();
      e->fn = std::move(fn);
      s->callbacks.push_back(e);
      e->pos = std::prev(s->callbacks.end());
      return CancelRegistration(s, std::move(e));
    }
  }
  fn();
  return {};
}

// Climbs from the newest node, so a value set later hides an older one under the same key. Nodes
// made without a value have a null key and never match a real one.
const void* Context::lookup(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

CancelRegistration::CancelRegistration(std::shared_ptr<CancelState> state, std::shared_ptr<CallbackEntry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Unregister();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Unregister(); }

// True means fn will not run. Both pointers are moved out first, so a second call finds no entry
// and returns false.
bool CancelRegistration::Unregister() {
  if (!entry_) return false;
  std::shared_ptr<CancelState> s = std::move(state_);
  std::shared_ptr<CallbackEntry> e = std::move(entry_);
  std::function<void()> dropped;  // declared before the lock: captures are released outside it
  MutexLock lk(s->mu);
  switch (e->state) {
    case CallbackEntry::kPending:
      s->callbacks.erase(e->pos);
      e->state = CallbackEntry::kRemoved;
      dropped = std::move(e->fn);
      return true;
    // Already in cancelTree's own list, so it is only marked; runCallbacks sees the mark and skips
    // it.
    case CallbackEntry::kClaimed:
      e->state = CallbackEntry::kRemoved;
      dropped = std::move(e->fn);
      return true;
    case CallbackEntry::kRunning:
      // A callback that drops its own registration would wait for itself forever, so on its own
      // thread this returns at once.
      if (e->runner != std::this_thread::get_id()) {
        while (e->state != CallbackEntry::kFinished) s->cv.Wait(s->mu);
      }
      return false;
    default:
      return false;
  }
}

void CancelFunc::operator()(Error cause) const {
  if (state_) cancelTree(state_, ContextCanceled(), cause, true);
}

CancelableContext WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, TimePoint deadline) { return derive(parent, deadline); }

// A zero or negative timeout becomes a deadline already reached.
CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return derive(parent, parent.GetClock().Now() + timeout);
}

CancelableContext WithDeadlineCause(const Context& parent, TimePoint deadline, Error cause) {
  return derive(parent, deadline, std::move(cause));
}

CancelableContext WithTimeoutCause(const Context& parent, Duration timeout, Error cause) {
  return derive(parent, parent.GetClock().Now() + timeout, std::move(cause));
}

// With no state in the node, derive finds no deadline to inherit and no parent to link to, so
// contexts made from this one begin a separate tree.
Context WithoutCancel(const Context& parent) {
  const auto& pn = ContextAccess::node(parent);
  auto n = std::make_shared<ContextNode>();
  n->parent = pn;
  n->clock = pn->clock;
  return ContextAccess::make(n);
}

namespace detail {
size_t ChildCount(const Context& ctx) {
  const auto& s = ContextAccess::node(ctx)->cancel;
  if (!s) return 0;
  MutexLock lk(s->mu);
  return s->children.size();
}

// Shares the parent's state instead of making one: cancelling the parent ends this context without
// any link, and its Deadline and CancelFd are the parent's own.
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const auto& pn = ContextAccess::node(parent);
  auto n = std::make_shared<ContextNode>();
  n->parent = pn;
  n->clock = pn->clock;
  n->cancel = pn->cancel;
  n->key = key;
  n->value = std::move(value);
  return ContextAccess::make(n);
}
}  // namespace detail

Status SleepFor(const Context& ctx, Duration d) { return ctx.GetClock().Sleep(ctx, d); }

}  // namespace base
