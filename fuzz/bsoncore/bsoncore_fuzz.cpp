// Arbitrary bytes through document validation, key-path lookup, element and value walks, the texts and
// document sequences. For a valid document, the key-path lookup and the texts agree with a plain walk of the
// elements.
// Input layout: one byte n, then n key-path bytes (keys separated by '.'), then the document bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/document_sequence.h"

using namespace quarn::bsoncore;

namespace {

bool sameValue(const Value& a, const Value& b) {
  return a.Type == b.Type && a.Data.size() == b.Data.size() && std::equal(a.Data.begin(), a.Data.end(), b.Data.begin());
}

// The key path looked up by walking the elements, level by level, taking the first element with the key.
// Found: the value; not found (or a failure before a match): nothing.
std::optional<Value> walkLookup(Document doc, const std::vector<std::string_view>& path) {
  for (size_t level = 0; level < path.size(); ++level) {
    std::vector<Element> elems;
    (void)doc.Elements(&elems);  // the elements read before any failure
    const Element* match = nullptr;
    for (const Element& e : elems) {
      if (e.Key() == path[level]) {
        match = &e;
        break;
      }
    }
    if (match == nullptr) return std::nullopt;
    auto v = match->ValueErr();
    if (!v.ok()) return std::nullopt;
    if (level + 1 == path.size()) return *v;
    if (v->Type != Type::EmbeddedDocument && v->Type != Type::Array) return std::nullopt;
    auto inner = ReadLengthBytes(v->Data);
    if (!inner.ok) return std::nullopt;
    doc = Document(v->Data);
  }
  return std::nullopt;
}

void checkAgainstWalk(const Document& doc, const std::vector<std::string_view>& path) {
  auto found = doc.LookupErr(std::span<const std::string_view>(path));
  auto walked = walkLookup(doc, path);
  if (found.ok() != walked.has_value()) __builtin_trap();
  if (found.ok() && !sameValue(*found, *walked)) __builtin_trap();
  // The document's text is its elements' texts, and each element's text its key and its value's text.
  auto elems = doc.Elements();
  if (!elems.ok()) __builtin_trap();
  std::string text = "{";
  for (size_t i = 0; i < elems->size(); ++i) {
    const Element& e = (*elems)[i];
    std::string valueText = e.Value().String();
    if (e.String() != "\"" + e.Key() + "\": " + valueText) __builtin_trap();
    text += (i == 0 ? "" : ",") + e.String();
  }
  if (doc.String() != text + "}") __builtin_trap();
}

}  // namespace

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
  if (valid) checkAgainstWalk(doc, path);  // a valid document's elements all validate
  return 0;
}
