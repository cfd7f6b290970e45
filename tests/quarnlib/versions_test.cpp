/*
 * Checks server versions and the build information a server reports. Versions are parsed from text
 * and JSON, printed, ordered and looked up in the table of supported source and destination pairs.
 * Build information comes from a reply document or from a version string, and its list of numbers
 * gives both the server version and the order between two builds. The replies are put together
 * with BSON helpers, so a case holds just the fields it is about.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "quarnlib/versions/versions.h"

namespace quarnlib {
namespace {

using ::testing::HasSubstr;
using versions::ServerVersion;

const std::string kParseMessage =
    "Failed to parse %s as ServerVersion. Version must be \"latest\" or have the format: major.minor";

// Puts text in place of the %s, so that a case need not repeat the whole message.
std::string parseMessage(const std::string& text) {
  std::string m = kParseMessage;
  return m.replace(m.find("%s"), 2, text);
}

TEST(ServerVersion, FromDecimalString) {
  struct Case {
    std::string text;
    ServerVersion want;
    std::string err;  // empty: success; "=": the message alone; "+": the message and the parser's reason
  };
  // The dot decides between the two failures. Without one ("6", "Latest") the message stands
  // alone; with one and a part that is no integer ("6.", "x.1", "6.0x") the reason follows. A
  // third component is ignored, so "6.0.5" is 6.0, and a leading sign is accepted.
  const std::vector<Case> cases = {
      {"latest", versions::V70, ""}, {"Latest", {}, "="},  {"6", {}, "="},        {"6.", {}, "+"},
      {"6.0.5", {6, 0}, ""},         {"+6.0", {6, 0}, ""}, {"-1.3", {-1, 3}, ""}, {"x.1", {}, "+"},
      {"10.12", {10, 12}, ""},       {"", {}, "="},        {"6.0x", {}, "+"},
  };
  for (const Case& c : cases) {
    base::Result<ServerVersion> got = versions::FromDecimalString(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else if (c.err == "=") {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), parseMessage(c.text));
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(parseMessage(c.text) + ": "));
    }
  }
}

TEST(ServerVersion, TextFormsAndOrder) {
  EXPECT_EQ(versions::V44.String(), "4.4");
  EXPECT_EQ(versions::V44.StringNoDot(), "44");
  EXPECT_EQ(versions::V44.VString(), "v44");
  EXPECT_EQ(versions::V70.MarshalText(), "7.0");
  struct Case {
    ServerVersion a, b;
    bool atLeast, lessThan;
  };
  // The major number decides first: 5.0 is above 4.4 and 4.9 is below 5.0, though their minor
  // numbers point the other way. Equal versions count as at least, not as less than.
  const std::vector<Case> cases = {
      {{6, 0}, {6, 0}, true, false}, {{5, 0}, {4, 4}, true, false}, {{4, 4}, {5, 0}, false, true},
      {{5, 9}, {6, 0}, false, true}, {{6, 1}, {6, 0}, true, false}, {{4, 9}, {5, 0}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.AtLeast(c.b), c.atLeast) << c.a.String() << " vs " << c.b.String();
    EXPECT_EQ(c.a.LessThan(c.b), c.lessThan) << c.a.String() << " vs " << c.b.String();
  }
  EXPECT_TRUE(ServerVersion{}.IsEmpty());
  EXPECT_FALSE((ServerVersion{0, 1}).IsEmpty());
  EXPECT_FALSE((ServerVersion{1, 0}).IsEmpty());

  // Starts at 6.0 so that the change to 5.0 can be seen; the failed parse after it must then leave
  // 5.0.
  ServerVersion v = versions::V60;
  ASSERT_TRUE(v.UnmarshalText("5.0").ok());
  EXPECT_EQ(v, versions::V50);
  EXPECT_FALSE(v.UnmarshalText("five").ok());
  EXPECT_EQ(v, versions::V50);  // unchanged on failure

  EXPECT_EQ(versions::V44.MarshalJSON(), "\"4.4\"");
  ASSERT_TRUE(v.UnmarshalJSON("\"latest\"").ok());
  EXPECT_EQ(v, versions::Latest);
  // In turn: a number without quotes, a quoted version without a minor part, null, and a string
  // whose quote is not closed.
  for (const char* bad : {"4.4", "\"4\"", "null", "\"4.4"}) {
    EXPECT_FALSE(v.UnmarshalJSON(bad).ok()) << bad;
    EXPECT_EQ(v, versions::Latest) << bad;
  }
}

TEST(ServerVersion, SupportedVersionsAndCombinations) {
  EXPECT_EQ(versions::SupportedVersions(),
            (std::vector<ServerVersion>{versions::V42, versions::V44, versions::V50, versions::V60, versions::V70}));
  EXPECT_TRUE(versions::V60.IsSupported());
  // 6.1 lies between two supported releases; support goes by listed version, not by range.
  EXPECT_FALSE((ServerVersion{6, 1}).IsSupported());
  EXPECT_FALSE(ServerVersion{}.IsSupported());

  // Every pair of known releases (and one beyond them), with the answer the table must give.
  const std::vector<ServerVersion> all = {versions::V42, versions::V44, versions::V50,
                                          versions::V60, versions::V70, ServerVersion{8, 0}};
  // The source comes first in a pair. Each of the five releases pairs with itself, lower
  // destinations are refused, and an upgrade has to be listed: 4.4 goes to 6.0 but not to 5.0, and
  // 4.2 goes only to itself.
  const std::vector<std::pair<ServerVersion, ServerVersion>> supported = {
      {versions::V42, versions::V42}, {versions::V44, versions::V44}, {versions::V44, versions::V60},
      {versions::V50, versions::V50}, {versions::V50, versions::V60}, {versions::V50, versions::V70},
      {versions::V60, versions::V60}, {versions::V60, versions::V70}, {versions::V70, versions::V70},
  };
  for (const ServerVersion& src : all) {
    for (const ServerVersion& dst : all) {
      bool want = std::find(supported.begin(), supported.end(), std::make_pair(src, dst)) != supported.end();
      EXPECT_EQ(versions::IsSupportedCombination(src, dst), want) << src.String() << " -> " << dst.String();
    }
  }
  // 8.0 has no entry at all, which is different from an entry without destinations.
  EXPECT_EQ(versions::SupportedVersionCombinations().count(ServerVersion{8, 0}), 0u);
  EXPECT_EQ(versions::SupportedVersionCombinations().size(), 5u);
}

// fill must append complete elements, since the start and end calls write only the frame around
// them.
std::vector<uint8_t> replyDoc(const std::function<void(std::vector<uint8_t>&)>& fill) {
  std::vector<uint8_t> doc;
  int32_t idx = ::quarn::bsoncore::AppendDocumentStart(doc);
  fill(doc);
  (void)::quarn::bsoncore::AppendDocumentEnd(doc, idx);
  return doc;
}

// A BSON array is a document keyed "0", "1" and so on, so the position becomes the element name.
std::vector<uint8_t> intArray(const std::vector<int32_t>& nums) {
  std::vector<uint8_t> arr;
  int32_t idx = ::quarn::bsoncore::AppendArrayStart(arr);
  for (size_t i = 0; i < nums.size(); ++i) ::quarn::bsoncore::AppendInt32Element(arr, std::to_string(i), nums[i]);
  (void)::quarn::bsoncore::AppendArrayEnd(arr, idx);
  return arr;
}

TEST(BuildInfo, FromReply) {
  struct Case {
    std::string name;
    std::vector<uint8_t> reply;
    std::vector<int64_t> want;
  };
  // The list is filled up with zeros to four numbers but a longer one is not shortened. Without an
  // array the text is used: "7.0.2" gives 7, 0, 2, 0. In "7.0.2-rc1" the last part is no integer
  // and counts as 0, so the patch number 2 is lost.
  const std::vector<Case> cases = {
      {"text only",
       replyDoc([](auto& d) { ::quarn::bsoncore::AppendStringElement(d, "version", "7.0.2"); }),
       {7, 0, 2, 0}},
      {"array kept",
       replyDoc([](auto& d) {
         ::quarn::bsoncore::AppendStringElement(d, "version", "6.0.5");
         ::quarn::bsoncore::AppendArrayElement(d, "versionArray", intArray({6, 0, 5, 0}));
         ::quarn::bsoncore::AppendInt32Element(d, "ok", 1);
       }),
       {6, 0, 5, 0}},
      {"short array padded",
       replyDoc([](auto& d) {
         ::quarn::bsoncore::AppendArrayElement(d, "versionArray", intArray({6, 0}));
       }),
       {6, 0, 0, 0}},
      {"long array left alone",
       replyDoc([](auto& d) {
         ::quarn::bsoncore::AppendArrayElement(d, "versionArray", intArray({6, 0, 1, 2, 3}));
       }),
       {6, 0, 1, 2, 3}},
      {"release candidate",
       replyDoc([](auto& d) { ::quarn::bsoncore::AppendStringElement(d, "version", "7.0.2-rc1"); }),
       {7, 0, 0, 0}},
      {"neither", replyDoc([](auto&) {}), {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    base::Result<quarn::buildinfo::BuildInfo> got = quarn::buildinfo::FromReply(::quarn::bsoncore::Document(c.reply));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->VersionArray, c.want) << c.name;
  }
  // Uses the last case, so "neither" has to stay at the end of the list. Its four zeros make an
  // empty server version.
  auto none = quarn::buildinfo::FromReply(::quarn::bsoncore::Document(cases.back().reply));
  EXPECT_TRUE(none->ServerVersion().IsEmpty());
  EXPECT_EQ(none->Version, "");
}

TEST(BuildInfo, FromReplyRefusesMalformedReplies) {
  const std::vector<std::vector<uint8_t>> bad = {
      replyDoc([](auto& d) { ::quarn::bsoncore::AppendInt32Element(d, "version", 7); }),
      replyDoc([](auto& d) { ::quarn::bsoncore::AppendStringElement(d, "versionArray", "7.0"); }),
      replyDoc([](auto& d) {
        // A well-formed array whose element is the string "7" instead of a number.
        std::vector<uint8_t> arr;
        int32_t idx = ::quarn::bsoncore::AppendArrayStart(arr);
        ::quarn::bsoncore::AppendStringElement(arr, "0", "7");
        (void)::quarn::bsoncore::AppendArrayEnd(arr, idx);
        ::quarn::bsoncore::AppendArrayElement(d, "versionArray", arr);
      }),
      {5, 0, 0, 0},  // no closing byte
      {},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(quarn::buildinfo::FromReply(::quarn::bsoncore::Document(bad[i])).ok()) << i;
  }
}

TEST(BuildInfo, FromStringAndServerVersion) {
  auto info = quarn::buildinfo::FromString("6.0.17");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Version, "6.0.17");
  // Three numbers here: a version string is not filled up to four as a reply is.
  EXPECT_EQ(info->VersionArray, (std::vector<int64_t>{6, 0, 17}));
  EXPECT_EQ(info->ServerVersion(), versions::V60);

  EXPECT_EQ(quarn::buildinfo::FromString("7.0").error().Message(),
            "the version string must have exactly 3 components (major, minor, patch)");
  EXPECT_EQ(quarn::buildinfo::FromString("7.0.1.2").error().Message(),
            "the version string must have exactly 3 components (major, minor, patch)");
  EXPECT_THAT(quarn::buildinfo::FromString("7.0.x").error().Message(),
              ::testing::StartsWith("value in version string must be an integer but got 'x': "));

  // One number gives no minor part. That is treated as a programming error and throws, unlike a
  // bad version string, which comes back as an error result.
  quarn::buildinfo::BuildInfo one{"", {7}};
  EXPECT_THROW((void)one.ServerVersion(), base::ProgrammingError);
}

TEST(BuildInfo, VersionLessThan) {
  struct Case {
    std::vector<int64_t> a, b;
    bool want;
  };
  // The lists are compared number by number, and a list that is the beginning of the other sorts
  // first. So 6.0.5 as three numbers is below 6.0.5 as four, which matters when a build from
  // FromString meets one from FromReply.
  const std::vector<Case> cases = {
      {{6, 0, 5}, {6, 0, 5, 0}, true},
      {{6, 0, 5, 0}, {6, 0, 5}, false},
      {{6, 0, 4, 0}, {6, 0, 5, 0}, true},
      {{6, 0, 5, 0}, {6, 0, 5, 0}, false},
      {{6, 0, 6, 0}, {6, 0, 5, 9}, false},
      {{5, 9, 9, 9}, {6, 0, 0, 0}, true},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((quarn::buildinfo::BuildInfo{"", c.a}).VersionLessThan({"", c.b}), c.want)
        << ::testing::PrintToString(c.a) << " < " << ::testing::PrintToString(c.b);
  }
}

}  // namespace
}  // namespace quarnlib
