#pragma once
// The C library's text for an errno value, safe from any thread (strerror may share one buffer between them).
#include <string>

namespace base {

// "No such file or directory" for ENOENT; "Unknown error N" for a value the library does not know.
std::string ErrnoText(int err);

}  // namespace base
