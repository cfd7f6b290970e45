#pragma once
// The JSON scanner under the Extended JSON parser: turns a byte stream into tokens, one per call.
// A scanner belongs to one reader and is not thread-safe.
#include <array>
#include <cstdint>
#include <string>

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

class jsonScanner {
 public:
  static constexpr size_t kChunkSize = 512;

  // r must outlive the scanner.
  explicit jsonScanner(base::Reader* r) : r_(r) {}

  base::Result<jsonToken> nextToken();

 private:
  base::Error readIntoBuf();
  base::Error readNextByte(char* b);
  base::Error readNNextBytes(char* dst, int n, int offset);
  void stepBack() {
    if (pos_ > 0) --pos_;
  }
  base::Result<jsonToken> scanString();
  base::Result<jsonToken> scanLiteral(char first);
  base::Result<jsonToken> scanNumber(char first);

  base::Reader* r_;
  std::array<char, kChunkSize> buf_{};
  size_t len_ = 0;
  size_t pos_ = 0;
  base::Error lastReadErr_;
};

}  // namespace quarn::bson::bsonrw
