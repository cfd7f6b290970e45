#pragma once
// Logical sessions: retryable writes answered once per (lsid, txnNumber), and multi-document transactions.
//
// A transaction works on a snapshot of the data taken by its first statement (a copy of the catalog that
// shares the stored documents' bytes); its reads see the snapshot and its own writes, nobody else sees them
// until commitTransaction applies them to the data under one write lock. A write to a document that someone
// else changed since the snapshot, or that another open transaction has written, fails with WriteConflict
// (112) and aborts the transaction. Errors that a retry of the whole transaction can overcome carry
// "TransientTransactionError".
//
// Thread-safety: SessionStore is thread-safe; one transaction runs one statement at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/mutex.h"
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
SessionArgs ReadSessionArgs(base::ByteView command);

class SessionStore {
 public:
  // The most sessions kept; the least recently used one is forgotten beyond that.
  static constexpr size_t kMaxSessions = 100000;

  // Runs a data command with its session's rules: a retryable write once per txnNumber (a retry gets the
  // first answer), a statement of a transaction against the transaction's snapshot, anything else as is.
  server::CommandReply Run(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req,
                           const std::function<server::CommandReply(Backend&)>& run);

  server::CommandReply Commit(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req);
  server::CommandReply Abort(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req);
  void End(const std::string& lsid);

 private:
  struct Session {
    int64_t txnNumber = -1;
    std::optional<server::CommandReply> retryReply;  // the answer to txnNumber's retryable write
    std::shared_ptr<Transaction> txn;
    uint64_t lastUse = 0;
  };
  Session& sessionLocked(const std::string& lsid) REQUIRES(mu_);
  // The open transaction a commitTransaction or abortTransaction names, or the reply refusing `command`.
  std::variant<std::shared_ptr<Transaction>, server::CommandReply> namedTransaction(const SessionArgs& a,
                                                                                    std::string_view command)
      EXCLUDES(mu_);
  // Forgets the documents the transaction holds against other transactions.
  void releaseLocked(const Transaction* txn) REQUIRES(mu_);

  base::Mutex mu_;
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  // Documents written by open transactions: (namespace, _id bytes) → the transaction.
  std::map<std::string, Transaction*> owners_ GUARDED_BY(mu_);
  uint64_t uses_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarnsim::commands
