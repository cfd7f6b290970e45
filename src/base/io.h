#pragma once
// Byte streams: a source that reads into a caller's buffer and a sink that takes bytes, with the one shared
// end-of-input error. The interfaces say nothing about thread safety; each implementation does.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The end-of-input error, text "EOF". One value for the whole run: callers test it with Is(err, ErrEOF()).
const Error& ErrEOF();

struct IOResult {
  size_t n = 0;  // bytes delivered or taken
  Error err;
};

// A byte source. Read fills up to len bytes of buf and returns how many it delivered; it may deliver bytes
// together with an error (ErrEOF() at the end of the stream). After ErrEOF() every further call returns it.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(char* buf, size_t len) = 0;
};

// A byte sink. Write takes all of p or reports with an error why it took less.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::string_view p) = 0;
};

// A Reader over bytes in memory; the bytes must outlive it. Delivers ErrEOF() with the last bytes.
// Not thread-safe.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  IOResult Read(char* buf, size_t len) override;

 private:
  std::string_view data_;
};

}  // namespace base
