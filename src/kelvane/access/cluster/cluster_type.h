#pragma once
// What kind of deployment a client reaches and what it is made of: the node type (replica set member, router
// of a sharded cluster, standalone), the shards of a sharded cluster, its data-bearing members, the cluster's
// identity and what the connected user may do. Each operation runs its administrative command through the
// side-typed handles (which give it its concern) and retries transient errors under the caller's policy,
// which is copied, never changed.
//
// The functions hold no state and are thread-safe. A NodeTypeCache is used by one task at a time.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/handles/client.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/option/option.h"

namespace kelvane::access::cluster {

// The kind of deployment; its text form is the text itself.
class NodeType {
 public:
  NodeType() = default;
  explicit NodeType(std::string_view text) : text_(text) {}
  const std::string& String() const { return text_; }
  friend bool operator==(const NodeType&, const NodeType&) = default;

 private:
  std::string text_;
};

inline const NodeType ReplSet{"replset"};
inline const NodeType Sharded{"sharded"};
inline const NodeType Standalone{"standalone"};
// Only ever returned together with an error.
inline const NodeType Unknown{"unknown"};

// "cluster is not sharded": returned by every listShards-based operation on a cluster that is not sharded;
// recognised by identity (base::Is) through any wrapping.
const labelederror::LabeledError& ErrClusterNotSharded();

struct ShardInfo {
  std::string Host;  // "<set name>/<host:port>,<host:port>..."
};
QUARN_BSON_RECORD(ShardInfo, (Host, R"(bson:"host")"));

struct ListShards {
  std::vector<ShardInfo> Shards;
};
QUARN_BSON_RECORD(ListShards, (Shards, R"(bson:"shards")"));

// Shard (or "replset") → number of data-bearing members.
using MemberCountMap = std::map<std::string, int64_t>;

// The node type from {hello: 1}: "replset" when the reply has "setName" or "hosts", "sharded" when its "msg"
// is exactly "isdbgrid", "standalone" otherwise; Unknown with the error on failure.
std::pair<NodeType, labelederror::LabeledError> GetNodeType(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                                            const retry::Retryer& retryer);
std::pair<bool, labelederror::LabeledError> IsShardedCluster(const opcontext::C& ctx,
                                                             const access::handles::UnsafeClient& client,
                                                             const retry::Retryer& retryer);
// The number of listShards entries; -1 with an error (ErrClusterNotSharded on a cluster that is not sharded).
std::pair<int, labelederror::LabeledError> GetNumberOfShards(const opcontext::C& ctx,
                                                             const access::handles::UnsafeClient& client,
                                                             const retry::Retryer& retryer);
// The "host" of the first listShards entry.
std::pair<std::string, labelederror::LabeledError> GetAnyExistingShardConnectionStr(
    const opcontext::C& ctx, const access::handles::UnsafeClient& client, const retry::Retryer& retryer);
// {"replset": n} for a replica set, one "shard<i>" entry per shard for a sharded cluster, none (and no error) for
// a standalone server; any other node type is an error.
std::pair<std::optional<MemberCountMap>, labelederror::LabeledError> GetNumDataBearingMembersMap(
    const opcontext::C& ctx, const access::handles::UnsafeClient& client, const retry::Retryer& retryer,
    const NodeType& nodeType);
// replSetGetStatus's "writableVotingMembersCount" (0 when the reply lacks it).
std::pair<int64_t, labelederror::LabeledError> GetRSNumDataBearingMembers(const opcontext::C& ctx,
                                                                          const access::handles::UnsafeClient& client,
                                                                          const retry::Retryer& retryer);
// "shard<i>" → the number of hosts in the i-th shard's connection text.
std::pair<MemberCountMap, labelederror::LabeledError> GetSCShardNumDataBearingMembersMap(
    const opcontext::C& ctx, const access::handles::UnsafeClient& client, const retry::Retryer& retryer);
// The "authInfo" of {connectionStatus: 1, showPrivileges: true}, decoded into a map. Not to be used on error.
std::pair<quarn::bson::primitive::M, labelederror::LabeledError> GetAuthnInfo(const opcontext::C& ctx,
                                                                              const access::handles::UnsafeClient& client,
                                                                              const retry::Retryer& retryer);
// The replica set's replicaSetId or the sharded cluster's clusterId; the null id with an error.
std::pair<quarn::bson::primitive::ObjectID, labelederror::LabeledError> GetClusterId(
    const opcontext::C& ctx, const access::handles::UnsafeClient& client, const retry::Retryer& retryer);
// The raw replies of {replSetGetStatus: 1}, {getShardMap: 1} and {getDefaultRWConcern: 1} on admin.
std::pair<quarn::bson::Raw, labelederror::LabeledError> GetReplSetStatus(const opcontext::C& ctx,
                                                                         const access::handles::UnsafeClient& client,
                                                                         const retry::Retryer& retryer);
std::pair<quarn::bson::Raw, labelederror::LabeledError> GetShardMap(const opcontext::C& ctx,
                                                                    const access::handles::UnsafeClient& client,
                                                                    const retry::Retryer& retryer);
std::pair<quarn::bson::Raw, labelederror::LabeledError> GetDefaultRWConcern(const opcontext::C& ctx,
                                                                            const access::handles::UnsafeClient& client,
                                                                            const retry::Retryer& retryer);

// One command on admin under transient-error retries; the raw reply of the last attempt, or the error. The
// command must not be empty.
std::pair<quarn::bson::Raw, labelederror::LabeledError> runAdminCommand(const opcontext::C& ctx,
                                                                        const access::handles::UnsafeClient& client,
                                                                        const retry::Retryer& retryer,
                                                                        const quarn::bson::primitive::D& command);

// A command as error messages show it: "[{Key:hello Value:1}]", documents nested the same way.
std::string DescribeCommand(const quarn::bson::primitive::D& command);

// The node type of one source client, asked once: empty until the first successful Get.
class NodeTypeCache {
 public:
  NodeTypeCache() = default;
  explicit NodeTypeCache(access::handles::SourceClient client) : client_(std::move(client)) {}

  // The cached type without a command; otherwise GetNodeType, kept only on success.
  std::pair<NodeType, labelederror::LabeledError> Get(const opcontext::C& ctx, const retry::Retryer& retryer);

 private:
  access::handles::SourceClient client_;
  quarnlib::option::Option<NodeType> nodeType_;
};

NodeTypeCache NewSourceNodeTypeCache(access::handles::SourceClient client);

// Get on a cache that may be missing: a missing cache is an invariant failure.
std::pair<NodeType, labelederror::LabeledError> Get(NodeTypeCache* cache, const opcontext::C& ctx,
                                                    const retry::Retryer& retryer);

}  // namespace kelvane::access::cluster
