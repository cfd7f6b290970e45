#pragma once
// A source and a destination cluster for the sync's tests: quarnsim replica sets started in this process on
// free loopback ports, with the member count, server version and users each test chooses. Each cluster hands out
// connection strings, a raw driver client (the driver alone, none of the sync's options: for seeding data and
// reading it back), failpoints and the commands its members received.
//
//   auto clusters = testsupport::Clusters::Start({.members = 3}, {.version = "7.0.12"});
//   clusters->source->ConnectionString();                  // quarndb://127.0.0.1:p1,.../?replicaSet=src
//   clusters->destination->RawClient()->Database("db")...  // seed or check
//
// A Cluster may be used from any thread; Stop (or destruction) from one.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/client.h"
#include "testing/quarnsim/quarnsim.h"

namespace testsupport {

// A driver client made on first use and shared after that; thread-safe.
class ClientSlot {
 public:
  base::Result<std::shared_ptr<quarn::Client>> Get(const std::string& uri);
  // Disconnects the client, if one was made.
  void Disconnect();

 private:
  base::Mutex mu_;
  std::shared_ptr<quarn::Client> client_ GUARDED_BY(mu_);
};

struct ClusterSpec {
  int members = 1;
  // The version buildInfo reports; the server's behaviour follows it.
  std::string version = "6.0.17";
  // Empty: "src" for the source, "dst" for the destination.
  std::string setName{};
  // Non-empty turns authentication on; the first user is the one RawClient logs in as.
  std::vector<quarnsim::server::UserOptions> users{};
  // Any further start settings (a test clock, commands of the test's own, ...).
  std::function<void(quarnsim::StartOptions&)> configure{};
};

class Cluster {
 public:
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  static base::Result<std::unique_ptr<Cluster>> Start(ClusterSpec spec);

  const std::string& SetName() const { return setName_; }
  std::vector<std::string> Hosts() const;
  quarnsim::ReplicaSetServer& Sim() { return *rs_; }
  quarnsim::Server& Primary();

  // "quarndb://<hosts>/?replicaSet=<set>", then "&" and the extra options when given.
  std::string ConnectionString(std::string_view extraOptions = "") const;
  // The same with "user:password@" before the hosts (both escaped for the address).
  std::string ConnectionStringAs(std::string_view user, std::string_view password,
                                 std::string_view extraOptions = "") const;

  // A connected client of the driver alone, made on first use and disconnected when the cluster stops; logged in
  // as the first user when there are users.
  base::Result<std::shared_ptr<quarn::Client>> RawClient();

  // failCommand on every member: `commands` fail with the reply fields of `data` ("errorCode", "errorLabels",
  // "closeConnection", "blockConnection"/"blockTimeMS", "writeConcernError", "appName") for the next `times`
  // uses (negative: always, until ClearFailPoints).
  base::Status FailCommand(const std::vector<std::string>& commands, quarn::bson::primitive::D data, int times = 1);
  void ClearFailPoints();

  // The commands of that name the members received, oldest first per member.
  std::vector<quarnsim::server::ReceivedCommand> Received(std::string_view name);
  void ClearReceived();

  void Stop();

 private:
  Cluster() = default;
  ClusterSpec spec_;
  std::string setName_;
  std::unique_ptr<quarnsim::ReplicaSetServer> rs_;
  ClientSlot raw_;
};

// A sharded cluster for the sync's tests: quarnsim shards (replica sets "shard0", ...) behind routers, started in
// this process on free loopback ports. Connection strings name the routers; a raw driver client connects through
// them; failpoints are set and received commands read on the routers.
//
//   auto sc = testsupport::ShardedCluster::Start({.shards = 2});
//   sc->ConnectionString();                          // quarndb://127.0.0.1:r1/
//   sc->Sim().shard(0).member(0) ...                 // reach a shard directly
struct ShardedClusterSpec {
  int shards = 2;
  int members = 1;
  int routers = 1;
  std::string version = "6.0.17";
  std::vector<quarnsim::server::UserOptions> users{};
  std::function<void(quarnsim::StartOptions&)> configure{};
};

class ShardedCluster {
 public:
  ~ShardedCluster();
  ShardedCluster(const ShardedCluster&) = delete;
  ShardedCluster& operator=(const ShardedCluster&) = delete;

  static base::Result<std::unique_ptr<ShardedCluster>> Start(ShardedClusterSpec spec);

  quarnsim::ShardedClusterServer& Sim() { return *sc_; }
  std::vector<std::string> RouterHosts() const { return sc_->routerAddresses(); }
  // "quarndb://<routers>/", then "?" and the extra options when given.
  std::string ConnectionString(std::string_view extraOptions = "") const;
  // The same with "user:password@" before the routers (both escaped for the address).
  std::string ConnectionStringAs(std::string_view user, std::string_view password,
                                 std::string_view extraOptions = "") const;
  // A connected driver client through the routers, made on first use; logged in as the first user when any.
  base::Result<std::shared_ptr<quarn::Client>> RawClient();
  // failCommand on every router, as Cluster::FailCommand does on members.
  base::Status FailCommand(const std::vector<std::string>& commands, quarn::bson::primitive::D data, int times = 1);
  void ClearFailPoints();
  // The commands of that name the routers received.
  std::vector<quarnsim::server::ReceivedCommand> Received(std::string_view name);
  // What is wrong with where the documents of the sharded collection db.coll lie, read on each shard directly,
  // one line each: a document on a shard that does not own its chunk, an _id on more than one shard. Empty when
  // every document is once on its own shard (or the collection is not sharded: then the first line says so).
  std::vector<std::string> PlacementProblems(const std::string& db, const std::string& coll);
  void Stop();

 private:
  ShardedCluster() = default;
  ShardedClusterSpec spec_;
  std::unique_ptr<quarnsim::ShardedClusterServer> sc_;
  ClientSlot raw_;
};

struct Clusters {
  std::unique_ptr<Cluster> source;
  std::unique_ptr<Cluster> destination;

  // Both clusters, or the first failure (whatever started is stopped).
  static base::Result<std::unique_ptr<Clusters>> Start(ClusterSpec source = {}, ClusterSpec destination = {});
};

}  // namespace testsupport
