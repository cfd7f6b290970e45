#include "testing/quarnsim/repl/resume_token.h"

#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::repl {

namespace {

constexpr uint8_t kTypeByte = 0x82;
constexpr size_t kDataSize = 1 + 8 + 1 + 4 + 1 + 16;

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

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

storage::Value EncodeResumeToken(const ResumeToken& t) {
  std::string raw;
  raw.reserve(kDataSize);
  raw.push_back(static_cast<char>(kTypeByte));
  put32(raw, t.pos.ts.t);
  put32(raw, t.pos.ts.i);
  raw.push_back(t.pos.entry ? 1 : 0);
  put32(raw, t.pos.opIndex);
  raw.push_back(t.fromInvalidate ? 1 : 0);
  raw.append(reinterpret_cast<const char*>(t.uuid.data()), t.uuid.size());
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
  if (data == nullptr || data->type != storage::Type::kString || data->s.size() != kDataSize * 2) return invalid();
  std::string raw;
  raw.reserve(kDataSize);
  for (size_t k = 0; k < data->s.size(); k += 2) {
    int hi = hexDigit(data->s[k]);
    int lo = hexDigit(data->s[k + 1]);
    if (hi < 0 || lo < 0) return invalid();
    raw.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (static_cast<uint8_t>(raw[0]) != kTypeByte) return invalid();
  uint8_t kind = static_cast<uint8_t>(raw[9]);
  uint8_t inval = static_cast<uint8_t>(raw[14]);
  if (kind > 1 || inval > 1) return invalid();
  ResumeToken t;
  t.pos.ts = {get32(raw, 1), get32(raw, 5)};
  t.pos.entry = kind == 1;
  t.pos.opIndex = get32(raw, 10);
  t.fromInvalidate = inval == 1;
  std::copy(raw.begin() + 15, raw.end(), t.uuid.begin());
  return t;
}

}  // namespace quarnsim::repl
