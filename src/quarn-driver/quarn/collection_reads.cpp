// The reads of a collection handle: find, find one, aggregate, the two counts and distinct.
#include <algorithm>
#include <limits>

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation/aggregate.h"
#include "quarn-driver/driver/operation/count.h"
#include "quarn-driver/driver/operation/distinct.h"
#include "quarn-driver/driver/operation/find.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/collection_internal.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

namespace {
// Copies the bytes into a buffer of its own, because the OwnedDocument that holds them is
// destroyed when this function returns.
bsoncore::Buffer collationDocument(const options::Collation& c) {
  bsoncore::OwnedDocument d = c.ToDocument();
  return bsoncore::Buffer(d.bytes().begin(), d.bytes().end());
}

// The fields every read takes from the handle and the client.
template <typename Op>
void fillRead(Op& op, const Collection& c, const std::shared_ptr<driver::session::Client>& sess,
              const description::SelectorPtr& selector) {
  // The reference stays valid for the whole function because the handle shares ownership of the
  // client.
  const Client& cl = *c.client();
  // The read concern is the one field here that depends on the session's state: with a transaction
  // running it is null, otherwise it is the handle's. The reads add their own options after this
  // call, so a field set both here and there would take the later value.
  op.Session(sess)
      .ClusterClock(cl.internals().clock)
      .Database(c.Database().Name())
      .Collection(c.Name())
      .Deployment(cl.internals().deployment)
      .CommandMonitor(cl.internals().monitor)
      .Crypt(cl.internals().crypt)
      .ServerAPI(cl.internals().serverAPI)
      .Timeout(cl.Timeout())
      .Authenticator(cl.internals().authenticator)
      .ServerSelector(selector)
      .ReadPreference(c.readPreference())
      .ReadConcern(transactionRunning(sess) ? nullptr : c.readConcern());
  // With retryReads off, the operation keeps its own default retry mode.
  if (cl.internals().retryReads) op.Retry(driver::RetryMode::RetryOncePerCommand);
}
}  // namespace

// A deadline on the context already bounds the operation, so its presence is passed on as the flag
// that omits the derived max time from the command.
base::Result<std::unique_ptr<Cursor>> Collection::Find(const base::Context& ctx, Encodable filter,
                                                       const std::vector<options::FindOptions>& opts) const {
  return find(ctx, filter, ctx.Deadline().has_value(), opts);
}

// Encodes the filter, takes a session, builds and runs the find command, then wraps the first
// batch and the session in a Cursor. An early return before the end leaves the session with the
// guard. Failures from running the command pass through replaceErrors, while encoding errors are
// returned as they are.
base::Result<std::unique_ptr<Cursor>> Collection::find(const base::Context& ctx, Encodable filter,
                                                       bool omitCSOTMaxTimeMS,
                                                       const std::vector<options::FindOptions>& opts) const {
  const bson::EncodeContext ec = encodeContext();
  // Encoding comes before the session is taken, so a filter that cannot be encoded fails without
  // using one.
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer f, marshalDocument(filter, ec));
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, client_->internals().operationSession(ctx));
  // Owns the session's cleanup for the many early returns below. Only the last line gives the
  // session up, when the cursor takes it over.
  implicitSessionGuard guard{sess};
  options::FindOptions o = options::MergeFindOptions(opts);
  auto op = driver::operation::Find::NewFind(std::move(f));
  fillRead(op, *this, sess, makeReadPrefSelector(sess, readSelector_, client_->internals().localThreshold));
  op.MaxTime(o.MaxTime).Logger(client_->internals().logger).OmitCSOTMaxTimeMS(omitCSOTMaxTimeMS);
  // Two sets of options are filled side by side: op describes the find command, and cursorOpts
  // describes how the cursor fetches later batches. Options that matter to both, such as the batch
  // size and comment, must be set in both places.
  driver::CursorOptions cursorOpts = client_->internals().createBaseCursorOptions();
  // Captures ec by reference, so it must not outlive this call.
  const auto doc = [&](const bson::primitive::Any& v) { return marshalDocument(encodableOf(v), ec); };
  if (o.AllowDiskUse) op.AllowDiskUse(*o.AllowDiskUse);
  if (o.AllowPartialResults) op.AllowPartialResults(*o.AllowPartialResults);
  if (o.BatchSize) {
    op.BatchSize(*o.BatchSize);
    cursorOpts.BatchSize = *o.BatchSize;
  }
  if (o.Collation) op.Collation(collationDocument(*o.Collation));
  if (o.Comment) {
    op.Comment(*o.Comment);
    // The cursor needs the comment as encoded BSON, while the operation takes the string itself.
    KL_ASSIGN_OR_RETURN(cursorOpts.Comment, marshalSingleValue(Encodable(*o.Comment), ec));
  }
  if (o.CursorType) {
    // TailableAwait sets both flags, since awaiting data is a refinement of a tailable cursor.
    // Another cursor type sets neither.
    if (*o.CursorType == options::CursorType::Tailable) op.Tailable(true);
    if (*o.CursorType == options::CursorType::TailableAwait) op.Tailable(true).AwaitData(true);
  }
  if (!o.Hint.IsEmpty()) {
    // Key order is part of a hint's meaning: an index on a then b is not the index on b then a.
    // That is why it goes through orderedValue and not the doc helper.
    KL_ASSIGN_OR_RETURN(driver::OwnedValue h, orderedValue(encodableOf(o.Hint), ec, "hint"));
    op.Hint(std::move(h));
  }
  if (!o.Let.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer l, doc(o.Let));
    op.Let(std::move(l));
  }
  if (o.Limit) {
    // A negative limit means one batch of at most that many documents. For example, -5 sets
    // SingleBatch and a limit of 5, while 5 sets the same limit and leaves further batches
    // possible.
    int64_t limit = *o.Limit;
    if (limit < 0) {
      op.SingleBatch(true);
      // The most negative limit has no positive counterpart: it asks for everything in one batch.
      limit = limit == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -limit;
    }
    // The command gets the full 64-bit limit; only the cursor's copy is capped. A limit of
    // 3000000000 is sent unchanged, but the cursor holds 2147483647.
    op.Limit(limit);
    // A limit beyond 32 bits would wrap to a negative one or to none; the largest 32-bit limit is as good.
    cursorOpts.Limit = static_cast<int32_t>(std::min<int64_t>(limit, std::numeric_limits<int32_t>::max()));
  }
  if (!o.Max.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer m, doc(o.Max));
    op.Max(std::move(m));
  }
  // Applies to the cursor's later fetches and not to the find command, whose own bound is MaxTime
  // above. The cast drops fractions: 1500 microseconds become 1 millisecond.
  if (o.MaxAwaitTime) {
    cursorOpts.MaxTimeMS = std::chrono::duration_cast<std::chrono::milliseconds>(*o.MaxAwaitTime).count();
  }
  if (!o.Min.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer m, doc(o.Min));
    op.Min(std::move(m));
  }
  if (o.NoCursorTimeout) op.NoCursorTimeout(*o.NoCursorTimeout);
  if (o.OplogReplay) op.OplogReplay(*o.OplogReplay);
  if (!o.Projection.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer p, doc(o.Projection));
    op.Projection(std::move(p));
  }
  if (o.ReturnKey) op.ReturnKey(*o.ReturnKey);
  if (o.ShowRecordID) op.ShowRecordID(*o.ShowRecordID);
  if (o.Skip) op.Skip(*o.Skip);
  if (o.Snapshot) op.Snapshot(*o.Snapshot);
  if (!o.Sort.IsEmpty()) {
    // A sort on a then b differs from one on b then a, so the keys must come from a value with a
    // defined order.
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer s, orderedDocument(encodableOf(o.Sort), ec, "sort"));
    op.Sort(std::move(s));
  }
  // The command must have run before Result is asked for, since the batch cursor is built from the
  // server's reply.
  if (base::Status st = op.Execute(ctx); !st.ok()) return replaceErrors(st.error());
  base::Result<std::unique_ptr<driver::BatchCursor>> bc = op.Result(cursorOpts);
  if (!bc.ok()) return replaceErrors(bc.error());
  // Releasing the guard hands the session to the cursor, which needs it for later batches. If the
  // guard kept it, the session would end when this function returns, with the cursor still open.
  return Cursor::newCursorWithSession(wrapBatchCursor(std::move(*bc)), bsonOpts_, registry_, guard.release());
}

// Runs the shared find with a limit of -1 and wraps either the cursor or the error in a
// SingleResult.
SingleResult Collection::FindOne(const base::Context& ctx, Encodable filter,
                                 const std::vector<options::FindOneOptions>& opts) const {
  // Copies the options field by field, one FindOptions for each entry, so the usual merge still
  // decides between them. A field added to FindOneOptions has no effect until it is copied here
  // too.
  std::vector<options::FindOptions> findOpts;
  for (const options::FindOneOptions& one : opts) {
    options::FindOptions f;
    f.AllowPartialResults = one.AllowPartialResults;
    f.BatchSize = one.BatchSize;
    f.Collation = one.Collation;
    f.Comment = one.Comment;
    f.CursorType = one.CursorType;
    f.Hint = one.Hint;
    f.Max = one.Max;
    f.MaxAwaitTime = one.MaxAwaitTime;
    f.MaxTime = one.MaxTime;
    f.Min = one.Min;
    f.NoCursorTimeout = one.NoCursorTimeout;
    f.OplogReplay = one.OplogReplay;
    f.Projection = one.Projection;
    f.ReturnKey = one.ReturnKey;
    f.ShowRecordID = one.ShowRecordID;
    f.Skip = one.Skip;
    f.Snapshot = one.Snapshot;
    f.Sort = one.Sort;
    findOpts.push_back(std::move(f));
  }
  // The copied entries leave Limit unset, so this is the only limit the merge sees. In find, -1
  // becomes SingleBatch with a limit of 1, and the server has no cursor to keep open after its
  // reply.
  options::FindOptions limit;
  limit.Limit = -1;
  findOpts.push_back(std::move(limit));
  base::Result<std::unique_ptr<Cursor>> cur = find(ctx, filter, false, findOpts);
  // The empty cursor pointer marks that there is nothing to read; the caller meets the error when
  // it uses the result.
  if (!cur.ok()) return SingleResult(ctx, std::unique_ptr<Cursor>(), replaceErrors(cur.error()), bsonOpts_, registry_);
  return SingleResult(ctx, std::move(*cur), nullptr, bsonOpts_, registry_);
}

// Gathers the handle's settings into aggregateParams and leaves the work to the free function,
// which the database and index views share.
base::Result<std::unique_ptr<Cursor>> Collection::Aggregate(const base::Context& ctx, Encodable pipeline,
                                                            const std::vector<options::AggregateOptions>& opts) const {
  aggregateParams a;
  a.ctx = ctx;
  a.pipeline = pipeline;
  a.client = client_;
  a.bsonOpts = bsonOpts_;
  a.registry = registry_;
  a.readConcern = readConcern_;
  a.writeConcern = writeConcern_;
  a.retryRead = client_->internals().retryReads;
  a.db = db_.Name();
  a.col = name_;
  a.readSelector = readSelector_;
  a.writeSelector = writeSelector_;
  a.readPreference = readPreference_;
  a.opts = opts;
  return aggregate(a);
}

// Runs a pipeline for a collection, or for a whole database when a.col is empty. Whether the
// pipeline has an output stage decides the write concern, the server selector, the batch size rule
// and the retry, so the pipeline is encoded first.
base::Result<std::unique_ptr<Cursor>> aggregate(const aggregateParams& a) {
  const Client& cl = *a.client;
  const bson::EncodeContext ec = encodeContext(a.bsonOpts.get(), *a.registry);
  KL_ASSIGN_OR_RETURN(encodedPipeline p, marshalAggregatePipeline(a.pipeline, ec));
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, cl.internals().operationSession(a.ctx));
  implicitSessionGuard guard{sess};
  // A pipeline that only reads has nothing for a write concern to cover, so none is sent.
  std::shared_ptr<const writeconcern::WriteConcern> wc = p.hasOutputStage ? a.writeConcern : nullptr;
  std::shared_ptr<const readconcern::ReadConcern> rc = a.readConcern;
  // Concerns belong to the transaction as a whole, so a command inside one carries neither. This
  // must come before the acknowledgement test below, which then skips the session's closing
  // because wc is null.
  if (transactionRunning(sess)) {
    wc = nullptr;
    rc = nullptr;
  }
  // An unacknowledged write runs without a session. The session is closed and cleared before the
  // selector and the operation are built, since both take sess and would otherwise hold the closed
  // one.
  if (wc && !ackWrite(wc)) {
    closeImplicitSession(guard.release());
    sess = nullptr;
  }
  // An output stage writes, so its server is chosen from the read preference by a separate
  // selector and not by the plain read selector.
  description::SelectorPtr selector =
      p.hasOutputStage ? makeOutputAggregateSelector(sess, a.readPreference, cl.internals().localThreshold)
                       : makeReadPrefSelector(sess, a.readSelector, cl.internals().localThreshold);
  options::AggregateOptions o = options::MergeAggregateOptions(a.opts);
  driver::CursorOptions cursorOpts = cl.internals().createBaseCursorOptions();
  auto op = driver::operation::Aggregate::NewAggregate(std::move(p.array));
  op.Session(sess)
      .WriteConcern(wc)
      .ReadConcern(rc)
      .ReadPreference(a.readPreference)
      .CommandMonitor(cl.internals().monitor)
      .ServerSelector(selector)
      .ClusterClock(cl.internals().clock)
      .Database(a.db)
      .Collection(a.col)
      .Deployment(cl.internals().deployment)
      .Crypt(cl.internals().crypt)
      .ServerAPI(cl.internals().serverAPI)
      .HasOutputStage(p.hasOutputStage)
      .Timeout(cl.Timeout())
      .MaxTime(o.MaxTime)
      .Authenticator(cl.internals().authenticator)
      .OmitCSOTMaxTimeMS(a.ctx.Deadline().has_value());
  if (o.AllowDiskUse) op.AllowDiskUse(*o.AllowDiskUse);
  // A batch size of 0 is dropped when the pipeline has an output stage. So 0 with an output stage
  // sends no batch size, 0 on a reading pipeline is sent as 0, and 100 is sent in both cases.
  if (o.BatchSize && !(*o.BatchSize == 0 && p.hasOutputStage)) {
    op.BatchSize(*o.BatchSize);
    cursorOpts.BatchSize = *o.BatchSize;
  }
  // Sent only when true; an explicit false is treated like an unset option.
  if (o.BypassDocumentValidation.value_or(false)) op.BypassDocumentValidation(true);
  if (o.Collation) op.Collation(collationDocument(*o.Collation));
  if (o.MaxAwaitTime) {
    cursorOpts.MaxTimeMS = std::chrono::duration_cast<std::chrono::milliseconds>(*o.MaxAwaitTime).count();
  }
  if (o.Comment) {
    op.Comment(*o.Comment);
    KL_ASSIGN_OR_RETURN(cursorOpts.Comment, marshalSingleValue(Encodable(*o.Comment), ec));
  }
  if (!o.Hint.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(driver::OwnedValue h, orderedValue(encodableOf(o.Hint), ec, "hint"));
    op.Hint(std::move(h));
  }
  if (!o.Let.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer l, marshalDocument(encodableOf(o.Let), ec));
    op.Let(std::move(l));
  }
  // Custom options are added to the command under their own names. Their values are encoded with
  // the registry alone, so the handle's BSON options do not affect them.
  if (o.Custom) {
    std::vector<std::pair<std::string, driver::OwnedValue>> custom;
    bson::EncodeContext plain;
    plain.Registry = a.registry.get();
    for (const auto& [k, v] : *o.Custom) {
      KL_ASSIGN_OR_RETURN(driver::OwnedValue ov, marshalSingleValue(encodableOf(v), plain));
      custom.emplace_back(k, std::move(ov));
    }
    op.CustomOptions(std::move(custom));
  }
  // A pipeline with an output stage is not retried, because a second run would repeat its writes.
  if (a.retryRead && !p.hasOutputStage) op.Retry(driver::RetryMode::RetryOncePerCommand);
  if (base::Status st = op.Execute(a.ctx); !st.ok()) {
    // A write concern error is picked out and converted on its own, so the caller gets that error
    // and not the command error around it. Other failures take the common path through
    // replaceErrors.
    if (const auto* wce = dynamic_cast<const driver::WriteCommandError*>(st.error().get());
        wce != nullptr && wce->WriteConcernError) {
      return base::Error(convertDriverWriteConcernError(wce->WriteConcernError.get()));
    }
    return replaceErrors(st.error());
  }
  base::Result<std::unique_ptr<driver::BatchCursor>> bc = op.Result(cursorOpts);
  if (!bc.ok()) return replaceErrors(bc.error());
  base::Result<std::unique_ptr<Cursor>> cur = Cursor::newCursorWithSession(
      wrapBatchCursor(std::move(*bc)), cl.internals().bsonOpts, a.registry, guard.release());
  if (!cur.ok()) return replaceErrors(cur.error());
  return cur;
}

// Wraps the filter and options in an aggregation pipeline, runs it and reads the count from the
// reply. No Cursor is made, so the guard keeps the session until the function returns.
base::Result<int64_t> Collection::CountDocuments(const base::Context& ctx, Encodable filter,
                                                 const std::vector<options::CountOptions>& opts) const {
  const bson::EncodeContext ec = encodeContext();
  options::CountOptions o = options::MergeCountOptions(opts);
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer pipeline, countDocumentsAggregatePipeline(filter, ec, &o));
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, client_->internals().operationSession(ctx));
  implicitSessionGuard guard{sess};
  auto op = driver::operation::Aggregate::NewAggregate(std::move(pipeline));
  fillRead(op, *this, sess, makeReadPrefSelector(sess, readSelector_, client_->internals().localThreshold));
  op.MaxTime(o.MaxTime);
  if (o.Collation) op.Collation(collationDocument(*o.Collation));
  if (o.Comment) op.Comment(*o.Comment);
  if (!o.Hint.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(driver::OwnedValue h, orderedValue(encodableOf(o.Hint), ec, "hint"));
    op.Hint(std::move(h));
  }
  if (base::Status st = op.Execute(ctx); !st.ok()) return replaceErrors(st.error());
  // The answer is in the first batch, so the raw reply is read directly and no further batch is
  // fetched.
  driver::CursorResponse cr = op.ResultCursorResponse();
  if (!cr.FirstBatch) return base::NewError("invalid response from server, no 'firstBatch' field");
  base::Result<std::vector<bsoncore::Document>> docs = cr.FirstBatch->Documents();
  if (!docs.ok() || docs->empty()) return int64_t{0};
  // A missing n and an n that cannot be read as a 64-bit integer end in the same error, since both
  // leave count empty.
  base::Result<bsoncore::Value> n = docs->front().LookupErr("n");
  std::optional<int64_t> count = n.ok() ? n->AsInt64OK() : std::nullopt;
  if (!count) return base::NewError("invalid response from server, no 'n' field");
  return *count;
}

// Takes the number straight from the count command's reply. The session is held by the guard until
// return, because no cursor needs it afterwards.
base::Result<int64_t> Collection::EstimatedDocumentCount(
    const base::Context& ctx, const std::vector<options::EstimatedDocumentCountOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, client_->internals().operationSession(ctx));
  implicitSessionGuard guard{sess};
  options::EstimatedDocumentCountOptions o = options::MergeEstimatedDocumentCountOptions(opts);
  auto op = driver::operation::Count::NewCount();
  fillRead(op, *this, sess, makeReadPrefSelector(sess, readSelector_, client_->internals().localThreshold));
  op.MaxTime(o.MaxTime);
  // Here the comment is a BSON value of a free type and not a string, so it is tested with IsEmpty
  // and encoded before it is set.
  if (!o.Comment.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(driver::OwnedValue c, marshalSingleValue(encodableOf(o.Comment), encodeContext()));
    op.Comment(std::move(c));
  }
  base::Status st = op.Execute(ctx);
  if (!st.ok()) return replaceErrors(st.error());
  return op.Result().N;
}

// Runs the distinct command for one field and decodes the reply's array into owned values. The
// whole list arrives in one reply, so there is no cursor and the guard keeps the session.
base::Result<std::vector<bson::primitive::Any>> Collection::Distinct(
    const base::Context& ctx, const std::string& fieldName, Encodable filter,
    const std::vector<options::DistinctOptions>& opts) const {
  const bson::EncodeContext ec = encodeContext();
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer f, marshalDocument(filter, ec));
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, client_->internals().operationSession(ctx));
  implicitSessionGuard guard{sess};
  options::DistinctOptions o = options::MergeDistinctOptions(opts);
  auto op = driver::operation::Distinct::NewDistinct(fieldName, std::move(f));
  fillRead(op, *this, sess, makeReadPrefSelector(sess, readSelector_, client_->internals().localThreshold));
  op.MaxTime(o.MaxTime);
  if (o.Collation) op.Collation(collationDocument(*o.Collation));
  if (!o.Comment.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(driver::OwnedValue c, marshalSingleValue(encodableOf(o.Comment), ec));
    op.Comment(std::move(c));
  }
  if (base::Status st = op.Execute(ctx); !st.ok()) return replaceErrors(st.error());
  driver::operation::DistinctResult r = op.Result();
  // The reply's type is checked before it is read as an array. A string in its place, for example,
  // gives an error that names the type received.
  std::optional<bsoncore::Array> arr = r.Values.ArrayOK();
  if (!arr) {
    return base::NewError("response field 'values' is type array, but received BSON type " +
                          bson::bsontype::String(r.Values.Type));
  }
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Value> values, arr->Values());
  std::vector<bson::primitive::Any> out;
  out.reserve(values.size());
  for (const bsoncore::Value& v : values) {
    bson::primitive::Any a;
    // Decodes into a fresh Any, so no value carries over from the element before. On failure the
    // function returns at once and the values decoded so far are dropped.
    KL_RETURN_IF_ERROR(bson::UnmarshalValue(v.Type, v.Data, a));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace quarn
