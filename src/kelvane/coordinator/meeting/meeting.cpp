// Instance meeting points: an instance waits until another one's persisted phase is one of a set.
#include "kelvane/coordinator/meeting/meeting.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "kelvane/core/errors/errors.h"

namespace kelvane::coordinator::meeting {

namespace {

using labelederror::LabeledError;
// This is the pause between two reads of the other instance's phase, so a change is noticed up to
// about 200 ms late, plus the time the read takes.
constexpr base::Duration kPhasePollInterval = std::chrono::milliseconds(200);

std::string quotedPhases(const std::vector<phase::Phase>& phases) {
  std::vector<std::string> q;
  for (const auto& p : phases) q.push_back(base::Quote(p.String()));
  return fmt::format("[{}]", fmt::join(q, " "));
}

}  // namespace

// Polls the resume data stored under id until its phase equals one of the accepted ones, and
// returns null on the first match. A read error ends the wait at once, because repeating the read
// is left to the retryer and duration limit handed to the call.
LabeledError MeetingPoints::WaitForKelvaneToReachAnyPhase(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                                    const std::string& id, base::Duration timeout,
                                                    const phase::Phase& first, const std::vector<phase::Phase>& more) {
  // Taking the first phase as a parameter of its own means the accepted set cannot be empty, which
  // would make the wait run to its timeout in every case.
  std::vector<phase::Phase> accepted{first};
  accepted.insert(accepted.end(), more.begin(), more.end());
  const std::string desc = fmt::format("for kelvane with id '{}' to reach phases {}", id, quotedPhases(accepted));
  ctx.Logger().Info().Msgf("Waiting {}.", desc);
  base::Clock& clock = ctx.Context().GetClock();
  const base::TimePoint start = clock.Now();
  // A timeout of 60 s gives a debug line every 6 s and a first warning at 48 s. The second warning
  // would be due at 96 s, so an ordinary wait warns once at most.
  const base::Duration debugPeriod = timeout / 10;
  const auto warnPeriod = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::nano>(
      0.8 * std::chrono::duration<double, std::nano>(timeout).count()));
  base::TimePoint nextDebug = start + debugPeriod, nextWarn = start + warnPeriod;
  // Starting below zero lets the loop body run once even for a timeout of zero, so a phase already
  // reached is still found.
  base::Duration elapsed = -std::chrono::nanoseconds(1);
  while (elapsed < timeout) {
    auto [rd, err] = state::resumedata::GetResumeDataByKelvaneID(ctx, k_.Retryer(), client, id, k_.GetOptions().RetryDurationLimit,
                                                          std::nullopt);
    if (err) return labelederror::Wrapf(err, "error waiting {}", desc);
    for (const auto& p : accepted) {
      if (rd.Phase == p) return nullptr;
    }
    base::TimePoint now = clock.Now();
    // This is taken after the read and before the sleep, so the loop ends only after a read that
    // finished at or past the timeout.
    elapsed = now - start;
    // The checks for a positive period matter because the loops that advance the due times would
    // never end with a step of zero, as a timeout of a few nanoseconds gives. When both messages
    // are due, as at 48 s of 60 s, the warning goes first and the debug line stays due for the
    // next round.
    if (debugPeriod > base::Duration::zero() && now >= nextWarn && warnPeriod > base::Duration::zero()) {
      ctx.Logger().Warn().Msgf("Spent {} waiting {} so far. Current phase is: {}.", base::FormatDuration(elapsed), desc,
                               rd.Phase.String());
      while (nextWarn <= now) nextWarn += warnPeriod;
    } else if (debugPeriod > base::Duration::zero() && now >= nextDebug) {
      ctx.Logger().Debug().Msgf("Spent {} waiting {} so far. Current phase is: {}.", base::FormatDuration(elapsed),
                                desc, rd.Phase.String());
      while (nextDebug <= now) nextDebug += debugPeriod;
    }
    // The sleep takes the context, so a cancelled wait returns the context's error instead of the
    // timeout error below.
    if (auto st = clock.Sleep(ctx.Context(), kPhasePollInterval); !st.ok()) return labelederror::NewFromError(st.error());
  }
  return labelederror::NewFromError(base::MakeError<errors::TimeoutWaitingForPhasesError>(id, accepted, elapsed));
}

LabeledError MeetingPoints::WaitForCoordinatorToReachPhase(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                                     const phase::Phase& p, base::Duration timeout) {
  return WaitForKelvaneToReachAnyPhase(ctx, client, k_.SyncedMetaData().GetCoordinator(), timeout, p);
}

// Waits for the followers one after another, and each gets the full timeout: three followers and
// one minute can take about three minutes. The first failure ends the whole wait.
LabeledError MeetingPoints::WaitForFollowersToReachPhase(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                                   const phase::Phase& p, base::Duration timeout) {
  std::string coordinator;
  std::vector<state::globalstate::Replicator> replicators;
  // The ID and the list are copied out so that the long polling below runs outside the read
  // callback. Without a global state the list stays empty and the method returns null without
  // waiting.
  k_.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    if (!gs) return;
    coordinator = gs->BootstrapData.Coordinator;
    replicators = gs->Replicators;
  });
  for (const auto& r : replicators) {
    if (r.ID == coordinator) continue;
    if (auto err = WaitForKelvaneToReachAnyPhase(ctx, client, r.ID, timeout, p)) {
      return labelederror::Wrapf(err, "error waiting for follower to reach phase '{}'", p.String());
    }
  }
  return nullptr;
}

phase::Phase PersistedPhase(const shared_record::SharedRecord& k) {
  phase::Phase p;
  k.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        if (rd) p = rd->Phase;
      });
  return p;
}

// Reloading goes through the write callback, so the change in memory and its persisting are one
// call. A follower is turned away before that callback is entered.
LabeledError MeetingPoints::UpdateGlobalStateReplicatorListAndMap(const opcontext::C& ctx) {
  if (!k_.SyncedMetaData().IsCoordinator()) return labelederror::New("follower cannot update the global state replicator list");
  return k_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateGlobalState, k_.DstClient(), k_.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
          testtracker::TestTracker*) -> LabeledError {
        return gs->LoadReplicatorListAndMap(c, k_.SrcClient(), k_.DstClient(), k_.Retryer(), rd->DirectionMapping,
                                            k_.GetOptions().IsMultipleReplicatorConfiguration);
      });
}

}  // namespace kelvane::coordinator::meeting
