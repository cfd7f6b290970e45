#pragma once
// TestTracker: an observation hook. When one is configured, changes of the persisted sync state record their
// new values in it; every operation accepts an absent tracker (nullptr) and then does nothing.
// Thread-safe.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/mutex.h"

namespace kelvane::testtracker {

enum class Field : uint32_t {
  State = 0,
  Phase = 1,
  DirectionMapping = 2,
  UpdateGlobalStateReplicatorListAndMap = 3,
};

class TestTracker {
 public:
  TestTracker() = default;
  TestTracker(const TestTracker&) = delete;
  TestTracker& operator=(const TestTracker&) = delete;

  void TrackText(Field field, std::string text);
  std::vector<std::string> Get(Field field) const;
  std::string GetLast(Field field) const;
  size_t GetCount(Field field) const;

 private:
  mutable base::Mutex mu_;
  std::map<Field, std::vector<std::string>> trackedState_ GUARDED_BY(mu_);
};

namespace detail {
template <typename T>
std::string DefaultText(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires { value.String(); }) {
    return std::string(value.String());
  } else {
    static_assert(std::is_arithmetic_v<T>, "tracked values are texts, numbers or types with String()");
    return std::to_string(value);
  }
}
}  // namespace detail

// Appends the value's text form to the field's list.
template <typename T>
void Track(TestTracker* tracker, Field field, const T& value) {
  if (tracker) tracker->TrackText(field, detail::DefaultText(value));
}

// The field's list; empty when none or when there is no tracker.
std::vector<std::string> Get(const TestTracker* tracker, Field field);
// The last text of the field's list, or "".
std::string GetLast(const TestTracker* tracker, Field field);
size_t GetCount(const TestTracker* tracker, Field field);

}  // namespace kelvane::testtracker
