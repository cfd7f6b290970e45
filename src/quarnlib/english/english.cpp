#include "quarnlib/english/english.h"

namespace quarnlib::english {

namespace {

std::vector<std::string> quoteElems(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.push_back("\u201c" + w + "\u201d");
  return out;
}

}  // namespace

std::string ListAndQuoted(const std::vector<std::string>& words) {
  std::vector<std::string> q = quoteElems(words);
  switch (q.size()) {
    case 0:
      return "";
    case 1:
      return q[0];
    case 2:
      return q[0] + " and " + q[1];
  }
  std::string out;
  for (size_t i = 0; i + 1 < q.size(); ++i) out += q[i] + ", ";
  return out + "and " + q.back();
}

}  // namespace quarnlib::english
