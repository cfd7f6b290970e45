/*
 * Checks the conversions of a UUID to and from BSON, text and JSON, the names of the two client
 * types, and the rendering of byte vectors cut at a threshold. One sample UUID, held both as text
 * and as the matching BSON value, serves the conversion tests, so each direction is compared with
 * a fixed constant. Failure cases for BSON and keys also check that the target value stays as it
 * was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/clienttype/clienttype.h"
#include "quarnlib/truncate/truncate.h"
#include "quarnlib/uuid/uuid.h"

namespace quarnlib {
namespace {

using ::testing::HasSubstr;
using Type = ::quarn::bson::bsontype::Type;

const char kText[] = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
// A little-endian length of 16, the subtype 4, then the 16 bytes that kText spells. The two
// constants must change together.
const std::vector<uint8_t> kBSON = {0x10, 0x00, 0x00, 0x00, 0x04, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,
                                    0x6A, 0x7B, 0x8C, 0x9D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D};

// Relies on kText being valid, since the parse result is dereferenced directly.
uuid::UUID sample() { return *uuid::ParseText(kText); }

TEST(UUID, BSONForm) {
  auto [t, bytes] = *sample().MarshalBSONValue();
  EXPECT_EQ(t, Type::Binary);
  EXPECT_EQ(bytes, kBSON);
  uuid::UUID back;
  ASSERT_TRUE(back.UnmarshalBSONValue(Type::Binary, kBSON).ok());
  EXPECT_EQ(back, sample());
  EXPECT_EQ(back.String(), kText);
}

TEST(UUID, BSONErrorsLeaveTheValueAlone) {
  // Writes len into the first length byte only, so it must stay below 256. len and dataBytes are
  // separate so that a header can promise more than follows. The filler 0x77 does not occur in the
  // sample, so a partial copy would show.
  auto withHeader = [](int32_t len, uint8_t subtype, size_t dataBytes) {
    std::vector<uint8_t> v = {static_cast<uint8_t>(len), 0, 0, 0, subtype};
    v.resize(5 + dataBytes, 0x77);
    return v;
  };
  // The header still says 16 while 17 bytes follow it.
  std::vector<uint8_t> extra = kBSON;
  extra.push_back(0);
  struct Case {
    std::string name;
    Type type;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"string", Type::String, {2, 0, 0, 0, 'a', 0}, "cannot decoded BSON value of type string as a UUID"},
      {"subtype 3", Type::Binary, withHeader(16, 3, 16), "to have subtype 4, got 3"},
      {"extra byte", Type::Binary, extra, "failed to parse BSON value [16 0 0 0 4 10 27"},
      {"length beyond bytes", Type::Binary, withHeader(16, 4, 8), "failed to parse BSON value"},
      {"no bytes", Type::Binary, {}, "failed to parse BSON value [] as BSON binary"},
      // Shorter or longer data than a UUID holds is refused instead of leaving earlier bytes in place.
      {"8 bytes", Type::Binary, withHeader(8, 4, 8), "to hold 16 bytes, got 8"},
      {"17 bytes", Type::Binary, withHeader(17, 4, 17), "to hold 16 bytes, got 17"},
  };
  for (const Case& c : cases) {
    // Starts from a non-empty value, because a reset to zero would go unnoticed in an empty one.
    uuid::UUID u = sample();
    base::Status s = u.UnmarshalBSONValue(c.type, c.bytes);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.message)) << c.name;
    EXPECT_EQ(u, sample()) << c.name;
  }
}

TEST(UUID, ParseBinaryNeedsSixteenBytes) {
  ::quarn::bson::primitive::Binary bin{4, std::vector<uint8_t>(kBSON.begin() + 5, kBSON.end())};
  // The data is kBSON without its five header bytes, which are the length and the subtype.
  ASSERT_TRUE(uuid::ParseBinary(bin).ok());
  EXPECT_EQ(*uuid::ParseBinary(bin), sample());
  bin.Subtype = 0;  // not examined
  EXPECT_TRUE(uuid::ParseBinary(bin).ok());
  for (size_t n : {0u, 15u, 17u}) {
    bin.Data.assign(n, 1);
    EXPECT_FALSE(uuid::ParseBinary(bin).ok()) << n;
  }
}

TEST(UUID, TextForms) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted are the dashed form in either case, the same in braces, in quotes or after urn:uuid:,
  // and 32 digits without dashes. Several refused texts differ from these by one character: a
  // missing digit, a wrong separator, a g among the digits, a misspelt prefix.
  const std::vector<Case> cases = {
      {kText, true},
      {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", true},
      {std::string("{") + kText + "}", true},
      {std::string("\"") + kText + "\"", true},
      {std::string("urn:uuid:") + kText, true},
      {std::string("URN:UUID:") + kText, true},
      {"0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d", true},
      {std::string(kText).substr(1), false},  // 35 characters
      {"0a1b2c3d-4e5f-6a7b-8c9d_0e1f2a3b4c5d", false},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g", false},
      {std::string("urn:uuie:") + kText, false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    uuid::UUID u;
    base::Status key = u.UnmarshalKey(c.text);
    EXPECT_EQ(key.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(u, sample()) << c.text;
    } else {
      EXPECT_THAT(key.error().Message(), ::testing::StartsWith("error parsing string as UUID: ")) << c.text;
      EXPECT_TRUE(u.IsEmpty()) << c.text;
    }
  }

  EXPECT_EQ(sample().MarshalJSON(), std::string("\"") + kText + "\"");
  EXPECT_EQ(sample().MarshalKey(), kText);
  uuid::UUID u;
  ASSERT_TRUE(u.UnmarshalJSON(sample().MarshalJSON()).ok());
  EXPECT_EQ(u, sample());
  // null is refused like other text that is no UUID; it does not stand for an empty value here.
  base::Status null = u.UnmarshalJSON("null");
  ASSERT_FALSE(null.ok());
  EXPECT_THAT(null.error().Message(), ::testing::StartsWith("failed to parse string (null) as UUID: "));

  EXPECT_TRUE(uuid::UUID{}.IsEmpty());
  EXPECT_EQ(uuid::UUID{}.String(), "00000000-0000-0000-0000-000000000000");
  uuid::UUID last;
  // Only the last byte is set, so a check that stops early would call this empty.
  last.bytes[15] = 1;
  EXPECT_FALSE(last.IsEmpty());
}

TEST(ClientType, Forms) {
  struct Case {
    std::string text, shortText;
    bool source, destination;
  };
  // Names are matched exactly: "Source" is neither side and serves as its own short form.
  const std::vector<Case> cases = {
      {"source", "src", true, false},
      {"destination", "dst", false, true},
      {"Source", "Source", false, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    clienttype::ClientType t(c.text);
    EXPECT_EQ(t.String(), c.text);
    EXPECT_EQ(t.ShortString(), c.shortText);
    EXPECT_EQ(t.IsSource(), c.source) << c.text;
    EXPECT_EQ(t.IsDestination(), c.destination) << c.text;
  }
}

TEST(Truncate, Bytes) {
  EXPECT_EQ(truncate::TruncateBytes(std::vector<uint8_t>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(truncate::TruncateBytes({}), "[]");
  std::string cut = truncate::TruncateBytes(std::vector<uint8_t>(600, 255));
  // 600 values of 255 render as 1800 digits, 599 blanks and 2 brackets, 2401 bytes in all, so the
  // text is cut. The three dots come on top of the threshold.
  EXPECT_EQ(cut.size(), truncate::TruncateThreshold + 3);
  EXPECT_EQ(cut.substr(0, 8), "[255 255");
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  // At the boundary: 256 values of 255 and 0s make "[255 … 0]" exactly; a text of 1024 bytes is whole.
  std::vector<uint8_t> edge(256, 255);  // "[" + 256*3 + 255 blanks + "]" = 1025 bytes
  EXPECT_EQ(truncate::TruncateBytes(edge).size(), truncate::TruncateThreshold + 3);
  edge.back() = 10;  // one digit fewer: 1024 bytes
  std::string whole = truncate::TruncateBytes(edge);
  EXPECT_EQ(whole.size(), truncate::TruncateThreshold);
  EXPECT_EQ(whole.back(), ']');
}

}  // namespace
}  // namespace quarnlib
