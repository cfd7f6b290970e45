/*
 * Checks that a UUID prints as lower-case hex in groups of 8-4-4-4-12, and that generated ones
 * carry the version and variant bits whatever the reader supplies. A read that ends early must
 * pass its error on and give no UUID. A second group of checks covers a seeded generator:
 * repeatability, range, and draws shared by several threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "quarn-driver/internal/randutil/randutil.h"
#include "quarn-driver/internal/uuid/uuid.h"

namespace quarn::internal::uuid {
namespace {

TEST(UUID, Text) {
  UUID u;
  for (uint8_t i = 0; i < 16; ++i) u.bytes[i] = i;
  EXPECT_EQ(u.String(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(UUID, VersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    base::Result<UUID> u = New();
    ASSERT_TRUE(u.ok());
    std::string s = u->String();
    EXPECT_EQ(s[14], '4') << s;
    // The variant's top bits are 10, which leaves 8, 9, a or b as this digit.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);

  // All-ones and all-zero input bytes get exactly the version and variant bits.
  struct Fill final : base::Reader {
    uint8_t v;
    explicit Fill(uint8_t b) : v(b) {}
    base::IOResult Read(std::span<uint8_t> p) override {
      for (auto& b : p) b = v;
      return {p.size(), nullptr};
    }
  };
  Fill ones(0xff), zeros(0);
  // Byte 6 turns from 0xff into 0x4f and byte 8 into 0xbf.
  EXPECT_EQ(NewFrom(ones)->String(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(NewFrom(zeros)->String(), "00000000-0000-4000-8000-000000000000");
}

TEST(UUID, ReadErrorMakesNoUUID) {
  struct Short final : base::Reader {
    base::IOResult Read(std::span<uint8_t> p) override { return {p.size() / 2, base::ErrEOF()}; }
  } r;
  base::Result<UUID> u = NewFrom(r);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), base::ErrEOF());
}

TEST(LockedRand, DeterministicPerSeedAndShared) {
  randutil::LockedRand a(42), b(42), c(43);
  uint64_t a1 = a.Uint64(), b1 = b.Uint64(), c1 = c.Uint64();
  EXPECT_EQ(a1, b1);
  EXPECT_NE(a1, c1);
  EXPECT_NE(a.Uint64(), a1);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(a.Uint64n(7), 7u);

  // Concurrent draws from one generator are serialised: no two threads see the same value.
  randutil::LockedRand shared(7);
  std::vector<uint64_t> drawn[4];
  {
    // A jthread joins when destroyed, so leaving this block waits for the draws before they are
    // read.
    std::vector<std::jthread> threads;
    for (auto& out : drawn) {
      threads.emplace_back([&shared, &out] {
        for (int i = 0; i < 500; ++i) out.push_back(shared.Uint64());
      });
    }
  }
  std::set<uint64_t> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  // Four threads with 500 draws each.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_TRUE(randutil::cryptoSeed().ok());
}

}  // namespace
}  // namespace quarn::internal::uuid
