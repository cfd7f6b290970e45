/*
 * Prints and searches tags and turns string maps into tag sets. Lookups are linear scans that
 * compare name and value exactly, and ContainsAll repeats the scan for each requested tag.
 */
#include "quarn-driver/tag/tag.h"

namespace quarn::tag {

std::string Tag::String() const { return Name + "=" + Value; }

bool Set::Contains(std::string_view name, std::string_view value) const {
  for (const Tag& t : *this) {
    if (t.Name == name && t.Value == value) return true;
  }
  return false;
}

bool Set::ContainsAll(const std::vector<Tag>& tags) const {
  for (const Tag& t : tags) {
    if (!Contains(t.Name, t.Value)) return false;
  }
  return true;
}

std::string Set::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ",";
    out += (*this)[i].String();
  }
  return out;
}

Set NewTagSetFromMap(const std::map<std::string, std::string>& m) {
  Set s;
  s.reserve(m.size());
  // std::map iterates in key order, so the set is sorted by name without repeats: {rack: 1, dc:
  // ny} prints as dc=ny,rack=1.
  for (const auto& [name, value] : m) s.push_back(Tag{name, value});
  return s;
}

std::vector<Set> NewTagSetsFromMaps(const std::vector<std::map<std::string, std::string>>& maps) {
  std::vector<Set> out;
  out.reserve(maps.size());
  for (const auto& m : maps) out.push_back(NewTagSetFromMap(m));
  return out;
}

}  // namespace quarn::tag
