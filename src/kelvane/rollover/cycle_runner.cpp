/*
 * Drives the rollover cycles: a loop that sleeps, asks whether all partitions have finished,
 * computes an upper bound and has the reader send the change events between the last bound and the
 * new one. The position lives in a local windowStart, loaded once from the synced metadata and
 * advanced in memory after each successful window. A bound that gives no window changes only the
 * next wait. The loop ends on an interrupted sleep, an error, or the finished partitions, and only
 * the last of these closes the reader's payload channel.
 */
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

// Where the next window starts: the change stream's start, the last window's bound and the token after it.
struct windowStart {
  // Stays the same for all cycles; it serves the stop check, the fallback bound and the reader's
  // start time.
  std::optional<Timestamp> changeStreamStartAtTs;
  Timestamp lowerBound;
  // Belongs with lowerBound: both must advance together, or the next window would start somewhere
  // other than its logged bound.
  quarnlib::resumetoken::ResumeToken resumeToken;
};

// Called once, before the first cycle; later positions come from the reader's results and not from
// the metadata.
windowStart readWindowStart(const ORRCycleRunnerConfig& cfg) {
  std::optional<Timestamp> lastEventTs;
  std::vector<uint8_t> tokenBytes;
  windowStart w;
  cfg.syncedMetaData->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
    w.changeStreamStartAtTs = gs->ChangeStreamStartAtTs;
    const quarn::bson::Raw& token = rd->CRUDResumeInfo.ChangeStreamResumeToken;
    // The bytes are copied because the resume data is handed out only for the duration of the
    // callback.
    tokenBytes.assign(token.bytes().begin(), token.bytes().end());
    lastEventTs = rd->CRUDResumeInfo.LastEventTs;
  });
  // A window needs a start: without a persisted event time the cycles begin where the change stream starts.
  w.lowerBound = lastEventTs ? *lastEventTs : w.changeStreamStartAtTs.value_or(Timestamp{});
  // No persisted bytes become a default token, with which the reader begins at the change stream's
  // start time.
  w.resumeToken =
      tokenBytes.empty() ? quarnlib::resumetoken::ResumeToken() : quarnlib::resumetoken::ResumeToken(tokenBytes);
  return w;
}

// The wait before the partitions are looked at again when the bound gives no window; none: the window is read.
std::optional<base::Duration> waitWithoutWindow(const opcontext::C& ctx, const ORRCycleRunnerConfig& cfg,
                                                const Timestamp& lowerBound, const Timestamp& upperBound) {
  const int cmp = lowerBound.Compare(upperBound);
  // Everything up to this bound has already been read, for example both at T 150, so a full
  // interval passes before the next look.
  if (cmp == 0) {
    ctx.Logger().Info().Msgf(
        "Found no eligible change events to apply for the current ORR cycle; will check again in {}.",
        base::FormatDuration(cfg.interval));
    return cfg.interval;
  }
  // With a lower bound of T 200 and an upper bound of T 150, nothing is read and the lower bound
  // stays at 200; going back would send events a second time.
  if (cmp > 0) {
    ctx.Logger().Debug().Msgf(
        "ORR's current lower bound ({}) is higher than the computed upper bound ({}). This is rare but can occur due "
        "to the transient absence of '{}' partitions. Fast-forwarding the upper bound to equal the lower bound and "
        "checking for '{}' partitions in {}.",
        tsText(lowerBound), tsText(upperBound), copy::partitions::PartitionInProgress, copy::partitions::PartitionInProgress,
        base::FormatDuration(cfg.fastForwardWait));
    return cfg.fastForwardWait;
  }
  return std::nullopt;
}

// Reads the window up to upperBound, leaving out the ranges unfinished partitions will still copy, and moves the
// start past it.
LabeledError applyWindow(const opcontext::C& ctx, const ORRCycleRunnerConfig& cfg, ORRCycleReader& reader,
                         windowStart& start, const Timestamp& upperBound) {
  // A reference into start, not a copy: the log lines below show the old bound only because start
  // is advanced last.
  const Timestamp& lowerBound = start.lowerBound;
  // The seconds are widened to 64 bits before subtracting, and increments are ignored: T 1000 to T
  // 1090 prints 90 seconds, and two bounds within one second print zero.
  ctx.Logger().Info().Msgf("Applying {} worth of change events during ORR cycle from source optime {} to {}.",
                           base::FormatDuration(std::chrono::seconds(int64_t(upperBound.T) - int64_t(lowerBound.T))),
                           tsText(lowerBound), tsText(upperBound));
  // Not a structured binding: the filter is captured below, which clang 14 refuses for one.
  std::pair<ORRExclusionFilter, LabeledError> excluded = CreateORRExclusionFilter(ctx, cfg.retryer, *cfg.dstClient);
  if (excluded.second) {
    return labelederror::Wrap(excluded.second, "failed to create partition filter during Oplog Rollover Resilience cycle");
  }
  const ORRExclusionFilter& exclusion = excluded.first;
  // Shared ownership keeps the namespace filter alive after the callback returns, since the reader
  // uses a plain pointer to it during the whole window.
  std::shared_ptr<state::namespaces::Filter> namespaceFilter;
  std::optional<replay::stream::ChangeStreamFilter> filter;
  cfg.syncedMetaData->CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    namespaceFilter = gs->NamespaceFilter;
    filter = replay::stream::CreateChangeStreamFilter(ctx, namespaceFilter.get(), &exclusion);
  });
  // The token is moved into the reader, so start holds no usable token until the result is stored
  // back. The error return below skips that, which is fine only because RunORRCycles then ends.
  replay::stream::ChangeStreamReader::EndTsResult window =
      reader.RunWithEndTs(ctx, filter ? &*filter : nullptr, namespaceFilter.get(), start.changeStreamStartAtTs,
                          std::move(start.resumeToken), upperBound);
  if (window.err) {
    return labelederror::Wrap(window.err, "failed to read change events during Oplog Rollover Resilience cycle");
  }
  // A window without events is still a success, and the start moves past it as usual.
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
  start.resumeToken = std::move(window.resumeToken);
  // Must stay after the last use of lowerBound, which refers to this field.
  start.lowerBound = upperBound;
  return nullptr;
}

}  // namespace

LabeledError RunORRCycles(const opcontext::C& ctx, const ORRCycleRunnerConfig& cfg, ORRCycleReader& reader) {
  windowStart start = readWindowStart(cfg);
  // The first cycle also waits one interval before it looks at the partitions.
  base::Duration wait = cfg.interval;
  for (;;) {
    if (base::Status st = cfg.clock->Sleep(ctx.Context(), wait); !st.ok()) {
      ctx.Logger().Info().AnErr("handledError", st.error()).Msg("ORR cycle runner exiting.");
      return labelederror::NewFromError(st.error());
    }
    auto [stop, serr] = ShouldORRStop(ctx, *cfg.dstClient, cfg.retryer, start.changeStreamStartAtTs);
    if (serr) return serr;
    if (stop) {
      ctx.Logger().Info().Msg("All partitions are done; no more ORR cycles needed. Stopping all ORR components.");
      // RunWithEndTs leaves the queue open between windows, so the end of the cycles has to close
      // it here.
      reader.ClosePayloadChannel();
      return nullptr;
    }
    ctx.Logger().Info().Msg("Running ORR cycle to apply finite number of change events.");
    auto [upperBound, boundPhase, berr] =
        GetORRCycleUpperBound(ctx, *cfg.dstClient, cfg.retryer, start.changeStreamStartAtTs);
    (void)boundPhase;
    if (berr) {
      return labelederror::Wrap(berr,
                                "failed to get upper bound for change events during Oplog Rollover Resilience cycle");
    }
    if (std::optional<base::Duration> noWindow = waitWithoutWindow(ctx, cfg, start.lowerBound, upperBound)) {
      wait = *noWindow;
      // Goes back through the sleep and the stop check, so partitions that finish meanwhile end
      // the loop before another bound is computed.
      continue;
    }
    if (LabeledError err = applyWindow(ctx, cfg, reader, start, upperBound)) return err;
    // After a window the partitions are looked at again without delay. If a window up to T 150 is
    // followed by the same bound, the comparison finds them equal and the interval wait returns,
    // so the loop does not spin.
    wait = base::Duration::zero();
  }
}

}  // namespace kelvane::rollover
