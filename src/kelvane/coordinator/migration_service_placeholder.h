#pragma once
// Stands in for the coordinator until the migration service (coordinator, copy, replay, operator API) is part
// of this build. It does what the coordinator's construction owes the process entry — sets up the configured
// log destination and logs the version and the options — and its start-up then reports plainly that the
// service is missing. Replace this file with the coordinator; nothing else depends on its names.
#include <utility>

#include "kelvane/config/options/options.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"

namespace kelvane {

class PlaceholderKelvane {
 public:
  explicit PlaceholderKelvane(options::Options opts) : Options(std::move(opts)) {}
  // Ends like the coordinator's start-up when the root context was cancelled; otherwise fails with the
  // "not part of this build yet" error.
  labelederror::LabeledError InitializeAndRun(const klcontext::C& ctx) const;
  // Serving the operator API (HTTP server, profiling server) arrives with the coordinator.
  labelederror::LabeledError ServeOperatorAPI(const klcontext::C& serverCtx) const;

  options::Options Options;
};

// The placeholder and the context that carries the configured logger.
std::pair<PlaceholderKelvane, klcontext::C> NewPlaceholderKelvane(const klcontext::C& ctx,
                                                                  const options::Options& opts);

}  // namespace kelvane
