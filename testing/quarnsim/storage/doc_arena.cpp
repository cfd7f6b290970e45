#include "testing/quarnsim/storage/doc_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace quarnsim::storage {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// A block, asked to be backed by huge pages before its memory is first touched (the kernel honours the
// request only in the whole 2 MiB pages the block covers, and only when its huge pages are in madvise or
// always mode; otherwise nothing changes).
std::shared_ptr<base::Buffer> newBlock() {
  auto b = std::make_shared<base::Buffer>();
  b->reserve(DocArena::kBlockBytes);
  auto from = (reinterpret_cast<uintptr_t>(b->data()) + kHugePage - 1) & ~(kHugePage - 1);
  auto to = (reinterpret_cast<uintptr_t>(b->data()) + DocArena::kBlockBytes) & ~(kHugePage - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  b->resize(DocArena::kBlockBytes);
  return b;
}

}  // namespace

DocArena& DocArena::Shared() {
  static DocArena* arena = new DocArena();  // never destroyed: stored documents may outlive static teardown
  return *arena;
}

quarn::bsoncore::OwnedDocument DocArena::Copy(base::ByteView doc) {
  if (doc.size() > kBlockBytes / 16) {
    return quarn::bsoncore::OwnedDocument::Adopt(base::Buffer(doc.begin(), doc.end()));
  }
  std::shared_ptr<base::Buffer> block;
  uint8_t* at = nullptr;
  {
    base::MutexLock lock(mu_);
    if (block_ == nullptr || kBlockBytes - used_ < doc.size()) {
      block_ = newBlock();
      used_ = 0;
    }
    block = block_;
    at = block->data() + used_;
    used_ += doc.size();
  }
  // The place is this copy's alone: no other copy writes there, and no reader has its address yet.
  std::memcpy(at, doc.data(), doc.size());
  return quarn::bsoncore::OwnedDocument::Sharing(std::move(block), quarn::bsoncore::Document(base::ByteView(at, doc.size())));
}

}  // namespace quarnsim::storage
