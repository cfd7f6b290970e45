/*
 * Reads a cluster's change stream, turns raw events into CRUD or DDL events and sends them in
 * stream order into one channel. Run retries watchStream, whose loop records the stream's
 * position, checks whether to stop, and hands the next event on for parsing, checks, backfill and
 * dispatch. The recorded resume token outlives an attempt, so a retry carries on from it rather
 * than from the start time. Finish sets the cluster time at which the loop ends.
 * ErrorOnChangeEventsAfterClusterTime runs a separate watch that sends nothing and treats a change
 * as an error.
 */
#include "verifier/changestream/reader.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"
#include "base/programming_error.h"
#include "base/scope_exit.h"
#include "base/stack_error.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/log/logger/event.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/quarn/change_stream.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/database.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "quarnlib/resumetoken/resumetoken.h"
#include "quarnlib/versions/versions.h"
#include "verifier/components/components.h"

namespace verifier::changestream {

namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using quarnlib::uuid::UUID;
using verifier::events::TimestampFieldsText;

// Names beginning with "system.", as a plain text for the server's $regex operator.
constexpr std::string_view kSystemCollPattern = "^system\\.";

// Closes a stream on every way out of an attempt.
struct streamCloser {
  quarn::ChangeStream& s;
  const base::Context& ctx;
  // The attempt's context may already be cancelled here, so the close runs under one without
  // cancellation and can still reach the server. A destructor can't return an error, so the result
  // is dropped.
  ~streamCloser() { (void)s.Close(base::WithoutCancel(ctx)); }
};

// Closes a cursor on every way out.
struct cursorCloser {
  quarn::Cursor& c;
  const base::Context& ctx;
  ~cursorCloser() { (void)c.Close(base::WithoutCancel(ctx)); }
};

// Gives the result its own bytes, so it stays valid when the stream or cursor behind the view
// moves on or closes.
quarn::bson::Raw ownedCopy(base::ByteView bytes) {
  return quarn::bson::Raw(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool isCRUDOpType(const std::string& t) { return t == "insert" || t == "update" || t == "replace" || t == "delete"; }

}  // namespace

// Built on the first call and never deleted, so the reference holds even while other statics are
// destroyed at exit.
const base::Error& errDDLEventsAreUnsupportedOnPre60() {
  static const base::Error* const e =
      new base::Error(base::NewWithStack("DDL events are unsupported on pre-6.0 clusters during the migration."));
  return *e;
}

const base::Error& errTraversalDetected() {
  static const base::Error* const e = new base::Error(base::NewWithStack("namespace filter traversal detected"));
  return *e;
}

// The version is read from watcherClient_ because opts.WatcherClient has been moved from by then.
// Members are initialised in the order of their declaration, so watcherClient_ must stay declared
// before isPre60_. Without a given set of sharded UUIDs an empty one is made, so dispatch can use
// the pointer unchecked.
Reader::Reader(Options opts)
    : logger_(components::WithComponentField(opts.Logger, "changeStreamReader")),
      watcherClient_(std::move(opts.WatcherClient)),
      clientType_(std::move(opts.ClientType)),
      eventCh_(std::make_shared<base::Chan<EventPtr>>(0)),
      uuidMap_(std::move(opts.UUIDMap)),
      isPre60_(watcherClient_.Version().LessThan(quarnlib::versions::V60)),
      nsFilter_(std::move(opts.NamespaceFilter)),
      shardedUUIDs_(opts.ShardedUUIDs ? std::move(opts.ShardedUUIDs) : std::make_shared<UUIDSet>()) {
  // Caught here because Pipeline and the rename check use the filter without testing for null.
  if (nsFilter_ == nullptr) throw base::ProgrammingError("got nil NamespaceFilter");
}

// Shared by both watches, so they see the same namespaces. The collection pattern has an escaped
// dot: "system.views" is left out, while "systems" passes. The namespace filter comes last and
// narrows what the fixed exclusions let through.
A Reader::Pipeline() const {
  return A{
      D{{"$project", D{{"updateDescription", int32_t{0}}}}},
      D{{"$match",
         D{{"$and",
            A{D{{"ns.db", D{{"$not", D{{"$regex", std::string(kelvane::constants::ExcludedSystemsDBsRegexString)}}}}}},
              D{{"ns.coll", D{{"$not", D{{"$regex", std::string(kSystemCollPattern)}}}}}}}}}}},
      nsFilter_->CreateBSONForCSRMatchStage(),
  };
}

// The swap succeeds only while no finish time is set, so the first call wins and a later one
// changes nothing, though it still logs.
void Reader::Finish(Timestamp ts) {
  logger_.Info().Str("finishAt", TimestampFieldsText(ts)).Msg("Reader will exit.");
  (void)finishAt_.CompareAndSwap(std::nullopt, ts);
}

// Call it once per Reader: the channel is made in the constructor and closed on every return from
// here, which tells the consumer that no more events will come. startTime matters only until the
// first resume token has been stored. A killed cursor is added to the errors that are retried.
base::Error Reader::Run(const base::Context& ctx, Timestamp startTime) {
  const base::ScopeExit closeOnReturn([&ch = *eventCh_] { ch.Close(); });
  logger_.Info().Str("startTime", TimestampFieldsText(startTime)).Msg("Starting to read change stream.");
  retryer::Retryer r = retryer::Retryer::New(logger_).WithErrorCodes({kelvane::errors::CursorKilled});
  return r.Run(ctx, "watch change stream", [&](const base::Context& actx, retryer::State& state) {
    return watchStream(actx, state, startTime);
  });
}

base::Error Reader::watchStream(const base::Context& ctx, retryer::State& state, Timestamp startTime) {
  quarn::options::ChangeStreamOptions opts;
  // The server is asked to attach the current document to update events. An update can still
  // arrive without it, and parseAndDispatchEvent then fetches the document itself.
  opts.SetBatchSize(kBatchSize).SetFullDocument(quarn::options::FullDocument("updateLookup"));
  // A token left by an earlier attempt takes precedence, so events already handled before it are
  // not read again.
  if (!resumeToken_.empty()) {
    opts.SetResumeAfter(resumeToken_);
  } else {
    opts.SetStartAtOperationTime(std::make_shared<Timestamp>(startTime));
  }
  if (!isPre60_) opts.SetShowExpandedEvents(true);
  base::Result<std::unique_ptr<quarn::ChangeStream>> opened = watcherClient_.Watch(ctx, Pipeline(), {opts});
  if (!opened.ok()) return opened.error();
  quarn::ChangeStream& stream = **opened;
  streamCloser closeOnReturn{stream, ctx};

  for (;;) {
    // The order matters: the position is stored at the top of the loop, after the previous event
    // has been dispatched. If dispatch fails, the function returns with the older token still in
    // place and a retry gets that event again. Storing the token before dispatch would lose it.
    // Rounds without an event also advance the position, so a finish time can be reached on a
    // quiet cluster.
    if (base::Error err = updateLastOpTime(stream)) return err;
    if (shouldExit()) return nullptr;
    if (ctx.Err()) return quarnlib::ctxutil::Err(ctx);
    if (stream.TryNext(ctx)) {
      state.IterationSuccess();
      if (base::Error err = parseAndDispatchEvent(ctx, ownedCopy(stream.Current.bytes()))) return err;
      continue;
    }
    // No event and no error just means nothing new yet; the loop goes round to check the position
    // and the finish time again.
    if (base::Error err = stream.Err()) {
      return base::Wrap(quarnlib::ctxutil::RelevantErr(ctx, err), "failed to get next from change stream");
    }
    // A cursor ID of 0 means the server has closed the cursor, so further polling would bring
    // nothing.
    if (stream.ID() == 0) return base::NewError("change stream went away");
  }
}

base::Error Reader::updateLastOpTime(quarn::ChangeStream& stream) {
  const quarn::bsoncore::OwnedDocument& tok = stream.ResumeToken();
  // Without a token the earlier position stays in force.
  if (tok.empty()) return nullptr;
  quarnlib::resumetoken::ResumeToken token(std::vector<uint8_t>(tok.bytes().begin(), tok.bytes().end()));
  base::Result<Timestamp> ts = token.Timestamp();  // not a BSON accessor
  // Decoding comes before both stores, so a token whose time can't be read changes neither
  // lastOpTime_ nor resumeToken_, and the two keep describing the same position.
  if (!ts.ok()) return ts.error();
  logger_.Trace().Msgf("Storing lastOpTime of {}.", TimestampFieldsText(*ts));
  lastOpTime_.Store(*ts);
  resumeToken_ = ownedCopy(tok.bytes());
  return nullptr;
}

bool Reader::shouldExit() {
  std::optional<Timestamp> finishAt = finishAt_.Load();
  if (!finishAt) {
    logger_.Trace().Msg("Will not exit because no finishAt timestamp has been set.");
    return false;
  }
  const Timestamp current = LastOpTime();
  // The finish time itself counts as reached: with a finish of {100, 2}, a position of {100, 1}
  // goes on and {100, 2} stops.
  if (current.Compare(*finishAt) >= 0) {
    logger_.Info()
        .Str("finishAtTs", TimestampFieldsText(*finishAt))
        .Str("currentTs", TimestampFieldsText(current))
        .Msg("Change stream reader exiting because current timestamp is equal to or after finish timestamp");
    return true;
  }
  logger_.Trace()
      .Str("finishAtTs", TimestampFieldsText(*finishAt))
      .Str("currentTs", TimestampFieldsText(current))
      .Msg("Will not exit because currentTs < finishAtTs.");
  return false;
}

// Fills in the collection UUID on clusters before 6.0 from the map given at construction. A
// namespace that isn't in the map, or a missing map, is an error, since the collection must have
// appeared after the map was made. An event without a namespace is looked up as ".".
base::Error Reader::setUUIDFromMap(verifier::events::ParsedEvent& event) const {
  const std::string ns = event.Ns ? event.Ns->String() : std::string(".");
  if (uuidMap_) {
    if (auto it = uuidMap_->find(ns); it != uuidMap_->end()) {
      event.CollUUID = it->second;
      return nullptr;
    }
  }
  return base::Wrap(errDDLEventsAreUnsupportedOnPre60(),
                    fmt::format("got an event for an unknown namespace {}: this means there was likely a `create` or "
                                "implicit create operation on the cluster",
                                base::Quote(ns)));
}

base::Error Reader::parseAndDispatchEvent(const base::Context& ctx, const quarn::bson::Raw& raw) {
  base::Result<verifier::events::ParsedEvent> parsed = verifier::events::Parse(raw);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "failed to parse raw event");
  verifier::events::ParsedEvent& event = *parsed;

  // This block must come first: backfill and dispatch below both need the collection UUID that it
  // sets. An event such as "drop" is refused here on these clusters before the map is consulted.
  if (isPre60_) {
    if (!isCRUDOpType(event.OpType)) {
      return base::Wrap(errDDLEventsAreUnsupportedOnPre60(),
                        fmt::format("detected a {} event", base::QuoteBackquote(event.OpType)));
    }
    if (base::Error err = setUUIDFromMap(event)) return err;
  }
  // A backfill that succeeds may still leave FullDoc empty, when the document or its collection is
  // gone; the event is then dispatched as it is.
  if (event.OpType == "update" && !event.FullDoc) {
    // An update without its document would be hashed as a delete: a failed backfill ends the attempt, and a
    // retried watch delivers the event again.
    if (base::Error err = backfillUpdatedDoc(ctx, event)) {
      kelvane::logger::Event e = logger_.Warn();
      e.AnErr("backfillErr", err);
      if (base::Result<quarn::bsoncore::Value> id = event.DocumentID(); id.ok()) {
        e.RawJSON("documentID", id->String());
      }
      e.Msg("Failed to backfill doc.");
      return base::Wrap(err, "failed to backfill an updated document");
    }
  }
  // A rename can carry a collection across the filter's boundary, so both of its names have to be
  // compared. An empty filter has no boundary, which saves the server call.
  if (event.OpType == "rename" && !nsFilter_->IsEmpty()) {
    if (base::Error err = maybeFailOnTraversal(ctx, raw)) {
      logger_.WithLevel(kelvane::logger::Level::kError).AnErr("error", err).Str("rawEvent", raw.String()).Msg("Namespace filter traversal detected.");
      return err;
    }
  }
  // Unlike an update, an insert or replace should bring its document with it, so a missing one is
  // an error and is not backfilled.
  if ((event.OpType == "insert" || event.OpType == "replace") && !event.FullDoc) {
    return base::NewError(fmt::format("got {} event with an empty full document", event.OpType));
  }
  if (base::Error err = dispatchParsedEvent(ctx, event)) return base::Wrap(err, "failed to dispatch parsed event");
  return nullptr;
}

// Watches the context while it waits on the channel, so a cancellation frees a reader whose
// consumer has stopped taking events.
base::Error Reader::send(const base::Context& ctx, EventPtr e) {
  return quarnlib::ctxutil::WriteWithDoneCheck(ctx, *eventCh_, std::move(e));
}

base::Error Reader::dispatchParsedEvent(const base::Context& ctx, const verifier::events::ParsedEvent& event) {
  if (isCRUDOpType(event.OpType)) {
    if (!event.CollUUID) throw base::ProgrammingError("CRUD event without a collection UUID: " + event.String());
    const bool sharded = shardedUUIDs_->Load(*event.CollUUID).second;
    base::Result<verifier::events::ParsedEvent::Conversion> conv = event.MaybeConvertCRUDEvent(logger_, sharded);
    if (!conv.ok()) return conv.error();
    // One parsed event can yield several CRUD events, which go out in order. If a send fails
    // partway, the stored position is still before the whole event, so a retried watch would send
    // the first ones again.
    for (verifier::events::CRUDEvent& crud : conv->Events) {
      if (kelvane::logger::Event e = logger_.Trace(); e.Enabled()) {
        e.Dict("parsedEvent", [&](kelvane::logger::Event& d) { event.WriteLogFields(d); })
            .Object("crudEvent", crud)
            .Bool("didConvert", conv->Converted)
            .Msg("Dispatching CRUD event from the change stream.");
      }
      // The event is moved into its shared pointer here, so the trace above has to come first.
      if (base::Error err = send(ctx, std::make_shared<const verifier::events::CRUDEvent>(std::move(crud)))) return err;
    }
    return nullptr;
  }

  base::Result<std::optional<verifier::events::DDLEvent>> ddl = event.ToDDLEvent();
  if (!ddl.ok()) return ddl.error();
  // The event is dropped, yet the stream's position still moves past it on the next round.
  if (!*ddl) {
    logger_.Debug().Str("opType", event.OpType).Msg("Ignoring irrelevant DDL event.");
    return nullptr;
  }
  const verifier::events::DDLEvent& d = **ddl;
  if (d.Type == verifier::events::DDLType::ShardCollection) {
    logger_.Debug().Object("event", d).Msg("Marking collection as sharded.");
    // Events are handled one at a time in stream order, so later CRUD events of this collection
    // already find it in the set when they are converted.
    shardedUUIDs_->Store(d.CollUUID, true);
  }
  if (kelvane::logger::Event e = logger_.Trace(); e.Enabled()) {
    e.Dict("event", [&](kelvane::logger::Event& x) { event.WriteLogFields(x); })
        .Msg("Dispatching DDL event from the change stream.");
  }
  // A rename may replace an existing target. For a rename of a.x onto an existing a.y, the drop of
  // the old a.y goes out first and the rename second; in the other order the drop would seem to
  // hit the collection just renamed.
  if (d.Type == verifier::events::DDLType::CollectionRenamed) {
    base::Result<std::optional<verifier::events::DDLEvent>> dropped = verifier::events::GetDropTargetFromRename(d);
    if (!dropped.ok()) return base::Wrap(dropped.error(), "failed to synthesize drop event from rename event");
    if (*dropped) {
      if (base::Error err = send(ctx, std::make_shared<const verifier::events::DDLEvent>(std::move(**dropped)))) return err;
    }
  }
  return send(ctx, std::make_shared<const verifier::events::DDLEvent>(d));
}

// Looks up the current document for an update that came without one and puts it into
// event.FullDoc. Success with FullDoc still empty means that the collection was dropped or the
// document no longer exists under that _id.
base::Error Reader::backfillUpdatedDoc(const base::Context& ctx, verifier::events::ParsedEvent& event) {
  if (!event.CollUUID) return base::NewError(fmt::format("missing UUID for backfill: {}", event.String()));
  const UUID uuid = *event.CollUUID;
  base::Result<quarn::bsoncore::Value> docID = event.DocumentID();
  if (!docID.ok()) return docID.error();
  const std::string idText = docID->String();

  // The cache has three states per UUID: no entry means that the event's own name is tried, a name
  // means that the collection was found renamed, and an empty value means that it was found
  // dropped.
  auto cached = backfillCache_.find(uuid);
  if (cached != backfillCache_.end() && !cached->second) {
    logger_.Trace()
        .RawJSON("documentID", idText)
        .Str("collectionUUID", uuid.String())
        .Msg("Skipping backfill for document in collection that has been dropped.");
    return nullptr;
  }
  if (kelvane::logger::Event e = logger_.Trace(); e.Enabled()) {
    e.Dict("event", [&](kelvane::logger::Event& d) { event.WriteLogFields(d); }).Msg("Backfilling doc with no full document.");
  }
  const std::string dbName = event.Ns ? event.Ns->DB : std::string();
  std::string collName = event.Ns ? event.Ns->Coll : std::string();
  if (cached != backfillCache_.end()) {
    logger_.Trace().Str("oldName", collName).Str("newName", *cached->second).Msg("Using cached collection name for backfill.");
    collName = *cached->second;
  }
  // The id gets its own bytes, as it goes into the command built on each attempt.
  const quarn::bson::RawValue id = quarn::bson::RawValue::Owning(
      docID->Type, std::vector<uint8_t>(docID->Data.begin(), docID->Data.end()));

  // The mismatch code must be retryable: the callback below corrects collName and then returns
  // that very error to bring about another attempt under the new name.
  retryer::Retryer r = retryer::Retryer::New(logger_).WithErrorCodes({kelvane::errors::CollectionUUIDMismatch});
  return r.Run(ctx, "backfill document", [&](const base::Context& actx, retryer::State&) -> base::Error {
    // Reading at or after the event's cluster time keeps a lagging node from answering with a
    // state older than the update, so an empty result means that the document went away later, not
    // that it hasn't arrived yet.
    D cmd{{"find", collName},
          {"filter", D{{"_id", id}}},
          {"readConcern", D{{"level", "majority"}, {"afterClusterTime", event.ClusterTime}}}};
    // With the UUID in the command, the server refuses a name that now belongs to another
    // collection instead of returning a document from the wrong one. Clusters before 6.0 get the
    // command without it.
    if (!isPre60_) cmd.push_back({"collectionUUID", uuid});
    base::Result<std::unique_ptr<quarn::Cursor>> cur = watcherClient_.Database(dbName).RunCommandCursor(actx, cmd);
    if (!cur.ok()) {
      kelvane::errors::ActualCollectionName actual =
          kelvane::errors::GetActualCollectionNameAndIsCollectionUUIDMismatchError(cur.error());
      if (!actual.isMismatch) return cur.error();
      if (actual.err) return actual.err;
      if (!actual.name.empty()) {
        // Example: the event says "old" but the collection is now "new". The first find fails with
        // the actual name "new", collName and the cache take it, and the retry searches "new".
        // Later events of this UUID start there directly.
        collName = actual.name;
        backfillCache_[uuid] = actual.name;
        return cur.error();
      }
      logger_.Debug()
          .RawJSON("documentID", idText)
          .Str("collectionUUID", uuid.String())
          .Msg("On backfill, found dropped collection.");
      // A mismatch without an actual name means that the UUID no longer exists. Remembering this
      // spares later updates of the collection a lookup, and returning no error lets the event go
      // on.
      backfillCache_[uuid] = std::nullopt;
      return nullptr;
    }
    quarn::Cursor& c = **cur;
    cursorCloser closeOnReturn{c, actx};
    if (c.Next(actx)) {
      logger_.Trace()
          .RawJSON("documentID", idText)
          .Str("rawBytes", base::HexEncode(base::TextOf(c.Current.bytes())))
          .Msg("On backfill, got new doc.");
      event.FullDoc = ownedCopy(c.Current.bytes());
      return nullptr;
    }
    if (base::Error err = c.Err()) {
      logger_.Debug().RawJSON("documentID", idText).Msg("On backfill, got cursor err.");
      return err;
    }
    if (kelvane::logger::Event e = logger_.Trace(); e.Enabled()) {
      e.Dict("event", [&](kelvane::logger::Event& d) { event.WriteLogFields(d); })
          .RawJSON("documentID", idText)
          .Msg("On backfill, got no doc.");
    }
    return nullptr;
  });
}

// Lets the server evaluate the filter on the event, so the check follows the same matching rules
// as the stream. One document of admin's system.version serves just as input and is replaced by
// the event, so that collection must not be empty. The match keeps the event if exactly one of
// "ns" and "to" passes: with a filter on database a, renaming a.x to b.x is caught, while a.x to
// a.y is not.
base::Error Reader::maybeFailOnTraversal(const base::Context& ctx, const quarn::bson::Raw& raw) {
  D eventDoc;
  if (base::Status st = quarn::bson::Unmarshal(raw.bytes(), eventDoc); !st.ok()) return st.error();
  D n = nsFilter_->CreateBSONForTraversalCheck("ns");
  D t = nsFilter_->CreateBSONForTraversalCheck("to");
  D cmd{{"aggregate", "system.version"},
        {"pipeline",
         A{D{{"$limit", int32_t{1}}}, D{{"$replaceWith", eventDoc}},
           D{{"$match", D{{"$or", A{D{{"$and", A{n, D{{"$nor", A{t}}}}}}, D{{"$and", A{t, D{{"$nor", A{n}}}}}}}}}}}}},
        {"cursor", D{}}};
  base::Result<std::unique_ptr<quarn::Cursor>> cur = watcherClient_.Database("admin").RunCommandCursor(ctx, cmd);
  if (!cur.ok()) return base::Wrap(cur.error(), "error running command");
  quarn::Cursor& c = **cur;
  cursorCloser closeOnReturn{c, ctx};
  // The pipeline yields at most one document, so anything in the first batch means that the rename
  // crossed the boundary.
  if (c.RemainingBatchLength() > 0) return errTraversalDetected();
  if (base::Error err = c.Err()) return base::Wrap(err, "failed to check for filter traversal");
  return nullptr;
}

// Returns no error if the watch reaches the given end or is cancelled without seeing a change that
// counts. Without an end it goes on until a change, a failure or a cancellation.
base::Error Reader::ErrorOnChangeEventsAfterClusterTime(const base::Context& ctx, Timestamp ts,
                                                        const std::unordered_set<UUID>& knownUUIDs,
                                                        std::shared_ptr<const WatchEnd> end) {
  logger_.Debug().Msgf("Watching for change stream events on the {} after {}.", clientType(), TimestampFieldsText(ts));
  retryer::Retryer r = retryer::Retryer::New(logger_).WithErrorCodes({kelvane::errors::CursorKilled});
  return r.Run(ctx, "Watch change stream post-result.", [&](const base::Context& actx, retryer::State& state) {
    return watchStreamPostResult(actx, state, ts, knownUUIDs, end.get());
  });
}

base::Error Reader::watchStreamPostResult(const base::Context& ctx, retryer::State& state, Timestamp ts,
                                          const std::unordered_set<UUID>& knownUUIDs, const WatchEnd* end) {
  quarn::options::ChangeStreamOptions opts;
  // No token is kept between attempts, so each one reads from ts again and a change seen before a
  // failure can't be missed. Full documents aren't requested, as the check uses no document
  // contents.
  opts.SetBatchSize(kBatchSize).SetStartAtOperationTime(std::make_shared<Timestamp>(ts));
  if (!isPre60_) opts.SetShowExpandedEvents(true);
  base::Result<std::unique_ptr<quarn::ChangeStream>> opened = watcherClient_.Watch(ctx, Pipeline(), {opts});
  if (!opened.ok()) {
    return base::Wrap(quarnlib::ctxutil::RelevantErr(ctx, opened.error()), "failed to watch the change stream");
  }
  quarn::ChangeStream& stream = **opened;
  streamCloser closeOnReturn{stream, ctx};
  // Each round trip ends with the stream's position: every event before it has been seen, so the check may
  // end there once the position has reached the end it was given.
  auto reachedEnd = [&]() -> base::Result<bool> {
    // Read anew on each round, because the end may be set while the watch is already running.
    std::optional<Timestamp> until = end ? end->Get() : std::nullopt;
    if (!until) return false;
    const quarn::bsoncore::OwnedDocument& tok = stream.ResumeToken();
    if (tok.empty()) return false;
    quarnlib::resumetoken::ResumeToken token(std::vector<uint8_t>(tok.bytes().begin(), tok.bytes().end()));
    base::Result<Timestamp> at = token.Timestamp();  // not a BSON accessor
    if (!at.ok()) return at.error();
    // The end itself counts as reached: for an end of {200, 1}, a position of {200, 0} goes on and
    // {200, 1} stops.
    if (at->Compare(*until) < 0) return false;
    logger_.Debug().Msgf("Stopped watching change stream on the {} for any events after {}: no change up to {}.",
                         clientType(), TimestampFieldsText(ts), TimestampFieldsText(*until));
    return true;
  };
  for (;;) {
    // Asked before the next event is fetched. The previous one has by then been ignored or has
    // ended the function, so a position at the end leaves no event unjudged.
    base::Result<bool> done = reachedEnd();
    if (!done.ok()) return done.error();
    if (*done) return nullptr;
    if (!stream.TryNext(ctx)) {
      // Leaves the loop for an error or a closed cursor, which are told apart below; an empty
      // round just polls again.
      if (stream.Err() || stream.ID() == 0) break;
      continue;
    }
    state.IterationSuccess();
    base::Result<verifier::events::ParsedEvent> parsed = verifier::events::Parse(ownedCopy(stream.Current.bytes()));
    if (!parsed.ok()) return base::Wrap(parsed.error(), "failed to parse raw event");
    verifier::events::ParsedEvent& event = *parsed;
    if (isPre60_) {
      if (base::Error err = setUUIDFromMap(event)) return err;
    }
    const std::string ns = event.Ns ? event.Ns->String() : std::string();
    // The one kind of event let through is a delete whose UUID is present but not among the known
    // ones. An insert into an unknown collection, or a delete without a UUID, still fails the
    // check.
    if (event.CollUUID && !knownUUIDs.contains(*event.CollUUID) && event.OpType == "delete") {
      logger_.Trace()
          .Str("database", event.Ns ? event.Ns->DB : std::string())
          .Str("collection", event.Ns ? event.Ns->Coll : std::string())
          .Str("collectionUUID", event.CollUUID->String())
          .Msgf("Ignoring delete event for the unknown namespace {} from the {} at {}. This is after Kelvane final "
                "verification began at {}. This delete is likely from a TTL index / capped collection.",
                ns, clientType(), TimestampFieldsText(event.ClusterTime), TimestampFieldsText(ts));
      continue;
    }
    return base::NewError(fmt::format(
        "the {} cluster was modified after Kelvane final verification began at {}; saw {} event on {} ({}) at {}",
        clientType(), TimestampFieldsText(ts), base::Quote(event.OpType), ns,
        event.CollUUID.value_or(UUID()).String(), TimestampFieldsText(event.ClusterTime)));
  }
  if (base::Error err = stream.Err()) {
    // Cancelling is a normal way to end this watch and gives no error. A plain context
    // cancellation counts only if this context has really ended; otherwise it is reported as a
    // failure.
    if (kelvane::errors::IsContextCanceledError(err) || (ctx.Err() && base::Is(err, base::ContextCanceled()))) {
      logger_.Debug().Msgf(
          "Stopped watching change stream on the {} for any events after {} because the context was canceled.",
          clientType(), TimestampFieldsText(ts));
      return nullptr;
    }
    return base::Wrap(err, fmt::format("failed to get next from change stream on the {}", clientType()));
  }
  // Reached when the cursor was closed without an error. The end wasn't reached, so this can't
  // pass as proof that nothing changed.
  return base::NewError(fmt::format("change stream on the {} cluster went away", clientType()));
}

}  // namespace verifier::changestream
