// The global-state document's reads and writes on the metadata database.
#include <fmt/format.h>

#include <string>

#include "base/format.h"
#include "kelvane/access/collections/find_one.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/state/globalstate/cursor_walk.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"

namespace kelvane::state::globalstate {

namespace {

using labelederror::LabeledError;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;

// Bounds the outer rounds in LoadOrPersistCommitTs; each round also goes through the retryer, so
// the number of calls to the server can be higher.
constexpr int kCommitTsMaxAttempts = 5;

// Tags the caller's retryer so that retry logs name the destination client, the metadata database
// and this collection. Both the state document and the commit write block document are reached
// through it.
retry::Retryer globalStateRetryer(const opcontext::C& ctx, const retry::Retryer& retryer) {
  return retryer.WithClientTypeLogField(util::dbtypes::Destination)
      .WithDatabaseLogField(ctx.GetMetadataDBName())
      .WithCollectionLogField(GlobalStateCollName);
}

access::handles::DestinationCollection globalStateColl(const opcontext::C& ctx, const access::handles::DestinationClient& client) {
  return client.Database(ctx.GetMetadataDBName()).Collection(std::string(GlobalStateCollName));
}

// A linearizable read reflects majority-acknowledged writes that finished before it began, and it
// has to run on the primary, so the two options belong together. LoadOrPersistCommitTs needs this
// strength: after losing the race for the timestamp it must see the winner's value.
access::handles::DestinationCollection linearizableGlobalStateColl(const opcontext::C& ctx,
                                                           const access::handles::DestinationClient& client) {
  return client.Database(ctx.GetMetadataDBName())
      .Collection(std::string(GlobalStateCollName), {quarn::options::Collection()
                                                         .SetReadConcern(quarn::readconcern::Linearizable())
                                                         .SetReadPreference(quarn::readpref::Primary())});
}

const D& docFilter() {
  // Built once on first use and deliberately not freed, so the returned reference stays valid even
  // during static destruction at exit.
  static const auto* f = new D{{"_id", std::string(GlobalStateDocID)}};
  return *f;
}

// Runs op once with the caller's context inside a transaction, because a failed statement there
// calls for rerunning the whole transaction, which is up to the caller. Outside one, the retryer
// may call op repeatedly, so op has to tolerate repetition and use the context it is given.
LabeledError runWrite(const opcontext::C& ctx, const retry::Retryer& retryer, bool isTxn, std::string_view description,
                      const std::function<LabeledError(const opcontext::C&)>& op) {
  if (isTxn) return op(ctx);
  return globalStateRetryer(ctx, retryer)
      .RunForTransientErrorsOnly(ctx, description,
                                 [&](const opcontext::C& c, retry::State&) -> LabeledError { return op(c); });
}

// Doubled braces are literal in a format string: T = 1700000000 and I = 3 give "{1700000000 3}".
std::string timestampText(const Timestamp& ts) { return fmt::format("{{{} {}}}", ts.T, ts.I); }

// The shard ids of one cluster in ascending order, from its config.shards.
std::pair<std::vector<std::string>, LabeledError> listShardIDs(const opcontext::C& ctx,
                                                               const access::handles::UnsafeClient& client,
                                                               const retry::Retryer& retryer, bool source) {
  const std::string_view sideName = source ? "source" : "destination";
  std::vector<std::string> ids;
  const retry::Retryer r = retryer.WithClientTypeLogField(source ? util::dbtypes::Source : util::dbtypes::Destination)
                               .WithDatabaseLogField("config")
                               .WithCollectionLogField("shards");
  LabeledError err = r.RunForTransientErrorsOnly(
      ctx, "Retrieving list of shard ids.", [&](const opcontext::C& c, retry::State&) -> LabeledError {
        // The callback can run again after a transient failure partway through the cursor; without
        // the clear, ids from the earlier pass would appear twice.
        ids.clear();
        // The server-side sort gives the ascending order that LoadReplicatorListAndMap uses to
        // pair shards by position, so dropping it would make the pairing unstable between runs.
        auto [cursor, ferr] =
            client.UnsafeDatabase("config")
                .UnsafeCollection("shards")
                .Find(c, D{}, {quarn::options::Find().SetProjection(D{{"_id", 1}}).SetSort(D{{"_id", 1}})});
        if (ferr) return ferr;
        return walkCursor(c, *cursor, [&](const quarn::Cursor& cur) -> LabeledError {
          auto idValue = cur.Current.LookupErr("_id");
          if (!idValue.ok()) {
            return labelederror::NewFromErrorWithMsgf(idValue.error(), "failed to decode shard ID from the {} cluster",
                                                      sideName);
          }
          // An _id that is not a string fails the whole listing instead of being skipped, since a
          // shortened list would map too few shards.
          std::optional<std::string> id = idValue->StringValueOK();
          if (!id) return labelederror::New("failed to convert shard ID to a string");
          ids.push_back(std::move(*id));
          return nullptr;
        });
      });
  if (err) {
    // Ids gathered before the failure are dropped, so a caller never receives a partial list.
    return {{}, labelederror::Wrapf(err, "failed to get a list of shard IDs from the {} cluster", sideName)};
  }
  return {std::move(ids), nullptr};
}

}  // namespace

LabeledError CreateGlobalStateColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                   const retry::Retryer& retryer) {
  // NamespaceNotFound is added to the retryer's codes for this call alone. An already existing
  // collection gets no special treatment: whatever error the creation gives goes back to the
  // caller.
  LabeledError err = globalStateRetryer(ctx, retryer)
                         .WithErrorCodes({errors::NamespaceNotFound})
                         .RunForTransientErrorsOnly(ctx, "Creating global state collection.",
                                                    [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                                      return dstClient.Database(c.GetMetadataDBName())
                                                          .CreateCollection(c, std::string(GlobalStateCollName));
                                                    });
  return labelederror::Wrap(err, "failed to create global state collection");
}

// Writes the document without a filter or upsert, so it fails if one with the same _id is already
// stored; Persist is the method that overwrites.
LabeledError GlobalState::Insert(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                 const retry::Retryer& retryer, bool isTxn) const {
  // Encoding happens once, before any retry, so repeated attempts send identical bytes and an
  // encoding failure returns without touching the database.
  auto encoded = quarn::bson::Marshal(*this);
  if (!encoded.ok()) return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal global state doc");
  const quarn::bson::Raw doc(std::move(*encoded));
  LabeledError err = runWrite(ctx, retryer, isTxn, "Inserting global state document.", [&](const opcontext::C& c) {
    return globalStateColl(c, dstClient).InsertOne(c, doc).second;
  });
  return labelederror::Wrap(err, "failed to insert global state doc");
}

// Replaces the whole stored document with this object's encoding, or creates it when missing.
// Values another writer stored since this object was loaded are overwritten, so the object must be
// current, for example after Reload. Repeating the replace leaves the same document.
LabeledError GlobalState::Persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                  const retry::Retryer& retryer, bool isTxn) const {
  auto encoded = quarn::bson::Marshal(*this);
  if (!encoded.ok()) return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal global state doc");
  const quarn::bson::Raw doc(std::move(*encoded));
  LabeledError err = runWrite(ctx, retryer, isTxn, "Persisting global state document.", [&](const opcontext::C& c) {
    return globalStateColl(c, dstClient)
        .ReplaceOne(c, docFilter(), doc, {quarn::options::Replace().SetUpsert(true)})
        .second;
  });
  return labelederror::Wrap(err, "failed to persist global state doc onto destination cluster");
}

LabeledError GlobalState::PersistInTransaction(const opcontext::C& ctx,
                                               const access::handles::DestinationClient& dstClient) const {
  // The zero-duration retryer only fills the parameter: with isTxn true, runWrite bypasses it. No
  // transaction is opened here, so ctx must already belong to one.
  return Persist(ctx, dstClient, retry::Retryer::New(base::Duration::zero()), true);
}

// An empty optional with a null error covers both a nil client and a missing document, so a caller
// cannot tell the two apart.
std::pair<std::optional<BootstrapData>, LabeledError> GetPersistedBootstrapData(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer) {
  if (dstClient.IsNil()) return {std::nullopt, nullptr};
  BootstrapData data;
  auto [found, err] = access::collections::FindOneUnderRetry(
      ctx, globalStateRetryer(ctx, retryer), "Restoring bootstrap data from global state document.",
      linearizableGlobalStateColl(ctx, dstClient), docFilter(), [&](access::handles::SingleResultWithLabeledError& res) {
        // Starts each attempt from a blank value, so nothing decoded by a failed attempt survives
        // into the next.
        data = BootstrapData{};
        return res.Decode(data);
      });
  if (err) {
    return {std::nullopt,
            labelederror::Wrap(err, "failed to restore bootstrap data from the global state doc in the destination cluster")};
  }
  if (!found) return {std::nullopt, nullptr};
  return {data, nullptr};
}

// The outcomes differ by case: a nil client gives a fresh default state, a missing document gives
// a null pointer with a null error, and a failed read gives a null pointer with an error. Callers
// must therefore test the pointer even when there is no error.
std::pair<std::shared_ptr<GlobalState>, LabeledError> GetPersistedGlobalState(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer) {
  auto gs = std::make_shared<GlobalState>(New({}));
  if (dstClient.IsNil()) return {gs, nullptr};
  auto [found, err] = access::collections::FindOneUnderRetry(
      ctx, globalStateRetryer(ctx, retryer), "Restoring global state document.",
      linearizableGlobalStateColl(ctx, dstClient), docFilter(), [&](access::handles::SingleResultWithLabeledError& res) {
        *gs = New({});
        // Decodes into a state that was just reset, for the same reason as in
        // GetPersistedBootstrapData: this callback may run more than once.
        return res.Decode(*gs);
      });
  if (err) return {nullptr, labelederror::Wrap(err, "failed to restore global state doc")};
  if (!found) return {nullptr, nullptr};
  // A stored map takes precedence over the decoded replicator list, which is rebuilt from its keys
  // in the map's iteration order: keys s0 and s1 give two replicators with those ids. With an
  // empty map the decoded list stays as it is.
  if (!gs->KelvaneIDToShardMap.empty()) {
    gs->Replicators.clear();
    for (const auto& [id, shards] : gs->KelvaneIDToShardMap) gs->Replicators.push_back(Replicator{id});
  }
  return {gs, nullptr};
}

// Agrees on one commit timestamp among competing instances. On success ChangeStreamCommitTs holds
// either commitTs or the value somebody stored earlier, so callers should use the member
// afterwards, not their argument. On failure the member is left unchanged.
LabeledError GlobalState::LoadOrPersistCommitTs(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                const retry::Retryer& retryer, const Timestamp& commitTs) {
  // The null test matches a missing key too: the first writer wins and later ones match nothing.
  const D filter{{"changeStreamCommitTime", quarn::bson::primitive::Null{}}, {"_id", std::string(GlobalStateDocID)}};
  const D update{{"$set", D{{"changeStreamCommitTime", commitTs}}}};
  const retry::Retryer r = globalStateRetryer(ctx, retryer);
  LabeledError lastErr;
  for (int attempt = 1; attempt <= kCommitTsMaxAttempts; ++attempt) {
    ctx.Logger()
        .Debug()
        .Str("timestamp", timestampText(commitTs))
        .Msg("Persisting the commit timestamp in the global state.");
    LabeledError err = r.RunForTransientErrorsOnly(
        ctx, fmt::format("Persisting commit timestamp ({}) in destination cluster.", timestampText(commitTs)),
        [&](const opcontext::C& c, retry::State&) -> LabeledError {
          // An unmatched filter comes back from this call as ErrNoDocuments, which the code below
          // takes as a sign that a timestamp may already be stored. If an applied write loses its
          // reply, the retry also matches nothing, and the read back then finds this instance's
          // own value.
          return globalStateColl(c, dstClient).FindOneAndUpdate(c, filter, update).Err();
        });
    if (!err) {
      ctx.Logger().Info().Str("timestamp", timestampText(commitTs)).Msg("The commit timestamp was successfully persisted.");
      ChangeStreamCommitTs = commitTs;
      return nullptr;
    }
    if (base::Is(err, quarn::ErrNoDocuments())) {
      auto [stored, readErr] = GetPersistedGlobalState(ctx, dstClient, retryer);
      // A failed read back ends the call at once, without using up the remaining attempts.
      if (readErr) return readErr;
      // Both tests are needed: the document may be missing, and it may exist without a timestamp.
      if (stored && stored->ChangeStreamCommitTs) {
        ChangeStreamCommitTs = *stored->ChangeStreamCommitTs;
        ctx.Logger()
            .Info()
            .Str("timestamp", timestampText(*ChangeStreamCommitTs))
            .Msg("An existing commit timestamp is already set on the destination cluster.");
        return nullptr;
      }
      // No stored timestamp (or no document at all, which a commit never meets): try again.
      ctx.Logger()
          .Info()
          .Str("timestamp", timestampText(commitTs))
          .Int("attempt", attempt)
          .Int("maxAttempts", kCommitTsMaxAttempts)
          .Msg("The commit timestamp was not verified by a majority read. Will retry document creation if any "
               "attempts are left.");
    } else {
      // Any other error, transient or not, uses up one attempt; there is no pause between rounds
      // beyond what the retryer itself does.
      ctx.Logger()
          .Info()
          .HandledError(err)
          .Str("timestamp", timestampText(commitTs))
          .Int("attempt", attempt)
          .Int("maxAttempts", kCommitTsMaxAttempts)
          .Int("attemptsLeft", kCommitTsMaxAttempts - attempt)
          .Msg("Failed attempt to persist the commit timestamp. Will retry.");
    }
    lastErr = err;
  }
  // Reached only when all five attempts are used up, so lastErr is the error of the final one,
  // which may be ErrNoDocuments.
  return labelederror::Wrap(lastErr, "failed to set the commit timestamp");
}

// Refreshes this object from the database and leaves it untouched if the read fails. Unlike
// GetPersistedGlobalState, it treats a missing document as an error. With a nil client it assigns
// the fresh default state, which discards what the object held.
LabeledError GlobalState::Reload(const opcontext::C& ctx, const retry::Retryer& retryer,
                                 const access::handles::DestinationClient& dstClient) {
  auto [stored, err] = GetPersistedGlobalState(ctx, dstClient, retryer);
  if (err) return err;
  if (!stored) return labelederror::New("failed to reload persisted global state doc");
  AssignGlobalState(*stored);
  return nullptr;
}

// Rebuilds the replicator list and shard map in memory; storing them takes a separate Persist or
// Insert. Both are cleared first, so an error return can leave them empty or partly filled and the
// object should not be persisted then.
LabeledError GlobalState::LoadReplicatorListAndMap(const opcontext::C& ctx, const access::handles::SourceClient& srcClient,
                                                   const access::handles::DestinationClient& dstClient,
                                                   const retry::Retryer& retryer,
                                                   const state::resumedata::DirectionMapping& directionMapping,
                                                   bool oneInstancePerShard) {
  Replicators.clear();
  KelvaneIDToShardMap = {};
  // A single instance takes the coordinator's id, so BootstrapData must be filled in beforehand.
  // Its shard lists stay empty in both directions because no shards are looked up.
  if (!oneInstancePerShard) {
    Replicators.push_back(Replicator{BootstrapData.Coordinator});
    KelvaneIDToShardMap[BootstrapData.Coordinator] = {{directionMapping.Source, {}},
                                                      {directionMapping.Destination, {}}};
    return nullptr;
  }
  auto [srcShards, srcErr] = listShardIDs(ctx, srcClient, retryer, true);
  if (srcErr) return srcErr;
  for (const std::string& shard : srcShards) {
    // Each source shard gets an instance named after it. Shards a and b give instances a and b,
    // with source lists {a} and {b} and destination lists still empty.
    KelvaneIDToShardMap[shard] = {{directionMapping.Source, {shard}}, {directionMapping.Destination, {}}};
    Replicators.push_back(Replicator{shard});
  }
  if (Replicators.empty()) return labelederror::New("no shard ids were found on the source cluster");
  // Destination shards matter only for a reversible run; otherwise the cluster is not queried and
  // the destination lists remain empty.
  if (!Reversible) return nullptr;

  auto [dstShards, dstErr] = listShardIDs(ctx, dstClient, retryer, false);
  if (dstErr) return dstErr;
  // The i-th destination shard goes to the i-th instance; the surplus is counted, not paired.
  for (size_t i = 0; i < dstShards.size() && i < Replicators.size(); ++i) {
    // With source shards a, b and destination shards x, y, instance a gets x and b gets y. Both
    // lists are sorted by id, so the same shards give the same pairs on each run.
    KelvaneIDToShardMap[Replicators[i].ID][directionMapping.Destination] = {dstShards[i]};
  }
  // Checked after pairing, so the map is already changed when this fails. Instances a, b with
  // shards x, y, z fail as 3 against 2, and with x alone as 1 against 2. The labels mark the error
  // as non-transient, since trying again would not alter the counts.
  if (dstShards.size() != Replicators.size()) {
    return labelederror::New(
        fmt::format("the number of shards on the destination cluster must equal the number of kelvanes: found {} "
                    "shards, expected {}",
                    dstShards.size(), Replicators.size()),
        {labelederror::NonTransientError, labelederror::UnsupportedKelvaneOperationError});
  }
  return nullptr;
}

namespace {

using quarn::bson::primitive::A;

// Selects a second document in the same collection, kept apart from the state document by its _id.
// Callers that add conditions copy it first, as the shared value is const.
const D& commitWriteBlockFilter() {
  static const auto* f = new D{{"_id", std::string(CommitWriteBlockDocID)}};
  return *f;
}

// One update of the holders' document; the number of documents it matched.
std::pair<int64_t, LabeledError> updateCommitWriteBlock(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                        const retry::Retryer& retryer, std::string_view description,
                                                        const D& filter, const quarn::Encodable& update) {
  int64_t matched = 0;
  LabeledError err = globalStateRetryer(ctx, retryer)
                         .RunForTransientErrorsOnly(ctx, description, [&](const opcontext::C& c, retry::State&) -> LabeledError {
                           auto [res, e] = globalStateColl(c, dstClient).UpdateOne(c, filter, update);
                           if (e) return e;
                           // Matched documents are counted, not modified ones, so an update that
                           // changes nothing, such as registering the same instance twice, still
                           // reports 1.
                           matched = res ? res->MatchedCount : 0;
                           return nullptr;
                         });
  // The count stays 0 when the update fails, so callers must look at the error before reading 0 as
  // "no match".
  return {matched, err};
}

// A missing or null holders field reads as an empty array, which keeps the set operators and the
// comparison below from seeing null.
D storedHolders() { return D{{"$ifNull", A{"$holders", A{}}}}; }
// The $literal wrapper stops the server from evaluating an id that begins with a dollar sign as a
// field path.
D onlyHolder(const std::string& instanceID) { return D{{"$literal", A{instanceID}}}; }

// The holders as a set: instanceID added.
A addHolderPipeline(const std::string& instanceID) {
  // Adding b to [a] gives a and b; adding a again leaves the set as it was, so a retried
  // registration creates no duplicate.
  return A{D{{"$set", D{{"holders", D{{"$setUnion", A{storedHolders(), onlyHolder(instanceID)}}}}}}}};
}

// instanceID leaves the holders; when it was the only one and nobody is lifting, it takes the lift in the same
// write, so that no instance can register until the block is lifted. Both fields are computed from the document
// as it was, and applying the update again changes nothing: a retry after an applied attempt whose reply was lost
// finds the document it left.
A withdrawPipeline(const std::string& instanceID) {
  // This compares whole arrays: for instance a, holders [a] is true while [a, b] and [] are false.
  // It relies on holders having no duplicates, which the set union ensures.
  const D wasLast{{"$eq", A{storedHolders(), onlyHolder(instanceID)}}};
  // $$REMOVE leaves the lifter field out altogether, rather than storing null, so the $exists test
  // in RegisterCommitWriteBlock still sees it as absent.
  const D takeLift{{"$cond", A{wasLast, D{{"$literal", instanceID}}, "$$REMOVE"}}};
  // Both fields must stay in one $set stage, where $holders still means the old value. If a
  // withdraws from [a], the result is [] with lifter a. Applied again, wasLast is false, but
  // $ifNull keeps lifter a. In a later stage, takeLift would see the emptied array and no one
  // would take the lift.
  return A{D{{"$set", D{{"holders", D{{"$setDifference", A{storedHolders(), onlyHolder(instanceID)}}}},
                        {"lifter", D{{"$ifNull", A{"$lifter", takeLift}}}}}}}};
}

}  // namespace

// Adds the instance to the holders unless another instance is lifting the block. The document is
// created first and the conditional update follows, so an update that matches nothing points to a
// foreign lifter and not to a missing document.
LabeledError RegisterCommitWriteBlock(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                      const retry::Retryer& retryer, const std::string& instanceID) {
  LabeledError err = globalStateRetryer(ctx, retryer)
                         .RunForTransientErrorsOnly(ctx, "Creating the commit write block document.",
                                                    [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                                      auto [res, e] = globalStateColl(c, dstClient).InsertOne(
                                                          c, D{{"_id", std::string(CommitWriteBlockDocID)},
                                                               {"holders", A{}}});
                                                      // A duplicate key means another instance, or an
                                                      // earlier attempt whose reply was lost, already
                                                      // created the document. Its existing holders are
                                                      // kept, so this counts as success.
                                                      if (e && quarn::IsDuplicateKeyError(e)) return nullptr;
                                                      return e;
                                                    });
  if (err) return labelederror::Wrap(err, "failed to create the commit write block document");
  D filter = commitWriteBlockFilter();
  // Passes when nobody is lifting or when the mark is this instance's own, left from an earlier
  // withdrawal. Because the test and the change are one write, no lift can begin between them.
  filter.push_back({"$or", A{D{{"lifter", D{{"$exists", false}}}}, D{{"lifter", instanceID}}}});
  A update = addHolderPipeline(instanceID);
  // Clears the instance's own leftover mark in the same write that adds it to the holders, so it
  // is not recorded as holder and lifter at once.
  update.push_back(D{{"$unset", "lifter"}});
  auto [matched, uerr] = updateCommitWriteBlock(ctx, dstClient, retryer, "Registering a commit's source write block.",
                                                filter, update);
  if (uerr) return labelederror::Wrap(uerr, "failed to record this commit's source write block");
  if (matched == 1) return nullptr;
  std::string lifter = "another instance";
  // This read serves just the error text. If it fails, or the lifter has finished meanwhile, the
  // general wording stays and registration is still refused.
  auto [raw, ferr] = globalStateColl(ctx, dstClient).FindOne(ctx, commitWriteBlockFilter()).Raw();
  if (!ferr) {
    if (auto v = raw.Lookup("lifter").StringValueOK()) lifter = fmt::format("instance {}", base::Quote(std::string(*v)));
  }
  return labelederror::Newf(
      "{} is lifting the user write block on the source after its commit failed; retry the commit once it has done so",
      lifter);
}

// Returns true when this instance was the last holder and has to lift the block. Its lifter mark
// then stays in place, turning other registrations away, until EndCommitWriteBlockLift removes it.
// False with a null error means there is nothing for this instance to lift.
std::pair<bool, LabeledError> WithdrawCommitWriteBlock(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                       const retry::Retryer& retryer, const std::string& instanceID) {
  // One write whose result is read from the document it leaves: a lifter mark of this instance can only be
  // this withdrawal's, since registering clears it and nobody else sets it.
  bool last = false;
  LabeledError err = globalStateRetryer(ctx, retryer)
                         .RunForTransientErrorsOnly(
                             ctx, "Withdrawing a commit's source write block.",
                             [&](const opcontext::C& c, retry::State&) -> LabeledError {
                               // The document must be returned as it is after the update; the
                               // earlier state would lack the mark this very write may have set.
                               auto [raw, e] =
                                   globalStateColl(c, dstClient)
                                       .FindOneAndUpdate(c, commitWriteBlockFilter(), withdrawPipeline(instanceID),
                                                         {quarn::options::FindOneAndUpdate().SetReturnDocument(
                                                             quarn::options::ReturnDocument::After)})
                                       .Raw();
                               // No document: nothing was registered, so there is nothing to lift.
                               if (e) return base::Is(e, quarn::ErrNoDocuments()) ? nullptr : e;
                               // A lifter that is missing or not a string yields an empty
                               // optional, which never equals the instance id, so last becomes
                               // false.
                               last = raw.Lookup("lifter").StringValueOK() == std::optional<std::string>(instanceID);
                               return nullptr;
                             });
  if (err) return {false, labelederror::Wrap(err, "failed to withdraw this commit's source write block")};
  if (!last) return {false, nullptr};
  // A timestamp stored by an instance that is no holder (one that found it stored) still relies on the block.
  auto [stored, rerr] = GetPersistedGlobalState(ctx, dstClient, retryer);
  // Lifting is allowed only if the read succeeded, the state document exists and it has no commit
  // timestamp. Anything else keeps the block, including a failed read, because the timestamp is
  // then unknown.
  if (!rerr && stored && !stored->ChangeStreamCommitTs) return {true, nullptr};
  // The withdrawal already set the mark, so deciding not to lift must also clear it; otherwise
  // other instances would go on being refused.
  LabeledError endErr = EndCommitWriteBlockLift(ctx, dstClient, retryer, instanceID);
  // The read error takes precedence, and a failure to clear the mark is reported only when the
  // read itself succeeded.
  return {false, rerr ? rerr : endErr};
}

// Removes the lifter mark and leaves the holders alone, which lets other instances register again.
// After a true result from WithdrawCommitWriteBlock it belongs after the lift itself, since
// clearing the mark earlier would let a new commit register while its block is being removed.
LabeledError EndCommitWriteBlockLift(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                     const retry::Retryer& retryer, const std::string& instanceID) {
  D filter = commitWriteBlockFilter();
  // Matching on the instance id keeps this from erasing another instance's mark. No match is not
  // an error, so calling it twice or retrying after a lost reply does no harm.
  filter.push_back({"lifter", instanceID});
  auto [matched, err] = updateCommitWriteBlock(ctx, dstClient, retryer, "Ending the lift of a commit's source write block.",
                                               filter, D{{"$unset", D{{"lifter", ""}}}});
  (void)matched;
  if (err) return labelederror::Wrap(err, "failed to end the lift of the source write block");
  return nullptr;
}

}  // namespace kelvane::state::globalstate
