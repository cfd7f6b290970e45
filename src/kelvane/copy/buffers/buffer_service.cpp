/*
 * Packs a collection's documents into pooled buffers and has a group of inserter routines write
 * them to the destination. The reader fills one current buffer; when the next document does not
 * fit, the buffer goes over a channel to an inserter, which writes it and returns it to the pool.
 * FinalizeCopy must follow the last document, as closing the channel is what lets RunForCollection
 * end normally.
 */
#include "kelvane/copy/buffers/buffer_service.h"

#include <fmt/format.h>

#include "kelvane/runtime/flagvalues/flagvalues.h"

namespace kelvane::copy::buffers {

using labelederror::LabeledError;

BufferService::BufferService(const opcontext::C& ctx, std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap,
                             const retry::Retryer& retryer,
                             const std::optional<state::replay_stores::DocConflict>& conflicts) {
  const flagvalues::HiddenFlagValues& flags = *ctx.HiddenFlags();
  for (int64_t i = 0; i < flags.NumInsertersPerPartition; ++i) inserters_.emplace_back(retryer, uuidMap, conflicts);
  // One pool serves all inserters: with 4 inserters and 3 buffers for each, 12 buffers are shared,
  // and no inserter owns a fixed 3.
  docBufferPool_ = std::make_unique<copy::buffers::DocBufferPool>(flags.DocBufferMaxNumDocs, flags.DocBufferFlushBytes,
                                                        flags.NumInsertersPerPartition * flags.NumDocBuffersPerInserter);
}

// The flag says that an earlier buffer was handed over, never that this document was. It can be
// true beside an error, when the hand-over worked but no new buffer came.
std::pair<bool, LabeledError> BufferService::MakeCopyAndMaybeFlush(const opcontext::C& ctx,
                                                                   const quarn::bson::Raw& doc) {
  const int64_t size = static_cast<int64_t>(doc.size());
  // Must come before the copy, because CopyIntoBuffer does not check the room in the byte area.
  if (size > copy::buffers::kDocBufferByteAreaSize) {
    return {false, labelederror::New(kDocumentTooLargeMessage, {labelederror::NonTransientError,
                                                                labelederror::UnsupportedOperationOnSourceError})};
  }
  bool flushed = false;
  // With a limit of 1000 bytes and 900 held, a 200-byte document makes 1100, so the 900 are sent
  // and the document starts a new buffer. The emptiness test lets a document above the limit go
  // alone into an empty buffer instead of sending that buffer on with nothing in it.
  if (currBuffer_ != nullptr && !currBuffer_->IsEmpty() && currBuffer_->WillOverflow(size)) {
    // The channel has room for every buffer of the pool: this never waits.
    (void)docBufferChan_->TrySend(currBuffer_);
    currBuffer_ = nullptr;
    flushed = true;
  }
  if (currBuffer_ == nullptr) {
    // Waits while all buffers are queued or being written, which slows the reader to the
    // inserters' pace.
    auto [buf, err] = docBufferPool_->GetFromPool(ctx);
    if (err) return {flushed, err};
    currBuffer_ = buf;
  }
  currBuffer_->CopyIntoBuffer(doc.bytes());
  return {flushed, nullptr};
}

void BufferService::FinalizeCopy() {
  if (currBuffer_ != nullptr) {
    (void)docBufferChan_->TrySend(currBuffer_);
    currBuffer_ = nullptr;
  }
  docBufferChan_->Close();
}

// Drops the documents not yet handed over and waits for the rest to be written. The channel stays
// open, so the inserters keep running.
LabeledError BufferService::DiscardAndAwaitInserts(const opcontext::C& ctx) {
  if (currBuffer_ != nullptr) {
    docBufferPool_->ReturnToPool(ctx, currBuffer_);
    currBuffer_ = nullptr;
  }
  // Every buffer back in the pool means every handed-over one has been written.
  std::vector<copy::buffers::DocBuffer*> held;
  LabeledError err;
  // The buffers are held until the count is complete; returned at once, the same free buffer could
  // be counted twice. In a pool of 12 with 3 being written, 9 come immediately and the loop waits
  // for those 3.
  while (held.size() < docBufferPool_->NumBuffers()) {
    auto [buf, gerr] = docBufferPool_->GetFromPool(ctx);
    if (gerr) {
      err = gerr;
      break;
    }
    held.push_back(buf);
  }
  for (copy::buffers::DocBuffer* buf : held) docBufferPool_->ReturnToPool(ctx, buf);
  return err;
}

LabeledError BufferService::RunForCollection(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                             const quarnlib::uuid::UUID& srcUUID, bool isCapped) {
  routinegroup::Group inserterGroup(ctx, fmt::format("inserters for DB `{}`, UUID {}", dstDB.Name(), srcUUID.String()));
  // A capped collection keeps its documents in insertion order, which parallel inserters would mix
  // up.
  const size_t numInserters = isCapped ? 1 : inserters_.size();
  for (size_t i = 0; i < numInserters; ++i) startInserter(inserterGroup, i, inserters_[i], dstDB, srcUUID, isCapped);
  return inserterGroup.Wait();
}

void BufferService::startInserter(routinegroup::Group& inserterGroup, size_t i,
                                  const copy::inserter::BulkInserter& inserter,
                                  const access::handles::DestinationDatabase& dstDB, const quarnlib::uuid::UUID& srcUUID,
                                  bool isCapped) {
  // The routine holds its own reference to the channel, so it keeps reading this one even if the
  // member is later replaced. The inserter is captured by reference, so inserters_ must not change
  // while routines run.
  std::shared_ptr<DocBufferChan> ch = docBufferChan_;
  inserterGroup.NewRoutine(
      fmt::format("Inserter {}", i), [this, ch, &inserter, dstDB, srcUUID, isCapped](const opcontext::C& rctx) {
        for (;;) {
          auto got = ch->Recv(rctx.Context());
          if (!got.ok()) {
            // A closed channel is the normal end; another receive error, such as an ended context,
            // fails the routine.
            if (base::Is(got.error(), base::ChanClosed())) return LabeledError();
            return labelederror::NewFromErrorWithMsg(got.error(), "exiting inserter routine");
          }
          copy::buffers::DocBuffer* buf = *got;
          if (LabeledError err = inserter.RunInsertManyWithCollectionUUID(rctx, buf->GetDocuments(), dstDB, srcUUID,
                                                                          isCapped)) {
            return err;
          }
          // Only after the insert has returned, since the documents are views into the buffer and
          // the next owner overwrites it.
          docBufferPool_->ReturnToPool(rctx, buf);
        }
      });
}

}  // namespace kelvane::copy::buffers
