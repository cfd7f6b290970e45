#include "testing/quarnsim/commands/commands.h"

#include <exception>

#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/server/error_codes.h"

namespace quarnsim::commands {

server::CommandHandler Wrap(const std::shared_ptr<Backend>& backend, Handler h) {
  return [backend, h](server::CommandContext& ctx, const server::CommandRequest& req) -> server::CommandReply {
    try {
      base::Result<server::CommandReply> r = h(*backend, ctx, req);
      if (!r.ok()) return ErrorReply(r.error());
      return std::move(r).value();
    } catch (const std::exception& e) {
      // A fault of ours must not take the connection (or the process) down with it.
      return server::CommandReply::Failure(server::code::kInternalError, std::string("internal error: ") + e.what());
    }
  };
}

void RegisterCommands(server::CommandTable& table, std::shared_ptr<Backend> backend) {
  RegisterCatalogCommands(table, backend);
  RegisterWriteCommands(table, backend);
  RegisterReadCommands(table, backend);
  RegisterAggregateCommands(table, backend);
}

}  // namespace quarnsim::commands
