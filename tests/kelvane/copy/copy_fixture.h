#pragma once
// The copy layer's server suites: a source and a destination quarnsim replica set with the sync's clients, and
// helpers that seed collections, read them back in _id order and find a collection's UUID with the driver alone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/retry/retry.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/options/readoptions.h"
#include "quarnlib/uuid/uuid.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::copy::testing {

namespace bp = quarn::bson::primitive;

// The context with these global version flags on.
inline opcontext::C WithFlags(const opcontext::C& ctx, std::set<versionflags::GlobalVersionFlag> flags) {
  return ctx.WithVersionFlags(std::make_shared<const versionflags::GlobalVersionFlags>(
      versionflags::versionFlags<versionflags::GlobalVersionFlag>(std::move(flags))));
}

// The canonical Extended JSON of a document.
inline std::string JSON(const bp::D& d) { return quarn::bson::Raw(quarn::bson::Marshal(d).value()).String(); }

class CopyTest : public access::testing::AccessTest {
 protected:
  void SetUp() override { StartClusters(); }

  static base::Context bg() { return base::Context::Background(); }

  // Inserts the documents into db.coll of the cluster (created on first insert).
  static void Seed(testsupport::Cluster& c, const std::string& db, const std::string& coll,
                   const std::vector<bp::D>& docs) {
    if (docs.empty()) return;
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
    auto res = c.RawClient().value()->Database(db).Collection(coll).InsertMany(bg(), enc);
    ASSERT_TRUE(res.Err == nullptr) << res.Err.Message();
  }

  // Every document of db.coll in _id order, as Extended JSON (through the routers of a sharded cluster).
  template <typename AnyCluster>
  static std::vector<std::string> All(AnyCluster& c, const std::string& db, const std::string& coll) {
    auto cursor = c.RawClient().value()->Database(db).Collection(coll).Find(
        bg(), bp::D{}, {quarn::options::Find().SetSort(bp::D{{"_id", 1}})});
    EXPECT_TRUE(cursor.ok());
    std::vector<std::string> out;
    if (!cursor.ok()) return out;
    while ((*cursor)->Next(bg())) out.push_back((*cursor)->Current.String());
    return out;
  }

  static quarnlib::uuid::UUID UUIDOf(testsupport::Cluster& c, const std::string& db, const std::string& coll) {
    auto specs = c.RawClient().value()->Database(db).ListCollectionSpecifications(bg(), bp::D{{"name", coll}});
    if (!specs.ok() || specs->empty() || !(*specs)[0].UUID) return {};
    return quarnlib::uuid::ParseBinary(*(*specs)[0].UUID).value();
  }

  // The current cluster time of the source, for reads "as of" the start.
  bp::Timestamp Now() {
    auto reply = clusters->source->RawClient().value()->Database("admin").RunCommand(bg(), bp::D{{"ping", 1}}).Raw();
    if (reply.second) return bp::Timestamp{1, 1};
    auto op = reply.first.LookupErr("operationTime");
    if (!op.ok()) return bp::Timestamp{1, 1};
    auto [t, i] = op->Timestamp();
    return bp::Timestamp{t, i};
  }

  const retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
};

}  // namespace kelvane::copy::testing
