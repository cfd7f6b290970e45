/*
 * Runs GetIndexDecision over pairs of source and destination index values and compares the printed
 * decision, which carries the action, both states and whether the specifications match. The index
 * helper turns a named shape into an optional IndexInfo, and the table pairs these values up.
 * Expected strings pin the wording as well as the choice, so a change to the text of String()
 * breaks rows whose action is still right.
 */
#include "kelvane/prep/indexes/decision.h"

#include <gtest/gtest.h>

#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane::prep::indexes {
namespace {

namespace bp = quarn::bson::primitive;

using prep::testing::Doc;

// A missing shard outranks unreadiness in the printed state: missingShard and missingShardNotReady
// both show as "incomplete". Readiness still counts for the action, since a ready source gives
// Create against the first and RetryLater against the second.
enum class shape { absent, ready, notReady, missingShard, missingShardNotReady, inconsistent };

// Two calls without a spec share the default one, so such rows match unless a side is absent.
std::optional<IndexInfo> index(shape s, const std::string& spec = R"({"v": 2, "key": {"x": 1}, "name": "x_1"})") {
  if (s == shape::absent) return std::nullopt;
  IndexInfo i;
  i.Name = "x_1";
  i.Spec = Doc(spec);
  i.NumShards = 2;
  i.Ready = s != shape::notReady && s != shape::missingShardNotReady;
  if (s == shape::missingShard || s == shape::missingShardNotReady) i.MissingFromShards = {"shard1"};
  if (s == shape::inconsistent) i.InconsistentOptions = {Doc(R"({"k": "sparse", "v": true})")};
  return i;
}

// Every rule that the two values decide alone; a specification mismatch goes to the server and is shown
// against quarnsim.
TEST(IndexDecision, TableOfStatesAndSpecifications) {
  access::testing::LoggedCtx lc;
  auto ctx = lc.Make();
  // Both specifications have a time-to-live, 5 against 1654368606, and agree on v, key and name.
  // What remains different is unique, hidden and prepareUnique, so the row using them expects a
  // match.
  const std::string uniqueTTL = R"({"v": 2, "key": {"x": 1}, "name": "x_1", "unique": true, "hidden": true,
                                    "prepareUnique": true, "expireAfterSeconds": 5})";
  const std::string plainTTL = R"({"v": 2, "key": {"x": 1}, "name": "x_1", "expireAfterSeconds": 1654368606})";
  struct row {
    std::optional<IndexInfo> src, dst;
    std::string want;
  };
  // With either side absent the match prints as "no", which there means nothing could be compared.
  // An inconsistent source against an absent destination ends in DoneDrop, just as an absent
  // source does.
  std::vector<row> rows = {
      {index(shape::absent), index(shape::absent),
       "DoneDrop (source state: nonexistent; destination state: nonexistent; specs match? no)"},
      {index(shape::absent), index(shape::ready),
       "Drop (source state: nonexistent; destination state: fully exists; specs match? no)"},
      {index(shape::absent), index(shape::notReady),
       "RetryLater (source state: nonexistent; destination state: not ready; specs match? no)"},
      {index(shape::ready), index(shape::missingShardNotReady),
       "RetryLater (source state: fully exists; destination state: incomplete; specs match? yes)"},
      {index(shape::ready), index(shape::missingShard),
       "Create (source state: fully exists; destination state: incomplete; specs match? yes)"},
      {index(shape::notReady), index(shape::absent),
       "Create (source state: not ready; destination state: nonexistent; specs match? no)"},
      {index(shape::missingShard), index(shape::ready),
       "Drop (source state: incomplete; destination state: fully exists; specs match? yes)"},
      {index(shape::inconsistent), index(shape::absent),
       "DoneDrop (source state: inconsistent; destination state: nonexistent; specs match? no)"},
      {index(shape::ready), index(shape::inconsistent),
       "Drop (source state: fully exists; destination state: inconsistent; specs match? yes)"},
      {index(shape::ready), index(shape::ready),
       "DoneCreate (source state: fully exists; destination state: fully exists; specs match? yes)"},
      {index(shape::notReady), index(shape::ready),
       "DoneCreate (source state: not ready; destination state: fully exists; specs match? yes)"},
      // Only collMod options and the time-to-live's value differ: no double-check.
      {index(shape::ready, uniqueTTL), index(shape::ready, plainTTL),
       "DoneCreate (source state: fully exists; destination state: fully exists; specs match? yes)"},
  };
  for (const auto& r : rows) {
    // A default-constructed client is enough because these rows are settled from the two values.
    auto [d, err] = GetIndexDecision(ctx, access::handles::DestinationClient(), r.src, r.dst, retry::Retryer::New({}));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(d.String(), r.want);
  }
}

}  // namespace
}  // namespace kelvane::prep::indexes
