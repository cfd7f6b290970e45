/*
 * Produces pseudo-random numbers and bytes from one locked generator and seeds it from the
 * operating system. Each public draw takes the lock and steps the shared state through next(), so
 * concurrent callers get separate steps of a single sequence. The same seed gives the same
 * sequence.
 */
#include "quarn-driver/internal/randutil/randutil.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/errno_text.h"

namespace quarn::internal::randutil {

namespace {

constexpr unsigned __int128 Mul128(uint64_t hi, uint64_t lo) { return (static_cast<unsigned __int128>(hi) << 64) | lo; }

// The 128-bit multiplier of the published 128-bit-state generator.
constexpr unsigned __int128 kMultiplier = Mul128(2549297995355413924ULL, 4865540595714422341ULL);

// splitmix64 spreads the 64-bit seed over the 128-bit state and increment, so that close seeds give
// unrelated streams.
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

LockedRand::LockedRand(uint64_t seed) {
  uint64_t s = seed;
  uint64_t a = SplitMix(s), b = SplitMix(s), c = SplitMix(s), d = SplitMix(s);
  base::MutexLock lock(mu_);
  inc_ = Mul128(c, d) | 1;  // the increment must be odd
  state_ = 0;
  // From a zero state this step just sets the state to inc_; the seed is then added and stepped
  // once more, so the first number drawn depends on both.
  next();
  state_ += Mul128(a, b);
  next();
}

uint64_t LockedRand::next() {
  unsigned __int128 old = state_;
  state_ = old * kMultiplier + inc_;
  // XSL-RR output: xor the halves, rotate by the top six bits.
  uint64_t x = static_cast<uint64_t>(old >> 64) ^ static_cast<uint64_t>(old);
  unsigned rot = static_cast<unsigned>(old >> 122);
  // The mask covers rot == 0, where a shift by 64 would be undefined; it becomes a shift by 0 and
  // the result is x.
  return (x >> rot) | (x << ((64 - rot) & 63));
}

uint64_t LockedRand::Uint64() {
  base::MutexLock lock(mu_);
  return next();
}

uint64_t LockedRand::Uint64n(uint64_t n) {
  // Rejection keeps the result unbiased.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  base::MutexLock lock(mu_);
  for (;;) {
    uint64_t v = next();
    // limit is a multiple of n. For n = 10, UINT64_MAX % 10 is 5, so limit is 18446744073709551610
    // and the six values from there up are drawn again.
    if (v < limit) return v % n;
  }
}

base::IOResult LockedRand::Read(std::span<uint8_t> p) {
  base::MutexLock lock(mu_);
  size_t i = 0;
  while (i < p.size()) {
    uint8_t v[8];
    base::StoreLE<uint64_t>(v, next());
    // The last draw may be used in part: 10 bytes take two draws, and six bytes of the second are
    // dropped.
    size_t n = std::min(sizeof v, p.size() - i);
    std::memcpy(p.data() + i, v, n);
    i += n;
  }
  return {p.size(), nullptr};
}

base::Result<uint64_t> cryptoSeed() {
  uint8_t b[8];
  size_t filled = 0;
  while (filled < sizeof b) {
    ssize_t n = getrandom(b + filled, sizeof b - filled, 0);
    if (n < 0) {
      // An interrupted call is simply repeated; a short read continues from filled.
      if (errno == EINTR) continue;
      return base::NewError(std::string("failed to read 8 bytes from the cryptographic random source: ") +
                            base::ErrnoText(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return base::LoadLE<uint64_t>(b);
}

std::unique_ptr<LockedRand> NewLockedRand() {
  base::Result<uint64_t> seed = cryptoSeed();
  if (!seed.ok()) {
    std::fprintf(stderr, "%s\n", seed.error().Message().c_str());
    std::_Exit(1);
  }
  return std::make_unique<LockedRand>(*seed);
}

}  // namespace quarn::internal::randutil
