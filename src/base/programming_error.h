#pragma once
// Thrown where the program itself is wrong (an accessor used on the wrong kind, MustGet on an empty value).
// It is caught at the root of every task and HTTP handler; outside input never raises it.
#include <stdexcept>
#include <string>

namespace base {

class ProgrammingError : public std::logic_error {
 public:
  explicit ProgrammingError(const std::string& what) : std::logic_error(what) {}
};

}  // namespace base
