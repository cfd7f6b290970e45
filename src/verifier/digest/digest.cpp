/*
 * Turns raw BSON bytes into document keys and FNV-1a digests, working on the encoded form.
 * HashDocument bounds the input with declaredBytes, checks that _id comes first, then pairs the
 * key from NewKeyFromID with a 64-bit hash of the whole range; HashDocumentWithIDSort calls it
 * first and rehashes in a changed order only on errIDNotFirst. Keys are filled by makeKey, which
 * hands the _id bytes to assign, where inline or heap storage is chosen. From then on len_ tells
 * which union member is live, so the two must change together.
 */
#include "verifier/digest/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/programming_error.h"
#include "quarn-driver/bsoncore/errors.h"

namespace verifier::digest {

// The state is the whole memory of the chain, so hashing a range in pieces, each call given the
// last result, equals hashing it in one go; simpleKeyHash relies on this. An empty range returns
// the state unchanged.
uint32_t FNV32a(base::ByteView bytes, uint32_t state) {
  for (uint8_t b : bytes) state = (state ^ b) * kFNV32Prime;
  return state;
}

uint64_t FNV64a(base::ByteView bytes, uint64_t state) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // The hash is one chain of dependent steps; unrolling only saves the loop's own work between them.
  for (; n >= 8; n -= 8, p += 8) {
    state = (state ^ p[0]) * kFNV64Prime;
    state = (state ^ p[1]) * kFNV64Prime;
    state = (state ^ p[2]) * kFNV64Prime;
    state = (state ^ p[3]) * kFNV64Prime;
    state = (state ^ p[4]) * kFNV64Prime;
    state = (state ^ p[5]) * kFNV64Prime;
    state = (state ^ p[6]) * kFNV64Prime;
    state = (state ^ p[7]) * kFNV64Prime;
  }
  for (; n > 0; --n, ++p) state = (state ^ *p) * kFNV64Prime;
  return state;
}

std::string Sum::String() const { return fmt::format("0x{:x}", Value); }

// ---- Key ------------------------------------------------------------------------------------------------------

base::ByteView Key::IDBytes() const {
  if (isHeap()) return {heap().data, heap().size};
  return {u_.inl, len_};
}

// Expects a key that owns no heap block, since it overwrites len_ and the union without freeing;
// the copy assignment calls release first. A 24-byte id stays inline with len_ 24, a 25-byte one
// goes to the heap with len_ 0xFF, which no inline length can reach.
void Key::assign(base::ByteView id) {
  if (id.size() <= kInlineIDBytes) {
    len_ = static_cast<uint8_t>(id.size());
    if (!id.empty()) std::memcpy(u_.inl, id.data(), id.size());
    return;
  }
  len_ = kHeap;
  u_.heap.data = new uint8_t[id.size()];
  u_.heap.size = static_cast<uint32_t>(id.size());
  std::memcpy(u_.heap.data, id.data(), id.size());
}

void Key::release() noexcept {
  if (isHeap()) delete[] u_.heap.data;
  len_ = 0;
}

Key::Key(const Key& other) { *this = other; }

Key::Key(Key&& other) noexcept { *this = std::move(other); }

void Key::takeScalars(const Key& other) {
  hash_ = other.hash_;
  t_ = other.t_;
  sharded_ = other.sharded_;
  knownSimple_ = other.knownSimple_;
}

Key& Key::operator=(const Key& other) {
  // Without this test release would free the very bytes that assign is about to copy.
  if (this == &other) return *this;
  release();
  takeScalars(other);
  assign(other.IDBytes());
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  if (this == &other) return *this;
  release();
  takeScalars(other);
  len_ = other.len_;
  std::memcpy(&u_, &other.u_, sizeof(u_));
  // The block now belongs to this key, and with len_ 0 the source will not free it too. The source
  // keeps its type and hash, so it does not become the empty key.
  other.len_ = 0;
  return *this;
}

// knownSimple_ is left out, so a key from NewKeyFromID equals the one NewKeyFromDocKey makes of an
// unsharded {_id: x}. Equal hashes prove nothing alone, hence the byte comparison.
bool operator==(const Key& a, const Key& b) {
  if (a.hash_ != b.hash_ || a.t_ != b.t_ || a.sharded_ != b.sharded_) return false;
  base::ByteView x = a.IDBytes(), y = b.IDBytes();
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

Key makeKey(bsontype::Type t, bool sharded, uint32_t hash, base::ByteView id, bool knownSimple) {
  Key k;
  k.t_ = static_cast<uint8_t>(t);
  k.sharded_ = sharded;
  k.knownSimple_ = knownSimple;
  k.hash_ = hash;
  k.assign(id);
  return k;
}

namespace {

// The FNV-1a 32-bit hash of the document {_id: value}: its length, the type, "_id" and its zero, the value's
// bytes and the closing zero, fed in that order without building the document.
uint32_t simpleKeyHash(uint8_t t, base::ByteView id) {
  uint8_t head[8];
  // Ten bytes surround the value: 4 of length, 1 of type, 4 for "_id" and its zero, 1 closing
  // zero. A 12-byte object id gives 22, stored as 16 00 00 00.
  base::StoreLE<int32_t>(head, static_cast<int32_t>(10 + id.size()));
  head[4] = t;
  head[5] = '_';
  head[6] = 'i';
  head[7] = 'd';
  static constexpr uint8_t kZero = 0;
  uint32_t h = FNV32a({head, sizeof(head)});
  h = FNV32a({&kZero, 1}, h);
  h = FNV32a(id, h);
  return FNV32a({&kZero, 1}, h);
}

}  // namespace

// A null _id has no bytes either, but its type byte is not 0, so its key is not empty.
bool Key::IsEmpty() const { return t_ == 0 && !sharded_ && hash_ == 0 && len_ == 0; }

bool Key::IsSimple() const { return knownSimple_ || (!sharded_ && hash_ == simpleKeyHash(t_, IDBytes())); }

Key Key::ToSimple() const {
  if (knownSimple_) return *this;
  base::ByteView id = IDBytes();
  return makeKey(bsontype::Type(t_), false, simpleKeyHash(t_, id), id, true);
}

std::string Key::String() const {
  base::ByteView id = IDBytes();
  return fmt::format("{}:{}:{:x}:{}", IsSimple() ? "s" : "c", t_, hash_,
                     base::HexEncode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())));
}

const Key& EmptyKey() {
  static const Key* const k = new Key();
  return *k;
}

KL_FIXED_ERROR(errIDNotFirst, "`_id` field is not the first element of the document")
KL_FIXED_ERROR(errIDMissing, "document lacks `_id` field")

Key NewKeyFromID(const bsoncore::Value& id) {
  // KeyMap takes type 0 for a free slot, so no key of that type may come out of here.
  if (static_cast<uint8_t>(id.Type) == 0 || !bsontype::IsValid(id.Type)) {
    throw base::ProgrammingError(fmt::format("cannot build the _id document of a value of type {:#x}",
                                             static_cast<unsigned>(id.Type)));
  }
  return makeKey(id.Type, false, simpleKeyHash(static_cast<uint8_t>(id.Type), id.Data), id.Data, true);
}

base::Result<Key> NewKeyFromDocKey(const bsoncore::Document& docKey, bool isSharded) {
  base::Result<bsoncore::Value> id = docKey.LookupErr("_id");
  if (!id.ok()) return base::NewError("error looking up _id field in docKey " + docKey.String());
  // knownSimple is false even for a plain {_id: x}; IsSimple then finds out by comparing hashes.
  return makeKey(id->Type, isSharded, FNV32a(docKey.bytes()), id->Data, false);
}

base::Result<bsoncore::Value> GetIDField(const bsoncore::Document& doc) { return doc.LookupErr("_id"); }

namespace {

// The document's bytes up to its declared length, or the error of a length the bytes cannot hold.
base::Result<base::ByteView> declaredBytes(base::ByteView b) {
  if (b.size() < 4) return base::MakeError<bsoncore::InsufficientBytesError>(b, b);
  const int32_t declared = base::LoadLE<int32_t>(b.data());
  // Five bytes are the shortest document, a length and the closing zero. A negative length fails
  // here before the cast could turn it into a huge size.
  if (declared < 5 || static_cast<size_t>(declared) > b.size()) {
    return base::MakeError<bsoncore::InsufficientBytesError>(b, b);
  }
  return b.first(static_cast<size_t>(declared));
}

base::Error firstElementError(base::Error cause) {
  return base::Wrap(std::move(cause), "failed to extract document\u2019s first element (assumedly `_id`)");
}

}  // namespace

base::Result<Digest> HashDocument(const bsoncore::Document& doc) {
  base::Result<base::ByteView> bytes = declaredBytes(doc.bytes());
  if (!bytes.ok()) return firstElementError(bytes.error());
  bsoncore::ElementCursor c(*bytes);
  // An empty document ends the cursor without an error, so ErrOutOfBounds is used; the caller sees
  // an unreadable first element, not errIDMissing.
  if (!c.next()) return firstElementError(c.ok() ? bsoncore::ErrOutOfBounds() : c.err());
  if (c.key() != "_id") {
    base::Result<bsoncore::Value> id = GetIDField(doc);
    if (id.ok()) return errIDNotFirst();
    if (base::Is(id.error(), bsoncore::ErrElementNotFound())) return errIDMissing();
    return base::Wrap(id.error(), "failed to find document\u2019s `_id` field");
  }
  return Digest{NewKeyFromID(c.value()), Sum{FNV64a(*bytes)}};
}

base::Result<Digest> HashDocumentWithIDSort(const bsoncore::Document& doc) {
  base::Result<Digest> d = HashDocument(doc);
  // Going on means the length check has passed, so first(4) below has its bytes.
  if (d.ok() || !base::Is(d.error(), errIDNotFirst())) return d;
  base::Result<std::vector<bsoncore::Element>> elems = doc.Elements();
  if (!elems.ok()) return base::Wrap(elems.error(), "failed to get elements from document");
  std::stable_partition(elems->begin(), elems->end(),
                        [](const bsoncore::Element& e) { return e.CompareKey(std::string_view("_id")); });
  if (elems->empty() || !elems->front().CompareKey(std::string_view("_id"))) {
    std::string first = elems->empty() ? std::string() : elems->front().KeyErr().value_or(std::string());
    throw base::ProgrammingError("sort function failed to sort _id first: got first field " +
                                 base::QuoteBackquote(first));
  }
  base::Result<bsoncore::Value> id = elems->front().ValueErr();
  if (!id.ok()) return base::Wrap(id.error(), "failed to get elements from document");
  // Reordering keeps the total length, so the four length bytes still hold. {a: 1, _id: 2} is fed
  // as length, _id, a, closing zero, which gives the sum of {_id: 2, a: 1} without building it.
  uint64_t h = FNV64a(doc.bytes().first(4));
  for (const bsoncore::Element& e : *elems) h = FNV64a(e.bytes(), h);
  static constexpr uint8_t kZero = 0;
  h = FNV64a({&kZero, 1}, h);
  return Digest{NewKeyFromID(*id), Sum{h}};
}

}  // namespace verifier::digest
