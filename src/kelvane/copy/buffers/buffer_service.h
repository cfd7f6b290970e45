#pragma once
// BufferService: between one partition's source cursor and the destination. The cursor routine copies each
// document into the current pooled buffer and, when the next document would not fit, hands the buffer over a
// channel to one of several inserter routines, which write it with one bulk insert and give it back to the pool.
// A partition copier owns one service for its whole life; it serves one partition at a time.
//
// Thread-safety: MakeCopyAndMaybeFlush and FinalizeCopy belong to the one cursor routine; RunForCollection runs
// the inserters; Initialize and Uninitialize are called by the copier between partitions.
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "kelvane/copy/buffers/buffer_pool.h"
#include "kelvane/copy/inserter/bulk_inserter.h"
#include "kelvane/core/routinegroup/routinegroup.h"

namespace kelvane::copy::buffers {

using DocBufferChan = base::Chan<copy::buffers::DocBuffer*>;

class BufferService {
 public:
  // conflicts: the document-conflict store the inserters record documents in that another document's unique
  // value keeps out (see BulkInserter).
  BufferService(const opcontext::C& ctx, std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap,
                const retry::Retryer& retryer,
                const std::optional<state::replay_stores::DocConflict>& conflicts = std::nullopt);
  BufferService(const BufferService&) = delete;
  BufferService& operator=(const BufferService&) = delete;

  void Initialize(std::shared_ptr<DocBufferChan> docBufferChan) { docBufferChan_ = std::move(docBufferChan); }
  void Uninitialize() { docBufferChan_.reset(); }
  bool IsInitialized() const { return docBufferChan_ != nullptr; }

  // Copies one document, handing the current buffer over first when the document does not fit; tells whether a
  // buffer was handed over.
  std::pair<bool, labelederror::LabeledError> MakeCopyAndMaybeFlush(const opcontext::C& ctx,
                                                                    const quarn::bson::Raw& doc);
  // Hands the current buffer over and closes the channel.
  void FinalizeCopy();
  // Before a partition's read starts again: drops the documents of the failed read not yet handed over and waits
  // until the inserters have written (or failed) every buffer handed over, so that nothing of the failed read
  // reaches the destination afterwards. The context's error when it ends first (an inserter's failure ends it).
  labelederror::LabeledError DiscardAndAwaitInserts(const opcontext::C& ctx);
  // Runs the inserters until the channel is closed and drained (one for a capped collection, to keep its order).
  labelederror::LabeledError RunForCollection(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                              const quarnlib::uuid::UUID& srcUUID, bool isCapped);

  size_t NumInserters() const { return inserters_.size(); }
  copy::buffers::DocBufferPool& Pool() { return *docBufferPool_; }

 private:
  void startInserter(routinegroup::Group& inserterGroup, size_t i, const copy::inserter::BulkInserter& inserter,
                     const access::handles::DestinationDatabase& dstDB, const quarnlib::uuid::UUID& srcUUID, bool isCapped);

  std::shared_ptr<DocBufferChan> docBufferChan_;
  std::vector<copy::inserter::BulkInserter> inserters_;
  std::unique_ptr<copy::buffers::DocBufferPool> docBufferPool_;
  copy::buffers::DocBuffer* currBuffer_ = nullptr;
};

// The message of a document larger than the copy accepts.
inline constexpr const char* kDocumentTooLargeMessage =
    "document exceeds maximum BSON size: 16 MB; please ensure that all documents are smaller than 16 MB";

}  // namespace kelvane::copy::buffers
