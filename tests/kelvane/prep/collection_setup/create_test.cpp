// Destination namespaces created from the source catalog's options, the UUID of a created collection and its
// statistics record, against quarnsim replica sets.
#include "kelvane/prep/collection_setup/create.h"

#include "tests/kelvane/prep/destination_fixture.h"

namespace kelvane::prep::testing {
namespace {

using ::testing::HasSubstr;

// Create runs createCollectionOnDestination with the same database and collection name on both
// sides. LastCreate then shows the command that actually reached the destination, so options can
// be compared as sent.
class CreateTest : public DestinationTest {
 protected:
  labelederror::LabeledError Create(const std::string& name, const std::string& options) {
    prep::collection_setup::CreateFields f;
    f.SrcDBName = "db";
    f.DstDBName = "db";
    f.SrcCollName = name;
    f.DstCollName = name;
    f.CollOptions = Options(options);
    return prep::collection_setup::createCollectionOnDestination(*record, Fast(), f);
  }
  // The user fields of the last create command the destination received, as Extended JSON.
  std::string LastCreate() {
    auto bodies = Bodies(*clusters->destination, "create");
    // An empty string when no create arrived, since back() on an empty list is undefined.
    return bodies.empty() ? "" : JSON(UserFields(bodies.back()));
  }
};

// All kinds are created in one database, so the names must differ; a repeated name would be
// reported as a conflict. The view is last and reads from "plain", the first collection created.
TEST_F(CreateTest, EveryCollectionKindCreatedWithItsOptions) {
  struct Case {
    std::string name;
    std::string options;
    std::string sent;  // the create command, relaxed Extended JSON
  };
  // Size and document limit are rewritten only when "capped" is true: with false, 4096 and 10 pass
  // through unchanged, and with true the size is set even if the source gave none. The options
  // "temp" and "autoIndexId" are left out of the command, while the validation level beside them
  // is kept.
  const std::vector<Case> cases = {
      {"plain", R"({})", R"({"create": "plain"})"},
      // A capped collection gets the largest size and no document limit, in the source's key order.
      {"capped", R"({"capped": true, "size": {"$numberInt": "4096"}, "max": {"$numberInt": "10"}})",
       R"({"create": "capped", "capped": true, "size": 1125899906842624})"},
      {"cappedNoSize", R"({"capped": true})", R"({"create": "cappedNoSize", "capped": true, "size": 1125899906842624})"},
      {"notCapped", R"({"capped": false, "size": {"$numberInt": "4096"}, "max": {"$numberInt": "10"}})",
       R"({"create": "notCapped", "capped": false, "size": 4096, "max": 10})"},
      {"temp", R"({"temp": true, "autoIndexId": true, "validationLevel": "strict"})",
       R"({"create": "temp", "validationLevel": "strict"})"},
      {"collated", R"({"collation": {"locale": "fr", "strength": {"$numberInt": "2"}}})",
       R"({"create": "collated", "collation": {"locale": "fr", "strength": 2}})"},
      {"validated", R"({"validator": {"a": {"$exists": true}}, "validationAction": "warn"})",
       R"({"create": "validated", "validator": {"a": {"$exists": true}}, "validationAction": "warn"})"},
      {"clustered", R"({"clusteredIndex": {"key": {"_id": {"$numberInt": "1"}}, "unique": true}})",
       R"({"create": "clustered", "clusteredIndex": {"key": {"_id": 1}, "unique": true}})"},
      {"view", R"({"viewOn": "plain", "pipeline": [{"$match": {"a": {"$numberInt": "1"}}}]})",
       R"({"create": "view", "viewOn": "plain", "pipeline": [{"$match": {"a": 1}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    labelederror::LabeledError err = Create(c.name, c.options);
    ASSERT_FALSE(err) << err.Error();
    // Compared inside the loop, while the last create received is still the one for this case.
    EXPECT_TRUE(access::testing::SameJSON(LastCreate(), c.sent));
  }
  auto raw = clusters->destination->RawClient().value();
  auto specs = raw->Database("db").ListCollectionSpecifications(base::Context::Background(), bp::D{});
  ASSERT_TRUE(specs.ok());
  std::map<std::string, std::string> types;
  for (const auto& s : *specs) types[s.Name] = s.Type;
  // As many namespaces as cases: each one was created, and nothing else appeared beside them.
  EXPECT_EQ(types.size(), cases.size());
  EXPECT_EQ(types["view"], "view");
  EXPECT_EQ(types["capped"], "collection");
  // The destination's view reads through its pipeline.
  RunJSON(*clusters->destination, "db", R"({"insert": "plain", "documents": [{"_id": 1, "a": 1}, {"_id": 2, "a": 2}]})");
  // Two documents were inserted and the pipeline matches only a = 1, so one result shows that the
  // pipeline came across with the view.
  EXPECT_EQ(Stored(*clusters->destination, "db", "view").size(), 1u);
}

// The same server reply means different things by attempt. On the first, someone else made the
// collection; on a later one, it may be the work of an earlier attempt that seemed to fail.
TEST_F(CreateTest, NamespaceExistsIsAConflictOnTheFirstAttemptAndSuccessAfterARetry) {
  RunJSON(*clusters->destination, "db", R"({"create": "c"})");
  labelederror::LabeledError err = Create("c", "{}");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith("got a conflict when creating destination namespace db.c; please "
                                                 "ensure there are no ongoing operations on the destination"));
  // The label keeps the conflict from being treated as something that a retry could cure.
  EXPECT_THAT(err.Labels(), ::testing::Contains(labelederror::NonTransientError));

  // A retried attempt that meets the collection counts it as made by the attempt whose reply was lost.
  ASSERT_TRUE(clusters->destination->FailCommand({"create"}, bp::D{{"errorCode", int32_t{6}}}, 1).ok());
  // Collection c still exists. The injected error fails the first attempt, and the retry then gets
  // the real "exists" reply, which now counts as success.
  err = Create("c", "{}");
  EXPECT_FALSE(err) << err.Error();
  // The four are the set-up command, the conflicting attempt, the injected failure and its retry.
  // The conflict therefore took one attempt only.
  EXPECT_EQ(Bodies(*clusters->destination, "create").size(), 4u);
}

TEST_F(CreateTest, OtherFailuresNameTheNamespace) {
  // This error is not retried: one injected failure is enough to make the call fail.
  ASSERT_TRUE(clusters->destination->FailCommand({"create"}, bp::D{{"errorCode", int32_t{2}}}, 1).ok());
  labelederror::LabeledError err = Create("c", "{}");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith("failed to create destination namespace db.c: "));

  // Not a valid BSON document, because one must end in a zero byte. The options have to be parsed
  // before a command can be built from them, so the error speaks of parsing and not of creation.
  prep::collection_setup::CreateFields f{"db", "db", "c", "c", quarn::bson::Raw(std::vector<uint8_t>{5, 0, 0, 0, 1})};
  err = prep::collection_setup::createCollectionOnDestination(*record, Fast(), f);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), HasSubstr("failed to parse namespace db.c\u2019s options: "));
}

// The lookup goes by name and demands exactly one match. A missing collection is an error that
// gives the count found, not an empty UUID that a caller might go on to use.
TEST_F(CreateTest, CollectionUUIDOfOneMatchOnly) {
  RunJSON(*clusters->destination, "db", R"({"create": "c"})");
  access::handles::DestinationDatabase db = destination.Database("db");
  auto [uuid, err] = prep::collection_setup::GetCollectionUUID(*record, Fast(), db, access::handles::DestinationClientType, "c");
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(uuid, UUIDOf(*clusters->destination, "db", "c"));

  auto [none, nerr] = prep::collection_setup::GetCollectionUUID(*record, Fast(), db, access::handles::DestinationClientType, "missing");
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Error(), "number of matching destination collections should be 1 but it was 0");
}

TEST_F(CreateTest, StatisticsRecordOfACreatedCollection) {
  RunJSON(*clusters->source, "db", R"({"create": "empty"})");
  RunJSON(*clusters->source, "db", R"({"insert": "full", "documents": [{"_id": 1, "s": "0123456789"}]})");
  const auto emptyUUID = UUIDOf(*clusters->source, "db", "empty");
  const auto fullUUID = UUIDOf(*clusters->source, "db", "full");
  // No destination collection is created for this UUID; the function takes it as given and puts it
  // in the log line.
  const quarnlib::uuid::UUID dstUUID = quarnlib::uuid::New();
  lc.Mark();
  // The destination database is "db2" here, so source and destination names swapped in the log
  // line would show.
  auto [stats, err] = prep::collection_setup::createCollectionStats(*record, Fast(), source.Database("db"), destination.Database("db2"), "id1",
                                            emptyUUID, dstUUID, "empty", 3);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(stats.KelvaneID, "id1");
  EXPECT_EQ(stats.SrcUUID, emptyUUID);
  EXPECT_EQ(stats.EstimatedTotalBytes, 0);
  // The count is the last argument, passed through as given; the source collection was created
  // without three indexes.
  EXPECT_EQ(stats.NumSrcIndexes, 3);
  auto lines = lc.LinesWithMessage("Created destination collection.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("sourceDatabase", ""), "db");
  EXPECT_EQ(lines[0].value("destinationDatabase", ""), "db2");
  EXPECT_EQ(lines[0].value("collection", ""), "empty");
  EXPECT_EQ(lines[0].value("sourceUUID", ""), emptyUUID.String());
  EXPECT_EQ(lines[0].value("destinationUUID", ""), dstUUID.String());

  auto [full, ferr] = prep::collection_setup::createCollectionStats(*record, Fast(), source.Database("db"), destination.Database("db"), "id1",
                                            fullUUID, dstUUID, "full", 1);
  ASSERT_FALSE(ferr) << ferr.Error();
  // Only a lower bound, since the exact number of bytes depends on how the server measures a
  // collection.
  EXPECT_GT(full.EstimatedTotalBytes, 0);
  auto [size, serr] = prep::collection_setup::GetCollectionSize(*record, Fast(), source.Database("db"), "full", quarnlib::option::Some(fullUUID));
  ASSERT_FALSE(serr) << serr.Error();
  // The size asked for directly, with the source UUID, must agree with the estimate in the
  // statistics record.
  EXPECT_EQ(size, full.EstimatedTotalBytes);
}

}  // namespace
}  // namespace kelvane::prep::testing
