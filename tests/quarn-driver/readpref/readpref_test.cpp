/*
 * Checks how a read preference is built from a mode and options, how it prints, and how modes
 * convert to and from text. New applies the options in order and returns either a shared const
 * preference or an error. Whether an option was given is kept apart from its value, so a max
 * staleness of zero still counts as set, both when New decides and when String prints.
 */
#include <gtest/gtest.h>

#include "quarn-driver/readpref/readpref.h"

namespace quarn::readpref {
namespace {

using std::chrono::seconds;

TEST(ReadPref, New) {
  // Primary is refused because an option was passed at all, whatever its value: a staleness of
  // zero is enough.
  base::Result<std::shared_ptr<const ReadPref>> r = New(Mode::Primary, {WithMaxStaleness(seconds(0))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "can not specify tags, max staleness, or hedge with mode primary");
  // Absent options count too.
  EXPECT_FALSE(New(Mode::Primary, {Option()}).ok());
  EXPECT_TRUE(New(Mode::Primary, {}).ok());
  EXPECT_EQ(Primary()->Mode(), Mode::Primary);
  EXPECT_FALSE(Primary()->MaxStaleness().second);

  // New does not reject a mode outside the named ones; IsValid is the separate check for that.
  auto odd = New(Mode(9), {});
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ((*odd)->String(), "unknown");

  auto failing = [](ReadPref&) -> base::Status { return base::NewError("bad option"); };
  // The empty Option is skipped rather than called, then the failing one ends construction with
  // its own error.
  auto f = New(Mode::Nearest, {Option(), failing, WithMaxStaleness(seconds(1))});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "bad option");

  auto s = Secondary({WithMaxStaleness(seconds(120)), Option(), WithTagSets({{{"dc", "ny"}}})});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Mode(), Mode::Secondary);
  EXPECT_EQ((*s)->MaxStaleness(), std::make_pair(std::chrono::nanoseconds(seconds(120)), true));
  ASSERT_EQ((*s)->TagSets().size(), 1u);
  EXPECT_FALSE((*s)->HedgeEnabled());
  // A later option replaces the tag sets.
  auto replaced = PrimaryPreferred({WithTagSets({{{"a", "1"}}}), WithTagSets({})});
  EXPECT_TRUE((*replaced)->TagSets().empty());
}

TEST(ReadPref, Texts) {
  auto text = [](Mode m, std::vector<Option> opts) { return std::move(New(m, opts)).value()->String(); };
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {text(Mode::Nearest, {}), "nearest"},
      {text(Mode::PrimaryPreferred, {WithMaxStaleness(seconds(90))}), "primaryPreferred(maxStaleness=1m30s)"},
      {text(Mode::Secondary, {WithMaxStaleness(seconds(90)), WithTagSets({{{"dc", "ny"}, {"rack", "1"}}})}),
       "secondary(maxStaleness=1m30s tagSet=dc=ny,rack=1)"},
      {text(Mode::Nearest, {WithTagSets({{{"a", "1"}}, {{"b", "2"}}})}), "nearest(tagSet=a=1 tagSet=b=2)"},
      {text(Mode::Nearest, {WithTagSets({{}})}), "nearest(tagSet=)"},
      {text(Mode::SecondaryPreferred, {WithMaxStaleness(seconds(0))}), "secondaryPreferred(maxStaleness=0s)"},
  };
  // Tags within one set are joined by commas, while each set gets its own tagSet= entry, even an
  // empty set. With no options there are no parentheses.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ReadPref, Modes) {
  struct Case {
    Mode mode;
    const char* name;
    bool valid;
  } cases[] = {{Mode(0), "unknown", false},
               {Mode::Primary, "primary", true},
               {Mode::PrimaryPreferred, "primaryPreferred", true},
               {Mode::Secondary, "secondary", true},
               {Mode::SecondaryPreferred, "secondaryPreferred", true},
               {Mode::Nearest, "nearest", true},
               {Mode(6), "unknown", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.mode), c.name);
    EXPECT_EQ(IsValid(c.mode), c.valid) << c.name;
    // Both 0 and 6 print as "unknown", so that text cannot lead back to one mode.
    if (c.valid) {
      EXPECT_EQ(*ModeFromString(c.name), c.mode);
    }
  }
  // Parsing ignores case but not surrounding space: "Primary " with its trailing blank is unknown,
  // and the message quotes it unchanged.
  EXPECT_EQ(*ModeFromString("SecondaryPreferred"), Mode::SecondaryPreferred);
  EXPECT_EQ(*ModeFromString("NEAREST"), Mode::Nearest);
  base::Result<Mode> bad = ModeFromString("Primary ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown read preference Primary ");
  EXPECT_FALSE(ModeFromString("").ok());
}

}  // namespace
}  // namespace quarn::readpref
