/*
 * Checks how the JSON body of a start request is judged, decoded and then reduced for later use.
 * Bodies go through CheckStartRequest, which hands back the parsed request together with a
 * complaint text that is empty when the body is accepted. A refused request can still carry its
 * parsed options, and the later tests depend on this: they pass requests that production builds
 * refuse on to RedactedStartRequestForTelemetry and DocumentFilterExprAndTypes. Every test builds
 * its own context fixture, so flags set in one do not reach another.
 */
#include "kelvane/coordinator/operations/start_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelvane/runtime/opcontext_fixture.h"

namespace kelvane::coordinator::operations {
namespace {

const std::string kSupport = " Please contact support to access this functionality.";
// The leading blank belongs to the text. It separates the sentence from a complaint before it, and
// it stays when nothing comes before: the case for older versions without the orchestrator expects
// exactly this string.
const std::string kOlder = " Older version support is only available in Vantor Live Migrate.";

// Builds one complaint line without a newline at its end. Callers put "\n" between two such lines,
// while a production or older-version sentence follows the last line directly. For a nested field
// the path is the full one and the field only its last part, as with
// StartRequest.Sharding.ShardingEntries and ShardingEntries.
std::string requiredLine(const std::string& path, const std::string& field) {
  return "Key: '" + path + "' Error:Field validation for '" + field + "' failed on the 'required' tag";
}

// Compares complaints as whole strings, so the order and joining of their parts are pinned along
// with the wording. An unknown key suppresses the other complaints; without one, missing fields
// come first and the production or older-version sentence is appended.
TEST(StartRequest, ComplaintsByBody) {
  testing::OpContextFixture f;
  struct Case {
    std::string name;
    std::string body;
    std::string complaint;
  };
  // Some rules show only when cases are read together. Unknown keys are reported at the top level
  // but ignored inside sharding. An empty shardingEntries list satisfies the required check,
  // whereas an empty source string fails it like a missing one. The production sentence names
  // documentFilter before namespaceRemap even where the body gives them the other way round. After
  // the closing brace only blanks may follow, and the complaint quotes the first other character,
  // such as "x" for a body followed by a newline and xyz.
  const std::vector<Case> cases = {
      {"keys in other cases", R"({"SOURCE": "cluster0", "Destination": "cluster1"})", ""},
      {"unknown keys sorted", R"({"source": "a", "destination": "b", "zeta": 1, "alpha": {"x": 1}})",
       "Unrecognized keys in request: alpha, zeta"},
      {"one unknown key", R"({"source": "a", "destination": "b", "alpha": 1})", "Unrecognized key in request: alpha"},
      {"unknown key replaces binding failure and production check",
       R"({"alpha": 1, "documentFilter": {"field": "a", "matchValues": [1]}})", "Unrecognized key in request: alpha"},
      {"unknown key inside sharding ignored",
       R"({"source": "a", "destination": "b", "sharding": {"shardingEntries": [], "bogus": true}})", ""},
      {"one production-disabled key",
       R"({"source": "a", "destination": "b", "documentFilter": {"field": "a", "matchValues": [1]}})",
       "\u201cdocumentFilter\u201d is unavailable in production kelvane builds." + kSupport},
      {"two production-disabled keys",
       R"({"source": "a", "destination": "b", "namespaceRemap": [{"from": {"database": "x"}, "to": {"database": "y"}}],
           "documentFilter": {"field": "a", "matchValues": [1]}})",
       "\u201cdocumentFilter\u201d and \u201cnamespaceRemap\u201d are unavailable in production kelvane builds." +
           kSupport},
      {"empty remap list is still given", R"({"source": "a", "destination": "b", "namespaceRemap": []})",
       "\u201cnamespaceRemap\u201d is unavailable in production kelvane builds." + kSupport},
      {"older versions without the orchestrator", R"({"source": "a", "destination": "b", "supportOlderVersions": true})",
       kOlder},
      {"missing source", R"({"destination": "b"})", requiredLine("StartRequest.Source", "Source")},
      {"empty source and missing destination, sharding without entries", R"({"source": "", "sharding": {}})",
       requiredLine("StartRequest.Source", "Source") + "\n" +
           requiredLine("StartRequest.Destination", "Destination") + "\n" +
           requiredLine("StartRequest.Sharding.ShardingEntries", "ShardingEntries")},
      {"binding failure, then the production sentence",
       R"({"destination": "b", "documentFilter": {"field": "a", "matchValues": [1]}})",
       requiredLine("StartRequest.Source", "Source") +
           "\u201cdocumentFilter\u201d is unavailable in production kelvane builds." + kSupport},
      {"a second object after the body",
       R"({"source": "cluster0", "destination": "cluster1"} {"verification": {"enabled": false}})",
       R"(invalid character "{" after top-level value)"},
      {"text after the body", "{\"source\": \"a\", \"destination\": \"b\"}\nxyz", R"(invalid character "x" after top-level value)"},
      {"blanks after the body, braces inside strings",
       "{\"source\": \"a}\\\"}\", \"destination\": \"{[b\"}\r\n\t ", ""},
      {"binding failure and older versions", R"({"destination": "b", "supportOlderVersions": true})",
       requiredLine("StartRequest.Source", "Source") + kOlder},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message. The check below is an EXPECT, so the remaining cases
    // still run after a mismatch.
    SCOPED_TRACE(c.name);
    auto [req, complaint] = CheckStartRequest(f.Make(), c.body);
    EXPECT_EQ(complaint, c.complaint);
  }
}

// Covers a wrong type for a string, a truncated object, empty input, an array at the top level and
// a string where a boolean belongs. Only the presence of a complaint is required, so the decoder's
// wording may change freely.
TEST(StartRequest, DecodingFailuresAreComplaints) {
  testing::OpContextFixture f;
  for (const std::string body : {R"({"source": 1, "destination": "b"})", R"({"source": "a", )", "", "[1]",
                                  R"({"source": "a", "destination": "b", "reversible": "yes"})"}) {
    SCOPED_TRACE(body);
    auto [req, complaint] = CheckStartRequest(f.Make(), body);
    EXPECT_FALSE(complaint.empty());
  }
}

TEST(StartRequest, OrchestratorAllowsOlderVersions) {
  testing::OpContextFixture f;
  auto flags = std::make_shared<flagvalues::HiddenFlagValues>();
  flags->Orchestrator = std::string(flagvalues::kVantorLiveMigrate);
  // Set before Make builds the context. The body below is the one refused in the table above, so
  // the orchestrator flag alone accounts for the empty complaint.
  f.flags = flags;
  auto [req, complaint] = CheckStartRequest(f.Make(), R"({"source": "a", "destination": "b", "supportOlderVersions": true})");
  EXPECT_EQ(complaint, "");
  EXPECT_TRUE(req.SupportOlderVersions);
}

// Leaves out documentFilter, namespaceRemap and supportOlderVersions, because with this fixture's
// flags they would draw a complaint and the test would stop at its first assertion.
TEST(StartRequest, EveryOptionIsParsed) {
  testing::OpContextFixture f;
  auto [req, complaint] = CheckStartRequest(f.Make(), R"({
      "source": "cluster1", "destination": "cluster0", "reversible": true, "enableUserWriteBlocking": true,
      "sharding": {"shardingEntries": [{"database": "d", "collection": "c", "shardCollection": {"key": [{"x": 1}]}}],
                   "ignoreUnusedShardingEntries": true, "createSupportingIndexes": true},
      "includeNamespaces": [{"database": "d", "collections": ["a", "b"]}],
      "excludeNamespaces": [{"databaseRegex": {"pattern": "^t", "options": "i"}}],
      "buildIndexes": "never", "destinationDataHandling": "requireEmptyDestination",
      "verification": {"enabled": false}})");
  ASSERT_EQ(complaint, "");
  EXPECT_EQ(req.Source, "cluster1");
  EXPECT_EQ(req.Destination, "cluster0");
  EXPECT_TRUE(req.Reversible);
  EXPECT_TRUE(req.EnableUserWriteBlocking);
  // Must stop the test on failure, since the lines below dereference both levels.
  ASSERT_TRUE(req.Sharding && req.Sharding->ShardingEntries);
  ASSERT_EQ(req.Sharding->ShardingEntries->size(), 1u);
  EXPECT_EQ((*req.Sharding->ShardingEntries)[0].Collection, "c");
  EXPECT_EQ((*req.Sharding->ShardingEntries)[0].ShardCollection.Key.size(), 1u);
  EXPECT_TRUE(req.Sharding->IgnoreUnusedShardingEntries);
  EXPECT_TRUE(req.Sharding->CreateSupportingIndexes);
  ASSERT_TRUE(req.IncludeNamespaces);
  EXPECT_EQ((*req.IncludeNamespaces)[0].Collections, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(req.ExcludeNamespaces);
  EXPECT_EQ((*req.ExcludeNamespaces)[0].DatabaseRegex->Options, std::optional<std::string>("i"));
  EXPECT_EQ(req.BuildIndexes, std::optional<std::string>("never"));
  EXPECT_EQ(req.DestinationDataHandling, std::optional<std::string>("requireEmptyDestination"));
  ASSERT_TRUE(req.Verification);
  EXPECT_FALSE(req.Verification->Enabled);
  EXPECT_TRUE(req.ExtraArgs.empty());
}

// The expected copy keeps the shape of the request but not its contents. Two sharding entries
// become one placeholder, and the empty includeNamespaces list also yields one, so neither reveals
// its real length. The match values 1, "x", 2 and a $numberLong are counted by type as 2, 1 and 1.
// The remaps a, a, b count as 3 sources, their targets z, z, y as 2 distinct destinations.
TEST(StartRequest, RedactedCopy) {
  testing::OpContextFixture f;
  auto [req, complaint] = CheckStartRequest(f.Make(), R"({
      "source": "cluster0", "destination": "cluster1", "reversible": true,
      "sharding": {"shardingEntries": [{"database": "d", "collection": "c", "shardCollection": {"key": [{"x": 1}]}},
                                       {"database": "e", "collection": "f"}],
                   "createSupportingIndexes": true, "ignoreUnusedShardingEntries": true},
      "includeNamespaces": [],
      "documentFilter": {"field": "a", "matchValues": [1, "x", 2, {"$numberLong": "3"}]},
      "namespaceRemap": [{"from": {"database": "a"}, "to": {"database": "z"}},
                         {"from": {"database": "a"}, "to": {"database": "z"}},
                         {"from": {"database": "b"}, "to": {"database": "y"}}],
      "buildIndexes": "beforeDataCopy"})");
  ASSERT_FALSE(complaint.empty());  // production refuses the filter and the remap; the copy is made anyway
  auto got = nlohmann::ordered_json::parse(RedactedStartRequestForTelemetry(req).JSON());
  auto want = nlohmann::ordered_json::parse(R"({
      "source": "cluster0", "destination": "cluster1", "reversible": true, "enableUserWriteBlocking": false,
      "sharding": {"ShardingEntries": [{"Database": "<DB names are REDACTED>",
                                        "Collection": "<Collection names are REDACTED>",
                                        "ShardCollection": {"Key": null}}],
                   "IgnoreUnusedShardingEntries": false, "CreateSupportingIndexes": false},
      "includeNamespaces": [{"Database": "<DB names are REDACTED>", "DatabaseRegex": null,
                             "Collections": ["<Collection names are REDACTED>"], "CollectionsRegex": null}],
      "excludeNamespaces": null,
      "buildIndexes": "beforeDataCopy", "supportOlderVersions": false, "destinationDataHandling": null,
      "document_filter_stats": {"match_value_type_count": {"32-bit integer": 2, "64-bit integer": 1, "string": 1}},
      "namespace_remap_stats": {"num_source_dbs": 3, "num_unique_destination_dbs": 2},
      "verification": null})");
  // Parsing both sides removes differences in spacing, while ordered_json keeps the keys as
  // written, so the field order is compared too.
  EXPECT_EQ(got.dump(), want.dump());

  auto [plain, none] = CheckStartRequest(f.Make(), R"({"source": "a", "destination": "b", "namespaceRemap": []})");
  auto plainJSON = nlohmann::ordered_json::parse(RedactedStartRequestForTelemetry(plain).JSON());
  // An absent sharding option is left out rather than written as null. The check uses contains
  // because operator[] on a non-const object would insert the missing key.
  EXPECT_FALSE(plainJSON.contains("sharding"));
  EXPECT_TRUE(plainJSON["includeNamespaces"].is_null());
  EXPECT_TRUE(plainJSON["document_filter_stats"].is_null());
  EXPECT_TRUE(plainJSON["namespace_remap_stats"].is_null());
}

// The complaint is not checked here, as production builds refuse the filter anyway; what matters
// is that it was parsed. Types come back in the order of the match values, 1 giving Int32 and "x"
// giving String.
TEST(StartRequest, DocumentFilterTranslation) {
  testing::OpContextFixture f;
  auto [req, complaint] = CheckStartRequest(f.Make(), R"({"source": "a", "destination": "b",
      "documentFilter": {"field": "a.b", "matchValues": [1, "x"]}})");
  ASSERT_TRUE(req.DocumentFilter);
  auto [expr, types, err] = DocumentFilterExprAndTypes(*req.DocumentFilter);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(types, (std::vector<quarn::bson::bsontype::Type>{quarn::bson::bsontype::Type::Int32,
                                                              quarn::bson::bsontype::Type::String}));
  EXPECT_EQ(expr.size(), 1u);

  auto [bad, badComplaint] = CheckStartRequest(f.Make(), R"({"source": "a", "destination": "b",
      "documentFilter": {"field": "$a", "matchValues": [null]}})");
  // The text reports the "$" in the field name and says nothing of the null match value. Labels
  // are compared as a vector, so their order counts.
  auto [noExpr, noTypes, refused] = DocumentFilterExprAndTypes(*bad.DocumentFilter);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Error(), "document filter is invalid: document filter is not valid: field name must not contain \"$\"");
  EXPECT_EQ(refused.Labels(), (std::vector<labelederror::Label>{labelederror::NonTransientError,
                                                                labelederror::InvalidUserInputError}));
}

}  // namespace
}  // namespace kelvane::coordinator::operations
