#pragma once
// Runs one decoded request: records it, applies failpoints and the authentication and database checks,
// calls the command's handler, and assembles the reply document (ok, $clusterTime, operationTime).
// Thread-safe: one Dispatcher serves every connection; per-request state lives in the arguments.
#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/protocol.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

struct Outcome {
  base::Buffer reply;
  // Close the connection instead of replying (a failpoint asked for it).
  bool closeConnection = false;
  // The client sent MoreToCome: it expects no reply.
  bool noReply = false;
  // An awaitable hello sent with ExhaustAllowed: the reply goes out with MoreToCome and the server keeps
  // answering the same request, each time the topology changes or the wait runs out.
  bool exhaust = false;
};

class Dispatcher {
 public:
  Dispatcher(ServerState& state, const CommandTable& table) : state_(state), table_(table) {}

  // `streamed`: a further reply to a streamed hello, which the client did not send again (not recorded).
  Outcome Execute(ConnectionState& conn, const DecodedRequest& req, bool streamed = false);

  // The full reply document for a handler's result.
  base::Buffer Assemble(const CommandReply& r, const FailCommandAction* action = nullptr);

 private:
  CommandReply run(ConnectionState& conn, const CommandRequest& req, const FailCommandAction* action);

  ServerState& state_;
  const CommandTable& table_;
};

}  // namespace quarnsim::server
