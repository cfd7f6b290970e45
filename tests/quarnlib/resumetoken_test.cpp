#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarnlib/resumetoken/resumetoken.h"

namespace quarnlib::resumetoken {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bsoncore = ::quarn::bsoncore;

// Builds a BSON document around the elements that fill appends. The index from the start call must
// go to the end call, and fill has to run between them.
std::vector<uint8_t> doc(const std::function<void(std::vector<uint8_t>&)>& fill) {
  std::vector<uint8_t> d;
  int32_t idx = bsoncore::AppendDocumentStart(d);
  fill(d);
  (void)bsoncore::AppendDocumentEnd(d, idx);
  return d;
}

// Wraps hex as a _data string without checking it, so error cases can pass malformed text too.
ResumeToken dataToken(const std::string& hex) {
  return ResumeToken(doc([&](auto& d) { bsoncore::AppendStringElement(d, "_data", hex); }));
}

TEST(ResumeToken, TimestampFromBothTokenFormats) {
  struct Case {
    std::string name, hex;
    uint32_t t, i;
  };
  // For example 82 00000001 00000002 2B... reads as type byte 130, T 1 and I 2, and the rest is
  // skipped. In 82FF the single byte is the highest of T, which gives 0xFF000000 rather than 255.
  const std::vector<Case> cases = {
      // The two layouts tokens made from a cluster time have: without and with the newer format flag.
      {"older layout", "8200000001000000022B0229296E04", 1, 2},
      {"newer layout", "8200000001000000022B0429296E1404", 1, 2},
      {"lower case", "8264a0b1c2000000052b0229296e04", 0x64A0B1C2, 5},
      {"only the time", "8264A0B1C200000005", 0x64A0B1C2, 5},
      // Fewer than eight bytes after the type byte: the missing ones count as zero.
      {"short", "8200000001", 1, 0},
      {"one byte", "82FF", 0xFF000000, 0},
      {"largest", "82FFFFFFFFFFFFFFFF00", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    auto ts = dataToken(c.hex).Timestamp();
    ASSERT_TRUE(ts.ok()) << c.name << ": " << ts.error().Message();
    EXPECT_EQ(ts->T, c.t) << c.name;
    EXPECT_EQ(ts->I, c.i) << c.name;
  }
}

TEST(ResumeToken, TimestampErrors) {
  // 2000 characters, an even count, so the G is what makes the hex invalid. It sits at index 1500,
  // past the 1024 characters a message quotes, so the error text shows only the leading A's.
  const std::string longBad = std::string(1500, 'A') + "G" + std::string(499, 'A');
  struct Case {
    std::string name;
    ResumeToken token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", ResumeToken(), "resume token is nil"},
      {"no bytes", ResumeToken(std::vector<uint8_t>{}), "no _data element found in resume token (): "},
      {"empty document", ResumeToken(doc([](auto&) {})), "no _data element found in resume token ({}): "},
      {"truncated document", ResumeToken(std::vector<uint8_t>{40, 0, 0, 0, 2, '_', 'd'}),
       "no _data element found in resume token ("},
      {"integer", ResumeToken(doc([](auto& d) { bsoncore::AppendInt32Element(d, "_data", 7); })),
       "failed to decode resume token _data ({\"$numberInt\":\"7\"}) to string"},
      {"empty text", dataToken(""), "failed to read type byte: EOF"},
      {"type byte only", dataToken("82"), "failed to read timestamp data: EOF"},
      {"other type", dataToken("8300000001"),
       "failed to decode dataString: 8300000001, typeIdent is 131 (expected 130)"},
      {"odd length", dataToken("8200000001F"), "failed to decode to hex dataString: 8200000001F: "},
      {"not hex", dataToken("82zz"), "failed to decode to hex dataString: 82zz: "},
      {"long not hex", dataToken(longBad), "failed to decode to hex dataString: " + std::string(1024, 'A') + "...: "},
  };
  for (const Case& c : cases) {
    auto ts = c.token.Timestamp();
    ASSERT_FALSE(ts.ok()) << c.name;
    // Only the start is compared, because the reason given by the decoder may follow the colon.
    EXPECT_THAT(ts.error().Message(), StartsWith(c.want)) << c.name;
  }
}

TEST(ResumeToken, TextForm) {
  EXPECT_EQ(dataToken("8200000001000000052B0229296E04").String(),
            "\"8200000001000000052B0229296E04\" (timestamp = {T:1 I:5})");
  // The failure is written inside the angle brackets, so a token that cannot be decoded still
  // prints its data.
  EXPECT_EQ(dataToken("83").String(),
            "\"83\" (timestamp = <error getting timestamp from resume token: failed to decode dataString: 83, "
            "typeIdent is 131 (expected 130)>)");
  ResumeToken noData(doc([](auto& d) { bsoncore::AppendInt32Element(d, "x", 1); }));
  EXPECT_THAT(noData.String(), StartsWith("{\"x\": {\"$numberInt\":\"1\"}} (timestamp = <error getting timestamp "
                                          "from resume token: no _data element found in resume token"));
  EXPECT_THAT(noData.String(), ::testing::EndsWith(">)"));
  // The data text is cut at the threshold.
  std::string longHex = "82" + std::string(2000, '0');
  // The uncut string has 2002 characters. The eight bytes after 82 are zero, hence T 0 and I 0.
  EXPECT_EQ(dataToken(longHex).String(), "\"" + longHex.substr(0, 1024) + "...\" (timestamp = {T:0 I:0})");
}

TEST(ResumeToken, LogFields) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dataToken("8200000001000000022B0229296E04").LogFields(),
            (Fields{{"tokenData", "8200000001000000022B0229296E04"}, {"timestamp", "{T:1 I:2}"}}));
  EXPECT_EQ(dataToken("83").LogFields(),
            (Fields{{"tokenData", "83"},
                    {"timestampError", "failed to decode dataString: 83, typeIdent is 131 (expected 130)"}}));
  ResumeToken binary(doc([](auto& d) { bsoncore::AppendBinaryElement(d, "_data", 0, std::vector<uint8_t>{0x82, 1}); }));
  Fields f = binary.LogFields();
  ASSERT_EQ(f.size(), 2u);
  // A value that is not a string is logged as its raw bytes: 2 0 0 0 is the length, 0 the subtype,
  // and 130 1 the data 0x82 0x01.
  EXPECT_EQ(f[0], (std::pair<std::string, std::string>("tokenData", "[2 0 0 0 0 130 1]")));
  EXPECT_EQ(f[1].first, "timestampError");
  // With no data to show, the error is the only field and no timestamp field stands beside it.
  f = ResumeToken().LogFields();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].first, "tokenDataError");
  f = ResumeToken(doc([](auto&) {})).LogFields();
  EXPECT_EQ(f, (Fields{{"tokenDataError", "element not found"}}));
}

}  // namespace
}  // namespace quarnlib::resumetoken
