/*
 * Forwards driver operations through one shared client and builds the metadata database's name
 * from the watched cluster's type. Each forwarding method goes through client() first, then passes
 * its arguments on and returns the driver's answer as it is, with no retry or state of its own.
 * DB() takes the same path by way of Database().
 */
#include "verifier/clusterrole/clusterrole.h"

#include "base/programming_error.h"

namespace verifier::clusterrole {

// The check runs on each call, so an empty role can be built and copied and fails only when it is
// used. It throws even from methods that otherwise report failure through a Status or Result.
quarn::Client& wrappedClient::client() const {
  if (client_ == nullptr) throw base::ProgrammingError("verifier client role used without a client");
  return *client_;
}

base::Status wrappedClient::Connect(const base::Context& ctx) const { return client().Connect(ctx); }

quarn::Database wrappedClient::Database(std::string name,
                                        const std::vector<quarn::options::DatabaseOptions>& opts) const {
  return client().Database(std::move(name), opts);
}

// Copies of a role hold the same client, so this disconnects it for all of them.
base::Status wrappedClient::Disconnect(const base::Context& ctx) const { return client().Disconnect(ctx); }

base::Result<std::vector<std::string>> wrappedClient::ListDatabaseNames(
    const base::Context& ctx, quarn::Encodable filter,
    const std::vector<quarn::options::ListDatabasesOptions>& opts) const {
  return client().ListDatabaseNames(ctx, std::move(filter), opts);
}

base::Result<quarn::ListDatabasesResult> wrappedClient::ListDatabases(
    const base::Context& ctx, quarn::Encodable filter,
    const std::vector<quarn::options::ListDatabasesOptions>& opts) const {
  return client().ListDatabases(ctx, std::move(filter), opts);
}

int64_t wrappedClient::NumberSessionsInProgress() const { return client().NumberSessionsInProgress(); }

base::Status wrappedClient::Ping(const base::Context& ctx, std::shared_ptr<const quarn::readpref::ReadPref> rp) const {
  return client().Ping(ctx, std::move(rp));
}

base::Result<std::shared_ptr<quarn::Session>> wrappedClient::StartSession(
    const std::vector<quarn::options::SessionOptions>& opts) const {
  return client().StartSession(opts);
}

std::optional<quarn::options::Duration> wrappedClient::Timeout() const { return client().Timeout(); }

base::Status wrappedClient::UseSession(const base::Context& ctx,
                                       const std::function<base::Status(quarn::SessionContext&)>& fn) const {
  return client().UseSession(ctx, fn);
}

base::Status wrappedClient::UseSessionWithOptions(const base::Context& ctx, const quarn::options::SessionOptions& opts,
                                                  const std::function<base::Status(quarn::SessionContext&)>& fn) const {
  return client().UseSessionWithOptions(ctx, opts, fn);
}

base::Result<std::unique_ptr<quarn::ChangeStream>> wrappedClient::Watch(
    const base::Context& ctx, quarn::Encodable pipeline,
    const std::vector<quarn::options::ChangeStreamOptions>& opts) const {
  return client().Watch(ctx, std::move(pipeline), opts);
}

// Reads only the watched type, so it works without a client: the short type "src" gives
// "kelvane_reserved_for_verification_src_metadata".
std::string MetadataClient::DBName() const {
  return "kelvane_reserved_for_verification_" + watchedClientType_.ShortString() + "_metadata";
}

// Unlike DBName, this needs a client: an empty role throws here.
quarn::Database MetadataClient::DB() const { return Database(DBName()); }

}  // namespace verifier::clusterrole
