#pragma once
// Client: the entry to the driver. It owns the deployment that selects servers, the pool of server sessions,
// the cluster clock, the authenticator and the defaults (read preference, read concern, write concern, retry
// switches, registry, BSON options, time-out) that its database and collection handles inherit.
//
// Thread-safe after Connect: operations only read the client's fields; the session pool, clock and
// deployment lock themselves. NewClient, Connect and Disconnect belong to the client's owner.
//
// This header declares what callers use; what the handles share lives in client_internal.h, so that a file
// using the client does not parse the command layer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/clientoptions.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/quarn/encodable.h"
#include "quarn-driver/quarn/session.h"

namespace quarn {

class ChangeStream;
class Database;
struct ListDatabasesResult;  // results.h
struct clientInternals;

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
  std::optional<options::Duration> Timeout() const;

  // What the client's handles share (the deployment, session pool, clock, authenticator, defaults):
  // client_internal.h defines it, for this library and its tests.
  const clientInternals& internals() const { return *in_; }

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  Client();
  void endSessions(const base::Context& ctx);

  std::unique_ptr<clientInternals> in_;
};

// NewClient, then Connect; the first error is returned and the client dropped.
base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx,
                                              const std::vector<std::shared_ptr<const options::ClientOptions>>& opts);

}  // namespace quarn
