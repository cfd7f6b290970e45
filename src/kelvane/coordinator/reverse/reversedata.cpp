// The data operations of a reversal that touch the clusters' metadata: the index-correction entries carried to
// the new destination under the new source's collection UUIDs, the old destination's metadata database dropped,
// and the metadata records' updates made under the synced-metadata guard.
#include "kelvane/coordinator/reverse/reverse.h"

#include <fmt/format.h>

#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::coordinator::reverse {

using labelederror::LabeledError;

LabeledError updateMetadataForReverse(const opcontext::C& ctx, state::resumedata::ResumeData* rd,
                                      testtracker::TestTracker* tracker) {
  rd->TransitionState(ctx, state::resumedata::Reversing, tracker);
  rd->UpdatePhase(ctx, phase::Reversing, tracker);
  rd->BootstrapData.ResumeDataReversalCount++;
  return nullptr;
}

LabeledError Reversal::updateCoordinatorForReverse(const opcontext::C& ctx, state::resumedata::ResumeData* rd,
                                                  state::globalstate::GlobalState* gs, testtracker::TestTracker* tracker) {
  if (LabeledError err = updateMetadataForReverse(ctx, rd, tracker)) return err;
  // The coordinator holds the reversed map from here on; it is what the transaction stores beside the records.
  // Nothing else holds the old one: the replication task has ended.
  record_.ReverseUUIDMap(ctx);
  std::swap(gs->SourceClusterID, gs->DestinationClusterID);
  return nullptr;
}

LabeledError performReverseActionsUnderLockUpdateFunc(const opcontext::C& ctx, state::resumedata::ResumeData* rd,
                                                      state::globalstate::GlobalState* gs, testtracker::TestTracker* tracker) {
  gs->ChangeStreamStartAtTs = gs->DestinationLastOpTs;
  gs->ChangeStreamCommitTs.reset();
  gs->DestinationLastOpTs.reset();
  rd->UpdatePhase(ctx, phase::WaitingForReverseComplete, tracker);
  return nullptr;
}

LabeledError Reversal::CopyIndexCorrectionCollection(const opcontext::C& ctx) {
  // After the swap the source client reaches the old destination, where the entries are stored.
  const prep::indexes::IndexCorrection oldSide(record_.SrcClient(), record_.Retryer());
  auto [stored, err] = oldSide.GetMatchedIndexes(ctx, quarn::bson::primitive::D{}, "Get all indexes");
  if (err) return labelederror::Wrap(err, "Error getting indexes");
  std::string listed;
  for (const auto& e : stored) listed += (listed.empty() ? "" : " ") + e.Key.String();
  ctx.Logger().Debug().Msgf("CopyIndexCorrectionCollection: storedIndexes='[{}]'", listed);

  const prep::indexes::IndexCorrection newSide(record_.DstClient(), record_.Retryer());
  if (LabeledError cerr = newSide.CreateIndexCorrectionCollection(ctx, record_.DstClient())) {
    return labelederror::Wrap(cerr, "Error creating IndexCorrectionCollection");
  }
  // The coordinator's map is already reversed; its reverse is keyed by the UUIDs the stored keys hold (the old
  // source's), and each entry's destination UUID is the collection's UUID on the new source.
  std::shared_ptr<state::globalstate::GlobalUUIDMap> byOldSource =
      record_.GetUUIDMap() ? record_.GetUUIDMap()->GetReverseUUIDMap(ctx)
                           : std::make_shared<state::globalstate::GlobalUUIDMap>(record_.Retryer());
  for (prep::indexes::IndexCorrectionEntry entry : stored) {
    std::shared_ptr<const state::globalstate::UUIDEntry> found = byOldSource->GetCachedEntry(ctx, entry.Key.CollUUID);
    ctx.Logger().Debug().Msgf("CopyIndexCorrectionCollection: GetCachedEntry: index:{} '{}'", entry.Key.IndexName,
                              found ? found->String() : std::string("<nil>"));
    if (!found) {
      return labelederror::Newf("failed to find entry in uuid map for coll uuid {}", entry.Key.CollUUID.String());
    }
    entry.Key.CollUUID = found->DstUUID;
    if (LabeledError serr = newSide.SetIndexCorrectionEntry(ctx, entry)) {
      return labelederror::Wrap(serr, "Error saving index entry in destination IndexCorrectionCollection");
    }
  }
  return nullptr;
}

LabeledError Reversal::DropKelvaneMetadataOnOldDestination(const opcontext::C& ctx, const access::handles::SourceClient& client,
                                                          std::string_view) {
  const std::string db = ctx.GetMetadataDBName();
  LabeledError err =
      record_.Retryer()
          .WithClientTypeLogField(access::handles::SourceClientType)
          .WithDatabaseLogField(db)
          .RunForTransientErrorsOnly(ctx, "Dropping kelvane metadata database.",
                                     [&](const opcontext::C& c, retry::State&) { return client.Database(db).Drop(c); });
  if (err) return labelederror::Wrapf(err, "error dropping database {}", db);
  return nullptr;
}

}  // namespace kelvane::coordinator::reverse
