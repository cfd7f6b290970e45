#pragma once
// Document keys and digests. Every document of a verified collection is reduced to a Key that identifies it
// within its collection and a Sum, the 64-bit FNV-1a digest of its exact bytes; two clusters holding
// byte-identical documents produce identical keys and sums. Digests are taken over the bytes as they
// arrived, without decoding the document.
//
// Key, Sum and Payload are immutable values once made; thread-safe to copy and read.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace verifier::digest {

namespace bsoncore = quarn::bsoncore;
namespace bsontype = quarn::bson::bsontype;

// FNV-1a, 32 and 64 bits, continuing from a state (the offset basis to start).
inline constexpr uint32_t kFNV32Offset = 0x811C9DC5u;
inline constexpr uint32_t kFNV32Prime = 0x01000193u;
inline constexpr uint64_t kFNV64Offset = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFNV64Prime = 0x00000100000001B3ull;
uint32_t FNV32a(base::ByteView bytes, uint32_t state = kFNV32Offset);
uint64_t FNV64a(base::ByteView bytes, uint64_t state = kFNV64Offset);

// The digest of one document.
struct Sum {
  uint64_t Value = 0;
  // "0x" and the value in lower-case hexadecimal without leading zeros.
  std::string String() const;
  friend bool operator==(Sum, Sum) = default;
  friend auto operator<=>(Sum, Sum) = default;
};

// The identity of one document inside one collection: the type and bytes of its _id value, a 32-bit hash
// of a small document (the one-element {_id: value} for a simple key, the change event's whole document key
// otherwise) and whether that document key came from a sharded collection. The default value is the empty
// key, which no document has (its type byte is 0).
//
// The _id bytes of the common kinds (object ids, numbers, UUIDs, short strings) are kept inside the key's 32
// bytes; longer ones on the heap.
class Key {
 public:
  static constexpr size_t kInlineIDBytes = 24;

  Key() noexcept { std::memset(&u_, 0, sizeof(u_)); }
  Key(const Key& other);
  Key(Key&& other) noexcept;
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept;
  ~Key() { release(); }

  // The _id as a BSON value (type and bytes); a view into this key.
  bsoncore::Value ID() const { return bsoncore::Value(bsontype::Type(t_), IDBytes()); }
  base::ByteView IDBytes() const;
  bsontype::Type Type() const { return bsontype::Type(t_); }
  uint32_t Hash() const { return hash_; }
  bool IsShardedDocKey() const { return sharded_; }

  bool IsEmpty() const;
  // Equal to the simple key made from its own type and _id bytes.
  bool IsSimple() const;
  // The simple key made from its own type and _id bytes.
  Key ToSimple() const;
  // "s" or "c", the type as a decimal number, the hash in hexadecimal, the _id bytes in hexadecimal, joined
  // by colons.
  std::string String() const;

  // Bytes this key holds outside itself (long _id values), for memory accounting.
  size_t HeapBytes() const { return isHeap() ? heap().size : 0; }

  friend bool operator==(const Key& a, const Key& b);

 private:
  friend Key makeKey(bsontype::Type t, bool sharded, uint32_t hash, base::ByteView id, bool knownSimple);
  static constexpr uint8_t kHeap = 0xFF;
  struct heapID {
    uint8_t* data;
    uint32_t size;
  };
  bool isHeap() const { return len_ == kHeap; }
  const heapID& heap() const { return u_.heap; }
  void assign(base::ByteView id);
  void release() noexcept;
  // Everything but the _id bytes.
  void takeScalars(const Key& other);

  uint32_t hash_ = 0;
  uint8_t t_ = 0;
  bool sharded_ = false;
  uint8_t len_ = 0;  // inline length, or kHeap
  // Made as a simple key, so IsSimple needs no hash; a key made otherwise may still be simple. Not part of
  // the key's value.
  bool knownSimple_ = false;
  union {
    uint8_t inl[kInlineIDBytes];
    heapID heap;
  } u_;
};
static_assert(sizeof(Key) == 32);

// The key whose fields are all zero or empty.
const Key& EmptyKey();

// "`_id` field is not the first element of the document"
const base::Error& errIDNotFirst();
// "document lacks `_id` field"
const base::Error& errIDMissing();

// The simple key of an _id value. A type byte that is no BSON type is a ProgrammingError: no document read
// from a server can hold one.
Key NewKeyFromID(const bsoncore::Value& id);
// The key of a change event's document key: hash over its bytes as received, type and bytes of its _id. A
// document key without _id is an error ("error looking up _id field in docKey <text>").
base::Result<Key> NewKeyFromDocKey(const bsoncore::Document& docKey, bool isSharded);

struct Digest {
  verifier::digest::Key Key;
  verifier::digest::Sum Sum;
};

// The digest of a document whose first field is _id (the bytes of its declared length, as they are), with
// the simple key of that _id. errIDNotFirst when _id is elsewhere, errIDMissing when it is absent, the read
// error wrapped when the first element cannot be read.
base::Result<Digest> HashDocument(const bsoncore::Document& doc);
// As HashDocument, but a document whose _id is not first is digested as if _id were moved to the front with
// the other elements in their order.
base::Result<Digest> HashDocumentWithIDSort(const bsoncore::Document& doc);
// The _id value wherever it stands: ErrElementNotFound when absent, a read error for malformed bytes.
base::Result<bsoncore::Value> GetIDField(const bsoncore::Document& doc);

// One document's new digest, or its deletion, on its way to the collection's aggregator. A payload that is not
// a delete always carries a checksum. Made by the initial hasher (InitialPayload) and the stream hasher
// (StreamPayload).
class Payload {
 public:
  Payload() = default;
  Payload(verifier::digest::Key key, Sum checksum) : key_(std::move(key)), sum_(checksum), hasSum_(true) {}
  // A deletion: no checksum.
  static Payload Delete(verifier::digest::Key key) {
    Payload p;
    p.key_ = std::move(key);
    p.isDelete_ = true;
    return p;
  }

  // The checksum, when there is one (hasChecksum false for a delete).
  Sum Checksum() const { return sum_; }
  bool HasChecksum() const { return hasSum_; }
  bool IsDelete() const { return isDelete_; }
  const verifier::digest::Key& Key() const { return key_; }

 private:
  verifier::digest::Key key_;
  Sum sum_;
  bool hasSum_ = false;
  bool isDelete_ = false;
};

}  // namespace verifier::digest

template <>
struct std::hash<verifier::digest::Key> {
  size_t operator()(const verifier::digest::Key& k) const noexcept {
    // The key's own FNV hash already covers the _id's type and bytes; the multiply spreads it over every bit.
    uint64_t h = uint64_t{k.Hash()} ^ (uint64_t{static_cast<uint8_t>(k.Type())} << 32) ^
                 (uint64_t{k.IsShardedDocKey()} << 40);
    return static_cast<size_t>(h * 0x9E3779B97F4A7C15ull);
  }
};
