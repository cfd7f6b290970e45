/*
 * Carries out the session handles' operations by forwarding each to the driver session and turning
 * the driver's error into one labelled with the side, the session's identifier and the failed
 * step. Transactions take a longer path: the member WithTransaction hands the caller's function to
 * the free runner, which wraps it for the driver's retry loop and tests the outcome for a
 * transient error. The label goes on only after the runner returns, so that test sees the driver's
 * error as it came. Ending a destination session has a release step of its own before the driver
 * session ends.
 */
#include "kelvane/access/handles/session.h"

#include "kelvane/core/drivererror/driver_error.h"
#include "kelvane/log/util/session_id.h"
#include "quarn-driver/quarn/errors.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace kelvane::access::handles {

using labelederror::LabeledError;

namespace {

LabeledError newLabeledErrorForSession(const base::Error& err, const ClientType& side, const sessionHandle& s,
                                       std::string_view label) {
  // Success must leave before the chain below, which would otherwise build a labelled error out of
  // no failure.
  if (!err) return nullptr;
  return drivererror::NewFromDriverCommandError(err)
      .WithClientType(side)
      .WithTransactionIdentifier(s.Identifier())
      .WithFailedCommand(label);
}

// Puts the session id into every line of a logger as raw JSON.
class sessionIDField final : public logger::LogObject {
 public:
  // The text has to be finished, valid JSON: it is written raw, with no quoting or escaping to
  // repair it.
  explicit sessionIDField(std::string json) : json_(std::move(json)) {}
  void MarshalLogObject(logger::Event& e) const override { e.RawJSON("sessionID", json_); }

 private:
  std::string json_;
};

}  // namespace

SourceSession NewSourceSession(std::string identifier, std::shared_ptr<quarn::Session> session) {
  return SourceSession(std::move(identifier), std::move(session));
}

DestinationSession NewDestinationSession(std::string identifier, std::shared_ptr<quarn::Session> session) {
  return DestinationSession(std::move(identifier), std::move(session));
}

LabeledError newLabeledErrorForSourceSession(const base::Error& err, const SourceSession& s, std::string_view label) {
  return newLabeledErrorForSession(err, SourceClientType, s, label);
}

LabeledError newLabeledErrorForDestinationSession(const base::Error& err, const DestinationSession& s,
                                                  std::string_view label) {
  return newLabeledErrorForSession(err, DestinationClientType, s, label);
}

// An error without a server error in it counts as not transient. The runner also asks this about a
// null error, when a transaction succeeds and the context has ended.
bool isTransientTxnError(const base::Error& err) {
  const quarn::ServerError* se = quarn::FirstServerError(err);
  return se != nullptr && se->HasErrorLabel("TransientTransactionError");
}

quarn::TransactionOutcome withTransaction(quarn::Session& session, const opcontext::C& ctx, const TransactionFunc& fn,
                                          std::string_view identifier,
                                          const std::vector<quarn::options::TransactionOptions>& opts) {
  // Both live outside the wrapper and so span both runs of the driver's loop: after two calls in
  // the first run, the first call of the second logs timesCalled 3 and the error of call 2, if it
  // had one.
  base::Error latestErr;
  int64_t timesCalled = 0;
  const quarn::bsoncore::OwnedDocument id = session.ID();
  // The sub-logger function below captures this by reference, so it is declared before txnCtx and
  // outlives it.
  const sessionIDField sid(util::JSONifyQuarnSessionID(id.View()));
  const opcontext::C txnCtx =
      ctx.WithSubLogger([&sid](logger::FacilityLogger z) { return z.With().EmbedObject(sid).Logger(); });

  // The driver calls the wrapper one call after another, never at once, so the two counters need no lock.
  quarn::TransactionCallback wrapper = [&](quarn::SessionContext& sctx) {
    ++timesCalled;
    logger::Event ev = timesCalled == 1 ? txnCtx.Logger().Trace() : txnCtx.Logger().Debug();
    // The first call has no previous error, and the line then carries none.
    if (latestErr) ev.AnErr("errorFromPreviousTransactionFunctionCall", latestErr);
    ev.Int64("timesCalled", timesCalled).Str("transactionIdentifier", identifier).Msg("Calling transaction callback.");
    // The operation context is built over the driver's session context, so what fn does through it
    // belongs to the transaction, while its log lines keep the session id.
    quarn::TransactionOutcome out = fn(txnCtx.WithNewWrappedCtx(sctx.Context()));
    // Overwritten on success too: if a call returned no error and the driver calls again, the next
    // line carries no previous error.
    latestErr = out.Err;
    return out;
  };

  quarn::TransactionOutcome out = session.WithTransaction(txnCtx.Context(), wrapper, opts);
  // Both conditions are needed: with a live context the driver's own loop has done the retrying,
  // and any other error would not be cured by a repeat.
  if (txnCtx.Done() && isTransientTxnError(out.Err)) {
    // The driver's loop gives up on a transient error once the context has ended; one more run lets an
    // operation that committed nothing try again under the same context.
    txnCtx.Logger()
        .Debug()
        .AnErr("expectedErrorFromWithTransaction", out.Err)
        .AnErr("expectedCtxErr", quarnlib::ctxutil::Err(txnCtx.Context()))
        .Msg("Retrying function in transaction after transient error.");
    // This outcome replaces the first, even when it fails again; there is no third run.
    out = session.WithTransaction(txnCtx.Context(), wrapper, opts);
  }
  return out;
}

// ---- Session operations -------------------------------------------------------------------------------------

LabeledError sessionHandle::labeled(const base::Error& err, std::string_view label) const {
  return newLabeledErrorForSession(err, *side_, *this, label);
}

// Two texts differ by side ("StartSession" for the source's start, "AdvanceOperationTIme" with a capital I for
// the destination's): operators already search their logs for them as they stand.
LabeledError sessionHandle::StartTransaction(const std::vector<quarn::options::TransactionOptions>& opts) const {
  // The side is told by address, which works because the constructors store a pointer to one of
  // the two shared side objects, never to a copy.
  return labeled(Session().StartTransaction(opts).error(),
                 side_ == &SourceClientType ? "StartSession" : "StartTransaction");
}

LabeledError sessionHandle::AbortTransaction(const base::Context& ctx) const {
  return labeled(Session().AbortTransaction(ctx).error(), "AbortTransaction");
}

LabeledError sessionHandle::CommitTransaction(const base::Context& ctx) const {
  return labeled(Session().CommitTransaction(ctx).error(), "CommitTransaction");
}

std::pair<std::any, LabeledError> sessionHandle::WithTransaction(
    const opcontext::C& ctx, const TransactionFunc& fn,
    const std::vector<quarn::options::TransactionOptions>& opts) const {
  quarn::TransactionOutcome out = withTransaction(Session(), ctx, fn, Identifier(), opts);
  // The value is handed back even beside an error, so callers check the error first.
  return {std::move(out.Value), labeled(out.Err, "WithTransaction")};
}

LabeledError sessionHandle::AdvanceClusterTime(const quarn::bsoncore::OwnedDocument& clusterTime) const {
  return labeled(Session().AdvanceClusterTime(clusterTime).error(), "AdvanceClusterTime");
}

LabeledError sessionHandle::AdvanceOperationTime(const quarn::driver::session::Timestamp& ts) const {
  return labeled(Session().AdvanceOperationTime(ts).error(),
                 side_ == &SourceClientType ? "AdvanceOperationTime" : "AdvanceOperationTIme");
}

void DestinationSession::EndSession(const opcontext::C& ctx) const {
  // A driver session of another kind has no pinned resources to reach here and is only ended.
  if (auto* x = dynamic_cast<quarn::XSession*>(&Session())) {
    if (base::Status st = x->ClientSession()->ClearPinnedResources(); !st.ok()) {
      ctx.Logger()
          .Fatal()
          .Stack()
          .Err(drivererror::NewFromDriverCommandError(st.error()))
          .Msg("Failed to clear pinned resources when ending session.");
    }
  }
  Session().EndSession(ctx.Context());
}

}  // namespace kelvane::access::handles
