#pragma once
// Session: the caller's handle on one explicit client session. It starts, commits and aborts transactions,
// exposes and advances the session's causal times, and runs a callback inside a transaction with automatic
// retries (WithTransaction). A SessionContext carries a session to the operations run under it; every
// operation of the client API takes its session from its context (sessionFromContext) before making an
// implicit one.
//
// Not thread-safe: a session, and every context that carries it, is used by one task at a time. The commit and
// abort commands use the client's deployment, clock and monitor, which lock themselves. The implementation
// and the helpers that read a context's session client are in session_internal.h.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/options/adminoptions.h"

namespace quarn {

class Client;
class SessionContext;

namespace driver::session {
class Client;
}  // namespace driver::session

// What a transaction callback (and WithTransaction) gives back: a value and an error, either may be empty.
struct TransactionOutcome {
  std::any Value;
  base::Error Err;
};
using TransactionCallback = std::function<TransactionOutcome(SessionContext& sctx)>;

// The time budget of one WithTransaction call: after it, a failure is returned instead of retried.
inline constexpr std::chrono::seconds withTransactionTimeout{120};

class Session {
 public:
  virtual ~Session() = default;
  virtual base::Status AbortTransaction(const base::Context& ctx) = 0;
  virtual base::Status AdvanceClusterTime(const bsoncore::OwnedDocument& clusterTime) = 0;
  virtual base::Status AdvanceOperationTime(const driver::session::Timestamp& ts) = 0;
  virtual std::shared_ptr<const quarn::Client> Client() const = 0;
  virtual bsoncore::OwnedDocument ClusterTime() const = 0;
  virtual base::Status CommitTransaction(const base::Context& ctx) = 0;
  virtual void EndSession(const base::Context& ctx) = 0;
  virtual bsoncore::OwnedDocument ID() const = 0;
  virtual std::optional<driver::session::Timestamp> OperationTime() const = 0;
  virtual base::Status StartTransaction(const std::vector<options::TransactionOptions>& opts = {}) = 0;
  // The retry loop; its time budget is measured with ctx's clock.
  virtual TransactionOutcome WithTransaction(const base::Context& ctx, const TransactionCallback& fn,
                                             const std::vector<options::TransactionOptions>& opts = {}) = 0;

 private:
  // Only this library's sessions are Sessions.
  virtual void sessionMarker() const = 0;
};

// The underlying session client, for callers that must clear its pinned resources before ending it.
class XSession {
 public:
  virtual ~XSession() = default;
  virtual const std::shared_ptr<driver::session::Client>& ClientSession() const = 0;
};

// A context that carries a session: pass it (it converts to a Context) to the operations that should run in
// the session; the session's own operations go to the session.
class SessionContext final : public Session {
 public:
  SessionContext(base::Context ctx, std::shared_ptr<quarn::Session> s) : ctx_(std::move(ctx)), s_(std::move(s)) {}

  const base::Context& Context() const { return ctx_; }
  operator const base::Context&() const { return ctx_; }  // NOLINT: operations take it as their context
  const std::shared_ptr<quarn::Session>& inner() const { return s_; }

  base::Status AbortTransaction(const base::Context& ctx) override { return s_->AbortTransaction(ctx); }
  base::Status AdvanceClusterTime(const bsoncore::OwnedDocument& ct) override { return s_->AdvanceClusterTime(ct); }
  base::Status AdvanceOperationTime(const driver::session::Timestamp& ts) override {
    return s_->AdvanceOperationTime(ts);
  }
  std::shared_ptr<const quarn::Client> Client() const override { return s_->Client(); }
  bsoncore::OwnedDocument ClusterTime() const override { return s_->ClusterTime(); }
  base::Status CommitTransaction(const base::Context& ctx) override { return s_->CommitTransaction(ctx); }
  void EndSession(const base::Context& ctx) override { s_->EndSession(ctx); }
  bsoncore::OwnedDocument ID() const override { return s_->ID(); }
  std::optional<driver::session::Timestamp> OperationTime() const override { return s_->OperationTime(); }
  base::Status StartTransaction(const std::vector<options::TransactionOptions>& opts = {}) override {
    return s_->StartTransaction(opts);
  }
  TransactionOutcome WithTransaction(const base::Context& ctx, const TransactionCallback& fn,
                                     const std::vector<options::TransactionOptions>& opts = {}) override {
    return s_->WithTransaction(ctx, fn, opts);
  }

 private:
  void sessionMarker() const override {}
  base::Context ctx_;
  std::shared_ptr<quarn::Session> s_;
};

// The value a context stores its session under.
extern const base::ContextKey<std::shared_ptr<Session>> sessionKey;

// ctx with s stored under sessionKey, and s.
SessionContext NewSessionContext(const base::Context& ctx, std::shared_ptr<Session> s);
// The session ctx carries, or null.
std::shared_ptr<Session> SessionFromContext(const base::Context& ctx);
}  // namespace quarn
