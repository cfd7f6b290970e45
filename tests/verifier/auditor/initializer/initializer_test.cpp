/*
 * Seeds a simulated replica set with collections of differing kinds, runs discovery over it, and
 * compares the returned list and the log lines with what the seed should give. The simulated
 * server version decides which of two discovery variants runs, so tests of shared behaviour loop
 * over 6.0.17 and 5.0.26 and expect one result from both. Other tests read the recorded aggregate
 * command or the built filter document and pin the position of its conditions. Seeding has to come
 * before discovery, because the helper takes the cluster time when it is called.
 */
#include "verifier/auditor/initializer/initializer.h"

#include <gtest/gtest.h>

#include <map>

#include "verifier/sim_fixture.h"

namespace verifier::auditor::initializer {
namespace {

using testing::A;
using testing::D;
using kelvane::publicapi::NamespaceFilterEntry;

// A set with collections of every kind discovery must tell apart.
struct discoveryFixture : testing::SimFixture, testing::LogFixture {
  explicit discoveryFixture(std::string version) : SimFixture(std::move(version)) {}

  // ASSERT_FALSE returns from this helper only, so after a failed command the calling test is
  // marked failed but carries on.
  void run(const std::string& db, D cmd) {
    auto [raw, err] = client->Database(db).RunCommand(bg, cmd).Raw();
    ASSERT_FALSE(err) << err.Message();
  }
  void seed() {
    insert("plain", testing::Docs(0, 3));
    run("db", D{{"create", "capped"}, {"capped", true}, {"size", int32_t(4096)}});
    run("db", D{{"create", "french"}, {"collation", D{{"locale", "fr"}}}});
    run("db", D{{"create", "simplecoll"}, {"collation", D{{"locale", "simple"}}}});
    // createIndexes also creates the collection. The index with an expiry of 0 comes first, so
    // reporting t_1 shows that discovery looks past it to the index with 60 seconds.
    run("db", D{{"createIndexes", "ttl"},
                {"indexes", A{D{{"key", D{{"a", 1}}}, {"name", "zero_1"}, {"expireAfterSeconds", int32_t(0)}},
                              D{{"key", D{{"t", 1}}}, {"name", "t_1"}, {"expireAfterSeconds", int32_t(60)}}}}});
    // With 0 as its only expiry this collection must still be verified, unlike "ttl" above.
    run("db", D{{"createIndexes", "zerottl"},
                {"indexes", A{D{{"key", D{{"a", 1}}}, {"name", "a_1"}, {"expireAfterSeconds", int32_t(0)}}}}});
    run("db", D{{"create", "view"}, {"viewOn", "plain"}, {"pipeline", A{}}});
    run("other", D{{"create", "o"}});
    // This name and the next two each match a different part of the excluded database pattern: a
    // fixed name, the kelvane_internal_ prefix and the reserved name.
    run("admin", D{{"create", "adminColl"}});
    run("kelvane_internal_x", D{{"create", "meta"}});
    run("kelvane_reserved_for_internal_use", D{{"create", "globalState"}});
  }
  std::unique_ptr<Initializer> make(namespacefilter::Filter filter = {}, bool failOnTTL = false) {
    auto i = New(watcher, std::move(filter), failOnTTL, log);
    EXPECT_TRUE(i.ok()) << i.error().Message();
    return std::move(*i);
  }
  // "db.coll" to whether it is skipped.
  std::map<std::string, bool> discovered(Initializer& init) {
    auto colls = init.Collections(bg, clusterTime());
    EXPECT_TRUE(colls.ok()) << colls.error().Message();
    std::map<std::string, bool> out;
    // The failure is already recorded; returning an empty map avoids reading the value of a failed
    // result.
    if (!colls.ok()) return out;
    for (const InitialCollection& c : *colls) {
      EXPECT_FALSE(c.CollUUID.IsEmpty());
      // Compares with the UUID the server itself reports, so a UUID paired with the wrong
      // collection is caught.
      EXPECT_EQ(c.CollUUID, collOpts(c.CollName, c.DBName).CollUUID) << c.NS();
      EXPECT_FALSE(c.IsSharded);
      out[c.NS()] = c.ShouldSkip;
    }
    return out;
  }
};

TEST(Discovery, ServerVersionChoosesTheVariantOrIsRefused) {
  struct tc {
    std::string version;
    bool accepted;
  };
  for (const tc& c : std::vector<tc>{{"4.2", false}, {"4.4", false}, {"5.0", true}, {"5.3", true}, {"6.0", true},
                                     {"7.0", true}, {"8.0", true}}) {
    SCOPED_TRACE(c.version);
    // Both leading arguments are null, so New has to accept or refuse from the version alone. The
    // boundary lies between 4.4 and 5.0.
    clusterrole::WatcherClient w(nullptr, nullptr, quarnlib::versions::FromDecimalString(c.version).value());
    auto i = New(w, {}, false, kelvane::logger::Logger());
    EXPECT_EQ(i.ok(), c.accepted);
    if (!i.ok()) {
      EXPECT_EQ(i.error().Message(), "Server versions before 5.0 are not yet supported by the verifier");
    }
  }
}

TEST(Discovery, ListsVerifiedAndSkippedCollectionsOfBothVariants) {
  for (std::string version : {"6.0.17", "5.0.26"}) {
    SCOPED_TRACE(version);
    discoveryFixture f(version);
    f.seed();
    auto init = f.make();
    // Views never appear; system, admin and metadata databases are never listed.
    const std::map<std::string, bool> want{{"db.plain", false},  {"db.capped", true},      {"db.french", true},
                                           {"db.ttl", true},     {"db.zerottl", false},    {"db.simplecoll", false},
                                           {"other.o", false}};
    EXPECT_EQ(f.discovered(*init), want);
    auto skips = f.LinesWithMessage("Skipping verification for namespace.");
    std::map<std::string, std::string> reasons;
    // Keyed by collection name without its database, which works because the seeded names differ
    // across databases. A repeated name would overwrite the earlier reason.
    for (auto& l : skips) reasons[l["collection"].get<std::string>()] = l["skipReason"];
    EXPECT_EQ(reasons["capped"], "is a capped collection");
    EXPECT_EQ(reasons["french"], "has a collation locale of \"fr\"");
    EXPECT_EQ(reasons["ttl"], "has a TTL index named \"t_1\" with expireAfterSeconds of 60");
    // The view is absent from the returned list, yet its skip reason is still logged.
    EXPECT_EQ(reasons["view"], "collection type is \"view\", not \"collection\"");
    EXPECT_FALSE(skips.empty());

    auto found = f.LinesWithMessage("Found a collection named db.ttl during initialization.");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["ttlIndex"]["indexName"], "t_1");
    EXPECT_EQ(found[0]["ttlIndex"]["expireAfterSeconds"], 60);
    EXPECT_EQ(found[0]["collectionType"], "collection");
    auto french = f.LinesWithMessage("Found a collection named db.french during initialization.");
    ASSERT_EQ(french.size(), 1u);
    EXPECT_EQ(french[0]["locale"], "fr");
    // A collection without a TTL index has no ttlIndex field at all, rather than an empty one.
    EXPECT_FALSE(french[0].contains("ttlIndex"));
  }
}

TEST(Discovery, ListCatalogCommandReadsAtMajorityAfterTheStartTime) {
  discoveryFixture f("6.0.17");
  f.insert("plain", testing::Docs(0, 1));
  auto init = f.make();
  // Taken once and passed in, so the recorded afterClusterTime can be compared exactly, both
  // seconds and increment.
  const testing::Timestamp at = f.clusterTime();
  ASSERT_TRUE(init->Collections(f.bg, at).ok());
  auto aggs = f.primary().record().Named("aggregate");
  // A single aggregate has to cover the databases together; one command for each database would
  // raise this count.
  ASSERT_EQ(aggs.size(), 1u);
  quarn::bsoncore::Document cmd(base::ByteView(aggs[0].body.data(), aggs[0].body.size()));
  EXPECT_EQ(aggs[0].db, "admin");
  EXPECT_EQ(cmd.Lookup("aggregate").Int32(), 1);
  EXPECT_EQ(cmd.Lookup("readConcern", "level").StringValue(), "majority");
  EXPECT_EQ(cmd.Lookup("readConcern", "afterClusterTime").Timestamp(), std::make_pair(at.T, at.I));
  // An empty BSON document takes 5 bytes: a 4-byte length and the closing zero byte.
  EXPECT_TRUE(cmd.Lookup("pipeline", "0", "$listCatalog").Document().bytes().size() == 5);
  // Anchored at both ends, so "admin" is excluded but "admin2" is not, and "kelvane_internal_"
  // needs at least one more character to match.
  EXPECT_EQ(cmd.Lookup("pipeline", "1", "$match", "$and", "0", "db", "$not", "$regex").StringValue(),
            "^(admin|local|config|kelvane_reserved_for_internal_use|kelvane_internal_.+)$");
  // The escaped dot keeps a name such as "systems" in the listing while "system.views" is left
  // out.
  EXPECT_EQ(cmd.Lookup("pipeline", "1", "$match", "$and", "1", "name", "$not", "$regex").StringValue(), "^system\\.");
  EXPECT_EQ(cmd.Lookup("pipeline", "2", "$project", "uuid").StringValue(), "$md.options.uuid");
  // An empty filter still ends the pipeline with an empty $match.
  EXPECT_TRUE(cmd.Lookup("pipeline", "3", "$match").Document().bytes().size() == 5);
}

TEST(Discovery, NamespaceFilterLimitsBothVariants) {
  for (std::string version : {"6.0.17", "5.0.26"}) {
    SCOPED_TRACE(version);
    discoveryFixture f(version);
    f.seed();
    NamespaceFilterEntry inc;
    inc.Database = "db";
    inc.Collections = {"plain", "capped"};
    NamespaceFilterEntry exc;
    exc.Database = "db";
    exc.Collections = {"capped"};
    // "capped" is both included and excluded, and exclusion wins. It is therefore missing from the
    // map, not present with a skip flag of true; "french" and "other.o" are missing because
    // nothing includes them.
    auto init = f.make(namespacefilter::Filter({inc}, {exc}));
    EXPECT_EQ(f.discovered(*init), (std::map<std::string, bool>{{"db.plain", false}}));
  }
}

TEST(Discovery, ListCollectionsFilterHasTheFixedConditionsFirst) {
  NamespaceFilterEntry inc;
  inc.Database = "db";
  const D got = ListCollectionsFilter(namespacefilter::Filter({inc}, {}), "db");
  auto bytes = testing::Bytes(got);
  quarn::bsoncore::Document doc = testing::DocOf(bytes);
  // The regex is the first element of the $nin array. Here the dot is made literal by a bracket
  // class instead of a backslash.
  auto [pattern, options] = doc.Lookup("$and", "0", "name", "$nin", "0").Regex();
  EXPECT_EQ(pattern, "^system[.]");
  EXPECT_EQ(options, "");
  // $exists false keeps only collections without options.temp, which leaves temporary ones out.
  EXPECT_FALSE(doc.Lookup("$and", "1", "options.temp", "$exists").Boolean());
  EXPECT_TRUE(doc.LookupErr("$and", "2", "$or").ok());
  // One include entry adds one $or at index 2, and with no exclude entries nothing follows it.
  EXPECT_FALSE(doc.LookupErr("$and", "3").ok());
  auto empty = testing::Bytes(ListCollectionsFilter(namespacefilter::Filter(), "db"));
  // An empty filter adds no condition here, so $and holds just the two fixed ones; the catalog
  // pipeline gets an empty $match instead.
  EXPECT_FALSE(testing::DocOf(empty).LookupErr("$and", "2").ok());
}

TEST(Discovery, FailOnTTLIndexEndsDiscoveryBeforeTheSkipCheck) {
  for (std::string version : {"6.0.17", "5.0.26"}) {
    SCOPED_TRACE(version);
    discoveryFixture f(version);
    // Capped as well: the TTL index still decides first.
    f.run("db", D{{"create", "cappedttl"}, {"capped", true}, {"size", int32_t(4096)}});
    f.run("db", D{{"createIndexes", "cappedttl"},
                  {"indexes", A{D{{"key", D{{"t", 1}}}, {"name", "t_1"}, {"expireAfterSeconds", int32_t(5)}}}}});
    auto init = f.make({}, true);
    auto colls = init->Collections(f.bg, f.clusterTime());
    ASSERT_FALSE(colls.ok());
    EXPECT_NE(colls.error().Message().find(
                  "found TTL index (t_1) on collection cappedttl after verifier was configured to fail on TTL indexes"),
              std::string::npos)
        << colls.error().Message();
    // A capped collection would log a skip line if the skip check were reached, so a count of 0
    // proves the order.
    EXPECT_EQ(f.Count("Skipping verification for namespace."), 0u);
  }
}

TEST(Discovery, ReplicaSetIsNotShardedAndACancelledHelloGivesTheContextsError) {
  discoveryFixture f("6.0.17");
  auto init = f.make();
  auto sharded = init->IsSharded(f.bg);
  ASSERT_TRUE(sharded.ok()) << sharded.error().Message();
  EXPECT_FALSE(*sharded);

  // A new initializer is needed, since the first has already had a successful answer.
  auto fresh = f.make();
  base::CancelableContext c = base::WithCancel(f.bg);
  // Cancelled before the call, so hello cannot succeed; the cause given here ends up at the tail
  // of the error message.
  c.cancel(base::NewError("auditor stopping"));
  auto cancelled = fresh->IsSharded(c.ctx);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), "error running hello command: context canceled: auditor stopping");
  // A failed answer is not kept.
  auto again = fresh->IsSharded(f.bg);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace verifier::auditor::initializer
