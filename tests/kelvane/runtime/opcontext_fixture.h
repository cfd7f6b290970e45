#pragma once
// An operation context for tests: a fake clock, a root context over it, and a logger that keeps its lines.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "kelvane/log/logger/writers.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::testing {

struct OpContextFixture {
  base::FakeClock clock;
  base::Context root = base::Context::Background(clock);
  std::shared_ptr<logger::MemoryWriter> writer = std::make_shared<logger::MemoryWriter>();
  logger::Logger log = logger::NewLogger(writer, logger::Level::kTrace);
  opcontext::HiddenFlagsPtr flags = std::make_shared<flagvalues::HiddenFlagValues>();

  opcontext::C Make() { return Over(root); }
  opcontext::C Over(const base::Context& parent) {
    return opcontext::New(parent, nullptr, log, flags, "kelvane_reserved_for_internal_use", "");
  }

  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const std::string& l : writer->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // The lines whose message is exactly msg.
  std::vector<nlohmann::json> LinesWithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines())
      if (l.value("message", "") == msg) out.push_back(l);
    return out;
  }
};

}  // namespace kelvane::testing
