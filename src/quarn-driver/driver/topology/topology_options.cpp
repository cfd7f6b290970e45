/*
 * Translates one client settings object into a topology Config. Settings that are present become
 * entries in two lists, one applied to servers and one applied to connections, and the connection
 * list is finally nested inside the server list. Creating an authenticator from a credential is a
 * separate first step; after it both entry points share the same path. That path validates the
 * settings, collects options, picks an authenticating or a plain handshake, and ends with a trial
 * build of a server configuration so that bad combinations fail early.
 */
#include "quarn-driver/driver/topology/topology_options.h"

#include <utility>

#include "quarn-driver/driver/ocsp/ocsp.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/connection.h"

namespace quarn::driver::topology {

namespace {

base::Error wrapf(const char* what, const base::Error& cause) { return base::Wrap(cause, what); }

// The driver's OIDC callback over the client's: the same arguments and answer in the client's records.
auth::OIDCCallback wrapOIDCCallback(const options::OIDCCallback& client) {
  // An empty client callback has to stay empty. Wrapped in the lambda it would look set to the
  // driver and throw std::bad_function_call when invoked.
  if (!client) return nullptr;
  // The client callback is captured by copy, so the wrapper does not depend on the lifetime of the
  // credential it came from.
  return [client](const base::Context& ctx,
                  const auth::OIDCArgs& args) -> base::Result<std::optional<auth::OIDCCredential>> {
    options::OIDCArgs in;
    in.Version = args.Version;
    // IDPInfo stays unset when the driver has none, so the client callback can tell that case from
    // an info record with empty fields.
    if (args.IDPInfo)
      in.IDPInfo = options::IDPInfo{args.IDPInfo->Issuer, args.IDPInfo->ClientID, args.IDPInfo->RequestScopes};
    in.RefreshToken = args.RefreshToken;
    auto out = client(ctx, in);
    // A client error passes through unchanged, and a success always gives a filled optional, so
    // the driver never gets an empty credential from this wrapper.
    if (!out.ok()) return out.error();
    return std::optional<auth::OIDCCredential>(
        auth::OIDCCredential{out.value().AccessToken, out.value().ExpiresAt, out.value().RefreshToken});
  };
}

}  // namespace

std::optional<auth::Cred> ConvertCreds(const std::optional<options::Credential>& cred) {
  if (!cred) return std::nullopt;
  auth::Cred out;
  out.Source = cred->AuthSource;
  out.Username = cred->Username;
  out.Password = cred->Password;
  // Carried beside Password because an empty string alone cannot tell a blank password from a
  // missing one.
  out.PasswordSet = cred->PasswordSet;
  out.Props = cred->AuthMechanismProperties;
  out.OIDCMachineCallback = wrapOIDCCallback(cred->OIDCMachineCallback);
  out.OIDCHumanCallback = wrapOIDCCallback(cred->OIDCHumanCallback);
  return out;
}

// Gathers what an authenticating handshake needs. Unset optionals become plain defaults: an empty
// application name, not load balanced. With source "admin", user "ann" and no mechanism, DBUser
// becomes "admin.ann"; with a named mechanism it is left alone.
auth::HandshakeOptions newHandshakeOptions(const options::ClientOptions& co,
                                           std::shared_ptr<session::ClusterClock> clock,
                                           std::shared_ptr<driver::Authenticator> authenticator) {
  auth::HandshakeOptions h;
  h.AppName = co.AppName.value_or("");
  h.Authenticator = std::move(authenticator);
  if (co.Compressors) h.Compressors = *co.Compressors;
  h.ClusterClock = std::move(clock);
  if (co.ServerAPIOptions) h.ServerAPI = *co.ServerAPIOptions;
  h.LoadBalanced = co.LoadBalanced.value_or(false);
  // Without a named mechanism the hello asks which ones this user may use.
  if (co.Auth && co.Auth->AuthMechanism.empty()) h.DBUser = co.Auth->AuthSource + "." + co.Auth->Username;
  // The predicate ignores the server description and accepts every server. Unless the setting is
  // true, PerformAuthentication keeps whatever default HandshakeOptions gives it.
  if (co.AuthenticateToAnything.value_or(false)) {
    h.PerformAuthentication = [](const description::Server&) { return true; };
  }
  return h;
}

base::Result<std::shared_ptr<internal::logger::Logger>> newLogger(
    const std::shared_ptr<const options::LoggerOptions>& opts) {
  options::LoggerOptions settings;
  // Copying into a local lets a null pointer follow the same path as real settings, with
  // default-constructed values.
  if (opts) settings = *opts;
  auto logger = internal::logger::New(settings.Sink, settings.MaxDocumentLength, settings.ComponentLevelNumbers());
  if (!logger.ok()) return wrapf("error creating logger", logger.error());
  return std::shared_ptr<internal::logger::Logger>(std::move(logger).value());
}

// The authenticator is created before NewConfigWithAuthenticator validates the settings, so a
// credential problem found here is reported ahead of any other invalid setting. Without a
// credential a null authenticator is passed on, which selects the plain hello.
base::Result<std::shared_ptr<Config>> NewConfig(options::ClientOptions& co,
                                                std::shared_ptr<session::ClusterClock> clock) {
  if (!co.Auth) return NewConfigWithAuthenticator(co, std::move(clock), nullptr);
  std::optional<auth::Cred> cred = ConvertCreds(co.Auth);
  // Dereferencing cred relies on the check above: ConvertCreds returns nothing only when given
  // nothing.
  auto authenticator = auth::CreateAuthenticator(co.Auth->AuthMechanism, *cred, co.HTTPClient);
  if (!authenticator.ok()) return wrapf("error creating authenticator", authenticator.error());
  return NewConfigWithAuthenticator(co, std::move(clock), std::move(authenticator).value());
}

base::Result<std::shared_ptr<Config>> NewConfigWithAuthenticator(options::ClientOptions& co,
                                                                 std::shared_ptr<session::ClusterClock> clock,
                                                                 std::shared_ptr<driver::Authenticator> authenticator) {
  // Validation runs before any setting is read, because the code below copies values without
  // checking them again.
  if (base::Status st = co.Validate(); !st.ok()) return st.error();

  auto cfg = std::make_shared<Config>();
  std::vector<ServerOption> serverOpts;
  std::vector<ConnectionOption> connOpts;

  std::optional<ServerAPIOptions> serverAPI;
  if (co.ServerAPIOptions) {
    serverAPI = *co.ServerAPIOptions;
    serverOpts.push_back(WithServerAPI(serverAPI));
  }

  cfg->URI = co.GetURI();
  // Here and below, only settings that are present overwrite the Config, so its own defaults
  // survive otherwise, such as 0 for SRVMaxHosts.
  if (co.SRVServiceName) cfg->SRVServiceName = *co.SRVServiceName;
  if (co.SRVMaxHosts) cfg->SRVMaxHosts = *co.SRVMaxHosts;

  std::string appName = co.AppName.value_or("");
  if (co.AppName) serverOpts.push_back(WithServerAppName(*co.AppName));

  std::vector<std::string> compressors;
  // An empty list counts as no compression. Otherwise the same names go to the connections, to the
  // servers and, without an authenticator, to the plain hello.
  if (co.Compressors && !co.Compressors->empty()) {
    compressors = *co.Compressors;
    connOpts.push_back(WithCompressors(compressors));
    // Only the exact names carry a level; any other spelling keeps the codec's default.
    for (const std::string& name : compressors) {
      if (name == "zlib") {
        connOpts.push_back(
            WithZlibLevel(co.ZlibLevel ? std::optional<int>(static_cast<int>(*co.ZlibLevel)) : std::nullopt));
      } else if (name == "zstd") {
        connOpts.push_back(
            WithZstdLevel(co.ZstdLevel ? std::optional<int>(static_cast<int>(*co.ZstdLevel)) : std::nullopt));
      }
    }
    serverOpts.push_back(WithCompressionOptions(compressors));
  }

  bool loadBalanced = co.LoadBalanced.value_or(false);

  std::function<std::shared_ptr<driver::Handshaker>()> handshaker;
  if (authenticator) {
    // The clock is copied, not moved, because WithClock needs it again near the end.
    handshaker = auth::NewHandshakerFactory(newHandshakeOptions(co, clock, std::move(authenticator)));
  } else {
    auto hello = std::make_shared<operation::Hello>();
    hello->AppName(appName)
        .Compressors(compressors)
        .ClusterClock(clock)
        .ServerAPI(serverAPI)
        .LoadBalanced(loadBalanced);
    // A plain hello keeps no per-connection state, so one serves every connection.
    handshaker = [hello]() -> std::shared_ptr<driver::Handshaker> { return hello; };
  }
  connOpts.push_back(WithHandshakerFn(std::move(handshaker)));

  // One timeout bounds both opening a connection and a server heartbeat.
  if (co.ConnectTimeout) {
    serverOpts.push_back(WithHeartbeatTimeout(*co.ConnectTimeout));
    connOpts.push_back(WithConnectTimeout(*co.ConnectTimeout));
  }
  if (co.Dialer) connOpts.push_back(WithDialer(co.Dialer));
  // Only an explicit true switches to a single direct connection; false and unset both leave
  // AutomaticMode.
  if (co.Direct.value_or(false)) cfg->Mode = SingleMode;
  if (co.HeartbeatInterval) serverOpts.push_back(WithHeartbeatInterval(*co.HeartbeatInterval));
  // An empty host list keeps the default seed, "localhost:27017".
  if (!co.Hosts.empty()) cfg->SeedList = co.Hosts;

  if (co.MaxConnIdleTime) serverOpts.push_back(WithConnectionPoolMaxIdleTime(*co.MaxConnIdleTime));
  if (co.MaxPoolSize) serverOpts.push_back(WithMaxConnections(*co.MaxPoolSize));
  if (co.MinPoolSize) serverOpts.push_back(WithMinConnections(*co.MinPoolSize));
  if (co.MaxConnecting) serverOpts.push_back(WithMaxConnecting(*co.MaxConnecting));
  if (co.PoolMonitor) serverOpts.push_back(WithConnectionPoolMonitor(co.PoolMonitor));
  if (co.Monitor) connOpts.push_back(WithMonitor(co.Monitor));
  // The monitor is handed to the servers and also kept on the Config for the topology itself.
  if (co.ServerMonitor) {
    serverOpts.push_back(WithServerMonitor(co.ServerMonitor));
    cfg->ServerMonitor = co.ServerMonitor;
  }
  if (co.ReplicaSet) cfg->ReplicaSetName = *co.ReplicaSet;
  if (co.ServerSelectionTimeout) cfg->ServerSelectionTimeout = *co.ServerSelectionTimeout;
  if (co.SocketTimeout) {
    connOpts.push_back(WithReadTimeout(*co.SocketTimeout));
    connOpts.push_back(WithWriteTimeout(*co.SocketTimeout));
  }
  if (co.TLSConfig) connOpts.push_back(WithTLSConfig(*co.TLSConfig));

  // One revocation cache for every connection of this client.
  ocsp::VerifyOptions verify;
  verify.Cache = std::make_shared<ocsp::ConcurrentCache>();
  verify.DisableEndpointChecking = co.DisableOCSPEndpointCheck.value_or(false);
  // The lambda holds the options by value, but their Cache is a shared pointer, so copies of the
  // verifier still share one cache.
  connOpts.push_back(
      WithOCSPVerifier([verify](const base::Context& ctx, const std::vector<std::string>& chain,
                                const std::string& staple) { return ocsp::Verify(ctx, verify, {chain}, staple); }));

  if (co.LoadBalanced) {
    cfg->LoadBalanced = *co.LoadBalanced;
    serverOpts.push_back(WithServerLoadBalanced(*co.LoadBalanced));
    connOpts.push_back(WithConnectionLoadBalanced(*co.LoadBalanced));
  }

  auto logger = newLogger(co.LoggerOptions);
  if (!logger.ok()) return logger.error();
  cfg->logger = std::move(logger).value();
  serverOpts.push_back(withLogger(cfg->logger));
  serverOpts.push_back(withServerMonitoringMode(co.ServerMonitoringMode.value_or("auto")));

  serverOpts.push_back(WithClock(clock));
  // This moves connOpts away, so every connection option must be pushed before this line; a later
  // one would not reach the servers.
  serverOpts.push_back(WithConnectionOptions(std::move(connOpts)));
  // The options must be stored before the trial build below, which reads them from the Config. Its
  // result is dropped and only its error is used.
  cfg->ServerOpts = std::move(serverOpts);

  // Intervals that cannot be honoured are refused here rather than when the first server starts.
  if (auto sc = newServerConfig(cfg->ServerOpts); !sc.ok()) return sc.error();
  return cfg;
}

}  // namespace quarn::driver::topology
