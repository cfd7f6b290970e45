/*
 * Creates, prints and parses 12-byte identifiers made of four bytes of seconds, five random bytes
 * fixed for the process and three counter bytes, the numbers stored high byte first. One
 * process-wide Generator supplies the random bytes and the counter; it is filled once from the
 * kernel's random source, and afterwards only the atomic counter changes. Hex text, whether plain
 * or inside JSON, is checked for its length of 24 and then decoded by decodeHexInto.
 */
#include "quarn-driver/bson/primitive/objectid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/format.h"

namespace quarn::bson::primitive {

KL_FIXED_ERROR(ErrInvalidHex, "the provided hex string is not a valid ObjectID")

namespace {

// processUnique is written only in the constructor, so threads can read it without a lock; the
// counter is atomic because every new identifier advances it.
struct Generator {
  std::array<uint8_t, 5> processUnique{};
  std::atomic<uint32_t> counter{0};

  // Ends the process when no random bytes can be had, since identifiers made without them could
  // collide with those of other processes.
  Generator() {
    uint8_t start[4];
    if (!fillRandom(start, sizeof start) || !fillRandom(processUnique.data(), processUnique.size())) {
      std::fprintf(stderr, "objectid: failed to initialise from the cryptographic random reader: %s\n",
                   base::ErrnoText(errno).c_str());
      // std::_Exit need not flush open streams, so the message is pushed out first.
      std::fflush(stderr);
      std::_Exit(2);
    }
    counter.store(static_cast<uint32_t>(start[0]) | static_cast<uint32_t>(start[1]) << 8 |
                  static_cast<uint32_t>(start[2]) << 16 | static_cast<uint32_t>(start[3]) << 24);
  }

  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop. On
  // failure errno is left for the caller's message.
  static bool fillRandom(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = getrandom(p, n, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
};

Generator& generator() {
  // A function-local static is built once, on first use and under the language's own locking, so
  // start-up code elsewhere that needs an identifier early still finds it ready.
  static Generator g;
  return g;
}

// Filled at start-up so the random source is read before any identifier is made.
[[maybe_unused]] const Generator& kStartupGenerator = generator();

constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digit value per byte, 0xFF for anything that is not a hex digit: the decode then needs no branch per character.
constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    int v = hexValue(static_cast<unsigned char>(c));
    t[static_cast<size_t>(c)] = v < 0 ? 0xFF : static_cast<uint8_t>(v);
  }
  return t;
}();

// Decodes pairs of hex digits into out until the first bad character; bytes before it stay written.
base::Status decodeHexInto(std::string_view s, uint8_t* out) {
  // Valid text (the usual case) is decoded in one pass into a scratch copy with every bad flag or-ed together; only
  // a bad text takes the checking pass that finds its first bad character.
  uint8_t scratch[12];
  // Texts of up to 24 characters fit the scratch buffer. An odd last character would be ignored,
  // but both callers insist on exactly 24; out needs room for half the text's length.
  if (s.size() <= 2 * sizeof scratch) {
    uint8_t bad = 0;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      uint8_t hi = kHexDigit[static_cast<unsigned char>(s[i])];
      uint8_t lo = kHexDigit[static_cast<unsigned char>(s[i + 1])];
      // A valid digit is at most 0x0F, so the upper four bits of bad stay clear until some
      // character maps to 0xFF.
      bad |= hi | lo;
      scratch[i / 2] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
    }
    if ((bad & 0xF0) == 0) {
      // out is first touched here, after the whole text has proved valid.
      std::memcpy(out, scratch, s.size() / 2);
      return nullptr;
    }
  }
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    uint8_t hi = kHexDigit[static_cast<unsigned char>(s[i])];
    if (hi > 0x0F) return detail::InvalidHexByteError(static_cast<unsigned char>(s[i]));
    uint8_t lo = kHexDigit[static_cast<unsigned char>(s[i + 1])];
    if (lo > 0x0F) return detail::InvalidHexByteError(static_cast<unsigned char>(s[i + 1]));
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return nullptr;
}

}  // namespace

namespace detail {
std::array<uint8_t, 5> ProcessUnique() { return generator().processUnique; }
uint32_t CounterValue() { return generator().counter.load(); }

base::Error InvalidHexByteError(unsigned char c) {
  char buf[64];
  // Printable characters are shown as themselves, as in 'g' (U+0067); others only by value, so
  // that control bytes stay out of the message.
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "invalid hexadecimal character '%c' (U+%04X)", c, static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "invalid hexadecimal byte 0x%02x", static_cast<unsigned>(c));
  }
  return base::NewError(buf);
}
}  // namespace detail

std::string ObjectID::Hex() const {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ObjectID::String() const { return "ObjectID(\"" + Hex() + "\")"; }

bool ObjectID::IsZero() const { return *this == NilObjectID; }

std::chrono::system_clock::time_point ObjectID::Timestamp() const {
  // Each byte is widened to unsigned before the shift; shifted as a plain int, a first byte of
  // 0x80 or more would reach the sign bit.
  uint32_t secs = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                  static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

base::Status ObjectID::UnmarshalText(std::string_view text) {
  // Parsing goes into a separate result, which is why a bad text cannot damage the current value.
  auto r = ObjectIDFromHex(text);
  if (!r.ok()) return r.error();
  *this = *r;
  return nullptr;
}

std::string ObjectID::MarshalJSON() const { return "\"" + Hex() + "\""; }

base::Status ObjectID::UnmarshalJSON(std::string_view data) {
  if (data == "null") return nullptr;
  // This test precedes JSON parsing, so every 12-byte input is taken as raw bytes, even a quoted
  // string of ten characters.
  if (data.size() == 12) {
    std::memcpy(bytes.data(), data.data(), 12);
    return nullptr;
  }
  nlohmann::json j = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::NewError("invalid JSON: cannot parse ObjectID input");
  std::string text;
  if (j.is_string()) {
    text = j.get<std::string>();
  } else if (j.is_object() && j.contains("$oid") && j["$oid"].is_string()) {
    text = j["$oid"].get<std::string>();
  } else {
    return base::NewError("not an extended JSON ObjectID");
  }
  // An empty string is accepted and means the nil identifier.
  if (text.empty()) {
    *this = NilObjectID;
    return nullptr;
  }
  if (text.size() != 24) {
    return base::NewError("cannot unmarshal into an ObjectID, the length must be 24 but it is " +
                          std::to_string(text.size()));
  }
  // Decodes straight into this object: after a bad character the bytes decoded before it are
  // already replaced, unlike in UnmarshalText.
  return decodeHexInto(text, bytes.data());
}

ObjectID NewObjectID() { return NewObjectIDFromTimestamp(std::chrono::system_clock::now()); }

ObjectID NewObjectIDFromTimestamp(std::chrono::system_clock::time_point t) {
  Generator& g = generator();
  ObjectID id;
  // Seconds rounded down (toward the earlier second), cut to the low 32 bits.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time one second before 1970 gives 0xFFFFFFFF, which Timestamp reads back as a moment in
  // 2106.
  auto s = static_cast<uint32_t>(static_cast<uint64_t>(secs));
  // High byte first, so the bytewise comparison of identifiers orders them by second before
  // anything else.
  id.bytes[0] = static_cast<uint8_t>(s >> 24);
  id.bytes[1] = static_cast<uint8_t>(s >> 16);
  id.bytes[2] = static_cast<uint8_t>(s >> 8);
  id.bytes[3] = static_cast<uint8_t>(s);
  std::memcpy(&id.bytes[4], g.processUnique.data(), 5);
  // fetch_add returns the old value, so adding 1 gives the count this call has just stored.
  // Relaxed order is enough, because only the distinctness of the counts matters. Just the low 24
  // bits are kept, so they repeat after 16777216 identifiers.
  uint32_t c = g.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  id.bytes[9] = static_cast<uint8_t>(c >> 16);
  id.bytes[10] = static_cast<uint8_t>(c >> 8);
  id.bytes[11] = static_cast<uint8_t>(c);
  return id;
}

base::Result<ObjectID> ObjectIDFromHex(std::string_view s) {
  if (s.size() != 24) return ErrInvalidHex();
  ObjectID id;
  KL_RETURN_IF_ERROR(decodeHexInto(s, id.bytes.data()));
  return id;
}

}  // namespace quarn::bson::primitive
