#pragma once
// The driver's random generators: a 128-bit-state permuted congruential generator behind a lock, seeded from
// the operating system's cryptographic source. Thread-safe: any thread may draw from one generator.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"

namespace quarn::internal::randutil {

class LockedRand final : public base::Reader {
 public:
  explicit LockedRand(uint64_t seed);

  uint64_t Uint64();
  // A number in [0, n); n must be positive.
  uint64_t Uint64n(uint64_t n);
  // Fills p completely; never fails.
  base::IOResult Read(std::span<uint8_t> p) override;

 private:
  uint64_t next() REQUIRES(mu_);
  base::Mutex mu_;
  unsigned __int128 state_ GUARDED_BY(mu_) = 0;
  unsigned __int128 inc_ GUARDED_BY(mu_) = 0;
};

// Eight bytes of the operating system's cryptographic random source, little-endian.
base::Result<uint64_t> cryptoSeed();

// A generator seeded by cryptoSeed. Without a seed nothing the driver draws would be unpredictable, so a
// failure to read one ends the process with the seed's error.
std::unique_ptr<LockedRand> NewLockedRand();

}  // namespace quarn::internal::randutil
