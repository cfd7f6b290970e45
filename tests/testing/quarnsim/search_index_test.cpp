/*
 * Takes search indexes through their whole life on one standalone server: creation, listing, a new
 * definition, filtered and projected listings, and a drop, followed by requests that must be
 * refused. Small builders make the command documents, and listings run as an aggregate whose
 * entries are unpacked from the cursor's first batch. The steps share one collection and depend on
 * their order: the id returned at creation serves the later filter and the drop, and the refusals
 * expect the index named default to be the one left.
 */
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace quarnsim::testing {
namespace {

using Buffer = base::Buffer;

// The analyzer is the one part that varies, so it tells which definition an index holds before and
// after an update.
Buffer Definition(std::string_view analyzer) {
  return Doc().String("analyzer", analyzer).Sub("mappings", Doc().Bool("dynamic", true).Build()).Build();
}

// An absent name or type is left out of the document instead of being sent empty, so the server
// has to fill in its defaults: "default" for the name and "search" for the type.
Buffer Model(std::optional<std::string> name, std::optional<std::string> type, const Buffer& definition) {
  Doc d;
  if (name) d.String("name", *name);
  if (type) d.String("type", *type);
  return d.Sub("definition", definition).Build();
}

// The listing stage always goes first, as the server refuses it in a later position; the stages in
// more follow it in the order given. An empty arg lists every index of the collection.
Buffer List(const Buffer& arg, std::vector<Buffer> more = {}) {
  std::vector<Buffer> pipeline{Doc().Sub("$listSearchIndexes", arg).Build()};
  pipeline.insert(pipeline.end(), more.begin(), more.end());
  return Doc().String("aggregate", "c").Docs("pipeline", pipeline).Sub("cursor", Doc().Build()).Build();
}

// Reads the first batch alone, which holds the few entries these tests create. A batch whose
// values can't be read gives an empty list.
std::vector<bsoncore::Document> Listed(const Reply& r) {
  std::vector<bsoncore::Document> out;
  auto values = Field(r, "cursor").Document().Lookup("firstBatch").Array().Values();
  if (values.ok()) {
    for (const auto& v : *values) out.push_back(v.Document());
  }
  return out;
}

TEST(SearchIndexes, AreRecordedUpdatedDroppedAndListed) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // The collection has to exist first: creating a search index on a missing one is refused with
  // code 26, as a case further down checks.
  ASSERT_TRUE(c.Command("db", Doc().String("create", "c").Build()));
  // The first model omits its type and the second its name, so one request covers both defaults.
  auto created = c.Command("db", Doc()
                                     .String("createSearchIndexes", "c")
                                     .Docs("indexes", {Model("text", std::nullopt, Definition("standard")),
                                                       Model(std::nullopt, "vectorSearch", Definition("none"))})
                                     .Build());
  ASSERT_TRUE(created);
  ASSERT_EQ(Ok(*created), 1.0) << Str(*created, "errmsg");
  auto made = Field(*created, "indexesCreated").Array().Values();
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0].Document().Lookup("name").StringValue(), "text");
  EXPECT_EQ((*made)[1].Document().Lookup("name").StringValue(), "default");
  // Copied into its own string because it is needed well after this reply, for the filter by id
  // and for the drop.
  std::string textId((*made)[0].Document().Lookup("id").StringValue());

  auto all = c.Command("db", List(Doc().Build()));
  ASSERT_TRUE(all);
  ASSERT_EQ(Ok(*all), 1.0) << Str(*all, "errmsg");
  auto entries = Listed(*all);
  ASSERT_EQ(entries.size(), 2u);
  // The entries are expected in creation order, with the same id that the create command returned.
  EXPECT_EQ(entries[0].Lookup("id").StringValue(), textId);
  EXPECT_EQ(entries[0].Lookup("type").StringValue(), "search");
  EXPECT_EQ(entries[1].Lookup("type").StringValue(), "vectorSearch");
  EXPECT_EQ(entries[0].Lookup("status").StringValue(), "READY");
  EXPECT_TRUE(entries[0].Lookup("queryable").Boolean());
  EXPECT_EQ(entries[0].Lookup("latestDefinition").Document().Lookup("analyzer").StringValue(), "standard");

  // Changes the analyzer from "standard" to "keyword". The reply tells just that the command
  // succeeded; the projected listing below shows the new definition.
  auto updated = c.Command(
      "db",
      Doc().String("updateSearchIndex", "c").String("name", "text").Sub("definition", Definition("keyword")).Build());
  ASSERT_TRUE(updated);
  ASSERT_EQ(Ok(*updated), 1.0) << Str(*updated, "errmsg");
  // Filters by name or id, and later stages apply to the entries.
  struct Filter {
    const char* what;
    Buffer arg;
    std::vector<std::string> names;
  };
  // A filter that matches nothing gives an empty listing, not an error.
  const std::vector<Filter> filters = {
      {"by name", Doc().String("name", "text").Build(), {"text"}},
      {"by id", Doc().String("id", textId).Build(), {"text"}},
      {"unknown name", Doc().String("name", "none").Build(), {}},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.what);
    auto r = c.Command("db", List(f.arg));
    ASSERT_TRUE(r);
    std::vector<std::string> names;
    for (const auto& e : Listed(*r)) names.push_back(std::string(e.Lookup("name").StringValue()));
    // Comparing whole lists also catches an entry the filter should have left out.
    EXPECT_EQ(names, f.names);
  }
  auto shaped = c.Command(
      "db", List(Doc().String("name", "text").Build(),
                 {Doc().Sub("$project", Doc().Int32("latestDefinition", 1).Int32("_id", 0).Build()).Build()}));
  ASSERT_TRUE(shaped);
  auto one = Listed(*shaped);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Lookup("latestDefinition").Document().Lookup("analyzer").StringValue(), "keyword");
  // The name was there before the projection, so its absence shows that the $project stage ran on
  // the entries.
  EXPECT_FALSE(one[0].LookupErr("name").ok());

  // Drops by id where the update went by name, so both ways of naming an index are used.
  auto dropped = c.Command("db", Doc().String("dropSearchIndex", "c").String("id", textId).Build());
  ASSERT_TRUE(dropped);
  ASSERT_EQ(Ok(*dropped), 1.0) << Str(*dropped, "errmsg");
  auto after = c.Command("db", List(Doc().Build()));
  ASSERT_TRUE(after);
  // Has to be an ASSERT, since the next line indexes the first entry.
  ASSERT_EQ(Listed(*after).size(), 1u);
  EXPECT_EQ(Listed(*after)[0].Lookup("name").StringValue(), "default");

  struct Bad {
    const char* what;
    Buffer cmd;
    int32_t code;
  };
  // These run against a collection whose one remaining index is "default". The case of the taken
  // name puts the free name "fresh" ahead of it, so a server that created models one by one would
  // leave "fresh" behind, which the last check would find. Dropping by name and id together is
  // refused even though "default" exists.
  const std::vector<Bad> bad = {
      {"create on a missing collection",
       Doc()
           .String("createSearchIndexes", "nothing")
           .Docs("indexes", {Model("x", std::nullopt, Definition("a"))})
           .Build(),
       26},
      {"a name taken",
       Doc()
           .String("createSearchIndexes", "c")
           .Docs("indexes",
                 {Model("fresh", std::nullopt, Definition("a")), Model("default", std::nullopt, Definition("a"))})
           .Build(),
       68},
      {"no definition",
       Doc().String("createSearchIndexes", "c").Docs("indexes", {Doc().String("name", "x").Build()}).Build(), 40414},
      {"unknown type",
       Doc().String("createSearchIndexes", "c").Docs("indexes", {Model("x", "fuzzy", Definition("a"))}).Build(), 2},
      {"update of a missing index",
       Doc().String("updateSearchIndex", "c").String("name", "gone").Sub("definition", Definition("a")).Build(), 27},
      {"drop naming name and id",
       Doc().String("dropSearchIndex", "c").String("name", "default").String("id", "x").Build(), 72},
      {"drop on a missing collection", Doc().String("dropSearchIndex", "nothing").String("name", "default").Build(),
       26},
      {"listing with an unknown option", List(Doc().Bool("all", true).Build()), 40415},
      {"listing not first",
       Doc()
           .String("aggregate", "c")
           .Docs("pipeline",
                 {Doc().Sub("$match", Doc().Build()).Build(), Doc().Sub("$listSearchIndexes", Doc().Build()).Build()})
           .Sub("cursor", Doc().Build())
           .Build(),
       40602},
  };
  for (const Bad& k : bad) {
    SCOPED_TRACE(k.what);
    auto r = c.Command("db", k.cmd);
    ASSERT_TRUE(r);
    // Shows the server's message on a mismatch, as a bare code says little about which rule
    // refused the request.
    EXPECT_EQ(Code(*r), k.code) << Str(*r, "errmsg");
  }
  // The refused request with a name taken created none of its indexes.
  auto still = c.Command("db", List(Doc().String("name", "fresh").Build()));
  ASSERT_TRUE(still);
  EXPECT_TRUE(Listed(*still).empty());
}

}  // namespace
}  // namespace quarnsim::testing
