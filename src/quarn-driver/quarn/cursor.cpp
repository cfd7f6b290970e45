#include "quarn-driver/quarn/cursor.h"

#include "base/io.h"
#include "quarn-driver/driver/batch_cursor.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/options/clientoptions.h"
#include "quarn-driver/quarn/error_mapping.h"

namespace quarn {

namespace {
class driverBatchCursor final : public batchCursor {
 public:
  explicit driverBatchCursor(std::unique_ptr<driver::BatchCursor> bc) : bc_(std::move(bc)) {}
  bsoncore::DocumentSequence& Batch() override { return bc_->Batch(); }
  base::Status Close(const base::Context& ctx) override { return bc_->Close(ctx); }
  base::Error Err() const override { return bc_->Err(); }
  int64_t ID() const override { return bc_->ID(); }
  bool Next(const base::Context& ctx) override { return bc_->Next(ctx); }
  void SetBatchSize(int32_t n) override { bc_->SetBatchSize(n); }
  void SetComment(driver::OwnedValue comment) override { bc_->SetComment(std::move(comment)); }
  void SetMaxTime(std::chrono::nanoseconds d) override { bc_->SetMaxTime(d); }

 private:
  std::unique_ptr<driver::BatchCursor> bc_;
};
}  // namespace

std::unique_ptr<batchCursor> wrapBatchCursor(std::unique_ptr<driver::BatchCursor> bc) {
  if (!bc) return nullptr;
  return std::make_unique<driverBatchCursor>(std::move(bc));
}

base::Error errAllWithoutList() {
  return base::NewError("results argument must be a pointer to a slice, but was a invalid");
}

base::Result<std::unique_ptr<Cursor>> Cursor::newCursorWithSession(
    std::unique_ptr<batchCursor> bc, std::shared_ptr<const options::BSONOptions> bsonOpts,
    std::shared_ptr<const bson::Registry> registry, std::shared_ptr<driver::session::Client> clientSession) {
  if (!bc) return base::NewError("batch cursor must not be nil");
  std::unique_ptr<Cursor> c(new Cursor());
  c->bc_ = std::move(bc);
  c->bsonOpts_ = std::move(bsonOpts);
  c->registry_ = registry ? std::move(registry)
                          : std::shared_ptr<const bson::Registry>(std::shared_ptr<const bson::Registry>(),
                                                                  &bson::DefaultRegistry());
  c->clientSession_ = std::move(clientSession);
  // The whole result came in the first batch: nothing will be fetched under the session.
  if (c->bc_->ID() == 0) c->closeImplicitSession();
  c->batchLength_ = static_cast<int>(c->bc_->Batch().DocumentCount());
  return c;
}

// A cursor dropped without Close is closed here, in the same order as Close: the server cursor killed in its
// session, a pinned connection given back, then the implicit session ended. Nobody is left to hear of a
// failure, and a closed cursor makes this a no-op.
Cursor::~Cursor() {
  if (bc_) (void)bc_->Close(base::Context::Background());
  closeImplicitSession();
}

void Cursor::closeImplicitSession() {
  if (clientSession_ && clientSession_->IsImplicit) clientSession_->EndSession();
}

base::Error Cursor::mappedBatchError() const { return replaceErrors(bc_->Err()); }

int Cursor::takeFromBatch() {
  base::Result<bsoncore::Document> d = bc_->Batch().Next();
  if (d.ok()) {
    --batchLength_;
    Current = bson::Raw::View(d->bytes());
    return 1;
  }
  if (base::Is(d.error(), base::ErrEOF())) return 0;
  err_ = d.error();  // a malformed batch is the reply's fault, not a server error to map
  return -1;
}

bool Cursor::next(const base::Context& ctx, bool block) {
  if (err_) return false;
  if (haveBatch_) {
    int r = takeFromBatch();
    if (r != 0) return r > 0;
  }
  while (true) {
    const bool got = bc_->Next(ctx);
    haveBatch_ = true;
    if (got) {
      if (bc_->ID() == 0) closeImplicitSession();
      batchLength_ = static_cast<int>(bc_->Batch().DocumentCount());
      int r = takeFromBatch();
      if (r != 0) return r > 0;
      continue;
    }
    err_ = mappedBatchError();
    if (err_) return false;
    if (bc_->ID() == 0) {
      closeImplicitSession();
      return false;
    }
    if (!block) return false;
  }
}

base::Status Cursor::Close(const base::Context& ctx) {
  base::Status st = bc_->Close(ctx);
  closeImplicitSession();
  if (!st.ok()) return replaceErrors(st.error());
  return nullptr;
}

}  // namespace quarn
