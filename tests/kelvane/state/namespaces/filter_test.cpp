// The namespace filter without a server: every refusal of an entry with its text, how entries merge, the
// documents the selectors build, the stored form (and stored forms that cannot be read), the conversion
// back into request entries, and the change-event predicate computed once.
#include "kelvane/state/namespaces/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kelvane/core/errors/webapi_errors.h"
#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/state/namespaces/filter_entries.h"

namespace kelvane::state::namespaces {
namespace {

using publicapi::NamespaceFilterEntry;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Null;
using quarn::bson::primitive::Regex;
using testing::entries;

// The canonical Extended JSON of a document, for exact comparisons with readable failures.
std::string json(const D& d) { return quarn::bson::MarshalExtJSON(d, true, false).value(); }

// Each case must give no filter and one error whose text is built from three parts: the side that
// failed (`incl` or `excl`), the reason, and the common ending `kind`. The texts are compared
// exactly, so a changed word in any message fails here.
TEST(NamespaceFilter, RefusedEntries) {
  const std::string kind = ": namespace filter is not valid";
  const std::string incl = "failed to create and validate the inclusion filter: ";
  const std::string excl = "failed to create and validate the exclusion filter: ";
  struct Case {
    std::string include;  // Extended JSON of the list; empty: absent
    std::string exclude;
    std::string err;
    // At most one of the two is set in a case. A refused collection such as `system.views` reports
    // the collection alone, although its entry also names database `a`, and refusals about the
    // shape of an entry leave both empty.
    std::string database = "";    // metadata the error carries
    std::string collection = "";
  };
  // The bare prefixes `kelvane_internal_` and `system.` are refused as well as longer names that
  // start with them, and `config` is refused even when a single collection is asked for. An empty
  // `collections` next to `collectionsRegex` gets the "both" message, so the presence of the array
  // counts there and not its content; the empty-array message appears when it stands alone.
  const std::vector<Case> cases = {
      {R"([{"database": "a", "databaseRegex": {"pattern": "a"}}])", "",
       incl + "filter cannot support both `database` and `databaseRegex`" + kind},
      {"", R"([{"collections": ["x"]}])", excl + "either `database` or `databaseRegex` must be specified in filter" + kind},
      {R"([{"database": "admin"}])", "", incl + "inclusion filter cannot include internal databases like `admin`" + kind,
       "admin"},
      {R"([{"database": "local"}])", "", incl + "inclusion filter cannot include internal databases like `local`" + kind,
       "local"},
      {R"([{"database": "config", "collections": ["x"]}])", "",
       incl + "inclusion filter cannot include internal databases like `config`" + kind, "config"},
      {R"([{"database": "kelvane_reserved_for_internal_use"}])", "",
       incl + "inclusion filter cannot include internal databases like `kelvane_reserved_for_internal_use`" + kind,
       "kelvane_reserved_for_internal_use"},
      {R"([{"database": "kelvane_internal_"}])", "",
       incl + "inclusion filter cannot include internal databases like `kelvane_internal_`" + kind,
       "kelvane_internal_"},
      {R"([{"database": "kelvane_internal_m"}])", "",
       incl + "inclusion filter cannot include internal databases like `kelvane_internal_m`" + kind,
       "kelvane_internal_m"},
      {R"([{"database": "a", "collections": ["x"], "collectionsRegex": {"pattern": "x"}}])", "",
       incl + "filter cannot support both `collections` and `collectionsRegex`" + kind},
      {R"([{"database": "a", "collections": [], "collectionsRegex": {"pattern": "x"}}])", "",
       incl + "filter cannot support both `collections` and `collectionsRegex`" + kind},
      {R"([{"database": "a", "collections": []}])", "", incl + "`collections` array cannot be empty" + kind},
      {"", R"([{"database": "a", "collections": []}])", excl + "`collections` array cannot be empty" + kind},
      {R"([{"databaseRegex": {"options": "i"}}])", "", incl + "`databaseRegex.pattern` must be specified" + kind},
      {R"([{"database": "a", "collectionsRegex": {"options": "i"}}])", "",
       incl + "`collectionsRegex.pattern` must be specified" + kind},
      {R"([{"database": "a", "collections": ["x", "system.views"]}])", "",
       incl + "inclusion filter cannot include system collections like `system.views`" + kind, "", "system.views"},
      {R"([{"database": "a", "collections": ["system."]}])", "",
       incl + "inclusion filter cannot include system collections like `system.`" + kind, "", "system."},
      // A name that cannot stand between back quotes is quoted.
      {R"([{"database": "kelvane_internal_`x"}])", "",
       incl + "inclusion filter cannot include internal databases like \"kelvane_internal_`x\"" + kind,
       "kelvane_internal_`x"},
      // The first failing entry decides, inclusions before exclusions.
      {R"([{"database": "a"}, {"database": "admin"}])", R"([{}])",
       incl + "inclusion filter cannot include internal databases like `admin`" + kind, "admin"},
      {R"([{"database": "a"}])", R"([{"database": "b"}, {}])",
       excl + "either `database` or `databaseRegex` must be specified in filter" + kind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include + " / " + c.exclude);
    auto [filter, err] = NewFilter(entries(c.include), entries(c.exclude));
    EXPECT_EQ(filter, nullptr);
    // The checks below call into the error, so the case has to stop here when there is none.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.err);
    // The concrete error type must still be reachable from an error whose text carries the prefix
    // of the failing side.
    EXPECT_NE(base::As<errors::NamespaceFilterValidationError>(err), nullptr);
    // The match is exact apart from order: a missing label fails, and so does an extra one.
    EXPECT_THAT(err.Labels(), ::testing::UnorderedElementsAre(labelederror::NonTransientError,
                                                              labelederror::InvalidUserInputError));
    EXPECT_EQ(err.Database(), c.database);
    EXPECT_EQ(err.Collection(), c.collection);
  }
}

// The selections of a filter, written out: "a" for a whole database, "a:[x,/y/i]" for a set.
std::string selections(const std::optional<SelectorMap>& m) {
  // An absent map gives "none" while an empty one gives an empty string. The tests below depend on
  // telling these two apart.
  if (!m) return "none";
  // Whatever is not a `StringName` is taken to be a `RegexName` and dereferenced unchecked, so a
  // selector must hold one of the two.
  auto name = [](const RegexOrString& s) {
    if (const StringName* n = s.AsStringName()) return n->Name;
    return "/" + s.AsRegexName()->Pattern + "/" + s.AsRegexName()->Options;
  };
  std::string out;
  // The text follows the iteration order of the map and its sets, not the order of the entries.
  // The expected strings therefore also fix that order: plain names sorted, then patterns, as in
  // "a /a/i" for a filter whose pattern entry came first.
  for (const auto& [db, colls] : *m) {
    if (!out.empty()) out += " ";
    out += name(db);
    // No collection set means the whole database, written without brackets, so it cannot be
    // confused with a set that is present.
    if (!colls) continue;
    out += ":[";
    bool first = true;
    for (const RegexOrString& c : *colls) {
      out += (first ? "" : ",") + name(c);
      first = false;
    }
    out += "]";
  }
  return out;
}

// Entries for the same database selector are joined as a union, and a whole-database entry absorbs
// narrower ones whether it comes before or after them. For example, [x] followed by [y, x] gives
// a:[x,y], with the duplicate dropped.
TEST(NamespaceFilter, AcceptedEntriesAndHowTheyMerge) {
  struct Case {
    std::string include;
    std::string exclude;
    std::string inclusions;
    std::string exclusions;
  };
  // Some inputs refused elsewhere pass here. `system.x` is accepted once `a` is already selected
  // whole, the pattern `^admin$` is accepted because the internal-name refusal concerns plain
  // names, and exclusions may name internal databases and system collections. A null `collections`
  // counts as absent, and keys are matched without regard to case.
  const std::vector<Case> cases = {
      {"[]", "", "", "none"},
      {"", "[]", "none", ""},
      {R"([{"database": "a"}, {"database": "a", "collections": ["system.x"]}])", "", "a", "none"},
      {R"([{"database": "a", "collections": ["x"]}, {"database": "a"}])", "", "a", "none"},
      {R"([{"database": "a", "collections": ["x"]}, {"database": "a", "collections": ["y", "x"]}])", "", "a:[x,y]",
       "none"},
      {R"([{"database": "a", "collections": null}])", "", "a", "none"},
      {R"([{"database": "a", "collectionsRegex": {"pattern": "^x"}}, {"database": "a", "collections": ["x"]}])", "",
       "a:[x,/^x/]", "none"},
      {R"([{"databaseRegex": {"pattern": "a", "options": "i"}}, {"database": "a"}])", "", "a /a/i", "none"},
      {R"([{"databaseRegex": {"pattern": "^admin$"}}])", "", "/^admin$/", "none"},
      {"", R"([{"database": "kelvane_internal_"}, {"database": "admin", "collections": ["system.users"]}])", "none",
       "admin:[system.users] kelvane_internal_"},
      {R"([{"DataBase": "a", "COLLECTIONS": ["x"]}])", R"([{"databaseregex": {"PATTERN": "b"}}])", "a:[x]", "/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include + " / " + c.exclude);
    auto [filter, err] = NewFilter(entries(c.include), entries(c.exclude));
    ASSERT_FALSE(err) << err.Error();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(selections(filter->InclusionFilter()), c.inclusions);
    EXPECT_EQ(selections(filter->ExclusionFilter()), c.exclusions);
  }
  // Two absent lists are not an error, but they give a null filter, so a caller has to test the
  // pointer as well as the error. One list that is present, even an empty one, is enough to get a
  // filter object, as the first two cases show.
  auto [none, err] = NewFilter(std::nullopt, std::nullopt);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(err);
}

// Checks the pieces that a single selector contributes, once for a plain name and once for a
// pattern, before the later tests look at whole documents made from them.
TEST(NamespaceFilter, SelectorFragments) {
  const RegexOrString s = StringName{"n"};
  const RegexOrString r = RegexName{"^p", "i"};
  const Regex re{"^p", "i"};
  // `$regexMatch` is an aggregation operator, so in a match stage it has to sit inside `$expr`. In
  // the equality check the result is already an expression and is used bare.
  auto regexMatch = [&](const char* input) {
    return D{{"$regexMatch", D{{"input", input}, {"regex", re}}}};
  };
  struct Case {
    D got;
    D want;
  };
  // Inclusion and exclusion treat renames differently. An included name matches if either the
  // source or the target has it. An excluded name needs the source to match and the target to be
  // missing or to match too: with `n` excluded, a rename from `n` to `z` fails both branches, so
  // the event is kept. `$literal` stops a name that begins with a dollar sign from being read as a
  // field path. The marshal array has one text for a name and two for a pattern.
  const std::vector<Case> cases = {
      {s.CreateBSONForMatchStage("db"), D{{"db", "n"}}},
      {r.CreateBSONForMatchStage("db"), D{{"$expr", regexMatch("$db")}}},
      {s.CreateBSONForIncludedCollectionsCEAMatchStage(),
       D{{"$or", A{D{{"ns.coll", "n"}}, D{{"operationDescription.to.coll", "n"}}}}}},
      {r.CreateBSONForIncludedCollectionsCEAMatchStage(),
       D{{"$or", A{D{{"$expr", regexMatch("$ns.coll")}},
                   D{{"$expr", regexMatch("$operationDescription.to.coll")}}}}}},
      {s.CreateBSONForExcludedCollectionsCEAMatchStage(),
       D{{"$or", A{D{{"$and", A{D{{"operationDescription.to.coll", Null{}}}, D{{"ns.coll", "n"}}}}},
                   D{{"$and", A{D{{"ns.coll", "n"}}, D{{"operationDescription.to.coll", "n"}}}}}}}}},
      {r.CreateBSONForExcludedCollectionsCEAMatchStage(),
       D{{"$or", A{D{{"$and", A{D{{"operationDescription.to.coll", Null{}}}, D{{"$expr", regexMatch("$ns.coll")}}}}},
                   D{{"$and", A{D{{"$expr", regexMatch("$ns.coll")}},
                                 D{{"$expr", regexMatch("$operationDescription.to.coll")}}}}}}}}},
      {s.CreateDatabaseAndCollectionCheckEqualityBSON("$name"), D{{"$eq", A{"$name", D{{"$literal", "n"}}}}}},
      {r.CreateDatabaseAndCollectionCheckEqualityBSON("$name"), regexMatch("$name")},
      {D{{"a", s.CreateMarshalArray()}}, D{{"a", A{"n"}}}},
      {D{{"a", r.CreateMarshalArray()}}, D{{"a", A{"^p", "i"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.got), json(c.want));
}

// One inclusion of a whole database, one of a single collection and one exclusion of a collection: small
// enough to write every generated document out in full.
TEST(NamespaceFilter, GeneratedDocuments) {
  auto [f, err] = NewFilter(entries(R"([{"database": "a"}, {"database": "b", "collections": ["x"]}])"),
                            entries(R"([{"database": "a", "collections": ["y"]}])"));
  ASSERT_FALSE(err);
  // This condition stands beside the namespace conditions in an `$or`, so a database drop passes
  // whatever database it concerns, even one the filter leaves out.
  const D dropDatabase{{"operationType", "dropDatabase"}};

  // Documents are matched on `db` and `name`. Traced: a.x passes through the first inclusion, a.y
  // passes it too but is removed by the `$nor`, b.x passes through the second inclusion, and b.z
  // matches no inclusion.
  EXPECT_EQ(json(f->CreateMatchStageForInitialization()),
            json(D{{"$match",
                    D{{"$or", A{D{{"$and", A{D{{"$or", A{D{{"db", "a"}},
                                                          D{{"$and", A{D{{"db", "b"}}, D{{"name", "x"}}}}}}}},
                                             D{{"$and", A{D{{"$nor", A{D{{"$and", A{D{{"db", "a"}},
                                                                                     D{{"name", "y"}}}}}}}}}}}}}},
                                dropDatabase}}}}}));

  // The collection parts come from the builders checked in SelectorFragments, so what is compared
  // here is how they are combined with `ns.db`.
  const D inclB = D{{"$and", A{D{{"ns.db", "b"}}, RegexOrString(StringName{"x"}).CreateBSONForIncludedCollectionsCEAMatchStage()}}};
  const D exclA = D{{"$and", A{D{{"ns.db", "a"}}, RegexOrString(StringName{"y"}).CreateBSONForExcludedCollectionsCEAMatchStage()}}};
  EXPECT_EQ(json(f->CreateMatchStageForChangeEventApplication()),
            json(D{{"$or", A{D{{"$and", A{D{{"$or", A{D{{"ns.db", "a"}}, inclB}}},
                                          D{{"$and", A{D{{"$nor", A{exclA}}}}}}}}},
                             dropDatabase}}}));

  // Database `a` stays although a.y is excluded, because excluding one collection leaves the
  // others to be read. Database `b` is listed even though a single collection of it is wanted.
  EXPECT_EQ(json(*f->CreateDatabaseFilterForInitialization()), json(D{{"$or", A{D{{"name", "a"}}, D{{"name", "b"}}}}}));

  // The left side is either a field path or a constant database name; the selector's own text is
  // the side wrapped in `$literal`.
  auto eq = [](const char* x, const char* n) { return D{{"$eq", A{x, D{{"$literal", n}}}}}; };
  // The database is known in advance, so its name is put in as a constant. For `a`, the branch for
  // `b` compares "a" with "b" and is false for any collection, which leaves the rule "every name
  // but y". Negation is `$not` here because `$nor` is a query operator and does not exist among
  // expressions.
  EXPECT_EQ(json(f->CreateCollectionFilterForInitialization("a")),
            json(D{{"$expr", D{{"$and", A{D{{"$or", A{eq("a", "a"), D{{"$and", A{eq("a", "b"), eq("$name", "x")}}}}}},
                                          D{{"$and", A{D{{"$not", D{{"$and", A{eq("a", "a"),
                                                                               eq("$name", "y")}}}}}}}}}}}}}));

  // The same condition as above, with both names taken from the given field paths and without the
  // `$expr` wrapper: the result is an expression, which a caller has to wrap before using it as a
  // query.
  EXPECT_EQ(json(f->NamespaceMigratedExpr("$ns.db", "$ns.coll")),
            json(D{{"$and", A{D{{"$or", A{eq("$ns.db", "a"), D{{"$and", A{eq("$ns.db", "b"), eq("$ns.coll", "x")}}}}}},
                              D{{"$and", A{D{{"$not", D{{"$and", A{eq("$ns.db", "a"), eq("$ns.coll", "y")}}}}}}}}}}}));
}

TEST(NamespaceFilter, DatabaseFilter) {
  struct Case {
    std::string include;
    std::string exclude;
    std::string want;  // Extended JSON; empty: no filter
  };
  // The first two cases give no filter at all: an empty inclusion list restricts nothing, and
  // excluding part of a database does not rule out the database. When some inclusions remain, the
  // exclusions are left out of the result, so `c` does not appear below.
  const std::vector<Case> cases = {
      {"[]", "", ""},
      {"", R"([{"database": "a", "collections": ["x"]}])", ""},
      {"", R"([{"database": "a"}, {"databaseRegex": {"pattern": "^b"}}])",
       json(D{{"$and", A{D{{"$nor", A{D{{"name", "a"}}}}},
                         D{{"$nor", A{D{{"$expr", D{{"$regexMatch", D{{"input", "$name"},
                                                                     {"regex", Regex{"^b", ""}}}}}}}}}}}}})},
      // A whole-database exclusion only removes the equal inclusion.
      {R"([{"database": "a"}, {"database": "b"}])", R"([{"database": "a"}, {"database": "c"}])",
       json(D{{"$or", A{D{{"name", "b"}}}}})},
      // Every inclusion excluded whole: the exclusions alone.
      {R"([{"database": "a"}])", R"([{"database": "a"}])", json(D{{"$and", A{D{{"$nor", A{D{{"name", "a"}}}}}}}})},
      // A plain name and a pattern of the same text are different selectors.
      {R"([{"databaseRegex": {"pattern": "a"}}])", R"([{"database": "a"}])",
       json(D{{"$or", A{D{{"$expr", D{{"$regexMatch", D{{"input", "$name"}, {"regex", Regex{"a", ""}}}}}}}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include + " / " + c.exclude);
    auto [f, err] = NewFilter(entries(c.include), entries(c.exclude));
    ASSERT_FALSE(err);
    std::optional<D> got = f->CreateDatabaseFilterForInitialization();
    // An absent filter is turned into an empty string to compare with an empty `want`; a filter
    // that is present has at least its braces as text.
    EXPECT_EQ(got ? json(*got) : "", c.want);
  }
}

// An empty inclusion list restricts nothing: the generated queries hold no empty $and, which a server
// refuses, and select everything.
TEST(NamespaceFilter, EmptyListsGiveQueriesThatSelectEverything) {
  // An absent and an empty exclusion list must lead to the same queries, although the filter keeps
  // them apart.
  for (const auto& [include, exclude] : std::vector<std::pair<std::string, std::string>>{{"[]", ""}, {"[]", "[]"}}) {
    auto [f, err] = NewFilter(entries(include), entries(exclude));
    ASSERT_FALSE(err);
    const D dropDatabase{{"operationType", "dropDatabase"}};
    // The empty document matches everything, so the `$or` selects all documents while the stage
    // keeps its usual form.
    EXPECT_EQ(json(f->CreateMatchStageForInitialization()), json(D{{"$match", D{{"$or", A{D{}, dropDatabase}}}}}));
    EXPECT_EQ(json(f->CreateMatchStageForChangeEventApplication()), json(D{{"$or", A{D{}, dropDatabase}}}));
    EXPECT_EQ(json(f->CreateCollectionFilterForInitialization("a")), json(D{}));
    // An empty `$and` is allowed here because this is an aggregation expression, where it
    // evaluates to true; the query operator of the same name does not accept an empty array.
    EXPECT_EQ(json(f->NamespaceMigratedExpr("$ns.db", "$ns.coll")), json(D{{"$and", A{}}}));
    EXPECT_FALSE(f->CreateDatabaseFilterForInitialization());
  }
}

// The threads compare addresses rather than contents: equal pointers show that they all received a
// reference to one stored document, even when the first calls arrive at the same time.
TEST(NamespaceFilter, ChangeEventPredicateIsComputedOnce) {
  auto [f, err] = NewFilter(entries(R"([{"database": "a"}])"), std::nullopt);
  ASSERT_FALSE(err);
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them.
  std::vector<const D*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The structured binding is captured through a new name because C++ before C++20 does not
    // allow capturing it directly. `i` is copied since the loop goes on changing it.
    threads.emplace_back([&seen, &filter = f, i] { seen[i] = &filter->CreateMatchStageForChangeEventApplication(); });
  }
  // Joining has to come before the results are read, and destroying a thread that is still
  // joinable would end the program.
  for (auto& t : threads) t.join();
  for (const D* d : seen) EXPECT_EQ(d, seen[0]);
  // A copy has its own.
  Filter copy(*f);
  // A different address with equal contents: the copy must not point into the original, which may
  // be destroyed first.
  EXPECT_NE(&copy.CreateMatchStageForChangeEventApplication(), seen[0]);
  EXPECT_EQ(json(copy.CreateMatchStageForChangeEventApplication()), json(*seen[0]));
}

// Holds the filter by shared pointer, as a field of a larger record, so that "no filter" can be
// stored too.
struct filterHolder {
  std::shared_ptr<Filter> NamespaceFilter;
};
QUARN_BSON_RECORD(filterHolder, (NamespaceFilter, R"(bson:"namespaceFilter")"));

// The bytes are compared with a document written by hand, which fixes key names, key order and
// nesting, so filters already stored stay readable.
TEST(NamespaceFilter, StoredForm) {
  auto [f, err] = NewFilter(
      entries(R"([{"database": "a"}, {"databaseRegex": {"pattern": "^t", "options": "i"}, "collections": ["x"]},
                  {"databaseRegex": {"pattern": "^t", "options": "i"}, "collectionsRegex": {"pattern": "^o"}}])"),
      entries("[]"));
  ASSERT_FALSE(err);
  std::vector<uint8_t> bytes = quarn::bson::Marshal(filterHolder{f}).value();
  // Selectors are told apart by the length of their array: {"a"} is a name and {"^t", "i"} a
  // pattern. A pattern without options therefore still stores an empty second text, as {"^o", ""}
  // does. Null collections mean the whole database, and the two entries for `^t` have become one.
  EXPECT_EQ(bytes,
            quarn::bson::Marshal(
                D{{"namespaceFilter",
                   D{{"inclusionFilter", A{D{{"database", A{Any(A{"a"})}}, {"collections", Null{}}},
                                           D{{"database", A{Any(A{"^t", "i"})}}, {"collections", A{Any(A{"x"}), A{"^o", ""}}}}}},
                     {"exclusionFilter", A{}}}}})
                .value());

  filterHolder back;
  ASSERT_TRUE(quarn::bson::Unmarshal(bytes, back).ok());
  ASSERT_NE(back.NamespaceFilter, nullptr);
  EXPECT_EQ(selections(back.NamespaceFilter->InclusionFilter()), "a /^t/i:[x,/^o/]");
  EXPECT_EQ(selections(back.NamespaceFilter->ExclusionFilter()), "");
  // Equal queries show that the filter read back also behaves like the first one, beyond having
  // the same selections.
  EXPECT_EQ(json(back.NamespaceFilter->CreateMatchStageForInitialization()),
            json(f->CreateMatchStageForInitialization()));

  // An empty inclusion list survives as an empty array, an absent exclusion list as null; no filter as null.
  auto [emptyIncl, err2] = NewFilter(entries("[]"), std::nullopt);
  EXPECT_EQ(quarn::bson::Marshal(filterHolder{emptyIncl}).value(),
            quarn::bson::Marshal(D{{"namespaceFilter", D{{"inclusionFilter", A{}}, {"exclusionFilter", Null{}}}}})
                .value());
  EXPECT_EQ(quarn::bson::Marshal(filterHolder{}).value(), quarn::bson::Marshal(D{{"namespaceFilter", Null{}}}).value());
  // `back` still holds the earlier filter, so this also checks that decoding replaces it: neither
  // the old inclusions nor the old empty exclusion list remain.
  ASSERT_TRUE(quarn::bson::Unmarshal(quarn::bson::Marshal(filterHolder{emptyIncl}).value(), back).ok());
  EXPECT_EQ(selections(back.NamespaceFilter->InclusionFilter()), "");
  EXPECT_EQ(selections(back.NamespaceFilter->ExclusionFilter()), "none");
}

TEST(NamespaceFilter, UnreadableStoredForms) {
  const std::string invalid = "invalid marshaled filter; please refer to the filtered sync syntax documentation: " +
                              std::string(kFilterSyntaxDocs);
  struct Case {
    std::string name;
    D stored;
    std::string err;  // empty: some decoding error
  };
  // One or two texts are the lengths that can be read, so none and three are refused, as is an
  // entry whose database is missing or empty. In the last two cases the BSON type itself is wrong;
  // they check just that decoding fails, not the wording.
  const std::vector<Case> cases = {
      {"three texts for a database", D{{"inclusionFilter", A{D{{"database", A{Any(A{"a", "b", "c"})}}}}}}, invalid},
      {"no text for a collection", D{{"exclusionFilter", A{D{{"database", A{Any(A{"a"})}}, {"collections", A{Any(A{})}}}}}},
       invalid},
      {"no database", D{{"inclusionFilter", A{D{{"collections", Null{}}}}}}, invalid},
      {"empty database", D{{"inclusionFilter", A{D{{"database", A{}}}}}}, invalid},
      {"a number for a name", D{{"inclusionFilter", A{D{{"database", A{Any(A{int32_t(1)})}}}}}}, ""},
      {"not an array", D{{"inclusionFilter", "a"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f;
    // Called directly on the bytes of the filter document, without the surrounding record used in
    // StoredForm.
    base::Status st = f.UnmarshalBSON(quarn::bson::Marshal(c.stored).value());
    ASSERT_FALSE(st.ok());
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

// The result is equivalent to the original entries but not identical to them: names come back
// sorted, and absent pattern options come back as an empty string.
TEST(NamespaceFilter, ConvertToNamespaceFilterEntries) {
  auto [f, err] = NewFilter(
      entries(R"([{"database": "a"}, {"database": "b", "collections": ["y", "x"]},
                  {"database": "b", "collectionsRegex": {"pattern": "^z"}}, {"databaseRegex": {"pattern": "^t"}}])"),
      entries(R"([{"database": "a", "collections": ["q"]}])"));
  ASSERT_FALSE(err);
  auto [incl, excl] = f->ConvertToNamespaceFilterEntries();
  ASSERT_TRUE(incl && excl);
  // Database `b` has both names and a pattern, and one entry may not carry both, so it is written
  // as two entries. NewFilter joins them again.
  EXPECT_EQ(*incl, *entries(R"([{"database": "a"}, {"database": "b", "collections": ["x", "y"]},
                               {"database": "b", "collectionsRegex": {"pattern": "^z", "options": ""}},
                               {"databaseRegex": {"pattern": "^t", "options": ""}}])"));
  EXPECT_EQ(*excl, *entries(R"([{"database": "a", "collections": ["q"]}])"));

  // The entries mean the same as the filter.
  auto [again, err2] = NewFilter(incl, excl);
  ASSERT_FALSE(err2);
  // Comparing the generated stage shows that nothing was lost on the way through the request form.
  EXPECT_EQ(json(again->CreateMatchStageForInitialization()), json(f->CreateMatchStageForInitialization()));

  // Empty lists come back as absent ones, so this case does not survive a round trip: passing the
  // result to NewFilter would give a null filter instead of an empty one.
  auto [empty, err3] = NewFilter(entries("[]"), entries("[]"));
  auto [noIncl, noExcl] = empty->ConvertToNamespaceFilterEntries();
  EXPECT_FALSE(noIncl);
  EXPECT_FALSE(noExcl);
}

}  // namespace
}  // namespace kelvane::state::namespaces
