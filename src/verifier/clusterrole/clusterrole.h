#pragma once
// The verifier's two client roles, so that every component says which cluster it talks to and in which role:
// WatcherClient is the client of the cluster an auditor watches, with the options it was connected with and
// that cluster's server version; MetadataClient is a client of the metadata cluster, marked with the type of
// the watched cluster. Both offer the driver client's operations unchanged.
//
// Small values that components copy; copies share the one connected client, whose operations are thread-safe.
// The driver's own end-of-sessions step stays inside its Disconnect, so it is not offered here.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/quarn/change_stream.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/database.h"
#include "quarnlib/clienttype/clienttype.h"
#include "quarnlib/versions/versions.h"

namespace verifier::clusterrole {

// The driver client's operations over a shared client; a null client fails every operation with a
// ProgrammingError, since using an unset role is a fault of the caller.
class wrappedClient {
 public:
  base::Status Connect(const base::Context& ctx) const;
  quarn::Database Database(std::string name, const std::vector<quarn::options::DatabaseOptions>& opts = {}) const;
  base::Status Disconnect(const base::Context& ctx) const;
  base::Result<std::vector<std::string>> ListDatabaseNames(
      const base::Context& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::ListDatabasesOptions>& opts = {}) const;
  base::Result<quarn::ListDatabasesResult> ListDatabases(
      const base::Context& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::ListDatabasesOptions>& opts = {}) const;
  int64_t NumberSessionsInProgress() const;
  base::Status Ping(const base::Context& ctx, std::shared_ptr<const quarn::readpref::ReadPref> rp = nullptr) const;
  base::Result<std::shared_ptr<quarn::Session>> StartSession(
      const std::vector<quarn::options::SessionOptions>& opts = {}) const;
  std::optional<quarn::options::Duration> Timeout() const;
  base::Status UseSession(const base::Context& ctx,
                          const std::function<base::Status(quarn::SessionContext&)>& fn) const;
  base::Status UseSessionWithOptions(const base::Context& ctx, const quarn::options::SessionOptions& opts,
                                     const std::function<base::Status(quarn::SessionContext&)>& fn) const;
  base::Result<std::unique_ptr<quarn::ChangeStream>> Watch(
      const base::Context& ctx, quarn::Encodable pipeline,
      const std::vector<quarn::options::ChangeStreamOptions>& opts = {}) const;

 protected:
  wrappedClient() = default;
  explicit wrappedClient(std::shared_ptr<quarn::Client> client) : client_(std::move(client)) {}
  quarn::Client& client() const;

  std::shared_ptr<quarn::Client> client_;
};

class WatcherClient : public wrappedClient {
 public:
  // Empty: no client, no options, no version.
  WatcherClient() = default;
  WatcherClient(std::shared_ptr<quarn::Client> client, std::shared_ptr<const quarn::options::ClientOptions> opts,
                quarnlib::versions::ServerVersion version)
      : wrappedClient(std::move(client)), opts_(std::move(opts)), version_(version) {}

  const std::shared_ptr<quarn::Client>& RawClient() const { return client_; }
  const std::shared_ptr<const quarn::options::ClientOptions>& Options() const { return opts_; }
  const quarnlib::versions::ServerVersion& Version() const { return version_; }
  // No client, no options and no version.
  bool IsEmpty() const { return client_ == nullptr && opts_ == nullptr && version_.IsEmpty(); }

 private:
  std::shared_ptr<const quarn::options::ClientOptions> opts_;
  quarnlib::versions::ServerVersion version_;
};

class MetadataClient : public wrappedClient {
 public:
  // Empty: what the auditor hands its hash controllers, which never use it.
  MetadataClient() = default;
  MetadataClient(std::shared_ptr<quarn::Client> client, quarnlib::clienttype::ClientType watchedClientType)
      : wrappedClient(std::move(client)), watchedClientType_(std::move(watchedClientType)) {}

  const quarnlib::clienttype::ClientType& WatchedClientType() const { return watchedClientType_; }
  // "kelvane_reserved_for_verification_<src|dst|type>_metadata" for the watched side.
  std::string DBName() const;
  // The database DBName names, with default database options.
  quarn::Database DB() const;

 private:
  quarnlib::clienttype::ClientType watchedClientType_;
};

}  // namespace verifier::clusterrole
