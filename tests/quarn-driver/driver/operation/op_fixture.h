#pragma once
// Shared pieces of the command-type suites: the loopback quarnsim fixture, the scripted fakes, reply
// builders, a background context and server descriptions with a chosen wire-version range.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "quarn-driver/elements.h"

namespace quarn::driver::testing {

inline const base::Context& Bg() {
  static base::Context ctx = base::Context::Background();
  return ctx;
}

inline description::SelectedServer WithWire(std::optional<description::VersionRange> wv) {
  description::Server d = ServerDesc("a:1", description::ServerKind::Standalone);
  d.WireVersion = wv;
  return description::SelectedServer(d, description::TopologyKind::Single);
}

// Each status is its named type's missing-deployment error.
inline void ExpectDeploymentErrors(const std::vector<std::pair<std::string, base::Status>>& cases) {
  for (const auto& [name, st] : cases) {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().Message(),
              "the " + name + " operation must have a Deployment set before Execute can be called");
  }
}

// A command run against a scripted server that answers `reply`; it must fail with `want`.
struct ScriptedCase {
  std::string name;
  std::function<base::Status(OneServer&)> run;
  quarn::testing::Buffer reply;
  std::string want;
};
inline void ExpectScriptedErrors(const std::vector<ScriptedCase>& cases) {
  for (const ScriptedCase& c : cases) {
    OneServer o;
    o.conn->script.push_back(Body(c.reply));
    base::Status st = c.run(o);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

}  // namespace quarn::driver::testing
