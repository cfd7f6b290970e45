/*
 * Checks the text made from build information, both from a hand-filled record and from the one
 * compiled into this binary, and the filter that accepts or drops an analytics key.
 */
#include "kelvane/config/build/build.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvane::build {
namespace {

TEST(Build, VersionLinesWithAndWithoutTags) {
  Info info{"1.9.0", std::string(40, 'a'), "gcc 12.2.0", "linux", "amd64", "gcc", {"ssl", "sasl"}};
  std::ostringstream with;
  PrintVersion(with, info);
  EXPECT_EQ(with.str(), "version: 1.9.0\ngit version: " + std::string(40, 'a') +
                            "\nbuild tags: ssl, sasl\ntoolchain: gcc 12.2.0\n   os: linux\n   arch: amd64\n"
                            "   compiler: gcc\n");
  // Without tags the whole line disappears, label included.
  info.tags.clear();
  std::ostringstream without;
  PrintVersion(without, info);
  EXPECT_EQ(without.str().find("build tags"), std::string::npos);
}

TEST(Build, ThisBuildsInformation) {
  const Info& info = Current();
  EXPECT_EQ(info.version, "1.9.0");
  EXPECT_EQ(info.gitRevision.size(), 40u);
  // Vector equality also compares order, so rearranging the tags fails here.
  EXPECT_EQ(info.tags, (std::vector<std::string>{"ssl", "sasl", "gssapi", "failpoints"}));
  EXPECT_EQ(info.os, "linux");
}

TEST(Build, VersionInfoNamesTheClient) {
  const Info& info = Current();
  // The revision is cut to its first 8 characters, and the role is shortened: "source" gives src,
  // "destination" gives dst.
  std::string want = "kelvane, v: 1.9.0, i: coordinator, cl: src, cm: " + info.gitRevision.substr(0, 8) +
                     ", g: " + info.runtimeVersion + ", cp: " + info.compiler + ", p: P";
  EXPECT_EQ(VersionInfo("coordinator", "source", "P"), want);
  EXPECT_NE(VersionInfo("s1", "destination", "P").find("i: s1, cl: dst,"), std::string::npos);
}

// A valid key comes back unchanged and anything else becomes an empty string, null included. The
// 26 letters plus 6 digits make 32; the last two cases fail on a dash and on a 33rd character.
TEST(Build, AnalyticsWriteKeyIsASettingOf32LettersAndDigits) {
  EXPECT_EQ(AnalyticsWriteKeyFrom("abcdefghijklmnopqrstuvwxyz012345"), "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(AnalyticsWriteKeyFrom(nullptr), "");
  EXPECT_EQ(AnalyticsWriteKeyFrom("short"), "");
  EXPECT_EQ(AnalyticsWriteKeyFrom("abcdefghijklmnopqrstuvwxyz01234-"), "");
  EXPECT_EQ(AnalyticsWriteKeyFrom("abcdefghijklmnopqrstuvwxyz0123456"), "");
}

}  // namespace
}  // namespace kelvane::build
