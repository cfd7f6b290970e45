/*
 * Covers the small value types stored in documents and Any, the variant that can hold each of
 * them. The tests fix ordering and zero checks, the rounding and JSON text of dates, the printed
 * forms, and when two Any values are equal. Values are built directly and compared with literal
 * results, and dates are also read back from their own JSON. Two rules recur: a failed date decode
 * leaves the target alone, and the held type counts in an Any comparison.
 */
#include "quarn-driver/bson/primitive/primitive.h"

#include <gtest/gtest.h>

namespace quarn::bson::primitive {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

TEST(TimestampTest, Ordering) {
  struct Case {
    Timestamp a, b;
    int cmp;
  };
  // The first field decides and the second breaks ties. The pairs near 4294967295 would come out
  // wrong if the fields were compared as signed 32-bit numbers or by a wrapped difference.
  const Case cases[] = {
      {{1, 5}, {1, 6}, -1},           {{2, 0}, {1, 99}, 1}, {{4294967295u, 0}, {4294967294u, 4294967295u}, 1},
      {{0, 4294967295u}, {1, 0}, -1}, {{7, 7}, {7, 7}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.cmp);
    // Swapping the operands must flip the sign, so each row tests both directions.
    EXPECT_EQ(c.b.Compare(c.a), -c.cmp);
    EXPECT_EQ(c.a.After(c.b), c.cmp > 0);
    EXPECT_EQ(c.a.Before(c.b), c.cmp < 0);
    EXPECT_EQ(c.a.Equal(c.b), c.cmp == 0);
    EXPECT_EQ((c.a < c.b), c.cmp < 0);
  }
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_FALSE((Timestamp{0, 1}).IsZero());
}

TEST(DateTimeTest, FromTimeRoundsTowardEarlierMillisecond) {
  auto epoch = system_clock::time_point();
  // 5 s plus 999900 ns is 5000.9999 ms and becomes 5000.
  EXPECT_EQ(NewDateTimeFromTime(epoch + std::chrono::seconds(5) + nanoseconds(999900)).Millis(), 5000);
  // Half a millisecond before the epoch is -0.5 ms and becomes -1; truncation toward zero would
  // give 0 and move the instant later.
  EXPECT_EQ(NewDateTimeFromTime(epoch - nanoseconds(500000)).Millis(), -1);
  EXPECT_EQ(DateTime(1500).Time(), epoch + milliseconds(1500));
}

TEST(DateTimeTest, JSON) {
  struct Case {
    int64_t ms;
    const char* json;
  };
  // Trailing zeros of the fraction are dropped: 500 ms is written as .5, 120 ms as .12, and a
  // whole second has no fraction at all.
  const Case cases[] = {
      {-1, "\"1969-12-31T23:59:59.999Z\""},
      {1500, "\"1970-01-01T00:00:01.5Z\""},
      {0, "\"1970-01-01T00:00:00Z\""},
      {1700000000120, "\"2023-11-14T22:13:20.12Z\""},
      // The first and last instants of the text's years, far beyond what the system clock holds.
      {-62167219200000, "\"0000-01-01T00:00:00Z\""},
      {253402300799999, "\"9999-12-31T23:59:59.999Z\""},
  };
  for (const Case& c : cases) {
    auto j = DateTime(c.ms).MarshalJSON();
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, c.json);
    // The start value 42 matches no row, so a decode that reports success without storing anything
    // is noticed.
    DateTime back(42);
    ASSERT_TRUE(back.UnmarshalJSON(c.json).ok()) << c.json;
    EXPECT_EQ(back.Millis(), c.ms);
  }
  EXPECT_FALSE(DateTime(253402300800000).MarshalJSON().ok());  // year 10000

  DateTime d(42);
  EXPECT_TRUE(d.UnmarshalJSON("null").ok());
  EXPECT_EQ(d.Millis(), 42);
  // 01:00:00.25 at an offset of +01:00 is 00:00:00.25 UTC, which is 250 ms.
  ASSERT_TRUE(d.UnmarshalJSON("\"1970-01-01T01:00:00.25+01:00\"").ok());
  EXPECT_EQ(d.Millis(), 250);
  // In turn: not a string, not a date, month 13, no time zone, and broken JSON.
  for (const char* bad : {"5", "\"yesterday\"", "\"1970-13-01T00:00:00Z\"", "\"1970-01-01T00:00:00\"", "{"}) {
    DateTime x(42);
    EXPECT_FALSE(x.UnmarshalJSON(bad).ok()) << bad;
    EXPECT_EQ(x.Millis(), 42);
  }
}

TEST(PrimitiveTest, ZeroTestsAndEquality) {
  EXPECT_TRUE(Binary{}.IsZero());
  // A subtype without data already counts as a value, so IsZero needs both parts to be empty.
  EXPECT_FALSE((Binary{4, {}}).IsZero());
  EXPECT_TRUE((Binary{4, {1, 2}}).Equal(Binary{4, {1, 2}}));
  EXPECT_FALSE((Binary{4, {1, 2}}).Equal(Binary{5, {1, 2}}));
  EXPECT_TRUE(Regex{}.IsZero());
  EXPECT_FALSE((Regex{"", "i"}).IsZero());
  EXPECT_TRUE(DBPointer{}.IsZero());
  EXPECT_FALSE((DBPointer{"db.c", {}}).IsZero());
}

TEST(PrimitiveTest, Texts) {
  // The pattern is copied as it stands: the quote inside it is not escaped.
  EXPECT_EQ((Regex{"a\"b", "ix"}).String(), "{\"pattern\": \"a\"b\", \"options\": \"ix\"}");
  DBPointer p{"db.c", *ObjectIDFromHex("0102030405060708090a0b0c")};
  EXPECT_EQ(p.String(), "{\"db\": \"db.c\", \"pointer\": \"ObjectID(\"0102030405060708090a0b0c\")\"}");
  CodeWithScope c{JavaScript("f()"), std::make_shared<const Any>(D{{"x", int32_t{1}}, {"y", "s"}})};
  EXPECT_EQ(c.String(), "{\"code\": \"f()\", \"scope\": [{x 1} {y s}]}");
}

TEST(PrimitiveTest, DMapLaterKeyWins) {
  // The repeated key collapses in the map: three pairs become two entries, and a holds the later
  // 2.
  D d{{"a", int32_t{1}}, {"b", "x"}, {"a", int32_t{2}}};
  M m = d.Map();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"], Any(int32_t{2}));
  EXPECT_EQ(m["b"], Any("x"));
}

TEST(AnyTest, HoldsEveryKind) {
  struct Case {
    Any v;
    const char* text;
  };
  // M is printed in key order, not in the order given, which makes its text predictable. D keeps
  // its order and prints as a list of {key value} pairs.
  const Case cases[] = {
      {Any(), "<nil>"},
      {Any(1.5), "1.5"},
      {Any(1e21), "1e+21"},
      {Any("text"), "text"},
      {Any(true), "true"},
      {Any(int32_t{-3}), "-3"},
      {Any(int64_t{1} << 40), "1099511627776"},
      {Any(Timestamp{7, 3}), "{7 3}"},
      {Any(Binary{4, {1, 2}}), "{4 [1 2]}"},
      {Any(Null{}), "{}"},
      {Any(*ParseDecimal128("1.50")), "1.50"},
      {Any(A{int32_t{1}, "a", D{{"k", false}}}), "[1 a [{k false}]]"},
      {Any(M{{"b", int32_t{2}}, {"a", int32_t{1}}}), "map[a:1 b:2]"},
      {Any(JavaScript("code")), "code"},
      {Any(DateTime(5)), "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToString(c.v), c.text);
  // Code and plain strings print alike but stay separate types inside Any.
  EXPECT_TRUE(Any(JavaScript("x")).Is<JavaScript>());
  EXPECT_FALSE(Any(JavaScript("x")).Is<std::string>());
  // long long and int64_t can be different C++ types of the same width, so Any has to map one onto
  // the other.
  EXPECT_TRUE(Any(5LL).Is<int64_t>());
  EXPECT_NE(Any(int32_t{1}), Any(int64_t{1}));
}

TEST(AnyTest, ExtensionSlot) {
  struct Point {
    int x, y;
  };
  // Point is not one of the built-in kinds, so Holding wraps it in a shared, immutable holder.
  Any p = Any::Holding(Point{1, 2});
  const auto* holder = p.Get<std::shared_ptr<const AnyHolder>>();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ((*holder)->type(), typeid(Point));
  // The slot exposes just the base AnyHolder; a cast to the holder of the exact type brings the
  // value back.
  const auto* typed = dynamic_cast<const AnyHolderOf<Point>*>(holder->get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->value().y, 2);
  Any copy = p;
  // Holders are compared by identity, so a copy is equal, while a second holder made from the same
  // numbers is not. Point has no equality of its own to fall back on.
  EXPECT_EQ(copy, p);  // same holder
  EXPECT_NE(Any::Holding(Point{1, 2}), p);
}

}  // namespace
}  // namespace quarn::bson::primitive
