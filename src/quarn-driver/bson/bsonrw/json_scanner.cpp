#include "quarn-driver/bson/bsonrw/json_scanner.h"

#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "base/format.h"
#include "base/parse_number.h"

namespace quarn::bson::bsonrw {

namespace {

// A source that keeps answering with neither bytes nor an error would stall the scanner for ever.
constexpr int kMaxEmptyReads = 100;

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
[[gnu::always_inline]] inline bool isValueTerminator(char c) {
  return c == ',' || c == '}' || c == ']' || isWhiteSpace(c);
}

// %c of a byte: the character whose code point is the byte's value.
std::string charText(char c) {
  std::string out;
  base::AppendRune(&out, static_cast<unsigned char>(c));
  return out;
}

// The error paths are kept out of line: their string building would otherwise weigh on every token.
[[gnu::cold, gnu::noinline]] base::Error invalidCharacter(int64_t p, char c) {
  return base::NewError("invalid JSON input. Position: " + std::to_string(p) + ". Character: " + charText(c));
}

[[gnu::cold, gnu::noinline]] base::Error invalidNumber(int64_t p) {
  return base::NewError("invalid JSON number. Position: " + std::to_string(p));
}

const base::Error& errNoProgress() {
  static const base::Error err = base::NewError("byte source returned neither bytes nor an error");
  return err;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal characters as a code point; -1 when any of them is not a hexadecimal digit.
int32_t getu4(const char* s) {
  int32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hexValue(s[i]);
    if (v < 0) return -1;
    r = r * 16 + v;
  }
  return r;
}

bool isSurrogate(int32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

void appendCodePoint(std::string* out, int32_t r) {
  base::AppendRune(out, r < 0 ? base::kRuneError : static_cast<char32_t>(r));
}

enum numberScanState : uint8_t {
  nssSawLeadingMinus,
  nssSawLeadingZero,
  nssSawIntegerDigits,
  nssSawDecimalPoint,
  nssSawFractionDigits,
  nssSawExponentLetter,
  nssSawExponentSign,
  nssSawExponentDigits,
  nssDone,
  nssInvalid,
};

// One step of the number scanner; eof says the input ended (c is then 0).
numberScanState nextNumberState(numberScanState s, char c, bool eof) {
  const bool digit = !eof && isDigit(c);
  const bool zero = !eof && c == '0';
  const bool terminator = eof || (c == ',' || c == ']' || c == '}' || isWhiteSpace(c));
  switch (s) {
    case nssSawLeadingMinus:
      if (zero) return nssSawLeadingZero;
      if (digit) return nssSawIntegerDigits;
      return nssInvalid;
    case nssSawLeadingZero:
      if (eof) return nssDone;
      if (c == '.') return nssSawDecimalPoint;
      if (c == 'e' || c == 'E') return nssSawExponentLetter;
      return terminator ? nssDone : nssInvalid;
    case nssSawIntegerDigits:
      if (digit) return nssSawIntegerDigits;
      if (eof) return nssDone;
      if (c == '.') return nssSawDecimalPoint;
      if (c == 'e' || c == 'E') return nssSawExponentLetter;
      return terminator ? nssDone : nssInvalid;
    case nssSawDecimalPoint:
      return digit ? nssSawFractionDigits : nssInvalid;
    case nssSawFractionDigits:
      if (digit) return nssSawFractionDigits;
      if (eof) return nssDone;
      if (c == 'e' || c == 'E') return nssSawExponentLetter;
      return terminator ? nssDone : nssInvalid;
    case nssSawExponentLetter:
      if (digit) return nssSawExponentDigits;
      if (!eof && (c == '+' || c == '-')) return nssSawExponentSign;
      return nssInvalid;
    case nssSawExponentSign:
      return digit ? nssSawExponentDigits : nssInvalid;
    case nssSawExponentDigits:
      if (digit) return nssSawExponentDigits;
      return terminator ? nssDone : nssInvalid;
    default:
      return nssInvalid;
  }
}

}  // namespace

base::Error jsonScanner::readIntoBuf() {
  if (lastReadErr_) {
    len_ = 0;
    pos_ = 0;
    buf_[0] = '\0';
    return lastReadErr_;
  }
  base::IOResult res;
  for (int tries = 0;; ++tries) {
    res = r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()), kChunkSize));
    if (res.n > 0 || res.err) break;
    if (tries + 1 >= kMaxEmptyReads) {
      res.err = errNoProgress();
      break;
    }
  }
  base::Error ret;
  if (res.err) {
    lastReadErr_ = res.err;
    if (res.n == 0) ret = res.err;  // with bytes delivered the error waits for the next refill
  }
  len_ = res.n > kChunkSize ? kChunkSize : res.n;
  buf_[len_] = '\0';
  pos_ = 0;
  return ret;
}

base::Error jsonScanner::readNextByte(char* b) {
  if (pos_ >= len_) {
    if (base::Error err = readIntoBuf()) {
      *b = 0;
      return err;
    }
  }
  *b = buf_[pos_++];
  return nullptr;
}

base::Error jsonScanner::readNNextBytes(char* dst, int n, int offset) {
  for (int i = 0; i < n; ++i) {
    base::Error err = readNextByte(&dst[offset + i]);
    if (err) return err;
  }
  return nullptr;
}

base::Result<jsonToken> jsonScanner::nextToken() {
  jsonTokenView v;
  if (base::Error err = next(v)) return err;
  jsonToken tok;
  tok.t = v.t;
  tok.p = v.p;
  switch (v.t) {
    case jttInt32:
    case jttInt64:
      tok.i = v.i;
      break;
    case jttDouble:
      tok.d = v.d;
      break;
    case jttString:
      tok.s = std::string(v.s);
      break;
    case jttBool:
      tok.b = v.b;
      break;
    case jttNull:
    case jttEOF:
      break;
    default:
      tok.c = v.c;
      break;
  }
  return tok;
}

base::Error jsonScanner::next(jsonTokenView& tok) {
  char c;
  for (;;) {
    // White space is skipped within the chunk; only its end costs a call.
    size_t pos = pos_;
    while (pos < len_ && isWhiteSpace(buf_[pos])) ++pos;
    if (pos < len_) {
      c = buf_[pos];
      pos_ = pos + 1;
      break;
    }
    pos_ = pos;
    if (base::Error err = readNextByte(&c)) {
      if (base::Is(err, base::ErrEOF())) {
        tok = jsonTokenView{};  // jttEOF at position 0
        return nullptr;
      }
      return err;
    }
    if (!isWhiteSpace(c)) break;
  }
  tok.p = static_cast<int64_t>(pos_) - 1;
  switch (c) {
    case '{':
      tok.t = jttBeginObject;
      break;
    case '}':
      tok.t = jttEndObject;
      break;
    case '[':
      tok.t = jttBeginArray;
      break;
    case ']':
      tok.t = jttEndArray;
      break;
    case ':':
      tok.t = jttColon;
      break;
    case ',':
      tok.t = jttComma;
      break;
    case '"':
      return scanString(tok);
    case 't':
    case 'f':
    case 'n':
      return scanLiteral(c, tok);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return scanNumber(c, tok);
    default:
      return invalidCharacter(tok.p, c);
  }
  tok.c = c;
  return nullptr;
}

base::Error jsonScanner::scanString(jsonTokenView& tok) {
  tok.t = jttString;
  // Most strings end in the chunk they began in and hold no escape: they are viewed where they lie.
  const size_t start = pos_;
  const size_t i = findQuoteOrBackslash(start);
  if (i < len_ && buf_[i] == '"') {
    tok.s = std::string_view(buf_.data() + start, i - start);
    pos_ = i + 1;
    return nullptr;
  }
  pos_ = i;
  return scanStringSlow(tok, start);
}

namespace {

// The byte each one-character escape stands for, by the character after the backslash; 0 for any other.
constexpr std::array<char, 256> kSimpleEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

char simpleEscape(char e) { return kSimpleEscapes[static_cast<unsigned char>(e)]; }

}  // namespace

bool jsonScanner::escapedStringInChunk(size_t pos, jsonTokenView& tok) {
  const char* const b = buf_.data();
  // First the end and the escapes are checked, so that nothing is written when the general scan must run. The
  // first escapes' offsets are kept, so that the copy need not search for them again.
  constexpr size_t kKept = 8;
  std::array<size_t, kKept> escapes;
  size_t count = 0;
  size_t end = findQuoteOrBackslash(pos + 1);
  for (;;) {
    if (end >= len_) return false;
    if (b[end] == '"') break;
    // Past the chunk the byte is the zero after it, which no escape uses.
    if (simpleEscape(b[end + 1]) == 0) return false;
    if (count < kKept) escapes[count] = end;
    ++count;
    end = findQuoteOrBackslash(end + 2);
  }
  // The text shrinks when unescaped, and no string in the chunk is longer than the chunk: the buffer is sized
  // once and written in place.
  if (unescaped_.size() < kChunkSize) unescaped_.resize(kChunkSize);
  char* const out = unescaped_.data();
  size_t n = 0;
  size_t run = pos + 1;
  for (size_t k = 0; k < count; ++k) {
    const size_t i = k < kKept ? escapes[k] : findQuoteOrBackslash(run);
    std::memcpy(out + n, b + run, i - run);
    n += i - run;
    out[n++] = simpleEscape(b[i + 1]);
    run = i + 2;
  }
  std::memcpy(out + n, b + run, end - run);
  n += end - run;
  tok.t = jttString;
  tok.p = static_cast<int64_t>(pos);
  tok.s = std::string_view(out, n);
  pos_ = end + 1;
  return true;
}

bool jsonScanner::numberOrLiteralIf(size_t pos, jsonTokenView& tok) {
  const char c = buf_[pos];
  // The white space before is taken whatever follows, as the general scan takes it.
  pos_ = pos;
  if (c == '-' || isDigit(c)) return scanPlainNumber(pos, tok);
  if (c != 't' && c != 'f' && c != 'n') return false;
  // The literal reader starts after the first byte.
  pos_ = pos + 1;
  if (scanLiteralInChunk(c, tok)) return true;
  pos_ = pos;
  return false;
}

base::Error jsonScanner::scanStringSlow(jsonTokenView& tok, size_t start) {
  std::string& out = scratch_;
  out.assign(buf_.data() + start, pos_ - start);
  auto done = [&]() -> base::Error {
    tok.s = out;
    return nullptr;
  };

  auto readErr = [](const base::Error& err) -> base::Error {
    if (base::Is(err, base::ErrEOF())) return base::NewError("end of input in JSON string");
    return err;
  };
  auto readU4 = [this](int32_t* r) -> base::Error {
    char u[4] = {0, 0, 0, 0};
    if (readNNextBytes(u, 4, 0)) {
      return base::NewError("invalid unicode sequence in JSON string: " + std::string(u, 4));
    }
    *r = getu4(u);
    return nullptr;
  };

  for (;;) {
    // Copy a run of ordinary bytes from the chunk in one piece.
    const size_t run = pos_;
    pos_ = findQuoteOrBackslash(pos_);
    out.append(buf_.data() + run, pos_ - run);

    char c;
    if (base::Error err = readNextByte(&c)) return readErr(err);
    if (c == '"') return done();
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e;
    if (base::Error err = readNextByte(&e)) return readErr(err);
    // An escape character; after an unpaired high surrogate the byte that follows its backslash is handled
    // here once more.
    for (;;) {
      if (const char plain = simpleEscape(e)) {
        out.push_back(plain);
        break;
      }
      switch (e) {
        case 'u': {
          int32_t r = 0;
          if (base::Error err = readU4(&r)) return err;
          if (!isSurrogate(r)) {
            appendCodePoint(&out, r);
            break;
          }
          char next;
          if (base::Error err = readNextByte(&next)) return readErr(err);
          if (next != '\\') {
            appendCodePoint(&out, -1);
            if (next == '"') return done();
            out.push_back(next);
            break;
          }
          char e2;
          if (base::Error err = readNextByte(&e2)) return readErr(err);
          if (e2 != 'u') {
            appendCodePoint(&out, -1);
            e = e2;
            continue;
          }
          int32_t r2 = 0;
          if (base::Error err = readU4(&r2)) return err;
          if (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
            appendCodePoint(&out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
          } else {
            appendCodePoint(&out, -1);
            appendCodePoint(&out, isSurrogate(r2) ? -1 : r2);
          }
          break;
        }
        default:
          return base::NewError("invalid escape sequence in JSON string '\\" + charText(e) + "'");
      }
      break;
    }
  }
}

base::Error jsonScanner::scanLiteral(char first, jsonTokenView& tok) {
  if (scanLiteralInChunk(first, tok)) return nullptr;
  return scanLiteralSlow(first, tok);
}

bool jsonScanner::scanLiteralInChunk(char first, jsonTokenView& tok) {
  // The whole literal and the byte after it in this chunk: decided in place.
  const char* q = buf_.data() + pos_;
  const size_t avail = len_ - pos_;
  switch (first) {
    case 't':
      if (avail >= 4 && std::memcmp(q, "rue", 3) == 0 && isValueTerminator(q[3])) {
        pos_ += 3;
        tok.t = jttBool;
        tok.b = true;
        return true;
      }
      break;
    case 'n':
      if (avail >= 4 && std::memcmp(q, "ull", 3) == 0 && isValueTerminator(q[3])) {
        pos_ += 3;
        tok.t = jttNull;
        return true;
      }
      break;
    default:
      if (avail >= 5 && std::memcmp(q, "alse", 4) == 0 && isValueTerminator(q[4])) {
        pos_ += 4;
        tok.t = jttBool;
        tok.b = false;
        return true;
      }
      break;
  }
  return false;
}

base::Error jsonScanner::scanLiteralSlow(char first, jsonTokenView& tok) {
  char lit[4] = {first, 0, 0, 0};
  if (base::Error err = readNNextBytes(lit, 3, 1)) return err;

  char follower;
  base::Error ferr = readNextByte(&follower);
  const bool ended = ferr ? base::Is(ferr, base::ErrEOF()) : isValueTerminator(follower);
  const std::string_view text(lit, 4);
  if (text == "true" && ended) {
    stepBack();
    tok.t = jttBool;
    tok.b = true;
    return nullptr;
  }
  if (text == "null" && ended) {
    stepBack();
    tok.t = jttNull;
    return nullptr;
  }
  if (text == "fals" && !ferr && follower == 'e') {
    char after;
    base::Error aerr = readNextByte(&after);
    if (aerr ? base::Is(aerr, base::ErrEOF()) : isValueTerminator(after)) {
      stepBack();
      tok.t = jttBool;
      tok.b = false;
      return nullptr;
    }
  }
  return base::NewError("invalid JSON literal. Position: " + std::to_string(tok.p) + ", literal: " + std::string(text));
}

bool jsonScanner::scanPlainNumber(size_t start, jsonTokenView& tok) {
  // The common shapes, -?(0|[1-9][0-9]*)(\.[0-9]+)? ended by a terminator in this chunk, are read in one
  // pass. At most 15 digits in all: then the digits and the power of ten are exact doubles and one division
  // rounds exactly as the general conversion does.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  // The zero byte at buf_[len_] is neither a digit nor a terminator: the scans stop there without bounds
  // checks, and a number cut by the chunk's end is refused.
  const char* const b = buf_.data();
  const char first = b[start];
  size_t i = start + 1;
  const bool negative = first == '-';
  char lead = first;
  if (negative) {
    if (!isDigit(b[i])) return false;
    lead = b[i++];
  }
  const size_t intStart = i - 1;
  uint64_t m = static_cast<uint64_t>(lead - '0');
  if (lead == '0') {
    if (isDigit(b[i])) return false;
  } else {
    // Wraps for a long run of digits, which the count below refuses.
    while (isDigit(b[i])) m = m * 10 + static_cast<uint64_t>(b[i++] - '0');
  }
  size_t digits = i - intStart;
  size_t fraction = 0;
  if (b[i] == '.') {
    const size_t fracStart = ++i;
    while (isDigit(b[i])) m = m * 10 + static_cast<uint64_t>(b[i++] - '0');
    fraction = i - fracStart;
    if (fraction == 0) return false;
    digits += fraction;
  }
  if (digits > 15 || !isValueTerminator(b[i])) return false;
  pos_ = i;
  if (fraction > 0) {
    const double v = static_cast<double>(m) / kPow10[fraction];
    tok.t = jttDouble;
    tok.d = negative ? -v : v;
    return true;
  }
  const int64_t v = static_cast<int64_t>(m);
  tok.i = negative ? -v : v;
  tok.t = (tok.i >= INT32_MIN && tok.i <= INT32_MAX) ? jttInt32 : jttInt64;
  return true;
}

base::Error jsonScanner::scanNumber(char first, jsonTokenView& tok) {
  if (scanPlainNumber(pos_ - 1, tok)) return nullptr;
  // A number that ends inside this chunk is checked and converted where it lies.
  numberScanState s = first == '-' ? nssSawLeadingMinus : first == '0' ? nssSawLeadingZero : nssSawIntegerDigits;
  bool isDouble = false;
  size_t i = pos_;
  for (; i < len_; ++i) {
    s = nextNumberState(s, buf_[i], false);
    if (s == nssDone || s == nssInvalid) break;
    if (s == nssSawDecimalPoint || s == nssSawExponentLetter) isDouble = true;
  }
  if (i == len_) return scanNumberSlow(first, tok);
  if (s == nssInvalid) {
    pos_ = i + 1;
    return invalidNumber(tok.p);
  }
  const size_t start = pos_ - 1;
  pos_ = i;
  return finishNumber(std::string_view(buf_.data() + start, i - start), isDouble, tok);
}

base::Error jsonScanner::scanNumberSlow(char first, jsonTokenView& tok) {
  std::string& text = scratch_;
  text.assign(1, first);
  numberScanState s = first == '-' ? nssSawLeadingMinus : first == '0' ? nssSawLeadingZero : nssSawIntegerDigits;
  bool isDouble = false;
  for (;;) {
    char c;
    bool eof = false;
    if (base::Error err = readNextByte(&c)) {
      if (!base::Is(err, base::ErrEOF())) return err;
      eof = true;
      c = 0;
    }
    s = nextNumberState(s, c, eof);
    if (s == nssDone || s == nssInvalid) break;
    if (s == nssSawDecimalPoint || s == nssSawExponentLetter) isDouble = true;
    text.push_back(c);
  }
  if (s == nssInvalid) return invalidNumber(tok.p);
  stepBack();
  return finishNumber(text, isDouble, tok);
}

base::Error jsonScanner::finishNumber(std::string_view text, bool isDouble, jsonTokenView& tok) {
  if (!isDouble) {
    const bool negative = text[0] == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.size() <= 18) {
      // Eighteen digits cannot overflow: converted here without the general parser.
      int64_t v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      tok.i = negative ? -v : v;
      tok.t = (tok.i >= INT32_MIN && tok.i <= INT32_MAX) ? jttInt32 : jttInt64;
      return nullptr;
    }
    base::Result<int64_t> i = base::ParseInt64(text);
    if (i.ok()) {
      tok.i = *i;
      tok.t = (*i >= INT32_MIN && *i <= INT32_MAX) ? jttInt32 : jttInt64;
      return nullptr;
    }
  }
  base::Result<double> d = base::ParseFloat64(text);
  if (!d.ok()) return d.error();
  tok.t = jttDouble;
  tok.d = *d;
  return nullptr;
}

}  // namespace quarn::bson::bsonrw
