/*
 * Decides whether a start request may go ahead by turning it into a set of feature names and
 * testing that set against tables of forbidden pairs and version limits. The request check looks
 * at input values first, then feature combinations, then destination handling, and the first error
 * ends it. The server-version check is separate because it needs both clusters' versions as
 * arguments. It builds the same feature set again, so both checks agree on what was requested. The
 * tables are constant except the source minimums, which are shared by the whole process, guarded
 * by a mutex and widened in pre-GA mode.
 */
#include "kelvane/coordinator/start/checks.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "kelvane/coordinator/start/start.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"

namespace kelvane::coordinator::start {

namespace {

using quarnlib::versions::ServerVersion;
using VersionTable = std::map<std::string, ServerVersion, std::less<>>;

// The minimum source versions; pre60GA widens the table for the rest of the process.
struct MinSrcTable {
  // Guards the table because the version check may write to it while another thread copies it.
  base::Mutex mu;
  VersionTable table GUARDED_BY(mu) = {{std::string(kFeatureVerification), quarnlib::versions::V50}};
};
// The function-local static is built once on first use, even with concurrent callers, so every
// caller locks the same mutex and sees the same table.
MinSrcTable& minSrc() {
  static MinSrcTable t;
  return t;
}

// Absent hidden flags count as not pre-GA, so the additional forbidden pairs apply by default.
bool preGA(const opcontext::C& ctx) { return ctx.HiddenFlags() && ctx.HiddenFlags()->Pre60GA; }

}  // namespace

// Order inside a pair has no effect, since readers test both sides. Order of the pairs does
// matter: a request that breaks several gets the error for the earliest one listed. Pairs that
// depend on the pre-GA flag are left out here and added by the combination check.
const std::vector<FeaturePair>& invalidFeatureCombos() {
  static const std::vector<FeaturePair> combos = {
      {kFeatureReversible, kFeatureDocumentFiltering},   {kFeatureReversible, kFeatureIgnorePreExisting},
      {kFeatureReversible, kFeatureNamespaceFiltering},  {kFeatureReversible, kFeatureNamespaceRemapping},
      {kFeatureReversible, kFeatureBuildIndexesNever},   {kFeatureVerification, kFeatureDocumentFiltering},
      {kFeatureVerification, kFeatureIgnorePreExisting}, {kFeatureVerification, kFeatureNamespaceRemapping},
      {kFeatureVerification, kFeatureMigrationName},     {kFeatureUserWriteBlocking, kFeatureNamespaceFiltering},
  };
  return combos;
}

// Returns a copy made under the lock, so the caller can read it without locking. A copy taken
// before a pre-GA version check lacks the entries that check adds.
VersionTable featureMinSrcVersionRequirement() {
  MinSrcTable& t = minSrc();
  base::MutexLock lock(t.mu);
  return t.table;
}

const VersionTable& featureMinDstVersionRequirement() {
  static const VersionTable table{{std::string(kFeatureVerification), quarnlib::versions::V60}};
  return table;
}

const FeatureSet& featureSameSrcDstVersionRequirement() {
  static const FeatureSet set{std::string(kFeatureReversible)};
  return set;
}

// The one place where request fields become feature names; a new feature must be added here or no
// table entry for it can take effect. Empty namespace lists and an empty remap count as not
// requested. The migration name comes from the context, not from the request.
FeatureSet getAllRequestedFeatures(const opcontext::C& ctx, const operations::StartRequest& req) {
  FeatureSet out;
  if (req.DocumentFilter) out.emplace(kFeatureDocumentFiltering);
  if (req.DestinationDataHandling && *req.DestinationDataHandling == "ignorePreExistingNamespaces") {
    out.emplace(kFeatureIgnorePreExisting);
  }
  if ((req.IncludeNamespaces && !req.IncludeNamespaces->empty()) ||
      (req.ExcludeNamespaces && !req.ExcludeNamespaces->empty())) {
    out.emplace(kFeatureNamespaceFiltering);
  }
  if (req.NamespaceRemap && !req.NamespaceRemap->empty()) out.emplace(kFeatureNamespaceRemapping);
  if (req.BuildIndexes && *req.BuildIndexes == "never") out.emplace(kFeatureBuildIndexesNever);
  if (req.Reversible) out.emplace(kFeatureReversible);
  if (req.SupportOlderVersions) out.emplace(kFeatureOlderVersionSupport);
  if (req.EnableUserWriteBlocking) out.emplace(kFeatureUserWriteBlocking);
  if (req.Verification && req.Verification->Enabled) out.emplace(kFeatureVerification);
  if (!ctx.GetMigrationName().empty()) out.emplace(kFeatureMigrationName);
  return out;
}

// Collects the partner of verification from whichever side of the pair it stands on. With the
// present table that gives document filtering, ignoring pre-existing namespaces, namespace
// remapping and the migration name.
FeatureSet getVerificationPreventers() {
  FeatureSet out;
  for (const auto& [a, b] : invalidFeatureCombos()) {
    if (a == kFeatureVerification) out.emplace(b);
    if (b == kFeatureVerification) out.emplace(a);
  }
  return out;
}

labelederror::LabeledError checkStartRequest(const opcontext::C& ctx, const operations::StartRequest& req) {
  if (auto err = checkInvalidStartRequestInput(req)) return err;
  if (auto err = checkInvalidFeatureCombinations(ctx, req)) return err;
  return checkBetaFeatures(ctx, req);
}

// An absent value passes, so only a value that was given and is neither of the two accepted
// strings is refused.
labelederror::LabeledError checkInvalidStartRequestInput(const operations::StartRequest& req) {
  if (!req.BuildIndexes || *req.BuildIndexes == "beforeDataCopy" || *req.BuildIndexes == "never") return nullptr;
  return labelederror::NewFromError(base::MakeError<errors::InvalidInputError>(
      *req.BuildIndexes, std::vector<std::string>{"beforeDataCopy", "never"}));
}

labelederror::LabeledError checkInvalidFeatureCombinations(const opcontext::C& ctx,
                                                           const operations::StartRequest& req) {
  FeatureSet features = getAllRequestedFeatures(ctx, req);
  bool reversible = features.contains(kFeatureReversible);
  // This comes before the pair table, so a reversible request with namespace filtering but no
  // write blocking is told about the missing write blocking, not about the filtering.
  if (reversible && !features.contains(kFeatureUserWriteBlocking)) {
    return labelederror::NewFromError(base::MakeError<errors::ReversingRequiresWriteBlockingError>());
  }
  // Reversible with verification is allowed and only warned about, which is why that pair is not
  // in the table.
  if (reversible && features.contains(kFeatureVerification)) {
    ctx.Logger().Warn().Msgf(
        "The start request specifies the {} and {} features. Verification will only be enabled for the initial "
        "forward-direction sync. Verification will be disabled for the first reversal of the sync and any "
        "subsequent reversals.",
        base::QuoteBackquote(kFeatureReversible), base::QuoteBackquote(kFeatureVerification));
  }
  // Works on a copy, because the pairs added below depend on this context and must not reach the
  // shared static table.
  std::vector<FeaturePair> combos = invalidFeatureCombos();
  if (!preGA(ctx)) {
    combos.push_back({kFeatureOlderVersionSupport, kFeatureReversible});
    combos.push_back({kFeatureOlderVersionSupport, kFeatureUserWriteBlocking});
  }
  // Does not look at the feature set: with this flag on, the start is refused even if verification
  // was not requested.
  if (ctx.HiddenFlags() && ctx.HiddenFlags()->DisableVerification) {
    return labelederror::NewFromError(base::MakeError<errors::DisableVerificationOnStartError>());
  }
  for (const auto& [a, b] : combos) {
    if (features.contains(a) && features.contains(b)) {
      return labelederror::NewFromError(
          base::MakeError<errors::InvalidFeatureComboError>(std::string(a), std::string(b)));
    }
  }
  return nullptr;
}

// The production build's refusals are the operator's input mistakes, made before anything ran: they are
// answered as refusals that leave the process serving.
labelederror::LabeledError checkBetaFeatures(const opcontext::C& ctx, const operations::StartRequest& req) {
  if (!req.DestinationDataHandling || *req.DestinationDataHandling == "requireEmptyDestination") return nullptr;
  const std::string& v = *req.DestinationDataHandling;
  if (v == "ignorePreExistingNamespaces") {
    return labelederror::NewFromError(base::MakeError<StartRefusedError>(labelederror::Newf(
        "destinationDataHandling={} is not supported in production builds. {}", v, kContactSupportText)));
  }
  if (v == "dropAllNamespaces") {
    if (ctx.IsVantorLiveMigrate()) return nullptr;
    return labelederror::NewFromError(base::MakeError<StartRefusedError>(
        labelederror::Newf("destinationDataHandling={} is only availale in Vantor Live Migrate.", v)));
  }
  return labelederror::NewFromError(base::MakeError<errors::DestinationDataHandlingInvalidError>());
}

labelederror::LabeledError checkInvalidFeatureForServerVersions(const opcontext::C& ctx,
                                                                const operations::StartRequest& req,
                                                                const ServerVersion& src, const ServerVersion& dst) {
  FeatureSet features = getAllRequestedFeatures(ctx, req);  // a std::set: ascending byte order
  VersionTable minSrcVersions;
  {
    // The lock covers only the update and the copy; the loop below reads the copy. The pre-GA
    // entries stay in the shared table, so later calls without the flag see them too. Writing them
    // again is harmless, as the values are the same.
    MinSrcTable& t = minSrc();
    base::MutexLock lock(t.mu);
    if (preGA(ctx)) {
      t.table[std::string(kFeatureReversible)] = quarnlib::versions::V60;
      t.table[std::string(kFeatureUserWriteBlocking)] = quarnlib::versions::V60;
    }
    minSrcVersions = t.table;
  }
  using Opt = quarnlib::option::Option<ServerVersion>;
  // Reports only the first failing feature in set order, and for each feature tests the source
  // minimum, then the destination minimum, then equality. A version equal to the minimum passes,
  // since only a lower one is refused.
  for (const std::string& f : features) {
    if (auto it = minSrcVersions.find(f); it != minSrcVersions.end() && src.LessThan(it->second)) {
      return labelederror::NewFromError(base::MakeError<errors::InvalidFeatureWithServerVersionsError>(
          f, quarnlib::option::Some(src), Opt(),
          fmt::format("requires source version later than {}", it->second.String())));
    }
    const auto& minDst = featureMinDstVersionRequirement();
    if (auto it = minDst.find(f); it != minDst.end() && dst.LessThan(it->second)) {
      return labelederror::NewFromError(base::MakeError<errors::InvalidFeatureWithServerVersionsError>(
          f, Opt(), quarnlib::option::Some(dst),
          fmt::format("requires destination version later than {}", it->second.String())));
    }
    // Compares major and minor only, so a reversible migration from 6.0.3 to 6.0.9 passes while
    // 6.0 to 7.0 is refused.
    if ((src.Major != dst.Major || src.Minor != dst.Minor) && featureSameSrcDstVersionRequirement().contains(f)) {
      return labelederror::NewFromError(base::MakeError<errors::InvalidFeatureWithServerVersionsError>(
          f, quarnlib::option::Some(src), quarnlib::option::Some(dst),
          "requires source and destination to have the same version"));
    }
  }
  return nullptr;
}

}  // namespace kelvane::coordinator::start
