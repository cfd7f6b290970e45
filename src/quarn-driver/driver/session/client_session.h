#pragma once
// The client session: the driver-side state of one logical session (its borrowed server session, causal
// times, snapshot state) and the state machine of its transactions. A session is used by one task at a time
// and takes no lock; its pool locks itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/driver/session/server_session.h"
#include "quarn-driver/internal/uuid/uuid.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn::driver::session {

enum class TransactionState : uint8_t {
  None = 0,
  Starting = 1,
  InProgress = 2,
  Committed = 3,
  Aborted = 4,
};
// "none", "starting", "in progress", "committed", "aborted"; "unknown" otherwise.
std::string_view String(TransactionState s);

struct ClientOptions {
  std::optional<bool> CausalConsistency;
  std::shared_ptr<const readconcern::ReadConcern> DefaultReadConcern;
  std::shared_ptr<const writeconcern::WriteConcern> DefaultWriteConcern;
  std::shared_ptr<const readpref::ReadPref> DefaultReadPreference;
  std::optional<std::chrono::nanoseconds> DefaultMaxCommitTime;
  std::optional<bool> Snapshot;
};

struct TransactionOptions {
  std::shared_ptr<const readconcern::ReadConcern> ReadConcern;
  std::shared_ptr<const writeconcern::WriteConcern> WriteConcern;
  std::shared_ptr<const readpref::ReadPref> ReadPreference;
  std::optional<std::chrono::nanoseconds> MaxCommitTime;
};

const base::Error& ErrSessionEnded();
const base::Error& ErrNoTransactStarted();
const base::Error& ErrTransactInProgress();
const base::Error& ErrAbortAfterCommit();
const base::Error& ErrAbortTwice();
const base::Error& ErrCommitAfterAbort();
const base::Error& ErrUnackWCUnsupported();
const base::Error& ErrSnapshotTransaction();

class Client {
 public:
  std::shared_ptr<session::Server> Server;
  internal::uuid::UUID ClientID;
  bsoncore::OwnedDocument ClusterTime;
  bool Consistent = false;
  std::optional<Timestamp> OperationTime;
  bool IsImplicit = false;
  bool Terminated = false;
  bool RetryingCommit = false;
  bool Committing = false;
  bool Aborting = false;
  bool RetryWrite = false;
  bool RetryRead = false;
  bool Snapshot = false;
  std::shared_ptr<const readconcern::ReadConcern> CurrentRc;
  std::shared_ptr<const readpref::ReadPref> CurrentRp;
  std::shared_ptr<const writeconcern::WriteConcern> CurrentWc;
  std::optional<std::chrono::nanoseconds> CurrentMct;
  std::shared_ptr<const readconcern::ReadConcern> transactionRc;
  std::shared_ptr<const readpref::ReadPref> transactionRp;
  std::shared_ptr<const writeconcern::WriteConcern> transactionWc;
  std::optional<std::chrono::nanoseconds> transactionMaxCommitTime;
  std::shared_ptr<Pool> pool;
  session::TransactionState TransactionState = session::TransactionState::None;
  std::optional<description::Server> PinnedServer;
  bsoncore::OwnedDocument RecoveryToken;
  std::shared_ptr<driver::PinnedConnection> PinnedConnection;
  std::optional<Timestamp> SnapshotTime;

  void IncrementTxnNumber() { Server->IncrementTxnNumber(); }
  void MarkDirty() { Server->MarkDirty(); }

  base::Status SetServer();
  void EndSession();

  base::Status AdvanceClusterTime(const bsoncore::OwnedDocument& clusterTime);
  base::Status AdvanceOperationTime(Timestamp ts);
  base::Status UpdateUseTime();
  void UpdateRecoveryToken(const bsoncore::OwnedDocument& reply);
  void UpdateSnapshotTime(const bsoncore::OwnedDocument& reply);

  // Each fails with "ended session was used" first once the session has ended.
  base::Status CheckStartTransaction() const;
  base::Status CheckCommitTransaction() const;
  base::Status CheckAbortTransaction() const;
  base::Status StartTransaction(const TransactionOptions* opts);
  base::Status CommitTransaction();
  base::Status AbortTransaction();
  void UpdateCommitTransactionWriteConcern();

  bool TransactionStarting() const { return TransactionState == session::TransactionState::Starting; }
  bool TransactionInProgress() const { return TransactionState == session::TransactionState::InProgress; }
  bool TransactionCommitted() const { return TransactionState == session::TransactionState::Committed; }

  // "ended session was used" for an explicit session that has ended; otherwise clears the pins of a
  // session outside a transaction.
  base::Status StartCommand();
  base::Status ApplyCommand(const description::Server& desc);
  base::Status ClearPinnedResources();

 private:
  base::Status clearTransactionOpts();
};

// True with a session whose transaction is starting or in progress.
bool TransactionRunning(const Client* c);

// Merges the options in order (a later set field wins) and borrows a server session from the pool.
// "causal consistency and snapshot cannot both be set for a session" before anything is borrowed.
base::Result<std::shared_ptr<Client>> NewClientSession(std::shared_ptr<Pool> pool, internal::uuid::UUID clientID,
                                                       const std::vector<const ClientOptions*>& opts = {});

}  // namespace quarn::driver::session
