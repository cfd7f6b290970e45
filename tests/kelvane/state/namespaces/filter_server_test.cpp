// The namespace filter's generated documents run on a quarnsim replica set on loopback: for each filter of a
// table the databases that listDatabases returns, the collections that listCollections returns in them, the
// namespaces whose inserts a change stream passes (through the change-event predicate, and through the
// namespace expression), must be exactly the namespaces the table says the filter selects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kelvane/state/namespaces/filter.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/quarn/change_stream.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "tests/kelvane/state/namespaces/filter_entries.h"
#include "tests/quarn-driver/quarn/client/replset_fixture.h"

namespace kelvane::state::namespaces {
namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using testing::entries;
using NsSet = std::set<std::string>;

const base::Context bg = base::Context::Background();

// The user namespaces of the fixture; "end" holds the collection whose database drop ends each stream.
const std::vector<std::pair<std::string, std::string>> kNamespaces = {
    {"a", "x"},         {"a", "y"},          {"b", "x"}, {"b", "z"}, {"c", "x"},
    {"tenant_1", "orders"}, {"tenant_1", "misc"}, {"Tenant_2", "orders"}, {"ab", "x"},
};
constexpr const char* kEndDB = "end";

struct filterServer : quarn::testing::replicaSetFixture {
  filterServer() {
    for (const auto& [db, coll] : kNamespaces) insert(db, coll);
  }
  void insert(const std::string& db, const std::string& coll) {
    auto res = client->Database(db).Collection(coll).InsertOne(bg, D{{"at", db + "." + coll}});
    EXPECT_FALSE(res.Err) << res.Err.Message();
  }
  std::string str(const quarn::bson::Raw& doc, std::initializer_list<std::string_view> path) {
    quarn::bsoncore::Document d(doc.bytes());
    const std::vector<std::string_view> keys(path);
    auto v = d.LookupErr(std::span<const std::string_view>(keys));
    if (!v.ok()) return "";
    auto s = v->StringValueOK();
    return s ? std::string(*s) : "";
  }

  // The user databases that listDatabases returns under the filter's database filter.
  std::vector<std::string> listDatabases(const Filter& f) {
    std::optional<D> filter = f.CreateDatabaseFilterForInitialization();
    auto names = client->ListDatabaseNames(bg, filter ? *filter : D{});
    EXPECT_TRUE(names.ok()) << names.error().Message();
    std::vector<std::string> out;
    for (const std::string& n : *names) {
      if (n != "admin" && n != "local" && n != "config" && n != kEndDB) out.push_back(n);
    }
    return out;
  }

  // The namespaces that listCollections returns in those databases.
  NsSet listCollections(const Filter& f) {
    NsSet out;
    for (const std::string& db : listDatabases(f)) {
      auto names = client->Database(db).ListCollectionNames(bg, f.CreateCollectionFilterForInitialization(db));
      EXPECT_TRUE(names.ok()) << db << ": " << names.error().Message();
      if (!names.ok()) continue;
      for (const std::string& c : *names) out.insert(db + "." + c);
    }
    return out;
  }

  // Opens a cluster-wide stream with the pipeline, runs `changes`, then drops the end database and returns
  // the events the stream passed before that drop, as "<operationType> <db>.<coll>[ -> <db>.<coll>]".
  std::vector<std::string> streamed(const A& pipeline, const std::function<void()>& changes) {
    insert(kEndDB, "c");
    quarn::options::ChangeStreamOptions opts;
    opts.SetShowExpandedEvents(true).SetMaxAwaitTime(std::chrono::milliseconds(20));
    auto cs = client->Watch(bg, pipeline, {opts});
    EXPECT_TRUE(cs.ok()) << cs.error().Message();
    if (!cs.ok()) return {};
    changes();
    EXPECT_TRUE(client->Database(kEndDB).Drop(bg).ok());
    std::vector<std::string> out;
    for (int idle = 0; idle < 500;) {
      if (!(*cs)->TryNext(bg)) {
        EXPECT_FALSE((*cs)->Err()) << (*cs)->Err().Message();
        if ((*cs)->Err()) break;
        ++idle;
        continue;
      }
      const quarn::bson::Raw& ev = (*cs)->Current;
      const std::string op = str(ev, {"operationType"});
      const std::string ns = str(ev, {"ns", "db"}) + "." + str(ev, {"ns", "coll"});
      if (op == "dropDatabase" && str(ev, {"ns", "db"}) == kEndDB) return out;
      std::string line = op + " " + ns;
      if (const std::string to = str(ev, {"operationDescription", "to", "coll"}); !to.empty()) {
        line += " -> " + str(ev, {"operationDescription", "to", "db"}) + "." + to;
      }
      out.push_back(line);
    }
    ADD_FAILURE() << "the end database's drop never came through";
    return out;
  }

  // The namespaces whose inserts pass the pipeline.
  NsSet insertsPassed(const A& pipeline) {
    NsSet out;
    for (const std::string& line : streamed(pipeline, [&] {
           for (const auto& [db, coll] : kNamespaces) insert(db, coll);
         })) {
      if (line.starts_with("insert ")) out.insert(line.substr(7));
    }
    return out;
  }
};

NsSet allBut(const NsSet& left) {
  NsSet out;
  for (const auto& [db, coll] : kNamespaces) {
    if (!left.contains(db + "." + coll)) out.insert(db + "." + coll);
  }
  return out;
}

struct selectionCase {
  std::string name;
  std::string include;
  std::string exclude;
  NsSet selected;
};

std::vector<selectionCase> selectionCases() {
  return {
      {"one database", R"([{"database": "a"}])", "", {"a.x", "a.y"}},
      {"one collection", R"([{"database": "b", "collections": ["x"]}])", "", {"b.x"}},
      {"collections of two databases", R"([{"database": "a", "collections": ["y"]}, {"database": "b", "collections": ["z", "q"]}])",
       "", {"a.y", "b.z"}},
      {"regular expressions with options", R"([{"databaseRegex": {"pattern": "^tenant_", "options": "i"},
                                               "collectionsRegex": {"pattern": "^ord"}}])",
       "", {"tenant_1.orders", "Tenant_2.orders"}},
      {"a pattern is not anchored", R"([{"databaseRegex": {"pattern": "a"}}])", "",
       {"a.x", "a.y", "tenant_1.orders", "tenant_1.misc", "Tenant_2.orders", "ab.x"}},
      {"a plain name is exact", R"([{"database": "Tenant_1"}])", "", {}},
      {"exclude a database", "", R"([{"database": "a"}])", allBut({"a.x", "a.y"})},
      {"exclude a collection", "", R"([{"database": "b", "collectionsRegex": {"pattern": "z"}}])", allBut({"b.z"})},
      {"exclude a collection everywhere", "", R"([{"databaseRegex": {"pattern": ".*"}, "collections": ["x"]}])",
       {"a.y", "b.z", "tenant_1.orders", "tenant_1.misc", "Tenant_2.orders"}},
      {"include a database, exclude one of its collections", R"([{"database": "a"}])",
       R"([{"database": "a", "collections": ["y"]}])", {"a.x"}},
      {"include and exclude the same database", R"([{"database": "a"}])", R"([{"database": "a"}])", {}},
      {"exclude by pattern what a name includes", R"([{"database": "a"}, {"database": "b"}])",
       R"([{"databaseRegex": {"pattern": "^b$"}}])", {"a.x", "a.y"}},
      {"empty inclusion list", "[]", "", allBut({})},
      {"empty lists", "[]", "[]", allBut({})},
      {"empty inclusion list with an exclusion", "[]", R"([{"database": "c"}])", allBut({"c.x"})},
  };
}

// One server for the whole table: building its data set costs more than the checks.
class FilterOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new filterServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static filterServer* server_;
};
filterServer* FilterOnServer::server_ = nullptr;

TEST_F(FilterOnServer, ListingsSelectExactlyTheTablesNamespaces) {
  for (const selectionCase& c : selectionCases()) {
    SCOPED_TRACE(c.name);
    auto [f, err] = NewFilter(entries(c.include), entries(c.exclude));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(server_->listCollections(*f), c.selected);
    // The database listing may keep databases that the collection filters then empty, never lose one.
    std::vector<std::string> dbs = server_->listDatabases(*f);
    for (const std::string& ns : c.selected) {
      EXPECT_THAT(dbs, ::testing::Contains(ns.substr(0, ns.find('.'))));
    }
  }
}

TEST_F(FilterOnServer, ChangeStreamsPassExactlyTheTablesNamespaces) {
  for (const selectionCase& c : selectionCases()) {
    SCOPED_TRACE(c.name);
    auto [f, err] = NewFilter(entries(c.include), entries(c.exclude));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(server_->insertsPassed(A{D{{"$match", f->CreateMatchStageForChangeEventApplication()}}}), c.selected);
    // The expression as the change-event appliers use it, beside the drops of whole databases.
    const D migrated{{"$or", A{D{{"$expr", f->NamespaceMigratedExpr("$ns.db", "$ns.coll")}},
                               D{{"operationType", "dropDatabase"}}}}};
    EXPECT_EQ(server_->insertsPassed(A{D{{"$match", migrated}}}), c.selected);
  }
}

// Renames and database drops through the change-event predicate of a filter that includes databases a and
// c and excludes a.y. A server of its own, since the renames change its namespaces.
TEST(FilterOnServerAlone, RenamesAndDatabaseDrops) {
  filterServer server;
  filterServer* server_ = &server;
  auto [f, err] = NewFilter(entries(R"([{"database": "a"}, {"database": "c"}])"),
                            entries(R"([{"database": "a", "collections": ["y"]}])"));
  ASSERT_FALSE(err);
  auto rename = [&](const std::string& from, const std::string& to) {
    auto r = server_->client->Database("admin").RunCommand(
        bg, D{{"renameCollection", from}, {"to", to}});
    EXPECT_FALSE(r.Err()) << from << " -> " << to << ": " << r.Err().Message();
  };
  const std::vector<std::string> passed =
      server_->streamed(A{D{{"$match", f->CreateMatchStageForChangeEventApplication()}}}, [&] {
        server_->insert("a", "y");         // excluded: not passed
        rename("a.y", "a.w");              // out of the excluded collection: passed
        rename("a.w", "a.y");              // into the excluded collection: passed
        server_->insert("a", "y");         // not passed
        server_->insert("b", "x");         // outside: not passed
        server_->insert("c", "m");
        rename("c.m", "b.moved");          // out of an included database: its source's drop passed
        server_->insert("zz", "x");
        EXPECT_TRUE(server_->client->Database("zz").Drop(bg).ok());  // outside, but every database drop passes
        server_->insert("a", "x");         // passed
      });
  EXPECT_THAT(passed, ::testing::Contains("rename a.y -> a.w"));
  EXPECT_THAT(passed, ::testing::Contains("rename a.w -> a.y"));
  // A rename into another database reaches the stream as a copy there (none of whose events is inside the
  // filter) and the drop of its source.
  EXPECT_THAT(passed, ::testing::Contains("drop c.m"));
  EXPECT_THAT(passed, ::testing::Not(::testing::Contains(::testing::HasSubstr(" b."))));
  EXPECT_THAT(passed, ::testing::Contains("dropDatabase zz."));
  EXPECT_THAT(passed, ::testing::Contains("insert a.x"));
  EXPECT_THAT(passed, ::testing::Not(::testing::Contains("insert a.y")));
  EXPECT_THAT(passed, ::testing::Not(::testing::Contains("insert b.x")));
  EXPECT_THAT(passed, ::testing::Not(::testing::Contains("insert zz.x")));
}

// The catalog stage as the listing's $match over documents shaped like catalog entries ("db" and "name"), one
// per namespace of the table: the server's query engine selects exactly the table's namespaces. A
// "dropDatabase" entry passes whatever the filter says.
TEST(FilterOnServerAlone, TheCatalogStageSelectsExactlyTheTablesNamespaces) {
  filterServer server;
  filterServer* server_ = &server;  // a database of its own would show in the shared server's listings
  auto catalog = server_->client->Database("catalogstandin").Collection("entries");
  for (const auto& [db, coll] : kNamespaces) {
    ASSERT_FALSE(catalog.InsertOne(bg, D{{"db", db}, {"name", coll}}).Err);
  }
  ASSERT_FALSE(catalog.InsertOne(bg, D{{"db", "zz"}, {"name", ""}, {"operationType", "dropDatabase"}}).Err);
  for (const selectionCase& c : selectionCases()) {
    SCOPED_TRACE(c.name);
    auto [f, err] = NewFilter(entries(c.include), entries(c.exclude));
    ASSERT_FALSE(err) << err.Error();
    auto cursor = catalog.Aggregate(bg, A{f->CreateMatchStageForInitialization()});
    ASSERT_TRUE(cursor.ok()) << cursor.error().Message();
    NsSet got;
    bool dropPassed = false;
    while ((*cursor)->Next(bg)) {
      const std::string db = server_->str((*cursor)->Current, {"db"});
      if (db == "zz") {
        dropPassed = true;
        continue;
      }
      got.insert(db + "." + server_->str((*cursor)->Current, {"name"}));
    }
    EXPECT_EQ(got, c.selected);
    EXPECT_TRUE(dropPassed);
  }
}

}  // namespace
}  // namespace kelvane::state::namespaces
