#pragma once
// The BSON benchmark corpus shared by the byte-layer and streaming benchmarks: flat documents of about
// 200 bytes, documents nested five deep, a document holding an array of 10,000 values, documents of
// UTF-8-heavy strings and a document holding 1 MB of binary data. Built with the byte-layer appenders, the
// same bytes on every run (no randomness). Header-only so that any bench/ program can include it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"

namespace kelvane::bench {

struct CorpusCase {
  std::string name;
  // One or more whole documents; a benchmark handles all of them per iteration.
  std::vector<std::vector<uint8_t>> docs;

  size_t bytes() const {
    size_t n = 0;
    for (const auto& d : docs) n += d.size();
    return n;
  }
};

namespace corpus_detail {

namespace bsoncore = quarn::bsoncore;

inline quarn::bson::primitive::ObjectID SequentialID(uint32_t i) {
  quarn::bson::primitive::ObjectID oid;
  for (int b = 0; b < 12; ++b)
    oid.bytes[static_cast<size_t>(b)] = static_cast<uint8_t>((i * 31u + static_cast<uint32_t>(b)) & 0xff);
  return oid;
}

// About 200 bytes: the mix of a typical record.
inline std::vector<uint8_t> FlatDocument(uint32_t i) {
  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendObjectIDElement(d, "_id", SequentialID(i));
  bsoncore::AppendStringElement(d, "name", "customer-" + std::to_string(i));
  bsoncore::AppendStringElement(d, "email", "someone" + std::to_string(i) + "@example.test");
  bsoncore::AppendInt32Element(d, "age", static_cast<int32_t>(20 + i % 50));
  bsoncore::AppendInt64Element(d, "balance", int64_t{1000000} + i);
  bsoncore::AppendDoubleElement(d, "score", 0.5 + i);
  bsoncore::AppendBooleanElement(d, "active", i % 2 == 0);
  bsoncore::AppendHeader(d, bsoncore::Type::DateTime, "created");
  bsoncore::AppendDateTime(d, int64_t{1700000000000} + i);
  bsoncore::AppendTimestampElement(d, "ts", 1700000000u + i, i);
  bsoncore::AppendStringElement(d, "city", "Springfield");
  bsoncore::AppendStringElement(d, "note", "regular account, no flags");
  bsoncore::AppendInt32Element(d, "visits", static_cast<int32_t>(i * 7));
  (void)bsoncore::AppendDocumentEnd(d, start);
  return d;
}

// Each level holds a few scalars and the next level, five levels below the top.
inline void AppendNestedLevel(bsoncore::Buffer& d, int level, uint32_t i) {
  bsoncore::AppendInt32Element(d, "level", level);
  bsoncore::AppendStringElement(d, "label", "depth-" + std::to_string(level));
  bsoncore::AppendDoubleElement(d, "weight", level * 1.25 + i);
  if (level == 5) return;
  int32_t sub = bsoncore::AppendDocumentElementStart(d, "child");
  AppendNestedLevel(d, level + 1, i);
  (void)bsoncore::AppendDocumentEnd(d, sub);
}

inline std::vector<uint8_t> NestedDocument(uint32_t i) {
  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  AppendNestedLevel(d, 0, i);
  (void)bsoncore::AppendDocumentEnd(d, start);
  return d;
}

inline std::vector<uint8_t> ArrayDocument() {
  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  int32_t arr = bsoncore::AppendArrayElementStart(d, "values");
  for (int i = 0; i < 10000; ++i) {
    std::string key = std::to_string(i);
    if (i % 2 == 0) {
      bsoncore::AppendInt32Element(d, key, i);
    } else {
      bsoncore::AppendDoubleElement(d, key, i * 0.5);
    }
  }
  (void)bsoncore::AppendArrayEnd(d, arr);
  (void)bsoncore::AppendDocumentEnd(d, start);
  return d;
}

inline std::vector<uint8_t> Utf8Document(uint32_t i) {
  // Two-, three- and four-byte sequences: Greek, CJK and emoji.
  static const std::string_view pieces[] = {"\xce\xb1\xce\xb2\xce\xb3\xce\xb4 ",
                                            "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ",
                                            "\xf0\x9f\x98\x80\xf0\x9f\x9a\x80 ", "caf\xc3\xa9 "};
  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  for (int f = 0; f < 8; ++f) {
    std::string text;
    for (int r = 0; r < 12; ++r) text += pieces[static_cast<size_t>((f + r + static_cast<int>(i)) % 4)];
    bsoncore::AppendStringElement(d, "text" + std::to_string(f), text);
  }
  (void)bsoncore::AppendDocumentEnd(d, start);
  return d;
}

inline std::vector<uint8_t> BinaryDocument() {
  std::vector<uint8_t> blob(1 << 20);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  bsoncore::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendStringElement(d, "name", "blob");
  bsoncore::AppendBinaryElement(d, "data", 0, blob);
  (void)bsoncore::AppendDocumentEnd(d, start);
  return d;
}

}  // namespace corpus_detail

// The corpus: "flat" (1,000 documents of about 200 bytes), "nested5" (100 documents five levels deep),
// "array10k" (one document, an array of 10,000 values), "utf8" (100 documents of multi-byte strings) and
// "binary1mb" (one document with 1 MB of binary data).
inline const std::vector<CorpusCase>& BSONCorpus() {
  static const std::vector<CorpusCase> corpus = [] {
    using namespace corpus_detail;
    std::vector<CorpusCase> c;
    CorpusCase flat{"flat", {}};
    for (uint32_t i = 0; i < 1000; ++i) flat.docs.push_back(FlatDocument(i));
    c.push_back(std::move(flat));
    CorpusCase nested{"nested5", {}};
    for (uint32_t i = 0; i < 100; ++i) nested.docs.push_back(NestedDocument(i));
    c.push_back(std::move(nested));
    c.push_back({"array10k", {ArrayDocument()}});
    CorpusCase utf8{"utf8", {}};
    for (uint32_t i = 0; i < 100; ++i) utf8.docs.push_back(Utf8Document(i));
    c.push_back(std::move(utf8));
    c.push_back({"binary1mb", {BinaryDocument()}});
    return c;
  }();
  return corpus;
}

}  // namespace kelvane::bench
