#pragma once
// A client over a quarnsim started on loopback for the client API suites: one server behind the driver's
// interfaces, with the topology publication the session pool needs. Single-threaded, like the suites.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "quarn-driver/quarn/bulk_write_internal.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client/background.h"
#include "quarn-driver/quarn/client_internal.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/collection_internal.h"

namespace quarn::testing {

using bson::primitive::D;

// The loopback deployment with the one publication the session pool needs: a 30-minute session timeout.
class subscribedDeployment final : public driver::Deployment, public driver::Subscriber {
 public:
  explicit subscribedDeployment(std::shared_ptr<driver::Deployment> d) : d_(std::move(d)) {}
  description::TopologyKind Kind() const override { return d_->Kind(); }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context& ctx,
                                                             const description::ServerSelector& s) override {
    return d_->SelectServer(ctx, s);
  }
  base::Result<std::shared_ptr<driver::Subscription>> Subscribe() override {
    auto sub = std::make_shared<driver::Subscription>();
    sub->Updates = std::make_shared<base::Chan<description::Topology>>(1);
    description::Topology t;
    t.Kind = d_->Kind();
    t.SessionTimeoutMinutesPtr = 30;
    (void)sub->Updates->TrySend(t);
    return sub;
  }
  base::Status Unsubscribe(const std::shared_ptr<driver::Subscription>&) override { return nullptr; }

 private:
  std::shared_ptr<driver::Deployment> d_;
};

struct fixture {
  driver::testing::Sim sim;
  std::shared_ptr<Client> client;

  explicit fixture(quarnsim::StartOptions o = {}, const std::function<void(options::ClientOptions&)>& set = nullptr)
      : sim(std::move(o)) {
    auto opts = options::Client();
    opts->Deployment = std::make_shared<subscribedDeployment>(sim.deployment);
    if (set) set(*opts);
    client = Client::NewClient({opts}).value();
    EXPECT_TRUE(client->Connect(bg).ok());
  }
  Collection coll(const std::string& name = "c") const { return client->Database("db").Collection(name); }
  std::vector<D> all(const Collection& c, const std::vector<options::FindOptions>& opts = {}) const {
    std::vector<D> out;
    auto cur = c.Find(bg, D{}, opts);
    EXPECT_TRUE(cur.ok()) << cur.error().Message();
    EXPECT_TRUE((*cur)->All(bg, &out).ok());
    return out;
  }
};

// The last command of that name the server received.
inline bsoncore::Document lastCommand(quarnsim::Server& sim, const std::string& name, base::Buffer& keep) {
  auto cmds = sim.record().Named(name);
  keep = cmds.empty() ? base::Buffer{5, 0, 0, 0, 0} : cmds.back().body;
  return bsoncore::Document(bsoncore::ByteView(keep.data(), keep.size()));
}

}  // namespace quarn::testing
