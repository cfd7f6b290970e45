/*
 * Reads a source's change stream and passes its events, resume positions and checkpoint requests
 * to a dispatcher through a buffered payload channel. Run and RunWithEndTs share one retry loop:
 * each attempt opens a stream at the last stored position, then reads, checks the time bounds and
 * sends, one step at a time. The stored resume token moves forward as steps succeed, so the next
 * attempt continues from there. When the server reports a size-limit error, a short pass over an
 * incomplete stream gets past the large event before normal reading resumes. Memory charged for an
 * event passes to the receiver once the send succeeds.
 */
#include "kelvane/replay/stream/change_stream_reader.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/format.h"
#include "base/scope_exit.h"
#include "kelvane/access/resume_tokens/resume_tokens.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/util/timestamp_text.h"
#include "kelvane/replay/event/errors.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::replay::stream {

namespace {

namespace bp = quarn::bson::primitive;
using quarnlib::resumetoken::ResumeToken;

// The bytes of a document the driver lends out, in a buffer of their own.
quarn::bson::Raw ownedCopy(quarn::bson::ByteView bytes) {
  return quarn::bson::Raw(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Copies the bytes, so the token stays valid after the stream replaces its own document. An empty
// document gives a default-constructed token, which callers treat as having no position.
ResumeToken tokenOf(const quarn::bsoncore::OwnedDocument& doc) {
  if (doc.empty()) return ResumeToken();
  return ResumeToken(std::vector<uint8_t>(doc.bytes().begin(), doc.bytes().end()));
}

// A token that is absent and one that is present with zero bytes both count as no token.
// setStartPoint relies on this to fall back to the start timestamp.
bool tokenEmpty(const ResumeToken& t) { return t.IsAbsent() || t.Raw().empty(); }

// Used for error text, so it has no failure of its own: a null filter prints as <nil> and one that
// cannot be marshaled prints as a question mark.
std::string filterText(const ChangeStreamFilter* f) {
  if (f == nullptr) return "<nil>";
  auto raw = quarn::bson::Marshal(f->Filter);
  return fmt::format("{{Filter:{}}}", raw.ok() ? quarn::bson::Raw(std::move(raw).value()).String() : "?");
}

// Doubles the incomplete stream's quota, saturating at the largest 32-bit value.
int32_t doubledQuota(int32_t q) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Doubling is exact up to 1073741823, which gives 2147483646. From 1073741824 on, the product
  // would overflow a signed 32-bit integer, so the maximum is returned instead.
  return q >= kMax / 2 + 1 ? kMax : q * 2;
}

// An empty list gives [] and two shards a and b give [a,b], so the error about a wrong shard count
// stays readable with no shards at all.
std::string joinShards(const std::vector<std::string>& shards) {
  std::string out = "[";
  for (size_t i = 0; i < shards.size(); ++i) {
    if (i > 0) out += ",";
    out += shards[i];
  }
  return out + "]";
}

}  // namespace

ChangeStreamReader::ChangeStreamReader(ChangeStreamReaderConfig cfg) : cfg_(std::move(cfg)) {}

std::string ChangeStreamReader::String() const {
  return cfg_.forDDL ? "Change Stream Reader (DDL)" : "Change Stream Reader (CRUD)";
}

// Sets a flag that iterateStream looks at between reads, so a read or send already under way
// finishes first. run does not reset the flag: an attempt that begins after the request opens its
// stream and then stops before reading.
void ChangeStreamReader::StopChangeStreamIteration(const opcontext::C& ctx) {
  invariant::Assert(&ctx, cfg_.forDDL,
                    "only a DDL Change Stream Reader should be directly stopped during change stream iteration");
  stopRequested_.store(true);
}

void ChangeStreamReader::ClosePayloadChannel() { cfg_.bufferedPayloadCh->Close(); }

labelederror::LabeledError ChangeStreamReader::Run(const opcontext::C& ctx,
                                                   const ChangeStreamFilter* changeStreamFilter,
                                                   const state::namespaces::Filter* namespaceFilter,
                                                   std::optional<Timestamp> changeStreamStartAtTs,
                                                   ResumeToken changeStreamResumeToken) {
  // Closes the channel on every way out, errors included. RunWithEndTs has no such guard and
  // leaves the channel open when it returns.
  base::ScopeExit closeOnExit([this] { ClosePayloadChannel(); });
  runState rs;
  // Only the pointers are kept, so both filters have to outlive the call; they are used again each
  // time an attempt opens a stream.
  rs.filter = changeStreamFilter;
  rs.namespaceFilter = namespaceFilter;
  return run(ctx, rs, changeStreamStartAtTs, std::move(changeStreamResumeToken)).err;
}

// Reads up to, but not including, endTs. The result carries the number of events sent, the token
// to continue from and the error. Once endTs is reached, that token is derived from endTs itself
// and not from the last read.
ChangeStreamReader::EndTsResult ChangeStreamReader::RunWithEndTs(const opcontext::C& ctx,
                                                                 const ChangeStreamFilter* changeStreamFilter,
                                                                 const state::namespaces::Filter* namespaceFilter,
                                                                 std::optional<Timestamp> changeStreamStartAtTs,
                                                                 ResumeToken changeStreamResumeToken, Timestamp endTs) {
  invariant::Assert(&ctx, !cfg_.forDDL, "a DDL Change Stream Reader should never be run with an end timestamp");
  runState rs;
  rs.filter = changeStreamFilter;
  rs.namespaceFilter = namespaceFilter;
  rs.endTs = endTs;
  return run(ctx, rs, changeStreamStartAtTs, std::move(changeStreamResumeToken));
}

// The run state is passed by reference into every attempt, so the event count and the
// incomplete-stream quota carry over from one retry to the next, as do the position members set
// here.
ChangeStreamReader::EndTsResult ChangeStreamReader::run(const opcontext::C& ctx, runState& rs,
                                                        std::optional<Timestamp> startAtTs, ResumeToken token) {
  ctx.Logger().Info().Msgf("{} is starting.", String());
  // The timestamp stays set for the whole run, but it matters only until a token is stored,
  // because setStartPoint prefers the token.
  changeStreamStartAtTs_ = startAtTs;
  changeStreamResumeToken_ = std::move(token);
  // Adds CursorKilled to the codes this retryer handles, so a cursor killed on the server leads to
  // a new attempt from the stored token.
  const retry::Retryer retryer =
      cfg_.retryer.WithClientTypeLogField(access::handles::SourceClientType).WithMoreErrorCodes({errors::CursorKilled});
  labelederror::LabeledError err = retryer.RunForTransientErrorsOnly(
      ctx, fmt::format("{} is processing change stream.", String()),
      [&](const opcontext::C& c, retry::State& state) { return attempt(c, state, rs); });
  ctx.Logger().Info().Msgf("{} is stopping after reading and sending {} change events.", String(),
                           rs.numRealEventsReadAndSent);
  // The token is returned on failure too, and then holds the last position that was stored.
  return EndTsResult{rs.numRealEventsReadAndSent, changeStreamResumeToken_, err};
}

// One pass of the retry loop. It tries a normal stream first and turns to handleBSONSizeError if
// either opening or iterating hits the size limit. Returning no error ends the whole run, so that
// happens only after iteration stopped at a bound or on request.
labelederror::LabeledError ChangeStreamReader::attempt(const opcontext::C& ctx, retry::State& state, runState& rs) {
  auto [stream, err] = watchStream(ctx, rs, false, std::nullopt);
  if (err) {
    if (errors::IsPossiblyRelatedToBSONSizeLimit(err)) return handleBSONSizeError(ctx, state, rs, err);
    return labelederror::Wrapf(err, "failed to open change stream using resume token: {}; filter: {}",
                               changeStreamResumeToken_.String(), filterText(rs.filter));
  }
  // The count spans the whole run, so progress made by this stream has to be measured against its
  // value here.
  const int64_t before = rs.numRealEventsReadAndSent;
  iterResult it = iterateStream(ctx, *stream, state, rs, std::nullopt);
  // Checked before the error is handled, because events sent ahead of a failure also prove that
  // the normal stream got past the earlier large event. With a quota of 8, a stream that sends
  // three events and then hits the limit starts again at 1; one that fails without sending any
  // keeps 8.
  if (rs.numRealEventsReadAndSent > before && rs.incompleteStreamIterationQuota > 1) {
    ctx.Logger().Debug().Msgf(
        "Resetting incompleteStreamIterationQuota from {} to 1 after reading {} events using the normal change "
        "stream.",
        rs.incompleteStreamIterationQuota, rs.numRealEventsReadAndSent - before);
    rs.incompleteStreamIterationQuota = 1;
  }
  // The iteration error is the one worth reporting, so the result of closing is dropped. The
  // stream is closed before handleBSONSizeError opens another.
  if (it.err) {
    (void)stream->Close(ctx.Context());
    if (errors::IsPossiblyRelatedToBSONSizeLimit(it.err)) return handleBSONSizeError(ctx, state, rs, it.err);
    return labelederror::Wrap(it.err, "failed to iterate change stream");
  }
  return closeStream(ctx, *stream, rs);
}

// Makes progress past an event too large for the normal stream. It reads up to the quota from a
// stream opened as incomplete, then asks for an immediate retry so that attempt goes back to a
// normal stream from the advanced token. If that stream hits the limit again without sending
// anything, the next pass is twice as long: 1, 2, 4 and so on.
labelederror::LabeledError ChangeStreamReader::handleBSONSizeError(const opcontext::C& ctx, retry::State& state,
                                                                   runState& rs,
                                                                   const labelederror::LabeledError& handled) {
  ctx.Logger()
      .Debug()
      .HandledError(handled)
      .Int("incompleteStreamIterationQuota", rs.incompleteStreamIterationQuota)
      .Msgf("{} is handling the BSON size limit response from the server by opening an incomplete change stream.",
            String());
  // The quota serves as the batch size as well as the event limit, so a batch is not asked to hold
  // more events than this pass will send.
  auto [stream, err] = watchStream(ctx, rs, true, rs.incompleteStreamIterationQuota);
  if (err) return labelederror::Wrapf(err, "{} failed to watch the incomplete change stream", String());
  iterResult it = iterateStream(ctx, *stream, state, rs, rs.incompleteStreamIterationQuota);
  if (it.err) {
    (void)stream->Close(ctx.Context());
    return labelederror::Wrapf(it.err, "{} failed to iterate the incomplete change stream", String());
  }
  if (auto cerr = closeStream(ctx, *stream, rs)) {
    return labelederror::Wrapf(cerr, "{} failed to close the incomplete change stream", String());
  }
  // A bound means the run is complete, so no retry is requested. Running out of quota leaves
  // reachedBound false, and so does a stop request; in the latter case the next attempt opens a
  // stream and ends on the flag.
  if (it.reachedBound) {
    ctx.Logger().Debug().Msg("The incomplete change stream has reached endTs or commitTs.");
    return nullptr;
  }
  // Doubled before the retry, so the larger quota is in place if the normal stream fails again.
  // attempt puts it back to 1 once that stream sends an event.
  rs.incompleteStreamIterationQuota = doubledQuota(rs.incompleteStreamIterationQuota);
  return labelederror::NewFromError(retry::RetryImmediately());
}

// Gathers settings, options and start position before opening, so a bad shard assignment or an
// undecodable token is reported without contacting the server for a stream.
std::pair<ChangeStreamReader::StreamPtr, labelederror::LabeledError> ChangeStreamReader::watchStream(
    const opcontext::C& ctx, const runState& rs, bool incomplete, std::optional<int32_t> batchSize) {
  const watchSettings settings = readWatchSettings();
  quarn::options::ChangeStreamOptions opts = streamOptions(ctx, settings.docFilter.has_value());
  if (cfg_.isPerShardCS) {
    if (auto err = passThroughToOwnShard(ctx, settings, opts)) return {nullptr, err};
  }
  if (auto err = setStartPoint(ctx, incomplete, opts)) return {nullptr, err};
  // Storage for the set that watchedEvents may build. The returned pointer can refer to it, so it
  // has to live until openStream has finished with that pointer.
  std::optional<event::OpTypeSet> widened;
  const event::OpTypeSet* watchEvents = watchedEvents(ctx, widened);
  auto [stream, err] = openStream(ctx, rs, incomplete, settings.docFilter, watchEvents, opts);
  if (err) return {nullptr, err};
  // The options open the stream with a batch size of 0; the working size is set here, after a
  // successful open. An explicit size comes from the incomplete pass, otherwise it depends on the
  // reader kind.
  stream->SetBatchSize(batchSize ? *batchSize : (cfg_.forDDL ? kDDLReaderBatchSize : kCRUDReaderBatchSize));
  return {std::move(stream), nullptr};
}

// Copies what is needed out of the shared state inside the callback, so nothing refers to that
// state afterwards. It runs at each open, so a retry picks up the current values. Without a global
// state the result stays empty: no document filter and no shards.
ChangeStreamReader::watchSettings ChangeStreamReader::readWatchSettings() const {
  watchSettings out;
  cfg_.syncedMetadata->CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    if (gs == nullptr) return;
    if (gs->DocumentFilter.IsSome()) out.docFilter = gs->DocumentFilter.MustGet();
    if (cfg_.isPerShardCS) {
      // Looks up the kelvane ID first and the source cluster second. If either is missing the
      // shard list stays empty, which passThroughToOwnShard then rejects.
      if (auto it = gs->KelvaneIDToShardMap.find(cfg_.kelvaneID); it != gs->KelvaneIDToShardMap.end()) {
        if (auto jt = it->second.find(cfg_.srcClusterName); jt != it->second.end()) out.shards = jt->second;
      }
      out.globalStateText = fmt::format("{{ID:{} KelvaneIDToShardMap:{} entries}}", gs->ID, gs->KelvaneIDToShardMap.size());
    }
  });
  return out;
}

quarn::options::ChangeStreamOptions ChangeStreamReader::streamOptions(const opcontext::C& ctx, bool lookUpFullDocument) const {
  quarn::options::ChangeStreamOptions opts;
  opts.SetBatchSize(0);
  opts.SetMaxAwaitTime(cfg_.maxAwaitTime);
  // With a document filter, update events are requested together with the looked-up document;
  // otherwise the default form is enough. openStream writes the same choice to its log.
  opts.SetFullDocument(lookUpFullDocument ? "updateLookup" : "default");
  bp::M stageFields{{"showRawUpdateDescription", true}};
  const auto& gflags = ctx.VersionFlags();
  // Missing version flags count as support: the two extra stage fields are left out only when the
  // flag is present and enabled.
  if (!(gflags && gflags->IsEnabled(versionflags::GlobalVersionFlag::ChangeStreamOptionsNotSupported))) {
    stageFields.emplace("showExpandedEvents", true);
    stageFields.emplace("showSystemEvents", true);
  }
  opts.SetCustomPipeline(std::move(stageFields));
  return opts;
}

// A per-shard reader needs exactly one shard. Zero or several give an error labelled
// non-transient, since opening the stream again would not change the assignment.
labelederror::LabeledError ChangeStreamReader::passThroughToOwnShard(const opcontext::C& ctx,
                                                                     const watchSettings& settings,
                                                                     quarn::options::ChangeStreamOptions& opts) const {
  const std::vector<std::string>& shards = settings.shards;
  if (shards.size() == 1) {
    ctx.Logger().Info().Msgf("{} will watch change stream on shard {}.", String(), shards.front());
    opts.SetCustom(bp::M{{"$_passthroughToShard", bp::D{{"shard", shards.front()}}}});
    return nullptr;
  }
  ctx.Logger()
      .Debug()
      .Str("clientType", "source")
      .Str("kelvaneID", cfg_.kelvaneID)
      .Str("globalState", settings.globalStateText)
      .Str("srcClusterName", cfg_.srcClusterName)
      .Msgf("{} could not open a per-shard change stream.", String());
  return labelederror::Newf("kelvane with id: {} can only be assigned 1 shard to open a change stream for, but it "
                            "was assigned {} shards: {}",
                            cfg_.kelvaneID, shards.size(), joinShards(shards))
      .WithLabels({labelederror::NonTransientError, labelederror::InvalidUserInputError})
      .WithClientType(access::handles::SourceClientType);
}

labelederror::LabeledError ChangeStreamReader::setStartPoint(const opcontext::C& ctx, bool incomplete,
                                                             quarn::options::ChangeStreamOptions& opts) const {
  // The token takes precedence over the timestamp. A run started from a timestamp therefore comes
  // through here on later attempts, once a token has been stored, and does not go back to its
  // beginning.
  if (!tokenEmpty(changeStreamResumeToken_)) {
    bp::D tokenDoc;
    if (base::Status st = quarn::bson::Unmarshal(changeStreamResumeToken_.Raw().bytes(), tokenDoc); !st.ok()) {
      return labelederror::NewFromErrorWithMsgf(st.error(), "{} failed to decode its resume token", String());
    }
    opts.SetStartAfter(std::move(tokenDoc));
    logger::Event line = ctx.Logger().Info();
    line.Bool("willLargeChangeEventFieldsBeHidden", incomplete);
    line.Dict("changeStreamResumeToken", [&](logger::Event& d) {
      for (const auto& [k, v] : changeStreamResumeToken_.LogFields()) d.Str(k, v);
    });
    line.Msgf("{} will watch change stream from resume token.", String());
  } else if (changeStreamStartAtTs_) {
    opts.SetStartAtOperationTime(std::make_shared<bp::Timestamp>(*changeStreamStartAtTs_));
    ctx.Logger()
        .Info()
        .Str("timestamp", util::TimestampFields(changeStreamStartAtTs_))
        .Bool("willLargeChangeEventFieldsBeHidden", incomplete)
        .Msgf("{} will watch change stream from startAtTs.", String());
  } else {
    // Starting without any position would silently skip whatever came before the open, so having
    // neither a token nor a timestamp is treated as a broken precondition.
    invariant::Assert(&ctx, false, "{} cannot watch change stream without start timestamp or resume token", String());
  }
  return nullptr;
}

const event::OpTypeSet* ChangeStreamReader::watchedEvents(const opcontext::C& ctx,
                                                         std::optional<event::OpTypeSet>& widened) const {
  // Without a definition pipeline (a source older than 6.0) a drop, a database drop or a rename must reach
  // this reader, which ends the sync on it (checkPre60DDLEvent): a watch set that leaves them out would let
  // the server filter them away and the destination silently keep what the source dropped.
  if (cfg_.watchEvents == nullptr || !ctx.VersionFlags() ||
      !ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::DoNotRunDDLEventApplier)) {
    // Returned as configured, including null. The null check has to come first, because the
    // widening below dereferences the pointer.
    return cfg_.watchEvents;
  }
  // The wider set is kept in the caller's optional and the returned pointer refers to it, so the
  // caller must not reset or destroy it while the pointer is in use.
  widened = cfg_.watchEvents->With(event::DDLApplierEventsSeenFromPre60());
  return &*widened;
}

// Opens the stream with large-event splitting if the source supports it. If the server rejects the
// position of the split stage, it opens once more without splitting; any other error goes straight
// back to the caller.
std::pair<ChangeStreamReader::StreamPtr, labelederror::LabeledError> ChangeStreamReader::openStream(
    const opcontext::C& ctx, const runState& rs, bool incomplete,
    const std::optional<state::globalstate::DocumentFilter>& docFilter, const event::OpTypeSet* watchEvents,
    const quarn::options::ChangeStreamOptions& opts) const {
  auto watchWith = [&](bool split) {
    const Pipeline pipeline = CreatePipelineForChangeStreamReader(cfg_.srcClient, rs.filter, watchEvents, incomplete,
                                                                  docFilter, rs.namespaceFilter, split);
    bp::A stages(pipeline.begin(), pipeline.end());
    auto marshaled = quarn::bson::Marshal(bp::D{{"pipeline", stages}});
    // The options text is written out by hand rather than read from opts, so a change to the batch
    // size or full-document choice in streamOptions has to be repeated here.
    ctx.Logger()
        .Debug()
        .Str("pipeline", marshaled.ok() ? quarn::bson::Raw(std::move(marshaled).value()).String() : "?")
        .Str("changeStreamOptions", fmt::format("{{BatchSize:0 MaxAwaitTime:{} FullDocument:{}}}",
                                                base::FormatDuration(cfg_.maxAwaitTime),
                                                docFilter ? "updateLookup" : "default"))
        .Msg("Watching change stream.");
    return cfg_.srcClient.Watch(ctx, pipeline, {opts});
  };
  const bool split =
      cfg_.srcClient.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::UseChangeStreamSplitLargeEvent);
  auto [stream, err] = watchWith(split);
  // Requiring split limits this to a single fallback, as the second try runs with splitting off.
  if (err && split && errors::IsSplitLargeEventWrongPosition(err)) {
    ctx.Logger().Warn().HandledError(err).Msgf(
        "{} is handling this server response by opening a new change stream without splitting large events. Please "
        "ensure that pipeline optimization is disabled on the source to prevent this response from reoccurring.",
        String());
    std::tie(stream, err) = watchWith(false);
  }
  return {std::move(stream), err};
}

std::optional<ChangeStreamReader::Timestamp> ChangeStreamReader::readCommitTs(const opcontext::C& ctx) const {
  std::optional<Timestamp> commitTs = cfg_.syncedMetadata->CommittingCommitTs();
  if (commitTs) {
    ctx.Logger().Debug().Str("timestamp", util::TimestampFields(commitTs)).Msgf("{} is updating the commitTs.",
                                                                                    String());
  }
  return commitTs;
}

// Takes the token from the event's own _id, preferring the decoded record and falling back to the
// raw document. The bytes are copied, so the token survives the event being moved to the
// dispatcher.
std::pair<std::optional<ResumeToken>, labelederror::LabeledError> ChangeStreamReader::resumeTokenOf(
    const pipeline::DispatchEvent& ev) const {
  if (const event::ParsedEvent* p = ev.Decoded.get(); p != nullptr && !p->ID.empty()) {
    return {ResumeToken(std::vector<uint8_t>(p->ID.bytes().begin(), p->ID.bytes().end())), nullptr};
  }
  auto id = ev.Event.LookupErr("_id");
  if (!id.ok()) {
    return {std::nullopt, labelederror::NewFromErrorWithMsgf(
                              id.error(), "{} failed to decode `_id` resume token field from real event {} during ORR",
                              String(), base::QuoteBackquote(ev.Event.String()))};
  }
  // The field can exist without being a document, which makes it useless as a token, so this gets
  // its own error.
  auto doc = id->DocumentOK();
  if (!doc) {
    return {std::nullopt, labelederror::Newf("{} failed to convert resume token raw value {} to a document", String(),
                                             base::QuoteBackquote(id->String()))};
  }
  return {ResumeToken(std::vector<uint8_t>(doc->bytes().begin(), doc->bytes().end())), nullptr};
}

// Repeats iterateOnce until it reports an end, the limit is reached or a stop is requested. The
// limit counts events sent by this call: entered at a total of 10 with a limit of 4, it stops at
// 14. Empty reads and waiting fragments do not count towards it.
ChangeStreamReader::iterResult ChangeStreamReader::iterateStream(const opcontext::C& ctx, quarn::ChangeStream& stream,
                                                                 retry::State& state, runState& rs,
                                                                 std::optional<int64_t> eventLimit) {
  const int64_t atEntry = rs.numRealEventsReadAndSent;
  const opcontext::C readCtx = ctx.WithTimedOp(opcontext::CEASourceReadOperation);
  for (;;) {
    // Checked ahead of the read, so no event is fetched that would exceed the limit.
    if (eventLimit && rs.numRealEventsReadAndSent - atEntry >= *eventLimit) {
      return {false, labelederror::NewFromError(stream.Err())};
    }
    if (stopRequested_.load()) break;
    if (std::optional<iterResult> end = iterateOnce(ctx, readCtx, stream, rs)) return std::move(*end);
    // Reported after each completed step, including an empty read, so an idle but working stream
    // also counts as success for the retry state.
    state.IterationSuccess();
  }

  ctx.Logger().Debug().Msgf("{} received a request to stop iterating its change stream.", String());
  invariant::Assert(&ctx, cfg_.forDDL, "only a DDL Change Stream Reader can be manually stopped");
  // Stopping with fragments in the buffer would lose an event that was only partly read.
  invariant::Assert(&ctx, splitEventsBuffer_.empty(), "{} is never expected to have split event fragments, but has {}",
                    String(), splitEventsBuffer_.size());
  return {false, nullptr};
}

// Does one read and everything that follows from it; an empty result means carry on. The order
// matters: the bound is tested before sending, so nothing at or past it goes out, and the stored
// token moves only after the send succeeds, so a failed send leaves the position before the event.
std::optional<ChangeStreamReader::iterResult> ChangeStreamReader::iterateOnce(const opcontext::C& ctx,
                                                                              const opcontext::C& readCtx,
                                                                              quarn::ChangeStream& stream,
                                                                              runState& rs) {
  const bool read = readNext(readCtx, stream);
  // Read after the read returns: a commit made while the server held the read still bounds what it brought.
  const std::optional<Timestamp> commitTs = readCommitTs(ctx);
  // Cluster times are extracted for comparison only if there is a bound, so a stream without one
  // cannot fail at that step.
  const bool haveBound = commitTs.has_value() || rs.endTs.has_value();

  readStep step;
  labelederror::LabeledError err =
      read ? takeEvent(ctx, stream, haveBound, step) : takeEmptyRead(ctx, stream, haveBound, step);
  if (err) return iterResult{false, err};
  // An event that passes this test is below both bounds. Reaching a bound ends the iteration even
  // on an empty read, through the time held in the stream's token.
  if (std::optional<iterResult> end = stopAtBound(ctx, stream, rs, commitTs, step)) return end;

  if (step.event) {
    if (auto serr = sendEvent(ctx, rs, step)) return iterResult{false, serr};
  } else if (!stream.ResumeToken().empty() && splitEventsBuffer_.empty()) {
    // While fragments wait for the rest, the stream's token points into the middle of an event: a checkpoint
    // of it would resume after the fragments already read, and the event could never be assembled again.
    if (auto serr = sendResumeInfo(ctx, stream)) return iterResult{false, serr};
  }
  // A run up to an end time took its token from the event it sent.
  if (!(rs.endTs && step.event) && !stream.ResumeToken().empty()) changeStreamResumeToken_ = tokenOf(stream.ResumeToken());
  return std::nullopt;
}

// False means that no event was delivered, which may be an idle stream or a failure; takeEmptyRead
// tells them apart by asking the stream for its error.
bool ChangeStreamReader::readNext(const opcontext::C& readCtx, quarn::ChangeStream& stream) {
  // Only a read that goes to the server is timed.
  if (stream.RemainingBatchLength() != 0) return stream.TryNext(readCtx.Context());
  opcontext::OperationTimer timer(readCtx);
  const bool read = stream.TryNext(readCtx.Context());
  timer.Stop(readCtx);
  return read;
}

// Fills the step with a complete event, its cluster time if a bound applies, and the bytes charged
// for it. While fragments are still missing it succeeds with no event, no time and no charge, so
// the bound test and the send are both skipped.
labelederror::LabeledError ChangeStreamReader::takeEvent(const opcontext::C& ctx, quarn::ChangeStream& stream,
                                                         bool haveBound, readStep& step) {
  if (stream.Current.empty()) return labelederror::Newf("{} expected a change event but received nothing", String());
  // The one decode of the event: every later step reads the record.
  pipeline::DispatchEvent read(stream.Current.bytes());
  const bool fragment =
      read.Decoded.get() != nullptr ? read.Decoded.get()->SplitFragment : event::HasSplitEvent(ctx, read.Event);
  if (fragment) {
    ctx.Logger().Info().Msgf("{} is handling a split event fragment.", String());
    // The buffer is a member, so fragments outlast the current call and are joined by later reads
    // until assembly succeeds.
    splitEventsBuffer_.push_back(std::move(read.Event));
    if (auto whole = event::MaybeAssembleSplitEvents(ctx, splitEventsBuffer_)) {
      ctx.Logger().Info().Msgf("{} has assembled a complete change event from {} fragments.", String(),
                               splitEventsBuffer_.size());
      // The buffer is emptied before the assembled event is used, so that event must not depend on
      // the fragments' storage. Left uncleared, old fragments would mix with those of the next
      // split event.
      splitEventsBuffer_.clear();
      step.event.emplace(*whole);
    } else {
      ctx.Logger().Info().Msgf("{} is expecting more fragments.", String());
    }
  } else {
    step.event.emplace(std::move(read));
  }
  if (!step.event) return nullptr;
  if (haveBound) {
    auto ct = step.event->ClusterTime();
    if (!ct.ok()) {
      return labelederror::NewFromErrorWithMsgf(ct.error(), "{} failed to get clusterTime from change stream event {}",
                                                String(), base::QuoteBackquote(step.event->Event.String()));
    }
    step.timeToCompare = *ct;
  }
  // The charge is the size of the complete event in bytes, taken before sending. From here on,
  // acquired records what this reader still has to give back.
  step.acquired = static_cast<int64_t>(step.event->Event.size());
  if (auto merr = cfg_.ceaMemoryLimiter->IncrementCounter(ctx, step.acquired)) {
    // A failed charge must not be returned later, so the record of it is cleared.
    step.acquired = 0;
    return labelederror::Wrapf(merr, "{} failed to increment memory counter", String());
  }
  return nullptr;
}

// Separates a failed read from an idle one. On an idle stream with a bound, the time inside the
// stream's token stands in for an event time, which lets a run finish although the source produces
// no further events.
labelederror::LabeledError ChangeStreamReader::takeEmptyRead(const opcontext::C&, quarn::ChangeStream& stream,
                                                             bool haveBound, readStep& step) const {
  if (base::Error serr = stream.Err()) {
    return labelederror::NewFromErrorWithMsgf(serr, "{} could not retrieve the next change event using last resume token {}",
                                              String(), tokenOf(stream.ResumeToken()).String());
  }
  if (haveBound && !stream.ResumeToken().empty()) {
    auto ts = tokenOf(stream.ResumeToken()).Timestamp();  // not a BSON accessor
    if (!ts.ok()) {
      return labelederror::NewFromErrorWithMsgf(ts.error(), "{} failed to get clusterTime from post batch resume token {}",
                                                String(), tokenOf(stream.ResumeToken()).String());
    }
    step.timeToCompare = *ts;
  }
  return nullptr;
}

// A bound is exclusive: with endTs at second 100, an event before it is sent, while one exactly at
// endTs ends the iteration unsent. If both bounds are reached, the commit takes precedence and the
// stored token is left alone.
std::optional<ChangeStreamReader::iterResult> ChangeStreamReader::stopAtBound(const opcontext::C& ctx,
                                                                              quarn::ChangeStream& stream,
                                                                              runState& rs,
                                                                              const std::optional<Timestamp>& commitTs,
                                                                              readStep& step) {
  // No time to compare means that there is no bound, that fragments are still missing, or that an
  // empty read came without a token.
  if (!step.timeToCompare) return std::nullopt;
  const Timestamp at = *step.timeToCompare;
  const bool atCommit = commitTs && !at.Before(*commitTs);
  const bool atEnd = rs.endTs && !at.Before(*rs.endTs);
  if (!atCommit && !atEnd) return std::nullopt;
  // An event at or after a bound is not sent: what it took from the budget goes back at once.
  if (step.acquired > 0) cfg_.ceaMemoryLimiter->DecrementCounter(step.acquired);
  step.acquired = 0;
  if (atCommit) {
    ctx.Logger().Info().Msgf("{} processed last event in the change stream at time {} due to reaching commitTs {}.",
                             String(), util::TimestampFields(at), util::TimestampFields(commitTs));
    return iterResult{true, labelederror::NewFromError(stream.Err())};
  }
  // The next cycle has to continue from endTs, not from what was last read. If the read that
  // crossed the bound was at second 105 and endTs is 100, the stored token stands for 100, so
  // events between the two are not skipped.
  auto [endToken, terr] = access::resume_tokens::ResumeTokenFromTimestamp(cfg_.srcClient, *rs.endTs);
  if (terr) return iterResult{true, terr};
  ctx.Logger().Info().Msgf(
      "{} is stopping ORR cycle change stream iteration at time {} due to reaching endTs {}. Manually converting "
      "the endTs to resume token {} for the next ORR cycle.",
      String(), util::TimestampFields(at), util::TimestampFields(rs.endTs), endToken.String());
  changeStreamResumeToken_ = std::move(endToken);
  return iterResult{true, labelederror::NewFromError(stream.Err())};
}

// Checks the event, attaches the collection UUID and hands it over, then updates the count and, in
// a run with an end time, the stored token. Until the hand-over succeeds the memory charge belongs
// to this reader, and every failure inside the lambda gives it back.
labelederror::LabeledError ChangeStreamReader::sendEvent(const opcontext::C& ctx, runState& rs, readStep& step) {
  pipeline::DispatchEvent& event = *step.event;
  // What is read of the event after it was sent is read before it moves on.
  const base::Result<Timestamp> eventTime = event.ClusterTime();
  std::pair<std::optional<ResumeToken>, labelederror::LabeledError> eventToken;
  if (rs.endTs) eventToken = resumeTokenOf(event);
  auto send = [&]() -> labelederror::LabeledError {
    // Comes before the send, so an event that must end the sync does not reach the dispatcher.
    if (auto derr = checkPre60DDLEvent(ctx, event)) return derr;
    std::optional<Timestamp> ct;
    if (eventTime.ok()) ct = *eventTime;
    auto [uuid, uerr] = collectionUUIDOf(ctx, event, ct);
    if (uerr) return uerr;
    event.CollectionUUID = uuid;
    if (auto serr = sendPayloadToDispatcher(ctx, std::move(event))) return serr;
    step.acquired = 0;  // the processor gives it back
    return nullptr;
  };
  if (auto err = send()) {
    if (step.acquired > 0) cfg_.ceaMemoryLimiter->DecrementCounter(step.acquired);
    step.acquired = 0;
    return err;
  }
  // Counted only after a successful send. As the count spans all attempts, the first-event line is
  // logged once per run and not once per stream.
  if (++rs.numRealEventsReadAndSent == 1) logFirstEvent(ctx, eventTime);
  if (rs.endTs) {
    if (eventToken.second) return eventToken.second;
    changeStreamResumeToken_ = std::move(*eventToken.first);
  }
  return nullptr;
}

// Purely informational: a missing cluster time leads to a warning and the event, already sent, is
// unaffected. Only the seconds part of the timestamp is used for the elapsed time.
void ChangeStreamReader::logFirstEvent(const opcontext::C& ctx, const base::Result<Timestamp>& ct) const {
  if (!ct.ok()) {
    ctx.Logger().Warn().Err(ct.error()).Msgf(
        "{} failed to determine the timestamp of the first event in the stream. This field is used for logging "
        "purposes. This failure will not impact sync functionality.",
        String());
    return;
  }
  const auto firstTime = std::chrono::system_clock::time_point(std::chrono::seconds(ct->T));
  const auto now = ctx.Context().GetClock().WallNow();
  ctx.Logger()
      .Info()
      .Str("firstEventTs", util::TimestampFields(*ct))
      .Time("firstEventTime", firstTime)
      .Time("currentTime", now)
      .Str("timeSinceFirstEvent", base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - firstTime)))
      .Msgf("{} received the first event in the change event stream.", String());
}

// Lets the dispatcher learn of a newer position when a read brings no event. The time comes from
// the token itself, and the payload receives its own copy of the token bytes.
labelederror::LabeledError ChangeStreamReader::sendResumeInfo(const opcontext::C& ctx, quarn::ChangeStream& stream) {
  ResumeToken tok = tokenOf(stream.ResumeToken());
  auto ts = tok.Timestamp();  // not a BSON accessor
  if (!ts.ok()) {
    return labelederror::NewFromErrorWithMsgf(ts.error(), "{} failed to get clusterTime from resume token {}", String(),
                                              tok.String());
  }
  return sendPayloadToDispatcher(ctx, pipeline::UpdateResumeInfo{ownedCopy(tok.Raw().bytes()), *ts});
}

// Returns no error unless the flag is enabled and the operation is in the pre-6.0 set. For such an
// event the returned error is the intended outcome, and it names the database and collection for
// the user.
labelederror::LabeledError ChangeStreamReader::checkPre60DDLEvent(const opcontext::C& ctx,
                                                                  const pipeline::DispatchEvent& msg) const {
  const auto& flags = ctx.VersionFlags();
  if (!flags || !flags->IsEnabled(versionflags::GlobalVersionFlag::DoNotRunDDLEventApplier)) return nullptr;
  const quarn::bson::Raw& event = msg.Event;
  auto opType = msg.OperationType();
  if (!opType.ok()) return labelederror::NewFromError(opType.error());
  if (!event::DDLApplierEventsSeenFromPre60().Contains(*opType)) return nullptr;
  auto db = event::getStringValue(event, {"ns", "db"});
  if (!db.ok()) return labelederror::NewFromError(db.error());
  labelederror::LabeledError err =
      labelederror::Wrapf(event::DDLEventsAreUnsupportedOnPre60SourcesError(), "detected a {} event",
                          base::QuoteBackquote(*opType))
          .WithDatabase(*db);
  // Dropping a database concerns no single collection, so there is no collection name to read;
  // asking for one would replace the useful error with a lookup failure.
  if (*opType != "dropDatabase") {
    auto coll = event::getStringValue(event, {"ns", "coll"});
    if (!coll.ok()) return labelederror::NewFromError(coll.error());
    err = err.WithCollection(*coll);
  }
  return err;
}

// Finds the UUID in one of three places: the namespace map when the source is addressed by name,
// the decoded record, or the raw field. No UUID together with no error is a valid result for
// events that do not carry one.
std::pair<std::optional<quarnlib::uuid::UUID>, labelederror::LabeledError> ChangeStreamReader::collectionUUIDOf(
    const opcontext::C& ctx, const pipeline::DispatchEvent& msg, const std::optional<Timestamp>& clusterTime) const {
  const quarn::bson::Raw& event = msg.Event;
  const auto& flags = ctx.VersionFlags();
  if (flags && flags->IsEnabled(versionflags::GlobalVersionFlag::UseNamespaceOverUUID)) {
    const std::string prefix = fmt::format("{} failed to get collectionUUID from the event", String());
    auto db = event::getStringValue(event, {"ns", "db"});
    if (!db.ok()) {
      return {std::nullopt, labelederror::NewFromErrorWithMsgf(db.error(), "{}: failed to find `db` field in the event",
                                                               prefix)};
    }
    auto coll = event::getStringValue(event, {"ns", "coll"});
    if (!coll.ok()) {
      return {std::nullopt, labelederror::NewFromErrorWithMsgf(coll.error(),
                                                               "{}: failed to find 'coll' field in the event", prefix)};
    }
    auto [uuid, lerr] = cfg_.uuidMap->GetSrcUUIDFromNamespace(
        ctx, state::resumedata::collmetadata::Namespace{std::string(*db), std::string(*coll), std::nullopt, std::nullopt});
    // A namespace missing from the map points to a collection created after the map was filled, so
    // the failure is reported as an unsupported DDL event, with the lookup error appended.
    if (lerr) {
      auto opType = msg.OperationType();
      return {std::nullopt,
              labelederror::Wrapf(event::DDLEventsAreUnsupportedOnPre60SourcesError(),
                                  "{} failed to map the {} event at cluster time {} to a srcUUID; {}; {}", String(),
                                  base::QuoteBackquote(opType.ok() ? *opType : std::string_view()),
                                  util::TimestampFields(clusterTime),
                                  "this means there was likely a `create` or implicit create operation on the source",
                                  lerr.Error())
                  .WithDatabase(*db)
                  .WithCollection(*coll)};
    }
    return {uuid, nullptr};
  }
  if (const event::ParsedEvent* p = msg.Decoded.get()) return {p->CollUUID, nullptr};
  auto v = event.LookupErr("collectionUUID");
  // A missing field and an explicit null both mean that the event has no collection UUID; neither
  // is an error.
  if (!v.ok() || v->Type == quarn::bson::bsontype::Type::Null) return {std::nullopt, nullptr};
  quarnlib::uuid::UUID u;
  if (base::Status st = u.UnmarshalBSONValue(v->Type, v->Value); !st.ok()) {
    return {std::nullopt, labelederror::NewFromErrorWithMsgf(st.error(), "{} failed to decode the event's collectionUUID",
                                                             String())};
  }
  return {u, nullptr};
}

labelederror::LabeledError ChangeStreamReader::closeStream(const opcontext::C& ctx, quarn::ChangeStream& stream,
                                                           const runState& rs) {
  // The checkpoint request goes through the same channel as the events and is sent after the last
  // of them. An incomplete pass in a run with an end time also ends here, so one run can request
  // several checkpoints.
  if (rs.endTs) {
    ctx.Logger().Debug().Msgf("{} is ensuring that the dispatcher does a checkpoint and that queued events are applied.",
                              String());
    if (auto err = sendPayloadToDispatcher(ctx, pipeline::DoCheckpoint{})) return err;
  }
  ctx.Logger().Info().Msgf("{} is closing change stream.", String());
  (void)stream.Close(ctx.Context());
  return nullptr;
}

labelederror::LabeledError ChangeStreamReader::sendPayloadToDispatcher(const opcontext::C& ctx,
                                                                       pipeline::ReaderToDispatcher msg) {
  // The name is taken first because the message is moved into the channel, and the log line below
  // still needs it.
  const std::string action(pipeline::ReaderToDispatcherAction(msg));
  base::Status st = cfg_.bufferedPayloadCh->Send(ctx.Context(), std::move(msg));
  if (st.ok()) return nullptr;
  // If the context has ended, its error is reported in preference to the channel's, as it is the
  // underlying reason for the failed send.
  base::Error cause = ctx.Err() ? ctx.Err() : st.error();
  ctx.Logger().Debug().HandledError(cause).Msgf("{} exiting enqueue for {} dispatcher action.", String(),
                                                base::QuoteBackquote(action));
  return labelederror::NewFromError(cause);
}

}  // namespace kelvane::replay::stream
