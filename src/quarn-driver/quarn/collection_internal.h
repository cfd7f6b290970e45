#pragma once
// What the collection, database and view handles share and callers do not use: the server selectors of a
// session (pinned server, transaction read preference, output aggregations) and the aggregation body. For
// this library and its tests; callers use collection.h. Selectors are immutable and thread-safe.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/description/selector.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/quarn/client_internal.h"
#include "quarn-driver/quarn/collection.h"

namespace quarn {

// Selects only the session's pinned server when it has one, else defers to the fallback.
class pinnedServerSelector final : public description::ServerSelector {
 public:
  pinnedServerSelector(std::shared_ptr<driver::session::Client> session, description::SelectorPtr fallback)
      : fallback_(std::move(fallback)), session_(std::move(session)) {}
  base::Result<description::ServerList> SelectServer(const description::Topology& topo,
                                                     const description::ServerList& candidates) const override;
  std::optional<description::serverSelectorInfo> info() const override { return fallback_->info(); }

 private:
  description::SelectorPtr fallback_;
  std::shared_ptr<driver::session::Client> session_;
};

description::SelectorPtr makePinnedSelector(std::shared_ptr<driver::session::Client> session,
                                            description::SelectorPtr fallback);
// Inside a running transaction the transaction's read preference replaces the selector.
description::SelectorPtr makeReadPrefSelector(std::shared_ptr<driver::session::Client> session,
                                              description::SelectorPtr selector, std::chrono::nanoseconds threshold);
description::SelectorPtr makeOutputAggregateSelector(std::shared_ptr<driver::session::Client> session,
                                                     std::shared_ptr<const readpref::ReadPref> rp,
                                                     std::chrono::nanoseconds threshold);

// The shared aggregation body of the collection, database and index views.
struct aggregateParams {
  base::Context ctx;
  Encodable pipeline;
  std::shared_ptr<const Client> client;
  std::shared_ptr<const options::BSONOptions> bsonOpts;
  std::shared_ptr<const bson::Registry> registry;
  std::shared_ptr<const readconcern::ReadConcern> readConcern;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern;
  bool retryRead = true;
  std::string db;
  std::string col;  // empty: a database-level aggregation
  description::SelectorPtr readSelector;
  description::SelectorPtr writeSelector;
  std::shared_ptr<const readpref::ReadPref> readPreference;
  std::vector<options::AggregateOptions> opts;
};
base::Result<std::unique_ptr<Cursor>> aggregate(const aggregateParams& a);

namespace detail {
// The fields every index and search-index command takes from the collection and its client.
template <typename Op>
void fillViewCommand(Op& op, const Collection& c, std::shared_ptr<driver::session::Client> sess,
                     description::SelectorPtr selector) {
  const Client& cl = *c.client();
  op.Session(std::move(sess))
      .CommandMonitor(cl.internals().monitor)
      .ServerSelector(std::move(selector))
      .ClusterClock(cl.internals().clock)
      .Database(c.Database().Name())
      .Collection(c.Name())
      .Deployment(cl.internals().deployment)
      .ServerAPI(cl.internals().serverAPI)
      .Authenticator(cl.internals().authenticator)
      .Timeout(cl.Timeout());
}
}  // namespace detail

}  // namespace quarn
