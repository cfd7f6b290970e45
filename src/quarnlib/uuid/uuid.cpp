#include "quarnlib/uuid/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "quarn-driver/internal/uuid/uuid.h"

namespace quarnlib::uuid {

bool UUID::IsEmpty() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string UUID::String() const { return quarn::internal::uuid::UUID{bytes}.String(); }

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
  quarn::internal::uuid::SetVersion4(u.bytes);
  return u;
}

}  // namespace quarnlib::uuid
