// The collection UUID map's stored form: the "uuidMap" collection of the metadata database.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "kelvane/access/collections/find_one.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/state/globalstate/cursor_walk.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"

namespace kelvane::state::globalstate {

namespace {

using labelederror::LabeledError;
using quarn::bson::primitive::D;
using quarnlib::uuid::UUID;

// How many entries the debug line of a whole-map persist names below trace level.
constexpr size_t kUUIDEntriesLogged = 10;

// Takes the collection with the client's default read settings; readPersistedEntries builds its
// own handle because it needs stricter ones.
access::handles::DestinationCollection uuidMapColl(const opcontext::C& ctx, const access::handles::DestinationClient& client) {
  return client.Database(ctx.GetMetadataDBName()).Collection(std::string(UUIDMapCollName));
}

// The source UUID is stored as the document's _id, so this filter matches at most one document.
// The uniqueness of _id is also what makes a second insert of the same source UUID fail with a
// duplicate key.
D idFilter(const UUID& srcUUID) { return D{{"_id", srcUUID}}; }

}  // namespace

// Adds log fields that tell which client, database and collection a retry belongs to. The map's
// own retryer_ stays as it is, and each operation derives its retryer anew.
retry::Retryer GlobalUUIDMap::uuidMapRetryer(const opcontext::C& ctx) const {
  return retryer_.WithClientTypeLogField(util::dbtypes::Destination)
      .WithDatabaseLogField(ctx.GetMetadataDBName())
      .WithCollectionLogField(UUIDMapCollName);
}

LabeledError GlobalUUIDMap::CreateUUIDMapColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) const {
  LabeledError err = uuidMapRetryer(ctx)
                         .WithErrorCodes({errors::NamespaceNotFound})
                         .RunForTransientErrorsOnly(ctx, "Creating uuid map collection.",
                                                    [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                                      return dstClient.Database(c.GetMetadataDBName())
                                                          .CreateCollection(c, std::string(UUIDMapCollName));
                                                    });
  return labelederror::Wrap(err, "failed to create uuid map collection");
}

// Has three outcomes: an entry, a null entry without error when nothing is stored, and a null
// entry with an error. Callers have to check the error before they take null as "not stored". The
// cache is neither read nor changed.
std::pair<std::shared_ptr<UUIDEntry>, LabeledError> GlobalUUIDMap::GetPersistedEntry(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const UUID& srcUUID) const {
  std::shared_ptr<UUIDEntry> entry;
  auto [found, err] = access::collections::FindOneUnderRetry(
      ctx, uuidMapRetryer(ctx), fmt::format("Looking up UUID map entry for source UUID: {}.", srcUUID.String()),
      uuidMapColl(ctx, dstClient), idFilter(srcUUID), [&](access::handles::SingleResultWithLabeledError& res) {
        // A fresh object for each decoding, so that fields left by a failed attempt cannot mix
        // with those of a later one.
        entry = std::make_shared<UUIDEntry>();
        return res.Decode(*entry);
      });
  if (err) {
    return {nullptr, labelederror::Wrapf(err, "failed to get persisted UUID entry for source UUID {}",
                                         base::QuoteBackquote(srcUUID.String()))};
  }
  if (!found) return {nullptr, nullptr};
  return {entry, nullptr};
}

std::pair<bool, LabeledError> GlobalUUIDMap::InsertPersistedEntry(const opcontext::C& ctx,
                                                                  const access::handles::DestinationClient& dstClient,
                                                                  const UUIDEntry& entry) const {
  // Encoded once, before the retries: each attempt sends the same bytes, and the same bytes serve
  // below to recognise this call's own write. An encoding failure returns before the server is
  // contacted.
  auto encoded = quarn::bson::Marshal(entry);
  if (!encoded.ok()) return {false, labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal UUID entry")};
  const quarn::bson::Raw doc(std::move(*encoded));
  bool inserted = false;
  LabeledError err = uuidMapRetryer(ctx).RunForTransientErrorsOnly(
      ctx, fmt::format("Persisting UUID map entry {}.", entry.String()),
      [&](const opcontext::C& c, retry::State&) -> LabeledError {
        LabeledError e = uuidMapColl(c, dstClient).InsertOne(c, doc).second;
        // For example, attempt 1 stores the document but answers with an error, and attempt 2 then
        // meets a duplicate key. The stored entry is read back and equals this one, so the call
        // returns true although its last insert failed.
        if (e && quarn::IsDuplicateKeyError(e)) {
          // An earlier attempt may have been applied though it answered with an error (a write-concern
          // error): an entry equal to this one is this call's own write. The destination UUID names the
          // collection the caller made, so another task's entry differs.
          UUIDEntry stored;
          LabeledError ferr = uuidMapColl(c, dstClient).FindOne(c, idFilter(entry.SrcUUID)).Decode(stored);
          // A read error other than "no documents" goes back to the retryer, and a further attempt
          // starts again from the insert. If the document vanished between the insert and this
          // read, the code falls through and the call reports false.
          if (ferr && !base::Is(ferr, quarn::ErrNoDocuments())) return ferr;
          if (!ferr) {
            // The stored document is decoded and encoded again, so both sides went through the
            // same field order and the same omission of empty fields before their bytes are
            // compared.
            auto storedBytes = quarn::bson::Marshal(stored);
            if (storedBytes.ok() && quarn::bson::Raw(std::move(*storedBytes)) == doc) {
              inserted = true;
              return nullptr;
            }
          }
          // Another task stored the entry first.
          c.Logger()
              .Trace()
              .Dict("entry", [&](logger::Event& ev) { entry.MarshalZerologObject(ev); })
              .Msg("UUID map entry was already persisted. Continuing with sync operations.");
          inserted = false;
          return nullptr;
        }
        // A first-time success ends here with true. Any error other than a duplicate key leaves
        // the flag false and is handed to the retryer.
        inserted = !e;
        return e;
      });
  if (err) return {false, labelederror::Wrapf(err, "failed to insert persisted UUID entry {}", entry.String())};
  return {inserted, nullptr};
}

std::pair<bool, LabeledError> GlobalUUIDMap::DeletePersistedEntry(const opcontext::C& ctx,
                                                                  const access::handles::DestinationClient& dstClient,
                                                                  const UUID& srcUUID) const {
  const std::string quoted = base::QuoteBackquote(srcUUID.String());
  bool deleted = false;
  LabeledError err = uuidMapRetryer(ctx).RunForTransientErrorsOnly(
      ctx, fmt::format("Deleting persisted UUID map entry with source UUID {}.", quoted),
      [&](const opcontext::C& c, retry::State&) -> LabeledError {
        auto [res, e] = uuidMapColl(c, dstClient).DeleteOne(c, idFilter(srcUUID));
        // Set anew by each attempt, so the result is that of the last one. A count of 0 means that
        // no document had this source UUID, which is reported as false and not as an error.
        deleted = !e && res && res->DeletedCount > 0;
        return e;
      });
  if (err) return {false, labelederror::Wrapf(err, "failed to delete persisted UUID entry with source UUID {}", quoted)};
  return {deleted, nullptr};
}

// Replaces the whole stored document with the given version, names included. It does not create a
// missing document: an entry that is cached but not stored ends in an error, unlike in
// UpdateDstCollName, which accepts that case.
LabeledError GlobalUUIDMap::updatePersistedEntry(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                 const UUIDEntry& entry) const {
  auto encoded = quarn::bson::Marshal(entry);
  if (!encoded.ok()) return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal UUID entry");
  const quarn::bson::Raw doc(std::move(*encoded));
  bool matched = false;
  LabeledError err = uuidMapRetryer(ctx).RunForTransientErrorsOnly(
      ctx, fmt::format("Updating persisted UUID map entry: {}.", entry.String()),
      [&](const opcontext::C& c, retry::State&) -> LabeledError {
        auto [res, e] = uuidMapColl(c, dstClient).ReplaceOne(c, idFilter(entry.SrcUUID), doc);
        // Counts matches and not modifications, so a repeated attempt that finds the document
        // already replaced still succeeds.
        matched = !e && res && res->MatchedCount > 0;
        return e;
      });
  if (err) return labelederror::Wrapf(err, "failed to set persisted UUID entry: {}", entry.String());
  if (!matched) return labelederror::Newf("failed to find persisted UUID entry to update: {}", entry.String());
  return nullptr;
}

LabeledError GlobalUUIDMap::UpdateCappedSpec(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                             const UUID& srcUUID, std::string_view eventCollName,
                                             std::optional<int64_t> cappedSize, std::optional<int64_t> cappedMax) {
  std::shared_ptr<cowUUIDEntry> h = holder(ctx, srcUUID, "capped spec ");
  // Held until the function returns, across the server call and its retries. Other changes of this
  // entry wait that long; readers do not, since Load takes only the short lock around the pointer.
  base::MutexLock lock(h->mu_);
  std::shared_ptr<const UUIDEntry> current = h->Load();
  // Refers into the version held by `current`, which stays alive to the end of the function, so
  // the log line can still print the old limits after the publish.
  const std::shared_ptr<state::globalstate::CappedSpec>& old = current->CappedSpec;
  auto spec = std::make_shared<state::globalstate::CappedSpec>();
  // With old limits {size: 1000, max: 50} and an event giving only size 2000, the result is {size:
  // 2000, max: 50}. Without an old spec the same event gives {size: 2000, max: nil}. The test is
  // for presence, so a given 0 replaces the old value too.
  spec->Size = cappedSize ? cappedSize : (old ? old->Size : std::nullopt);
  spec->Max = cappedMax ? cappedMax : (old ? old->Max : std::nullopt);
  auto next = std::make_shared<UUIDEntry>(*current);
  // A new CappedSpec object is attached instead of editing the old one, because earlier versions
  // and copies made from them share that one.
  next->CappedSpec = spec;
  // Readers see the new limits from here on, before the store has them. A copy of the pointer is
  // passed, as `next` is still needed for the write and the error text.
  h->publish(next);
  ctx.Logger()
      .Info()
      .Database(current->SrcDBName)
      .Collection(eventCollName)
      .Msgf("Updating collection capped spec {} to {}.", old ? old->String() : "nil", spec->String());
  // Stored while the entry is locked, so that two capped changes of one collection are stored in order.
  if (LabeledError err = updatePersistedEntry(ctx, dstClient, *next)) {
    return labelederror::Wrapf(err, "failed to persist UUID entry {} with updated capped spec", next->String());
  }
  return nullptr;
}

LabeledError GlobalUUIDMap::UpdateDstCollName(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                              const UUID& srcUUID, std::string_view name) {
  // Memory comes first: a source UUID that is not cached fails the invariant before anything is
  // written to the store. The call takes and releases the entry's lock itself, so the write below
  // runs without it. When the cached name already equals the new one, the store is updated all the
  // same.
  UpdateCachedDstCollName(ctx, srcUUID, name);
  // The name alone: other fields of this process's version (a source name learned from a refetch) are its own.
  const D update{{"$set", D{{"dstCollName", std::string(name)}}}};
  bool matched = false;
  LabeledError err = uuidMapRetryer(ctx).RunForTransientErrorsOnly(
      ctx, fmt::format("Recording destination collection name {} in the persisted UUID map entry of source UUID {}.",
                       base::Quote(std::string(name)), srcUUID.String()),
      [&](const opcontext::C& c, retry::State&) -> LabeledError {
        auto [res, e] = uuidMapColl(c, dstClient).UpdateOne(c, idFilter(srcUUID), update);
        // Judged by matches, so a stored entry that already has this name counts as found and the
        // message about an unpersisted entry is not logged.
        matched = !e && res && res->MatchedCount > 0;
        return e;
      });
  // The cached entry keeps the new name when the store update fails; nothing is rolled back.
  if (err) {
    return labelederror::Wrapf(err, "failed to record destination collection name {} in the persisted UUID entry of "
                                    "source UUID {}",
                               base::Quote(std::string(name)), srcUUID.String());
  }
  if (!matched) {
    // Nothing stored to correct: no other process can learn this entry from the store.
    ctx.Logger()
        .Debug()
        .CollectionUUID(srcUUID)
        .Str("newCollectionName", std::string(name))
        .Msg("The UUID map entry is not persisted; only the cached entry records the destination collection name.");
  }
  return nullptr;
}

LabeledError GlobalUUIDMap::TrackDummyShardKeyIndex(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                    const UUID& srcUUID) {
  TrackDummyShardKeyIndexCacheOnly(ctx, srcUUID);
  // Loaded again after the change, because the version to store is the one just published, or a
  // newer one that contains it. Since the whole document is replaced, the cached names and limits
  // are stored along with the flag.
  std::shared_ptr<const UUIDEntry> entry = GetCachedEntry(ctx, srcUUID);
  if (LabeledError err = updatePersistedEntry(ctx, dstClient, *entry)) {
    return labelederror::Wrapf(err, "failed to persist UUID entry: {} with tracked dummy shard key index",
                               entry->String());
  }
  return nullptr;
}

std::pair<std::vector<UUIDEntry>, LabeledError> GlobalUUIDMap::readPersistedEntries(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const D& filter,
    std::string_view description) const {
  // Linearizable reads from the primary, so that an entry another process finished storing before
  // this read began is not missed. A lagging secondary could answer without it.
  const access::handles::DestinationCollection coll =
      dstClient.Database(ctx.GetMetadataDBName())
          .Collection(std::string(UUIDMapCollName), {quarn::options::Collection()
                                                         .SetReadConcern(quarn::readconcern::Linearizable())
                                                         .SetReadPreference(quarn::readpref::Primary())});
  std::vector<UUIDEntry> entries;
  LabeledError err = uuidMapRetryer(ctx).RunForTransientErrorsOnly(
      ctx, description, [&](const opcontext::C& c, retry::State&) -> LabeledError {
        // A repeated attempt reads from the start. If a cursor failed after 3 of 5 documents,
        // keeping those would give 8 entries with 3 duplicates, and RestoreUUIDMap would stop on
        // its duplicate check.
        entries.clear();
        auto [cursor, ferr] = coll.Find(c, filter);
        if (ferr) return ferr;
        return walkCursor(c, *cursor, [&](const quarn::Cursor& cur) -> LabeledError {
          UUIDEntry e;
          // One undecodable document ends the walk with an error; it is not skipped, so callers do
          // not take a partial list for the full one.
          if (base::Status s = cur.Decode(e); !s.ok()) {
            return labelederror::NewFromErrorWithMsg(s.error(), "failed to decode UUID entry");
          }
          entries.push_back(std::move(e));
          return nullptr;
        });
      });
  // After a failure the vector can still hold what the last attempt read, so callers have to look
  // at the error first.
  return {std::move(entries), err};
}

LabeledError GlobalUUIDMap::RestoreUUIDMap(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) {
  auto [entries, err] = readPersistedEntries(ctx, dstClient, D{}, "Restoring UUID map.");
  if (err) return labelederror::Wrap(err, "failed to get global UUID map from destination");
  for (UUIDEntry& e : entries) {
    // Rendered before the insert because the entry is moved away there, while the invariant's
    // message needs its text.
    const std::string text = e.String();
    invariant::Assert(&ctx, InsertCachedEntry(ctx, std::move(e)), "Found duplicate source collection UUID in UUID map: {}",
                      text);
  }
  return nullptr;
}

std::pair<std::shared_ptr<const UUIDEntry>, LabeledError> GlobalUUIDMap::GetOrLoadEntry(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const UUID& srcUUID) {
  // A hit answers without a server call, and the cached version is returned even if the store
  // holds something different.
  if (auto cached = GetCachedEntry(ctx, srcUUID)) return {cached, nullptr};
  auto [persisted, err] = GetPersistedEntry(ctx, dstClient, srcUUID);
  // A miss in both places returns null without error and is not remembered: the next call for this
  // UUID asks the store again.
  if (err || !persisted) return {nullptr, err};
  const std::string text = persisted->String();
  // Another task may cache it meanwhile: whichever version is cached first stays.
  if (InsertCachedEntry(ctx, *persisted)) {
    ctx.Logger().Info().Str("UUIDEntry", text).Msg(
        "Learned a UUID map entry that this process had not cached from the persisted UUID map.");
  }
  // Reads the cache again instead of returning the stored entry. If another task's insert came
  // first, this caller gets that same version and not its own copy.
  return {GetCachedEntry(ctx, srcUUID), nullptr};
}

LabeledError GlobalUUIDMap::LoadPersistedEntries(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) {
  auto [entries, err] = readPersistedEntries(ctx, dstClient, D{}, "Loading the persisted UUID map entries.");
  if (err) return labelederror::Wrap(err, "failed to read the UUID map entries persisted on the destination");
  size_t learned = 0, tracked = 0;
  for (UUIDEntry& e : entries) {
    // The UUID and the flag are copied out first, because the entry is moved into the insert and
    // both are needed when that insert finds the UUID present.
    const UUID srcUUID = e.SrcUUID;
    const bool keep = e.ShouldKeepDummyShardKeyIndex;
    if (InsertCachedEntry(ctx, std::move(e))) {
      ++learned;
      continue;
    }
    // The names this map holds may be newer than the stored ones (renames change memory only); a dummy
    // shard-key index another process made and tracked is known only from the store.
    std::shared_ptr<const UUIDEntry> cached = GetCachedEntry(ctx, srcUUID);
    // The flag is taken over in one direction only. Stored false with cached true switches the
    // cached entry to dropping the index; stored true with cached false changes nothing. The null
    // check covers an entry deleted from the cache since the insert attempt.
    if (!keep && cached && cached->ShouldKeepDummyShardKeyIndex) {
      // Memory only, as the store already holds the value being taken over.
      TrackDummyShardKeyIndexCacheOnly(ctx, srcUUID);
      ++tracked;
    }
  }
  // Entries that were cached already and needed no change appear in the total alone: 10 stored, 3
  // of them new and 1 with a changed flag, are logged as 10, 3 and 1.
  ctx.Logger()
      .Info()
      .Int64("persistedEntries", static_cast<int64_t>(entries.size()))
      .Int64("learnedEntries", static_cast<int64_t>(learned))
      .Int64("learnedDummyShardKeyIndexes", static_cast<int64_t>(tracked))
      .Msg("Loaded the UUID map entries that other processes persisted.");
  return nullptr;
}

std::pair<bool, LabeledError> GlobalUUIDMap::HasDstUUID(const opcontext::C& ctx,
                                                        const access::handles::DestinationClient& dstClient,
                                                        const UUID& dstUUID) const {
  // The cache is scanned first, and only a miss costs a server read. What that read finds is not
  // cached here, so a repeated question about the same UUID reads the store again.
  if (HasCachedDstUUID(dstUUID)) return {true, nullptr};
  // The filter is on the dstUUID field and not on _id, so it may select several documents; one is
  // enough for a positive answer.
  auto [entries, err] = readPersistedEntries(ctx, dstClient, D{{"dstUUID", dstUUID}},
                                             fmt::format("Looking up UUID map entries for destination UUID {}.",
                                                         dstUUID.String()));
  if (err) {
    return {false, labelederror::Wrapf(err, "failed to look up persisted UUID entries for destination UUID {}",
                                       base::QuoteBackquote(dstUUID.String()))};
  }
  return {!entries.empty(), nullptr};
}

LabeledError GlobalUUIDMap::Persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) {
  // Taken once, so the log line and the stored documents show the same versions. Changes published
  // after this point are not part of this write.
  const std::vector<std::shared_ptr<const UUIDEntry>> entries = GetAllCachedEntries();
  if (entries.empty()) {
    ctx.Logger().Debug().Msg("Found no UUID entries to persist.");
  } else {
    // At debug level 25 entries are listed as the first 10 followed by ", ...", while 10 or fewer
    // are listed in full. Trace level lists them all whatever their number.
    const bool all = ctx.Logger().GetLevel() <= logger::Level::kTrace || entries.size() <= kUUIDEntriesLogged;
    std::string listed;
    const size_t shown = all ? entries.size() : kUUIDEntriesLogged;
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) listed += ',';
      listed += entries[i]->String();
    }
    if (!all) listed += ", ...";
    ctx.Logger().Debug().Msgf("Persisting the entire UUID map consisting of {} entries: [{}]", entries.size(), listed);
  }

  // All entries are encoded before the first write, so an encoding failure returns while the
  // stored entries are still in place.
  std::vector<quarn::bson::Raw> docs;
  docs.reserve(entries.size());
  for (const auto& e : entries) {
    auto encoded = quarn::bson::Marshal(*e);
    if (!encoded.ok()) {
      return labelederror::NewFromErrorWithMsgf(encoded.error(), "failed to marshal UUID entry {}", e->String());
    }
    docs.emplace_back(std::move(*encoded));
  }
  // One attempt each: retries and atomicity come from the synced-metadata transaction this runs in. An empty
  // map still clears the stored entries: left in place, a restart would restore a map this one no longer
  // holds (after a reversal, the other direction's).
  const access::handles::DestinationCollection coll = uuidMapColl(ctx, dstClient);
  // Uses the caller's context directly, without the retryer, so that the delete and the insert
  // both belong to the caller's transaction. The delete has to come first: the new documents reuse
  // source UUIDs as _id and would collide with the old ones.
  if (LabeledError err = coll.DeleteMany(ctx, D{}).second) {
    return labelederror::Wrap(err, "failed to delete existing UUID entries from UUID map on the destination");
  }
  // For an empty map the delete was the whole job, and no insert with an empty batch is sent.
  if (docs.empty()) return nullptr;
  std::vector<quarn::Encodable> batch(docs.begin(), docs.end());
  if (LabeledError err = coll.InsertMany(ctx, batch).second) {
    return labelederror::Wrap(err, "failed to persist UUID entries");
  }
  return nullptr;
}

}  // namespace kelvane::state::globalstate
