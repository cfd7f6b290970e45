#pragma once
// What a Client's handles share with each other and nothing else uses: the client's state record (the
// deployment, session pool, cluster clock, authenticator, crypt hook, monitors and defaults), the session
// helpers every operation runs through, and the implicit-session guard. For this library and its tests;
// callers of the client API include client.h.
//
// The record is written by NewClient and Connect only; after Connect the handles read it from any number of
// tasks, and the session pool, clock and deployment lock themselves.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/driver/session/server_session.h"
#include "quarn-driver/internal/uuid/uuid.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/session_internal.h"

namespace quarn {

// Most server-session identifiers sent in one endSessions command.
inline constexpr size_t endSessionsBatchSize = 10000;

struct clientInternals {
  internal::uuid::UUID id;
  std::shared_ptr<driver::Deployment> deployment;
  std::chrono::nanoseconds localThreshold = driver::defaultLocalThreshold;
  bool retryWrites = true;
  bool retryReads = true;
  std::shared_ptr<driver::session::ClusterClock> clock;
  std::shared_ptr<const readpref::ReadPref> readPreference;
  std::shared_ptr<const readconcern::ReadConcern> readConcern;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern;
  std::shared_ptr<const options::BSONOptions> bsonOpts;
  std::shared_ptr<const bson::Registry> registry;
  std::shared_ptr<const event::CommandMonitor> monitor;
  std::optional<driver::ServerAPIOptions> serverAPI;
  std::shared_ptr<const event::ServerMonitor> serverMonitor;
  std::shared_ptr<driver::session::Pool> sessionPool;
  std::optional<options::Duration> timeout;
  std::shared_ptr<const internal::httputil::HTTPClient> httpClient;
  std::shared_ptr<internal::logger::Logger> logger;
  std::shared_ptr<driver::Crypt> crypt;
  std::shared_ptr<driver::Authenticator> authenticator;

  // Cursor options with the client's monitor, crypt hook and server API and nothing else.
  driver::CursorOptions createBaseCursorOptions() const;
  // ErrWrongClient for a session of another client; none or one of this client passes.
  base::Status validSession(const driver::session::Client* sess) const;
  // The session from the context, or a new implicit one when the pool exists; ErrWrongClient before
  // anything is made for a session of another client.
  base::Result<std::shared_ptr<driver::session::Client>> operationSession(const base::Context& ctx) const;
};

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
