#pragma once
// UUID: 16 bytes in the order of the standard text form. A plain value; thread-safe to copy and read.
#include <array>
#include <cstdint>
#include <string>

namespace quarnlib::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // All sixteen bytes zero.
  bool IsEmpty() const;
  // 36 characters: 8-4-4-4-12 lower-case hexadecimal digits joined by hyphens.
  std::string String() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// A new random (version 4) UUID. Ends the process when the system's random source fails, since
// nothing sensible can go on without one.
UUID New();

}  // namespace quarnlib::uuid
