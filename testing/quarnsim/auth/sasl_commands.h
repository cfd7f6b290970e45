#pragma once
// saslStart and saslContinue for SCRAM-SHA-1 and SCRAM-SHA-256, and the speculative first step carried in
// hello. The conversation in progress lives on the connection. Thread-safe (the user store is immutable;
// conversation state is per connection).
#include <memory>
#include <optional>

#include "testing/quarnsim/auth/user_store.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::auth {

void RegisterAuthCommands(server::CommandTable& table, std::shared_ptr<const UserStore> users);

// Runs the saslStart document a client put in hello's "speculativeAuthenticate"; the document for the hello
// reply's "speculativeAuthenticate", or nullopt when the attempt is not taken up (the client then
// authenticates in full).
std::optional<base::Buffer> SpeculativeAuthenticate(server::CommandContext& ctx, base::ByteView saslStart,
                                                    const UserStore& users);

}  // namespace quarnsim::auth
