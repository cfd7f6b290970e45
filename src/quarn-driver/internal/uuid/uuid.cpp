/*
 * Builds version 4 UUIDs by filling 16 bytes from a reader, fixing the version and variant bits,
 * and formatting the bytes as text on request.
 */
#include "quarn-driver/internal/uuid/uuid.h"

#include "quarn-driver/internal/randutil/randutil.h"

namespace quarn::internal::uuid {

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

void SetVersion4(std::array<uint8_t, 16>& b) {
  // Only the marked bits change: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
}

base::Result<UUID> NewFrom(base::Reader& random) {
  UUID u;
  size_t filled = 0;
  while (filled < u.bytes.size()) {
    base::IOResult r = random.Read(std::span<uint8_t>(u.bytes.data() + filled, u.bytes.size() - filled));
    filled += r.n;
    // An error that arrives together with the last needed bytes is ignored, since the UUID is
    // already full.
    if (r.err && filled < u.bytes.size()) return r.err;
    // Without this check a reader that gives nothing and reports nothing would keep the loop
    // running forever.
    if (r.n == 0 && !r.err) return base::NewError("random source returned no bytes");
  }
  SetVersion4(u.bytes);
  return u;
}

base::Result<UUID> New() {
  // Created on the first call and shared afterwards; the language runs this initialisation once
  // even when threads race.
  static const std::unique_ptr<randutil::LockedRand> globalSource = randutil::NewLockedRand();
  return NewFrom(*globalSource);
}

}  // namespace quarn::internal::uuid
