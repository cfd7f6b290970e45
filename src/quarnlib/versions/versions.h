#pragma once
// Server versions (major.minor). A plain value; thread-safe to copy and read.
#include <compare>
#include <string>

namespace quarnlib::versions {

struct ServerVersion {
  int Major = 0;
  int Minor = 0;

  // "%d.%d", such as 6.0.
  std::string String() const { return std::to_string(Major) + "." + std::to_string(Minor); }

  friend bool operator==(const ServerVersion&, const ServerVersion&) = default;
  friend auto operator<=>(const ServerVersion&, const ServerVersion&) = default;
};

inline constexpr ServerVersion V42{4, 2};
inline constexpr ServerVersion V44{4, 4};
inline constexpr ServerVersion V50{5, 0};
inline constexpr ServerVersion V60{6, 0};
inline constexpr ServerVersion V70{7, 0};
inline constexpr ServerVersion Latest = V70;

}  // namespace quarnlib::versions
