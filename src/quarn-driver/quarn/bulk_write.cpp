/*
 * Runs a list of write models as insert, update and delete commands and folds the outcomes into
 * one result and one error. execute groups the models with createBatches, then hands each
 * non-empty batch to a batchRunner, which encodes the models, executes one operation and
 * translates the reply. A batch carries the caller's indexes beside its models, and through them
 * batch-relative positions in replies are mapped back for write errors and upserted ids. Encoding
 * happens batch by batch, so a model that cannot be encoded may be found only after earlier
 * batches were sent.
 */
#include "quarn-driver/quarn/bulk_write.h"

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation/delete.h"
#include "quarn-driver/driver/operation/insert.h"
#include "quarn-driver/driver/operation/update.h"
#include "quarn-driver/quarn/bulk_write_internal.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client_internal.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

// Defined with the collection's writes: the fields a write command takes from the handle.
void fillBulkCommand(driver::operation::Insert& op, const Collection& c,
                     const std::shared_ptr<driver::session::Client>& sess,
                     const std::shared_ptr<const writeconcern::WriteConcern>& wc, const description::SelectorPtr& sel);
// The overloads let the batch runner's common template make one call that resolves by operation
// type.
void fillBulkCommand(driver::operation::Update& op, const Collection& c,
                     const std::shared_ptr<driver::session::Client>& sess,
                     const std::shared_ptr<const writeconcern::WriteConcern>& wc, const description::SelectorPtr& sel);
void fillBulkCommand(driver::operation::Delete& op, const Collection& c,
                     const std::shared_ptr<driver::session::Client>& sess,
                     const std::shared_ptr<const writeconcern::WriteConcern>& wc, const description::SelectorPtr& sel);

namespace {
// Kinds that can touch many documents are not retryable. A ReplaceOneModel reports updateOne and
// therefore counts as retryable.
bool retryableKind(writeModelKind k) {
  return k == writeModelKind::insert || k == writeModelKind::updateOne || k == writeModelKind::deleteOne;
}

// index is the statement's position within its batch, as the server reports it; run turns it into
// the caller's index.
struct upserted {
  int64_t index = 0;
  bson::primitive::Any id;
};

// What one command of a batch reports.
struct commandResult {
  // Documents inserted, deleted or matched, depending on the command; for updates the server
  // counts upserts here as well.
  int64_t n = 0;
  // Filled by runUpdate only, as are the upserts.
  int64_t nModified = 0;
  std::vector<upserted> upserts;
};

// What one batch adds to the bulk write, with upserted ids already under the caller's indexes. err
// can be set together with wce and writeErrors, namely when a write-command error arrives wrapped
// in another error.
struct batchOutcome {
  BulkWriteResult result;
  std::shared_ptr<const WriteConcernError> wce;
  std::vector<BulkWriteError> writeErrors;
  std::vector<std::string> labels;
  base::Error err;  // a failure that is not a write-command error
};

}  // namespace

// Ordered mode must keep the caller's sequence, so only neighbours of the same kind share a batch:
// insert, insert, deleteOne, insert gives three batches with indexes {0,1}, {2} and {3}. Unordered
// mode regroups by kind: the same list gives insert {0,1,3} and deleteOne {2}, and the other three
// batches stay empty.
std::vector<bulkWriteBatch> createBatches(const WriteModels& models, bool ordered) {
  std::vector<bulkWriteBatch> batches;
  if (ordered) {
    std::optional<writeModelKind> prev;
    for (size_t i = 0; i < models.size(); ++i) {
      const writeModelKind k = models[i]->kind();
      if (!prev || *prev != k) {
        batches.push_back(bulkWriteBatch{{}, retryableKind(k), {}});
        prev = k;
      }
      if (!retryableKind(k)) batches.back().canRetry = false;
      batches.back().models.push_back(models[i]);
      batches.back().indexes.push_back(static_cast<int64_t>(i));
    }
    return batches;
  }
  // A kind's number is used directly as its batch's position, so this size and the loop bound
  // below must grow with writeModelKind; a sixth kind would index past the end.
  batches.resize(5);
  for (int k = 0; k < 5; ++k) batches[k].canRetry = retryableKind(static_cast<writeModelKind>(k));
  for (size_t i = 0; i < models.size(); ++i) {
    bulkWriteBatch& b = batches[static_cast<size_t>(models[i]->kind())];
    b.models.push_back(models[i]);
    b.indexes.push_back(static_cast<int64_t>(i));
  }
  return batches;
}

// For a batch with indexes {1, 4}, a reported Index of 1 becomes 4, and Request is the batch's
// second model. The output keeps the order of errs.
std::vector<BulkWriteError> batchWriteErrors(const std::vector<driver::WriteError>& errs, const bulkWriteBatch& batch) {
  std::vector<BulkWriteError> out;
  out.reserve(errs.size());
  for (const driver::WriteError& we : errs) {
    BulkWriteError b;
    // A write error naming a statement outside the batch keeps the server's index: it cannot be mapped.
    const bool inBatch = we.Index >= 0 && we.Index < static_cast<int64_t>(batch.indexes.size());
    b.WriteError.Index = inBatch ? batch.indexes[static_cast<size_t>(we.Index)] : we.Index;
    b.WriteError.Code = we.Code;
    b.WriteError.Msg = we.Msg;
    b.WriteError.Details = we.Details;
    b.WriteError.Raw = we.Raw;
    if (inBatch) b.Request = batch.models[static_cast<size_t>(we.Index)];
    out.push_back(std::move(b));
  }
  return out;
}

namespace {
class batchRunner {
 public:
  // Keeps references to the bulk write and the collection, so both must outlive the runner. The
  // encode context is obtained once and serves all batches.
  batchRunner(const bulkWrite& bw, const Collection& c) : bw_(bw), c_(c), ec_(c.encodeContext()) {}

  // The batch must not be empty: its first model's kind selects the command for all of its models.
  batchOutcome run(const base::Context& ctx, const bulkWriteBatch& batch) {
    batchOutcome out;
    commandResult cr;
    base::Error err;
    const writeModelKind kind = batch.models.front()->kind();
    if (kind == writeModelKind::insert) {
      err = runInsert(ctx, batch, cr);
    } else if (kind == writeModelKind::deleteOne || kind == writeModelKind::deleteMany) {
      err = runDelete(ctx, batch, cr);
    } else {
      err = runUpdate(ctx, batch, cr);
    }
    // base::As also finds a write-command error inside a wrapping error. With one, counts and
    // write errors are still collected below; any other failure returns just the error, and the
    // counts in cr are dropped.
    const auto* wce = base::As<driver::WriteCommandError>(err);
    if (err && wce == nullptr) {
      out.err = err;
      return out;
    }
    if (wce != nullptr) {
      out.labels = wce->Labels;
      out.wce = convertDriverWriteConcernError(wce->WriteConcernError.get());
      out.writeErrors = batchWriteErrors(wce->WriteErrors, batch);
      // Write errors inside a reply that could not be read: the batch failed as a command too, and that
      // failure (which still carries the write errors) is what the caller must see.
      if (wce != err.get()) out.err = err;
    }
    if (kind == writeModelKind::insert) {
      out.result.InsertedCount = cr.n;
    } else if (kind == writeModelKind::deleteOne || kind == writeModelKind::deleteMany) {
      out.result.DeletedCount = cr.n;
    } else {
      // Upserts are still included in this number; execute subtracts them after the last batch.
      out.result.MatchedCount = cr.n;
      out.result.ModifiedCount = cr.nModified;
      out.result.UpsertedCount = static_cast<int64_t>(cr.upserts.size());
      for (const upserted& u : cr.upserts) {
        if (u.index < 0 || u.index >= static_cast<int64_t>(batch.indexes.size())) {
          batchOutcome unreadable;  // the reply is not to be trusted: the batch keeps no counts
          unreadable.err =
              base::MakeError<driver::ResponseError>("upserted index outside the batch in server reply", nullptr);
          return unreadable;
        }
        // With batch indexes {2, 5}, an upsert reported at position 1 is stored under 5.
        out.result.UpsertedIDs[batch.indexes[static_cast<size_t>(u.index)]] = u.id;
      }
    }
    return out;
  }

 private:
  // Sets what the three operations share. It runs after the models are encoded and before Execute,
  // so a comment that cannot be marshalled fails the batch before anything is sent for it.
  template <typename Op>
  base::Status common(Op& op, const bulkWriteBatch& batch) {
    fillBulkCommand(op, c_, bw_.session, bw_.writeConcern, bw_.selector);
    if (!bw_.comment.IsEmpty()) {
      KL_ASSIGN_OR_RETURN(driver::OwnedValue v, marshalSingleValue(encodableOf(bw_.comment), ec_));
      op.Comment(std::move(v));
    }
    // An absent value is not turned into true here; the operation is left with its own default.
    if (bw_.ordered) op.Ordered(*bw_.ordered);
    // Both the client's setting and the batch must allow a retry: with retryWrites on, an
    // updateMany batch still runs with RetryNone.
    const bool retry = c_.client()->internals().retryWrites && batch.canRetry;
    op.Retry(retry ? driver::RetryMode::RetryOncePerCommand : driver::RetryMode::RetryNone);
    return nullptr;
  }
  // Called for deletes and updates but not for inserts. The value is encoded anew for each batch.
  template <typename Op>
  base::Status let(Op& op) {
    if (bw_.let.IsEmpty()) return nullptr;
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer l, marshalDocument(encodableOf(bw_.let), ec_));
    op.Let(std::move(l));
    return nullptr;
  }

  base::Error runInsert(const base::Context& ctx, const bulkWriteBatch& batch, commandResult& cr) {
    std::vector<bsoncore::Buffer> docs;
    for (const auto& m : batch.models) {
      const auto& im = static_cast<const InsertOneModel&>(*m);
      base::Result<bsoncore::Buffer> d = marshalDocument(encodableOf(im.Document), ec_);
      if (!d.ok()) return d.error();
      // Only a failure matters here; the id itself is dropped, since BulkWriteResult has no field
      // for inserted ids.
      if (base::Result<driver::OwnedValue> id = ensureID(*d); !id.ok()) return id.error();
      docs.push_back(std::move(*d));
    }
    // The operation is built from views of docs, so docs must stay alive and unchanged until
    // Execute returns.
    auto op = driver::operation::Insert::NewInsert(documentViews(docs));
    if (base::Status st = common(op, batch); !st.ok()) return st.error();
    if (bw_.bypassDocumentValidation.value_or(false)) op.BypassDocumentValidation(true);
    base::Status st = op.Execute(ctx);
    // Read before the status is looked at: when some statements failed, others may have succeeded,
    // and run keeps their count if the error is a write-command error.
    cr.n = op.Result().N;
    return st.ok() ? base::Error() : st.error();
  }

  base::Error runDelete(const base::Context& ctx, const bulkWriteBatch& batch, commandResult& cr) {
    std::vector<bsoncore::Buffer> docs;
    bool hint = false;
    for (const auto& m : batch.models) {
      // The kind alone decides the static_cast, so a model reporting deleteOne must really be a
      // DeleteOneModel. Exactly one of d1 and dn is non-null.
      const bool one = m->kind() == writeModelKind::deleteOne;
      const auto* d1 = one ? static_cast<const DeleteOneModel*>(m.get()) : nullptr;
      const auto* dn = one ? nullptr : static_cast<const DeleteManyModel*>(m.get());
      const bson::primitive::Any& h = one ? d1->Hint : dn->Hint;
      // The command has one flag for the whole batch, set as soon as one statement has a hint; the
      // hint itself goes into that statement's document.
      hint = hint || !h.IsEmpty();
      base::Result<bsoncore::Buffer> d =
          one ? createDeleteDoc(encodableOf(d1->Filter), d1->Collation.get(), h, true, ec_)
              : createDeleteDoc(encodableOf(dn->Filter), dn->Collation.get(), h, false, ec_);
      if (!d.ok()) return d.error();
      docs.push_back(std::move(*d));
    }
    auto op = driver::operation::Delete::NewDelete(documentViews(docs));
    if (base::Status st = common(op, batch); !st.ok()) return st.error();
    if (base::Status st = let(op); !st.ok()) return st.error();
    op.Hint(hint);
    base::Status st = op.Execute(ctx);
    cr.n = op.Result().N;
    return st.ok() ? base::Error() : st.error();
  }

  base::Error runUpdate(const base::Context& ctx, const bulkWriteBatch& batch, commandResult& cr) {
    std::vector<bsoncore::Buffer> docs;
    bool hint = false, arrayFilters = false;
    for (const auto& m : batch.models) {
      // Shared by the three model types. It captures by reference so that hint and arrayFilters
      // accumulate over the batch. multi is true just for UpdateManyModel, and dollarKeys is true
      // for both updates but false for a replacement.
      const auto build = [&](const bson::primitive::Any& filter, const bson::primitive::Any& update,
                             const bson::primitive::Any& h, const options::ArrayFilters* af,
                             const options::Collation* coll, std::optional<bool> upsert, bool multi,
                             bool dollarKeys) -> base::Result<bsoncore::Buffer> {
        hint = hint || !h.IsEmpty();
        arrayFilters = arrayFilters || af != nullptr;
        KL_ASSIGN_OR_RETURN(bsoncore::Buffer f, marshalDocument(encodableOf(filter), ec_));
        return createUpdateDoc(f, encodableOf(update), h, af, coll, upsert, multi, dollarKeys, ec_);
      };
      // UpdateOneModel and ReplaceOneModel both report updateOne and can share a batch, so the
      // dynamic type has to tell them apart. The last branch takes whatever is neither update
      // model as a replacement; a new model with an update kind would need a branch of its own.
      const auto* u = dynamic_cast<const UpdateOneModel*>(m.get());
      const auto* um = dynamic_cast<const UpdateManyModel*>(m.get());
      const auto* r = dynamic_cast<const ReplaceOneModel*>(m.get());
      base::Result<bsoncore::Buffer> d =
          u    ? build(u->Filter, u->Update, u->Hint, u->ArrayFilters.get(), u->Collation.get(), u->Upsert, false, true)
          : um ? build(um->Filter, um->Update, um->Hint, um->ArrayFilters.get(), um->Collation.get(), um->Upsert, true,
                       true)
               : build(r->Filter, r->Replacement, r->Hint, nullptr, r->Collation.get(), r->Upsert, false, false);
      if (!d.ok()) return d.error();
      docs.push_back(std::move(*d));
    }
    auto op = driver::operation::Update::NewUpdate(documentViews(docs));
    if (base::Status st = common(op, batch); !st.ok()) return st.error();
    if (base::Status st = let(op); !st.ok()) return st.error();
    op.Hint(hint).ArrayFilters(arrayFilters);
    if (bw_.bypassDocumentValidation.value_or(false)) op.BypassDocumentValidation(true);
    base::Status st = op.Execute(ctx);
    // Taken whether or not Execute succeeded, so that updates and upserts done beside failed
    // statements still reach the result.
    const driver::operation::UpdateResult r = op.Result();
    cr.n = r.N;
    cr.nModified = r.NModified;
    for (const auto& u : r.Upserted) cr.upserts.push_back({u.Index, u.ID});
    return st.ok() ? base::Error() : st.error();
  }

  const bulkWrite& bw_;
  const Collection& c_;
  bson::EncodeContext ec_;
};
}  // namespace

// collection must be set before the call. result is reset first and then added to batch by batch,
// so an early return leaves the sums gathered up to that point.
base::Status bulkWrite::execute(const base::Context& ctx) {
  const bool isOrdered = ordered.value_or(true);
  std::vector<bulkWriteBatch> batches = createBatches(models, isOrdered);
  result = BulkWriteResult{};
  auto exception = std::make_shared<BulkWriteException>();
  base::Error lastErr;
  batchRunner runner(*this, *collection);
  for (const bulkWriteBatch& batch : batches) {
    if (batch.models.empty()) continue;
    batchOutcome out = runner.run(ctx, batch);
    result.InsertedCount += out.result.InsertedCount;
    result.MatchedCount += out.result.MatchedCount;
    result.ModifiedCount += out.result.ModifiedCount;
    result.DeletedCount += out.result.DeletedCount;
    result.UpsertedCount += out.result.UpsertedCount;
    // Each caller index belongs to one batch, so ids from different batches cannot overwrite each
    // other.
    for (auto& [i, id] : out.result.UpsertedIDs) result.UpsertedIDs[i] = std::move(id);
    // The first write-concern error is kept: a later clean batch does not make the bulk durable.
    if (!exception->WriteConcernError) exception->WriteConcernError = out.wce;
    exception->Labels.insert(exception->Labels.end(), out.labels.begin(), out.labels.end());
    const bool hadWriteErrors = !out.writeErrors.empty() || out.wce != nullptr;
    for (BulkWriteError& e : out.writeErrors) exception->WriteErrors.push_back(std::move(e));
    // An unacknowledged write does not stop an ordered run: the next batch is still sent, and the
    // error is remembered in lastErr.
    const bool commandErr = out.err && !base::Is(out.err, driver::ErrUnacknowledgedWrite());
    // In an ordered run the first failing batch ends the work, even if its only problem is a
    // write-concern error. A command error is returned in preference to the collected exception.
    if (isOrdered && (commandErr || hadWriteErrors)) {
      if (commandErr) return out.err;
      return base::Error(exception);
    }
    // Reached after a command error only in unordered runs, which carry on with the remaining
    // batches; a later error replaces an earlier one.
    if (out.err) lastErr = out.err;
  }
  // The server's matched number includes upserts, which matched nothing: a total of 3 with one
  // upsert leaves 2.
  result.MatchedCount -= result.UpsertedCount;
  // A remembered error goes out ahead of the exception; the exception is returned only when every
  // batch finished without one.
  if (lastErr) return processWriteError(lastErr).err;
  if (!exception->WriteErrors.empty() || exception->WriteConcernError) return base::Error(exception);
  return nullptr;
}

}  // namespace quarn
