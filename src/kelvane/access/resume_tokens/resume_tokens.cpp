/*
 * Builds a change-stream resume token by hand from a cluster timestamp: the bytes are laid out in
 * a vector, turned into a hex string and wrapped in a one-field BSON document.
 */
#include "kelvane/access/resume_tokens/resume_tokens.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarn-driver/bson/marshal.h"

namespace kelvane::access::resume_tokens {

using labelederror::LabeledError;

namespace {

void appendBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  // The shift is a signed int so that the loop can end below zero. 0x01020304 is appended as 01 02
  // 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

std::string upperHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high nibble goes first, so 0x2B becomes "2B" and the text keeps the order of the bytes.
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace

std::pair<quarnlib::resumetoken::ResumeToken, LabeledError> ResumeTokenFromTimestamp(
    const access::handles::SourceClient& client, const quarn::bson::primitive::Timestamp& ts) {
  const bool v2 = client.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::UsesResumeTokenV2);
  std::vector<uint8_t> bytes;
  // The v2 layout takes 1 + 4 + 4 + 7 = 16 bytes, or 32 hex digits; the other one has 15 bytes, or
  // 30 digits.
  bytes.reserve(16);
  bytes.push_back(0x82);
  appendBigEndian32(bytes, ts.T);
  appendBigEndian32(bytes, ts.I);
  bytes.push_back(0x2B);
  bytes.push_back(v2 ? 0x04 : 0x02);
  bytes.push_back(0x29);
  bytes.push_back(0x29);
  bytes.push_back(0x6E);
  if (v2) bytes.push_back(0x14);
  bytes.push_back(0x04);

  quarn::bson::primitive::D doc{{"_data", upperHex(bytes)}};
  auto marshaled = quarn::bson::Marshal(doc);
  if (!marshaled.ok()) {
    return {
        {},
        labelederror::NewFromErrorWithMsg(marshaled.error(), fmt::format("could not marshal resume token document {}",
                                                                         quarn::bson::primitive::ToString(doc)))};
  }
  return {quarnlib::resumetoken::ResumeToken(std::move(marshaled).value()), nullptr};
}

}  // namespace kelvane::access::resume_tokens
