#pragma once
// The server's own commands: ping, buildInfo, endSessions and configureFailPoint; and the version facts the
// handshake reports. Thread-safe (pure, or through ServerState).
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::server {

struct ServerVersion {
  std::array<int32_t, 4> parts{};  // major, minor, patch, 0
  int32_t minWireVersion = 0;
  int32_t maxWireVersion = 0;
};

// "7.0.12" → {7, 0, 12, 0} with its wire-version range; an error for a text that is not 2 or 3 numbers
// or a version below 3.6.
base::Result<ServerVersion> ParseServerVersion(std::string_view text);

void RegisterBuiltinCommands(CommandTable& table);

// endSessions: checks that its argument is an array of session documents (TypeMismatch otherwise) and then
// hands each lsid document to `end` (may be null: the sessions live elsewhere).
CommandReply EndSessions(const CommandRequest& req, const std::function<void(base::ByteView lsid)>& end);

}  // namespace quarnsim::server
