// Reads arbitrary bytes as Extended JSON. Whatever the input, reading ends with a value or an error; text
// that was read is written canonically, and that text must read back and write again unchanged once
// invalid UTF-8 has been replaced. The relaxed text must read back (relaxed) to itself. The input is also
// parsed as a decimal text and checked against an independent reading of its digits.
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../entropic.h"
#include "base/io.h"
#include "quarn-driver/bson/bsonrw/copier.h"
#include "quarn-driver/bson/bsonrw/extjson_reader.h"
#include "quarn-driver/bson/bsonrw/extjson_writer.h"
#include "quarn-driver/bson/primitive/decimal128.h"

namespace {

using namespace quarn::bson::bsonrw;

ExtJSONValueWriterPool& pool() {
  static ExtJSONValueWriterPool* p = new ExtJSONValueWriterPool();
  return *p;
}

// Reads text and writes what it holds as a document: a top-level document as it is, any other top-level
// value as the element "v". False when reading fails.
bool rewrite(std::string_view text, bool readCanonical, bool writeCanonical, std::string* out) {
  base::MemoryReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto vr = NewExtJSONValueReader(&src, readCanonical);
  if (!vr.ok()) return false;
  SliceWriter sw;
  std::unique_ptr<ValueWriter> vw = pool().Get(&sw, writeCanonical, false);
  base::Status st;
  if ((*vr)->Type() == quarn::bson::bsontype::Type::EmbeddedDocument) {
    st = Copier().CopyDocument(*vw, **vr);
  } else {
    auto dw = vw->WriteDocument();
    auto ew = (*dw)->WriteDocumentElement("v");
    st = Copier().CopyValue(**ew, **vr);
    if (st.ok()) st = (*dw)->WriteDocumentEnd();
  }
  pool().Put(vw);
  if (!st.ok()) return false;
  out->assign(sw.bytes().begin(), sw.bytes().end());
  return true;
}

// Skips every element of a top-level document, then expects its end.
void skipAll(std::string_view text, bool canonical) {
  base::MemoryReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto vr = NewExtJSONValueReader(&src, canonical);
  if (!vr.ok()) return;
  auto dr = (*vr)->ReadDocument();
  if (!dr.ok()) return;
  for (int i = 0; i < 100000; ++i) {
    auto el = (*dr)->ReadElement();
    if (!el.ok()) return;
    if (!el->value->Skip().ok()) return;
  }
}

// A decimal text read by hand: the significant digits (no leading or trailing zeros) and the exponent of the
// last of them. False when the text is not a plain number or its exponent leaves the 64-bit range.
struct DecimalText {
  bool negative = false;
  std::string digits;
  __int128 exp = 0;
};
bool readDecimalText(std::string_view t, DecimalText* out) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) out->negative = t[i++] == '-';
  std::string all;
  __int128 exp = 0;
  bool point = false;
  for (; i < t.size() && ((t[i] >= '0' && t[i] <= '9') || (t[i] == '.' && !point)); ++i) {
    if (t[i] == '.') {
      point = true;
      continue;
    }
    all += t[i];
    if (point) --exp;
  }
  if (all.empty()) return false;
  if (i < t.size()) {
    if (t[i] != 'e' && t[i] != 'E') return false;
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i == t.size()) return false;
    __int128 e = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      e = e * 10 + (t[i] - '0');
      if (e > (__int128{1} << 64)) return false;
    }
    e = neg ? -e : e;
    if (e > INT64_MAX || e < INT64_MIN) return false;
    exp += e;
  }
  size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) {
    out->exp = exp;
    return true;
  }
  size_t last = all.find_last_not_of('0');
  out->digits = all.substr(first, last - first + 1);
  out->exp = exp + static_cast<__int128>(all.size() - 1 - last);
  return true;
}

// A decimal text parses to exactly its value, and it parses whenever that value fits without rounding.
void checkDecimal(std::string_view text) {
  DecimalText want;
  if (!readDecimalText(text, &want)) return;
  auto d = quarn::bson::primitive::ParseDecimal128(text);
  if (want.digits.empty()) {
    if (want.exp < INT64_MIN) return;  // the exponent less the fraction digits leaves the 64-bit range
    if (!d.ok() || !d->BigIntValue().ok() || d->BigIntValue()->value != 0) std::abort();
    return;
  }
  const auto n = static_cast<__int128>(want.digits.size());
  const bool fits = n <= 34 && want.exp >= -6176 && (want.exp <= 6111 || n + want.exp - 6111 <= 34);
  if (!d.ok()) {
    if (fits) std::abort();
    return;
  }
  if (!fits) std::abort();
  auto form = d->BigIntValue();
  if (!form.ok()) std::abort();
  quarn::bson::primitive::BigInt v = form->value;
  __int128 exp = form->exp;
  if ((v < 0) != want.negative) std::abort();
  if (v < 0) v = -v;
  while (v % 10 == 0) {
    v /= 10;
    ++exp;
  }
  std::string digits;
  for (; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  if (digits != want.digits || exp != want.exp) std::abort();
}

std::string withReplacementUnescaped(std::string s) {
  static constexpr std::string_view kEscaped = "\\ufffd", kRaw = "\xEF\xBF\xBD";
  for (size_t at = s.find(kEscaped); at != std::string::npos; at = s.find(kEscaped, at + kRaw.size())) {
    s.replace(at, kEscaped.size(), kRaw);
  }
  return s;
}

void checkOne(const uint8_t* data, size_t size) {
  const bool canonical = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  checkDecimal(text);
  skipAll(text, canonical);
  std::string relaxed, relaxedAgain;
  if (rewrite(text, canonical, false, &relaxed)) {
    if (!rewrite(relaxed, false, false, &relaxedAgain)) std::abort();
    // Invalid UTF-8 was written as escaped replacement characters, which read back as the character itself.
    if (withReplacementUnescaped(relaxedAgain) != withReplacementUnescaped(relaxed)) std::abort();
  }

  std::string t1, t2, t3;
  if (!rewrite(text, canonical, true, &t1)) return;
  if (!rewrite(t1, true, true, &t2)) std::abort();  // canonical output must read back
  if (!rewrite(t2, true, true, &t3)) std::abort();
  if (t2 != t3) std::abort();
}

struct Input {
  const uint8_t* data;
  size_t size;
};

}  // namespace

// Every input runs the reader and the writer several times, which gives it many coverage features.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  kelvane::fuzz::EntropicOffUnlessChosen(argc, argv);
  return 0;
}

namespace {

// The deepest bracket nesting of the text outside strings (near enough to choose a stack).
int nesting(const uint8_t* data, size_t size) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (nesting(data, size) < 200) {
    checkOne(data, size);
    return 0;
  }
  // The copier recurses once per nesting level (up to 200 objects and 1000 arrays), with the
  // large frames of a sanitizer build: it runs on a thread with room for that.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{256} << 20);
  Input in{data, size};
  pthread_t th;
  if (pthread_create(
          &th, &attr,
          [](void* p) -> void* {
            auto* i = static_cast<Input*>(p);
            checkOne(i->data, i->size);
            return nullptr;
          },
          &in) != 0) {
    std::abort();
  }
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
