/*
 * Sends drop and renameCollection commands to the destination inside retry loops, clears a name
 * that blocks a rename, and refuses source namespaces by type, options or viewOn. Both kinds of
 * rename go through doRename, which RenameCollection calls up to three times;
 * RenameCollectionInInitialization adds a lookup by UUID on top. A command body may run more than
 * once, so finding the work already done counts as success. Errors gain context on the way up, and
 * the server's code is still read from the wrapped error to choose the next step.
 */
#include "kelvane/access/collections/drop_rename.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/access/collections/names.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bsoncore/errors.h"
#include "quarnlib/quarn/collection_uuid.h"

namespace kelvane::access::collections {

using labelederror::LabeledError;
using quarn::bson::primitive::Binary;
using quarn::bson::primitive::D;
using quarnlib::uuid::UUID;

// The error is built on the first call, once even when threads race for it, and each caller gets a
// reference to that same object.
const LabeledError& NamespaceConflictError() {
  static const LabeledError err = labelederror::New(
      "namespace conflict detected", {labelederror::ConflictingNamespaceError, labelederror::NonTransientError});
  return err;
}

const LabeledError& UnsupportedCollErr() {
  static const LabeledError err = labelederror::New("unsupported collection type");
  return err;
}

namespace {

// Subtype 4 is BSON's standard UUID subtype; the bytes go in as stored, without reordering.
Binary uuidValue(const UUID& u) { return Binary{4, {u.bytes.begin(), u.bytes.end()}}; }

// Also applied to errors that doRename has already wrapped, so wrapping must keep the server's
// code readable.
bool hasCode(const base::Error& err, errors::ErrorCode code) { return errors::GetErrorCode(err) == code; }

}  // namespace

std::pair<bool, LabeledError> DropCollectionWithDstUUID(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                         const access::handles::DestinationClient& client,
                                                         const std::string& dbName, const std::string& expectedName,
                                                         const UUID& dstUUID) {
  // Only a drop the server carried out counts: a collection already gone, a UUID that names none any more and
  // an empty expected name all mean nothing was dropped here.
  bool dropped = false;
  // The callback can return only an error, so it reports the drop through the captured flag. Its
  // name argument starts as expectedName and changes when the loop follows a rename: if "a" has
  // become "b", the next command drops "b". The final name the loop returns is not needed.
  auto [name, err] =
      FollowingCollectionUUID(retryer, client, dbName, dstUUID)
          .WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(dbName)
          .WithCollectionUUIDLogField(dstUUID)
          .RunForUUIDAndTransientErrors(
              ctx, "Dropping collection.", expectedName,
              [&](const opcontext::C& actx, retry::State&, const std::string& current) -> LabeledError {
                // Name and UUID are sent together, so the command does not ask for the drop of
                // another collection that has since taken the name.
                D cmd{{"drop", current}, {"collectionUUID", uuidValue(dstUUID)}};
                LabeledError cerr = client.Database(dbName).RunCommand(actx, cmd).Err();
                if (!cerr) {
                  dropped = true;
                  return nullptr;
                }
                if (hasCode(cerr, errors::NamespaceNotFound)) {
                  actx.Logger()
                      .Info()
                      .Database(dbName)
                      .Collection(current)
                      .CollectionUUID(dstUUID)
                      .Msg("Destination collection was already dropped.");
                  dropped = false;
                  return nullptr;
                }
                // Other failures go back to the loop, which decides whether to try again.
                return labelederror::Wrapf(cerr, "command ({}) failed", access::cluster::DescribeCommand(cmd));
              });
  (void)name;
  if (err) return {false, err};
  return {dropped, nullptr};
}

// Sends the bare name without a UUID, which is what makes it usable for views. It applies to
// whatever holds the name at that moment, so the caller must have settled that first.
std::pair<bool, LabeledError> DropNamespaceByName(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                  const access::handles::DestinationClient& client, const std::string& dbName,
                                                  const std::string& collName) {
  bool dropped = true;
  LabeledError err = retryer.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(dbName)
                         .WithCollectionLogField(collName)
                         .RunForTransientErrorsOnly(
                             ctx, "Dropping destination collection or view using name.",
                             [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                               dropped = true;
                               LabeledError cerr = client.Database(dbName).RunCommand(actx, D{{"drop", collName}}).Err();
                               // A missing namespace is turned into success with false, so
                               // repeating a finished drop does not fail.
                               if (cerr && hasCode(cerr, errors::NamespaceNotFound)) {
                                 actx.Logger()
                                     .Info()
                                     .Database(dbName)
                                     .Str("collectionOrView", collName)
                                     .Msg("Destination collection or view not found.");
                                 dropped = false;
                                 return nullptr;
                               }
                               // Null on success, so this one return both ends the loop and hands
                               // failures to it.
                               return cerr;
                             });
  if (err) return {false, labelederror::Wrapf(err, "failed to drop collection or view {}.{}", dbName, collName)};
  return {dropped, nullptr};
}

namespace {

// Names and UUID are arguments instead of being read from f, because RenameCollection also uses
// this to move a different collection out of the way. From f it takes only the client, the
// database and DropTargetUUIDOpt.
LabeledError doRename(const opcontext::C& ctx, const retry::Retryer& retryer, const RenameFields& f,
                      const std::string& from, const std::string& to, const UUID& u) {
  // The target stays fixed over all attempts while the source follows the collection. With
  // database "db", from "a" and to "b", the target is "db.b" and the first source is "db.a".
  const std::string target = f.DstDBName + "." + to;
  auto [name, err] =
      FollowingCollectionUUID(retryer, f.DstClient, f.DstDBName, u)
          .WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField("admin")
          .WithCollectionUUIDLogField(u)
          .RunForUUIDAndTransientErrors(
              ctx,
              fmt::format("Renaming DB {}\u2019s collection {} (UUID: {}) to target name {}", base::Quote(f.DstDBName),
                          base::Quote(from), u.String(), base::Quote(to)),
              from, [&](const opcontext::C& actx, retry::State&, const std::string& current) -> LabeledError {
                const std::string source = f.DstDBName + "." + current;
                // An earlier attempt may have taken effect although its reply was lost. When the
                // loop then passes the new name "b", source and target are both "db.b", and the
                // rename counts as done.
                if (source == target) {
                  actx.Logger().Debug().Collection(current).Msgf(
                      "Collection {} is already renamed. Skipping applying rename.", source);
                  return nullptr;
                }
                // The command runs on admin, so both names must carry their database.
                D cmd{{"renameCollection", source}, {"to", target}, {"collectionUUID", uuidValue(u)}};
                // dropTarget is a UUID here, naming the one collection that may be replaced.
                // Without it, an occupied target comes back as NamespaceExists, which
                // RenameCollection handles.
                if (f.DropTargetUUIDOpt.IsSome()) cmd.push_back({"dropTarget", uuidValue(f.DropTargetUUIDOpt.MustGet())});
                LabeledError cerr = f.DstClient.Database("admin").RunCommand(actx, cmd).Err();
                if (cerr) return labelederror::Wrapf(cerr, "rename command ({}) failed", access::cluster::DescribeCommand(cmd));
                return nullptr;
              });
  (void)name;
  return err;
}

}  // namespace

// Tries the plain rename first and examines the target only after NamespaceExists. The conflict is
// resolved at most once: if the name is taken again before the second rename, that error is
// returned.
LabeledError RenameCollection(const opcontext::C& ctx, const retry::Retryer& retryer, const RenameFields& f) {
  LabeledError err = doRename(ctx, retryer, f, f.DstCollName, f.NewCollName, f.DstCollUUID);
  if (!err) return nullptr;
  if (!hasCode(err, errors::NamespaceExists)) {
    // The wrapped error still yields its server code, which RenameCollectionInInitialization needs
    // to spot NamespaceNotFound.
    return labelederror::Wrapf(err, "failed to rename destination collection to {}", f.NewCollName);
  }
  ctx.Logger()
      .Info()
      .Database(f.DstDBName)
      .Collection(f.DstCollName)
      .AnErr("handledError", err)
      .Str("newName", f.NewCollName)
      .Msg("New collection name already seems to exist on destination. Fetching conflicting collection\u2019s UUID.");

  auto [collType, foundUUID, gerr] = access::collections::GetCollectionUUID(ctx, retryer, f.DstClient, f.DstDBName, f.NewCollName);
  if (gerr) return labelederror::Wrap(gerr, "failed to retrieve the conflicting collection's UUID");

  // Returns an unfinished event, so each branch can add fields before Msg. The init-capture is
  // used because collType is a structured binding, which not every compiler captures directly.
  auto logEvent = [&, &collType = collType] {
    logger::Event e = ctx.Logger().Info();
    e.Database(f.DstDBName).Str("oldName", f.DstCollName).Str("newName", f.NewCollName).Str("collectionType", collType);
    return e;
  };
  if (collType == "view") {
    logEvent().Msg("New collection is a view. Dropping it.");
    // A view stores no documents of its own, so dropping it loses no data, and without a UUID it
    // can only be addressed by name.
    auto [dropped, derr] = DropNamespaceByName(ctx, retryer, f.DstClient, f.DstDBName, f.NewCollName);
    (void)dropped;
    if (derr) {
      return labelederror::Wrapf(derr, "DDL applier failed to drop view {} during collection rename conflict",
                                 base::Quote(f.NewCollName));
    }
  } else if (collType == "collection") {
    // Guards the MustGet below: a collection reported without a UUID stops here as an invariant
    // failure.
    invariant::Assert(&ctx, foundUUID.IsSome(), "Non-view ({}.{}) should have a UUID.", f.DstDBName, f.NewCollName);
    const UUID found = foundUUID.MustGet();
    // Stays false when no lookup was supplied, so every existing collection then counts as foreign
    // and the rename is refused.
    bool own = false;
    if (f.UuidMap) {
      auto [mine, oerr] = f.UuidMap(ctx, found);
      // When ownership cannot be told, the call ends before anything on the destination is moved.
      if (oerr) {
        return labelederror::Wrapf(oerr, "failed to tell whether collection {} is one of the migration's own",
                                   f.NewCollName);
      }
      own = mine;
    }
    // A foreign collection is left untouched. Wrapping the shared error lets callers recognise the
    // conflict under the added message.
    if (!own) {
      return labelederror::Wrapf(NamespaceConflictError(),
                                 "collection {} is pre-existing on the destination; renaming is not allowed",
                                 f.NewCollName);
    }
    // Built from the migration name and the UUID of the collection being moved, not from the
    // contested name.
    const std::string tempName = access::collections::GetCollTempName(ctx.GetMigrationName(), found);
    logEvent().Str("tempName", tempName).Msg(
        "The new collection name already exists on the destination. This can happen if kelvane replays events in "
        "the change stream, or if the change stream is applying events that predate collection copy. The existing "
        "collection will be renamed. A future event should rename it back into place.");
    // This moves the collection holding the name, hence found and not DstCollUUID. To rename "a"
    // to "b" while an own collection holds "b", that one goes from "b" to the temporary name, and
    // then "a" becomes "b".
    if (LabeledError rerr = doRename(ctx, retryer, f, f.NewCollName, tempName, found)) {
      return labelederror::Wrapf(rerr, "failed to rename collection {} to a temp name", f.NewCollName);
    }
  } else {
    // Any other type, such as "timeseries", ends here with nothing dropped or moved.
    return labelederror::Newf("Collection {} is of unrecognized type ({}); cannot rename",
                              base::QuoteBackquote(f.DstDBName + "." + f.DstCollName), collType);
  }

  // Reached only once one of the two branches above has freed the name.
  if (LabeledError rerr = doRename(ctx, retryer, f, f.DstCollName, f.NewCollName, f.DstCollUUID)) {
    return labelederror::Wrapf(rerr,
                               "failed to retry renaming collection to {} after conflicting collection/view was resolved",
                               f.NewCollName);
  }
  return nullptr;
}

// Without the collectionUUID parameter, repeating a finished rename can fail with
// NamespaceNotFound, since the old name is gone. A lookup by UUID then tells a finished rename
// from a missing collection.
LabeledError RenameCollectionInInitialization(const opcontext::C& ctx, const retry::Retryer& retryer,
                                              const RenameFields& f) {
  LabeledError err = RenameCollection(ctx, retryer, f);
  // Where the parameter is supported, the result of RenameCollection is final, success or error.
  if (!f.DstClient.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::CollUUIDParameterNotSupported)) return err;
  if (!err || !hasCode(err, errors::NamespaceNotFound)) return err;
  ctx.Logger()
      .Debug()
      .Database(f.DstDBName)
      .Collection(f.DstCollName)
      .AnErr("handledError", err)
      .Str("newName", f.NewCollName)
      .Msg("Target collection does not exist on the destination. Verifying that it's because the collection is "
           "already renamed.");
  auto [spec, serr] =
      GetSpecFromCollectionUUIDWithRetryer(ctx, retryer, f.DstClient.Database(f.DstDBName), f.DstCollUUID);
  if (serr) return serr;
  if (spec.IsSome()) {
    // If "a" was renamed to "b" by an earlier run, the UUID is found under "b" and the call
    // succeeds. Found under "c", it is an error. Both errors below are new ones and do not carry
    // the server code of err.
    if (spec.MustGet().Name == f.NewCollName) return nullptr;
    return labelederror::New("new collection name does not exist on the destination")
        .WithClientType(access::handles::DestinationClientType)
        .WithDatabase(f.DstDBName)
        .WithCollection(f.NewCollName);
  }
  return labelederror::New("no collection specifications found")
      .WithClientType(access::handles::DestinationClientType)
      .WithDatabase(f.DstDBName)
      .WithCollectionUUID(f.DstCollUUID);
}

// An empty option with a null error means the lookup worked and found nothing, so check the error
// before the option.
std::pair<quarnlib::option::Option<quarn::CollectionSpecification>, LabeledError> GetSpecFromCollectionUUIDWithRetryer(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeDatabase& db, const UUID& collUUID) {
  quarnlib::option::Option<quarn::CollectionSpecification> spec;
  LabeledError err =
      retryer.WithDatabaseLogField(db.Name())
          .WithCollectionUUIDLogField(collUUID)
          .RunForTransientErrorsOnly(
              ctx,
              fmt::format("Looking up a collection\u2019s specification from db {}, uuid: {}.", base::Quote(db.Name()),
                          collUUID.String()),
              [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                auto r = quarnlib::quarn::GetSpecFromCollectionUUID(actx.Context(), *db.UnsafeClient().GetClient(),
                                                                   db.Name(), collUUID);
                // The library returns its own error type; it is converted because the retry loop
                // takes a LabeledError. A failed attempt leaves spec untouched.
                if (!r.ok()) return labelederror::NewFromError(r.error());
                spec = *r;
                return nullptr;
              });
  return {spec, err};
}

namespace {

// Wraps the shared UnsupportedCollErr, so each refusal has its own message but the same identity,
// and adds the label, which the shared error lacks.
LabeledError decorateUnsupportedNsErr(const std::string& message, const std::string& dbName,
                                      const std::string& collName) {
  return labelederror::Wrap(UnsupportedCollErr(), message)
      .WithDatabase(dbName)
      .WithCollection(collName)
      .WithLabels({labelederror::UnsupportedCollectionTypeError});
}

}  // namespace

// Works as an allow list: only two exact strings pass, and an empty or new type is refused as
// unknown. Time series is refused too, but with a clearer message.
LabeledError ValidateCollectionType(const std::string& dbName, const std::string& collName,
                                    const std::string& collType) {
  if (collType == "collection" || collType == "view") return nullptr;
  const std::string ns = base::QuoteBackquote(dbName + "." + collName);
  if (collType == "timeseries") {
    return decorateUnsupportedNsErr(fmt::format("{} is a timeseries collection, which kelvane forbids", ns), dbName,
                                    collName);
  }
  return decorateUnsupportedNsErr(fmt::format("namespace {} is of unknown type ({})", ns, collType), dbName, collName);
}

LabeledError ValidateCollectionOptions(const std::string& dbName, const std::string& collName,
                                       const quarn::bson::Raw& collOpts) {
  // The presence of the field decides; its value is not examined.
  auto v = collOpts.LookupErr("encryptedFields");
  if (v.ok()) {
    return decorateUnsupportedNsErr(
        fmt::format("{} uses queryable encryption, which kelvane forbids", base::QuoteBackquote(dbName + "." + collName)),
        dbName, collName);
  }
  // A missing field is the accepted case. Any other lookup error leaves the question open, so it
  // is returned as a failure without the unsupported-type label.
  if (base::Is(v.error(), quarn::bsoncore::ErrElementNotFound())) return nullptr;
  return labelederror::NewFromErrorWithMsg(
             v.error(), fmt::format("failed to check if collection uses queryable encryption ({})", collOpts.String()))
      .WithDatabase(dbName)
      .WithCollection(collName);
}

LabeledError ValidateViewOnOptions(const std::string& dbName, const std::string& viewName,
                                   const quarn::bson::RawValue& viewOn) {
  auto text = viewOn.StringValueOK();
  if (!text) {
    return labelederror::Newf("failed to convert viewOn raw value {} to a string", base::QuoteBackquote(viewOn.String()));
  }
  constexpr std::string_view kBucketPrefix = "system.buckets.";
  // compare stops at the end of a shorter text, so "system" or an empty name is simply unequal.
  // "system.buckets.weather" matches, while "system.buckets" lacks the final dot and does not.
  if (text->compare(0, kBucketPrefix.size(), kBucketPrefix) == 0) {
    return decorateUnsupportedNsErr(fmt::format("{} is a view on a timeseries bucket collection {}, which kelvane forbids",
                                                base::QuoteBackquote(dbName + "." + viewName), *text),
                                    dbName, viewName);
  }
  return nullptr;
}

}  // namespace kelvane::access::collections
