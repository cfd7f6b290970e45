/*
 * Decides whether two clusters may be used as source and destination, and answers shard questions
 * about one cluster. runPreflightChecks drives the checks: versions first, then topology, source
 * before destination, and the first failure ends the run. For each side, the build information
 * read from the server feeds both the patch release check and the feature compatibility check;
 * only when both sides pass are their versions looked up as a pair. These ClientSetup methods are
 * const and report through the returned error, where an empty one means the check passed.
 */
#include <fmt/format.h>

#include "kelvane/access/handles/collection.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/coordinator/clientsetup/clientsetup.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/readpref/readpref.h"

namespace kelvane::clientsetup {

using labelederror::LabeledError;
using quarn::bson::primitive::D;
using quarnlib::quarn::buildinfo::BuildInfo;
using quarnlib::versions::ServerVersion;

const std::map<std::string, BuildInfo>& minimumServerVersions() {
  // Built on the first call and kept for the life of the process, so references and iterators into
  // it stay valid, and iterators from separate calls may be compared, as
  // checkPatchVersionForServer does.
  static const std::map<std::string, BuildInfo> table = [] {
    std::map<std::string, BuildInfo> t;
    for (const char* v : {"4.2.24", "4.4.23", "5.0.27", "6.0.17", "7.0.13"}) {
      // The result is unwrapped unchecked and its first two numbers are read below, so each text
      // in the list must parse and have at least a major and a minor number.
      BuildInfo b = quarnlib::quarn::buildinfo::FromString(v).value();
      // "6.0.17" is stored under "6.0". The key is formatted before emplace moves the value out of
      // b. Keep one entry per series: emplace ignores a second one with the same key.
      t.emplace(fmt::format("{}.{}", b.VersionArray[0], b.VersionArray[1]), std::move(b));
    }
    return t;
  }();
  return table;
}

std::pair<BuildInfo, LabeledError> buildInfoForClient(const opcontext::C& ctx, const quarn::Client& client) {
  BuildInfo info;
  LabeledError err = retry::Retryer::New(std::chrono::seconds(30))
                         .WithDatabaseLogField("admin")
                         .RunForTransientErrorsOnly(ctx, "Getting build info.",
                                                    [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                                      auto r = quarnlib::quarn::buildinfo::GetFromClient(actx.Context(),
                                                                                                          client);
                                                      if (!r.ok()) return labelederror::NewFromError(r.error());
                                                      // Assigned only by a successful attempt; after a
                                                      // failure the caller gets a default BuildInfo and
                                                      // must look at the error first.
                                                      info = std::move(r).value();
                                                      return nullptr;
                                                    });
  return {std::move(info), err};
}

std::pair<D, LabeledError> GetFeatureCompatibilityVersion(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                                          const retry::Retryer& retryer) {
  D doc;
  LabeledError err =
      retryer.WithClientTypeLogField(client.ClientType())
          .WithDatabaseLogField("admin")
          .WithCollectionLogField("system.version")
          .RunForTransientErrorsOnly(ctx, "getFCVDocument", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
            // Each retry decodes into the same document, so anything a failed attempt left in it
            // is dropped first.
            doc.clear();
            // Read from the primary whatever the client's own read preference is, because a
            // lagging secondary could still show an older feature compatibility version.
            auto db = client.UnsafeDatabase(
                "admin", {quarn::options::Database().SetReadPreference(quarn::readpref::Primary())});
            LabeledError derr =
                db.UnsafeCollection("system.version").FindOne(actx, D{{"_id", "featureCompatibilityVersion"}}).Decode(doc);
            if (derr) return labelederror::Wrap(derr, "could not decode the featureCompatibilityVersion response");
            return nullptr;
          });
  return {std::move(doc), err};
}

std::pair<std::string, LabeledError> GetFeatureCompatibilityVersionString(const D& fcv) {
  // The first "version" key decides: a text value is returned as it is, any other type is an error
  // at once, and a document without the key, including an empty one, ends in the error below the
  // loop.
  for (const auto& e : fcv) {
    if (e.Key != "version") continue;
    if (const std::string* s = e.Value.Get<std::string>()) return {*s, nullptr};
    return {"", labelederror::Newf("could not convert fcv version: {} to string",
                                   quarn::bson::primitive::ToString(e.Value))};
  }
  return {"", labelederror::New("could not get featureCompatibilityVersion string")};
}

LabeledError ClientSetup::runPreflightChecks(const opcontext::C& ctx, const access::handles::SourceClient& src,
                                             const access::handles::DestinationClient& dst) const {
  // Absent hidden flags mean no skip. The flag drops the patch release, compatibility version and
  // version pair checks together; the topology checks still run.
  const bool skip = opts_.HiddenFlags != nullptr && opts_.HiddenFlags->SkipSrcAndDstVersionsCheck;
  if (!skip) {
    if (LabeledError err = checkSrcAndDstVersions(ctx, src, dst)) {
      return labelederror::Wrap(err, "source and destination version compatibility check");
    }
  }
  if (LabeledError err = checkClusterTopology(ctx, src)) return err;
  return checkClusterTopology(ctx, dst);
}

LabeledError ClientSetup::checkSrcAndDstVersions(const opcontext::C& ctx, const access::handles::SourceClient& src,
                                                 const access::handles::DestinationClient& dst) const {
  auto [srcInfo, serr] = buildInfoForClient(ctx, *src.GetClient());
  if (serr) return serr;
  if (LabeledError err = checkPatchVersionForServer(srcInfo.Version, srcInfo.VersionArray)) {
    return labelederror::Wrap(err, "source cluster version check");
  }
  if (LabeledError err = checkServerFCV(ctx, src, srcInfo.Version, srcInfo.VersionArray)) {
    return labelederror::Wrap(err, "server FCV check for the source");
  }
  // The destination is asked only once the source has passed, so if both are unfit the error
  // speaks of the source.
  auto [dstInfo, derr] = buildInfoForClient(ctx, *dst.GetClient());
  if (derr) return derr;
  if (LabeledError err = checkPatchVersionForServer(dstInfo.Version, dstInfo.VersionArray)) {
    return labelederror::Wrap(err, "destination cluster version check");
  }
  if (LabeledError err = checkServerFCV(ctx, dst, dstInfo.Version, dstInfo.VersionArray)) {
    return labelederror::Wrap(err, "server FCV check for the destination");
  }
  const ServerVersion sv = src.GetVersion();
  const ServerVersion dv = dst.GetVersion();
  const auto& table = quarnlib::versions::SupportedVersionCombinations();
  // The table is keyed by source version and holds the destinations allowed for it, so direction
  // matters. A source without an entry gets its own message, distinct from a known source with an
  // unlisted destination.
  auto it = table.find(sv);
  if (it == table.end()) return labelederror::Newf("The source version: {} is not supported", sv.String());
  if (it->second.count(dv) == 0) {
    return labelederror::Newf("The source version: {} to destination version: {} is not supported", sv.String(),
                              dv.String());
  }
  return nullptr;
}

LabeledError ClientSetup::checkPatchVersionForServer(const std::string& version,
                                                     const std::vector<int64_t>& versionArray) const {
  // Too few numbers to name a series passes here; checkServerFCV, which runs next for the same
  // server, refuses such an array.
  if (versionArray.size() < 2) return nullptr;
  auto it = minimumServerVersions().find(fmt::format("{}.{}", versionArray[0], versionArray[1]));
  if (it == minimumServerVersions().end()) return nullptr;
  const BuildInfo& min = it->second;
  bool refused = false;
  // Numbers are compared from the left and the first difference decides. Against 6.0.17, a 6.0.5
  // server differs at index 2 and is refused since 5 < 17, while 6.0.20 passes. An equal version
  // runs through the loop and passes; an array that ends before a difference is found is refused.
  for (size_t i = 0; i < min.VersionArray.size(); ++i) {
    if (i >= versionArray.size()) {
      refused = true;
      break;
    }
    if (versionArray[i] != min.VersionArray[i]) {
      refused = versionArray[i] < min.VersionArray[i];
      break;
    }
  }
  if (!refused) return nullptr;
  return labelederror::Newf("server version is not at minimum patch version. Expected version {}, but server is version {}",
                            min.Version, version);
}

LabeledError ClientSetup::checkServerFCV(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                         const std::string& version, const std::vector<int64_t>& versionArray) const {
  auto [doc, err] = GetFeatureCompatibilityVersion(ctx, client, retryer_);
  if (err) return err;
  // The mere presence of either key counts, whatever its value, and is tested before the version
  // text, so a cluster in transition is refused even if its version would pass.
  for (const auto& e : doc) {
    if (e.Key == "previousVersion" || e.Key == "targetVersion") {
      return labelederror::Wrap(labelederror::New("Cluster is undergoing version upgrade or downgrade"),
                                "server upgrading/downgrading check for cluster0");
    }
  }
  auto [fcvText, serr] = GetFeatureCompatibilityVersionString(doc);
  if (serr) return serr;
  auto fcv = quarnlib::versions::FromDecimalString(fcvText);
  if (!fcv.ok()) return labelederror::NewFromError(fcv.error());
  if (versionArray.size() < 2) return labelederror::Newf("server version {} has no major and minor number", version);
  // Only major and minor are kept, since a compatibility version has no patch number: 5.0.27 is
  // compared as 5.0.
  const ServerVersion binary{versionArray[0], versionArray[1]};
  // Below 6.0 the compatibility version must equal the binary's: a 5.0 server at 4.4 is refused.
  // From 6.0 on only the minimum counts: a 7.0 server at 6.0 passes, at 5.0 it does not.
  if (binary.LessThan(quarnlib::versions::V60)) {
    if (*fcv != binary) {
      return labelederror::Newf("server FCV: {} does not match the binary version: {}", fcvText, version);
    }
    return nullptr;
  }
  if (fcv->LessThan(MinimumSupportedFCV)) {
    return labelederror::Newf("server FCV: {} is less than the minimum supported FCV: {}", fcvText,
                              MinimumSupportedFCV.String());
  }
  return nullptr;
}

LabeledError ClientSetup::checkClusterTopology(const opcontext::C& ctx, const access::handles::UnsafeClient& client) const {
  auto [nodeType, err] = access::cluster::GetNodeType(ctx, client, retryer_);
  if (err) return labelederror::Wrap(err, "failed to determine if the host is a replica set or sharded cluster");
  if (nodeType == access::cluster::Standalone) return labelederror::New("host is not a replica set or sharded cluster");
  return nullptr;
}

std::pair<int, LabeledError> ClientSetup::GetShardCount(const opcontext::C& ctx,
                                                        const access::handles::UnsafeClient& client) const {
  auto [n, err] = access::cluster::GetNumberOfShards(ctx, client, retryer_);
  if (!err) return {n, nullptr};
  // An unsharded cluster is an ordinary answer, 0 without an error. Other failures give -1 with
  // the error, so check the error before using the count.
  if (base::Is(err, access::cluster::ErrClusterNotSharded())) return {0, nullptr};
  return {-1, labelederror::Wrap(err, "failed to get number of shards from cluster")};
}

LabeledError ClientSetup::maybeRefreshQuarnsShardRegistry(const opcontext::C& ctx,
                                                          const access::handles::UnsafeClient& client) const {
  if (opts_.HiddenFlags != nullptr && opts_.HiddenFlags->Pre60GA) return nullptr;
  auto [shard, err] = access::cluster::GetAnyExistingShardConnectionStr(ctx, client, retryer_);
  if (err) {
    // A cluster without shards has no registry to refresh, so this counts as success.
    if (base::Is(err, access::cluster::ErrClusterNotSharded())) return nullptr;
    return labelederror::Wrap(err, "could not get an existing shard");
  }
  // The structured binding is captured through a named reference because lambdas could not capture
  // one directly before C++20.
  return retryer_.WithClientTypeLogField(client.ClientType())
      .WithDatabaseLogField("admin")
      .RunForTransientErrorsOnly(ctx, fmt::format("Adding pre-existing shard {} to refresh quarns shard registry.", shard),
                                 [&, &shard = shard](const opcontext::C& actx, retry::State&) -> LabeledError {
                                   // The shard is one the cluster already reported, so the command
                                   // is sent for its effect on the registry and not to enlarge the
                                   // cluster.
                                   return client.UnsafeDatabase("admin").RunCommand(actx, D{{"addShard", shard}}).Err();
                                 });
}

}  // namespace kelvane::clientsetup
