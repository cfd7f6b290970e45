#pragma once
// The replica-set commands of a member: replSetGetStatus, replSetGetConfig, replSetStepDown and
// replSetStepUp. On a server that is not a member they fail with NoReplicationEnabled (76). Thread-safe.
#include "testing/quarnsim/server/command.h"

namespace quarnsim::server {

void RegisterReplSetCommands(CommandTable& table);

}  // namespace quarnsim::server
