#pragma once
// The start's preparation and election: the request's checks, both clusters connected and validated, the
// filters read, the topology and the destination checked, the start timestamp fixed (StartPreparation::Prepare);
// verification turned on by default where nothing prevents it; and, once the start runs, the migration recorded
// on the destination, electing the coordinator among the instances of one migration (BecomeCoordinatorOrFollower).
// Works on its narrow record of the coordinator; one operational request at a time, as the coordinator's start.
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/coordinator/clientsetup/clientsetup.h"
#include "kelvane/coordinator/operations/start_request.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/coordinator/statistics/statistics.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/namespaces/filter.h"
#include "kelvane/state/namespaces/remap.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::coordinator {

namespace writeblocking {
class WriteBlocking;
}

namespace start {

// A start request refused before anything was written: answered by name while the process goes on serving
// and stays "IDLE". The text is the refusal's own.
class StartRefusedError final : public errors::WebAPIError {
 public:
  explicit StartRefusedError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  bool Fatal() const override { return false; }
  base::Error Err;
};

// Texts of the refusals of the start (and of a start-up that finds one cluster twice).
inline constexpr std::string_view kSameClusterText =
    "the source and the destination are the same cluster; please start kelvane with two different clusters";
// A start that would drop the destination's databases while the two may be one cluster.
inline constexpr std::string_view kMaybeSameClusterText =
    "the source and the destination may be the same cluster: their cluster identifiers cannot be read and what they "
    "report of themselves does not tell them apart; kelvane does not drop the destination's data "
    "(destinationDataHandling=dropAllNamespaces) unless the clusters are known to be different";
inline constexpr std::string_view kIDDocs = "docs/running-kelvane.md#id";

// "found existing global state document by a coordinator but this kelvane is not started as part of a
// multi-kelvane setup".
const labelederror::LabeledError& ErrGlobalStateHasUnexpectedCoordinator();

// Everything the start's preparation hands to its execution.
struct StartOptions {
  std::shared_ptr<state::globalstate::GlobalState> gs{};
  quarn::bson::primitive::Timestamp startAtTs{};
  std::shared_ptr<state::globalstate::ShardingData> shardingData{};
  quarnlib::option::Option<state::globalstate::DocumentFilter> docFilterOpt{};
  std::shared_ptr<state::namespaces::Filter> namespaceFilter{};
  state::namespaces::Remap namespaceRemap{};
  int srcShards = 0;
  int dstShards = 0;
};

// The follower's agreement with the coordinator's settings.
labelederror::LabeledError validateUserWriteBlockingAndReversibleParameters(const opcontext::C& ctx,
                                                                            const state::globalstate::GlobalState& gs,
                                                                            bool reversible,
                                                                            bool enableUserWriteBlocking);

class StartPreparation {
 public:
  // Both outlive this object (the coordinator owns all three).
  StartPreparation(StartRecord& record, writeblocking::WriteBlocking& writeBlocking)
      : record_(record), writeBlocking_(writeBlocking) {}
  StartPreparation(const StartPreparation&) = delete;
  StartPreparation& operator=(const StartPreparation&) = delete;

  // The preparation's steps, in order; the context returned carries the version flags once they are known.
  std::tuple<opcontext::C, StartOptions, labelederror::LabeledError> Prepare(const opcontext::C& ctx,
                                                                             const operations::StartRequest& req);
  // The request with verification enabled when it says nothing of it and nothing prevents it.
  std::pair<operations::StartRequest, labelederror::LabeledError> MaybeEnableVerificationByDefault(
      const opcontext::C& ctx, operations::StartRequest req) const;
  // The election: the first instance whose global-state insert commits coordinates; the others adopt its global
  // state as followers.
  labelederror::LabeledError BecomeCoordinatorOrFollower(const opcontext::C& ctx, const StartOptions& opts,
                                                         const operations::StartRequest& req);

 private:
  labelederror::LabeledError checkStateAllowsStart() const;
  labelederror::LabeledError connectToRequestedClusters(const opcontext::C& ctx, const operations::StartRequest& req);
  labelederror::LabeledError checkStartRequestAfterConnect(const opcontext::C& ctx,
                                                           const operations::StartRequest& req) const;
  labelederror::LabeledError validateClusters(const opcontext::C& ctx, const operations::StartRequest& req);
  labelederror::LabeledError checkTopology(const opcontext::C& ctx, const operations::StartRequest& req,
                                           StartOptions& out);
  labelederror::LabeledError checkDestination(const opcontext::C& ctx, const operations::StartRequest& req,
                                              StartOptions& out);
  labelederror::LabeledError fixStartTimestamp(const opcontext::C& ctx, StartOptions& out);
  labelederror::LabeledError InitializeGlobalStateAndResumeData(const opcontext::C& ctx,
                                                                state::globalstate::Options gsOpts,
                                                                const operations::StartRequest& req);
  labelederror::LabeledError createGlobalStateDocAndPersistResumeData(
      const opcontext::C& ctx, std::shared_ptr<state::globalstate::GlobalState> gs);
  labelederror::LabeledError becomeFollower(const opcontext::C& ctx, const state::globalstate::GlobalState& persisted,
                                            const operations::StartRequest& req);

  StartRecord& record_;
  writeblocking::WriteBlocking& writeBlocking_;
};

}  // namespace start

}  // namespace kelvane::coordinator
