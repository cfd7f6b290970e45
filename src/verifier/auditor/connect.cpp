// The auditor's own clients and the checks made once they are connected.
#include <fmt/format.h>

#include "base/programming_error.h"
#include "base/stack_error.h"
#include "quarn-driver/driver/connstring/connstring.h"
#include "quarn-driver/internal/httputil/httputil.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "verifier/auditor/auditor.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor {

namespace versions = quarnlib::versions;

// Built on the first call and never deleted, so the returned reference stays valid even while
// other statics are being destroyed at exit. Each call hands out the same object, which callers
// return as it is or wrap with detail.
const base::Error& errSRVConnStringUnsupportedWithPre50() {
  static const base::Error* const e = new base::Error(base::NewWithStack(
      "a SRV connection string cannot be used for a cluster with version pre-5.0; please restart the embedded "
      "verifier and use a standard connection string for the cluster instead"));
  return *e;
}

const base::Error& errUnsupportedServerVersion() {
  static const base::Error* const e = new base::Error(
      base::NewWithStack("the embedded verifier does not support the provided QuarnDB server version"));
  return *e;
}

// Builds the options in an order that matters: the HTTP client, then the connection string, then
// the verifier's own settings, then the Azure callback. The settings made after ApplyURI replace
// what the string asked for, so a string naming a secondary read preference still ends with reads
// from the primary and majority read and write concerns.
base::Result<std::shared_ptr<quarn::options::ClientOptions>> verifierClientOptions(
    std::string_view connString, const kelvane::access::connect::Settings& settings) {
  auto opts = std::make_shared<quarn::options::ClientOptions>();
  opts->SetHTTPClient(settings.azure.httpClient ? settings.azure.httpClient
                                                : quarn::internal::httputil::DefaultHTTPClient());
  opts->ApplyURI(connString);
  opts->SetAppName("Kelvane embedded verifier");
  auto wc = std::make_shared<quarn::writeconcern::WriteConcern>();
  wc->W = std::string("majority");
  opts->SetWriteConcern(std::move(wc));
  opts->SetReadConcern(quarn::readconcern::Majority());
  opts->SetReadPreference(quarn::readpref::Primary());
  opts->SetTimeout(kClientTimeout);
  // Works on options that already hold the connection string's settings, so it has to stay after
  // ApplyURI. On failure the caller gets the error and no options, before any connection is tried.
  if (kelvane::labelederror::LabeledError err = kelvane::access::connect::MaybeInstallAzureCallback(*opts, settings)) {
    return base::Error(err);
  }
  return opts;
}

namespace {

// Returns the options next to the client because the watcher's wrapper keeps both. Errors do not
// say which cluster failed; connectedClientsFromOpts adds that.
base::Result<std::pair<std::shared_ptr<quarn::Client>, std::shared_ptr<const quarn::options::ClientOptions>>>
connectToCluster(const base::Context& ctx, std::string_view connString, const kelvane::access::connect::Settings& settings) {
  base::Result<std::shared_ptr<quarn::options::ClientOptions>> opts = verifierClientOptions(connString, settings);
  if (!opts.ok()) return opts.error();
  base::Result<std::shared_ptr<quarn::Client>> client = quarn::Connect(ctx, {*opts});
  if (!client.ok()) return base::Wrap(client.error(), "error connecting to cluster");
  return std::make_pair(*client, std::shared_ptr<const quarn::options::ClientOptions>(*opts));
}

// The version leaves the retried function through the captured variable, which is assigned only by
// an attempt that succeeded. Each attempt must use actx, the context the retryer gives it, and
// returns its raw error so that the retryer can judge it.
base::Result<versions::ServerVersion> versionFromClient(const base::Context& ctx, const quarn::Client& client,
                                                        const kelvane::logger::Logger& logger) {
  versions::ServerVersion version;
  base::Error err =
      retryer::Retryer::New(logger).Run(ctx, "getting build info", [&](const base::Context& actx, retryer::State&) {
        base::Result<quarnlib::quarn::buildinfo::BuildInfo> info =
            quarnlib::quarn::buildinfo::GetFromClient(actx, client);
        if (!info.ok()) return info.error();
        // The reply is read into at least four numbers, so the first two are always there.
        version = info->ServerVersion();
        return base::Error();
      });
  if (err) return base::Wrap(err, "error getting cluster version");
  return version;
}

}  // namespace

// The checks of the guardrails once the scheme is known.
base::Error checkGuardrailsForScheme(const versions::ServerVersion& version, std::string_view scheme,
                                     const quarnlib::clienttype::ClientType& clientType) {
  // This test precedes the version minimums, so it decides which error is seen. A 4.4 source with
  // an SRV string is refused here although 4.4 meets the source minimum; with a standard string it
  // passes.
  if (version.LessThan(versions::V50) && scheme == quarn::driver::connstring::SchemeQuarnDBSRV) {
    return errSRVConnStringUnsupportedWithPre50();
  }
  // Thrown rather than returned, since a missing client type is a mistake in the calling code and
  // not a property of the cluster.
  if (clientType.String().empty()) {
    throw base::ProgrammingError("a ClientType option must be provided when creating a new auditor");
  }
  // The bounds are inclusive: a version equal to the minimum passes. Wrapping keeps the shared
  // error as the cause and adds the role and its minimum.
  if (clientType.IsSource() && version.LessThan(versions::V44)) {
    return base::Wrap(errUnsupportedServerVersion(),
                      fmt::format("source cluster version must be at least {}", versions::V44.String()));
  }
  // The destination's minimum is higher: a 5.0 cluster is accepted as a source but refused as a
  // destination.
  if (clientType.IsDestination() && version.LessThan(versions::V60)) {
    return base::Wrap(errUnsupportedServerVersion(),
                      fmt::format("destination cluster version must be at least {}", versions::V60.String()));
  }
  return nullptr;
}


base::Error checkPostConnectGuardrails(bool isPre60GA, const versions::ServerVersion& version,
                                       std::string_view watcherConnString,
                                       const quarnlib::clienttype::ClientType& clientType) {
  // Without the flag the function returns before parsing, so neither the version, the scheme nor
  // the client type is looked at.
  if (!isPre60GA) return nullptr;
  base::Result<quarn::driver::connstring::ConnString> cs = quarn::driver::connstring::ParseAndValidate(watcherConnString);
  if (!cs.ok()) return base::Wrap(cs.error(), "failed to parse and validate connection string");
  return checkGuardrailsForScheme(version, cs->Scheme, clientType);
}

// The watcher is connected and its version read before the metadata client is made, so a later
// failure leaves one client to close.
base::Result<ConnectedClients> connectedClientsFromOpts(const base::Context& ctx, const Options& opts) {
  auto watcher = connectToCluster(ctx, opts.WatcherConnString, opts.ClientSettings);
  if (!watcher.ok()) return base::Wrap(watcher.error(), "failed to connect to watched cluster");
  base::Result<versions::ServerVersion> version = versionFromClient(ctx, *watcher->first, opts.Logger);
  // Disconnecting under WithoutCancel lets the cleanup run even when the end of ctx caused the
  // failure. Its own result is dropped so that the caller sees the first error.
  if (!version.ok()) {
    (void)watcher->first->Disconnect(base::WithoutCancel(ctx));
    return base::Wrap(version.error(), "failed to get version from watched cluster");
  }
  auto metadata = connectToCluster(ctx, opts.MetadataConnString, opts.ClientSettings);
  if (!metadata.ok()) {
    (void)watcher->first->Disconnect(base::WithoutCancel(ctx));
    return base::Wrap(metadata.error(), "failed to connect to metadata cluster");
  }
  return ConnectedClients{clusterrole::WatcherClient(watcher->first, watcher->second, *version),
                          clusterrole::MetadataClient(metadata->first, opts.ClientType)};
}

}  // namespace verifier::auditor
