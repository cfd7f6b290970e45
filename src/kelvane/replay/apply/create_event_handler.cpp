/*
 * Applies create events to the destination so that several appliers can handle the same event at
 * once. A collection is made under a temporary name, its destination UUID is read back, and the
 * pair of UUIDs is persisted in the UUID map; the persisted insert decides which applier wins, and
 * the others adopt its entry. Each pass looks in the map before creating anything, because a
 * rename by another applier frees the temporary name. A loser that read the UUID of a different
 * collection drops that one before it adopts the entry. Views have no UUID and no entry, so they
 * are created directly under their own name.
 */
#include "kelvane/replay/apply/create_event_handler.h"

#include <fmt/format.h>

#include <regex>

#include "base/format.h"
#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/access/collections/names.h"
#include "kelvane/access/collections/options.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/replay/apply/errors.h"
#include "quarn-driver/bson/bsoncodec/codec.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

// Counts replies within one call of createCollectionWithTempName, and matters for the DDL applier
// alone: the fourth is still retried, the fifth ends the attempt.
constexpr int kMaxDatabaseDifferCase = 5;

// Matches names that start with "tmp" and later contain ".convertToCapped.", such as
// "tmpA1.convertToCapped.orders"; "orders" or "a.tmp.convertToCapped.b" do not match. The static
// is compiled on first use.
const std::regex& convertToCappedTempRegex() {
  static const std::regex re("^tmp.*[.]convertToCapped[.]");
  return re;
}
}  // namespace

opcontext::C CreateEventHandler::ctxWithNewSublogger(const opcontext::C& ctx) const {
  return ctx.WithSubLogger(
      [&](logger::FacilityLogger z) { return z.With().Str("applierName", applierName_).Logger(); });
}

// Returns the destination UUID whether this call recorded the collection or adopted another
// applier's entry, so applying the same event again gives the UUID already in the map.
std::pair<quarnlib::uuid::UUID, LabeledError> CreateEventHandler::ApplyCreateCollectionEvent(
    const opcontext::C& parent, const pipeline::ChangeEventApplier& applier, const access::handles::DestinationDatabase& dstDB,
    const event::ParsedEvent& event) const {
  const opcontext::C ctx = ctxWithNewSublogger(parent);
  // The namespace names the entry and the UUID the temporary collection: an event from the server without
  // them gets an error before anything is created.
  std::string_view missing = MissingNamespaceField(event, true);
  // An absent namespace field is reported ahead of an absent UUID, so the error names one field.
  // Past this check event.Ns and event.CollUUID can be dereferenced, which the helpers below do
  // without testing them again.
  if (missing.empty() && !event.CollUUID) missing = "collectionUUID";
  if (!missing.empty()) return {{}, NewEventWithoutFieldError(applierName_, event, missing)};
  const std::string collName(event.Ns->Coll);
  // Refused before anything is created, so such an event leaves no temporary collection behind.
  if (std::regex_search(collName, convertToCappedTempRegex())) {
    static const base::Error convertToCapped = base::MakeError<ConvertToCappedUnsupportedError>();
    return {{}, labelederror::NewFromError(convertToCapped)};
  }
  auto [res, err] = applyCreateCollectionEventHelper(ctx, dstDB, event, false);
  if (err) return {{}, labelederror::Wrap(err, "failed to apply create").WithDatabase(dstDB.Name())};
  const std::string srcDB(event.Ns->DB);
  auto line = ctx.Logger().Info();
  line.Str("applier", applier.String()).Str("srcDatabase", srcDB).Str("dstDatabase", dstDB.Name()).Str(
      "srcCollection", collName);
  // A set found means an entry was adopted. Its destination name can be the temporary or the final
  // one, depending on whether the rename has happened, so it is logged as the cached name.
  if (res.found) {
    line.Str("cachedDestinationCollectionName", res.found->DstCollName)
        .Str("srcCollectionUUID", event.CollUUID->String())
        .Str("dstCollectionUUID", res.dstUUID.String())
        .Msg("Destination collection already existed.");
  } else {
    line.Str("dstCollTempName", access::collections::GetCollTempName(ctx.GetMigrationName(), *event.CollUUID))
        .Str("dstCollEventualName", collName)
        .Str("srcCollectionUUID", event.CollUUID->String())
        .Str("dstCollectionUUID", res.dstUUID.String())
        .Msg("Temporary collection created on the destination.");
  }
  return {res.dstUUID, nullptr};
}

std::pair<CreateEventHandler::helperResult, LabeledError> CreateEventHandler::applyCreateCollectionEventHelper(
    const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const event::ParsedEvent& event,
    bool secondTry) const {
  const quarnlib::uuid::UUID srcUUID = *event.CollUUID;
  // Depends only on the migration name and the source UUID, so appliers handling the same event
  // arrive at the same name. That lets one of them treat an existing collection as the one it
  // wanted.
  const std::string tempName = access::collections::GetCollTempName(ctx.GetMigrationName(), srcUUID);
  // Each pass either adopts an existing entry or records one; another applier's concurrent insert of the entry,
  // or its rename of the temporary collection, sends the handler round again.
  // The temporary collection whose UUID this handler read but could not record because another applier's
  // entry differs: made after that applier's rename freed the temporary name, it is a second collection that
  // no entry will ever name. (The entry may also differ only by a change made since, and name this very one.)
  std::optional<quarnlib::uuid::UUID> unrecorded;
  while (true) {
    // The loop has no limit on its passes, so a stop of the context has to be noticed here.
    if (ctx.Done()) return {{}, labelederror::NewFromError(ctx.Err())};
    // Must precede the create. Suppose A records U1 and the collection is renamed while B is past
    // this lookup: B creates the temporary name again as U2, its insert is refused, and the next
    // pass finds the entry with U1 here and drops U2.
    auto [found, ferr] = getEntryFromUUIDMap(ctx, srcUUID);
    if (ferr) return {{}, ferr};
    if (found) {
      if (LabeledError derr = adoptEntry(ctx, dstDB, tempName, unrecorded, *found)) return {{}, derr};
      return {helperResult{found, found->DstUUID}, nullptr};
    }
    // Optional hook that runs in the gap between the lookup and the create, the point where
    // another applier can slip in.
    if (beforeCreate_) beforeCreate_();
    if (LabeledError cerr = createTempCollectionIfAbsent(ctx, dstDB, tempName, event.OpDesc)) return {{}, cerr};
    // Read back even when this handler issued the create, because the collection now under that
    // name may be another applier's.
    auto [uuid, uerr] = tempCollectionUUIDIfNotRenamed(ctx, dstDB, tempName);
    if (uerr) return {{}, uerr};
    if (uuid) {
      auto [recorded, rerr] = recordEntry(ctx, dstDB, event, *uuid, tempName);
      if (rerr) return {{}, rerr};
      if (recorded) return {helperResult{nullptr, *uuid}, nullptr};
      // Remembered for the next pass, which should find the winner's entry and compare the two
      // UUIDs. The temporary collection was seen this time, so a later miss counts as a first one
      // again.
      unrecorded = *uuid;
      secondTry = false;
      continue;
    }
    // The temporary name was gone between the create and the read. The returned flag tells the
    // next pass whether another miss in a row is the second.
    auto [again, merr] = onMissingTempCollection(ctx, dstDB, tempName, secondTry);
    if (merr) return {{}, merr};
    secondTry = again;
  }
}

LabeledError CreateEventHandler::adoptEntry(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                            const std::string& tempName,
                                            const std::optional<quarnlib::uuid::UUID>& unrecorded,
                                            const state::globalstate::UUIDEntry& found) const {
  // Equal UUIDs mean this handler read the very collection the entry names, so dropping it would
  // destroy the live one. With an entry for U1, an unrecorded U1 is kept and an unrecorded U2 is
  // dropped.
  if (!unrecorded || *unrecorded == found.DstUUID) return nullptr;
  return dropUnrecordedTempCollection(ctx, dstDB, tempName, *unrecorded);
}

LabeledError CreateEventHandler::createTempCollectionIfAbsent(const opcontext::C& ctx,
                                                              const access::handles::DestinationDatabase& dstDB,
                                                              const std::string& tempName,
                                                              const quarn::bson::Raw& options) const {
  LabeledError cerr = createCollectionWithTempName(ctx, dstDB, tempName, options);
  if (!cerr) return nullptr;
  // The code is still readable although createCollectionWithTempName wraps the error. Losing the
  // race to create counts as success because the next step reads the UUID of whichever collection
  // holds the name; other errors go back to the caller.
  if (errors::GetErrorCode(cerr) != errors::NamespaceExists) return cerr;
  ctx.Logger()
      .Debug()
      .Str("database", dstDB.Name())
      .Str("collection", tempName)
      .Msg("The temporary namespace already exists on the destination. This means that the namespace was already "
           "created by another applier.");
  return nullptr;
}

std::pair<std::optional<quarnlib::uuid::UUID>, LabeledError> CreateEventHandler::tempCollectionUUIDIfNotRenamed(
    const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const std::string& tempName) const {
  auto [uuid, uerr] = getUUIDOfCollectionWithTempName(ctx, dstDB, tempName);
  if (!uerr) return {uuid, nullptr};
  // Has three outcomes: a UUID, none, or an error. Code 361 is turned into none, the same answer
  // as for a lookup that returns no row, so the caller handles both as a missing temporary
  // collection.
  if (errors::GetErrorCode(uerr) != errors::ErrorCode(361)) return {std::nullopt, uerr};
  ctx.Logger()
      .Debug()
      .Str("database", dstDB.Name())
      .Str("collection", tempName)
      .Msg("The server indicated that the given collection name and UUID don't match when looking up the UUID for "
           "a temporary collection on the destination. This means that the collection on the destination has "
           "been renamed to its non-temporary name.");
  return {std::nullopt, nullptr};
}

// True when this handler's entry was persisted, false without an error when one for the same
// source UUID was there first. On false the caller must look the winner's entry up, since nothing
// of it is returned.
std::pair<bool, LabeledError> CreateEventHandler::recordEntry(const opcontext::C& ctx,
                                                              const access::handles::DestinationDatabase& dstDB,
                                                              const event::ParsedEvent& event,
                                                              const quarnlib::uuid::UUID& dstUUID,
                                                              const std::string& tempName) const {
  // Collation and capped options are read before the insert, so options that cannot be parsed
  // leave no entry behind.
  auto [collation, colErr] = event::GetCollationBsonFromOpDesc(event);
  if (colErr) return {false, colErr};
  auto [capped, capErr] = state::globalstate::GetCappedCollectionOptions(event.OpDesc, event.Ns->Coll);
  if (capErr) return {false, capErr};
  state::globalstate::UUIDEntry entry;
  entry.SrcUUID = *event.CollUUID;
  entry.DstUUID = dstUUID;
  entry.Collation = collation;
  entry.CappedSpec = capped;
  entry.ShouldKeepDummyShardKeyIndex = true;
  entry.SrcDBName = std::string(event.Ns->DB);
  entry.DstDBName = dstDB.Name();
  entry.SrcCollName = std::string(event.Ns->Coll);
  // The entry starts with the temporary name because that is where the collection is at this
  // moment.
  entry.DstCollName = tempName;
  // Persisted first and cached only after winning. Caching earlier could let this process use a
  // destination UUID that the persisted map does not hold.
  auto [inserted, ierr] = uuidMap_->InsertPersistedEntry(ctx, dstClient_, entry);
  if (ierr) return {false, ierr};
  if (inserted) {
    const std::string entryText = entry.String();
    uuidMap_->InsertCachedEntry(ctx, entry);
    ctx.Logger()
        .Debug()
        .Str("UUIDEntry", entryText)
        .Str("dstTempCollection", tempName)
        .Msg("Inserted UUID entry into cached UUID map.");
    return {true, nullptr};
  }
  ctx.Logger()
      .Debug()
      .Str("clientType", "destination")
      .Str("UUIDEntry", entry.String())
      .Msg("Found duplicate source UUID entry in the persisted UUID map. This is due to an applier persisting the "
           "entry first. Trying `create` application again.");
  return {false, nullptr};
}

std::pair<bool, LabeledError> CreateEventHandler::onMissingTempCollection(const opcontext::C& ctx,
                                                                          const access::handles::DestinationDatabase& dstDB,
                                                                          const std::string& tempName,
                                                                          bool secondTry) const {
  // A CRUD applier goes straight round again and sets no limit on misses, since a rename by the
  // DDL applier explains them and the next lookup should find that applier's entry.
  if (!forDDLApplier_) {
    ctx.Logger()
        .Debug()
        .Str("clientType", "destination")
        .Str("database", dstDB.Name())
        .Str("collection", tempName)
        .Msg("CRUD applier could not find the temporary collection on the destination. This is likely because the DDL "
             "applier renamed the collection to its actual name. Re-applying the create event.");
    return {false, nullptr};
  }
  // Two misses in a row end the DDL applier's attempt: the first pauses and returns true, the
  // second arrives here with secondTry set. A pass that manages to read the UUID clears the flag
  // in between.
  if (secondTry) {
    return {false,
            labelederror::New("DDL applier could not find the temporary collection on the destination; this may "
                              "have been due to multiple elections on the destination; please bootup kelvane again")
                .WithClientTypeText("destination")
                .WithDatabase(dstDB.Name())
                .WithCollection(tempName)};
  }
  ctx.Logger()
      .Debug()
      .Str("database", dstDB.Name())
      .Str("collection", tempName)
      .Msgf("DDL applier could not find the temporary collection on the destination. This may have been due to "
            "an election on the destination. Trying one more time after {}.",
            base::FormatDuration(std::chrono::seconds(10)));
  // Through the context's clock: a stop ends the pause, and tests do not wait for it.
  if (base::Status st = ctx.Context().GetClock().Sleep(ctx.Context(), kRetryPause); !st.ok()) {
    return {false, labelederror::NewFromError(st.error())};
  }
  return {true, nullptr};
}

// Looks in the cache, then in the persisted map. A null entry without an error means no applier
// has recorded this source UUID yet, which is the caller's signal to create the collection.
std::pair<std::shared_ptr<const state::globalstate::UUIDEntry>, LabeledError> CreateEventHandler::getEntryFromUUIDMap(
    const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID) const {
  if (auto cached = uuidMap_->GetCachedEntry(ctx, srcUUID)) {
    ctx.Logger().Debug().Str("UUIDEntry", cached->String()).Msg("Found cached UUID entry.");
    return {cached, nullptr};
  }
  auto [persisted, err] = uuidMap_->GetOrLoadEntry(ctx, dstClient_, srcUUID);
  if (err) {
    return {nullptr, labelederror::Wrap(err, "failed to check if source UUID has an entry in UUID map")
                         .WithCollectionUUID(srcUUID)};
  }
  if (!persisted) return {nullptr, nullptr};
  ctx.Logger().Debug().Str("UUIDEntry", persisted->String()).Msg(
      "Found persisted UUID entry. Updated the cached UUID map.");
  return {persisted, nullptr};
}

LabeledError CreateEventHandler::createCollectionWithTempName(const opcontext::C& ctx,
                                                              const access::handles::DestinationDatabase& dstDB,
                                                              const std::string& tempName,
                                                              const quarn::bson::Raw& options) const {
  auto [cmd, cerr] = access::collections::GetCreateCmdFromCollOpts(tempName, options);
  if (cerr) return labelederror::Wrap(cerr, "failed to generate command to create a collection");
  // Lives outside the retried function so that it counts across attempts. The replies need not be
  // consecutive; other errors in between do not reset it.
  int differCase = 0;
  LabeledError err = retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(dstDB.Name())
                         .WithCollectionLogField(tempName)
                         .WithMoreErrorCodes({errors::NamespaceNotFound, errors::ErrorCode(13297)})
                         .RunForTransientErrorsOnly(
                             ctx, "Creating destination collection with temporary name.",
                             [&, &cmd = cmd](const opcontext::C& actx, retry::State&) -> LabeledError {
                               LabeledError e = dstDB.RunCommand(actx, cmd).Err();
                               // The order of the tests matters: the counter goes up only for the
                               // DDL applier and only on this code. Replies one to four are
                               // returned as they came and retried; the fifth is replaced by an
                               // error labelled non-transient, which stops the retries. A CRUD
                               // applier keeps retrying the code.
                               if (e && forDDLApplier_ && errors::GetErrorCode(e) == errors::ErrorCode(13297) &&
                                   ++differCase >= kMaxDatabaseDifferCase) {
                                 return labelederror::Newf(
                                     "DDL Applier encountered too many DatabaseDifferCase responses from the "
                                     "destination cluster ({}); this is likely due to a server caching bug (see "
                                     "docs/database-differ-case.md); please restart each primary node on the "
                                     "destination cluster, or step up a secondary node for each primary node; then "
                                     "restart kelvane",
                                     differCase)
                                     .WithLabels({labelederror::NonTransientError, labelederror::ServerError});
                               }
                               return e;
                             });
  if (err) {
    return labelederror::Wrap(err, "failed to create destination collection with temporary name")
        .WithClientTypeText("destination")
        .WithDatabase(dstDB.Name())
        .WithCollection(tempName);
  }
  // Reached only when the create command itself succeeded; a name that already existed leaves
  // through the error path above and is logged by the caller.
  ctx.Logger()
      .Info()
      .Str("clientType", "destination")
      .Str("database", dstDB.Name())
      .Str("collection", tempName)
      .TruncatedCommand(cmd)
      .Msg("Created destination collection with temporary name.");
  return nullptr;
}

std::pair<std::optional<quarnlib::uuid::UUID>, LabeledError> CreateEventHandler::getUUIDOfCollectionWithTempName(
    const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const std::string& tempName) const {
  std::optional<quarnlib::uuid::UUID> uuid;
  // Run on the collection itself, $listCatalog gives that collection's own catalog entry, and the
  // projection keeps just its UUID. Majority read concern matters because the UUID is about to be
  // persisted: one that an election could roll back would leave an entry naming a collection that
  // does not exist.
  const D cmd{{"aggregate", tempName},
              {"pipeline", A{D{{"$listCatalog", D{}}}, D{{"$project", D{{"uuid", "$md.options.uuid"}}}}}},
              {"cursor", D{}},
              {"readConcern", D{{"level", "majority"}}}};
  LabeledError err = retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(dstDB.Name())
                         .WithCollectionLogField(tempName)
                         .RunForTransientErrorsOnly(
                             ctx, "Retrieving listCatalog entry for UUID of temporary collection.",
                             [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                               // Cleared on each attempt, so a value from an earlier one cannot
                               // outlive a retry.
                               uuid.reset();
                               auto [cursor, cerr] = dstDB.RunCommandCursor(actx, cmd);
                               if (cerr) return cerr;
                               if (cursor->Next(actx.Context())) {
                                 quarnlib::uuid::UUID got;
                                 // A row whose uuid is absent or does not decode leaves the result
                                 // empty, as having no row does, and the caller then takes the
                                 // temporary collection as missing.
                                 auto v = cursor->Current.LookupErr("uuid");
                                 if (v.ok() && v->Unmarshal(got).ok()) uuid = got;
                               }
                               (void)cursor->Close(actx.Context());
                               return nullptr;
                             });
  if (err) return {std::nullopt, err};
  if (uuid) {
    ctx.Logger()
        .Debug()
        .Str("clientType", "destination")
        .Str("database", dstDB.Name())
        .Str("collection", tempName)
        .Str("collectionUUID", uuid->String())
        .Msg("Got UUID for temporary collection on the destination.");
  }
  return {uuid, nullptr};
}

// Entries are never taken back, so once one names another collection nothing can adopt this one. The drop
// names the UUID, so whatever else has the temporary name by then is left alone.
LabeledError CreateEventHandler::dropUnrecordedTempCollection(const opcontext::C& ctx,
                                                              const access::handles::DestinationDatabase& dstDB,
                                                              const std::string& tempName,
                                                              const quarnlib::uuid::UUID& uuid) const {
  // Without the parameter the drop would go by name alone; the drop of temporary collections at commit takes it.
  if (dstDB.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::CollUUIDParameterNotSupported)) return nullptr;
  // The name and the UUID are both passed, so a newer collection that has taken the temporary name
  // is not the one dropped.
  auto [dropped, err] =
      access::collections::DropCollectionWithDstUUID(ctx, retryer_, dstClient_, dstDB.Name(), tempName, uuid);
  // A failed drop fails the whole create event even though a usable entry was found; handling the
  // event again would adopt that entry without knowing of the leftover collection.
  if (err) {
    return labelederror::Wrap(err, "failed to drop a temporary collection that the UUID map entry does not name")
        .WithClientTypeText("destination")
        .WithDatabase(dstDB.Name())
        .WithCollection(tempName)
        .WithCollectionUUID(uuid);
  }
  if (!dropped) return nullptr;  // another handler that lost the same race dropped it first
  ctx.Logger()
      .Debug()
      .Str("clientType", "destination")
      .Str("database", dstDB.Name())
      .Str("collection", tempName)
      .Str("collectionUUID", uuid.String())
      .Msg("Dropped a temporary collection that the UUID entry another applier persisted does not name.");
  return nullptr;
}

// A view needs no temporary name, UUID map entry or loop: one create command under the final name
// does the work, and repeating it ends in a code that is accepted below.
LabeledError CreateEventHandler::ApplyCreateViewEvent(const opcontext::C& parent,
                                                      const access::handles::DestinationDatabase& dstDB,
                                                      const event::ParsedEvent& event) const {
  const opcontext::C ctx = ctxWithNewSublogger(parent);
  // The server's bytes decide this: such an event ends the sync with an error, not the process.
  if (event.CollUUID) {
    return labelederror::Newf("a valid view cannot be created from a change event with a non-nil collection UUID: {}",
                              event.String())
        .WithClientTypeText("source");
  }
  // Checked before the name is read, since event.Ns is dereferenced on the next step.
  if (std::string_view missing = MissingNamespaceField(event, true); !missing.empty()) {
    return NewEventWithoutFieldError(applierName_, event, missing);
  }
  const std::string viewName(event.Ns->Coll);
  auto [cmd, cerr] = access::collections::GetCreateCmdFromCollOpts(viewName, event.OpDesc);
  if (cerr) return labelederror::Wrap(cerr, "failed to generate command to create a view");
  // Unlike the creation of a collection, this adds no further codes to the retried ones.
  LabeledError err = retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(dstDB.Name())
                         .WithCollectionLogField(viewName)
                         .RunForTransientErrorsOnly(ctx, "Applying create event for view.",
                                                    [&, &cmd = cmd](const opcontext::C& actx, retry::State&) -> LabeledError {
                                                      return dstDB.RunCommand(actx, cmd).Err();
                                                    });
  if (!err) return nullptr;
  const auto code = errors::GetErrorCode(err);
  // Both codes count as done, so an event applied twice, or by two appliers, succeeds. The
  // definition of what already exists under the name is not compared with the event's.
  if (code == errors::NamespaceExists || code == errors::ErrorCode(167)) return nullptr;
  return labelederror::Wrapf(err, "failed to create destination view {}", base::QuoteBackquote(viewName));
}

}  // namespace kelvane::replay::apply
