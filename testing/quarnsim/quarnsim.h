#pragma once
// quarnsim as a library: start an in-memory server on a loopback port, inspect it, stop it.
//
//   quarnsim::StartOptions opts;
//   opts.server.mode = quarnsim::server::Mode::kReplicaSetPrimary;
//   auto sim = quarnsim::Server::Start(std::move(opts));   // port 0: a free port
//   ... connect to (*sim)->address() ...
//   (*sim)->record().Named("insert");                       // what the server received
//
// Thread-safe: every accessor may be used from any thread while the server runs; Stop from one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/server/command_record.h"
#include "testing/quarnsim/server/failpoints.h"
#include "testing/quarnsim/server/logical_clock.h"
#include "testing/quarnsim/server/replica_set.h"
#include "testing/quarnsim/server/server_options.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/sharding/catalog.h"

namespace quarnsim {

struct StartOptions {
  server::ServerOptions server;
  // Registers further commands (a test's own); they replace the server's commands of the same names.
  std::function<void(server::CommandTable&, server::ServerState&)> registerCommands;
  // Injected wall clock for the logical clock (seconds since the Unix epoch); null: the system clock.
  server::LogicalClock::WallSeconds wallSeconds;

  // Filled by ReplicaSetServer for its members, which share one data set, one clock and one membership;
  // left empty a lone server makes its own.
  std::shared_ptr<commands::Backend> sharedBackend;
  std::shared_ptr<server::LogicalClock> sharedClock;
  std::shared_ptr<server::ReplicaSet> replicaSet;
  // Whether this server starts as the set's primary (a lone replset-mode server: unless mode is secondary).
  bool startAsPrimary = true;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Derives the users' keys, registers every command and starts listening. Fails on a bad option (unknown
  // version, a password SASLprep refuses) or when the address cannot be bound.
  static base::Result<std::unique_ptr<Server>> Start(StartOptions options);

  uint16_t port() const;
  // "host:port".
  std::string address() const;
  void Stop();

  server::ServerState& state() { return *state_; }
  server::CommandRecord& record() { return state_->record(); }
  server::FailPoints& failPoints() { return state_->failPoints(); }
  const server::CommandTable& commands() const { return *table_; }
  // The databases, collections and cursors behind the data commands.
  commands::Backend& backend() { return *backend_; }
  int64_t openConnections() const;
  int64_t rejectedConnections() const;
  // Connections closed at once because maxIncomingConnections were already open.
  int64_t refusedConnections() const;

  // Runs a command as an OP_MSG on a connection of its own would, without a socket: same checks, failpoints
  // and reply (the in-process baseline of benchmarks). The connection is not authenticated unless
  // `authenticated` is set; then it runs as the deployment's internal identity, which holds every privilege (as
  // a router's connection to its shards does).
  base::Buffer RunCommand(std::string_view db, base::ByteView command,
                          const std::vector<std::pair<std::string, std::vector<base::ByteView>>>& sequences = {},
                          bool authenticated = true);

 private:
  struct Impl;
  Server();

  std::shared_ptr<server::ReplicaSet> replicaSet_;
  std::unique_ptr<server::ServerState> state_;
  std::unique_ptr<server::CommandTable> table_;
  std::shared_ptr<commands::Backend> backend_;
  std::unique_ptr<Impl> impl_;
};

// A replica set of several members in this process, each a Server on its own loopback port, over one data
// set and one replicated log. The first member starts as primary.
//
//   auto rs = quarnsim::ReplicaSetServer::Start(opts, 3);
//   (*rs)->member(0).address();  (*rs)->StepDown();  (*rs)->primaryIndex();   // 1
//
// Thread-safe like Server.
class ReplicaSetServer {
 public:
  ~ReplicaSetServer();
  ReplicaSetServer(const ReplicaSetServer&) = delete;
  ReplicaSetServer& operator=(const ReplicaSetServer&) = delete;

  // Starts `members` servers (1 to 50). With a non-zero port in the options member i listens on port + i.
  static base::Result<std::unique_ptr<ReplicaSetServer>> Start(StartOptions options, int members);

  int size() const { return static_cast<int>(members_.size()); }
  Server& member(int i) { return *members_.at(static_cast<size_t>(i)); }
  std::vector<std::string> addresses() const;
  // The primary's index, -1 while there is none.
  int primaryIndex() const;
  server::ReplicaSet& replicaSet() { return *replicaSet_; }
  commands::Backend& backend() { return *backend_; }
  std::shared_ptr<commands::Backend> sharedBackend() const { return backend_; }

  // The primary steps down and the next member takes over (as replSetStepDown does).
  base::Status StepDown();
  // Member i becomes primary in a new term.
  base::Status Elect(int i);
  void Stop();

 private:
  ReplicaSetServer() = default;
  std::shared_ptr<server::ReplicaSet> replicaSet_;
  std::shared_ptr<commands::Backend> backend_;
  std::vector<std::unique_ptr<Server>> members_;
};

// A sharded cluster in this process: shards that are replica sets (named "shard0", "shard1", ...; each set
// named like its shard), routers in front of them (mode kRouter, msg "isdbgrid"), and a config server, a
// one-member set "configRepl" holding the config database. Every server listens on its own loopback port;
// all of them share one logical clock, so cluster times order the writes of every shard.
//
//   auto sc = quarnsim::ShardedClusterServer::Start(opts, {.shards = 2, .members = 1, .routers = 1});
//   (*sc)->router(0).address();  (*sc)->shard(1).member(0).address();  (*sc)->catalog().Shards();
//
// Thread-safe like Server.
struct ShardedLayout {
  int shards = 2;
  int members = 1;
  int routers = 1;
};

class ShardedClusterServer {
 public:
  ~ShardedClusterServer();
  ShardedClusterServer(const ShardedClusterServer&) = delete;
  ShardedClusterServer& operator=(const ShardedClusterServer&) = delete;

  // With a non-zero port the routers listen on port, port + 1, ..., then the config server, then each shard's
  // members in turn; otherwise on free ports.
  static base::Result<std::unique_ptr<ShardedClusterServer>> Start(StartOptions options, ShardedLayout layout);

  int routerCount() const { return static_cast<int>(routers_.size()); }
  Server& router(int i) { return *routers_.at(static_cast<size_t>(i)); }
  std::vector<std::string> routerAddresses() const;
  // The sets started with the cluster, then the spare ones.
  int shardCount() const { return static_cast<int>(shards_.size()); }
  ReplicaSetServer& shard(int i) { return *shards_.at(static_cast<size_t>(i)); }
  ReplicaSetServer& configServer() { return *config_; }
  // Starts a replica set of `members` that is not part of the cluster yet, named "shard<n>" after the shards
  // and sets started before it; addShard with its set name and a host adds it.
  base::Result<ReplicaSetServer*> StartSpareSet(int members);
  sharding::Catalog& catalog() { return *catalog_; }
  server::LogicalClock& clock() { return *clock_; }
  void Stop();

 private:
  ShardedClusterServer() = default;
  std::shared_ptr<server::LogicalClock> clock_;
  std::unique_ptr<ReplicaSetServer> config_;
  std::shared_ptr<sharding::Catalog> catalog_;
  std::vector<std::unique_ptr<ReplicaSetServer>> shards_;  // the sets added at start, then spare ones
  std::vector<std::unique_ptr<Server>> routers_;
  StartOptions options_;
};

}  // namespace quarnsim
