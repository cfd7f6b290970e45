/*
 * Has the destination server normalise a specification by creating the index on a uniquely named
 * temporary collection and reading it back with an IndexReader. The collation takes no part in the
 * round trip: it is removed before the creation and put back into the result. Once the creation
 * has succeeded, a scope guard drops the collection whichever way the function returns.
 */
#include "kelvane/prep/indexes/sanitize.h"

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "kelvane/prep/indexes/index_reader.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::prep::indexes {

using labelederror::LabeledError;
using primitive::A;
using primitive::D;

std::pair<D, LabeledError> SanitizeSpec(const opcontext::C& ctx, const retry::Retryer& retryer,
                                        const access::handles::DestinationClient& dstClient, const IndexInfo& origIndexInfo) {
  // The collation is set aside: the temporary collection's default would otherwise decide what is stored.
  D spec;
  std::optional<primitive::E> collation;
  for (const auto& e : origIndexInfo.Spec) {
    if (e.Key == "collation") {
      collation = e;
    } else {
      spec.push_back(e);
    }
  }

  const std::string metaDB = ctx.GetMetadataDBName();
  const std::string tempColl = std::string(kSanitizationCollPrefix) + quarnlib::uuid::New().String();
  access::handles::DestinationDatabase db = dstClient.Database(metaDB);
  // The server leaves out options it does not know instead of refusing the index, so such options
  // are gone from the result. Creating the index also creates the collection.
  LabeledError cerr =
      db.RunCommand(ctx, D{{"createIndexes", tempColl}, {"indexes", A{spec}}, {"ignoreUnknownIndexOptions", true}})
          .Err();
  if (cerr) {
    return {D{}, labelederror::Wrapf(cerr, "failed to create index on the destination for "
                                                          "sanitization ({})",
                                                    origIndexInfo.String())
                     .WithCollection(tempColl)
                     .WithIndexName(origIndexInfo.Name)};
  }

  // Set after the creation, so it covers the read errors as well as success. A failed drop is
  // logged and leaves the result as it is. metaDB is captured by reference and outlives the guard,
  // being declared before it.
  const base::ScopeExit dropOnReturn([&ctx, coll = db.Collection(tempColl), &metaDB] {
    if (LabeledError derr = coll.Drop(ctx)) {
      ctx.Logger()
          .Debug()
          .ClientType(access::handles::DestinationClientType)
          .Database(metaDB)
          .Collection(coll.Name())
          .HandledError(derr)
          .Msg("Failed to drop the temporary metadata collection. This collection will get cleaned up along with "
               "the other metadata collections if /commit is called.");
    }
  });

  // The collection is new and its name unique, so there is no rename to follow and no UUID is
  // needed.
  IndexReader reader = NewIndexReaderWithoutUUID(db, tempColl, access::handles::DestinationClientType, retryer);
  auto [info, rerr] = reader.ListIndex(ctx, primitive::Timestamp{1, 1}, origIndexInfo.Name);
  if (rerr) {
    return {D{}, labelederror::Wrap(rerr, "failed to read the sanitized index from the destination")
                     .WithDatabase(metaDB)
                     .WithCollection(tempColl)
                     .WithIndexName(origIndexInfo.Name)};
  }
  if (!info) {
    // Only possible when the index vanished between its creation and the read; the caller needs a
    // specification, so this is an error rather than an empty one.
    return {D{}, labelederror::Newf("the sanitized index {} was not found on the destination", origIndexInfo.Name)
                     .WithDatabase(metaDB)
                     .WithCollection(tempColl)
                     .WithIndexName(origIndexInfo.Name)};
  }
  D out = std::move(info->Spec);
  if (collation) {
    bool replaced = false;
    // The reader adds a simple collation to an index that came back without one, unless it is of
    // version 1, so there is normally a field to overwrite in place; appending covers the rest.
    for (auto& e : out) {
      if (e.Key == "collation") {
        e.Value = collation->Value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(*collation);
  }
  return {std::move(out), nullptr};
}

LabeledError UpgradeMetadata(const opcontext::C&, const retry::Retryer&, const access::handles::DestinationClient&, int,
                             const void*) {
  return nullptr;
}

}  // namespace kelvane::prep::indexes
