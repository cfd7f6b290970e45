#pragma once
// Tags: name-value labels that replica-set members advertise and read preferences ask for. Plain values;
// thread-safe to copy and read.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::tag {

struct Tag {
  std::string Name;
  std::string Value;

  // "name=value"
  std::string String() const;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// A list of tags; the order matters only for printing.
class Set : public std::vector<Tag> {
 public:
  using std::vector<Tag>::vector;

  bool Contains(std::string_view name, std::string_view value) const;
  // Every tag of `tags` is in the set; true for an empty list.
  bool ContainsAll(const std::vector<Tag>& tags) const;
  // The tags' texts joined by commas, nothing for an empty set.
  std::string String() const;
};

Set NewTagSetFromMap(const std::map<std::string, std::string>& m);
std::vector<Set> NewTagSetsFromMaps(const std::vector<std::map<std::string, std::string>>& maps);

}  // namespace quarn::tag
