#pragma once
// A connected client over a quarnsim replica set on loopback, with failCommand armed on the primary and the
// commands it received, for the suites that drive sessions and change streams end to end.
#include <memory>
#include <string>
#include <vector>

#include "quarn-driver/quarn/bulk_write_internal.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client/background.h"
#include "quarn-driver/quarn/client_internal.h"
#include "quarn-driver/quarn/collection_internal.h"
#include "testing/quarnsim/quarnsim.h"

namespace quarn::testing {

struct replicaSetFixture {
  std::unique_ptr<quarnsim::ReplicaSetServer> rs;
  std::shared_ptr<Client> client;

  explicit replicaSetFixture(int members = 1, quarnsim::StartOptions o = {}) {
    rs = quarnsim::ReplicaSetServer::Start(std::move(o), members).value();
    std::string uri = "quarndb://";
    for (size_t i = 0; i < rs->addresses().size(); ++i) uri += (i ? "," : "") + rs->addresses()[i];
    auto opts = options::Client();
    // Quick heartbeats: a not-primary reply sends the topology back to the members.
    opts->ApplyURI(uri + "/?replicaSet=rs0&serverSelectionTimeoutMS=20000&heartbeatFrequencyMS=500");
    client = Connect(base::Context::Background(), {opts}).value();
  }
  ~replicaSetFixture() {
    (void)client->Disconnect(base::Context::Background());
    rs->Stop();
  }
  quarnsim::Server& primary() { return rs->member(rs->primaryIndex()); }
  // Arms failCommand on the primary for `command` with the failure `data` for the next `times` uses.
  void failCommand(const std::string& command, bson::primitive::D data, int times = 1) {
    data.push_back({"failCommands", bson::primitive::A{command}});
    bson::primitive::D cmd{
        {"configureFailPoint", "failCommand"}, {"mode", bson::primitive::D{{"times", int32_t(times)}}}, {"data", data}};
    std::vector<uint8_t> bytes = bson::Marshal(cmd).value();
    (void)primary().failPoints().Configure(base::ByteView(bytes.data(), bytes.size()));
  }
  std::vector<quarnsim::server::ReceivedCommand> received(const std::string& command) {
    std::vector<quarnsim::server::ReceivedCommand> out;
    for (int i = 0; i < rs->size(); ++i) {
      for (auto& c : rs->member(i).record().Named(command)) out.push_back(std::move(c));
    }
    return out;
  }
};

// A copy of viewed bytes that outlives the reply they are in.
inline std::vector<uint8_t> BytesOf(bsoncore::ByteView b) { return std::vector<uint8_t>(b.begin(), b.end()); }

}  // namespace quarn::testing
