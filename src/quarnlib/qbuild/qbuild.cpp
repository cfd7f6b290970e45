/*
 * Turns the compile-time tag macro into a list on each call, with nothing kept in between.
 */
#include "quarnlib/qbuild/qbuild.h"

#ifndef KELVANE_BUILD_TAGS
#define KELVANE_BUILD_TAGS ""
#endif

namespace quarnlib::qbuild {

std::vector<std::string> SplitBuildTags(const std::string& setting) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t comma = setting.find(',', start);
    if (comma == std::string::npos) comma = setting.size();
    if (comma > start) out.push_back(setting.substr(start, comma - start));
    // When no comma is left, this moves start past size() and ends the loop.
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> GetBuildTags() { return SplitBuildTags(KELVANE_BUILD_TAGS); }

}  // namespace quarnlib::qbuild
