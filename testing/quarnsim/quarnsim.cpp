#include "testing/quarnsim/quarnsim.h"

#include "testing/quarnsim/auth/sasl_commands.h"
#include "testing/quarnsim/auth/user_store.h"
#include "testing/quarnsim/handshake/hello.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/dispatcher.h"
#include "testing/quarnsim/server/net_server.h"
#include "testing/quarnsim/server/protocol.h"

namespace quarnsim {

struct Server::Impl {
  std::unique_ptr<server::Dispatcher> dispatcher;
  std::unique_ptr<server::NetServer> net;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::Start(StartOptions options) {
  auto version = server::ParseServerVersion(options.server.version);
  if (!version.ok()) return version.error();
  auto users = auth::UserStore::Make(options.server.users, options.server.scramSha1Iterations,
                                     options.server.scramSha256Iterations);
  if (!users.ok()) return users.error();
  auto userStore = std::make_shared<const auth::UserStore>(std::move(*users));

  std::unique_ptr<Server> s(new Server());
  std::string host = options.server.host;
  uint16_t port = options.server.port;
  s->state_ = std::make_unique<server::ServerState>(std::move(options.server), std::move(options.wallSeconds));
  s->table_ = std::make_unique<server::CommandTable>();
  server::RegisterBuiltinCommands(*s->table_);
  auth::RegisterAuthCommands(*s->table_, userStore);
  handshake::RegisterHelloCommands(*s->table_, userStore);
  s->backend_ = commands::Backend::ForServer(s->state_->options());
  commands::RegisterCommands(*s->table_, s->backend_);
  if (options.registerCommands) options.registerCommands(*s->table_, *s->state_);

  s->impl_->dispatcher = std::make_unique<server::Dispatcher>(*s->state_, *s->table_);
  s->impl_->net = std::make_unique<server::NetServer>(*s->state_, *s->impl_->dispatcher);
  KL_RETURN_IF_ERROR(s->impl_->net->Start(host, port));
  return s;
}

uint16_t Server::port() const { return impl_->net->port(); }
std::string Server::address() const { return state_->address(); }

void Server::Stop() {
  if (impl_ && impl_->net) impl_->net->Stop();
}

int64_t Server::openConnections() const { return impl_->net->OpenConnections(); }
int64_t Server::rejectedConnections() const { return impl_->net->RejectedConnections(); }
int64_t Server::refusedConnections() const { return impl_->net->RefusedConnections(); }

base::Buffer Server::RunCommand(std::string_view db, base::ByteView command,
                                    const std::vector<std::pair<std::string, std::vector<base::ByteView>>>& sequences,
                                    bool authenticated) {
  server::ConnectionState conn(state_->NextConnectionId());
  if (authenticated) conn.setUser({"admin", "in-process"});
  auto req = server::MakeRequest(db, command, sequences);
  return impl_->dispatcher->Execute(conn, *req).reply;
}

}  // namespace quarnsim
