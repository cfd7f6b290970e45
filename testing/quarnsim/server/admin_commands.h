#pragma once
// The administrative commands a migration reads: connectionStatus (the user, roles and, asked, privileges),
// serverStatus (identity, uptime, connections and operation counters), hostInfo (system, os, extra) and
// getDefaultRWConcern (the implicit defaults). Thread-safe.
#include "testing/quarnsim/server/command.h"

namespace quarnsim::server {

void RegisterAdminCommands(CommandTable& table);

}  // namespace quarnsim::server
