#pragma once
// Client: the entry to the driver. It owns the deployment that selects servers, the pool of server sessions,
// the cluster clock, the authenticator and the defaults (read preference, read concern, write concern, retry
// switches, registry, BSON options, time-out) that its database and collection handles inherit.
//
// Thread-safe after Connect: operations only read the client's fields; the session pool, clock and
// deployment lock themselves. NewClient, Connect and Disconnect belong to the client's owner.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/driver/session/server_session.h"
#include "quarn-driver/internal/uuid/uuid.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/clientoptions.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/quarn/encodable.h"
#include "quarn-driver/quarn/results.h"
#include "quarn-driver/quarn/session.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn {

class ChangeStream;
class Database;

// Most server-session identifiers sent in one endSessions command.
inline constexpr size_t endSessionsBatchSize = 10000;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds a client; contacts no server and starts nothing.
  static base::Result<std::shared_ptr<Client>> NewClient(
      const std::vector<std::shared_ptr<const options::ClientOptions>>& opts);

  // Starts the deployment and creates the session pool.
  base::Status Connect(const base::Context& ctx);
  // Ends the pooled server sessions on the servers and stops the deployment.
  base::Status Disconnect(const base::Context& ctx);
  // {ping: 1} on "admin" with rp (null: the client's).
  base::Status Ping(const base::Context& ctx, std::shared_ptr<const readpref::ReadPref> rp = nullptr) const;

  base::Result<ListDatabasesResult> ListDatabases(const base::Context& ctx, Encodable filter,
                                                  const std::vector<options::ListDatabasesOptions>& opts = {}) const;
  base::Result<std::vector<std::string>> ListDatabaseNames(
      const base::Context& ctx, Encodable filter, const std::vector<options::ListDatabasesOptions>& opts = {}) const;

  quarn::Database Database(std::string name, const std::vector<options::DatabaseOptions>& opts = {}) const;

  // ---- Sessions and change streams --------------------------------------------------------------------------
  // ErrClientDisconnected on a client that was never connected.
  base::Result<std::shared_ptr<Session>> StartSession(const std::vector<options::SessionOptions>& opts = {}) const;
  // Runs fn in a new session, ended afterwards whatever fn returned; fn's error is returned.
  base::Status UseSession(const base::Context& ctx, const std::function<base::Status(SessionContext&)>& fn) const;
  base::Status UseSessionWithOptions(const base::Context& ctx, const options::SessionOptions& opts,
                                     const std::function<base::Status(SessionContext&)>& fn) const;
  // A change stream over every database of the cluster.
  base::Result<std::unique_ptr<ChangeStream>> Watch(const base::Context& ctx, Encodable pipeline,
                                                    const std::vector<options::ChangeStreamOptions>& opts = {}) const;

  // Server sessions checked out of the pool; the client must have been connected.
  int64_t NumberSessionsInProgress() const;
  std::optional<options::Duration> Timeout() const { return timeout_; }

  // ---- What the handles share ------------------------------------------------------------------------------
  const internal::uuid::UUID& id() const { return id_; }
  const std::shared_ptr<driver::Deployment>& deployment() const { return deployment_; }
  std::chrono::nanoseconds localThreshold() const { return localThreshold_; }
  bool retryWrites() const { return retryWrites_; }
  bool retryReads() const { return retryReads_; }
  const std::shared_ptr<driver::session::ClusterClock>& clock() const { return clock_; }
  const std::shared_ptr<const readpref::ReadPref>& readPreference() const { return readPreference_; }
  const std::shared_ptr<const readconcern::ReadConcern>& readConcern() const { return readConcern_; }
  const std::shared_ptr<const writeconcern::WriteConcern>& writeConcern() const { return writeConcern_; }
  const std::shared_ptr<const options::BSONOptions>& bsonOpts() const { return bsonOpts_; }
  const std::shared_ptr<const bson::Registry>& registry() const { return registry_; }
  const std::shared_ptr<const event::CommandMonitor>& monitor() const { return monitor_; }
  const std::optional<driver::ServerAPIOptions>& serverAPI() const { return serverAPI_; }
  const std::shared_ptr<driver::session::Pool>& sessionPool() const { return sessionPool_; }
  const std::shared_ptr<driver::Crypt>& crypt() const { return cryptFLE_; }
  const std::shared_ptr<driver::Authenticator>& authenticator() const { return authenticator_; }
  const std::shared_ptr<internal::logger::Logger>& logger() const { return logger_; }

  // Cursor options with the client's monitor, crypt hook and server API and nothing else.
  driver::CursorOptions createBaseCursorOptions() const;
  // ErrWrongClient for a session of another client; none or one of this client passes.
  base::Status validSession(const driver::session::Client* sess) const;
  // The session from the context, or a new implicit one when the pool exists; ErrWrongClient before
  // anything is made for a session of another client.
  base::Result<std::shared_ptr<driver::session::Client>> operationSession(const base::Context& ctx) const;

 private:
  Client() = default;
  void endSessions(const base::Context& ctx);

  internal::uuid::UUID id_;
  std::shared_ptr<driver::Deployment> deployment_;
  std::chrono::nanoseconds localThreshold_ = driver::defaultLocalThreshold;
  bool retryWrites_ = true;
  bool retryReads_ = true;
  std::shared_ptr<driver::session::ClusterClock> clock_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> registry_;
  std::shared_ptr<const event::CommandMonitor> monitor_;
  std::optional<driver::ServerAPIOptions> serverAPI_;
  std::shared_ptr<const event::ServerMonitor> serverMonitor_;
  std::shared_ptr<driver::session::Pool> sessionPool_;
  std::optional<options::Duration> timeout_;
  std::shared_ptr<const internal::httputil::HTTPClient> httpClient_;
  std::shared_ptr<internal::logger::Logger> logger_;
  std::shared_ptr<driver::Crypt> cryptFLE_;
  std::shared_ptr<driver::Authenticator> authenticator_;
};

// NewClient, then Connect; the first error is returned and the client dropped.
base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx,
                                              const std::vector<std::shared_ptr<const options::ClientOptions>>& opts);

// Ends sess when it is present and implicit.
void closeImplicitSession(const std::shared_ptr<driver::session::Client>& sess);

// Ends an implicit session on every way out of an operation unless handed to a cursor.
struct implicitSessionGuard {
  explicit implicitSessionGuard(std::shared_ptr<driver::session::Client> sess) : s(std::move(sess)) {}
  implicitSessionGuard(implicitSessionGuard&& o) noexcept : s(std::move(o.s)) {}
  implicitSessionGuard(const implicitSessionGuard&) = delete;
  implicitSessionGuard& operator=(const implicitSessionGuard&) = delete;
  ~implicitSessionGuard() { closeImplicitSession(s); }
  std::shared_ptr<driver::session::Client> s;
  std::shared_ptr<driver::session::Client> release() { return std::move(s); }
};

inline bool transactionRunning(const std::shared_ptr<driver::session::Client>& s) {
  return driver::session::TransactionRunning(s.get());
}
// No write concern counts as acknowledged.
inline bool ackWrite(const std::shared_ptr<const writeconcern::WriteConcern>& wc) {
  return !wc || writeconcern::Acknowledged(wc.get());
}

// Database and collection names of "db.coll", split at the first dot.
std::pair<std::string, std::string> splitNamespace(std::string_view ns);

}  // namespace quarn
