#pragma once
// Random (version 4) UUIDs drawn from the driver's random source: server session ids, the client's own id.
// A UUID is a plain value; New may be called from any thread.
#include <array>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace quarn::internal::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// Sets the version (4) and variant bits of 16 random bytes.
void SetVersion4(std::array<uint8_t, 16>& bytes);

// A UUID from 16 bytes of `random`; its read error when it cannot give them.
base::Result<UUID> NewFrom(base::Reader& random);
// A UUID from the driver-wide source.
base::Result<UUID> New();

}  // namespace quarn::internal::uuid
