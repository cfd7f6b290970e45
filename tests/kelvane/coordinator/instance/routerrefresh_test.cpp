// The refresh of a sharded source's routers below 5.0, in this process against quarnsim: with the hidden setting
// pre60GA a start refreshes every router before it reads the stored migration, and so does a start-up over a
// stored migration.
#include <gtest/gtest.h>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/instance/kelvane.h"
#include "tests/kelvane/coordinator/instance/lifecycle_fixture.h"

namespace kelvane {
namespace {

using labelederror::LabeledError;

// Runs whole instances against a sharded source with two routers, so a refresh that reached only
// one of them fails the check. It has its own fixture because LifecycleTest starts replica sets.
// ExpectEveryRouterRefreshed reads what each source router recorded.
class RouterRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto src = testsupport::ShardedCluster::Start({.shards = 1, .routers = 2, .version = "4.4.29"});
    ASSERT_TRUE(src.ok()) << src.error().Message();
    source = std::move(src).value();
    auto dst = testsupport::ShardedCluster::Start({.shards = 1, .routers = 1, .version = "4.4.29"});
    ASSERT_TRUE(dst.ok()) << dst.error().Message();
    destination = std::move(dst).value();
    for (auto* sc : {source.get(), destination.get()}) {
      auto raw = sc->RawClient();
      ASSERT_TRUE(raw.ok());
      ASSERT_FALSE((*raw)->Database("admin").RunCommand(base::Context::Background(), quarn::bson::primitive::D{{"balancerStop", 1}}).Err());
    }
    // Make hands this same object to each instance, so setting it here, before the first Make,
    // covers both the first instance and the restarted one.
    flags->Pre60GA = true;
  }

  std::unique_ptr<Kelvane> Make() {
    options::Options opts;
    opts.Cluster0 = source->ConnectionString();
    opts.Cluster1 = destination->ConnectionString();
    opts.ID = "coordinator";
    opts.Verbosity = "DEBUG";
    opts.DisableTelemetry = true;
    opts.RetryDurationLimit = std::chrono::seconds(1);
    opts.HiddenFlags = flags;
    auto [kl, ctx] =
        NewKelvane(lc.Make(), opts, KelvaneSettings{.phaseMachine = std::make_shared<lifecycletesting::ParkedPhases>()});
    return std::move(kl);
  }
  opcontext::C Ctx(Kelvane& kl) { return kl.NewCtx(base::Context::Background(), lc.log); }

  // Every router of the source has been asked to refresh its shard registry and its configuration.
  void ExpectEveryRouterRefreshed() {
    for (int i = 0; i < source->Sim().routerCount(); ++i) {
      SCOPED_TRACE("router " + std::to_string(i));
      EXPECT_EQ(source->Sim().router(i).record().Named("addShard").size(), 1u);
      EXPECT_EQ(source->Sim().router(i).record().Named("flushRouterConfig").size(), 1u);
      // Emptying the record lets the next call count from zero. Without it the check after the
      // restart would find two of each command, one from the start and one from the start-up,
      // instead of one.
      source->Sim().router(i).record().Clear();
    }
  }

  access::testing::LoggedCtx lc;
  std::shared_ptr<flagvalues::HiddenFlagValues> flags = std::make_shared<flagvalues::HiddenFlagValues>();
  std::unique_ptr<testsupport::ShardedCluster> source;
  std::unique_ptr<testsupport::ShardedCluster> destination;
};

TEST_F(RouterRefreshTest, StartAndStartUpOverAStoredMigrationRefreshEveryRouter) {
  {
    auto kl = Make();
    ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
    // Nothing clears the records between here and the check after Start, so an empty record now
    // means that the one addShard found later came from the start.
    for (int i = 0; i < source->Sim().routerCount(); ++i) {
      EXPECT_TRUE(source->Sim().router(i).record().Named("addShard").empty()) << "a first start-up defers it";
    }
    coordinator::operations::StartRequest r;
    r.Source = "cluster0";
    r.Destination = "cluster1";
    r.SupportOlderVersions = true;
    r.Verification = coordinator::operations::VerificationOptions{.Enabled = false};
    LabeledError err = kl->Start(Ctx(*kl), r);
    ASSERT_FALSE(err) << err.Error();
    ExpectEveryRouterRefreshed();
    kl->Phases().CancelReplication(Ctx(*kl));
  }
  // The first instance is gone and this one has the same id and clusters. Start is not called
  // again, and the records were cleared above, so the refresh found below can only come from
  // InitializeAndRun.
  auto kl = Make();
  LabeledError err = kl->InitializeAndRun(Ctx(*kl));
  ASSERT_FALSE(err) << err.Error();
  ExpectEveryRouterRefreshed();
  kl->Phases().CancelReplication(Ctx(*kl));
}

}  // namespace
}  // namespace kelvane
