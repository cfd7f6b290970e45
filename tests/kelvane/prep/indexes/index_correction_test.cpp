/*
 * Follows index correction entries in a destination collection as they are written, raised by
 * events, listed for checking and finished. Two counters drive this: in the cases here an entry is
 * due when shouldCorrectCounter is above lastCorrectedCounter, and finishing a check brings the
 * second up to the counter that was checked. The tests look at stored documents as text and at
 * entries read back through IndexCorrection. Steps within a test build on the entry left by
 * earlier ones, so their order matters.
 */
#include "kelvane/prep/indexes/index_correction.h"

#include <gtest/gtest.h>

#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane::prep::indexes {
namespace {

namespace bp = quarn::bson::primitive;

class IndexCorrectionTest : public prep::testing::PrepTest {
 protected:
  void SetUp() override { StartClusters(); }

  // Reads the collection by name and not through IndexCorrection, so field order and fields left
  // out of a document show in the comparison.
  std::vector<std::string> StoredEntries() {
    return Stored(*clusters->destination, "kelvane_reserved_for_internal_use", "indexCorrection");
  }

  quarnlib::uuid::UUID uuid = quarnlib::uuid::ParseText("01234567-89ab-cdef-0123-456789abcdef").value();
  IndexCorrectionKey key{"db", uuid, "x_1"};
  // The binary value is the same UUID as the uuid member, so the two must change together. The
  // text is compared exactly, which also fixes the field order dbName, collUUID, indexName.
  const std::string keyJSON =
      R"({"dbName":"db","collUUID":{"$binary":{"base64":"ASNFZ4mrze8BI0VniavN7w==","subType":"04"}},"indexName":"x_1"})";
};

TEST_F(IndexCorrectionTest, EntriesAreWrittenWholeRaisedAndFinished) {
  auto ctx = lc.Make();
  IndexCorrection ic(destination, retryer);
  ASSERT_FALSE(ic.CreateIndexCorrectionCollection(ctx, destination));
  ASSERT_FALSE(ic.CreateIndexCorrectionCollection(ctx, destination)) << "an existing collection is success";

  // Both counters start at 0; being equal, they leave the entry out of the list of indexes to
  // check.
  IndexCorrectionEntry entry{key, bp::Timestamp{10, 1}, 0, 0, IndexCollModOptions{.Unique = true,
                                                                                  .ExpireAfterSeconds = 3600}};
  ASSERT_FALSE(ic.SetIndexCorrectionEntry(ctx, entry));
  // Options that were not set are left out of collModOptions altogether, so hidden and
  // prepareUnique do not appear as null or false.
  EXPECT_EQ(StoredEntries(),
            std::vector<std::string>{R"({"_id":)" + keyJSON +
                                     R"(,"lastEventClusterTime":{"$timestamp":{"t":10,"i":1}},"shouldCorrectCounter":0,"lastCorrectedCounter":0,"collModOptions":{"unique":true,"expireAfterSeconds":3600}})"});
  auto [toCheck, err] = ic.GetIndexesToCheck(ctx);
  ASSERT_FALSE(err);
  EXPECT_TRUE(toCheck.empty()) << "an entry written at initialization waits for an event";

  // Events raise the counter; the later cluster time stays whatever order they come in.
  ASSERT_FALSE(ic.IncrementShouldCorrectCounter(ctx, key, bp::Timestamp{30, 0}));
  // This event is older than the one before it. The counter still goes from 1 to 2, while the
  // stored time stays at the greatest of 10, 30 and 20.
  ASSERT_FALSE(ic.IncrementShouldCorrectCounter(ctx, key, bp::Timestamp{20, 0}));
  auto [got, gerr] = ic.GetIndexCorrectionEntry(ctx, key);
  ASSERT_FALSE(gerr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ShouldCorrectCounter, 2);
  EXPECT_EQ(got->LastEventClusterTime->T, 30u);
  std::tie(toCheck, err) = ic.GetIndexesToCheck(ctx);
  ASSERT_EQ(toCheck.size(), 1u);

  // A finish with options replaces them whole; without, removes them; a stale counter matches nothing.
  ASSERT_FALSE(ic.FinishCheckingIndex(ctx, key, 2, IndexCollModOptions{.Hidden = true}));
  std::tie(got, gerr) = ic.GetIndexCorrectionEntry(ctx, key);
  // The check finished at 2 and no event came in between, so the counters are 2 and 2 and the
  // entry is no longer due.
  EXPECT_EQ(got->LastCorrectedCounter, 2);
  EXPECT_EQ(got->CollModOptions, (IndexCollModOptions{.Hidden = true}));
  std::tie(toCheck, err) = ic.GetIndexesToCheck(ctx);
  EXPECT_TRUE(toCheck.empty());

  // Finishing again with 2 still matches, since the update asks for a shouldCorrectCounter of at
  // least the given value and 2 >= 2 holds.
  ASSERT_FALSE(ic.FinishCheckingIndex(ctx, key, 2, std::nullopt));
  std::tie(got, gerr) = ic.GetIndexCorrectionEntry(ctx, key);
  EXPECT_FALSE(got->CollModOptions.has_value());

  lc.Mark();
  // 3 is above the stored 2, so no entry matches. The call still returns no error; the miss shows
  // in the unchanged entry and in the log line looked for below.
  ASSERT_FALSE(ic.FinishCheckingIndex(ctx, key, 3, IndexCollModOptions{.Unique = true}));
  std::tie(got, gerr) = ic.GetIndexCorrectionEntry(ctx, key);
  EXPECT_EQ(got->LastCorrectedCounter, 2);
  EXPECT_FALSE(got->CollModOptions.has_value());
  size_t logged = 0;
  for (const auto& l : lc.Lines()) {
    // Comparing rfind at position 0 with 0 is a prefix test, so text after the prefix may vary.
    // The default "" covers log lines that have no message.
    if (l.value("message", "").rfind("Couldn't find IndexCorrectionEntry with key " + key.String() +
                                         " and shouldCorrectCounter field >= 3 while trying to update it",
                                     0) == 0) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 1u);
}

TEST_F(IndexCorrectionTest, IncrementsCreateEntriesOnlyForOneIndex) {
  auto ctx = lc.Make();
  IndexCorrection ic(destination, retryer);
  ASSERT_FALSE(ic.CreateIndexCorrectionCollection(ctx, destination));

  // A collection-wide increment raises only the entries that exist.
  ASSERT_FALSE(ic.IncrementShouldCorrectCounterForCollection(ctx, "db", uuid, bp::Timestamp{5, 0}));
  // An entry's key needs an index name, which the collection-wide call does not receive, so it has
  // nothing to create an entry from.
  EXPECT_TRUE(StoredEntries().empty());

  ASSERT_FALSE(ic.IncrementShouldCorrectCounter(ctx, key, bp::Timestamp{5, 0}));
  // An entry born from an event has neither lastCorrectedCounter nor collModOptions, unlike one
  // written whole.
  EXPECT_EQ(StoredEntries(), std::vector<std::string>{R"({"_id":)" + keyJSON +
                                                      R"(,"shouldCorrectCounter":1,"lastEventClusterTime":{"$timestamp":{"t":5,"i":0}}})"});
  auto [toCheck, err] = ic.GetIndexesToCheck(ctx);
  ASSERT_FALSE(err);
  ASSERT_EQ(toCheck.size(), 1u);
  // The absent field reads back as 0, which makes the entry due at 1 against 0.
  EXPECT_EQ(toCheck[0].LastCorrectedCounter, 0);

  IndexCorrectionKey other{"db", uuid, "y_1"};
  ASSERT_FALSE(ic.IncrementShouldCorrectCounter(ctx, other, bp::Timestamp{6, 0}));
  ASSERT_FALSE(ic.IncrementShouldCorrectCounterForCollection(ctx, "db", uuid, bp::Timestamp{7, 0}));
  // The UUID is the same but the database name is not, so neither entry is touched: both counters
  // stay at 2 and the time stays at 7, not 8.
  ASSERT_FALSE(ic.IncrementShouldCorrectCounterForCollection(ctx, "otherdb", uuid, bp::Timestamp{8, 0}));
  auto [a, aerr] = ic.GetIndexCorrectionEntry(ctx, key);
  auto [b, berr] = ic.GetIndexCorrectionEntry(ctx, other);
  EXPECT_EQ(a->ShouldCorrectCounter, 2);
  EXPECT_EQ(b->ShouldCorrectCounter, 2);
  EXPECT_EQ(b->LastEventClusterTime->T, 7u);

  auto [withOpts, werr] = ic.GetIndexesWithCollModOptions(ctx);
  EXPECT_TRUE(withOpts.empty());
  // An unknown key is an empty optional without an error, so callers have to test the two
  // separately.
  auto [missing, merr] = ic.GetIndexCorrectionEntry(ctx, IndexCorrectionKey{"db", uuid, "z_1"});
  EXPECT_FALSE(merr);
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace kelvane::prep::indexes
