/*
 * Turns the collMod options stored for destination indexes into collMod commands that suit the
 * current phase. The entry point checks the phase and the start options, reads the stored entries
 * and hands them to a group of workers. For an entry, the collection's UUID is resolved to the
 * destination collection's present name, the phase picks the properties to change, and one
 * function builds and sends the command. Nothing here writes the stored entries, so the same ones
 * serve commit and reversal alike.
 */
#include "kelvane/prep/index_setup/coll_mod.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/scope_exit.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/cleanup/cleanup.h"
#include "kelvane/prep/indexes/index_reader.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"

namespace kelvane::prep::index_setup {

using prep::indexes::IndexCorrectionEntry;
using prep::indexes::IndexProperty;
using labelederror::LabeledError;
using quarn::bson::primitive::D;

namespace {

// These are the phases the helper further down has a branch for. A phase added here needs a branch
// there as well, or the helper's closing assertion fires.
bool isConstraintPhase(const phase::Phase& p) {
  return p == phase::WaitingForCommitComplete || p == phase::WaitingForIndexConstraintEnablement ||
         p == phase::Reversing;
}

// The first unique field decides; a spec without one counts as non-unique.
bool specIsUnique(const D& spec) {
  for (const auto& e : spec) {
    if (e.Key == "unique") return e.Value == quarn::bson::primitive::Any(true);
  }
  return false;
}

// "[{expireAfterSeconds 3600} {hidden true}]".
std::string propertiesText(const std::vector<IndexProperty>& properties) {
  std::string out = "[";
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + properties[i].Name + " " + quarn::bson::primitive::ToString(properties[i].Value) + "}";
  }
  return out + "]";
}

}  // namespace

LabeledError DoCollModForAllIndexesWithConstraints(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                   const access::handles::DestinationClient& client,
                                                   const phase::Phase& currPhase) {
  invariant::Assert(&ctx, isConstraintPhase(currPhase), "cannot change index constraints while kelvane is in phase {}",
                    base::Quote(currPhase.String()));
  // Stays false when there is no global state or when BuildIndexes is unset, so an explicit
  // "never" is needed to skip the work.
  bool never = false;
  k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    never = gs != nullptr && gs->BuildIndexes && *gs->BuildIndexes == "never";
  });
  // With "never", initialization creates neither the index correction collection nor secondary
  // indexes, so this returns before trying to read stored options.
  if (never) {
    ctx.Logger().Info().Msg("Skipping modifying index constraints because `buildIndexes` is set to never.");
    return nullptr;
  }
  const prep::indexes::IndexCorrection corrections(client, k.Retryer());
  auto [entries, err] = corrections.GetIndexesWithCollModOptions(ctx);
  if (err) return labelederror::Wrap(err, "failed to get indexes with collMod options");
  {
    // Built for the debug line alone; an entry without options prints as <nil>.
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const auto& e : entries) {
      texts.push_back("{" + e.Key.String() + " " + (e.CollModOptions ? e.CollModOptions->String() : "<nil>") + "}");
    }
    ctx.Logger().Debug().Strs("indexes", texts).Msg("Got indexes with collMod options.");
  }
  // Only the commit's step runs in parallel; the others change one index at a time.
  const int parallelism = currPhase == phase::WaitingForCommitComplete ? kCommitCollModParallelism : 1;
  // One callback handles one index from start to end, so the commands for an index keep their
  // order even when ten indexes are in progress at once. Between indexes no order holds at commit.
  return cleanup::ProcessInParallel<IndexCorrectionEntry>(
      ctx, entries,
      [&](const opcontext::C& rctx, const IndexCorrectionEntry& e) {
        return doCollModForIndexWithPhase(k, rctx, client, currPhase, e);
      },
      parallelism, "Modify Index Constraints");
}

// Entries are keyed by the source collection's UUID, while collMod addresses a collection by name.
// The lookup therefore goes from source UUID to map entry, from there to destination database and
// UUID, and then to the name the collection has now, which also copes with a collection renamed
// since the entry was stored.
LabeledError doCollModForIndexWithPhase(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                        const access::handles::DestinationClient& client, const phase::Phase& currPhase,
                                        const IndexCorrectionEntry& entry) {
  auto [uuidEntry, lerr] = k.UUIDMap().GetOrLoadEntry(ctx, k.DstClient(), entry.Key.CollUUID);
  if (lerr) return lerr;
  // A missing map entry is an error, unlike a missing collection below: without it neither the
  // destination database nor the destination UUID is known.
  if (uuidEntry == nullptr) {
    return labelederror::Newf("failed to find UUID map entry for collection with index: {}", entry.Key.String());
  }
  const access::handles::DestinationDatabase db = client.Database(uuidEntry->DstDBName);
  auto [spec, err] =
      access::collections::GetSpecFromCollectionUUIDWithRetryer(ctx, k.Retryer(), db, uuidEntry->DstUUID);
  if (err) {
    return labelederror::Wrapf(err, "failed to get specification for collection with destination UUID {} in database {}",
                               uuidEntry->DstUUID.String(), uuidEntry->DstDBName);
  }
  // Returns success, so a dropped collection does not fail the phase for the remaining indexes.
  if (spec.IsNone()) {
    ctx.Logger()
        .Info()
        .ClientType(access::handles::DestinationClientType)
        .Database(uuidEntry->DstDBName)
        .Str("collectionUUID", entry.Key.CollUUID.String())
        .Msg("Database lacks a collection with this UUID. The collection was probably dropped.");
    return nullptr;
  }
  return doCollModForIndexWithPhaseHelper(k, ctx, client, currPhase, entry, uuidEntry->DstDBName,
                                          spec.MustGet().Name);
}

// Picks the commands for one index. Take a unique index with expireAfterSeconds 3600: at commit it
// gets prepareUnique true, then expireAfterSeconds 3600; at constraint enablement, unique true; at
// reversal, forceNonUnique true, then the placeholder time-to-live. An error in the first command
// returns before the second is sent.
LabeledError doCollModForIndexWithPhaseHelper(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                              const access::handles::DestinationClient& client, const phase::Phase& currPhase,
                                              const IndexCorrectionEntry& entry, const std::string& dbName,
                                              const std::string& collName) {
  // An entry without options gets an empty set, which leads to no command. The time-to-live is
  // tested by presence and not by value, because 0 is a valid setting.
  const prep::indexes::IndexCollModOptions opts = entry.CollModOptions.value_or(prep::indexes::IndexCollModOptions{});
  const bool unique = opts.Unique.value_or(false);
  const bool prepareUnique = opts.PrepareUnique.value_or(false);
  const bool ttl = opts.ExpireAfterSeconds.has_value();
  const bool hidden = opts.Hidden.value_or(false);
  const std::string& indexName = entry.Key.IndexName;
  auto send = [&](std::vector<IndexProperty> properties) {
    return DoCollModForIndex(k, ctx, client, dbName, collName, indexName, properties);
  };

  // Collects time-to-live and hidden changes so that they travel in one command, apart from the
  // uniqueness change. If it stays empty, nothing more is sent.
  std::vector<IndexProperty> second;
  // Relies on the commit phase having already sent prepareUnique to this index. An index that had
  // just prepareUnique on the source is left as it is.
  if (currPhase == phase::WaitingForIndexConstraintEnablement) {
    if (unique) return send({{"unique", true}});
    return nullptr;
  }
  if (currPhase == phase::WaitingForCommitComplete) {
    // A unique index is prepared here too, so new duplicate keys are refused before uniqueness
    // itself is enabled.
    if (unique || prepareUnique) {
      if (LabeledError err = send({{"prepareUnique", true}})) return err;
    }
    if (ttl) second.push_back({"expireAfterSeconds", *opts.ExpireAfterSeconds});
    if (hidden) second.push_back({"hidden", true});
  } else if (currPhase == phase::Reversing) {
    if (unique) {
      LabeledError err = send({{"forceNonUnique", true}});
      // A reversal that runs this step again after a restart finds the index already made non-unique, which
      // the server refuses to do twice: what the step wants is there.
      if (err && errors::IsInvalidOptionsError(err)) {
        // The error is dropped only if the index can be read, exists and is not unique. Otherwise
        // the original collMod error is returned, not the one from this lookup.
        auto [found, lerr] =
            prep::indexes::NewIndexReaderWithoutUUID(client.Database(dbName), collName, access::handles::DestinationClientType,
                                                    k.Retryer())
                .ListIndex(ctx, std::nullopt, indexName);
        if (!lerr && found && !specIsUnique(found->Spec)) {
          ctx.Logger().Debug().Database(dbName).Collection(collName).Str("indexName", indexName).Msg(
              "Index is already non-unique on the destination.");
          err = nullptr;
        }
      }
      if (err) return err;
    }
    // Back to what the build gives a new destination index: a source value longer than the placeholder stays.
    if (ttl) second.push_back({"expireAfterSeconds", prep::indexes::SyncExpireAfterSeconds(*opts.ExpireAfterSeconds)});
    if (hidden) second.push_back({"hidden", false});
  } else {
    // The entry point admits no other phase; this guards against a direct call with one.
    invariant::Assert(&ctx, false, "unexpected phase {} when sending collMod for index", currPhase.String());
  }
  if (second.empty()) return nullptr;
  return send(std::move(second));
}

LabeledError DoCollModForIndex(const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::DestinationClient& client,
                               const std::string& dbName, const std::string& collName, const std::string& indexName,
                               const std::vector<IndexProperty>& properties) {
  // The yearlong deadline covers the command together with its retries, and the scope guard
  // cancels the child context on every return path.
  auto [yearCtx, cancel] = ctx.CreateChildContextWithYearlongDeadline();
  const base::ScopeExit cancelOnReturn([&fn = cancel] { fn(); });

  D index{{"name", indexName}};
  for (const IndexProperty& p : properties) index.push_back({p.Name, p.Value});
  // The command name has to be the first field of the document, since the server reads it from
  // there.
  const D cmd{{"collMod", collName}, {"index", index}};
  ctx.Logger().Debug().TruncatedCommand(cmd).Msg("Constructed collMod command.");

  const access::handles::DestinationDatabase db = client.Database(dbName);
  LabeledError err = k.Retryer()
                         .WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(dbName)
                         .WithIndexNameLogField(indexName)
                         .RunForTransientErrorsOnly(
                             yearCtx, fmt::format("Modifying index {} with new properties: {}.", indexName,
                                                  propertiesText(properties)),
                             [&](const opcontext::C& actx, retry::State&) { return db.RunCommand(actx, cmd).Err(); });
  if (!err) return nullptr;
  // Adds the likely cause for the user, then goes on to the general wrapping below. The reversal
  // step tests the returned error with IsInvalidOptionsError, so both wrappings must keep the
  // server's code recognizable.
  if (errors::IsInvalidOptionsError(err)) {
    err = labelederror::Wrap(err, "a unique index was set on the source that is incompatible with a selected shard key")
              .WithDatabase(dbName)
              .WithCollection(collName)
              .WithIndexName(indexName)
              .WithLabels({labelederror::NonTransientError});
  }
  return labelederror::Wrapf(err, "failed to modify destination index {} using collMod command {}", indexName,
                             access::cluster::DescribeCommand(cmd))
      .WithDatabase(dbName)
      .WithCollection(collName)
      .WithIndexName(indexName)
      .WithLabels({labelederror::NonTransientError});
}

}  // namespace kelvane::prep::index_setup
