// The coordinator behind the real binary's HTTP API, against two quarnsim replica sets: a start accepted and
// what it stores, the start's refusals (each leaving the process serving and "IDLE"), the state-transition
// refusal, user write blocking and its privilege refusal, a restart after SIGKILL, the election between two
// processes and a restart whose destination is another cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "testing/support/clusters/clusters.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"

namespace kelvane::testing {
namespace {

namespace bp = quarn::bson::primitive;
using ::testing::HasSubstr;
using testsupport::Clusters;
using testsupport::KelvaneProcess;

// Database on the destination cluster in which the tests look for the migration's records; the
// last test copies two of its collections to another cluster.
constexpr std::string_view kMetadataDB = "kelvane_reserved_for_internal_use";
const std::vector<std::string> kFastFlags = {"--retryTime", "5", "--syncStartDelay", "0"};

// The default, status 0 with a null body, stands for a request that got no HTTP answer.
struct Reply {
  int status = 0;
  nlohmann::json body;
};

// Makes a client for each call, so two threads can post at the same time without sharing one. A
// body that is not JSON becomes a discarded value here instead of throwing from the parse.
Reply Post(const KelvaneProcess& k, const std::string& path, const std::string& body) {
  httplib::Client cli("127.0.0.1", k.Port());
  cli.set_read_timeout(std::chrono::seconds(120));
  auto res = cli.Post("/api/v1" + path, body, "application/json");
  if (!res) return {};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

// Starts both replica sets with default settings unless told otherwise. A function that returns a
// value cannot use ASSERT, so a failure is recorded with EXPECT and comes back as nullptr; callers
// check for that before they go on.
std::unique_ptr<Clusters> StartClusters(testsupport::ClusterSpec src = {}, testsupport::ClusterSpec dst = {}) {
  auto c = Clusters::Start(std::move(src), std::move(dst));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(c).value() : nullptr;
}

// Starts the binary and waits for its webserver line, so that a caller can post straight away. It
// gives nullptr when the process could not be started; a missing webserver line is recorded as a
// failure, but the process is still returned.
std::unique_ptr<KelvaneProcess> StartKelvane(const std::string& c0, const std::string& c1,
                                             std::vector<std::string> extra = kFastFlags, std::string id = "") {
  auto k = KelvaneProcess::Start({.cluster0 = c0, .cluster1 = c1, .id = std::move(id), .extraArgs = std::move(extra)});
  EXPECT_TRUE(k.ok()) << k.error().Message();
  if (!k.ok()) return nullptr;
  EXPECT_TRUE((*k)->WaitForMessage("Running webserver.")) << (*k)->Stderr();
  return std::move(k).value();
}

// Every document of a metadata collection on the cluster, as JSON.
std::vector<nlohmann::json> Stored(testsupport::Cluster& c, std::string_view coll) {
  // Reading stops quietly on an error: a failed client or query gives an empty vector, just as an
  // empty collection does, and a document that cannot be decoded is left out. Tests that need a
  // record therefore assert the size before they index.
  std::vector<nlohmann::json> out;
  auto raw = c.RawClient();
  if (!raw.ok()) return out;
  auto cursor = (*raw)->Database(std::string(kMetadataDB)).Collection(std::string(coll)).Find(base::Context::Background(), bp::D{});
  if (!cursor.ok()) return out;
  while ((*cursor)->Next(base::Context::Background())) {
    bp::D doc;
    if (!(*cursor)->Decode(doc).ok()) continue;
    auto text = quarn::bson::MarshalExtJSON(doc, false, false);  // relaxed: numbers as numbers
    if (text.ok()) out.push_back(nlohmann::json::parse(*text));
  }
  return out;
}

// Counts log lines whose message equals the text in full, not as a part. A line without a message
// counts as an empty one, and each comparison adds 0 or 1.
size_t CountMessages(KelvaneProcess& k, const std::string& message) {
  size_t n = 0;
  for (const auto& l : k.LogLines()) n += l.value("message", "") == message;
  return n;
}

// The plain start request that is accepted on an empty destination; tests about other matters use
// it to get a migration going.
const std::string kStart = R"({"source": "cluster0", "destination": "cluster1"})";
// Logged by the process that wins the election, so counting it across processes tells how many
// coordinators there were.
const std::string kCoordinatorLine = "The global state document was successfully created. This kelvane is now the coordinator.";

TEST(Coordinator, StartAcceptedStoresTheMigrationAndRefusesASecondStart) {
  auto clusters = StartClusters();
  ASSERT_NE(clusters, nullptr);
  auto k = StartKelvane(clusters->source->ConnectionString(), clusters->destination->ConnectionString());
  ASSERT_NE(k, nullptr);

  Reply r = Post(*k, "/start", kStart);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, nlohmann::json::parse(R"({"success": true})")) << k->Stderr();
  EXPECT_EQ(CountMessages(*k, kCoordinatorLine), 1u);

  // The records are read from the destination through a client of the test's own, so what is
  // checked is what was really stored, not what the process says about itself.
  auto resume = Stored(*clusters->destination, "resumeData");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0]["_id"], "coordinator");
  EXPECT_EQ(resume[0]["state"], "RUNNING");
  EXPECT_EQ(resume[0]["resumeDataReversalCount"], 1);
  EXPECT_EQ(resume[0]["directionMapping"], nlohmann::json::parse(R"({"source": "cluster0", "destination": "cluster1"})"));
  // The replication task goes on from the first phase the start recorded.
  ASSERT_GE(resume[0]["phaseTransitions"].size(), 1u);
  EXPECT_EQ(resume[0]["phaseTransitions"][0]["phase"], "initializing collections and indexes");

  auto gs = Stored(*clusters->destination, "globalState");
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0]["_id"], "globalStateDoc");
  EXPECT_EQ(gs[0]["coordinator"], "coordinator");
  EXPECT_EQ(gs[0]["metadataVersion"], 4);
  // The time differs from run to run, so the check is on its type: extended JSON writes a BSON
  // timestamp as an object with the key $timestamp.
  EXPECT_TRUE(gs[0]["changeStreamStartTime"].contains("$timestamp"));
  EXPECT_EQ(gs[0]["reversible"], false);
  EXPECT_EQ(gs[0]["enableUserWriteBlocking"], false);
  EXPECT_EQ(gs[0]["dropAllDestinationData"], false);
  // Extended JSON wraps an object id as {"$oid": "<hex>"}, which is why the hex form of the
  // replica set's id is compared with that inner field. These saved ids are what a later restart
  // is checked against.
  EXPECT_EQ(gs[0]["sourceClusterID"]["$oid"], clusters->source->Sim().replicaSet().replicaSetId().Hex());
  EXPECT_EQ(gs[0]["destinationClusterID"]["$oid"], clusters->destination->Sim().replicaSet().replicaSetId().Hex());
  // Replica sets of 6.0 on both sides without a verification section: verification is on by default.
  EXPECT_EQ(gs[0]["verificationmode"], "v1");
  // The start timestamp is the last applied time of this instance.
  auto stats = Stored(*clusters->destination, "statistics");
  EXPECT_EQ(stats.size(), 2u);

  // The same request again. It is refused because a start expects the state IDLE, and by now the
  // state is RUNNING; the refusal must not disturb the process that is carrying out the migration.
  r = Post(*k, "/start", kStart);
  EXPECT_EQ(r.body["success"], false);
  EXPECT_EQ(r.body["error"], "InvalidStateTransition");
  EXPECT_EQ(r.body["errorDescription"],
            "the current state: `RUNNING` is not equal to the expected current state: `IDLE` or kelvane cannot "
            "transition from: `RUNNING` to: `RUNNING`");
  EXPECT_TRUE(k->Running());
  // A reverse of a migration started without "reversible" is refused without ending the process.
  r = Post(*k, "/reverse", "{}");
  EXPECT_EQ(r.body["error"], "ReverseNotEnabled");
  EXPECT_EQ(r.body["errorDescription"], "reversing is only allowed if kelvane was started with 'reversible': true");
  EXPECT_TRUE(k->Running());
}

TEST(Coordinator, RefusedStartsLeaveTheProcessServing) {
  auto clusters = StartClusters();
  ASSERT_NE(clusters, nullptr);
  auto k = StartKelvane(clusters->source->ConnectionString(), clusters->destination->ConnectionString());
  ASSERT_NE(k, nullptr);
  // A direct client to the destination, used by the last row to put data there and after the loop
  // to take it away again.
  auto rawDst = clusters->destination->RawClient().value();

  // The rows run in order against one process. The row that inserts a document has to stay last,
  // because the destination is not emptied until after the loop and later rows would then meet a
  // cluster that holds data.
  struct Case {
    std::string request;
    // Most rows pass nullptr, which makes an empty std::function; calling one throws, hence the
    // test for it in the loop.
    std::function<void()> prepare;  // the cluster state the row needs
    std::string name;
    std::string description;
  } cases[] = {
      {R"({"source": "cluster0", "destination": "cluster0"})", nullptr, "StartRefused",
       "the source and the destination are the same cluster; please start kelvane with two different clusters"},
      {R"({"source": "cluster2", "destination": "cluster1"})", nullptr, "InvalidInput",
       "the identifier 'cluster2' must be one of cluster0 or cluster1"},
      {R"({"source": "cluster0", "destination": "cluster1", "buildIndexes": "always"})", nullptr, "InvalidInput",
       "the identifier 'always' must be one of beforeDataCopy or never"},
      {R"({"source": "cluster0", "destination": "cluster1", "reversible": true})", nullptr,
       "ReversingRequiresWriteBlocking",
       "the start handler was called with reversible, which requires 'enableUserWriteBlocking': true"},
      {R"({"source": "cluster0", "destination": "cluster1", "reversible": true, "enableUserWriteBlocking": true,
           "includeNamespaces": [{"database": "db"}]})",
       nullptr, "InvalidFeatureCombo", "Kelvane does not support combining 'reversible': true and namespace filtering"},
      {R"({"source": "cluster0", "destination": "cluster1", "destinationDataHandling": "ignorePreExistingNamespaces"})",
       nullptr, "StartRefused",
       "destinationDataHandling=ignorePreExistingNamespaces is not supported in production builds. Please contact "
       "your kelvane support team if you need this functionality."},
      {R"({"source": "cluster0", "destination": "cluster1", "destinationDataHandling": "dropAllNamespaces"})", nullptr,
       "StartRefused", "destinationDataHandling=dropAllNamespaces is only availale in Vantor Live Migrate."},
      {R"({"source": "cluster0", "destination": "cluster1", "includeNamespaces": [{"database": "admin"}]})", nullptr,
       "NamespaceFilterValidation",
       "failed to create and validate the inclusion filter: inclusion filter cannot include internal databases like "
       "`admin`: namespace filter is not valid"},
      {kStart,
       [&] {
         // Err converts to true when the insert failed. A failing ASSERT in here leaves just this
         // lambda, so the row's request would still be sent.
         ASSERT_FALSE(rawDst->Database("app").Collection("users").InsertOne(base::Context::Background(), bp::D{{"x", 1}}).Err);
       },
       "NonEmptyDestinationCluster",
       "found existing data on the destination cluster; the destination cluster must be empty; please drop existing "
       "data on the destination and start the migration again"},
  };
  for (const auto& c : cases) {
    if (c.prepare) c.prepare();
    Reply r = Post(*k, "/start", c.request);
    // A refused start is still an HTTP 200; the refusal is told by success, error and
    // errorDescription in the body.
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.body["success"], false) << c.request;
    EXPECT_EQ(r.body["error"], c.name) << c.request;
    EXPECT_EQ(r.body["errorDescription"], c.description) << c.request;
    // Checked after each row, so that a process ended by a refusal is reported with the request
    // that ended it.
    EXPECT_TRUE(k->Running()) << c.request;
  }
  // None of the refusals above may leave a record behind, since a stored state or global document
  // would stand in the way of the start that follows.
  EXPECT_TRUE(Stored(*clusters->destination, "resumeData").empty());
  EXPECT_TRUE(Stored(*clusters->destination, "globalState").empty());

  // Still "IDLE": once the destination is empty again the same process starts the migration.
  ASSERT_TRUE(rawDst->Database("app").Drop(base::Context::Background()).ok());
  // The plain start now succeeds in the same process, which shows that the refused rows changed
  // neither its state nor what it accepts.
  Reply r = Post(*k, "/start", kStart);
  EXPECT_EQ(r.body, nlohmann::json::parse(R"({"success": true})")) << k->Stderr();
}

TEST(Coordinator, AnIdFlagOnAReplicaSetSourceIsRefusedWithoutEndingTheProcess) {
  auto clusters = StartClusters();
  ASSERT_NE(clusters, nullptr);
  // The flags are spelled out, although they are the default, because the id comes after them in
  // the parameter list.
  auto k = StartKelvane(clusters->source->ConnectionString(), clusters->destination->ConnectionString(), kFastFlags,
                        "shard0");
  ASSERT_NE(k, nullptr);
  Reply r = Post(*k, "/start", kStart);
  EXPECT_EQ(r.body["error"], "StartRefused");
  EXPECT_EQ(r.body["errorDescription"],
            "No shards were found on the source clusters. The --id flag cannot be used if the source cluster is a "
            "replica set.Please refer to the documentation at docs/running-kelvane.md#id");
  EXPECT_TRUE(k->Running());
}

TEST(Coordinator, VersionRefusals) {
  // The source keeps its default version, 6.0, so the two sides differ, and that difference is
  // what the refusal is about.
  auto clusters = StartClusters({}, {.version = "7.0.13"});
  ASSERT_NE(clusters, nullptr);
  auto k = StartKelvane(clusters->source->ConnectionString(), clusters->destination->ConnectionString());
  ASSERT_NE(k, nullptr);
  // Write blocking is asked for as well, because reversible without it is refused for that reason,
  // as a row of the refusal table shows, and the version rule would not be what is tested.
  Reply r = Post(*k, "/start", R"({"source": "cluster0", "destination": "cluster1", "reversible": true,
                                   "enableUserWriteBlocking": true})");
  EXPECT_EQ(r.body["error"], "InvalidFeatureWithServerVersions");
  EXPECT_EQ(r.body["errorDescription"],
            "Feature 'reversible': true cannot be enabled with QuarnDB cluster version (source: 6.0destination: 7.0); "
            "Reason: `requires source and destination to have the same version`");
  EXPECT_TRUE(k->Running());
}

// A user without roles holds root, which may set and bypass user write blocking.
quarnsim::server::UserOptions Root(std::string name) {
  // The password has to match the one the connection strings in the tests below are built with,
  // and the database is the one they name as authSource.
  return {.db = "admin", .name = std::move(name), .password = "pw-root"};
}

TEST(Coordinator, WriteBlockingTurnedOn) {
  auto clusters = StartClusters({.users = {Root("srcroot")}}, {.users = {Root("dstroot")}});
  ASSERT_NE(clusters, nullptr);
  auto k = StartKelvane(clusters->source->ConnectionStringAs("srcroot", "pw-root", "authSource=admin"),
                        clusters->destination->ConnectionStringAs("dstroot", "pw-root", "authSource=admin"));
  ASSERT_NE(k, nullptr);
  Reply r = Post(*k, "/start", R"({"source": "cluster0", "destination": "cluster1", "enableUserWriteBlocking": true})");
  EXPECT_EQ(r.body, nlohmann::json::parse(R"({"success": true})")) << k->Stderr();
  // Gives one entry for each setUserWriteBlockMode command the cluster received, holding its
  // global flag. A flag that is absent or not a boolean is read as false.
  auto modes = [](testsupport::Cluster& c) {
    std::vector<bool> out;
    for (const auto& cmd : c.Received("setUserWriteBlockMode")) {
      quarn::bsoncore::Document body(quarn::bsoncore::ByteView(cmd.body.data(), cmd.body.size()));
      out.push_back(body.Lookup("global").BooleanOK().value_or(false));
    }
    return out;
  };
  // Comparing whole vectors also fixes the number of commands: one per cluster, turning blocking
  // on at the destination and off at the source.
  EXPECT_EQ(modes(*clusters->destination), std::vector<bool>{true});
  EXPECT_EQ(modes(*clusters->source), std::vector<bool>{false});
  auto gs = Stored(*clusters->destination, "globalState");
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0]["enableUserWriteBlocking"], true);
}

TEST(Coordinator, WriteBlockingWithoutThePrivilegeEndsTheProcess) {
  quarnsim::server::UserOptions limited{.db = "admin", .name = "limited", .password = "pw-limited"};
  // Naming roles is what takes root away from this user, as one without roles would hold it.
  // Neither of these two lets it set or bypass write blocking.
  limited.roles = {"readWriteAnyDatabase", "clusterMonitor"};
  auto clusters = StartClusters({.users = {Root("srcroot")}}, {.users = {limited}});
  ASSERT_NE(clusters, nullptr);
  // The source user is root, so the missing privilege can only be the destination's, as the error
  // text says.
  auto k = StartKelvane(clusters->source->ConnectionStringAs("srcroot", "pw-root", "authSource=admin"),
                        clusters->destination->ConnectionStringAs("limited", "pw-limited", "authSource=admin"));
  ASSERT_NE(k, nullptr);
  Reply r = Post(*k, "/start", R"({"source": "cluster0", "destination": "cluster1", "enableUserWriteBlocking": true})");
  EXPECT_EQ(r.body["error"], "MissingPrivileges");
  EXPECT_EQ(r.body["errorDescription"],
            "missing privileges to enable user write blocking on destination, please run kelvane with a destination "
            "URI that includes a role that is authorized with the setUserWriteBlockMode and bypassWriteBlockingMode "
            "ActionTypes.");
  // Unlike the refusals that leave the process serving, this one is answered first and then ends
  // the process with status 1. WaitForExit gives an empty optional when no exit was seen, so that
  // is asserted before the status is read.
  auto exit = k->WaitForExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 1);
  // Refused before anything was written.
  EXPECT_TRUE(Stored(*clusters->destination, "globalState").empty());
  // The privilege is checked ahead of use: the destination never received the command, not even
  // one that it rejected.
  EXPECT_TRUE(clusters->destination->Received("setUserWriteBlockMode").empty());
}

TEST(Coordinator, RestartAfterSigkillContinuesFromThePersistedState) {
  auto clusters = StartClusters();
  ASSERT_NE(clusters, nullptr);
  auto k = StartKelvane(clusters->source->ConnectionString(), clusters->destination->ConnectionString());
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(Post(*k, "/start", kStart).body, nlohmann::json::parse(R"({"success": true})")) << k->Stderr();
  // The process gets no chance to save anything on its way out, so whatever the next run knows
  // about the migration comes from what was stored before this point.
  k->Kill();
  ASSERT_TRUE(k->Restart().ok());
  ASSERT_TRUE(k->WaitForMessage("Running webserver.")) << k->Stderr();
  auto startsWith = [](std::string prefix) {
    // The prefix is captured by value because the returned lambda outlives the call that made it.
    // Matching the beginning is enough, as the rest of these messages varies.
    return [prefix](const nlohmann::json& l) { return l.value("message", "").starts_with(prefix); };
  };
  // No new start request is sent: the restarted process finds the stored state and goes on by
  // itself, first waiting out its delay and then starting.
  EXPECT_TRUE(k->WaitForLogLine(startsWith("Delaying restart until ")));
  EXPECT_TRUE(k->WaitForLogLine(startsWith("Starting Kelvane from ")));
  EXPECT_EQ(CountMessages(*k, "Verification will be restarted from scratch.You can check the progress endpoint for "
                              "more information on the verification status."),
            1u);
  // Refused because the stored state was loaded again; a process that had forgotten the migration
  // would be IDLE and take this as a first start.
  Reply r = Post(*k, "/start", kStart);
  EXPECT_EQ(r.body["error"], "InvalidStateTransition");
  auto resume = Stored(*clusters->destination, "resumeData");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0]["state"], "RUNNING");
}

TEST(Coordinator, TwoProcessesOnOneMigrationElectOneCoordinator) {
  auto clusters = StartClusters();
  ASSERT_NE(clusters, nullptr);
  auto a = StartKelvane(clusters->source->ConnectionString(), clusters->destination->ConnectionString());
  auto b = StartKelvane(clusters->source->ConnectionString(), clusters->destination->ConnectionString());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // launch::async gives each request a thread of its own, so the two starts really overlap. The
  // default policy may put a call off until get(), which would run them one after the other.
  auto fa = std::async(std::launch::async, [&] { return Post(*a, "/start", kStart); });
  auto fb = std::async(std::launch::async, [&] { return Post(*b, "/start", kStart); });
  Reply ra = fa.get(), rb = fb.get();
  // Either process may win, so the test counts successes, adding the two comparisons as 0 or 1,
  // and requires exactly one.
  EXPECT_EQ((ra.body["success"] == true) + (rb.body["success"] == true), 1) << ra.body << rb.body;
  EXPECT_EQ(CountMessages(*a, kCoordinatorLine) + CountMessages(*b, kCoordinatorLine), 1u);
  // The loser is picked by the outcome, and the process that belongs to it is picked below by the
  // same test, so reply and process stay a pair.
  Reply& loser = ra.body["success"] == true ? rb : ra;
  EXPECT_THAT(loser.body["errorDescription"].get<std::string>(),
              HasSubstr("found existing global state document by a coordinator but this kelvane is not started as "
                        "part of a multi-kelvane setup"));
  KelvaneProcess& lost = ra.body["success"] == true ? *b : *a;
  auto exit = lost.WaitForExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 1);
  // The loser left no second document, and the one that remains names the winner.
  auto gs = Stored(*clusters->destination, "globalState");
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0]["coordinator"], "coordinator");
}

TEST(Coordinator, ARestartWithAnotherDestinationIsRefused) {
  auto clusters = StartClusters();
  ASSERT_NE(clusters, nullptr);
  // A third replica set with an id of its own, which is what the restart compares with the saved
  // destination id.
  auto other = testsupport::Cluster::Start({.setName = "dst2"});
  ASSERT_TRUE(other.ok());
  auto k = StartKelvane(clusters->source->ConnectionString(), clusters->destination->ConnectionString());
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(Post(*k, "/start", kStart).body, nlohmann::json::parse(R"({"success": true})")) << k->Stderr();
  // Stopped before the copy, so that nothing goes on writing to these records while they are read.
  k->Kill();
  // The other cluster holds the migration's records (as a restored copy of the destination would).
  auto raw = (*other)->RawClient().value();
  // resumeData holds the state that makes the next run a restart, and globalState holds the
  // destination id it is checked against.
  for (const char* coll : {"resumeData", "globalState"}) {
    auto src = clusters->destination->RawClient().value();
    auto cursor = src->Database(std::string(kMetadataDB)).Collection(coll).Find(base::Context::Background(), bp::D{});
    ASSERT_TRUE(cursor.ok());
    while ((*cursor)->Next(base::Context::Background())) {
      // Current is the document the cursor stands on; it is inserted as it is, so the copy still
      // carries the first destination's id.
      ASSERT_FALSE(
          raw->Database(std::string(kMetadataDB)).Collection(coll).InsertOne(base::Context::Background(), (*cursor)->Current).Err);
    }
  }
  // Started directly and not through StartKelvane, which would record a failure if the webserver
  // line never came; here the process is expected to end by itself.
  auto moved = KelvaneProcess::Start(
      {.cluster0 = clusters->source->ConnectionString(), .cluster1 = (*other)->ConnectionString(), .extraArgs = kFastFlags});
  ASSERT_TRUE(moved.ok());
  auto exit = (*moved)->WaitForExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 1);
  std::string hosts = (*other)->ConnectionString().substr(std::string("quarndb://").size());
  hosts = hosts.substr(0, hosts.find('/'));
  // The first id is that of the original destination, read from the copied record; the second is
  // that of the cluster the process was pointed at.
  EXPECT_THAT((*moved)->Stderr(),
              HasSubstr("the saved destination cluster ID (" + clusters->destination->Sim().replicaSet().replicaSetId().Hex() +
                        ") does not match the cluster ID of the current destination cluster (" +
                        (*other)->Sim().replicaSet().replicaSetId().Hex() + ") at " + hosts +
                        " - please ensure that you provided the correct connection strings when starting Kelvane"));
}

}  // namespace
}  // namespace kelvane::testing
