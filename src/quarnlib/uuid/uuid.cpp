#include "quarnlib/uuid/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quarnlib::uuid {

bool UUID::IsEmpty() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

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

UUID New() {
  UUID u;
  size_t filled = 0;
  while (filled < u.bytes.size()) {
    ssize_t n = getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "cannot read the system's random source for a UUID (errno %d)\n", errno);
      std::_Exit(1);
    }
    filled += static_cast<size_t>(n);
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
  return u;
}

}  // namespace quarnlib::uuid
