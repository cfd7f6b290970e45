/*
 * Asks a deployment what kind it is and reads facts that depend on the kind: shard and member
 * counts, cluster id, authentication info. Requests go through the caller's retryer, which repeats
 * transient failures, and replies come back as raw BSON that is checked field by field. Functions
 * about shards first confirm the deployment is sharded by way of GetNodeType. Results are pairs of
 * value and error, so the error must be tested before the value is used.
 */
#include "kelvane/access/cluster/cluster_type.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bsoncore/errors.h"

namespace kelvane::access::cluster {

using labelederror::LabeledError;
using quarn::bson::Raw;
using quarn::bson::RawValue;
using quarn::bson::primitive::D;
using quarn::bson::primitive::ObjectID;

// Built on first use and shared from then on, so each caller gets a reference to the same error
// object.
const LabeledError& ErrClusterNotSharded() {
  static const LabeledError err = labelederror::New("cluster is not sharded");
  return err;
}

namespace {

// A value that is absent or null counts as not present.
bool presentInHello(const Raw& reply, std::string_view key) {
  auto v = reply.LookupErr(key);
  return v.ok() && v->Type != quarn::bson::bsontype::Type::Null;
}

// The server takes the command's name from its first key, so this gives a short label for the log
// without the values.
std::string firstKey(const D& command) { return command.empty() ? std::string() : command.front().Key; }

}  // namespace

// Decides the kind from a single hello reply. Replica set fields are looked at first, then the
// router's "msg" marker, and a reply with neither is taken as a standalone server. Unknown is
// returned only together with an error.
std::pair<NodeType, LabeledError> GetNodeType(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                              const retry::Retryer& retryer) {
  Raw reply;
  LabeledError err = retryer.WithDatabaseLogField("admin").RunForTransientErrorsOnly(
      ctx, "Running hello command to get node type.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        auto [raw, rerr] = client.UnsafeDatabase("admin").RunCommand(actx, D{{"hello", 1}}).Raw();
        if (rerr) return rerr;
        // Assigned only when the attempt succeeded, so a failed attempt leaves nothing behind for
        // the code after the retries.
        reply = std::move(raw);
        return nullptr;
      });
  if (err) return {Unknown, err};
  // Must come before the lookups: presentInHello treats a failed lookup as an absent field, so a
  // malformed reply could otherwise pass for a standalone server.
  if (base::Status st = reply.Validate(); !st.ok()) return {Unknown, labelederror::NewFromError(st.error())};
  // Either field is enough, so a member that reports hosts but no setName still counts as part of
  // a replica set.
  if (presentInHello(reply, "setName") || presentInHello(reply, "hosts")) return {ReplSet, nullptr};
  if (auto msg = reply.LookupErr("msg"); msg.ok() && msg->Type != quarn::bson::bsontype::Type::Null) {
    auto text = msg->StringValueOK();
    // A "msg" of the wrong type is an error rather than a standalone server, because the kind
    // cannot be told from it. A null "msg" was already skipped as absent.
    if (!text) {
      return {Unknown, labelederror::Newf("hello reply field \"msg\" is a {}, not a string",
                                          quarn::bson::bsontype::String(msg->Type))};
    }
    // Any other text falls through and the result is Standalone.
    if (*text == "isdbgrid") return {Sharded, nullptr};
  }
  return {Standalone, nullptr};
}

// False comes back both for an unsharded deployment and for a failure; only the error tells them
// apart.
std::pair<bool, LabeledError> IsShardedCluster(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                               const retry::Retryer& retryer) {
  auto [t, err] = GetNodeType(ctx, client, retryer);
  if (err) return {false, err};
  return {t == Sharded, nullptr};
}

// Runs one command on the admin database with retries and returns the raw reply. Most
// single-command readers here build on it, so its error wording reaches their callers. The
// progress message shows just the first key, while the errors carry the whole command with its
// values.
std::pair<Raw, LabeledError> runAdminCommand(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                             const retry::Retryer& retryer, const D& command) {
  // An empty command has no first key and so no name to send; passing one is a programming error,
  // not a runtime failure.
  invariant::Assert(&ctx, !command.empty(), "runAdminCommand needs a command");
  Raw reply;
  LabeledError err = retryer.WithClientTypeLogField(client.ClientType())
                         .RunForTransientErrorsOnly(
                             ctx, fmt::format("Running command: {}.", firstKey(command)),
                             [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                               auto res = client.UnsafeDatabase("admin").RunCommand(actx, command);
                               // Checked apart from decoding so that the error says whether the
                               // command itself failed or its response could not be read.
                               if (LabeledError cerr = res.Err()) {
                                 return labelederror::Wrapf(cerr, "command ({}) failed", DescribeCommand(command));
                               }
                               auto [raw, rerr] = res.Raw();
                               if (rerr) {
                                 return labelederror::Wrapf(rerr, "failed to decode command ({}) response",
                                                            DescribeCommand(command));
                               }
                               reply = std::move(raw);
                               return nullptr;
                             });
  if (err) return {Raw(), err};
  return {std::move(reply), nullptr};
}

// The deployment's kind is not checked first, here or in the two functions below. A server that
// rejects the command is reported through the error from runAdminCommand.
std::pair<Raw, LabeledError> GetReplSetStatus(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                              const retry::Retryer& retryer) {
  return runAdminCommand(ctx, client, retryer, D{{"replSetGetStatus", 1}});
}

std::pair<Raw, LabeledError> GetShardMap(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                         const retry::Retryer& retryer) {
  return runAdminCommand(ctx, client, retryer, D{{"getShardMap", 1}});
}

std::pair<Raw, LabeledError> GetDefaultRWConcern(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                                 const retry::Retryer& retryer) {
  return runAdminCommand(ctx, client, retryer, D{{"getDefaultRWConcern", 1}});
}

namespace {

// Shared first step of the shard functions below. It costs two round trips, hello and then
// listShards, and the retryer handles each of them separately.
std::pair<Raw, LabeledError> runListShards(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                           const retry::Retryer& retryer) {
  auto [sharded, err] = IsShardedCluster(ctx, client, retryer);
  if (err) return {Raw(), labelederror::Wrap(err, "failed to determine whether cluster is sharded")};
  // Returned unwrapped, so callers receive the shared error itself and can tell this case from a
  // failed request.
  if (!sharded) return {Raw(), ErrClusterNotSharded()};
  Raw reply;
  LabeledError lerr = retryer.RunForTransientErrorsOnly(
      ctx, "Running listShards", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        auto [raw, rerr] = client.UnsafeDatabase("admin").RunCommand(actx, D{{"listShards", 1}}).Raw();
        if (rerr) return rerr;
        reply = std::move(raw);
        return nullptr;
      });
  // On failure the reply is still the empty one from above, because the callback fills it only on
  // success.
  return {std::move(reply), lerr};
}

}  // namespace

// Counts the entries of the "shards" array without looking into them. Failures return -1, which
// cannot be mistaken for a real count of 0 from an empty array.
std::pair<int, LabeledError> GetNumberOfShards(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                               const retry::Retryer& retryer) {
  auto [reply, err] = runListShards(ctx, client, retryer);
  if (err) return {-1, err};
  auto shards = reply.LookupErr("shards");
  if (!shards.ok()) return {-1, labelederror::NewFromError(shards.error())};
  auto arr = shards->ArrayOK();
  if (!arr) {
    return {-1, labelederror::Newf("listShards field \"shards\" is a {}, not an array",
                                   quarn::bson::bsontype::String(shards->Type))};
  }
  auto elems = arr->Elements();
  if (!elems.ok()) return {-1, labelederror::NewFromError(elems.error())};
  return {static_cast<int>(elems->size()), nullptr};
}

std::pair<std::string, LabeledError> GetAnyExistingShardConnectionStr(const opcontext::C& ctx,
                                                                      const access::handles::UnsafeClient& client,
                                                                      const retry::Retryer& retryer) {
  auto [reply, err] = runListShards(ctx, client, retryer);
  if (err) return {"", err};
  // BSON arrays are documents keyed by index, so "0" selects the first shard. An empty list makes
  // the lookup fail, and that is returned as an error, not as an empty string.
  auto host = reply.LookupErr("shards", "0", "host");
  if (!host.ok()) return {"", labelederror::NewFromError(host.error())};
  auto text = host->StringValueOK();
  if (!text) return {"", labelederror::New("failed to convert rawHost to string")};
  return {*text, nullptr};
}

// Derives the member count of each shard from its host text alone; no shard is contacted. The
// whole reply is decoded first, so one that does not fit ListShards gives an error and an empty
// map.
std::pair<MemberCountMap, LabeledError> GetSCShardNumDataBearingMembersMap(const opcontext::C& ctx,
                                                                           const access::handles::UnsafeClient& client,
                                                                           const retry::Retryer& retryer) {
  auto [reply, err] = runListShards(ctx, client, retryer);
  if (err) return {{}, err};
  ListShards shards;
  if (base::Status st = quarn::bson::Unmarshal(reply.bytes(), shards); !st.ok()) {
    return {{}, labelederror::NewFromErrorWithMsg(st.error(), "failed to decode the listShards response")};
  }
  MemberCountMap out;
  for (size_t i = 0; i < shards.Shards.size(); ++i) {
    const std::string& host = shards.Shards[i].Host;
    // Hosts are separated by commas, so the count is commas plus one: "rs0/a:1,b:1,c:1" has two
    // commas and gives 3. The key is the position in the reply, such as "shard0", not the shard's
    // own name.
    out[fmt::format("shard{}", i)] = static_cast<int64_t>(std::count(host.begin(), host.end(), ',')) + 1;
  }
  return {std::move(out), nullptr};
}

// Reads one number from the replica set status. A 0 without an error can mean that the server did
// not send the field, so callers should not take it as proof that there are no members.
std::pair<int64_t, LabeledError> GetRSNumDataBearingMembers(const opcontext::C& ctx,
                                                            const access::handles::UnsafeClient& client,
                                                            const retry::Retryer& retryer) {
  constexpr std::string_view kField = "writableVotingMembersCount";
  auto [reply, err] = runAdminCommand(ctx, client, retryer, D{{"replSetGetStatus", 1}});
  if (err) return {0, err};
  auto v = reply.LookupErr(kField);
  if (!v.ok()) {
    // Only a missing field is tolerated; other lookup failures are returned as errors below.
    if (base::Is(v.error(), quarn::bsoncore::ErrElementNotFound())) {
      ctx.Logger()
          .Debug()
          .Str("missingValue", kField)
          .Msgf("The replSetGetStatus response lacked a {} value. Using 0 to represent the number of RS data "
                "bearing members.",
                base::Quote(kField));
      return {0, nullptr};
    }
    return {0, labelederror::NewFromErrorWithMsg(
                   v.error(), fmt::format("failed to discover {} in replSetGetStatus response", base::Quote(kField)))};
  }
  // A value that cannot be read as an integer is an error that quotes the value and its type,
  // unlike a missing one.
  auto n = v->AsInt64OK();
  if (!n) {
    return {0, labelederror::Newf("{} ({}) is a non-integer type ({})", base::Quote(kField), v->String(),
                                  quarn::bson::bsontype::String(v->Type))};
  }
  return {*n, nullptr};
}

// Gives both clustered kinds the same shape: a replica set becomes a map with the single key
// "replset", a sharded cluster one entry per shard. The caller supplies the kind, so it is not
// asked for again and must belong to the same client.
std::pair<std::optional<MemberCountMap>, LabeledError> GetNumDataBearingMembersMap(const opcontext::C& ctx,
                                                                                   const access::handles::UnsafeClient& client,
                                                                                   const retry::Retryer& retryer,
                                                                                   const NodeType& nodeType) {
  if (nodeType == ReplSet) {
    auto [n, err] = GetRSNumDataBearingMembers(ctx, client, retryer);
    if (err) return {std::nullopt, err};
    return {MemberCountMap{{"replset", n}}, nullptr};
  }
  if (nodeType == Sharded) {
    auto [m, err] = GetSCShardNumDataBearingMembersMap(ctx, client, retryer);
    if (err) return {std::nullopt, err};
    return {std::move(m), nullptr};
  }
  // No map and no error: a standalone server has no members to count, and callers must be ready
  // for the empty optional.
  if (nodeType == Standalone) return {std::nullopt, nullptr};
  // Reached for Unknown, for instance when a caller passes on the kind from a failed GetNodeType.
  return {std::nullopt, labelederror::Newf("received unexpected node type {}", nodeType.String())};
}

// Returns only the "authInfo" part of the connectionStatus reply, as a map. The fields inside it
// are not checked here.
std::pair<quarn::bson::primitive::M, LabeledError> GetAuthnInfo(const opcontext::C& ctx,
                                                                const access::handles::UnsafeClient& client,
                                                                const retry::Retryer& retryer) {
  // With showPrivileges the reply lists the privileges of the authenticated users as well as their
  // names and roles.
  auto [reply, err] = runAdminCommand(ctx, client, retryer, D{{"connectionStatus", 1}, {"showPrivileges", true}});
  if (err) return {{}, err};
  auto info = reply.LookupErr("authInfo");
  if (!info.ok()) {
    return {{}, labelederror::NewFromErrorWithMsg(
                    info.error(), fmt::format("failed to find {} in {} response", base::Quote("authInfo"),
                                              base::Quote("connectionStatus")))};
  }
  quarn::bson::primitive::M out;
  if (base::Status st = info->Unmarshal(out); !st.ok()) {
    return {{}, labelederror::NewFromErrorWithMsg(st.error(),
                                                  fmt::format("failed to unmarshal {}", base::Quote("authInfo")))};
  }
  return {std::move(out), nullptr};
}

namespace {

// An id the server sent under key: an object id, or an error saying what it was.
std::pair<ObjectID, LabeledError> objectIDAt(const base::Result<RawValue>& v, std::string_view what) {
  // Takes the lookup result unopened, so that a missing field and one of the wrong type are both
  // reported under the name in what.
  if (!v.ok()) return {ObjectID{}, labelederror::NewFromErrorWithMsg(v.error(), fmt::format("failed to lookup {}", what))};
  auto id = v->ObjectIDOK();
  if (!id) {
    return {ObjectID{}, labelederror::Newf("{} is a {}, not an objectID", what, quarn::bson::bsontype::String(v->Type))};
  }
  return {*id, nullptr};
}

}  // namespace

// Finds the id in a different place for each kind: a replica set keeps it in its configuration, a
// sharded cluster in the config database. The kind is therefore asked for first, and a standalone
// server ends in an error because it has neither.
std::pair<ObjectID, LabeledError> GetClusterId(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                               const retry::Retryer& retryer) {
  auto [nodeType, err] = GetNodeType(ctx, client, retryer);
  if (err) return {ObjectID{}, labelederror::Wrap(err, "failed to get nodeType")};
  if (nodeType == ReplSet) {
    Raw reply;
    LabeledError rerr = retryer.WithClientTypeLogField(client.ClientType())
                            .WithDatabaseLogField("admin")
                            .RunForTransientErrorsOnly(
                                ctx, "Retrieving replicaSetId from admin database.",
                                [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                  auto [raw, e] =
                                      client.UnsafeDatabase("admin").RunCommand(actx, D{{"replSetGetConfig", 1}}).Raw();
                                  if (e) return e;
                                  reply = std::move(raw);
                                  return nullptr;
                                });
    if (rerr) return {ObjectID{}, labelederror::Wrap(rerr, "failed to retrieve replicaSetId from admin database")};
    // The id sits two levels down in the reply; if any step of the path is absent, objectIDAt
    // turns the failed lookup into an error.
    return objectIDAt(reply.LookupErr("config", "settings", "replicaSetId"), "replicaSetId");
  }
  if (nodeType == Sharded) {
    Raw doc;
    LabeledError ferr =
        retryer.WithClientTypeLogField(client.ClientType())
            .WithDatabaseLogField("config")
            .RunForTransientErrorsOnly(
                ctx, "Retrieving clusterId from config database.",
                [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                  // The filter is empty, so this reads whichever document of the collection is
                  // found first.
                  auto [raw, e] = client.UnsafeDatabase("config").UnsafeCollection("version").FindOne(actx, D{}).Raw();
                  if (e) return e;
                  doc = std::move(raw);
                  return nullptr;
                });
    if (ferr) return {ObjectID{}, labelederror::Wrap(ferr, "failed to retrieve clusterId from config database")};
    return objectIDAt(doc.LookupErr("clusterId"), "clusterId");
  }
  return {ObjectID{}, labelederror::New("host is not a replica set or sharded cluster")};
}

// Asks the server once and answers from memory afterwards. A failure is not stored, so the next
// call tries again; a stored kind is not refreshed here, even if the deployment changes.
std::pair<NodeType, LabeledError> NodeTypeCache::Get(const opcontext::C& ctx, const retry::Retryer& retryer) {
  if (nodeType_.IsSome()) return {nodeType_.MustGet(), nullptr};
  auto [t, err] = GetNodeType(ctx, client_, retryer);
  if (err) return {Unknown, err};
  nodeType_ = quarnlib::option::Some(t);
  return {t, nullptr};
}

NodeTypeCache NewSourceNodeTypeCache(access::handles::SourceClient client) { return NodeTypeCache(std::move(client)); }

std::pair<NodeType, LabeledError> Get(NodeTypeCache* cache, const opcontext::C& ctx, const retry::Retryer& retryer) {
  // Checked before the call because the pointer form, unlike the method, can be handed null.
  invariant::Assert(&ctx, cache != nullptr, "the node type cache is missing");
  return cache->Get(ctx, retryer);
}

namespace {

// Declared ahead because the two functions call each other: documents hold values, and values can
// be documents.
void describeValue(std::string& out, const quarn::bson::primitive::Any& v);

// Appends the fields in order, with a blank between them but none at the ends. Keys a and b that
// both hold empty documents give "[{Key:a Value:[]} {Key:b Value:[]}]".
void describeD(std::string& out, const D& d) {
  out += '[';
  for (size_t i = 0; i < d.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{Key:";
    out += d[i].Key;
    out += " Value:";
    describeValue(out, d[i].Value);
    out += '}';
  }
  out += ']';
}

// Get yields null when the value holds another type, so the branches try document, then array,
// then the library's own text. Documents and arrays are written here so that nested ones keep the
// same layout at every depth.
void describeValue(std::string& out, const quarn::bson::primitive::Any& v) {
  if (const D* d = v.Get<D>()) {
    describeD(out, *d);
  } else if (const quarn::bson::primitive::A* a = v.Get<quarn::bson::primitive::A>()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ' ';
      describeValue(out, (*a)[i]);
    }
    out += ']';
  } else {
    out += quarn::bson::primitive::ToString(v);
  }
}

}  // namespace

// Leaves nothing out and shortens nothing: the text grows with the command, and runAdminCommand
// puts it into its errors.
std::string DescribeCommand(const D& command) {
  std::string out;
  describeD(out, command);
  return out;
}

}  // namespace kelvane::access::cluster
