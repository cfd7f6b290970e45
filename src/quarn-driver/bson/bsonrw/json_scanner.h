#pragma once
// The JSON scanner under the Extended JSON parser: turns a byte stream into tokens, one per call.
// A scanner belongs to one reader and is not thread-safe.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/io.h"
#include "base/result.h"

namespace quarn::bson::bsonrw {

enum jsonTokenType : uint8_t {
  jttBeginObject = 0,
  jttEndObject = 1,
  jttBeginArray = 2,
  jttEndArray = 3,
  jttColon = 4,
  jttComma = 5,
  jttInt32 = 6,
  jttInt64 = 7,
  jttDouble = 8,
  jttString = 9,
  jttBool = 10,
  jttNull = 11,
  jttEOF = 12,
};

// One token. The payload field that matters follows t: c for punctuation, i for jttInt32 and jttInt64, d for
// jttDouble, s for jttString, b for jttBool; none for jttNull and jttEOF.
struct jsonToken {
  jsonTokenType t = jttEOF;
  char c = 0;
  int64_t i = 0;
  double d = 0;
  std::string s;
  bool b = false;
  // Offset of the token's first byte within the chunk where it began; 0 for jttEOF.
  int64_t p = 0;
};

// The token the parser reads, filled in place call after call: the same fields as jsonToken, but s views
// either the scanner's chunk or, for a string with escapes or one cut by a chunk boundary, the scanner's own
// buffer. s is valid until the next call.
struct jsonTokenView {
  jsonTokenType t = jttEOF;
  char c = 0;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
  int64_t p = 0;
};

class jsonScanner {
 public:
  static constexpr size_t kChunkSize = 512;

  // r must outlive the scanner.
  explicit jsonScanner(base::Reader* r) : r_(r) {}

  // The next token into tok; nil on success. Nothing is allocated unless a string needs unescaping or spans
  // chunks (and then only when the buffer kept for that must grow).
  base::Error next(jsonTokenView& tok);

  // When the next byte of the chunk after white space is the punctuation c, consumes it into tok and returns
  // true; otherwise consumes only the white space. Lets the parser take the byte its grammar expects without
  // a full dispatch; at the end of the chunk it answers false and next() refills as usual.
  bool skipIf(char c, jsonTokenView& tok) {
    if (!skipByte(c)) return false;
    tok.p = static_cast<int64_t>(pos_ - 1);
    tok.c = c;
    tok.t = c == ':'   ? jttColon
            : c == ',' ? jttComma
            : c == '{' ? jttBeginObject
            : c == '}' ? jttEndObject
            : c == '[' ? jttBeginArray
                       : jttEndArray;
    return true;
  }
  // When the next byte of the chunk after white space opens a string, scans that string into tok and returns
  // true (err says whether it was well-formed); otherwise false, with only white space consumed.
  bool nextStringIf(jsonTokenView& tok, base::Error& err) {
    const size_t pos = skipSpace(pos_);
    pos_ = pos;
    if (buf_[pos] != '"') return false;
    pos_ = pos + 1;
    tok.p = static_cast<int64_t>(pos);
    err = scanString(tok);
    return true;
  }

  // After a value inside an object: when the comma, the next key (without escapes) and its colon all lie in
  // this chunk, consumes them, leaves the colon in tok and the key, viewing the chunk, in key, and returns
  // true. Otherwise consumes nothing, so that the token-by-token path finds the input as it was.
  [[gnu::always_inline]] bool nextKeyAfterComma(std::string_view& key, jsonTokenView& tok) {
    const char* const b = buf_.data();
    size_t pos = skipSpace(pos_);
    if (b[pos] != ',') return false;
    pos = skipSpace(pos + 1);
    const size_t start = pos + 1;
    const size_t end = plainStringEnd(pos);
    if (end == 0) return false;
    pos = skipSpace(end + 1);
    if (b[pos] != ':') return false;
    pos_ = pos + 1;
    tok.t = jttColon;
    tok.c = ':';
    tok.p = static_cast<int64_t>(pos);
    // Straight into key, not through tok.s: read back at once as a whole, a view stored in two halves would
    // stall the load.
    key = std::string_view(b + start, end - start);
    return true;
  }

  // When the next token opens an object whose first key (without escapes) lies whole in this chunk, consumes
  // the "{" and the key, leaves the key in tok as the string token the scanner would give, and returns true.
  // Otherwise consumes nothing.
  [[gnu::always_inline]] bool nextObjectKeyIf(jsonTokenView& tok) {
    const char* const b = buf_.data();
    size_t pos = skipSpace(pos_);
    if (b[pos] != '{') return false;
    pos = skipSpace(pos + 1);
    const size_t end = plainStringEnd(pos);
    if (end == 0) return false;
    pos_ = end + 1;
    tok.t = jttString;
    tok.p = static_cast<int64_t>(pos);
    tok.s = std::string_view(b + pos + 1, end - pos - 1);
    return true;
  }

  // Where the next scan starts. The in-chunk scans never refill, so a caller may take back what they
  // consumed with rewind(mark()) as long as no other call came between.
  size_t mark() const { return pos_; }
  void rewind(size_t pos) { pos_ = pos; }

  // After the first key of an object: its colon, a scalar value and the closing "}", all lying in this
  // chunk, as single-value wrappers ({"$oid": "..."}) are written. Consumes them and returns true with the
  // value in tok; otherwise consumes nothing.
  bool nextLoneValueIf(jsonTokenView& tok) {
    const size_t start = pos_;
    if (skipByte(':') && nextScalarIf(tok) && skipByte('}')) return true;
    pos_ = start;
    return false;
  }

  // When the next token is a scalar lying whole in this chunk (a string without escapes, a plain number, a
  // literal followed by its terminator), scans it into tok and returns true; otherwise consumes nothing.
  // Inline: it is the most frequent step of every reader loop.
  bool nextScalarIf(jsonTokenView& tok) {
    const size_t pos = skipSpace(pos_);
    if (pos >= len_) return false;
    const char c = buf_[pos];
    tok.p = static_cast<int64_t>(pos);
    if (c == '"') {
      const size_t end = plainStringEnd(pos);
      if (end == 0) return escapedStringInChunk(pos, tok);
      tok.t = jttString;
      tok.s = std::string_view(buf_.data() + pos + 1, end - pos - 1);
      pos_ = end + 1;
      return true;
    }
    // An object or array after a key is common and no scalar: '[' and '{' differ only in bit 0x20.
    if ((c | 0x20) == '{') {
      pos_ = pos;  // white space taken, as the number scan leaves it
      return false;
    }
    return numberOrLiteralIf(pos, tok);
  }

  // How far nextMemberIf got.
  enum class member : uint8_t { kNone, kKey, kScalar };
  // After a value inside an object: the comma, the next key and its colon as nextKeyAfterComma takes them
  // (kKey: the key in key, the parser's next step is the value), and when a scalar follows that lies whole
  // in the chunk, that scalar too (kScalar: the value in tok). kNone: nothing consumed.
  [[gnu::always_inline]] member nextMemberIf(std::string_view& key, jsonTokenView& tok) {
    if (!nextKeyAfterComma(key, tok)) return member::kNone;
    return nextScalarIf(tok) ? member::kScalar : member::kKey;
  }

  // The next token as an owning copy, for callers that keep tokens.
  base::Result<jsonToken> nextToken();

 private:
  [[gnu::always_inline]] static bool isSpace(char c) {
    // Nearly every byte a scan looks at is no space and above ' ': one comparison rules it out.
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' && (u == ' ' || u == '\t' || u == '\n' || u == '\r');
  }
  // Consumes white space and, when it comes next in this chunk, the byte c.
  bool skipByte(char c) {
    const size_t pos = skipSpace(pos_);
    pos_ = pos;
    if (buf_[pos] != c) return false;
    pos_ = pos + 1;
    return true;
  }
  [[gnu::always_inline]] size_t skipSpace(size_t pos) const {
    // From a position at most len_: the zero byte at buf_[len_] ends the run, and as it is neither punctuation
    // nor a quote, callers compare the byte at the result without a bounds check.
    while (isSpace(buf_[pos])) ++pos;
    return pos;
  }
  // The offset of the closing quote of the string without escapes that opens at pos and ends in this chunk;
  // 0 when there is none there.
  [[gnu::always_inline]] size_t plainStringEnd(size_t pos) const {
    if (buf_[pos] != '"') return 0;
    const size_t end = findQuoteOrBackslash(pos + 1);
    // At most len_, where the zero byte after the chunk stands: no quote there.
    return buf_[end] == '"' ? end : 0;
  }
  // The offset of the first '"' or '\\' at or after i (at most len_) in this chunk; len_ when there is none.
  [[gnu::always_inline]] size_t findQuoteOrBackslash(size_t i) const {
    const char* const base = buf_.data();
    const size_t len = len_;
#ifdef __SSE2__
    // Sixteen bytes at a time. The buffer runs kSearchPad bytes past the longest chunk, so the last block
    // may be loaded whole and its bytes past len_ masked off: no scalar tail, and none of the registers
    // such a tail would hold on every string's path.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (;;) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
      auto hit = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
      const size_t left = len - i;
      if (left < 16) hit &= (1u << left) - 1;
      if (hit != 0) return i + static_cast<size_t>(__builtin_ctz(hit));
      if (left <= 16) return len;
      i += 16;
    }
#else
    // Eight bytes at a time: the lowest byte equal to '"' or '\\' ends the run.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (i + 8 <= len) {
      uint64_t w;
      std::memcpy(&w, base + i, 8);
      const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      const uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
      if (hit != 0) return i + static_cast<size_t>(__builtin_ctzll(hit)) / 8;
      i += 8;
    }
    while (i < len && base[i] != '"' && base[i] != '\\') ++i;
    return i;
#endif
  }
  base::Error readIntoBuf();
  base::Error readNextByte(char* b);
  base::Error readNNextBytes(char* dst, int n, int offset);
  void stepBack() {
    if (pos_ > 0) --pos_;
  }
  // The string opening at pos when it ends in this chunk and holds only one-character escapes (\n, \", ...):
  // unescaped into unescaped_ and consumed into tok. False with nothing consumed and nothing written
  // otherwise (\u escapes, a cut string: the general scan handles those).
  bool escapedStringInChunk(size_t pos, jsonTokenView& tok);
  // The rest of nextScalarIf, out of line: a number or literal starting at pos.
  bool numberOrLiteralIf(size_t pos, jsonTokenView& tok);
  base::Error scanString(jsonTokenView& tok);
  base::Error scanStringSlow(jsonTokenView& tok, size_t start);
  base::Error scanLiteral(char first, jsonTokenView& tok);
  // True when the literal starting with first (already consumed) and its terminator lie in this chunk; the
  // literal is then consumed into tok. False with nothing consumed.
  bool scanLiteralInChunk(char first, jsonTokenView& tok);
  base::Error scanLiteralSlow(char first, jsonTokenView& tok);
  base::Error scanNumber(char first, jsonTokenView& tok);
  // The number whose first byte is at start, when it lies whole in this chunk: consumed into tok, true.
  // False with pos_ left as it was.
  bool scanPlainNumber(size_t start, jsonTokenView& tok);
  base::Error scanNumberSlow(char first, jsonTokenView& tok);
  base::Error finishNumber(std::string_view text, bool isDouble, jsonTokenView& tok);

  base::Reader* r_;
  // Bytes a block search may load past the chunk's end (see findQuoteOrBackslash).
  static constexpr size_t kSearchPad = 16;
  static_assert(kSearchPad >= 16, "a block search loads sixteen bytes from any position up to len_");
  // The chunk, followed by a zero byte at buf_[len_] that stops scans for white space without a bounds check.
  std::array<char, kChunkSize + kSearchPad> buf_{};
  size_t len_ = 0;
  size_t pos_ = 0;
  base::Error lastReadErr_;
  // Texts that cannot be viewed in the chunk: unescaped strings, and strings and numbers that cross chunks.
  std::string scratch_;
  // Strings with escapes unescaped by the in-chunk scans; apart from scratch_, which may hold the key that
  // such a string is the value of. Sized to a chunk on first use and written in place; the token views the
  // part written.
  std::string unescaped_;
};

}  // namespace quarn::bson::bsonrw
