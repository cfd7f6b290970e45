#pragma once
// The test fixture the end-to-end suites share: two quarnsim replica sets, a driver client on each that seeds and
// reads them, and the kelvane process a test starts between them, whose log tail goes into failure messages.
//
//   class MySuite : public testsupport::migration::ClusterPairTest {
//     void SetUp() override { StartClusters(); }
//   };
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/support/clusters/clusters.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"

namespace testsupport::migration {

class ClusterPairTest : public ::testing::Test {
 protected:
  // Starts both clusters and connects a client to each; a failure is fatal to the test.
  void StartClusters(ClusterSpec source = {}, ClusterSpec destination = {}) {
    auto c = Clusters::Start(std::move(source), std::move(destination));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
    auto s = clusters->source->RawClient();
    auto d = clusters->destination->RawClient();
    ASSERT_TRUE(s.ok() && d.ok()) << (s.ok() ? d.error().Message() : s.error().Message());
    src = *s;
    dst = *d;
  }

  // The last lines the process logged, for a failure message; empty before it started.
  std::string Tail() { return proc ? proc->LogTail() : std::string(); }

  std::unique_ptr<Clusters> clusters;
  std::shared_ptr<quarn::Client> src, dst;
  std::unique_ptr<KelvaneProcess> proc;
};

}  // namespace testsupport::migration
