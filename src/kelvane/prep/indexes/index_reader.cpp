/*
 * Builds one aggregation command per read, sends it through a retry loop that follows the
 * collection by UUID, and turns the reply into IndexInfo values. The two pipelines start from
 * different server stages but end in the same fields, so one decoding step serves both.
 * ListIndexes and ListIndex differ just in the name they pass to listIndexesHelper, where an empty
 * name means no filter. The helper stores the collection name it last used, from which later reads
 * start, and normalises the specifications before they leave.
 */
#include "kelvane/prep/indexes/index_reader.h"

#include <fmt/format.h>

#include "base/programming_error.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarnlib/quarn/index/index.h"

namespace kelvane::prep::indexes {

using labelederror::LabeledError;
using primitive::A;
using primitive::Any;
using primitive::D;

namespace {

// The merging stages of the $listCatalog read, kept as text: each shard's catalog entry is unwound to one
// document per index, the options that vary in type between versions are normalised, and the entries are
// grouped by index name.
constexpr std::string_view kListCatalogGroupAndUnwind =
    R"({"$group": {"_id": null, "catalogEntry": {"$push": "$$ROOT"}, "allShards": {"$addToSet": "$shard"}}},
{"$unwind": {"path": "$catalogEntry"}},
{"$unwind": {"path": "$catalogEntry.md.indexes"}},
{"$unset": ["catalogEntry.md.indexes.spec.ns", "catalogEntry.md.indexes.spec.background"]})";
// An absent option has to stay absent: $toBool and $toInt turn a missing field into null, which
// would then count as an option of the index. The conversion makes one shard's sparse: 1 equal to
// another's sparse: true, so that the two are not reported as inconsistent.
constexpr std::string_view kListCatalogNormalise =
    R"({"$set": {
"catalogEntry.md.indexes.spec.sparse": {"$cond": {"if": {"$eq": ["missing", {"$type": "$catalogEntry.md.indexes.spec.sparse"}]}, "then": "$$REMOVE", "else": {"$toBool": "$catalogEntry.md.indexes.spec.sparse"}}},
"catalogEntry.md.indexes.spec.expireAfterSeconds": {"$cond": {"if": {"$eq": ["missing", {"$type": "$catalogEntry.md.indexes.spec.expireAfterSeconds"}]}, "then": "$$REMOVE", "else": {"$toInt": "$catalogEntry.md.indexes.spec.expireAfterSeconds"}}},
"catalogEntry.md.indexes.spec.bits": {"$cond": {"if": {"$eq": ["missing", {"$type": "$catalogEntry.md.indexes.spec.bits"}]}, "then": "$$REMOVE", "else": {"$toInt": "$catalogEntry.md.indexes.spec.bits"}}}}})";
// A specification becomes an array of key and value pairs, because the set operators of the
// projection compare array elements. allShards can be taken from the first document, since the
// earlier group gave the same set to every one.
constexpr std::string_view kListCatalogGroupByIndex =
    R"({"$group": {"_id": "$catalogEntry.md.indexes.spec.name", "shards": {"$push": "$catalogEntry.shard"}, "specs": {"$push": {"$objectToArray": {"$ifNull": ["$catalogEntry.md.indexes.spec", {}]}}}, "allShards": {"$first": "$allShards"}, "shardReadyStatuses": {"$push": "$catalogEntry.md.indexes.ready"}}})";
// With allShards [a, b, c] and an index held by a and b, numShards is 3 and missingFromShards is
// [c]; numShards thus counts the shards that report the collection, not the index. The
// specification is that of the first entry, and what the others disagree on is in
// inconsistentOptions.
constexpr std::string_view kListCatalogProject =
    R"({"$project": {"numShards": {"$size": "$allShards"}, "missingFromShards": {"$setDifference": ["$allShards", "$shards"]}, "spec": {"$arrayToObject": {"$first": "$specs"}}, "inconsistentOptions": {"$setDifference": [{"$reduce": {"input": "$specs", "initialValue": {"$arrayElemAt": ["$specs", 0]}, "in": {"$setUnion": ["$$value", "$$this"]}}}, {"$reduce": {"input": "$specs", "initialValue": {"$arrayElemAt": ["$specs", 0]}, "in": {"$setIntersection": ["$$value", "$$this"]}}}]}, "ready": {"$allElementsTrue": "$shardReadyStatuses"}}})";

// The options that not every shard has with the same value: the union of the shards' pairs less their
// intersection.
D inconsistentOptionsExpr() {
  // Folding starts from the first shard's pairs, not from an empty array, as an intersection with
  // nothing would stay empty. For expireAfterSeconds 60 on one shard and 90 on another, the union
  // has both pairs and the intersection neither, so both are reported.
  auto reduce = [](const char* op) {
    return D{{"$reduce", D{{"input", "$specs"},
                           {"initialValue", D{{"$arrayElemAt", A{"$specs", int32_t{0}}}}},
                           {"in", D{{op, A{"$$value", "$$this"}}}}}}};
  };
  return D{{"$setDifference", A{reduce("$setUnion"), reduce("$setIntersection")}}};
}

template <typename T>
T parseStages(const opcontext::C& ctx, const std::string& text) {
  T out;
  base::Status st = quarn::bson::UnmarshalExtJSON(text, true, out);
  // The text is put together from constants of this file, so a parse failure is a programming
  // mistake and not a condition to report to the caller.
  invariant::Assert(&ctx, st.ok(), "failed to unmarshal pipeline stages: {}", text);
  return out;
}

}  // namespace

IndexReader NewIndexReader(access::handles::UnsafeDatabase db, std::string collName, quarnlib::uuid::UUID collUUID,
                           const access::handles::ClientType& clientType, retry::Retryer retryer) {
  // listIndexesHelper passes an empty UUID to the retry loop when none is known, so an empty one
  // must not enter here as if it were real.
  if (collUUID.IsEmpty()) {
    throw base::ProgrammingError("Use NewIndexReaderWithoutUUID if that’s what you really want.");
  }
  return IndexReader(std::move(db), std::move(collName), collUUID, clientType, std::move(retryer));
}

IndexReader NewIndexReaderWithoutUUID(access::handles::UnsafeDatabase db, std::string collName,
                                      const access::handles::ClientType& clientType, retry::Retryer retryer) {
  return IndexReader(std::move(db), std::move(collName), std::nullopt, clientType, std::move(retryer));
}

A getListCatalogPipeline(const opcontext::C& ctx, const std::string& indexName) {
  // The stored pieces joined into one array; wrapped in a document because a pipeline text is an array.
  D wrapped = parseStages<D>(ctx, fmt::format(R"({{"s": [{}, {}, {}]}})", kListCatalogGroupAndUnwind,
                                              kListCatalogNormalise, kListCatalogGroupByIndex));
  const A* middle = wrapped.empty() ? nullptr : wrapped.front().Value.Get<A>();
  invariant::Assert(&ctx, middle != nullptr, "failed to unmarshal pipeline stages: {}", kListCatalogGroupByIndex);
  A pipeline{D{{"$listCatalog", D{}}}};
  for (const auto& stage : *middle) pipeline.push_back(stage);
  // The filter stands after the grouping by index name, where _id is that name. allShards has been
  // collected by then; filtering the catalog entries first would hide the shards that lack the
  // index. The name is added as a value, not spliced into the text, so quotes in it need no
  // escaping.
  if (!indexName.empty()) pipeline.push_back(D{{"$match", D{{"_id", indexName}}}});
  pipeline.push_back(parseStages<D>(ctx, std::string(kListCatalogProject)));
  return pipeline;
}

D getListCatalogCommand(const opcontext::C& ctx, const std::string& collName,
                        const std::optional<quarnlib::uuid::UUID>& uuid,
                        const std::optional<primitive::Timestamp>& afterClusterTime, const std::string& indexName) {
  D readConcern{{"level", "majority"}};
  if (afterClusterTime) readConcern.push_back({"afterClusterTime", *afterClusterTime});
  D cmd{{"aggregate", collName},
        {"readConcern", readConcern},
        {"pipeline", getListCatalogPipeline(ctx, indexName)},
        {"cursor", D{}}};
  // With the UUID the server refuses the command if the name has come to mean another collection,
  // instead of listing that collection's indexes.
  if (uuid) cmd.push_back({"collectionUUID", *uuid});
  return cmd;
}

// Mirrors the $listCatalog pipeline for servers without that stage. $indexStats already gives one
// document per index and shard, so a single $unwind, undoing the group that collects allShards, is
// enough. An index counts as ready when its document has no building field.
A getIndexStatsPipeline(const std::string& indexName) {
  A pipeline{
      D{{"$indexStats", D{}}},
      D{{"$set", D{{"ready", D{{"$cond", D{{"if", D{{"$eq", A{"missing", D{{"$type", "$building"}}}}}},
                                           {"then", true},
                                           {"else", false}}}}}}}},
      D{{"$group",
         D{{"_id", "null"}, {"catalogEntry", D{{"$push", "$$ROOT"}}}, {"allShards", D{{"$addToSet", "$shard"}}}}}},
      D{{"$unwind", D{{"path", "$catalogEntry"}}}},
      D{{"$unset", A{"catalogEntry.spec.ns", "catalogEntry.spec.background"}}},
      D{{"$group", D{{"_id", "$catalogEntry.name"},
                     {"shards", D{{"$push", "$catalogEntry.shard"}}},
                     {"specs", D{{"$push", D{{"$objectToArray", D{{"$ifNull", A{"$catalogEntry.spec", D{}}}}}}}}},
                     {"allShards", D{{"$first", "$allShards"}}},
                     {"shardReadyStatuses", D{{"$push", "$catalogEntry.ready"}}}}}},
  };
  if (!indexName.empty()) pipeline.push_back(D{{"$match", D{{"_id", indexName}}}});
  pipeline.push_back(D{{"$project", D{{"ready", D{{"$allElementsTrue", "$shardReadyStatuses"}}},
                                      {"numShards", D{{"$size", "$allShards"}}},
                                      {"missingFromShards", D{{"$setDifference", A{"$allShards", "$shards"}}}},
                                      {"spec", D{{"$arrayToObject", D{{"$arrayElemAt", A{"$specs", int32_t{0}}}}}}},
                                      {"inconsistentOptions", inconsistentOptionsExpr()}}}});
  return pipeline;
}

D getIndexStatsCommandOlderVersions(const std::string& collName,
                                    const std::optional<primitive::Timestamp>& afterClusterTime,
                                    const std::string& indexName) {
  D cmd{{"aggregate", collName}, {"pipeline", getIndexStatsPipeline(indexName)}, {"cursor", D{}}};
  // Without a time no read concern is sent, and with one the level is left to the server's
  // default. The UUID is not part of this command either.
  if (afterClusterTime) cmd.push_back({"readConcern", D{{"afterClusterTime", *afterClusterTime}}});
  return cmd;
}

std::pair<std::vector<IndexInfo>, LabeledError> IndexReader::listIndexesHelper(
    const opcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime,
    const std::string& indexName) {
  // The name is also empty after an earlier read found the collection dropped, so later reads
  // return an empty list without asking the server.
  if (collName_.empty()) return {{}, nullptr};
  // Serves the wording of the description and the error; the command is chosen anew in each
  // attempt.
  const bool older = db_.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::ListCatalogNotSupported);
  const std::string stage = older ? "$indexStats" : "$listCatalog";
  const std::string description = indexName.empty()
                                      ? fmt::format("Running {} to list indexes.", stage)
                                      : fmt::format("Running {} for index: {}.", stage, indexName);
  std::vector<IndexInfo> infos;
  auto [name, err] =
      access::collections::FollowingCollectionUUID(retryer_, db_.UnsafeClient(), db_.Name(),
                                                   collUUIDOpt_.value_or(quarnlib::uuid::UUID{}))
          .WithClientTypeLogField(*clientType_)
          .WithDatabaseLogField(db_.Name())
          .WithCollectionUUIDLogField(collUUIDOpt_.value_or(quarnlib::uuid::UUID{}))
          .RunForUUIDAndTransientErrors(
              ctx, description, collName_,
              [&](const opcontext::C& actx, retry::State&, const std::string& currentName) -> LabeledError {
                // Stored before the command runs, so a rename the loop has found is kept even if
                // this attempt fails.
                collName_ = currentName;
                const bool olderNow =
                    db_.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::ListCatalogNotSupported);
                D cmd = olderNow ? getIndexStatsCommandOlderVersions(currentName, afterClusterTime, indexName)
                                 : getListCatalogCommand(actx, currentName, collUUIDOpt_, afterClusterTime, indexName);
                auto [cursor, cerr] = db_.RunCommandCursor(actx, cmd);
                if (cerr) return cerr;
                // Decoding goes into a local list that replaces infos on success, so a cursor
                // failing midway leaves no partial result and a retry adds no duplicates.
                std::vector<IndexInfo> got;
                base::Status st = cursor->All(actx.Context(), &got);
                if (!st.ok()) return labelederror::NewFromError(st.error());
                infos = std::move(got);
                return nullptr;
              });
  if (err) {
    return {{}, labelederror::Wrapf(err, "failed to iterate cursor to list indexes with command: {}",
                                                   stage)};
  }
  if (name.empty()) {
    // The collection was found dropped.
    collName_.clear();
    return {{}, nullptr};
  }
  for (IndexInfo& info : infos) {
    info.FixInconsistentWildcardProjectionOptions(ctx);
    info.AddSimpleCollationFieldIfOmitted();
    // Taken after the two changes above, so that the message shows just what ModernizeSpec
    // changes, and before that call, because it rewrites the specification in place.
    const std::string before = extJSON(info.Spec);
    if (quarnlib::quarn::index::ModernizeSpec(info.Spec)) {
      ctx.Logger()
          .Info()
          .Database(db_.Name())
          .Collection(collName_)
          .IndexName(info.Name)
          .Msgf("Converting legacy index values from '{}' to '{}'", before, extJSON(info.Spec));
    }
  }
  return {std::move(infos), nullptr};
}

std::pair<std::vector<IndexInfo>, LabeledError> IndexReader::ListIndexes(
    const opcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime) {
  return listIndexesHelper(ctx, afterClusterTime, "");
}

std::pair<std::optional<IndexInfo>, LabeledError> IndexReader::ListIndex(
    const opcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime,
    const std::string& indexName) {
  auto [infos, err] = listIndexesHelper(ctx, afterClusterTime, indexName);
  if (err) return {std::nullopt, err};
  // No match is not an error: the caller gets none both for a missing index and for a dropped
  // collection. Grouping by name leaves at most one document per name, so the first is the answer.
  if (infos.empty()) return {std::nullopt, nullptr};
  return {std::move(infos.front()), nullptr};
}

}  // namespace kelvane::prep::indexes
