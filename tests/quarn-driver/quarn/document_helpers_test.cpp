// The steps between a caller's value and a command: the _id of an insert, the first-key checks of updates and
// replacements, pipelines and their output stage, and the counting pipeline.
#include <gtest/gtest.h>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/marshaled.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {
namespace {

using bson::primitive::A;
using bson::primitive::D;

// Only the registry is set; the other fields keep their defaults. The context holds the registry's
// address, so each helper called with it encodes through the one default registry.
bson::EncodeContext ctx() {
  bson::EncodeContext ec;
  ec.Registry = &bson::DefaultRegistry();
  return ec;
}

using testing::MarshaledDoc;

// The result points into b and owns nothing, so b has to outlive it. ensureID can grow its buffer,
// which may move the bytes; a view is therefore taken anew after that call and not kept across it.
bsoncore::Document view(const bsoncore::Buffer& b) {
  return bsoncore::Document(bsoncore::ByteView(b.data(), b.size()));
}

// Success becomes the empty string, so one text column in a table can state both that a check
// passes and which error it gives.
std::string errText(const base::Status& st) { return st.ok() ? "" : st.error().Message(); }

TEST(DocumentHelpers, EnsureIDAddsAnObjectIDFirst) {
  bsoncore::Buffer plain = MarshaledDoc(D{{"a", 1}});
  const size_t before = plain.size();
  auto id = ensureID(plain);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // An ObjectID element takes 17 bytes: one for the type, four for "_id" with its closing zero,
  // and twelve for the identifier. The document {a: 1} thus grows from 12 to 29 bytes.
  ASSERT_EQ(plain.size(), before + 17);
  // The length at the front of the document has to grow along with the inserted bytes. With the
  // old length still in place the size check above would pass and this one would fail.
  ASSERT_TRUE(view(plain).Validate().ok());
  auto elems = view(plain).Elements();
  ASSERT_TRUE(elems.ok());
  ASSERT_EQ(elems->size(), 2u);
  EXPECT_EQ((*elems)[0].Key(), "_id");
  EXPECT_EQ((*elems)[0].Value().Type, bsoncore::Type::ObjectID);
  EXPECT_EQ((*elems)[1].Key(), "a");
  EXPECT_EQ(id->Type, bsoncore::Type::ObjectID);
  // The identifier handed back must be the one stored in the document, byte for byte, since it is
  // how an inserter learns the key of the new document.
  EXPECT_TRUE(std::ranges::equal(id->Data, (*elems)[0].Value().Data));

  // Two inserts get two identifiers.
  bsoncore::Buffer other = MarshaledDoc(D{{"a", 1}});
  auto id2 = ensureID(other);
  ASSERT_TRUE(id2.ok());
  EXPECT_NE(id2->Data, id->Data);

  // An _id that is already there stays as it is, even in second place and even as a string.
  // Comparing whole buffers shows that it is neither moved to the front nor replaced.
  bsoncore::Buffer given = MarshaledDoc(D{{"a", 1}, {"_id", "x"}});
  const bsoncore::Buffer unchanged = given;
  auto kept = ensureID(given);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(given, unchanged);
  EXPECT_EQ(kept->View().StringValueOK(), "x");
}

TEST(DocumentHelpers, FirstKeyChecks) {
  struct Case {
    D d;
    std::string update;       // ensureDollarKey's error, empty when it passes
    std::string replacement;  // ensureNoDollarKey's
  };
  const std::string noElement = "update document must have at least one element";
  const std::string noDollar = "update document must contain key beginning with '$'";
  const std::string dollar = "replacement document cannot contain keys beginning with '$'";
  // Only the first key decides. {a, $set} fails as an update and passes as a replacement although
  // an operator follows. The empty document is an error for updates alone, and an empty key has no
  // first character to be '$', so it counts as a plain key.
  const std::vector<Case> cases = {
      {D{}, noElement, ""},
      {D{{"$set", D{{"a", 1}}}}, "", dollar},
      {D{{"a", 1}, {"$set", D{{"b", 1}}}}, noDollar, ""},
      {D{{"", 1}}, noDollar, ""},
  };
  for (const Case& c : cases) {
    bsoncore::Buffer b = MarshaledDoc(c.d);
    EXPECT_EQ(errText(ensureDollarKey(view(b))), c.update) << view(b).String();
    EXPECT_EQ(errText(ensureNoDollarKey(view(b))), c.replacement) << view(b).String();
  }
}

TEST(DocumentHelpers, PipelinesAndTheirOutputStage) {
  struct Case {
    const char* name;
    A pipeline;
    bool output;
  };
  // The output stage is recognised by the first key of the last stage. A $out in an earlier stage,
  // or as the second key of the last one, does not count.
  const std::vector<Case> cases = {
      {"empty", A{}, false},
      {"merge last", A{D{{"$match", D{}}}, D{{"$merge", D{{"into", "c"}}}}}, true},
      {"out last", A{D{{"$out", "c"}}}, true},
      {"out not last", A{D{{"$out", "c"}}, D{{"$match", D{}}}}, false},
      {"out as a later key of the last stage", A{D{{"$project", D{}}, {"$out", "c"}}}, false},
  };
  for (const Case& c : cases) {
    auto got = marshalAggregatePipeline(Encodable(c.pipeline), ctx());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->hasOutputStage, c.output) << c.name;
    // As many values as stages went in: an output stage is flagged but stays in the array.
    auto values = bsoncore::Array(bsoncore::ByteView(got->array.data(), got->array.size())).Values();
    ASSERT_TRUE(values.ok()) << c.name;
    EXPECT_EQ(values->size(), c.pipeline.size()) << c.name;
  }
  auto empty = marshalAggregatePipeline(Encodable(A{}), ctx());
  ASSERT_TRUE(empty.ok());
  // An empty BSON array is still five bytes, a four-byte length and the closing zero, and not an
  // empty buffer.
  EXPECT_EQ(empty->array.size(), 5u);

  // No value at all is an error, whereas the empty pipeline above is accepted.
  auto absent = marshalAggregatePipeline(Encodable(), ctx());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "can only marshal slices and arrays into aggregation pipelines, but got invalid");
  // A single document is refused and not wrapped into a pipeline of one stage. Only the end of the
  // text is matched, which leaves its beginning open.
  auto single = marshalAggregatePipeline(Encodable(D{{"a", 1}}), ctx());
  ASSERT_FALSE(single.ok());
  EXPECT_NE(single.error().Message().find(
                " is not an allowed pipeline type as it represents a single document. Use bson.A or quarn.Pipeline "
                "instead"),
            std::string::npos)
      << single.error().Message();
}

TEST(DocumentHelpers, UpdateValues) {
  // The last argument selects the check: true demands operators, as for an update, and false
  // forbids them, as for a replacement.
  auto pipeline = marshalUpdateValue(Encodable(A{D{{"$set", D{{"a", 1}}}}, D{{"$unset", "b"}}}), ctx(), true);
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().Message();
  EXPECT_EQ(pipeline->Type, bsoncore::Type::Array);
  auto stages = bsoncore::Array(bsoncore::ByteView(pipeline->Data.data(), pipeline->Data.size())).Values();
  ASSERT_TRUE(stages.ok());
  EXPECT_EQ(stages->size(), 2u);

  // Every stage has to pass the operator check. Here the first does and the second, {a: 1}, makes
  // the whole value fail.
  auto badStage = marshalUpdateValue(Encodable(A{D{{"$set", D{{"a", 1}}}}, D{{"a", 1}}}), ctx(), true);
  ASSERT_FALSE(badStage.ok());
  EXPECT_EQ(badStage.error().Message(), "update document must contain key beginning with '$'");

  // The same document goes through both modes, so the flag alone makes the difference between
  // success and error.
  auto update = marshalUpdateValue(Encodable(D{{"$inc", D{{"n", 1}}}}), ctx(), true);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->Type, bsoncore::Type::EmbeddedDocument);
  auto replacement = marshalUpdateValue(Encodable(D{{"$inc", D{{"n", 1}}}}), ctx(), false);
  ASSERT_FALSE(replacement.ok());
  EXPECT_EQ(replacement.error().Message(), "replacement document cannot contain keys beginning with '$'");

  // A missing update has its own sentinel error, unlike a missing pipeline, which is reported by
  // text.
  auto absent = marshalUpdateValue(Encodable(), ctx(), true);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(base::Is(absent.error(), ErrNilDocument()));
}

TEST(DocumentHelpers, CountingPipeline) {
  // Reduces each stage to its first key. A stage that is empty or no document becomes "?", so it
  // shows up as a mismatch in the comparison and is not skipped.
  auto stageKeys = [](const bsoncore::Buffer& arr) {
    std::vector<std::string> keys;
    auto values = bsoncore::Array(bsoncore::ByteView(arr.data(), arr.size())).Values();
    EXPECT_TRUE(values.ok());
    for (const bsoncore::Value& v : values.ok() ? *values : std::vector<bsoncore::Value>{}) {
      auto d = v.DocumentOK();
      auto elems = d ? d->Elements() : base::Result<std::vector<bsoncore::Element>>(std::vector<bsoncore::Element>{});
      keys.push_back(elems.ok() && !elems->empty() ? (*elems)[0].Key() : "?");
    }
    return keys;
  };
  const D filter{{"a", D{{"$gt", 1}}}};
  auto plain = countDocumentsAggregatePipeline(Encodable(filter), ctx(), nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(stageKeys(*plain), (std::vector<std::string>{"$match", "$group"}));

  options::CountOptions opts = options::Count().SetSkip(10).SetLimit(5);
  auto both = countDocumentsAggregatePipeline(Encodable(filter), ctx(), &opts);
  ASSERT_TRUE(both.ok());
  // Skip has to come before limit. With 10 and 5 this order counts matches 11 to 15; the reverse
  // would keep five documents, skip them all and count none.
  EXPECT_EQ(stageKeys(*both), (std::vector<std::string>{"$match", "$skip", "$limit", "$group"}));
  bsoncore::Array arr(bsoncore::ByteView(both->data(), both->size()));
  EXPECT_EQ(arr.Index(1).Document().Lookup("$skip").Int64OK(), 10);
  EXPECT_EQ(arr.Index(2).Document().Lookup("$limit").Int64OK(), 5);
  // The constant _id puts all documents into one group, and adding 1 for each makes n the count.
  bsoncore::Document group = arr.Index(3).Document().Lookup("$group").Document();
  EXPECT_EQ(group.Lookup("_id").Int32OK(), 1);
  EXPECT_EQ(group.Lookup("n", "$sum").Int32OK(), 1);
  EXPECT_EQ(arr.Index(0).Document().Lookup("$match", "a", "$gt").Int32OK(), 1);

  // With no skip set the stage is left out altogether. The options object lives until the end of
  // this statement, which covers the call.
  auto onlyLimit = countDocumentsAggregatePipeline(Encodable(filter), ctx(), &options::Count().SetLimit(5));
  ASSERT_TRUE(onlyLimit.ok());
  EXPECT_EQ(stageKeys(*onlyLimit), (std::vector<std::string>{"$match", "$limit", "$group"}));
}

}  // namespace
}  // namespace quarn
