// The live metadata upgrade at start-up: the coordinator rewrites the metadata collections written in the
// previous format (a receipt after each, so that an interrupted upgrade skips what is done) and records the
// current version; a follower waits until the coordinator has recorded it. Other versions are refused.
#include "kelvane/coordinator/live_upgrade/metadataupgrade.h"

#include <fmt/format.h>

#include "kelvane/coordinator/statistics/statistics.h"
#include "kelvane/prep/indexes/sanitize.h"
#include "kelvane/state/format_upgrade/globalstate/upgrade.h"
#include "kelvane/state/format_upgrade/resumedata/upgrade.h"
#include "kelvane/state/format_upgrade/upgrade.h"
#include "kelvane/state/replay_stores/conflicts.h"

namespace kelvane::coordinator::live_upgrade {

namespace {

using labelederror::LabeledError;

// Serves here only as a label on log lines and errors; the document itself is read through the
// globalstate functions, which are not passed this name.
constexpr std::string_view kGlobalStateCollName = "globalState";
constexpr base::Duration kMetadataVersionPollInterval = std::chrono::seconds(5);

using upgradeFn = std::function<LabeledError(const opcontext::C&, const access::handles::DestinationClient&,
                                             const retry::Retryer&, state::format_upgrade::MetadataVersion,
                                             const state::format_upgrade::UpgradeExtraData&)>;

// For collections with nothing to convert. The null result counts as success, so
// UpgradeAllMetadata writes a receipt for them as for the others.
LabeledError unchangedInThisFormat(const opcontext::C&, const access::handles::DestinationClient&, const retry::Retryer&,
                                   state::format_upgrade::MetadataVersion, const state::format_upgrade::UpgradeExtraData&) {
  return nullptr;
}

// The name is also what a receipt is looked up and written under, so renaming an entry makes a
// resumed upgrade miss the receipt it already has. The views point at string literals and so never
// dangle.
struct metadataCollection {
  std::string_view name;
  upgradeFn routine;
};

// The metadata collections in the order in which they are upgraded.
const std::vector<metadataCollection>& upgradeList() {
  // Built on the first call and shared afterwards; the language makes the initialisation of a
  // local static thread-safe.
  static const std::vector<metadataCollection> list = {
      {"globalState",
       [](const opcontext::C& ctx, const access::handles::DestinationClient& dst, const retry::Retryer& r,
          state::format_upgrade::MetadataVersion v, const state::format_upgrade::UpgradeExtraData& extra) {
         return state::format_upgrade::globalstate::UpgradeMetadata(ctx, r, dst, v, extra);
       }},
      {"resumeData",
       [](const opcontext::C& ctx, const access::handles::DestinationClient& dst, const retry::Retryer& r,
          state::format_upgrade::MetadataVersion v, const state::format_upgrade::UpgradeExtraData& extra) {
         return state::format_upgrade::resumedata::UpgradeMetadata(ctx, r, dst, v, extra);
       }},
      {"partitions", unchangedInThisFormat},
      {"uuidMap",
       [](const opcontext::C& ctx, const access::handles::DestinationClient& dst, const retry::Retryer& r,
          state::format_upgrade::MetadataVersion v, const state::format_upgrade::UpgradeExtraData& extra) {
         return state::format_upgrade::globalstate::UpgradeUUIDMapMetadata(ctx, r, dst, v, extra);
       }},
      {"lastWriteStates", unchangedInThisFormat},
      {"collation", unchangedInThisFormat},
      {"docConflict",
       [](const opcontext::C& ctx, const access::handles::DestinationClient& dst, const retry::Retryer& r,
          state::format_upgrade::MetadataVersion v, const state::format_upgrade::UpgradeExtraData&) {
         // This routine takes the version as a plain int. The cast loses nothing for versions that
         // passed validatePersistedMetadataVersion, which lie between 3 and the current one.
         return state::replay_stores::UpgradeMetadata(ctx, r, dst, static_cast<int>(v), quarn::bson::Raw());
       }},
      {"indexCorrection",
       [](const opcontext::C& ctx, const access::handles::DestinationClient& dst, const retry::Retryer& r,
          state::format_upgrade::MetadataVersion v, const state::format_upgrade::UpgradeExtraData& extra) {
         // Passes a pointer to the extra data owned by UpgradeAllMetadata, which is valid only
         // until the routine returns.
         return prep::indexes::UpgradeMetadata(ctx, r, dst, static_cast<int>(v), &extra);
       }},
      {"statistics",
       [](const opcontext::C&, const access::handles::DestinationClient&, const retry::Retryer&, state::format_upgrade::MetadataVersion,
          const state::format_upgrade::UpgradeExtraData&) { return statistics::Stats::UpgradeMetadata(); }},
  };
  return list;
}

LabeledError withNamespace(LabeledError err, const std::string& db, std::string_view coll) {
  return err.WithDatabase(db).WithCollection(std::string(coll));
}

}  // namespace

// Labelled non-transient because trying again would meet the same persisted version.
LabeledError NewLiveDowngradeUnsupportedError(int64_t persisted) {
  return labelederror::New(
      fmt::format("Live downgrade is not supported. Persisted metadata version: {} is greater than the global metadata "
                  "version: {}. Please refer to the non-live downgrade documentation: {}.",
                  persisted, state::format_upgrade::CurrentMetadataVersion, kNonLiveDowngradeDocs),
      {labelederror::UnsupportedKelvaneOperationError, labelederror::NonTransientError});
}

LabeledError NewUnsupportedLiveUpgradeError(int64_t persisted) {
  // Tested first, since a negative version is also below the minimum and would otherwise get the
  // general text: -1 gives the beta message, 2 the one naming the minimum of 3.
  if (persisted < 0) {
    return labelederror::New("Cannot live upgrade to or from a kelvane beta version.",
                             {labelederror::UnsupportedKelvaneOperationError, labelederror::NonTransientError});
  }
  return labelederror::New(
      fmt::format("Cannot live upgrade from this kelvane version. Persisted metadata version: {} is lower than the "
                  "minimum supported metadata version: {}. Please refer to the live upgrade documentation for the "
                  "minimum kelvane version that can be live upgraded: {}.",
                  persisted, kOldestLiveUpgradableMetadataVersion, kLiveUpgradeDocs),
      {labelederror::UnsupportedKelvaneOperationError, labelederror::NonTransientError});
}

// Accepts the range from the oldest upgradable version to the current one, both ends included: 3
// passes and 2 is refused. Null means accepted, including a version that is already current and
// needs no upgrade.
LabeledError validatePersistedMetadataVersion(int64_t persisted) {
  if (persisted > state::format_upgrade::CurrentMetadataVersion) return NewLiveDowngradeUnsupportedError(persisted);
  if (persisted < kOldestLiveUpgradableMetadataVersion) return NewUnsupportedLiveUpgradeError(persisted);
  return nullptr;
}

// Chooses between skipping, refusing, waiting and upgrading from two facts in the persisted
// bootstrap data: its metadata version and the ID of its coordinator. A null result means the
// start-up may go on.
LabeledError MetadataUpgrade::MaybeLiveUpgrade(const opcontext::C& ctx) {
  const std::string db = ctx.GetMetadataDBName();
  std::optional<state::globalstate::BootstrapData> boot;
  // Without a destination client boot stays empty, which ends in the same skip as a missing global
  // state document.
  if (!k_.DstClient().IsNil()) {
    auto [got, err] = state::globalstate::GetPersistedBootstrapData(ctx, k_.DstClient(), k_.Retryer());
    if (err) return err;
    boot = std::move(got);
  }
  if (!boot) {
    ctx.Logger().Info().Database(db).Str("collection", std::string(kGlobalStateCollName)).Msg(
        "Global state document does not exist in destination cluster. Skipping live upgrade.");
    return nullptr;
  }
  // Comes before the roles part, so a follower also refuses an unsupported version instead of
  // waiting for it to change.
  if (auto err = validatePersistedMetadataVersion(boot->MetadataVersion)) return err;
  // The role comes from the persisted ID, so exactly the instance whose configured ID matches it
  // does the writing.
  const bool coordinator = k_.GetOptions().ID == boot->Coordinator;
  if (boot->MetadataVersion == state::format_upgrade::CurrentMetadataVersion) {
    ctx.Logger().Info().Msgf("Persisted metadata version equals global metadata version: {}. Skipping live upgrade.",
                             state::format_upgrade::CurrentMetadataVersion);
    if (!coordinator) return nullptr;
    ctx.Logger().Debug().Database(db).Str("collection", std::string(state::format_upgrade::UpgradeProgressCollName)).Msg(
        "Dropping metadata collection if it's lingering from a previous live upgrade.");
    // An earlier run may have stopped after recording the version but before dropping the progress
    // collection. The version then already matches at the next start, and this call clears the
    // remains.
    return DropUpgradeProgressColl(ctx);
  }
  if (!coordinator) return WaitForMetadataVersionToBeUpdated(ctx);
  // The version is recorded last because followers take it as the sign that the upgrade is
  // complete. An error in an earlier step returns before that, so the next start still finds the
  // old version and goes through the list again.
  if (auto err = state::format_upgrade::CreateUpgradeProgressCollection(ctx, k_.Retryer(), k_.DstClient())) return err;
  if (auto err = UpgradeAllMetadata(ctx, boot->MetadataVersion)) return err;
  return PersistGlobalMetadataVersionAndDropUpgradeProgressColl(ctx);
}

// Walks the list and stops at the first error, leaving the receipts written so far. If uuidMap
// fails, globalState, resumeData and partitions have theirs, so the next run passes over those
// three and resumes at uuidMap.
LabeledError MetadataUpgrade::UpgradeAllMetadata(const opcontext::C& ctx, int64_t oldVersion) {
  // Must precede the loop: a receipt left from an upgrade to an older version would make its
  // collection look done, and it would be skipped with its data unconverted.
  if (auto err = state::format_upgrade::DeleteReceiptsWithOldMetadataVersions(ctx, k_.Retryer(), k_.DstClient())) return err;
  const std::string db = ctx.GetMetadataDBName();
  const state::format_upgrade::UpgradeExtraData extra{k_.ClusterIds().Src, k_.ClusterIds().Dst};
  for (const metadataCollection& coll : upgradeList()) {
    const std::string name(coll.name);
    auto [has, err] = state::format_upgrade::HasCollectionLevelReceipt(ctx, k_.Retryer(), k_.DstClient(), name);
    if (err) return withNamespace(labelederror::Wrap(err, "failed to get collection-level receipt"), db, name);
    if (has) {
      ctx.Logger().Debug().Database(db).Str("collection", name).Msg(
          "Have collection-level receipt; will not try upgrading again.");
      continue;
    }
    ctx.Logger().Debug().Database(db).Str("collection", name).Msg("Will upgrade metadata for collection.");
    // A stop between this call and the receipt makes the routine run again on the same collection
    // at the next start, so each routine has to cope with data that it has already converted,
    // wholly or in part.
    if (auto uerr = coll.routine(ctx, k_.DstClient(), k_.Retryer(), oldVersion, extra)) {
      return withNamespace(labelederror::Wrap(uerr, "failed to upgrade metadata for collection"), db, name);
    }
    ctx.Logger().Debug().Database(db).Str("collection", name).Msg(
        "Finished upgrading metadata for collection; will write collection-level receipt.");
    // Written only after the routine has succeeded, since a receipt makes later runs skip the
    // collection.
    if (auto werr = state::format_upgrade::WriteCollectionLevelReceipt(ctx, k_.Retryer(), k_.DstClient(), name)) {
      return withNamespace(labelederror::Wrap(werr, "failed to write collection-level receipt"), db, name);
    }
  }
  return nullptr;
}

LabeledError MetadataUpgrade::PersistGlobalMetadataVersionAndDropUpgradeProgressColl(const opcontext::C& ctx) {
  // Loads the stored global state first, so that the version is set on what the upgrade routines
  // left in the destination.
  if (auto err = k_.SyncedMetaData().Restore(ctx, k_.GetOptions().ID, k_.Retryer(), k_.DstClient())) {
    return labelederror::Wrap(
        err, "could not restore the global state from the destination cluster while persisting the global metadata "
             "version");
  }
  LabeledError err = k_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateGlobalState, k_.DstClient(), k_.Retryer(),
      [](const opcontext::C&, state::resumedata::ResumeData*, state::globalstate::GlobalState* gs,
         testtracker::TestTracker*) -> LabeledError {
        // This is the value that a waiting follower polls for; the callback changes nothing else
        // in the global state and ignores the resume data.
        gs->BootstrapData.MetadataVersion = state::format_upgrade::CurrentMetadataVersion;
        return nullptr;
      });
  if (err) {
    return labelederror::Wrapf(err, "failed to persist metadata version: {} to the global state document",
                               state::format_upgrade::CurrentMetadataVersion);
  }
  ctx.Logger().Debug().Msgf("Persisted the metadata version {} to the global state document",
                            state::format_upgrade::CurrentMetadataVersion);
  // Dropping waits until the version is stored. In the opposite order, a stop between the two
  // would lose the receipts while the old version still stood, and the next start would run every
  // routine again.
  return DropUpgradeProgressColl(ctx);
}

// Reached both at the end of an upgrade and at a start where the version is already current, so
// the collection may well be absent.
LabeledError MetadataUpgrade::DropUpgradeProgressColl(const opcontext::C& ctx) {
  const std::string db = ctx.GetMetadataDBName();
  const std::string coll(state::format_upgrade::UpgradeProgressCollName);
  LabeledError err = k_.Retryer()
                         .WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(db)
                         .WithCollectionLogField(coll)
                         .RunForTransientErrorsOnly(ctx, fmt::format("Dropping the {} metadata collection", coll),
                                                    [&](const opcontext::C& c, retry::State&) {
                                                      // Uses the context the retryer hands to each
                                                      // attempt, not the outer one. The captured
                                                      // references stay valid because the retry loop
                                                      // finishes before this method returns.
                                                      return k_.DstClient().Database(db).Collection(coll).Drop(c);
                                                    });
  if (err) return withNamespace(labelederror::Wrap(err, "failed to drop metadata collection"), db, coll);
  ctx.Logger().Debug().Database(db).Str("collection", coll).Msg(
      "Dropped metadata collection if it was present on the destination cluster.");
  return nullptr;
}

// Has no time limit of its own: it ends when the current version appears, when a read fails, when
// the document is missing, or when the sleep reports an error.
LabeledError MetadataUpgrade::WaitForMetadataVersionToBeUpdated(const opcontext::C& ctx) {
  const std::string db = ctx.GetMetadataDBName();
  const std::string coll(kGlobalStateCollName);
  if (auto err = k_.SyncedMetaData().Restore(ctx, k_.GetOptions().ID, k_.Retryer(), k_.DstClient())) {
    return labelederror::Wrap(err,
                              "could not restore the global state while waiting for the metadata version to be updated");
  }
  // Feeds only the waiting message, where it stays 0 if there is no global state to read. The loop
  // below decides on fresh reads of the document instead.
  int64_t restored = 0;
  k_.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    if (gs) restored = gs->BootstrapData.MetadataVersion;
  });
  const std::string waiting =
      fmt::format("Waiting for the persisted metadata version: {} to be updated to the global metadata version: {}",
                  restored, state::format_upgrade::CurrentMetadataVersion);
  ctx.Logger().Info().Database(db).Str("collection", coll).Msg(waiting);
  base::Clock& clock = ctx.Context().GetClock();
  const base::TimePoint began = clock.Now();
  // The first pause is zero and later ones last five seconds, so reads start at roughly 0, 0, 5
  // and 10 seconds, plus the time the reads take. A version recorded at second 7 is noticed at
  // about second 10.
  base::Duration next = base::Duration::zero();
  for (;;) {
    auto [boot, err] = state::globalstate::GetPersistedBootstrapData(ctx, k_.DstClient(), k_.Retryer());
    if (err) {
      return withNamespace(labelederror::Wrap(err, "could not get the persisted bootstrap data from the global state "
                                                   "documentwhile waiting for the metadata version to be updated"),
                           db, coll);
    }
    // An error here, though MaybeLiveUpgrade merely skips in the same case: a follower starts
    // waiting only after the document was found, so it has disappeared since.
    if (!boot) return withNamespace(labelederror::New("global state document was not found"), db, coll);
    if (boot->MetadataVersion == state::format_upgrade::CurrentMetadataVersion) {
      ctx.Logger().Info().Database(db).Str("collection", coll).Int64("metadataVersion", state::format_upgrade::CurrentMetadataVersion)
          .Msg("Persisted metadata version has been updated.");
      return nullptr;
    }
    // A sleep that ends early, as when the context is cancelled, returns its error and so ends the
    // wait.
    if (auto st = clock.Sleep(ctx.Context(), next); !st.ok()) return labelederror::NewFromError(st.error());
    next = kMetadataVersionPollInterval;
    ctx.Logger().Debug().Str("durationSoFar", base::FormatDuration(clock.Now() - began)).Msg(waiting);
  }
}

}  // namespace kelvane::coordinator::live_upgrade
