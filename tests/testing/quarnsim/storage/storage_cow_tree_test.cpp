#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/quarnsim/storage/cow_tree.h"
#include "testing/quarnsim/storage/engine.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::storage {
namespace {

struct IntTraits {
  using Item = std::pair<int, std::string>;
  using Key = int;
  static const int& KeyOf(const Item& i) { return i.first; }
  static bool Less(int a, int b) { return a < b; }
};
using IntTree = CowTree<IntTraits>;
using Model = std::map<int, std::string>;

std::vector<std::pair<int, std::string>> forward(const IntTree& t) { return {t.begin(), t.end()}; }
std::vector<std::pair<int, std::string>> backward(const IntTree& t) { return {t.rbegin(), t.rend()}; }
std::vector<std::pair<int, std::string>> forward(const Model& m) { return {m.begin(), m.end()}; }
std::vector<std::pair<int, std::string>> backward(const Model& m) { return {m.rbegin(), m.rend()}; }

// Every way of reading the tree agrees with the model: both directions, size, and the bounds of every key
// around the stored ones.
void expectSame(const IntTree& t, const Model& m, int maxKey) {
  ASSERT_EQ(t.size(), m.size());
  ASSERT_EQ(forward(t), forward(m));
  ASSERT_EQ(backward(t), backward(m));
  for (int k = -1; k <= maxKey + 1; ++k) {
    auto lo = t.lower_bound(k);
    auto mlo = m.lower_bound(k);
    ASSERT_EQ(lo == t.end(), mlo == m.end()) << k;
    if (mlo != m.end()) {
      ASSERT_EQ(lo->first, mlo->first) << k;
    }
    auto hi = t.upper_bound(k);
    auto mhi = m.upper_bound(k);
    ASSERT_EQ(hi == t.end(), mhi == m.end()) << k;
    if (mhi != m.end()) {
      ASSERT_EQ(hi->first, mhi->first) << k;
    }
    ASSERT_EQ(t.contains(k), m.count(k) == 1) << k;
  }
}

// Random inserts, replacements and removals over a key range small enough to hit the same keys again,
// checked against std::map; copies taken along the way keep what they held whatever happens after.
TEST(CowTree, AgreesWithAMapAndCopiesKeepTheirContents) {
  struct Case {
    const char* what;
    int keys;
    int steps;
    int erasePercent;
  };
  const Case cases[] = {
      {"small, growing", 40, 400, 20},
      {"deep, growing", 20000, 60000, 10},
      {"deep, shrinking to nothing and growing back", 5000, 60000, 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(7);
    IntTree t;
    Model m;
    std::vector<std::pair<IntTree, Model>> copies;
    for (int step = 0; step < c.steps; ++step) {
      int k = static_cast<int>(rng() % static_cast<unsigned>(c.keys));
      if (static_cast<int>(rng() % 100) < c.erasePercent) {
        ASSERT_EQ(t.erase(k), m.erase(k) == 1);
      } else if (rng() % 4 == 0) {
        std::string v = "r" + std::to_string(step);
        t.assign({k, v});
        m[k] = v;
      } else {
        std::string v = "i" + std::to_string(step);
        ASSERT_EQ(t.insert({k, v}), m.emplace(k, v).second);
      }
      if (step % (c.steps / 8) == 0) copies.emplace_back(t, m);
    }
    expectSame(t, m, c.keys);
    for (const auto& [copy, model] : copies) expectSame(copy, model, c.keys);
    // Emptying a copy leaves the original alone.
    IntTree emptied = t;
    for (const auto& [k, v] : m) ASSERT_TRUE(emptied.erase(k));
    EXPECT_TRUE(emptied.empty());
    EXPECT_EQ(emptied.begin(), emptied.end());
    expectSame(t, m, c.keys);
  }
}

TEST(CowTree, AppendsInKeyOrderAndReadsAtTheEdges) {
  IntTree t;
  Model m;
  for (int k = 0; k < 5000; ++k) {
    t.insert({k, "v"});
    m.emplace(k, "v");
  }
  expectSame(t, m, 5000);
  EXPECT_EQ(t.at(4999), "v");
  EXPECT_THROW((void)t.at(5000), std::out_of_range);
  EXPECT_EQ(std::prev(t.end())->first, 4999);
  EXPECT_EQ(std::distance(t.begin(), t.end()), 5000);
  auto [lo, hi] = t.equal_range(17);
  EXPECT_EQ(std::distance(lo, hi), 1);
  EXPECT_EQ(t.count(17), 1u);
  EXPECT_EQ(t.count(-3), 0u);
  IntTree empty;
  EXPECT_EQ(empty.lower_bound(3), empty.end());
  EXPECT_EQ(empty.rbegin(), empty.rend());
  EXPECT_FALSE(empty.erase(3));
}

// Keys appended in order fill each node before a new one starts, so the newest node at each level holds a
// single entry (an inner node: a single child and no separator). Removing the newest keys again empties
// those nodes from the bottom up. The keys are strings so that a separator destroyed where there is none is
// seen by the sanitizers, not only by the contents.
TEST(CowTree, RemovingTheNewestKeysAfterAppendsEmptiesTheNewestNodes) {
  struct StrTraits {
    using Item = std::pair<std::string, int>;
    using Key = Item;
    static const Key& KeyOf(const Item& i) { return i; }
    static bool Less(const Item& a, const Item& b) { return a < b; }
  };
  using StrTree = CowTree<StrTraits>;
  auto key = [](int k) {
    std::string s = std::to_string(k);
    return std::pair<std::string, int>(std::string(24 - s.size(), '0') + s, k);
  };
  // 64 * 64 + 1: the first key that starts a second inner node under a new root; then one leaf and one
  // inner node further.
  for (int n : {4097, 4098, 4161, 8193}) {
    SCOPED_TRACE(n);
    StrTree t;
    for (int k = 0; k < n; ++k) ASSERT_TRUE(t.insert(key(k)));
    StrTree before = t;
    for (int k = n - 1; k >= 0; --k) {
      ASSERT_TRUE(t.erase(key(k))) << k;
      ASSERT_EQ(t.size(), static_cast<size_t>(k));
      if (k % 1000 == 0 || k > n - 70) {
        ASSERT_EQ(t.empty() ? -1 : std::prev(t.end())->second, k - 1);
        ASSERT_EQ(static_cast<size_t>(std::distance(t.begin(), t.end())), t.size());
      }
    }
    EXPECT_TRUE(t.empty());
    // The copy taken before the removals still holds every key, and grows and shrinks again on its own.
    ASSERT_EQ(before.size(), static_cast<size_t>(n));
    for (int k = n; k < n + 100; ++k) ASSERT_TRUE(before.insert(key(k)));
    for (int k = n + 99; k >= n - 100; --k) ASSERT_TRUE(before.erase(key(k)));
    int expect = 0;
    for (const auto& [s, k] : before) ASSERT_EQ(k, expect++);
    EXPECT_EQ(expect, n - 100);
  }
}

// Copies handed to other threads are read and changed there while this thread changes the original: no
// node is changed in place while another copy holds it (the tsan tree checks the sharing itself).
TEST(CowTree, CopiesChangeIndependentlyOnTheirOwnThreads) {
  IntTree base;
  for (int k = 0; k < 20000; ++k) base.insert({k, std::to_string(k)});
  constexpr int kThreads = 4;
  std::vector<IntTree> copies(kThreads, base);
  std::vector<std::thread> threads;
  std::vector<char> ok(kThreads, 0);  // not vector<bool>: its bits share words, and each thread writes its own
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      IntTree& mine = copies[static_cast<size_t>(i)];
      for (int k = i; k < 20000; k += kThreads) mine.erase(k);
      for (int k = 20000; k < 21000; ++k) mine.insert({k, "t" + std::to_string(i)});
      bool good = mine.size() == 20000 - 20000 / kThreads + 1000;
      for (const auto& [k, v] : mine) {
        if (k < 20000 && (k % kThreads == i || v != std::to_string(k))) good = false;
      }
      ok[static_cast<size_t>(i)] = good;
    });
  }
  for (int k = 0; k < 20000; k += 3) base.assign({k, "main"});
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[static_cast<size_t>(i)]) << i;
  for (const auto& [k, v] : base) ASSERT_EQ(v, k % 3 == 0 ? "main" : std::to_string(k));
}

// Index entries order by key in the canonical order across types, then by record: a lookup by key alone
// finds every record with that key.
TEST(IndexEntries, OrderByCanonicalKeyThenRecord) {
  IndexEntries e;
  const std::vector<std::vector<Value>> keys = {
      {Value::Int32(2)},  {Value::Double(1.5)}, {Value::Int64(1)},     {Value::String("b")},
      {Value::String("a")}, {Value::Null()},   {Value::Double(2.0)}, {Value::String("ab")},
  };
  int64_t rid = 1;
  for (const auto& k : keys) e.insert({IndexKey::Of(k), rid++});
  std::vector<std::string> seen;
  for (const auto& [key, r] : e) seen.push_back(Render(key.Values().front()) + "#" + std::to_string(r));
  // 2 (int32) and 2.0 (double) are equal keys: record order decides.
  EXPECT_EQ(seen, (std::vector<std::string>{"null#6", "1#3", "1.5#2", "2#1", "2.0#7", "\"a\"#5", "\"ab\"#8",
                                            "\"b\"#4"}));
  EXPECT_EQ(e.count(IndexKey::Of({Value::Int64(2)})), 2u);
  EXPECT_EQ(e.count(IndexKey::Of({Value::String("a")})), 1u);
  EXPECT_EQ(e.count(IndexKey::Of({Value::Int32(3)})), 0u);
}

int sign(int c) { return (c > 0) - (c < 0); }

// The types the text form does not write: symbol, JavaScript, code with scope, DB pointer.
std::vector<Value> rareTypes() {
  std::vector<Value> out;
  for (const char* s : {"a", "ab", "b"}) {
    for (Type t : {Type::kSymbol, Type::kJavaScript}) {
      Value v = Value::OfType(t);
      v.s = s;
      out.push_back(v);
    }
    Value code = Value::OfType(Type::kCodeWithScope);
    code.s = s;
    code.fields = testing::V("{x: 1}").fields;
    out.push_back(code);
    code.fields = testing::V("{x: 1.5, y: 'z'}").fields;
    out.push_back(code);
    code.fields = testing::V("{w: 2}").fields;
    out.push_back(code);
    Value ptr = Value::OfType(Type::kDBPointer);
    ptr.s = s;
    ptr.oid.fill(static_cast<uint8_t>(s[0]));
    out.push_back(ptr);
    ptr.oid.back() = 0;
    out.push_back(ptr);
  }
  return out;
}

// Keys compared in their encoded form order exactly as their values do, for every pair of a table that
// crosses every type (numbers of one type and across types, decimals, strings and symbols, documents and
// arrays nested a few levels with mixed numbers inside, binaries of the old subtype with its inner length,
// ...), alone and as the first or second part of a compound key.
TEST(IndexKey, OrdersAsTheValuesDo) {
  std::vector<Value> values = rareTypes();
  for (const char* text :
       {"MinKey", "MaxKey", "undefined", "null", "0", "-0.0", "0.0", "1", "NumberLong(1)", "1.0", "1.5", "-2",
        "NumberLong(-9223372036854775807)", "9007199254740993", "9007199254740992.0", "NumberInt(2147483647)",
        "NumberDecimal(\"1.0\")", "NumberDecimal(\"1.5\")", "NumberDecimal(\"-Infinity\")", "Infinity", "-Infinity",
        "NaN", "''", "'a'", "'ab'", "'b'", "'a\\0b'", "'a long string that does not fit in place'", "{}",
        "{a: 1}", "{a: 1.0, b: 2}", "{b: 1}", "[]", "[1]", "[1, 2]", "['a']", "BinData(0, '00')",
        "BinData(1, '00')", "BinData(0, '0000')", "ObjectId('000000000000000000000001')",
        "ObjectId('ffffffffffffffffffffff00')", "true", "false", "Date(0)", "Date(-1)", "Timestamp(1, 2)",
        "Timestamp(2, 1)", "/a/", "/a/i", "/ab/", "/a/s",
        // Documents: field names, then values across types, then length decide, at every level.
        "{a: 1, b: {c: [1, 2.5, {d: NumberLong(3)}]}}", "{a: 1, b: {c: [1, 2.5, {d: 3.0}]}}",
        "{a: 1, b: {c: [1, 2.5, {d: NumberDecimal(\"3.5\")}]}}", "{a: 1, b: {c: [1, 2.5, {e: 3}]}}",
        "{a: 1, b: {c: [1, 2.5]}}", "{a: 1, b: {c: 'x'}}", "{a: NumberLong(1), b: null}", "{a: 1.0, b: MinKey}",
        "{a: {}}", "{a: []}", "{'': 1}", "{a: 'x', b: BinData(2, '0100000061')}",
        "{collUUID: UUID('00112233-4455-6677-8899-aabbccddeeff'), docID: 5}",
        "{collUUID: UUID('00112233-4455-6677-8899-aabbccddeeff'), docID: 'k'}",
        "{collUUID: UUID('00112233-4455-6677-8899-aabbccddef00'), docID: 5}",
        "[[1, 2], [1]]", "[[1], [1, 2]]", "[{a: 1}, null]", "[NumberDecimal(\"1\"), 2]",
        // The old binary subtype: ordered by the bytes inside its own length.
        "BinData(2, '61')", "BinData(2, '0100000061')", "BinData(2, '0200000061ff')", "BinData(2, '0000000000')",
        "Date(1)", "Timestamp(4294967295, 0)"}) {
    values.push_back(testing::V(text));
  }
  for (const Value& a : values) {
    for (const Value& b : values) {
      const int want = sign(Compare(a, b));
      ASSERT_EQ(sign(CompareKeys(IndexKey::Of({a}), IndexKey::Of({b}))), want) << Render(a) << " vs " << Render(b);
      ASSERT_EQ(sign(CompareKeys(IndexKey::Of({Value::Int32(1), a}), IndexKey::Of({Value::Int32(1), b}))), want)
          << Render(a) << " vs " << Render(b);
      if (want == 0) continue;
      // The first part decides before the second is looked at.
      ASSERT_EQ(sign(CompareKeys(IndexKey::Of({a, Value::Int32(1)}), IndexKey::Of({b, Value::Int32(0)}))), want)
          << Render(a) << " vs " << Render(b);
    }
  }
  // A key that is a prefix of another sorts first; a key decodes to its values.
  EXPECT_LT(CompareKeys(IndexKey::Of({Value::Int32(1)}), IndexKey::Of({Value::Int32(1), Value::Null()})), 0);
  IndexKey long_ = IndexKey::Of({Value::String(std::string(100, 'x')), Value::Int64(5)});
  IndexKey copy = long_;
  std::vector<Value> back = copy.Values();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].s, std::string(100, 'x'));
  EXPECT_EQ(back[1].i, 5);
}

}  // namespace
}  // namespace quarnsim::storage
