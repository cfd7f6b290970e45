#pragma once
// The bytes of stored documents, packed one after the other into large blocks instead of one heap buffer
// each. An insert then costs no allocation of its own, and the memory it fills is faulted in a block at a
// time (in huge pages where the kernel gives them on request) rather than a page at a time as a heap grows.
// A block lives as long as any document in it: a stored document keeps its block alive like the buffer
// of a document of its own would.
//
// Thread-safety: thread-safe; copies of different threads go to the block in turn, under a short lock.
#include <cstddef>
#include <memory>

#include "base/bytes.h"
#include "base/mutex.h"
#include "quarn-driver/bsoncore/owned_document.h"

namespace quarnsim::storage {

class DocArena {
 public:
  // Bytes per block; a document larger than a sixteenth of it gets a buffer of its own.
  static constexpr size_t kBlockBytes = size_t{8} << 20;

  // The arena every engine of the process stores into.
  static DocArena& Shared();

  // A copy of a whole document's bytes, as a stored document.
  quarn::bsoncore::OwnedDocument Copy(base::ByteView doc);

 private:
  base::Mutex mu_;
  std::shared_ptr<base::Buffer> block_ GUARDED_BY(mu_);
  size_t used_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarnsim::storage
