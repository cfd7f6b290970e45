// The whole-migration support: a seeded source compared with a copy of itself finds nothing, and each kind of
// difference a migration could leave behind is named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "quarn-driver/bson/primitive/primitive.h"
#include "testing/support/clusters/clusters.h"
#include "testing/support/migration/migration.h"

namespace testsupport::migration {
namespace {

namespace bp = quarn::bson::primitive;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Context bgCtx = base::Context::Background();

// Returns void so that ASSERT can be used. A failure ends only this function: the caller goes on,
// with the test already marked as failed.
void run(quarn::Client& c, const std::string& db, const bp::D& cmd) {
  auto [raw, err] = c.Database(db).RunCommand(bgCtx, cmd).Raw();
  ASSERT_TRUE(err == nullptr) << err.Message();
}

// Two clusters seeded alike.
struct Seeded {
  // Declared before the clients because members are destroyed in reverse order: the client handles
  // here are released before the clusters they talk to.
  std::unique_ptr<Clusters> clusters;
  std::shared_ptr<quarn::Client> src, dst;
};
// If the clusters do not start, the result comes back with a null clusters member, which each
// caller asserts on before it touches src or dst.
Seeded seededPair(const SeedSpec& spec) {
  Seeded out;
  auto clusters = Clusters::Start();
  EXPECT_TRUE(clusters.ok()) << clusters.error().Message();
  if (!clusters.ok()) return out;
  out.clusters = std::move(clusters).value();
  out.src = out.clusters->source->RawClient().value();
  out.dst = out.clusters->destination->RawClient().value();
  // The same spec is applied to both sides, so equality rests on Seed producing the same data each
  // time. The comparison test confirms that before it changes anything.
  for (auto* side : {out.src.get(), out.dst.get()}) {
    auto st = Seed(*side, spec);
    EXPECT_TRUE(st.ok()) << st.error().Message();
  }
  return out;
}

// The change is made on the destination alone, and reported is a substring expected in the first
// difference that Compare returns.
struct Case {
  std::string name;
  std::function<void(quarn::Client& dst)> change;
  std::string reported;
  CompareSpec spec{};
};

TEST(MigrationSupport, ComparisonFindsEachKindOfDifference) {
  // Each change is small, so that one kind of difference stands out. The unique index, for
  // example, is rebuilt with the same name and key and loses only its unique option, and deleting
  // one of the 50 events must be reported as 50 against 49.
  const std::vector<Case> cases = {
      {"document changed",
       [](quarn::Client& d) {
         ASSERT_TRUE(d.Database("shop1").Collection("orders").UpdateOne(bgCtx, bp::D{{"_id", int32_t{5}}},
                                                                        bp::D{{"$set", bp::D{{"amount", 1}}}}).Err == nullptr);
       },
       "shop1.orders: document"},
      {"document missing",
       [](quarn::Client& d) {
         ASSERT_TRUE(d.Database("shop0").Collection("events").DeleteOne(bgCtx, bp::D{{"_id", int32_t{49}}}).Err == nullptr);
       },
       "shop0.events: 50 documents on the source, 49 on the destination"},
      {"unique constraint lost",
       [](quarn::Client& d) {
         run(d, "shop0", bp::D{{"dropIndexes", "users"}, {"index", "email_1"}});
         run(d, "shop0", bp::D{{"createIndexes", "users"},
                               {"indexes", bp::A{bp::D{{"key", bp::D{{"email", 1}}}, {"name", "email_1"}}}}});
       },
       "shop0.users: index email_1: source"},
      {"TTL differs",
       [](quarn::Client& d) {
         run(d, "shop1", bp::D{{"collMod", "users"},
                               {"index", bp::D{{"name", "lastSeen_1"}, {"expireAfterSeconds", int32_t{60}}}}});
       },
       "shop1.users: index lastSeen_1: source"},
      {"view missing", [](quarn::Client& d) { run(d, "shop0", bp::D{{"drop", "bigOrders"}}); },
       "shop0.bigOrders: missing on the destination"},
      {"extra collection", [](quarn::Client& d) { run(d, "shop1", bp::D{{"create", "stray"}}); },
       "shop1.stray: only on the destination"},
      {"extra database", [](quarn::Client& d) { run(d, "other", bp::D{{"create", "x"}}); }, "databases: source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case, so that the change of one case cannot show up in the differences
    // of the next.
    auto [clusters, src, dst] = seededPair({.databases = 2, .docsPerCollection = 300, .batch = 64});
    ASSERT_NE(clusters, nullptr);
    // The two sides must be equal first; otherwise a difference found later could not be put down
    // to the change.
    ASSERT_THAT(Compare(*src, *dst, c.spec), IsEmpty());
    c.change(*dst);
    auto diffs = Compare(*src, *dst, c.spec);
    // Guards the access to the first element below.
    ASSERT_FALSE(diffs.empty());
    EXPECT_THAT(diffs[0], HasSubstr(c.reported)) << ::testing::PrintToString(diffs);
  }
}

TEST(MigrationSupport, KeysOnlyComparisonLeavesIndexOptionsAndCappedSizeOut) {
  auto [clusters, src, dst] = seededPair({.databases = 1, .docsPerCollection = 10});
  ASSERT_NE(clusters, nullptr);
  // Changes only the expiry of an index and leaves its key alone. The default comparison must see
  // this, which proves there is something for the keys-only one to overlook.
  run(*dst, "shop0", bp::D{{"collMod", "users"}, {"index", bp::D{{"name", "lastSeen_1"}, {"expireAfterSeconds", int32_t{60}}}}});
  EXPECT_FALSE(Compare(*src, *dst, {}).empty());
  EXPECT_THAT(Compare(*src, *dst, {.indexKeysOnly = true}), IsEmpty());
}

TEST(MigrationSupport, LiveWriterChangesTheSourceUntilStopped) {
  auto [clusters, src, dst] = seededPair({.databases = 2, .docsPerCollection = 1000});
  ASSERT_NE(clusters, nullptr);
  {
    // The writer lives in its own block, so it is gone before the clusters are compared. Waiting
    // for 200 operations makes sure it has really written.
    LiveWriter w(src, {.databases = 2});
    while (w.Ops() < 200) std::this_thread::yield();
    w.Stop();
    EXPECT_EQ(w.Failures(), 0);
    // Two readings taken after Stop must agree: a writer thread still at work could move the count
    // between them.
    const int64_t after = w.Ops();
    EXPECT_EQ(w.Ops(), after);
  }
  // Only the source was written to, so the two sides must now differ.
  EXPECT_FALSE(Compare(*src, *dst, {}).empty());
}

// The application moves from one cluster to the other after a commit, and back after a reversal, each time with
// a writer of its own; the documents an earlier writer left (its last inserts are never deleted) came along
// with the migration. A later writer that outruns the earlier one never inserts one of them again.
TEST(MigrationSupport, ALaterWriterNeverMeetsWhatAnEarlierOneLeft) {
  auto [clusters, src, dst] = seededPair({.databases = 2, .docsPerCollection = 100});
  ASSERT_NE(clusters, nullptr);
  // Declared outside the block because the count must outlive the first writer.
  int64_t first = 0;
  {
    LiveWriter w(src, {.databases = 2});
    while (w.Ops() < 100) std::this_thread::yield();
    w.Stop();
    ASSERT_EQ(w.Failures(), 0);
    first = w.Ops();
  }
  // Works on the same source without reseeding, so what the first writer left is still there. It
  // runs at least 100 operations past the earlier count, for example to 220 after 120; had it
  // reused the earlier ids, it would have met the leftovers by then and counted failures.
  LiveWriter later(src, {.databases = 2});
  while (later.Ops() < first + 100) std::this_thread::yield();
  later.Stop();
  EXPECT_EQ(later.Failures(), 0) << ::testing::PrintToString(later.FailureTexts());
}

}  // namespace
}  // namespace testsupport::migration
