#pragma once
// Logical sessions: retryable writes answered once per (lsid, txnNumber), and multi-document transactions.
//
// A command on a session checks the session out for as long as it runs, as a server does: another command
// of the same session (the same retryable write sent again on a second connection) waits for it, and then
// gets the answer the first one stored instead of writing again.
//
// A transaction works on a snapshot of the data taken by its first statement (the engine's copy-on-write
// catalog, shared with the live data, so the start costs the same however much is stored); its reads see the
// snapshot and its own writes, nobody else sees them until commitTransaction applies them to the data under
// one write lock. A write to a document that someone else changed since the snapshot, or that another open
// transaction has written, fails with WriteConflict (112) and aborts the transaction. Unique values are
// checked statement by statement against the transaction's view, so documents of one transaction may exchange
// them; the commit refuses (112, before writing anything) only a value that a document it did not write took
// since the snapshot. Errors that a retry of the whole transaction can overcome carry
// "TransientTransactionError".
//
// prepareTransaction makes every check the commit would make and, when they pass, leaves the transaction
// prepared: its commit cannot fail for a conflict any more, since until it ends the documents it writes and the
// unique values they take are held (storage::Hold) against everyone else, whose write of them fails with
// WriteConflict as a write to another open transaction's document does. Others read the committed versions
// meanwhile. A router prepares every shard a transaction wrote on before it commits any.
//
// A transaction still open when its lifetime limit passes is aborted, and so is every open transaction
// when the primary steps down; an abort lets go of the snapshot and of the documents the transaction held.
// A session unused for the session time-out is forgotten (and its transaction aborted). A prepared transaction
// is ended by its commit or abort alone: neither of those, nor the end of its session, reaches it, and its
// session takes no other command meanwhile.
//
// Thread-safety: SessionStore is thread-safe.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::commands {

struct Backend;
struct Transaction;

// The session fields of a command, read from its top level.
struct SessionArgs {
  std::string lsid;  // the lsid document's bytes; empty without a session
  std::optional<int64_t> txnNumber;
  std::optional<bool> autocommit;
  bool startTransaction = false;
};
// Refuses fields of the wrong type (TypeMismatch 14) and combinations a server refuses (InvalidOptions 72:
// a transaction number without a session, autocommit without a transaction number, startTransaction without
// autocommit or set to false; an lsid without its id, 40414).
base::Result<SessionArgs> ReadSessionArgs(base::ByteView command);

struct SessionOptions {
  // Steady time for the time-outs below (must outlive the store); nullptr is the system clock.
  base::Clock* clock = nullptr;
  // A session nobody has used for this long is forgotten.
  base::Duration sessionTimeout = std::chrono::minutes(30);
  // A transaction still open this long after its start is aborted.
  base::Duration transactionLifetime = std::chrono::seconds(60);
  // Sessions kept at most; a command that would start one more fails with TooManyLogicalSessions (261).
  size_t maxSessions = 100000;
};

class SessionStore {
 public:
  explicit SessionStore(SessionOptions options = {});
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Runs a data command with its session's rules: a retryable write once per txnNumber (a retry gets the
  // first answer), a statement of a transaction against the transaction's snapshot, anything else as is.
  server::CommandReply Run(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req,
                           const SessionArgs& args, const std::function<server::CommandReply(Backend&)>& run);

  server::CommandReply Prepare(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req);
  server::CommandReply Commit(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req);
  server::CommandReply Abort(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req);
  void End(const std::string& lsid);
  // Aborts every open transaction (the primary stepped down).
  void AbortAll();

  // Sessions kept, and transactions still open (each holding a snapshot).
  size_t size();
  size_t openTransactions();

 private:
  struct Session {
    int64_t txnNumber = -1;
    std::optional<server::CommandReply> retryReply;  // the answer to txnNumber's retryable write
    std::shared_ptr<Transaction> txn;
    base::TimePoint lastUse{};
    // A command of this session is running (the session is checked out).
    bool busy = false;
    // Its place in byUse_.
    std::list<std::string>::iterator place;
  };
  using Sessions = std::map<std::string, Session>;

  // The session, touched as used now; a new one unless that would pass maxSessions (then nullptr).
  Session* sessionLocked(const std::string& lsid) REQUIRES(mu_);
  // Waits until nobody uses the session, then checks it out; nullptr when it is gone or cannot be made.
  Session* checkOutLocked(const std::string& lsid) REQUIRES(mu_);
  void checkInLocked(const std::string& lsid) REQUIRES(mu_);
  // Forgets sessions idle for the time-out.
  void expireLocked() REQUIRES(mu_);
  // Ends the transaction (or, while a command of its session works on it, marks it to be ended when that
  // command is done): its snapshot and the documents it holds are let go. A prepared one is left alone.
  void abortLocked(Transaction& txn) REQUIRES(mu_);
  // Ends the transaction, committed or aborted, and lets go of its snapshot and of the documents it held here.
  void endLocked(Transaction& txn, bool committed) REQUIRES(mu_);
  // Forgets the documents the transaction holds against other transactions.
  void releaseLocked(Transaction& txn) REQUIRES(mu_);
  void expireTransaction(const std::weak_ptr<Transaction>& txn) EXCLUDES(mu_);

  server::CommandReply runRetryable(Backend& main, const SessionArgs& a, const server::CommandRequest& req,
                                    const std::function<server::CommandReply(Backend&)>& run);
  server::CommandReply runInTransaction(Backend& main, const SessionArgs& a, const server::CommandRequest& req,
                                        const std::function<server::CommandReply(Backend&)>& run);
  // The transaction a prepareTransaction, commitTransaction or abortTransaction names (its session fields read
  // from the request), checked out, or the reply refusing `command`.
  struct Named {
    SessionArgs args;
    std::shared_ptr<Transaction> txn;
  };
  std::variant<Named, server::CommandReply> namedTransaction(const server::CommandRequest& req,
                                                             std::string_view command) EXCLUDES(mu_);
  // Ends a command on a named transaction that did not end it: checks the transaction and its session back in (an
  // abort asked for meanwhile takes effect now) and answers `r`.
  server::CommandReply checkedIn(const Named& named, server::CommandReply r) EXCLUDES(mu_);

  // What the expiry timers reach: the store while it lives.
  struct Reaper {
    base::Mutex mu;
    SessionStore* store GUARDED_BY(mu) = nullptr;
  };

  const SessionOptions options_;
  base::Clock& clock_;
  std::shared_ptr<Reaper> reaper_;
  base::Mutex mu_;
  base::CondVar returned_;  // a session was checked in
  Sessions sessions_ GUARDED_BY(mu_);
  // The sessions' lsids, least recently used first: expiry looks at the front only.
  std::list<std::string> byUse_ GUARDED_BY(mu_);
  // Documents written by open transactions: (namespace, _id bytes) → the transaction.
  std::map<std::string, Transaction*> owners_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarnsim::commands
