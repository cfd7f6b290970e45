#pragma once
// A one-member quarnsim replica set on loopback with a connected client, the verifier's watcher client over
// it, and helpers that write documents and read cluster times, for the suites that scan and stream real
// collections.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errgroup.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "quarnlib/uuid/uuid.h"
#include "quarnlib/versions/versions.h"
#include "testing/quarnsim/quarnsim.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/components/components.h"
#include "verifier/fixture.h"

namespace verifier::testing {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;

struct SimFixture {
  std::unique_ptr<quarnsim::ReplicaSetServer> rs;
  std::shared_ptr<quarn::Client> client;
  clusterrole::WatcherClient watcher;
  base::Context bg = base::Context::Background();

  explicit SimFixture(std::string version = "6.0.17",
                      std::function<void(quarnsim::StartOptions&)> configure = nullptr) {
    quarnsim::StartOptions o;
    o.server.version = version;
    if (configure) configure(o);
    rs = quarnsim::ReplicaSetServer::Start(std::move(o), 1).value();
    auto opts = quarn::options::Client();
    opts->ApplyURI("quarndb://" + rs->addresses().at(0) + "/?replicaSet=rs0&serverSelectionTimeoutMS=20000");
    client = quarn::Connect(bg, {opts}).value();
    watcher = clusterrole::WatcherClient(client, opts, quarnlib::versions::FromDecimalString(version).value());
  }
  ~SimFixture() {
    (void)client->Disconnect(bg);
    rs->Stop();
  }
  quarnsim::Server& primary() { return rs->member(rs->primaryIndex()); }

  quarn::Collection coll(const std::string& name, const std::string& db = "db") const {
    return client->Database(db).Collection(name);
  }
  // Inserts the documents (in batches, so that large sets go in few commands).
  void insert(const std::string& name, const std::vector<D>& docs) {
    for (size_t i = 0; i < docs.size(); i += 1000) {
      std::vector<quarn::Encodable> batch;
      for (size_t j = i; j < std::min(docs.size(), i + 1000); ++j) batch.emplace_back(docs[j]);
      auto r = coll(name).InsertMany(bg, batch);
      ASSERT_FALSE(r.Err) << r.Err.Message();
    }
  }
  components::CollectionOptions collOpts(const std::string& name, const std::string& db = "db") {
    auto specs = client->Database(db).ListCollectionSpecifications(bg, D{{"name", name}});
    EXPECT_TRUE(specs.ok() && specs->size() == 1);
    quarnlib::uuid::UUID uuid;
    if (specs.ok() && !specs->empty() && specs->front().UUID) {
      uuid = quarnlib::uuid::ParseBinary(*specs->front().UUID).value();
    }
    return components::CollectionOptions{db, name, uuid};
  }
  // A cluster time the set has certainly reached: the operation time of a no-op written now.
  Timestamp clusterTime() {
    quarn::SingleResult r =
        client->Database("admin").RunCommand(bg, D{{"appendOplogNote", 1}, {"data", D{{"test", "time"}}}});
    auto [raw, err] = r.Raw();
    EXPECT_FALSE(err) << err.Message();
    auto ts = raw.Lookup("operationTime").TimestampOK();
    EXPECT_TRUE(ts.has_value());
    return ts ? Timestamp{std::get<0>(*ts), std::get<1>(*ts)} : Timestamp{};
  }
  // Arms failCommand on the primary for the commands with the failure `data`, for the next `times` uses.
  void failCommand(std::vector<std::string> commands, D data, int times = 1) {
    A names;
    for (auto& c : commands) names.push_back(c);
    data.push_back({"failCommands", names});
    D cmd{{"configureFailPoint", "failCommand"}, {"mode", D{{"times", int32_t(times)}}}, {"data", data}};
    std::vector<uint8_t> bytes = quarn::bson::Marshal(cmd).value();
    (void)primary().failPoints().Configure(base::ByteView(bytes.data(), bytes.size()));
  }
};

// The documents {_id: i, n: i, s: <text>} for i in [from, to).
inline std::vector<D> Docs(int32_t from, int32_t to, const std::string& text = "value") {
  std::vector<D> out;
  for (int32_t i = from; i < to; ++i) out.push_back(D{{"_id", i}, {"n", i}, {"s", text}});
  return out;
}

// The digests of documents as stored (each is stored as given, _id first): key text to sum.
inline std::map<std::string, uint64_t> Digests(const std::vector<D>& docs) {
  std::map<std::string, uint64_t> out;
  for (const D& d : docs) {
    std::vector<uint8_t> b = Bytes(d);
    auto digest = verifier::digest::HashDocument(DocOf(b)).value();
    out[digest.Key.String()] = digest.Sum.Value;
  }
  return out;
}

inline std::map<std::string, uint64_t> Contents(const aggregator::HashAggregator& agg) {
  std::map<std::string, uint64_t> out;
  agg.ForEachDocument([&](const verifier::digest::Key& k, verifier::digest::Sum s) { out[k.String()] = s.Value; });
  return out;
}

inline uint64_t XorOf(const std::map<std::string, uint64_t>& m) {
  uint64_t x = 0;
  for (const auto& [k, v] : m) x ^= v;
  return x;
}

}  // namespace verifier::testing
