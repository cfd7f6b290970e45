/*
 * Turns a stream position into the hex text a client keeps, and back again. Both directions share
 * one byte layout, built from the constants below: encoding packs bytes and then spells them as
 * hex, decoding undoes the hex and checks each part before it fills the token. A change to the
 * layout must be made in both functions, or tokens already handed out stop resuming.
 */
#include "testing/quarnsim/repl/resume_token.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::repl {

namespace {

constexpr uint8_t kTypeByte = 0x82;
constexpr uint8_t kVersionTag = 0x2B;
constexpr uint8_t kEventTag = 0x2C;
// After the type byte, the time and the two version bytes.
constexpr size_t kHeaderSize = 1 + 8 + 2;
// An event token without a fragment has 11 + 22 = 33 bytes, so 66 hex digits; a fragment number
// makes it 37 bytes.
constexpr size_t kEventSize = kHeaderSize + 1 + 4 + 1 + 16;
constexpr uint8_t kHighWaterMarkV1[] = {0x29, 0x29, 0x6E, 0x04};
constexpr uint8_t kHighWaterMarkV2[] = {0x29, 0x29, 0x6E, 0x14, 0x04};

uint8_t versionByte(int version) { return version >= 2 ? 0x04 : 0x02; }

// Most significant byte first, so comparing encoded bytes orders numbers as their values do: 258
// becomes 00 00 01 02.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The caller must have checked that four bytes exist at `at`. The cast keeps a byte of 0x80 or
// more from being sign-extended over the bytes already read.
uint32_t get32(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(in[at + k]);
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

base::Error invalid() { return storage::Fail(server::code::kBadValue, "invalid resume token"); }

}  // namespace

storage::Value EncodeResumeToken(const ResumeToken& t, int version) {
  std::string raw;
  raw.reserve(kEventSize + 4);
  raw.push_back(static_cast<char>(kTypeByte));
  put32(raw, t.pos.ts.t);
  put32(raw, t.pos.ts.i);
  raw.push_back(static_cast<char>(kVersionTag));
  raw.push_back(static_cast<char>(versionByte(version)));
  // An invalidate token takes the event form even when its position is a high-water mark, since
  // only that form has room for the flag.
  if (!t.pos.entry && !t.fromInvalidate) {
    if (version >= 2) {
      raw.append(std::begin(kHighWaterMarkV2), std::end(kHighWaterMarkV2));
    } else {
      raw.append(std::begin(kHighWaterMarkV1), std::end(kHighWaterMarkV1));
    }
  } else {
    raw.push_back(static_cast<char>(kEventTag));
    put32(raw, t.pos.opIndex);
    raw.push_back(t.fromInvalidate ? 1 : 0);
    raw.append(reinterpret_cast<const char*>(t.uuid.data()), t.uuid.size());
    if (t.fragment != 0) put32(raw, t.fragment);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (char c : raw) {
    hex.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    hex.push_back(kHex[static_cast<uint8_t>(c) & 0xf]);
  }
  return storage::Value::Doc({{"_data", storage::Value::String(std::move(hex))}});
}

base::Result<ResumeToken> DecodeResumeToken(const storage::Value& doc) {
  if (!doc.isDoc()) return invalid();
  const storage::Value* data = doc.get("_data");
  // The length limit, 74 digits for the longest token, bounds the work before any digit is
  // decoded.
  if (data == nullptr || data->type != storage::Type::kString || data->s.size() % 2 != 0 ||
      data->s.size() > (kEventSize + 4) * 2) {
    return invalid();
  }
  std::string raw;
  raw.reserve(data->s.size() / 2);
  for (size_t k = 0; k < data->s.size(); k += 2) {
    int hi = hexDigit(data->s[k]);
    int lo = hexDigit(data->s[k + 1]);
    if (hi < 0 || lo < 0) return invalid();
    raw.push_back(static_cast<char>(hi << 4 | lo));
  }
  // At least one byte must follow the header, because rest[0] below picks the form.
  if (raw.size() <= kHeaderSize || static_cast<uint8_t>(raw[0]) != kTypeByte ||
      static_cast<uint8_t>(raw[9]) != kVersionTag) {
    return invalid();
  }
  const uint8_t version = static_cast<uint8_t>(raw[10]);
  if (version != versionByte(1) && version != versionByte(2)) return invalid();
  ResumeToken t;
  t.pos.ts = {get32(raw, 1), get32(raw, 5)};
  const std::string_view rest(raw.data() + kHeaderSize, raw.size() - kHeaderSize);
  if (static_cast<uint8_t>(rest[0]) != kEventTag) {
    const bool v2 = version == versionByte(2);
    const std::string_view hwm =
        v2 ? std::string_view(reinterpret_cast<const char*>(kHighWaterMarkV2), sizeof(kHighWaterMarkV2))
           : std::string_view(reinterpret_cast<const char*>(kHighWaterMarkV1), sizeof(kHighWaterMarkV1));
    // Only the ending that belongs to the token's own version is accepted, and nothing may follow
    // it.
    if (rest != hwm) return invalid();
    t.pos = Position::HighWaterMark(t.pos.ts);
    return t;
  }
  if (raw.size() != kEventSize && raw.size() != kEventSize + 4) return invalid();
  const uint8_t inval = static_cast<uint8_t>(raw[kHeaderSize + 5]);
  if (inval > 1) return invalid();
  t.pos.entry = true;
  t.pos.opIndex = get32(raw, kHeaderSize + 1);
  t.fromInvalidate = inval == 1;
  std::copy(raw.begin() + kHeaderSize + 6, raw.begin() + kEventSize, t.uuid.begin());
  if (raw.size() > kEventSize) {
    t.fragment = get32(raw, kEventSize);
    // Number 0 is written as no fragment at all, so four explicit zero bytes never come from the
    // encoder.
    if (t.fragment == 0 || t.fromInvalidate) return invalid();
  }
  return t;
}

}  // namespace quarnsim::repl
