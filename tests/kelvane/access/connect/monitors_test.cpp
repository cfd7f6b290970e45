// The driver's events in the program's log: which command, pool and server events are written, at which level,
// with which fields in which order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "kelvane/access/access_fixture.h"
#include "kelvane/access/connect/connect.h"
#include "kelvane/access/connect/monitors.h"

namespace kelvane::access::connect {
namespace {

namespace bp = quarn::bson::primitive;
using access::testing::LoggedCtx;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// The lines with that message, each with its keys in the order written.
std::vector<nlohmann::ordered_json> linesWith(const LoggedCtx& lc, const std::string& message) {
  // Parses into ordered_json because the plain json type sorts its keys, and the tests compare the
  // order in which fields were written.
  std::vector<nlohmann::ordered_json> out;
  for (const std::string& l : lc.writer->Lines()) {
    auto j = nlohmann::ordered_json::parse(l);
    // A line without a message counts as an empty one, so it is skipped instead of throwing.
    if (j.value("message", "") == message) out.push_back(j);
  }
  return out;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // These belong to the log line and not to the event, so they are left out and the expected
    // lists name just the event's fields, in order.
    if (it.key() != "time" && it.key() != "level" && it.key() != "serverID" && it.key() != "message") {
      out.push_back(it.key());
    }
  }
  return out;
}

// Connects a client with the program's monitors before each test. The connection itself already
// writes pool and server events, which one test reads without doing anything more.
class Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testsupport::Cluster::Start({}).value();
    // The context is built here and not with the members, hence the optional; it writes to lc_,
    // which the tests read.
    ctx_.emplace(lc_.Make());
    auto [opts, err] = newClientOptions(*ctx_, cluster_->ConnectionString(), util::dbtypes::Destination, "id", "uuid");
    ASSERT_FALSE(err);
    auto [client, cerr] = NewConnectedClient(*ctx_, opts, retry::Retryer::New(std::chrono::seconds(30)));
    ASSERT_FALSE(cerr) << cerr.Error();
    client_ = client;
  }
  void TearDown() override {
    // A test that disconnects by itself sets client_ to null, and this skips it. The cluster is a
    // member and still runs at this point.
    if (client_) (void)client_->Disconnect(base::Context::Background());
  }

  LoggedCtx lc_;
  std::optional<opcontext::C> ctx_;
  std::unique_ptr<testsupport::Cluster> cluster_;
  // Declared after the cluster, so it is released first.
  std::shared_ptr<quarn::Client> client_;
};

TEST_F(Monitors, FailedCommandsButAppendOplogNote) {
  // The count of 2 is shared by both commands: one failure for the find and one for the note.
  ASSERT_TRUE(cluster_->FailCommand({"find", "appendOplogNote"}, bp::D{{"errorCode", 2}}, 2).ok());
  (void)client_->Database("db").Collection("c").FindOne(ctx_->Context(), bp::D{}).Err();
  (void)client_->Database("admin").RunCommand(ctx_->Context(), bp::D{{"appendOplogNote", 1}, {"data", bp::D{}}}).Err();
  auto failed = linesWith(lc_, "Command failed.");
  // Two commands failed but one line is expected: a failed appendOplogNote is not logged.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "debug");
  EXPECT_EQ(failed[0]["driverCommand"], "find");
  EXPECT_EQ(failed[0]["isDriverLog"], true);
  EXPECT_THAT(keysOf(failed[0]), ElementsAre("isDriverLog", "driverCommand", "connectionID", "duration", "requestID",
                                             "failure", "serverConnectionID"));
  EXPECT_THAT(failed[0]["failure"].get<std::string>(), ::testing::HasSubstr("(BadValue)"));
}

// Follows one transaction from insert to abort to the end of the session. The insert succeeds but
// leaves neither a start nor a success line, which the exact counts below show.
TEST_F(Monitors, AbortTransactionStartsAndSuccessesAndEndSessions) {
  auto s = client_->StartSession().value();
  ASSERT_TRUE(s->StartTransaction().ok());
  // Carries the session into the insert, so that it runs within the transaction that is then
  // aborted.
  quarn::SessionContext sctx = quarn::NewSessionContext(ctx_->Context(), s);
  ASSERT_TRUE(client_->Database("db").Collection("c").InsertOne(sctx, bp::D{{"_id", 1}}).Err.IsNil());
  ASSERT_TRUE(s->AbortTransaction(ctx_->Context()).ok());
  s->EndSession(ctx_->Context());

  auto started = linesWith(lc_, "Command started.");
  ASSERT_EQ(started.size(), 1u) << "only abortTransaction starts are logged";
  EXPECT_EQ(started[0]["driverCommand"], "abortTransaction");
  EXPECT_EQ(started[0]["database"], "admin");
  EXPECT_THAT(keysOf(started[0]), ElementsAre("database", "isDriverLog", "driverCommand", "connectionID", "requestID",
                                              "lsid", "serverConnectionID"));
  // The session id is logged as text that contains JSON, unlike the reply of a success, which is a
  // nested object.
  EXPECT_THAT(started[0]["lsid"].get<std::string>(), StartsWith("{\"id\":"));

  (void)client_->Disconnect(ctx_->Context());
  // Tells TearDown that the client is already disconnected.
  client_ = nullptr;
  auto succeeded = linesWith(lc_, "Command succeeded.");
  // Read only after the disconnect, so that the endSessions line is in the log as well. The start
  // of endSessions is not logged, but its success is.
  ASSERT_EQ(succeeded.size(), 2u);
  EXPECT_EQ(succeeded[0]["driverCommand"], "abortTransaction");
  EXPECT_EQ(succeeded[1]["driverCommand"], "endSessions");
  EXPECT_THAT(keysOf(succeeded[0]), ElementsAre("isDriverLog", "driverCommand", "connectionID", "duration", "requestID",
                                                "reply", "serverConnectionID"));
  // The reply is embedded as JSON, not as a string.
  EXPECT_TRUE(succeeded[0]["reply"].is_object());
  EXPECT_TRUE(succeeded[0]["reply"].contains("ok"));
}

TEST_F(Monitors, PoolAndServerEvents) {
  auto created = linesWith(lc_, "Pool created.");
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created[0]["level"], "trace");
  EXPECT_THAT(keysOf(created[0]), ElementsAre("isDriverLog", "address", "connectionID", "poolOptions"));
  EXPECT_TRUE(created[0]["poolOptions"].contains("maxPoolSize"));
  // The default pool size of the options reaches the driver: the string set none, and the pool
  // reports 512.
  EXPECT_EQ(created[0]["poolOptions"]["maxPoolSize"], 512);

  // Collected as a set, because how often and in which order the events come is not fixed.
  std::set<std::string> poolEvents;
  for (const auto& l : linesWith(lc_, "Pool event.")) {
    EXPECT_THAT(keysOf(l), ElementsAre("isDriverLog", "address", "connectionID", "type", "reason"));
    poolEvents.insert(l["type"].get<std::string>());
  }
  EXPECT_TRUE(poolEvents.count("ConnectionCreated"));
  EXPECT_TRUE(poolEvents.count("ConnectionPoolReady"));
  // These kinds are expected to be left out of the log, although the ping in SetUp already used a
  // connection.
  for (const char* quiet : {"ConnectionCheckedOut", "ConnectionCheckedIn", "ConnectionReady"}) {
    EXPECT_FALSE(poolEvents.count(quiet)) << quiet;
  }

  bool serverOpening = false, topologyOpening = false;
  for (const std::string& l : lc_.writer->Lines()) {
    auto j = nlohmann::json::parse(l);
    std::string m = j.value("message", "");
    // rfind with position 0 matches only at the start of the text, so it tests for a prefix
    // without searching the rest.
    if (m.rfind("Server opening: {Address:", 0) == 0) {
      serverOpening = true;
      EXPECT_EQ(j["level"], "trace");
      EXPECT_EQ(j["isDriverLog"], true);
    }
    topologyOpening = topologyOpening || m.rfind("Topology opening: {TopologyID:ObjectID(\"", 0) == 0;
    // Checked on every line of the log: a successful heartbeat must not be written at any level.
    EXPECT_EQ(m.rfind("Server heartbeat succeeded", 0), std::string::npos);
  }
  EXPECT_TRUE(serverOpening);
  EXPECT_TRUE(topologyOpening);
}

TEST(GetLSIDForEvent, OnlyADocumentLSID) {
  // Builds an event from a command document. The command is marshalled to BSON first, because the
  // event holds encoded bytes and not a bp::D.
  auto event = [](bp::D cmd) {
    quarn::event::CommandStartedEvent e;
    e.Command = quarn::bsoncore::OwnedDocument::Adopt(quarn::bson::Marshal(cmd).value());
    return e;
  };
  // A missing lsid and one of another type both give an empty text and no error. A document comes
  // back as extended JSON with typed numbers, so the integer 1 appears as {"$numberInt":"1"}.
  EXPECT_EQ(getLSIDForEvent(event(bp::D{{"abortTransaction", 1}})), "");
  EXPECT_EQ(getLSIDForEvent(event(bp::D{{"abortTransaction", 1}, {"lsid", "text"}})), "");
  EXPECT_EQ(getLSIDForEvent(event(bp::D{{"abortTransaction", 1}, {"lsid", bp::D{{"x", 1}}}})),
            R"({"x": {"$numberInt":"1"}})");
}

}  // namespace
}  // namespace kelvane::access::connect
