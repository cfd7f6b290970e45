#pragma once
// English enumerations of words. Pure; thread-safe.
#include <string>
#include <vector>

namespace quarnlib::english {

// Each word between typographic double quotes, joined as English lists them: “a”; “a” and “b”;
// “a”, “b”, and “c”. The empty text for no words.
std::string ListAndQuoted(const std::vector<std::string>& words);

// The words as they are, joined as alternatives: a; a or b; a, b, or c. The empty text for no words.
std::string ListOr(const std::vector<std::string>& words);

}  // namespace quarnlib::english
