#pragma once
// Shared pieces of the command-type suites: the loopback quarnsim fixture, the scripted fakes, reply
// builders, a background context and server descriptions with a chosen wire-version range.
#include <optional>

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

}  // namespace quarn::driver::testing
