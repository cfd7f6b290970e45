#pragma once
// The coordinator's clients of both clusters and what comes with them: a regular and a long-timeout client per
// side, made from the two connection strings with the access layer's defaults, connected and pinged, their
// server versions and version flags; the cluster identifiers usage events report; the preflight checks every
// set-up runs before it keeps a client (minimum patch release, feature compatibility version, supported version
// pair, no standalone server); the client information log of a start; the mapping of the start request's
// cluster names; the source version check of a start; the reversal of the clients; and the operation-context
// factory of the operator API.
//
// Not thread-safe: the set-up runs in the caller's task while no replication task runs (start and resume under
// the operational lock, restart before the HTTP server serves, reverse after the replication task has ended).
// The clients it hands out are safe for concurrent use.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/connect/connect.h"
#include "kelvane/access/handles/client.h"
#include "kelvane/config/options/options.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "quarnlib/versions/versions.h"

namespace kelvane::clientsetup {

// A cluster's identifier differs from the one saved in the global state (a saved nil identifier matches any).
class ClusterIDMismatchError final : public base::ErrorBase {
 public:
  ClusterIDMismatchError(quarn::bson::primitive::ObjectID saved, quarn::bson::primitive::ObjectID actual,
                         util::dbtypes::ClientType side, std::string clusterURI)
      : SavedID(saved), ActualID(actual), ClientType(std::move(side)), ClusterURI(std::move(clusterURI)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "kelvane.ClusterIDMismatchError"; }
  quarn::bson::primitive::ObjectID SavedID;
  quarn::bson::primitive::ObjectID ActualID;
  util::dbtypes::ClientType ClientType;
  std::string ClusterURI;  // redacted
};

// The identifier check of a restart: nil when they match or either side could not be read (an identifier that
// could not be read is the nil one and says nothing about which cluster this is), else the mismatch error.
base::Error CheckClusterID(const quarn::bson::primitive::ObjectID& saved, const quarn::bson::primitive::ObjectID& actual,
                           const util::dbtypes::ClientType& side, const std::string& redactedURI);

// The overall timeout of a long-timeout client is this many times the regular one.
inline constexpr int kLongTimeoutMultiplier = 50;

// Minimum patch release per release series ("major.minor"); a series not in the table has none.
const std::map<std::string, quarnlib::quarn::buildinfo::BuildInfo>& minimumServerVersions();
inline constexpr quarnlib::versions::ServerVersion MinimumSupportedFCV = quarnlib::versions::V60;

// The build information of a server under a retry policy of its own (30 s): version text and array.
std::pair<quarnlib::quarn::buildinfo::BuildInfo, labelederror::LabeledError> buildInfoForClient(
    const opcontext::C& ctx, const quarn::Client& client);
// admin.system.version's featureCompatibilityVersion document, in its order.
std::pair<quarn::bson::primitive::D, labelederror::LabeledError> GetFeatureCompatibilityVersion(
    const opcontext::C& ctx, const access::handles::UnsafeClient& client, const retry::Retryer& retryer);
// The document's "version" text.
std::pair<std::string, labelederror::LabeledError> GetFeatureCompatibilityVersionString(
    const quarn::bson::primitive::D& fcv);

// The four clients and the values that come with them, replaced together by a successful set-up.
struct Clients {
  access::handles::SourceClient srcClient;
  access::handles::DestinationClient dstClient;
  access::handles::SourceClient longTimeoutSrcClient;
  access::handles::DestinationClient longTimeoutDstClient;
  std::shared_ptr<access::cluster::NodeTypeCache> srcTopologyCache;
  quarn::bson::primitive::ObjectID SrcClusterID;
  quarn::bson::primitive::ObjectID DstClusterID;
  std::string RedactedSrcURI;
  std::string RedactedDstURI;
};

class ClientSetup {
 public:
  // opts: the process options (Cluster0, Cluster1, ID, MigrationName, HiddenFlags); retryer: the coordinator's
  // retry policy; settings: where client creation reads the environment and the Azure token service.
  ClientSetup(options::Options opts, std::string processUUID, retry::Retryer retryer,
              access::connect::Settings settings = access::connect::Settings());

  const Clients& clients() const { return clients_; }
  const options::Options& Options() const { return opts_; }

  // Connects to both clusters, runs the preflight checks and keeps the four clients; on any failure every field
  // stays as it was (clients made on the way are disconnected).
  labelederror::LabeledError createClientsAndConnectToClusters(const opcontext::C& ctx, const std::string& srcURI,
                                                               const std::string& dstURI, const std::string& clientID,
                                                               const retry::Retryer& retryer);
  std::pair<access::handles::SourceClient, labelederror::LabeledError> createSrcClientFromURI(
      const opcontext::C& ctx, const std::string& uri, const std::string& clientID, bool longTimeout,
      const retry::Retryer& retryer) const;
  std::pair<access::handles::DestinationClient, labelederror::LabeledError> createDstClientFromURI(
      const opcontext::C& ctx, const std::string& uri, const std::string& clientID, bool longTimeout,
      const retry::Retryer& retryer) const;

  // "cluster0" or "cluster1" (exactly) → that option's connection string.
  std::pair<std::string, labelederror::LabeledError> getURIWithIdentifier(std::string_view clusterName) const;
  // The source's version against supportOlderVersions; other sides pass.
  labelederror::LabeledError validateClient(const access::handles::UnsafeClient& client, bool supportOlderVersions) const;
  // Swaps the directions: disconnects the regular clients, then connects the old destination as the source.
  labelederror::LabeledError RecreateAndReverseClients(const opcontext::C& ctx);
  // A new operation context over parent for the operator API.
  opcontext::C NewCtx(const base::Context& parent, const logger::Logger& log,
                      opcontext::VersionFlagsPtr versionFlags) const;

  labelederror::LabeledError runPreflightChecks(const opcontext::C& ctx, const access::handles::SourceClient& src,
                                                const access::handles::DestinationClient& dst) const;
  labelederror::LabeledError checkSrcAndDstVersions(const opcontext::C& ctx, const access::handles::SourceClient& src,
                                                    const access::handles::DestinationClient& dst) const;
  labelederror::LabeledError checkPatchVersionForServer(const std::string& version,
                                                        const std::vector<int64_t>& versionArray) const;
  labelederror::LabeledError checkServerFCV(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                            const std::string& version,
                                            const std::vector<int64_t>& versionArray) const;
  labelederror::LabeledError checkClusterTopology(const opcontext::C& ctx, const access::handles::UnsafeClient& client) const;
  // listShards' count; 0 for a cluster that is not sharded.
  std::pair<int, labelederror::LabeledError> GetShardCount(const opcontext::C& ctx,
                                                           const access::handles::UnsafeClient& client) const;
  labelederror::LabeledError maybeRefreshQuarnsShardRegistry(const opcontext::C& ctx,
                                                             const access::handles::UnsafeClient& client) const;

  // Writes each cluster's version, user, default concerns and topology to the log; failures are warnings.
  void ReportClientInfoInLog(const opcontext::C& ctx, const quarnlib::versions::ServerVersion& srcVersion,
                             const quarnlib::versions::ServerVersion& dstVersion) const;

 private:
  template <typename Handle>
  std::pair<Handle, labelederror::LabeledError> createClientFromURI(const opcontext::C& ctx, const std::string& uri,
                                                                    const std::string& clientID, bool longTimeout,
                                                                    const retry::Retryer& retryer) const;

  options::Options opts_;
  std::string processUUID_;
  retry::Retryer retryer_;
  access::connect::Settings settings_;
  Clients clients_;
};

}  // namespace kelvane::clientsetup
