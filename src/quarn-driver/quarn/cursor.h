#pragma once
// Cursor: the documents of a server cursor, one at a time, fetched batch by batch. Current is a view into the
// current batch; nothing is copied per document. A cursor opened with an implicit session owns it and ends it
// once the server cursor is exhausted or the cursor is closed.
//
// Not thread-safe: a cursor belongs to one task at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/bsoncore/document_sequence.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/quarn/encodable.h"

namespace quarn {

// What a Cursor needs of the server cursor under it; the driver's batch cursor is one.
class batchCursor {
 public:
  virtual ~batchCursor() = default;
  virtual bsoncore::DocumentSequence& Batch() = 0;
  virtual base::Status Close(const base::Context& ctx) = 0;
  virtual base::Error Err() const = 0;
  virtual int64_t ID() const = 0;
  // Whether a batch holding at least one document is now current.
  virtual bool Next(const base::Context& ctx) = 0;
  virtual void SetBatchSize(int32_t n) = 0;
  virtual void SetComment(driver::OwnedValue comment) = 0;
  virtual void SetMaxTime(std::chrono::nanoseconds d) = 0;
};

// The driver's batch cursor behind the interface.
std::unique_ptr<batchCursor> wrapBatchCursor(std::unique_ptr<driver::BatchCursor> bc);

class Cursor {
 public:
  // Null bc fails with "batch cursor must not be nil"; a null registry means the default one.
  static base::Result<std::unique_ptr<Cursor>> newCursorWithSession(
      std::unique_ptr<batchCursor> bc, std::shared_ptr<const options::BSONOptions> bsonOpts,
      std::shared_ptr<const bson::Registry> registry, std::shared_ptr<driver::session::Client> clientSession);

  // Does what Close does when the cursor was not closed (with a background context; its error is dropped).
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The document the last successful Next or TryNext returned; a view into the current batch.
  bson::Raw Current;

  bool Next(const base::Context& ctx) { return next(ctx, true); }
  // Like Next, but gives up after one fetch that brought an empty batch.
  bool TryNext(const base::Context& ctx) { return next(ctx, false); }

  template <typename T>
  base::Status Decode(T& val) const {
    return decodeDocument(Current.bytes(), bsonOpts_.get(), *registry_, val);
  }

  const base::Error& Err() const { return err_; }
  base::Status Close(const base::Context& ctx);

  // Decodes every remaining document, from the start of the current batch, into results and closes the
  // cursor. Elements results already had are decoded over; on an error results keeps its former length.
  template <typename T>
  base::Status All(const base::Context& ctx, std::vector<T>* results);

  int RemainingBatchLength() const { return batchLength_; }
  int64_t ID() const { return bc_->ID(); }
  void SetBatchSize(int32_t n) { bc_->SetBatchSize(n); }
  void SetMaxTime(std::chrono::nanoseconds d) { bc_->SetMaxTime(d); }
  void SetComment(driver::OwnedValue comment) { bc_->SetComment(std::move(comment)); }

 private:
  Cursor() = default;
  bool next(const base::Context& ctx, bool block);
  // Takes the next document of the current batch: 1 found, 0 end of batch, -1 malformed (err_ set).
  int takeFromBatch();
  void closeImplicitSession();
  base::Error mappedBatchError() const;
  // Walks every document of the current and later batches; fn decodes one.
  template <typename Fn>
  base::Status forEachRemaining(const base::Context& ctx, Fn&& fn);

  std::unique_ptr<batchCursor> bc_;
  bool haveBatch_ = false;  // the cursor has taken a batch from bc_ (none before the first Next)
  int batchLength_ = 0;
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> registry_;
  std::shared_ptr<driver::session::Client> clientSession_;
  base::Error err_;
};

// "results argument must be a pointer to a slice, but was a invalid": All given no list.
base::Error errAllWithoutList();

template <typename Fn>
base::Status Cursor::forEachRemaining(const base::Context& ctx, Fn&& fn) {
  // The batch that Next made current is walked again from its start; the cursor has none before Next.
  bool walk = haveBatch_;
  while (true) {
    if (walk) {
      KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Document> docs, bc_->Batch().Documents());
      for (const bsoncore::Document& d : docs) KL_RETURN_IF_ERROR(fn(d));
    }
    if (!bc_->Next(ctx)) break;
    walk = true;
  }
  if (base::Error e = mappedBatchError()) return e;
  return nullptr;
}

template <typename T>
base::Status Cursor::All(const base::Context& ctx, std::vector<T>* results) {
  struct closer {
    Cursor* c;
    // After a full read the server cursor is gone; on any other way out the reading error is the answer.
    ~closer() { (void)c->Close(base::Context::Background()); }
  } closeOnReturn{this};
  if (results == nullptr) return errAllWithoutList();
  const size_t formerLength = results->size();
  size_t index = 0;
  base::Status st = forEachRemaining(ctx, [&](const bsoncore::Document& d) -> base::Status {
    if (index >= results->size()) results->resize(index + 1);
    KL_RETURN_IF_ERROR(decodeDocument(d.bytes(), bsonOpts_.get(), *registry_, (*results)[index]));
    ++index;
    return nullptr;
  });
  if (!st.ok()) {
    if (results->size() > formerLength) results->resize(formerLength);
    return st;
  }
  results->resize(index);
  return nullptr;
}

}  // namespace quarn
