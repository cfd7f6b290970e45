#pragma once
// Context: cancellation with a cause, an optional deadline, parent-to-child propagation, typed values and
// cancel callbacks, carried by every operation that may block. A Context is a cheap, immutable handle;
// copies share the same state. Thread-safe.
//
// Cancelling a context cancels every context derived from it. A derived context holds its parent; the parent
// holds its children only weakly, and a child detaches when it is cancelled or its last handle goes, so
// short-lived children never accumulate on a long-lived parent.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// "context canceled": the error of a context cancelled by a call. Compare with Is, never by text.
const Error& ContextCanceled();
// "context deadline exceeded": the error of a context whose deadline passed.
const Error& DeadlineExceeded();

namespace detail {
struct CancelState;
struct CallbackEntry;
struct ContextNode;
}  // namespace detail

// Identifies a value stored in a context. Keys compare by address: define each key once, at namespace scope.
template <typename T>
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// Keeps a cancel callback registered; destroying or Unregister()ing it removes the callback. If the callback is
// running on another thread at that moment, removal waits for it to finish, so what it captured may be freed
// right after. Move-only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // True when the callback was removed before it ran.
  bool Unregister();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::shared_ptr<detail::CallbackEntry> entry);
  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<detail::CallbackEntry> entry_;
};

class Context {
 public:
  // The root: never cancelled, no deadline, no values, the system clock.
  Context();
  static Context Background();
  // A root that measures deadlines and timeouts with `clock`, which must outlive every context derived from it.
  static Context Background(Clock& clock);

  // Nil while the context is live; ContextCanceled() or DeadlineExceeded() once it is done.
  Error Err() const;
  // Why it was cancelled: the cause given to the cancel call (or inherited from the ancestor that was
  // cancelled); the same as Err() when no cause was given. Nil while live.
  Error Cause() const;
  bool IsDone() const;
  // False for contexts that can never be cancelled (Background, WithoutCancel).
  bool CanBeCanceled() const;
  std::optional<TimePoint> Deadline() const;
  Clock& GetClock() const;

  // Blocks until the context is done (forever for a context that cannot be cancelled).
  void WaitDone() const;
  // Waits at most `timeout` (measured by the context's clock); true when the context is done.
  bool WaitDoneFor(Duration timeout) const;
  bool WaitDoneUntil(TimePoint when) const;

  // A descriptor that becomes readable when the context is done, for poll()-based I/O; -1 for a context that
  // cannot be cancelled. It belongs to the context: do not read, write or close it.
  int CancelFd() const;

  // Runs fn once when the context is done, on the thread that cancels it (or the clock's timer thread for a
  // deadline). On a context that is already done, fn runs at once, on this thread. fn must not throw.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // The value stored under key by this context or its nearest ancestor that has one; nullptr when none.
  // The pointer lives as long as this context.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node);
  const void* lookup(const void* key) const;
  std::shared_ptr<const detail::ContextNode> node_;
};

// Cancels the context it came from (and its descendants). Copyable; calling it again does nothing.
// An optional cause is kept as the context's Cause(); Err() is still ContextCanceled().
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = nullptr) const;

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
// Done at `deadline` (or when the parent is); a parent deadline that comes first is kept.
CancelableContext WithDeadline(const Context& parent, TimePoint deadline);
CancelableContext WithTimeout(const Context& parent, Duration timeout);
// The same, but when this context's own deadline passes its Cause() is `cause` (Err() is still
// DeadlineExceeded()); a nil cause behaves as WithDeadline / WithTimeout.
CancelableContext WithDeadlineCause(const Context& parent, TimePoint deadline, Error cause);
CancelableContext WithTimeoutCause(const Context& parent, Duration timeout, Error cause);
// Keeps parent's values and clock but is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);

namespace detail {
// Live children registered with ctx's cancellation (for tests that check nothing accumulates).
size_t ChildCount(const Context& ctx);
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace detail

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Waits for d or until ctx is done, by ctx's clock; ctx's error if ctx ended first.
Status SleepFor(const Context& ctx, Duration d);

}  // namespace base
