/*
 * Answers questions about collections from the server's own listings: by name on the destination,
 * or by UUID across a whole cluster. getCollectionSpec runs the retried listing, and
 * GetCollectionUUID builds on it, turning an absent collection into an error and a listed one into
 * its type and UUID. LocateCollectionByUUID goes the other way, from UUID to name, and
 * FollowingCollectionUUID packs that search into a retryer for its later runs. Both searches pass
 * their result out of the retry closure through a local variable captured by reference, so what
 * the last attempt stored is what the caller gets.
 */
#include "kelvane/access/collections/lookup.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/log/invariant/invariant.h"

namespace kelvane::access::collections {

using labelederror::LabeledError;
using quarn::bson::primitive::D;

// Database and collection are joined before quoting, so one pair of quotes spans the whole
// namespace: "shop" and "items" give "shop.items".
std::string NoSuchCollectionError::Message() const {
  return fmt::format("no collection {} exists", base::Quote(Database + "." + Collection));
}

std::pair<std::optional<quarn::CollectionSpecification>, LabeledError> getCollectionSpec(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    const std::string& dbName, const std::string& collName) {
  std::vector<quarn::CollectionSpecification> specs;
  LabeledError err =
      retryer.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(dbName)
          .RunForTransientErrorsOnly(
              ctx, fmt::format("Fetching specification for collection {}.", collName),
              [&](const opcontext::C& actx, retry::State&) {
                // The server filters by exact name, so the reply holds one specification or none.
                // Each attempt overwrites specs, which keeps nothing from an earlier attempt.
                auto [got, lerr] = client.Database(dbName).ListCollectionSpecifications(actx, D{{"name", collName}});
                specs = std::move(got);
                return lerr;
              });
  // The error is tested before the list, because an empty list after a failed listing says nothing
  // about whether the collection exists.
  if (err) return {std::nullopt, err};
  if (specs.empty()) return {std::nullopt, nullptr};
  invariant::Assert(&ctx, specs.size() == 1, "only expect 1 collection specification, got {}", specs.size());
  return {std::move(specs.front()), nullptr};
}

std::tuple<std::string, quarnlib::option::Option<quarnlib::uuid::UUID>, LabeledError> GetCollectionUUID(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    const std::string& dbName, const std::string& collName) {
  using quarnlib::option::Option;
  auto [spec, err] = getCollectionSpec(ctx, retryer, client, dbName, collName);
  if (err) {
    return {"", Option<quarnlib::uuid::UUID>(),
            labelederror::Wrapf(err, "failed to list collection specs for {}.{}", dbName, collName)
                .WithCollection(collName)};
  }
  // Absence becomes an error only here; getCollectionSpec reports it as an empty optional with a
  // null error, so its callers must test both.
  if (!spec) {
    return {"", Option<quarnlib::uuid::UUID>(),
            labelederror::NewFromError(base::MakeError<NoSuchCollectionError>(dbName, collName))
                .WithDatabase(dbName)
                .WithCollection(collName)};
  }
  // Stays empty when the specification carries no UUID. The caller then still gets the type and a
  // null error, so it must test the option before using it.
  Option<quarnlib::uuid::UUID> uuid;
  if (spec->UUID) {
    // The server always reports 16 bytes; anything else is reported as no UUID rather than read past.
    if (auto u = quarnlib::uuid::ParseBinary(*spec->UUID); u.ok()) uuid = quarnlib::option::Some(*u);
  }
  return {spec->Type, uuid, nullptr};
}

std::pair<std::optional<std::string>, LabeledError> LocateCollectionByUUID(const opcontext::C& ctx,
                                                                           const retry::Retryer& retryer,
                                                                           const access::handles::UnsafeClient& client,
                                                                           const std::string& dbName,
                                                                           const quarnlib::uuid::UUID& collUUID) {
  // The catalog of every shard: a router sends a database-wide aggregate to each of them.
  const D cmd{{"aggregate", 1},
              {"pipeline", quarn::bson::primitive::A{
                               D{{"$listCatalog", D{}}},
                               D{{"$match", D{{"db", dbName}, {"md.options.uuid", collUUID}}}},
                               D{{"$project", D{{"_id", 0}, {"name", 1}}}}}},
              {"cursor", D{}}};
  std::optional<std::string> found;
  LabeledError err =
      // No database field: the caller's policy may carry a remap's pair of database names, which excludes it.
      retryer.WithClientTypeLogField(client.ClientType())
          .WithCollectionUUIDLogField(collUUID)
          .WithoutOperationLogging()
          .RunForTransientErrorsOnly(
              ctx, fmt::format("Locating a collection of database {} by its UUID in every shard's catalog.", dbName),
              [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                // An attempt can find a name and still fail on its cursor. Without the reset, the
                // loop below would see the old name and skip the new cursor.
                found.reset();
                // The aggregate names no collection and runs on admin, so it lists the collections
                // of every database; that is why the $match must name dbName besides the UUID.
                auto [cursor, cerr] = client.UnsafeDatabase("admin").RunCommandCursor(actx, cmd);
                if (cerr) return cerr;
                // One name is enough, although several shards may report the same collection. A
                // result whose name is not a string is passed over.
                while (!found && cursor->Next(actx.Context())) {
                  if (auto name = cursor->Current.Lookup("name").StringValueOK()) found = std::string(*name);
                }
                // Next returns false both at the end of the results and on a failure; Err tells
                // the two apart, and it is read before the cursor is closed.
                base::Error cursorErr = cursor->Err();
                (void)cursor->Close(actx.Context());
                return labelederror::NewFromError(cursorErr);
              });
  if (err) {
    return {std::nullopt, labelederror::Wrapf(err, "failed to locate the collection with UUID {} in database {}",
                                              collUUID.String(), base::Quote(dbName))};
  }
  return {std::move(found), nullptr};
}

retry::Retryer FollowingCollectionUUID(const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
                                       const std::string& dbName, const quarnlib::uuid::UUID& collUUID) {
  // A command without a UUID meets no mismatch to look into.
  if (collUUID.IsEmpty()) return retryer;
  // The closure holds its own copies of the arguments, so the returned retryer may outlive them.
  // The retryer it captures lacks the locator added here, so the search does not call itself.
  return retryer.WithCollectionLocator(
      [retryer, client, dbName, collUUID](const opcontext::C& ctx) {
        return LocateCollectionByUUID(ctx, retryer, client, dbName, collUUID);
      });
}

}  // namespace kelvane::access::collections
