/*
 * Runs sessions and their transactions, from opening a session on a client to ending it. A context
 * holds the session under sessionKey, and operations get its session client back through
 * sessionFromContext(). The transaction state lives in clientSession_; didCommitAfterStart_ adds
 * whether the current transaction was committed before any command went out. Commit and abort
 * first ask clientSession_ whether the step is allowed, then finish locally or send a command
 * through runEndCommand(). WithTransaction() drives start, callback and commit in a loop.
 */
#include "quarn-driver/quarn/session.h"

#include "quarn-driver/driver/operation/transaction.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client_internal.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/collection_internal.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/quarn/session_internal.h"

namespace quarn {

const base::ContextKey<std::shared_ptr<Session>> sessionKey("quarn.session");

SessionContext NewSessionContext(const base::Context& ctx, std::shared_ptr<Session> s) {
  return SessionContext(base::WithValue(ctx, sessionKey, s), s);
}

std::shared_ptr<Session> SessionFromContext(const base::Context& ctx) {
  const std::shared_ptr<Session>* s = ctx.Value(sessionKey);
  return s == nullptr ? nullptr : *s;
}

std::shared_ptr<driver::session::Client> sessionFromContext(const base::Context& ctx) {
  std::shared_ptr<Session> s = SessionFromContext(ctx);
  // A SessionContext stored as the session stands for the session it wraps.
  while (auto* sc = dynamic_cast<SessionContext*>(s.get())) s = sc->inner();
  if (auto* impl = dynamic_cast<sessionImpl*>(s.get())) return impl->ClientSession();
  return nullptr;
}

// The session made here has no client, so Client() on it gives null and runEndCommand() uses the
// default latency threshold and sets no clock, monitor or authenticator.
base::Context contextWithSession(const base::Context& ctx, std::shared_ptr<driver::session::Client> sess) {
  return base::WithValue(ctx, sessionKey,
                         std::shared_ptr<Session>(std::make_shared<sessionImpl>(std::move(sess), nullptr, nullptr)));
}

// ---- Client entry points --------------------------------------------------------------------------------------

base::Result<std::shared_ptr<Session>> Client::StartSession(const std::vector<options::SessionOptions>& opts) const {
  if (!in_->sessionPool) return ErrClientDisconnected();
  options::SessionOptions merged = options::MergeSessionOptions(opts);
  // The client's settings come first and each option that is set replaces one. Options that set
  // only a write concern leave the session with the client's read concern.
  driver::session::ClientOptions defaults;
  defaults.DefaultReadConcern = in_->readConcern;
  defaults.DefaultReadPreference = in_->readPreference;
  defaults.DefaultWriteConcern = in_->writeConcern;
  if (merged.CausalConsistency) defaults.CausalConsistency = merged.CausalConsistency;
  if (merged.DefaultReadConcern) defaults.DefaultReadConcern = merged.DefaultReadConcern;
  if (merged.DefaultWriteConcern) defaults.DefaultWriteConcern = merged.DefaultWriteConcern;
  if (merged.DefaultReadPreference) defaults.DefaultReadPreference = merged.DefaultReadPreference;
  if (merged.DefaultMaxCommitTime) defaults.DefaultMaxCommitTime = merged.DefaultMaxCommitTime;
  if (merged.Snapshot) defaults.Snapshot = merged.Snapshot;
  base::Result<std::shared_ptr<driver::session::Client>> cs =
      driver::session::NewClientSession(in_->sessionPool, in_->id, {&defaults});
  if (!cs.ok()) return replaceErrors(cs.error());
  (*cs)->RetryWrite = false;
  (*cs)->RetryRead = in_->retryReads;
  // shared_from_this() needs a client owned by a shared_ptr and throws std::bad_weak_ptr
  // otherwise. The session then helps keep the client alive.
  return std::shared_ptr<Session>(std::make_shared<sessionImpl>(*cs, shared_from_this(), in_->deployment));
}

base::Status Client::UseSession(const base::Context& ctx,
                                const std::function<base::Status(SessionContext&)>& fn) const {
  return UseSessionWithOptions(ctx, options::SessionOptions{}, fn);
}

// A failed start returns before fn runs. Otherwise the session ends whatever status fn returns,
// which also aborts a transaction fn left in progress.
base::Status Client::UseSessionWithOptions(const base::Context& ctx, const options::SessionOptions& opts,
                                           const std::function<base::Status(SessionContext&)>& fn) const {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, StartSession({opts}));
  SessionContext sctx = NewSessionContext(ctx, s);
  base::Status st = fn(sctx);
  s->EndSession(ctx);
  return st;
}

// ---- sessionImpl ------------------------------------------------------------------------------------------------

bsoncore::OwnedDocument sessionImpl::ID() const {
  // Server can be null, and the ID is then an empty document.
  return clientSession_->Server ? clientSession_->Server->SessionID : bsoncore::OwnedDocument();
}

base::Status sessionImpl::AdvanceClusterTime(const bsoncore::OwnedDocument& clusterTime) {
  return clientSession_->AdvanceClusterTime(clusterTime);
}

base::Status sessionImpl::AdvanceOperationTime(const driver::session::Timestamp& ts) {
  return clientSession_->AdvanceOperationTime(ts);
}

// The abort goes first because its command is sent on the client session that the last step ends.
void sessionImpl::EndSession(const base::Context& ctx) {
  // A transaction that sent nothing has nothing to abort on a server.
  // Ending cannot fail; a server that misses the abort drops the transaction when the session expires.
  if (clientSession_->TransactionInProgress()) (void)AbortTransaction(ctx);
  clientSession_->EndSession();
}

base::Status sessionImpl::StartTransaction(const std::vector<options::TransactionOptions>& opts) {
  KL_RETURN_IF_ERROR(clientSession_->CheckStartTransaction());
  // If the flag stayed set from an earlier transaction, the commit of this one would finish
  // locally and never reach the server.
  didCommitAfterStart_ = false;
  options::TransactionOptions merged = options::MergeTransactionOptions(opts);
  driver::session::TransactionOptions topts;
  topts.ReadConcern = merged.ReadConcern;
  topts.ReadPreference = merged.ReadPreference;
  topts.WriteConcern = merged.WriteConcern;
  topts.MaxCommitTime = merged.MaxCommitTime;
  return clientSession_->StartTransaction(&topts);
}

template <typename Op>
base::Status sessionImpl::runEndCommand(const base::Context& ctx, Op& op) {
  const quarn::Client* c = client_.get();
  description::SelectorPtr fallback = description::CompositeSelector(
      {description::WriteSelector(),
       description::LatencySelector(c ? c->internals().localThreshold
                                      : std::chrono::nanoseconds(driver::defaultLocalThreshold))});
  op.Session(clientSession_)
      .Database("admin")
      .Deployment(deployment_)
      .WriteConcern(clientSession_->CurrentWc)
      .ServerSelector(makePinnedSelector(clientSession_, fallback))
      .Retry(driver::RetryMode::RetryOncePerCommand);
  if (const bsoncore::OwnedDocument& rt = clientSession_->RecoveryToken; !rt.empty()) {
    op.RecoveryToken(bsoncore::Buffer(rt.bytes().begin(), rt.bytes().end()));
  }
  if (c != nullptr) {
    op.ClusterClock(c->internals().clock)
        .CommandMonitor(c->internals().monitor)
        .ServerAPI(c->internals().serverAPI)
        .Authenticator(c->internals().authenticator);
  }
  return op.Execute(ctx);
}

base::Status sessionImpl::AbortTransaction(const base::Context& ctx) {
  KL_RETURN_IF_ERROR(clientSession_->CheckAbortTransaction());
  // No server knows of a transaction that has sent nothing, so only the local state has to change.
  if (clientSession_->TransactionStarting() || didCommitAfterStart_) return clientSession_->AbortTransaction();
  auto op = driver::operation::AbortTransaction::NewAbortTransaction();
  clientSession_->Aborting = true;
  (void)runEndCommand(ctx, op);  // the transaction ends here whatever the server says
  clientSession_->Aborting = false;
  (void)clientSession_->AbortTransaction();  // and locally, also when a pinned connection would not go back
  return nullptr;
}

base::Status sessionImpl::CommitTransaction(const base::Context& ctx) {
  KL_RETURN_IF_ERROR(clientSession_->CheckCommitTransaction());
  // For start, commit, commit: the first commit finds the transaction starting, sets the flag and
  // finishes locally. The second finds it no longer starting, but the flag keeps it local too, as
  // there is still nothing on a server to commit.
  if (clientSession_->TransactionStarting() || didCommitAfterStart_) {
    didCommitAfterStart_ = true;
    return clientSession_->CommitTransaction();
  }
  if (clientSession_->TransactionCommitted()) clientSession_->RetryingCommit = true;
  auto op = driver::operation::CommitTransaction::NewCommitTransaction();
  op.MaxTime(clientSession_->CurrentMct);
  clientSession_->Committing = true;
  base::Status st = runEndCommand(ctx, op);
  // A time-out leaves the transaction as it was: the next commit sends it afresh.
  if (!st.ok() && IsTimeout(st.error())) return replaceErrors(st.error());
  clientSession_->Committing = false;
  // The commit is recorded locally even when the server answered with an error, and that error
  // takes precedence over a local one.
  base::Status local = clientSession_->CommitTransaction();
  // Later commits of this transaction must not be lost to an election.
  clientSession_->UpdateCommitTransactionWriteConcern();
  if (!st.ok()) return replaceErrors(st.error());
  return local;
}

// Two loops share one time budget. The outer one starts a new transaction and runs fn again, so fn
// must bear being run more than once; the inner one repeats only the commit.
TransactionOutcome sessionImpl::WithTransaction(const base::Context& ctx, const TransactionCallback& fn,
                                                const std::vector<options::TransactionOptions>& opts) {
  base::Clock& clock = ctx.GetClock();
  const base::TimePoint start = clock.Now();
  // The budget is checked only after a failure and does not interrupt fn. A retryable failure at
  // 119 seconds is tried again; one at 120 is returned.
  const auto timeUp = [&] { return clock.Now() - start >= withTransactionTimeout; };
  // Commit and abort must still reach the server after ctx is cancelled, so they run without its
  // cancellation.
  const base::Context detached = base::WithoutCancel(ctx);
  const auto running = [&] { return clientSession_->TransactionStarting() || clientSession_->TransactionInProgress(); };
  while (true) {
    if (base::Status st = StartTransaction(opts); !st.ok()) return {{}, st.error()};
    std::shared_ptr<Session> self = weak_from_this().lock();
    // The aliasing constructor with an empty owner keeps nothing alive and deletes nothing, so the
    // session in sctx is then valid only while this object exists.
    if (!self) self = std::shared_ptr<Session>(std::shared_ptr<Session>(), this);  // not owned by a shared_ptr
    SessionContext sctx = NewSessionContext(ctx, self);
    TransactionOutcome out = fn(sctx);
    if (out.Err) {
      // The callback's error is the answer; the abort only tidies up after it.
      if (running()) (void)AbortTransaction(detached);
      // Out of time, the error comes back without fn's value; a non-transient error further down
      // comes back with it.
      if (timeUp()) return {{}, out.Err};
      if (errorHasLabel(out.Err, driver::TransientTransactionError)) continue;
      return out;
    }
    // fn may have committed or aborted by itself; its value then stands and no commit is sent.
    const driver::session::TransactionState state = clientSession_->TransactionState;
    if (state == driver::session::TransactionState::None || state == driver::session::TransactionState::Committed ||
        state == driver::session::TransactionState::Aborted) {
      return {std::move(out.Value), nullptr};
    }
    if (base::Error cerr = ctx.Err()) {
      (void)AbortTransaction(detached);  // the context's end is the answer
      return {{}, cerr};
    }
    bool restart = false;
    while (true) {
      base::Status st = CommitTransaction(detached);
      if (st.ok()) return {std::move(out.Value), nullptr};
      if (timeUp()) return {std::move(out.Value), st.error()};
      // Only the server's own reply decides; a wrapped one came from elsewhere.
      const auto* ce = dynamic_cast<const CommandError*>(st.error().get());
      if (ce != nullptr) {
        // An unknown result means the commit may have happened, so the commit alone is repeated.
        // If the server's time limit ran out, it is not, and the next label decides.
        if (ce->HasErrorLabel(driver::UnknownTransactionCommitResult) && !ce->IsMaxTimeMSExpiredError()) continue;
        // Repeating the commit is no use here: fn has to run anew in a fresh transaction.
        if (ce->HasErrorLabel(driver::TransientTransactionError)) {
          restart = true;
          break;
        }
      }
      return {std::move(out.Value), st.error()};
    }
    if (!restart) return {};
  }
}

}  // namespace quarn
