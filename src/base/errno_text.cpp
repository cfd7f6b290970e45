#include "base/errno_text.h"

#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  char buf[128];
  // The GNU form returns the text, written into buf or a string of the library's own.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace base
