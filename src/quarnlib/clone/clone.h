#pragma once
// Deep copies that the receiver may change freely. Pure; thread-safe as long as the source does not change
// during the copy.
#include <memory>
#include <string>
#include <vector>

namespace quarnlib::clone {

// A copy that shares no storage with the value it was made from (plain values, lists and maps of them).
template <typename T>
T Clone(const T& v) {
  return v;
}

// A new object holding a copy of what p points at; null for null.
template <typename T>
std::shared_ptr<T> Clone(const std::shared_ptr<T>& p) {
  return p ? std::make_shared<T>(*p) : nullptr;
}
template <typename T>
std::unique_ptr<T> Clone(const T* p) {
  return p ? std::make_unique<T>(*p) : nullptr;
}

}  // namespace quarnlib::clone
