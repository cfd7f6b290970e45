// The start operation: prepared by the start's preparation (coordinator/start), then the migration recorded and
// the replication task launched.
#include <memory>

#include "kelvane/coordinator/instance/kelvane.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane {

using labelederror::LabeledError;

// Validates the request, moves the state to RUNNING, then lets executeStart do the work. Errors
// from the two preparation steps return before that transition, so the state is still what it was;
// later errors leave it at RUNNING.
LabeledError Kelvane::Start(const opcontext::C& ctx, coordinator::operations::StartRequest req) {
  ctx.Logger().Info().Str("parameters", coordinator::operations::RedactedStartRequestForTelemetry(req).JSON()).Msg(
      "Start handler called.");
  // A start before any start-up restored the records works on this instance's fresh resume data.
  bool haveResumeData = false;
  record_.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        haveResumeData = rd != nullptr;
      });
  if (!haveResumeData) {
    // The write callback below dereferences the resume data without a null check, so it has to
    // exist by then.
    record_.SyncedMetaData().ReplaceResumedata(
        std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData(record_.GetOptions().ID)));
  }
  auto prepared = start_.Prepare(ctx, req);
  if (std::get<2>(prepared)) return std::get<2>(prepared);
  // The context returned by the preparation replaces the caller's from here on, including for the
  // replication task.
  const opcontext::C runCtx = std::get<0>(prepared);
  const coordinator::start::StartOptions opts = std::get<1>(prepared);
  // The request is moved away here, so everything below must use withVerification, which refers
  // into verified.
  auto verified = start_.MaybeEnableVerificationByDefault(runCtx, std::move(req));
  if (verified.second) return verified.second;
  const coordinator::operations::StartRequest& withVerification = verified.first;
  // State and direction change in one write, so a reader does not see RUNNING with the old
  // direction.
  record_.GetSyncedMetaData()->CallWithWriteData(
      [&](state::resumedata::ResumeData* rd, state::globalstate::GlobalState*, testtracker::TestTracker* tt) {
        rd->TransitionState(runCtx, state::resumedata::Running, tt);
        rd->DirectionMapping = state::resumedata::DirectionMapping{withVerification.Source, withVerification.Destination};
      });
  LabeledError execErr = executeStart(runCtx, opts, withVerification);
  if (!execErr) return nullptr;
  // An error that is not a web API error passes the assertion; one that is must be fatal, as the
  // state has already left its starting point.
  const errors::WebAPIError* web = errors::FindWebAPIError(execErr);
  invariant::Assert(&runCtx, web == nullptr || web->Fatal(),
                    "error after transitioning kelvane to RUNNING state has to be fatal");
  return execErr;
}

LabeledError Kelvane::executeStart(const opcontext::C& ctx, const coordinator::start::StartOptions& opts,
                                   const coordinator::operations::StartRequest& req) {
  bool running = false;
  record_.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        running = rd && rd->State == state::resumedata::Running;
      });
  // Guards the order of calls: Start makes the transition before calling this method.
  invariant::Assert(&ctx, running, "kelvane state has to be RUNNING");
  // The election comes before the verifier and the task, so a failure here leaves nothing running.
  if (auto err = start_.BecomeCoordinatorOrFollower(ctx, opts, req)) return err;
  // An absent namespace list is passed on as an empty one.
  if (auto err = verification_.maybeRecreateVerifier(
          ctx, req.IncludeNamespaces.value_or(std::vector<publicapi::NamespaceFilterEntry>{}),
          req.ExcludeNamespaces.value_or(std::vector<publicapi::NamespaceFilterEntry>{}))) {
    return err;
  }
  if (auto err = verification_.maybeCheckAndLimitMemoryForVerifier(ctx, opts.namespaceFilter.get())) return err;
  // Launched only once every step that can fail has succeeded; the usage event follows, so it is
  // not sent for a start that failed.
  replication_.launchReplicationTasks(ctx);
  usage_.sendStartedEvent(ctx, opts.srcShards, opts.dstShards, req);
  return nullptr;
}

}  // namespace kelvane
