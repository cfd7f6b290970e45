/*
 * Compares indexes flagged for checking on the source and destination clusters and applies the
 * difference to the destination. A cycle loads the flagged entries into indexMap_, grouped by
 * source collection UUID, then reads each index on both sides, gets a decision and acts on it.
 * Creating or dropping does not finish an entry: it stays in the map until a later cycle's fresh
 * read yields a done decision, which erases it and persists the result. An empty map therefore
 * means the cycle left nothing open. Errors on a single index are logged and left to the next
 * cycle, except an exhausted creation limit, which ends the call.
 */
#include "kelvane/prep/indexes/checker.h"

#include <fmt/format.h>

#include <vector>

#include "base/scope_exit.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"

namespace kelvane::prep::indexes {

using labelederror::LabeledError;
using primitive::A;
using primitive::D;
using Category = IndexCheckerDecisionCategory;

namespace {
// Server code for dropping an index that does not exist; dropIndex takes it as success.
constexpr int kIndexNotFound = 27;
}  // namespace

// The number printed is the limit, not a count of the attempts made. createIndex fills in the
// destination's database, collection and UUID, so the text names the destination side.
std::string MaxIndexCreationAttemptsExceededError::Message() const {
  return fmt::format("Index Checker Service exceeded the maximum number of index creation attempts ({}) for index {} "
                     "on {}.{} (UUID: {})",
                     kMaxIndexCreationAttempts, index_, database_, collection_, uuid_.String());
}

// The one retryer built here, with its 600 second setting, serves the index reads, the decision
// and, through destinationRetryer, the create and drop commands.
IndexCheckerService::IndexCheckerService(access::handles::SourceClient srcClient, access::handles::DestinationClient dstClient,
                                         std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap,
                                         IndexCorrection indexCorrection)
    : retryer_(retry::Retryer::NewWithRandomlyRetries(std::chrono::seconds(600), false)),
      srcClient_(std::move(srcClient)),
      dstClient_(std::move(dstClient)),
      uuidMap_(std::move(uuidMap)),
      indexCorrection_(std::move(indexCorrection)) {}

IndexCheckerService NewIndexCheckerService(access::handles::SourceClient srcClient, access::handles::DestinationClient dstClient,
                                           std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap,
                                           IndexCorrection indexCorrection) {
  return IndexCheckerService(std::move(srcClient), std::move(dstClient), std::move(uuidMap),
                             std::move(indexCorrection));
}

// The sleep comes first in the loop, and its failure is the only way out. The wait is counted from
// the end of a cycle: if the first cycle starts at 5 s and takes 20 s, the second starts at 85 s.
// A context that ends during a cycle makes that cycle fail or finish, and the next sleep then
// leaves the loop.
void IndexCheckerService::Run(const opcontext::C& ctx) {
  ctx.Logger().Info().Int("intervalSeconds", checkingIntervalInSec_).Msgf("{} is starting.", String());
  base::Duration wait = kIndexCheckerFirstCycleDelay;
  int cycle = 0;
  for (;;) {
    if (!base::SleepFor(ctx.Context(), wait).ok()) {
      ctx.Logger().Info().Msgf("{} exiting due to a canceled context.", String());
      return;
    }
    runOneCycle(ctx, cycle);
    wait = std::chrono::seconds(checkingIntervalInSec_);
  }
}

// Takes the cycle number by reference and raises it before use, so the first cycle is logged as 1.
// The error stops here, which is what keeps the background loop running after a failed cycle.
void IndexCheckerService::runOneCycle(const opcontext::C& ctx, int& cycle) {
  ++cycle;
  ctx.Logger().Debug().Int("cycle", cycle).Msgf("{} is starting a cycle.", String());
  auto [allDone, err] = CheckIndexesForCollections(ctx);
  if (err) {
    ctx.Logger().Debug().HandledError(err).Int("cycle", cycle).Msgf(
        "{} failed to check indexes during this cycle. Checking will be retried in the next cycle.", String());
  }
  ctx.Logger().Debug().Int("cycle", cycle).Msgf("{} finished a cycle.", String());
}

std::pair<bool, LabeledError> IndexCheckerService::CheckIndexesForCollections(const opcontext::C& ctx) {
  return checkIndexesForCollections(ctx, false);
}

// Only this path reads or raises indexCreationAttempts_; cycles run without the limit leave the
// counts as they are.
std::pair<bool, LabeledError> IndexCheckerService::CheckIndexesForCollectionsWithCreationLimit(
    const opcontext::C& ctx) {
  return checkIndexesForCollections(ctx, true);
}

// A missing index needs at least two cycles: one creates it and still reports not done, and after
// the pause another reads both sides again and can mark it finished. A failed check, create or
// drop also just leads to another cycle. What ends the loop early is a failure to load the entries
// or a UUID entry, an ended context, or an index that has used up its creations.
LabeledError IndexCheckerService::CheckIndexesUntilAllDone(const opcontext::C& ctx, base::Duration pause) {
  for (;;) {
    auto [allDone, err] = CheckIndexesForCollectionsWithCreationLimit(ctx);
    if (err) return err;
    if (allDone) return nullptr;
    if (base::Status st = base::SleepFor(ctx.Context(), pause); !st.ok()) {
      return labelederror::NewFromError(st.error());
    }
  }
}

std::pair<bool, LabeledError> IndexCheckerService::checkIndexesForCollections(const opcontext::C& ctx,
                                                                              bool withCreationLimit) {
  auto [entries, err] = indexCorrection_.GetIndexesToCheck(ctx);
  if (err) {
    return {false, labelederror::Wrapf(err, "failed to get indexes that need to be checked by the {}",
                                                      String())};
  }
  // The entries just read replace whatever an earlier call left over, so an index that no longer
  // needs checking cannot keep the result at not done.
  indexMap_.clear();
  // Entries are grouped by collection so that one UUID lookup and one pair of readers serve all
  // its indexes. Should two entries share collection and index name, the later one replaces the
  // earlier.
  for (IndexCorrectionEntry& e : entries) {
    const auto uuid = e.Key.CollUUID;
    const std::string name = e.Key.IndexName;
    indexMap_[uuid][name] = std::move(e);
  }
  // Collections leave the map while it is walked, so the walk goes over a list of their UUIDs.
  std::vector<quarnlib::uuid::UUID> collections;
  for (const auto& [uuid, _] : indexMap_) collections.push_back(uuid);
  for (const auto& uuid : collections) {
    if (ctx.Done()) {
      ctx.Logger().Info().Msgf("{} skipping checking indexes for all collections due to a canceled context.",
                               String());
      return {false, labelederror::NewFromError(ctx.Err())};
    }
    // An error returned here concerns more than one index, so the remaining collections are left
    // unvisited and their entries stay in the map.
    if (LabeledError cerr = checkIndexesForCollection(ctx, uuid, withCreationLimit)) return {false, cerr};
  }
  ctx.Logger().Debug().Int64("indexesRemainingToBeChecked", static_cast<int64_t>(indexMap_.size())).Msg("");
  // True as well when no entries were read, since both loops are then skipped.
  return {indexMap_.empty(), nullptr};
}

// Handles the flagged indexes of one collection one after another. A null result means that each
// was tried, not that each succeeded; what is still open shows in indexMap_.
LabeledError IndexCheckerService::checkIndexesForCollection(const opcontext::C& ctx,
                                                            const quarnlib::uuid::UUID& srcUUID,
                                                            bool withCreationLimit) {
  // Another process may have counted an index of a collection it created: its entry is then in the stored map.
  auto [uuidEntry, lerr] = uuidMap_->GetOrLoadEntry(ctx, dstClient_, srcUUID);
  if (lerr) return lerr;
  invariant::Assert(&ctx, uuidEntry != nullptr, "{} could not find a cached UUID entry for source collection {}.",
                    String(), srcUUID.String());
  auto found = indexMap_.find(srcUUID);
  invariant::Assert(&ctx, found != indexMap_.end(),
                    "Source collection with UUID {} doesn't have any indexes to be checked in index checker.",
                    srcUUID.String());
  // Copies are needed because doneIndex erases from indexMap_ during the loop below. With indexes
  // a_1 and b_1, finishing a_1 removes its node, and finishing b_1 removes the collection's whole
  // inner map, so an iterator or reference into it would dangle.
  std::vector<IndexCorrectionEntry> entries;
  std::vector<std::string> names;
  for (const auto& [name, entry] : found->second) {
    entries.push_back(entry);
    names.push_back(name);
  }
  ctx.Logger()
      .Debug()
      .Database(uuidEntry->SrcDBName)
      .Collection(uuidEntry->SrcCollName)
      .CollectionUUID(srcUUID)
      .Msgf("{} checking the following indexes: [{}].", String(), fmt::join(names, " "));

  // Each reader gets the database, name and UUID of its own side, since the same collection has a
  // different UUID entry for source and destination.
  IndexReader srcReader = NewIndexReader(srcClient_.Database(uuidEntry->SrcDBName), uuidEntry->SrcCollName, srcUUID,
                                         access::handles::SourceClientType, retryer_);
  IndexReader dstReader = NewIndexReader(dstClient_.Database(uuidEntry->DstDBName), uuidEntry->DstCollName,
                                         uuidEntry->DstUUID, access::handles::DestinationClientType, retryer_);
  for (const IndexCorrectionEntry& entry : entries) {
    if (ctx.Done()) {
      ctx.Logger()
          .Debug()
          .Database(uuidEntry->SrcDBName)
          .Collection(uuidEntry->SrcCollName)
          .CollectionUUID(srcUUID)
          .Str("reason", ctx.Err().Message())
          .Msgf("{} aborting index checks for collection.", String());
      return labelederror::NewFromError(ctx.Err());
    }
    auto [checked, cerr] = checkIndex(ctx, entry, srcReader, dstReader);
    // The entry is still in indexMap_ at this point, so the cycle reports not done and the index
    // is read again next time.
    if (cerr) {
      ctx.Logger()
          .Debug()
          .Database(uuidEntry->SrcDBName)
          .Collection(uuidEntry->SrcCollName)
          .CollectionUUID(srcUUID)
          .IndexName(entry.Key.IndexName)
          .HandledError(cerr)
          .Msgf("{} failed to check index. Checking will be retried in the next cycle.", String());
      continue;
    }
    LabeledError herr = handleIndexCheckDecision(ctx, checked, entry, *uuidEntry, withCreationLimit);
    if (!herr) continue;
    // Retrying cannot help once the creation limit is reached, so this error alone is passed up.
    // The lookup has to find it beneath the text that handleIndexCheckDecision wraps around it; if
    // that wrapping lost the type, the error would only be logged and the commit's loop would go
    // on.
    if (base::As<MaxIndexCreationAttemptsExceededError>(herr) != nullptr) {
      return labelederror::NewFromError(herr)
          .WithSourceAndDestinationDatabase(uuidEntry->SrcDBName, uuidEntry->DstDBName)
          .WithCollection(uuidEntry->DstCollName)
          .WithCollectionUUID(uuidEntry->DstUUID)
          .WithIndexName(entry.Key.IndexName)
          .WithLabels({labelederror::NonTransientError});
    }
    ctx.Logger()
        .Debug()
        .Database(uuidEntry->SrcDBName)
        .Collection(uuidEntry->SrcCollName)
        .CollectionUUID(srcUUID)
        .IndexName(entry.Key.IndexName)
        .HandledError(herr)
        .Str("decision", checked.decision.String())
        .Msgf("{} failed to apply index checker decision. Will retry check and decision in the next cycle.",
              String());
  }
  ctx.Logger()
      .Debug()
      .Database(uuidEntry->DstDBName)
      .Collection(uuidEntry->DstCollName)
      .CollectionUUID(srcUUID)
      .Msgf("{} checked all indexes for collection.", String());
  return nullptr;
}

// Both sides must be read successfully before a decision is made: a failed read is returned as an
// error and never taken for a missing index, which could otherwise lead to a wrong drop or create.
std::pair<IndexCheckerService::checkedIndex, LabeledError> IndexCheckerService::checkIndex(
    const opcontext::C& ctx, const IndexCorrectionEntry& entry, IndexReader& srcReader, IndexReader& dstReader) {
  checkedIndex out;
  auto [src, serr] = getIndexInfo(ctx, srcReader, entry);
  if (serr) return {out, serr};
  auto [dst, derr] = getIndexInfo(ctx, dstReader, entry);
  if (derr) return {out, derr};
  auto [decision, err] = GetIndexDecision(ctx, dstClient_, src, dst, retryer_);
  if (err) {
    return {out, labelederror::Wrapf(err, "{} failed to determine how to proceed with index", String())
                     .WithSourceAndDestinationDatabase(entry.Key.DbName, dstReader.DatabaseName())
                     .WithCollectionUUID(entry.Key.CollUUID)
                     .WithIndexName(entry.Key.IndexName)};
  }
  ctx.Logger()
      .Debug()
      .Database(entry.Key.DbName)
      .CollectionUUID(entry.Key.CollUUID)
      .IndexName(entry.Key.IndexName)
      .Str("decision", decision.String())
      .Msgf("{} has reached a decision for the index.", String());
  // The index infos travel with the decision because the handler takes the specification and the
  // collMod options from the source's info. They are moved only now, after the decision and its
  // log line have been made.
  out.decision = decision;
  out.src = std::move(src);
  out.dst = std::move(dst);
  return {std::move(out), nullptr};
}

std::pair<std::optional<IndexInfo>, LabeledError> IndexCheckerService::getIndexInfo(const opcontext::C& ctx,
                                                                                    IndexReader& reader,
                                                                                    const IndexCorrectionEntry& entry) {
  // Compared by address, so a reader counts as the source only if it was built with the
  // SourceClientType object itself; an equal copy would be treated as the destination. The entry's
  // cluster time applies to the source alone, so that its listing is not older than that time.
  const bool source = &reader.ClientType() == &access::handles::SourceClientType;
  std::optional<primitive::Timestamp> at = source ? entry.LastEventClusterTime : std::nullopt;
  auto [info, err] = reader.ListIndex(ctx, at, entry.Key.IndexName);
  if (err) {
    return {std::nullopt,
            labelederror::Wrapf(err, "{} failed to list index from the {} cluster", String(),
                                               reader.ClientType().String())
                .WithIndexName(entry.Key.IndexName)
                .WithClientType(reader.ClientType())};
  }
  if (info) {
    ctx.Logger().Debug().ClientType(reader.ClientType()).EmbedObject(IndexInfoObject(*info)).Msgf(
        "{} retrieved index info", String());
  } else {
    ctx.Logger().Debug().ClientType(reader.ClientType()).IndexName(entry.Key.IndexName).Msgf(
        "{} could not find index info", String());
  }
  // An index that was not found is returned as an empty optional without an error, and its absence
  // is input to the decision.
  return {std::move(info), nullptr};
}

// Only the two done cases take the entry out of the map. Create and Drop return success with the
// entry still open, and RetryLater does nothing, so all three lead to another look in a later
// cycle.
LabeledError IndexCheckerService::handleIndexCheckDecision(const opcontext::C& ctx, const checkedIndex& checked,
                                                           const IndexCorrectionEntry& entry,
                                                           const state::globalstate::UUIDEntry& uuidEntry,
                                                           bool withCreationLimit) {
  switch (checked.decision.Category) {
    case Category::Create: {
      invariant::Assert(&ctx, checked.src.has_value(), "source index should exist since decision is {}",
                        prep::indexes::String(checked.decision.Category));
      // The index is built without its collMod options; these are handed over for storage when a
      // later cycle reaches DoneCreate.
      LabeledError err = createIndex(ctx, entry, uuidEntry, checked.src->SpecsWithoutCollModOptions(), withCreationLimit);
      if (err) {
        return labelederror::Wrapf(err, "failed to create index ({})", entry.Key.String());
      }
      return nullptr;
    }
    case Category::Drop:
      return dropIndex(ctx, entry, uuidEntry);
    case Category::DoneCreate:
      // Without a source index there are no options to record, so none are passed.
      return doneIndex(ctx, entry, checked.src ? checked.src->GetCollModSpec(ctx) : std::nullopt);
    case Category::DoneDrop:
      return doneIndex(ctx, entry, std::nullopt);
    case Category::RetryLater:
      return nullptr;
  }
  // Reached only with a value outside the cases above, as each of them returns.
  invariant::Assert(&ctx, false, "Undefined checker decision ({}) for (srcIndexInfo: {}, dstIndexInfo: {})",
                    static_cast<uint32_t>(checked.decision.Category),
                    checked.src ? checked.src->String() : std::string("<nil>"),
                    checked.dst ? checked.dst->String() : std::string("<nil>"));
  return nullptr;
}

// Both destination commands run through this retryer, which hands them the collection's current
// name. They send that name together with the destination UUID, so the server rejects a name that
// now belongs to another collection.
retry::Retryer IndexCheckerService::destinationRetryer(const IndexCorrectionEntry& entry,
                                                       const state::globalstate::UUIDEntry& uuidEntry) const {
  return access::collections::FollowingCollectionUUID(retryer_, dstClient_, uuidEntry.DstDBName, uuidEntry.DstUUID)
      .WithClientTypeLogField(access::handles::DestinationClientType)
      .WithSourceAndDestinationDatabase(entry.Key.DbName, uuidEntry.DstDBName)
      .WithCollectionUUIDLogField(uuidEntry.DstUUID)
      .WithIndexNameLogField(entry.Key.IndexName);
}

LabeledError IndexCheckerService::createIndex(const opcontext::C& ctx, const IndexCorrectionEntry& entry,
                                              const state::globalstate::UUIDEntry& uuidEntry, const D& spec,
                                              bool withCreationLimit) {
  if (withCreationLimit) {
    // Keyed by destination UUID and index name, so the count carries over between cycles and
    // survives a rename. A new key starts at 0: calls one to ten find 0 to 9 and go ahead, and the
    // eleventh finds 10 and fails without sending a command.
    int& attempts = indexCreationAttempts_[uuidEntry.DstUUID.String() + "/" + entry.Key.IndexName];
    if (attempts >= kMaxIndexCreationAttempts) {
      return labelederror::NewFromError(base::Error(std::make_shared<MaxIndexCreationAttemptsExceededError>(
                                            uuidEntry.DstDBName, uuidEntry.DstCollName, uuidEntry.DstUUID,
                                            entry.Key.IndexName)))
          .WithClientType(access::handles::DestinationClientType)
          .WithSourceAndDestinationDatabase(entry.Key.DbName, uuidEntry.DstDBName)
          .WithCollection(uuidEntry.DstCollName)
          .WithCollectionUUID(uuidEntry.DstUUID)
          .WithIndexName(entry.Key.IndexName)
          .WithLabels({labelederror::NonTransientError});
    }
    // Counted before the command runs, so a failed creation uses up an attempt too. Retries inside
    // the retryer belong to the same attempt.
    ++attempts;
  }
  // The command does not answer until the build meets its commit quorum, which can take very long
  // on a large collection, hence the far deadline. The child context is cancelled on every return
  // path.
  auto [yctx, cancel] = ctx.CreateChildContextWithYearlongDeadline();
  const base::ScopeExit cancelOnReturn([&fn = cancel] { fn(); });
  access::handles::DestinationDatabase db = dstClient_.Database(uuidEntry.DstDBName);
  auto [name, err] = destinationRetryer(entry, uuidEntry)
                         .RunForUUIDAndTransientErrors(
                             yctx, fmt::format("Creating index {}.", entry.Key.IndexName), uuidEntry.DstCollName,
                             [&](const opcontext::C& actx, retry::State&, const std::string& currentName) {
                               // With a majority commit quorum, success means more than the
                               // primary having the index. Index options the server does not know
                               // are dropped instead of failing the command. If the index already
                               // exists with the same specification, the server reports success
                               // without building it again, so a retry after a lost reply works.
                               return db
                                   .RunCommand(actx, D{{"createIndexes", currentName},
                                                       {"collectionUUID", uuidEntry.DstUUID},
                                                       {"indexes", A{spec}},
                                                       {"commitQuorum", "majority"},
                                                       {"ignoreUnknownIndexOptions", true}})
                                   .Err();
                             });
  if (err) return err;
  ctx.Logger()
      .Debug()
      .ClientType(access::handles::DestinationClientType)
      .Database(uuidEntry.DstDBName)
      .Collection(name)
      .CollectionUUID(entry.Key.CollUUID)
      .IndexName(entry.Key.IndexName)
      .Msgf("{} finished building index on a majority of data bearing members.", String());
  return nullptr;
}

LabeledError IndexCheckerService::dropIndex(const opcontext::C& ctx, const IndexCorrectionEntry& entry,
                                            const state::globalstate::UUIDEntry& uuidEntry) {
  access::handles::DestinationDatabase db = dstClient_.Database(uuidEntry.DstDBName);
  auto [name, err] = destinationRetryer(entry, uuidEntry)
                         .RunForUUIDAndTransientErrors(
                             ctx, fmt::format("Dropping index {}.", entry.Key.IndexName), uuidEntry.DstCollName,
                             [&](const opcontext::C& actx, retry::State&, const std::string& currentName) {
                               return db
                                   .RunCommand(actx, D{{"dropIndexes", currentName},
                                                       {"collectionUUID", uuidEntry.DstUUID},
                                                       {"index", entry.Key.IndexName}})
                                   .Err();
                             });
  // The index being gone is the state wanted here, for example when an earlier drop took effect
  // but its reply was lost and the retry found nothing. The entry remains open until a later read
  // confirms the drop.
  if (err && errors::GetErrorCode(err) == errors::ErrorCode(kIndexNotFound)) {
    ctx.Logger()
        .Info()
        .ClientType(access::handles::DestinationClientType)
        .Database(uuidEntry.DstDBName)
        .Collection(name.empty() ? uuidEntry.DstCollName : name)
        .CollectionUUID(uuidEntry.DstUUID)
        .IndexName(entry.Key.IndexName)
        .HandledError(err)
        .Msgf("{} is ignoring the IndexNotFound server response when dropping the index on the destination.",
              String());
    return nullptr;
  }
  return err;
}

LabeledError IndexCheckerService::doneIndex(const opcontext::C& ctx, const IndexCorrectionEntry& entry,
                                            const std::optional<IndexCollModOptions>& opts) {
  // Out of this call's count first: a record that fails to persist is found again by the next call, whose
  // counters still differ.
  auto coll = indexMap_.find(entry.Key.CollUUID);
  // A collection is removed along with its last index, because an empty inner map left behind
  // would keep indexMap_.empty() from ever becoming true.
  if (coll != indexMap_.end()) {
    coll->second.erase(entry.Key.IndexName);
    if (coll->second.empty()) indexMap_.erase(coll);
  }
  // Passes the counter as it was read at the start of the cycle, not a fresh one. If it was 3 then
  // and a change event has since made it 4, recording 3 leaves the two different and the index is
  // checked again.
  return indexCorrection_.FinishCheckingIndex(ctx, entry.Key, entry.ShouldCorrectCounter, opts);
}

}  // namespace kelvane::prep::indexes
