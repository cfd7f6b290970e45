#pragma once
// The destination suites' helpers: catalog options from Extended JSON, the user fields of a received command,
// a context whose clock runs through retry back-offs at once, and the databases and collections a cluster holds.
#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane::prep::testing {

inline quarn::bson::Raw Options(const std::string& json) {
  return quarn::bson::Raw(quarn::bson::Marshal(Doc(json)).value());
}

// A received command without what the driver adds (session, concerns, cluster time, "$db").
inline bp::D UserFields(const bp::D& body) {
  static const std::set<std::string> added = {"lsid", "writeConcern", "readConcern", "txnNumber", "autocommit",
                                              "startTransaction", "maxTimeMS", "apiVersion"};
  bp::D out;
  for (const auto& e : body) {
    if (!e.Key.empty() && e.Key[0] == '$') continue;
    if (added.count(e.Key) > 0) continue;
    out.push_back(e);
  }
  return out;
}

class DestinationTest : public PrepTest {
 protected:
  void SetUp() override {
    StartClusters();
    record = std::make_unique<FakeRecord>(destination, retryer, source);
    clock.SetAutoAdvance(true);
  }
  // Over a test clock that moves through waits at once, so that retried attempts do not sleep.
  opcontext::C Fast(std::string migrationName = "", std::vector<versionflags::GlobalVersionFlag> flags = {}) const {
    auto versionFlags = std::make_shared<const versionflags::GlobalVersionFlags>(
        versionflags::versionFlags<versionflags::GlobalVersionFlag>({flags.begin(), flags.end()}));
    return opcontext::New(base::Context::Background(clock), versionFlags, lc.log, lc.flags,
                          migrationName.empty() ? "kelvane_reserved_for_internal_use"
                                                : "kelvane_internal_" + migrationName,
                          migrationName);
  }

  static std::vector<std::string> DatabaseNames(testsupport::Cluster& c) {
    auto raw = c.RawClient().value();
    auto names = raw->ListDatabaseNames(base::Context::Background(), bp::D{});
    EXPECT_TRUE(names.ok());
    std::vector<std::string> out = names.ok() ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> CollectionNames(testsupport::Cluster& c, const std::string& db) {
    auto raw = c.RawClient().value();
    auto names = raw->Database(db).ListCollectionNames(base::Context::Background(), bp::D{});
    EXPECT_TRUE(names.ok());
    std::vector<std::string> out = names.ok() ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }

  mutable base::FakeClock clock;
  std::unique_ptr<FakeRecord> record;
};

}  // namespace kelvane::prep::testing
