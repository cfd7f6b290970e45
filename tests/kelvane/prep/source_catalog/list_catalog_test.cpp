/*
 * Lists the source's databases and collections with GetDBNamesAndSpecs and compares the result
 * with what each case created. The parameterized suite runs against two source versions: the newer
 * one is read with aggregate, the older one with listDatabases and listCollections. The catalog
 * must be the same for both, while the commands sent, the router refreshes and the error prefix
 * may differ. SetUp starts the clusters and then builds the record passed to every listing, and
 * Flatten turns a listing into sorted text for comparison. The last test needs no cluster and
 * calls the type and option checks directly.
 */
#include "kelvane/prep/source_catalog/list_catalog.h"

#include <gtest/gtest.h>

#include "kelvane/access/collections/drop_rename.h"
#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane {
namespace {

namespace bp = quarn::bson::primitive;

using prep::testing::Doc;
using prep::testing::JSON;

class ListCatalogTest : public prep::testing::PrepTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The clusters have to be started before the record is built, because the record is given the
  // destination. Only the first set of options carries the version under test.
  void SetUp() override {
    StartClusters({.version = GetParam()}, {});
    record = std::make_unique<prep::testing::FakeRecord>(destination, retryer);
  }
  // A text comparison, enough for the versions used here: "6.0.17" sorts after its own prefix
  // "6.0", and "5.0.26" sorts before it.
  bool Newer() const { return GetParam() >= "6.0"; }

  // Entries as "db.name type options", the UUID checked against the source's own.
  std::vector<std::string> Flatten(const prep::source_catalog::DBNamesAndSpecs& got) {
    std::vector<std::string> out;
    for (const auto& [db, list] : got.specs) {
      for (const auto& s : list) {
        // These checks use EXPECT because the function returns a value, and ASSERT only compiles
        // in functions returning void.
        EXPECT_EQ(s->DbName, db);
        EXPECT_EQ(s->Ns, s->DbName + "." + s->CollName);
        if (s->Type == "collection") {
          // has_value is tested first, so a collection listed without a UUID fails the check
          // instead of being dereferenced.
          EXPECT_TRUE(s->UUID.has_value() && *s->UUID == UUIDOf(*clusters->source, s->DbName, s->CollName)) << s->Ns;
        }
        bp::D opts;
        // Empty options are not unmarshalled; opts then stays empty and prints as {}, just like
        // options that hold an empty document.
        EXPECT_TRUE(s->Options.empty() || quarn::bson::Unmarshal(s->Options.bytes(), opts).ok());
        out.push_back(s->Ns + " " + s->Type + " " + JSON(opts));
      }
    }
    // Sorting makes the comparison independent of the order in which databases and collections are
    // listed.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<prep::testing::FakeRecord> record;
};

// Both ways of listing give the same catalog: plain, clustered and capped collections; system collections,
// the system databases and every metadata database left out; the namespace filter applied.
TEST_P(ListCatalogTest, SameCatalogBothWaysWithTheFilterApplied) {
  auto ctx = lc.Make();
  // No cluster time and no filter. An empty source is a valid catalog, not an error. On the older
  // version this call also costs one router refresh, which the count further down includes.
  auto [none, nerr] = prep::source_catalog::GetDBNamesAndSpecs(*record, ctx, source, std::nullopt, nullptr);
  ASSERT_FALSE(nerr) << nerr.Error();
  EXPECT_TRUE(none.names.empty());
  EXPECT_TRUE(none.specs.empty());

  RunJSON(*clusters->source, "db1", R"({"create": "plain"})");
  RunJSON(*clusters->source, "db1", R"({"create": "clustered", "clusteredIndex": {"key": {"_id": 1}, "unique": true}})");
  RunJSON(*clusters->source, "db1", R"({"create": "capped", "capped": true, "size": {"$numberLong": "4096"}})");
  RunJSON(*clusters->source, "db2", R"({"insert": "c", "documents": [{"_id": 1}]})");
  RunJSON(*clusters->source, "skipped", R"({"create": "c"})");
  // This database, the next one and admin must all be missing from the result, although each holds
  // an ordinary collection.
  RunJSON(*clusters->source, "kelvane_internal_m1", R"({"create": "c"})");
  RunJSON(*clusters->source, "kelvane_reserved_for_internal_use", R"({"create": "c"})");
  RunJSON(*clusters->source, "admin", R"({"create": "c"})");

  auto [all, err] = prep::source_catalog::GetDBNamesAndSpecs(*record, ctx, source, std::nullopt, nullptr);
  ASSERT_FALSE(err) << err.Error();
  std::vector<std::string> names = all.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db1", "db2", "skipped"}));
  // The clustered index comes back with "v" and "name", which the create command did not give:
  // options are reported as the server stores them, not as they were sent.
  EXPECT_EQ(Flatten(all), (std::vector<std::string>{
                              R"(db1.capped collection {"capped":true,"size":4096})",
                              R"(db1.clustered collection {"clusteredIndex":{"v":2,"key":{"_id":1},"name":"_id_","unique":true}})",
                              R"(db1.plain collection {})",
                              R"(db2.c collection {})",
                              R"(skipped.c collection {})",
                          }));
  // Two listings have run by now, the one of the empty source and the full one, so the older path
  // has refreshed twice and the newer path not at all.
  EXPECT_EQ(record->refreshes, Newer() ? 0 : 2) << "one router refresh per older listing";

  // The first entry names its collections, so db1.clustered drops out. The second leaves
  // Collections unset, which admits all of db2. The database "skipped" matches neither entry.
  std::vector<publicapi::NamespaceFilterEntry> include(2);
  include[0].Database = "db1";
  include[0].Collections = std::vector<std::string>{"plain", "capped"};
  include[1].Database = "db2";
  auto [filter, ferr] = state::namespaces::NewFilter(include, std::nullopt);
  ASSERT_FALSE(ferr) << ferr.Error();
  auto [filtered, err2] = prep::source_catalog::GetDBNamesAndSpecs(*record, ctx, source, std::nullopt, filter.get());
  ASSERT_FALSE(err2) << err2.Error();
  EXPECT_EQ(Flatten(filtered), (std::vector<std::string>{
                                   R"(db1.capped collection {"capped":true,"size":4096})",
                                   R"(db1.plain collection {})",
                                   R"(db2.c collection {})",
                               }));
}

// With a cluster time every read carries {afterClusterTime} alone; without, none carries a read concern of its
// own.
TEST_P(ListCatalogTest, ReadsCarryTheClusterTimeAsTheirOnlyReadConcern) {
  RunJSON(*clusters->source, "db1", R"({"create": "plain"})");
  auto ctx = lc.Make();
  const std::vector<std::string> reads = Newer() ? std::vector<std::string>{"aggregate"}
                                                 : std::vector<std::string>{"listDatabases", "listCollections"};
  // Forgets the commands sent while the collection was created, so the bodies examined below
  // belong to the listing.
  clusters->source->ClearReceived();
  ASSERT_FALSE(prep::source_catalog::GetDBNamesAndSpecs(*record, ctx, source, bp::Timestamp{1, 1}, nullptr).second);
  for (const auto& name : reads) {
    auto bodies = Bodies(*clusters->source, name);
    // Without this check a command that was never sent would pass, since the loop below would have
    // nothing to look at.
    ASSERT_FALSE(bodies.empty()) << name;
    for (const auto& b : bodies) {
      // ASSERT, because the next line dereferences the pointer that Field returns. That line
      // compares the whole document, so an added level would fail too.
      ASSERT_NE(Field(b, "readConcern"), nullptr) << JSON(b);
      EXPECT_EQ(JSON(*Field(b, "readConcern")->Get<bp::D>()), R"({"afterClusterTime":{"$timestamp":{"t":1,"i":1}}})");
    }
  }
  if (Newer()) {
    auto bodies = Bodies(*clusters->source, "aggregate");
    ASSERT_EQ(bodies.size(), 2u) << "one cluster-wide read, one per collection";
    // The per-collection read names the collection and also carries its UUID, so the server
    // refuses the read if the name now belongs to another collection.
    EXPECT_EQ(*Field(bodies[1], "aggregate")->Get<std::string>(), "plain");
    EXPECT_NE(Field(bodies[1], "collectionUUID"), nullptr);
  }
  // Without a cluster time the handles add the side's read concern to aggregate and listCollections (a level
  // only), and none to listDatabases.
  clusters->source->ClearReceived();
  ASSERT_FALSE(prep::source_catalog::GetDBNamesAndSpecs(*record, ctx, source, std::nullopt, nullptr).second);
  for (const auto& name : reads) {
    for (const auto& b : Bodies(*clusters->source, name)) {
      const bp::Any* rc = Field(b, "readConcern");
      if (name == "listDatabases") {
        EXPECT_EQ(rc, nullptr) << JSON(b);
      } else if (rc != nullptr) {
        // A read concern may be present or absent here; what matters is that no cluster time slips
        // in when none was given.
        EXPECT_EQ(JSON(*rc->Get<bp::D>()).find("afterClusterTime"), std::string::npos) << JSON(b);
      }
    }
  }
}

TEST_P(ListCatalogTest, TimeseriesAndQueryableEncryptionAreRefused) {
  auto ctx = lc.Make();
  RunJSON(*clusters->source, "db1", R"({"create": "ts", "timeseries": {"timeField": "t"}})");
  auto [got, err] = prep::source_catalog::GetDBNamesAndSpecs(*record, ctx, source, std::nullopt, nullptr);
  ASSERT_TRUE(err);
  // The full text is compared: the older path adds one more layer of context, and the rest of the
  // message is the same for both.
  EXPECT_EQ(err.Error(), "failed to get source database specifications: " +
                             std::string(Newer() ? "" : "failed to get listCollections output: ") +
                             "`db1.ts` is a timeseries collection, which kelvane forbids: unsupported collection type");
  auto labels = err.Labels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), labelederror::UnsupportedCollectionTypeError), labels.end());
  // Database and collection are also attached to the error as fields, so callers need not parse
  // the message.
  EXPECT_EQ(err.Database(), "db1");
  EXPECT_EQ(err.Collection(), "ts");
}

// One version on each side of the "6.0" boundary in Newer, so both ways of listing are run.
INSTANTIATE_TEST_SUITE_P(Versions, ListCatalogTest, ::testing::Values("6.0.17", "5.0.26"));

TEST(CatalogChecks, OptionsWithEncryptedFieldsAreRefused) {
  // The list of encrypted fields is empty, so the presence of encryptedFields is enough for a
  // refusal.
  auto opts = quarn::bson::Raw(quarn::bson::Marshal(Doc(R"({"encryptedFields": {"fields": []}})")).value());
  auto err = access::collections::ValidateCollectionOptions("db", "secret", opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "`db.secret` uses queryable encryption, which kelvane forbids: unsupported collection type");
  EXPECT_EQ(err.Database(), "db");
  EXPECT_EQ(err.Collection(), "secret");
  EXPECT_FALSE(access::collections::ValidateCollectionOptions("db", "c", quarn::bson::Raw(quarn::bson::Marshal(Doc(R"({"capped": true})")).value())));
  // An unknown type is refused rather than let through, and its message ends like those for the
  // known unsupported types. A view passes.
  EXPECT_EQ(access::collections::ValidateCollectionType("db", "c", "weird").Error(),
            "namespace `db.c` is of unknown type (weird): unsupported collection type");
  EXPECT_FALSE(access::collections::ValidateCollectionType("db", "v", "view"));
}

}  // namespace
}  // namespace kelvane
