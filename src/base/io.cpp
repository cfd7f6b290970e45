#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

const Error& ErrEOF() {
  static const Error err = NewError("EOF");
  return err;
}

IOResult StringReader::Read(char* buf, size_t len) {
  size_t n = std::min(len, data_.size());
  if (n > 0) std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return IOResult{n, data_.empty() ? ErrEOF() : Error()};
}

}  // namespace base
