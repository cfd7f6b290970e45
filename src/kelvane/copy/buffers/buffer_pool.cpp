/*
 * Maps the byte areas from the system, packs documents into them back to back, and circulates the
 * buffers between the pool and its users. A channel hands out free buffers and does the waiting,
 * while a set records which buffers are free, so that a double acquisition or return is caught.
 * The set is changed under the mutex, and the two must agree whenever it is free.
 */
#include "kelvane/copy/buffers/buffer_pool.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <new>

#include "kelvane/log/invariant/invariant.h"

namespace kelvane::copy::buffers {

namespace {

std::atomic<int64_t> liveBuffers{0};
std::atomic<int64_t> livePools{0};

uint8_t* mapByteArea() {
  void* p = mmap(nullptr, static_cast<size_t>(kDocBufferByteAreaSize), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace

int64_t LiveDocBuffers() { return liveBuffers.load(); }
int64_t LiveDocBufferPools() { return livePools.load(); }

// The view slots are allocated before the area is mapped: if that allocation throws, no mapping
// exists yet that the destructor, which would not run, had to release.
DocBuffer::DocBuffer(int64_t docLimit, int64_t byteLimit)
    : docsPtrBuffer_(static_cast<size_t>(docLimit)),
      // Not zeroed: every byte is written by a copy before a view covers it.
      docsByteBuffer_(mapByteArea()),
      docLimit_(docLimit),
      byteLimit_(byteLimit) {
  liveBuffers.fetch_add(1);
}

DocBuffer::~DocBuffer() {
  munmap(docsByteBuffer_, static_cast<size_t>(kDocBufferByteAreaSize));
  liveBuffers.fetch_sub(1);
}

// Nothing is checked here. In an empty buffer, documents of 100 and 50 bytes land at offsets 0 and
// 100, leaving byteCount_ at 150 and docCount_ at 2. The write position is taken before the counts
// move on.
void DocBuffer::CopyIntoBuffer(std::span<const uint8_t> doc) {
  uint8_t* dst = docsByteBuffer_ + byteCount_;
  std::memcpy(dst, doc.data(), doc.size());
  docsPtrBuffer_[static_cast<size_t>(docCount_)] = quarn::bson::Raw::View(quarn::bson::ByteView(dst, doc.size()));
  byteCount_ += static_cast<int64_t>(doc.size());
  ++docCount_;
}

DocBufferPool::DocBufferPool(int64_t docLimit, int64_t byteLimit, int64_t numDocBuffers)
    : docBufferPoolChan_(static_cast<size_t>(numDocBuffers)) {
  docBuffers_.reserve(static_cast<size_t>(numDocBuffers));
  base::MutexLock lock(mutex_);
  for (int64_t i = 0; i < numDocBuffers; ++i) {
    docBuffers_.push_back(std::make_unique<DocBuffer>(docLimit, byteLimit));
    (void)docBufferPoolChan_.TrySend(docBuffers_.back().get());
    releasedBuffers_.insert(docBuffers_.back().get());
  }
  livePools.fetch_add(1);
}

DocBufferPool::~DocBufferPool() { livePools.fetch_sub(1); }

std::pair<DocBuffer*, labelederror::LabeledError> DocBufferPool::GetFromPool(const opcontext::C& ctx) {
  // Waits before taking the mutex. Waiting with it held would keep ReturnToPool from ever giving
  // back the buffer being waited for.
  auto got = docBufferPoolChan_.Recv(ctx.Context());
  if (!got.ok()) return {nullptr, labelederror::NewFromError(got.error())};
  DocBuffer* buf = *got;
  base::MutexLock lock(mutex_);
  invariant::Assert(&ctx, releasedBuffers_.erase(buf) == 1, "docBuffer at address {} got acquired twice",
                    static_cast<const void*>(buf));
  return {buf, nullptr};
}

void DocBufferPool::ReturnToPool(const opcontext::C& ctx, DocBuffer* docBuffer) {
  base::MutexLock lock(mutex_);
  invariant::Assert(&ctx, releasedBuffers_.insert(docBuffer).second, "docBuffer at address {} got returned twice",
                    static_cast<const void*>(docBuffer));
  // Emptied before it is sent, because from then on it belongs to the next receiver.
  docBuffer->Reset();
  // The channel holds every buffer of the pool, so this never waits.
  (void)docBufferPoolChan_.TrySend(docBuffer);
}

}  // namespace kelvane::copy::buffers
