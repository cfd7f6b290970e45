/*
 * Finds the UUID map entry of the collection a change event belongs to, and has the collection
 * made on the destination when no entry is recorded yet. Resolve tries the cached entry, then the
 * stored one, then the source's catalog, from which createEventFromCatalog builds a create event
 * for the caller's make callback. On both uncached paths EnsureReplayStores must succeed before an
 * entry is returned. A UUID found in neither the map nor the catalog goes into gone_, which spares
 * later events the stored-map and catalog lookups.
 */
#include "kelvane/replay/apply/entry_resolver.h"

#include <fmt/format.h>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/prep/checks/document_filter.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::D;
using state::globalstate::UUIDEntry;
}  // namespace

std::pair<std::string, LabeledError> SourceNodeTypes::Get(const opcontext::C& ctx, const retry::Retryer& retryer) {
  auto [t, err] = access::cluster::Get(cache_, ctx, retryer);
  return {t.String(), err};
}

// The later members are built from cfg_, since cfg has been moved from by then; cfg_ must
// therefore stay declared ahead of them.
EntryResolver::EntryResolver(Config cfg)
    : cfg_(std::move(cfg)),
      lws_(cfg_.retryer, cfg_.dstClient),
      ct_(cfg_.retryer, cfg_.dstClient),
      srcNodeType_(access::cluster::NewSourceNodeTypeCache(cfg_.srcClient)) {}

// Runs once for each uncached UUID, so two collections of one database both reach the
// last-write-states step with the same srcDB; that step has to accept a collection that already
// exists.
LabeledError EntryResolver::EnsureReplayStores(const opcontext::C& ctx, const std::string& srcDB,
                                               const quarnlib::uuid::UUID& srcUUID, const D& collation) const {
  auto [sharded, serr] = access::cluster::IsShardedCluster(ctx, cfg_.dstClient, cfg_.retryer);
  if (serr) return labelederror::Wrap(serr, "failed to check destination cluster type");
  if (LabeledError err = lws_.CreateAndShardLastWriteStatesCollection(ctx, sharded, srcDB)) {
    return labelederror::Wrap(err, "failed to create and shard the last write states collection");
  }
  if (!collation.empty()) {
    if (LabeledError err = ct_.CreateAndIndexCollationTranslationCollection(ctx, srcDB, srcUUID, collation)) {
      return labelederror::Wrap(err, "failed to create and index the collation translation collection");
    }
  }
  return nullptr;
}

// A null entry with a null error means there is nothing to resolve: no UUID, no namespace, or a
// collection gone from the source. Callers must tell that apart from a failure.
std::pair<std::shared_ptr<const UUIDEntry>, LabeledError> EntryResolver::Resolve(const opcontext::C& ctx,
                                                                                 const std::string& applier,
                                                                                 const event::ParsedEvent& event,
                                                                                 const MakeCollection& make) const {
  if (!event.CollUUID) return {nullptr, nullptr};
  const quarnlib::uuid::UUID srcUUID = *event.CollUUID;
  // Comes before the namespace check, so an event without a namespace still resolves once its UUID
  // is cached.
  if (auto cached = cfg_.uuidMap->GetCachedEntry(ctx, srcUUID)) return {cached, nullptr};
  if (!event.Ns || gone_.count(srcUUID) > 0) return {nullptr, nullptr};
  const std::string srcDB(event.Ns->DB);
  auto wrap = [&](LabeledError err) {
    return labelederror::Wrapf(err, "{} failed to find or make the UUID map entry of collection {}.{} (source UUID {})",
                               applier, srcDB, event.Ns->Coll, srcUUID.String());
  };

  auto [stored, lerr] = cfg_.uuidMap->GetOrLoadEntry(ctx, cfg_.dstClient, srcUUID);
  if (lerr) return {nullptr, wrap(lerr)};
  if (stored) {
    // Uses the database name in the entry, not the event's: an entry recorded under "a" gets its
    // stores under "a" even if the event names "b".
    if (LabeledError err = EnsureReplayStores(ctx, stored->SrcDBName, srcUUID, stored->Collation)) {
      return {nullptr, wrap(err)};
    }
    return {stored, nullptr};
  }

  auto [create, cerr] = createEventFromCatalog(ctx, event);
  if (cerr) return {nullptr, wrap(cerr)};
  if (!create) {
    gone_.insert(srcUUID);
    ctx.Logger()
        .Info()
        .Str("applier", applier)
        .Str("database", srcDB)
        .Str("collection", event.Ns->Coll)
        .Str("collectionUUID", srcUUID.String())
        .Msg("The collection of this event has no UUID map entry and no longer exists on the source.");
    return {nullptr, nullptr};
  }
  ctx.Logger()
      .Info()
      .Str("applier", applier)
      .Str("database", srcDB)
      .Str("collection", create->Ns->Coll)
      .Str("collectionUUID", srcUUID.String())
      .Msg("No process has recorded a UUID map entry for this event's collection yet. Creating the collection on the "
           "destination from the source's catalog; the create event's own applier adopts it.");
  auto [collation, colErr] = event::GetCollationBsonFromOpDesc(*create);
  if (colErr) return {nullptr, wrap(colErr)};
  // Must precede make: if it fails, nothing has been created or cached, and the next event of this
  // UUID tries again instead of finding an entry without its stores.
  if (LabeledError err = EnsureReplayStores(ctx, srcDB, srcUUID, collation)) return {nullptr, wrap(err)};
  const access::handles::DestinationDatabase dstDB = cfg_.dstClient.Database(cfg_.nsr.GetDstDB(srcDB));
  if (LabeledError err = make(ctx, dstDB, *create)) return {nullptr, wrap(err)};
  // make returns only an error, so it has to leave the entry in the cache under the source UUID. A
  // missing entry is an error here, because a null result would read as a collection that is gone.
  auto made = cfg_.uuidMap->GetCachedEntry(ctx, srcUUID);
  if (!made) return {nullptr, wrap(labelederror::New("the create handler left no cached entry"))};
  return {made, nullptr};
}

// No value and no error means the catalog has no such UUID. The namespace takes the catalog's
// current name: if the event says "old" and the collection is now "new", the create event says
// "new".
std::pair<std::optional<event::ParsedEvent>, LabeledError> EntryResolver::createEventFromCatalog(
    const opcontext::C& ctx, const event::ParsedEvent& event) const {
  const std::string srcDB(event.Ns->DB);
  auto [found, err] = access::collections::GetSpecFromCollectionUUIDWithRetryer(
      ctx, cfg_.retryer, cfg_.srcClient.Database(srcDB), *event.CollUUID);
  if (err) return {std::nullopt, err};
  if (found.IsNone()) return {std::nullopt, nullptr};
  const quarn::CollectionSpecification& spec = found.MustGet();
  // An empty type counts as a collection; "view", for one, is refused.
  if (!spec.Type.empty() && spec.Type != "collection") {
    return {std::nullopt, labelederror::Newf("the source's catalog lists {}.{} as a {}, which has no documents to apply",
                                             srcDB, spec.Name, spec.Type)};
  }
  // The checks a create event meets: the collection is refused here as it would be there.
  if (LabeledError verr = access::collections::ValidateCollectionOptions(srcDB, spec.Name, spec.Options)) {
    return {std::nullopt, labelederror::Wrap(verr, "cannot create collection")};
  }
  if (cfg_.docFilter) {
    if (LabeledError ferr =
            prep::checks::FindUnsupportedCollectionError(srcDB, spec.Name, cfg_.docFilter->Types, spec.Options)) {
      return {std::nullopt, ferr};
    }
  }
  SourceNodeTypes nodeTypes(&srcNodeType_);
  if (LabeledError cerr = prep::checks::ForbidShardedSpecialCollation(ctx, nodeTypes, srcDB + "." + spec.Name,
                                                                      spec.Options, cfg_.retryer)) {
    return {std::nullopt, cerr};
  }
  D doc{{"_id", D{}}, {"operationType", "create"}};
  // The time is that of the event being resolved, not of the collection's real creation, and is
  // left out if that event has none.
  if (event.ClusterTime) doc.push_back({"clusterTime", *event.ClusterTime});
  doc.push_back({"collectionUUID", *event.CollUUID});
  doc.push_back({"ns", D{{"db", srcDB}, {"coll", spec.Name}}});
  doc.push_back({"operationDescription", spec.Options.empty() ? quarn::bson::primitive::Any(D{})
                                                               : quarn::bson::primitive::Any(spec.Options)});
  auto bytes = quarn::bson::Marshal(doc);
  if (!bytes.ok()) {
    return {std::nullopt, labelederror::NewFromErrorWithMsg(bytes.error(), "failed to build the collection's create event")};
  }
  const event::ChangeEvent change(quarn::bson::Raw(std::move(*bytes)), event.CollUUID);
  auto parsed = change.Decoded.Record(change.Event);
  if (!parsed.ok()) {
    return {std::nullopt, labelederror::NewFromErrorWithMsg(parsed.error(), "failed to decode the collection's create event")};
  }
  return {std::move(*parsed), nullptr};
}

}  // namespace kelvane::replay::apply
