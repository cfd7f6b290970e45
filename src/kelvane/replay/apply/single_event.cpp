// One event applied alone, in destination transactions of its own: the transaction is retried for transient
// errors and renamed collections, and a write the destination refuses (a duplicate key, a document constraint)
// is tried again from the document's current state, refetched from the source. A capped collection's event is
// written outside any transaction.
#include <fmt/format.h>

#include "base/format.h"
#include "base/scope_exit.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/logger/user_data.h"
#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/replay/apply/txn_sizes.h"
#include "quarn-driver/bsoncore/errors.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::Timestamp;
}  // namespace

// What the attempts at one event share: the event (which a refetch revises), where it goes, and what the
// attempts so far learned.
class CRUDEventApplier::singleEvent {
 public:
  singleEvent(CRUDEventApplier& applier, const access::handles::DestinationDatabase& dstDB, event::ParsedEvent& event,
              const state::globalstate::UUIDEntry& entry, const access::handles::DestinationSession& session,
              bool idPerShard)
      : a_(applier),
        dstDB_(dstDB),
        event_(event),
        entry_(entry),
        session_(session),
        opType_(event.OpType),
        srcDB_(event.Ns->DB),
        srcCollName_(entry.SrcCollName),
        dstCollName_(entry.DstCollName),
        idPerShard_(idPerShard) {}

  // Applies the event; on success the names it found the collection under are the cached ones.
  LabeledError Run(const opcontext::C& ctx) {
    LabeledError err = applyInTransactions(ctx);
    if (err && lastResult_.value_or(false) && !didRefetch_) {
      err = retryByRefetching(ctx);
    } else if (err && !didRefetch_) {
      ctx.Logger()
          .Debug()
          .Str("result", lastResult_ ? (*lastResult_ ? "true" : "false") : "<nil>")
          .Msg(lastResult_ ? "Did not get a failure from the CRUD command." : "Failed to cast result as a bool.");
    }
    if (err) {
      if (auto* ib = base::As<quarn::bsoncore::InsufficientBytesError>(err); ib != nullptr && logger::CanLogUserData()) {
        ctx.Logger().Debug().Stack().Err(err).Msg("Got InsufficientBytesError.");
      }
      return labelederror::Wrapf(err, "{} failed to apply event, exiting, event: {}", a_.String(), event_.String());
    }
    if (srcCollName_ != entry_.SrcCollName) a_.uuidMap_->UpdateCachedSrcCollName(ctx, entry_.SrcUUID, srcCollName_);
    if (dstCollName_ != entry_.DstCollName) a_.uuidMap_->UpdateCachedDstCollName(ctx, entry_.SrcUUID, dstCollName_);
    return nullptr;
  }

 private:
  // The transaction retried for transient errors and renamed collections, refetching after a duplicate key or
  // a document constraint.
  LabeledError applyInTransactions(const opcontext::C& ctx) {
    const retry::Retryer applyRetryer = following(a_.retryer_.WithoutOperationLogging()
                                                      .WithClientTypeLogField(access::handles::DestinationClientType)
                                                      .WithSourceAndDestinationDatabase(srcDB_, dstDB_.Name())
                                                      .WithErrorCodes({errors::ErrorCode(166), errors::ErrorCode(16746),
                                                                       errors::ErrorCode(16804), errors::ErrorCode(16766),
                                                                       errors::ErrorCode(16755)}));
    auto [finalName, err] = applyRetryer.RunForUUIDAndTransientErrors(
        ctx, fmt::format("Applying {} event to collection.", opType_), dstCollName_,
        [&](const opcontext::C&, retry::State&, const std::string& collName) -> LabeledError {
          LabeledError terr = runTransaction(ctx, collName);
          if (terr && quarn::IsDuplicateKeyError(terr)) {
            refetchBecausePrevTxnFailed_ = true;
            terr = runTransaction(ctx, collName);
          }
          if (terr && isDocumentConstraintError(terr)) {
            ctx.Logger()
                .Info()
                .HandledError(terr)
                .Str("database", dstDB_.Name())
                .Str("collection", dstCollName_)
                .Str("collectionUUID", entry_.DstUUID.String())
                .Msgf("Received a document constraint response from the server while applying a {} event. Will "
                      "retry event application by refetching the document from the source.",
                      base::QuoteBackquote(event_.OpType));
            refetchBecausePrevTxnFailed_ = true;
          }
          return terr;
        });
    dstCollName_ = finalName;
    return err;
  }

  LabeledError retryByRefetching(const opcontext::C& ctx) {
    // The server refused the write and nothing was refetched: the document's current state is read from the
    // source.
    refetchBecausePrevTxnFailed_ = true;
    auto [name, err] = following(a_.retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
                                     .WithSourceAndDestinationDatabase(srcDB_, dstDB_.Name())
                                     .WithCollectionUUIDLogField(entry_.DstUUID)
                                     .WithErrorCodes({errors::ErrorCode(11000), errors::ErrorCode(166)}))
                           .RunForUUIDAndTransientErrors(
                               ctx,
                               fmt::format("Retrying {} event by refetching document from the source.",
                                           base::QuoteBackquote(opType_)),
                               dstCollName_,
                               [&](const opcontext::C&, retry::State&, const std::string& collName) -> LabeledError {
                                 return runTransaction(ctx, collName);
                               });
    dstCollName_ = name;
    return err;
  }

  // A write under a name that another collection holds on some shard is answered without the collection's
  // name: the destination as a whole is asked before the collection counts as dropped.
  retry::Retryer following(const retry::Retryer& r) const {
    return access::collections::FollowingCollectionUUID(r, a_.dstClient_, dstDB_.Name(), entry_.DstUUID);
  }

  LabeledError runTransaction(const opcontext::C& ctx, const std::string& collName) {
    auto [value, err] = session_.WithTransaction(ctx, [&](const opcontext::C& sctx) -> quarn::TransactionOutcome {
      auto [res, cerr] = transactionBody(ctx, sctx, collName);
      lastResult_ = res;
      return {res, cerr};
    });
    (void)value;
    if (!err) TxnSizes::Record(1);
    return err;
  }

  // Reads the document's last-write entry, maybe refetches, writes, records the entry. Returns whether the
  // write command itself was refused by the server.
  std::pair<bool, LabeledError> transactionBody(const opcontext::C& ctx, const opcontext::C& sctx,
                                                const std::string& collName) {
    auto [lwe, lerr] = a_.lws_.GetLastWriteEntry(sctx, srcDB_, *event_.CollUUID, event_.GetCollatedDocumentID());
    if (lerr) return {false, lerr};
    if (a_.coveredByRefetch(sctx, event_, lwe)) return {false, nullptr};
    auto [refetched, rerr] =
        a_.MaybeRefetchAndUpdateEvent(ctx, event_, *lwe.TsOfLastApply, refetchBecausePrevTxnFailed_);
    if (rerr) return {false, rerr};
    didRefetch_ = refetched.has_value();
    if (refetched) srcCollName_ = refetched->refetchedSrcCollName;
    const WriteTarget target{dstDB_, collName, entry_.DstUUID, idPerShard_, false};
    if (LabeledError werr = a_.sendEventWrites(sctx, target, event_, didRefetch_,
                                               EventWrites::Of(sctx, a_, event_, target, didRefetch_, a_.docFilter_))) {
      return {errors::IsServerError(werr), werr};
    }
    std::optional<Timestamp> refetchTs;
    if (refetched) refetchTs = refetched->RefetchTs();
    if (LabeledError uerr = a_.advanceLastWriteEntry(lwe, *event_.ClusterTime, refetchTs)) return {false, uerr};
    if (LabeledError serr = a_.lws_.SetLastWriteEntry(sctx, srcDB_, lwe)) return {false, serr};
    return {false, nullptr};
  }

  CRUDEventApplier& a_;
  const access::handles::DestinationDatabase& dstDB_;
  event::ParsedEvent& event_;
  const state::globalstate::UUIDEntry& entry_;
  const access::handles::DestinationSession& session_;
  const std::string opType_;  // as delivered: a refetch may turn the event into another
  const std::string srcDB_;
  std::string srcCollName_;  // the names the collection was last found under
  std::string dstCollName_;
  const bool idPerShard_;
  bool refetchBecausePrevTxnFailed_ = false;
  bool didRefetch_ = false;
  std::optional<bool> lastResult_;  // whether the last transaction's write was refused by the server
};

LabeledError CRUDEventApplier::ApplyEvent(const opcontext::C& ctx, const pipeline::ApplyEvent& msg) {
  auto parsed = event::ParsedEventFromApplyEvent(msg, event::CRUDApplierEvents());
  if (!parsed.ok()) {
    return labelederror::NewFromErrorWithMsgf(parsed.error(), "{} failed to create parsed event from apply event",
                                              String());
  }
  event::ParsedEvent& event = *parsed;
  access::handles::DestinationDatabase dstDB = destinationDatabase(event);
  if (event.OpType == "create") return onCreateEvent(ctx, dstDB, event);
  std::shared_ptr<const state::globalstate::UUIDEntry> cached = cachedEntry(ctx, event);
  if (!cached && event.CollUUID) {
    auto [resolved, rerr] = resolveMissingEntry(ctx, event);
    if (rerr) return rerr;
    cached = std::move(resolved);
  }
  auto entry = getUUIDEntryForEvent(ctx, event, std::move(cached));
  if (!entry) return nullptr;
  if (LabeledError err = checkDocumentEventFields(event)) return err;
  if (LabeledError err = maybeSetCollatedIDInEvent(ctx, *entry, event)) return err;
  if (entry->CappedSpec) return applyEventForCappedCollection(ctx, dstDB, event, *entry);
  auto [idPerShard, perr] = perShard_.ForEvent(ctx, entry->DstUUID, event);
  if (perr) return perr;
  auto [session, serr] = startPrimarySession("ApplyEvent");
  if (serr) return serr;
  const base::ScopeExit endSession([&s = session, &ctx] { s.EndSession(ctx); });
  return singleEvent(*this, dstDB, event, *entry, session, idPerShard).Run(ctx);
}

LabeledError CRUDEventApplier::applyEventForCappedCollection(const opcontext::C& ctx,
                                                             const access::handles::DestinationDatabase& dstDB,
                                                             event::ParsedEvent& event,
                                                             const state::globalstate::UUIDEntry& entry) {
  // A capped collection keeps no last-write state and is never refetched, so an event whose document fields
  // were left out of the stream cannot be written from its own content: read the document's current state
  // from the source instead of writing an empty one.
  std::optional<refetchTsAndSrcCollName> refetched;
  if (event.HasCriticalDocFieldMissing()) {
    const bool wasInsert = event.OpType == "insert";
    auto [r, rerr] = MaybeRefetchAndUpdateEvent(ctx, event, state::replay_stores::UninitializedLastWriteTs, true);
    if (rerr) return rerr;
    refetched = std::move(r);
    // A capped replace only updates a document that is there: an insert stays an insert of the source's
    // document (whose duplicate key the capped insert resolves).
    if (wasInsert && event.OpType == "replace") event.OpType = "insert";
  }
  const retry::Retryer r = access::collections::FollowingCollectionUUID(
      retryer_.WithoutOperationLogging()
          .WithClientTypeLogField(access::handles::DestinationClientType)
          .WithSourceAndDestinationDatabase(event.Ns->DB, dstDB.Name())
          .WithMoreErrorCodes({errors::ErrorCode(166)}),
      dstClient_, dstDB.Name(), entry.DstUUID);
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      ctx, fmt::format("Applying {} event to capped collection.", event.OpType), event.Ns->Coll,
      [&](const opcontext::C& actx, retry::State&, const std::string& collName) -> LabeledError {
        // A capped collection cannot be sharded.
        const WriteTarget target{dstDB, collName, entry.DstUUID, false, true};
        return sendEventWrites(actx, target, event, refetched.has_value(),
                               EventWrites::Of(actx, *this, event, target, refetched.has_value(), docFilter_));
      });
  (void)name;
  return err;
}

}  // namespace kelvane::replay::apply
