#pragma once
// The binary value writer and its pools. A writer builds BSON bytes in one growing buffer: it writes each
// element's header only when the value is written, reserves four bytes for the length of every document,
// array and code-with-scope value when it opens and back-patches them when it closes, and hands the buffer
// to its byte sink when a top-level document closes (or on Flush).
//
// A writer is single-owner: not thread-safe. BSONValueWriterPool is thread-safe. The writer class itself and
// the package's own pool are in bson_writer_internal.h, for this package and its tests.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/object_pool.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"

namespace quarn::bson::bsonrw {

// The largest buffer length at which a container may still be closed.
inline constexpr int64_t maxSize = 2147483647;

// The buffer was longer than maxSize when a container closed.
class errMaxDocumentSizeExceeded final : public base::ErrorBase {
 public:
  explicit errMaxDocumentSizeExceeded(int64_t size) : size(size) {}
  std::string Message() const override;
  int64_t size;
};

class valueWriter;

// A process-wide pool of binary writers. Thread-safe.
class BSONValueWriterPool {
 public:
  BSONValueWriterPool();
  ~BSONValueWriterPool();
  BSONValueWriterPool(const BSONValueWriterPool&) = delete;
  BSONValueWriterPool& operator=(const BSONValueWriterPool&) = delete;

  // A writer at the top level that hands each finished top-level document to w (which must outlive the
  // writer's use). Its own buffer is emptied and reused.
  std::unique_ptr<ValueWriter> Get(base::Writer* w);
  // The same writer positioned on a document element with an empty key: the next value is written as its
  // type byte, a zero byte and the value, with no enclosing document; nothing reaches w before Flush.
  std::unique_ptr<ValueWriterFlusher> GetAtModeElement(base::Writer* w);
  // Takes back a binary writer (true); any other writer is not taken (false) and is destroyed. Nothing is
  // cleared here: the next Get resets the writer.
  bool Put(std::unique_ptr<ValueWriter> vw);

 private:
  std::unique_ptr<valueWriter> take(base::Writer* w);
  base::ObjectPool<valueWriter> pool_;
};

std::unique_ptr<BSONValueWriterPool> NewBSONValueWriterPool();

}  // namespace quarn::bson::bsonrw
