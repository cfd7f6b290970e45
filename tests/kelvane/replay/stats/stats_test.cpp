// CRUD event statistics: counts per type, applier and collection, the busiest appliers with their ties, the
// spread disparity, distinct documents by hash, and the report's JSON.
#include "kelvane/replay/stats/stats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

namespace st = kelvane::replay::stats;

// Feeds small made-up change events to the CRUD statistics and compares the report with totals
// worked out by hand. The helpers give a test control over identity: one byte fixes the
// collection's UUID, while the collection name and the document id go into the event itself, so
// name and UUID can disagree. Ranking and disparity are also checked directly on plain count
// vectors, where the index is the applier.
quarnlib::uuid::UUID uuidOf(uint8_t b) {
  quarnlib::uuid::UUID u;
  u.bytes.fill(b);
  return u;
}

quarn::bson::Raw crud(std::string_view op, std::string_view coll, int id) {
  // The formatter reads a doubled brace as one literal brace and a single pair as a slot, so op,
  // coll and id fill the three slots and the rest comes out as JSON.
  return Ev(fmt::format(R"({{"operationType": "{}", "ns": {{"db": "d", "coll": "{}"}}, "documentKey": {{"_id": {}}}}})", op,
                        coll, id));
}

TEST(CRUDStats, AnEmptyIntervalReportsZerosAndNull) {
  st::CRUDStats s(128);
  // Parsing before comparing makes key order and spacing irrelevant; the per-type map must be null
  // here, not an empty object.
  nlohmann::json j = nlohmann::json::parse(s.GetReport().JSON());
  EXPECT_EQ(j, nlohmann::json::parse(R"({"totalEvents": 0, "totalEventsPerType": null, "busiestAppliers": {},
                                         "spreadDisparity": 0.0, "estimatedUniqueDocuments": 0, "busiestCollections": []})"));
}

TEST(CRUDStats, CountsPerTypeApplierCollectionAndDocument) {
  st::CRUDStats s(4);
  // A hundred updates of one document count as 100 events but as a single distinct document.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(s.AddRawEvent(1, crud("update", "c", 7), uuidOf(1)));
  ASSERT_FALSE(s.AddRawEvent(2, crud("insert", "c", 8), uuidOf(1)));
  // The same _id in another collection is another document; a rename shows the collection's last name.
  ASSERT_FALSE(s.AddRawEvent(3, crud("delete", "x", 7), uuidOf(2)));
  ASSERT_FALSE(s.AddRawEvent(3, crud("delete", "y", 9), uuidOf(2)));
  st::GlobalCRUDStatsReport r = s.GetReport();
  EXPECT_EQ(r.TotalEvents, 103u);
  ASSERT_TRUE(r.TotalEventsPerType.has_value());
  EXPECT_EQ(*r.TotalEventsPerType, (std::map<std::string, uint64_t>{{"delete", 2}, {"insert", 1}, {"update", 100}}));
  // The pairs of UUID and _id are (1, 7), (1, 8), (2, 7) and (2, 9); counting by _id alone would
  // give 3.
  EXPECT_EQ(r.EstimatedUniqueDocuments, 4);
  ASSERT_EQ(r.BusiestCollections.size(), 2u);
  EXPECT_EQ(r.BusiestCollections[0].Namespace, "d.c");
  EXPECT_EQ(r.BusiestCollections[0].TotalEvents, 101u);
  EXPECT_EQ(r.BusiestCollections[0].EstimatedUniqueDocuments, 2);
  EXPECT_EQ(r.BusiestCollections[1].Namespace, "d.y");
  EXPECT_EQ(r.BusiestCollections[1].UUID, uuidOf(2));
  EXPECT_EQ(r.BusiestCollections[1].BusiestAppliers, (std::vector<std::pair<int, uint64_t>>{{3, 2}}));
  // The order is by count, largest first; applier 0 was given no event and is absent.
  EXPECT_EQ(r.BusiestAppliers, (std::vector<std::pair<int, uint64_t>>{{1, 100}, {3, 2}, {2, 1}}));

  s.Reset();
  EXPECT_EQ(s.GetReport().TotalEvents, 0u);
  EXPECT_FALSE(s.GetReport().TotalEventsPerType.has_value());
  // Four appliers have the indexes 0 to 3, so 4 is a caller's mistake and throws, whereas an event
  // that cannot be decoded comes back as a returned error.
  EXPECT_THROW((void)s.AddRawEvent(4, crud("insert", "c", 1), uuidOf(1)), base::ProgrammingError);
  EXPECT_TRUE(s.AddRawEvent(0, Ev(R"({"operationType": 5})"), uuidOf(1)));
}

TEST(CRUDStats, BusiestCollectionsAreTheTwentyLargest) {
  st::CRUDStats s(2);
  for (int c = 0; c < 25; ++c) {
    // Collection c gets c + 1 events with the ids 0 to c. So c24 has 25, c5 with 6 takes the
    // twentieth place, and c0 to c4 fall out of the list, though the document total still counts
    // them.
    for (int i = 0; i <= c; ++i) ASSERT_FALSE(s.AddRawEvent(0, crud("insert", fmt::format("c{}", c), i), uuidOf(uint8_t(c))));
  }
  st::GlobalCRUDStatsReport r = s.GetReport();
  ASSERT_EQ(r.BusiestCollections.size(), 20u);
  EXPECT_EQ(r.BusiestCollections.front().Namespace, "d.c24");
  EXPECT_EQ(r.BusiestCollections.back().Namespace, "d.c5");
  EXPECT_EQ(r.EstimatedUniqueDocuments, 25 * 26 / 2);
}

TEST(CRUDStats, BusiestAppliersKeepTiesAndLeaveOutIdleOnes) {
  EXPECT_EQ(st::getBusiestAppliers({7, 5, 0}, 20), (std::vector<std::pair<int, uint64_t>>{{0, 7}, {1, 5}}));
  std::vector<uint64_t> even(30, 5);
  auto all = st::getBusiestAppliers(even, 20);
  ASSERT_EQ(all.size(), 30u);
  // Thirty equal counts tie at the limit of 20, so all of them come back, ordered by applier
  // index.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(all[static_cast<size_t>(i)].first, i);
  // Two appliers limited to one: the larger only; a tie at the threshold brings both.
  EXPECT_EQ(st::getBusiestAppliers({1, 9, 4}, 1), (std::vector<std::pair<int, uint64_t>>{{1, 9}}));
  EXPECT_EQ(st::getBusiestAppliers({4, 9, 4}, 2), (std::vector<std::pair<int, uint64_t>>{{1, 9}, {0, 4}, {2, 4}}));
  EXPECT_TRUE(st::getBusiestAppliers(std::vector<uint64_t>(128, 0), 20).empty());
}

TEST(CRUDStats, SpreadDisparityOverAsManyAppliersAsEvents) {
  std::vector<uint64_t> counts(128, 0);
  EXPECT_EQ(st::getSpreadDisparity(counts), 0);
  counts[5] = 1;
  EXPECT_EQ(st::getSpreadDisparity(counts), 0);
  counts[5] = 2;
  // Two events are measured over the two busiest appliers: {2, 0} has mean 1 and sample deviation
  // sqrt(2). Spreading them over all 128 slots would give a far larger figure.
  EXPECT_NEAR(st::getSpreadDisparity(counts), std::sqrt(2.0), 1e-12);
  counts[5] = 1;
  counts[9] = 1;
  EXPECT_EQ(st::getSpreadDisparity(counts), 0);
  // One value has no sample deviation, because n - 1 is 0; the result must still be 0 and not NaN.
  EXPECT_EQ(st::getSpreadDisparity({10}), 0);
  // Sample standard deviation over the mean: {2, 4, 6} has mean 4 and deviation 2.
  EXPECT_NEAR(st::getSpreadDisparity({2, 4, 6}), 0.5, 1e-12);
}

}  // namespace
}  // namespace kelvane::replay::testing
