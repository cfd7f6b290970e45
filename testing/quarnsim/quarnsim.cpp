/*
 * Builds in-memory servers at three scales, each on top of the one before. Server::Start checks
 * the options, then wires state, membership, command table, backend, dispatcher and listener, in
 * that order because each later part refers to earlier ones. ReplicaSetServer::Start runs it once
 * per member with one shared backend, clock and membership. ShardedClusterServer::Start brings up
 * a config set, the shards and then the routers, joined by a catalog and one clock. A failed Start
 * destroys what it had built, and the destructors call Stop, so Stop has to cope with half-built
 * objects.
 */
#include "testing/quarnsim/quarnsim.h"

#include "testing/quarnsim/auth/sasl_commands.h"
#include "testing/quarnsim/auth/user_store.h"
#include "testing/quarnsim/handshake/hello.h"
#include "testing/quarnsim/server/admin_commands.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/dispatcher.h"
#include "testing/quarnsim/server/net_server.h"
#include "testing/quarnsim/server/privileges.h"
#include "testing/quarnsim/server/protocol.h"
#include "testing/quarnsim/server/replset_commands.h"
#include "testing/quarnsim/sharding/router.h"

#include <fmt/format.h>

namespace quarnsim {

// The listener refers to the dispatcher, so it is declared after it and thereby destroyed first.
struct Server::Impl {
  std::unique_ptr<server::Dispatcher> dispatcher;
  std::unique_ptr<server::NetServer> net;
};

namespace {

// A primary that steps down aborts its open transactions; the backend may go before the set does.
void abortTransactionsOnStepDown(server::ReplicaSet& set, const std::shared_ptr<commands::Backend>& backend) {
  // The set keeps this callback, so a strong pointer would hold the backend alive as long as the
  // set. Locking keeps the backend in place while AbortAll runs.
  set.OnSteppedDown([weak = std::weak_ptr<commands::Backend>(backend)] {
    if (auto b = weak.lock()) b->sessions.AbortAll();
  });
}

}  // namespace

Server::Server() : impl_(std::make_unique<Impl>()) {}

// Also runs when Start returns early, with some or all parts still null, and after an explicit
// Stop.
Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::Start(StartOptions options) {
  // Parsed only to refuse a bad version before anything is built; the result is not used further
  // here.
  auto version = server::ParseServerVersion(options.server.version);
  if (!version.ok()) return version.error();
  for (const server::UserOptions& u : options.server.users) {
    for (const std::string& role : u.roles) {
      auto r = server::ParseRoleName(role);
      if (!r.ok()) return base::NewError(fmt::format("user {}.{}: {}", u.db, u.name, r.error().Message()));
    }
  }
  // Must come before options.server is moved into the state below, as it reads the users and
  // iteration counts from there.
  auto users = auth::UserStore::Make(options.server.users, options.server.scramSha1Iterations,
                                     options.server.scramSha256Iterations);
  if (!users.ok()) return users.error();
  auto userStore = std::make_shared<const auth::UserStore>(std::move(*users));

  std::unique_ptr<Server> s(new Server());
  // Copied out now because the move below empties options.server, while these values are still
  // needed for the membership and the listener.
  std::string host = options.server.host;
  uint16_t port = options.server.port;
  const server::Mode mode = options.server.mode;
  const std::string setName = options.server.setName;
  if (options.sharedClock) {
    s->state_ = std::make_unique<server::ServerState>(std::move(options.server), options.sharedClock);
  } else {
    s->state_ = std::make_unique<server::ServerState>(std::move(options.server), std::move(options.wallSeconds));
  }
  s->replicaSet_ = options.replicaSet;
  // A lone replica-set server founds a set of its own, and the mode decides whether it is primary,
  // overriding startAsPrimary. When the caller supplies the set, the mode is not consulted and the
  // caller's startAsPrimary counts.
  if (!s->replicaSet_ && (mode == server::Mode::kReplicaSetPrimary || mode == server::Mode::kReplicaSetSecondary)) {
    s->replicaSet_ = std::make_shared<server::ReplicaSet>(setName);
    options.startAsPrimary = mode == server::Mode::kReplicaSetPrimary;
  }
  if (s->replicaSet_) {
    // Set and state hold plain pointers to each other. The shared pointer in replicaSet_ is
    // declared before state_, so the set outlives this server's state.
    s->replicaSet_->AddMember(s->state_.get(), options.startAsPrimary);
    s->state_->setReplicaSet(s->replicaSet_.get());
  }
  s->table_ = std::make_unique<server::CommandTable>();
  server::RegisterBuiltinCommands(*s->table_);
  server::RegisterReplSetCommands(*s->table_);
  server::RegisterAdminCommands(*s->table_);
  auth::RegisterAuthCommands(*s->table_, userStore);
  handshake::RegisterHelloCommands(*s->table_, userStore);
  // Set members and cluster routers arrive with a backend. Its owner has already connected the
  // clock and the step-down callback, so both are done only for a backend made here.
  if (options.sharedBackend) {
    s->backend_ = options.sharedBackend;
  } else {
    s->backend_ = commands::Backend::ForServer(s->state_->options());
    s->backend_->log.UseClock(s->state_->sharedClock());
    if (s->replicaSet_) abortTransactionsOnStepDown(*s->replicaSet_, s->backend_);
  }
  commands::RegisterCommands(*s->table_, s->backend_);
  if (options.registerCommands) {
    // A test's own commands take the place of the server's versions of the same names.
    server::CommandTable own;
    // The callback fills an empty table, so its names cannot collide with the server's while it
    // registers them. The commands are then carried over one by one with Override, after all of
    // the server's own are in place.
    options.registerCommands(own, *s->state_);
    for (const std::string& name : own.Names()) s->table_->Override(*own.Find(name));
  }

  s->impl_->dispatcher = std::make_unique<server::Dispatcher>(*s->state_, *s->table_);
  s->impl_->net = std::make_unique<server::NetServer>(*s->state_, *s->impl_->dispatcher);
  // Listening comes last, so no client can reach a server whose command table is incomplete. On
  // failure the macro returns the error and the server is destroyed.
  KL_RETURN_IF_ERROR(s->impl_->net->Start(host, port));
  return s;
}

uint16_t Server::port() const { return impl_->net->port(); }
std::string Server::address() const { return state_->address(); }

// The null checks are for a Start that failed before the state, backend or listener existed.
void Server::Stop() {
  // Stopping first, then the log's waiters woken: a change stream's getMore sees the stop when it wakes.
  if (state_) state_->BeginStop();
  if (backend_) backend_->log.WakeAll();
  if (impl_ && impl_->net) impl_->net->Stop();
}

ReplicaSetServer::~ReplicaSetServer() { Stop(); }

base::Result<std::unique_ptr<ReplicaSetServer>> ReplicaSetServer::Start(StartOptions options, int members) {
  if (members < 1 || members > 50)
    return base::NewError(fmt::format("a replica set has 1 to 50 members, not {}", members));
  std::unique_ptr<ReplicaSetServer> rs(new ReplicaSetServer());
  // Each member gets the primary mode, but it does not make them all primary: they are handed the
  // set, so Server::Start goes by startAsPrimary, which is true for member 0 only.
  options.server.mode = server::Mode::kReplicaSetPrimary;
  rs->replicaSet_ = std::make_shared<server::ReplicaSet>(options.server.setName);
  rs->backend_ = commands::Backend::ForServer(options.server);
  // A clock from the caller wins, then an injected wall clock, then the system clock. It is made
  // once here so that the members and the replicated log share it.
  auto clock = options.sharedClock ? options.sharedClock
                                    : std::make_shared<server::LogicalClock>(
                                          options.wallSeconds ? options.wallSeconds
                                                              : server::LogicalClock::WallSeconds(
                                                                    server::LogicalClock::SystemSeconds));
  rs->backend_->log.UseClock(clock);
  // Registered once for the whole set; members receive the backend ready-made and skip this step
  // in Server::Start.
  abortTransactionsOnStepDown(*rs->replicaSet_, rs->backend_);
  const uint16_t basePort = options.server.port;
  for (int i = 0; i < members; ++i) {
    StartOptions o = options;
    // With port 27017 and three members the ports are 27017, 27018 and 27019. Port 0 is left alone
    // so that each member picks a free one.
    if (basePort != 0) o.server.port = static_cast<uint16_t>(basePort + i);
    o.sharedBackend = rs->backend_;
    o.sharedClock = clock;
    o.replicaSet = rs->replicaSet_;
    o.startAsPrimary = i == 0;
    auto m = Server::Start(std::move(o));
    // Returning here destroys rs, whose destructor stops the members already started.
    if (!m.ok()) return m.error();
    rs->members_.push_back(std::move(*m));
  }
  return rs;
}

std::vector<std::string> ReplicaSetServer::addresses() const { return replicaSet_->Hosts(); }
int ReplicaSetServer::primaryIndex() const { return replicaSet_->Primary(); }
base::Status ReplicaSetServer::StepDown() { return replicaSet_->StepDown(); }
base::Status ReplicaSetServer::Elect(int i) { return replicaSet_->Elect(i); }

void ReplicaSetServer::Stop() {
  for (auto& m : members_) m->Stop();
  // The membership names each member's state; forget them before the members go away.
  if (replicaSet_) replicaSet_->Clear();
}

int64_t Server::openConnections() const { return impl_->net->OpenConnections(); }
int64_t Server::rejectedConnections() const { return impl_->net->RejectedConnections(); }
int64_t Server::refusedConnections() const { return impl_->net->RefusedConnections(); }

base::Buffer Server::RunCommand(std::string_view db, base::ByteView command,
                                const std::vector<std::pair<std::string, std::vector<base::ByteView>>>& sequences,
                                bool authenticated) {
  // Each call gets a fresh connection state with its own id, so nothing tied to a connection, such
  // as its user, carries over from one call to the next.
  server::ConnectionState conn(state_->NextConnectionId());
  if (authenticated) {
    server::AuthenticatedUser internal{"admin", "in-process"};
    internal.internal = true;
    conn.setUser(std::move(internal));
  }
  auto req = server::MakeRequest(db, command, sequences);
  return impl_->dispatcher->Execute(conn, *req).reply;
}

ShardedClusterServer::~ShardedClusterServer() { Stop(); }

base::Result<std::unique_ptr<ShardedClusterServer>> ShardedClusterServer::Start(StartOptions options,
                                                                                ShardedLayout layout) {
  // The member count is not checked here; ReplicaSetServer::Start refuses anything outside 1 to
  // 50.
  if (layout.shards < 1 || layout.shards > 50 || layout.routers < 1 || layout.routers > 50) {
    return base::NewError(fmt::format("a sharded cluster has 1 to 50 shards and routers, not {} and {}",
                                      layout.shards, layout.routers));
  }
  std::unique_ptr<ShardedClusterServer> sc(new ShardedClusterServer());
  sc->clock_ = options.sharedClock ? options.sharedClock
                                   : std::make_shared<server::LogicalClock>(
                                         options.wallSeconds ? options.wallSeconds
                                                             : server::LogicalClock::WallSeconds(
                                                                   server::LogicalClock::SystemSeconds));
  const uint16_t basePort = options.server.port;
  uint16_t next = basePort;
  // Reserves count consecutive ports and returns the first, or 0 when free ports are wanted. With
  // port 27017, two routers and two shards of three members, the routers get 27017 and 27018, the
  // config server 27019, shard0 27020 to 27022 and shard1 27023 to 27025.
  auto port = [&](int count) {
    uint16_t p = basePort == 0 ? 0 : next;
    if (basePort != 0) next = static_cast<uint16_t>(next + count);
    return p;
  };
  // Routers first: their ports come first. They need the catalog, which needs the config server: the ports
  // are handed out in that order all the same.
  const uint16_t routerPort = port(layout.routers);
  StartOptions cfg = options;
  cfg.server.setName = "configRepl";
  cfg.server.port = port(1);
  cfg.sharedClock = sc->clock_;
  // The caller's own commands go to shards and routers, not to the config server.
  cfg.registerCommands = nullptr;
  auto config = ReplicaSetServer::Start(std::move(cfg), 1);
  if (!config.ok()) return config.error();
  sc->config_ = std::move(*config);
  sc->catalog_ = std::make_shared<sharding::Catalog>(
      sc->config_->sharedBackend(), sc->clock_);
  // Kept as the template for every set StartSpareSet starts, both in the loop below and later on.
  sc->options_ = options;
  for (int i = 0; i < layout.shards; ++i) {
    // Needed in each round, because StartSpareSet resets the port to 0 when it is done.
    if (basePort != 0) sc->options_.server.port = port(layout.members);
    auto rs = sc->StartSpareSet(layout.members);
    if (!rs.ok()) return rs.error();
    // StartSpareSet only makes the set a candidate; this call makes it a shard, found by its first
    // member's address.
    auto added = sc->catalog_->AddShardByHost((*rs)->addresses().front(), std::nullopt);
    if (!added.ok()) return added.error();
  }
  for (int i = 0; i < layout.routers; ++i) {
    StartOptions o = options;
    o.server.mode = server::Mode::kRouter;
    o.server.port = routerPort == 0 ? 0 : static_cast<uint16_t>(routerPort + i);
    o.sharedClock = sc->clock_;
    // Routers work on the config server's backend, so Server::Start makes none for them.
    o.sharedBackend = sc->config_->sharedBackend();
    auto own = options.registerCommands;
    // The closure takes the place of the caller's callback, hence the copy in own, which runs
    // after the router commands are registered. The captured catalog pointer shares ownership with
    // the cluster.
    o.registerCommands = [catalog = sc->catalog_, own](server::CommandTable& t, server::ServerState& s) {
      sharding::RegisterRouterCommands(t, catalog);
      if (own) own(t, s);
    };
    auto r = Server::Start(std::move(o));
    if (!r.ok()) return r.error();
    sc->routers_.push_back(std::move(*r));
  }
  return sc;
}

base::Result<ReplicaSetServer*> ShardedClusterServer::StartSpareSet(int members) {
  StartOptions o = options_;
  // The number is the count of sets so far, so the first is "shard0"; a set that fails to start is
  // never stored and its number is used again.
  o.server.setName = fmt::format("shard{}", shards_.size());
  o.sharedClock = clock_;
  o.registerCommands = options_.registerCommands;
  auto rs = ReplicaSetServer::Start(std::move(o), members);
  if (!rs.ok()) return rs.error();
  ReplicaSetServer* set = rs->get();
  // The catalog's entry for this set holds the backend, and the backend holds this lookup, so a
  // strong catalog pointer would form a cycle that is never freed. An empty result means the
  // collection is not sharded or the catalog is gone.
  set->sharedBackend()->SetShardKeyLookup(
      [catalog = std::weak_ptr<sharding::Catalog>(catalog_)](std::string_view db,
                                                              std::string_view coll) -> std::optional<storage::Value> {
        auto c = catalog.lock();
        if (!c) return std::nullopt;
        auto sharded = c->Find(db, coll);
        if (!sharded) return std::nullopt;
        return sharded->key;
      });
  // The callbacks keep a plain pointer to the set. It stays valid because shards_ owns the set
  // through a unique_ptr, so moving the owner or growing the vector does not move the set itself.
  catalog_->AddCandidate(sharding::Shard{
      .name = set->replicaSet().setName(),
      .connectionString =
          [set] {
            // Built anew at each call from the current addresses, in the form "shard0/h1,h2".
            std::string out = set->replicaSet().setName() + "/";
            std::vector<std::string> hosts = set->addresses();
            for (size_t k = 0; k < hosts.size(); ++k) out += (k ? "," : "") + hosts[k];
            return out;
          },
      .run =
          [set](std::string_view db, base::ByteView command, const sharding::Sequences& sequences) {
            // Looked up for each command, so commands follow a step-down or election. While there
            // is no primary the index is -1 and member 0 runs the command. RunCommand's default
            // applies here: the command runs as the internal identity.
            int p = set->primaryIndex();
            return set->member(p < 0 ? 0 : p).RunCommand(db, command, sequences);
          },
      .backend = set->sharedBackend()});
  shards_.push_back(std::move(*rs));
  // The fixed port was for this set alone; a spare set started later takes free ports instead of
  // colliding with it.
  options_.server.port = 0;
  return set;
}

std::vector<std::string> ShardedClusterServer::routerAddresses() const {
  std::vector<std::string> out;
  for (const auto& r : routers_) out.push_back(r->address());
  return out;
}

// Routers go first, since their commands use the catalog, whose entries call into the shard sets.
// The config server, whose backend the routers share, goes last and may be null if Start failed
// early.
void ShardedClusterServer::Stop() {
  for (auto& r : routers_) r->Stop();
  for (auto& s : shards_) s->Stop();
  if (config_) config_->Stop();
}

}  // namespace quarnsim
