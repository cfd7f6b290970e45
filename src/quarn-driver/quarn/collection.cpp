/*
 * Carries out the writes of a collection handle: inserts, deletes, updates, replacements, bulk
 * writes, find-and-modify and drop. The public methods turn their arguments into BSON and pass
 * them to a few shared workers; a worker gets its session, write concern and server selector from
 * beginWrite, fills a driver operation from the handle and the client, executes it and maps the
 * driver's error to the caller's. BulkWrite hands the same three things to a bulkWrite object
 * instead. The writeSession, and the buffers an operation only views, must stay alive until
 * execution has returned. The selectors at the top keep a session that is pinned to a server on
 * that server.
 */
#include "quarn-driver/quarn/collection.h"

#include <deque>

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation/delete.h"
#include "quarn-driver/driver/operation/drop.h"
#include "quarn-driver/driver/operation/find_and_modify.h"
#include "quarn-driver/driver/operation/insert.h"
#include "quarn-driver/driver/operation/update.h"
#include "quarn-driver/quarn/bulk_write_internal.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection_internal.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

// ---- Selectors ----------------------------------------------------------------------------------------------

base::Result<description::ServerList> pinnedServerSelector::SelectServer(
    const description::Topology& topo, const description::ServerList& candidates) const {
  // The pin is read at each selection, not when the selector is made, so a session pinned after
  // its selector was built is still honoured. A null session or one without a pin goes to the
  // fallback.
  if (session_ && session_->PinnedServer) {
    for (const description::Server* s : candidates) {
      // Servers are matched by address, so the description kept as the pin need not be the same
      // object as the candidate. The candidate is the one returned.
      if (s->Addr == session_->PinnedServer->Addr) return description::ServerList{s};
    }
    // The pinned server is not among the candidates. An empty list is returned rather than the
    // fallback's choice, because another server must not take over work tied to the pin.
    return description::ServerList{};
  }
  return fallback_->SelectServer(topo, candidates);
}

// Wraps fallback so that the session's pin outranks it. A null session is accepted and leaves the
// fallback in charge; beginWrite relies on this for unacknowledged writes.
description::SelectorPtr makePinnedSelector(std::shared_ptr<driver::session::Client> session,
                                            description::SelectorPtr fallback) {
  return std::make_shared<pinnedServerSelector>(std::move(session), std::move(fallback));
}

// Builds the selector for a read. Outside a transaction the given selector is used as it is;
// inside one it is dropped and rebuilt from the transaction's read preference, since all
// operations of a transaction have to follow the same one.
description::SelectorPtr makeReadPrefSelector(std::shared_ptr<driver::session::Client> session,
                                              description::SelectorPtr selector, std::chrono::nanoseconds threshold) {
  if (transactionRunning(session)) {
    selector = description::CompositeSelector(
        {description::ReadPrefSelector(session->CurrentRp), description::LatencySelector(threshold)});
  }
  // The pin is wrapped around the outside last, so it also overrides the transaction's read
  // preference and the latency window.
  return makePinnedSelector(std::move(session), std::move(selector));
}

// Like makeReadPrefSelector, but for an aggregation that writes its output. The selector is always
// built here, and a running transaction replaces only the read preference that goes into it.
description::SelectorPtr makeOutputAggregateSelector(std::shared_ptr<driver::session::Client> session,
                                                     std::shared_ptr<const readpref::ReadPref> rp,
                                                     std::chrono::nanoseconds threshold) {
  if (transactionRunning(session)) rp = session->CurrentRp;
  description::SelectorPtr s = description::CompositeSelector(
      {description::OutputAggregateSelector(std::move(rp)), description::LatencySelector(threshold)});
  // The session is moved only now, after CurrentRp has been read from it; moving it earlier would
  // leave a null pointer to read through.
  return makePinnedSelector(std::move(session), std::move(s));
}

// ---- The handle ---------------------------------------------------------------------------------------------

Collection::Collection(const quarn::Database& db, std::string name, const std::vector<options::CollectionOptions>& opts)
    : client_(db.Client()), db_(db), name_(std::move(name)) {
  // Each setting is resolved once, here: the merged option if one is given, otherwise the
  // database's value. The handle then keeps its own pointers and does not ask the database again.
  options::CollectionOptions o = options::MergeCollectionOptions(opts);
  readConcern_ = o.ReadConcern ? o.ReadConcern : db.ReadConcern();
  writeConcern_ = o.WriteConcern ? o.WriteConcern : db.WriteConcern();
  readPreference_ = o.ReadPreference ? o.ReadPreference : db.ReadPreference();
  bsonOpts_ = o.BSONOptions ? o.BSONOptions : db.bsonOpts();
  registry_ = o.Registry ? o.Registry : db.registry();
  // The latency filter comes second in both selectors, so the local threshold is applied to the
  // servers already found suitable and not to the whole cluster.
  description::SelectorPtr latency = description::LatencySelector(client_->internals().localThreshold);
  readSelector_ = description::CompositeSelector({description::ReadPrefSelector(readPreference_), latency});
  writeSelector_ = description::CompositeSelector({description::WriteSelector(), latency});
}

// Copies the handle and replaces only the settings present in opts, so an absent option keeps this
// collection's value and does not go back to the database's. The original handle is unchanged.
base::Result<Collection> Collection::Clone(const std::vector<options::CollectionOptions>& opts) const {
  Collection c = *this;
  options::CollectionOptions o = options::MergeCollectionOptions(opts);
  if (o.ReadConcern) c.readConcern_ = o.ReadConcern;
  if (o.WriteConcern) c.writeConcern_ = o.WriteConcern;
  if (o.ReadPreference) c.readPreference_ = o.ReadPreference;
  if (o.BSONOptions) c.bsonOpts_ = o.BSONOptions;
  if (o.Registry) c.registry_ = o.Registry;
  // The read selector has the read preference built in, so it must be rebuilt after the preference
  // may have changed. The write selector depends only on the client's threshold, and the copied
  // one still holds.
  c.readSelector_ = description::CompositeSelector({description::ReadPrefSelector(c.readPreference_),
                                                    description::LatencySelector(client_->internals().localThreshold)});
  return c;
}

// Needs registry_ to be set, since it is dereferenced here; the constructor takes it from the
// options or the database.
bson::EncodeContext Collection::encodeContext() const { return quarn::encodeContext(bsonOpts_.get(), *registry_); }

// What one write holds while it runs. It can be moved but not copied, because its guard cannot be
// copied; a move empties the source guard, so the implicit session is ended once, by the last
// holder. A caller must keep it in scope until Execute has returned.
struct Collection::writeSession {
  implicitSessionGuard guard;                          // ends the implicit session when the call returns
  std::shared_ptr<driver::session::Client> opSession;  // none under an unacknowledged write concern
  // Null inside a transaction, or when the handle has no write concern; both count as
  // acknowledged.
  std::shared_ptr<const writeconcern::WriteConcern> wc;
  description::SelectorPtr selector;
};

// Prepares a write: takes the session from the context or an implicit one, then decides on the
// write concern, then on whether the command may carry the session, then on the selector. Each
// step uses the one before it, so the order matters. An error from operationSession, such as a
// session of another client, is returned before anything is built.
base::Result<Collection::writeSession> Collection::beginWrite(const base::Context& ctx) const {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, client_->internals().operationSession(ctx));
  // The guard takes the session first, so that an implicit one is ended even when the command
  // below is sent without it.
  writeSession w{implicitSessionGuard{sess}, nullptr, nullptr, nullptr};
  // Inside a transaction a single write carries no write concern of its own, as the concern
  // belongs to the commit or abort.
  w.wc = transactionRunning(sess) ? nullptr : writeConcern_;
  // An unacknowledged write goes out without a session. In a transaction wc is null, which
  // ackWrite counts as acknowledged, so a transaction's session is never dropped here.
  w.opSession = ackWrite(w.wc) ? sess : nullptr;
  // Uses opSession and not sess: with no session on the command the pin plays no part and
  // writeSelector_ alone decides.
  w.selector = makePinnedSelector(w.opSession, writeSelector_);
  return w;
}

namespace {
// The fields every write command takes from the handle and the client.
template <typename Op>
void fillWrite(Op& op, const Collection& c, const std::shared_ptr<driver::session::Client>& sess,
               const std::shared_ptr<const writeconcern::WriteConcern>& wc, const description::SelectorPtr& sel) {
  const Client& cl = *c.client();
  op.Session(sess)
      .WriteConcern(wc)
      .CommandMonitor(cl.internals().monitor)
      .ServerSelector(sel)
      .ClusterClock(cl.internals().clock)
      .Database(c.Database().Name())
      .Collection(c.Name())
      .Deployment(cl.internals().deployment)
      .Crypt(cl.internals().crypt)
      .ServerAPI(cl.internals().serverAPI)
      .Authenticator(cl.internals().authenticator);
}

// Adds what the insert, update and delete commands take beyond fillWrite. Ordered is only a
// starting value here; a caller that wants unordered execution must set it after this call, as
// insert does.
template <typename Op>
void fillBatchedWrite(Op& op, const Collection& c, const std::shared_ptr<driver::session::Client>& sess,
                      const std::shared_ptr<const writeconcern::WriteConcern>& wc,
                      const description::SelectorPtr& sel) {
  fillWrite(op, c, sess, wc, sel);
  op.Ordered(true).Timeout(c.client()->Timeout()).Logger(c.client()->internals().logger);
}

}  // namespace

// These overloads give the bulk write code access to the template above, which has internal
// linkage and cannot be called from another source file.
void fillBulkCommand(driver::operation::Insert& op, const Collection& c,
                     const std::shared_ptr<driver::session::Client>& sess,
                     const std::shared_ptr<const writeconcern::WriteConcern>& wc, const description::SelectorPtr& sel) {
  fillBatchedWrite(op, c, sess, wc, sel);
}
void fillBulkCommand(driver::operation::Update& op, const Collection& c,
                     const std::shared_ptr<driver::session::Client>& sess,
                     const std::shared_ptr<const writeconcern::WriteConcern>& wc, const description::SelectorPtr& sel) {
  fillBatchedWrite(op, c, sess, wc, sel);
}
void fillBulkCommand(driver::operation::Delete& op, const Collection& c,
                     const std::shared_ptr<driver::session::Client>& sess,
                     const std::shared_ptr<const writeconcern::WriteConcern>& wc, const description::SelectorPtr& sel) {
  fillBatchedWrite(op, c, sess, wc, sel);
}

// ---- Inserts ------------------------------------------------------------------------------------------------

namespace {
// The _id of a document the caller gives, as the result will report it; one that does not decode is refused
// before anything is sent.
base::Result<bson::primitive::Any> insertedIDOf(bsoncore::Value id) {
  base::Result<bson::primitive::Any> v = bson::UnmarshalAny(id);
  // The text names the _id as the cause, while the decoder's error stays attached for callers that
  // inspect it.
  if (!v.ok())
    return base::WrapWithText("cannot read the _id of a document to insert: " + v.error().Message(), {v.error()});
  return v;
}
}  // namespace

// Shared by InsertOne and InsertMany. It encodes all documents and collects their _ids before it
// takes a session, so a bad document fails the whole call with nothing sent. docs and ids are
// filled in step: entry i of both belongs to documents[i], which is what lets the error handling
// at the end map a server index to an _id. Failures before execution return an empty id list.
Collection::insertOutcome Collection::insert(const base::Context& ctx, const std::vector<Encodable>& documents,
                                             const std::vector<options::InsertManyOptions>& opts) const {
  insertOutcome out;
  const bson::EncodeContext ec = encodeContext();
  // Documents given as BSON bytes that carry an _id are sent as they are; the others are encoded (or
  // copied) into `owned`, whose elements never move, and get an _id first when they lack one.
  std::deque<bsoncore::Buffer> owned;
  // Views only: each points into the caller's bytes or into a buffer in `owned`, so both must
  // outlive op.Execute.
  std::vector<bsoncore::Document> docs;
  std::vector<bson::primitive::Any>& ids = out.ids;
  docs.reserve(documents.size());
  ids.reserve(documents.size());
  for (const Encodable& d : documents) {
    if (d.absent()) return {{}, ErrNilDocument()};
    if (std::optional<bsoncore::ByteView> raw = d.rawDocument()) {
      bsoncore::Document view(*raw);
      if (base::Result<bsoncore::Value> id = view.LookupErr("_id"); id.ok()) {
        base::Result<bson::primitive::Any> given = insertedIDOf(*id);
        if (!given.ok()) return {{}, given.error()};
        docs.push_back(view);
        ids.push_back(std::move(*given));
        continue;
      }
      // Raw bytes without an _id are copied, because adding the field to them in place would
      // change the caller's data.
      owned.emplace_back(raw->begin(), raw->end());
    } else {
      base::Result<bsoncore::Buffer> enc = d.Document(ec);
      if (!enc.ok()) return {{}, enc.error()};
      owned.push_back(std::move(*enc));
    }
    bsoncore::Buffer& b = owned.back();
    if (base::Result<driver::OwnedValue> id = ensureID(b); !id.ok()) return {{}, id.error()};
    // The view is taken only after ensureID has run, since adding an _id changes the buffer's size
    // and may move its storage.
    bsoncore::Document view(bsoncore::ByteView(b.data(), b.size()));
    // The _id is read back from the finished buffer, so the id reported is the one that will be
    // sent, whether the caller or ensureID supplied it.
    base::Result<bsoncore::Value> id = view.LookupErr("_id");
    if (!id.ok()) return {{}, id.error()};
    base::Result<bson::primitive::Any> given = insertedIDOf(*id);
    if (!given.ok()) return {{}, given.error()};
    docs.push_back(view);
    ids.push_back(std::move(*given));
  }
  base::Result<writeSession> w = beginWrite(ctx);
  if (!w.ok()) return {{}, w.error()};
  options::InsertManyOptions o = options::MergeInsertManyOptions(opts);
  auto op = driver::operation::Insert::NewInsert(std::move(docs));
  fillBatchedWrite(op, *this, w->opSession, w->wc, w->selector);
  // Set only when true; an explicit false is treated like an absent option.
  if (o.BypassDocumentValidation.value_or(false)) op.BypassDocumentValidation(true);
  if (!o.Comment.IsEmpty()) {
    base::Result<driver::OwnedValue> c = marshalSingleValue(encodableOf(o.Comment), ec);
    if (!c.ok()) return {{}, c.error()};
    op.Comment(std::move(*c));
  }
  const bool ordered = o.Ordered.value_or(true);
  // Replaces the Ordered(true) that fillBatchedWrite has set, so it has to come after that call.
  op.Ordered(ordered);
  if (client_->internals().retryWrites) op.Retry(driver::RetryMode::RetryOncePerCommand);
  base::Status st = op.Execute(ctx);
  if (st.ok()) return out;
  // Removes the ids of documents that were not inserted. Any other kind of error leaves ids whole,
  // and the callers decide from processWriteError whether to report them.
  if (const auto* wce = base::As<driver::WriteCommandError>(st.error())) {
    int64_t removed = 0;
    for (const driver::WriteError& we : wce->WriteErrors) {
      // Server indexes refer to the full list, while ids shrinks as failures are erased. With
      // failures at 1 and 3, the first erases position 1 and makes removed 1; the second then
      // erases position 3 - 1 = 2, which holds the fourth document's id. This relies on the errors
      // arriving in ascending index order.
      const int64_t pos = we.Index - removed;
      if (pos < 0 || pos >= static_cast<int64_t>(ids.size())) continue;  // an index the batch never had
      // An ordered insert stops at its first failure, so that document and all later ones are
      // missing. With five documents and a failure at index 2, resize(2) keeps the ids of
      // documents 0 and 1.
      if (ordered) {
        ids.resize(static_cast<size_t>(pos));
        break;
      }
      ids.erase(ids.begin() + pos);
      ++removed;
    }
  }
  out.err = st.error();
  return out;
}

// Runs as an ordered insert of one document. The result is returned, possibly along with an error,
// when processWriteError answers returnAll or returnOne; otherwise the caller gets the error
// alone.
WriteOutcome<InsertOneResult> Collection::InsertOne(const base::Context& ctx, Encodable document,
                                                    const std::vector<options::InsertOneOptions>& opts) const {
  options::InsertOneOptions o = options::MergeInsertOneOptions(opts);
  options::InsertManyOptions many;
  many.Ordered = true;
  if (o.BypassDocumentValidation.value_or(false)) many.BypassDocumentValidation = true;
  many.Comment = o.Comment;
  insertOutcome r = insert(ctx, {document}, {many});
  processedWriteError p = processWriteError(r.err);
  if (p.kind == returnResult::returnAll || p.kind == returnResult::returnOne) {
    InsertOneResult res;
    // A write error for index 0 makes insert cut the list to nothing, so front() may be read only
    // after this check; InsertedID then keeps its default.
    if (!r.ids.empty()) res.InsertedID = std::move(r.ids.front());
    return {res, p.err};
  }
  return {std::nullopt, p.err};
}

// Refuses an empty list before any work. After a partial failure the caller can get both a result,
// holding the ids that remain after insert's trimming, and an error.
WriteOutcome<InsertManyResult> Collection::InsertMany(const base::Context& ctx, const std::vector<Encodable>& documents,
                                                      const std::vector<options::InsertManyOptions>& opts) const {
  if (documents.empty()) return {std::nullopt, ErrEmptySlice()};
  insertOutcome r = insert(ctx, documents, opts);
  processedWriteError p = processWriteError(r.err);
  if (p.kind != returnResult::returnAll && p.kind != returnResult::returnMany) return {std::nullopt, p.err};
  InsertManyResult res;
  res.InsertedIDs = std::move(r.ids);
  // Callers of the many form are given a BulkWriteException, so the write errors, the write
  // concern error and the labels are carried over from the WriteException.
  if (const auto* we = base::As<WriteException>(p.err)) {
    auto bwe = std::make_shared<BulkWriteException>();
    for (const WriteError& e : we->WriteErrors) {
      BulkWriteError b;
      b.WriteError = e;
      bwe->WriteErrors.push_back(std::move(b));
    }
    bwe->WriteConcernError = we->WriteConcernError;
    bwe->Labels = we->Labels;
    // This must come last: `we` points into the error held by p.err, and replacing that error may
    // free it.
    p.err = base::Error(std::move(bwe));
  }
  return {res, p.err};
}

// ---- Deletes ------------------------------------------------------------------------------------------------

WriteOutcome<DeleteResult> Collection::deleteDocs(const base::Context& ctx, Encodable filter, bool deleteOne,
                                                  bool multiCall,
                                                  const std::vector<options::DeleteOptions>& opts) const {
  // Shared by DeleteOne and DeleteMany. deleteOne shapes the statement and allows the retry, while
  // multiCall only selects which partial outcome still yields a result. The session is taken
  // before the statement is encoded; an early return on a failed encoding ends an implicit one
  // through w's guard.
  const bson::EncodeContext ec = encodeContext();
  if (filter.absent()) return {std::nullopt, ErrNilDocument()};
  base::Result<writeSession> w = beginWrite(ctx);
  if (!w.ok()) return {std::nullopt, w.error()};
  options::DeleteOptions o = options::MergeDeleteOptions(opts);
  base::Result<bsoncore::Buffer> stmt = createDeleteDoc(filter, o.Collation.get(), o.Hint, deleteOne, ec);
  if (!stmt.ok()) return {std::nullopt, stmt.error()};
  // The operation gets views of this vector's buffers, so it must stay in place and unchanged
  // until Execute has returned.
  std::vector<bsoncore::Buffer> stmts{std::move(*stmt)};
  auto op = driver::operation::Delete::NewDelete(documentViews(stmts));
  fillBatchedWrite(op, *this, w->opSession, w->wc, w->selector);
  if (!o.Comment.IsEmpty()) {
    base::Result<driver::OwnedValue> c = marshalSingleValue(encodableOf(o.Comment), ec);
    if (!c.ok()) return {std::nullopt, c.error()};
    op.Comment(std::move(*c));
  }
  // The hint itself was put into the statement by createDeleteDoc; the command is told only that
  // one is present.
  if (!o.Hint.IsEmpty()) op.Hint(true);
  if (!o.Let.IsEmpty()) {
    base::Result<bsoncore::Buffer> l = marshalDocument(encodableOf(o.Let), ec);
    if (!l.ok()) return {std::nullopt, l.error()};
    op.Let(std::move(*l));
  }
  // A retry is requested only for a single-document delete. A delete of many documents may have
  // been partly done when it failed, so repeating it is not the same as running it once.
  if (deleteOne && client_->internals().retryWrites) op.Retry(driver::RetryMode::RetryOncePerCommand);
  base::Status st = op.Execute(ctx);
  processedWriteError p = processWriteError(st.ok() ? base::Error() : st.error());
  // returnAll always yields a result; otherwise the kind has to match the form of the call. A
  // DeleteOne whose error maps to returnMany, for example, returns the error with no result.
  const bool due = p.kind == returnResult::returnAll ||
                   (multiCall ? p.kind == returnResult::returnMany : p.kind == returnResult::returnOne);
  if (!due) return {std::nullopt, p.err};
  DeleteResult res;
  res.DeletedCount = op.Result().N;
  return {res, p.err};
}

WriteOutcome<DeleteResult> Collection::DeleteOne(const base::Context& ctx, Encodable filter,
                                                 const std::vector<options::DeleteOptions>& opts) const {
  return deleteDocs(ctx, filter, true, false, opts);
}

WriteOutcome<DeleteResult> Collection::DeleteMany(const base::Context& ctx, Encodable filter,
                                                  const std::vector<options::DeleteOptions>& opts) const {
  return deleteDocs(ctx, filter, false, true, opts);
}

// ---- Updates ------------------------------------------------------------------------------------------------

WriteOutcome<UpdateResult> Collection::updateOrReplace(const base::Context& ctx, const bsoncore::Buffer& filter,
                                                       Encodable update, bool multi, bool multiCall, bool dollarKeys,
                                                       const std::vector<options::UpdateOptions>& opts) const {
  // Shared by the update and replace methods, which pass a filter already encoded. multi goes into
  // the statement and rules out the retry, multiCall selects which partial outcome yields a
  // result, and dollarKeys tells createUpdateDoc whether update operators are expected (updates)
  // or not (replacements). The statement is built before a session is taken, so a malformed update
  // costs none.
  const bson::EncodeContext ec = encodeContext();
  options::UpdateOptions o = options::MergeUpdateOptions(opts);
  base::Result<bsoncore::Buffer> stmt =
      createUpdateDoc(filter, update, o.Hint, o.ArrayFilters.get(), o.Collation.get(), o.Upsert, multi, dollarKeys, ec);
  if (!stmt.ok()) return {std::nullopt, stmt.error()};
  base::Result<writeSession> w = beginWrite(ctx);
  if (!w.ok()) return {std::nullopt, w.error()};
  std::vector<bsoncore::Buffer> stmts{std::move(*stmt)};
  auto op = driver::operation::Update::NewUpdate(documentViews(stmts));
  fillBatchedWrite(op, *this, w->opSession, w->wc, w->selector);
  // Hint and array filters travel inside the statement; these two calls only flag their presence
  // on the command.
  if (!o.Hint.IsEmpty()) op.Hint(true);
  if (o.ArrayFilters) op.ArrayFilters(true);
  if (!o.Let.IsEmpty()) {
    base::Result<bsoncore::Buffer> l = marshalDocument(encodableOf(o.Let), ec);
    if (!l.ok()) return {std::nullopt, l.error()};
    op.Let(std::move(*l));
  }
  if (o.BypassDocumentValidation.value_or(false)) op.BypassDocumentValidation(true);
  if (!o.Comment.IsEmpty()) {
    base::Result<driver::OwnedValue> c = marshalSingleValue(encodableOf(o.Comment), ec);
    if (!c.ok()) return {std::nullopt, c.error()};
    op.Comment(std::move(*c));
  }
  // As with deletes, only a write limited to one document asks for a retry.
  if (!multi && client_->internals().retryWrites) op.Retry(driver::RetryMode::RetryOncePerCommand);
  base::Status st = op.Execute(ctx);
  processedWriteError p = processWriteError(st.ok() ? base::Error() : st.error());
  const bool due = p.kind == returnResult::returnAll ||
                   (multiCall ? p.kind == returnResult::returnMany : p.kind == returnResult::returnOne);
  if (!due) return {std::nullopt, p.err};
  const driver::operation::UpdateResult r = op.Result();
  UpdateResult res;
  res.MatchedCount = r.N;
  res.ModifiedCount = r.NModified;
  res.UpsertedCount = static_cast<int64_t>(r.Upserted.size());
  if (!r.Upserted.empty()) {
    res.UpsertedID = r.Upserted.front().ID;
    // The server's count includes the upserted document, which matched nothing. An upsert that
    // inserts reports N = 1, so MatchedCount becomes 0 and UpsertedCount 1.
    res.MatchedCount = r.N - 1;
  }
  return {res, p.err};
}

// Builds the filter {_id: id} itself and then runs as UpdateOne does; an id of 7 gives {_id: 7}.
// An absent id is refused first, so that it cannot turn into a filter on some other value.
WriteOutcome<UpdateResult> Collection::UpdateByID(const base::Context& ctx, Encodable id, Encodable update,
                                                  const std::vector<options::UpdateOptions>& opts) const {
  if (id.absent()) return {std::nullopt, ErrNilValue()};
  base::Result<driver::OwnedValue> v = marshalSingleValue(id, encodeContext());
  if (!v.ok()) return {std::nullopt, v.error()};
  bsoncore::Buffer filter;
  // start marks where the document begins in the buffer; CloseDocument needs it to fill in the
  // length once the element has been appended.
  int32_t start = bsoncore::AppendDocumentStart(filter);
  bsoncore::AppendValueElement(filter, "_id", v->View());
  bsoncore::CloseDocument(filter, start);
  return updateOrReplace(ctx, filter, update, false, false, true, opts);
}

WriteOutcome<UpdateResult> Collection::UpdateOne(const base::Context& ctx, Encodable filter, Encodable update,
                                                 const std::vector<options::UpdateOptions>& opts) const {
  base::Result<bsoncore::Buffer> f = marshalDocument(filter, encodeContext());
  if (!f.ok()) return {std::nullopt, f.error()};
  return updateOrReplace(ctx, *f, update, false, false, true, opts);
}

// Passes true for both multi and multiCall: the statement covers every match, no retry is
// requested, and a returnMany outcome still yields a result.
WriteOutcome<UpdateResult> Collection::UpdateMany(const base::Context& ctx, Encodable filter, Encodable update,
                                                  const std::vector<options::UpdateOptions>& opts) const {
  base::Result<bsoncore::Buffer> f = marshalDocument(filter, encodeContext());
  if (!f.ok()) return {std::nullopt, f.error()};
  return updateOrReplace(ctx, *f, update, true, true, true, opts);
}

// Runs as a single-document update with dollarKeys false, which marks the document as a
// replacement rather than a set of operators.
WriteOutcome<UpdateResult> Collection::ReplaceOne(const base::Context& ctx, Encodable filter, Encodable replacement,
                                                  const std::vector<options::ReplaceOptions>& opts) const {
  base::Result<bsoncore::Buffer> f = marshalDocument(filter, encodeContext());
  if (!f.ok()) return {std::nullopt, f.error()};
  std::vector<options::UpdateOptions> updateOpts;
  // The options are converted one for one and left unmerged, so updateOrReplace merges them in the
  // caller's order. ArrayFilters stays unset, as a replacement has none.
  for (const options::ReplaceOptions& r : opts) {
    options::UpdateOptions u;
    u.BypassDocumentValidation = r.BypassDocumentValidation;
    u.Collation = r.Collation;
    u.Upsert = r.Upsert;
    u.Hint = r.Hint;
    u.Let = r.Let;
    u.Comment = r.Comment;
    updateOpts.push_back(std::move(u));
  }
  return updateOrReplace(ctx, *f, replacement, false, false, false, updateOpts);
}

// ---- Bulk write ---------------------------------------------------------------------------------------------

WriteOutcome<BulkWriteResult> Collection::BulkWrite(const base::Context& ctx, const WriteModels& models,
                                                    const std::vector<options::BulkWriteOptions>& opts) const {
  // An empty list is refused before a session is taken. A null model is found only after that, and
  // w's guard then ends an implicit session on the early return.
  if (models.empty()) return {std::nullopt, ErrEmptySlice()};
  base::Result<writeSession> w = beginWrite(ctx);
  if (!w.ok()) return {std::nullopt, w.error()};
  for (const auto& m : models) {
    if (!m) return {std::nullopt, ErrNilDocument()};
  }
  options::BulkWriteOptions o = options::MergeBulkWriteOptions(opts);
  bulkWrite op;
  op.comment = o.Comment;
  op.ordered = o.Ordered;
  op.bypassDocumentValidation = o.BypassDocumentValidation;
  op.models = models;
  op.session = w->opSession;
  // A plain pointer to this handle, which is sound because op is a local that does not outlive the
  // call.
  op.collection = this;
  op.selector = w->selector;
  op.writeConcern = w->wc;
  op.let = o.Let;
  base::Status st = op.execute(ctx);
  // The result is returned even on failure, so the caller can see what was done before the error.
  return {op.result, st.ok() ? base::Error() : replaceErrors(st.error())};
}

// ---- Find-and-modify ----------------------------------------------------------------------------------------

SingleResult Collection::findAndModify(const base::Context& ctx, driver::operation::FindAndModify& op) const {
  // The common end of the three FindOneAnd methods. They finish encoding the command before they
  // call this, so an option that fails to encode never takes a session. The time-out is already
  // set by newFindAndModify, which is why fillWrite suffices here.
  base::Result<writeSession> w = beginWrite(ctx);
  if (!w.ok()) return SingleResult(w.error());
  fillWrite(op, *this, w->opSession, w->wc, w->selector);
  // A find-and-modify touches at most one document, so unlike the delete and update workers it
  // needs no check for a many-document form before asking for a retry.
  if (client_->internals().retryWrites) op.Retry(driver::RetryMode::RetryOnce);
  base::Status st = op.Execute(ctx);
  if (!st.ok()) return SingleResult(processWriteError(st.error()).err);
  return SingleResult(ctx, op.Result().Value, nullptr, bsonOpts_, registry_);
}

namespace {
// The options every find-and-modify shares, applied only when present.
struct famApplier {
  // Both members are references: the operation and the encode context must outlive the applier,
  // and a copy of the applier still writes to the same operation.
  driver::operation::FindAndModify& op;
  const bson::EncodeContext& ec;
  // Cannot fail, but returns a Status so that it can be used in the same checks and lists as the
  // other option methods.
  base::Status collation(const std::shared_ptr<const options::Collation>& c) {
    if (c) op.Collation(collationBytes(*c));
    return nullptr;
  }
  base::Status comment(const bson::primitive::Any& c) {
    if (c.IsEmpty()) return nullptr;
    KL_ASSIGN_OR_RETURN(driver::OwnedValue v, marshalSingleValue(encodableOf(c), ec));
    op.Comment(std::move(v));
    return nullptr;
  }
  base::Status projection(const bson::primitive::Any& p) {
    if (p.IsEmpty()) return nullptr;
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer d, marshalDocument(encodableOf(p), ec));
    op.Fields(std::move(d));
    return nullptr;
  }
  base::Status sort(const bson::primitive::Any& s) {
    if (s.IsEmpty()) return nullptr;
    // Key order decides a sort, as {a: 1, b: -1} and {b: -1, a: 1} sort differently, so this goes
    // through orderedDocument and not marshalDocument. The hint below is handled in the same way.
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer d, orderedDocument(encodableOf(s), ec, "sort"));
    op.Sort(std::move(d));
    return nullptr;
  }
  base::Status hint(const bson::primitive::Any& h) {
    if (h.IsEmpty()) return nullptr;
    KL_ASSIGN_OR_RETURN(driver::OwnedValue v, orderedValue(encodableOf(h), ec, "hint"));
    op.Hint(std::move(v));
    return nullptr;
  }
  base::Status let(const bson::primitive::Any& l) {
    if (l.IsEmpty()) return nullptr;
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer d, marshalDocument(encodableOf(l), ec));
    op.Let(std::move(d));
    return nullptr;
  }
  void returnDocument(const std::optional<options::ReturnDocument>& r) {
    // An absent option sends nothing and leaves the choice to the server; Before is sent as false
    // and After as true.
    if (r) op.NewDocument(*r == options::ReturnDocument::After);
  }
  void bypass(const std::optional<bool>& b) {
    if (b.value_or(false)) op.BypassDocumentValidation(true);
  }
};

// The options of the replace and update forms, in the order they reach the command.
template <typename O>
base::Status applyModifyOptions(famApplier a, const O& o) {
  // Stops at the first option that fails to encode. The operation is then only partly filled and
  // must be discarded, which both callers do by returning the error. ArrayFilters is left to
  // FindOneAndUpdate, as the replace form does not have it.
  a.bypass(o.BypassDocumentValidation);
  KL_RETURN_IF_ERROR(a.collation(o.Collation));
  KL_RETURN_IF_ERROR(a.comment(o.Comment));
  KL_RETURN_IF_ERROR(a.projection(o.Projection));
  a.returnDocument(o.ReturnDocument);
  KL_RETURN_IF_ERROR(a.sort(o.Sort));
  // Sent whenever present, even when false, unlike bypass, which sends only true.
  if (o.Upsert) a.op.Upsert(*o.Upsert);
  KL_RETURN_IF_ERROR(a.hint(o.Hint));
  return a.let(o.Let);
}

// Starts a command with the encoded filter and the time limits. Session, write concern and
// selector are added later by findAndModify.
base::Result<driver::operation::FindAndModify> newFindAndModify(const Collection& c, const Encodable& filter,
                                                                std::optional<options::Duration> maxTime) {
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer q, marshalDocument(filter, c.encodeContext()));
  auto op = driver::operation::FindAndModify::NewFindAndModify(std::move(q));
  op.ServerAPI(c.client()->internals().serverAPI).Authenticator(c.client()->internals().authenticator);
  op.Timeout(c.client()->Timeout()).MaxTime(maxTime);
  return op;
}
}  // namespace

SingleResult Collection::FindOneAndDelete(const base::Context& ctx, Encodable filter,
                                          const std::vector<options::FindOneAndDeleteOptions>& opts) const {
  options::FindOneAndDeleteOptions o = options::MergeFindOneAndDeleteOptions(opts);
  base::Result<driver::operation::FindAndModify> op = newFindAndModify(*this, filter, o.MaxTime);
  if (!op.ok()) return SingleResult(op.error());
  op->Remove(true);
  const bson::EncodeContext ec = encodeContext();
  famApplier a{*op, ec};
  // All six calls run, in this order, before the loop looks at the first status. The first failure
  // is returned and the operation dropped, so options applied after a failed one have no effect.
  for (const base::Status& st : {a.collation(o.Collation), a.comment(o.Comment), a.projection(o.Projection),
                                 a.sort(o.Sort), a.hint(o.Hint), a.let(o.Let)}) {
    if (!st.ok()) return SingleResult(st.error());
  }
  return findAndModify(ctx, *op);
}

SingleResult Collection::FindOneAndReplace(const base::Context& ctx, Encodable filter, Encodable replacement,
                                           const std::vector<options::FindOneAndReplaceOptions>& opts) const {
  options::FindOneAndReplaceOptions o = options::MergeFindOneAndReplaceOptions(opts);
  base::Result<driver::operation::FindAndModify> op = newFindAndModify(*this, filter, o.MaxTime);
  if (!op.ok()) return SingleResult(op.error());
  const bson::EncodeContext ec = encodeContext();
  base::Result<bsoncore::Buffer> r = marshalDocument(replacement, ec);
  if (!r.ok()) return SingleResult(r.error());
  // A replacement must be a plain document: {$set: {a: 1}} is refused here, since the server would
  // take it as an update. The check views r's buffer, so it has to run before r is moved into the
  // operation below.
  if (base::Status st = ensureNoDollarKey(bsoncore::Document(bsoncore::ByteView(r->data(), r->size()))); !st.ok()) {
    return SingleResult(st.error());
  }
  op->Update(driver::OwnedValue{bsoncore::Type::EmbeddedDocument, std::move(*r)});
  if (base::Status st = applyModifyOptions(famApplier{*op, ec}, o); !st.ok()) return SingleResult(st.error());
  return findAndModify(ctx, *op);
}

SingleResult Collection::FindOneAndUpdate(const base::Context& ctx, Encodable filter, Encodable update,
                                          const std::vector<options::FindOneAndUpdateOptions>& opts) const {
  options::FindOneAndUpdateOptions o = options::MergeFindOneAndUpdateOptions(opts);
  base::Result<driver::operation::FindAndModify> op = newFindAndModify(*this, filter, o.MaxTime);
  if (!op.ok()) return SingleResult(op.error());
  const bson::EncodeContext ec = encodeContext();
  // The last argument is true because this form expects update operators, the opposite of the
  // check in FindOneAndReplace.
  base::Result<driver::OwnedValue> u = marshalUpdateValue(update, ec, true);
  if (!u.ok()) return SingleResult(u.error());
  op->Update(std::move(*u));
  if (o.ArrayFilters) {
    // Works on a copy, so a registry given with the array filters encodes the filters only and the
    // remaining options keep the collection's registry.
    bson::EncodeContext afec = ec;
    if (o.ArrayFilters->Registry) afec.Registry = o.ArrayFilters->Registry.get();
    base::Result<bson::MarshaledValue> arr = bson::MarshalValueAppendWithContext(afec, {}, o.ArrayFilters->Filters);
    if (!arr.ok()) return SingleResult(arr.error());
    op->ArrayFilters(std::move(arr->data));
  }
  if (base::Status st = applyModifyOptions(famApplier{*op, ec}, o); !st.ok()) return SingleResult(st.error());
  return findAndModify(ctx, *op);
}

// ---- Drop ---------------------------------------------------------------------------------------------------

base::Status Collection::Drop(const base::Context& ctx) const { return drop(ctx); }

// Runs through beginWrite like the document writes, so the transaction and write concern rules
// there apply to a drop as well. fillWrite sets no time-out, hence the separate call, and no retry
// is requested.
base::Status Collection::drop(const base::Context& ctx) const {
  KL_ASSIGN_OR_RETURN(writeSession w, beginWrite(ctx));
  auto op = driver::operation::DropCollection::NewDropCollection();
  fillWrite(op, *this, w.opSession, w.wc, w.selector);
  op.Timeout(client_->Timeout());
  base::Status st = op.Execute(ctx);
  if (st.ok()) return nullptr;
  // Dropping a collection that does not exist counts as success, so calling Drop twice in a row
  // gives no error the second time.
  if (const auto* de = dynamic_cast<const driver::Error*>(st.error().get()); de != nullptr && de->NamespaceNotFound()) {
    return nullptr;
  }
  return replaceErrors(st.error());
}

}  // namespace quarn
