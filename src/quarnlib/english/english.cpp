#include "quarnlib/english/english.h"

#include <string_view>

namespace quarnlib::english {

namespace {

std::vector<std::string> quoteElems(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.push_back("\u201c" + w + "\u201d");
  return out;
}

// Two items with the conjunction between them; three or more with a comma after each but the last and the
// conjunction before the last.
std::string joinList(const std::vector<std::string>& items, std::string_view conjunction) {
  switch (items.size()) {
    case 0:
      return "";
    case 1:
      return items[0];
    case 2:
      return items[0] + " " + std::string(conjunction) + " " + items[1];
  }
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) out += items[i] + ", ";
  return out + std::string(conjunction) + " " + items.back();
}

}  // namespace

std::string ListAndQuoted(const std::vector<std::string>& words) { return joinList(quoteElems(words), "and"); }

std::string ListOr(const std::vector<std::string>& words) { return joinList(words, "or"); }

}  // namespace quarnlib::english
