/*
 * Creates and drops the sync's dummy indexes on the destination, and decides whether a sharded
 * collection needs one. Each create goes through createIndexFromKey, whose retries pass the
 * collection's current name to every attempt, and then through ignoreIndexConflict, which turns
 * two conflict codes into success. The create functions differ in the key and the index name they
 * hand over. Removal finds the indexes by those same names, so a name must not change between
 * creation and commit. ShouldCreateDummyIndexForCollectionDuringInitialization only answers;
 * creating the index is left to its caller.
 */
#include "kelvane/access/placeholder_indexes/placeholder_indexes.h"

#include <fmt/format.h>

#include "kelvane/access/collections/lookup.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::access::placeholder_indexes {

using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Binary;
using quarn::bson::primitive::D;
using quarnlib::option::Option;
using quarnlib::uuid::UUID;

namespace {

// Subtype 4 is BSON's UUID subtype; under the generic subtype 0 the same bytes would not count as
// a UUID.
Binary uuidValue(const UUID& u) { return Binary{4, {u.bytes.begin(), u.bytes.end()}}; }

// The key as Extended JSON, for log lines and messages.
std::string extJSON(const D& key) {
  // The text only goes into log lines and messages, so a key that fails to marshal falls back to
  // the driver's plain form instead of failing the caller.
  auto bytes = quarn::bson::Marshal(key);
  if (!bytes.ok()) return quarn::bson::primitive::ToString(key);
  return quarn::bson::Raw(std::move(bytes).value()).String();
}

LabeledError createIndexFromKey(const opcontext::C& ctx, const retry::Retryer& retryer,
                                const access::handles::DestinationClient& client, const std::string& dbName,
                                const std::string& collName, const Option<UUID>& collUUID, const D& key,
                                std::string_view indexName) {
  // The collation is spelled out because an index without one takes the collection's default, and
  // an index with a non-simple collation cannot support a shard key.
  const D spec{{"key", key}, {"name", std::string(indexName)}, {"collation", D{{"locale", "simple"}}}};
  ctx.Logger()
      .Info()
      .IndexName(indexName)
      .Str("index", quarn::bson::primitive::ToString(spec))
      .Msg("Creating dummy index.");
  // The build runs on a child context with a yearlong deadline of its own. The cancel after the
  // retries releases it on success and failure alike.
  auto [yctx, cancel] = ctx.CreateChildContextWithYearlongDeadline();
  auto [name, err] =
      access::collections::FollowingCollectionUUID(retryer, client, dbName, collUUID.OrZero())
          .WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(dbName)
          .WithCollectionUUIDLogField(collUUID.OrZero())
          .WithIndexNameLogField(indexName)
          .RunForUUIDAndTransientErrors(
              yctx, fmt::format("Creating dummy index ({}) on destination.", indexName), collName,
              [&](const opcontext::C& actx, retry::State&, const std::string& current) -> LabeledError {
                // The attempt must use current, not collName: the helper supplies the name for
                // each attempt, and it may differ from the one the caller knew.
                D cmd{{"createIndexes", current}, {"indexes", A{spec}}, {"commitQuorum", "majority"}};
                // The UUID ties the command to one collection: if the name belongs to another by
                // then, the server refuses instead of building the index there. Without a UUID the
                // field is omitted and the name alone decides.
                if (collUUID.IsSome()) cmd.push_back({"collectionUUID", uuidValue(collUUID.MustGet())});
                actx.Logger().Info().IndexName(indexName).TruncatedCommand(cmd).Msg("Creating dummy index.");
                return client.Database(dbName).RunCommand(actx, cmd).Err();
              });
  cancel(nullptr);
  (void)name;
  return err;
}

// Code 85 or 86: an index of that name or key exists already, which is what the caller wanted.
LabeledError ignoreIndexConflict(const opcontext::C& ctx, LabeledError err, const std::string& dbName,
                                 const std::string& collName, std::string_view indexName, std::string_view message) {
  if (!err) return nullptr;
  const errors::ErrorCode code = errors::GetErrorCode(err);
  if (code != errors::IndexOptionsConflict && code != errors::IndexKeySpecsConflict) return err;
  // The index already there is kept as it is and not compared with the requested one, so this line
  // is the trace of the difference.
  ctx.Logger()
      .Info()
      .Database(dbName)
      .Collection(collName)
      .IndexName(indexName)
      .AnErr("handledError", err)
      .Msg(message);
  return nullptr;
}

// Uses the shard key unchanged, so {a: 1} gives an index on {a: 1}. A copied index on that key
// under another name then draws a conflict, which counts as success because that index is already
// in place.
LabeledError createDummyShardIndexForOlderVersions(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                   const access::handles::DestinationClient& client, const std::string& dbName,
                                                   const std::string& collName, const UUID& collUUID,
                                                   const D& shardKey) {
  LabeledError err = createIndexFromKey(ctx, retryer, client, dbName, collName, quarnlib::option::Some(collUUID),
                                        shardKey, DummyShardKeyIndexName);
  return ignoreIndexConflict(ctx, err, dbName, collName, DummyShardKeyIndexName,
                             "Ignoring the index-conflict server response when creating the dummy shard index for "
                             "older versions. This is expected in RS->SC syncs with buildIndexes set to never.");
}

}  // namespace

// The shard key stays the prefix, in its own order, which is what lets the index support it. {a:
// 1, b: 1} becomes {a: 1, b: 1, _id: 1, kelvane_key_reserved: 1}, while {_id: "hashed"} becomes
// {_id: "hashed", kelvane_key_reserved: 1}, since an index key cannot name a field twice. Only the
// exact name _id counts: {"_id.x": 1} still gets _id: 1. The reserved field keeps the key apart
// from those of user indexes.
D NewerDummyShardKey(const D& shardKey) {
  D key = shardKey;
  bool hasID = false;
  for (const auto& e : shardKey) hasID = hasID || e.Key == "_id";
  if (!hasID) key.push_back({"_id", 1});
  key.push_back({std::string(ReservedKeyField), 1});
  return key;
}

LabeledError CreateDummyShardIndex(const opcontext::C& ctx, const retry::Retryer& retryer,
                                   const access::handles::DestinationClient& client, const std::string& dbName,
                                   const std::string& collName, const UUID& collUUID, const D& shardKey) {
  // A context without version flags gets the newer form, the same as one whose flag is off.
  if (ctx.VersionFlags() != nullptr &&
      ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::DoNotAppendFieldsToDummyShardKeyIndex)) {
    return createDummyShardIndexForOlderVersions(ctx, retryer, client, dbName, collName, collUUID, shardKey);
  }
  return CreateDummyShardIndexForNewerVersions(ctx, retryer, client, dbName, collName,
                                               quarnlib::option::Some(collUUID), shardKey);
}

// Unlike the other create functions this one accepts a missing UUID, in which case the collection
// is addressed by name only.
LabeledError CreateDummyShardIndexForNewerVersions(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                   const access::handles::DestinationClient& client, const std::string& dbName,
                                                   const std::string& collName, const Option<UUID>& collUUID,
                                                   const D& shardKey) {
  LabeledError err = createIndexFromKey(ctx, retryer, client, dbName, collName, collUUID, NewerDummyShardKey(shardKey),
                                        DummyShardKeyIndexName);
  return ignoreIndexConflict(ctx, err, dbName, collName, DummyShardKeyIndexName,
                             "Ignoring the index-conflict server response when creating the dummy shard index.");
}

LabeledError CreateDummyCollationIndexForOlderSourceVersions(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                             const access::handles::DestinationClient& client,
                                                             const std::string& dbName, const std::string& collName,
                                                             const UUID& collUUID) {
  // The simple collation comes from createIndexFromKey, so only the key and the name are chosen
  // here. For the shard key {_id: 1} the newer shard-key index has this very key, so when both are
  // created the second meets the first, and the conflict is ignored.
  LabeledError err =
      createIndexFromKey(ctx, retryer, client, dbName, collName, quarnlib::option::Some(collUUID),
                         D{{"_id", 1}, {std::string(ReservedKeyField), 1}}, OlderVersionsDummyCollationIndexName);
  return ignoreIndexConflict(ctx, err, dbName, collName, OlderVersionsDummyCollationIndexName,
                             "Ignoring the index-conflict server response when creating the dummy simple collation "
                             "index.");
}

void RemoveDummyIndexes(const opcontext::C& ctx, const retry::Retryer& retryer,
                        const access::handles::DestinationClient& client, const std::string& dbName,
                        const std::string& collName, const UUID& collUUID, bool dropShardKeyIndex,
                        bool dropCollationIndex) {
  std::vector<std::string> names;
  if (dropShardKeyIndex) names.emplace_back(DummyShardKeyIndexName);
  if (dropCollationIndex) names.emplace_back(OlderVersionsDummyCollationIndexName);
  // Each index gets a command of its own, so a failure on the first does not keep the second from
  // being dropped. With both flags false the list is empty and nothing is sent.
  for (const std::string& indexName : names) {
    ctx.Logger().Debug().Msgf("Attempting to drop indexes: {}", fmt::join(names, ", "));
    auto [name, err] =
        access::collections::FollowingCollectionUUID(retryer, client, dbName, collUUID)
            .WithClientTypeLogField(access::handles::DestinationClientType)
            .WithDatabaseLogField(dbName)
            .WithCollectionUUIDLogField(collUUID)
            .WithIndexNameLogField(indexName)
            .RunForUUIDAndTransientErrors(
                ctx, "Drop dummy shard indexes on destination.", collName,
                [&](const opcontext::C& actx, retry::State&, const std::string& current) -> LabeledError {
                  D cmd{{"dropIndexes", current}, {"collectionUUID", uuidValue(collUUID)}, {"index", indexName}};
                  LabeledError derr = client.Database(dbName).RunCommand(actx, cmd).Err();
                  // Handled inside the attempt, so the retry helper sees a success. This also
                  // covers an index that was never created because its create ended in an ignored
                  // conflict.
                  if (derr && errors::GetErrorCode(derr) == errors::IndexNotFound) {
                    actx.Logger()
                        .Debug()
                        .Database(dbName)
                        .Collection(current)
                        .CollectionUUID(collUUID)
                        .IndexName(indexName)
                        .Msg("Index did not exist. (This is fine and expected.)");
                    return nullptr;
                  }
                  return derr;
                });
    (void)name;
    if (err) {
      ctx.Logger()
          .Warn()
          .Database(dbName)
          .Collection(collName)
          .CollectionUUID(collUUID)
          .IndexName(indexName)
          .Err(err)
          .Msg("Failed to drop the dummy index. Proceeding with the remaining commit actions. This will not impact "
               "sync functionality, but you SHOULD drop this dummy index on the destination cluster after sync has "
               "been committed.");
    }
  }
}

std::pair<bool, LabeledError> ShouldCreateDummyIndexForCollectionDuringInitialization(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    bool replicateUserIndexes, const std::vector<std::shared_ptr<const ShardKeySupportCandidate>>& indexes,
    const Option<D>& shardKey, const std::string& dbName, const std::string& collName) {
  // Decided before the assertion below, so on this path shardKey may be none and the indexes are
  // not looked at.
  if (!replicateUserIndexes) {
    ctx.Logger().Trace().Database(dbName).Collection(collName).Msg(
        "Kelvane is NOT replicating user indexes. Creating dummy shard key index to support the shard key.");
    return {true, nullptr};
  }
  // MustGet needs a value, so the assertion has to come before it.
  invariant::Assert(&ctx, shardKey.IsSome(), "A shard key must exist for the sharded collection: {}.{}", dbName,
                    collName);
  const D key = shardKey.MustGet();
  const std::string keyJSON = extJSON(key);
  ctx.Logger().Debug().Database(dbName).Collection(collName).RawJSON("shardKey", keyJSON).Msg(
      "The sharded collection contains shardKey");
  // The order of the list matters for cost and for errors: if the second of three indexes supports
  // the key, the third is never asked, but an error from the first ends the search even if the
  // second would have done. An empty list falls through to true.
  for (const auto& index : indexes) {
    const std::string indexJSON = index->ExtJSON();
    // Shared by both log lines about an index, so they carry the same fields.
    auto line = [&](logger::Event e) -> logger::Event {
      e.Database(dbName).Collection(collName).IndexName(index->Name()).RawJSON("index", indexJSON).RawJSON("shardKey",
                                                                                                           keyJSON);
      return e;
    };
    line(ctx.Logger().Debug()).Msg("Checking whether index supports shard key.");
    auto [supports, err] = index->SupportsShardKey(ctx, key, client, retryer);
    if (err) {
      // The false here is only a filler and does not mean that no dummy index is needed, so
      // callers must check the error first.
      return {false, labelederror::Wrapf(err, "failed to determine if index {} supports shard key {}", indexJSON, keyJSON)};
    }
    if (supports) {
      line(ctx.Logger().Debug())
          .Msg("Found an index that supports the shard key and exists on the destination. Skipping dummy shard key "
               "index creation.");
      return {false, nullptr};
    }
  }
  ctx.Logger().Debug().Database(dbName).Collection(collName).Msg(
      "No index exists on the destination that supports the shard key.Creating dummy shard key index to support the "
      "shard key.");
  return {true, nullptr};
}

}  // namespace kelvane::access::placeholder_indexes
