/*
 * Turns a watch request into an aggregate whose first stage is $changeStream and steps through the
 * events it yields. The Watch methods fill a config, newChangeStream encodes it with the options
 * into members, and executeOperation sends the command and installs cursor_. After that, next
 * takes one event at a time from the batch, calls loopNext when batchLeft_ is 0, and stores a
 * resume token after each event. When the cursor breaks with a resumable error, replaceOptions
 * turns the token or an operation time into stage fields, and buildPipeline encodes the pipeline
 * again before the new run. An error left in err_ ends the iteration.
 */
#include "quarn-driver/quarn/change_stream.h"

#include <algorithm>

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation/aggregate.h"
#include "quarn-driver/internal/csot/csot.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client_internal.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

namespace {
bsoncore::Buffer copyBytes(bsoncore::ByteView b) { return bsoncore::Buffer(b.begin(), b.end()); }

// Encodes each entry into a value that owns its bytes, so the result outlives the options map it
// came from and can be appended again on every resume. The first value that cannot be encoded
// fails the whole call.
base::Result<std::vector<std::pair<std::string, driver::OwnedValue>>> encodeEntries(const bson::primitive::M& m,
                                                                                    const bson::EncodeContext& ec) {
  std::vector<std::pair<std::string, driver::OwnedValue>> out;
  for (const auto& [key, value] : m) {
    KL_ASSIGN_OR_RETURN(driver::OwnedValue v, Encodable(value).Value(ec));
    out.emplace_back(key, std::move(v));
  }
  return out;
}
// Runs one aggregate on a connection already checked out, so that the stream knows the wire versions of the
// connection its aggregate runs on before building the command.
class changeStreamDeployment final : public driver::Deployment,
                                     public driver::Server,
                                     public driver::ErrorProcessor,
                                     public std::enable_shared_from_this<changeStreamDeployment> {
 public:
  // Holds the real server and the connection picked for one attempt. Instances must be owned by a
  // shared_ptr, because SelectServer hands out shared_from_this.
  changeStreamDeployment(description::TopologyKind kind, std::shared_ptr<driver::Server> server,
                         std::shared_ptr<driver::Connection> conn)
      : kind_(kind), server_(std::move(server)), conn_(std::move(conn)) {}
  description::TopologyKind Kind() const override { return kind_; }
  // Ignores the selector, since the choice was made before the command was built, and answers with
  // this object. The executor then asks it for a connection and gets the one already checked out.
  base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context&,
                                                             const description::ServerSelector&) override {
    return std::shared_ptr<driver::Server>(shared_from_this());
  }
  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context&) override { return conn_; }
  driver::RTTMonitor& RTTMonitor() override { return server_->RTTMonitor(); }
  // Passes the error on to the real server when that handles errors, so a failure on this
  // connection still reaches the server's own bookkeeping. Otherwise it reports that nothing
  // changed.
  driver::ProcessErrorResult ProcessError(const base::Error& err, driver::Connection& conn) override {
    if (auto* ep = dynamic_cast<driver::ErrorProcessor*>(server_.get())) return ep->ProcessError(err, conn);
    return driver::ProcessErrorResult::NoChange;
  }

 private:
  description::TopologyKind kind_;
  std::shared_ptr<driver::Server> server_;
  std::shared_ptr<driver::Connection> conn_;
};

}  // namespace

base::Error ChangeStream::nilCursor() { return ErrNilCursor(); }

// Encodes everything the aggregate needs once, up front, and then runs it. Later resumes use these
// encoded members and never go back to the caller's options or pipeline. Any failure on the way
// returns the error and no stream.
base::Result<std::unique_ptr<ChangeStream>> ChangeStream::newChangeStream(
    const base::Context& ctx, changeStreamConfig config, Encodable pipeline,
    const std::vector<options::ChangeStreamOptions>& opts) {
  std::unique_ptr<ChangeStream> cs(new ChangeStream());
  cs->client_ = config.client;
  const Client& client = *cs->client_;
  cs->bsonOpts_ = config.bsonOpts;
  // The fallback shared_ptr is built from an empty one, so it points at the default registry
  // without owning it and will not delete it.
  cs->registry_ = config.registry ? config.registry
                                  : std::shared_ptr<const bson::Registry>(std::shared_ptr<const bson::Registry>(),
                                                                          &bson::DefaultRegistry());
  cs->cursorOptions_ = client.internals().createBaseCursorOptions();
  options::ChangeStreamOptions o = options::MergeChangeStreamOptions(opts);
  cs->selector_ = description::CompositeSelector({description::ReadPrefSelector(config.readPreference),
                                                  description::LatencySelector(client.internals().localThreshold)});

  // The session comes from the context if the caller put one there, otherwise it is an implicit
  // one. It may also be null, which is why later uses of sess_ test it first.
  KL_ASSIGN_OR_RETURN(cs->sess_, client.internals().operationSession(ctx));
  // From here on a failure must not leak the implicit session.
  struct endOnFailure {
    ChangeStream* cs;
    ~endOnFailure() {
      if (cs != nullptr) cs->endImplicitSession();
    }
  } guard{cs.get()};

  const bson::EncodeContext ec = encodeContext(cs->bsonOpts_.get(), *cs->registry_);
  if (o.Collation) {
    bsoncore::OwnedDocument d = o.Collation->ToDocument();
    cs->collation_ = copyBytes(d.bytes());
  }
  if (o.Comment) {
    cs->comment_ = o.Comment;
    // The comment is kept twice: as text for the aggregate command and as an encoded value for the
    // cursor options.
    KL_ASSIGN_OR_RETURN(cs->cursorOptions_.Comment, marshalSingleValue(Encodable(*o.Comment), ec));
  }
  if (o.BatchSize) {
    // batchSize_ goes on each aggregate command, while the copy in cursorOptions_ goes to the
    // cursors built from the replies.
    cs->batchSize_ = o.BatchSize;
    cs->cursorOptions_.BatchSize = *o.BatchSize;
  }
  if (o.MaxAwaitTime) {
    // duration_cast drops any fraction of a millisecond, so a wait shorter than one millisecond
    // becomes 0.
    cs->cursorOptions_.MaxTimeMS = std::chrono::duration_cast<std::chrono::milliseconds>(*o.MaxAwaitTime).count();
  }
  if (o.Custom) {
    KL_ASSIGN_OR_RETURN(cs->custom_, encodeEntries(*o.Custom, ec));
  }
  if (o.CustomPipeline) {
    KL_ASSIGN_OR_RETURN(cs->pipelineOptions_, encodeEntries(*o.CustomPipeline, ec));
  }

  switch (config.streamType) {
    case StreamType::CollectionStream:
    case StreamType::DatabaseStream:
      break;
    case StreamType::ClientStream:
      // A cluster-wide stream is run against the admin database with no collection. The
      // allChangesForCluster field that optionsDocument adds is what widens it to the whole
      // cluster.
      config.databaseName = "admin";
      config.collectionName.clear();
      break;
    // Reached when an integer outside 0 to 2 was cast to the enum. The guard ends the implicit
    // session on this return.
    default:
      return base::NewError("must supply a valid StreamType in config, instead of " +
                            std::to_string(static_cast<int>(config.streamType)));
  }
  // An empty collection name makes executeOperation leave the collection off the command, so the
  // aggregate addresses the database itself.
  if (config.streamType == StreamType::DatabaseStream) config.collectionName.clear();

  cs->fullDocument_ = o.FullDocument;
  cs->fullDocumentBeforeChange_ = o.FullDocumentBeforeChange;
  cs->showExpandedEvents_ = o.ShowExpandedEvents;
  if (o.StartAtOperationTime) {
    cs->startAtOperationTime_ = driver::session::Timestamp{o.StartAtOperationTime->T, o.StartAtOperationTime->I};
  }
  if (!o.ResumeAfter.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(cs->resumeAfter_, Encodable(o.ResumeAfter).Document(ec));
  }
  if (!o.StartAfter.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(cs->startAfter_, Encodable(o.StartAfter).Document(ec));
    // Remembered apart from startAfter_, because replaceOptions clears and rewrites that buffer
    // but still has to know how the stream was opened.
    cs->openedWithStartAfter_ = true;
  }
  // The first token to resume from is the one the caller started from.
  const bson::primitive::Any& initial = !o.StartAfter.IsEmpty() ? o.StartAfter : o.ResumeAfter;
  if (!initial.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer tok,
                        Encodable(initial).Document(encodeContext(nullptr, bson::DefaultRegistry())));
    cs->resumeToken_ = bsoncore::OwnedDocument::Adopt(std::move(tok));
  }

  KL_ASSIGN_OR_RETURN(encodedPipeline stages, marshalAggregatePipeline(pipeline, ec));
  cs->userStages_ = std::move(stages.array);
  // Must come before buildPipeline, which reads config_.streamType through optionsDocument, and
  // after the database and collection names were adjusted above. The local config is moved from
  // and must not be read below.
  cs->config_ = std::move(config);
  KL_RETURN_IF_ERROR(cs->buildPipeline());
  KL_RETURN_IF_ERROR(cs->executeOperation(ctx, false));
  // Disarms the guard: from here the session belongs to the stream and is ended by Close or the
  // destructor.
  guard.cs = nullptr;
  return cs;
}

ChangeStream::~ChangeStream() {
  if (cursor_) (void)cursor_->Close(base::Context::Background());  // a destructor has no one to tell
  endImplicitSession();
}

// Leaves a session the caller supplied alone. Close and then the destructor both come here, so
// this can run more than once for the same session.
void ChangeStream::endImplicitSession() { closeImplicitSession(sess_); }

// Writes the body of the $changeStream stage from the current members, leaving out what is unset.
// A collection stream without options gives an empty document. A fullDocument of "default" is left
// out too, as if it had not been set.
base::Result<bsoncore::Buffer> ChangeStream::optionsDocument() const {
  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  if (config_.streamType == StreamType::ClientStream) bsoncore::AppendBooleanElement(d, "allChangesForCluster", true);
  if (fullDocument_ && *fullDocument_ != "default") bsoncore::AppendStringElement(d, "fullDocument", *fullDocument_);
  if (fullDocumentBeforeChange_) {
    bsoncore::AppendStringElement(d, "fullDocumentBeforeChange", *fullDocumentBeforeChange_);
  }
  if (!resumeAfter_.empty()) bsoncore::AppendDocumentElement(d, "resumeAfter", resumeAfter_);
  if (showExpandedEvents_) bsoncore::AppendBooleanElement(d, "showExpandedEvents", *showExpandedEvents_);
  if (!startAfter_.empty()) bsoncore::AppendDocumentElement(d, "startAfter", startAfter_);
  if (startAtOperationTime_) {
    bsoncore::AppendTimestampElement(d, "startAtOperationTime", startAtOperationTime_->T, startAtOperationTime_->I);
  }
  for (const auto& [key, value] : pipelineOptions_) bsoncore::AppendValueElement(d, key, value.View());
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(d, start));
  return d;
}

// Encodes the whole pipeline anew from the current stage options and the stored user stages. A
// BSON array is a document keyed by decimal positions, so the $changeStream stage takes key "0"
// and the user's stages move up by one: a single $match at "0" ends up at "1". pipeline_ is
// replaced only after everything was encoded, so a failure leaves the earlier one in place.
base::Status ChangeStream::buildPipeline() {
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer opts, optionsDocument());
  bsoncore::Buffer p;
  int32_t arr = bsoncore::AppendArrayStart(p);
  int32_t stage = bsoncore::AppendDocumentElementStart(p, "0");
  bsoncore::AppendDocumentElement(p, "$changeStream", opts);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(p, stage));
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Value> rest,
                      bsoncore::Array(bsoncore::ByteView(userStages_.data(), userStages_.size())).Values());
  for (size_t i = 0; i < rest.size(); ++i) bsoncore::AppendValueElement(p, std::to_string(i + 1), rest[i]);
  KL_RETURN_IF_ERROR(bsoncore::AppendArrayEnd(p, arr));
  pipeline_ = std::move(p);
  return nullptr;
}

// Picks the one starting point for a resumed aggregate and clears the others, in this order: a
// known resume token, then an operation time if the connection's wire version reaches 7, then
// nothing, which starts the stream at the present. Needs wireVersion_ of the connection the new
// aggregate will use, so checkOut has to run first.
void ChangeStream::replaceOptions() {
  const bool modern = wireVersion_ && wireVersion_->Max >= 7;
  const bool sessionTime = sess_ && sess_->OperationTime.has_value();
  if (!resumeToken_.empty()) {
    // Until the first event a stream started after an invalidate must resume the same way: resumeAfter an
    // invalidate token is refused by the server.
    if (openedWithStartAfter_ && !eventReturned_) {
      startAfter_ = copyBytes(resumeToken_.bytes());
      resumeAfter_.clear();
    } else {
      resumeAfter_ = copyBytes(resumeToken_.bytes());
      startAfter_.clear();
    }
    startAtOperationTime_.reset();
  } else if ((sessionTime || startAtOperationTime_) && modern) {
    // The session's time is taken only if an earlier run recorded that it had no other starting
    // point. Otherwise the time the caller asked for stays as it is.
    if (operationTimeRecorded_ && sessionTime) startAtOperationTime_ = sess_->OperationTime;
    resumeAfter_.clear();
    startAfter_.clear();
  } else {
    resumeAfter_.clear();
    startAfter_.clear();
    startAtOperationTime_.reset();
  }
}

// Runs the aggregate and installs its cursor. With resuming false, the pipeline built by
// newChangeStream is sent as it stands; with true, the starting point is replaced and the pipeline
// rebuilt first. On failure err_ is set and cursor_ is not touched.
base::Status ChangeStream::executeOperation(const base::Context& callerCtx, bool resuming) {
  const Client& client = *client_;
  const std::shared_ptr<driver::Deployment>& deployment = client.internals().deployment;
  const auto fail = [this](const base::Error& err) {
    err_ = replaceErrors(err);
    return base::Status(err_);
  };
  // The server and connection the aggregate runs on are chosen first: the resume options depend on the wire
  // versions of that connection, not of the one the stream ran on before.
  std::shared_ptr<driver::Server> server;
  std::shared_ptr<driver::Connection> conn;
  // Refers to conn rather than copying it, so it closes whichever connection the last attempt left
  // there. A null conn, after a failed checkout, is skipped.
  struct closer {
    std::shared_ptr<driver::Connection>& c;
    ~closer() {
      if (c) (void)c->Close();  // handed back to its pool; the run's outcome is the answer
    }
  } closeOnReturn{conn};
  // Used for the first attempt and again before each retry, so a retry may land on another server.
  // If selection fails, conn still holds the old connection and closeOnReturn gives it back.
  const auto checkOut = [&](const base::Context& ctx) -> base::Status {
    KL_ASSIGN_OR_RETURN(server, deployment->SelectServer(ctx, *selector_));
    if (conn) (void)conn->Close();  // the previous attempt's connection: it failed, its outcome is known
    conn.reset();
    KL_ASSIGN_OR_RETURN(conn, server->Connection(ctx));
    // Kept after the run, because isResumableError later judges the cursor's errors by this
    // connection's versions.
    wireVersion_ = conn->Description().WireVersion;
    return nullptr;
  };
  if (base::Status st = checkOut(callerCtx); !st.ok()) return fail(st.error());

  if (resuming) {
    replaceOptions();
    if (base::Status st = buildPipeline(); !st.ok()) {
      err_ = st.error();
      return st;
    }
  }
  base::Context ctx = callerCtx;
  base::CancelFunc cancel;
  // The client's time-out applies only if the caller's context does not already carry one, so a
  // caller's own limit is not replaced.
  if (client.Timeout() && !internal::csot::IsTimeoutContext(ctx)) {
    internal::csot::MadeTimeoutContext made = internal::csot::MakeTimeoutContext(ctx, *client.Timeout());
    ctx = made.ctx;
    cancel = made.cancel;
  }
  struct canceller {
    base::CancelFunc& c;
    ~canceller() { c(); }
  } cancelOnReturn{cancel};

  // Under a time-out the aggregate is tried again until the time runs out; otherwise once when reads retry.
  int retries = internal::csot::IsTimeoutContext(ctx) ? -1 : client.internals().retryReads ? 1 : 0;
  driver::operation::Aggregate op;
  for (;;) {
    // Built afresh for each attempt, because the deployment wraps the server and connection of
    // that attempt. The variable lives outside the loop because the reply is read from it
    // afterwards.
    op = driver::operation::Aggregate::NewAggregate(pipeline_);
    op.ReadPreference(config_.readPreference)
        .ReadConcern(config_.readConcern)
        .Deployment(std::make_shared<changeStreamDeployment>(deployment->Kind(), server, conn))
        .ClusterClock(client.internals().clock)
        .CommandMonitor(client.internals().monitor)
        .Session(sess_)
        .ServerSelector(selector_)
        .ServerAPI(client.internals().serverAPI)
        .Crypt(config_.crypt)
        .Authenticator(client.internals().authenticator)
        .Database(config_.databaseName);
    if (!config_.collectionName.empty()) op.Collection(config_.collectionName);
    if (!collation_.empty()) op.Collation(collation_);
    if (comment_) op.Comment(*comment_);
    if (batchSize_) op.BatchSize(*batchSize_);
    if (!custom_.empty()) op.CustomOptions(custom_);
    base::Status st = op.Execute(ctx);
    if (st.ok()) break;
    // Only the server's own reply or a network failure, as the executor reports them, is retried.
    const auto* de = dynamic_cast<const driver::Error*>(st.error().get());
    if (retries == 0 || de == nullptr || !de->RetryableRead()) return fail(st.error());
    if (retries > 0) --retries;
    if (base::Status again = checkOut(ctx); !again.ok()) return fail(again.error());
  }
  driver::CursorResponse cr = op.ResultCursorResponse();
  // getMore and killCursors go through the server itself, not through this run's connection.
  cr.Server = server;
  base::Result<std::unique_ptr<driver::BatchCursor>> bc = driver::operation::cursorResult(
      cr, sess_, client.internals().clock, cursorOptions_, client.internals().serverAPI);
  if (!bc.ok()) return fail(bc.error());
  cursor_ = std::move(*bc);
  // The first batch is not counted yet. With 0 here, the following call to next goes through
  // loopNext, which asks the cursor for that batch and sets the count.
  batchLeft_ = 0;
  // Has to run before the test below, which records the operation time only if no token is known.
  updatePbrtFromCommand();
  // Holds when the stream has no starting point at all: no start time, no token, and an empty
  // first batch that brought none. If the cursor fails before a token arrives, replaceOptions may
  // then resume from the session's operation time instead of starting at the present.
  if (!startAtOperationTime_ && resumeAfter_.empty() && startAfter_.empty() && wireVersion_ && wireVersion_->Max >= 7 &&
      cursor_->Batch().DocumentCount() == 0 && resumeToken_.empty() && sess_ && sess_->OperationTime) {
    operationTimeRecorded_ = true;
  }
  return nullptr;
}

// Takes the server's post-batch token only if the batch is empty. With events still in the batch,
// that token would lie beyond them, and a resume would skip events the caller has not seen.
void ChangeStream::updatePbrtFromCommand() {
  if (cursor_ && cursor_->Batch().DocumentCount() == 0 && !cursor_->PostBatchResumeToken().empty()) {
    resumeToken_ = cursor_->PostBatchResumeToken();
  }
}

// Expects current_ to be set and batchLeft_ already lowered for this event. In a batch of three,
// the first two events store their own _id, and the third stores the post-batch token if the
// server sent one, else its _id. Returns false, with the stream closed, if the event has no
// document as _id.
bool ChangeStream::storeResumeToken() {
  const bsoncore::OwnedDocument& pbrt = cursor_->PostBatchResumeToken();
  if (batchLeft_ == 0 && !pbrt.empty()) {
    resumeToken_ = pbrt;
    return true;
  }
  base::Result<bsoncore::Value> id = current_.View().LookupErr("_id");
  std::optional<bsoncore::Document> tok = id.ok() ? id->DocumentOK() : std::nullopt;
  if (!tok) {
    // Without a token the stream could not resume past this event.
    (void)Close(base::Context::Background());  // the missing token is the error to report
    // Assigned after Close, which may write its own failure to err_.
    err_ = ErrMissingResumeToken();
    return false;
  }
  resumeToken_ = current_.Share(*tok);
  return true;
}

// Decides whether loopNext may replace the cursor. An error that is not a CommandError counts as
// resumable, as do network errors and a cursor the server no longer knows.
bool ChangeStream::isResumableError() const {
  const auto* ce = base::As<CommandError>(err_);
  if (ce == nullptr) return true;
  if (ce->HasErrorLabel(driver::NetworkError)) return true;
  if (ce->Code == errorCursorNotFound) return true;
  // If the connection's version range contains 9, the server's label alone decides; otherwise the
  // list of codes does. A range of 0 to 13 goes by the label, 0 to 8 by the list.
  if (wireVersion_ && wireVersion_->Min <= minResumableLabelWireVersion &&
      minResumableLabelWireVersion <= wireVersion_->Max) {
    return ce->HasErrorLabel(resumableErrorLabel);
  }
  return std::find(std::begin(resumableChangeStreamErrors), std::end(resumableChangeStreamErrors), ce->Code) !=
         std::end(resumableChangeStreamErrors);
}

// Fetches until there is a batch, the cursor ends, an error stays, or, when nonBlocking, one fetch
// came back empty. The outcome is left in batchLeft_ and err_ for next to read.
void ChangeStream::loopNext(const base::Context& ctx, bool nonBlocking) {
  while (true) {
    if (!cursor_) return;
    if (cursor_->Next(ctx)) {
      batchLeft_ = static_cast<int>(cursor_->Batch().DocumentCount());
      return;
    }
    err_ = replaceErrors(cursor_->Err());
    if (!err_) {
      // An id of 0 means the server has closed the cursor, so no further batch can come. This ends
      // the loop without an error.
      if (cursor_->ID() == 0) return;
      // An empty batch can still bring a newer token. Storing it lets a quiet stream resume from a
      // recent point instead of from its last event.
      updatePbrtFromCommand();
      if (nonBlocking) return;
      continue;
    }
    if (!isResumableError()) return;
    (void)cursor_->Close(ctx);  // the failed cursor is replaced; what matters is whether resuming works
    cursor_.reset();
    // executeOperation has stored its own error in err_ by now, and cursor_ stays null.
    if (!executeOperation(ctx, true).ok()) return;
    // Drops the error that caused the resume; left in place, it would make next return false. The
    // loop then reads from the new cursor.
    err_ = nullptr;
  }
}

// Hands out one event from the current batch, fetching a new batch only when that one is used up.
// Once err_ is set, each later call returns false at once.
bool ChangeStream::next(const base::Context& ctx, bool nonBlocking) {
  if (err_) return false;
  if (batchLeft_ == 0) {
    loopNext(ctx, nonBlocking);
    if (err_) {
      err_ = replaceErrors(err_);
      return false;
    }
    if (batchLeft_ == 0) return false;
  }
  base::Result<bsoncore::Document> d = cursor_->Batch().Next();
  if (!d.ok()) {
    err_ = d.error();  // a malformed batch is the reply's fault
    batchLeft_ = 0;
    return false;
  }
  // The count and eventReturned_ must change before storeResumeToken runs: it tests for a count of
  // 0 to spot the last event of the batch.
  --batchLeft_;
  eventReturned_ = true;
  // Copied so that the event no longer depends on the batch, which the next fetch or a resume
  // replaces. Current is a view of these bytes and is valid until the next event overwrites them.
  current_ = bsoncore::OwnedDocument::Copy(*d);
  Current = bson::Raw::View(current_.bytes());
  return storeResumeToken();
}

// The stream's own error comes first; the cursor's is asked for only if there is none. After Close
// there is no cursor, so only err_ counts.
base::Error ChangeStream::Err() const {
  if (err_) return replaceErrors(err_);
  if (cursor_) return replaceErrors(cursor_->Err());
  return nullptr;
}

// Closes the cursor and ends an implicit session. Besides a failure to close, it returns an error
// left from iterating, because Err is consulted at the end. Without a cursor, as on a second call,
// it returns no error. The resume token is kept, so it can still be read afterwards.
base::Status ChangeStream::Close(const base::Context& ctx) {
  if (!cursor_) {
    endImplicitSession();
    return nullptr;
  }
  base::Status st = cursor_->Close(ctx);
  if (!st.ok()) err_ = replaceErrors(st.error());
  cursor_.reset();
  batchLeft_ = 0;
  endImplicitSession();
  if (base::Error e = Err()) return e;
  return nullptr;
}

void ChangeStream::SetBatchSize(int32_t size) {
  // Changes the open cursor and those a resume creates. The aggregate command itself keeps the
  // batch size given when the stream was opened.
  cursorOptions_.BatchSize = size;
  if (cursor_) cursor_->SetBatchSize(size);
}

// ---- The watch operations ---------------------------------------------------------------------------------------

namespace {
changeStreamConfig watchConfig(std::shared_ptr<const readconcern::ReadConcern> rc,
                               std::shared_ptr<const readpref::ReadPref> rp, std::shared_ptr<const Client> client,
                               std::shared_ptr<const options::BSONOptions> bsonOpts,
                               std::shared_ptr<const bson::Registry> registry, StreamType type, std::string db,
                               std::string coll) {
  changeStreamConfig cfg;
  cfg.readConcern = std::move(rc);
  cfg.readPreference = std::move(rp);
  // Read before client is moved from on the next line; the other way round it would dereference a
  // null pointer.
  cfg.crypt = client->internals().crypt;
  cfg.client = std::move(client);
  cfg.bsonOpts = std::move(bsonOpts);
  cfg.registry = std::move(registry);
  cfg.streamType = type;
  cfg.databaseName = std::move(db);
  cfg.collectionName = std::move(coll);
  return cfg;
}
}  // namespace

base::Result<std::unique_ptr<ChangeStream>> Client::Watch(const base::Context& ctx, Encodable pipeline,
                                                          const std::vector<options::ChangeStreamOptions>& opts) const {
  // The session pool exists only once Connect has run, so a client that was never connected is
  // turned away here.
  if (!in_->sessionPool) return ErrClientDisconnected();
  return ChangeStream::newChangeStream(ctx,
                                       watchConfig(in_->readConcern, in_->readPreference, shared_from_this(),
                                                   in_->bsonOpts, in_->registry, StreamType::ClientStream, "", ""),
                                       pipeline, opts);
}

// A database stream takes no BSON options of the handle.
base::Result<std::unique_ptr<ChangeStream>> Database::Watch(
    const base::Context& ctx, Encodable pipeline, const std::vector<options::ChangeStreamOptions>& opts) const {
  return ChangeStream::newChangeStream(
      ctx,
      watchConfig(readConcern_, readPreference_, client_, nullptr, registry_, StreamType::DatabaseStream, name_, ""),
      pipeline, opts);
}

base::Result<std::unique_ptr<ChangeStream>> Collection::Watch(
    const base::Context& ctx, Encodable pipeline, const std::vector<options::ChangeStreamOptions>& opts) const {
  // The database name comes from the handle this collection was made from, and the BSON options
  // and registry are the collection's own.
  return ChangeStream::newChangeStream(ctx,
                                       watchConfig(readConcern_, readPreference_, client_, bsonOpts_, registry_,
                                                   StreamType::CollectionStream, db_.Name(), name_),
                                       pipeline, opts);
}

}  // namespace quarn
