/*
 * Pins the values of the shared constants: which database names the exclusion pattern matches, how
 * the timeouts print and which index-building texts count as valid. The tests share no state.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "kelvane/config/constants/constants.h"

namespace kelvane::constants {
namespace {

TEST(Constants, ExcludedDatabasePattern) {
  RE2 re{std::string(ExcludedSystemsDBsRegexString)};
  ASSERT_TRUE(re.ok());
  struct Case {
    const char* db;
    bool excluded;
  } cases[] = {
      {"admin", true},
      {"local", true},
      {"config", true},
      {"kelvane_reserved_for_internal_use", true},
      {"kelvane_internal_m1", true},
      {"kelvane_internal_", false},
      {"admin2", false},
      {"myadmin", false},
      {"app", false},
  };
  // FullMatch needs the whole name to match, so admin2 and myadmin stay included although both
  // contain admin.
  for (const Case& c : cases) EXPECT_EQ(RE2::FullMatch(c.db, re), c.excluded) << c.db;

  ASSERT_EQ(ExcludedSystemDBs().size(), 1u);
  const auto* regex = ExcludedSystemDBs()[0].Get<quarn::bson::primitive::Regex>();
  ASSERT_NE(regex, nullptr);
  EXPECT_EQ(regex->Pattern, ExcludedSystemsDBsRegexString);
  EXPECT_EQ(regex->Options, "");
}

TEST(Constants, TimeoutTexts) {
  EXPECT_EQ(TimeoutSmall.String(), "1s");
  EXPECT_EQ(TimeoutShortToFail.String(), "1m0s");
  EXPECT_EQ(TimeoutMedium.String(), "5m0s");
  EXPECT_EQ(TimeoutLarge.String(), "20m0s");
  // The largest int64 count of nanoseconds, 9223372036854775807, written as a duration: the
  // constant is the longest wait that can be expressed, not zero.
  EXPECT_EQ(TimeoutNone.String(), "2562047h47m16.854775807s");
}

TEST(Constants, BuildIndexesEnumIsValid) {
  for (const char* ok : {"beforeDataCopy", "never"}) EXPECT_TRUE(BuildIndexesEnum(ok).IsValid()) << ok;
  for (const char* bad : {"BeforeDataCopy", "Never", "", "always"})
    EXPECT_FALSE(BuildIndexesEnum(bad).IsValid()) << bad;
}

}  // namespace
}  // namespace kelvane::constants
