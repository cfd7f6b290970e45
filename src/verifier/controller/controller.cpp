/*
 * Runs one collection's initial scan and its aggregator as two tasks of a group, and steers them
 * through a cancel function and two queues. Scan payloads, stream payloads and control messages
 * all meet in hashCh_, while the scan's outcome leaves through hasherExitCh_. StartComponents
 * comes first; after that either Shutdown or FinishHashing joins the tasks, and the destructor
 * does so if neither got that far.
 */
#include "verifier/controller/controller.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"
#include "base/programming_error.h"
#include "kelvane/core/logviews/quarnlib_views.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace verifier::controller {

namespace {
// Shared by all controllers and atomic, so they may be built from different tasks. fetch_add
// returns the old value, so the first controller gets 0 + 1 = 1.
std::atomic<ID> idSequence{0};
}  // namespace

std::string String(HasherExitCode c) {
  switch (c) {
    case HasherExitCode::ExitSuccess:
      return "ExitSuccess";
    case HasherExitCode::ExitStopProcessing:
      return "ExitStopProcessing";
    case HasherExitCode::ExitWithRetry:
      return "ExitWithRetry";
  }
  return fmt::format("HasherExitCode({})", static_cast<int>(c));
}

void HasherExitedEvent::WriteLogFields(kelvane::logger::Event& e) const {
  e.Str("collectionUUID", CollUUID.String()).Uint64("controllerID", ControllerID).Str("exitCode", String(ExitCode));
}

// One object for the whole process, so that the cause given to ihCancel_ can be recognised again
// with base::Is. It is never freed, and so stays valid during static destruction.
const base::Error& errCancelForShutdown() {
  static const base::Error* const e =
      new base::Error(base::NewError("canceling initial hasher in response to shutdown request"));
  return *e;
}

// Members are initialised in the order the class declares them: origLogger_ needs ControllerID,
// and logger_ and group_ need origLogger_. The components get origLogger_, without the collection
// fields that logger_ adds.
Controller::Controller(Options opts)
    : UUID(opts.CollOpts.CollUUID),
      ControllerID(idSequence.fetch_add(1) + 1),
      origLogger_(opts.Logger.WithSubLogger([&](kelvane::logger::FacilityLogger z) {
        return z.With().Str("component", "HashController").Int64("controllerID", int64_t(ControllerID)).Logger();
      })),
      logger_(components::AddCollectionInfoToLogger(origLogger_, opts.CollOpts)),
      hasherExitCh_(std::move(opts.HasherExitCh)),
      group_(quarnlib::errgroup::New(kelvane::logviews::GroupLogger(origLogger_))) {
  hashCh_ = std::make_shared<components::HashQueue>(0);
  aggregator_ = std::make_unique<aggregator::HashAggregator>(origLogger_, std::move(opts.MetadataClient),
                                                             opts.CollOpts, components::Channels{nullptr, nullptr, hashCh_});
  // The one slot lets an IgnoreCollection message be left behind even if the scan ends between the
  // ihRunning_ check and the write; without it that write would wait until its context ended.
  ihCtrlCh_ = std::make_shared<base::Chan<components::Message>>(1);
  initialHasher_ = std::make_unique<initialhasher::InitialHasher>(initialhasher::Options{
      origLogger_, opts.WatcherClient, opts.CollOpts, components::Channels{ihCtrlCh_, nullptr, hashCh_}});
  streamHasher_ = std::make_unique<streamhasher::StreamHasher>(origLogger_, opts.CollOpts,
                                                               components::Channels{nullptr, nullptr, hashCh_});
}

// Cancelling ends the scan and closing the inbox ends the aggregator; both must come before Wait,
// which would otherwise wait for tasks that nobody has told to stop.
Controller::~Controller() {
  if (started_ && !waited_) {
    ihCancel_(errCancelForShutdown());
    hashCh_->Close();
    (void)group_->Wait();
  }
}

void Controller::StartComponents(const base::Context& ctx, quarn::bson::primitive::Timestamp startTime) {
  logger_.Debug().Msg("Starting the hashing process for this collection.");
  started_ = true;
  // The aggregator runs under the caller's context and the scan under a child of it, so ihCancel_
  // stops the scan alone and the aggregator can still receive the Shutdown message.
  group_->NewRoutine(fmt::format("hashAggregator ({} / {})", UUID.String(), ControllerID),
                     [this, ctx] { return aggregator_->Run(ctx); });
  base::CancelableContext ih = base::WithCancel(ctx);
  ihCancel_ = ih.cancel;
  group_->NewRoutine(fmt::format("initialHasher ({} / {})", UUID.String(), ControllerID),
                     [this, ihCtx = ih.ctx, startTime] { return initialScanStep(ihCtx, startTime); });
}

// The scan's own error travels in the exit event and is not returned, so a failed scan does not
// fail the group; only a failure to deliver the event does.
base::Error Controller::initialScanStep(const base::Context& ctx, quarn::bson::primitive::Timestamp startTime) {
  ihRunning_.store(true);
  base::Error err = initialHasher_->Run(ctx, startTime);
  // Cleared before the pause and the report, since from here on the scan no longer reads
  // ihCtrlCh_.
  ihRunning_.store(false);

  HasherExitCode code = HasherExitCode::ExitSuccess;
  if (err) {
    if (base::Is(err, initialhasher::ErrCollectionDropped()) || base::Is(err, initialhasher::ErrExplicitShutdown()) ||
        base::Is(err, base::ContextCanceled())) {
      code = HasherExitCode::ExitStopProcessing;
    } else {
      // Shutdown and the destructor may therefore wait up to this one second longer for the task
      // to end.
      logger_.Debug()
          .AnErr("retryableErr", err)
          .Msgf("Sleeping for {} before sending ExitWithRetry initial hasher exited message.",
                base::FormatDuration(CollectionRetrySleepTime));
      // The pause is kept even when the scan is being cancelled.
      (void)ctx.GetClock().Sleep(base::WithoutCancel(ctx), CollectionRetrySleepTime);
      code = HasherExitCode::ExitWithRetry;
    }
  }
  HasherExitedEvent exited{UUID, ControllerID, code, nullptr};
  if (code == HasherExitCode::ExitWithRetry) exited.Err = err;
  // This is the scan's context, so after ihCancel_ the write may return the cancellation cause
  // instead of delivering the event.
  return quarnlib::ctxutil::WriteWithDoneCheck(ctx, *hasherExitCh_, std::move(exited));
}

base::Error Controller::forwardControlMessage(const base::Context& ctx, components::Message msg) {
  if (msg.MessageType() != components::MessageType::CollectionDropped &&
      msg.MessageType() != components::MessageType::IgnoreCollection) {
    // Shutdown does not come through here; it sends its message to the aggregator itself.
    throw base::ProgrammingError("unknown control message: " + msg.TypeName());
  }
  if (initialHasher_ && ihRunning_.load()) {
    if (msg.MessageType() == components::MessageType::IgnoreCollection) {
      if (base::Error err = quarnlib::ctxutil::WriteWithDoneCheck(ctx, *ihCtrlCh_, msg)) return err;
    } else {
      logger_.Trace().Str("messageType", "CollectionDropped").Msg("Ignoring control message for initial hasher.");
    }
  }
  // Sent whether or not the scan is running, and received after the payloads already handed over.
  return hashCh_->SendControl(ctx, msg);
}

base::Error Controller::Drop(const base::Context& ctx) {
  streamHasher_->HandleDropColl();
  return forwardControlMessage(ctx, components::CollectionDroppedMessage());
}

base::Error Controller::IgnoreCollection(const base::Context& ctx) {
  streamHasher_->HandleIgnoreColl();
  return forwardControlMessage(ctx, components::IgnoreCollectionMessage());
}

base::Error Controller::Shutdown(const base::Context& ctx) {
  logger_.Debug().Msg("Shutting down the hashing process for this collection.");
  ihCancel_(errCancelForShutdown());
  streamHasher_->HandleShutdown();
  // On failure waited_ is still false, so the destructor closes the inbox and joins the tasks.
  if (base::Error err = hashCh_->SendControl(ctx, components::ShutdownMessage())) return err;
  waited_ = true;
  base::Error err = group_->Wait();
  // The scan's task may end with the cause this method gave it, which is the expected end of a
  // shutdown; another error is passed on.
  if (err && base::Is(err, errCancelForShutdown())) return nullptr;
  return err;
}

// Closing the inbox is what ends the aggregator's task, so it must come before Wait.
base::Error Controller::FinishHashing() {
  hashCh_->Close();
  waited_ = true;
  return group_->Wait();
}

// Runs in the caller's task, not in one of the group's, so its error goes straight to the caller
// and not through Wait.
base::Error Controller::HandleCRUDEvent(const base::Context& ctx, const verifier::events::CRUDEvent& event) {
  return streamHasher_->ProcessEvent(ctx, event);
}

base::Error Controller::StartStreamHashing(const base::Context& ctx) {
  return streamHasher_->SendPayloadBufferToAggregator(ctx);
}

}  // namespace verifier::controller
