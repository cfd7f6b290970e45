#pragma once
// A sharded quarnsim cluster for one test, a raw client on its first router, and direct reads of each shard.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/quarnsim/quarnsim.h"
#include "testing/quarnsim/text_client.h"

namespace quarnsim::testing {

class ShardedTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({.shards = 2, .members = 1, .routers = 1}); }

  void Start(ShardedLayout layout, StartOptions opts = {}) {
    auto sc = ShardedClusterServer::Start(std::move(opts), layout);
    ASSERT_TRUE(sc.ok()) << sc.error().Message();
    cluster = std::move(*sc);
    router = std::make_unique<RawClient>(cluster->router(0).port());
    ASSERT_TRUE(router->connected());
  }

  storage::Value Run(std::string_view db, std::string_view text) { return RunText(*router, db, text); }
  storage::Value Admin(std::string_view text) { return RunText(*router, "admin", text); }

  // The documents shard i holds in db.coll, read on its primary directly (not through the router).
  std::vector<storage::Value> OnShard(int i, std::string_view db, std::string_view coll) {
    RawClient c(cluster->shard(i).member(0).port());
    storage::Value r = RunText(c, db, "{find: '" + std::string(coll) + "', batchSize: 100000}");
    const storage::Value* batch = r.get("cursor") ? r.get("cursor")->get("firstBatch") : nullptr;
    return batch != nullptr ? batch->elems : std::vector<storage::Value>{};
  }

  // The shard (index) the collection's chunks send a document to.
  int ShardOf(std::string_view db, std::string_view coll, const storage::Value& doc) {
    auto sc = cluster->catalog().Find(db, coll);
    if (!sc) {
      ADD_FAILURE() << db << "." << coll << " is not sharded";
      return -1;
    }
    const std::string& name = sc->ChunkFor(sc->RoutingKey(doc)).shard;
    return std::stoi(name.substr(5));
  }

  std::unique_ptr<ShardedClusterServer> cluster;
  std::unique_ptr<RawClient> router;
};

inline double OkOf(const storage::Value& reply) {
  const storage::Value* ok = reply.get("ok");
  double d = 0;
  return ok != nullptr && storage::AsDouble(*ok, &d) ? d : -1;
}

inline int64_t CodeOf(const storage::Value& reply) {
  const storage::Value* c = reply.get("code");
  int64_t n = 0;
  return c != nullptr && storage::AsInt64(*c, &n) ? n : 0;
}

inline std::vector<storage::Value> FirstBatch(const storage::Value& reply) {
  const storage::Value* c = reply.get("cursor");
  const storage::Value* b = c != nullptr ? c->get("firstBatch") : nullptr;
  return b != nullptr ? b->elems : std::vector<storage::Value>{};
}

}  // namespace quarnsim::testing
