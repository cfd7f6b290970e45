#pragma once
// The build tags the program was built with (the KELVANE_BUILD_TAGS build setting). Thread-safe.
#include <string>
#include <vector>

namespace quarnlib::qbuild {

// The tags split at commas; empty when none were set.
std::vector<std::string> GetBuildTags();

// The same split for a given setting text (empty parts are dropped).
std::vector<std::string> SplitBuildTags(const std::string& setting);

}  // namespace quarnlib::qbuild
