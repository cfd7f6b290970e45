/*
 * Puts each destination shard in its own zone and ties or unties key ranges through admin
 * commands. Setup lists the shard ids from config.shards, then for each one clears the ranges its
 * zone still holds and adds the shard to it. Clearing reads the zone's ranges from config.tags and
 * sends each back with an empty zone name. The calls share no state: a zone is found again by its
 * name alone, so the migration name must stay the same between attempts. The reads and commands
 * run under the caller's retryer and report failure as a LabeledError.
 */
#include "kelvane/prep/shard_setup/zones.h"

#include <fmt/format.h>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/prep/indexes/index_reader.h"

namespace kelvane::prep::shard_setup {

using labelederror::LabeledError;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

// DeleteExistingKelvaneRangeZoneAssociations puts this text in its error, to tell which range
// could not be untied.
std::string ChunkWithNamespace::String() const {
  return fmt::format("{{{} {} {}}}", Namespace, quarn::bson::primitive::ToString(Any(Min)),
                     quarn::bson::primitive::ToString(Any(Max)));
}

// Migration name "m1" and shard id "rs0" give "kelvane-internal-m1-rs0". Nothing random goes in,
// so a later attempt under the same migration name arrives at the same zone and can find the
// ranges tied to it.
std::string ZoneName(const opcontext::C& ctx, const std::string& shardID) {
  return "kelvane-internal-" + ctx.GetMigrationName() + "-" + shardID;
}

// Stops at the first failure and returns an empty ShardingSetUp with it; shards handled before
// that stay in their zones. A rerun starts again from the first id and repeats both steps, which
// the server accepts for a shard already in the zone. With no shard ids the loop does nothing and
// the result is still a success.
std::pair<ShardingSetUp, LabeledError> maybeSetUpSharding(const record::KelvaneRecord& k, const opcontext::C& ctx) {
  const retry::Retryer retryer = k.Retryer();
  const access::handles::DestinationClient& dst = k.DstClient();
  auto [sharded, serr] = access::cluster::IsShardedCluster(ctx, dst, retryer);
  if (serr) return {{}, serr};
  auto [ids, ierr] = GetShardIDs(ctx, dst, retryer);
  if (ierr) return {{}, ierr};
  access::handles::DestinationDatabase admin = dst.Database("admin");
  for (const std::string& id : ids) {
    const std::string zone = ZoneName(ctx, id);
    // Untied before the shard joins the zone, so that ranges from an earlier attempt do not steer
    // data to it during this run.
    if (LabeledError err = DeleteExistingKelvaneRangeZoneAssociations(ctx, dst, retryer, zone)) return {{}, err};
    if (LabeledError err = AddShardToZone(ctx, id, zone, admin, retryer)) return {{}, err};
  }
  return {ShardingSetUp{sharded, std::move(ids)}, nullptr};
}

// Each id later names the shard in addShardToZone and ends its zone name, so it has to be a
// string; an id of another type fails the call instead of being skipped.
std::pair<std::vector<std::string>, LabeledError> GetShardIDs(const opcontext::C& ctx,
                                                              const access::handles::UnsafeClient& client,
                                                              const retry::Retryer& retryer) {
  std::vector<std::string> ids;
  access::handles::UnsafeCollection shards = client.UnsafeDatabase("config").UnsafeCollection("shards");
  LabeledError err =
      retryer.WithDatabaseLogField("config")
          .WithCollectionLogField("shards")
          .RunForTransientErrorsOnly(
              ctx, "Retrieving shard IDs.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                // A retry runs the whole lambda again on the same captured vector. Without the
                // clear, an attempt that read "rs0" and then lost its connection would leave "rs0"
                // in the list twice after the next one.
                ids.clear();
                auto [cursor, ferr] = shards.Find(
                    actx, D{},
                    {quarn::options::Find().SetProjection(D{{"_id", int32_t{1}}}).SetSort(D{{"_id", int32_t{1}}})});
                if (ferr) return ferr;
                prep::indexes::CursorCloser closeOnReturn{*cursor, actx};
                while (cursor->Next(actx.Context())) {
                  auto id = cursor->Current.LookupErr("_id");
                  if (!id.ok()) return labelederror::NewFromError(id.error());
                  std::optional<std::string> text = id->StringValueOK();
                  if (!text) return labelederror::New("failed to convert shard ID to a string");
                  ids.push_back(std::move(*text));
                }
                // Next is false both at the end and on failure. Without this check a list cut
                // short would pass for complete, and some shards would get no zone.
                if (cursor->Err()) return labelederror::NewFromError(cursor->Err());
                return nullptr;
              });
  if (err) return {{}, labelederror::Wrap(err, "failed to call find to get list of shard IDs")};
  return {std::move(ids), nullptr};
}

// Filters on the tag alone, so the result spans all namespaces with a range in the zone. A zone
// without ranges gives an empty vector and no error.
std::pair<std::vector<ChunkWithNamespace>, LabeledError> FindRangeZoneAssociations(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer,
    const std::string& zoneName) {
  std::vector<ChunkWithNamespace> ranges;
  access::handles::DestinationCollection tags = dstClient.Database("config").Collection("tags");
  LabeledError err =
      retryer.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField("config")
          .WithCollectionLogField("tags")
          .RunForTransientErrorsOnly(
              ctx, fmt::format("Finding internal range/zone associations for zone {}.", zoneName),
              [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                ranges.clear();
                auto [cursor, ferr] = tags.Find(actx, D{{"tag", zoneName}});
                if (ferr) return ferr;
                prep::indexes::CursorCloser closeOnReturn{*cursor, actx};
                while (cursor->Next(actx.Context())) {
                  // Declared inside the loop, so no field of the previous range can carry over
                  // into the next decode.
                  ChunkWithNamespace chunk;
                  base::Status st = cursor->Decode(chunk);
                  if (!st.ok()) {
                    return labelederror::NewFromErrorWithMsgf(st.error(),
                                                              "failed to unmarshal {} when checking key range/zone "
                                                              "associations",
                                                              cursor->Current.String());
                  }
                  ranges.push_back(std::move(chunk));
                }
                if (cursor->Err()) return labelederror::NewFromError(cursor->Err());
                return nullptr;
              });
  if (err) return {{}, err};
  return {std::move(ranges), nullptr};
}

// Reads all the ranges before untying the first, so no cursor is walking config.tags while it
// changes. The first failed untie ends the loop; a new call then finds just the ranges still tied.
LabeledError DeleteExistingKelvaneRangeZoneAssociations(const opcontext::C& ctx,
                                                        const access::handles::DestinationClient& dstClient,
                                                        const retry::Retryer& retryer, const std::string& zoneName) {
  auto [ranges, err] = FindRangeZoneAssociations(ctx, dstClient, retryer, zoneName);
  if (err) return err;
  access::handles::DestinationDatabase admin = dstClient.Database("admin");
  for (const ChunkWithNamespace& r : ranges) {
    // The empty zone name asks for removal, and the bounds go back as they were read so that they
    // match the stored range.
    if (LabeledError uerr = UpdateZoneKeyRange(ctx, admin, retryer, r.Namespace, "", r.Min, r.Max)) {
      return labelederror::Wrapf(uerr, "failed to reset the zone for {}", r.String());
    }
  }
  return nullptr;
}

LabeledError UpdateZoneKeyRange(const opcontext::C& ctx, const access::handles::DestinationDatabase& adminDB,
                                const retry::Retryer& retryer, const std::string& ns, const std::string& zoneName,
                                const D& min, const D& max) {
  // The command name must be the first element, and D keeps its elements in order. Built once
  // outside the lambda, so each attempt sends the same document.
  D cmd{{"updateZoneKeyRange", ns}, {"min", min}, {"max", max}};
  // To callers an empty string means no zone, but the command needs an explicit null to remove a
  // range.
  if (zoneName.empty()) {
    cmd.push_back({"zone", quarn::bson::primitive::Null{}});
  } else {
    cmd.push_back({"zone", zoneName});
  }
  return retryer.WithClientTypeLogField(access::handles::DestinationClientType)
      .WithDatabaseLogField(adminDB.Name())
      .RunForTransientErrorsOnly(
          ctx, fmt::format("Updating zone key range for zone: {}.", zoneName.empty() ? "null" : zoneName),
          [&](const opcontext::C& actx, retry::State&) { return adminDB.RunCommand(actx, cmd).Err(); });
}

// Must succeed before UpdateZoneKeyRange ties a range to the zone, since the server knows a zone
// through the shards assigned to it.
LabeledError AddShardToZone(const opcontext::C& ctx, const std::string& shardName, const std::string& zoneName,
                            const access::handles::DestinationDatabase& adminDB, const retry::Retryer& retryer) {
  const D cmd{{"addShardToZone", shardName}, {"zone", zoneName}};
  return retryer.WithClientTypeLogField(access::handles::DestinationClientType)
      .WithDatabaseLogField(adminDB.Name())
      .RunForTransientErrorsOnly(ctx, fmt::format("Adding shard {} to zone {}.", shardName, zoneName),
                                 [&](const opcontext::C& actx, retry::State&) {
                                   return adminDB.RunCommand(actx, cmd).Err();
                                 });
}

// The zone's ranges have to be untied first: the zone holds a single shard, and the server refuses
// to take the last shard out of a zone that still has ranges.
LabeledError RemoveShardFromZone(const opcontext::C& ctx, const std::string& shardName, const std::string& zoneName,
                                 const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer) {
  access::handles::DestinationDatabase admin = dstClient.Database("admin");
  const D cmd{{"removeShardFromZone", shardName}, {"zone", zoneName}};
  LabeledError err = retryer.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(admin.Name())
                         .RunForTransientErrorsOnly(ctx, fmt::format("Removing shard {} from zone {}.", shardName,
                                                                     zoneName),
                                                    [&](const opcontext::C& actx, retry::State&) {
                                                      return admin.RunCommand(actx, cmd).Err();
                                                    });
  return labelederror::Wrapf(err, "failed to remove shard {} from zone {}.", shardName, zoneName);
}

}  // namespace kelvane::prep::shard_setup
