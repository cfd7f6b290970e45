/*
 * Starts simulated database servers from a spec and lets tests reach, disturb and inspect them.
 * Start turns the spec into server options, launches the servers and keeps the spec, whose first
 * user RawClient later logs in with. Connection strings are built from the running servers'
 * addresses, so they need a successful Start. Failpoints and received commands go straight to the
 * server objects, past the driver: to the members of a replica set, to the routers of a sharded
 * cluster. Both kinds of cluster share the escaping, failpoint and client-slot code.
 */
#include "testing/support/clusters/clusters.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <map>

#include "quarn-driver/bson/marshal.h"
#include "testing/quarnsim/sharding/catalog.h"
#include "testing/quarnsim/storage/codec.h"

namespace testsupport {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

namespace {

// User information of an address: unreserved bytes as they are, every other byte percent-encoded.
std::string escapeUserInfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The cast keeps bytes above 0x7F positive: isalnum is undefined for other negative values
    // than EOF, and c >> 4 must index kHex from 0 to 15. For example '@' is 0x40, so its halves 4
    // and 0 give "%40".
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// failCommand on each of the servers.
base::Status failCommandOn(const std::vector<quarnsim::Server*>& servers, const std::vector<std::string>& commands,
                           D data, int times) {
  A names;
  for (const std::string& c : commands) names.push_back(c);
  data.push_back({"failCommands", names});
  // A times of 2 gives the mode {"times": 2}; a negative one gives "alwaysOn". The servers are
  // configured one by one, so the count applies per server: 1 on three members can fail three
  // commands in all.
  quarn::bson::primitive::Any mode =
      times < 0 ? quarn::bson::primitive::Any("alwaysOn") : quarn::bson::primitive::Any(D{{"times", int32_t(times)}});
  D cmd{{"configureFailPoint", "failCommand"}, {"mode", mode}, {"data", data}};
  auto bytes = quarn::bson::Marshal(cmd);
  if (!bytes.ok()) return bytes.error();
  // Stops at the first refusal; servers configured before it keep their failpoint.
  for (quarnsim::Server* s : servers) {
    quarnsim::server::CommandReply r = s->failPoints().Configure(base::ByteView(bytes->data(), bytes->size()));
    if (!r.ok()) return base::NewError("configureFailPoint refused: " + r.error()->errmsg);
  }
  return nullptr;
}

}  // namespace

// Connects without holding the lock, so a slow connect does not block other callers, then checks
// client_ again because two threads may both have found it empty. The uri counts only for the call
// that makes the client; later calls get that same client whatever uri they pass.
base::Result<std::shared_ptr<quarn::Client>> ClientSlot::Get(const std::string& uri) {
  {
    base::MutexLock l(mu_);
    if (client_) return client_;
  }
  auto opts = quarn::options::Client();
  opts->ApplyURI(uri);
  auto client = quarn::Connect(base::Context::Background(), {opts});
  if (!client.ok()) return client.error();
  base::MutexLock l(mu_);
  if (client_) {
    // Another thread connected first; keep one.
    (void)(*client)->Disconnect(base::Context::Background());
    return client_;
  }
  client_ = std::move(client).value();
  return client_;
}

void ClientSlot::Disconnect() {
  std::shared_ptr<quarn::Client> c;
  {
    base::MutexLock l(mu_);
    // The move leaves client_ null, so a second Disconnect does nothing and a later Get connects
    // afresh. The network work then happens outside the lock.
    c = std::move(client_);
  }
  if (c) (void)c->Disconnect(base::Context::Background());
}

Cluster::~Cluster() { Stop(); }

base::Result<std::unique_ptr<Cluster>> Cluster::Start(ClusterSpec spec) {
  std::unique_ptr<Cluster> c(new Cluster());
  quarnsim::StartOptions opts;
  opts.server.version = spec.version;
  if (!spec.setName.empty()) opts.server.setName = spec.setName;
  opts.server.users = spec.users;
  opts.server.authEnabled = !spec.users.empty();
  // Runs after the spec's own fields are applied, so the hook can override them, the set name and
  // authentication included.
  if (spec.configure) spec.configure(opts);
  // Read back after configure and before opts is moved away, so connection strings name the set
  // the servers really use, even when the spec left the name empty.
  c->setName_ = opts.server.setName;
  auto rs = quarnsim::ReplicaSetServer::Start(std::move(opts), spec.members);
  if (!rs.ok()) return rs.error();
  c->rs_ = std::move(rs).value();
  c->spec_ = std::move(spec);
  return c;
}

std::vector<std::string> Cluster::Hosts() const { return rs_->addresses(); }

// A negative index means there is no primary at the moment; member 0 then stands in, so the result
// is not certain to be a primary.
quarnsim::Server& Cluster::Primary() {
  int i = rs_->primaryIndex();
  return rs_->member(i < 0 ? 0 : i);
}

std::string Cluster::ConnectionString(std::string_view extraOptions) const {
  return ConnectionStringAs("", "", extraOptions);
}

// An empty user leaves out the whole credentials part and the password is ignored, which is how
// ConnectionString uses it. User "a@b" with password "x" gives "a%40b:x@" before the hosts, so the
// host part still starts at the one bare '@'.
std::string Cluster::ConnectionStringAs(std::string_view user, std::string_view password,
                                        std::string_view extraOptions) const {
  std::string out = "quarndb://";
  if (!user.empty()) {
    out += escapeUserInfo(user);
    out += ':';
    out += escapeUserInfo(password);
    out += '@';
  }
  std::vector<std::string> hosts = Hosts();
  for (size_t i = 0; i < hosts.size(); ++i) out += (i ? "," : "") + hosts[i];
  // The query always starts here, so extra options are joined with '&' and must come without a
  // leading separator.
  out += "/?replicaSet=" + setName_;
  if (!extraOptions.empty()) {
    out += '&';
    out += extraOptions;
  }
  return out;
}

base::Result<std::shared_ptr<quarn::Client>> Cluster::RawClient() {
  std::string uri = spec_.users.empty() ? ConnectionString()
                                        : ConnectionStringAs(spec_.users.front().name, spec_.users.front().password,
                                                             "authSource=" + spec_.users.front().db);
  return raw_.Get(uri);
}

base::Status Cluster::FailCommand(const std::vector<std::string>& commands, D data, int times) {
  std::vector<quarnsim::Server*> members;
  for (int i = 0; i < rs_->size(); ++i) members.push_back(&rs_->member(i));
  return failCommandOn(members, commands, std::move(data), times);
}

void Cluster::ClearFailPoints() {
  for (int i = 0; i < rs_->size(); ++i) rs_->member(i).failPoints().Reset();
}

// The members' lists are joined in member order, so commands from different members are not sorted
// by time against each other.
std::vector<quarnsim::server::ReceivedCommand> Cluster::Received(std::string_view name) {
  std::vector<quarnsim::server::ReceivedCommand> out;
  for (int i = 0; i < rs_->size(); ++i) {
    for (auto& c : rs_->member(i).record().Named(name)) out.push_back(std::move(c));
  }
  return out;
}

void Cluster::ClearReceived() {
  for (int i = 0; i < rs_->size(); ++i) rs_->member(i).record().Clear();
}

// The client goes first, while the servers can still answer it. rs_ is null when Start failed,
// since the half-built object is destroyed through here too.
void Cluster::Stop() {
  raw_.Disconnect();
  if (rs_) rs_->Stop();
}

ShardedCluster::~ShardedCluster() { Stop(); }

base::Result<std::unique_ptr<ShardedCluster>> ShardedCluster::Start(ShardedClusterSpec spec) {
  std::unique_ptr<ShardedCluster> c(new ShardedCluster());
  quarnsim::StartOptions opts;
  opts.server.version = spec.version;
  opts.server.users = spec.users;
  opts.server.authEnabled = !spec.users.empty();
  if (spec.configure) spec.configure(opts);
  auto sc = quarnsim::ShardedClusterServer::Start(
      std::move(opts), quarnsim::ShardedLayout{.shards = spec.shards, .members = spec.members, .routers = spec.routers});
  if (!sc.ok()) return sc.error();
  c->sc_ = std::move(sc).value();
  c->spec_ = std::move(spec);
  return c;
}

std::string ShardedCluster::ConnectionString(std::string_view extraOptions) const {
  return ConnectionStringAs("", "", extraOptions);
}

std::string ShardedCluster::ConnectionStringAs(std::string_view user, std::string_view password,
                                               std::string_view extraOptions) const {
  std::string out = "quarndb://";
  if (!user.empty()) {
    out += escapeUserInfo(user);
    out += ':';
    out += escapeUserInfo(password);
    out += '@';
  }
  std::vector<std::string> hosts = RouterHosts();
  for (size_t i = 0; i < hosts.size(); ++i) out += (i ? "," : "") + hosts[i];
  // No option is set by default, so the '?' is added only when there are extra options, unlike the
  // replica set form.
  out += "/";
  if (!extraOptions.empty()) {
    out += '?';
    out += extraOptions;
  }
  return out;
}

base::Result<std::shared_ptr<quarn::Client>> ShardedCluster::RawClient() {
  std::string uri = spec_.users.empty() ? ConnectionString()
                                        : ConnectionStringAs(spec_.users.front().name, spec_.users.front().password,
                                                             "authSource=" + spec_.users.front().db);
  return raw_.Get(uri);
}

// Only routers get the failpoint; the shards' members are left alone.
base::Status ShardedCluster::FailCommand(const std::vector<std::string>& commands, D data, int times) {
  std::vector<quarnsim::Server*> routers;
  for (int i = 0; i < sc_->routerCount(); ++i) routers.push_back(&sc_->router(i));
  return failCommandOn(routers, commands, std::move(data), times);
}

void ShardedCluster::ClearFailPoints() {
  for (int i = 0; i < sc_->routerCount(); ++i) sc_->router(i).failPoints().Reset();
}

std::vector<quarnsim::server::ReceivedCommand> ShardedCluster::Received(std::string_view name) {
  std::vector<quarnsim::server::ReceivedCommand> out;
  for (int i = 0; i < sc_->routerCount(); ++i) {
    for (auto& c : sc_->router(i).record().Named(name)) out.push_back(std::move(c));
  }
  return out;
}

// Reads the collection from the shards themselves and compares each document's location with the
// chunk its routing key falls in. A document found on shard0 whose chunk belongs to shard1 gives
// one line; an _id seen on both gives another.
std::vector<std::string> ShardedCluster::PlacementProblems(const std::string& db, const std::string& coll) {
  using quarnsim::storage::Value;
  auto sharded = sc_->catalog().Find(db, coll);
  if (!sharded) return {db + "." + coll + " is not sharded"};
  std::vector<std::string> out;
  std::map<std::string, std::vector<std::string>> shardsOfID;  // rendered _id → the shards holding it
  for (const quarnsim::sharding::Shard& shard : sc_->catalog().Shards()) {
    auto run = [&](const Value& cmd) -> base::Result<Value> {
      base::Buffer reply = shard.run(db, quarnsim::storage::EncodeDocument(cmd), {});
      return quarnsim::storage::DecodeDocument(reply);
    };
    // 1 << 30 is 1073741824, which still fits an Int32 and asks for practically everything in the
    // first batch. The loop still follows the cursor in case the server returns less.
    auto reply = run(Value::Doc({{"find", Value::String(coll)}, {"batchSize", Value::Int32(1 << 30)}}));
    for (;;) {
      // A failed command, an undecodable reply and a reply without a cursor all end here: the
      // problem is recorded, this shard is given up and the next one is read.
      const Value* cursor = reply.ok() ? reply->get("cursor") : nullptr;
      if (cursor == nullptr) {
        out.push_back(fmt::format("{}.{}: reading {} failed: {}", db, coll, shard.name,
                                  reply.ok() ? quarnsim::storage::Render(*reply) : reply.error().Message()));
        break;
      }
      const Value* batch = cursor->get("firstBatch") != nullptr ? cursor->get("firstBatch") : cursor->get("nextBatch");
      for (const Value& doc : batch != nullptr ? batch->elems : std::vector<Value>{}) {
        const std::string id = doc.get("_id") != nullptr ? quarnsim::storage::Render(*doc.get("_id")) : "<no _id>";
        // Shards are recorded once per document, so a list longer than one means the _id was met
        // more than once. Documents without an _id share one key.
        shardsOfID[id].push_back(shard.name);
        const std::string& owner = sharded->ChunkFor(sharded->RoutingKey(doc)).shard;
        if (owner != shard.name) {
          out.push_back(fmt::format("{}.{}: {} is on {} but its chunk is on {}", db, coll,
                                    quarnsim::storage::Render(doc), shard.name, owner));
        }
      }
      const Value* id = cursor->get("id");
      int64_t more = 0;
      // A cursor id of 0 means the shard has no more batches; a missing or non-integer id ends the
      // reading as well. The id is copied into more because the next reply overwrites the one
      // cursor points into.
      if (id == nullptr || !quarnsim::storage::AsInt64(*id, &more) || more == 0) break;
      reply = run(Value::Doc({{"getMore", Value::Int64(more)}, {"collection", Value::String(coll)}}));
    }
  }
  for (const auto& [id, shards] : shardsOfID) {
    if (shards.size() > 1) out.push_back(fmt::format("{}.{}: _id {} is on {}", db, coll, id, fmt::join(shards, " and ")));
  }
  return out;
}

void ShardedCluster::Stop() {
  raw_.Disconnect();
  if (sc_) sc_->Stop();
}

base::Result<std::unique_ptr<Clusters>> Clusters::Start(ClusterSpec source, ClusterSpec destination) {
  // Cluster::Start leaves an empty name to the server's default, which would give both sets the
  // same name.
  if (source.setName.empty()) source.setName = "src";
  if (destination.setName.empty()) destination.setName = "dst";
  auto out = std::make_unique<Clusters>();
  auto src = Cluster::Start(std::move(source));
  if (!src.ok()) return base::Wrap(src.error(), "starting the source cluster");
  out->source = std::move(src).value();
  auto dst = Cluster::Start(std::move(destination));
  // Returning here destroys out, and with it the source cluster, whose destructor stops it.
  if (!dst.ok()) return base::Wrap(dst.error(), "starting the destination cluster");
  out->destination = std::move(dst).value();
  return out;
}

}  // namespace testsupport
