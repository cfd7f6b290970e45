#pragma once
// Deep copies of lists. Pure; thread-safe.
#include <string>
#include <vector>

namespace quarnlib::clone {

// A copy that shares no storage with the list it was made from.
inline std::vector<std::string> Clone(const std::vector<std::string>& list) { return list; }

}  // namespace quarnlib::clone
