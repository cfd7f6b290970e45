#include "kelvane/rollover/cycle_runner.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "kelvane/rollover/cycle_bound.h"
#include "kelvane/rollover/exclusion_filter.h"

namespace kelvane::rollover {

using labelederror::LabeledError;
using quarn::bson::primitive::Timestamp;

namespace {

// A timestamp as the cycle's lines print it: {T:seconds I:increment}.
std::string tsText(const Timestamp& ts) { return fmt::format("{{T:{} I:{}}}", ts.T, ts.I); }

}  // namespace

LabeledError RunORRCycles(const klcontext::C& ctx, const ORRCycleRunnerConfig& cfg, ORRCycleReader& reader) {
  std::optional<Timestamp> changeStreamStartAtTs;
  std::optional<Timestamp> lastEventTs;
  std::vector<uint8_t> tokenBytes;
  cfg.syncedMetaData->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
    changeStreamStartAtTs = gs->ChangeStreamStartAtTs;
    const quarn::bson::Raw& token = rd->CRUDResumeInfo.ChangeStreamResumeToken;
    tokenBytes.assign(token.bytes().begin(), token.bytes().end());
    lastEventTs = rd->CRUDResumeInfo.LastEventTs;
  });
  // A window needs a start: without a persisted event time the cycles begin where the change stream starts.
  Timestamp lowerBound = lastEventTs ? *lastEventTs : changeStreamStartAtTs.value_or(Timestamp{});
  quarnlib::resumetoken::ResumeToken resumeToken =
      tokenBytes.empty() ? quarnlib::resumetoken::ResumeToken() : quarnlib::resumetoken::ResumeToken(tokenBytes);

  base::Duration wait = cfg.interval;
  for (;;) {
    if (base::Status st = cfg.clock->Sleep(ctx.Context(), wait); !st.ok()) {
      ctx.Logger().Info().AnErr("handledError", st.error()).Msg("ORR cycle runner exiting.");
      return labelederror::NewFromError(st.error());
    }
    auto [stop, serr] = ShouldORRStop(ctx, *cfg.dstClient, cfg.retryer, changeStreamStartAtTs);
    if (serr) return serr;
    if (stop) {
      ctx.Logger().Info().Msg("All partitions are done; no more ORR cycles needed. Stopping all ORR components.");
      reader.ClosePayloadChannel();
      return nullptr;
    }
    ctx.Logger().Info().Msg("Running ORR cycle to apply finite number of change events.");
    auto [upperBound, boundPhase, berr] =
        GetORRCycleUpperBound(ctx, *cfg.dstClient, cfg.retryer, changeStreamStartAtTs);
    (void)boundPhase;
    if (berr) {
      return labelederror::Wrap(berr,
                                "failed to get upper bound for change events during Oplog Rollover Resilience cycle");
    }

    const int cmp = lowerBound.Compare(upperBound);
    if (cmp == 0) {
      ctx.Logger().Info().Msgf(
          "Found no eligible change events to apply for the current ORR cycle; will check again in {}.",
          base::FormatDuration(cfg.interval));
      wait = cfg.interval;
      continue;
    }
    if (cmp > 0) {
      ctx.Logger().Debug().Msgf(
          "ORR's current lower bound ({}) is higher than the computed upper bound ({}). This is rare but can occur due "
          "to the transient absence of '{}' partitions. Fast-forwarding the upper bound to equal the lower bound and "
          "checking for '{}' partitions in {}.",
          tsText(lowerBound), tsText(upperBound), copy::partitions::PartitionInProgress, copy::partitions::PartitionInProgress,
          base::FormatDuration(cfg.fastForwardWait));
      wait = cfg.fastForwardWait;
      continue;
    }

    ctx.Logger().Info().Msgf("Applying {} worth of change events during ORR cycle from source optime {} to {}.",
                             base::FormatDuration(std::chrono::seconds(int64_t(upperBound.T) - int64_t(lowerBound.T))),
                             tsText(lowerBound), tsText(upperBound));
    // Not a structured binding: the filter is captured below, which clang 14 refuses for one.
    std::pair<ORRExclusionFilter, LabeledError> excluded =
        CreateORRExclusionFilter(ctx, cfg.retryer, *cfg.dstClient);
    if (excluded.second) {
      return labelederror::Wrap(excluded.second,
                                "failed to create partition filter during Oplog Rollover Resilience cycle");
    }
    const ORRExclusionFilter& exclusion = excluded.first;
    std::shared_ptr<state::namespaces::Filter> namespaceFilter;
    std::optional<replay::stream::ChangeStreamFilter> filter;
    cfg.syncedMetaData->CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
      namespaceFilter = gs->NamespaceFilter;
      filter = replay::stream::CreateChangeStreamFilter(ctx, namespaceFilter.get(), &exclusion);
    });
    replay::stream::ChangeStreamReader::EndTsResult window =
        reader.RunWithEndTs(ctx, filter ? &*filter : nullptr, namespaceFilter.get(), changeStreamStartAtTs,
                            std::move(resumeToken), upperBound);
    if (window.err) {
      return labelederror::Wrap(window.err, "failed to read change events during Oplog Rollover Resilience cycle");
    }
    if (window.numEventsSent <= 0) {
      ctx.Logger().Info().Msgf(
          "Applied no change events during ORR cycle from source optime {} to {}. This is likely either because "
          "kelvane was stopped and recently resumed, or because there is little write activity on the source cluster "
          "for this kelvane to replicate.",
          tsText(lowerBound), tsText(upperBound));
    } else {
      ctx.Logger().Info().Msgf("Applied {} change events during ORR cycle from source optime {} to {}.",
                               window.numEventsSent, tsText(lowerBound), tsText(upperBound));
    }
    wait = base::Duration::zero();
    resumeToken = std::move(window.resumeToken);
    lowerBound = upperBound;
  }
}

}  // namespace kelvane::rollover
