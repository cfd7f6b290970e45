#pragma once
// The in-process quarnsim that loopback benchmarks run against: started once on a free port with the
// command record off (it would keep every request), ended with the process. Header-only.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "testing/quarnsim/quarnsim.h"

namespace kelvane::bench {

inline quarnsim::Server& BenchSim() {
  static std::unique_ptr<quarnsim::Server> s = [] {
    quarnsim::StartOptions o;
    o.server.recordCapacity = 0;
    auto r = quarnsim::Server::Start(std::move(o));
    if (!r.ok()) {
      std::fprintf(stderr, "quarnsim did not start: %s\n", r.error().Message().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return *s;
}

}  // namespace kelvane::bench
