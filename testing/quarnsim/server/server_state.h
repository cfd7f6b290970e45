#pragma once
// State shared by every connection of one quarnsim server: its options, its logical clock, and (added by the
// wire layer) users, failpoints and the record of received commands. Thread-safe: each member guards itself.
#include "testing/quarnsim/server/logical_clock.h"
#include "testing/quarnsim/server/server_options.h"

namespace quarnsim::server {

class ServerState {
 public:
  explicit ServerState(ServerOptions options) : options_(std::move(options)) {}
  ServerState(ServerOptions options, LogicalClock::WallSeconds wall)
      : options_(std::move(options)), clock_(std::move(wall)) {}

  const ServerOptions& options() const { return options_; }
  LogicalClock& clock() { return clock_; }

 private:
  const ServerOptions options_;
  LogicalClock clock_;
};

}  // namespace quarnsim::server
