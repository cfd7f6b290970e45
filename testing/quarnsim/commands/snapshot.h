#pragma once
// Reads at a point in time (readConcern level "snapshot" outside a transaction, on find, aggregate and
// distinct): at `atClusterTime` when given, else at the current cluster time, which the reply reports as
// `atClusterTime`. A past time is served from a copy of the data with the later writes of the replicated log
// undone. Thread-safe.
#include <functional>

#include "testing/quarnsim/commands/commands.h"

namespace quarnsim::commands {

// True for a find, aggregate or distinct whose readConcern level is "snapshot".
bool IsSnapshotRead(const server::CommandRequest& req);

// Runs `run` over the data as it was at the read's time. SnapshotTooOld (239) when the log no longer holds
// every write since then; SnapshotUnavailable (246) when the collection read was created, dropped or renamed
// since then. A cursor the read leaves open is handed to `main`, where getMore finds it.
server::CommandReply SnapshotRead(Backend& main, server::CommandContext& ctx, const server::CommandRequest& req,
                                  const std::function<server::CommandReply(Backend&)>& run);

}  // namespace quarnsim::commands
