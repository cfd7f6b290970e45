/*
 * A bounded queue between the dispatcher and one processor, with one mutex guarding the messages,
 * the closed flag and the counts of waiting threads. Senders wait while it is full and receivers
 * while it is empty, each side on its own condition variable. The counts let either side skip a
 * notification nobody waits for. After closing, sends fail but queued messages can still be
 * received.
 */
#include "kelvane/replay/cea/processor_queue.h"

namespace kelvane::cea {

// With wake false the message is queued silently, so a run of sends can end in a single
// WakeReceiver call.
base::Status ProcessorChan::send(const base::Context& ctx, Message msg, bool wake) {
  if (base::Error err = ctx.Err()) return err;
  base::CancelWaker waker(ctx, mu_, senderCv_);
  base::MutexLock lk(mu_);
  for (;;) {
    // Tested again after each wait, so a sender woken by Close returns instead of queuing.
    if (closed_) return base::ChanClosed();
    if (queue_.size() < capacity_) break;
    if (base::Error err = ctx.Err()) return err;
    // A receiver asleep beside a full queue of messages it was not told about would never make room.
    wakeReceiverLocked();
    ++waitingSenders_;
    waker.Wait(mu_);
    --waitingSenders_;
  }
  queue_.push_back(std::move(msg));
  if (wake) wakeReceiverLocked();
  return nullptr;
}

void ProcessorChan::WakeReceiver() {
  base::MutexLock lk(mu_);
  wakeReceiverLocked();
}

// The caller must hold mu_, which guards both values tested here.
void ProcessorChan::wakeReceiverLocked() {
  if (waitingReceivers_ > 0 && !queue_.empty()) receiverCv_.NotifyAll();
}

// The queue is tested before the closed flag, so messages left at closing are delivered before
// ChanClosed is reported.
base::Status ProcessorChan::waitForMessageLocked(const base::Context& ctx, base::CancelWaker& waker) {
  while (queue_.empty()) {
    if (closed_) return base::ChanClosed();
    if (base::Error err = ctx.Err()) return err;
    ++waitingReceivers_;
    waker.Wait(mu_);
    --waitingReceivers_;
  }
  return nullptr;
}

base::Result<ProcessorChan::Message> ProcessorChan::Recv(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  base::CancelWaker waker(ctx, mu_, receiverCv_);
  base::MutexLock lk(mu_);
  if (base::Status s = waitForMessageLocked(ctx, waker); !s.ok()) return s.error();
  Message msg = std::move(queue_.front());
  queue_.pop_front();
  if (waitingSenders_ > 0) senderCv_.NotifyAll();
  return msg;
}

size_t ProcessorChan::TakeAll(std::deque<Message>& out) {
  base::MutexLock lk(mu_);
  const size_t n = queue_.size();
  takeAllLocked(out);
  return n;
}

void ProcessorChan::takeAllLocked(std::deque<Message>& out) {
  if (queue_.empty()) return;
  if (out.empty()) {
    // One swap hands the whole run over.
    out.swap(queue_);
  } else {
    for (Message& m : queue_) out.push_back(std::move(m));
    queue_.clear();
  }
  // The whole queue was emptied, so there may be room for several senders; all are woken.
  if (waitingSenders_ > 0) senderCv_.NotifyAll();
}

base::Status ProcessorChan::WaitAndTakeAll(const base::Context& ctx, std::deque<Message>& out) {
  if (base::Error err = ctx.Err()) return err;
  base::CancelWaker waker(ctx, mu_, receiverCv_);
  base::MutexLock lk(mu_);
  if (base::Status s = waitForMessageLocked(ctx, waker); !s.ok()) return s;
  takeAllLocked(out);
  return nullptr;
}

// Only the first call returns true. Both sides are woken so that no waiter sleeps on a closed
// queue.
bool ProcessorChan::Close() {
  base::MutexLock lk(mu_);
  if (closed_) return false;
  closed_ = true;
  receiverCv_.NotifyAll();
  senderCv_.NotifyAll();
  return true;
}

bool ProcessorChan::IsClosed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

size_t ProcessorChan::Len() const {
  base::MutexLock lk(mu_);
  return queue_.size();
}

}  // namespace kelvane::cea
