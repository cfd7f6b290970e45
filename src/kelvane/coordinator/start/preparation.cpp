// The start's preparation: the checks, the clients, the filters and the start timestamp.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "kelvane/access/cluster/cluster_identity.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/coordinator/start/checks.h"
#include "kelvane/coordinator/start/start.h"
#include "kelvane/coordinator/writeblocking/writeblocking.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/estimates/estimates.h"
#include "kelvane/prep/source_catalog/list_catalog.h"
#include "kelvane/replay/stream/change_stream_filter.h"

namespace kelvane::coordinator::start {

namespace {

using labelederror::LabeledError;

// Wraps an error as a StartRefusedError, whose Fatal() is false and whose text is the wrapped
// error's own. Use it for faults in the operator's request, not for failed reads, which the
// callers return as they are.
LabeledError refused(base::Error err) {
  return labelederror::NewFromError(base::MakeError<StartRefusedError>(std::move(err)));
}

// Builds the web API error T in place from the arguments and turns it into a LabeledError, so T
// must be constructible from exactly what is passed.
template <typename T, typename... Args>
LabeledError webErr(Args&&... args) {
  return labelederror::NewFromError(base::MakeError<T>(std::forward<Args>(args)...));
}

// Missing hidden flags count as pre60GA being off, so callers need no null check of their own.
bool hiddenPre60GA(const opcontext::C& ctx) { return ctx.HiddenFlags() && ctx.HiddenFlags()->Pre60GA; }

// The sharding entries (destination names) that no source collection at the cluster time, after the namespace
// filter and the remap, matches: refused, as the operator's request names collections the migration never
// copies.
LabeledError checkUnusedShardingEntries(
    const prep::record::KelvaneRecord& k, const opcontext::C& ctx,
    const std::map<std::string, std::map<std::string, state::globalstate::ShardCollectionEntry>>& entries,
    const quarn::bson::primitive::Timestamp& clusterTime, const state::namespaces::Filter* namespaceFilter,
    const state::namespaces::Remap& remap) {
  // Works by elimination: the checker starts with every requested entry, each copied collection
  // strikes out its own, and what remains is unused.
  access::sharding::SpecChecker checker = access::sharding::NewSpecChecker(entries);
  // The catalog is read at the given cluster time and through the namespace filter, so a
  // collection that exists but is filtered out does not count as a match.
  auto [catalog, err] = prep::source_catalog::GetDBNamesAndSpecs(k, ctx, k.SrcClient(), clusterTime, namespaceFilter);
  if (err) return err;
  for (const std::string& db : catalog.names) {
    auto it = catalog.specs.find(db);
    // A database listed without collection specs strikes out nothing; its sharding entries stay in
    // the checker and are reported.
    if (it == catalog.specs.end()) continue;
    // The entries carry destination names while the catalog carries source names. With a remap
    // from "a" to "b", source collection a.c must strike out the entry b.c; removing a.c instead
    // would report b.c as unused.
    const std::string dstDB = remap.GetDstDB(db);
    for (const auto& spec : it->second) checker.Remove(dstDB, spec->CollName);
  }
  std::vector<std::string> unused = checker.GetNamespaces();
  if (unused.empty()) return nullptr;
  // The doubled braces print as single ones, and the leftover names are joined by spaces: x and y
  // appear as [x y].
  return webErr<errors::InvalidRsToScOptionsError>(fmt::format(
      "{{\"ignoreUnusedShardingEntries\": false}} was specified but we found unused entries: [{}]. Please fix "
      "\"sharding\" or \"includeNamespaces\" in /start and re-run /start.",
      fmt::join(unused, " ")));
}

// A multi-instance migration's instance id names a source shard; the operator's flag does not fit the cluster
// otherwise: refused before anything ran, the process keeps serving.
LabeledError checkIDNamesASourceShard(const opcontext::C& ctx, const access::handles::SourceClient& src,
                                      const retry::Retryer& retryer, const std::string& id) {
  const std::string docs = fmt::format("Please refer to the documentation at {}", kIDDocs);
  // Settled before listing shards, so that a replica set gets a refusal that explains the flag
  // instead of a command error. A failure to find out is returned as an ordinary error, not as a
  // refusal.
  auto [sharded, shErr] = access::cluster::IsShardedCluster(ctx, src, retryer);
  if (shErr) return shErr;
  if (!sharded) {
    return refused(labelederror::New(
        "No shards were found on the source clusters. The --id flag cannot be used if the source cluster is a "
        "replica set." +
        docs));
  }
  auto [reply, lsErr] =
      access::cluster::runAdminCommand(ctx, src, retryer, quarn::bson::primitive::D{{"listShards", 1}});
  if (lsErr) return labelederror::Wrap(lsErr, "failed to call find to get list of shard IDs");
  // Stays false when the reply has no "shards" field, when that field is not an array or when its
  // values cannot be read. An unusable reply thus ends in the refusal below rather than in
  // accepting the id.
  bool found = false;
  auto shards = reply.LookupErr("shards");
  if (shards.ok()) {
    if (auto arr = shards->ArrayOK()) {
      auto values = arr->Values();
      if (values.ok()) {
        for (const auto& v : *values) {
          auto doc = v.DocumentOK();
          if (!doc) continue;
          // Shard ids are compared as whole strings, case included. Elements that are not
          // documents, or whose _id is not a string, are passed over.
          auto shardID = doc->Lookup("_id").StringValueOK();
          if (shardID && *shardID == id) found = true;
        }
      }
    }
  }
  if (found) return nullptr;
  return refused(
      labelederror::Newf("No shard found with the specified Kelvane id '{}' on the source cluster.{}", id, docs));
}

// The request's document filter, namespace filter (its change stream filter must fit the server) and database
// remap into out.
LabeledError readRequestFilters(const opcontext::C& ctx, const operations::StartRequest& req,
                                const access::handles::SourceClient& src, StartOptions& out) {
  // The document filter is read before the namespace filter because the size check further down
  // needs both. Without one in the request the option stays empty.
  if (req.DocumentFilter) {
    auto [expr, types, dfErr] = operations::DocumentFilterExprAndTypes(*req.DocumentFilter);
    if (dfErr) return dfErr;
    out.docFilterOpt = quarnlib::option::Some(state::globalstate::DocumentFilter{expr, types});
  }
  // The filter may come back null without an error; the change stream check is then skipped, and
  // later users of out.namespaceFilter must accept null.
  auto [nsFilter, nsErr] = state::namespaces::NewFilter(req.IncludeNamespaces, req.ExcludeNamespaces);
  if (nsErr) return nsErr;
  out.namespaceFilter = nsFilter;
  if (nsFilter) {
    if (auto csFilter = replay::stream::CreateChangeStreamFilter(ctx, nsFilter.get(), nullptr)) {
      std::optional<state::globalstate::DocumentFilter> df;
      // The size check takes a std::optional while the start options hold the library's own option
      // type, so a present filter is copied across and an absent one stays nullopt.
      if (out.docFilterOpt.IsSome()) df = out.docFilterOpt.MustGet();
      // A filter the server cannot take is the operator's request being too large, found before anything
      // was written.
      if (auto err = csFilter->CheckSizeLimit(ctx, src, df, nsFilter.get())) return refused(err);
    }
  }
  if (req.NamespaceRemap) {
    std::vector<state::namespaces::NamespaceRemapEntry> entries;
    // Only database names are carried over, so the remap renames whole databases; collection names
    // are kept.
    for (const auto& e : *req.NamespaceRemap) entries.push_back({{e.From.Database}, {e.To.Database}});
    auto [remap, rmErr] = state::namespaces::New(entries);
    if (rmErr) return labelederror::Wrap(rmErr, "failed to create namespaceRemap from start request");
    out.namespaceRemap = remap;
  }
  return nullptr;
}

}  // namespace

// Runs cheap checks first and writes last: the recorded state and the request alone, then the
// connections, then checks against the live clusters, and finally the start timestamp with its
// statistics. Each step relies on the earlier ones, for example on connected clients or on the
// shard counts in out, so the order must be kept when a step is added.
std::tuple<opcontext::C, StartOptions, LabeledError> StartPreparation::Prepare(const opcontext::C& ctx,
                                                                               const operations::StartRequest& req) {
  StartOptions out;
  // Captures out by reference and copies it when called, so a failed preparation returns whatever
  // had been filled in by then. Callers must look at the error before using the options.
  auto fail = [&](LabeledError e) { return std::tuple<opcontext::C, StartOptions, LabeledError>{ctx, out, e}; };
  if (auto err = checkStateAllowsStart()) return fail(err);
  if (auto err = checkStartRequest(ctx, req)) return fail(err);
  if (auto err = connectToRequestedClusters(ctx, req)) return fail(err);
  if (auto err = checkStartRequestAfterConnect(ctx, req)) return fail(err);
  // In a single-instance setup the id has no shard to name, so the check applies to multi-instance
  // configurations only.
  if (record_.GetOptions().IsMultipleReplicatorConfiguration) {
    if (auto err = checkIDNamesASourceShard(ctx, record_.SrcClient(), record_.Retryer(), record_.GetOptions().ID))
      return fail(err);
  }
  if (auto err = validateClusters(ctx, req)) return fail(err);
  if (auto err = readRequestFilters(ctx, req, record_.SrcClient(), out)) return fail(err);

  // The flags depend on both server versions, so they cannot exist before the connections. They go
  // to the record and into a derived context; the steps from here on must take runCtx, since ctx
  // itself is left without them.
  auto flags = std::make_shared<const versionflags::GlobalVersionFlags>(versionflags::CreateGlobalVersionFlags(
      record_.SrcClient().GetVersion(), record_.DstClient().GetVersion(), hiddenPre60GA(ctx)));
  record_.SetVersionFlags(flags);
  const opcontext::C runCtx = ctx.WithVersionFlags(flags);
  // Same as fail, but returns the context with the flags. The steps that use it run after the
  // flags are known.
  auto failRun = [&](LabeledError e) { return std::tuple<opcontext::C, StartOptions, LabeledError>{runCtx, out, e}; };
  if (auto err = checkTopology(runCtx, req, out)) return failRun(err);
  if (auto err = checkDestination(runCtx, req, out)) return failRun(err);
  // Kept last because it creates the statistics collection on the destination and persists
  // timestamps there; topology and destination refusals must come before that.
  if (auto err = fixStartTimestamp(runCtx, out)) return failRun(err);
  return {runCtx, out, nullptr};
}

// Asks whether a move from Idle to Running is valid for the current resume data, without changing
// it. The verdict leaves the read callback through stateErr, as the callback returns nothing.
LabeledError StartPreparation::checkStateAllowsStart() const {
  LabeledError stateErr;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        // An instance with no resume data yet is judged as a newly created one, so a first start
        // passes through the same transition rule as a later one.
        state::resumedata::ResumeData fresh = state::resumedata::NewResumeData(record_.GetOptions().ID);
        const state::resumedata::ResumeData& cur = rd ? *rd : fresh;
        stateErr = cur.ValidateStateTransition(state::resumedata::Idle, state::resumedata::Running);
      });
  return stateErr;
}

// Resolves both identifiers, connects, and then tries to rule out that both name one cluster. The
// evidence grows step by step: equal identifiers or connection strings before connecting, equal
// cluster ids after, and for a start that drops data also what the clusters report of themselves.
LabeledError StartPreparation::connectToRequestedClusters(const opcontext::C& ctx,
                                                          const operations::StartRequest& req) {
  auto [srcURI, srcErr] = record_.Setup().getURIWithIdentifier(req.Source);
  if (srcErr) return srcErr;
  auto [dstURI, dstErr] = record_.Setup().getURIWithIdentifier(req.Destination);
  if (dstErr) return dstErr;
  // One cluster cannot be migrated into itself: the copy would read what it writes and the destination's
  // preparation would drop the source's data.
  if (req.Source == req.Destination || srcURI == dstURI) return refused(labelederror::New(kSameClusterText));
  if (auto err = record_.ConnectToClusters(ctx, srcURI, dstURI,
                                           retry::Retryer::NewWithRandomlyRetries(std::chrono::seconds(10), false))) {
    // One call connects both clusters, so the error carries a default client type here, unlike
    // validateClusters, which names the side that failed.
    return webErr<errors::ClusterValidationError>(util::dbtypes::ClientType(), err.AsError());
  }
  // Two connection strings may still name one cluster (other hosts of the same set).
  if (!record_.ClusterIds().Src.IsZero() && record_.ClusterIds().Src == record_.ClusterIds().Dst)
    return refused(labelederror::New(kSameClusterText));
  // Without both identifiers the clusters are told apart by what they say of themselves; a start that drops the
  // destination's databases goes ahead only when they are shown to be different.
  const bool dropsDestination = req.DestinationDataHandling && *req.DestinationDataHandling == "dropAllNamespaces";
  // One missing id is enough to leave the question open. With a source id present and a zero
  // destination id the two values differ, yet that proves nothing, so the comparison above skips
  // such pairs and this branch takes over when data would be dropped.
  if (dropsDestination && (record_.ClusterIds().Src.IsZero() || record_.ClusterIds().Dst.IsZero())) {
    auto [srcIdentity, srcIDErr] = access::cluster::ReadClusterIdentity(ctx, record_.SrcClient(), record_.Retryer());
    auto [dstIdentity, dstIDErr] = access::cluster::ReadClusterIdentity(ctx, record_.DstClient(), record_.Retryer());
    // Doubt counts against the start: a failed read on either side refuses it just as a possible
    // match does. For other kinds of destination handling this branch is not entered, and unknown
    // ids do not stop the start.
    if (srcIDErr || dstIDErr || access::cluster::MayBeOneCluster(srcIdentity, dstIdentity)) {
      // The refusal text is fixed and does not carry the read errors, so they are logged here for
      // whoever has to find the cause.
      ctx.Logger()
          .Warn()
          .AnErr("sourceError", srcIDErr)
          .AnErr("destinationError", dstIDErr)
          .Msg("The cluster identifiers could not be read and the clusters could not be told apart.");
      return refused(labelederror::New(kMaybeSameClusterText));
    }
  }
  return nullptr;
}

LabeledError StartPreparation::validateClusters(const opcontext::C& ctx, const operations::StartRequest& req) {
  // Under pre60GA the per-cluster validation is skipped for both sides. The client report and the
  // balancer check below still run.
  if (!hiddenPre60GA(ctx)) {
    ctx.Logger().Info().Msg("Validating source cluster.");
    if (auto err = record_.Setup().validateClient(record_.SrcClient(), req.SupportOlderVersions)) {
      // The client type tells the operator which of the two clusters failed; the source is
      // validated first, so a fault there hides one on the destination.
      return webErr<errors::ClusterValidationError>(access::handles::SourceClientType, err.AsError());
    }
    ctx.Logger().Info().Msg("Validating destination cluster.");
    if (auto err = record_.Setup().validateClient(record_.DstClient(), req.SupportOlderVersions)) {
      return webErr<errors::ClusterValidationError>(access::handles::DestinationClientType, err.AsError());
    }
  }
  record_.Setup().ReportClientInfoInLog(ctx, record_.SrcClient().GetVersion(), record_.DstClient().GetVersion());
  return access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(ctx, record_.Retryer(), record_.SrcClient(),
                                                                        record_.DstClient());
}

// Decides which cluster shapes may be paired; a count of 0 stands for a replica set. From 0 to 2
// shards needs the sharding option, 3 to 0 is refused, and 2 to 3 passes unless the migration is
// reversible. The counts stored in out are used again by fixStartTimestamp.
LabeledError StartPreparation::checkTopology(const opcontext::C& ctx, const operations::StartRequest& req,
                                             StartOptions& out) {
  auto [srcShards, sErr] = record_.Setup().GetShardCount(ctx, record_.SrcClient());
  if (sErr) return labelederror::Wrap(sErr, "failed to get shard count from source cluster");
  auto [dstShards, dErr] = record_.Setup().GetShardCount(ctx, record_.DstClient());
  if (dErr) return labelederror::Wrap(dErr, "failed to get shard count from destination cluster");
  out.srcShards = srcShards;
  out.dstShards = dstShards;
  ctx.Logger().Debug().Msgf("Number of shards on source: {}. Number of shards on destination: {}", srcShards,
                            dstShards);
  // Comes before the shape checks, so a reversible request from 3 shards to a replica set is told
  // about the unequal counts, not about the unsupported topology. It also rules out reversible
  // migrations from a replica set to a sharded cluster.
  if (req.Reversible && srcShards != dstShards) {
    return webErr<errors::InvalidRsToScOptionsError>(
        "Reversible can only be enabled if the source and destination clusters have the same number of shards");
  }
  if (srcShards > 0 && dstShards == 0) {
    return webErr<errors::UnsupportedClusterTopologiesError>(
        "Sharded Cluster to Replica Set migration is not supported");
  }
  // The only pairing in which the sharding option is allowed, and there it is required. Both
  // halves of the rule follow: given without need and missing when needed are refused alike.
  const bool rsToSc = srcShards == 0 && dstShards > 0;
  if (req.Sharding) {
    // Entries are expected to be filled in by whoever built the request, possibly as an empty map.
    // Their absence is a programming error rather than an operator's mistake, hence an assertion
    // and not a refusal.
    invariant::Assert(&ctx, req.Sharding->ShardingEntries.has_value(), "sharding.ShardingEntries should never be null");
    if (!rsToSc) {
      return webErr<errors::InvalidRsToScOptionsError>(
          "`sharding` option can only be provided for Replica Set to Sharded Cluster migration");
    }
    auto [data, shErr] = prep::estimates::ValidateAndParseSharding(*req.Sharding);
    if (shErr) return shErr;
    // Left null for other pairings; fixStartTimestamp reads null as having no entries to check.
    out.shardingData = std::make_shared<state::globalstate::ShardingData>(std::move(data));
  } else if (rsToSc) {
    return webErr<errors::InvalidRsToScOptionsError>(
        "Must provide `sharding` option for Replica Set to Sharded Cluster migration");
  }
  // Checked only when requested, and after the topology is accepted, so a refused pairing is
  // reported first.
  if (req.EnableUserWriteBlocking) return writeBlocking_.checkUserWriteBlocking(ctx);
  return nullptr;
}

LabeledError StartPreparation::checkDestination(const opcontext::C& ctx, const operations::StartRequest& req,
                                                StartOptions& out) {
  if (hiddenPre60GA(ctx)) {
    auto [refreshed, refreshErr] =
        access::sharding::MaybeRefreshAllSourceQuarnsInstances(ctx, record_.Retryer(), record_.SrcClient());
    (void)refreshed;
    // Only the error of the refresh matters here; its other result is deliberately dropped.
    if (refreshErr) return refreshErr;
  }
  // A null result without an error means no migration is recorded yet. The value is kept in
  // out.gs, where BecomeCoordinatorOrFollower later takes its presence as the sign to follow
  // instead of inserting.
  auto [gs, gsErr] = state::globalstate::GetPersistedGlobalState(ctx, record_.DstClient(), record_.Retryer());
  if (gsErr) return gsErr;
  out.gs = gs;
  // An empty destination unless the request allows data there or the migration already exists.
  auto [specs, specErr] =
      prep::source_catalog::GetDatabaseSpecs(record_.Prep(), ctx, record_.DstClient(), std::nullopt, nullptr);
  if (specErr) return labelederror::Wrap(specErr, "failed to get destination database specifications");
  // Saying nothing about destination data means the strictest handling, the same as asking for an
  // empty destination.
  const bool requireEmpty = !req.DestinationDataHandling || *req.DestinationDataHandling == "requireEmptyDestination";
  // A recorded migration lifts the demand: an instance that starts after the coordinator may
  // already find copied databases. Without the gs test it would be refused because of its own
  // migration's data.
  if (requireEmpty && !specs.empty() && !gs) return webErr<errors::NonEmptyDestinationClusterError>();
  return nullptr;
}

LabeledError StartPreparation::fixStartTimestamp(const opcontext::C& ctx, StartOptions& out) {
  // The service is replaced by one built on the source client of this start, before the timestamp
  // is read.
  record_.ReplaceLastOpFetchingService(
      std::shared_ptr<access::last_optime::LastOperationService>(access::last_optime::NewService(record_.SrcClient())));
  auto [startAtTs, tsErr] = access::last_optime::GetLastOpTimeAndSyncShardClusterTime(
      ctx, record_.Retryer(), record_.SrcClient(), std::nullopt, true);
  if (tsErr) return tsErr;
  // This timestamp becomes the change stream's start in the global state if this instance wins the
  // election; a follower takes over the coordinator's global state instead.
  out.startAtTs = startAtTs;
  ctx.Logger()
      .Debug()
      .Str("startAtTs", fmt::format("{{T:{} I:{}}}", startAtTs.T, startAtTs.I))
      .Msg("Initial startAtTs fetched");
  // Every sharding entry must name a collection the migration copies.
  if (out.shardingData && out.srcShards == 0 && out.dstShards > 0 && !out.shardingData->IgnoreUnusedShardingEntries) {
    // Runs here rather than in checkTopology because it reads the catalog at startAtTs, which is
    // known only now. It also has to precede the writes below, so that a request with unused
    // entries leaves no statistics behind.
    if (auto err = checkUnusedShardingEntries(record_.Prep(), ctx, out.shardingData->ShardingEntries, startAtTs,
                                              out.namespaceFilter.get(), out.namespaceRemap)) {
      return err;
    }
  }
  // Nothing has been replayed yet, so both last applied timestamps, for data changes and for DDL,
  // begin at the start timestamp.
  record_.GetStats()->SetLastAppliedCrudTs(startAtTs);
  record_.GetStats()->SetLastAppliedDDLTs(ctx, startAtTs);
  // The collection is created before the first timestamp is persisted under this instance's id. An
  // error from either call fails the preparation.
  if (auto err = record_.GetStats()->CreateStatsColl(ctx, record_.DstClient())) return err;
  return record_.GetStats()->PersistLastAppliedTs(ctx, record_.GetOptions().ID, record_.DstClient());
}

// Holds the request checks that need live clients: the connection string form, the server versions
// and verification against the destination's shape. It must not run before
// connectToRequestedClusters has succeeded.
LabeledError StartPreparation::checkStartRequestAfterConnect(const opcontext::C& ctx,
                                                             const operations::StartRequest& req) const {
  if (hiddenPre60GA(ctx)) {
    // The same identifier was resolved when the clusters were connected, so a failure now means
    // broken internal state and is asserted instead of being reported to the operator.
    auto [uri, err] = record_.Setup().getURIWithIdentifier(req.Source);
    invariant::AssertNoError(&ctx, err,
                             "source's connection string should have already been validated when client was created");
    // Matches version 4.4 exactly, whatever the patch number; 4.2 and 5.0 sources pass, as does a
    // 4.4 source given by a connection string without the srv scheme.
    if (record_.SrcClient().GetVersion().Major == 4 && record_.SrcClient().GetVersion().Minor == 4 &&
        uri.starts_with("quarndb+srv://")) {
      // The label lets callers recognize the error as a connection string problem without knowing
      // its type.
      return labelederror::NewFromErrorWithLabels(base::MakeError<errors::SRVConnStringUnsupportedWith44SourceError>(),
                                                  {labelederror::InvalidConnectionStringError});
    }
  }
  if (auto err = checkInvalidFeatureForServerVersions(ctx, req, record_.SrcClient().GetVersion(),
                                                      record_.DstClient().GetVersion())) {
    return err;
  }
  // Applies to verification the request itself turns on. An absent option passes here, because
  // MaybeEnableVerificationByDefault makes its own check of the cluster shapes.
  if (req.Verification && req.Verification->Enabled) {
    auto [sharded, err] = access::cluster::IsShardedCluster(ctx, record_.DstClient(), record_.Retryer());
    if (err) return err;
    if (sharded) return webErr<errors::VerificationEnabledForShardedClustersError>();
  }
  return nullptr;
}

// Takes the request by value and hands it back on each path, changed only when verification is
// turned on. A failed requirement is not an error: it is logged and the request returns as it was.
std::pair<operations::StartRequest, LabeledError> StartPreparation::MaybeEnableVerificationByDefault(
    const opcontext::C& ctx, operations::StartRequest req) const {
  // An explicit choice stands, including Enabled set to false; the default fills in silence only.
  if (req.Verification) return {std::move(req), nullptr};
  FeatureSet requested = getAllRequestedFeatures(ctx, req);
  std::vector<std::string> preventing;
  for (const auto& f : getVerificationPreventers()) {
    // Collects the requested features that may not be combined with verification. If the request
    // asks for features a, b and c and the preventers are b and d, only b is kept. Turning
    // verification on regardless would create a combination the request check refuses.
    if (requested.contains(f)) preventing.push_back(f);
  }
  if (!preventing.empty()) {
    // The triple braces print one literal pair around the list, so two features a and b appear as
    // Set{a, b}.
    ctx.Logger().Info().Msgf(
        "Will not enable verification by default because of the following prohibitive features: Set{{{}}}",
        fmt::join(preventing, ", "));
    return {std::move(req), nullptr};
  }
  // The versions are read right after this. The early returns above need no clients, so the
  // assertions guard just the part that does.
  invariant::Assert(&ctx, !record_.SrcClient().IsNil(),
                    "src client cannot be nil; kelvane should only possibly enable verification by default after "
                    "connecting to clusters");
  invariant::Assert(&ctx, !record_.DstClient().IsNil(),
                    "dst client cannot be nil; kelvane should only possibly enable verification by default after "
                    "connecting to clusters");
  // The source table is returned by value, so the entry lives only until the end of this
  // expression; do not keep a reference to it. at() throws when the feature is missing, so the
  // table must keep a verification entry.
  if (record_.SrcClient().GetVersion().LessThan(
          featureMinSrcVersionRequirement().at(std::string(kFeatureVerification)))) {
    ctx.Logger().Info().Msg(
        "Will not enable verification by default because the source cluster's version does not meet the minimum "
        "requirement.");
    return {std::move(req), nullptr};
  }
  // Equal to the minimum is enough, as only a lower version stops the default.
  if (record_.DstClient().GetVersion().LessThan(
          featureMinDstVersionRequirement().at(std::string(kFeatureVerification)))) {
    ctx.Logger().Info().Msg(
        "Will not enable verification by default because the destination cluster's version does not meet the "
        "minimum requirement.");
    return {std::move(req), nullptr};
  }
  // The casts bring both clients to one pointer type, which the braced list needs. Here a sharded
  // source prevents verification too, whereas checkStartRequestAfterConnect refuses an explicit
  // request for a sharded destination alone.
  for (const access::handles::UnsafeClient* c :
       {static_cast<const access::handles::UnsafeClient*>(&record_.SrcClient()),
        static_cast<const access::handles::UnsafeClient*>(&record_.DstClient())}) {
    auto [sharded, err] = access::cluster::IsShardedCluster(ctx, *c, record_.Retryer());
    // Not knowing the shape is a real error, unlike the refusals around it, so it is passed on
    // instead of quietly leaving verification off.
    if (err) return {std::move(req), err};
    if (sharded) {
      ctx.Logger().Info().Msg(
          "Will not enable verification by default because the source or destination is a sharded cluster.");
      return {std::move(req), nullptr};
    }
  }
  ctx.Logger().Info().Msg("Enabling embedded verification by default.");
  // From here the request looks as if the operator had asked for verification, and the election
  // records mode "v1" when it is given this request.
  req.Verification = operations::VerificationOptions{.Enabled = true};
  return {std::move(req), nullptr};
}

}  // namespace kelvane::coordinator::start
