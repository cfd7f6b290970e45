#include "kelvane/replay/apply/crud_applier.h"

#include <fmt/format.h>

#include <cmath>

#include "base/format.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/access/transaction/transaction.h"
#include "kelvane/core/klerror/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/logger/user_data.h"
#include "kelvane/log/util/timestamp_text.h"
#include "kelvane/replay/apply/create_event_handler.h"
#include "kelvane/replay/apply/errors.h"
#include "kelvane/replay/apply/txn_sizes.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bsoncore/errors.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;

constexpr base::Duration kMinTransactionDuration = std::chrono::seconds(2);
constexpr std::string_view kTransactionLifetimeDocs = "docs/transaction-lifetime-limit.md";

std::string eventWord(size_t n) { return n == 1 ? "event" : "events"; }

std::string durationText(base::Duration d) { return base::FormatDuration(d); }

quarn::options::SessionOptions primarySessionOptions() {
  quarn::options::SessionOptions opts;
  opts.SetDefaultReadPreference(quarn::readpref::Primary());
  return opts;
}

// A server error carrying one of the document-constraint codes: the destination refused the document's content.
bool isDocumentConstraintError(const base::Error& err) {
  if (!klerror::IsServerError(err)) return false;
  for (int64_t code : klerror::FindAllServerErrorCodes(err).codes) {
    if (code == 16746 || code == 16804 || code == 16766 || code == 16755) return true;
  }
  return false;
}

void logSkipCoveredByRefetch(const klcontext::C& ctx, const std::string& applier, const event::ParsedEvent& event,
                             const state::replay_stores::LastWriteEntry& lwe) {
  ctx.Logger()
      .Debug()
      .Str("collectionUUID", event.CollUUID->String())
      .Str("maybeTruncatedDocID", event.GetTruncatedDocIDForLogging())
      .Str("applier", applier)
      .Str("event", event.String())
      .Msgf("Skipping event application because the event's timestamp ({}) is older than (or equal to) the timestamp "
            "of the last refetch for this document ({}). This means that the document has already been refetched "
            "from the source with a newer / just-as-current state.",
            util::TimestampFields(event.ClusterTime), util::TimestampFields(lwe.TsOfLastFetch));
}

// The fields every document event needs before it can be applied; a source that sends an event without one of
// them gets an error, not a write addressed by an absent value.
LabeledError checkDocumentEventFields(const std::string& applier, const event::ParsedEvent& event) {
  std::string_view missing;
  if (!event.Ns) {
    missing = "ns";
  } else if (!event.ClusterTime) {
    missing = "clusterTime";
  } else if (event.GetDocumentID().IsZero()) {
    missing = "documentKey._id";
  }
  if (missing.empty()) return nullptr;
  return labelederror::Newf("{} received an event without {}, event: {}", applier, missing, event.String());
}

// Ends a destination session on every way out.
struct sessionEnder {
  const access::handles::DestinationSession& s;
  const klcontext::C& ctx;
  ~sessionEnder() { s.EndSession(ctx); }
};
}  // namespace

const base::Error& errZeroEventsProcessedInTransaction() {
  static const base::Error err = labelederror::New("no events were applied in the transaction");
  return err;
}

bool shouldApplyBatchEventsOneByOne(const klcontext::C& ctx, const base::Error& err) {
  if (!err) return false;
  if (klerror::IsContextCanceledError(err)) return false;
  if (base::Is(err, errZeroEventsProcessedInTransaction())) return true;
  if (klerror::IsTransientError(ctx.Context(), err).transient) return true;
  switch (klerror::GetErrorCode(err).Int()) {
    case 225:
    case 257:
    case 281:
    case 282:
    case 290:
    case 298:
    case 311:
    case 388:
    case 166:
    case 31025:
      return true;
    default:
      break;
  }
  if (quarn::IsDuplicateKeyError(err)) return true;
  if (klerror::GetActualCollectionNameAndIsCollectionUUIDMismatchError(err).isMismatch) return true;
  if (isDocumentConstraintError(err)) return true;
  return !klerror::IsServerError(err);
}

CRUDEventApplier::CRUDEventApplier(const klcontext::C& ctx, Options opts)
    : threadNum_(opts.ThreadNum),
      srcClient_(std::move(opts.SrcClient)),
      dstClient_(opts.DstClient),
      uuidMap_(std::move(opts.UuidMap)),
      lws_(opts.Retryer, opts.DstClient),
      ct_(opts.Retryer, opts.DstClient),
      retryer_(opts.Retryer),
      docFilter_(std::move(opts.DocFilter)),
      nsr_(std::move(opts.Nsr)),
      clock_(opts.Clock) {
  const auto secs = static_cast<int64_t>(std::floor(static_cast<double>(opts.TransactionLifetimeLimitSeconds) * 0.75));
  base::Duration computed = std::chrono::seconds(secs);
  applyTransactionMaxDuration_ = computed;
  const std::string name = String();
  if (computed < kMinTransactionDuration) {
    applyTransactionMaxDuration_ = kMinTransactionDuration;
    ctx.Logger()
        .Warn()
        .Str("transactionLifetimeLimit", durationText(std::chrono::seconds(opts.TransactionLifetimeLimitSeconds)))
        .Str("applier", name)
        .Str("applyTransactionMaxDuration", durationText(applyTransactionMaxDuration_))
        .Msg(fmt::format(
            "Setting max length of CRUD event application transaction.The --transactionLifetimeLimitSeconds value "
            "passed to kelvane is very low. The maximum time kelvane would let transactions run before committing "
            "({}) is lower than {}. Increasing the maximum time limit to {}. Please consider increasing the "
            "--transactionLifetimeLimitSeconds kelvane flag.",
            durationText(computed), durationText(kMinTransactionDuration), durationText(kMinTransactionDuration)));
  } else {
    ctx.Logger()
        .Debug()
        .Str("applier", name)
        .Str("applyTransactionMaxDuration", durationText(applyTransactionMaxDuration_))
        .Msg("Setting max length of CRUD event application transaction.");
  }
  ceh_ = std::make_unique<CreateEventHandler>(opts.Retryer, dstClient_, uuidMap_, name, false);
}

CRUDEventApplier::~CRUDEventApplier() = default;

std::unique_ptr<CRUDEventApplier> NewCRUDEventApplier(const klcontext::C& ctx, Options opts) {
  return std::make_unique<CRUDEventApplier>(ctx, std::move(opts));
}

std::string CRUDEventApplier::String() const { return fmt::format("Change Event Applier {} (CRUD)", threadNum_); }

access::handles::DestinationDatabase CRUDEventApplier::destinationDatabase(const event::ParsedEvent& event) const {
  return dstClient_.Database(nsr_.GetDstDB(event.Ns ? event.Ns->DB : std::string_view()));
}

// ---- Batches ---------------------------------------------------------------------------------------------------

LabeledError CRUDEventApplier::ApplyEventsBatch(const klcontext::C& parent,
                                                const std::vector<pipeline::ApplyEvent>& events) {
  const std::string batchID = quarnlib::uuid::New().String();
  const klcontext::C ctx = parent.WithSubLogger(
      [&](logger::FacilityLogger z) { return z.With().Str("crudBatchID", batchID).Logger(); });
  const size_t n = events.size();
  size_t start = 0;
  int txnCount = 0;
  std::vector<size_t> heldBack;
  LabeledError loopErr;
  while (start < n) {
    ++txnCount;
    auto [res, err] = runOneBatchTransaction(ctx, txnCount, start, events);
    if (err) {
      loopErr = err;
      break;
    }
    heldBack.insert(heldBack.end(), res.heldBack.begin(), res.heldBack.end());
    start += res.processed;
  }
  auto applyHeldBack = [&]() -> LabeledError {
    if (heldBack.empty()) return nullptr;
    ctx.Logger().Info().Msgf("Applying {} {} for capped collections outside of a batch.", heldBack.size(),
                             eventWord(heldBack.size()));
    for (size_t i : heldBack) {
      if (LabeledError err = ApplyEvent(ctx, events[i])) return err;
    }
    return nullptr;
  };
  if (loopErr) {
    if (!shouldApplyBatchEventsOneByOne(ctx, loopErr)) {
      return labelederror::Wrap(loopErr, "failure could not be remedied by applying events individually");
    }
    invariant::Assert(&ctx, start < n, "cannot get an error from a transaction and have no events left to apply one at a time");
    if (LabeledError err = applyHeldBack()) return err;
    ctx.Logger().Info().HandledError(loopErr).Msgf("Failed to apply events as a batch in a transaction. Applying {} {} one at a time.",
                                                   n - start, eventWord(n - start));
    for (size_t i = start; i < n; ++i) {
      if (LabeledError err = ApplyEvent(ctx, events[i])) return err;
    }
    return nullptr;
  }
  return applyHeldBack();
}

std::pair<CRUDEventApplier::batchTxnResult, LabeledError> CRUDEventApplier::runOneBatchTransaction(
    const klcontext::C& ctx, int txnCount, size_t start, const std::vector<pipeline::ApplyEvent>& events) {
  base::Clock& clock = clock_ != nullptr ? *clock_ : ctx.Context().GetClock();
  const base::TimePoint startTime = clock.Now();
  auto [session, serr] = dstClient_.StartSession("ApplyEventsBatch", {primarySessionOptions()});
  if (serr) return {{}, serr};
  sessionEnder endOnReturn{session, ctx};
  batchTxnResult last;
  int batchAttempt = 0;
  const size_t left = events.size() - start;
  auto [value, terr] = session.WithTransaction(ctx, [&](const klcontext::C& sctx) -> quarn::TransactionOutcome {
    ++batchAttempt;
    sctx.Logger().Trace().Int("batchAttempt", batchAttempt).Msgf(
        "Starting batch #{} for CRUD event application with {} {} left to apply.", txnCount, left, eventWord(left));
    auto [res, err] = applyEventsBatchInTransaction(sctx, ctx, startTime, txnCount, start, events);
    last = res;
    if (err) {
      if (klerror::IsSimpleDuplicateKeyError(err)) {
        invariant::Assert(&ctx, shouldApplyBatchEventsOneByOne(ctx, err),
                          "a simple duplicate key error must result in an event batch being applied one by one");
        sctx.Logger().Info().Int("batchAttempt", batchAttempt).Msgf(
            "The destination indicated a duplicate key conflict when applying batch #{} during CRUD event "
            "application. Event application will be retried one at a time instead of in a batch.",
            txnCount);
      } else if (shouldApplyBatchEventsOneByOne(ctx, err)) {
        sctx.Logger().Info().Int("batchAttempt", batchAttempt).HandledError(err).Msgf(
            "Failed to apply batch #{} for CRUD event application on the destination. Event application will be "
            "retried one at a time instead of in a batch.",
            txnCount);
      } else {
        sctx.Logger().Info().Int("batchAttempt", batchAttempt).Err(err).Msgf(
            "Failed to apply batch #{} for CRUD event application on the destination. Giving up on batch CRUD "
            "event application.",
            txnCount);
      }
      return {{}, err};
    }
    if (res.processed == 0) {
      sctx.Logger().Warn().Msg(fmt::format(
          "CRUD event application was not able to process any events in a transaction before running out of time. "
          "This may indicate that the --transactionLifetimeLimitSeconds value passed to kelvane was incorrect, or "
          "that it is simply too short and should be increased on the destination cluster. This value should match "
          "the setting of the same name on the destination cluster. Please see {} for more information. The applier "
          "will try applying events one at a time as a fallback.",
          kTransactionLifetimeDocs));
      return {{}, errZeroEventsProcessedInTransaction()};
    }
    const size_t applied = res.processed - res.heldBack.size();
    sctx.Logger().Trace().Int("batchAttempt", batchAttempt).Msgf(
        "Finished event application for batch #{} of CRUD event application, which applied {} {}.", txnCount,
        applied, eventWord(applied));
    return {{}, nullptr};
  });
  (void)value;
  if (terr) return {{}, terr};
  TxnSizes::Record(last.processed - last.heldBack.size());
  return {std::move(last), nullptr};
}

std::pair<CRUDEventApplier::batchTxnResult, LabeledError> CRUDEventApplier::applyEventsBatchInTransaction(
    const klcontext::C& sessionCtx, const klcontext::C& nonSessionCtx, base::TimePoint startTime, int txnCount, size_t start,
    const std::vector<pipeline::ApplyEvent>& events) {
  batchTxnResult out;
  const size_t total = events.size() - start;
  // The documents' last-write entries are read for the whole transaction at once and written back at its end.
  state::replay_stores::LastWriteBatch lastWrites(lws_);
  for (size_t i = 0; i < total; ++i) {
    auto parsed = event::ParsedEventFromApplyEvent(events[start + i], event::CRUDApplierEvents());
    if (parsed.ok() && parsed->Ns && parsed->CollUUID) {
      lastWrites.Want(parsed->Ns->DB, *parsed->CollUUID, parsed->GetDocumentID());
    }
  }
  if (LabeledError err = lastWrites.Load(sessionCtx)) return {batchTxnResult{}, err};
  // The events' writes go out together, before the entries that record them.
  BatchWrites writes;
  for (size_t i = 0; i < total; ++i) {
    const base::Duration elapsed = (clock_ != nullptr ? *clock_ : nonSessionCtx.Context().GetClock()).Now() - startTime;
    if (elapsed >= applyTransactionMaxDuration_) {
      sessionCtx.Logger()
          .Info()
          .Str("transactionDuration", durationText(elapsed))
          .Str("applyTransactionMaxDuration", durationText(applyTransactionMaxDuration_))
          .Int64("eventsApplied", static_cast<int64_t>(i))
          .Int64("totalEvents", static_cast<int64_t>(total))
          .Int("transactionCount", txnCount)
          .Msg("Transaction duration is approaching the transaction lifetime limit. The CRUD event applier will "
               "commit this transaction.");
      out.processed = i;
      if (LabeledError err = writes.Run(sessionCtx)) return {batchTxnResult{}, err};
      if (LabeledError err = lastWrites.Flush(sessionCtx)) return {batchTxnResult{}, err};
      return {std::move(out), nullptr};
    }
    auto [capped, err] =
        MaybeApplyOneEventFromBatch(sessionCtx, nonSessionCtx, i, events[start + i], &lastWrites, &writes);
    if (err) return {batchTxnResult{i, {}}, err};
    if (capped) out.heldBack.push_back(start + i);
  }
  if (LabeledError err = writes.Run(sessionCtx)) return {batchTxnResult{}, err};
  if (LabeledError err = lastWrites.Flush(sessionCtx)) return {batchTxnResult{}, err};
  out.processed = total;
  return {std::move(out), nullptr};
}

std::pair<bool, LabeledError> CRUDEventApplier::MaybeApplyOneEventFromBatch(const klcontext::C& sessionCtx,
                                                                            const klcontext::C& nonSessionCtx,
                                                                            size_t i, const pipeline::ApplyEvent& msg,
                                                                            state::replay_stores::LastWriteBatch* lastWrites,
                                                                            BatchWrites* writes) {
  auto parsed = event::ParsedEventFromApplyEvent(msg, event::CRUDApplierEvents());
  if (!parsed.ok()) {
    return {false, labelederror::NewFromErrorWithMsgf(parsed.error(), "{} failed to create parsed event from apply event",
                                                      String())};
  }
  event::ParsedEvent& event = *parsed;
  invariant::Assert(&sessionCtx, event.OpType != "create", "Received a create op in a batch of events - events[{}]", i);
  auto entry = getUUIDEntryForEvent(sessionCtx, event);
  if (!entry) return {false, nullptr};
  if (LabeledError ferr = checkDocumentEventFields(String(), event)) return {false, ferr};
  if (entry->CappedSpec) return {true, nullptr};
  access::handles::DestinationDatabase dstDB = destinationDatabase(event);
  auto [idPerShard, perr] = idUniqueOnlyPerShard(nonSessionCtx, entry->DstUUID);
  if (perr) return {false, perr};
  if (LabeledError err = maybeSetCollatedIDInEvent(nonSessionCtx, *entry, event)) return {false, err};
  const std::string srcDB(event.Ns->DB);
  auto [lwe, lerr] = lastWrites ? lastWrites->Get(sessionCtx, srcDB, *event.CollUUID, event.GetCollatedDocumentID())
                                : lws_.GetLastWriteEntry(sessionCtx, srcDB, *event.CollUUID, event.GetCollatedDocumentID());
  if (lerr) return {false, lerr};
  if (event.ClusterTime->Compare(*lwe.TsOfLastFetch) <= 0) {
    logSkipCoveredByRefetch(sessionCtx, String(), event, lwe);
    return {false, nullptr};
  }
  auto [refetched, rerr] = MaybeRefetchAndUpdateEvent(nonSessionCtx, event, *lwe.TsOfLastApply, false);
  if (rerr) return {false, rerr};
  LabeledError werr = writes ? queueEventWrites(sessionCtx, *writes, dstDB, event, entry->DstCollName,
                                                refetched.has_value(), entry->DstUUID, idPerShard)
                             : doApplyEvent(sessionCtx, dstDB, event, entry->DstCollName, refetched.has_value(), false,
                                            entry->DstUUID, idPerShard);
  if (werr) return {false, werr};
  std::optional<Timestamp> refetchTs;
  if (refetched) refetchTs = refetched->RefetchTs();
  if (LabeledError uerr = updateLastWriteEntry(sessionCtx, srcDB, lwe, *event.ClusterTime, refetchTs, lastWrites)) {
    return {false, uerr};
  }
  if (refetched && refetched->refetchedSrcCollName != entry->SrcCollName) {
    uuidMap_->UpdateCachedSrcCollName(sessionCtx, entry->SrcUUID, refetched->refetchedSrcCollName);
  }
  return {false, nullptr};
}

// ---- Single events ---------------------------------------------------------------------------------------------

LabeledError CRUDEventApplier::ApplyEvent(const klcontext::C& ctx, const pipeline::ApplyEvent& msg) {
  auto parsed = event::ParsedEventFromApplyEvent(msg, event::CRUDApplierEvents());
  if (!parsed.ok()) {
    return labelederror::NewFromErrorWithMsgf(parsed.error(), "{} failed to create parsed event from apply event",
                                              String());
  }
  event::ParsedEvent& event = *parsed;
  access::handles::DestinationDatabase dstDB = destinationDatabase(event);
  if (event.OpType == "create") return onCreateEvent(ctx, dstDB, event);
  auto entry = getUUIDEntryForEvent(ctx, event);
  if (!entry) return nullptr;
  if (LabeledError err = checkDocumentEventFields(String(), event)) return err;
  if (LabeledError err = maybeSetCollatedIDInEvent(ctx, *entry, event)) return err;
  if (entry->CappedSpec) return applyEventForCappedCollection(ctx, dstDB, event, *entry);
  auto [idPerShard, perr] = idUniqueOnlyPerShard(ctx, entry->DstUUID);
  if (perr) return perr;

  auto [session, serr] = dstClient_.StartSession("ApplyEvent", {primarySessionOptions()});
  if (serr) return serr;
  sessionEnder endOnReturn{session, ctx};
  singleApply a{dstDB,
                event,
                *entry,
                session,
                std::string(event.OpType),
                std::string(event.Ns->DB),
                entry->SrcCollName,
                entry->DstCollName,
                /*needRefetchBecausePrevTxnFailed=*/false,
                /*didRefetch=*/false,
                /*lastResult=*/std::nullopt,
                idPerShard};
  LabeledError err = applyInTransactions(ctx, a);
  if (err && a.lastResult.value_or(false) && !a.didRefetch) {
    err = retryByRefetching(ctx, a);
  } else if (err && !a.didRefetch) {
    ctx.Logger()
        .Debug()
        .Str("result", a.lastResult ? (*a.lastResult ? "true" : "false") : "<nil>")
        .Msg(a.lastResult ? "Did not get a failure from the CRUD command." : "Failed to cast result as a bool.");
  }
  if (err) {
    if (auto* ib = base::As<quarn::bsoncore::InsufficientBytesError>(err); ib != nullptr && logger::CanLogUserData()) {
      ctx.Logger().Debug().Stack().Err(err).Msg("Got InsufficientBytesError.");
    }
    return labelederror::Wrapf(err, "{} failed to apply event, exiting, event: {}", String(), event.String());
  }
  if (a.cachedSrcCollName != entry->SrcCollName) {
    uuidMap_->UpdateCachedSrcCollName(ctx, entry->SrcUUID, a.cachedSrcCollName);
  }
  if (a.cachedDstCollName != entry->DstCollName) {
    uuidMap_->UpdateCachedDstCollName(ctx, entry->SrcUUID, a.cachedDstCollName);
  }
  return nullptr;
}

std::pair<bool, LabeledError> CRUDEventApplier::singleApplyTxnBody(const klcontext::C& ctx, const klcontext::C& sctx,
                                                                   singleApply& a, const std::string& collName) {
  // Read the document's last-write entry, maybe refetch, write, record the entry. Returns whether the write
  // command itself was refused by the server.
  event::ParsedEvent& event = a.event;
  auto [lwe, lerr] = lws_.GetLastWriteEntry(sctx, a.srcDB, *event.CollUUID, event.GetCollatedDocumentID());
  if (lerr) return {false, lerr};
  if (event.ClusterTime->Compare(*lwe.TsOfLastFetch) <= 0) {
    logSkipCoveredByRefetch(sctx, String(), event, lwe);
    return {false, nullptr};
  }
  auto [refetched, rerr] = MaybeRefetchAndUpdateEvent(ctx, event, *lwe.TsOfLastApply, a.needRefetchBecausePrevTxnFailed);
  if (rerr) return {false, rerr};
  a.didRefetch = refetched.has_value();
  if (refetched) a.cachedSrcCollName = refetched->refetchedSrcCollName;
  if (LabeledError werr =
          doApplyEvent(sctx, a.dstDB, event, collName, a.didRefetch, false, a.entry.DstUUID, a.idUniqueOnlyPerShard)) {
    return {klerror::IsServerError(werr), werr};
  }
  std::optional<Timestamp> refetchTs;
  if (refetched) refetchTs = refetched->RefetchTs();
  if (LabeledError uerr = updateLastWriteEntry(sctx, a.srcDB, lwe, *event.ClusterTime, refetchTs)) return {false, uerr};
  return {false, nullptr};
}

LabeledError CRUDEventApplier::runSingleApplyTxn(const klcontext::C& ctx, singleApply& a, const std::string& collName) {
  auto [value, err] = a.session.WithTransaction(ctx, [&](const klcontext::C& sctx) -> quarn::TransactionOutcome {
    auto [res, cerr] = singleApplyTxnBody(ctx, sctx, a, collName);
    a.lastResult = res;
    return {res, cerr};
  });
  (void)value;
  if (!err) TxnSizes::Record(1);
  return err;
}

LabeledError CRUDEventApplier::applyInTransactions(const klcontext::C& ctx, singleApply& a) {
  const retry::Retryer applyRetryer = retryer_.WithoutOperationLogging()
                                          .WithClientTypeLogField(access::handles::DestinationClientType)
                                          .WithSourceAndDestinationDatabase(a.srcDB, a.dstDB.Name())
                                          .WithErrorCodes({klerror::ErrorCode(166), klerror::ErrorCode(16746),
                                                           klerror::ErrorCode(16804), klerror::ErrorCode(16766),
                                                           klerror::ErrorCode(16755)});
  auto [finalName, err] = applyRetryer.RunForUUIDAndTransientErrors(
      ctx, fmt::format("Applying {} event to collection.", a.opType), a.cachedDstCollName,
      [&](const klcontext::C&, retry::State&, const std::string& collName) -> LabeledError {
        LabeledError terr = runSingleApplyTxn(ctx, a, collName);
        if (terr && quarn::IsDuplicateKeyError(terr)) {
          a.needRefetchBecausePrevTxnFailed = true;
          terr = runSingleApplyTxn(ctx, a, collName);
        }
        if (terr && isDocumentConstraintError(terr)) {
          ctx.Logger()
              .Info()
              .HandledError(terr)
              .Str("database", a.dstDB.Name())
              .Str("collection", a.cachedDstCollName)
              .Str("collectionUUID", a.entry.DstUUID.String())
              .Msgf("Received a document constraint response from the server while applying a {} event. Will retry "
                    "event application by refetching the document from the source.",
                    base::QuoteBackquote(a.event.OpType));
          a.needRefetchBecausePrevTxnFailed = true;
        }
        return terr;
      });
  a.cachedDstCollName = finalName;
  return err;
}

LabeledError CRUDEventApplier::retryByRefetching(const klcontext::C& ctx, singleApply& a) {
  // The server refused the write and nothing was refetched: the document's current state is read from the source.
  a.needRefetchBecausePrevTxnFailed = true;
  auto [name, err] = retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithSourceAndDestinationDatabase(a.srcDB, a.dstDB.Name())
                         .WithCollectionUUIDLogField(a.entry.DstUUID)
                         .WithErrorCodes({klerror::ErrorCode(11000), klerror::ErrorCode(166)})
                         .RunForUUIDAndTransientErrors(
                             ctx,
                             fmt::format("Retrying {} event by refetching document from the source.",
                                         base::QuoteBackquote(a.opType)),
                             a.cachedDstCollName,
                             [&](const klcontext::C&, retry::State&, const std::string& collName) -> LabeledError {
                               return runSingleApplyTxn(ctx, a, collName);
                             });
  a.cachedDstCollName = name;
  return err;
}

LabeledError CRUDEventApplier::applyEventForCappedCollection(const klcontext::C& ctx,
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
  const retry::Retryer r = retryer_.WithoutOperationLogging()
                               .WithClientTypeLogField(access::handles::DestinationClientType)
                               .WithSourceAndDestinationDatabase(event.Ns->DB, dstDB.Name())
                               .WithMoreErrorCodes({klerror::ErrorCode(166)});
  auto [name, err] = r.RunForUUIDAndTransientErrors(
      ctx, fmt::format("Applying {} event to capped collection.", event.OpType), event.Ns->Coll,
      [&](const klcontext::C& actx, retry::State&, const std::string& collName) -> LabeledError {
        // A capped collection cannot be sharded.
        return doApplyEvent(actx, dstDB, event, collName, refetched.has_value(), true, entry.DstUUID, false);
      });
  (void)name;
  return err;
}

std::shared_ptr<const state::globalstate::UUIDEntry> CRUDEventApplier::getUUIDEntryForEvent(
    const klcontext::C& ctx, const event::ParsedEvent& event) const {
  std::shared_ptr<const state::globalstate::UUIDEntry> entry;
  if (event.CollUUID) entry = uuidMap_->GetCachedEntry(ctx, *event.CollUUID);
  std::string_view reason;
  if (!entry) {
    reason =
        "the source collection's UUID is missing from the cached UUID map. This may indicate that the collection was "
        "dropped during initialization.";
  } else if (entry->SrcCollName.empty()) {
    reason = "the collection was dropped on the source.";
  } else if (entry->DstCollName.empty()) {
    reason = "the collection was dropped on the destination.";
  } else {
    return entry;
  }
  const std::string uuidText = event.CollUUID ? event.CollUUID->String() : "<nil>";
  ctx.Logger()
      .Debug()
      .Str("collection", fmt::format("{{ db: {}, coll: {}, sourceUUID: {}, destUUID: {} }}",
                                     event.Ns ? event.Ns->DB : "", event.Ns ? event.Ns->Coll : "", uuidText,
                                     entry ? entry->DstUUID.String() : "<nil>"))
      .Str("collectionUUID", uuidText)
      .Str("applier", String())
      .Msgf("Skipping CRUD event application because + {}", reason);
  return nullptr;
}

std::pair<bool, LabeledError> CRUDEventApplier::idUniqueOnlyPerShard(const klcontext::C& ctx,
                                                                     const quarnlib::uuid::UUID& dstUUID) {
  if (auto it = idUniqueOnlyPerShard_.find(dstUUID); it != idUniqueOnlyPerShard_.end()) return {it->second, nullptr};
  auto [perShard, err] = access::sharding::IDUniqueOnlyPerShard(ctx, retryer_, dstClient_, dstUUID);
  if (err) return {false, labelederror::Wrap(err, "failed to learn the destination collection's shard key")};
  idUniqueOnlyPerShard_.emplace(dstUUID, perShard);
  return {perShard, nullptr};
}

LabeledError CRUDEventApplier::maybeSetCollatedIDInEvent(const klcontext::C& ctx, const state::globalstate::UUIDEntry& entry,
                                                         event::ParsedEvent& event) const {
  if (entry.Collation.empty()) return nullptr;
  auto [collated, err] = GenerateCollatedID(ctx, event.Ns->DB, *event.CollUUID, entry.Collation, event.GetDocumentID());
  if (err) return err;
  event.SetCollatedDocumentID(std::move(collated));
  return nullptr;
}

std::pair<quarn::bson::RawValue, LabeledError> CRUDEventApplier::GenerateCollatedID(
    const klcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collUUID, const D& collation,
    const quarn::bson::RawValue& docID) const {
  quarn::bson::RawValue out;
  LabeledError err = retryer_.WithoutOperationLogging().RunForTransientErrorsOnly(
      ctx, "Generating a collated ID.", [&](const klcontext::C& actx, retry::State&) -> LabeledError {
        auto [v, terr] = access::transaction::DoInEphemeralTransaction<quarn::bson::RawValue>(
            actx, dstClient_, "GenerateCollatedID",
            [&](const klcontext::C& sctx, const access::handles::DestinationClient&)
                -> std::pair<quarn::bson::RawValue, LabeledError> {
              if (LabeledError ierr = ct_.InsertDocForCollatedIDGeneration(sctx, dbName, collUUID, docID)) {
                return {{}, ierr};
              }
              return ct_.GenerateCollatedIDFromInsertedDoc(sctx, dbName, collUUID, docID, collation);
            });
        out = std::move(v);
        return terr;
      });
  if (err) {
    return {{}, labelederror::Wrapf(err, "failed to generate collated id for document with docID: {}", docID.String())
                    .WithDatabase(dbName)
                    .WithCollectionUUID(collUUID)};
  }
  return {std::move(out), nullptr};
}

LabeledError CRUDEventApplier::updateLastWriteEntry(const klcontext::C& ctx, std::string_view srcDBName,
                                                    state::replay_stores::LastWriteEntry& entry, Timestamp eventTs,
                                                    const std::optional<Timestamp>& refetchTs,
                                                    state::replay_stores::LastWriteBatch* lastWrites) const {
  const auto fields = [](const std::optional<Timestamp>& ts) { return util::TimestampFields(ts); };
  if (refetchTs) {
    if (refetchTs->Compare(*entry.TsOfLastApply) < 0) {
      return labelederror::Newf(
          "{} cannot update the lastWriteEntry's ({}) last applied timestamp ({}) to an older refetch timestamp ({})",
          String(), entry.String(), fields(entry.TsOfLastApply), fields(refetchTs));
    }
    if (refetchTs->Compare(*entry.TsOfLastFetch) < 0) {
      return labelederror::Newf(
          "{} cannot update the lastWriteEntry's ({}) last refetch timestamp ({}) to an older refetch timestamp ({})",
          String(), entry.String(), fields(entry.TsOfLastFetch), fields(refetchTs));
    }
    entry.TsOfLastApply = *refetchTs;
    entry.TsOfLastFetch = *refetchTs;
  } else {
    if (eventTs.Compare(*entry.TsOfLastApply) < 0) {
      return labelederror::Newf(
          "{} cannot update the lastWriteEntry's ({}) last applied timestamp ({}) to an older event timestamp ({})",
          String(), entry.String(), fields(entry.TsOfLastApply), fields(eventTs));
    }
    entry.TsOfLastApply = eventTs;
  }
  if (lastWrites) return lastWrites->Set(ctx, srcDBName, entry);
  return lws_.SetLastWriteEntry(ctx, srcDBName, entry);
}

// ---- Create events ---------------------------------------------------------------------------------------------

LabeledError CRUDEventApplier::onCreateEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                             const event::ParsedEvent& event) {
  if (!event.CollUUID) return nullptr;
  // The metadata collections below are made per source database.
  if (std::string_view missing = MissingNamespaceField(event, true); !missing.empty()) {
    return NewEventWithoutFieldError(String(), event, missing);
  }
  const std::string srcDB(event.Ns->DB);
  auto init = [&]() -> LabeledError {
    auto [sharded, serr] = access::cluster::IsShardedCluster(ctx, dstClient_, retryer_);
    if (serr) return labelederror::Wrap(serr, "failed to check destination cluster type");
    if (LabeledError err = lws_.CreateAndShardLastWriteStatesCollection(ctx, sharded, srcDB)) {
      return labelederror::Wrap(err, "failed to create and shard the last write states collection");
    }
    auto [collation, cerr] = event::GetCollationBsonFromOpDesc(event);
    if (cerr) return labelederror::Wrap(cerr, "failed to get collation from the event's operation description");
    if (!collation.empty()) {
      if (LabeledError err = ct_.CreateAndIndexCollationTranslationCollection(ctx, srcDB, *event.CollUUID, collation)) {
        return labelederror::Wrap(err, "failed to create and index the collation translation collection");
      }
    }
    return nullptr;
  };
  if (LabeledError err = init()) {
    return labelederror::Wrapf(err,
                               "{} failed to initialize the last write states and collation translation metadata "
                               "collections, event: {}",
                               String(), event.String());
  }
  auto [dstUUID, err] = ceh_->ApplyCreateCollectionEvent(ctx, *this, dstDB, event);
  (void)dstUUID;
  if (err) return labelederror::Wrapf(err, "{} failed to create collection on the destination; event: {}", String(),
                                      event.String());
  return nullptr;
}

// ---- Metadata upgrade ------------------------------------------------------------------------------------------

LabeledError UpgradeLWSMetadata(const klcontext::C&, const retry::Retryer&, const access::handles::DestinationClient&, int,
                                const quarn::bson::Raw&) {
  return nullptr;
}

LabeledError UpgradeCollationMetadata(const klcontext::C&, const retry::Retryer&, const access::handles::DestinationClient&,
                                      int, const quarn::bson::Raw&) {
  return nullptr;
}

}  // namespace kelvane::replay::apply
