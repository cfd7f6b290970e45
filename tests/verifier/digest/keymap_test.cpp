#include "verifier/digest/keymap.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "base/programming_error.h"

namespace verifier::digest {
namespace {

// The simple key of an int64 _id, or, with a long flag, of a string _id too long to sit inside the key.
Key keyOf(int64_t n, bool longID = false) {
  std::vector<uint8_t> v;
  if (longID) {
    std::string s = "document-" + std::to_string(n) + std::string(40, '.');
    v.resize(4);
    base::StoreLE<int32_t>(v.data(), static_cast<int32_t>(s.size() + 1));
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
    return NewKeyFromID(bsoncore::Value(bsontype::Type::String, base::ByteView(v.data(), v.size())));
  }
  v.resize(8);
  base::StoreLE<int64_t>(v.data(), n);
  return NewKeyFromID(bsoncore::Value(bsontype::Type::Int64, base::ByteView(v.data(), v.size())));
}

// Random inserts, replacements and erases over a small key space, so that runs of colliding slots form and
// are shifted back by erases; after every step the map holds what a reference map holds.
TEST(KeyMap, AgreesWithAReferenceMapUnderChurn) {
  std::mt19937_64 rng(42);
  KeyMap<Sum> m;
  std::unordered_map<Key, Sum> ref;
  size_t heap = 0;
  for (int step = 0; step < 60000; ++step) {
    const int64_t n = static_cast<int64_t>(rng() % 3000);
    const bool longID = n % 7 == 0;
    Key k = keyOf(n, longID);
    if (rng() % 3 == 0) {
      const bool had = ref.erase(k) > 0;
      if (had) heap -= k.HeapBytes();
      ASSERT_EQ(m.Erase(k), had);
    } else {
      Sum s{rng()};
      if (!ref.contains(k)) heap += k.HeapBytes();
      ref[k] = s;
      m.Set(k, s);
    }
    ASSERT_EQ(m.Size(), ref.size());
    if (step % 997 == 0) {
      size_t seen = 0;
      m.ForEach([&](const Key& key, const Sum& sum) {
        ++seen;
        auto it = ref.find(key);
        ASSERT_NE(it, ref.end());
        EXPECT_EQ(it->second, sum);
      });
      EXPECT_EQ(seen, ref.size());
      for (const auto& [key, sum] : ref) {
        const Sum* got = m.Find(key);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, sum);
      }
    }
  }
  // Memory is the slots plus exactly the long _id bytes the live keys hold.
  const size_t slots = m.MemoryBytes() - heap;
  EXPECT_EQ(slots % (sizeof(Key) + sizeof(Sum)), 0u);
  EXPECT_LE(m.Size() * 4, slots / (sizeof(Key) + sizeof(Sum)) * 3);
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(m.MemoryBytes(), 0u);
  EXPECT_EQ(m.Find(keyOf(1)), nullptr);
  EXPECT_FALSE(m.Erase(keyOf(1)));
  EXPECT_THROW(m.Set(Key(), Sum{1}), base::ProgrammingError);
}

// A live entry costs at most one slot at a load of a quarter (just after the table doubled) and at least
// one slot at three quarters.
TEST(KeyMap, MemoryPerEntryIsBounded) {
  KeyMap<Sum> m;
  constexpr size_t kSlot = sizeof(Key) + sizeof(Sum);
  for (int64_t n = 1; n <= 100000; ++n) {
    m.Set(keyOf(n), Sum{static_cast<uint64_t>(n)});
    if (n % 1000 == 0) {
      const double perEntry = static_cast<double>(m.MemoryBytes()) / static_cast<double>(m.Size());
      EXPECT_LE(perEntry, 8.0 / 3.0 * kSlot + 1) << n;
      EXPECT_GE(perEntry, 4.0 / 3.0 * kSlot - 1) << n;
    }
  }
}

}  // namespace
}  // namespace verifier::digest
