/*
 * Passes messages from senders to one receiver through a bounded deque, with the changing state
 * under one mutex and a condition variable for each side. A send appends its message and either
 * marks the queue urgent and wakes the receiver, or leaves it asleep until enough has gathered.
 * Taking messages frees room and wakes waiting senders. The receiver's wait and the wake-up test
 * the same readiness condition, so a notified receiver finds the condition it slept on.
 */
#include "kelvane/replay/pipeline/processor_queue.h"

namespace kelvane::replay::pipeline {

base::Status ProcessorChan::send(const base::Context& ctx, Message msg, bool wake) {
  if (base::Error err = ctx.Err()) return err;
  base::CancelWaker waker(ctx, mu_, senderCv_);
  base::MutexLock lk(mu_);
  for (;;) {
    // Checked before room, so a closed queue refuses a message even when it has space.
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
  if (wake) {
    urgent_ = true;
    wakeReceiverLocked();
  }
  return nullptr;
}

void ProcessorChan::WakeReceiver() {
  base::MutexLock lk(mu_);
  wakeReceiverLocked();
}

void ProcessorChan::wakeReceiverLocked() {
  if (waitingReceivers_ > 0 && receiverReadyLocked()) receiverCv_.NotifyAll();
}

bool ProcessorChan::receiverReadyLocked() const {
  // With want 10 and capacity 4, a receiver becomes ready at 4 messages; without the capacity test
  // it would sleep forever beside blocked senders.
  if (queue_.empty()) return closed_;
  // A full queue always counts: a sender waiting for room needs the receiver.
  return urgent_ || closed_ || queue_.size() >= wanted_ || queue_.size() >= capacity_;
}

base::Status ProcessorChan::waitForMessagesLocked(const base::Context& ctx, base::CancelWaker& waker, size_t want) {
  wanted_ = want == 0 ? 1 : want;
  while (!receiverReadyLocked()) {
    if (base::Error err = ctx.Err()) return err;
    ++waitingReceivers_;
    waker.Wait(mu_);
    --waitingReceivers_;
  }
  // Ready with nothing queued can only mean closed, so messages left at the close are delivered
  // before this error.
  if (queue_.empty()) return base::ChanClosed();
  return nullptr;
}

base::Result<ProcessorChan::Message> ProcessorChan::Recv(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  base::CancelWaker waker(ctx, mu_, receiverCv_);
  base::MutexLock lk(mu_);
  if (base::Status s = waitForMessagesLocked(ctx, waker, 1); !s.ok()) return s.error();
  Message msg = std::move(queue_.front());
  queue_.pop_front();
  // The mark stays while messages remain, since the one sent with Send may still be among them.
  if (queue_.empty()) urgent_ = false;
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
  urgent_ = false;
  // Messages already in out came earlier, so they must stay in front; swapping is right only when
  // there are none.
  if (out.empty()) {
    // One swap hands the whole run over.
    out.swap(queue_);
  } else {
    for (Message& m : queue_) out.push_back(std::move(m));
    queue_.clear();
  }
  if (waitingSenders_ > 0) senderCv_.NotifyAll();
}

base::Status ProcessorChan::WaitAndTakeAll(const base::Context& ctx, std::deque<Message>& out, size_t want) {
  if (base::Error err = ctx.Err()) return err;
  base::CancelWaker waker(ctx, mu_, receiverCv_);
  base::MutexLock lk(mu_);
  if (base::Status s = waitForMessagesLocked(ctx, waker, want); !s.ok()) return s;
  takeAllLocked(out);
  return nullptr;
}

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

bool ProcessorChan::ReceiverWaiting() const {
  base::MutexLock lk(mu_);
  return waitingReceivers_ > 0;
}

size_t ProcessorChan::Len() const {
  base::MutexLock lk(mu_);
  return queue_.size();
}

}  // namespace kelvane::replay::pipeline
