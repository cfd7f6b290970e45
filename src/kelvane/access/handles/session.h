#pragma once
// Session handles: a driver session bound to the side it was started on and to a short identifier naming its
// purpose ("ApplyEventsBatch", "persistSyncedMetadata", ...), which every error of the session carries; and the
// transaction runner around the driver's retry loop, which logs each call of the caller's callback and tags every
// line logged through the transaction's context with the session id.
//
// A session belongs to one thread at a time, like the driver session under it; the caller ends it on every path.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/handles/client.h"
#include "quarn-driver/quarn/session.h"

namespace kelvane::access::handles {

// The caller's part of a transaction: its context is the operation context over the transaction's session
// context. Returns a value (any type, or none) and an error.
using TransactionFunc = std::function<quarn::TransactionOutcome(const opcontext::C& sessionCtx)>;

// What both session handles share: the session, its identifier and side, and the transaction operations, whose
// errors are labelled with that side.
class sessionHandle {
 public:
  bool IsNil() const { return session_ == nullptr; }
  quarn::Session& Session() const { return *session_; }
  const std::shared_ptr<quarn::Session>& SessionPtr() const { return session_; }
  const std::string& Identifier() const { return identifier_; }
  quarn::bsoncore::OwnedDocument ID() const { return session_->ID(); }
  quarn::bsoncore::OwnedDocument ClusterTime() const { return session_->ClusterTime(); }
  std::optional<quarn::driver::session::Timestamp> OperationTime() const { return session_->OperationTime(); }
  std::shared_ptr<const quarn::Client> Client() const { return session_->Client(); }

  labelederror::LabeledError StartTransaction(const std::vector<quarn::options::TransactionOptions>& opts = {}) const;
  labelederror::LabeledError AbortTransaction(const base::Context& ctx) const;
  labelederror::LabeledError CommitTransaction(const base::Context& ctx) const;
  std::pair<std::any, labelederror::LabeledError> WithTransaction(
      const opcontext::C& ctx, const TransactionFunc& fn,
      const std::vector<quarn::options::TransactionOptions>& opts = {}) const;
  labelederror::LabeledError AdvanceClusterTime(const quarn::bsoncore::OwnedDocument& clusterTime) const;
  labelederror::LabeledError AdvanceOperationTime(const quarn::driver::session::Timestamp& ts) const;

 protected:
  explicit sessionHandle(const ClientType* side) : side_(side) {}
  sessionHandle(const ClientType* side, std::string identifier, std::shared_ptr<quarn::Session> session)
      : session_(std::move(session)), identifier_(std::move(identifier)), side_(side) {}

 private:
  labelederror::LabeledError labeled(const base::Error& err, std::string_view label) const;

  std::shared_ptr<quarn::Session> session_;
  std::string identifier_;
  const ClientType* side_;
};

class SourceSession : public sessionHandle {
 public:
  SourceSession() : sessionHandle(&SourceClientType) {}  // nil

  // The driver session's own end: a running transaction is aborted, nothing else is cleared.
  void EndSession(const base::Context& ctx) const { Session().EndSession(ctx); }

 private:
  friend SourceSession NewSourceSession(std::string identifier, std::shared_ptr<quarn::Session> session);
  SourceSession(std::string identifier, std::shared_ptr<quarn::Session> session)
      : sessionHandle(&SourceClientType, std::move(identifier), std::move(session)) {}
};

class DestinationSession : public sessionHandle {
 public:
  DestinationSession() : sessionHandle(&DestinationClientType) {}  // nil

  // Releases the server or connection a transaction is pinned to, then ends the driver session. A failure to
  // release is fatal: a pinned connection left behind would carry the next transaction to the wrong server.
  void EndSession(const opcontext::C& ctx) const;

 private:
  friend DestinationSession NewDestinationSession(std::string identifier, std::shared_ptr<quarn::Session> session);
  DestinationSession(std::string identifier, std::shared_ptr<quarn::Session> session)
      : sessionHandle(&DestinationClientType, std::move(identifier), std::move(session)) {}
};

SourceSession NewSourceSession(std::string identifier, std::shared_ptr<quarn::Session> session);
DestinationSession NewDestinationSession(std::string identifier, std::shared_ptr<quarn::Session> session);

// Nil for nil; otherwise the driver error labelled with the side, the session's identifier as the transaction
// identifier and the failed command. No database or collection.
labelederror::LabeledError newLabeledErrorForSourceSession(const base::Error& err, const SourceSession& s,
                                                           std::string_view label);
labelederror::LabeledError newLabeledErrorForDestinationSession(const base::Error& err, const DestinationSession& s,
                                                                std::string_view label);

// The transaction runner: the driver's retry loop over a wrapper of fn that counts and logs each call, run once
// more when the context has ended and the loop's error is a transient transaction error. The outcome of the
// last run is returned unlabelled.
quarn::TransactionOutcome withTransaction(quarn::Session& session, const opcontext::C& ctx, const TransactionFunc& fn,
                                          std::string_view identifier,
                                          const std::vector<quarn::options::TransactionOptions>& opts);

// The error, or one it wraps, is a server error with the label "TransientTransactionError".
bool isTransientTxnError(const base::Error& err);

}  // namespace kelvane::access::handles
