/*
 * Applies DDL change events to the destination one at a time. ApplyEvent parses the event, checks
 * that it names its namespace and hands it to the handler of its type; the handlers return plain
 * errors, which are wrapped with the event in that one place. Handlers that work on a collection
 * translate the event's source UUID into a destination UUID through the shared UUID map, and a
 * collection without an entry there is skipped with a log line rather than treated as an error.
 * Index changes are not run here: they raise counters in the index corrector, and only when index
 * building during this phase is enabled. Views have no UUID, so they are addressed by name.
 */
#include "kelvane/replay/apply/ddl_event_applier.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/access/collections/names.h"
#include "kelvane/access/placeholder_indexes/placeholder_indexes.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/checks/collation.h"
#include "kelvane/prep/checks/document_filter.h"
#include "kelvane/replay/apply/errors.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::replay::apply {

namespace {

namespace bp = quarn::bson::primitive;
using labelederror::LabeledError;

// Used for log text only, so a document that fails to marshal becomes "?" instead of an error that
// would stop the event.
std::string ddlDocText(const bp::D& d) {
  auto raw = quarn::bson::Marshal(d);
  return raw.ok() ? quarn::bson::Raw(std::move(raw).value()).String() : "?";
}

// Lets the skip messages print an event that has no UUID: entryOf gives a null entry in that case
// too, so the handlers reach those messages with an empty optional.
std::string uuidText(const std::optional<quarnlib::uuid::UUID>& u) { return u ? u->String() : "<nil>"; }

}  // namespace

DDLEventApplier::DDLEventApplier(DDLEventApplierConfig cfg) : cfg_(std::move(cfg)) {}

// DDL events go one by one through ApplyEvent, since each may change the namespace that the next
// one addresses. Reaching this method is a broken invariant, not a failure of the events passed
// in.
LabeledError DDLEventApplier::ApplyEventsBatch(const opcontext::C& ctx, const std::vector<pipeline::ApplyEvent>&) {
  invariant::Assert(&ctx, false, "ApplyEventsBatch must not be called on a DDLEventApplier.");
  return nullptr;
}

// Has three outcomes: an entry, an error, or null for both. The last means that there is nothing
// to act on, and callers must test the error first and the entry second. A non-null entry also
// proves that ev.CollUUID is set, which is what lets the handlers dereference it afterwards
// without another check.
std::pair<std::shared_ptr<const state::globalstate::UUIDEntry>, LabeledError> DDLEventApplier::entryOf(
    const opcontext::C& ctx, const event::ParsedEvent& ev) const {
  // An event without a UUID gets the same answer as a UUID that has no entry, so callers need a
  // single skip branch for both.
  if (!ev.CollUUID) return {nullptr, nullptr};
  auto [entry, err] = cfg_.uuidMap->GetOrLoadEntry(ctx, cfg_.dstClient, *ev.CollUUID);
  if (err) {
    // Reads ev.Ns without a check, so this method relies on ApplyEvent having refused events
    // without a namespace before any handler runs.
    return {nullptr, labelederror::Wrapf(err, "{} failed to look up the UUID map entry of collection {}.{} (source UUID {})",
                                         String(), ev.Ns->DB, ev.Ns->Coll, ev.CollUUID->String())};
  }
  return {entry, nullptr};
}

access::collections::OwnDestinationUUIDLookup DDLEventApplier::ownCollection() const {
  // The lambda holds its own copies of the map handle and the client instead of `this`. It takes
  // the context at each call, so a caller can pass the one of its current attempt.
  return [map = cfg_.uuidMap, client = cfg_.dstClient](const opcontext::C& c, const quarnlib::uuid::UUID& u) {
    return map->HasDstUUID(c, client, u);
  };
}

// For commands on one destination database. Both names are attached because the destination name
// may be a remapped one, and a retry message with only one of them could not be matched to the
// event.
retry::Retryer DDLEventApplier::dbRetryer(const std::string& srcDB, const std::string& dstDB) const {
  return cfg_.retryer.WithClientTypeLogField(access::handles::DestinationClientType).WithSourceAndDestinationDatabase(srcDB, dstDB);
}

LabeledError DDLEventApplier::ApplyEvent(const opcontext::C& ctx, const pipeline::ApplyEvent& msg) {
  // The set of event types passed here belongs to the DDL applier. An event that cannot be parsed
  // has no ParsedEvent to describe it, so this error carries only the applier's own text and does
  // not go through wrapEventApplicationError.
  auto parsed = event::ParsedEventFromApplyEvent(msg, event::DDLApplierEvents());
  if (!parsed.ok()) {
    return labelederror::NewFromErrorWithMsgf(parsed.error(), "{} failed to create a parsed event from apply event",
                                              String());
  }
  const event::ParsedEvent& ev = *parsed;
  const std::string_view op = ev.OpType;
  // Every handler addresses the event's database, and all but a database drop its collection or view: an event
  // without them gets an error, as the CRUD appliers give one, not a command addressed by an absent name.
  if (std::string_view missing = MissingNamespaceField(ev, op != "dropDatabase"); !missing.empty()) {
    return wrapEventApplicationError(*this, NewEventWithoutFieldError(String(), ev, missing), ev);
  }
  const std::string srcDB(ev.Ns->DB);
  // The mapping is applied once, here. From this point handlers send commands through dstDB and
  // use ev.Ns->DB for the source side: with sales mapped to sales_copy, a drop runs in sales_copy
  // while index correction keys still say sales.
  const access::handles::DestinationDatabase dstDB = cfg_.dstClient.Database(cfg_.nsr.GetDstDB(srcDB));
  LabeledError err;
  if (op == "create") {
    err = onCreateEvent(ctx, dstDB, ev);
  } else if (op == "drop") {
    err = onDropEvent(ctx, dstDB, ev);
  } else if (op == "dropDatabase") {
    err = onDropDatabaseEvent(ctx, dstDB, ev);
  } else if (op == "rename") {
    err = onRenameEvent(ctx, dstDB, ev);
  } else if (op == "modify") {
    err = onModifyEvent(ctx, dstDB, ev);
  } else if (op == "createIndexes" || op == "dropIndexes") {
    // Both types share a handler because neither builds nor drops anything at this point; each
    // only marks the named indexes for correction.
    err = onIndexChangingEvent(ctx, ev);
  } else if (op == "shardCollection") {
    err = onShardCollectionEvent(ctx, dstDB, ev);
  } else if (op == "migrateLastChunkFromShard") {
    err = onMigrateLastChunkFromShardEvent(ctx, ev);
  } else {
    // A type that passes parsing but has no branch above must end in an error, because returning
    // success would lose the change silently.
    err = createUnexpectedEventTypeError(*this, ev);
  }
  return wrapEventApplicationError(*this, err, ev);
}

// A collection is made in three steps: created under a temporary name, renamed to its final name
// by UUID, then recorded under that name in the UUID map. A view is created directly under its own
// name, with no entry.
LabeledError DDLEventApplier::onCreateEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                            const event::ParsedEvent& ev) {
  const std::string db(ev.Ns->DB);
  const std::string coll(ev.Ns->Coll);
  ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Str("database", db).Str(
      "collection", coll).Msg("DDL applier received create event.");
  // The option checks come before anything is created, so a refused event leaves no temporary
  // collection on the destination.
  if (auto err = access::collections::ValidateCollectionOptions(db, coll, ev.OpDesc)) {
    return labelederror::Wrap(err, "cannot create collection");
  }
  // Some collection types cannot be combined with a document filter. The check needs the filter's
  // types and the event's options, and is skipped when no filter is configured.
  if (cfg_.docFilterOpt) {
    if (auto err = prep::checks::FindUnsupportedCollectionError(db, coll, cfg_.docFilterOpt->Types, ev.OpDesc)) return err;
  }
  auto viewOn = ev.OpDesc.LookupErr("viewOn");
  // Only "element not found" means that the event creates a collection. Another lookup error means
  // that the description itself could not be read, and treating it as a collection could create
  // the wrong kind of namespace.
  if (!viewOn.ok() && !base::Is(viewOn.error(), quarn::bsoncore::ErrElementNotFound())) {
    return labelederror::Newf("failed to parse create event’s operation description ({})", ev.OpDesc.String());
  }
  if (!viewOn.ok()) {
    // The collection's UUID names its temporary collection and its entry.
    if (!ev.CollUUID) return NewEventWithoutFieldError(String(), ev, "collectionUUID");
    // Whether the collation is acceptable depends on the source being sharded, so the check asks
    // about the source namespace, written as database and collection joined by a dot, for example
    // shop.items.
    SourceNodeTypes getter(cfg_.srcTopologyCache.get());
    if (auto err = prep::checks::ForbidShardedSpecialCollation(ctx, getter, db + "." + coll, ev.OpDesc, cfg_.retryer)) {
      return err;
    }
    auto [dstUUID, cerr] = cfg_.ceh->ApplyCreateCollectionEvent(ctx, *this, dstDB, ev);
    if (cerr) return labelederror::Wrapf(cerr, "DDL applier failed to apply create collection event: {}", ev.String());
    // The name is derived from the migration name and the source UUID, so it can be computed again
    // here instead of being passed back by the create handler, and the two must keep using the
    // same derivation.
    const std::string tempName = access::collections::GetCollTempName(ctx.GetMigrationName(), *ev.CollUUID);
    access::collections::RenameFields f;
    f.DstClient = cfg_.dstClient;
    f.SrcDBName = db;
    f.DstDBName = dstDB.Name();
    f.DstCollName = tempName;
    f.NewCollName = coll;
    // The UUID returned by the creation identifies what is to be renamed; the temporary name alone
    // would not prove that it is the same collection.
    f.DstCollUUID = dstUUID;
    // Lets the rename tell a collection that belongs to this migration from a foreign one when it
    // looks at a destination UUID.
    f.UuidMap = ownCollection();
    if (auto err = access::collections::RenameCollection(ctx, cfg_.retryer, f)) {
      return labelederror::Wrapf(err, "DDL applier failed to rename temporary collection {} for create event: {}",
                                 base::Quote(tempName), ev.String());
    }
    // The entry named the temporary collection (whichever applier made it): every process that learns it from now
    // on addresses the collection where it is, and those that cached the temporary name follow the rename.
    if (auto err = cfg_.uuidMap->UpdateDstCollName(ctx, cfg_.dstClient, *ev.CollUUID, coll)) {
      return labelederror::Wrapf(err, "DDL applier failed to record the final name of the collection of create event: {}",
                                 ev.String());
    }
    return nullptr;
  }
  // The presence of viewOn has chosen this branch, but its value is still unchecked; it is
  // validated before the view is created.
  if (auto err = access::collections::ValidateViewOnOptions(db, coll, *viewOn)) return err;
  if (auto err = cfg_.ceh->ApplyCreateViewEvent(ctx, dstDB, ev)) {
    return labelederror::Wrapf(err, "DDL applier failed to apply create view event: {}", ev.String());
  }
  return nullptr;
}

// The event's UUID decides the path. With one, the collection is dropped by its destination UUID;
// without one, the event is about a view, which can be found only by name and needs a look at what
// holds that name now.
LabeledError DDLEventApplier::onDropEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                          const event::ParsedEvent& ev) {
  const std::string coll(ev.Ns->Coll);
  if (ev.CollUUID) {
    ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Msg(
        "DDL applier received drop event for a collection");
    auto [entry, rerr] = entryOf(ctx, ev);
    if (rerr) return rerr;
    if (!entry) {
      ctx.Logger().Info().Msgf("DDL applier found no UUID entry for collection {} with source UUID {}, skipping drop "
                               "collection event",
                               base::Quote(coll), ev.CollUUID->String());
      // Counts as success: with no entry there is no destination collection known for this source
      // UUID, and dropping by name instead could hit a different collection.
      return nullptr;
    }
    ctx.Logger().Info().Msgf("DDL applier dropping collection {} using destination UUID: {}", base::Quote(coll),
                             entry->DstUUID.String());
    // The destination UUID ties the drop to the mapped collection even if another one has taken
    // the name. Whether something was really dropped does not matter, since the wanted end state
    // is the same.
    auto [dropped, err] =
        access::collections::DropCollectionWithDstUUID(ctx, cfg_.retryer, cfg_.dstClient, dstDB.Name(), coll, entry->DstUUID);
    (void)dropped;
    if (err) return labelederror::Wrapf(err, "DDL applier failed to apply drop collection event: {}", ev.String());
    return nullptr;
  }
  ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Msgf(
      "{} received drop event for a view.", String());
  // The event names the view only by its name, and a collection may hold that name by now: one created after
  // the view's drop and copied from the catalog read after the start time, or renamed into place before a
  // restart replays this event. Dropping by name would empty that collection, so only a view is dropped.
  auto [spec, lerr] = access::collections::getCollectionSpec(ctx, cfg_.retryer, cfg_.dstClient, dstDB.Name(), coll);
  if (lerr) return labelederror::Wrapf(lerr, "DDL applier failed to apply drop view event: {}", ev.String());
  // A missing namespace and one of another type are both success. The log line keeps them apart by
  // writing "none" or the type that was found.
  if (!spec || spec->Type != "view") {
    ctx.Logger()
        .Info()
        .Str("database", dstDB.Name())
        .Str("collection", coll)
        .Str("destinationType", spec ? spec->Type : std::string("none"))
        .Msg("DDL applier found no view of the dropped view's name on the destination; nothing is dropped.");
    return nullptr;
  }
  auto [dropped, err] = access::collections::DropNamespaceByName(ctx, cfg_.retryer, cfg_.dstClient, dstDB.Name(), coll);
  (void)dropped;
  if (err) return labelederror::Wrapf(err, "DDL applier failed to apply drop view event: {}", ev.String());
  return nullptr;
}

// Only views are handled here; no collection is dropped. Dropping system.views removes the
// definitions of all the database's views at once, and when that is refused or fails, the views
// are listed and dropped one by one.
LabeledError DDLEventApplier::onDropDatabaseEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                                  const event::ParsedEvent& ev) {
  ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Msg(
      "DDL applier received drop database");
  const std::string srcDB(ev.Ns->DB);
  enum class outcome { dropped, notFound, unauthorized };
  // Carries the result out of the retry loop, because two of the server's errors are turned into
  // success there and could not be told apart afterwards.
  outcome result = outcome::dropped;
  LabeledError loopErr = dbRetryer(srcDB, dstDB.Name())
                             .WithCollectionLogField("system.views")
                             .RunForTransientErrorsOnly(ctx, fmt::format("Dropping {} (if it exists)", "system.views"),
                                                        [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                                          // Set again on each attempt, so that the value read
                                                          // after the loop describes the last attempt and not
                                                          // an earlier one.
                                                          result = outcome::dropped;
                                                          auto res = dstDB.RunCommand(c, bp::D{{"drop", "system.views"}});
                                                          LabeledError err = res.Err();
                                                          if (!err) return nullptr;
                                                          // A missing namespace is the wanted end state, and a
                                                          // lack of authorization will not change by trying
                                                          // again. Both return null to end the loop, and the
                                                          // outcome tells the code below which of them it was.
                                                          if (errors::IsNamespaceNotFoundError(err)) {
                                                            result = outcome::notFound;
                                                            return nullptr;
                                                          }
                                                          if (errors::IsUnauthorizedError(err)) {
                                                            result = outcome::unauthorized;
                                                            return nullptr;
                                                          }
                                                          // Left to the retryer, which repeats the command for
                                                          // transient errors only and otherwise hands the
                                                          // error back as loopErr.
                                                          return err;
                                                        });
  auto line = ctx.Logger().Info();
  // Without remapping one name is enough. With it both are logged, because the line would
  // otherwise name a database that the source does not have.
  if (srcDB == dstDB.Name()) {
    line.Str("database", dstDB.Name());
  } else {
    line.Str("remapSourceDatabase", srcDB).Str("remapDestinationDatabase", dstDB.Name());
  }
  line.Str("collection", "system.views").HandledError(loopErr);
  constexpr std::string_view kViewsOneByOne =
      "Kelvane will delete individual views instead; however, the collection itself will remain.";
  // A failed drop is logged as handled and not returned. It falls through to the one-by-one path,
  // as the unauthorized outcome does; the other two outcomes return, since no view is left to
  // drop.
  if (loopErr) {
    line.Msg(fmt::format("Failed to drop. {}", kViewsOneByOne));
  } else if (result == outcome::notFound) {
    line.Msg("Didn’t exist anyway.");
    return nullptr;
  } else if (result == outcome::unauthorized) {
    line.Msg(fmt::format("Kelvane lacks authorization to drop this collection. This is normal. {}", kViewsOneByOne));
  } else {
    line.Msg("Dropped successfully.");
    return nullptr;
  }
  return dropEachViewInDB(ctx, dstDB);
}

// Works in two phases: all names are read first, then each view is dropped with its own retries. A
// transient error during a drop therefore never restarts the listing.
LabeledError DDLEventApplier::dropEachViewInDB(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB) {
  const access::handles::DestinationDatabase admin = cfg_.dstClient.Database("admin");
  std::vector<std::string> views;
  LabeledError err =
      cfg_.retryer.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnly(
              ctx, fmt::format("Retrieving views for destination database {}.", dstDB.Name()),
              [&](const opcontext::C& c, retry::State&) -> LabeledError {
                // A retry reads the catalog from the start, so names kept from a broken attempt
                // would appear twice: an attempt that read a and b before failing would leave a,
                // b, a, b.
                views.clear();
                // $listCatalog without a collection runs on the admin database and returns the
                // whole catalog, so the database and the type have to be filtered here. Leaving
                // out the type filter would drop collections as well. The projection keeps only
                // the name.
                bp::A pipeline{bp::D{{"$listCatalog", bp::D{}}}, bp::D{{"$match", bp::D{{"db", dstDB.Name()}}}},
                               bp::D{{"$match", bp::D{{"type", bp::D{{"$eq", "view"}}}}}},
                               bp::D{{"$project", bp::D{{"_id", 0}, {"name", 1}}}}};
                auto [cursor, cerr] =
                    admin.RunCommandCursor(c, bp::D{{"aggregate", 1}, {"pipeline", pipeline}, {"cursor", bp::D{}}});
                if (cerr) return cerr;
                while (cursor->Next(c.Context())) {
                  auto name = cursor->Current.Lookup("name").StringValueOK();
                  if (name) views.push_back(*name);
                }
                // Next returns false at the end of the results and on an error alike. Without
                // reading Err, a listing that was cut short would pass for a complete one and some
                // views would stay.
                base::Error cursorErr = cursor->Err();
                (void)cursor->Close(c.Context());
                return labelederror::NewFromError(cursorErr);
              });
  if (err) {
    return labelederror::Wrapf(err, "DDL applier got a cursor error when retrieving views for the destination database {}",
                               dstDB.Name());
  }
  for (const auto& view : views) {
    auto [dropped, derr] = access::collections::DropNamespaceByName(ctx, cfg_.retryer, cfg_.dstClient, dstDB.Name(), view);
    (void)dropped;
    // The first failure ends the loop, and views already dropped stay dropped. Applying the event
    // again is not hindered by that, because the list is read afresh and holds only what is left.
    if (derr) {
      return labelederror::Wrapf(derr, "DDL applier failed to drop view {} as part of dropping database {}", view,
                                 dstDB.Name())
          .WithDatabase(dstDB.Name())
          .WithCollection(view);
    }
  }
  return nullptr;
}

// The overwritten target is dropped first, because its name must be free before the rename. The
// rename itself then goes by the destination UUID of the renamed collection.
LabeledError DDLEventApplier::onRenameEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                            const event::ParsedEvent& ev) {
  ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Msg(
      "DDL applier received rename event");
  auto [desc, derr] = event::GetRenameOpDesc(ev);
  if (derr) return derr;
  if (desc.To.DB.empty() || desc.To.Coll.empty()) {
    return NewEventWithoutFieldError(String(), ev, desc.To.DB.empty() ? "operationDescription.to.db"
                                                                      : "operationDescription.to.coll");
  }
  // The target comes from the server's bytes: a rename into another database ends the sync with an error
  // rather than the process.
  if (desc.To.DB != ev.Ns->DB) {
    return labelederror::Newf("Rename event must not be generated for cross-database rename, current database: {}, "
                              "target database: {}",
                              dstDB.Name(), desc.To.DB)
        .WithClientTypeText("source");
  }
  const std::string coll(ev.Ns->Coll);
  // Set when the rename replaced an existing collection, and holds that collection's source UUID,
  // so it needs its own lookup besides the one for the renamed collection.
  if (desc.DropTarget) {
    auto [target, terr] = cfg_.uuidMap->GetOrLoadEntry(ctx, cfg_.dstClient, *desc.DropTarget);
    if (terr) return terr;
    // An unknown target is an error, while an unknown renamed collection is only skipped below:
    // something may still hold the target name, and there is no UUID by which to remove it.
    if (!target) {
      return labelederror::Newf("DDL applier received rename(dropTarget={}) event, but that source UUID isn’t in the "
                                "UUID map.",
                                desc.DropTarget->String());
    }
    auto [dropped, err] =
        access::collections::DropCollectionWithDstUUID(ctx, cfg_.retryer, cfg_.dstClient, dstDB.Name(), coll, target->DstUUID);
    (void)dropped;
    if (err) {
      return labelederror::Wrapf(err, "DDL applier failed to drop target collection prior to renaming, event: {}",
                                 ev.String());
    }
  }
  auto [entry, rerr] = entryOf(ctx, ev);
  if (rerr) return rerr;
  if (!entry) {
    ctx.Logger().Info().Msgf("DDL applier found no UUID entry for collection {} with source UUID {}, skip renaming "
                             "collection",
                             coll, uuidText(ev.CollUUID));
    return nullptr;
  }
  access::collections::RenameFields f;
  f.DstClient = cfg_.dstClient;
  f.SrcDBName = std::string(ev.Ns->DB);
  f.DstDBName = dstDB.Name();
  // The old name says where the collection is expected, and the UUID set below says which
  // collection is meant.
  f.DstCollName = coll;
  f.NewCollName = desc.To.Coll;
  f.DstCollUUID = entry->DstUUID;
  f.UuidMap = ownCollection();
  if (auto err = access::collections::RenameCollection(ctx, cfg_.retryer, f)) {
    return labelederror::Wrapf(err, "DDL applier failed to apply rename event: {}", ev.String());
  }
  return nullptr;
}

// One event may carry several kinds of change. Each part present is applied in turn: capped
// limits, index, view, then collection options. The first error ends the method and leaves the
// earlier parts applied.
LabeledError DDLEventApplier::onModifyEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                            const event::ParsedEvent& ev) {
  ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Msg(
      "DDL applier received modify event");
  auto [desc, derr] = event::GetModifyOpDesc(ev);
  if (derr) return labelederror::Wrapf(derr, "DDL applier failed to parse operation description of event: {}", ev.String());
  const std::string db(ev.Ns->DB);
  const std::string coll(ev.Ns->Coll);
  // New capped limits go into the UUID map entry, and no collMod for them is sent from this block.
  // A missing entry skips just this part; the parts below still run and do their own lookups.
  if (desc.HasCapped()) {
    auto [entry, rerr] = entryOf(ctx, ev);
    if (rerr) return rerr;
    if (!entry) {
      ctx.Logger().Info().Msgf("DDL applier found no UUID entry for collection {} with source UUID {}, skip modifying "
                               "capped spec",
                               coll, uuidText(ev.CollUUID));
    } else {
      // A limit that the event does not mention stays empty instead of becoming zero. An event
      // that changes only the size to 1048576 passes that size and an empty max.
      std::optional<int64_t> size;
      std::optional<int64_t> max;
      if (desc.CappedSize.IsSome()) size = desc.CappedSize.MustGet();
      if (desc.CappedMax.IsSome()) max = desc.CappedMax.MustGet();
      if (auto err = cfg_.uuidMap->UpdateCappedSpec(ctx, cfg_.dstClient, *ev.CollUUID, coll, size, max)) {
        auto inner = labelederror::Wrapf(err, "failed to update capped spec for collection {}.{}", db, coll);
        return labelederror::Wrapf(inner, "DDL applier failed to apply capped-collection modification event: {}",
                                   ev.String());
      }
    }
  }
  if (desc.Index.IsSome()) {
    if (auto err = modifyIndex(ctx, ev, desc.Index.MustGet())) {
      return labelederror::Wrapf(err, "DDL applier failed to apply index modification event: {}", ev.String());
    }
  }
  if (auto parts = desc.GetViewCollModParts()) {
    if (auto err = modifyView(ctx, dstDB, ev, *parts)) {
      return labelederror::Wrapf(err, "DDL applier failed to apply view modification event: {}", ev.String());
    }
  }
  if (auto parts = desc.GetCollectionCollModParts()) {
    if (auto err = modifyCollection(ctx, dstDB, ev, *parts)) {
      return labelederror::Wrapf(err, "DDL applier failed to apply collection modification event: {}", ev.String());
    }
  }
  return nullptr;
}

// Sends no collMod. It raises the correction counter of this one index, and the index corrector is
// what compares and repairs it.
LabeledError DDLEventApplier::modifyIndex(const opcontext::C& ctx, const event::ParsedEvent& ev,
                                          const event::IndexMod& index) {
  const std::string coll(ev.Ns->Coll);
  if (!cfg_.shouldBuildIndexesDuringCEA) {
    ctx.Logger().Info().Msgf("Skipping modifying index [{{Name:{}}}] for collection {} with source UUID {}, because "
                             "shouldBuildIndexesDuringCEA was set to `never` when /start was called",
                             index.Name, coll, uuidText(ev.CollUUID));
    return nullptr;
  }
  auto [entry, rerr] = entryOf(ctx, ev);
  if (rerr) return rerr;
  if (!entry) {
    ctx.Logger().Info().Msgf("DDL applier found no UUID entry for collection {} with source UUID {}, skip modifying "
                             "index spec",
                             coll, uuidText(ev.CollUUID));
    return nullptr;
  }
  ctx.Logger()
      .Info()
      .Str("IndexName", index.Name)
      .Str("Ns", fmt::format("{{ db: {}, coll: {}, sourceUUID: {}, destUUID: {} }}", ev.Ns->DB, coll,
                             uuidText(ev.CollUUID), entry->DstUUID.String()))
      .Msg("collMod updating index");
  // The key is made of source identifiers: source database, source UUID and index name.
  // onIndexChangingEvent builds it the same way, so a creation and a later modification of one
  // index count under the same key.
  return cfg_.idc->IncrementShouldCorrectCounter(
      ctx, prep::indexes::IndexCorrectionKey{std::string(ev.Ns->DB), *ev.CollUUID, index.Name},
      ev.ClusterTime.value_or(bp::Timestamp{}));
}

LabeledError DDLEventApplier::modifyView(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                         const event::ParsedEvent& ev, const bp::D& parts) {
  const std::string view(ev.Ns->Coll);
  // The command name must be the first field of a command document, so the event's parts are
  // appended after it. Changing view v to read from b gives {collMod: "v", viewOn: "b", ...}.
  bp::D cmd{{"collMod", view}};
  cmd.insert(cmd.end(), parts.begin(), parts.end());
  // The command is the same for each attempt, so it is built once outside the loop, unlike the
  // collection variant, whose name may change between attempts.
  return dbRetryer(std::string(ev.Ns->DB), dstDB.Name())
      .RunForTransientErrorsOnly(ctx, fmt::format("Applying collMod on view {}.", base::QuoteBackquote(view)),
                                 [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                   c.Logger().Info().Str("database", dstDB.Name()).Str("cmd", ddlDocText(cmd)).Msgf(
                                       "Modifying view {}.", base::QuoteBackquote(view));
                                   return dstDB.RunCommand(c, cmd).Err();
                                 });
}

// Follows the collection by its destination UUID, so the change still lands if the collection has
// a different name on the destination than the event says.
LabeledError DDLEventApplier::modifyCollection(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                               const event::ParsedEvent& ev, const bp::D& parts) {
  const std::string coll(ev.Ns->Coll);
  auto [entry, rerr] = entryOf(ctx, ev);
  if (rerr) return rerr;
  if (!entry) {
    ctx.Logger().Info().Msgf("DDL applier found no UUID entry for collection {} with source UUID {}, skip modifying "
                             "collection",
                             coll, uuidText(ev.CollUUID));
    return nullptr;
  }
  // Checked after the entry lookup, so a collection that is not being migrated is skipped and
  // cannot fail the event for its type.
  if (cfg_.docFilterOpt) {
    if (auto err = prep::checks::FindUnsupportedCollectionError(ev.Ns->DB, coll, cfg_.docFilterOpt->Types, ev.OpDesc)) {
      return err;
    }
  }
  const quarnlib::uuid::UUID dstUUID = entry->DstUUID;
  auto [name, err] = access::collections::FollowingCollectionUUID(dbRetryer(std::string(ev.Ns->DB), dstDB.Name()),
                                                                  cfg_.dstClient, dstDB.Name(), dstUUID)
                         .WithCollectionUUIDLogField(dstUUID)
                         .RunForUUIDAndTransientErrors(
                             ctx, "Applying collMod on collection.", coll,
                             [&](const opcontext::C& c, retry::State&, const std::string& actual) -> LabeledError {
                               // Built inside the attempt because `actual` is the name known for
                               // this try. If the event says a but the collection is now b, a
                               // later try can send collMod b with the same UUID. Subtype 4 is the
                               // BSON subtype of a UUID, and the server refuses the command when
                               // name and UUID do not belong together.
                               bp::D cmd{{"collMod", actual}, {"collectionUUID", bp::Binary{4, std::vector<uint8_t>(
                                                                                                   dstUUID.bytes.begin(),
                                                                                                   dstUUID.bytes.end())}}};
                               cmd.insert(cmd.end(), parts.begin(), parts.end());
                               c.Logger().Info().Str("cmd", ddlDocText(cmd)).Msg("Modifying collection.");
                               return dstDB.RunCommand(c, cmd).Err();
                             });
  (void)name;
  // Returned without context of its own; onModifyEvent adds the event text.
  return err;
}

LabeledError DDLEventApplier::onIndexChangingEvent(const opcontext::C& ctx, const event::ParsedEvent& ev) {
  ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Msg(
      "DDL applier received Index changing event");
  // Parsed before the setting is looked at, so a malformed description is an error even when index
  // building is off.
  auto [desc, derr] = event::GetIndexesOpDesc(ev);
  if (derr) return derr;
  const std::string coll(ev.Ns->Coll);
  if (!cfg_.shouldBuildIndexesDuringCEA) {
    // The list is built for the log only. Two indexes give {Indexes:[{Name:a_1 Key:...} {Name:b_1
    // Key:...}]}, with a space between items and none before the first.
    std::string list = "{Indexes:[";
    for (size_t i = 0; i < desc.Indexes.size(); ++i) {
      if (i > 0) list += " ";
      list += fmt::format("{{Name:{} Key:{}}}", desc.Indexes[i].Name, ddlDocText(desc.Indexes[i].Key));
    }
    list += "]}";
    ctx.Logger().Info().Msgf("Skipping indexes operation for {} for collection {} with source UUID {}, because "
                             "shouldBuildIndexesDuringCEA was set to `never` when /start was called",
                             list, coll, uuidText(ev.CollUUID));
    return nullptr;
  }
  auto [entry, rerr] = entryOf(ctx, ev);
  if (rerr) return rerr;
  if (!entry) {
    ctx.Logger().Info().Msgf("DDL applier found no UUID entry for collection {} with source UUID {}, skip handling "
                             "create/drop indexes",
                             coll, uuidText(ev.CollUUID));
    return nullptr;
  }
  // Each index of the event has its own counter, so an event with three indexes makes three calls.
  // A failure on the second leaves the first one counted.
  for (const auto& index : desc.Indexes) {
    if (auto err = cfg_.idc->IncrementShouldCorrectCounter(
            ctx, prep::indexes::IndexCorrectionKey{std::string(ev.Ns->DB), *ev.CollUUID, index.Name},
            ev.ClusterTime.value_or(bp::Timestamp{}))) {
      return labelederror::Wrapf(err, "DDL applier failed to apply index changing event {}", ev.String());
    }
  }
  return nullptr;
}

// The order matters: sharding is enabled for the database, the source collection is checked, a
// supporting index is made and recorded, and only then is the collection sharded.
LabeledError DDLEventApplier::onShardCollectionEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                                     const event::ParsedEvent& ev) {
  ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Msg(
      "DDL applier received shard collection");
  auto [desc, derr] = event::GetShardCollectionOpDesc(ev);
  if (derr) return labelederror::Wrap(derr, "failed to get shard collection event opDesc field");
  // Comes before the entry lookup, so the database is enabled for sharding even when the
  // collection itself is then skipped.
  if (auto err = access::sharding::EnableShardingWithPrimaryShard(ctx, cfg_.retryer, dstDB.Name(), cfg_.dstClient, {})) {
    return err;
  }
  const std::string db(ev.Ns->DB);
  const std::string coll(ev.Ns->Coll);
  auto [entry, rerr] = entryOf(ctx, ev);
  if (rerr) return rerr;
  if (!entry) {
    ctx.Logger().Info().Msgf("DDL applier found no UUID entry for collection {} with source UUID {}, skip sharding "
                             "collection",
                             coll, uuidText(ev.CollUUID));
    return nullptr;
  }
  invariant::Assert(&ctx, entry->DstUUID != quarnlib::uuid::UUID{}, "destination UUID should be nonempty (entry: {})",
                    entry->String());
  // Asks the source by UUID, so a collection renamed since the event is still found, and a new one
  // under the old name is not mistaken for it.
  auto [spec, serr] = access::collections::GetSpecFromCollectionUUIDWithRetryer(ctx, cfg_.retryer,
                                                                            cfg_.srcClient.Database(db), *ev.CollUUID);
  if (serr) {
    return labelederror::Wrapf(serr, "failed to determine if collection {}.{} (UUID: {}) still exists", db, coll,
                               entry->DstUUID.String());
  }
  // The collection was dropped on the source after this event, so sharding its copy would be
  // wasted work.
  if (spec.IsNone()) {
    ctx.Logger().Info().Str("event", ev.String()).Msg("Source collection no longer exists; ignoring event");
    return nullptr;
  }
  // The server shards a collection that holds documents only if an index supports the shard key,
  // and the real index may not exist on the destination yet. The dummy index fills that place.
  if (auto err = access::placeholder_indexes::CreateDummyShardIndexForNewerVersions(ctx, cfg_.retryer, cfg_.dstClient, dstDB.Name(), coll,
                                                                   quarnlib::option::Some(entry->DstUUID),
                                                                   desc.ShardKey)) {
    return labelederror::Wrapf(err, "failed to create dummy index for {}.{}", dstDB.Name(), coll);
  }
  // Recorded under the source UUID before sharding starts, so a failure in the next step does not
  // leave a dummy index that the map knows nothing about.
  if (auto err = cfg_.uuidMap->TrackDummyShardKeyIndex(ctx, cfg_.dstClient, *ev.CollUUID)) {
    return labelederror::Wrapf(err, "failed to track dummy index for {}.{}", db, coll);
  }
  // Uses the same destination UUID and shard key as the dummy index above; a different key here
  // would leave that index without use.
  if (auto err = access::sharding::ShardCollectionGeneric(ctx, cfg_.retryer, cfg_.dstClient, dstDB.Name(), coll, entry->DstUUID,
                                                  desc.ShardKey, desc.Unique, desc.Collation, false)) {
    return labelederror::Wrapf(err, "DDL applier failed to apply shardCollection event: {}", ev.String());
  }
  return nullptr;
}

// Changes no data or metadata on the destination directly. It marks the whole collection for index
// correction, since the call takes no index name.
LabeledError DDLEventApplier::onMigrateLastChunkFromShardEvent(const opcontext::C& ctx,
                                                               const event::ParsedEvent& ev) {
  ctx.Logger().Info().Dict("event", [&](logger::Event& e) { ev.WriteLogFields(e); }).Msg(
      "DDL applier received migrateLastChunkFromShard event");
  auto [entry, rerr] = entryOf(ctx, ev);
  if (rerr) return rerr;
  if (!entry) {
    ctx.Logger().Info().Msgf("DDL applier found no UUID entry for collection {} with source UUID {}, skip handling "
                             "MigrateLastChunkFromShard",
                             ev.Ns ? std::string(ev.Ns->Coll) : std::string(), uuidText(ev.CollUUID));
    return nullptr;
  }
  // Without index building there is nothing to correct, so the event is finished. The cluster time
  // passed below falls back to an empty timestamp when the event carries none, as in the other
  // calls to the corrector.
  if (!cfg_.shouldBuildIndexesDuringCEA) return nullptr;
  if (auto err = cfg_.idc->IncrementShouldCorrectCounterForCollection(ctx, std::string(ev.Ns->DB), *ev.CollUUID,
                                                                      ev.ClusterTime.value_or(bp::Timestamp{}))) {
    return labelederror::Wrapf(err, "DDL applier failed to apply MigrateLastChunkFromShard event: {}", ev.String());
  }
  return nullptr;
}

}  // namespace kelvane::replay::apply
