// Arbitrary bytes as what the client API reads from server replies: the records read from documents (update
// results, index and collection entries), a cursor's batches walked one document at a time, decoded all at
// once into those records and read as a single result, a reply's error as the caller sees it (command and
// write errors, a bulk write's errors mapped onto the caller's models, the error classifiers), and the values
// of a distinct reply. Every outcome must be a value: no crash, no exception, no read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../entropic.h"
#include "../frames.h"
#include "base/context.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/quarn/bulk_write.h"
#include "quarn-driver/quarn/bulk_write_internal.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/quarn/results.h"
#include "quarn-driver/quarn/single_result.h"

using namespace quarn;

namespace {

// Serves its batches in turn; the server cursor stays open while batches remain.
class framesBatchCursor final : public batchCursor {
 public:
  explicit framesBatchCursor(const std::vector<std::vector<uint8_t>>& batches) : batches_(batches) { load(); }
  bsoncore::DocumentSequence& Batch() override { return batch_; }
  base::Status Close(const base::Context&) override {
    next_ = batches_.size();
    id_ = 0;
    return nullptr;
  }
  base::Error Err() const override { return nullptr; }
  int64_t ID() const override { return id_; }
  bool Next(const base::Context&) override {
    if (taken_ == next_) {
      if (next_ >= batches_.size()) return false;
      load();
    }
    taken_ = next_;
    return !batch_.Empty();
  }
  void SetBatchSize(int32_t) override {}
  void SetComment(driver::OwnedValue) override {}
  void SetMaxTime(std::chrono::nanoseconds) override {}

 private:
  void load() {
    const std::vector<uint8_t>& b = batches_[next_++];
    batch_ = bsoncore::DocumentSequence{bsoncore::ArraySequenceStyle, bsoncore::ByteView(b.data(), b.size()), 0};
    id_ = next_ < batches_.size() ? 42 : 0;
  }
  const std::vector<std::vector<uint8_t>>& batches_;
  size_t next_ = 0;
  size_t taken_ = 0;
  int64_t id_ = 0;
  bsoncore::DocumentSequence batch_;
};

using Batches = std::vector<std::vector<uint8_t>>;

std::unique_ptr<Cursor> OpenCursor(const Batches& batches) {
  auto c = Cursor::newCursorWithSession(std::make_unique<framesBatchCursor>(batches), nullptr, nullptr, nullptr);
  if (!c.ok()) std::abort();
  return std::move(*c);
}

template <typename T>
void DecodeAll(const Batches& batches) {
  std::unique_ptr<Cursor> c = OpenCursor(batches);
  std::vector<T> out;
  (void)c->All(base::Context::Background(), &out);
}

void ReadErrors(const bsoncore::OwnedDocument& reply) {
  base::Error err = driver::ExtractErrorFromServerResponse(base::Context::Background(), reply);
  base::Error mapped = replaceErrors(err);
  processedWriteError pw = processWriteError(err);
  for (const base::Error* e : {&err, &mapped, &pw.err}) {
    if (!*e) continue;
    (void)e->Message();
    (void)IsDuplicateKeyError(*e);
    (void)IsTimeout(*e);
    (void)errorHasLabel(*e, "RetryableWriteError");
    if (const ServerError* se = FirstServerError(*e)) {
      (void)se->HasErrorCode(11000);
      (void)se->HasErrorMessage("E11000");
      (void)se->HasErrorCodeWithMessage(16460, " E11000 ");
    }
  }
  // A bulk write of three models at the caller's indexes 4, 7 and 9 meets the reply's write errors.
  if (const auto* wce = base::As<driver::WriteCommandError>(err)) {
    bulkWriteBatch batch;
    for (int64_t i : {4, 7, 9}) {
      batch.models.push_back(std::make_shared<InsertOneModel>());
      batch.indexes.push_back(i);
    }
    auto ex = std::make_shared<BulkWriteException>();
    ex->WriteErrors = batchWriteErrors(wce->WriteErrors, batch);
    ex->WriteConcernError = convertDriverWriteConcernError(wce->WriteConcernError.get());
    ex->Labels = wce->Labels;
    for (const BulkWriteError& b : ex->WriteErrors) {
      const bool mappedIndex = b.WriteError.Index == 4 || b.WriteError.Index == 7 || b.WriteError.Index == 9;
      if (b.Request && !mappedIndex) std::abort();
    }
    base::Error bulk(ex);
    (void)bulk.Message();
    (void)IsDuplicateKeyError(bulk);
    (void)IsTimeout(bulk);
  }
}

}  // namespace

// Every input runs much of the client API's reply readers: entropic scheduling would cost most of the time.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kelvane::fuzz::EntropicOffUnlessChosen(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> view(bytes.data(), bytes.size());

  UpdateResult ur;
  (void)ur.UnmarshalBSON(view);
  IndexSpecification is;
  (void)is.UnmarshalBSON(view);
  CollectionSpecification cs;
  (void)cs.UnmarshalBSON(view);

  // The cursor's batches, the input's documents one after another: walked with each document decoded, then
  // decoded whole.
  Batches batches;
  for (size_t pos = 0; pos < size && batches.size() < 8;) {
    const size_t len = kelvane::fuzz::FrameLength(data + pos, size - pos);
    batches.emplace_back(data + pos, data + pos + len);
    pos += len;
  }
  if (batches.empty()) batches.emplace_back();
  {
    std::unique_ptr<Cursor> c = OpenCursor(batches);
    base::Context ctx = base::Context::Background();
    while (c->Next(ctx)) {
      bson::primitive::D d;
      (void)c->Decode(d);
      IndexSpecification spec;
      (void)c->Decode(spec);
    }
    (void)c->Err();
    (void)c->Close(ctx);
  }
  DecodeAll<IndexSpecification>(batches);
  DecodeAll<CollectionSpecification>(batches);
  DecodeAll<bson::Raw>(batches);
  {
    SingleResult r(
        base::Context::Background(), OpenCursor(batches), nullptr, nullptr,
        std::shared_ptr<const bson::Registry>(std::shared_ptr<const bson::Registry>(), &bson::DefaultRegistry()));
    DatabaseSpecification spec;
    (void)r.Decode(spec);
    (void)r.Raw();
  }

  // The executor hands the readers only replies whose top-level structure it has validated.
  base::Result<bsoncore::OwnedDocument> reply = bsoncore::OwnedDocument::Validated(bsoncore::Buffer(bytes));
  if (!reply.ok()) return 0;
  ReadErrors(*reply);
  {
    SingleResult r(
        base::Context::Background(), *reply, nullptr, nullptr,
        std::shared_ptr<const bson::Registry>(std::shared_ptr<const bson::Registry>(), &bson::DefaultRegistry()));
    UpdateResult u;
    (void)r.Decode(u);
  }
  // A distinct reply's values as the caller receives them.
  if (auto values = reply->View().Values(); values.ok()) {
    for (const bsoncore::Value& v : *values) (void)bson::UnmarshalAny(v);
  }
  return 0;
}
