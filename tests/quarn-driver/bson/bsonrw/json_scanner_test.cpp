/*
 * Feeds JSON text to the scanner and compares the resulting tokens, errors and positions with
 * expected ones. Most checks flatten the token stream into one line of text, so a case is just an
 * input and a string. The byte source behind the scanner is chosen per test: it can cut the input
 * into chunks of a given size, fail midway or deliver nothing. Many inputs are scanned both in
 * large chunks and one byte at a time, since the chunking must not change the tokens.
 */
#include "quarn-driver/bson/bsonrw/json_scanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "quarn-driver/bson/bsonrw/extjson_test_util.h"

namespace quarn::bson::bsonrw {
namespace {

using testutil::ChunkReader;

// The prefix keeps the number types apart: 1 gives i32:1 while 1.0 gives d:1. Tokens without a
// case of their own, such as brackets, commas and colons, show their character.
std::string render(const jsonToken& t) {
  switch (t.t) {
    case jttInt32:
      return "i32:" + std::to_string(t.i);
    case jttInt64:
      return "i64:" + std::to_string(t.i);
    case jttDouble:
      return "d:" + base::FormatDoubleG(t.d);
    case jttString:
      return "s:" + t.s;
    case jttBool:
      return t.b ? "true" : "false";
    case jttNull:
      return "null";
    case jttEOF:
      return "EOF";
    default:
      return std::string(1, t.c);
  }
}

// Every token up to and including the first jttEOF, or up to an error ("ERR:" and its text).
std::string scanAll(base::Reader* r) {
  jsonScanner js(r);
  std::string out;
  // The bound turns a scanner that never reaches the end into a failed comparison instead of a
  // hanging test.
  for (int guard = 0; guard < 10000; ++guard) {
    base::Result<jsonToken> tok = js.nextToken();
    if (!out.empty()) out += ' ';
    // Tokens read before the error stay in the text, so a case also shows how far the scan came.
    if (!tok.ok()) return out + "ERR:" + tok.error().Message();
    out += render(*tok);
    if (tok->t == jttEOF) return out;
  }
  return out + "no end";
}

// Hands out at most chunk bytes per read; the default keeps short inputs in one piece.
std::string scanAll(std::string_view in, size_t chunk = 512) {
  ChunkReader r(in, chunk);
  return scanAll(&r);
}

// The number cases sit on the type limits: 2147483647 is still an int32, 2147483648 becomes an
// int64, and 9223372036854775808, one past the int64 maximum, becomes a double. A fraction or an
// exponent gives a double even for a whole value such as 1e2.
TEST(JSONScanner, Tokens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {R"({"a": [1, -2.5, true, false, null]})", "{ s:a : [ i32:1 , d:-2.5 , true , false , null ] } EOF"},
      {"true]", "true ] EOF"},
      {"12}", "i32:12 } EOF"},
      {"null,false}", "null , false } EOF"},
      {"0 -0 2147483647 -2147483648", "i32:0 i32:0 i32:2147483647 i32:-2147483648 EOF"},
      {"2147483648 -2147483649", "i64:2147483648 i64:-2147483649 EOF"},
      {"9223372036854775807 -9223372036854775808", "i64:9223372036854775807 i64:-9223372036854775808 EOF"},
      {"9223372036854775808", "d:9.223372036854776e+18 EOF"},
      {"1.0 1e2 1E+2 0.5 -0.0 1e-400", "d:1 d:100 d:100 d:0.5 d:-0 d:0 EOF"},
      // A byte that is not whitespace to this scanner (form feed) cannot start a token.
      {"\f1", "ERR:invalid JSON input. Position: 0. Character: \f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanAll(c.in), c.want) << c.in;
    EXPECT_EQ(scanAll(c.in, 1), c.want) << c.in << " (one byte per read)";
  }
}

// A literal cut off by the end of input reports EOF, while a wrong letter or a wrong following
// byte reports the literal. A number must be followed by a byte that may end it, so 1: and 1 with
// a NUL fail; that NUL needs the explicit length to get into the string. The byte FF is shown in
// the message as the character U+00FF, two bytes in UTF-8.
TEST(JSONScanner, MalformedInput) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"tru", "ERR:EOF"},
      {"falsy", "ERR:invalid JSON literal. Position: 0, literal: fals"},
      {"true1", "ERR:invalid JSON literal. Position: 0, literal: true"},
      {"nul", "ERR:EOF"},
      {"nulll", "ERR:invalid JSON literal. Position: 0, literal: null"},
      {"[ trUe", "[ ERR:invalid JSON literal. Position: 2, literal: trUe"},
      {"01", "ERR:invalid JSON number. Position: 0"},
      {"-", "ERR:invalid JSON number. Position: 0"},
      {"- 1", "ERR:invalid JSON number. Position: 0"},
      {"1.", "ERR:invalid JSON number. Position: 0"},
      {"1.e5", "ERR:invalid JSON number. Position: 0"},
      {"1e", "ERR:invalid JSON number. Position: 0"},
      {"1e+", "ERR:invalid JSON number. Position: 0"},
      {"1x", "ERR:invalid JSON number. Position: 0"},
      {"1:", "ERR:invalid JSON number. Position: 0"},
      {std::string("1\0", 2), "ERR:invalid JSON number. Position: 0"},
      {"1e400", "ERR:cannot read \"1e400\" as a number: value out of range"},
      {"-1e99999999999999999999", "ERR:cannot read \"-1e99999999999999999999\" as a number: value out of range"},
      {".5", "ERR:invalid JSON input. Position: 0. Character: ."},
      {"+1", "ERR:invalid JSON input. Position: 0. Character: +"},
      {"\xFF", "ERR:invalid JSON input. Position: 0. Character: \xC3\xBF"},
      {R"("abc)", "ERR:end of input in JSON string"},
      {R"("abc\)", "ERR:end of input in JSON string"},
      {R"("\u12)", "ERR:invalid unicode sequence in JSON string: 12" + std::string(2, '\0')},
      {R"("\x")", "ERR:invalid escape sequence in JSON string '\\x'"},
      {R"("\uD83D\)", "ERR:end of input in JSON string"},
      {R"("\uD83D\q")", "ERR:invalid escape sequence in JSON string '\\q'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanAll(c.in), c.want) << c.in;
    // Positions count within the chunk, so one byte per read moves every position to 0.
    bool positioned = c.want.find("Position: ") != std::string::npos && c.want.find("Position: 0") == std::string::npos;
    // Leaves out the case whose error is at position 2; those at position 0 read the same for both
    // chunk sizes.
    if (!positioned) {
      EXPECT_EQ(scanAll(c.in, 1), c.want) << c.in << " (one byte per read)";
    }
  }
}

TEST(JSONScanner, HugeNumbers) {
  // Digits far beyond 64 bits become a double, or the range error; tiny values round to zero.
  std::string big = "1" + std::string(300, '0');
  EXPECT_EQ(scanAll(big), "d:1e+300 EOF");
  // This is 1e400, beyond the largest double of about 1.8e308.
  std::string tooBig = "1" + std::string(400, '0');
  EXPECT_EQ(scanAll(tooBig), "ERR:cannot read \"" + tooBig + "\" as a number: value out of range");
  std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(scanAll(tiny), "d:0 EOF");
  // Over 100000 characters at 7 per read: the number's text has to be gathered across more than
  // 14000 chunks.
  std::string longFraction = "1." + std::string(100000, '5');
  EXPECT_EQ(scanAll(longFraction, 7), "d:1.5555555555555556 EOF");
}

TEST(JSONScanner, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9\u0000")", std::string("\xC3\xA9\0", 3)},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D")", "\xEF\xBF\xBD"},
      {R"("\uD83Dx")", "\xEF\xBF\xBDx"},
      {R"("\uD83D\n")", "\xEF\xBF\xBD\n"},
      {R"("\uDE00\uD83D")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\uD83D\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\u12G4")", "\xEF\xBF\xBD"},
      // Raw control bytes and bytes that are not UTF-8 are kept as they are.
      {"\"a\tb\x01\xFF\"", "a\tb\x01\xFF"},
  };
  for (const auto& c : cases) {
    // Sizes 1 and 3 cut the escapes, and the surrogate pair, at different places.
    for (size_t chunk : {size_t{512}, size_t{1}, size_t{3}}) {
      ChunkReader r(c.in, chunk);
      jsonScanner js(&r);
      base::Result<jsonToken> tok = js.nextToken();
      ASSERT_TRUE(tok.ok()) << c.in << ": " << tok.error().Message();
      EXPECT_EQ(tok->t, jttString) << c.in;
      EXPECT_EQ(tok->s, c.want) << c.in << " chunk " << chunk;
      // The end must follow at once, which shows that the closing quote was consumed with the
      // string.
      base::Result<jsonToken> end = js.nextToken();
      ASSERT_TRUE(end.ok());
      EXPECT_EQ(end->t, jttEOF) << c.in;
    }
  }
}

TEST(JSONScanner, NumbersInOneChunkConvertAsNumbersAcrossChunks) {
  // A number whose end lies in the chunk is converted in place; read one byte at a time it always crosses a
  // chunk. Both must give the same token, bit for bit, around every digit-count limit and rounding case.
  std::vector<std::string> numbers = {
      "0.1", "0.3", "-0.0", "0.30000000000000004", "2.2250738585072014", "123456789012345.6", "1234567890123456.7",
      "999999999999999.9", "9007199254740993", "-9007199254740993.5", "123456789012345678", "1234567890123456789",
      "-2147483648", "2147483648", "0.000000000000001",
      // Digits and a power of ten that both round: one rounding too many.
      "9960.538129790233", "9048579713431.219", "1030351574.8823385", "9318790182.71620419", "58666727966225.5170"};
  // A fixed seed and wrapping unsigned arithmetic give the same 3000 numbers on every run.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int n = 0; n < 3000; ++n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const int digits = 1 + static_cast<int>((seed >> 33) % 19);
    std::string text = (seed >> 62) & 1 ? "-" : "";
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + (seed >> (d % 50)) % 10);
    // A leading zero before further digits is invalid JSON, so it is replaced. A lone 0 may stay.
    if (text.size() > 1 && text[text[0] == '-' ? 1 : 0] == '0') text[text[0] == '-' ? 1 : 0] = '7';
    const int point = static_cast<int>((seed >> 40) % static_cast<uint64_t>(digits + 1));
    // point counts the digits after the dot, from the end so that a sign does not matter: -1234
    // with 2 gives -12.34. The values 0 and digits would leave one side empty, so they insert no
    // dot.
    if (point > 0 && point < digits) text.insert(text.size() - static_cast<size_t>(point), ".");
    numbers.push_back(text);
  }
  for (const std::string& num : numbers) {
    for (const std::string& in : {"[" + num + "]", num + " ", num + ","}) {
      const std::string whole = scanAll(in);
      EXPECT_EQ(whole, scanAll(in, 1)) << in;
      // Two equal error texts would satisfy the comparison above, so errors are ruled out
      // separately.
      EXPECT_EQ(whole.find("ERR"), std::string::npos) << in;
    }
  }
}

TEST(JSONScanner, PositionsAreOffsetsWithinTheChunk) {
  // A token starting at input offset 600 sits at offset 88 of the second 512-byte chunk.
  std::string in = "[" + std::string(598, ' ') + ",5]";
  ChunkReader r(in, 512);
  jsonScanner js(&r);
  std::vector<int64_t> positions;
  for (;;) {
    base::Result<jsonToken> tok = js.nextToken();
    ASSERT_TRUE(tok.ok());
    positions.push_back(tok->p);
    if (tok->t == jttEOF) break;
  }
  // The comma at input offset 599 is at 87, the 5 at 88 and the bracket at 89; the end token
  // reports 0.
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 87, 88, 89, 0}));

  std::string bad = std::string(600, ' ') + "?";
  EXPECT_EQ(scanAll(bad), "ERR:invalid JSON input. Position: 88. Character: ?");
}

// Each tail starts at offset 509, so three bytes fall before the boundary: 123 and 45, for
// example. Finding the bracket shows that scanning resumed properly after the token.
TEST(JSONScanner, TokenSplitAcrossChunks) {
  // A number, literal and string each cut by the chunk boundary at 512.
  for (std::string tail : {"12345", "false", "\"abcd\""}) {
    std::string in = "[" + std::string(508, ' ') + tail + "]";
    std::string got = scanAll(in, 512);
    EXPECT_NE(got.find("]"), std::string::npos) << got;
    EXPECT_EQ(got.find("ERR"), std::string::npos) << got;
  }
}

// The end of input also serves as a valid end for the number 1.
TEST(JSONScanner, EndOfInputRepeatsWithoutReadingAgain) {
  ChunkReader r("1", 512);
  jsonScanner js(&r);
  ASSERT_EQ(js.nextToken()->t, jttInt32);
  for (int i = 0; i < 3; ++i) {
    base::Result<jsonToken> tok = js.nextToken();
    ASSERT_TRUE(tok.ok());
    EXPECT_EQ(tok->t, jttEOF);
    EXPECT_EQ(tok->p, 0);
  }
  EXPECT_EQ(r.reads(), 1);  // the bytes came with the end-of-input error
}

// A source may report its end together with the last bytes or in a later read; both must give the
// same tokens.
TEST(JSONScanner, BytesDeliveredWithEndOfInputAreScanned) {
  ChunkReader r("[1]", 512, /*eofWithData=*/true);
  EXPECT_EQ(scanAll(&r), "[ i32:1 ] EOF");
  ChunkReader late("[1]", 512, /*eofWithData=*/false);
  EXPECT_EQ(scanAll(&late), "[ i32:1 ] EOF");
}

TEST(JSONScanner, SourceErrorsPassUnchangedAndAreKept) {
  base::Error boom = base::NewError("disk on fire");
  testutil::FailingReader r("[1, 2", boom);
  jsonScanner js(&r);
  std::vector<std::string> got;
  base::Error err;
  // Stops at the first error; the bound only matters if none comes.
  for (int i = 0; i < 10 && !err; ++i) {
    auto tok = js.nextToken();
    if (tok.ok())
      got.push_back(render(*tok));
    else
      err = tok.error();
  }
  // The 2 is ended by the failure, which is not the end of input: the number reports it.
  EXPECT_EQ(got, (std::vector<std::string>{"[", "i32:1", ","}));
  EXPECT_EQ(err, boom);
  // The error is remembered: a further call returns it again without touching the source.
  int reads = r.reads();
  auto again = js.nextToken();
  EXPECT_EQ(again.error(), boom);
  EXPECT_EQ(r.reads(), reads);
}

// Without this error, a source that returns nothing could keep the scanner reading forever.
TEST(JSONScanner, SourceThatNeverDeliversIsAnError) {
  testutil::SilentReader r;
  jsonScanner js(&r);
  auto tok = js.nextToken();
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().Message(), "byte source returned neither bytes nor an error");
}

}  // namespace
}  // namespace quarn::bson::bsonrw
