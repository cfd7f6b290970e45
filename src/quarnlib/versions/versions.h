#pragma once
// Server versions (major.minor): comparisons, text forms, the releases the program knows and the table of
// supported source and destination combinations. ServerVersion is a plain value; the tables are built once
// and only read afterwards. Thread-safe.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quarnlib::versions {

struct ServerVersion {
  int64_t Major = 0;
  int64_t Minor = 0;

  // Not older than other (majors first, minors only when the majors are equal).
  constexpr bool AtLeast(const ServerVersion& other) const { return !LessThan(other); }
  // Strictly older than other.
  constexpr bool LessThan(const ServerVersion& other) const {
    return Major != other.Major ? Major < other.Major : Minor < other.Minor;
  }
  constexpr bool IsEmpty() const { return Major == 0 && Minor == 0; }
  // Equal to one of SupportedVersions().
  bool IsSupported() const;

  // "6.0"
  std::string String() const;
  // "60"
  std::string StringNoDot() const;
  // "v60"
  std::string VString() const;
  // The text form wherever a version is written as text (JSON among others): String().
  std::string MarshalText() const { return String(); }
  // Parses with FromDecimalString; the version is left unchanged on failure.
  base::Status UnmarshalText(std::string_view text);
  // The text form as a JSON string, and back from one; unchanged on failure.
  std::string MarshalJSON() const;
  base::Status UnmarshalJSON(std::string_view json);

  friend bool operator==(const ServerVersion&, const ServerVersion&) = default;
  friend auto operator<=>(const ServerVersion&, const ServerVersion&) = default;
};

inline constexpr ServerVersion V42{4, 2};
inline constexpr ServerVersion V44{4, 4};
inline constexpr ServerVersion V50{5, 0};
inline constexpr ServerVersion V60{6, 0};
inline constexpr ServerVersion V70{7, 0};
inline constexpr ServerVersion Latest = V70;

// 4.2, 4.4, 5.0, 6.0, 7.0, in this order.
const std::vector<ServerVersion>& SupportedVersions();

// Source version → the destination versions it may be migrated to. A source absent as a key is not
// supported at all.
const std::map<ServerVersion, std::set<ServerVersion>>& SupportedVersionCombinations();

// True when the pair is in SupportedVersionCombinations().
bool IsSupportedCombination(const ServerVersion& source, const ServerVersion& destination);

// "latest" (exactly) is Latest; otherwise at least two parts separated by full stops, the first two signed
// decimal integers ("6.0.5" reads as 6.0).
base::Result<ServerVersion> FromDecimalString(std::string_view text);

}  // namespace quarnlib::versions

template <>
struct std::hash<quarnlib::versions::ServerVersion> {
  size_t operator()(const quarnlib::versions::ServerVersion& v) const noexcept {
    return std::hash<int64_t>()(v.Major) * 31 + std::hash<int64_t>()(v.Minor);
  }
};
