/*
 * Checks the BSON conditions that a Filter builds from its include and exclude lists for a change
 * stream stage, the initializer's stage, a traversal check and a collection listing. The tables
 * pair a Filter with the expected text, and both sides go through js() before they are compared,
 * so spacing is free while the order of keys and array items counts. Entries come from db() and
 * dbRegex(), and a collection regex is set on an entry by hand.
 */
#include "verifier/namespacefilter/namespacefilter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace verifier::namespacefilter {
namespace {

// Relaxed Extended JSON, parsed so that comparisons ignore spacing but keep key order.
nlohmann::ordered_json js(const D& d) {
  return nlohmann::ordered_json::parse(quarn::bson::MarshalExtJSON(d, false, false).value());
}
nlohmann::ordered_json js(std::string_view text) { return nlohmann::ordered_json::parse(text); }

NamespaceFilterEntry db(std::string name, std::vector<std::string> colls = {}) {
  NamespaceFilterEntry e;
  e.Database = std::move(name);
  // Collections stays unset for an empty list, so db("x") stands for the whole database: its
  // condition is {"ns.db":"x"} with no collection part.
  if (!colls.empty()) e.Collections = std::move(colls);
  return e;
}
NamespaceFilterEntry dbRegex(std::string pattern, std::optional<std::string> options = std::nullopt) {
  NamespaceFilterEntry e;
  e.DatabaseRegex = RegexSpec{std::move(pattern), std::move(options)};
  return e;
}

TEST(Filter, MatchDocuments) {
  NamespaceFilterEntry collRegex = db("d2");
  // Given as "si" so that the expected "is" shows the sorting of options for a collection regex
  // too.
  collRegex.CollectionsRegex = RegexSpec{"^log", "si"};
  struct matchCase {
    const char* name;
    Filter filter;
    const char* k;  // K("ns.db", "ns.coll")
  };
  const std::vector<matchCase> cases = {
      {"empty filter", Filter(), "{}"},
      {"database and two collections", Filter({db("D1", {"A", "B"})}, {}),
       R"({"$and":[{"$or":[{"$and":[{"ns.db":"D1"},{"ns.coll":"A"}]},{"$and":[{"ns.db":"D1"},{"ns.coll":"B"}]}]}]})"},
      {"exclusions only", Filter({}, {db("x"), db("y", {"c"})}),
       R"({"$and":[{"$nor":[{"ns.db":"x"},{"$and":[{"ns.db":"y"},{"ns.coll":"c"}]}]}]})"},
      {"database regex; options sorted in the BSON value", Filter({dbRegex("^ab", "xi")}, {}),
       R"({"$and":[{"$or":[{"$expr":{"$regexMatch":{"input":"$ns.db","regex":{"$regularExpression":{"pattern":"^ab","options":"ix"}}}}}]}]})"},
      {"collection regex and an exclusion, in the lists' order", Filter({collRegex, db("a")}, {db("b")}),
       R"({"$and":[{"$or":[{"$and":[{"ns.db":"d2"},{"$expr":{"$regexMatch":{"input":"$ns.coll","regex":{"$regularExpression":{"pattern":"^log","options":"is"}}}}}]},{"ns.db":"a"}]},{"$nor":[{"ns.db":"b"}]}]})"},
  };
  for (const matchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(js(c.filter.createFilterForMatchStage("ns.db", "ns.coll")), js(c.k));
    auto stage = js(c.filter.CreateBSONForCSRMatchStage());
    // The filter's own condition becomes the first $or branch, so a rename event passes the stage
    // whatever the filter says. For the empty filter this gives
    // {"$or":[{},{"operationType":"rename"}]}, where {} matches every event.
    EXPECT_EQ(stage, js(std::string(R"({"$match":{"$or":[)") + c.k + R"(,{"operationType":"rename"}]}})"));
  }
  EXPECT_EQ(js(Filter().CreateBSONForInitializerMatchStage()), js(R"({"$match":{}})"));
  EXPECT_EQ(js(Filter({db("q")}, {}).CreateBSONForInitializerMatchStage()),
            js(R"({"$match":{"$and":[{"$or":[{"db":"q"}]}]}})"));
  // The argument is the field prefix: "to" yields to.db and to.coll in place of ns.db and ns.coll.
  EXPECT_EQ(js(Filter({db("q", {"r"})}, {}).CreateBSONForTraversalCheck("to")),
            js(R"({"$and":[{"$or":[{"$and":[{"to.db":"q"},{"to.coll":"r"}]}]}]})"));
  EXPECT_TRUE(Filter().IsEmpty());
  EXPECT_FALSE(Filter({}, {db("x")}).IsEmpty());
}

TEST(Filter, ListCollectionsConditions) {
  NamespaceFilterEntry collRegex = db("d");
  collRegex.CollectionsRegex = RegexSpec{"^c", std::nullopt};
  struct listCase {
    const char* name;
    Filter filter;
    // One document for each non-empty list, the inclusions first and then the exclusions.
    std::vector<const char*> want;
  };
  const std::vector<listCase> cases = {
      {"empty filter: no conditions", Filter(), {}},
      {"named database and collections", Filter({db("d", {"a", "b"})}, {}),
       {R"({"$or":[{"$and":[{"$expr":{"$eq":["d",{"$literal":"d"}]}},{"$or":[{"name":"a"},{"name":"b"}]}]}]})"}},
      {"database regex with options", Filter({dbRegex("^d", "i")}, {}),
       {R"({"$or":[{"$and":[{"$expr":{"$regexMatch":{"input":"d","regex":{"$literal":"^d"},"options":"i"}}}]}]})"}},
      {"collection regex without options, and an exclusion of another database", Filter({collRegex}, {db("e")}),
       {R"({"$or":[{"$and":[{"$expr":{"$eq":["d",{"$literal":"d"}]}},{"$expr":{"$regexMatch":{"input":"$name","regex":{"$literal":"^c"}}}}]}]})",
        R"({"$nor":[{"$and":[{"$expr":{"$eq":["d",{"$literal":"e"}]}}]}]})"}},
      // A name that begins with "$" stays a text: it is never read as a field path of the listing.
      {"a database name like a field path", Filter({db("$name")}, {}),
       {R"({"$or":[{"$and":[{"$expr":{"$eq":["d",{"$literal":"$name"}]}}]}]})"}},
  };
  for (const listCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing covers one database, here "d", so the database test compares two constants, such
    // as "d" with {"$literal":"e"}, and only the collection test reads a field, name.
    std::vector<D> got = c.filter.CreateBSONForListCollectionsFilter("d");
    // Fatal on a mismatch, because the loop below indexes want by the positions of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(js(got[i]), js(c.want[i]));
  }
}

}  // namespace
}  // namespace verifier::namespacefilter
