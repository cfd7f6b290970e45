/*
 * Stores and looks up the receipts that let an upgrade skip finished work, and ties a document's
 * rewrite to its receipt in one transaction. A receipt is inserted, not replaced, so a second one
 * with the same _id fails as a duplicate. Lookups match the whole _id and ignore the version,
 * which is why receipts of other versions have to be deleted before a step asks for its own.
 * Retrying is left to the outer calls; the shared insert is a single attempt so that it also fits
 * inside a transaction.
 */
#include "kelvane/state/format_upgrade/upgrade.h"

#include <fmt/format.h>

#include "kelvane/access/collections/find_one.h"
#include "kelvane/core/errors/classify.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/readpref/readpref.h"

namespace kelvane::state::format_upgrade {

using labelederror::LabeledError;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

namespace {

// Changes only the log fields; the retry behaviour remains that of the caller's retryer.
retry::Retryer progressRetryer(const opcontext::C& ctx, const retry::Retryer& retryer) {
  return retryer.WithClientTypeLogField(access::handles::DestinationClientType)
      .WithDatabaseLogField(ctx.GetMetadataDBName())
      .WithCollectionLogField(UpgradeProgressCollName);
}

access::handles::DestinationCollection progressColl(const opcontext::C& ctx, const access::handles::DestinationClient& client) {
  return client.Database(ctx.GetMetadataDBName()).Collection(std::string(UpgradeProgressCollName));
}

// An id can be missing in two forms, an unset Any or an explicit BSON null, and both have to count
// as the same.
bool isNil(const Any& id) { return id.Is<std::monostate>() || id.Is<quarn::bson::primitive::Null>(); }

// A key part as the messages print it: a missing id as "<nil>".
std::string idText(const Any& id) {
  if (isNil(id)) return "<nil>";
  return quarn::bson::primitive::ToString(id);
}

// Doubled braces are literal braces to fmt. A collection-level receipt for "uuidMap" prints as
// {ID:{Collection:uuidMap CollectionID:<nil> IsCollectionReceipt:true} Version:4}.
std::string receiptText(const Receipt& r) {
  return fmt::format("{{ID:{{Collection:{} CollectionID:{} IsCollectionReceipt:{}}} Version:{}}}", r.ID.Collection,
                     idText(r.ID.CollectionID), r.ID.IsCollectionReceipt, r.Version);
}

// Encodes the receipt before the insert, so an encoding failure is reported apart from a server
// error. WriteCollectionLevelReceipt looks for the duplicate-key error in what this returns, so
// the wrapping has to keep that error recognisable.
LabeledError insertReceipt(const opcontext::C& ctx, const access::handles::DestinationClient& client, const Receipt& r) {
  auto encoded = quarn::bson::Marshal(r);
  if (!encoded.ok()) {
    return labelederror::NewFromErrorWithMsgf(encoded.error(), "failed to marshal {} receipt: {}",
                                              UpgradeProgressCollName, receiptText(r));
  }
  const quarn::bson::Raw doc(std::move(encoded).value());
  if (LabeledError err = progressColl(ctx, client).InsertOne(ctx, doc).second) {
    return labelederror::Wrapf(err, "failed to insert {} receipt: {}", UpgradeProgressCollName, receiptText(r));
  }
  return nullptr;
}

}  // namespace

Receipt NewReceipt(std::string collection, Any collectionID) {
  return Receipt{ReceiptID{std::move(collection), std::move(collectionID), false}, CurrentMetadataVersion};
}

// The explicit null and the true flag form the key that HasCollectionLevelReceipt looks up. The
// flag keeps this key distinct from that of a document-level receipt whose id is null.
Receipt NewCollectionLevelReceipt(std::string collection) {
  return Receipt{ReceiptID{std::move(collection), quarn::bson::primitive::Null{}, true}, CurrentMetadataVersion};
}

// Built on the first call and shared by later ones, so the returned reference stays valid after
// the call.
const LabeledError& ErrUnknownOldVersion() {
  static const LabeledError err = labelederror::New("unknown old metadata version");
  return err;
}

LabeledError CreateUpgradeProgressCollection(const opcontext::C& ctx, const retry::Retryer& retryer,
                                             const access::handles::DestinationClient& dstClient) {
  LabeledError err =
      progressRetryer(ctx, retryer)
          .RunForTransientErrorsOnly(ctx, fmt::format("Creating the {} metadata collection", UpgradeProgressCollName),
                                     [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                       return dstClient.Database(c.GetMetadataDBName())
                                           .CreateCollection(c, std::string(UpgradeProgressCollName));
                                     });
  // The collection may exist from an interrupted upgrade, or from an earlier attempt that was
  // applied but answered with an error. Either way the receipts have their place, so this is
  // success.
  if (!err || errors::IsNamespaceExistsError(err)) return nullptr;
  return labelederror::Wrapf(err, "failed to create the {} metadata collection", UpgradeProgressCollName);
}

LabeledError DeleteReceiptsWithOldMetadataVersions(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                   const access::handles::DestinationClient& client) {
  LabeledError err =
      progressRetryer(ctx, retryer)
          .RunForTransientErrorsOnly(
              ctx, "Deleting upgrade receipts with older metadata versions",
              [&](const opcontext::C& c, retry::State&) -> LabeledError {
                // With the current version 4, a receipt of version 3 is removed and one of version
                // 4 stays, so an interrupted upgrade keeps its progress. An old receipt left
                // behind would also block the new insert, because the version is not part of the
                // key. Repeating the delete after a transient error removes just what is left.
                return progressColl(c, client).DeleteMany(c, D{{"version", D{{"$ne", CurrentMetadataVersion}}}}).second;
              });
  return labelederror::Wrapf(err, "error deleting recipts with a metadata version != {}", CurrentMetadataVersion);
}

LabeledError WriteCollectionLevelReceipt(const opcontext::C& ctx, const retry::Retryer& retryer,
                                         const access::handles::DestinationClient& client, const std::string& collection) {
  const Receipt r = NewCollectionLevelReceipt(collection);
  // Declared outside the lambda so that the count survives from one attempt to the next.
  int attempts = 0;
  return progressRetryer(ctx, retryer)
      .RunForTransientErrorsOnly(
          ctx, fmt::format("Writing collection-level receipt for `{}` collection.", collection),
          [&](const opcontext::C& c, retry::State&) -> LabeledError {
            // The first run sees 0 and is not a retry; the second sees 1 and is. A duplicate key
            // on the first run is therefore still returned as an error, since that receipt was
            // there before this call.
            const bool retrying = attempts++ > 0;
            LabeledError err = insertReceipt(c, client, r);
            // An earlier attempt may have been applied and still answered with an error (a write-concern
            // error): the receipt a retry meets is that attempt's own.
            if (err && retrying && quarn::IsDuplicateKeyError(err)) return nullptr;
            return err;
          });
}

// Adds no retry of its own: inside a transaction a failed write is repeated by running the whole
// transaction again, as PersistUpgradedMetadataAndWriteReceiptInTransaction does.
LabeledError WriteReceipt(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                          const std::string& collection, const Any& collectionID) {
  return insertReceipt(ctx, client, NewReceipt(collection, collectionID));
}

std::pair<bool, LabeledError> hasReceipt(const opcontext::C& ctx, const retry::Retryer& retryer,
                                         const access::handles::DestinationClient& client, const std::string& collection,
                                         const Any& collectionID, bool isCollectionReceipt) {
  // Turns an unset id into an explicit null, so both forms search for the same key.
  const Any id = isNil(collectionID) ? Any(quarn::bson::primitive::Null{}) : collectionID;
  // The fields follow the order of ReceiptID's record, because matching a whole embedded document
  // depends on field order. Change the two together, or stored receipts will no longer be found.
  const D key{{"collection", collection}, {"collectionID", id}, {"isCollectionReceipt", isCollectionReceipt}};
  // Existence is the whole answer: the callback passes on the read's error and decodes nothing.
  auto [found, err] = access::collections::FindOneUnderRetry(
      ctx, progressRetryer(ctx, retryer),
      fmt::format("Checking if {} receipt exists for collection: {}, collectionID: {} and isCollectionReceipt: {}",
                  UpgradeProgressCollName, collection, idText(id), isCollectionReceipt),
      progressColl(ctx, client), D{{"_id", key}},
      [](access::handles::SingleResultWithLabeledError& res) { return res.Err(); });
  // The false returned here does not mean that the receipt is absent, so callers must check the
  // error before the flag.
  if (err) {
    return {false,
            labelederror::Wrapf(
                err, "failed to get {} receipt for collection: {}, collectionID: {}, and isCollectionReceipt: {}",
                UpgradeProgressCollName, collection, idText(id), isCollectionReceipt)};
  }
  return {found, nullptr};
}

std::pair<bool, LabeledError> HasReceipt(const opcontext::C& ctx, const retry::Retryer& retryer,
                                         const access::handles::DestinationClient& client, const std::string& collection,
                                         const Any& collectionID) {
  return hasReceipt(ctx, retryer, client, collection, collectionID, false);
}

std::pair<bool, LabeledError> HasCollectionLevelReceipt(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                        const access::handles::DestinationClient& client,
                                                        const std::string& collection) {
  return hasReceipt(ctx, retryer, client, collection, quarn::bson::primitive::Null{}, true);
}

// Opens one session, runs the transaction in it under the retryer and ends the session afterwards.
// The callback can run several times, so it should leave nothing in memory that a second run would
// trip over.
LabeledError PersistUpgradedMetadataAndWriteReceiptInTransaction(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& dstClient,
    const std::string& collection, const Any& collectionID,
    const PersistUpgradedMetadataFn& persistUpgradedMetadataFn) {
  const std::string idString = idText(collectionID);
  // Not a structured binding: the transaction's lambda captures the session, which clang 14 refuses for one.
  std::pair<access::handles::DestinationSession, LabeledError> started = dstClient.StartSession(
      fmt::format("Upgrading metadata for collection: {} and collectionID: {}", collection, idString),
      {quarn::options::Session().SetDefaultReadPreference(quarn::readpref::Primary())});
  // Nothing has been written at this point, and there is no session to end.
  if (started.second) {
    return labelederror::Wrapf(started.second,
                               "failed to start session to persist upgraded metadata for collection: {}", collection);
  }
  const access::handles::DestinationSession& session = started.first;
  LabeledError err =
      retryer.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(ctx.GetMetadataDBName())
          .RunForTransientErrorsOnly(
              ctx,
              fmt::format("Persisting upgraded metadata and writing receipt in a transaction for collection: {} and "
                          "collectionID: {}",
                          collection, idString),
              [&](const opcontext::C& c, retry::State&) -> LabeledError {
                return session
                    .WithTransaction(
                        c,
                        [&](const opcontext::C& sessionCtx) -> quarn::TransactionOutcome {
                          // The callback must write through sessionCtx: a write made with the
                          // outer context would not belong to the transaction and would stay even
                          // if the receipt failed.
                          if (LabeledError e = persistUpgradedMetadataFn(sessionCtx, dstClient)) {
                            return {{},
                                    labelederror::Wrapf(e, "failed to persist upgraded metadata for collection: {}",
                                                        collection)};
                          }
                          // An error here, a duplicate receipt included, fails the transaction and
                          // takes the upgraded data with it.
                          if (LabeledError e = WriteReceipt(sessionCtx, dstClient, collection, collectionID)) {
                            return {{}, e};
                          }
                          return {};
                        })
                    .second;
              });
  // Runs before the error is examined, so the session ends after success and failure alike.
  session.EndSession(ctx);
  if (err) {
    return labelederror::Wrapf(
        err, "failed to persist upgraded metadata and write receipt for collection: {} and colectionID {}", collection,
        idString);
  }
  return nullptr;
}

}  // namespace kelvane::state::format_upgrade
