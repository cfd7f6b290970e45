// The database remap: building it from start-request entries (every refusal with its text), the conflicts
// it causes on a set of source namespaces, and its stored form.
#include "kelvane/state/namespaces/remap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/state/namespaces/set_of.h"

namespace kelvane::state::namespaces {
namespace {

using quarn::bson::primitive::D;
using quarn::bson::primitive::Null;
using testing::setOf;

// Each test builds a Remap through New and then probes one use of it: the mapping it holds, the
// lookup of a destination, conflicts over a NamespaceSet, or BSON encoding in both directions. New
// hands back a remap and an error together, so a refusal is checked in both halves: the error by
// its text, the remap by being none. Validate takes the source namespaces and gives an error when
// two of them would land on one destination namespace.
NamespaceRemapEntry entry(const std::string& from, const std::string& to) { return {{from}, {to}}; }

TEST(Remap, New) {
  // Each refusal below is a specific reason followed by this suffix, so the expected texts are
  // built from the two parts.
  const std::string kind = ": namespace remap is not valid";
  struct Case {
    std::string name;
    std::vector<NamespaceRemapEntry> entries;
    std::string err;  // empty: accepted
    // Defaulted so that refusal rows can end at the error text; it is compared for accepted rows
    // only.
    std::map<std::string, std::string> remap = {};
  };
  // The internal-database check covers both sides of an entry, but the character check covers
  // destinations only: "a.b" passes as a source. For "b$c d" the message lists the space before
  // the dollar, although the dollar comes first in the name. Two sources may share a destination,
  // yet "c" and "C" may not stand together. A duplicate source is reported with the later entry
  // first, a clash of case with the earlier one first.
  const std::vector<Case> cases = {
      {"one entry", {entry("a", "b")}, "", {{"a", "b"}}},
      {"identity", {entry("a", "a")}, "", {{"a", "a"}}},
      {"same destination twice", {entry("a", "c"), entry("b", "c")}, "", {{"a", "c"}, {"b", "c"}}},
      {"bad characters in the source only", {entry("a.b", "c")}, "", {{"a.b", "c"}}},
      {"internal source", {entry("admin", "b")}, "\"admin\" is an internal database and cannot be included in a namespace remap" + kind},
      {"internal destination", {entry("a", "config")}, "\"config\" is an internal database and cannot be included in a namespace remap" + kind},
      {"metadata database", {entry("kelvane_reserved_for_internal_use", "b")},
       "\"kelvane_reserved_for_internal_use\" is an internal database and cannot be included in a namespace remap" + kind},
      {"internal prefix alone", {entry("a", "kelvane_internal_")},
       "\"kelvane_internal_\" is an internal database and cannot be included in a namespace remap" + kind},
      {"internal prefix", {entry("kelvane_internal_m1", "b")},
       "\"kelvane_internal_m1\" is an internal database and cannot be included in a namespace remap" + kind},
      {"invalid destination", {entry("a", "b$c d")},
       "\"b$c d\" cannot be a database name because it contains invalid characters ( $)." + kind},
      {"empty destination", {entry("a", "")}, "database string cannot be empty" + kind},
      {"duplicate source", {entry("a", "c"), entry("a", "d")},
       "Remap of \"a\" to \"d\" conflicts with remap of \"a\" to \"c\": cannot have multiple remap entries for "
       "source database \"a\"" + kind},
      {"destinations differing by case", {entry("a", "c"), entry("b", "C")},
       "Remap of \"a\" to \"c\" conflicts with remap of \"b\" to \"C\": cannot have multiple remap destinations "
       "that differ only by case" + kind},
      {"quoted name", {entry("a\tb", "admin")},
       "\"admin\" is an internal database and cannot be included in a namespace remap" + kind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [remap, err] = New(c.entries);
    if (c.err.empty()) {
      // An ASSERT returns from the whole test, so a failure here also leaves the later rows
      // unchecked.
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(remap.Entries(), c.remap);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.err);
    EXPECT_TRUE(remap.IsNone());
    // As gives null when the error is of another kind, so this pins the type separately from the
    // wording.
    EXPECT_NE(base::As<errors::NamespaceRemapValidationError>(err), nullptr);
    EXPECT_TRUE(err.Labels().empty());
  }
}

TEST(Remap, EmptyListAndGetDstDB) {
  auto [none, err] = New({});
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.IsNone());
  // A none remap still answers lookups, handing the name back as it came.
  EXPECT_EQ(none.GetDstDB("a"), "a");

  auto [remap, err2] = New({entry("a", "b")});
  ASSERT_FALSE(err2);
  EXPECT_EQ(remap.GetDstDB("a"), "b");
  // Lookup goes by source name, so a name that is only a destination maps to itself.
  EXPECT_EQ(remap.GetDstDB("b"), "b");
  EXPECT_EQ(remap.GetDstDB("c"), "c");
}

TEST(Remap, ValidateConflicts) {
  const std::string header =
      "Detected 1 conflict(s) due to namespace remaps. The conflicting namespaces include: \n";
  const std::string kind = ": namespace remap caused a conflict";

  auto [identity, e1] = New({entry("a", "a")});
  EXPECT_FALSE(identity.Validate(setOf({{"a", "x"}, {"b", "x"}})));

  auto [toC, e2] = New({entry("a", "c")});
  // Sharing a destination database is no conflict in itself: a.x becomes c.x, which sits beside
  // c.y.
  EXPECT_FALSE(toC.Validate(setOf({{"a", "x"}, {"c", "y"}})));
  EXPECT_FALSE(Remap().Validate(setOf({{"a", "x"}})));

  // One of the two lands first; the other is the conflict, named by its own remap entry.
  labelederror::LabeledError err = toC.Validate(setOf({{"a", "x"}, {"c", "x"}}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::AnyOf(header + "collection \"x\" in remap entry \"a\" -> \"c\"\n" + kind,
                                            header + "collection \"x\" in remap entry \"c\" -> \"c\"\n" + kind));
  EXPECT_NE(base::As<errors::NamespaceRemapConflictError>(err), nullptr);
  EXPECT_TRUE(err.Labels().empty());

  // Two sources onto one destination.
  auto [merge, e3] = New({entry("a", "c"), entry("b", "c")});
  // Both a.x and b.x become c.x, while b.y becomes c.y alone, so the header still counts one
  // conflict. Either source may be the one named, hence the check of the start only.
  err = merge.Validate(setOf({{"a", "x"}, {"b", "x"}, {"b", "y"}}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith(header));
}

TEST(Remap, ValidateListsAtMostTenConflicts) {
  auto [remap, e] = New({entry("a", "c")});
  // These sizes lie at the limit and just past it. With 13, the text counts all 13 conflicts,
  // lists ten and ends with "... and 3 more".
  for (int n : {10, 11, 13}) {
    state::namespaces::NamespaceSet src;
    for (int i = 0; i < n; ++i) {
      // The same collection goes into both databases, and a is remapped onto c, so each round adds
      // exactly one conflict.
      src.Add("a", "x" + std::to_string(i));
      src.Add("c", "x" + std::to_string(i));
    }
    labelederror::LabeledError err = remap.Validate(src);
    ASSERT_TRUE(err);
    const std::string text = err.Error();
    EXPECT_THAT(text, ::testing::HasSubstr("Detected " + std::to_string(n) + " conflict(s)"));
    size_t lines = 0;
    // Counts the listed conflicts by their opening words, which the header does not contain;
    // resuming at p + 1 keeps the search from finding the same hit again.
    for (size_t p = text.find("collection \""); p != std::string::npos; p = text.find("collection \"", p + 1)) ++lines;
    EXPECT_EQ(lines, 10u) << n;
    if (n > 10) {
      EXPECT_THAT(text, ::testing::EndsWith("\n... and " + std::to_string(n - 10) +
                                            " more\n: namespace remap caused a conflict"));
    } else {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("more")));
    }
  }
}

// The remap is stored under a key because its none form is null, which BSON can hold only as a
// value inside a document.
struct remapHolder {
  Remap NamespaceRemap;
};
QUARN_BSON_RECORD(remapHolder, (NamespaceRemap, R"(bson:"namespaceRemap")"));

TEST(Remap, StoredForm) {
  auto [remap, e] = New({entry("a", "b"), entry("c", "d")});
  std::vector<uint8_t> bytes = quarn::bson::Marshal(remapHolder{remap}).value();
  // Comparing bytes fixes the order of the keys as well as the flat source-to-destination shape.
  EXPECT_EQ(bytes, quarn::bson::Marshal(D{{"namespaceRemap", D{{"a", "b"}, {"c", "d"}}}}).value());
  remapHolder back;
  ASSERT_TRUE(quarn::bson::Unmarshal(bytes, back).ok());
  EXPECT_EQ(back.NamespaceRemap, remap);

  bytes = quarn::bson::Marshal(remapHolder{}).value();
  EXPECT_EQ(bytes, quarn::bson::Marshal(D{{"namespaceRemap", Null{}}}).value());
  // Filled beforehand so that decoding null has to clear the old remap and not merely leave an
  // empty one alone.
  back.NamespaceRemap = remap;
  ASSERT_TRUE(quarn::bson::Unmarshal(bytes, back).ok());
  EXPECT_TRUE(back.NamespaceRemap.IsNone());
}

TEST(Remap, EntryFromARequestWithKeysInAnyCase) {
  NamespaceRemapEntry e;
  ASSERT_TRUE(
      quarn::bson::UnmarshalExtJSON(R"({"From": {"DATABASE": "a"}, "to": {"database": "b"}})", false, e).ok());
  EXPECT_EQ(e.From.Database, "a");
  EXPECT_EQ(e.To.Database, "b");
}

}  // namespace
}  // namespace kelvane::state::namespaces
