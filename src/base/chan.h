#pragma once
// Chan<T>: a bounded, closable queue between threads. Send and Recv block until they can proceed or the
// context is done. Capacity 0 is a rendezvous: Send returns only once a receiver has taken the value.
// Thread-safe; share it by reference or shared_ptr, it does not move.
#include <cstddef>
#include <deque>
#include <list>
#include <optional>

#include "base/cancel_waker.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace base {

// "channel closed": Send on a closed channel, or Recv on a closed and drained one.
const Error& ChanClosed();

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Delivers v. Errors: ctx's error when it ends first (v was then not delivered), ChanClosed().
  Status Send(const Context& ctx, T v) {
    if (Error err = ctx.Err()) return err;
    Sender self{std::move(v)};
    CancelWaker waker(ctx, mu_, cv_);
    MutexLock lk(mu_);
    if (closed_) return ChanClosed();
    if (senders_.empty() && buffer_.size() < capacity_) {
      buffer_.push_back(std::move(*self.value));
      cv_.NotifyAll();
      return nullptr;
    }
    auto pos = senders_.insert(senders_.end(), &self);
    cv_.NotifyAll();
    for (;;) {
      if (self.taken) return nullptr;
      Error err = closed_ ? ChanClosed() : ctx.Err();
      if (err) {
        senders_.erase(pos);
        return err;
      }
      waker.Wait(mu_);
    }
  }

  // Delivers v only if that needs no waiting (room in the buffer or a receiver waiting); false otherwise.
  bool TrySend(T v) {
    MutexLock lk(mu_);
    if (closed_ || !senders_.empty()) return false;
    if (buffer_.size() < capacity_ || (capacity_ == 0 && waitingReceivers_ > 0 && buffer_.empty())) {
      buffer_.push_back(std::move(v));
      cv_.NotifyAll();
      return true;
    }
    return false;
  }

  // The next value. Errors: ctx's error when it ends first, ChanClosed() once closed and drained.
  Result<T> Recv(const Context& ctx) {
    if (Error err = ctx.Err()) return err;
    CancelWaker waker(ctx, mu_, cv_);
    MutexLock lk(mu_);
    for (;;) {
      if (std::optional<T> v = takeLocked()) return std::move(*v);
      if (closed_) return ChanClosed();
      if (Error err = ctx.Err()) return err;
      ++waitingReceivers_;
      waker.Wait(mu_);
      --waitingReceivers_;
    }
  }

  // A value if one is ready now.
  std::optional<T> TryRecv() {
    MutexLock lk(mu_);
    return takeLocked();
  }

  // Refuses further sends and wakes every waiter; values already buffered can still be received. Senders that
  // were waiting get ChanClosed(). Closing twice does nothing; returns whether this call closed it.
  bool Close() {
    MutexLock lk(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.NotifyAll();
    return true;
  }

  bool IsClosed() const {
    MutexLock lk(mu_);
    return closed_;
  }
  // Buffered values (not counting senders still waiting).
  size_t Len() const {
    MutexLock lk(mu_);
    return buffer_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  struct Sender {
    std::optional<T> value;
    bool taken = false;
  };

  std::optional<T> takeLocked() REQUIRES(mu_) {
    std::optional<T> out;
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      // A waiting sender moves into the freed slot and is done.
      if (!senders_.empty() && buffer_.size() < capacity_) {
        Sender* s = senders_.front();
        senders_.pop_front();
        buffer_.push_back(std::move(*s->value));
        s->taken = true;
      }
    } else if (!senders_.empty() && !closed_) {
      Sender* s = senders_.front();
      senders_.pop_front();
      out.emplace(std::move(*s->value));
      s->taken = true;
    } else {
      return out;
    }
    cv_.NotifyAll();
    return out;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> buffer_ GUARDED_BY(mu_);
  std::list<Sender*> senders_ GUARDED_BY(mu_);  // waiting senders, oldest first; each lives on its Send call's stack
  size_t waitingReceivers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base
