// The coordinator's client set-up against quarnsim replica sets: preflight checks by version and feature
// compatibility version, the clients kept, connection strings never shown with their secrets, and the client
// information log.
#include "kelvane/coordinator/clientsetup/clientsetup.h"

#include "kelvane/access/access_fixture.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"

namespace kelvane::clientsetup {
namespace {

namespace qstorage = quarnsim::storage;
using access::testing::LoggedCtx;
using labelederror::LabeledError;
using quarn::bson::primitive::ObjectID;
namespace bp = quarn::bson::primitive;

options::Options optionsFor(std::string c0, std::string c1) {
  options::Options o;
  o.Cluster0 = std::move(c0);
  o.Cluster1 = std::move(c1);
  o.ID = "test";
  o.HiddenFlags = std::make_shared<flagvalues::HiddenFlagValues>();
  return o;
}

ClientSetup setupFor(std::string c0 = "", std::string c1 = "") {
  return ClientSetup(optionsFor(std::move(c0), std::move(c1)), "process-uuid",
                     retry::Retryer::New(std::chrono::seconds(5)));
}

void disconnectClients(const opcontext::C& ctx, const Clients& c) {
  (void)c.srcClient.Disconnect(ctx);
  (void)c.dstClient.Disconnect(ctx);
  (void)c.longTimeoutSrcClient.Disconnect(ctx);
  (void)c.longTimeoutDstClient.Disconnect(ctx);
}

qstorage::Value fcvDoc(std::string version, std::string extraKey = "") {
  std::vector<qstorage::Field> f{{"_id", qstorage::Value::String("featureCompatibilityVersion")},
                                        {"version", qstorage::Value::String(version)}};
  if (!extraKey.empty()) f.push_back(qstorage::Field{extraKey, qstorage::Value::String("7.0")});
  return qstorage::Value::Doc(std::move(f));
}

TEST(Preflight, VersionsAndFeatureCompatibilityVersions) {
  struct Side {
    std::string version;
    std::string fcv = "";  // empty: the server's own
    std::string fcvExtra = "";
  };
  struct Case {
    Side src;
    Side dst;
    std::string want;  // empty: accepted
  } cases[] = {
      // Two test servers started with their defaults (as by hand, with the server program's default --version).
      {{quarnsim::server::ServerOptions{}.version}, {quarnsim::server::ServerOptions{}.version}, ""},
      {{"6.0.17"}, {"7.0.13"}, ""},
      {{"6.0.18"}, {"6.0.17"}, ""},
      {{"6.0.16"}, {"7.0.13"},
       "source and destination version compatibility check: source cluster version check: server version is not at "
       "minimum patch version. Expected version 6.0.17, but server is version 6.0.16"},
      {{"6.0.17"}, {"7.0.12"},
       "source and destination version compatibility check: destination cluster version check: server version is "
       "not at minimum patch version. Expected version 7.0.13, but server is version 7.0.12"},
      {{"4.4.23"}, {"7.0.13"},
       "source and destination version compatibility check: The source version: 4.4 to destination version: 7.0 is "
       "not supported"},
      {{"8.0.0"}, {"8.0.0"}, "source and destination version compatibility check: The source version: 8.0 is not supported"},
      {{"5.0.27", "4.4"}, {"6.0.17"},
       "source and destination version compatibility check: server FCV check for the source: server FCV: 4.4 does "
       "not match the binary version: 5.0.27"},
      {{"6.0.17"}, {"7.0.13", "6.0"}, ""},
      {{"6.0.17"}, {"7.0.13", "5.0"},
       "source and destination version compatibility check: server FCV check for the destination: server FCV: 5.0 "
       "is less than the minimum supported FCV: 6.0"},
      {{"6.0.17"}, {"7.0.13", "6.0", "targetVersion"},
       "source and destination version compatibility check: server FCV check for the destination: server "
       "upgrading/downgrading check for cluster0: Cluster is undergoing version upgrade or downgrade"},
      {{"6.0.17", "6.0", "previousVersion"}, {"7.0.13"},
       "source and destination version compatibility check: server FCV check for the source: server "
       "upgrading/downgrading check for cluster0: Cluster is undergoing version upgrade or downgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src.version + " -> " + c.dst.version);
    auto clusters = testsupport::Clusters::Start({.version = c.src.version}, {.version = c.dst.version});
    ASSERT_TRUE(clusters.ok()) << clusters.error().Message();
    if (!c.src.fcv.empty())
      (*clusters)->source->Sim().backend().SetFeatureCompatibilityDocument(fcvDoc(c.src.fcv, c.src.fcvExtra));
    if (!c.dst.fcv.empty())
      (*clusters)->destination->Sim().backend().SetFeatureCompatibilityDocument(fcvDoc(c.dst.fcv, c.dst.fcvExtra));
    LoggedCtx lc;
    opcontext::C ctx = lc.Make();
    auto src = access::testing::Connect<access::handles::SourceClient>(ctx, *(*clusters)->source, access::handles::SourceClientType);
    auto dst = access::testing::Connect<access::handles::DestinationClient>(ctx, *(*clusters)->destination,
                                                                    access::handles::DestinationClientType);
    LabeledError err = setupFor().runPreflightChecks(ctx, src, dst);
    EXPECT_EQ(err ? err.Error() : "", c.want);
    (void)src.Disconnect(ctx);
    (void)dst.Disconnect(ctx);
  }
}

TEST(Preflight, MinimumPatchTable) {
  ClientSetup s = setupFor();
  struct Case {
    std::string version;
    std::vector<int64_t> array;
    bool accepted;
  } cases[] = {
      {"6.0.16", {6, 0, 16, 0}, false}, {"6.0.17", {6, 0, 17, 0}, true}, {"6.0.18", {6, 0, 18, 0}, true},
      {"7.1.0", {7, 1, 0, 0}, true},    {"8.0.0", {8, 0, 0, 0}, true},   {"4.2.3", {4, 2, 3, 0}, false},
      {"5.1.0", {5, 1, 0, 0}, true},    {"6.0", {6, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(!s.checkPatchVersionForServer(c.version, c.array), c.accepted) << c.version;
}

TEST(ClientSet, ConnectsBothSidesAndKeepsFourClients) {
  auto clusters = testsupport::Clusters::Start();
  ASSERT_TRUE(clusters.ok());
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  const std::string srcURI = (*clusters)->source->ConnectionString();
  const std::string dstURI = (*clusters)->destination->ConnectionString();
  ClientSetup s = setupFor(srcURI, dstURI);
  ASSERT_FALSE(s.createClientsAndConnectToClusters(ctx, srcURI, dstURI, "test", retry::Retryer::New(std::chrono::seconds(10))));
  const Clients& c = s.clients();
  EXPECT_FALSE(c.srcClient.IsNil() || c.dstClient.IsNil() || c.longTimeoutSrcClient.IsNil() ||
               c.longTimeoutDstClient.IsNil());
  EXPECT_EQ(c.SrcClusterID, (*clusters)->source->Sim().replicaSet().replicaSetId());
  EXPECT_EQ(c.DstClusterID, (*clusters)->destination->Sim().replicaSet().replicaSetId());
  EXPECT_EQ(c.RedactedSrcURI, access::connect::RedactConnString(srcURI));
  auto lines = lc.LinesWithMessage("Successfully initialized long timeout source and destination clients");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["srcClient.Timeout"], "5m0s");
  EXPECT_EQ(lines[0]["dstClient.Timeout"], "5m0s");
  EXPECT_EQ(lines[0]["longTimeoutSrcClient.Timeout"], "4h10m0s");
  EXPECT_EQ(lines[0]["longTimeoutDstClient.Timeout"], "4h10m0s");
  auto [shards, err] = s.GetShardCount(ctx, c.srcClient);
  EXPECT_FALSE(err);
  EXPECT_EQ(shards, 0);
  EXPECT_FALSE(s.maybeRefreshQuarnsShardRegistry(ctx, c.srcClient));

  // Reversed: the old destination is the source now.
  ASSERT_FALSE(s.RecreateAndReverseClients(ctx));
  EXPECT_EQ(s.clients().SrcClusterID, (*clusters)->destination->Sim().replicaSet().replicaSetId());
  EXPECT_EQ(s.clients().srcClient.GetClientOptions()->GetURI(), dstURI);
  disconnectClients(ctx, s.clients());
  (void)c;
}

TEST(ClientSet, AStandaloneDestinationIsRefusedBeforeAnyLongTimeoutClient) {
  auto clusters = testsupport::Clusters::Start();
  ASSERT_TRUE(clusters.ok());
  quarnsim::StartOptions o;
  o.server.mode = quarnsim::server::Mode::kStandalone;
  o.server.version = "6.0.17";
  auto lone = quarnsim::Server::Start(std::move(o));
  ASSERT_TRUE(lone.ok());
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  const std::string dstURI = "quarndb://" + (*lone)->address() + "/?directConnection=true";
  ClientSetup s = setupFor();
  LabeledError err = s.createClientsAndConnectToClusters(ctx, (*clusters)->source->ConnectionString(), dstURI, "test",
                                                         retry::Retryer::New(std::chrono::seconds(5)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "host is not a replica set or sharded cluster");
  EXPECT_TRUE(s.clients().srcClient.IsNil());
  EXPECT_TRUE(lc.LinesWithMessage("Preflight checks completed.").empty());
  // The destination's id could not be read: it stays nil and the set-up went on.
  EXPECT_EQ(lc.LinesWithMessage("Could not get clusterID for destination cluster; this only impacts telemetry, and "
                                "does not otherwise affect the migration.")
                .size(),
            1u);
}

TEST(Redaction, NoSecretOfAConnectionStringReachesWhatIsShown) {
  const std::string uri =
      "quarndb://user:Pw0SECRET@127.0.0.1:1,127.0.0.1:2?proxyHost=p&proxyPassword=Pw1SECRET"
      "&tlsCertificateKeyFilePassword=Pw2SECRET&authMechanism=QUARNDB-AWS"
      "&authMechanismProperties=AWS_SESSION_TOKEN:Pw3SECRET";
  EXPECT_EQ(access::connect::RedactConnString(uri), "127.0.0.1:1,127.0.0.1:2");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"quarndb+srv://u:p@wd@c0.example.lan/admin?tls=true", "c0.example.lan"},
      {"quarndb://a:1,b:2/db?replicaSet=x", "a:1,b:2"},
      {"quarndb://a:1?proxyPassword=x", "a:1"},
      {"a:1", "a:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(access::connect::RedactConnString(c.in), c.want) << c.in;

  // Logs and errors of a set-up given that string.
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  ClientSetup s = setupFor(uri, uri);
  LabeledError err = s.createClientsAndConnectToClusters(ctx, uri, uri, "test", retry::Retryer::New(std::chrono::seconds(1)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().find("SECRET"), std::string::npos) << err.Error();
  EXPECT_NE(err.Error().find("127.0.0.1:1,127.0.0.1:2"), std::string::npos) << err.Error();
  for (const auto& l : lc.Lines()) EXPECT_EQ(l.dump().find("SECRET"), std::string::npos) << l.dump();
  EXPECT_EQ(lc.LinesWithMessage("Creating clients and connecting to clusters.").at(0)["sourceURI"],
            "127.0.0.1:1,127.0.0.1:2");
  // What the progress report and the usage events are handed.
  auto mismatch = CheckClusterID(bp::NewObjectID(), bp::NewObjectID(), access::handles::SourceClientType,
                                 access::connect::RedactConnString(uri));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch.Message().find("SECRET"), std::string::npos);
}

TEST(ClusterID, ANilIdentifierOnEitherSideMatches) {
  ObjectID a = bp::NewObjectID();
  ObjectID b = bp::NewObjectID();
  EXPECT_FALSE(CheckClusterID(a, a, access::handles::SourceClientType, "h:1"));
  EXPECT_FALSE(CheckClusterID(ObjectID{}, a, access::handles::SourceClientType, "h:1"));
  // A probe that failed at this start must not make a healthy migration look like another cluster's.
  EXPECT_FALSE(CheckClusterID(a, ObjectID{}, access::handles::SourceClientType, "h:1"));
  base::Error err = CheckClusterID(a, b, access::handles::DestinationClientType, "h:1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the saved destination cluster ID (" + a.Hex() +
                               ") does not match the cluster ID of the current destination cluster (" + b.Hex() +
                               ") at h:1 - please ensure that you provided the correct connection strings when "
                               "starting Kelvane");
}

TEST(StartChecks, ClusterNamesAndSourceVersions) {
  ClientSetup s = setupFor("quarndb://c0/", "quarndb://c1/");
  EXPECT_EQ(s.getURIWithIdentifier("cluster1").first, "quarndb://c1/");
  LabeledError err = s.getURIWithIdentifier("Cluster0").second;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "the identifier 'Cluster0' must be one of cluster0 or cluster1");
  auto opts = std::make_shared<quarn::options::ClientOptions>();
  struct Case {
    quarnlib::versions::ServerVersion v;
    bool older;
    std::string want;
  } cases[] = {
      {{5, 0}, false, "version 5.0 is unsupported"},
      {{4, 0}, true, "version 4.0 is unsupported"},
      {{4, 4}, true, ""},
      {{6, 0}, false, ""},
      {{7, 0}, true, "the supportOlderVersions flag cannot be enabled with a source cluster on version 6.0 or greater"},
  };
  for (const Case& c : cases) {
    LabeledError e = s.validateClient(access::handles::NewSourceClient(nullptr, opts, c.v, false), c.older);
    EXPECT_EQ(e ? e.Error() : "", c.want) << c.v.String();
    EXPECT_FALSE(s.validateClient(access::handles::NewDestinationClient(nullptr, opts, c.v, false), c.older));
  }
}

TEST(ClientInfo, LinesOfTwoReplicaSets) {
  auto clusters = testsupport::Clusters::Start({.version = "6.0.17"}, {.members = 2, .version = "7.0.13"});
  ASSERT_TRUE(clusters.ok());
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  const std::string srcURI = (*clusters)->source->ConnectionString();
  const std::string dstURI = (*clusters)->destination->ConnectionString();
  ClientSetup s = setupFor(srcURI, dstURI);
  ASSERT_FALSE(s.createClientsAndConnectToClusters(ctx, srcURI, dstURI, "test", retry::Retryer::New(std::chrono::seconds(10))));
  lc.Mark();
  s.ReportClientInfoInLog(ctx, {6, 0}, {7, 0});
  std::vector<nlohmann::json> lines;
  for (auto l : lc.Lines()) {
    if (l.value("peer", "").empty()) continue;
    l.erase("time");
    l.erase("serverID");
    lines.push_back(l);
  }
  auto hosts = (*clusters)->destination->Hosts();
  auto member = [](const std::string& host, const char* state) {
    return nlohmann::json{{"name", host}, {"ip", "127.0.0.1"}, {"health", 1}, {"state", state}};
  };
  const nlohmann::json auth = {{"authenticatedUserPrivileges", nlohmann::json::array()},
                               {"authenticatedUserRoles", nlohmann::json::array()},
                               {"authenticatedUsers", nlohmann::json::array()}};
  const nlohmann::json concerns = {{"defaultReadConcern", {{"level", "local"}}},
                                   {"defaultReadConcernSource", "implicit"},
                                   {"defaultWriteConcern", {{"w", "majority"}, {"wtimeout", 0}}},
                                   {"defaultWriteConcernSource", "implicit"}};
  std::vector<nlohmann::json> want;
  for (const auto& [peer, version, members] :
       {std::tuple{"source", "6.0", nlohmann::json::array({member((*clusters)->source->Hosts()[0], "PRIMARY")})},
        std::tuple{"destination", "7.0",
                   nlohmann::json::array({member(hosts[0], "PRIMARY"), member(hosts[1], "SECONDARY")})}}) {
    want.push_back({{"level", "info"}, {"peer", peer}, {"quarnVersion", version}, {"authenticationInfo", auth}});
    want.push_back({{"level", "info"}, {"peer", peer}, {"quarnVersion", version}, {"readAndWriteConcerns", concerns}});
    want.push_back({{"level", "info"},
                    {"peer", peer},
                    {"quarnVersion", version},
                    {"topologyType", "replset"},
                    {"replSetMembers", members},
                    {"message", "Cluster topology"}});
  }
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
  disconnectClients(ctx, s.clients());
}

}  // namespace
}  // namespace kelvane::clientsetup
