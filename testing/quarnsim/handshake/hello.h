#pragma once
// hello and its legacy name isMaster: the description of the server a client reads when it connects and on
// every heartbeat, with compression negotiation, the user's SASL mechanisms and speculative authentication.
// Thread-safe (state is the server's or the connection's).
#include <memory>

#include "testing/quarnsim/auth/user_store.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::handshake {

// `users` may be null (no users configured).
void RegisterHelloCommands(server::CommandTable& table, std::shared_ptr<const auth::UserStore> users);

}  // namespace quarnsim::handshake
