#pragma once
// Whether log lines may carry document contents (document keys and ids, change-event documents, command
// documents, raw bytes of malformed documents): only when the environment variable
// "KELVANE_CAN_LOG_USER_DATA" is set to a non-empty value. Read once per process. Thread-safe.
#include <atomic>
#include <cstdlib>

namespace kelvane::logger {

namespace detail {
// -1: not read yet; 0 or 1 afterwards.
inline std::atomic<int>& CanLogUserDataState() {
  static std::atomic<int> state{-1};
  return state;
}
}  // namespace detail

inline bool CanLogUserData() {
  int s = detail::CanLogUserDataState().load(std::memory_order_acquire);
  if (s < 0) {
    const char* v = std::getenv("KELVANE_CAN_LOG_USER_DATA");
    int read = (v != nullptr && v[0] != '\0') ? 1 : 0;
    detail::CanLogUserDataState().compare_exchange_strong(s, read, std::memory_order_acq_rel);
    return detail::CanLogUserDataState().load(std::memory_order_acquire) == 1;
  }
  return s == 1;
}

// For tests: sets the answer for as long as it lives, then restores the previous one.
class ScopedCanLogUserData {
 public:
  explicit ScopedCanLogUserData(bool can) : saved_(detail::CanLogUserDataState().exchange(can ? 1 : 0)) {}
  ~ScopedCanLogUserData() { detail::CanLogUserDataState().store(saved_); }
  ScopedCanLogUserData(const ScopedCanLogUserData&) = delete;
  ScopedCanLogUserData& operator=(const ScopedCanLogUserData&) = delete;

 private:
  int saved_;
};

}  // namespace kelvane::logger
