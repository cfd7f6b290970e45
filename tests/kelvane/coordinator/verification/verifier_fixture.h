#pragma once
// The verifier suites of the coordinator: a source and a destination quarnsim replica set, a coordinator over
// them whose log lines the test reads (fatal verifier errors become warnings), start requests with or without
// a verification member, and the verification mode the start stored.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/instance/kelvane.h"

namespace kelvane::verifiertest {

// Polls cond for up to 30 s.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class CoordinatorTest : public access::testing::AccessTest {
 protected:
  void SetUp() override { StartClusters(sourceSpec()); }
  virtual testsupport::ClusterSpec sourceSpec() { return {}; }

  // The coordinator "coordinator" over both clusters, sharing the test's hidden flags; a verifier's error is logged
  // rather than ending the test program.
  std::unique_ptr<Kelvane> makeCoordinator(KelvaneSettings settings) {
    options::Options opts;
    opts.Cluster0 = clusters->source->ConnectionString();
    opts.Cluster1 = clusters->destination->ConnectionString();
    opts.ID = "coordinator";
    opts.Verbosity = "INFO";
    opts.DisableTelemetry = true;
    opts.RetryDurationLimit = std::chrono::seconds(1);
    opts.HiddenFlags = lc.flags;
    settings.verifierErrorsAreFatal = false;
    auto kl = NewKelvane(lc.Make(), opts, std::move(settings)).first;
    return kl;
  }
  opcontext::C ctx(Kelvane& kl) { return kl.NewCtx(base::Context::Background(), lc.log); }

  static coordinator::operations::StartRequest request(std::optional<bool> verification) {
    coordinator::operations::StartRequest r;
    r.Source = "cluster0";
    r.Destination = "cluster1";
    if (verification) r.Verification = coordinator::operations::VerificationOptions{.Enabled = *verification};
    return r;
  }

  std::string storedVerificationMode() {
    auto [gs, err] = state::globalstate::GetPersistedGlobalState(lc.Make(), destination,
                                                                 retry::Retryer::New(std::chrono::seconds(5)));
    EXPECT_FALSE(err);
    return gs ? gs->VerificationMode : "<none>";
  }
};

}  // namespace kelvane::verifiertest
