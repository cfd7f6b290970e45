/*
 * Covers small helpers: joining words into English lists, adding up map counters, maps that keep
 * insertion order, and two ways of cloning. A plain clone gives an independent copy, also of what
 * a shared pointer refers to. The clone by way of BSON carries only encoded fields and can fail,
 * and the records declared between the tests exist for that second route.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarn-driver/bson/marshal.h"
#include "quarnlib/clone/bson_clone.h"
#include "quarnlib/clone/clone.h"
#include "quarnlib/english/english.h"
#include "quarnlib/option/option.h"
#include "quarnlib/qmaps/qmaps.h"

namespace quarnlib {
namespace {

TEST(English, ListAndQuoted) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // Two words are joined without a comma; from three on, a comma also stands before the last
  // "and".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"a"}, "\u201ca\u201d"},
      {{"a", "b"}, "\u201ca\u201d and \u201cb\u201d"},
      {{"a", "b", "c"}, "\u201ca\u201d, \u201cb\u201d, and \u201cc\u201d"},
      {{"remap", "filter", "x", "y"}, "\u201cremap\u201d, \u201cfilter\u201d, \u201cx\u201d, and \u201cy\u201d"},
  };
  for (const Case& c : cases) EXPECT_EQ(english::ListAndQuoted(c.words), c.want);
}

TEST(English, ListOr) {
  EXPECT_EQ(english::ListOr({}), "");
  EXPECT_EQ(english::ListOr({"null"}), "null");
  EXPECT_EQ(english::ListOr({"array", "null"}), "array or null");
  EXPECT_EQ(english::ListOr({"embedded document", "null", "regex"}), "embedded document, null, or regex");
}

TEST(QMaps, AddToMapValueAndOrderedMaps) {
  std::map<std::string, uint32_t> counts;
  qmaps::AddToMapValue(&counts, std::string("insert"), 3u);
  qmaps::AddToMapValue(&counts, std::string("insert"), 4u);
  qmaps::AddToMapValue(&counts, std::string("delete"), 1u);
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"insert", 7}, {"delete", 1}}));
  using Counts = std::map<std::string, uint32_t>;
  // The template argument is spelled out because nullptr gives the compiler no map type to deduce.
  EXPECT_THROW(qmaps::AddToMapValue<Counts>(nullptr, "x", 1u), base::ProgrammingError);

  // The keys go in as 3, 1, 2 and must come out that way; a sorted map would give 1, 2, 3.
  auto m = qmaps::NewOrderedMapFromPairs<int64_t, uint64_t>({{3, 30}, {1, 10}, {2, 20}});
  ASSERT_EQ(m.Len(), 3u);
  EXPECT_EQ(m.Entries(), (std::vector<std::pair<int64_t, uint64_t>>{{3, 30}, {1, 10}, {2, 20}}));
  m.Set(1, 11);  // in place
  EXPECT_EQ(m.Entries()[1], (std::pair<int64_t, uint64_t>(1, 11)));
  // Get returns a pointer, null for an absent key such as 9, so a caller must test it before
  // reading through it.
  EXPECT_EQ(*m.Get(2), 20u);
  EXPECT_EQ(m.Get(9), nullptr);
}

// The "-" tag keeps NotEncoded out of the BSON form, so this record shows what a round trip loses.
struct Sharding {
  std::string Key;
  std::vector<std::string> Shards;
  option::Option<int64_t> Chunks;
  std::string NotEncoded;
};
QUARN_BSON_RECORD(Sharding,
                  (Key, R"(bson:"key")")(Shards, R"(bson:"shards")")(Chunks, R"(bson:"chunks")")(NotEncoded,
                                                                                                 R"(bson:"-")"));

// Has no BSON record declaration, so encoding an Any that holds it fails at run time rather than
// at compile time.
struct NoCodec {
  int x = 0;
};
struct Unencodable {
  ::quarn::bson::primitive::Any Value;
};
QUARN_BSON_RECORD(Unencodable, (Value, R"(bson:"value")"));

TEST(Clone, DeepCopies) {
  std::vector<std::string> list{"a"};
  auto copy = clone::Clone(list);
  copy[0] = "b";
  EXPECT_EQ(list[0], "a");

  auto ts = std::make_shared<::quarn::bson::primitive::Timestamp>(::quarn::bson::primitive::Timestamp{1, 2});
  auto tsCopy = clone::Clone(ts);
  ASSERT_NE(tsCopy, nullptr);
  EXPECT_NE(tsCopy.get(), ts.get());
  tsCopy->T = 9;
  EXPECT_EQ(ts->T, 1u);
  EXPECT_EQ(clone::Clone(std::shared_ptr<::quarn::bson::primitive::Timestamp>()), nullptr);
  EXPECT_EQ(clone::Clone(static_cast<const ::quarn::bson::primitive::Timestamp*>(nullptr)), nullptr);

  Sharding s{"k", {"s1", "s2"}, option::Some(int64_t{4}), "kept out"};
  auto viaBSON = clone::ByBsonMarshaller(s);
  ASSERT_TRUE(viaBSON.ok()) << viaBSON.error().Message();
  EXPECT_EQ(viaBSON->Key, "k");
  EXPECT_EQ(viaBSON->Shards, s.Shards);
  EXPECT_EQ(viaBSON->Chunks, s.Chunks);
  EXPECT_EQ(viaBSON->NotEncoded, "");  // only what the BSON form carries

  auto bad = clone::ByBsonMarshaller(Unencodable{::quarn::bson::primitive::Any::Holding(NoCodec{})});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("failed to Marshal object in ByBsonMarshaller: "));
}

}  // namespace
}  // namespace quarnlib
