// Arbitrary bytes through document validation, key-path lookup, element and value walks, the texts and
// document sequences.
// Input layout: one byte n, then n key-path bytes (keys separated by '.'), then the document bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/document_sequence.h"

using namespace quarn::bsoncore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t n = std::min<size_t>(data[0], size - 1);
  std::string_view pathText(reinterpret_cast<const char*>(data + 1), n);
  // Copy into an exact-size buffer so that any read past the end is caught.
  std::vector<uint8_t> bytes(data + 1 + n, data + size);
  Document doc{ByteView(bytes)};

  std::vector<std::string_view> path;
  size_t start = 0;
  for (size_t i = 0; i <= pathText.size(); ++i) {
    if (i == pathText.size() || pathText[i] == '.') {
      path.push_back(pathText.substr(start, i - start));
      start = i + 1;
    }
  }

  bool valid = doc.Validate().ok();
  (void)Array(ByteView(bytes)).Validate();
  auto found = doc.LookupErr(std::span<const std::string_view>(path));
  if (found.ok()) {
    (void)found->Validate();
    (void)found->String();
    (void)found->DebugString();
    (void)found->AsInt64OK();
  }
  std::vector<Value> values;
  (void)doc.Values(&values);
  for (const Value& v : values) {
    if (auto d = v.DocumentOK()) (void)d->Validate();
    (void)v.String();
  }
  (void)doc.String();
  (void)doc.DebugString();
  (void)Array(ByteView(bytes)).String();
  (void)doc.IndexErr(3);
  for (DocumentSequenceStyle style : {ConcatenatedSequenceStyle, ArraySequenceStyle}) {
    DocumentSequence seq{style, ByteView(bytes)};
    (void)seq.DocumentCount();
    (void)seq.Empty();
    (void)seq.Documents();
    for (int i = 0; i < 64; ++i) {
      auto next = seq.Next();
      if (seq.Pos > bytes.size()) __builtin_trap();
      if (!next.ok() && seq.Pos >= bytes.size()) break;
    }
  }
  if (valid) {
    auto elems = doc.Elements();
    if (!elems.ok()) __builtin_trap();  // a valid document's elements all validate
  }
  return 0;
}
