/*
 * Checks how pipelines, collations and change stream options are turned into log fields, and how
 * raw BSON is taken out of a loosely typed value. A field carries ready JSON text, or an error
 * when its value could not be encoded. A failure is thus logged beside the rest instead of
 * stopping the log line. The tests compare key order and exact JSON, so both are part of the
 * contract.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-driver/bson/marshal.h"
#include "quarnlib/marshalable/marshalable.h"

namespace quarnlib::marshalable {
namespace {

using ::testing::StartsWith;

// Keeps the order of the fields, so comparing the result also checks the order in which they are
// logged.
std::vector<std::string> keys(const std::vector<Field>& fields) {
  std::vector<std::string> out;
  for (const Field& f : fields) out.push_back(f.Key);
  return out;
}

struct NoCodec {
  int x = 0;
};

// A stage that cannot be encoded keeps its place: the result has one element per stage, and the
// stages on either side are still plain JSON.
TEST(Marshalable, Pipeline) {
  Pipeline p{D{{"$match", D{{"a", 1}}}}, D{{"$bad", Any::Holding(NoCodec{})}}, D{{"$project", D{{"b", 0}}}}};
  std::vector<Element> got = PipelineLogArray(p);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].JSON, R"({"$match":{"a":1}})");
  EXPECT_EQ(got[2].JSON, R"({"$project":{"b":0}})");
  // Empty JSON marks the fallback form: an object with a printed copy of the stage and the
  // encoding error.
  ASSERT_TRUE(got[1].JSON.empty());
  ASSERT_EQ(got[1].Object.size(), 2u);
  EXPECT_EQ(got[1].Object[0].Key, "pipelineElement");
  EXPECT_THAT(got[1].Object[0].JSON, StartsWith("\"[{Key:$bad Value:"));
  EXPECT_EQ(got[1].Object[1].Key, "errorMarshalingPipelineElementToExtJSON");
  EXPECT_NE(got[1].Object[1].Err, nullptr);
}

TEST(Marshalable, Collation) {
  // `locale` is logged even when empty, while the other members are left out at their zero values.
  EXPECT_EQ(keys(CollationLogObject(Collation{})), std::vector<std::string>{"locale"});
  EXPECT_EQ(CollationLogObject(Collation{})[0].JSON, "\"\"");
  // Filled by position, so reordering the members of Collation would change what this line sets.
  Collation all{"fr", true, "upper", 2, true, "shifted", "punct", true, true};
  EXPECT_EQ(keys(CollationLogObject(all)),
            (std::vector<std::string>{"locale", "caseLevel", "caseFirst", "strength", "numericOrdering", "alternate",
                                      "maxVariable", "normalization", "backwards"}));
}

TEST(Marshalable, ChangeStreamOptions) {
  EXPECT_TRUE(ChangeStreamOptionsLogObject(ChangeStreamOptions{}).empty());

  auto token = ::quarn::bson::Marshal(D{{"_data", "8200000001000000022B0229296E04"}});
  ChangeStreamOptions o;
  o.BatchSize = option::Some(int32_t{100});
  Collation en;
  en.Locale = "en";
  o.Collation = std::make_shared<const Collation>(en);
  o.MaxAwaitTime = option::Some(std::chrono::nanoseconds(std::chrono::seconds(90)));
  o.ShowExpandedEvents = option::Some(true);
  o.StartAtOperationTime =
      std::make_shared<const ::quarn::bson::primitive::Timestamp>(::quarn::bson::primitive::Timestamp{1, 2});
  o.ResumeAfter = Any(::quarn::bson::Raw(*token));
  o.StartAfter = Any("not a token");
  o.Custom = option::Some(M{{"x", 1}});
  std::vector<Field> got = ChangeStreamOptionsLogObject(o);
  EXPECT_EQ(keys(got), (std::vector<std::string>{"batchSize", "collation", "maxAwaitTime", "showExpandedEvents",
                                                 "startAtOperationTime", "resumeAfter", "startAfter", "custom"}));
  EXPECT_EQ(got[0].JSON, "100");
  EXPECT_EQ(got[1].JSON, R"({"locale":"en"})");
  // The duration is logged as text in minutes and seconds: 90 seconds become 1m30s.
  EXPECT_EQ(got[2].JSON, "\"1m30s\"");
  EXPECT_EQ(got[4].JSON, "\"&{T:1 I:2}\"");
  // A resume token is logged as its data string together with a timestamp taken from the token.
  EXPECT_EQ(got[5].JSON, R"({"tokenData":"8200000001000000022B0229296E04","timestamp":"{T:1 I:2}"})");
  // A value of the wrong type puts its message in the field's place, and the fields after it are
  // still logged.
  EXPECT_THAT(got[6].JSON, StartsWith("\"wrong type (string); expected bson.Raw or compatible (not a token)"));
  EXPECT_EQ(got[7].JSON, R"({"x":1})");

  ChangeStreamOptions bad;
  bad.CustomPipeline = option::Some(M{{"x", Any::Holding(NoCodec{})}});
  got = ChangeStreamOptionsLogObject(bad);
  ASSERT_EQ(got.size(), 1u);
  // On failure the key changes too, so an error cannot be mistaken for the option's value.
  EXPECT_EQ(got[0].Key, "errorMarshalingCustomPipelineFieldToExtJSON");
  EXPECT_NE(got[0].Err, nullptr);
}

TEST(Marshalable, ExtractBSONRaw) {
  // The smallest BSON document: a four-byte little-endian length of 5, then the closing zero byte.
  std::vector<uint8_t> bytes{5, 0, 0, 0, 0};
  EXPECT_EQ(ExtractBSONRaw(Any(::quarn::bson::Raw(bytes))).Bytes, bytes);
  EXPECT_EQ(ExtractBSONRaw(Any(bytes)).Bytes, bytes);
  Extracted e = ExtractBSONRaw(Any(int32_t{3}));
  // Wrong input is reported through Message, with Bytes left empty; the text gives both the type
  // found and the value.
  EXPECT_TRUE(e.Bytes.empty());
  EXPECT_EQ(e.Message, "wrong type (int32); expected bson.Raw or compatible (3)");
}

}  // namespace
}  // namespace quarnlib::marshalable
