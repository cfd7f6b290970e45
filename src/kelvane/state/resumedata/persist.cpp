// The resume-data document's reads and writes on the metadata database.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/format.h"
#include "kelvane/access/collections/find_one.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"

namespace kelvane::state::resumedata {

namespace {

using labelederror::LabeledError;
using quarn::bson::primitive::D;

// Pause between two lookups in GetResumeDataByKelvaneID that found nothing. Elapsed time is
// checked before each sleep, so a wait can overrun its timeout by about one interval: with a
// timeout of 500 ms and instant lookups the checks fall at 0, 200, 400 and 600 ms, and the fourth
// gives up.
constexpr auto kResumeDataPollInterval = std::chrono::milliseconds(200);

// The side passed here goes into the log fields and does not choose a cluster. That depends on the
// client the operation uses, so a caller must pass the side that matches its client: Source in
// Delete, Destination elsewhere.
retry::Retryer resumeDataRetryer(const opcontext::C& ctx, const retry::Retryer& retryer,
                                 const util::dbtypes::ClientType& side) {
  return retryer.WithClientTypeLogField(side)
      .WithDatabaseLogField(ctx.GetMetadataDBName())
      .WithCollectionLogField(ResumeDataCollName);
}

// Handle for the writes, opened without options of its own. The lookups use
// linearizableResumeDataColl instead.
access::handles::DestinationCollection resumeDataColl(const opcontext::C& ctx, const access::handles::DestinationClient& client) {
  return client.Database(ctx.GetMetadataDBName()).Collection(std::string(ResumeDataCollName));
}

// Reads go to the primary and see every write acknowledged before they started.
access::handles::DestinationCollection linearizableResumeDataColl(const opcontext::C& ctx,
                                                          const access::handles::DestinationClient& client) {
  return client.Database(ctx.GetMetadataDBName())
      .Collection(std::string(ResumeDataCollName), {quarn::options::Collection()
                                                        .SetReadConcern(quarn::readconcern::Linearizable())
                                                        .SetReadPreference(quarn::readpref::Primary())});
}

// How a write inside a transaction announces itself: not at all, or its description at debug level, or at
// info level with the destination's log fields.
enum class txnLog { none, debug, infoWithFields };

// Runs op once inside a transaction, or under the retry policy for transient errors.
LabeledError runWrite(const opcontext::C& ctx, const retry::Retryer& retryer, bool inTxn, std::string_view description,
                      txnLog log, const std::function<LabeledError(const opcontext::C&)>& op) {
  // Outside a transaction op may run more than once, so it must be repeatable. The ops passed in
  // replace the document or set fixed values by _id, so a second run after a lost reply leaves the
  // same content. They must use the context they are given, not the outer one.
  if (!inTxn) {
    return resumeDataRetryer(ctx, retryer, util::dbtypes::Destination)
        .RunForTransientErrorsOnly(ctx, description,
                                   [&](const opcontext::C& c, retry::State&) -> LabeledError { return op(c); });
  }
  // The retry branch hands the description to the retryer; in a transaction nothing else would
  // announce the write, so it is logged here at the level the caller chose.
  if (log == txnLog::debug) ctx.Logger().Debug().Msg(description);
  if (log == txnLog::infoWithFields) {
    ctx.Logger()
        .Info()
        .ClientType(util::dbtypes::Destination.String())
        .Database(ctx.GetMetadataDBName())
        .Collection(ResumeDataCollName)
        .Msg(description);
  }
  // One attempt under the caller's context, which keeps the write in the caller's transaction. The
  // error goes straight back, because repeating the work is up to whoever runs the transaction.
  return op(ctx);
}

// "{phase {T I}}" for each entry, between brackets.
std::string phaseTransitionsText(const std::optional<std::vector<PhaseTransition>>& transitions) {
  // Two entries made in second 100 give "[{a {100 0}} {b {100 1}}]" for phases a and b. An absent
  // list and an empty one both give "[]".
  std::string out = "[";
  if (transitions) {
    for (size_t i = 0; i < transitions->size(); ++i) {
      const PhaseTransition& t = (*transitions)[i];
      if (i > 0) out += ' ';
      // Doubled braces print as one, so the format yields an outer pair around the entry and an
      // inner pair around the timestamp.
      out += fmt::format("{{{} {{{} {}}}}}", t.Phase.String(), t.Ts.T, t.Ts.I);
    }
  }
  return out + "]";
}

// Sets one top-level field of the document with the given _id. It asks for no upsert, so the
// document has to exist already; Persist is the write that can create it. The value is what gets
// stored, while valueText serves only the description.
template <typename V>
LabeledError updateField(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                         const retry::Retryer& retryer, bool isTxn, const std::string& id, std::string_view key,
                         const V& value, std::string_view valueText) {
  const std::string description =
      fmt::format("Updating the field {} to `{}` for resume data in destination cluster.", base::QuoteBackquote(key),
                  valueText);
  const D filter{{"_id", id}};
  // $set leaves the other fields as stored, so a caller whose in-memory copy is behind on them
  // does not overwrite them, as a full Persist would.
  const D update{{"$set", D{{std::string(key), value}}}};
  return runWrite(ctx, retryer, isTxn, description, txnLog::infoWithFields, [&](const opcontext::C& c) {
    return resumeDataColl(c, client).FindOneAndUpdate(c, filter, update).Err();
  });
}

}  // namespace

// Writes the whole object, replacing every field of the stored document, so the in-memory copy
// must be current in all of them. The narrower Persist methods below exist for changes to single
// fields.
LabeledError ResumeData::Persist(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                 const retry::Retryer& retryer, bool isTxn) const {
  // Encoded once, before the retries, so that each attempt writes the same bytes. An encoding
  // failure returns before anything is sent.
  auto encoded = quarn::bson::Marshal(*this);
  if (!encoded.ok()) return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal resume data");
  const quarn::bson::Raw doc(std::move(*encoded));
  const std::string description = fmt::format("Persisting resume data with state {} and phase {} to destination.",
                                              State.String(), Phase.String());
  const D filter{{"_id", KelvaneID}};
  // The upsert creates the document on the first call for this KelvaneID and replaces it on later
  // ones, so callers need not know which case applies.
  LabeledError err = runWrite(ctx, retryer, isTxn, description, txnLog::debug, [&](const opcontext::C& c) {
    return resumeDataColl(c, client).ReplaceOne(c, filter, doc, {quarn::options::Replace().SetUpsert(true)}).second;
  });
  // Reached on success as well, so this relies on Wrap passing a null error through unchanged.
  return labelederror::Wrap(err, "failed to persist resume data to the destination cluster");
}

// Stores the State held in memory. TransitionState changes memory only, so call it first and this
// afterwards.
LabeledError ResumeData::PersistStateUpdate(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                            const retry::Retryer& retryer, bool isTxn) const {
  return updateField(ctx, client, retryer, isTxn, KelvaneID, "state", State, State.String());
}

// Stores what UpdatePhase changed in memory: the phase and the list of transitions. These are two
// separate updates, so they take effect together only inside a transaction. Outside one, an error
// from the second call means the new phase is already stored while the list is still the old one.
LabeledError ResumeData::PersistPhaseUpdate(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                            const retry::Retryer& retryer, bool isTxn) const {
  // A failed phase write ends the method, so the list is not sent for a phase that was not stored.
  if (LabeledError err = updateField(ctx, client, retryer, isTxn, KelvaneID, "syncPhase", Phase, Phase.String())) {
    return err;
  }
  return updateField(ctx, client, retryer, isTxn, KelvaneID, "phaseTransitions", PhaseTransitions,
                     phaseTransitionsText(PhaseTransitions));
}

// Stores the resume positions of both change streams, without touching state, phase or counters.
// The debug message is written before the client is checked, so it appears even when nothing is
// stored.
LabeledError ResumeData::PersistResumeStreamInfo(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                                 const retry::Retryer& retryer, bool inTxn) const {
  ctx.Logger()
      .Debug()
      .ClientType(util::dbtypes::Destination.String())
      .Database(ctx.GetMetadataDBName())
      .Collection(ResumeDataCollName)
      .Dict("CRUDResumeInfo", [&](logger::Event& e) { CRUDResumeInfo.MarshalZerologObject(e); })
      .Dict("DDLResumeInfo", [&](logger::Event& e) { DDLResumeInfo.MarshalZerologObject(e); })
      .Msg("Persisting change stream resume info.");
  // A nil client means there is nowhere to write; the call then counts as a success.
  if (client.IsNil()) return nullptr;
  const D filter{{"_id", KelvaneID}};
  // Both positions go into one $set, so a reader does not see the CRUD position of one call beside
  // the DDL position of another.
  const D update{{"$set", D{{"crudChangeStreamResumeInfo", CRUDResumeInfo}, {"ddlChangeStreamResumeInfo", DDLResumeInfo}}}};
  // txnLog::none because the message above has already announced the write.
  return runWrite(ctx, retryer, inTxn, "Updating resume token in destination cluster.", txnLog::none,
                  [&](const opcontext::C& c) { return resumeDataColl(c, client).FindOneAndUpdate(c, filter, update).Err(); });
}

// Removes a document from the source cluster, unlike the other methods here, which work on the
// destination. The document is chosen by dataID; neither KelvaneID nor any other member of this
// object is read.
LabeledError ResumeData::Delete(const opcontext::C& ctx, const access::handles::SourceClient& sourceClient,
                                std::string_view dataID, const retry::Retryer& retryer) const {
  const D filter{{"_id", std::string(dataID)}};
  LabeledError err = resumeDataRetryer(ctx, retryer, util::dbtypes::Source)
                         .RunForTransientErrorsOnly(ctx, "Delete resume data from database.",
                                                    [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                                      // Only the error half of the result is kept, so a
                                                      // delete that matched nothing is not told apart from
                                                      // one that did. This also lets a retry succeed when
                                                      // an earlier attempt had already removed the
                                                      // document.
                                                      return sourceClient.Database(c.GetMetadataDBName())
                                                          .Collection(std::string(ResumeDataCollName))
                                                          .DeleteOne(c, filter)
                                                          .second;
                                                    });
  return labelederror::Wrap(err, "failed to delete resume data on the source cluster");
}

// Reads just the bootstrap part of the resume-data document, with a single lookup and no waiting
// for the document to appear. A missing document gives a default BootstrapData and no error, so a
// caller cannot tell it from a stored default.
std::pair<BootstrapData, LabeledError> GetPersistedBootstrapData(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                                 const access::handles::DestinationClient& dstClient,
                                                                 std::string_view id) {
  BootstrapData data;
  auto [found, err] = access::collections::FindOneUnderRetry(
      ctx, resumeDataRetryer(ctx, retryer, util::dbtypes::Destination),
      fmt::format("Restoring bootstrap data from the resume data doc for kelvane with id: {}.", id),
      linearizableResumeDataColl(ctx, dstClient), D{{"_id", std::string(id)}},
      [&](access::handles::SingleResultWithLabeledError& res) {
        // The decoder may run again on a retry; starting from a fresh value keeps fields of a
        // failed decode out of the next one.
        data = BootstrapData{};
        return res.Decode(data);
      });
  if (err) {
    return {BootstrapData{},
            labelederror::Wrapf(err,
                                "failed to get bootstrap data from the resume data doc for kelvane with id '{}' in "
                                "destination collection {}.{}",
                                id, ctx.GetMetadataDBName(), ResumeDataCollName)};
  }
  if (!found) return {BootstrapData{}, nullptr};
  return {data, nullptr};
}

// Polls until the document exists, a lookup fails or the timeout passes. The lookup comes before
// the time check, so a timeout of zero still makes one attempt. The default stands in only for a
// document that never appeared; a failed lookup returns its error even when a default was given.
std::pair<ResumeData, LabeledError> GetResumeDataByKelvaneID(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                             const access::handles::DestinationClient& dstClient,
                                                             std::string_view id, base::Duration timeout,
                                                             const std::optional<ResumeData>& defaultResumeData) {
  const access::handles::DestinationCollection coll = linearizableResumeDataColl(ctx, dstClient);
  const D filter{{"_id", std::string(id)}};
  // Both the elapsed time and the sleep use this clock; mixing in another would break the timeout
  // under a test clock.
  base::Clock& clock = ctx.Context().GetClock();
  const auto start = clock.Now();
  const retry::Retryer r = resumeDataRetryer(ctx, retryer, util::dbtypes::Destination);
  while (true) {
    ResumeData data;
    auto [found, err] = access::collections::FindOneUnderRetry(
        ctx, r, fmt::format("Finding resume data in destination cluster for kelvane with id: {}.", id), coll, filter,
        [&](access::handles::SingleResultWithLabeledError& res) {
          // Reset for each decode, since one round of the loop may decode more than once under the
          // retry policy.
          data = ResumeData{};
          return res.Decode(data);
        });
    if (err) {
      return {ResumeData{},
              labelederror::Wrapf(err,
                                  "failed to get resume data doc for kelvane with id '{}' in destination collection "
                                  "{}.{}",
                                  id, ctx.GetMetadataDBName(), ResumeDataCollName)};
    }
    if (found) return {std::move(data), nullptr};
    // Checked only after a lookup came back empty, so the timeout does not cut short a lookup or
    // its retries.
    if (clock.Now() - start >= timeout) {
      if (defaultResumeData) return {*defaultResumeData, nullptr};
      return {ResumeData{},
              labelederror::NewFromErrorWithMsgf(
                  quarn::ErrNoDocuments(),
                  "timed out while trying to find the resume data doc for kelvane with id '{}'; this may be because "
                  "kelvane with id '{}' was never started",
                  id, id)};
    }
    ctx.Logger()
        .Debug()
        .ClientType(util::dbtypes::Destination.String())
        .Database(ctx.GetMetadataDBName())
        .Collection(ResumeDataCollName)
        .Msgf("Did not find any documents when looking for resume data. Will sleep for {} and try again.",
              base::FormatDuration(kResumeDataPollInterval));
    // The poll ends only by finding, failing or timing out; the sleep is the clock's, so a test clock drives it.
    (void)clock.Sleep(base::Context::Background(), kResumeDataPollInterval);
  }
}

// A missing document is no error here either: the count is then that of a default BootstrapData.
// The client is used as a destination client, so log fields and errors name the destination.
std::pair<uint32_t, LabeledError> GetResumeDataReversalCount(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                             const access::handles::UnsafeClient& client,
                                                             std::string_view dataID) {
  auto [data, err] = GetPersistedBootstrapData(ctx, retryer, client.AsDestinationClient(), dataID);
  if (err) {
    return {0, labelederror::Wrapf(err, "failed to restore resume data from destination collection {}.{}",
                                   ctx.GetMetadataDBName(), ResumeDataCollName)};
  }
  return {data.ResumeDataReversalCount, nullptr};
}

LabeledError CreateResumeDataColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                  const retry::Retryer& retryer) {
  // NamespaceNotFound is added to the retry policy for this creation alone; the other operations
  // use the policy as it was passed in.
  const retry::Retryer r =
      resumeDataRetryer(ctx, retryer, util::dbtypes::Destination).WithErrorCodes({errors::NamespaceNotFound});
  LabeledError err = r.RunForTransientErrorsOnly(
      ctx, "Creating resume data collection.", [&](const opcontext::C& c, retry::State&) -> LabeledError {
        LabeledError e = dstClient.Database(c.GetMetadataDBName()).CreateCollection(c, std::string(ResumeDataCollName));
        // An existing collection counts as success, which makes the call repeatable: after a
        // restart, or when an earlier attempt created the collection but its reply was lost.
        if (e && errors::IsNamespaceExistsError(e)) {
          c.Logger().Debug().Msg("Resume data collection already exists. Continuing sync operations.");
          return nullptr;
        }
        return e;
      });
  return labelederror::Wrap(err, "failed to create resume data collection");
}

}  // namespace kelvane::state::resumedata
