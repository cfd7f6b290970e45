#pragma once
// Destination preparation's suites: the access layer's two quarnsim replica sets and side-typed clients, a
// stand-in for the coordinator record, documents written as Extended JSON, and reads of what the clusters hold
// done with the driver alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/prep/collection_setup/create.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/prep/source_catalog/list_catalog.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "quarn-driver/bson/marshal.h"
#include "quarnlib/uuid/uuid.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/quarnsim.h"
#include "testing/quarnsim/server/command.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::prep::testing {

namespace bp = quarn::bson::primitive;

// A document from canonical Extended JSON; a text that does not parse fails the test.
inline bp::D Doc(const std::string& json) {
  bp::D d;
  base::Status st = quarn::bson::UnmarshalExtJSON(json, true, d);
  EXPECT_TRUE(st.ok()) << json << ": " << (st.ok() ? "" : st.error().Message());
  return d;
}
// The same from relaxed Extended JSON (plain numbers and dates as text).
inline bp::D RelaxedDoc(const std::string& json) {
  bp::D d;
  base::Status st = quarn::bson::UnmarshalExtJSON(json, false, d);
  EXPECT_TRUE(st.ok()) << json << ": " << (st.ok() ? "" : st.error().Message());
  return d;
}
inline std::string JSON(const bp::D& d) {
  auto text = quarn::bson::MarshalExtJSON(d, false, false);
  return text.ok() ? *text : "<unprintable>";
}

// The coordinator as preparation sees it: a retry policy, both clients, synced metadata holding a global state
// the test fills, a UUID map, and a router refresh that only counts its calls.
class FakeRecord final : public prep::record::KelvaneRecord {
 public:
  FakeRecord(access::handles::DestinationClient dst, retry::Retryer retryer, access::handles::SourceClient src = {})
      : dst_(std::move(dst)), src_(std::move(src)), retryer_(retryer), uuidMap_(retryer) {
    meta_.ReplaceGlobalState(std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({})));
    meta_.ReplaceResumedata(std::make_shared<state::resumedata::ResumeData>());
  }
  retry::Retryer Retryer() const override { return retryer_; }
  const access::handles::DestinationClient& DstClient() const override { return dst_; }
  const access::handles::SourceClient& SrcClient() const override { return src_; }
  state::metadata_gate::SyncedMetadata& SyncedMetaData() const override { return meta_; }
  state::globalstate::GlobalUUIDMap& UUIDMap() const override { return uuidMap_; }
  labelederror::LabeledError maybeRefreshQuarnsShardRegistry(const opcontext::C&,
                                                             const access::handles::UnsafeClient&) const override {
    ++refreshes;
    return refreshError;
  }
  std::pair<std::string, labelederror::LabeledError> SrcNodeType(const opcontext::C&) const override {
    return {nodeType, nullptr};
  }
  labelederror::LabeledError ClearStatistics(const opcontext::C&) const override {
    std::lock_guard<std::mutex> l(mu_);
    calls.push_back("clear statistics");
    collectionStats.clear();
    return nullptr;
  }
  labelederror::LabeledError SetAndPersistLastAppliedTs(const opcontext::C&, const std::string& kelvaneID,
                                                        const std::optional<bp::Timestamp>& startTs) const override {
    std::lock_guard<std::mutex> l(mu_);
    calls.push_back("last applied " + kelvaneID);
    lastAppliedTs = startTs;
    return nullptr;
  }
  labelederror::LabeledError AddAndPersistCollectionStats(const opcontext::C&,
                                                          const prep::collection_setup::NewCollectionStats& stats) const override {
    std::lock_guard<std::mutex> l(mu_);
    calls.push_back("collection stats " + stats.SrcUUID.String());
    collectionStats.push_back(stats);
    return nullptr;
  }
  labelederror::LabeledError ValidateORRFilterSizeWithDummyPartitions(
      const opcontext::C&,
      const std::map<std::string, std::vector<std::shared_ptr<prep::source_catalog::ListCatalogSpecification>>>& srcDBSpecs)
      const override {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& [db, specs] : srcDBSpecs) n += specs.size();
    calls.push_back("filter size check over " + std::to_string(n));
    return nullptr;
  }
  // Changes the global state in memory.
  void WithGlobalState(const std::function<void(state::globalstate::GlobalState&)>& change) {
    meta_.CallWithWriteData(
        [&](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) { change(*gs); });
  }
  mutable int refreshes = 0;
  labelederror::LabeledError refreshError;
  std::string nodeType = "replset";
  // What the initialization asked of the statistics and the filter size check, in order.
  mutable std::vector<std::string> calls;
  mutable std::vector<prep::collection_setup::NewCollectionStats> collectionStats;
  mutable std::optional<bp::Timestamp> lastAppliedTs;

 private:
  access::handles::DestinationClient dst_;
  access::handles::SourceClient src_;
  retry::Retryer retryer_;
  mutable state::metadata_gate::SyncedMetadata meta_;
  mutable state::globalstate::GlobalUUIDMap uuidMap_;
  mutable std::mutex mu_;
};

// A cluster reports the index named here as still being built, whatever its state: its aggregate is the
// server's own, bound after start (Bind), with "ready" turned false in the first batch's entry of that name.
struct StuckIndexSwitch {
  struct shared {
    std::mutex mu;
    std::string name;
    quarnsim::server::CommandHandler inner;
  };
  std::shared_ptr<shared> s = std::make_shared<shared>();

  void Set(std::string n) {
    std::lock_guard<std::mutex> l(s->mu);
    s->name = std::move(n);
  }
  // Takes the server's aggregate over the cluster's data set.
  void Bind(quarnsim::ReplicaSetServer& rs) {
    quarnsim::server::CommandTable builtIn;
    quarnsim::commands::RegisterCommands(
        builtIn, std::shared_ptr<quarnsim::commands::Backend>(std::shared_ptr<quarnsim::commands::Backend>(),
                                                               &rs.backend()));
    std::lock_guard<std::mutex> l(s->mu);
    s->inner = builtIn.Find("aggregate")->handler;
  }

  std::function<void(quarnsim::StartOptions&)> Configure() const {
    auto state = s;
    return [state](quarnsim::StartOptions& opts) {
      opts.registerCommands = [state](quarnsim::server::CommandTable& table, quarnsim::server::ServerState&) {
        quarnsim::server::CommandSpec spec;
        spec.name = "aggregate";
        spec.access = quarnsim::server::Access::kRead;
        spec.handler = [state](quarnsim::server::CommandContext& c, const quarnsim::server::CommandRequest& r) {
          quarnsim::server::CommandHandler inner;
          std::string stuck;
          {
            std::lock_guard<std::mutex> l(state->mu);
            inner = state->inner;
            stuck = state->name;
          }
          if (!inner) return quarnsim::server::CommandReply::Failure(2, "test aggregate not bound");
          quarnsim::server::CommandReply reply = inner(c, r);
          if (!reply.ok() || stuck.empty()) return reply;
          bp::D fields;
          if (!quarn::bson::Unmarshal(reply.fields(), fields).ok()) return reply;
          for (auto& f : fields) {
            bp::D* cursor = f.Key == "cursor" ? f.Value.Get<bp::D>() : nullptr;
            if (cursor == nullptr) continue;
            for (auto& b : *cursor) {
              bp::A* batch = b.Key == "firstBatch" ? b.Value.Get<bp::A>() : nullptr;
              if (batch == nullptr) continue;
              for (auto& doc : *batch) {
                bp::D* d = doc.Get<bp::D>();
                if (d == nullptr || d->empty() || d->front().Key != "_id" || !(d->front().Value == bp::Any(stuck))) {
                  continue;
                }
                for (auto& e : *d)
                  if (e.Key == "ready") e.Value = false;
              }
            }
          }
          quarnsim::server::CommandReply out =
              quarnsim::server::CommandReply::Success(quarn::bson::Marshal(fields).value());
          out.operationTime = reply.operationTime;
          return out;
        };
        table.Register(std::move(spec));
      };
    };
  }
};

class PrepTest : public access::testing::AccessTest {
 protected:
  // Runs a command on a cluster (a replica set or a sharded cluster) with the driver alone; a failure fails the
  // test.
  template <typename AnyCluster>
  static void Run(AnyCluster& c, const std::string& db, const bp::D& cmd) {
    auto raw = c.RawClient();
    ASSERT_TRUE(raw.ok());
    auto res = (*raw)->Database(db).RunCommand(base::Context::Background(), cmd);
    base::Error err = res.Err();
    ASSERT_FALSE(err) << JSON(cmd) << ": " << err.Message();
  }
  template <typename AnyCluster>
  static void RunJSON(AnyCluster& c, const std::string& db, const std::string& cmd) {
    Run(c, db, Doc(cmd));
  }
  template <typename AnyCluster>
  static void RunRelaxed(AnyCluster& c, const std::string& db, const std::string& cmd) {
    Run(c, db, RelaxedDoc(cmd));
  }

  // Every document of a collection, as relaxed Extended JSON, in _id order.
  static std::vector<std::string> Stored(testsupport::Cluster& c, const std::string& db, const std::string& coll) {
    auto raw = c.RawClient().value();
    auto cursor = raw->Database(db).Collection(coll).Find(base::Context::Background(), bp::D{},
                                                          {quarn::options::Find().SetSort(bp::D{{"_id", 1}})});
    EXPECT_TRUE(cursor.ok());
    std::vector<std::string> out;
    if (!cursor.ok()) return out;
    while ((*cursor)->Next(base::Context::Background())) {
      bp::D d;
      EXPECT_TRUE((*cursor)->Decode(d).ok());
      out.push_back(JSON(d));
    }
    return out;
  }

  // The bodies of the commands of that name a cluster received, as documents.
  template <typename AnyCluster>
  static std::vector<bp::D> Bodies(AnyCluster& c, std::string_view name) {
    std::vector<bp::D> out;
    for (const auto& r : c.Received(name)) {
      bp::D d;
      EXPECT_TRUE(quarn::bson::Unmarshal(r.body, d).ok());
      out.push_back(std::move(d));
    }
    return out;
  }

  // A collection's index specifications by name, as relaxed Extended JSON, read with the driver alone.
  template <typename AnyCluster>
  static std::map<std::string, std::string> Indexes(AnyCluster& c, const std::string& db, const std::string& coll) {
    std::map<std::string, std::string> out;
    auto raw = c.RawClient().value();
    auto cursor = raw->Database(db).Collection(coll).Indexes().List(base::Context::Background());
    EXPECT_TRUE(cursor.ok());
    if (!cursor.ok()) return out;
    while ((*cursor)->Next(base::Context::Background())) {
      bp::D d;
      EXPECT_TRUE((*cursor)->Decode(d).ok());
      out[*Field(d, "name")->Get<std::string>()] = JSON(d);
    }
    return out;
  }

  // The UUID of a collection, read with the driver alone.
  template <typename AnyCluster>
  static quarnlib::uuid::UUID UUIDOf(AnyCluster& c, const std::string& db, const std::string& coll) {
    auto raw = c.RawClient().value();
    auto specs = raw->Database(db).ListCollectionSpecifications(base::Context::Background(), bp::D{{"name", coll}});
    EXPECT_TRUE(specs.ok() && specs->size() == 1 && specs->front().UUID.has_value()) << db << "." << coll;
    if (!specs.ok() || specs->size() != 1 || !specs->front().UUID) return {};
    return quarnlib::uuid::ParseBinary(*specs->front().UUID).value();
  }

  static const bp::Any* Field(const bp::D& d, std::string_view key) {
    for (const auto& e : d)
      if (e.Key == key) return &e.Value;
    return nullptr;
  }

  const retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
};

}  // namespace kelvane::prep::testing
