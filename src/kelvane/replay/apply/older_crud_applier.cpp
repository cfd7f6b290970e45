/*
 * Applies CRUD events to the destination one at a time, each with its own command. ApplyEvent
 * parses the event, finds its collection's entry and gathers the destination's traits into a
 * target; doApplyEvent picks the handler by operation type, and the handlers send their writes
 * through the shared retry wrapper runWrite. A failure that concerns the document itself is
 * recorded in the conflict collection and counts as success, so the stream moves on; other
 * failures go back to the caller. The collection's entry must already be in the UUID map's cache
 * when its event arrives.
 */
#include "kelvane/replay/apply/older_crud_applier.h"

#include <fmt/format.h>

#include "kelvane/access/sharding/sharding.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/replay/apply/errors.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

// The simple collation compares strings exactly. The document key has to be matched this way
// because a collection's own default may be looser: under a case-insensitive one, a delete of _id
// "a" could remove "A". This form goes into raw commands.
D simpleCollation() { return D{{"locale", "simple"}}; }

// The same collation in the form the driver's update and replace options take.
std::shared_ptr<const quarn::options::Collation> simpleCollationOption() {
  auto c = std::make_shared<quarn::options::Collation>();
  c->Locale = "simple";
  return c;
}

// Typed, so that doApplyEvent can tell a write that matched nothing from other failures and turn
// it into a conflict.
LabeledError noDocMatched(std::string_view command) {
  return labelederror::NewFromError(base::MakeError<errors::NoDocMatchedError>(std::string(command)));
}
}  // namespace

// perShard_ is built from the members retryer_ and dstClient_, since the parameters have been
// moved from by then; both must stay declared before it in the class.
OlderVersionsEventApplier::OlderVersionsEventApplier(int threadNum, access::handles::SourceClient srcClient,
                                                     access::handles::DestinationClient dstClient,
                                                     std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap,
                                                     state::replay_stores::DocConflict docConflict, retry::Retryer retryer,
                                                     state::namespaces::Remap nsr)
    : threadNum_(threadNum),
      srcClient_(std::move(srcClient)),
      dstClient_(std::move(dstClient)),
      uuidMap_(std::move(uuidMap)),
      docConflict_(std::move(docConflict)),
      retryer_(std::move(retryer)),
      nsr_(std::move(nsr)),
      perShard_(retryer_, dstClient_) {}

std::string OlderVersionsEventApplier::String() const {
  return fmt::format("Change Event Applier {} (CRUD Older Versions)", threadNum_);
}

// Applies the events strictly in order and stops at the first error, undoing nothing it has
// already applied. A document sent to the conflict collection is no error here.
LabeledError OlderVersionsEventApplier::ApplyEventsBatch(const opcontext::C& ctx,
                                                         const std::vector<pipeline::ApplyEvent>& events) {
  for (const auto& e : events) {
    if (LabeledError err = ApplyEvent(ctx, e)) return err;
  }
  return nullptr;
}

LabeledError OlderVersionsEventApplier::ApplyEvent(const opcontext::C& ctx, const pipeline::ApplyEvent& msg) {
  auto parsed = event::ParsedEventFromApplyEvent(msg, event::OlderVersionCRUDApplierEvents());
  if (!parsed.ok()) {
    return labelederror::NewFromErrorWithMsgf(parsed.error(), "{} failed to create parsed event from apply event",
                                              String());
  }
  const event::ParsedEvent& event = *parsed;
  // The reader maps every event of such a source to a collection of the UUID map before queuing it.
  std::shared_ptr<const state::globalstate::UUIDEntry> entry;
  // An event without a collection UUID leaves the entry null and fails the assertion below just as
  // a cache miss does.
  if (event.CollUUID) entry = uuidMap_->GetCachedEntry(ctx, *event.CollUUID);
  invariant::Assert(&ctx, entry != nullptr,
                    "failed to find uuidEntry for collUUID: {}; the change stream reader should have already checked "
                    "for DDL events / implicit creates",
                    base::QuoteBackquote(event.CollUUID ? event.CollUUID->String() : std::string()));
  const std::string srcDB = event.Ns ? std::string(event.Ns->DB) : std::string();
  // Asked by the destination's UUID, not the source's. The answer decides whether an insert is
  // followed by a count of copies.
  auto [perShard, serr] = perShard_.ForEvent(ctx, entry->DstUUID, event);
  if (serr) {
    return labelederror::Wrapf(serr, "{} failed to learn the destination collection's shard key, event: {}", String(),
                               event.String());
  }
  // Only the database name is remapped; the collection keeps the name the event gives. srcDB stays
  // beside the mapped database for error and log fields.
  const target t{srcDB, dstClient_.Database(nsr_.GetDstDB(srcDB)),
                 event.Ns ? std::string(event.Ns->Coll) : std::string(), entry->CappedSpec != nullptr,
                 perShard};
  // Conflicts come back as null, so an error here means the event was neither applied nor
  // recorded.
  if (LabeledError err = doApplyEvent(ctx, event, t)) {
    return labelederror::Wrapf(err, "{} failed to apply event, exiting, event: {}", String(), event.String());
  }
  return nullptr;
}

LabeledError OlderVersionsEventApplier::doApplyEvent(const opcontext::C& ctx, const event::ParsedEvent& event,
                                                     const target& t) const {
  ctx.Logger().Trace().Str("applier", String()).Str("event", event.String()).Msg("Applying CRUD event.");

  // Without its critical fields the event cannot be written, so no write is tried and there is no
  // cause to pass on.
  if (event.HasCriticalDocFieldMissing()) return addDocumentConflict(ctx, event, nullptr, true);

  LabeledError err;
  if (event.OpType == "delete") {
    err = onDeleteEvent(ctx, event, t);
  } else if (event.OpType == "insert") {
    err = onInsertEvent(ctx, event, t);
    if (!err && t.idPerShard) {
      // A copy on another shard meets no duplicate key: it is found by counting.
      auto [copies, cerr] = countIDCopies(ctx, event, t);
      // Returns before the classification below, so a failed count is never taken for a document
      // conflict, although the insert has already succeeded.
      if (cerr) return wrapEventApplicationError(*this, cerr, event).WithSourceAndDestinationDatabase(t.srcDB, t.dstDB.Name());
      // The count includes the document just inserted: 1 is the normal case, 2 means another copy
      // exists.
      if (copies > 1) {
        return addDocumentConflict(
            ctx, event, labelederror::New("the inserted document's _id is on more than one document of the collection"),
            false);
      }
    }
  } else if (event.OpType == "update") {
    err = onUpdateEvent(ctx, event, t);
  } else if (event.OpType == "replace") {
    err = onReplaceEvent(ctx, event, t);
  } else {
    err = createUnexpectedEventTypeError(*this, event);
  }
  if (!err) return nullptr;

  // The document cannot be applied as the event stands: the resolver will copy it from the source. A transient
  // error that outlived the retries, a cancellation or a failure of our own says nothing about the document.
  const bool documentConflict =
      errors::IsNoDocMatchedError(err) || errors::IsDriverDocumentTooLargeError(err) ||
      (errors::IsServerError(err) && !errors::IsTransientError(ctx.Context(), err).transient);
  // For example, an insert into an uncapped collection that meets a duplicate key is a lasting
  // server error, and an update that matched 0 documents is a no-match error: both are recorded
  // here, and the event then counts as handled.
  if (documentConflict) return addDocumentConflict(ctx, event, err, false);
  return wrapEventApplicationError(*this, err, event).WithSourceAndDestinationDatabase(t.srcDB, t.dstDB.Name());
}

// Records the document under its source namespace and _id, not the remapped database name.
// Returning null on success is what lets the caller go on to the next event.
LabeledError OlderVersionsEventApplier::addDocumentConflict(const opcontext::C& ctx,
                                                            const event::ParsedEvent& event,
                                                            const base::Error& err,
                                                            bool eventHasCriticalFieldMissing) const {
  const state::replay_stores::DocConflictKey key = state::replay_stores::NewDocConflictKey(
      event.Ns ? std::string(event.Ns->DB) : std::string(), event.Ns ? std::string(event.Ns->Coll) : std::string(),
      event.GetDocumentID());
  auto line = ctx.Logger().Debug();
  // Null when the event lacked critical fields, as no write was attempted.
  if (err) line.HandledError(err);
  line.Bool("eventHasCriticalFieldMissing", eventHasCriticalFieldMissing)
      .Str("applier", String())
      .Msgf("Adding doc {} to conflict collection", key.String());
  // This failure has to reach the caller: the document would otherwise be neither written nor
  // marked for the resolver.
  if (LabeledError ierr = docConflict_.IncrementConflictCounter(ctx, key, event.DocKey)) {
    return labelederror::Wrapf(ierr, "failed to add doc {} with docKey {} to conflict collection", key.String(),
                               event.DocKey.String());
  }
  return nullptr;
}

// Runs write again after each transient error, so a callback may run several times and must assign
// its results, not add to them. An attempt may also have taken effect before its reply was lost: a
// repeated delete can then find 0 documents and end as a conflict.
LabeledError OlderVersionsEventApplier::runWrite(const opcontext::C& ctx, const event::ParsedEvent& event,
                                                 const target& t,
                                                 const std::function<LabeledError(const opcontext::C&)>& write) const {
  return getEventApplicationRetryer()
      .WithClientTypeLogField(access::handles::DestinationClientType)
      .WithSourceAndDestinationDatabase(t.srcDB, t.dstDB.Name())
      .WithCollectionLogField(t.collName)
      .RunForTransientErrorsOnly(ctx, fmt::format("Applying {} event", event.OpType),
                                 [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                   // The timed context is derived anew for each attempt.
                                   return write(actx.WithTimedOp(opcontext::CEADestinationWriteOperation));
                                 });
}

LabeledError OlderVersionsEventApplier::onInsertEvent(const opcontext::C& ctx, const event::ParsedEvent& event,
                                                      const target& t) const {
  // The command name must be the first key. Validation is bypassed because the source may hold
  // documents that its collection's current rules would reject.
  const D cmd{{"insert", t.collName}, {"documents", A{event.FullDoc}}, {"bypassDocumentValidation", true}};
  LabeledError err = runWrite(ctx, event, t, [&](const opcontext::C& wctx) -> LabeledError {
    LabeledError ierr = t.dstDB.RunCommand(wctx, cmd).Err();
    // On an uncapped collection a duplicate key is returned as it is and becomes a conflict in
    // doApplyEvent.
    if (!ierr || !t.capped || !quarn::IsDuplicateKeyError(ierr)) return ierr;
    // A capped collection keeps no history of its documents: the insert seen again replaces what is there.
    if (LabeledError derr = doDelete(wctx, event, t).second) {
      return labelederror::Wrapf(derr, "failed to delete for capped collection after dup key error: {}", t.collName);
    }
    // Still the same attempt. If this insert fails with a transient error, the whole callback runs
    // again, and its first insert no longer meets the deleted document.
    if (LabeledError again = t.dstDB.RunCommand(wctx, cmd).Err()) {
      return labelederror::Wrapf(again, "failed to insert to capped collection: {}", t.collName);
    }
    return nullptr;
  });
  if (err) return labelederror::Wrap(err, "insert command error");
  return nullptr;
}

LabeledError OlderVersionsEventApplier::onUpdateEvent(const opcontext::C& ctx, const event::ParsedEvent& event,
                                                      const target& t) const {
  int64_t matched = 0;
  // A pipeline of one stage, which has the server apply the event's raw update description in its
  // oplog form, without translation here.
  const A pipeline{D{{"$_internalApplyOplogUpdate", D{{"oplogUpdate", event.RawUpdateDesc}}}}};
  LabeledError err = runWrite(ctx, event, t, [&](const opcontext::C& wctx) -> LabeledError {
    // No upsert: a missing document must show as a match count of 0, not be created from a mere
    // difference.
    auto [res, uerr] = t.dstDB.Collection(t.collName).UpdateOne(
        wctx, event.DocKey, pipeline,
        {quarn::options::Update().SetUpsert(false).SetBypassDocumentValidation(true).SetCollation(
            simpleCollationOption())});
    if (uerr) return uerr;
    // Counts matches, not modifications, so an update that changes nothing because it was applied
    // before still gives 1 and raises no conflict.
    matched = res ? res->MatchedCount : 0;
    return nullptr;
  });
  if (err) return labelederror::Wrap(err, "update command error");
  // A capped collection may have aged the document out, so a miss there is accepted.
  if (matched == 0 && !t.capped) return noDocMatched("update");
  return nullptr;
}

LabeledError OlderVersionsEventApplier::onReplaceEvent(const opcontext::C& ctx, const event::ParsedEvent& event,
                                                       const target& t) const {
  int64_t matched = 0;
  LabeledError err = runWrite(ctx, event, t, [&](const opcontext::C& wctx) -> LabeledError {
    // As with updates, a missing document is not created here; it goes to the conflict path, which
    // copies it from the source.
    auto [res, rerr] = t.dstDB.Collection(t.collName).ReplaceOne(
        wctx, event.DocKey, event.FullDoc,
        {quarn::options::Replace().SetUpsert(false).SetBypassDocumentValidation(true).SetCollation(
            simpleCollationOption())});
    if (rerr) return rerr;
    matched = res ? res->MatchedCount : 0;
    return nullptr;
  });
  if (err) return labelederror::Wrap(err, "replace command error");
  if (matched == 0 && !t.capped) return noDocMatched("replace");
  return nullptr;
}

// Returns doDelete's error without wrapping it, since doDelete already names the failed command.
LabeledError OlderVersionsEventApplier::onDeleteEvent(const opcontext::C& ctx, const event::ParsedEvent& event,
                                                      const target& t) const {
  int64_t deleted = 0;
  LabeledError err = runWrite(ctx, event, t, [&](const opcontext::C& wctx) -> LabeledError {
    auto [n, derr] = doDelete(wctx, event, t);
    deleted = n;
    return derr;
  });
  if (err) return err;
  if (deleted == 0 && !t.capped) return noDocMatched("delete");
  return nullptr;
}

// Looks by _id alone, since the full document key would miss a copy whose shard key values differ.
// The result is capped at 2, enough to tell one document from several.
std::pair<int64_t, LabeledError> OlderVersionsEventApplier::countIDCopies(const opcontext::C& ctx,
                                                                          const event::ParsedEvent& event,
                                                                          const target& t) const {
  auto filter = event.GetDocumentIDFilter();
  if (!filter.ok()) return {0, labelederror::NewFromError(filter.error())};
  // With three copies the reply still holds 2. A single batch of that size brings the whole answer
  // in the first reply and leaves no cursor open.
  const D cmd{{"find", t.collName},
              {"filter", *filter},
              {"projection", D{{"_id", 1}}},
              {"limit", int32_t{2}},
              {"batchSize", int32_t{2}},
              {"singleBatch", true}};
  int64_t n = 0;
  LabeledError err = getEventApplicationRetryer()
                         .WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithSourceAndDestinationDatabase(t.srcDB, t.dstDB.Name())
                         .WithCollectionLogField(t.collName)
                         .RunForTransientErrorsOnly(
                             ctx, "Counting the documents of the inserted document's _id.",
                             [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                               auto [reply, ferr] = t.dstDB.RunCommand(actx, cmd).Raw();
                               if (ferr) return ferr;
                               auto batch = reply.LookupErr("cursor", "firstBatch");
                               auto docs = batch.ok() ? batch->ArrayOK() : std::nullopt;
                               auto values = docs ? docs->Values() : base::Result<std::vector<quarn::bson::RawValue>>(
                                                                         base::NewError("no first batch"));
                               // An unreadable reply is an error, not a count of 0, which the
                               // caller would take to mean that no other copy exists.
                               if (!values.ok()) return labelederror::New("find result parsing error");
                               n = static_cast<int64_t>(values->size());
                               return nullptr;
                             });
  if (err) return {0, labelederror::Wrap(err, "find command error")};
  return {n, nullptr};
}

// Sends one delete without a retry of its own, so callers run it inside runWrite. It serves delete
// events and the capped insert that met a duplicate key; the latter ignores the count.
std::pair<int64_t, LabeledError> OlderVersionsEventApplier::doDelete(const opcontext::C& ctx,
                                                                     const event::ParsedEvent& event,
                                                                     const target& t) const {
  // The limit of 1 keeps the count at 0 or 1.
  const D cmd{{"delete", t.collName},
              {"deletes", A{D{{"q", event.DocKey}, {"limit", int32_t{1}}, {"collation", simpleCollation()}}}}};
  auto [reply, err] = t.dstDB.RunCommand(ctx, cmd).Raw();
  if (err) return {0, labelederror::Wrap(err, "delete command error")};
  std::optional<int64_t> n;
  if (auto v = reply.LookupErr("n"); v.ok()) n = v->AsInt64OK();
  // A reply without a readable count must not pass for 0, which onDeleteEvent reports as no
  // document matched.
  if (!n) return {0, labelederror::New("delete result parsing error")};
  return {*n, nullptr};
}

}  // namespace kelvane::replay::apply
