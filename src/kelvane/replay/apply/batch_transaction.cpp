// A batch of events applied in destination transactions: each transaction takes the events from where the last
// one stopped until they run out or the transaction nears its time limit, reads the documents' last-write
// entries at once, gathers the events' writes and sends them before the entries that record them. Events of
// capped collections are held back and applied one at a time after the batch; a failure that one-at-a-time
// application can remedy sends the rest of the batch through ApplyEvent.
#include <fmt/format.h>

#include "base/format.h"
#include "base/scope_exit.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/replay/apply/txn_sizes.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::Timestamp;

constexpr std::string_view kTransactionLifetimeDocs = "docs/transaction-lifetime-limit.md";

std::string batchEventWord(size_t n) { return n == 1 ? "event" : "events"; }
}  // namespace

// One transaction of a batch, from position start on. Each attempt of the transaction starts afresh: its
// last-write entries read again, its writes gathered again.
class CRUDEventApplier::batchTransaction {
 public:
  // processed counts positions from start_ on, including held-back events and those that needed no
  // write, so the caller can add it straight to its own position. With start_ 10, processed 5 and
  // heldBack {12}, the next transaction starts at 15 while event 12 is still owed.
  struct result {
    size_t processed = 0;
    std::vector<size_t> heldBack;  // positions in the batch
  };

  // Keeps references to the applier, the context and the events, so all three must outlive the
  // object. ApplyEventsBatch builds one per transaction and runs it at once.
  batchTransaction(CRUDEventApplier& applier, const opcontext::C& ctx, int txnCount, size_t start,
                   const std::vector<pipeline::ApplyEvent>& events)
      : a_(applier), ctx_(ctx), txnCount_(txnCount), start_(start), events_(events) {}

  // Runs the transaction to its commit; what it applied.
  std::pair<result, LabeledError> Run() {
    // Taken once, outside the callback, so repeated attempts share one time budget. An attempt
    // that begins with the budget spent processes nothing and ends in the zero-events error below.
    const base::TimePoint startTime = clock().Now();
    auto [session, serr] = a_.startPrimarySession("ApplyEventsBatch");
    if (serr) return {{}, serr};
    const base::ScopeExit endSession([&s = session, this] { s.EndSession(ctx_); });
    // Overwritten by each attempt, so after a commit it describes the attempt that committed and
    // carries no positions from an aborted one.
    result last;
    int batchAttempt = 0;
    auto [value, terr] = session.WithTransaction(ctx_, [&](const opcontext::C& sctx) -> quarn::TransactionOutcome {
      ++batchAttempt;
      sctx.Logger().Trace().Int("batchAttempt", batchAttempt).Msgf(
          "Starting batch #{} for CRUD event application with {} {} left to apply.", txnCount_, left(),
          batchEventWord(left()));
      auto [res, err] = attempt(sctx, startTime);
      last = res;
      if (err) {
        logAttemptFailure(sctx, batchAttempt, err);
        return {{}, err};
      }
      // Zero means the time was gone before the first event, since held-back and skipped events
      // count as processed too. Committing here would leave the caller's start where it was and
      // its loop would repeat the same transaction, so an error ends that loop instead.
      if (res.processed == 0) {
        sctx.Logger().Warn().Msg(fmt::format(
            "CRUD event application was not able to process any events in a transaction before running out of "
            "time. This may indicate that the --transactionLifetimeLimitSeconds value passed to kelvane was "
            "incorrect, or that it is simply too short and should be increased on the destination cluster. This "
            "value should match the setting of the same name on the destination cluster. Please see {} for more "
            "information. The applier will try applying events one at a time as a fallback.",
            kTransactionLifetimeDocs));
        return {{}, errZeroEventsProcessedInTransaction()};
      }
      // Events that needed no write are still counted as applied here; just the capped ones are
      // taken off, so 5 processed with 1 held back logs 4.
      const size_t applied = res.processed - res.heldBack.size();
      sctx.Logger().Trace().Int("batchAttempt", batchAttempt).Msgf(
          "Finished event application for batch #{} of CRUD event application, which applied {} {}.", txnCount_,
          applied, batchEventWord(applied));
      return {{}, nullptr};
    });
    (void)value;
    if (terr) return {{}, terr};
    // Recorded after the commit, so failed transactions do not enter the sizes.
    TxnSizes::Record(last.processed - last.heldBack.size());
    return {std::move(last), nullptr};
  }

 private:
  base::Clock& clock() const { return a_.clock_ != nullptr ? *a_.clock_ : ctx_.Context().GetClock(); }
  size_t left() const { return events_.size() - start_; }

  // Only logs: ApplyEventsBatch makes the same shouldApplyBatchEventsOneByOne decision again to
  // choose what happens next. The assertion keeps the duplicate key message true, because it
  // promises one-at-a-time application.
  void logAttemptFailure(const opcontext::C& sctx, int batchAttempt, const LabeledError& err) const {
    if (errors::IsSimpleDuplicateKeyError(err)) {
      invariant::Assert(&ctx_, shouldApplyBatchEventsOneByOne(ctx_, err),
                        "a simple duplicate key error must result in an event batch being applied one by one");
      sctx.Logger().Info().Int("batchAttempt", batchAttempt).Msgf(
          "The destination indicated a duplicate key conflict when applying batch #{} during CRUD event "
          "application. Event application will be retried one at a time instead of in a batch.",
          txnCount_);
    } else if (shouldApplyBatchEventsOneByOne(ctx_, err)) {
      sctx.Logger().Info().Int("batchAttempt", batchAttempt).HandledError(err).Msgf(
          "Failed to apply batch #{} for CRUD event application on the destination. Event application will be "
          "retried one at a time instead of in a batch.",
          txnCount_);
    } else {
      sctx.Logger().Info().Int("batchAttempt", batchAttempt).Err(err).Msgf(
          "Failed to apply batch #{} for CRUD event application on the destination. Giving up on batch CRUD "
          "event application.",
          txnCount_);
    }
  }

  // One attempt, in the transaction of sctx's session: the events until they run out or time does, then their
  // gathered writes, then their last-write entries.
  std::pair<result, LabeledError> attempt(const opcontext::C& sctx, base::TimePoint startTime) {
    result out;
    const size_t total = left();
    state::replay_stores::LastWriteBatch lastWrites(a_.lws_);
    // This first pass just names the entries to read, so that Load can fetch them together. An
    // event that does not parse is passed over here because applyOne parses it again and returns
    // the error.
    for (size_t i = 0; i < total; ++i) {
      auto parsed = event::ParsedEventFromApplyEvent(events_[start_ + i], event::CRUDApplierEvents());
      if (parsed.ok() && parsed->Ns && parsed->CollUUID) {
        lastWrites.Want(parsed->Ns->DB, *parsed->CollUUID, parsed->GetDocumentID());
      }
    }
    if (LabeledError err = lastWrites.Load(sctx)) return {result{}, err};
    BatchWrites writes;
    // Both exits of the loop below end here, so a transaction cut short by time still sends what
    // it gathered. The writes and their entries go out in the same transaction and therefore
    // commit or abort together.
    auto finish = [&](size_t processed) -> std::pair<result, LabeledError> {
      if (LabeledError err = writes.Run(sctx)) return {result{}, err};
      if (LabeledError err = lastWrites.Flush(sctx)) return {result{}, err};
      out.processed = processed;
      return {std::move(out), nullptr};
    };
    for (size_t i = 0; i < total; ++i) {
      const base::Duration elapsed = clock().Now() - startTime;
      // Checked before each event is touched, so event i stays wholly for the next transaction.
      // Sending the gathered writes and committing come after this check, so the limit has to
      // leave time for them.
      if (elapsed >= a_.applyTransactionMaxDuration_) {
        sctx.Logger()
            .Info()
            .Str("transactionDuration", base::FormatDuration(elapsed))
            .Str("applyTransactionMaxDuration", base::FormatDuration(a_.applyTransactionMaxDuration_))
            .Int64("eventsApplied", static_cast<int64_t>(i))
            .Int64("totalEvents", static_cast<int64_t>(total))
            .Int("transactionCount", txnCount_)
            .Msg("Transaction duration is approaching the transaction lifetime limit. The CRUD event applier will "
                 "commit this transaction.");
        // i events are done, at indexes 0 to i - 1. With start_ 10 and time running out at i = 5,
        // events 10 to 14 are committed and the next transaction begins at 15.
        return finish(i);
      }
      auto [capped, err] = applyOne(sctx, i, events_[start_ + i], lastWrites, writes);
      if (err) return {result{i, {}}, err};
      // The stored position is relative to the whole batch, not to this transaction, because the
      // caller looks it up in the full event list.
      if (capped) out.heldBack.push_back(start_ + i);
    }
    return finish(total);
  }

  // One event of the attempt; whether it belongs to a capped collection (and is held back).
  std::pair<bool, LabeledError> applyOne(const opcontext::C& sctx, size_t i, const pipeline::ApplyEvent& msg,
                                         state::replay_stores::LastWriteBatch& lastWrites, BatchWrites& writes) {
    auto parsed = event::ParsedEventFromApplyEvent(msg, event::CRUDApplierEvents());
    if (!parsed.ok()) {
      return {false, labelederror::NewFromErrorWithMsgf(parsed.error(),
                                                        "{} failed to create parsed event from apply event",
                                                        a_.String())};
    }
    event::ParsedEvent& event = *parsed;
    invariant::Assert(&sctx, event.OpType != "create", "Received a create op in a batch of events - events[{}]", i);
    auto entry = a_.getUUIDEntryForEvent(sctx, event, a_.cachedEntry(sctx, event));
    // Without an entry there is no destination collection to write to; the event is skipped and
    // still counts as processed.
    if (!entry) return {false, nullptr};
    if (LabeledError ferr = a_.checkDocumentEventFields(event)) return {false, ferr};
    // Leaves before anything is queued or any last-write entry is changed, so the later ApplyEvent
    // finds the event untouched. The field check above has already run, so a malformed event fails
    // the attempt even when its collection is capped.
    if (entry->CappedSpec) return {true, nullptr};
    access::handles::DestinationDatabase dstDB = a_.destinationDatabase(event);
    // Given ctx_ and not sctx, so this lookup does not run in the transaction's session. The same
    // holds for the collation step and the refetch below.
    auto [idPerShard, perr] = a_.perShard_.ForEvent(ctx_, entry->DstUUID, event);
    if (perr) return {false, perr};
    // Must come before the entry is looked up, which goes by the collated document id.
    if (LabeledError err = a_.maybeSetCollatedIDInEvent(ctx_, *entry, event)) return {false, err};
    const std::string srcDB(event.Ns->DB);
    auto [lwe, lerr] = lastWrites.Get(sctx, srcDB, *event.CollUUID, event.GetCollatedDocumentID());
    if (lerr) return {false, lerr};
    // A refetch already brought in this event's effect, so neither a write nor a change to the
    // entry is needed.
    if (a_.coveredByRefetch(sctx, event, lwe)) return {false, nullptr};
    auto [refetched, rerr] = a_.MaybeRefetchAndUpdateEvent(ctx_, event, *lwe.TsOfLastApply, false);
    if (rerr) return {false, rerr};
    const WriteTarget target{dstDB, entry->DstCollName, entry->DstUUID, idPerShard, false};
    // Only queues the statements; the destination sees them when finish runs the gathered writes.
    if (LabeledError werr = a_.queueEventWrites(sctx, writes, target, event, refetched.has_value())) {
      return {false, werr};
    }
    std::optional<Timestamp> refetchTs;
    if (refetched) refetchTs = refetched->RefetchTs();
    // The entry moves to the event's cluster time and, after a refetch, takes in the refetch time
    // too, which lets later events be recognised as covered. Set hands it to the batch, and finish
    // flushes it.
    if (LabeledError uerr = a_.advanceLastWriteEntry(lwe, *event.ClusterTime, refetchTs)) return {false, uerr};
    if (LabeledError serr = lastWrites.Set(sctx, srcDB, lwe)) return {false, serr};
    // The refetch found the source collection under another name, so the cached name is brought up
    // to date.
    if (refetched && refetched->refetchedSrcCollName != entry->SrcCollName) {
      a_.uuidMap_->UpdateCachedSrcCollName(sctx, entry->SrcUUID, refetched->refetchedSrcCollName);
    }
    return {false, nullptr};
  }

  CRUDEventApplier& a_;
  const opcontext::C& ctx_;  // carries no destination session
  const int txnCount_;
  const size_t start_;
  const std::vector<pipeline::ApplyEvent>& events_;
};

LabeledError CRUDEventApplier::ApplyEventsBatch(const opcontext::C& parent,
                                                const std::vector<pipeline::ApplyEvent>& events) {
  const std::string batchID = quarnlib::uuid::New().String();
  const opcontext::C ctx = parent.WithSubLogger(
      [&](logger::FacilityLogger z) { return z.With().Str("crudBatchID", batchID).Logger(); });
  // Collections this process has not met are resolved first: that may create one, which no transaction may do.
  if (LabeledError err = resolveMissingEntries(ctx, events)) return err;
  const size_t n = events.size();
  size_t start = 0;
  int txnCount = 0;
  std::vector<size_t> heldBack;
  LabeledError loopErr;
  // Each successful pass moves start by at least one, because Run turns zero progress into an
  // error. With 10 events, a first transaction of 6 and a second of 4 end the loop at start 10. On
  // an error start stays at the first event that no transaction committed.
  while (start < n) {
    ++txnCount;
    auto [res, err] = batchTransaction(*this, ctx, txnCount, start, events).Run();
    if (err) {
      loopErr = err;
      break;
    }
    // Positions from a failed transaction are not added; those events lie at or after start and
    // are reached by the one-at-a-time loop below.
    heldBack.insert(heldBack.end(), res.heldBack.begin(), res.heldBack.end());
    start += res.processed;
  }
  auto applyHeldBack = [&]() -> LabeledError {
    if (heldBack.empty()) return nullptr;
    ctx.Logger().Info().Msgf("Applying {} {} for capped collections outside of a batch.", heldBack.size(),
                             batchEventWord(heldBack.size()));
    for (size_t i : heldBack) {
      if (LabeledError err = ApplyEvent(ctx, events[i])) return err;
    }
    return nullptr;
  };
  if (!loopErr) return applyHeldBack();
  // Held-back events are not applied on this path: the error goes to the caller at once, though
  // earlier transactions of the batch stay committed.
  if (!shouldApplyBatchEventsOneByOne(ctx, loopErr)) {
    return labelederror::Wrap(loopErr, "failure could not be remedied by applying events individually");
  }
  // loopErr is set only inside the loop, where start < n held, and the failing pass did not move
  // start.
  invariant::Assert(&ctx, start < n, "cannot get an error from a transaction and have no events left to apply one at a time");
  // Held-back events all lie before start, so applying them first keeps them ahead of the
  // remaining ones. With heldBack {2} and start 6, the order is 2, 6, 7 and so on.
  if (LabeledError err = applyHeldBack()) return err;
  ctx.Logger().Info().HandledError(loopErr).Msgf("Failed to apply events as a batch in a transaction. Applying {} {} one at a time.",
                                                 n - start, batchEventWord(n - start));
  // Capped and ordinary events go through the same call here, so batch order is kept and nothing
  // more is held back.
  for (size_t i = start; i < n; ++i) {
    if (LabeledError err = ApplyEvent(ctx, events[i])) return err;
  }
  return nullptr;
}

}  // namespace kelvane::replay::apply
