#pragma once
// Phase: the name of a phase of a sync; its text form is the name. A plain value type; thread-safe to copy.
// (The named phases and their order belong with the persisted resume data and are added there.)
#include <string>
#include <string_view>

namespace kelvane::resumedata::phase {

class Phase {
 public:
  Phase() = default;
  explicit Phase(std::string_view name) : name_(name) {}
  const std::string& String() const { return name_; }
  friend bool operator==(const Phase&, const Phase&) = default;

 private:
  std::string name_;
};

}  // namespace kelvane::resumedata::phase
