/*
 * Gives the CRUD applier the steps its batch and single-event paths share: finding a collection's
 * entry, checking an event, keying it by collation, moving its last-write state, and handling
 * creates. For a document event, the map entry comes first, because it says whether the collection
 * still exists on both sides and which collation its ids need. Entries not yet cached are resolved
 * ahead of a batch's transactions, through the same create handler that serves create events. The
 * error tests near the top decide whether a failed batch falls back to applying its events singly.
 * The UUID map is shared with other appliers, while the rest of the state belongs to one applier
 * and its task.
 */
#include "kelvane/replay/apply/crud_applier.h"

#include <fmt/format.h>

#include <cmath>

#include "base/format.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/access/transaction/transaction.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/util/timestamp_text.h"
#include "kelvane/replay/apply/create_event_handler.h"
#include "kelvane/replay/apply/errors.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;

// The floor for the time budget that the constructor derives from the transaction lifetime limit.
constexpr base::Duration kMinTransactionDuration = std::chrono::seconds(2);
std::string durationText(base::Duration d) { return base::FormatDuration(d); }

}  // namespace

// Looks at all the codes the error carries, not just the leading one, so a constraint code nested
// among others still counts. An error that did not come from the server is false whatever its text
// says.
bool isDocumentConstraintError(const base::Error& err) {
  if (!errors::IsServerError(err)) return false;
  for (int64_t code : errors::FindAllServerErrorCodes(err).codes) {
    if (code == 16746 || code == 16804 || code == 16766 || code == 16755) return true;
  }
  return false;
}

// The function-local static is built on the first call, and each call returns that same object.
// Identity is what the comparison relies on, so a new error made from the same text would not
// match.
const base::Error& errZeroEventsProcessedInTransaction() {
  static const base::Error err = labelederror::New("no events were applied in the transaction");
  return err;
}

// The order of the tests matters. Cancellation is ruled out before anything else is classified,
// since the last line returns true for errors that are not the server's and would otherwise start
// applying events one by one under a cancelled context.
bool shouldApplyBatchEventsOneByOne(const opcontext::C& ctx, const base::Error& err) {
  if (!err) return false;
  if (errors::IsContextCanceledError(err)) return false;
  if (base::Is(err, errZeroEventsProcessedInTransaction())) return true;
  if (errors::IsTransientError(ctx.Context(), err).transient) return true;
  // Server codes that send the batch down the one-at-a-time path. A server code absent from this
  // list can still qualify through the tests after the switch.
  switch (errors::GetErrorCode(err).Int()) {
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
  if (errors::GetActualCollectionNameAndIsCollectionUUIDMismatchError(err).isMismatch) return true;
  if (isDocumentConstraintError(err)) return true;
  // What is left is either a server error matched by none of the tests, which fails the batch, or
  // an error raised outside the server, which gets the one-at-a-time attempt.
  return !errors::IsServerError(err);
}

// Members are initialised in the order the class declares them, not the order written here. The
// resolver is built from srcClient_, uuidMap_, nsr_ and docFilter_ rather than from opts, whose
// values have been moved out by then, so those members must stay declared before resolver_.
// Retryer and DstClient are copied instead of moved because they are read again further down.
CRUDEventApplier::CRUDEventApplier(const opcontext::C& ctx, Options opts)
    : threadNum_(opts.ThreadNum),
      kelvaneID_(std::move(opts.KelvaneID)),
      srcClient_(std::move(opts.SrcClient)),
      dstClient_(opts.DstClient),
      uuidMap_(std::move(opts.UuidMap)),
      lws_(opts.Retryer, opts.DstClient),
      ct_(opts.Retryer, opts.DstClient),
      retryer_(opts.Retryer),
      docFilter_(std::move(opts.DocFilter)),
      nsr_(std::move(opts.Nsr)),
      clock_(opts.Clock),
      resolver_(EntryResolver::Config{opts.Retryer, srcClient_, dstClient_, uuidMap_, nsr_, docFilter_}),
      perShard_(opts.Retryer, dstClient_) {
  // Three quarters of the limit, rounded down to whole seconds: 60 gives 45, 3 gives 2 (from
  // 2.25), and 2 gives 1 (from 1.5).
  const auto secs = static_cast<int64_t>(std::floor(static_cast<double>(opts.TransactionLifetimeLimitSeconds) * 0.75));
  base::Duration computed = std::chrono::seconds(secs);
  applyTransactionMaxDuration_ = computed;
  const std::string name = String();
  // The comparison is strict, so a limit of 3, which yields exactly 2 seconds, keeps its computed
  // value, while a limit of 2 yields 1 and is raised with a warning.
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
  // The false marks the owner as a CRUD applier, so a missing temporary collection makes the
  // handler go round again at once instead of waiting. The handler carries this applier's name.
  ceh_ = std::make_unique<CreateEventHandler>(opts.Retryer, dstClient_, uuidMap_, name, false);
}

// Defined here because the header only forward-declares CreateEventHandler, and destroying the
// unique_ptr to it needs the complete type.
CRUDEventApplier::~CRUDEventApplier() = default;

std::unique_ptr<CRUDEventApplier> NewCRUDEventApplier(const opcontext::C& ctx, Options opts) {
  return std::make_unique<CRUDEventApplier>(ctx, std::move(opts));
}

std::string CRUDEventApplier::String() const { return fmt::format("Change Event Applier {} (CRUD)", threadNum_); }

std::pair<access::handles::DestinationSession, LabeledError> CRUDEventApplier::startPrimarySession(
    const std::string& name) const {
  // Reads in the session go to the primary unless an operation sets its own preference.
  quarn::options::SessionOptions opts;
  opts.SetDefaultReadPreference(quarn::readpref::Primary());
  return dstClient_.StartSession(name, {opts});
}

// An event without a namespace is looked up under an empty database name instead of dereferencing
// an absent value.
access::handles::DestinationDatabase CRUDEventApplier::destinationDatabase(const event::ParsedEvent& event) const {
  return dstClient_.Database(nsr_.GetDstDB(event.Ns ? event.Ns->DB : std::string_view()));
}

// Null stands for two cases, an event without a collection UUID and a UUID not in the cache. An
// entry obtained here therefore implies that event.CollUUID is set, which later steps rely on when
// they dereference it.
std::shared_ptr<const state::globalstate::UUIDEntry> CRUDEventApplier::cachedEntry(const opcontext::C& ctx,
                                                                                   const event::ParsedEvent& event) const {
  return event.CollUUID ? uuidMap_->GetCachedEntry(ctx, *event.CollUUID) : nullptr;
}

// An empty collection name in an entry is the mark of a drop on that side. The null test must come
// first, as the others read the entry, and when both names are empty the source drop is the reason
// logged.
std::shared_ptr<const state::globalstate::UUIDEntry> CRUDEventApplier::getUUIDEntryForEvent(
    const opcontext::C& ctx, const event::ParsedEvent& event,
    std::shared_ptr<const state::globalstate::UUIDEntry> entry) const {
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
  // The entry may be null precisely because the event has no UUID, so the log text has to cope
  // with either being absent.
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

// The resolver receives collection creation as a callback, so a collection learned late goes
// through the same create handler as an ordinary create event. Only the error is passed back from
// it.
std::pair<std::shared_ptr<const state::globalstate::UUIDEntry>, LabeledError> CRUDEventApplier::resolveMissingEntry(
    const opcontext::C& ctx, const event::ParsedEvent& event) {
  return resolver_.Resolve(
      ctx, String(), event,
      [this](const opcontext::C& c, const access::handles::DestinationDatabase& dstDB, const event::ParsedEvent& create) {
        return ceh_->ApplyCreateCollectionEvent(c, *this, dstDB, create).second;
      });
}

LabeledError CRUDEventApplier::resolveMissingEntries(const opcontext::C& ctx,
                                                     const std::vector<pipeline::ApplyEvent>& events) {
  // A run of events of one collection is looked up once: the batch's own lookups follow.
  std::optional<quarnlib::uuid::UUID> previous;
  // With events of collections A, A, B, A the cache is asked three times, for A, B and A again,
  // since just the preceding collection is remembered.
  for (const pipeline::ApplyEvent& msg : events) {
    std::optional<quarnlib::uuid::UUID> uuid = msg.CollectionUUID;
    // The UUID carried by the message is preferred, with the already decoded event as fallback.
    // Events that have neither are passed over.
    if (!uuid && msg.Decoded.get() != nullptr) uuid = msg.Decoded.get()->CollUUID;
    if (!uuid || uuid == previous) continue;
    if (!uuidMap_->HasCachedEntry(*uuid)) {
      // An event that does not decode is reported where the batch applies it.
      auto parsed = event::ParsedEventFromApplyEvent(msg, event::CRUDApplierEvents());
      // Skips the assignment to previous, so the next event of the same collection gets its own
      // chance to resolve the entry.
      if (!parsed.ok()) continue;
      if (LabeledError err = resolveMissingEntry(ctx, *parsed).second) return err;
    }
    // Also reached when resolving succeeded but found the collection gone from the source, which
    // keeps the rest of the run from asking again.
    previous = uuid;
  }
  return nullptr;
}

// A source that sends an event without one of them gets an error, not a write addressed by an absent value.
LabeledError CRUDEventApplier::checkDocumentEventFields(const event::ParsedEvent& event) const {
  // Reports the first absent field in the order tested. Later steps dereference Ns and ClusterTime
  // without testing them, so this check has to pass before they run.
  std::string_view missing;
  if (!event.Ns) {
    missing = "ns";
  } else if (!event.ClusterTime) {
    missing = "clusterTime";
  } else if (event.GetDocumentID().IsZero()) {
    missing = "documentKey._id";
  }
  if (missing.empty()) return nullptr;
  return labelederror::Newf("{} received an event without {}, event: {}", String(), missing, event.String());
}

bool CRUDEventApplier::coveredByRefetch(const opcontext::C& ctx, const event::ParsedEvent& event,
                                        const state::replay_stores::LastWriteEntry& lwe) const {
  // Equality counts as covered: with a last refetch at (100, 2), an event at (100, 2) is skipped
  // and one at (100, 3) is applied. The comparison uses the refetch time, not the last applied
  // time.
  if (event.ClusterTime->Compare(*lwe.TsOfLastFetch) > 0) return false;
  ctx.Logger()
      .Debug()
      .Str("collectionUUID", event.CollUUID->String())
      .Str("maybeTruncatedDocID", event.GetTruncatedDocIDForLogging())
      .Str("applier", String())
      .Str("event", event.String())
      .Msgf("Skipping event application because the event's timestamp ({}) is older than (or equal to) the timestamp "
            "of the last refetch for this document ({}). This means that the document has already been refetched "
            "from the source with a newer / just-as-current state.",
            util::TimestampFields(event.ClusterTime), util::TimestampFields(lwe.TsOfLastFetch));
  return true;
}

LabeledError CRUDEventApplier::maybeSetCollatedIDInEvent(const opcontext::C& ctx, const state::globalstate::UUIDEntry& entry,
                                                         event::ParsedEvent& event) const {
  // Without a collation the event stays keyed by its plain id. With one, the event is changed only
  // after the key has been generated, so a failure leaves it as it was.
  if (entry.Collation.empty()) return nullptr;
  auto [collated, err] = GenerateCollatedID(ctx, event.Ns->DB, *event.CollUUID, entry.Collation, event.GetDocumentID());
  if (err) return err;
  event.SetCollatedDocumentID(std::move(collated));
  return nullptr;
}

// Gets the key from the destination itself: the id is inserted in a document, then the key is read
// back from that document under the collation. Both steps use the transaction's context sctx,
// because the read depends on the insert before it. A transient failure repeats the pair in a new
// transaction, not just the step that failed.
std::pair<quarn::bson::RawValue, LabeledError> CRUDEventApplier::GenerateCollatedID(
    const opcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collUUID, const D& collation,
    const quarn::bson::RawValue& docID) const {
  quarn::bson::RawValue out;
  LabeledError err = retryer_.WithoutOperationLogging().RunForTransientErrorsOnly(
      ctx, "Generating a collated ID.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        auto [v, terr] = access::transaction::DoInEphemeralTransaction<quarn::bson::RawValue>(
            actx, dstClient_, "GenerateCollatedID",
            [&](const opcontext::C& sctx, const access::handles::DestinationClient&)
                -> std::pair<quarn::bson::RawValue, LabeledError> {
              if (LabeledError ierr = ct_.InsertDocForCollatedIDGeneration(sctx, dbName, collUUID, docID)) {
                return {{}, ierr};
              }
              return ct_.GenerateCollatedIDFromInsertedDoc(sctx, dbName, collUUID, docID, collation);
            });
        // Assigned on each attempt, failed ones included. The value is returned only when the
        // retries end without an error.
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

// Equal timestamps are accepted, and each check precedes the assignments, so a refused move leaves
// the entry untouched. Take an entry applied at 50 and fetched at 40: an event at 55 makes it 55
// and 40, a refetch at 60 makes both 60, and a refetch at 45 is refused because it is older than
// 50. Both timestamps of the entry must be set.
LabeledError CRUDEventApplier::advanceLastWriteEntry(state::replay_stores::LastWriteEntry& entry, Timestamp eventTs,
                                                     const std::optional<Timestamp>& refetchTs) const {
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
    // A refetch moves both timestamps, since the document now reflects the source as of that time.
    // From then on coveredByRefetch skips events up to and including it.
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
  return nullptr;
}

// ---- Create events ---------------------------------------------------------------------------------------------

LabeledError CRUDEventApplier::onCreateEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                             const event::ParsedEvent& event) {
  // A create without a collection UUID has nothing to key the replay stores or the map entry by,
  // and counts as success.
  if (!event.CollUUID) return nullptr;
  // The metadata collections below are made per source database.
  if (std::string_view missing = MissingNamespaceField(event, true); !missing.empty()) {
    return NewEventWithoutFieldError(String(), event, missing);
  }
  auto [collation, cerr] = event::GetCollationBsonFromOpDesc(event);
  // The stores are prepared before the collection is created, so an entry made by the call below
  // does not precede the metadata collections its document events need. If the collation cannot be
  // read, nothing is created.
  LabeledError initErr =
      cerr ? labelederror::Wrap(cerr, "failed to get collation from the event's operation description")
           : resolver_.EnsureReplayStores(ctx, std::string(event.Ns->DB), *event.CollUUID, collation);
  if (initErr) {
    return labelederror::Wrapf(initErr,
                               "{} failed to initialize the last write states and collation translation metadata "
                               "collections, event: {}",
                               String(), event.String());
  }
  // The returned UUID is not needed here, as document events find the destination collection
  // through the UUID map.
  auto [dstUUID, err] = ceh_->ApplyCreateCollectionEvent(ctx, *this, dstDB, event);
  (void)dstUUID;
  if (err) return labelederror::Wrapf(err, "{} failed to create collection on the destination; event: {}", String(),
                                      event.String());
  return nullptr;
}

// ---- Metadata upgrade ------------------------------------------------------------------------------------------

LabeledError UpgradeLWSMetadata(const opcontext::C&, const retry::Retryer&, const access::handles::DestinationClient&, int,
                                const quarn::bson::Raw&) {
  // A null error means success, whatever old version is passed.
  return nullptr;
}

LabeledError UpgradeCollationMetadata(const opcontext::C&, const retry::Retryer&, const access::handles::DestinationClient&,
                                      int, const quarn::bson::Raw&) {
  return nullptr;
}

}  // namespace kelvane::replay::apply
