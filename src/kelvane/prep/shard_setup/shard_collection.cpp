/*
 * Picks a shard key for a new destination collection, lays out zone ranges from a sample of the
 * source's data, shards the collection and then takes the ranges away again. The key comes from
 * the source cluster's own entry for the collection or else from the start request; with neither,
 * the collection is left as it is. Presplitting is a chain: shard and document counts set the
 * sample and bucket numbers, the sample gives buckets, buckets give ranges, and ranges are written
 * as zones. Zones have to exist before the shard command, which places the first chunks by them,
 * and are removed after it with the same list of ranges.
 */
#include "kelvane/prep/shard_setup/shard_collection.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/collections/stats.h"
#include "kelvane/access/placeholder_indexes/placeholder_indexes.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/prep/indexes/index_reader.h"
#include "kelvane/prep/shard_setup/zones.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "quarn-driver/bson/marshal.h"
#include "quarnlib/qbson/qbson.h"

namespace kelvane::prep::shard_setup {

using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

namespace {

// Both codes are handed to the retryer in SampleCollection; an attempt there starts from an empty
// bucket list, so it can be repeated as a whole.
constexpr errors::ErrorCode kCursorKilled{237};
constexpr errors::ErrorCode kSampleTooManyDuplicates{28799};

// A ranged field of a shard key carries a number and a hashed one a string, so the type alone
// decides: in {a: 1, b: "hashed"} only b counts. The text of the string is not compared.
bool isHashedField(const Any& v) { return v.Is<std::string>(); }

// One hashed field is enough, so a compound key such as {a: 1, b: "hashed"} is treated as hashed
// as a whole. An empty key gives false.
bool hasHashedField(const D& key) {
  return std::any_of(key.begin(), key.end(), [](const auto& e) { return isHashedField(e.Value); });
}

// A key's values as a literal: primitive.D{primitive.E{Key:"a", Value:1}}.
std::string literalKey(const D& key) {
  // String values get quotes, so a hashed field reads Value:"hashed" while a ranged one reads
  // Value:1. The result goes into an error text and is not parsed here.
  std::string out = "primitive.D{";
  for (size_t i = 0; i < key.size(); ++i) {
    const Any& v = key[i].Value;
    std::string value = v.Is<std::string>() ? "\"" + *v.Get<std::string>() + "\"" : quarn::bson::primitive::ToString(v);
    out += fmt::format("{}primitive.E{{Key:\"{}\", Value:{}}}", i > 0 ? ", " : "", key[i].Key, value);
  }
  return out + "}";
}

// The index catalog's index as the dummy-index decision asks about it.
class indexCandidate final : public access::placeholder_indexes::ShardKeySupportCandidate {
 public:
  explicit indexCandidate(prep::indexes::IndexInfo info) : info_(std::move(info)) {}
  std::string Name() const override { return info_.Name; }
  std::string ExtJSON() const override {
    // The interface leaves no room for an error, so a spec that can't be marshalled falls back to
    // the index's own text form.
    auto text = quarn::bson::MarshalExtJSON(info_.Spec, false, false);
    return text.ok() ? *text : info_.String();
  }
  std::pair<bool, LabeledError> SupportsShardKey(const opcontext::C& ctx, const D& shardKey,
                                                 const access::handles::DestinationClient& client,
                                                 const retry::Retryer& retryer) const override {
    // The answer comes from the index catalog's own check, which takes the retryer and the client
    // because it may have to ask the destination.
    return info_.SupportsShardKey(ctx, retryer, shardKey, client);
  }

 private:
  // Held by value, so a candidate stays valid independently of the index vector it was built from.
  prep::indexes::IndexInfo info_;
};

// Keeps the field names and their order and replaces each value: {a: 5, b: 9} with MinKey becomes
// {a: MinKey, b: MinKey}. A zone bound must name the shard key's fields in their order, so a bare
// MinKey would not do.
D boundOf(const D& like, const Any& value) {
  D out;
  for (const auto& e : like) out.push_back({e.Key, value});
  return out;
}

// The shard key a destination collection gets: its source collection's own, or the one the start request's
// sharding entries give it.
struct shardKeyChoice {
  D key;
  // The source collection is sharded: the key and its uniqueness are the source's.
  bool sourceSharded = false;
  // Stays false for a requested key, which is sharded without a uniqueness constraint.
  bool unique = false;
  // The start request's choice for requested keys.
  bool createSupportingIndexes = false;
};

// The requested key of a collection the source does not shard, from the global state's sharding section;
// nothing when the request names no key for it.
std::optional<shardKeyChoice> requestedShardKey(const record::KelvaneRecord& k, const std::string& dstDBName,
                                                const std::string& collName) {
  std::optional<shardKeyChoice> choice;
  // The entry is copied out inside the callback, since the global state may be used only while the
  // read side is held; the returned choice holds no pointer into it.
  k.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        // No global state or no sharding section counts as "no key requested", not as an error.
        if (gs == nullptr || gs->ShardingData == nullptr) return;
        // Entries are looked up by the destination's database name, so a remapped database has to
        // appear in the request under its new name.
        auto db = gs->ShardingData->ShardingEntries.find(dstDBName);
        if (db == gs->ShardingData->ShardingEntries.end()) return;
        auto coll = db->second.find(collName);
        if (coll == db->second.end()) return;
        choice = shardKeyChoice{coll->second.Key, false, false, gs->ShardingData->CreateSupportingIndexes};
      });
  return choice;
}

// The key the collection is sharded with on the destination; nothing (logged) when it stays unsharded.
std::pair<std::optional<shardKeyChoice>, LabeledError> chooseShardKey(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& collName,
    const quarnlib::uuid::UUID& srcUUID, const access::handles::SourceDatabase& srcDB,
    const access::handles::DestinationDatabase& dstDB, const quarn::bson::primitive::Timestamp& changeStreamStartAtTs) {
  // The source is asked by UUID and as of the change stream's start time, so the answer does not
  // hang on the collection's current name.
  auto [srcEntry, eerr] = access::sharding::GetConfigCollectionsEntry(ctx, k.Retryer(), k.SrcClient(), srcUUID,
                                                                      quarnlib::option::Some(changeStreamStartAtTs));
  if (eerr) {
    return {
        std::nullopt,
        labelederror::Wrapf(eerr, "failed to get source collection configuration for destination DB {}", dstDB.Name())};
  }
  // The source's own key wins: the start request is not even read for a collection the source
  // already shards.
  if (srcEntry.IsSome())
    return {shardKeyChoice{srcEntry.MustGet().Key, true, srcEntry.MustGet().Unique, false}, nullptr};
  std::optional<shardKeyChoice> requested = requestedShardKey(k, dstDB.Name(), collName);
  // Having no key is a normal outcome. The empty choice is returned without an error, and the
  // caller then stops before any presplitting.
  if (!requested) {
    ctx.Logger()
        .Info()
        .Str("database", srcDB.Name())
        .Str("collection", collName)
        .Msg("Collection not found in submitted sharding configuration. Will be unsharded on the destination.");
  }
  return {std::move(requested), nullptr};
}

// A hashed key is presplit only where the version flags allow it.
bool shouldPresplit(const opcontext::C& ctx, bool hashed) {
  // A key without a hashed field is presplit regardless of flags. For a hashed key, absent version
  // flags count as "not allowed", and the collection is then sharded without zone ranges.
  return !hashed || (ctx.VersionFlags() != nullptr &&
                     ctx.VersionFlags()->IsEnabled(
                         versionflags::GlobalVersionFlag::AllowPresplittingForCollectionWithHashedShardKey));
}

// The server requires the simple collation to be named when a collection with another default
// collation is sharded, so both sharding paths pass it.
D shardingSimpleCollation() { return D{{"locale", "simple"}}; }

// Shards a collection the source shards: with the source's key and uniqueness, after a dummy index that supports
// the key where the indexes to come do not. True when the dummy index was created.
std::pair<bool, LabeledError> shardLikeSource(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                              const std::string& collName, const quarnlib::uuid::UUID& dstUUID,
                                              const access::handles::DestinationDatabase& dstDB,
                                              const shardKeyChoice& choice, bool shouldReplicateUserIndexes,
                                              const std::vector<prep::indexes::IndexInfo>& indexes) {
  std::vector<std::shared_ptr<const access::placeholder_indexes::ShardKeySupportCandidate>> candidates;
  // Each index is copied into its own candidate, in the order given.
  for (const auto& index : indexes) candidates.push_back(std::make_shared<indexCandidate>(index));
  auto [needDummy, derr] = access::placeholder_indexes::ShouldCreateDummyIndexForCollectionDuringInitialization(
      ctx, k.Retryer(), k.DstClient(), shouldReplicateUserIndexes, candidates, quarnlib::option::Some(choice.key),
      dstDB.Name(), collName);
  if (derr) {
    return {false, labelederror::Wrapf(derr, "failed to determine if a dummy index is needed to shard collection `{}`",
                                       dstDB.Name() + "." + collName)};
  }
  // The dummy has to be there before the shard call below, because that call is told not to create
  // supporting indexes itself.
  if (needDummy) {
    if (LabeledError cerr = access::placeholder_indexes::CreateDummyShardIndex(
            ctx, k.Retryer(), k.DstClient(), dstDB.Name(), collName, dstUUID, choice.key)) {
      return {false, labelederror::Wrapf(cerr, "failed to create dummy index for {}.{}", dstDB.Name(), collName)};
    }
  }
  // The last argument is the supporting-index switch, false here: the key's index is either among
  // those to come or the dummy just made.
  if (LabeledError serr =
          access::sharding::ShardCollectionGeneric(ctx, k.Retryer(), k.DstClient(), dstDB.Name(), collName, dstUUID,
                                                   choice.key, choice.unique, shardingSimpleCollation(), false)) {
    return {false, labelederror::Wrapf(serr, "failed to shard collection {}.{} (shard key: {})", dstDB.Name(), collName,
                                       literalKey(choice.key))};
  }
  // A failed creation has already returned, so needDummy here also means that the dummy exists.
  return {needDummy, nullptr};
}

// Shards a collection with the key the start request gives it, creating the supporting indexes if it asks.
LabeledError shardAsRequested(const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& collName,
                              const quarnlib::uuid::UUID& dstUUID, const access::handles::DestinationDatabase& dstDB,
                              const shardKeyChoice& choice) {
  // Uniqueness is fixed to false, and the request's own switch decides about supporting indexes.
  // No dummy index is considered on this path.
  if (LabeledError serr = access::sharding::ShardCollectionGeneric(
          ctx, k.Retryer(), k.DstClient(), dstDB.Name(), collName, dstUUID, choice.key, false,
          shardingSimpleCollation(), choice.createSupportingIndexes)) {
    return labelederror::Wrapf(serr, "failed to shard collection {}.{} (shard key: {})", dstDB.Name(), collName,
                               quarn::bson::primitive::ToString(Any(choice.key)));
  }
  return nullptr;
}

// Unties the presplit ranges from the sync's zones once the collection is sharded.
LabeledError untiePresplitRanges(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                 const access::handles::DestinationDatabase& adminDB,
                                 const access::handles::DestinationDatabase& dstDB, const std::string& collName,
                                 const std::vector<Chunk>& chunks) {
  const std::string ns = dstDB.Name() + "." + collName;
  // With no chunks, as when presplitting was skipped or the sample was empty, nothing is sent. The
  // first failure ends the loop.
  for (const Chunk& c : chunks) {
    // An empty zone name removes the range instead of assigning it. The bounds have to equal those
    // that Presplit wrote, which is why its chunks are carried here and not worked out again.
    if (LabeledError uerr = UpdateZoneKeyRange(ctx, adminDB, k.Retryer(), ns, "", c.Min, c.Max)) {
      return labelederror::Wrapf(uerr,
                                 "failed to remove the previously added range for collection {}.{} during "
                                 "presplitting",
                                 dstDB.Name(), collName);
    }
  }
  return nullptr;
}

}  // namespace

std::pair<std::vector<Chunk>, LabeledError> ChunksFromBuckets(const std::vector<D>& buckets,
                                                              const std::vector<std::string>& shardIDs) {
  // Guards the index and the modulo below, which both need at least one shard. Without buckets the
  // loop doesn't run, so an empty shard list is accepted then.
  if (shardIDs.empty() && !buckets.empty()) return {{}, labelederror::New("presplitting needs at least one shard id")};
  std::vector<Chunk> chunks;
  size_t shard = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    Chunk c;
    // $bucketAuto puts a bucket's bounds under _id.min and _id.max, here as documents shaped like
    // the shard key. A bucket lacking either fails the whole conversion, and no partial list is
    // returned.
    if (!quarnlib::qbson::DLookup(buckets[i], &c.Min, {"_id", "min"}).ok()) {
      return {{}, labelederror::New("failed to find the bucket's \"_id.min\" field")};
    }
    if (!quarnlib::qbson::DLookup(buckets[i], &c.Max, {"_id", "max"}).ok()) {
      return {{}, labelederror::New("failed to find the bucket's \"_id.max\" field")};
    }
    // A sample seldom holds the extreme keys, so the outer bounds are opened up. Buckets 1–40,
    // 40–70 and 70–99 become MinKey–40, 40–70 and 70–MaxKey. Inner bounds stay as they are: each
    // bucket's upper bound is the next one's lower bound, which leaves neither gap nor overlap.
    if (i == 0) {
      c.Min = boundOf(c.Min, quarn::bson::primitive::MinKey{});
    } else if (i == buckets.size() - 1) {
      c.Max = boundOf(c.Max, quarn::bson::primitive::MaxKey{});
    }
    // Shards take turns: four chunks over shards s0 and s1 go to s0, s1, s0, s1, so neighbouring
    // ranges land on different shards when there are two or more.
    c.Shard = shardIDs[shard];
    shard = (shard + 1) % shardIDs.size();
    chunks.push_back(std::move(c));
  }
  return {std::move(chunks), nullptr};
}

std::pair<ChunksAndSample, LabeledError> GetNumChunksAndDocsToSample(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& collName, const quarnlib::uuid::UUID& srcUUID,
    const access::handles::SourceDatabase& srcDB, const quarn::bson::primitive::Timestamp& changeStreamStartAtTs,
    double sampleRate) {
  // Counts the destination's shards, since the chunks are spread there, while the document count
  // below comes from the source.
  auto [shards, serr] = access::cluster::GetNumberOfShards(ctx, k.DstClient(), k.Retryer());
  if (serr) return {{}, serr};
  auto [stats, cerr] = access::collections::GetSizeDocumentAndIdxCount(ctx, quarnlib::option::Some(changeStreamStartAtTs),
                                                             k.Retryer(), srcDB, collName,
                                                             quarnlib::option::Some(srcUUID));
  if (cerr) return {{}, cerr};
  ChunksAndSample out;
  out.NumChunks = kChunksPerShard * shards;
  // With 3 shards and a rate of 0.04, 30,000 documents give 1,200, capped at 600; 5,000 documents
  // give 200, which stands. The cap takes over above 5,000 documents per shard. The fraction is
  // cut off, and the comparison is made in 64 bits, so a huge count is capped before it is
  // narrowed to int.
  const int64_t byRate = static_cast<int64_t>(static_cast<double>(stats.count) * sampleRate);
  out.NumDocsToSample = static_cast<int>(std::min<int64_t>(int64_t{kMaxSampledDocsPerShard} * shards, byRate));
  return {out, nullptr};
}

std::pair<std::vector<D>, LabeledError> SampleCollection(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                         const std::string& collName,
                                                         const quarnlib::uuid::UUID& srcUUID,
                                                         const access::handles::SourceDatabase& srcDB,
                                                         const quarn::bson::primitive::Timestamp& changeStreamStartAtTs,
                                                         const D& shardKey, int numDocsToSample, int numBuckets) {
  // Holds one {k, v} pair per key field, in key order, for $arrayToObject to turn into a document.
  // Building it from pairs keeps a dotted field such as "a.b" as one flat name, as the shard key
  // has it, instead of a nested document.
  A projection;
  for (const auto& e : shardKey) {
    // A hashed field is sampled in hashed form; a missing field counts as null.
    Any v = isHashedField(e.Value) ? Any(D{{"$toHashedIndexKey", "$" + e.Key}})
                                   : Any(D{{"$ifNull", A{"$" + e.Key, quarn::bson::primitive::Null{}}}});
    projection.push_back(D{{"k", e.Key}, {"v", std::move(v)}});
  }
  std::vector<D> buckets;
  // The retryer passes each attempt the collection's current name and returns the last one, so a
  // rename on the source can be followed by UUID. The buckets leave the callback through the
  // captured vector.
  auto [name, err] =
      k.Retryer()
          .WithClientTypeLogField(access::handles::SourceClientType)
          .WithDatabaseLogField(srcDB.Name())
          .WithCollectionUUIDLogField(srcUUID)
          .WithErrorCodes({kCursorKilled, kSampleTooManyDuplicates})
          .RunForUUIDAndTransientErrors(
              ctx, "Running $sample for pre-splitting.", collName,
              [&](const opcontext::C& actx, retry::State&, const std::string& current) -> LabeledError {
                // A failed attempt may have read some buckets already; without this a retry would
                // append to them and yield overlapping ranges.
                buckets.clear();
                // Sampled documents are reduced to their shard key values, so grouping by $$ROOT
                // groups by the whole key. The bucket number is an upper limit: a sample with two
                // distinct keys gives at most two buckets even if six are asked for. The UUID
                // makes the server refuse a name that now belongs to another collection, and the
                // read concern keeps the sample from being older than the change stream's start.
                const D cmd{
                    {"aggregate", current},
                    {"collectionUUID", srcUUID},
                    {"pipeline", A{D{{"$sample", D{{"size", numDocsToSample}}}},
                                   D{{"$replaceWith", D{{"$arrayToObject", A{Any(projection)}}}}},
                                   D{{"$bucketAuto", D{{"groupBy", "$$ROOT"}, {"buckets", numBuckets}}}}}},
                    {"allowDiskUse", true},
                    {"cursor", D{}},
                    {"readConcern", D{{"afterClusterTime", changeStreamStartAtTs}}}};
                auto [cursor, cerr] = srcDB.RunCommandCursor(actx, cmd);
                if (cerr) {
                  return labelederror::Wrapf(cerr,
                                             "failed to $sample and $bucketAuto documents for source namespace "
                                             "'{}.{}', UUID {}.",
                                             srcDB.Name(), current, srcUUID.String());
                }
                // Closes the cursor on each way out of the attempt, including the return on a
                // decoding failure.
                prep::indexes::CursorCloser closeOnReturn{*cursor, actx};
                while (cursor->Next(actx.Context())) {
                  D bucket;
                  base::Status st = cursor->Decode(bucket);
                  if (!st.ok()) {
                    return labelederror::NewFromErrorWithMsgf(
                        st.error(),
                        "failed to unmarshal the document for a bucket returned by $bucketAuto for source namespace "
                        "'{}.{}', UUID {}.",
                        srcDB.Name(), current, srcUUID.String());
                  }
                  buckets.push_back(std::move(bucket));
                }
                // Next gives false both at the end and on an error, so this check keeps a
                // broken-off read from passing as a complete list.
                if (cursor->Err()) return labelederror::NewFromError(cursor->Err());
                return nullptr;
              });
  if (err) {
    return {{}, labelederror::Wrapf(err,
                                    "encountered a problem in the cursor when trying to $sample and $bucketAuto "
                                    "aggregation for source namespace '{}.{}', UUID {}.",
                                    srcDB.Name(), name, srcUUID.String())};
  }
  // An empty name means the collection no longer exists. That is no error: without buckets there
  // are no chunks and so no zones.
  if (name.empty()) buckets.clear();
  return {std::move(buckets), nullptr};
}

std::pair<std::vector<Chunk>, LabeledError> Presplit(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                     const access::handles::SourceDatabase& srcDB,
                                                     const access::handles::DestinationDatabase& dstDB,
                                                     const access::handles::DestinationDatabase& adminDB,
                                                     const quarn::bson::primitive::Timestamp& changeStreamStartAtTs,
                                                     const std::vector<std::string>& shardIDs,
                                                     const std::string& collName, const quarnlib::uuid::UUID& srcCollUUID,
                                                     const D& shardKey, double sampleRate) {
  // Sizes come first because both the sample's limit and the number of buckets depend on the
  // destination's shard count.
  auto [sizes, nerr] =
      GetNumChunksAndDocsToSample(k, ctx, collName, srcCollUUID, srcDB, changeStreamStartAtTs, sampleRate);
  if (nerr) return {{}, nerr};
  auto [buckets, serr] = SampleCollection(k, ctx, collName, srcCollUUID, srcDB, changeStreamStartAtTs, shardKey,
                                          sizes.NumDocsToSample, sizes.NumChunks);
  if (serr) return {{}, serr};
  auto [chunks, cerr] = ChunksFromBuckets(buckets, shardIDs);
  if (cerr) return {{}, cerr};
  const std::string ns = dstDB.Name() + "." + collName;
  // Ranges are written one by one while the collection is still unsharded, each under the zone
  // name derived from its chunk's shard.
  for (const Chunk& c : chunks) {
    const std::string zone = ZoneName(ctx, c.Shard);
    if (LabeledError err = UpdateZoneKeyRange(ctx, adminDB, k.Retryer(), ns, zone, c.Min, c.Max)) {
      return {{}, labelederror::Wrapf(err,
                                      "failed to update the zone key range for zone {} for namespace {}.{} during "
                                      "presplitting",
                                      zone, dstDB.Name(), collName)};
    }
  }
  // The caller needs these exact bounds again to remove the ranges after sharding.
  return {std::move(chunks), nullptr};
}

std::pair<bool, LabeledError> MaybeShardCollectionOnDestination(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& collName, const quarnlib::uuid::UUID& srcUUID,
    const quarnlib::uuid::UUID& dstUUID, const access::handles::SourceDatabase& srcDB, const access::handles::DestinationDatabase& dstDB,
    const quarn::bson::primitive::Timestamp& changeStreamStartAtTs, const std::vector<std::string>& shardIDs,
    bool shouldReplicateUserIndexes, const std::vector<prep::indexes::IndexInfo>& indexes) {
  auto [choice, kerr] = chooseShardKey(k, ctx, collName, srcUUID, srcDB, dstDB, changeStreamStartAtTs);
  if (kerr) return {false, kerr};
  if (!choice) return {false, nullptr};

  // Decides both whether to presplit and what is reported to the caller at the end.
  const bool hashed = hasHashedField(choice->key);
  // Zone commands are run against the admin database, whichever database the collection is in.
  access::handles::DestinationDatabase adminDB = k.DstClient().Database("admin");
  // Stays empty when presplitting is not allowed, which turns the later untying into a no-op.
  std::vector<Chunk> chunks;
  if (shouldPresplit(ctx, hashed)) {
    LabeledError perr;
    std::tie(chunks, perr) = Presplit(k, ctx, srcDB, dstDB, adminDB, changeStreamStartAtTs, shardIDs, collName, srcUUID,
                                      choice->key, kPresplitSampleRate);
    if (perr) return {false, perr};
  }

  ctx.Logger().Debug().Msgf("Sharding collection {}.{} with key {} on destination", dstDB.Name(), collName,
                            quarn::bson::primitive::ToString(Any(choice->key)));
  bool dummyCreated = false;
  // The dummy flag can be set only on the source-sharded path; a requested key leaves it false.
  if (choice->sourceSharded) {
    LabeledError serr;
    std::tie(dummyCreated, serr) =
        shardLikeSource(k, ctx, collName, dstUUID, dstDB, *choice, shouldReplicateUserIndexes, indexes);
    if (serr) return {false, serr};
  } else if (LabeledError serr = shardAsRequested(k, ctx, collName, dstUUID, dstDB, *choice)) {
    return {false, serr};
  }

  // Must follow the shard call: removing the ranges earlier would take away the layout the first
  // chunks are placed by, and leaving them would keep those ranges pinned to their shards.
  if (LabeledError uerr = untiePresplitRanges(k, ctx, adminDB, dstDB, collName, chunks)) return {false, uerr};
  // A dummy made for a purely ranged key such as {a: 1} is reported as false, as is a hashed key
  // that needed no dummy.
  return {dummyCreated && hashed, nullptr};
}

}  // namespace kelvane::prep::shard_setup
