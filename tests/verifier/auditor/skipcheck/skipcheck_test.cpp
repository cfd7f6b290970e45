/*
 * Runs the skip rules over a table of fake collection specs, checking the reason text, the
 * yes-or-no answer and the log line that goes with a skip. The table's order matters, because the
 * log is afterwards read by position.
 */
#include "verifier/auditor/skipcheck/skipcheck.h"

#include <gtest/gtest.h>

#include "verifier/fixture.h"

namespace verifier::auditor::skipcheck {
namespace {

// The defaults describe a collection that must be verified, so a case sets only the properties it
// is about.
struct spec final : CollectionSpec {
  std::string type = "collection";
  bool capped = false;
  int32_t expire = 0;
  std::optional<skipcheck::TTLIndex> ttl;
  std::optional<std::string> locale;
  // Sets the first byte to 1 and leaves the rest zero, which gives the 01000000-... text expected
  // in the log and keeps the UUID from counting as empty.
  quarnlib::uuid::UUID uuid{{1}};

  std::optional<std::string> CollationLocale() const override { return locale; }
  std::string Collection() const override { return "c"; }
  std::string CollectionType() const override { return type; }
  quarnlib::uuid::UUID CollectionUUID() const override { return uuid; }
  std::string Database() const override { return "d"; }
  int32_t ExpireAfterSeconds() const override { return expire; }
  bool IsCapped() const override { return capped; }
  std::string Namespace() const override { return "d.c"; }
  std::optional<skipcheck::TTLIndex> TTLIndex() const override { return ttl; }
};

TEST(Checker, Reasons) {
  // Applies the setter to a fresh spec and returns it, so no change leaks from one case into
  // another.
  auto with = [](auto set) {
    spec s;
    set(s);
    return s;
  };
  struct reasonCase {
    const char* name;
    spec s;
    std::optional<std::string> reason;
  };
  const std::vector<reasonCase> cases = {
      {"plain collection", spec{}, std::nullopt},
      {"simple collation", with([](spec& s) { s.locale = "simple"; }), std::nullopt},
      {"zero or negative expiry", with([](spec& s) { s.expire = -5; }), std::nullopt},
      {"view", with([](spec& s) { s.type = "view"; }), "collection type is \"view\", not \"collection\""},
      {"capped wins over a TTL index and a collation", with([](spec& s) {
         // All three properties would be grounds for skipping; only the capped reason may come
         // back, which fixes the order of the checks.
         s.capped = true;
         s.ttl = skipcheck::TTLIndex{"t", 5};
         s.locale = "fr";
       }),
       "is a capped collection"},
      {"collection-level expiry", with([](spec& s) { s.expire = 30; }),
       "is a TTL collection with expireAfterSeconds set to 30"},
      {"TTL index", with([](spec& s) { s.ttl = skipcheck::TTLIndex{"created_1", 3600}; }),
       "has a TTL index named \"created_1\" with expireAfterSeconds of 3600"},
      {"other collation", with([](spec& s) { s.locale = "en_US"; }), "has a collation locale of \"en_US\""},
  };
  testing::LogFixture logs;
  Checker checker(logs.log);
  for (const reasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reason function and the checker must agree: a reason means skip, nullopt means verify.
    EXPECT_EQ(skipCollectionReason(c.s), c.reason);
    EXPECT_EQ(checker.ShouldSkipCollection(c.s), c.reason.has_value());
  }
  auto lines = logs.LinesWithMessage("Skipping verification for namespace.");
  // Five of the eight cases have a reason, and each logs once. Were skipCollectionReason to log as
  // well, there would be ten lines.
  ASSERT_EQ(lines.size(), 5u);
  // The view is the first case with a reason, so its line is at index 0; a skipped case placed
  // before it would shift these checks.
  EXPECT_EQ(lines[0]["skipReason"], "collection type is \"view\", not \"collection\"");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["collectionUUID"], "01000000-0000-0000-0000-000000000000");
  EXPECT_EQ(lines[0]["database"], "d");
  EXPECT_EQ(lines[0]["collection"], "c");

  // A view has no UUID, and its line has no collectionUUID field.
  testing::LogFixture viewLogs;
  spec view = with([](spec& s) {
    s.type = "view";
    s.uuid = {};
  });
  EXPECT_TRUE(Checker(viewLogs.log).ShouldSkipCollection(view));
  EXPECT_FALSE(viewLogs.Lines().at(0).contains("collectionUUID"));
}

}  // namespace
}  // namespace verifier::auditor::skipcheck
