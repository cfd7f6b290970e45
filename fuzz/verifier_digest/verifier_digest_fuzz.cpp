// Arbitrary bytes as a document through the document digests and keys. Oracle: equal documents give equal
// digests and keys: the same bytes at another address, the document rebuilt element by element, the
// document with its _id moved to the front (against the digest taken as if it were there), and the
// one-element document of its _id (against the simple key). Every digest also agrees with a plain FNV-1a
// loop over the document's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "verifier/digest/digest.h"

namespace {

namespace bsoncore = quarn::bsoncore;
using verifier::digest::Digest;
using verifier::digest::HashDocument;
using verifier::digest::HashDocumentWithIDSort;
using verifier::digest::Key;

uint64_t plainFNV64(const uint8_t* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

bool sameDigest(const base::Result<Digest>& a, const base::Result<Digest>& b) {
  if (a.ok() != b.ok()) return false;
  return !a.ok() || (a->Sum == b->Sum && a->Key == b->Key);
}

// The document built anew from its elements, in the given order.
std::vector<uint8_t> rebuilt(const std::vector<bsoncore::Element>& elems) {
  base::Buffer out;
  std::vector<base::ByteView> views;
  for (const bsoncore::Element& e : elems) views.push_back(e.bytes());
  bsoncore::BuildDocument(out, std::span<const base::ByteView>(views));
  return std::vector<uint8_t>(out.begin(), out.end());
}

void checkKey(const Key& k) {
  if (!k.IsSimple() || !(k.ToSimple() == k) || k.IsEmpty()) __builtin_trap();
  // The one-element document {_id: value} keys the same document.
  base::Buffer el;
  bsoncore::AppendValueElement(el, "_id", k.ID());
  base::Buffer idDoc;
  bsoncore::BuildDocument(idDoc, {base::ByteView(el.data(), el.size())});
  base::Result<Key> fromDocKey = verifier::digest::NewKeyFromDocKey(bsoncore::Document(idDoc), false);
  if (!fromDocKey.ok() || !(*fromDocKey == k)) __builtin_trap();
  if (k.String().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bsoncore::Document doc(base::ByteView(data, size));
  const base::Result<Digest> d = HashDocument(doc);

  // The same bytes elsewhere, with other bytes after them.
  std::vector<uint8_t> moved(data, data + size);
  moved.push_back(0xAB);
  if (!sameDigest(d, HashDocument(bsoncore::Document(base::ByteView(moved.data(), size))))) __builtin_trap();

  if (d.ok()) {
    const size_t declared = static_cast<size_t>(base::LoadLE<int32_t>(data));
    if (d->Sum.Value != plainFNV64(data, declared)) __builtin_trap();
    checkKey(d->Key);
    if (!sameDigest(d, HashDocumentWithIDSort(doc))) __builtin_trap();
    // Rebuilt element by element, a well-formed document is the same document.
    if (doc.Validate().ok() && declared == size) {
      std::vector<uint8_t> again = rebuilt(doc.Elements().value());
      if (!sameDigest(d, HashDocument(bsoncore::Document(base::ByteView(again.data(), again.size()))))) {
        __builtin_trap();
      }
    }
    return 0;
  }

  if (base::Is(d.error(), verifier::digest::errIDNotFirst())) {
    const base::Result<Digest> sorted = HashDocumentWithIDSort(doc);
    base::Result<std::vector<bsoncore::Element>> elems = doc.Elements();
    if (sorted.ok() != elems.ok()) __builtin_trap();
    if (!sorted.ok()) return 0;
    std::stable_partition(elems->begin(), elems->end(),
                          [](const bsoncore::Element& e) { return e.CompareKey(std::string_view("_id")); });
    // The digest taken as if _id were first is the digest of the document with _id moved first, when the
    // elements fill the document exactly.
    std::vector<uint8_t> reordered = rebuilt(*elems);
    const base::Result<Digest> direct =
        HashDocument(bsoncore::Document(base::ByteView(reordered.data(), reordered.size())));
    if (!direct.ok()) __builtin_trap();
    if (static_cast<size_t>(base::LoadLE<int32_t>(data)) == reordered.size() && !sameDigest(sorted, direct)) {
      __builtin_trap();
    }
    if (!(sorted->Key == direct->Key)) __builtin_trap();
    checkKey(sorted->Key);
  }
  return 0;
}
