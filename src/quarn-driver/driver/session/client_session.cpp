/*
 * Keeps the driver-side state of one logical session and steps its transactions through their
 * states. NewClientSession merges options and borrows a server session from the pool, and
 * EndSession gives it back. StartTransaction, CommitTransaction and AbortTransaction change local
 * state and send nothing themselves. StartCommand decides whether pins survive into a command, and
 * ApplyCommand, given the server's description, advances the state. The Committing and Aborting
 * flags let a commit or abort command run with the pins of a transaction that is already marked
 * finished.
 */
#include "quarn-driver/driver/session/client_session.h"

#include "base/error.h"

namespace quarn::driver::session {

std::string_view String(TransactionState s) {
  switch (s) {
    case TransactionState::None:
      return "none";
    case TransactionState::Starting:
      return "starting";
    case TransactionState::InProgress:
      return "in progress";
    case TransactionState::Committed:
      return "committed";
    case TransactionState::Aborted:
      return "aborted";
  }
  return "unknown";
}

KL_FIXED_ERROR(ErrSessionEnded, "ended session was used")
KL_FIXED_ERROR(ErrNoTransactStarted, "no transaction started")
KL_FIXED_ERROR(ErrTransactInProgress, "transaction already in progress")
KL_FIXED_ERROR(ErrAbortAfterCommit, "cannot call abortTransaction after calling commitTransaction")
KL_FIXED_ERROR(ErrAbortTwice, "cannot call abortTransaction twice")
KL_FIXED_ERROR(ErrCommitAfterAbort, "cannot call commitTransaction after calling abortTransaction")
KL_FIXED_ERROR(ErrUnackWCUnsupported, "transactions do not support unacknowledged write concerns")
KL_FIXED_ERROR(ErrSnapshotTransaction, "transactions are not supported in snapshot sessions")

bool TransactionRunning(const Client* c) {
  // Null is accepted and means no transaction. Committed and Aborted count as not running, which
  // is what lets StartTransaction follow them directly.
  return c != nullptr &&
         (c->TransactionState == TransactionState::Starting || c->TransactionState == TransactionState::InProgress);
}

base::Result<std::shared_ptr<Client>> NewClientSession(std::shared_ptr<Pool> pool, internal::uuid::UUID clientID,
                                                       const std::vector<const ClientOptions*>& opts) {
  ClientOptions merged;
  for (const ClientOptions* o : opts) {
    // Null entries are skipped, and an unset field leaves the earlier value alone, so false set
    // explicitly differs from not set.
    if (o == nullptr) continue;
    if (o->CausalConsistency) merged.CausalConsistency = o->CausalConsistency;
    if (o->DefaultReadConcern) merged.DefaultReadConcern = o->DefaultReadConcern;
    if (o->DefaultWriteConcern) merged.DefaultWriteConcern = o->DefaultWriteConcern;
    if (o->DefaultReadPreference) merged.DefaultReadPreference = o->DefaultReadPreference;
    if (o->DefaultMaxCommitTime) merged.DefaultMaxCommitTime = o->DefaultMaxCommitTime;
    if (o->Snapshot) merged.Snapshot = o->Snapshot;
  }
  auto c = std::make_shared<Client>();
  c->ClientID = clientID;
  c->pool = std::move(pool);
  c->transactionRc = merged.DefaultReadConcern;
  c->transactionRp = merged.DefaultReadPreference;
  c->transactionWc = merged.DefaultWriteConcern;
  c->transactionMaxCommitTime = merged.DefaultMaxCommitTime;
  c->Snapshot = merged.Snapshot.value_or(false);
  // Causal consistency defaults to the opposite of snapshot: with neither option set Consistent is
  // true, and with just Snapshot set to true it is false. Only an explicit true for both reaches
  // the error below.
  c->Consistent = merged.CausalConsistency.value_or(!c->Snapshot);
  if (merged.CausalConsistency.value_or(false) && c->Snapshot) {
    return base::NewError("causal consistency and snapshot cannot both be set for a session");
  }
  KL_RETURN_IF_ERROR(c->SetServer());
  return c;
}

// Dereferences pool, so a session built without one must not call this.
base::Status Client::SetServer() {
  KL_ASSIGN_OR_RETURN(Server, pool->GetSession());
  return nullptr;
}

void Client::EndSession() {
  if (Terminated) return;
  // Set before anything is released, so a repeated call stops at the check above and gives nothing
  // back twice.
  Terminated = true;
  if (PinnedConnection) {
    // Ending a session cannot fail: the connection goes back to its pool whatever the bookkeeping says.
    (void)PinnedConnection->UnpinFromTransaction();
    (void)PinnedConnection->Close();
    PinnedConnection.reset();
  }
  // Moving the pointer out leaves this session no way to touch a server session the pool may lend
  // to another client session.
  if (pool) pool->ReturnSession(std::move(Server));
  Server.reset();
}

base::Status Client::AdvanceClusterTime(const bsoncore::OwnedDocument& clusterTime) {
  if (Terminated) return ErrSessionEnded();
  ClusterTime = MaxClusterTime(ClusterTime, clusterTime);
  return nullptr;
}

base::Status Client::AdvanceOperationTime(Timestamp ts) {
  if (Terminated) return ErrSessionEnded();
  // The first timestamp is taken as it is; after that the time can only move forward, and an equal
  // or earlier one is ignored.
  if (!OperationTime || ts.After(*OperationTime)) OperationTime = ts;
  return nullptr;
}

base::Status Client::UpdateUseTime() {
  if (Terminated) return ErrSessionEnded();
  // LastUsed is what the pool's expiry check measures idle time from, so it is read from the
  // pool's own clock where there is a pool.
  if (Server) Server->LastUsed = pool ? pool->clock().Now() : base::SystemClock().Now();
  return nullptr;
}

void Client::UpdateRecoveryToken(const bsoncore::OwnedDocument& reply) {
  base::Result<bsoncore::Value> v = reply.View().LookupErr("recoveryToken");
  if (!v.ok()) return;
  // A token that is not a document is not something a later commit could send back: keep the old one.
  if (auto d = v->DocumentOK()) RecoveryToken = reply.Share(*d);
}

void Client::UpdateSnapshotTime(const bsoncore::OwnedDocument& reply) {
  bsoncore::Document where = reply.View();
  // When cursor is a document the search moves inside it, and an atClusterTime at the top level is
  // then not looked at. Without such a cursor the top level is searched.
  if (base::Result<bsoncore::Value> cursor = where.LookupErr("cursor"); cursor.ok()) {
    if (auto d = cursor->DocumentOK()) where = *d;
  }
  base::Result<bsoncore::Value> v = where.LookupErr("atClusterTime");
  if (!v.ok()) return;
  // Only a timestamp names a snapshot; anything else leaves the known time as it was.
  if (auto ts = v->TimestampOK()) SnapshotTime = Timestamp{ts->first, ts->second};
}

base::Status Client::CheckStartTransaction() const {
  if (Terminated) return ErrSessionEnded();
  if (TransactionRunning(this)) return ErrTransactInProgress();
  if (Snapshot) return ErrSnapshotTransaction();
  return nullptr;
}

base::Status Client::CheckCommitTransaction() const {
  if (Terminated) return ErrSessionEnded();
  // Starting and InProgress pass, and so does Committed, so a commit can be repeated.
  if (TransactionState == TransactionState::None) return ErrNoTransactStarted();
  if (TransactionState == TransactionState::Aborted) return ErrCommitAfterAbort();
  return nullptr;
}

base::Status Client::CheckAbortTransaction() const {
  if (Terminated) return ErrSessionEnded();
  switch (TransactionState) {
    case TransactionState::None:
      return ErrNoTransactStarted();
    case TransactionState::Committed:
      return ErrAbortAfterCommit();
    case TransactionState::Aborted:
      return ErrAbortTwice();
    // Starting and InProgress are the states that may be aborted.
    default:
      return nullptr;
  }
}

base::Status Client::StartTransaction(const TransactionOptions* opts) {
  KL_RETURN_IF_ERROR(CheckStartTransaction());
  // Needs a server session, since the counter lives there; the check above has already refused an
  // ended session, whose Server is gone.
  IncrementTxnNumber();
  RetryingCommit = false;
  if (opts != nullptr) {
    CurrentRc = opts->ReadConcern;
    CurrentRp = opts->ReadPreference;
    CurrentWc = opts->WriteConcern;
    CurrentMct = opts->MaxCommitTime;
  }
  // Defaults are filled in field by field: options that name just a read concern still get the
  // session's default write concern.
  if (!CurrentRc) CurrentRc = transactionRc;
  if (!CurrentRp) CurrentRp = transactionRp;
  if (!CurrentWc) CurrentWc = transactionWc;
  if (!CurrentMct) CurrentMct = transactionMaxCommitTime;
  // Checked after the defaults are merged, because the session's default may be the unacknowledged
  // one. The state has not changed yet, so a refusal leaves no transaction starting.
  if (CurrentWc && !writeconcern::Acknowledged(CurrentWc.get())) {
    (void)clearTransactionOpts();  // the refusal is the error to report
    return ErrUnackWCUnsupported();
  }
  TransactionState = TransactionState::Starting;
  // Pins of the previous transaction must go here: once the state is Starting, StartCommand keeps
  // whatever is pinned.
  return ClearPinnedResources();
}

base::Status Client::CommitTransaction() {
  KL_RETURN_IF_ERROR(CheckCommitTransaction());
  // Options, pins and recovery token are kept, as a repeated commit still needs them; ApplyCommand
  // clears them at the next command run without Committing.
  TransactionState = TransactionState::Committed;
  return nullptr;
}

base::Status Client::AbortTransaction() {
  KL_RETURN_IF_ERROR(CheckAbortTransaction());
  TransactionState = TransactionState::Aborted;
  return clearTransactionOpts();
}

// Raises the write concern to majority and makes sure it has a time limit. A WTimeout of 3 s is
// kept; a missing write concern or a zero WTimeout gives 10 s.
void Client::UpdateCommitTransactionWriteConcern() {
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  if (CurrentWc && CurrentWc->WTimeout != std::chrono::nanoseconds(0)) timeout = CurrentWc->WTimeout;
  CurrentWc = writeconcern::WithOptions(CurrentWc.get(), {writeconcern::WMajority(), writeconcern::WTimeout(timeout)});
}

base::Status Client::clearTransactionOpts() {
  RetryingCommit = false;
  Aborting = false;
  Committing = false;
  CurrentRp.reset();
  CurrentWc.reset();
  CurrentRc.reset();
  RecoveryToken = {};
  return ClearPinnedResources();
}

// The unpin comes before Close because topology's Connection::Close does nothing while a pin is
// held. If either step fails, PinnedConnection stays set and the error is returned.
base::Status Client::ClearPinnedResources() {
  PinnedServer.reset();
  if (PinnedConnection) {
    KL_RETURN_IF_ERROR(PinnedConnection->UnpinFromTransaction());
    KL_RETURN_IF_ERROR(PinnedConnection->Close());
    PinnedConnection.reset();
  }
  return nullptr;
}

base::Status Client::StartCommand() {
  // An ended session has given its server session back: nothing may run in it. An implicit one is refused
  // by the executor once it finds no server session, with a text of its own.
  if (Terminated && !IsImplicit) return ErrSessionEnded();
  // After CommitTransaction or AbortTransaction the state no longer counts as running, so the two
  // flags are what keep the pins for the commit or abort command itself.
  if (!TransactionRunning(this) && !Committing && !Aborting) return ClearPinnedResources();
  return nullptr;
}

base::Status Client::ApplyCommand(const description::Server& desc) {
  // A commit command must leave the state at Committed, or a retry would be refused as having no
  // transaction. An ordinary sequence runs Starting, InProgress, Committed, then None at the next
  // command.
  if (Committing) return nullptr;
  switch (TransactionState) {
    case TransactionState::Starting:
      TransactionState = TransactionState::InProgress;
      if (desc.Kind == description::ServerKind::Quarns) PinnedServer = desc;
      return nullptr;
    case TransactionState::Committed:
    case TransactionState::Aborted:
      TransactionState = TransactionState::None;
      return clearTransactionOpts();
    default:
      return nullptr;
  }
}

}  // namespace quarn::driver::session
