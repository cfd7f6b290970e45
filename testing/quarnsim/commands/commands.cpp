/*
 * Adapts Handler functions to the server's command table and fills that table. A wrapped command
 * passes the write block if it is a user write, then has its session arguments read, and then runs
 * directly, as a snapshot read or under the session store; each route ends in `call`, which turns
 * errors into replies. The block is a flag in the shared Backend that setUserWriteBlockMode stores
 * and WrapUserWrite loads afresh for each command. The registered closures hold the Backend by
 * shared_ptr, so it lives as long as they do.
 */
#include "testing/quarnsim/commands/commands.h"

#include <exception>

#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/search_index.h"
#include "testing/quarnsim/commands/snapshot.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/privileges.h"

namespace quarnsim::commands {

namespace {

constexpr int32_t kUserWritesBlocked = 371;

// The single place where a wrapped handler's outcome becomes a reply: an error Result becomes its
// error reply, and a std::exception becomes an internal error.
server::CommandReply call(Handler h, Backend& b, server::CommandContext& ctx, const server::CommandRequest& req) {
  try {
    base::Result<server::CommandReply> r = h(b, ctx, req);
    if (!r.ok()) return ErrorReply(r.error());
    return std::move(r).value();
  } catch (const std::exception& e) {
    // A fault of ours must not take the connection (or the process) down with it.
    return server::CommandReply::Failure(server::code::kInternalError, std::string("internal error: ") + e.what());
  }
}

}  // namespace

server::CommandHandler Wrap(const std::shared_ptr<Backend>& backend, Handler h) {
  // Captures the shared_ptr by value because the closure outlives this function. The inner lambdas
  // capture by reference and are valid only during the one command.
  return [backend, h](server::CommandContext& ctx, const server::CommandRequest& req) -> server::CommandReply {
    auto a = ReadSessionArgs(req.command);
    if (!a.ok()) return ErrorReply(a.error());
    // Only a command that names a transaction number needs the session's rules.
    if (!a->txnNumber) {
      if (IsSnapshotRead(req)) {
        // The handler runs on the Backend that SnapshotRead passes in, not on the captured one, so
        // the lambda must use its parameter `b`. The same holds for sessions.Run below.
        return SnapshotRead(*backend, ctx, req, [&](Backend& b) { return call(h, b, ctx, req); });
      }
      return call(h, *backend, ctx, req);
    }
    return backend->sessions.Run(*backend, ctx, req, *a, [&](Backend& b) { return call(h, b, ctx, req); });
  };
}

server::CommandHandler WrapUserWrite(const std::shared_ptr<Backend>& backend, Handler h) {
  server::CommandHandler inner = Wrap(backend, h);
  return [backend, inner](server::CommandContext& ctx, const server::CommandRequest& req) -> server::CommandReply {
    // Tested before the inner wrapper, so a refused write never reaches the session store, and the
    // flag is read per command, so a change takes effect without registering again.
    if (UserWriteRefused(backend->userWritesBlocked.load(), ctx, req)) {
      return server::CommandReply::Failure(kUserWritesBlocked, "User writes blocked");
    }
    return inner(ctx, req);
  };
}

bool UserWriteRefused(bool blocked, const server::CommandContext& ctx, const server::CommandRequest& req) {
  if (!blocked) return false;
  // renameCollection names its databases in its arguments; the others run on req.db.
  const bool internal =
      req.name != "renameCollection" && (req.db == "admin" || req.db == "config" || req.db == "local");
  // While blocked, an insert into "config" goes ahead, but one into "shop" needs the
  // bypassWriteBlockingMode privilege. renameCollection is judged by privilege alone, whatever
  // req.db says.
  return !internal && !server::MayDoClusterAction(ctx.server, ctx.connection, "bypassWriteBlockingMode");
}

namespace {

// {setUserWriteBlockMode: 1, global: <bool>}: blocks or allows user writes on the whole deployment.
server::CommandReply setUserWriteBlockMode(Backend& b, server::CommandContext& ctx, const server::CommandRequest& req) {
  // Authorization comes first, so an unauthorized client gets the same answer whether or not its
  // arguments are well formed.
  if (!server::MayDoClusterAction(ctx.server, ctx.connection, "setUserWriteBlockMode")) {
    return server::CommandReply::Failure(server::code::kUnauthorized,
                                         "not authorized on admin to execute command setUserWriteBlockMode");
  }
  auto cmd = DecodeCommand(req);
  if (!cmd.ok()) return ErrorReply(cmd.error());
  Args args(*cmd, "setUserWriteBlockMode");
  auto global = args.Get("global", {storage::Type::kBool}, true);
  if (!global.ok()) return ErrorReply(global.error());
  // Takes effect for commands that test the flag after this store; a write already past its test
  // carries on.
  b.userWritesBlocked.store((*global)->b);
  return Reply(storage::Value::OfType(storage::Type::kDocument));
}

}  // namespace

void RegisterCommands(server::CommandTable& table, std::shared_ptr<Backend> backend) {
  table.Register(
      {.name = "setUserWriteBlockMode",
       .handler = [backend](server::CommandContext& ctx,
                            const server::CommandRequest& req) { return setUserWriteBlockMode(*backend, ctx, req); },
       .adminOnly = true,
       .access = server::Access::kWrite});
  // The first step of a router's commit of a transaction that wrote on several shards.
  table.Register(
      {.name = "prepareTransaction",
       .handler = [backend](server::CommandContext& ctx,
                            const server::CommandRequest& req) { return backend->sessions.Prepare(*backend, ctx, req); },
       .adminOnly = true,
       .access = server::Access::kWrite});
  // Goes straight to the session store, as abortTransaction does. Through Wrap, a transaction
  // number would send it into sessions.Run like an ordinary statement.
  table.Register(
      {.name = "commitTransaction",
       .handler = [backend](server::CommandContext& ctx,
                            const server::CommandRequest& req) { return backend->sessions.Commit(*backend, ctx, req); },
       .adminOnly = true,
       .access = server::Access::kWrite});
  table.Register(
      {.name = "abortTransaction",
       .handler = [backend](server::CommandContext& ctx,
                            const server::CommandRequest& req) { return backend->sessions.Abort(*backend, ctx, req); },
       .adminOnly = true,
       .access = server::Access::kWrite});
  // Sessions live with the data, so ending them belongs here rather than with the server's own commands.
  table.Override(
      {.name = "endSessions", .handler = [backend](server::CommandContext&, const server::CommandRequest& req) {
         // The session id's raw bytes are copied into a string, the form in which the session
         // store is given its key.
         return server::EndSessions(
             req, [&](base::ByteView lsid) { backend->sessions.End(std::string(lsid.begin(), lsid.end())); });
       }});
  // Each of these adds its own group of commands over the same Backend, so they share data,
  // cursors, sessions and the write block.
  RegisterCatalogCommands(table, backend);
  RegisterWriteCommands(table, backend);
  RegisterReadCommands(table, backend);
  RegisterAggregateCommands(table, backend);
  RegisterSearchIndexCommands(table, backend);
}

}  // namespace quarnsim::commands
