#pragma once
// Byte streams: a reader that fills a caller's buffer and a sink that takes bytes, each returning a count and
// an error, and the shared end-of-input error. The interfaces say nothing about thread safety; each
// implementation's header does. MemoryReader and the EOF sentinel: a MemoryReader belongs to one task;
// ErrEOF is immutable and shared.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace base {

// The end-of-input error, text "EOF". One value for the whole process, recognised by identity (Is).
const Error& ErrEOF();

// The outcome of one read or write: how many bytes moved, and an error (nil on success).
struct IOResult {
  size_t n = 0;
  Error err;
};

// A byte-stream reader. Read fills up to p.size() bytes of p and says how many it filled. At the end of the
// input it returns ErrEOF (possibly together with a last n > 0). A read of an empty p returns 0 and no error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(std::span<uint8_t> p) = 0;
};

// A byte sink. Write takes all of p or returns an error saying why not (n is then what was taken).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

// A Reader over bytes in memory; the bytes are borrowed and must outlive the reader. Single-owner.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  IOResult Read(std::span<uint8_t> p) override;
  // Bytes not read yet.
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace base
