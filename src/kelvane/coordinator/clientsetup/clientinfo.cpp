/*
 * Logs what is known about the source and the destination cluster, for diagnosis only. For each
 * side in turn it asks for the authentication information, the default read and write concerns
 * where the server has that command, and the topology with its members or shard map. Replies are
 * decoded into maps or records, stripped of unwanted keys and turned into JSON text for the log
 * event. A failed lookup becomes a warning and the report goes on, so nothing is returned to the
 * caller.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kelvane/access/handles/database.h"
#include "kelvane/coordinator/clientsetup/clientsetup.h"
#include "kelvane/core/drivererror/driver_error.h"
#include "kelvane/core/logviews/quarnlib_views.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/bson/marshal.h"
#include "quarnlib/quarn/balancer.h"

namespace kelvane::clientsetup {

using labelederror::LabeledError;
using quarn::bson::primitive::D;
using quarn::bson::primitive::M;

namespace {

// One replica set member as the client information log shows it.
struct replSetMemberStatus {
  std::string Name;
  std::string IP;
  int32_t Health = 0;
  std::string State;
};
// The tags name the keys of the server's reply, not those of the log: State is read from
// "stateStr" but membersJSON writes it as "state".
QUARN_BSON_RECORD(replSetMemberStatus,
                  (Name, R"(bson:"name")")(IP, R"(bson:"ip")")(Health, R"(bson:"health")")(State, R"(bson:"stateStr")"));

// Starts with a space because it is appended directly to a finished sentence.
constexpr std::string_view kWarningTail =
    " This will not impact sync functionality but likely indicates a problem reading from the source or destination.";

// A map as the log shows it: a JSON object in key order, values in relaxed Extended JSON.
std::string mapJSON(const M& m) {
  auto text = quarn::bson::MarshalExtJSON(m, false, false);
  // The text goes into the event through RawJSON, so it has to be valid JSON even when marshalling
  // fails; an empty object then stands in and the failure is not reported.
  return text.ok() ? *text : std::string("{}");
}

// The reply without the given keys, as a map.
std::pair<M, LabeledError> replyMapWithout(const quarn::bson::Raw& reply, std::initializer_list<std::string_view> drop) {
  M m;
  if (base::Status st = quarn::bson::Unmarshal(reply.bytes(), m); !st.ok()) return {M{}, labelederror::NewFromError(st.error())};
  // Only top-level keys are removed; a key of the same name inside a nested document stays.
  for (std::string_view k : drop) m.erase(std::string(k));
  return {std::move(m), nullptr};
}

// Runs replSetGetStatus through the admin command helper and decodes just its "members" array. A
// reply without that array is an error, not an empty list, so the caller can tell the two apart.
std::pair<std::vector<replSetMemberStatus>, LabeledError> getReplSetMembers(const opcontext::C& ctx,
                                                                             const access::handles::UnsafeClient& client,
                                                                             const retry::Retryer& retryer) {
  auto [reply, err] = access::cluster::runAdminCommand(ctx, client, retryer, D{{"replSetGetStatus", 1}});
  if (err) return {{}, err};
  auto members = reply.LookupErr("members");
  if (!members.ok()) return {{}, labelederror::New("failed to retrieve members from replset status")};
  std::vector<replSetMemberStatus> out;
  if (base::Status st = members->Unmarshal(out); !st.ok()) return {{}, labelederror::NewFromError(st.error())};
  return {std::move(out), nullptr};
}

// The ordered JSON type keeps the keys in the order written here instead of sorting them. Starting
// from an explicit array makes an empty list print as [] and not as null.
std::string membersJSON(const std::vector<replSetMemberStatus>& members) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : members) {
    arr.push_back({{"name", m.Name}, {"ip", m.IP}, {"health", m.Health}, {"state", m.State}});
  }
  return arr.dump();
}

}  // namespace

void ClientSetup::ReportClientInfoInLog(const opcontext::C& ctx, const quarnlib::versions::ServerVersion& srcVersion,
                                        const quarnlib::versions::ServerVersion& dstVersion) const {
  // Pointers to the common client type let one loop serve two different handle types. They point
  // into clients_, which must therefore not be replaced while the report runs.
  const std::pair<const access::handles::UnsafeClient*, quarnlib::versions::ServerVersion> sides[] = {
      {&clients_.srcClient, srcVersion}, {&clients_.dstClient, dstVersion}};
  for (const auto& [client, version] : sides) {
    const std::string& peer = client->ClientType().String();
    // The patch level is left out: 6.0.5 is logged as "6.0".
    const std::string quarnVersion = fmt::format("{}.{}", version.Major, version.Minor);
    // Makes a fresh event on each call, because an event is finished by its Msg and cannot be sent
    // twice.
    auto info = [&] {
      logger::Event e = ctx.Logger().Info();
      e.Str("peer", peer).Str("quarnVersion", quarnVersion);
      return e;
    };
    auto warn = [&](const base::Error& err, std::string_view message) {
      ctx.Logger().Warn().Err(err).Str("peer", peer).Msg(std::string(message) + std::string(kWarningTail));
    };

    auto [authInfo, aerr] = access::cluster::GetAuthnInfo(ctx, *client, retryer_);
    if (aerr) {
      warn(aerr, "Failed to retrieve the connection\u2019s authentication information for logging purposes.");
    } else {
      info().RawJSON("authenticationInfo", mapJSON(authInfo)).Msg("");
    }

    if (!client->VersionFlagIsEnabled(versionflags::PerClientVersionFlag::LacksGetDefaultRWConcernCommand)) {
      auto [reply, rerr] = access::cluster::GetDefaultRWConcern(ctx, *client, retryer_);
      // The command's error and the decoding error share one variable, so either failure ends in
      // the same single warning.
      LabeledError cerr = rerr;
      M concerns;
      if (!cerr) {
        // These keys describe the reply and its timing, not the concerns themselves.
        std::tie(concerns, cerr) = replyMapWithout(
            reply, {"$clusterTime", "ok", "operationTime", "localUpdateWallClockTime", "updateWallClockTime"});
      }
      if (cerr) {
        warn(cerr, "Failed to retrieve default read/write concerns for logging purposes.");
      } else {
        info().RawJSON("readAndWriteConcerns", mapJSON(concerns)).Msg("");
      }
    }

    auto [nodeType, nerr] = access::cluster::GetNodeType(ctx, *client, retryer_);
    if (nerr) {
      warn(nerr, "Failed to retrieve topology type for logging purposes.");
      // Without a node type there is no way to choose between members and shard map, so this side
      // gets no topology line and the loop moves on to the next.
      continue;
    }
    // Opened before the lookups and sent at the end of the loop body, so a failed member or shard
    // map lookup still leaves a line with the topology type. Warnings and balancer lines from the
    // lookups therefore appear ahead of it in the log.
    logger::Event topology = info();
    topology.Str("topologyType", nodeType.String());
    if (nodeType == access::cluster::ReplSet) {
      auto [members, merr] = getReplSetMembers(ctx, *client, retryer_);
      if (merr) {
        warn(merr, "Failed to retrieve replset members for logging purposes.");
      } else {
        topology.RawJSON("replSetMembers", membersJSON(members));
      }
    } else if (nodeType == access::cluster::Sharded) {
      auto [reply, serr] = access::cluster::GetShardMap(ctx, *client, retryer_);
      LabeledError merr = serr;
      M shardMap;
      if (!merr) std::tie(shardMap, merr) = replyMapWithout(reply, {"ok"});
      if (merr) {
        warn(merr, "Failed to retrieve shard map to for logging purposes.");
      } else {
        topology.RawJSON("shardMap", mapJSON(shardMap));
        // The balancer is asked about only on the destination, and only if more than one entry is
        // left in the map after "ok" was dropped.
        if (client->ClientType() == access::handles::DestinationClientType && shardMap.size() > 1) {
          // Goes to the underlying driver client without the retryer that the other lookups take,
          // so its plain driver error has to be converted before it is logged.
          auto status = quarnlib::quarn::GetBalancerStatus(ctx.Context(), *client->GetClient());
          if (!status.ok()) {
            warn(drivererror::NewFromDriverCommandError(status.error()),
                 "Failed to retrieve shard balancer state for logging purposes.");
          } else if (status->Mode == "off") {
            info()
                .Object("balancerStatus", logviews::BalancerStatusObject(*status))
                .Msg("Great! The destination\u2019s shard balancer is disabled. This will facilitate optimal write "
                     "performance on the destination cluster.");
          } else {
            // Any mode other than "off" ends here. The event is spelled out because the warn
            // helper needs an error and appends a tail about failed reads, which would not fit.
            ctx.Logger()
                .Warn()
                .Str("peer", peer)
                .Str("quarnVersion", quarnVersion)
                .Object("balancerStatus", logviews::BalancerStatusObject(*status))
                .Msg("The destination\u2019s shard balancer is enabled. This may degrade the destination "
                     "cluster\u2019s write performance. Please disable the balancer if the migration seems to be "
                     "slow.");
          }
        }
      }
    } else {
      // A topology that is neither a replica set nor sharded breaks an invariant; unlike a failed
      // lookup it is not turned into a warning.
      invariant::Assert(&ctx, false, "Unexpected topology: {}", nodeType.String());
    }
    topology.Msg("Cluster topology");
  }
}

}  // namespace kelvane::clientsetup
