#pragma once
// The operator operations' suites (pause, resume, reverse, live metadata upgrade): a source and a destination
// quarnsim replica set, a coordinator made in this process whose replication task runs a test double of the
// phases, and bounded polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/instance/kelvane.h"

namespace kelvane::lifecycletesting {

// Holds the replication task until it is cancelled, counting its runs.
class ParkedPhases final : public coordinator::phases::PhaseMachine {
 public:
  labelederror::LabeledError Run(const opcontext::C& ctx, coordinator::record::MigrationRecord&) override {
    runs.fetch_add(1);
    ctx.Context().WaitDone();
    return labelederror::NewFromError(ctx.Err());
  }
  std::atomic<int> runs{0};
};

// Polls (bounded, about 30 s) until the condition holds.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testsupport::Clusters::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
  }

  // A coordinator of cluster0 and cluster1 with the given instance id whose replication task runs phases; the
  // settings carry what else a suite hands in.
  std::unique_ptr<Kelvane> Make(const std::string& id, std::shared_ptr<coordinator::phases::PhaseMachine> phases,
                                KelvaneSettings settings = {}) {
    options::Options opts;
    opts.Cluster0 = clusters->source->ConnectionString();
    opts.Cluster1 = clusters->destination->ConnectionString();
    opts.ID = id;
    opts.Verbosity = "DEBUG";
    opts.DisableTelemetry = true;
    opts.RetryDurationLimit = std::chrono::seconds(1);
    opts.HiddenFlags = flags;
    settings.phaseMachine = std::move(phases);
    auto [kl, ctx] = NewKelvane(lc.Make(), opts, std::move(settings));
    return std::move(kl);
  }
  // Start-up and a start from cluster0 to cluster1.
  void StartUp(Kelvane& kl) {
    labelederror::LabeledError err = kl.InitializeAndRun(Ctx(kl));
    ASSERT_FALSE(err) << err.Error();
    coordinator::operations::StartRequest r;
    r.Source = "cluster0";
    r.Destination = "cluster1";
    // A verifier would run on the fake clock beside the task; these cases are about the replication task.
    r.Verification = coordinator::operations::VerificationOptions{.Enabled = false};
    err = kl.Start(Ctx(kl), r);
    ASSERT_FALSE(err) << err.Error();
  }
  opcontext::C Ctx(Kelvane& kl) { return kl.NewCtx(base::Context::Background(), lc.log); }
  std::shared_ptr<quarn::Client> rawSrc() { return clusters->source->RawClient().value(); }
  std::shared_ptr<quarn::Client> rawDst() { return clusters->destination->RawClient().value(); }

  access::testing::LoggedCtx lc;
  std::shared_ptr<flagvalues::HiddenFlagValues> flags = std::make_shared<flagvalues::HiddenFlagValues>();
  std::unique_ptr<testsupport::Clusters> clusters;
  base::Context bg = base::Context::Background();
};

}  // namespace kelvane::lifecycletesting
