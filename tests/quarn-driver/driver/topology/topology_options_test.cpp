/*
 * Checks how client settings become a topology configuration, and what values servers and
 * connections hold once they have applied it. Most tests pass settings to Build, which calls
 * NewConfig, and then to Apply, which runs the server options and after them the connection
 * options that those carry, so the expectations look at final values and not at the list of
 * options. Handshake options and credentials are also converted directly, because parts of them
 * cannot be read back from a finished connection configuration. No topology is started here; the
 * tests share only these two helpers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/net.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/driver/topology/topology_options.h"
#include "quarn-driver/event/monitoring.h"
#include "quarn-driver/event/pool.h"

namespace quarn::driver::topology {
namespace {

using std::chrono::seconds;

// What a server and each of its connections end up with when they apply the configuration's options.
struct Applied {
  // Still holds the list of connection options after Apply, so a test can check their number as
  // well as their effect.
  serverConfig server;
  // Starts from the defaults; only the options found in the server configuration change it.
  connectionConfig conn;
};

// Works in two stages, because connection options travel inside the server options:
// newServerConfig collects them in connectionOpts, and running that list in order on a default
// connectionConfig gives what one connection would see. A refused server option marks the test as
// failed and returns defaults, since ASSERT macros cannot leave a function that returns a value.
Applied Apply(const Config& cfg) {
  Applied a;
  auto sc = newServerConfig(cfg.ServerOpts);
  EXPECT_TRUE(sc.ok()) << sc.error().Message();
  if (!sc.ok()) return a;
  a.server = std::move(sc).value();
  // Order matters: when two options write the same field, the later one wins.
  for (const ConnectionOption& o : a.server.connectionOpts) o(a.conn);
  return a;
}

// Takes the settings by reference because NewConfig works on the caller's object, which remembers
// the outcome of its validation. On an error the test is marked as failed and an empty
// configuration comes back, so callers can dereference the result without a null check.
std::shared_ptr<Config> Build(options::ClientOptions& co, std::shared_ptr<session::ClusterClock> clock = nullptr) {
  auto cfg = NewConfig(co, std::move(clock));
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? cfg.value() : std::make_shared<Config>();
}

// Pins the defaults, so a changed default shows up here and not as a puzzling failure elsewhere.
// The clock is passed in to show that the same object, not a copy, reaches the servers.
TEST(TopologyOptions, EmptySettings) {
  options::ClientOptions co;
  auto clock = std::make_shared<session::ClusterClock>();
  auto cfg = Build(co, clock);
  EXPECT_EQ(cfg->Mode, AutomaticMode);
  EXPECT_EQ(cfg->SeedList, std::vector<std::string>{"localhost:27017"});
  EXPECT_EQ(cfg->ServerSelectionTimeout, seconds(30));
  EXPECT_EQ(cfg->URI, "");
  EXPECT_EQ(cfg->ReplicaSetName, "");
  EXPECT_FALSE(cfg->LoadBalanced);
  EXPECT_EQ(cfg->SRVMaxHosts, 0);
  EXPECT_EQ(cfg->SRVServiceName, "");
  EXPECT_FALSE(cfg->ServerMonitor);
  // A fatal check: without a logger the comparison with the server's logger below would hold for
  // two null pointers and prove nothing.
  ASSERT_TRUE(cfg->logger);
  // Logger, monitoring mode, cluster clock and the connection options; nothing else.
  EXPECT_EQ(cfg->ServerOpts.size(), 4u);

  Applied a = Apply(*cfg);
  EXPECT_EQ(a.server.logger, cfg->logger);
  EXPECT_EQ(a.server.serverMonitoringMode, "auto");
  EXPECT_EQ(a.server.clock, clock);
  // Heartbeats have their own interval and timeout, both 10 seconds here, while a connection's
  // connect timeout is 30. The two timeouts part only while the client sets no connect timeout; a
  // set one replaces both.
  EXPECT_EQ(a.server.heartbeatInterval, seconds(10));
  EXPECT_EQ(a.server.heartbeatTimeout, seconds(10));
  EXPECT_TRUE(a.server.compressionOpts.empty());
  EXPECT_FALSE(a.server.serverAPI);
  EXPECT_FALSE(a.server.loadBalanced);
  // A plain hello and the revocation check; every other connection setting keeps its default.
  EXPECT_EQ(a.server.connectionOpts.size(), 2u);
  ASSERT_TRUE(a.conn.newHandshaker);
  // The factory returns a base type, so the cast is what tells a plain hello from the
  // authenticating handshaker that a credential brings.
  EXPECT_TRUE(std::dynamic_pointer_cast<operation::Hello>(a.conn.newHandshaker()));
  EXPECT_TRUE(a.conn.ocspVerify);
  EXPECT_TRUE(a.conn.compressors.empty());
  EXPECT_EQ(a.conn.connectTimeout, seconds(30));
  EXPECT_FALSE(a.conn.tlsContext);
}

// Both levels are set in every case, but a connection receives a level only when the matching
// compressor is listed by its exact lower-case name. With {"zlib", "snappy"} the zlib level is 9
// and the zstd level stays unset; with {"ZLIB", "Zstd"} both stay unset.
TEST(TopologyOptions, Compressors) {
  struct Case {
    const char* name;
    std::vector<std::string> compressors;
    std::optional<int> zlib, zstd;
  } cases[] = {
      {"zlib takes its level", {"zlib", "snappy"}, 9, std::nullopt},
      {"zstd takes its level", {"snappy", "zstd"}, std::nullopt, 3},
      {"a name in capitals takes none", {"ZLIB", "Zstd"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::ClientOptions co;
    co.SetCompressors(c.compressors).SetZlibLevel(9).SetZstdLevel(3);
    Applied a = Apply(*Build(co));
    // The names pass through unchanged, in the given order and case, to the connection and to the
    // server alike.
    EXPECT_EQ(a.conn.compressors, c.compressors);
    EXPECT_EQ(a.server.compressionOpts, c.compressors);
    EXPECT_EQ(a.conn.zlibLevel, c.zlib);
    EXPECT_EQ(a.conn.zstdLevel, c.zstd);
  }
}

// Sets nearly everything at once, with a different number for each duration (7, 5, 4, 3 and 60
// seconds), so that a value delivered to the wrong field cannot pass unnoticed.
TEST(TopologyOptions, ClientSettingsReachServersAndConnections) {
  auto dialer = std::make_shared<base::net::TcpDialer>();
  auto poolMonitor = std::make_shared<event::PoolMonitor>();
  auto cmdMonitor = std::make_shared<event::CommandMonitor>();
  auto serverMonitor = std::make_shared<event::ServerMonitor>();
  options::ClientOptions co;
  co.SetHosts({"a:1", "b:2"})
      .SetServerSelectionTimeout(seconds(7))
      .SetConnectTimeout(seconds(5))
      .SetSocketTimeout(seconds(4))
      .SetHeartbeatInterval(seconds(3))
      .SetAppName("app")
      .SetMaxPoolSize(50)
      .SetMinPoolSize(2)
      .SetMaxConnecting(4)
      .SetMaxConnIdleTime(seconds(60))
      .SetDialer(dialer)
      .SetPoolMonitor(poolMonitor)
      .SetMonitor(cmdMonitor)
      .SetServerMonitor(serverMonitor)
      .SetServerMonitoringMode("poll")
      .SetSRVMaxHosts(3)
      .SetSRVServiceName("custom")
      .SetLoadBalanced(false)
      .SetTLSConfig(std::make_shared<base::TLSConfig>())
      .SetServerAPIOptions(std::make_shared<options::ServerAPIOptions>(options::ServerAPIOptions{"1", true, {}}));
  auto cfg = Build(co);
  EXPECT_EQ(cfg->SeedList, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(cfg->ServerSelectionTimeout, seconds(7));
  EXPECT_EQ(cfg->ServerMonitor, serverMonitor);
  EXPECT_EQ(cfg->SRVMaxHosts, 3);
  EXPECT_EQ(cfg->SRVServiceName, "custom");
  EXPECT_FALSE(cfg->LoadBalanced);

  Applied a = Apply(*cfg);
  // One connect timeout serves two places: it limits dialing and also replaces the default
  // heartbeat timeout of 10 seconds.
  EXPECT_EQ(a.server.heartbeatTimeout, seconds(5));
  EXPECT_EQ(a.conn.connectTimeout, seconds(5));
  // The single socket timeout is applied to reads and writes alike.
  EXPECT_EQ(a.conn.readTimeout, seconds(4));
  EXPECT_EQ(a.conn.writeTimeout, seconds(4));
  EXPECT_EQ(a.server.heartbeatInterval, seconds(3));
  EXPECT_EQ(a.server.appname, "app");
  EXPECT_EQ(a.server.maxConns, 50u);
  EXPECT_EQ(a.server.minConns, 2u);
  EXPECT_EQ(a.server.maxConnecting, 4u);
  EXPECT_EQ(a.server.poolMaxIdleTime, seconds(60));
  EXPECT_EQ(a.server.poolMonitor, poolMonitor);
  EXPECT_EQ(a.server.serverMonitor, serverMonitor);
  EXPECT_EQ(a.server.serverMonitoringMode, "poll");
  ASSERT_TRUE(a.server.serverAPI);
  EXPECT_EQ(a.server.serverAPI->ServerAPIVersion, "1");
  EXPECT_EQ(a.server.serverAPI->Strict, true);
  // The third member was left empty in the settings, and it must arrive as unset, which is
  // different from an explicit false.
  EXPECT_FALSE(a.server.serverAPI->DeprecationErrors);
  EXPECT_EQ(a.conn.dialer, dialer);
  EXPECT_EQ(a.conn.cmdMonitor, cmdMonitor);
  // An empty TLS configuration yields either a context or a stored error, depending on how
  // building it goes. Both show that the setting reached the connection, which is all that is
  // asked here.
  EXPECT_TRUE(a.conn.tlsContext || a.conn.tlsConfigError);
  EXPECT_TRUE(a.conn.ocspVerify);
  EXPECT_FALSE(a.server.loadBalanced);
  EXPECT_FALSE(a.conn.loadBalanced);
}

// Direct connection picks the mode and load balancing picks a flag, independently of each other.
// An explicit false for direct gives the same mode as leaving it unset.
TEST(TopologyOptions, ModesAndLoadBalancing) {
  struct Case {
    const char* name;
    std::function<void(options::ClientOptions&)> set;
    MonitorMode mode;
    bool loadBalanced;
  } cases[] = {
      {"direct", [](options::ClientOptions& co) { co.SetDirect(true); }, SingleMode, false},
      {"not direct", [](options::ClientOptions& co) { co.SetDirect(false); }, AutomaticMode, false},
      {"load balanced", [](options::ClientOptions& co) { co.SetLoadBalanced(true); }, AutomaticMode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::ClientOptions co;
    c.set(co);
    auto cfg = Build(co);
    EXPECT_EQ(cfg->Mode, c.mode);
    EXPECT_EQ(cfg->LoadBalanced, c.loadBalanced);
    Applied a = Apply(*cfg);
    // Servers and connections each keep a flag of their own, set by separate options, so one could
    // be forgotten while the other is right.
    EXPECT_EQ(a.server.loadBalanced, c.loadBalanced);
    EXPECT_EQ(a.conn.loadBalanced, c.loadBalanced);
  }
}

// The string is kept as written, and so are its hosts: "h2" stays without a port, because
// addresses are made canonical only when the topology uses the seeds. The timeout of 1500
// milliseconds replaces the default of 30 seconds.
TEST(TopologyOptions, ConnectionStringIsKept) {
  options::ClientOptions co;
  co.ApplyURI("quarndb://h1:27018,h2/?replicaSet=rs&serverSelectionTimeoutMS=1500");
  auto cfg = Build(co);
  EXPECT_EQ(cfg->URI, "quarndb://h1:27018,h2/?replicaSet=rs&serverSelectionTimeoutMS=1500");
  EXPECT_EQ(cfg->SeedList, (std::vector<std::string>{"h1:27018", "h2"}));
  EXPECT_EQ(cfg->ReplicaSetName, "rs");
  EXPECT_EQ(cfg->ServerSelectionTimeout, std::chrono::milliseconds(1500));
}

// Calls newHandshakeOptions directly for the fields that depend on the credential, then goes
// through the whole configuration to see which handshaker the connections get.
TEST(TopologyOptions, HandshakeOfAnAuthenticatingClient) {
  struct Case {
    const char* name;
    std::string mechanism;
    // Has three states: unset and false both leave the predicate empty, and only true installs
    // one.
    std::optional<bool> toAnything;
    // Source and user joined by a dot, "admin" and "u" giving "admin.u". It is filled only when no
    // mechanism is named, as the server is then asked which mechanisms that user has; with a named
    // one there is nothing to ask.
    std::string dbUser;
    bool performAll;
  } cases[] = {
      {"negotiated mechanism asks for the user's", "", std::nullopt, "admin.u", false},
      {"named mechanism asks nothing", "SCRAM-SHA-256", std::nullopt, "", false},
      {"authenticate to anything", "SCRAM-SHA-256", true, "", true},
      {"authenticate to anything off", "SCRAM-SHA-256", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::ClientOptions co;
    options::Credential cred;
    cred.AuthMechanism = c.mechanism;
    cred.AuthSource = "admin";
    cred.Username = "u";
    co.SetAuth(cred).SetAppName("app").SetCompressors({"zstd"}).SetLoadBalanced(true);
    co.AuthenticateToAnything = c.toAnything;
    auto clock = std::make_shared<session::ClusterClock>();
    auth::HandshakeOptions h = newHandshakeOptions(co, clock, nullptr);
    EXPECT_EQ(h.DBUser, c.dbUser);
    // An empty function means that the handshaker's own rule applies, so its presence is tested
    // first and it is called only when set.
    EXPECT_EQ(static_cast<bool>(h.PerformAuthentication), c.performAll);
    if (h.PerformAuthentication) {
      // A member kind other than a primary or secondary, to show that the predicate accepts more
      // than the usual targets.
      description::Server arbiter;
      arbiter.Kind = description::ServerKind::RSArbiter;
      EXPECT_TRUE(h.PerformAuthentication(arbiter));
    }
    EXPECT_EQ(h.AppName, "app");
    EXPECT_EQ(h.Compressors, std::vector<std::string>{"zstd"});
    EXPECT_EQ(h.ClusterClock, clock);
    EXPECT_TRUE(h.LoadBalanced);
  }

  // With a credential the connections authenticate instead of sending a plain hello.
  options::ClientOptions co;
  // No mechanism is named, so this is the negotiated case, now taken through NewConfig.
  options::Credential cred;
  cred.Username = "u";
  cred.Password = "p";
  cred.PasswordSet = true;
  co.SetAuth(cred);
  Applied a = Apply(*Build(co));
  ASSERT_TRUE(a.conn.newHandshaker);
  EXPECT_TRUE(std::dynamic_pointer_cast<auth::Handshaker>(a.conn.newHandshaker()));
  // One per connection: handshakes of several connections at once share no state.
  EXPECT_NE(a.conn.newHandshaker(), a.conn.newHandshaker());
}

// No credential converts to no credential, so a caller can pass the client's optional straight
// through. Otherwise the fields are carried over one by one, and this test names each so that a
// forgotten one is noticed.
TEST(TopologyOptions, ConvertCreds) {
  EXPECT_FALSE(ConvertCreds(std::nullopt));
  options::Credential c;
  c.AuthMechanism = "PLAIN";
  c.AuthSource = "$external";
  c.Username = "u";
  c.Password = "p";
  c.PasswordSet = true;
  c.AuthMechanismProperties = std::map<std::string, std::string>{{"SERVICE_NAME", "svc"}};
  std::optional<auth::Cred> d = ConvertCreds(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Source, "$external");
  EXPECT_EQ(d->Username, "u");
  EXPECT_EQ(d->Password, "p");
  EXPECT_TRUE(d->PasswordSet);
  EXPECT_EQ(d->Props, c.AuthMechanismProperties);
  // Unset callbacks must stay empty. A wrapper around an empty function would look set and fail
  // only when called.
  EXPECT_FALSE(d->OIDCMachineCallback);
  EXPECT_FALSE(d->OIDCHumanCallback);
}

// The client's callback speaks the options types and the authenticator the auth types, so
// conversion wraps the callback and translates arguments on the way in and the credential on the
// way out. The test calls the wrapper three times and looks at both directions.
TEST(TopologyOptions, ConvertCredsWrapsTheOIDCCallbacks) {
  options::OIDCArgs seen;
  options::Credential c;
  c.OIDCHumanCallback = [&](const base::Context&,
                            const options::OIDCArgs& args) -> base::Result<options::OIDCCredential> {
    // Recorded before the refusal below, so the arguments of a failing call can be checked too.
    seen = args;
    // An absent token compares unequal to the text, so a call without one goes on to succeed.
    if (args.RefreshToken == "expired") return base::NewError("refresh refused");
    return options::OIDCCredential{"token", std::chrono::system_clock::time_point(std::chrono::seconds(5)), "next"};
  };
  std::optional<auth::Cred> d = ConvertCreds(c);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->OIDCMachineCallback);
  ASSERT_TRUE(d->OIDCHumanCallback);

  auth::OIDCArgs args;
  args.Version = 1;
  args.IDPInfo = auth::IDPInfo{"issuer", "client", {"s1", "s2"}};
  args.RefreshToken = "r";
  auto got = d->OIDCHumanCallback(base::Context::Background(), args);
  ASSERT_TRUE(got.ok());
  // The result holds a value that may itself be empty, so success alone does not allow reading its
  // fields.
  ASSERT_TRUE(got.value());
  EXPECT_EQ(got.value()->AccessToken, "token");
  EXPECT_EQ(got.value()->ExpiresAt, std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  EXPECT_EQ(got.value()->RefreshToken, "next");
  EXPECT_EQ(seen.Version, 1);
  ASSERT_TRUE(seen.IDPInfo);
  EXPECT_EQ(seen.IDPInfo->Issuer, "issuer");
  EXPECT_EQ(seen.IDPInfo->ClientID, "client");
  EXPECT_EQ(seen.IDPInfo->RequestScopes, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(seen.RefreshToken, "r");

  // Without a provider or a refresh token the client is told none; its error comes back unchanged.
  args.IDPInfo.reset();
  args.RefreshToken = "expired";
  auto failed = d->OIDCHumanCallback(base::Context::Background(), args);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "refresh refused");
  // The first call had filled this in, so finding it empty shows that the absence was passed on.
  EXPECT_FALSE(seen.IDPInfo);
  args.RefreshToken.reset();
  (void)d->OIDCHumanCallback(base::Context::Background(), args);
  // The call before left "expired" here; it is gone only if the wrapper handed over an empty
  // token.
  EXPECT_FALSE(seen.RefreshToken);
}

// Each case takes fresh settings, because a validation result stays with the object and would leak
// into the next case.
TEST(TopologyOptions, Refusals) {
  struct Case {
    const char* name;
    std::function<void(options::ClientOptions&)> set;
    std::string err;  // the error text starts with this
  } cases[] = {
      {"earlier parse error first",
       [](options::ClientOptions& co) {
         // Carries two faults at once, a bad number in the string and a zero interval; the
         // expected text shows which of them is reported.
         co.ApplyURI("quarndb://h/?heartbeatFrequencyMS=x").SetHeartbeatInterval(seconds(0));
       },
       "error parsing uri"},
      {"validation",
       [](options::ClientOptions& co) {
         co.SetHosts({"a", "b"}).SetDirect(true);
       },
       "a direct connection cannot be made if multiple hosts are specified"},
      {"unknown mechanism",
       [](options::ClientOptions& co) {
         options::Credential c;
         // The other settings are valid, so this error comes from creating the authenticator,
         // while the configuration is built and not at the first connection.
         c.AuthMechanism = "NO-SUCH-MECHANISM";
         c.Username = "u";
         co.SetAuth(c);
       },
       "error creating authenticator: "},
      {"zero heartbeat interval", [](options::ClientOptions& co) { co.SetHeartbeatInterval(seconds(0)); },
       "heartbeat interval must be greater than 0"},
      {"negative heartbeat interval", [](options::ClientOptions& co) { co.SetHeartbeatInterval(-seconds(1)); },
       "heartbeat interval must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options::ClientOptions co;
    c.set(co);
    auto cfg = NewConfig(co, nullptr);
    ASSERT_FALSE(cfg.ok());
    // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
    // when the message begins with the expected text. The rest of the message may vary.
    EXPECT_EQ(cfg.error().Message().rfind(c.err, 0), 0u) << cfg.error().Message();
  }

  // The validation's outcome stays with the settings: asked again, they give the same error.
  options::ClientOptions co;
  co.SetHosts({"a", "b"}).SetDirect(true);
  auto first = NewConfig(co, nullptr);
  ASSERT_FALSE(first.ok());
  // This would make the settings valid if they were checked afresh, so an equal second error shows
  // that the first outcome was kept.
  co.SetDirect(false);
  auto second = NewConfig(co, nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), first.error());
}

TEST(TopologyOptions, LoggerFromTheClientSettings) {
  // Discards what it is given; the test compares only its identity and the enabled levels.
  struct Sink final : internal::logger::LogSink {
    void Error(const base::Error&, std::string_view, const internal::logger::KeyValues&) override {}
    void Info(int, std::string_view, const internal::logger::KeyValues&) override {}
  };
  auto sink = std::make_shared<Sink>();
  auto lo = options::Logger();
  lo->SetSink(sink)
      .SetComponentLevel(options::LogComponent::Topology, options::LogLevel::Debug)
      .SetMaxDocumentLength(50);
  options::ClientOptions co;
  co.SetLoggerOptions(lo);
  auto cfg = Build(co);
  ASSERT_TRUE(cfg->logger);
  EXPECT_EQ(cfg->logger->Sink, sink);
  EXPECT_EQ(cfg->logger->MaxDocumentLength, 50u);
  EXPECT_TRUE(cfg->logger->LevelComponentEnabled(internal::logger::LevelDebug, internal::logger::ComponentTopology));
  // Only the topology component was given a level, so for commands even the less detailed info
  // level is off.
  EXPECT_FALSE(cfg->logger->LevelComponentEnabled(internal::logger::LevelInfo, internal::logger::ComponentCommand));
}

}  // namespace
}  // namespace quarn::driver::topology
