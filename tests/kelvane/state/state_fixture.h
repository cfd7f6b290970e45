#pragma once
// The state layer's server suites: a destination quarnsim replica set (and a source when a test needs one), the
// side-typed clients the sync makes, a second destination client made afresh (a stand-in for a restarted
// process), and the stored documents read back with the driver alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/kelvane/access/access_fixture.h"
#include "kelvane/core/retry/retry.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::state::testing {

namespace bp = quarn::bson::primitive;

class StateTest : public access::testing::AccessTest {
 protected:
  void SetUp() override { StartClusters(); }

  // A new destination client, as a restarted process would make.
  access::handles::DestinationClient Reconnect() {
    return access::testing::Connect<access::handles::DestinationClient>(lc.Make(), *clusters->destination,
                                                                access::handles::DestinationClientType);
  }

  // Every document of a metadata collection, as Extended JSON, in _id order, read with the driver alone.
  std::vector<std::string> Stored(const std::string& coll) {
    auto raw = clusters->destination->RawClient().value();
    auto cursor = raw->Database(kMetadataDB)
                      .Collection(coll)
                      .Find(base::Context::Background(), bp::D{},
                            {quarn::options::Find().SetSort(bp::D{{"_id", 1}})});
    EXPECT_TRUE(cursor.ok());
    std::vector<std::string> out;
    if (!cursor.ok()) return out;
    while ((*cursor)->Next(base::Context::Background())) out.push_back((*cursor)->Current.String());
    return out;
  }
  static std::string JSON(const bp::D& d) { return quarn::bson::Raw(quarn::bson::Marshal(d).value()).String(); }

  // The commands of that name the destination received since the last ClearReceived, as Extended JSON.
  std::vector<std::string> Received(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& c : clusters->destination->Received(name)) {
      out.push_back(quarn::bson::Raw(std::vector<uint8_t>(c.body.begin(), c.body.end())).String());
    }
    return out;
  }

  static constexpr const char* kMetadataDB = "kelvane_reserved_for_internal_use";
  const retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
};

}  // namespace kelvane::state::testing
