#pragma once
// The client API's own Session (sessionImpl) and the helpers through which operations find a context's
// session client. For this library and its tests; callers use session.h. Not thread-safe, like Session.
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/quarn/session.h"

namespace quarn {

class sessionImpl final : public Session, public XSession, public std::enable_shared_from_this<sessionImpl> {
 public:
  sessionImpl(std::shared_ptr<driver::session::Client> cs, std::shared_ptr<const quarn::Client> client,
              std::shared_ptr<driver::Deployment> deployment)
      : clientSession_(std::move(cs)), client_(std::move(client)), deployment_(std::move(deployment)) {}

  base::Status AbortTransaction(const base::Context& ctx) override;
  base::Status AdvanceClusterTime(const bsoncore::OwnedDocument& clusterTime) override;
  base::Status AdvanceOperationTime(const driver::session::Timestamp& ts) override;
  std::shared_ptr<const quarn::Client> Client() const override { return client_; }
  bsoncore::OwnedDocument ClusterTime() const override { return clientSession_->ClusterTime; }
  base::Status CommitTransaction(const base::Context& ctx) override;
  void EndSession(const base::Context& ctx) override;
  bsoncore::OwnedDocument ID() const override;
  std::optional<driver::session::Timestamp> OperationTime() const override { return clientSession_->OperationTime; }
  base::Status StartTransaction(const std::vector<options::TransactionOptions>& opts = {}) override;
  TransactionOutcome WithTransaction(const base::Context& ctx, const TransactionCallback& fn,
                                     const std::vector<options::TransactionOptions>& opts = {}) override;
  const std::shared_ptr<driver::session::Client>& ClientSession() const override { return clientSession_; }

 private:
  void sessionMarker() const override {}
  // Commit and abort share the command set-up: admin, pinned selector, once-per-command retry.
  template <typename Op>
  base::Status runEndCommand(const base::Context& ctx, Op& op);

  std::shared_ptr<driver::session::Client> clientSession_;
  std::shared_ptr<const quarn::Client> client_;
  std::shared_ptr<driver::Deployment> deployment_;
  bool didCommitAfterStart_ = false;  // committed before any command was sent: later ends stay local
};

// The session client of the session ctx carries when it is one of this library's; null otherwise, so the
// operation falls back to an implicit session.
std::shared_ptr<driver::session::Client> sessionFromContext(const base::Context& ctx);
// ctx carrying a bare session client (no Client behind it), as an operation would see a session.
base::Context contextWithSession(const base::Context& ctx, std::shared_ptr<driver::session::Client> sess);

}  // namespace quarn
