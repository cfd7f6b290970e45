#pragma once
// The start request's checks: before connecting, on the request alone (its input values, the features it asks
// for and the combinations refused, what a production build refuses), and after connecting, against the server
// versions of both clusters. All rules are written on the set of feature names derived from the request.
// Pure functions over their arguments, except that a check under pre60GA widens the minimum-source-version
// table for the rest of the process (guarded by its own lock).
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/coordinator/operations/start_request.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarnlib/versions/versions.h"

namespace kelvane::coordinator::start {

inline constexpr std::string_view kFeatureDocumentFiltering = "document filtering";
inline constexpr std::string_view kFeatureIgnorePreExisting =
    "'destinationDataHandling': 'ignorePreExistingNamespaces'";
inline constexpr std::string_view kFeatureNamespaceFiltering = "namespace filtering";
inline constexpr std::string_view kFeatureNamespaceRemapping = "namespace remapping";
inline constexpr std::string_view kFeatureBuildIndexesNever = "'buildIndexes': 'never'";
inline constexpr std::string_view kFeatureReversible = "'reversible': true";
inline constexpr std::string_view kFeatureOlderVersionSupport = "older version support";
inline constexpr std::string_view kFeatureUserWriteBlocking = "'enableUserWriteBlocking': true";
inline constexpr std::string_view kFeatureVerification = "verification";
inline constexpr std::string_view kFeatureMigrationName = "migration name";

using FeatureSet = std::set<std::string, std::less<>>;
using FeaturePair = std::pair<std::string_view, std::string_view>;

// The ten pairs no start request may combine, in reporting order.
const std::vector<FeaturePair>& invalidFeatureCombos();
// A copy of the minimum-source-version table (pre60GA may have widened it).
std::map<std::string, quarnlib::versions::ServerVersion, std::less<>> featureMinSrcVersionRequirement();
const std::map<std::string, quarnlib::versions::ServerVersion, std::less<>>& featureMinDstVersionRequirement();
const FeatureSet& featureSameSrcDstVersionRequirement();

FeatureSet getAllRequestedFeatures(const opcontext::C& ctx, const operations::StartRequest& req);
// Every feature that forms a refused pair with verification.
FeatureSet getVerificationPreventers();

// The checks before connecting, in order; the first error.
labelederror::LabeledError checkStartRequest(const opcontext::C& ctx, const operations::StartRequest& req);
labelederror::LabeledError checkInvalidStartRequestInput(const operations::StartRequest& req);
labelederror::LabeledError checkInvalidFeatureCombinations(const opcontext::C& ctx,
                                                           const operations::StartRequest& req);
labelederror::LabeledError checkBetaFeatures(const opcontext::C& ctx, const operations::StartRequest& req);
// Features that need a minimum or an equal server version.
labelederror::LabeledError checkInvalidFeatureForServerVersions(const opcontext::C& ctx,
                                                                const operations::StartRequest& req,
                                                                const quarnlib::versions::ServerVersion& src,
                                                                const quarnlib::versions::ServerVersion& dst);

// The sentence of the production-build refusal that tells the operator whom to ask.
inline constexpr std::string_view kContactSupportText =
    "Please contact your kelvane support team if you need this functionality.";

}  // namespace kelvane::coordinator::start
