/*
 * Creates collections on the destination and gathers the facts about them that the caller records.
 * One function turns the source's options into a create command and runs it, but returns only an
 * error, so a separate lookup by name obtains the new collection's UUID. With both UUIDs known,
 * the statistics step logs the pair and measures the source collection. The functions keep no
 * state, so the caller carries the values from one to the next.
 */
#include "kelvane/prep/collection_setup/create.h"

#include <fmt/format.h>

#include "kelvane/access/collections/options.h"
#include "kelvane/access/collections/stats.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/log/invariant/invariant.h"

namespace kelvane::prep::collection_setup {

using labelederror::LabeledError;
using quarn::bson::primitive::D;

// The options are parsed before anything is sent, so options that cannot be read fail without
// touching the destination. After the command, NamespaceExists is judged by whether it came on a
// retry; every other error is wrapped with the destination's name.
LabeledError createCollectionOnDestination(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                           const CreateFields& f) {
  auto [cmd, perr] = access::collections::GetCreateCmdFromCollOpts(f.DstCollName, f.CollOptions);
  if (perr) {
    return labelederror::Wrapf(perr, "failed to parse namespace {}.{}\u2019s options: {}", f.DstDBName, f.DstCollName,
                               f.CollOptions.String());
  }
  retry::Retryer retryer = k.Retryer().WithClientTypeLogField(access::handles::DestinationClientType);
  // With equal names a single database field is logged; under a remap both names are, so a log
  // entry can be matched to either cluster.
  retryer = f.SrcDBName == f.DstDBName ? retryer.WithDatabaseLogField(f.DstDBName)
                                       : retryer.WithSourceAndDestinationDatabase(f.SrcDBName, f.DstDBName);
  retryer = retryer.WithErrorCodes({errors::NamespaceNotFound});
  const std::string description =
      fmt::format("Creating destination namespace {}.{} corresponding to source namespace: {}.{} ({})", f.DstDBName,
                  f.DstCollName, f.SrcDBName, f.SrcCollName, quarn::bson::primitive::ToString(quarn::bson::primitive::Any(cmd)));
  access::handles::DestinationDatabase db = k.DstClient().Database(f.DstDBName);
  // Each attempt overwrites this, so afterwards it describes the last one, whose error is judged
  // below. Attempts count from 0: if attempt 0 creates the collection but loses its reply, attempt
  // 1 gets NamespaceExists with wasRetry true.
  bool wasRetry = false;
  // cmd is a structured binding, which a lambda cannot capture by plain name before C++20, hence
  // the explicit reference capture.
  LabeledError err = retryer.RunForTransientErrorsOnly(ctx, description,
                                                       [&, &cmd = cmd](const opcontext::C& actx, retry::State& state) {
                                                         wasRetry = state.GetAttemptNumber() > 0;
                                                         return db.RunCommand(actx, cmd).Err();
                                                       });
  if (!err) return nullptr;
  if (errors::GetErrorCode(err) == errors::NamespaceExists) {
    // An earlier attempt created it and its reply was lost.
    if (wasRetry) return nullptr;
    return labelederror::Wrapf(err,
                               "got a conflict when creating destination namespace {}.{}; please ensure there are no "
                               "ongoing operations on the destination",
                               f.DstDBName, f.DstCollName)
        .WithLabels({labelederror::NonTransientError});
  }
  return labelederror::Wrapf(err, "failed to create destination namespace {}.{}", f.DstDBName, f.DstCollName);
}

// The collection must already exist: a name not found gives zero specifications and so an error.
// clientType only labels the logs and messages; the query itself goes to db.
std::pair<quarnlib::uuid::UUID, LabeledError> GetCollectionUUID(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                                const access::handles::DestinationDatabase& db,
                                                                const access::handles::ClientType& clientType,
                                                                const std::string& collName) {
  std::vector<quarn::CollectionSpecification> specs;
  LabeledError err = k.Retryer()
                         .WithClientTypeLogField(clientType)
                         .WithDatabaseLogField(db.Name())
                         .WithCollectionLogField(collName)
                         .RunForTransientErrorsOnly(
                             ctx, "Getting collection specifications for collection.",
                             [&](const opcontext::C& actx, retry::State&) {
                               // Full specifications are requested because the UUID, and the
                               // options for the assertion text, are read from the result.
                               auto [got, lerr] = db.ListCollectionSpecifications(
                                   actx, D{{"name", collName}},
                                   {quarn::options::ListCollections().SetNameOnly(false)});
                               specs = std::move(got);
                               return lerr;
                             });
  if (err) return {{}, labelederror::Wrapf(err, "failed to list collections specification on {}", clientType.String())};
  if (specs.size() != 1) {
    return {{},
            labelederror::Newf("number of matching {} collections should be 1 but it was {}", clientType.String(),
                               specs.size())};
  }
  const quarn::CollectionSpecification& spec = specs.front();
  // The dereference of spec.UUID below relies on this check.
  invariant::Assert(&ctx, spec.UUID.has_value(),
                    "Collection has nil UUID (the collection is most likely a view): {{{} {} {}}}", spec.Name,
                    spec.Type, spec.Options.String());
  auto uuid = quarnlib::uuid::ParseBinary(*spec.UUID);
  if (!uuid.ok()) return {{}, labelederror::NewFromErrorWithMsg(uuid.error(), "failed to read the collection's UUID")};
  return {*uuid, nullptr};
}

// The log entry is written before the size is read, so a creation is on record even when this
// function then returns an error. dstDB and dstUUID go only into the log, and the index count is
// taken from the caller as given.
std::pair<NewCollectionStats, LabeledError> createCollectionStats(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::SourceDatabase& srcDB,
    const access::handles::DestinationDatabase& dstDB, const std::string& kelvaneID, const quarnlib::uuid::UUID& srcUUID,
    const quarnlib::uuid::UUID& dstUUID, const std::string& collName, int numFilteredSrcIndexes) {
  ctx.Logger()
      .Info()
      .Str("sourceDatabase", srcDB.Name())
      .Str("destinationDatabase", dstDB.Name())
      .Str("collection", collName)
      .Str("sourceUUID", srcUUID.String())
      .Str("destinationUUID", dstUUID.String())
      .Msg("Created destination collection.");
  // The size comes from the source and is asked for with the source UUID, not the destination's.
  auto [size, err] = access::collections::GetSizeDocumentAndIdxCount(ctx, {}, k.Retryer(), srcDB, collName,
                                                           quarnlib::option::Some(srcUUID));
  if (err) return {{}, err};
  NewCollectionStats stats;
  stats.KelvaneID = kelvaneID;
  stats.SrcUUID = srcUUID;
  stats.EstimatedTotalBytes = size.size;
  stats.NumSrcIndexes = static_cast<int32_t>(numFilteredSrcIndexes);
  return {std::move(stats), nullptr};
}

// Passes collUUID on as given, so a caller may leave it empty, whereas createCollectionStats
// always supplies one. A failure returns 0 together with the error, so the error has to be checked
// before 0 is read as an empty collection.
std::pair<int64_t, LabeledError> GetCollectionSize(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                   const access::handles::UnsafeDatabase& db, const std::string& collName,
                                                   const quarnlib::option::Option<quarnlib::uuid::UUID>& collUUID) {
  auto [size, err] = access::collections::GetSizeDocumentAndIdxCount(ctx, {}, k.Retryer(), db, collName, collUUID);
  if (err) return {0, err};
  return {size.size, nullptr};
}

}  // namespace kelvane::prep::collection_setup
