/*
 * Records documents whose writes ran into unique index conflicts and repairs them on the
 * destination from the source. An entry is open while its conflictCounter differs from its
 * lastResolvedCounter. A cycle reads the open entries, deletes all their documents from the
 * destination, and only then refetches and inserts them one by one, marking each success with the
 * counter value taken before its deletion. Entries with equal counters are removed at the end, so
 * a document that was refused, or that met a new conflict meanwhile, comes up again in the next
 * cycle.
 */
#include "kelvane/state/replay_stores/conflicts.h"

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/core/routinegroup/routinegroup.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bsoncore/errors.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::state::replay_stores {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

D dcSimpleCollation() { return D{{"locale", "simple"}}; }
}  // namespace

// ---- Records ---------------------------------------------------------------------------------------------------

std::string DocConflictKey::String() const {
  return fmt::format("{{db: {}, coll: {}, docID: {}}}", DB, Coll, DocID.String());
}

// This whole document is the _id of an entry, and the updates below look entries up by it.
// Comparing BSON documents takes field order into account, so with another order the entries
// already stored would no longer be found.
D DocConflictKey::Marshal() const { return D{{"db", DB}, {"coll", Coll}, {"docID", DocID}}; }

DocConflictKey NewDocConflictKey(std::string db, std::string coll, quarn::bson::RawValue docID) {
  return DocConflictKey{std::move(db), std::move(coll), std::move(docID)};
}

std::string DocConflictEntry::String() const {
  return fmt::format("{{_id: {}, conflictCounter: {}, lastResolvedCounter: {}, lastDocKey: {}}}", ID.String(),
                     ConflictCounter, LastResolvedCounter, LastDocKey.empty() ? "[]" : LastDocKey.String());
}

// Selects the conflicting document in its own collection by its original _id. It is not a filter
// for the entry, whose _id is the compound key.
D DocConflictEntry::GetDocumentIDFilter() const { return D{{"_id", ID.DocID}}; }

// The three parts of _id are required, whereas the counters and lastDocKey may be missing and then
// keep the values the struct starts with. On an error the returned entry may be partly filled and
// must not be used.
std::pair<DocConflictEntry, LabeledError> DecodeDocConflictEntry(const quarn::bson::Raw& doc) {
  DocConflictEntry e;
  auto text = [&](const char* key, std::string* out) -> LabeledError {
    auto v = doc.LookupErr("_id", key);
    if (!v.ok()) return labelederror::NewFromErrorWithMsg(v.error(), "failed to decode doc conflict entry");
    auto s = v->StringValueOK();
    if (!s) return labelederror::Newf("failed to decode doc conflict entry: _id.{} is not a string", key);
    *out = std::move(*s);
    return nullptr;
  };
  if (LabeledError err = text("db", &e.ID.DB)) return {e, err};
  if (LabeledError err = text("coll", &e.ID.Coll)) return {e, err};
  auto id = doc.LookupErr("_id", "docID");
  if (!id.ok()) return {e, labelederror::NewFromErrorWithMsg(id.error(), "failed to decode doc conflict entry")};
  // The bytes are copied because GetConflictingDocs passes in the cursor's current document, which
  // does not last beyond the next step of the cursor.
  e.ID.DocID = quarn::bson::RawValue::Owning(id->Type, {id->Value.begin(), id->Value.end()});
  auto counter = [&](const char* key, int64_t* out) -> LabeledError {
    auto v = doc.LookupErr(key);
    if (!v.ok()) {
      // A missing counter is normal: IncrementConflictCounter creates entries without a
      // lastResolvedCounter, which appears only once FinishResolvingConflictingDoc has run. A
      // counter of a wrong type is an error.
      if (base::Is(v.error(), quarn::bsoncore::ErrElementNotFound())) return nullptr;
      return labelederror::NewFromErrorWithMsg(v.error(), "failed to decode doc conflict entry");
    }
    auto n = v->AsInt64OK();
    if (!n) return labelederror::Newf("failed to decode doc conflict entry: {} is not an integer", key);
    *out = *n;
    return nullptr;
  };
  if (LabeledError err = counter("conflictCounter", &e.ConflictCounter)) return {e, err};
  if (LabeledError err = counter("lastResolvedCounter", &e.LastResolvedCounter)) return {e, err};
  auto dk = doc.LookupErr("lastDocKey");
  // IncrementConflictCounter leaves this field out when it has no document key. LastDocKey then
  // stays empty, and deleteAll and readFromSource test for that before they use it as a filter.
  if (dk.ok()) {
    auto d = dk->DocumentOK();
    if (!d) return {e, labelederror::New("failed to decode doc conflict entry: lastDocKey is not a document")};
    auto b = d->bytes();
    e.LastDocKey = quarn::bson::Raw(std::vector<uint8_t>(b.begin(), b.end()));
  }
  return {e, nullptr};
}

// ---- The collection ----------------------------------------------------------------------------------------------

retry::Retryer DocConflict::collRetryer(const opcontext::C& ctx) const {
  return retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
      .WithDatabaseLogField(ctx.GetMetadataDBName())
      .WithCollectionLogField(DocConflictCollName);
}

access::handles::DestinationCollection DocConflict::coll(const opcontext::C& ctx) const {
  return dstClient_.Database(ctx.GetMetadataDBName()).Collection(std::string(DocConflictCollName));
}

LabeledError DocConflict::CreateAndShardDocConflictCollection(const opcontext::C& ctx, bool isShardable) const {
  const std::string metaDB = ctx.GetMetadataDBName();
  access::handles::DestinationDatabase db = dstClient_.Database(metaDB);
  auto collation = std::make_shared<quarn::options::Collation>();
  collation->Locale = "simple";
  LabeledError err = collRetryer(ctx).RunForTransientErrorsOnly(
      ctx, "Creating doc conflict collection.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        return db.CreateCollection(actx, std::string(DocConflictCollName),
                                   {quarn::options::CreateCollection().SetCollation(collation)});
      });
  // A collection that already exists goes on to the sharding steps, so a setup that broke off
  // after the creation is completed by the next call.
  if (err && errors::GetErrorCode(err) != errors::NamespaceExists) return err;
  if (!isShardable) return nullptr;
  if (LabeledError serr = access::sharding::EnableShardingWithPrimaryShard(ctx, retryer_, metaDB, dstClient_, {})) return serr;
  // The shard key is the hash of _id, the field by which single entries are looked up and updated.
  return access::sharding::ShardCollectionGeneric(ctx, retryer_, dstClient_, metaDB, std::string(DocConflictCollName),
                                          quarnlib::uuid::UUID{}, D{{"_id", "hashed"}}, false, dcSimpleCollation(), true);
}

// The upsert creates the entry at the first conflict with a conflictCounter of 1, and later
// conflicts raise it. A retry after a lost reply may count one conflict twice, which only makes
// the number larger: what matters is whether the two counters differ, not by how much.
LabeledError DocConflict::IncrementConflictCounter(const opcontext::C& ctx, const DocConflictKey& key,
                                                   const quarn::bson::Raw& docKey) const {
  D set;
  // An empty key is not written, so a key recorded by an earlier conflict survives.
  if (!docKey.empty()) set.push_back({"lastDocKey", docKey});
  D update{{"$inc", D{{"conflictCounter", int32_t{1}}}}};
  if (!set.empty()) update.push_back({"$set", std::move(set)});
  return collRetryer(ctx).RunForTransientErrorsOnly(
      ctx, fmt::format("Incrementing conflictCounter for DocConflictEntry with key {}", key.String()),
      [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        return coll(actx).UpdateOne(actx, D{{"_id", key.Marshal()}}, update, {quarn::options::Update().SetUpsert(true)})
            .second;
      });
}

// Raises the counter and returns the entry as it is after the increment. That number stands for
// everything known before the deletion and is later passed to FinishResolvingConflictingDoc. With
// counters 3 and 2 the entry becomes 4 and 2; a conflict during the repair makes it 5, finishing
// sets the second to 4, and 5 and 4 still differ, so the entry stays open.
std::pair<DocConflictEntry, LabeledError> DocConflict::FindAndIncrementConflictCounter(const opcontext::C& ctx,
                                                                                       const DocConflictKey& key) const {
  DocConflictEntry entry;
  LabeledError err = collRetryer(ctx).RunForTransientErrorsOnly(
      ctx, fmt::format("Finding and incrementing conflictCounter for DocConflictEntry with key {}.", key.String()),
      [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        // Without an upsert a missing entry ends in an error instead of a new record that has no
        // document key.
        auto res = coll(actx).FindOneAndUpdate(
            actx, D{{"_id", key.Marshal()}}, D{{"$inc", D{{"conflictCounter", int32_t{1}}}}},
            {quarn::options::FindOneAndUpdate().SetUpsert(false).SetReturnDocument(quarn::options::ReturnDocument::After)});
        auto [raw, rerr] = res.Raw();
        if (rerr) return rerr;
        auto [decoded, derr] = DecodeDocConflictEntry(raw);
        if (derr) return derr;
        entry = std::move(decoded);
        return nullptr;
      });
  if (err) {
    return {entry, labelederror::Wrapf(err,
                                       "failed to find and increment conflictCounter for DocConflictEntry with key {} "
                                       "on the destination",
                                       key.String())};
  }
  return {std::move(entry), nullptr};
}

// Stores the counter value the repair started from, not the current one, so that conflicts which
// arrived in between are not marked as resolved.
LabeledError DocConflict::FinishResolvingConflictingDoc(const opcontext::C& ctx, const DocConflictKey& key,
                                                        int64_t checkedConflictCounter) const {
  int64_t matched = 0;
  LabeledError err = collRetryer(ctx).RunForTransientErrorsOnly(
      ctx,
      fmt::format("Updating DocConflictEntry with key {} after being checked by the DocConflictResolverService.",
                  key.String()),
      [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        // The current counter may have grown past the checked value, hence at least rather than
        // equal. With a checked value of 4 an entry at 5 matches and gets a lastResolvedCounter of
        // 4.
        auto [res, uerr] = coll(actx).UpdateOne(
            actx, D{{"_id", key.Marshal()}, {"conflictCounter", D{{"$gte", checkedConflictCounter}}}},
            D{{"$set", D{{"lastResolvedCounter", checkedConflictCounter}}}}, {quarn::options::Update().SetUpsert(false)});
        if (uerr) return uerr;
        matched = res ? res->MatchedCount : 0;
        return nullptr;
      });
  if (err) return err;
  // No match means that the entry is gone or its counter is below the checked value. Nothing was
  // written in that case, and it is logged rather than returned as an error.
  if (matched == 0) {
    ctx.Logger()
        .Debug()
        .Str("clientType", "destination")
        .Str("database", key.DB)
        .Str("collection", key.Coll)
        .Msgf("Could not find DocConflictEntry with key {} and conflictCounter field >= {} while trying to update it "
              "after being checked by the DocConflictResolverService. This may be due to kelvane retrying on a "
              "transient issue.",
              key.String(), checkedConflictCounter);
  }
  return nullptr;
}

std::pair<std::vector<DocConflictEntry>, LabeledError> DocConflict::GetConflictingDocs(const opcontext::C& ctx) const {
  std::vector<DocConflictEntry> out;
  LabeledError err = collRetryer(ctx).RunForTransientErrorsOnly(
      ctx, "Getting all conflicting docs that need to be resolved.",
      [&](const opcontext::C& actx, retry::State& state) -> LabeledError {
        // A retry reads from the beginning again, so the entries of a failed attempt have to go or
        // they would appear twice.
        out.clear();
        // The server compares the two fields of each entry. A new entry has no
        // lastResolvedCounter, which differs from a number, so it is found too.
        auto [cursor, ferr] =
            coll(actx).Find(actx, D{{"$expr", D{{"$ne", A{"$conflictCounter", "$lastResolvedCounter"}}}}});
        if (ferr) return labelederror::Wrap(ferr, "failed to get all conflicting docs to be resolved");
        const base::ScopeExit closeOnReturn([&c = *cursor, &actx] { (void)c.Close(actx.Context()); });
        while (cursor->Next(actx.Context())) {
          auto [entry, derr] = DecodeDocConflictEntry(cursor->Current);
          if (derr) return labelederror::Wrap(derr, "failed to decode doc conflict entry");
          out.push_back(std::move(entry));
        }
        // This comes before the check of the cursor's error, so an attempt that read some entries
        // and then failed is also reported as having made progress.
        if (!out.empty()) state.IterationSuccess();
        if (cursor->Err()) {
          return labelederror::NewFromErrorWithMsg(cursor->Err(), "failed to iterate cursor for reading doc conflict entries");
        }
        return nullptr;
      });
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

LabeledError DocConflict::DeleteResolvedDocs(const opcontext::C& ctx) const {
  LabeledError err = collRetryer(ctx).RunForTransientErrorsOnly(
      ctx, "Deleting all resolved docs.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        // The comparison is made on the stored values at the time of the delete, so an entry whose
        // counter rose after it was marked as resolved is kept.
        return coll(actx).DeleteMany(actx, D{{"$expr", D{{"$eq", A{"$conflictCounter", "$lastResolvedCounter"}}}}}).second;
      });
  if (err) return labelederror::Wrap(err, "failed to delete all resolved docs");
  return nullptr;
}

// ---- The resolver ------------------------------------------------------------------------------------------------

std::pair<bool, LabeledError> DocConflictResolverService::ResolveDocConflicts(const opcontext::C& ctx) const {
  auto [cycle, err] = RunCycle(ctx);
  // True only when the cycle succeeded and found no open entry. A cycle that found entries and
  // repaired them all still gives false, and it takes another call to confirm that nothing is
  // left.
  return {!err && cycle.Found == 0, err};
}

std::pair<DocConflictCycle, LabeledError> DocConflictResolverService::RunCycle(const opcontext::C& ctx) const {
  DocConflictCycle out;
  auto [entries, err] = docConflict_.GetConflictingDocs(ctx);
  if (err) return {out, labelederror::Wrap(err, "failed to get all conflicting docs to be resolved")};
  ctx.Logger().Debug().Msgf("Number of conflicting docs to resolve: {}", entries.size());
  // Set before any repair, so the number is also there when a later step returns an error.
  out.Found = entries.size();
  if (entries.empty()) return {out, nullptr};
  // All deletions finish before the first insert, because conflicting documents can block each
  // other. If the destination holds document 1 with value a and document 2 with value b, and the
  // source has them swapped, neither can be written while the other one is there.
  if (LabeledError derr = deleteAll(ctx, entries)) {
    return {out, labelederror::Wrap(derr, "failed to delete all conflicting docs")};
  }
  // One slot for each entry, made at full size beforehand so that the parallel routines never
  // resize the vector.
  std::vector<LabeledError> refused(entries.size());
  if (LabeledError rerr = refetchAll(ctx, entries, refused)) {
    return {out, labelederror::Wrap(rerr, "failed to refetch all conflicting docs")};
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (refused[i]) out.Refused.push_back({entries[i], refused[i]});
  }
  // Refused entries were not marked as resolved, so their counters still differ and this delete
  // passes them over.
  if (LabeledError rerr = docConflict_.DeleteResolvedDocs(ctx)) {
    return {out, labelederror::Wrap(rerr, "failed to delete resolved docs")};
  }
  return {out, nullptr};
}

namespace {

// The name of the index a duplicate-key message names ("... index: <name> dup key: ..."); empty without one.
std::string dcIndexNamed(std::string_view msg) {
  constexpr std::string_view kBefore = " index: ";
  constexpr std::string_view kAfter = " dup key";
  const size_t at = msg.find(kBefore);
  if (at == std::string_view::npos) return {};
  const size_t from = at + kBefore.size();
  // For "... index: a_1 dup key: ..." the text between the two markers is a_1. Without the second
  // marker the rest of the message is taken as the name.
  const size_t to = msg.find(kAfter, from);
  return std::string(msg.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

}  // namespace

// Turns a refusal recorded by RunCycle into an error labelled as non-transient that names the
// index and both documents. The parts that cannot be found out read <unknown>, and this does not
// prevent the error from being made.
LabeledError DocConflictResolverService::StandingConflictError(const opcontext::C& ctx,
                                                               const RefusedDocConflict& refused) const {
  const DocConflictKey& key = refused.Entry.ID;
  std::string index;
  std::string other = "<unknown>";
  // The first duplicate-key report: a write error of the insert, or the command's own error.
  if (const auto* ex = base::As<quarn::WriteException>(refused.Err)) {
    for (const quarn::WriteError& we : ex->WriteErrors) {
      // Write errors of other kinds are passed over, and the loop ends at the first duplicate key.
      if (!errors::ErrorCodeIs(we.Code, errors::DuplicateKey)) continue;
      index = dcIndexNamed(we.Msg);
      other = holderID(ctx, key, we.Raw.View());
      break;
    }
  } else if (const auto* ce = base::As<quarn::CommandError>(refused.Err)) {
    index = dcIndexNamed(ce->Msg);
    other = holderID(ctx, key, ce->Raw.View());
  }
  // Covers an error of neither type as well as a message that names no index.
  if (index.empty()) index = "<unknown>";
  return labelederror::Newf(
             "document conflict on the unique index {} of namespace {}.{} still stands: the document with _id {} "
             "cannot be written to the destination, where the document with _id {} holds its value on that index",
             index, key.DB, key.Coll, key.DocID.String(), other)
      .WithLabels({labelederror::NonTransientError})
      .WithDatabase(key.DB)
      .WithCollection(key.Coll);
}

// Looks up the _id of the destination document that holds the refused value. The answer only
// completes an error text, so each failure ends in <unknown> instead of an error.
std::string DocConflictResolverService::holderID(const opcontext::C& ctx, const DocConflictKey& key,
                                                 const quarn::bsoncore::Document& writeError) const {
  // The server reports the refused value by the index's fields; the document that holds it is any other one.
  auto value = writeError.LookupErr("keyValue");
  if (!value.ok()) return "<unknown>";
  auto fields = value->DocumentOK();
  if (!fields) return "<unknown>";
  const std::string db = dstDB(key);
  access::handles::DestinationCollection coll = dstClient_.Database(db).Collection(key.Coll);
  // For a reported value {a: 5} and a document with _id 7, this asks for a document with a equal
  // to 5 and an _id other than 7. Joining the two with $and keeps them apart even when the index's
  // own fields include _id.
  const D filter{{"$and", A{quarn::bson::Raw(std::vector<uint8_t>(fields->bytes().begin(), fields->bytes().end())),
                            D{{"_id", D{{"$ne", key.DocID}}}}}}};
  std::string found = "<unknown>";
  LabeledError err =
      retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(db)
          .WithCollectionLogField(key.Coll)
          .RunForTransientErrorsOnly(
              ctx, "Finding the destination document that holds a conflicting document's unique value.",
              [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                auto [raw, ferr] =
                    coll.FindOne(actx, filter, {quarn::options::FindOneOptions().SetProjection(D{{"_id", 1}})}).Raw();
                // Finding no document counts as success, since the holder may have been removed
                // meanwhile; found then stays <unknown>.
                if (ferr) return base::Is(ferr, quarn::ErrNoDocuments()) ? nullptr : ferr;
                if (auto id = raw.LookupErr("_id"); id.ok()) found = id->String();
                return nullptr;
              });
  if (err) {
    ctx.Logger().Debug().HandledError(err).Msg(
        "Could not find the destination document that holds a conflicting "
        "document's unique value.");
  }
  return found;
}

// Deletes the documents of all entries in parallel, up to maxParallelThreads_ at a time, and
// updates the entries in place. Each routine holds a reference to its own element, so the vector
// must not change size before Wait returns.
LabeledError DocConflictResolverService::deleteAll(const opcontext::C& parent,
                                                   std::vector<DocConflictEntry>& entries) const {
  const opcontext::C ctx = parent.WithLoggerComponent("Doc Conflict Resolver");
  routinegroup::Group group(ctx, "doc conflict resolver - conflicting doc deletion");
  group.SetLimit(maxParallelThreads_);
  for (auto& entry : entries) {
    // No further routines are started once the group's context is done; those already started are
    // still waited for below.
    if (group.Ctx().Done()) {
      ctx.Logger().Info().Msg("Skipping deleting all conflicting docs due to a canceled context.");
      break;
    }
    group.NewRoutine("Deleter", [this, &entry](const opcontext::C& rctx) -> LabeledError {
      const DocConflictEntry asRead = entry;
      auto [incremented, ierr] = docConflict_.FindAndIncrementConflictCounter(rctx, entry.ID);
      if (ierr) return labelederror::Wrapf(ierr, "failed to increment docConflictCounter before deleting doc {}", asRead.String());
      // refetchAll relies on this replacement. If the entry was read with counter 3 and is now at
      // 4, marking it with the old 3 would leave the counters different, and it would be repaired
      // again in each cycle.
      entry = std::move(incremented);
      // An entry without a document key would otherwise delete with an empty filter, every document of the
      // collection: it goes straight to the delete by _id.
      if (!entry.LastDocKey.empty()) {
        auto [deleted, derr] = deleteOne(rctx, entry, entry.LastDocKey);
        if (derr) return labelederror::Wrapf(derr, "failed to delete doc {} using docKey", entry.String());
        // When the document key matched nothing, for example because the document has changed
        // since the key was recorded, the delete by _id below is tried as well.
        if (deleted > 0) return nullptr;
      }
      rctx.Logger()
          .Debug()
          .Str("clientType", "destination")
          .Str("database", entry.ID.DB)
          .Str("collection", entry.ID.Coll)
          .Msgf("Doc {} could not be found for deletion using docKey. Trying to delete using _id.", entry.String());
      auto [deleted2, derr2] = deleteOne(rctx, entry, entry.GetDocumentIDFilter());
      (void)deleted2;
      // The number deleted is not checked, because a document that is already absent from the
      // destination is the state this step wants.
      if (derr2) return labelederror::Wrapf(derr2, "failed to delete doc {} using _id", entry.String());
      return nullptr;
    });
  }
  return group.Wait();
}

std::pair<int64_t, LabeledError> DocConflictResolverService::deleteOne(const opcontext::C& ctx,
                                                                        const DocConflictEntry& entry,
                                                                        const Any& filter) const {
  // Entries carry the source's database name, so destination handles go through dstDB, while the
  // collection name is used unchanged.
  const std::string db = dstDB(entry.ID);
  access::handles::DestinationCollection coll = dstClient_.Database(db).Collection(entry.ID.Coll);
  int64_t deleted = 0;
  LabeledError err = retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(db)
                         .WithCollectionLogField(entry.ID.Coll)
                         .RunForTransientErrorsOnly(
                             ctx, fmt::format("Deleting conflicting doc: {} on the destination.", entry.String()),
                             [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                               auto [res, derr] = coll.DeleteMany(actx, filter);
                               // The count is summed over the attempts, including those that also
                               // return an error. If the first attempt deletes 1 document and then
                               // fails, and the retry deletes 0, the total is 1 and the caller
                               // does not fall back to the delete by _id.
                               if (res) deleted += res->DeletedCount;
                               return derr;
                             });
  return {deleted, err};
}

// Must run after deleteAll has finished, with the entries it updated. A duplicate key error goes
// into the entry's slot and the routine returns success, so one refused document does not fail the
// whole group; other errors do.
LabeledError DocConflictResolverService::refetchAll(const opcontext::C& parent,
                                                    const std::vector<DocConflictEntry>& entries,
                                                    std::vector<LabeledError>& refused) const {
  const opcontext::C ctx = parent.WithLoggerComponent("Doc Conflict Resolver");
  routinegroup::Group group(ctx, "doc conflict resolver - refetch all");
  group.SetLimit(maxParallelThreads_);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (group.Ctx().Done()) {
      ctx.Logger().Info().Msg("Skipping refetching all conflicting docs due to a canceled context.");
      break;
    }
    // Each routine writes only its own slot of refused.
    group.NewRoutine("Refetcher", [this, &entries, &refused, i](const opcontext::C& rctx) -> LabeledError {
      const DocConflictEntry& entry = entries[i];
      LabeledError err = refetchAndInsert(rctx, entry);
      if (err && quarn::IsDuplicateKeyError(err)) {
        refused[i] = err;
        // A duplicate key is expected here and logged at debug level, but further error codes in
        // the same error raise the message to a warning.
        auto others = errors::GetNonDuplicateKeyErrorCodes(err);
        if (!others.empty()) {
          std::vector<int> codes(others.begin(), others.end());
          rctx.Logger()
              .Warn()
              .Str("clientType", "destination")
              .Str("database", entry.ID.DB)
              .Str("collection", entry.ID.Coll)
              .Ints("errorCodes", codes)
              .Msgf("Did not insert refetched doc {} due to a duplicate key conflict. Will retry insertion in the next "
                    "cycle as this is expected, but got one or more separate issues. This may indicate a potential "
                    "problem.",
                    entry.String());
        } else {
          rctx.Logger()
              .Debug()
              .Str("clientType", "destination")
              .Str("database", entry.ID.DB)
              .Str("collection", entry.ID.Coll)
              .Msgf("Did not insert refetched doc {} due to a duplicate key conflict. Will retry insertion in the next "
                    "cycle as this is expected.",
                    entry.String());
        }
        return nullptr;
      }
      if (err) return labelederror::Wrapf(err, "failed to refetch doc {}", entry.String());
      // Reached only after the transaction succeeded. The counter is the one deleteAll obtained
      // before its deletion, so a conflict recorded since then keeps the entry open.
      if (LabeledError ferr = docConflict_.FinishResolvingConflictingDoc(rctx, entry.ID, entry.ConflictCounter)) {
        return labelederror::Wrapf(ferr, "failed to mark doc {} as resolved", entry.String());
      }
      return nullptr;
    });
  }
  return group.Wait();
}

// Replaces one document in a destination transaction: delete by _id, read from the source, insert.
// When the insert is refused the transaction does not commit, so its delete has no effect either.
LabeledError DocConflictResolverService::refetchAndInsert(const opcontext::C& ctx, const DocConflictEntry& entry) const {
  quarn::options::SessionOptions opts;
  opts.SetDefaultReadPreference(quarn::readpref::Primary());
  opts.SetDefaultReadConcern(quarn::readconcern::Snapshot());
  auto [session, serr] = dstClient_.StartSession("refetchDoc", {opts});
  if (serr) return serr;
  // Registered after the check of StartSession's error, so only a session that was really started
  // is ended.
  const base::ScopeExit endOnReturn([&s = session, &ctx] { s.EndSession(ctx); });
  const std::string db = dstDB(entry.ID);
  access::handles::DestinationCollection coll = dstClient_.Database(db).Collection(entry.ID.Coll);
  return retryer_.WithDatabaseLogField(db)
      .WithCollectionLogField(entry.ID.Coll)
      .WithDuplicateKeyErrorLogMessage("resolving document conflicts")
      .RunForTransientErrorsOnly(
          ctx,
          fmt::format("Deleting conflicting doc from the destination, refetching from the source, and inserting into "
                      "the destination. Conflicting doc: {}",
                      entry.String()),
          [&, &session = session](const opcontext::C& actx, retry::State&) -> LabeledError {
            // The block may run more than once, so each run starts with the delete and reads the
            // source again instead of reusing an earlier document.
            auto [value, terr] = session.WithTransaction(actx, [&](const opcontext::C& sctx) -> quarn::TransactionOutcome {
              // deleteAll has already removed the document, but it may have been written again
              // since. Without this delete the insert would then fail on the document's own _id.
              if (auto [res, derr] = coll.DeleteMany(sctx, entry.GetDocumentIDFilter()); derr) {
                return {{}, labelederror::Wrapf(derr, "failed to delete conflicting doc {} from the destination",
                                                entry.String())};
              }
              // The source read is not part of the destination transaction.
              auto [doc, rerr] = readFromSource(actx, entry);
              if (rerr) {
                return {{}, labelederror::Wrapf(rerr, "failed to read conflicting doc {} from the source", entry.String())};
              }
              // Without a source document the transaction only deletes, and the destination ends
              // up without the document just like the source.
              if (doc) {
                // Skips document validation, so that a validator on the destination collection
                // does not refuse what the source already holds.
                auto [res, ierr] = coll.InsertOne(sctx, *doc, {quarn::options::InsertOne().SetBypassDocumentValidation(true)});
                if (ierr) {
                  return {{}, labelederror::Wrapf(ierr, "failed to insert refetched doc {} to the destination.",
                                                  entry.String())};
                }
              }
              return {{}, nullptr};
            });
            (void)value;
            return terr;
          });
}

// Returns the source's current version of the document, or no value and no error when the source
// does not have it. Linearizable reads from the primary make the result reflect the writes
// acknowledged before the read began.
std::pair<std::optional<quarn::bson::Raw>, LabeledError> DocConflictResolverService::readFromSource(
    const opcontext::C& ctx, const DocConflictEntry& entry) const {
  access::handles::SourceCollection coll =
      srcClient_
          .Database(entry.ID.DB, {quarn::options::Database()
                                      .SetReadConcern(quarn::readconcern::Linearizable())
                                      .SetReadPreference(quarn::readpref::Primary())})
          .Collection(entry.ID.Coll);
  std::optional<quarn::bson::Raw> doc;
  LabeledError err =
      retryer_.WithClientTypeLogField(access::handles::SourceClientType)
          .WithDatabaseLogField(entry.ID.DB)
          .WithCollectionLogField(entry.ID.Coll)
          .RunForTransientErrorsOnly(
              ctx, "Fetching conflicting doc from source cluster.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                // Drops what an earlier attempt may have found, so the result comes from the last
                // attempt alone.
                doc.reset();
                auto find = [&](const Any& filter) -> std::pair<bool, LabeledError> {
                  auto res = coll.FindOne(actx, filter);
                  auto [raw, ferr] = res.Raw();
                  if (ferr) {
                    // A miss becomes false without an error, which lets the caller try the other
                    // filter and keeps the retryer from treating it as a failure.
                    if (base::Is(ferr, quarn::ErrNoDocuments())) return {false, nullptr};
                    return {false, ferr};
                  }
                  auto b = raw.bytes();
                  // Copied because raw belongs to the result of this lookup, while doc is used
                  // after the lambda has returned.
                  doc = quarn::bson::Raw(std::vector<uint8_t>(b.begin(), b.end()));
                  return {true, nullptr};
                };
                // An empty document key would match any document of the collection.
                if (!entry.LastDocKey.empty()) {
                  auto [found, ferr] = find(Any(entry.LastDocKey));
                  // Only a plain miss goes on to the search by _id; a real error ends the attempt.
                  if (found || ferr) return ferr;
                }
                actx.Logger()
                    .Debug()
                    .Str("clientType", "source")
                    .Str("database", entry.ID.DB)
                    .Str("collection", entry.ID.Coll)
                    .Msgf("Doc {} couldn't be found using docKey on source. Trying to find it using _id.", entry.String());
                auto [found2, ferr2] = find(Any(entry.GetDocumentIDFilter()));
                (void)found2;
                // When this search misses too, the error is null and doc stays empty, which tells
                // refetchAndInsert to insert nothing.
                return ferr2;
              });
  if (err) return {std::nullopt, err};
  return {std::move(doc), nullptr};
}

void DocConflictResolverService::Run(const opcontext::C& ctx) const {
  ctx.Logger().Info().Msgf("Starting doc conflict resolver service which runs a cycle every {} seconds.",
                           resolverIntervalInSec_);
  for (int cycle = 1;; ++cycle) {
    // The wait comes first, so the first cycle starts one interval after the service does. The
    // sleep fails when the context ends, and that is the regular way out of the loop.
    if (!base::SleepFor(ctx.Context(), std::chrono::seconds(resolverIntervalInSec_)).ok()) {
      ctx.Logger().Info().HandledError(ctx.Err()).Msg("Doc conflict resolver service exiting.");
      return;
    }
    ctx.Logger().Debug().Int("cycle", cycle).Msg("Starting doc conflict resolver cycle.");
    // Whether conflicts were found makes no difference here: the service goes on until it is
    // cancelled, and entries that were refused are taken up again by the next cycle.
    auto [none, err] = ResolveDocConflicts(ctx);
    (void)none;
    // A cancellation may surface as some other error, so the context itself is checked as well.
    if (err && (errors::IsContextCanceledError(err) || ctx.Done())) {
      ctx.Logger().Debug().HandledError(err).Int("cycle", cycle).Msg(
          "Doc conflict resolver encountered a context cancellation. Exiting.");
      return;
    }
    // Transient errors were already retried inside the cycle, so what arrives here is treated as
    // fatal. Without an error the loop continues.
    invariant::AssertNoError(&ctx, err, "Doc conflict resolver exiting due to an unexpected error");
  }
}

LabeledError UpgradeMetadata(const opcontext::C&, const retry::Retryer&, const access::handles::DestinationClient&, int,
                             const quarn::bson::Raw&) {
  // Succeeds without reading its arguments or touching the destination.
  return nullptr;
}

}  // namespace kelvane::state::replay_stores
