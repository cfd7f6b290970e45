#pragma once
// ProcessorChan: the bounded queue from a dispatcher to one processor. Beside a channel's Send, Recv and Close it
// lets the dispatcher queue a run of events and wake a sleeping processor once for the run (SendDeferWake, then
// WakeReceiver), and lets the processor take everything queued under one lock (TakeAll, WaitAndTakeAll): a
// processor that keeps up with the dispatcher sleeps on its empty queue, and a wake-up per event costs more than
// the event. A processor that holds part of a batch asks to be woken only once enough messages to fill it are
// queued (or a message sent with Send, which does not wait): at a few events a second per processor it then
// wakes once per batch instead of once per event. Thread-safe; any number of senders, one receiver.
#include <cstddef>
#include <deque>

#include "base/cancel_waker.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "kelvane/replay/pipeline/payload.h"

namespace kelvane::replay::pipeline {

class ProcessorChan {
 public:
  using Message = pipeline::DispatcherToProcessor;

  // capacity: the messages queued at most (at least 1).
  explicit ProcessorChan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ProcessorChan(const ProcessorChan&) = delete;
  ProcessorChan& operator=(const ProcessorChan&) = delete;

  // Queues msg, waiting for room, and wakes the receiver whatever number of messages it waits for. Errors: ctx's
  // error when it ends first (msg was then not queued), base::ChanClosed().
  base::Status Send(const base::Context& ctx, Message msg) { return send(ctx, std::move(msg), true); }
  // As Send, but a receiver asleep on the queue is not woken for msg: the sender wakes it later with WakeReceiver
  // (or a Send, or Close). A sender that must wait for room wakes the receiver first.
  base::Status SendDeferWake(const base::Context& ctx, Message msg) { return send(ctx, std::move(msg), false); }
  // Wakes the receiver if it sleeps while the messages it waits for are queued.
  void WakeReceiver();

  // The next message. Errors: ctx's error when it ends first, base::ChanClosed() once closed and drained.
  base::Result<Message> Recv(const base::Context& ctx);
  // Moves every queued message to the end of out, in order; how many were moved.
  size_t TakeAll(std::deque<Message>& out);
  // As TakeAll, waiting until at least want messages are queued (at most the capacity counts), a message sent
  // with Send is queued, or the queue is closed; a closed queue's last messages are taken. Errors as Recv's.
  base::Status WaitAndTakeAll(const base::Context& ctx, std::deque<Message>& out, size_t want = 1);

  // Refuses further sends and wakes every waiter; messages already queued can still be taken. Senders that
  // were waiting get base::ChanClosed(). Closing twice does nothing; returns whether this call closed it.
  bool Close();
  bool IsClosed() const;
  // Messages queued and not yet taken.
  size_t Len() const;
  // Whether the receiver sleeps in a wait now.
  bool ReceiverWaiting() const;
  size_t Cap() const { return capacity_; }

 private:
  base::Status send(const base::Context& ctx, Message msg, bool wake);
  // Waits until want messages (or a Send's, or the close's) are queued; ChanClosed() once closed and drained,
  // ctx's error when it ends first.
  base::Status waitForMessagesLocked(const base::Context& ctx, base::CancelWaker& waker, size_t want) REQUIRES(mu_);
  bool receiverReadyLocked() const REQUIRES(mu_);
  void takeAllLocked(std::deque<Message>& out) REQUIRES(mu_);
  void wakeReceiverLocked() REQUIRES(mu_);

  const size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar receiverCv_;  // the receiver waits here for a message
  base::CondVar senderCv_;    // senders wait here for room
  std::deque<Message> queue_ GUARDED_BY(mu_);
  int waitingReceivers_ GUARDED_BY(mu_) = 0;
  // The messages the waiting receiver wants queued before it is woken.
  size_t wanted_ GUARDED_BY(mu_) = 1;
  // A message sent with Send is queued and not yet taken: the receiver is woken for it at once.
  bool urgent_ GUARDED_BY(mu_) = false;
  int waitingSenders_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvane::replay::pipeline
