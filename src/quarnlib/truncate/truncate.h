#pragma once
// The length after which document texts in log fields and messages are cut. Pure; thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarnlib::truncate {

inline constexpr size_t TruncateThreshold = 1024;

// The text itself when it is at most TruncateThreshold bytes long; otherwise its first
// TruncateThreshold bytes followed by "..." (a byte cut, which may split a multi-byte character).
std::string Truncate(std::string_view text);

}  // namespace quarnlib::truncate
