// Start-up and restart: the persisted state on the destination turned into a running process.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/format.h"
#include "base/scope_exit.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/coordinator/instance/kelvane.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace kelvane {

namespace {

using labelederror::LabeledError;

// True only when the context carries hidden flags and their Pre60GA is set, so a context without
// flags counts as false instead of dereferencing null.
bool pre60GA(const opcontext::C& ctx) { return ctx.HiddenFlags() && ctx.HiddenFlags()->Pre60GA; }

// Rounds down to whole seconds before formatting, so 12:00:03.900 prints as 12:00:03Z rather than
// with a fraction.
std::string wallText(base::WallTime t) { return fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(t)); }

// One of the two clusters the options name, as the start-up probes it with a temporary client.
struct clusterProbe {
  // A reference into the record's options, so a probe must not outlive the record it was built
  // from.
  const std::string& uri;
  std::string_view name;
  std::string_view createErr;
  std::string_view disconnectWarning;
  uint32_t count = 0;
  quarn::bson::primitive::ObjectID clusterID{};
};

// Each cluster's reversal count and cluster id, read through temporary clients that are disconnected on every
// way out.
LabeledError probeClusters(const opcontext::C& ctx, const coordinator::record::MigrationRecord& record,
                           const std::string& id, clusterProbe (&probes)[2]) {
  // Clients are added in probe order and the first failure returns, so temps[i] belongs to
  // probes[i] even when only the first client was created. The clean-up and both read loops rely
  // on that pairing.
  std::vector<access::handles::DestinationClient> temps;
  // Declared after temps, so it runs before the clients are destroyed. A disconnect failure is
  // only logged, because the probe's result no longer depends on these connections.
  const base::ScopeExit disconnectAll([&] {
    for (size_t i = 0; i < temps.size(); ++i) {
      if (auto err = temps[i].Disconnect(ctx)) {
        ctx.Logger().Warn().Err(err).Str("URI", access::connect::RedactConnString(probes[i].uri)).Msg(probes[i].disconnectWarning);
      }
    }
  });
  for (auto& p : probes) {
    auto [client, err] = record.Setup().createDstClientFromURI(ctx, p.uri, id, false, record.Retryer());
    if (err) return labelederror::Wrap(err, p.createErr);
    temps.push_back(client);
  }
  // Both clients exist before either count is read, and a failed read aborts the start-up: without
  // both counts MaybePopulateClientInfo could not tell source from destination.
  for (size_t i = 0; i < 2; ++i) {
    auto [count, err] = state::resumedata::GetResumeDataReversalCount(ctx, record.Retryer(), temps[i], id);
    if (err) return err;
    probes[i].count = count;
  }
  // Unlike the reversal count, a cluster id that cannot be read does not stop the start-up; it is
  // logged at debug level and the loop goes on to the other cluster.
  for (size_t i = 0; i < 2; ++i) {
    auto [cid, err] = access::cluster::GetClusterId(ctx, temps[i], record.Retryer());
    if (err) {
      ctx.Logger().Debug().Str("handledError", err.Error()).Str("URI", access::connect::RedactConnString(probes[i].uri)).Msgf(
          "Could not get clusterID for {}; this only impacts telemetry, and does not otherwise affect the migration.",
          probes[i].name);
    }
    probes[i].clusterID = cid;
  }
  return nullptr;
}

// A 4.4 source's routers are refreshed on a restart; a first start defers it to the start request.
LabeledError maybeRefreshSourceRouters(const opcontext::C& ctx, const coordinator::record::MigrationRecord& record,
                                       bool restarting) {
  if (!pre60GA(ctx)) return nullptr;
  if (!restarting) {
    ctx.Logger().Debug().Msg(
        "Kelvane is booting up for the first time. Will not refresh 4.4 source cluster quarns instances right "
        "now. Will defer this safety procedure to when the /start request is handled.");
    return nullptr;
  }
  // Only the error matters here; whether a refresh took place is deliberately dropped.
  auto [refreshed, err] =
      access::sharding::MaybeRefreshAllSourceQuarnsInstances(ctx, record.Retryer(), record.SrcClient());
  (void)refreshed;
  return err;
}

// This instance's persisted statistics read back; nothing without a destination.
LabeledError restoreStatistics(const opcontext::C& ctx, const coordinator::record::MigrationRecord& record) {
  if (record.DstClient().IsNil()) return nullptr;
  // The id is copied out of the synced metadata, so the statistics are read after the read
  // callback has returned. It comes from the resume data, which is why restoreRecord restores the
  // metadata first.
  std::string id;
  record.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        if (rd) id = rd->KelvaneID;
      });
  return record.GetStats()->Restore(ctx, record.DstClient(), id);
}

// The synced metadata, the source's last-operation service and the statistics read back, and the telemetry
// connected.
LabeledError restoreRecord(const opcontext::C& ctx, coordinator::record::MigrationRecord& record) {
  // This has to come first: restoreStatistics takes the instance id from the resume data, and
  // readRestored and restoreVerifier later read the same metadata.
  if (auto err = record.GetSyncedMetaData()->Restore(ctx, record.GetOptions().ID, record.Retryer(), record.DstClient()))
    return err;
  // Without a source client there are no saved ids to compare and nothing to fetch operation times
  // from. The ids are checked before the service is replaced, so a failed check leaves the old
  // service in place.
  if (!record.SrcClient().IsNil()) {
    if (auto err = record.CheckSavedClusterIDs()) return err;
    record.ReplaceLastOpFetchingService(std::shared_ptr<access::last_optime::LastOperationService>(
        access::last_optime::NewService(record.SrcClient())));
  }
  if (auto err = restoreStatistics(ctx, record)) return err;
  // Telemetry is optional: a failed connection is logged at debug level and the start-up
  // continues.
  if (auto err = record.GetTelemetry()->Connect()) ctx.Logger().Debug().Msg(err.Error());
  return nullptr;
}

// What the restored resume data and global state say the process is to do.
struct restoredMigration {
  state::resumedata::State resumeState;
  phase::Phase resumePhase;
  // A copy of the global state; none on a first start.
  std::shared_ptr<state::globalstate::GlobalState> globalState;
};

// Takes both values in a single read, so state, phase and global state belong together. The global
// state is copied, which lets InitializeAndRun use it after the read has ended. Missing resume
// data leaves state and phase at their defaults.
restoredMigration readRestored(const coordinator::record::MigrationRecord& record) {
  restoredMigration r;
  record.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        if (rd) {
          r.resumeState = rd->State;
          r.resumePhase = rd->Phase;
        }
        if (gs) r.globalState = std::make_shared<state::globalstate::GlobalState>(*gs);
      });
  return r;
}

// The context with the version flags of both clusters, set in the record too; unchanged for an idle process.
opcontext::C withVersionFlags(const opcontext::C& ctx, coordinator::record::MigrationRecord& record,
                              const state::resumedata::State& state) {
  // An idle process may have no cluster clients, since MaybePopulateClientInfo returns without
  // connecting when both reversal counts are 0, so there may be no versions to ask for.
  if (state == state::resumedata::Idle) return ctx;
  auto flags = std::make_shared<const versionflags::GlobalVersionFlags>(versionflags::CreateGlobalVersionFlags(
      record.SrcClient().GetVersion(), record.DstClient().GetVersion(), pre60GA(ctx)));
  // The record and the returned context share one flags object. Contexts made later by NewCtx take
  // their flags from the record, so setting them only in the context would leave later requests
  // without them.
  record.SetVersionFlags(flags);
  return ctx.WithVersionFlags(flags);
}

// The verifier of the restored namespace filter (its memory limited on a restart); the restored global state
// copy then carries the verification mode the set-up may have turned off in memory.
LabeledError restoreVerifier(const opcontext::C& ctx, const coordinator::record::MigrationRecord& record,
                             coordinator::verification::EmbeddedVerification& verification, bool restarting,
                             restoredMigration& restored) {
  std::vector<publicapi::NamespaceFilterEntry> include, exclude;
  std::shared_ptr<state::namespaces::Filter> filter;
  // Without a global state both lists stay empty and the filter stays null, and the verifier calls
  // below receive them like that.
  record.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (!gs) return;
        std::tie(include, exclude) = gs->GetNamespaceFilterEntries();
        filter = gs->NamespaceFilter;
      });
  if (auto err = verification.maybeRecreateVerifier(ctx, include, exclude)) return err;
  if (restarting) {
    if (auto err = verification.maybeCheckAndLimitMemoryForVerifier(ctx, filter.get())) return err;
  }
  // The copy was made by readRestored before the verifier was set up, so its mode may be out of
  // date. Reading it again here makes the "v1" check in InitializeAndRun see the mode now in
  // force.
  if (restored.globalState) {
    record.GetSyncedMetaData()->CallWithReadData(
        [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
          if (gs) restored.globalState->VerificationMode = gs->VerificationMode;
        });
  }
  return nullptr;
}

}  // namespace

// A global state persisted on the destination is what marks a restart. With no destination client
// there is nowhere to look, which counts as a first start; a read error is returned rather than
// taken for either answer.
std::pair<bool, LabeledError> Kelvane::isRestarting(const opcontext::C& ctx) const {
  if (record_.DstClient().IsNil()) return {false, nullptr};
  auto [gs, err] = state::globalstate::GetPersistedGlobalState(ctx, record_.DstClient(), record_.Retryer());
  if (err) return {false, err};
  return {gs != nullptr, nullptr};
}

// The delay gives a stopped process's cursors and sessions time to end on the servers before this one starts
// again. A cancellation (the process shutting down) ends it, and the start-up with it.
LabeledError Kelvane::maybeDelaySync(const opcontext::C& ctx, bool restarting) const {
  // The waiting time is measured with the clock's Now(), while WallNow() serves only the time
  // printed in the log line.
  base::Clock& clock = ctx.Context().GetClock();
  base::Duration delay = ctx.HiddenFlags() ? ctx.HiddenFlags()->SyncStartDelay : base::Duration::zero();
  std::optional<base::TimePoint> until;
  std::string line;
  // A pause takes precedence over a restart. The delay counts from the pause or from the process
  // start, not from this call: with a delay of 60 s and a start-up that has already used 20 s,
  // only 40 s are slept.
  if (const std::optional<base::TimePoint> pausedAt = pause_.PausedAt()) {
    until = *pausedAt + delay;
    line = "Delaying resume handling until ";
  } else if (restarting) {
    until = beganExecutionAt_ + delay;
    line = "Delaying restart until ";
  }
  if (!until) return nullptr;
  // May be negative, for instance -30 s when the pause was 90 s ago and the delay is 60 s. The log
  // line then shows the current time, because the value is clamped to zero, and no sleep follows.
  base::Duration left = *until - clock.Now();
  ctx.Logger().Debug().Msg(line + wallText(clock.WallNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 std::max(left, base::Duration::zero()))));
  if (left <= base::Duration::zero()) return nullptr;
  if (base::Status st = clock.Sleep(ctx.Context(), left); !st.ok()) return labelederror::NewFromError(st.error());
  return nullptr;
}

// Works out which of the two configured clusters is the destination by comparing their stored
// reversal counts: the higher one wins. With 2 on cluster0 and 1 on cluster1, cluster0 becomes the
// destination and cluster1 the source, whatever order the options name them in.
LabeledError Kelvane::MaybePopulateClientInfo(const opcontext::C& ctx, const std::string& id) {
  clusterProbe probes[2] = {
      {record_.GetOptions().Cluster0, "cluster0", "Failed to create client for Cluster0",
       "Failed to disconnect the temporary client from Cluster0. This will not impact sync functionality but may "
       "indicate a network connection issue with Cluster0."},
      {record_.GetOptions().Cluster1, "cluster1", "Failed to create client for Cluster1",
       "Failed to disconnect the temporary client from Cluster1. This will not impact sync functionality but may "
       "indicate a network connection issue with Cluster1."},
  };
  if (auto err = probeClusters(ctx, record_, id, probes)) return err;
  // Stored in the order of the options, cluster0 then cluster1, since the direction is not known
  // yet.
  record_.SetClusterIDs(probes[0].clusterID, probes[1].clusterID);
  // Neither cluster holds a count, so the direction cannot be derived and no clients are connected
  // here; isRestarting then answers false if the record still has no destination.
  if (probes[0].count == 0 && probes[1].count == 0) return nullptr;
  std::string srcURI, dstURI;
  if (probes[0].count > probes[1].count) {
    srcURI = record_.GetOptions().Cluster1;
    dstURI = record_.GetOptions().Cluster0;
  } else if (probes[1].count > probes[0].count) {
    srcURI = record_.GetOptions().Cluster0;
    dstURI = record_.GetOptions().Cluster1;
  } else if (record_.GetOptions().Cluster0 == record_.GetOptions().Cluster1) {
    // One cluster named twice: it cannot be both the source and the destination of a migration.
    return labelederror::New(coordinator::start::kSameClusterText);
  } else {
    // Equal counts above zero give no way to choose a direction, so the start-up stops instead of
    // guessing.
    return labelederror::Newf("Both clusters have same version ({}) stored", probes[0].count);
  }
  if (auto err = record_.ConnectToClusters(ctx, srcURI, dstURI, record_.Retryer())) return err;
  // Catches two different connection strings that lead to one cluster, which the string comparison
  // above cannot see. A zero source id is skipped, because two unknown ids would otherwise look
  // like the same cluster.
  if (!record_.ClusterIds().Src.IsZero() && record_.ClusterIds().Src == record_.ClusterIds().Dst)
    return labelederror::New(coordinator::start::kSameClusterText);
  return nullptr;
}

// Restores the record step by step under the progress metadata lock, then releases it and chooses
// what to launch from the restored state. Any failing step ends the start-up with its error.
LabeledError Kelvane::InitializeAndRun(const opcontext::C& ctxIn) {
  opcontext::C ctx = ctxIn;
  if (base::Error err = quarnlib::ctxutil::Err(ctx.Context())) return labelederror::NewFromError(err);
  restoredMigration restored;
  {
    base::WriterLock lock(metadataLockForProgress_);
    // Must precede isRestarting, which reads through the destination client connected here.
    if (auto err = MaybePopulateClientInfo(ctx, record_.GetOptions().ID)) return err;
    auto [restarting, rErr] = isRestarting(ctx);
    if (rErr) return rErr;
    // The wait comes before the metadata upgrade and the restore, so this process does neither
    // until the delay has passed.
    if (auto err = maybeDelaySync(ctx, restarting)) return err;
    if (auto err = maybeRefreshSourceRouters(ctx, record_, restarting)) return err;
    if (auto err = upgrade_.MaybeLiveUpgrade(ctx)) return err;
    if (auto err = restoreRecord(ctx, record_)) return err;
    // Placed after restoreRecord, which connects the telemetry.
    usage_.sendInitializedEvent(ctx);
    restored = readRestored(record_);
    // The flags go into the context before the UUID map and the verifier are restored, so both
    // steps run with them.
    ctx = withVersionFlags(ctx, record_, restored.resumeState);
    if (auto err = record_.RestoreUUIDMap(ctx)) return err;
    if (auto err = restoreVerifier(ctx, record_, verification_, restarting, restored)) return err;
  }
  const state::resumedata::State& state = restored.resumeState;
  // Nothing is launched for these states, and the start-up still counts as successful.
  if (state == state::resumedata::Idle || state == state::resumedata::Paused || state == state::resumedata::Committed) return nullptr;
  if (state == state::resumedata::Running || state == state::resumedata::Committing) {
    // The write block is put back before the replication task starts; if that fails, no task is
    // launched.
    if (auto err = writeBlocking_.reapplyDestinationWriteBlock(ctx, state, restored.resumePhase, restored.globalState.get())) {
      return err;
    }
    if (restored.globalState && restored.globalState->VerificationMode == "v1") {
      ctx.Logger().Warn().Msg(
          "Verification will be restarted from scratch.You can check the progress endpoint for more information on "
          "the verification status.");
    }
    replication_.launchReplicationTasks(ctx);
    return nullptr;
  }
  if (state == state::resumedata::Reversing) {
    // The reversal runs as its own task, so the start-up returns without waiting for it.
    reversal_.launchReverseTask(ctx);
    return nullptr;
  }
  if (state == state::resumedata::Failed) {
    // The label lets the caller tell a state that cannot be started from apart from other start-up
    // errors.
    return labelederror::New("kelvane cannot be restarted from FAILED state", {labelederror::InvalidInitialState});
  }
  return labelederror::New(fmt::format("loaded an unknown state ({}) during initialization", state.String()),
                           {labelederror::InvalidInitialState});
}

}  // namespace kelvane
