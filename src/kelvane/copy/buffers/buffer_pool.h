#pragma once
// DocBuffer and DocBufferPool: the copy's few large buffers, allocated once. A buffer owns a 16 MiB byte area
// into which documents are copied one after the other, and preallocated views of them, so no memory is
// allocated per document; the pool bounds the memory of a copy and how far its reader runs ahead of the writers.
//
// A DocBuffer belongs to one party at a time (the pool, the reader, the hand-over channel or one inserter) and is
// not locked. The pool is thread-safe.
//
// The byte areas are mapped on their own, not taken from the allocator: pages never written are never resident,
// and all of them go back to the system when the pool is destroyed, whatever the allocator keeps of what was freed
// before. The counts below say how many buffers and pools are alive in the process.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::copy::buffers {

// The size of every buffer's byte area, and the largest document the copy accepts.
inline constexpr int64_t kDocBufferByteAreaSize = 16 * 1024 * 1024;

// Buffers and pools alive in the process now.
int64_t LiveDocBuffers();
int64_t LiveDocBufferPools();

class DocBuffer {
 public:
  DocBuffer(int64_t docLimit, int64_t byteLimit);
  ~DocBuffer();
  DocBuffer(const DocBuffer&) = delete;
  DocBuffer& operator=(const DocBuffer&) = delete;

  void Reset() {
    docCount_ = 0;
    byteCount_ = 0;
  }
  bool IsEmpty() const { return byteCount_ == 0 && docCount_ == 0; }
  // One document larger than the hand-over threshold.
  bool HasSingleLargeDocument() const { return docCount_ == 1 && byteCount_ > byteLimit_; }
  // Views of the copied documents, valid until the buffer is reset and refilled. The documents lie one after
  // another in the byte area, so any run of them is one contiguous range of bytes.
  std::span<const quarn::bson::Raw> GetDocuments() const {
    return std::span<const quarn::bson::Raw>(docsPtrBuffer_.data(), static_cast<size_t>(docCount_));
  }
  bool WillOverflow(int64_t docByteSize) const {
    return byteCount_ + docByteSize > byteLimit_ || docCount_ + 1 > docLimit_;
  }
  // The caller makes sure there is room in both the slots and the byte area.
  void CopyIntoBuffer(std::span<const uint8_t> doc);

  int64_t DocCount() const { return docCount_; }
  int64_t ByteCount() const { return byteCount_; }

 private:
  std::vector<quarn::bson::Raw> docsPtrBuffer_;
  uint8_t* docsByteBuffer_;  // mapped, kDocBufferByteAreaSize bytes
  int64_t docCount_ = 0;
  int64_t byteCount_ = 0;
  int64_t docLimit_;
  int64_t byteLimit_;
};

class DocBufferPool {
 public:
  DocBufferPool(int64_t docLimit, int64_t byteLimit, int64_t numDocBuffers);
  ~DocBufferPool();
  DocBufferPool(const DocBufferPool&) = delete;
  DocBufferPool& operator=(const DocBufferPool&) = delete;

  // A free buffer, waiting until one is free; the context's error when it ends first.
  std::pair<DocBuffer*, labelederror::LabeledError> GetFromPool(const opcontext::C& ctx);
  // Gives a buffer back, emptied. Returning a free buffer is an invariant failure.
  void ReturnToPool(const opcontext::C& ctx, DocBuffer* docBuffer);

  size_t NumBuffers() const { return docBuffers_.size(); }
  size_t NumFree() const { return docBufferPoolChan_.Len(); }

 private:
  base::Chan<DocBuffer*> docBufferPoolChan_;
  std::vector<std::unique_ptr<DocBuffer>> docBuffers_;
  base::Mutex mutex_;
  std::set<const DocBuffer*> releasedBuffers_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::copy::buffers
