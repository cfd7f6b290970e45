#pragma once
// ScopeExit: runs a callable when the scope it guards is left, by return, exception or fall-through. For the
// one-off clean-ups (a tracker marked done, loops stopped and joined) that have no owning type of their own.
// Not copyable or movable; not thread-safe (a local of one scope).
#include <utility>

namespace base {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace base
