#include "quarnlib/truncate/truncate.h"

namespace quarnlib::truncate {

std::string Truncate(std::string_view text) {
  if (text.size() <= TruncateThreshold) return std::string(text);
  std::string out(text.substr(0, TruncateThreshold));
  out += "...";
  return out;
}

}  // namespace quarnlib::truncate
