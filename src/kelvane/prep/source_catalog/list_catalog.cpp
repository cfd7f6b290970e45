/*
 * Reads which collections and views the source holds and groups their specifications by database,
 * in one of two ways. Where $listCatalog is supported, one aggregation on admin lists everything,
 * and each collection found is then read again by UUID to settle duplicates and renames. Otherwise
 * listDatabases supplies the names and listCollections is run for each database. Both ways leave
 * out the system databases and collections, apply the optional namespace filter on the server and
 * pass afterClusterTime as read concern, and both return the same DBNamesAndSpecs. Retried reads
 * clear their output at the start of each attempt.
 */
#include "kelvane/prep/source_catalog/list_catalog.h"

#include <fmt/format.h>

#include <set>

#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/indexes/index_info.h"
#include "quarnlib/truncate/truncate.h"

namespace kelvane::prep::source_catalog {

using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

// UUID is optional, as a view has none; its absence prints as "<nil>".
std::string ListCatalogSpecification::String() const {
  return fmt::format("{{{} {} {} {} {} {}}}", DbName, CollName, Type, Ns, UUID ? UUID->String() : "<nil>",
                     Options.String());
}

namespace {

constexpr std::string_view kAdminDB = "admin";

// Used for debug logging. Two databases come out as "map[a:[{...} {...}] b:[{...}]]", and an empty
// map as "map[]".
std::string specsText(const SpecsByDB& specs) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [db, list] : specs) {
    if (!first) out += " ";
    first = false;
    out += db + ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += " ";
      out += list[i]->String();
    }
    out += "]";
  }
  return out + "]";
}

}  // namespace

// One document of a listCollections reply.
struct listedCollectionInfo {
  // Left unset for a view, whose info carries no uuid.
  std::optional<quarnlib::uuid::UUID> UUID;
};
QUARN_BSON_RECORD(listedCollectionInfo, (UUID, R"(bson:"uuid")"));
// The uuid sits one level down, under info, which is why it needs a record of its own.
// GetCollectionSpecsOlderVersions copies these fields into a ListCatalogSpecification.
struct listedCollectionEntry {
  std::string Name;
  std::string Type;
  // Kept as raw BSON, so options are passed on without this code having to know their fields.
  quarn::bson::Raw Options;
  listedCollectionInfo Info;
};
QUARN_BSON_RECORD(listedCollectionEntry, (Name, R"(bson:"name")")(Type, R"(bson:"type")")(
                                             Options, R"(bson:"options")")(Info, R"(bson:"info")"));

// The type is checked before the options and the first failure is returned.
// GetDatabaseNamesAndCollectionSpecs relies on the type check when it asserts that an entry which
// is not a view is a collection.
LabeledError validateCatalogSpec(const ListCatalogSpecification& spec) {
  if (LabeledError err = access::collections::ValidateCollectionType(spec.DbName, spec.CollName, spec.Type)) return err;
  return access::collections::ValidateCollectionOptions(spec.DbName, spec.CollName, spec.Options);
}

// The version flag of this client picks the path, and the caller cannot tell from the result which
// one ran. Errors of both paths get the same wrapping here, naming the source client type.
std::pair<DBNamesAndSpecs, LabeledError> GetDBNamesAndSpecs(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                            const access::handles::SourceClient& client,
                                                            const OptTimestamp& afterClusterTime,
                                                            const state::namespaces::Filter* namespaceFilter) {
  std::pair<DBNamesAndSpecs, LabeledError> out;
  if (client.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::ListCatalogNotSupported)) {
    out = GetDatabaseNamesAndCollectionSpecsOlderVersions(k, ctx, client, afterClusterTime, namespaceFilter);
  } else {
    out = GetDatabaseNamesAndCollectionSpecs(ctx, k.Retryer(), client, afterClusterTime, namespaceFilter);
  }
  if (out.second) {
    out.second = labelederror::Wrapf(out.second, "failed to get {} database specifications",
                                                    access::handles::SourceClientType.String());
  }
  return out;
}

// Returns the entries as the server lists them, so a collection that lives on three shards can
// appear three times; GetDatabaseNamesAndCollectionSpecs merges them.
std::pair<std::vector<ListCatalogSpecification>, LabeledError> GetAdminListCatalogResults(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::SourceClient& client,
    const OptTimestamp& afterClusterTime, const state::namespaces::Filter* namespaceFilter) {
  A pipeline{D{{"$listCatalog", D{}}},
             D{{"$match", D{{"db", D{{"$nin", constants::ExcludedSystemDBs()}}}}}},
             D{{"$match", D{{"name", D{{"$nin", A{constants::ExcludedSystemCollRegex()}}}}}}}};
  // Placed ahead of the reshaping stages, so the filter sees the fields as $listCatalog emits them
  // and dropped entries are not reshaped for nothing.
  if (namespaceFilter != nullptr) pipeline.push_back(namespaceFilter->CreateMatchStageForInitialization());
  // Gives views and collections one shape. An entry without a top-level ns takes it from md.ns:
  // {db: "a", name: "c", md: {ns: "a.c", options: {uuid: U}}} gets ns "a.c" and collectionUUID U.
  // A view keeps its definition in top-level fields, so its options are assembled from viewOn,
  // pipeline and collation. For a view md.options.uuid does not exist, and $addFields then leaves
  // collectionUUID out.
  pipeline.push_back(D{{"$addFields",
                        D{{"ns", D{{"$cond", D{{"if", D{{"$eq", A{D{{"$type", "$ns"}}, "missing"}}}},
                                               {"then", "$md.ns"},
                                               {"else", "$ns"}}}}},
                          {"collectionUUID", "$md.options.uuid"},
                          {"options", D{{"$cond", D{{"if", D{{"$eq", A{"$type", "view"}}}},
                                                    {"then", D{{"viewOn", "$viewOn"},
                                                               {"pipeline", "$pipeline"},
                                                               {"collation", "$collation"}}},
                                                    {"else", "$md.options"}}}}}}}});
  // Has to follow the stage above, which reads the uuid from md.options; in the other order
  // collectionUUID would be missing for collections too.
  pipeline.push_back(D{{"$project", D{{"md.options.uuid", int32_t{0}}}}});
  // The 1 in place of a collection name makes this a database-level aggregation, which on admin
  // lets $listCatalog cover all databases.
  D cmd{{"aggregate", int32_t{1}}, {"pipeline", pipeline}, {"cursor", D{}}};
  // Sets a lower bound, not a snapshot: the server answers from a state at or after this time, so
  // later reads with the same value may see newer changes.
  if (afterClusterTime) cmd.push_back({"readConcern", D{{"afterClusterTime", *afterClusterTime}}});

  std::vector<ListCatalogSpecification> entries;
  access::handles::SourceDatabase admin = client.Database(std::string(kAdminDB));
  LabeledError err = retryer.WithClientTypeLogField(access::handles::SourceClientType)
                         .WithDatabaseLogField(kAdminDB)
                         .RunForTransientErrorsOnly(
                             ctx, "Retrieving listCatalog entries from admin database.",
                             [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                               entries.clear();
                               auto [cursor, cerr] = admin.RunCommandCursor(actx, cmd);
                               if (cerr) return cerr;
                               base::Status st = cursor->All(actx.Context(), &entries);
                               if (!st.ok()) return labelederror::NewFromError(st.error());
                               return nullptr;
                             });
  // Built and logged before err is examined, so the debug log has a line for a failed read as
  // well.
  std::string listed = "[";
  for (size_t i = 0; i < entries.size(); ++i) listed += (i > 0 ? " " : "") + entries[i].String();
  ctx.Logger().Debug().Msgf("GetAdminListCatalogResults Output: {}", listed + "]");
  if (err) return {{}, labelederror::Wrap(err, "Error retrieving listCatalog entries from database.")};
  return {std::move(entries), nullptr};
}

// Reads one collection's entry by UUID, under whatever name it has now. There are two ways to get
// nullopt without an error: the retry helper hands back an empty name, or the aggregation returns
// no document. The caller treats both as nothing to record.
std::pair<std::optional<ListCatalogSpecification>, LabeledError> getCollectionLevelListCatalogSpec(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
    const OptTimestamp& afterClusterTime, const quarnlib::uuid::UUID& collUUID, const std::string& dbName,
    const std::string& expectedCollName) {
  std::optional<ListCatalogSpecification> spec;
  access::handles::UnsafeDatabase db = client.UnsafeDatabase(dbName);
  auto [name, err] =
      retryer.WithClientTypeLogField(access::handles::SourceClientType)
          .WithDatabaseLogField(dbName)
          .WithCollectionUUIDLogField(collUUID)
          .RunForUUIDAndTransientErrors(
              ctx, "Retrieving collection-level listCatalog entries from database.", expectedCollName,
              [&](const opcontext::C& actx, retry::State&, const std::string& currentName) -> LabeledError {
                // Drops what an earlier attempt may have stored, so that an attempt finding
                // nothing ends with nullopt.
                spec.reset();
                // Sending collectionUUID along with the name makes the server reject the command
                // if that name now belongs to another collection. The stage order matters: the
                // uuid is copied to collectionUUID, then removed from md.options, and options is
                // copied last, so it comes out without the uuid.
                D cmd{{"aggregate", currentName},
                      {"collectionUUID", collUUID},
                      {"pipeline", A{D{{"$listCatalog", D{}}},
                                     D{{"$addFields", D{{"collectionUUID", "$md.options.uuid"}}}},
                                     D{{"$addFields", D{{"ns", "$md.ns"}}}},
                                     D{{"$project", D{{"md.options.uuid", int32_t{0}}}}},
                                     D{{"$addFields", D{{"options", "$md.options"}}}}}},
                      {"cursor", D{}}};
                if (afterClusterTime) cmd.push_back({"readConcern", D{{"afterClusterTime", *afterClusterTime}}});
                auto [cursor, cerr] = db.RunCommandCursor(actx, cmd);
                if (cerr) return cerr;
                prep::indexes::CursorCloser closeOnReturn{*cursor, actx};
                // Takes the first document and leaves the rest to the cursor closer; a sharded
                // cluster can return one for each shard holding the collection.
                if (cursor->Next(actx.Context())) {
                  ListCatalogSpecification got;
                  base::Status st = cursor->Decode(got);
                  if (!st.ok()) {
                    return labelederror::NewFromErrorWithMsg(st.error(), "failed to decode list catalog specification");
                  }
                  spec = std::move(got);
                  return nullptr;
                }
                // Separates a failed read from an empty one, which would otherwise both look like
                // a collection that is gone.
                if (cursor->Err()) return labelederror::NewFromError(cursor->Err());
                return nullptr;
              });
  if (err) return {std::nullopt, err};
  if (name.empty()) return {std::nullopt, nullptr};
  if (spec) {
    ctx.Logger().Debug().Str("result", spec->String()).Msg("GetCollectionLevelListCatalogSpec");
  } else {
    ctx.Logger().Info().Str("collName", name).Msg("Empty listCatalogSpecification received");
  }
  return {std::move(spec), nullptr};
}

// Works in two passes. The first validates the listed entries, records views at once and collects
// the collections by namespace and UUID. The second reads each of these again, because shards may
// disagree while a rename spreads, and records what that read returns. An error in either pass
// discards the partial result.
std::pair<DBNamesAndSpecs, LabeledError> GetDatabaseNamesAndCollectionSpecs(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::SourceClient& client,
    const OptTimestamp& afterClusterTime, const state::namespaces::Filter* namespaceFilter) {
  auto [entries, err] = GetAdminListCatalogResults(ctx, retryer, client, afterClusterTime, namespaceFilter);
  if (err) return {{}, err};

  DBNamesAndSpecs out;
  // Namespace → UUID → entry: the entries a sharded cluster lists once per shard collapse into one.
  std::map<std::string, std::map<quarnlib::uuid::UUID, ListCatalogSpecification>> collections;
  for (ListCatalogSpecification& e : entries) {
    if (LabeledError verr = validateCatalogSpec(e)) return {{}, verr};
    // A view has no UUID to be looked up by, so its listed entry is used as it is.
    if (e.Type == CollectionTypeView) {
      // Copied before e is moved from, so the key does not depend on evaluation order.
      const std::string db = e.DbName;
      out.specs[db].push_back(std::make_shared<ListCatalogSpecification>(std::move(e)));
      continue;
    }
    invariant::Assert(&ctx, e.Type == CollectionTypeCollection, "`{}`: collection type ({}) should have failed validation by now",
                      e.Ns, e.Type);
    // The grouping below and the second read both need the UUID, so a collection without one fails
    // the listing.
    if (!e.UUID) return {{}, labelederror::Newf("spec for {} lacks a UUID!", e.Ns)};
    const quarnlib::uuid::UUID uuid = *e.UUID;
    // emplace keeps the first entry for a UUID and ignores later ones. If three shards list "a.c"
    // with U1, one entry and one second read remain; if one of them lists it with U2, both UUIDs
    // are kept and looked up.
    collections[e.Ns].emplace(uuid, std::move(e));
  }

  // UUIDs already recorded, across namespaces. If a rename from "a.x" to "a.y" is half spread, U
  // is listed under both names and both lookups find the same collection; the second result is
  // dropped here.
  std::set<quarnlib::uuid::UUID> taken;
  for (const auto& [ns, byUUID] : collections) {
    for (const auto& [uuid, recorded] : byUUID) {
      auto [spec, serr] = getCollectionLevelListCatalogSpec(ctx, retryer, client, afterClusterTime, uuid,
                                                            recorded.DbName, recorded.CollName);
      if (serr) return {{}, serr};
      // Comes before the insert into taken, so a lookup that found nothing does not block a later
      // one for the same UUID under another name.
      if (!spec) continue;
      if (!taken.insert(uuid).second) {
        ctx.Logger().Info().Msgf(
            "The same collection corresponding to UUID {} was retrieved twice, probably because of renaming not fully "
            "propagating to all shards before $listCatalog was called.",
            uuid.String());
        continue;
      }
      // Filed under the database the second read was run against; the specification itself is the
      // fresh one, so its collection name may differ from the listed name.
      out.specs[recorded.DbName].push_back(std::make_shared<ListCatalogSpecification>(std::move(*spec)));
    }
  }
  // Taken from the keys of specs, so a database whose collections all went missing in the second
  // pass is not named.
  for (const auto& [db, _] : out.specs) out.names.push_back(db);
  // Truncated because a source with many databases or collections could make this line and the
  // next very long.
  ctx.Logger().Debug().Msg(quarnlib::truncate::Truncate(
      fmt::format("GetDatabaseNamesAndCollectionSpecs Database Names: [{}]", fmt::join(out.names, " "))));
  ctx.Logger().Debug().Msg(quarnlib::truncate::Truncate(
      fmt::format("GetDatabaseNamesAndCollectionSpecs Specifications: {}", specsText(out.specs))));
  return {std::move(out), nullptr};
}

// Builds the result from one listDatabases call and one listCollections call per database. A
// failure for one database fails the whole listing.
std::pair<DBNamesAndSpecs, LabeledError> GetDatabaseNamesAndCollectionSpecsOlderVersions(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::UnsafeClient& client,
    const OptTimestamp& afterClusterTime, const state::namespaces::Filter* namespaceFilter) {
  // A failed refresh is just logged, and the listing goes on.
  if (LabeledError rerr = k.maybeRefreshQuarnsShardRegistry(ctx, client)) {
    ctx.Logger().Debug().HandledError(rerr).Msg(
        "Failed to refresh the quarns shard registry before sending the `listDatabases` command.");
  }
  std::optional<D> readConcern;
  if (afterClusterTime) readConcern = D{{"afterClusterTime", *afterClusterTime}};
  auto [dbs, err] = GetDatabaseSpecs(k, ctx, client, readConcern, namespaceFilter);
  if (err) return {{}, labelederror::Wrap(err, "failed to get listDatabases output")};
  DBNamesAndSpecs out;
  for (const quarn::DatabaseSpecification& db : dbs) {
    auto [specs, cerr] = GetCollectionSpecsOlderVersions(k, ctx, client, db.Name, afterClusterTime, namespaceFilter);
    if (cerr) return {{}, labelederror::Wrap(cerr, "failed to get listCollections output")};
    // Leaves a database out of both names and specs when nothing in it passed the filters, or when
    // it was dropped after listDatabases ran. This keeps names equal to the keys of specs, as in
    // the $listCatalog path.
    if (specs.empty()) continue;
    out.names.push_back(db.Name);
    out.specs[db.Name] = std::move(specs);
  }
  return {std::move(out), nullptr};
}

std::pair<std::vector<quarn::DatabaseSpecification>, LabeledError> GetDatabaseSpecs(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::UnsafeClient& client,
    const std::optional<D>& readConcern, const state::namespaces::Filter* namespaceFilter) {
  // The system database condition is present with or without a filter, so $and never gets an empty
  // array, which the server would reject.
  A conditions{D{{"name", D{{"$nin", constants::ExcludedSystemDBs()}}}}};
  if (namespaceFilter != nullptr) {
    // The namespace filter may have no condition to offer at database level; the collection filter
    // applied later still narrows the result.
    if (std::optional<D> dbFilter = namespaceFilter->CreateDatabaseFilterForInitialization()) {
      conditions.push_back(*dbFilter);
    }
  }
  D cmd{{"listDatabases", int32_t{1}}, {"filter", D{{"$and", conditions}}}};
  if (readConcern) cmd.push_back({"readConcern", *readConcern});
  std::vector<quarn::DatabaseSpecification> out;
  access::handles::UnsafeDatabase admin = client.UnsafeDatabase(std::string(kAdminDB));
  LabeledError err =
      k.Retryer()
          .WithClientTypeLogField(client.ClientType())
          .WithDatabaseLogField(kAdminDB)
          .RunForTransientErrorsOnly(ctx, "Retrieving database specifications from admin database.",
                                     [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                       out.clear();
                                       auto [raw, rerr] = admin.RunCommand(actx, cmd).Raw();
                                       if (rerr) return rerr;
                                       // A reply without a databases field counts as an error, not
                                       // as a source without databases.
                                       auto databases = raw.LookupErr("databases");
                                       if (!databases.ok()) return labelederror::NewFromError(databases.error());
                                       base::Status st = databases->Unmarshal(out);
                                       if (!st.ok()) return labelederror::NewFromError(st.error());
                                       return nullptr;
                                     });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

// Turns listCollections output into the same specification type that $listCatalog yields, so
// callers need not know which command was used. An empty or absent database gives an empty vector.
std::pair<std::vector<std::shared_ptr<ListCatalogSpecification>>, LabeledError> GetCollectionSpecsOlderVersions(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::UnsafeClient& client, const std::string& dbName,
    const OptTimestamp& afterClusterTime, const state::namespaces::Filter* namespaceFilter) {
  // Temporary collections are left out as well: the second condition keeps entries that have no
  // options.temp field.
  A conditions{D{{"name", D{{"$nin", A{constants::ExcludedSystemCollRegex()}}}}},
               D{{"options.temp", D{{"$exists", false}}}}};
  if (namespaceFilter != nullptr) conditions.push_back(namespaceFilter->CreateCollectionFilterForInitialization(dbName));
  // nameOnly must be false, since with true the reply would lack the options and info.uuid read
  // below.
  D cmd{{"listCollections", int32_t{1}}, {"filter", D{{"$and", conditions}}}, {"nameOnly", false}};
  if (afterClusterTime) cmd.push_back({"readConcern", D{{"afterClusterTime", *afterClusterTime}}});

  std::vector<std::shared_ptr<ListCatalogSpecification>> out;
  access::handles::UnsafeDatabase db = client.UnsafeDatabase(dbName);
  LabeledError err =
      k.Retryer()
          .WithClientTypeLogField(client.ClientType())
          .WithDatabaseLogField(dbName)
          .RunForTransientErrorsOnly(
              ctx, "Retrieving collection specifications from database.",
              [&](const opcontext::C& actx, retry::State& state) -> LabeledError {
                out.clear();
                auto [cursor, cerr] = db.RunCommandCursor(actx, cmd);
                if (cerr) return labelederror::Wrap(cerr, "failed to run listCollections");
                prep::indexes::CursorCloser closeOnReturn{*cursor, actx};
                while (cursor->Next(actx.Context())) {
                  listedCollectionEntry got;
                  base::Status st = cursor->Decode(got);
                  if (!st.ok()) {
                    return labelederror::NewFromErrorWithMsg(st.error(), "failed to decode listCollections output");
                  }
                  if (LabeledError verr = access::collections::ValidateCollectionType(dbName, got.Name, got.Type)) return verr;
                  // listCollections reports the bare name, so the namespace is put together here:
                  // database "a" and name "c" give "a.c". The UUID stays unset for a view.
                  auto spec = std::make_shared<ListCatalogSpecification>();
                  spec->DbName = dbName;
                  spec->CollName = got.Name;
                  spec->Type = got.Type;
                  spec->Ns = dbName + "." + got.Name;
                  spec->UUID = got.Info.UUID;
                  spec->Options = std::move(got.Options);
                  out.push_back(std::move(spec));
                  state.IterationSuccess();
                }
                // Next also returns false when a later batch fails; without this check the
                // collections read so far would be taken for the whole database.
                if (cursor->Err()) {
                  return labelederror::NewFromErrorWithMsg(
                      cursor->Err(), "collection specifications fetching process encountered a cursor error");
                }
                return nullptr;
              });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

}  // namespace kelvane::prep::source_catalog
