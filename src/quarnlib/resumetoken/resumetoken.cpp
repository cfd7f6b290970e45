/*
 * Reads the cluster time out of a change stream's resume token and renders token and time for
 * messages and logs. Timestamp does the decoding: it finds "_data", checks that its text is
 * hexadecimal, and converts just the leading bytes it needs. String and LogFields look "_data" up
 * again for display and call Timestamp for the time, turning its failure into text, so a malformed
 * token still yields something to log.
 */
#include "quarnlib/resumetoken/resumetoken.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/io.h"
#include "base/stack_error.h"
#include "quarnlib/truncate/truncate.h"

namespace quarnlib::resumetoken {

namespace bsoncore = ::quarn::bsoncore;
using ::quarn::bson::primitive::Timestamp;

namespace {

constexpr uint8_t kTypeByte = 130;

// Checks the whole text as hexadecimal without decoding it: only the first bytes are needed, and a long
// token must not cost a copy.
base::Error checkHex(std::string_view text) {
  // Characters are checked before the length, so "8g1" is reported for the "g" at offset 1 and not
  // for its odd length.
  for (size_t i = 0; i < text.size(); ++i) {
    if (base::HexDigitValue(text[i]) < 0) {
      return base::NewError(
          fmt::format("invalid hexadecimal character {} at offset {}", base::Quote(text.substr(i, 1)), i));
    }
  }
  if (text.size() % 2 != 0) return base::NewError(fmt::format("odd length {} of a hexadecimal text", text.size()));
  return nullptr;
}

// Needs a text that checkHex has accepted and an index below half its length; neither is tested
// here. Index 0 of "82" gives 8 << 4 | 2 = 130.
uint8_t hexByte(std::string_view text, size_t index) {
  return static_cast<uint8_t>(base::HexDigitValue(text[2 * index]) << 4 | base::HexDigitValue(text[2 * index + 1]));
}

}  // namespace

bsoncore::Document ResumeToken::Raw() const {
  if (!bytes_) return bsoncore::Document();
  return bsoncore::Document(std::span<const uint8_t>(*bytes_));
}

base::Result<Timestamp> ResumeToken::Timestamp() const {
  // Raw gives an empty view for an absent token and for an empty list of bytes alike, so absence
  // has to be tested on bytes_ itself.
  if (!bytes_) return base::NewWithStack("resume token is nil");
  bsoncore::Document doc = Raw();
  base::Result<bsoncore::Value> data = doc.LookupErr("_data");
  if (!data.ok()) {
    return base::WrapWithStack(data.error(), fmt::format("no _data element found in resume token ({})",
                                                         truncate::TruncateBSONRaw(doc.bytes())));
  }
  std::optional<std::string> text = data->StringValueOK();
  if (!text) {
    return base::NewWithStack(
        fmt::format("failed to decode resume token _data ({}) to string", truncate::Truncate(data->String())));
  }
  if (base::Error err = checkHex(*text)) {
    return base::WrapWithStack(err, fmt::format("failed to decode to hex dataString: {}", truncate::Truncate(*text)));
  }
  // checkHex has refused odd lengths, so n is the exact number of bytes in the text.
  const size_t n = text->size() / 2;
  if (n == 0) return base::WrapWithStack(base::ErrEOF(), "failed to read type byte");
  uint8_t type = hexByte(*text, 0);
  if (type != kTypeByte) {
    return base::NewWithStack(fmt::format("failed to decode dataString: {}, typeIdent is {} (expected {})",
                                          truncate::Truncate(*text), type, kTypeByte));
  }
  if (n == 1) return base::WrapWithStack(base::ErrEOF(), "failed to read timestamp data");
  // The zeros stand in for bytes a short token lacks. "8265" has n = 2, so only time[0] = 101 is
  // filled, which gives T = 101 * 2^24 = 1694498816 and I = 0. The test against n ends the read
  // with the text, and bytes after the ninth are ignored.
  uint8_t time[8] = {};
  for (size_t i = 0; i < 8 && 1 + i < n; ++i) time[i] = hexByte(*text, 1 + i);
  auto be32 = [](const uint8_t* p) {
    // Without the casts a byte would be promoted to a signed int, and a first byte of 128 or more
    // would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
  };
  // The type is written in full because inside the class the plain name Timestamp finds this
  // method.
  return ::quarn::bson::primitive::Timestamp{be32(time), be32(time + 4)};
}

std::string FormatTimestamp(const ::quarn::bson::primitive::Timestamp& ts) {
  return fmt::format("{{T:{} I:{}}}", ts.T, ts.I);
}

std::string ResumeToken::String() const {
  base::Result<::quarn::bson::primitive::Timestamp> ts = Timestamp();
  std::string tsText = ts.ok() ? FormatTimestamp(*ts)
                               : fmt::format("<error getting timestamp from resume token: {}>", ts.error().Message());
  bsoncore::Document doc = Raw();
  base::Result<bsoncore::Value> data = doc.LookupErr("_data");
  if (!data.ok()) return fmt::format("{} (timestamp = {})", truncate::TruncateBSONRaw(doc.bytes()), tsText);
  // A "_data" of another type shows as its Extended JSON text, quoted like a string would be.
  std::optional<std::string> text = data->StringValueOK();
  std::string shown = text ? std::move(*text) : data->String();
  // The timestamp is added after the cut, so a long token cannot push it out of the line.
  return fmt::format("{} (timestamp = {})", base::Quote(truncate::Truncate(shown)), tsText);
}

std::vector<std::pair<std::string, std::string>> ResumeToken::LogFields() const {
  std::vector<std::pair<std::string, std::string>> fields;
  base::Result<bsoncore::Value> data = Raw().LookupErr("_data");
  // Timestamp needs "_data" as well, so a second entry would only repeat this failure.
  if (!data.ok()) {
    fields.emplace_back("tokenDataError", data.error().Message());
    return fields;
  }
  if (std::optional<std::string> text = data->StringValueOK()) {
    fields.emplace_back("tokenData", truncate::Truncate(*text));
  } else {
    fields.emplace_back("tokenData", truncate::TruncateBytes(data->Data));
  }
  base::Result<::quarn::bson::primitive::Timestamp> ts = Timestamp();
  if (ts.ok()) {
    fields.emplace_back("timestamp", FormatTimestamp(*ts));
  } else {
    fields.emplace_back("timestampError", ts.error().Message());
  }
  return fields;
}

}  // namespace quarnlib::resumetoken
