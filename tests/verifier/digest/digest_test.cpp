/*
 * Pins the hashing of BSON documents to fixed results. Hex text is decoded to bytes, each document
 * is hashed to a digest holding a sum over its bytes and a key made from its _id, and these are
 * compared with stored values. One table of documents feeds several tests, some of which pick rows
 * by position. Later tests cover a document whose _id is not first, malformed input, and how keys
 * compare, print, copy and move.
 */
#include "verifier/digest/digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/programming_error.h"
#include "quarn-driver/bsoncore/errors.h"
#include "verifier/fixture.h"

namespace verifier::digest {
namespace {

// Returns bytes the caller owns. Keep them in a variable when a document over them is used beyond
// a single statement.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::optional<std::string> s = base::HexDecode(hex);
  EXPECT_TRUE(s.has_value()) << hex;
  return std::vector<uint8_t>(s->begin(), s->end());
}

TEST(FNV, PublishedTestVectors) {
  auto v = [](std::string_view s) { return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // With no input the result is the starting state itself, the 64-bit FNV offset basis.
  EXPECT_EQ(FNV64a(v("")), 0xcbf29ce484222325ull);
  EXPECT_EQ(FNV64a(v("a")), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(FNV64a(v("foobar")), 0x85944171f73967e8ull);
  EXPECT_EQ(FNV32a(v("a")), 0xe40c292cu);
  EXPECT_EQ(FNV32a(v("foobar")), 0xbf9cf968u);
  // Continuing a state is hashing the concatenation.
  EXPECT_EQ(FNV64a(v("bar"), FNV64a(v("foo"))), FNV64a(v("foobar")));
}

// Documents as bytes, with the digest and the simple key's text an independent FNV-1a gives for them.
struct digestCase {
  const char* name;
  const char* doc;
  // Covers the whole document, so rows that share an _id still need different values.
  uint64_t digest;
  const char* key;  // nullptr: not checked
};

// Other tests use rows 0 to 2, 4 and 9 by index, so add new rows at the end. Row 0 reads as length
// 0e000000 (14 bytes), type 10, the name _id with its NUL, the value 01000000 and a closing 00.
// Its key text "s:16:8c930fec:01000000" holds the kind, the type code in decimal (0x10 is 16), a
// 32-bit hash and the raw value bytes in hex.
const digestCase kDigestCases[] = {
    {"int32 _id", "0e000000105f6964000100000000", 0xdc3ef99495619e4c, "s:16:8c930fec:01000000"},
    {"int64 _id", "12000000125f696400010000000000000000", 0x48573a65c96bfac2, "s:18:e9b2f462:0100000000000000"},
    {"double _id", "12000000015f696400000000000000f03f00", 0xdcd4159190d62b3d, "s:1:d06c2f3d:000000000000f03f"},
    {"string _id", "10000000025f69640002000000310000", 0xa138a2bb77a0832e, "s:2:31975b4e:0200000031 00"},
    {"fields a then b", "1c000000105f69640001000000106100010000001062000200000000", 0xe2ada7c094db83e, nullptr},
    {"fields b then a", "1c000000105f69640001000000106200020000001061000100000000", 0xf2e48d2e6b24c9ce, nullptr},
    {"value int32", "15000000105f696400010000001076000500000000", 0xfe4a87203cc81980, nullptr},
    {"value int64", "19000000105f69640001000000127600050000000000000000", 0x89f7a0091d35a142, nullptr},
    {"value double", "19000000105f69640001000000017600000000000000144000", 0x914e9319fd1069a2, nullptr},
    {"nested", "2e000000105f69640001000000036e001d0000000462001500000010300001000000023100020000007800000000",
     0xa2ef3e10fa411199, nullptr},
    {"nested array reordered",
     "2e000000105f69640001000000036e001d0000000462001500000002300002000000780010310001000000000000", 0x9cea24bd5b698db,
     nullptr},
    {"uuid _id", "28000000055f69640010000000040123456789abcdef0123456789abcdef02730002000000740000", 0xbd1725aad159918d,
     "s:5:9dd5777d:10000000040123456789abcdef0123456789abcdef"},
    {"objectid _id", "16000000075f69640065a1b2c3d4e5f60718293a4b00", 0x7740c48c6b1e213f,
     "s:7:7859c65f:65a1b2c3d4e5f60718293a4b"},
    {"long string _id",
     "37000000025f696400290000006b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b0000",
     0x7014855a92cfbbe1,
     "s:2:5b89d4a1:290000006b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b00"},
    {"every type",
     "f5000000075f69640065a1b2c3d4e5f60718293a4b016400000000000000f83f027300020000007800036f000c0000001061000100000000"
     "0461000c00000010300001000000000562000200000000010206750008740001096474000068e5cf8b0100000a6e000b7265005e610069"
     "000c646270000500000064622e630065a1b2c3d4e5f60718293a4b0d6a730004000000662829000e73796d000200000079000f637773"
     "00110000000400000066282900050000000010690007000000117473000300000000f15365126c00090000000000000013646563000000"
     "0000000000000000000000000000ff6d696e007f6d61780000",
     0x1bc07c656991d163, "s:7:7859c65f:65a1b2c3d4e5f60718293a4b"},
};

TEST(HashDocument, DigestsAndKeysOfDocuments) {
  // Sums of the rows already hashed; a new row that repeats an earlier document would fail the
  // uniqueness check below.
  std::vector<uint64_t> seen;
  for (const digestCase& c : kDigestCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> doc = fromHex(c.doc);
    base::Result<Digest> d = HashDocument(testing::DocOf(doc));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->Sum.Value, c.digest);
    if (c.key != nullptr) {
      std::string want = c.key;
      // A row may put spaces in its key for legibility, as "0200000031 00" does, so they are
      // dropped before comparing.
      want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
      EXPECT_EQ(d->Key.String(), want);
      EXPECT_TRUE(d->Key.IsSimple());
    }
    // A digest changes with any byte: field order, numeric type, nesting all count.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), d->Sum.Value), 0);
    seen.push_back(d->Sum.Value);
  }
}

TEST(HashDocument, EqualBytesGiveEqualDigestsWhereverTheyLie) {
  std::vector<uint8_t> doc = fromHex(kDigestCases[9].doc);
  // The same document at another address, with bytes after it that are not part of it.
  std::vector<uint8_t> padded(3, 0xEE);
  padded.insert(padded.end(), doc.begin(), doc.end());
  // These two bytes stay inside the view passed below, which is 48 bytes long for a 46-byte
  // document. Hashing must therefore stop at the length the document states (0x2e), not at the end
  // of the view.
  padded.insert(padded.end(), {0x01, 0x02});
  base::Result<Digest> a = HashDocument(testing::DocOf(doc));
  base::Result<Digest> b = HashDocument(quarn::bsoncore::Document(base::ByteView(padded.data() + 3, padded.size() - 3)));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Sum, b->Sum);
  EXPECT_EQ(a->Key, b->Key);
}

TEST(HashDocument, SameIDNumberOfDifferentTypesGivesDifferentKeys) {
  // The decoded bytes are temporaries that end with each statement, so the keys compared below
  // must not rely on them. All three rows hold the number 1; the type code and value bytes keep
  // the keys apart.
  base::Result<Digest> i32 = HashDocument(testing::DocOf(fromHex(kDigestCases[0].doc)));
  base::Result<Digest> i64 = HashDocument(testing::DocOf(fromHex(kDigestCases[1].doc)));
  base::Result<Digest> dbl = HashDocument(testing::DocOf(fromHex(kDigestCases[2].doc)));
  ASSERT_TRUE(i32.ok() && i64.ok() && dbl.ok());
  EXPECT_FALSE(i32->Key == i64->Key);
  EXPECT_FALSE(i32->Key == dbl->Key);
  EXPECT_FALSE(i64->Key == dbl->Key);
}

TEST(HashDocument, IDNotFirst) {
  std::vector<uint8_t> doc = fromHex("1500000010610001000000105f6964000100000000");  // {a: 1, _id: 1}
  base::Result<Digest> plain = HashDocument(testing::DocOf(doc));
  ASSERT_FALSE(plain.ok());
  // Matching the error itself, not just its text, lets a caller tell this case from a missing _id
  // and turn to the sorting variant.
  EXPECT_TRUE(base::Is(plain.error(), errIDNotFirst()));
  EXPECT_EQ(plain.error().Message(), "`_id` field is not the first element of the document");

  base::Result<Digest> sorted = HashDocumentWithIDSort(testing::DocOf(doc));
  ASSERT_TRUE(sorted.ok()) << sorted.error().Message();
  EXPECT_EQ(sorted->Sum.String(), "0xa544aedb19ebf191");
  // Same key as row 0, whose _id is also int32 1: the field a counts in the sum but not in a
  // simple key.
  EXPECT_EQ(sorted->Key.String(), "s:16:8c930fec:01000000");

  // _id moves to the front, the other fields keep their order.
  std::vector<uint8_t> three = fromHex("1e000000027800020000007900105f69640002000000107a000300000000");
  // The input is {x: "y", _id: 2, z: 3}, so the sum must be that of {_id: 2, x: "y", z: 3}.
  base::Result<Digest> moved = HashDocumentWithIDSort(testing::DocOf(three));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Sum.Value, 0x531dd44f5f5aee8full);

  // With _id already first both digests agree.
  std::vector<uint8_t> first = fromHex(kDigestCases[4].doc);
  EXPECT_EQ(HashDocumentWithIDSort(testing::DocOf(first))->Sum, HashDocument(testing::DocOf(first))->Sum);
}

TEST(HashDocument, Errors) {
  struct errCase {
    const char* name;
    const char* doc;
    const char* text;  // the whole message
  };
  // The empty document is just its length and closing byte. The next row claims 15 bytes but has
  // 14, and the last has two bytes where the length needs four. Messages are matched exactly, down
  // to the curly apostrophe.
  const errCase cases[] = {
      {"no _id", "0c0000001061000100000000", "document lacks `_id` field"},
      {"empty", "0500000000", "failed to extract document\u2019s first element (assumedly `_id`): out of bounds"},
      {"length beyond the bytes", "0f000000105f6964000100000000",
       "failed to extract document\u2019s first element (assumedly `_id`): too few bytes to read next component"},
      {"unknown first type", "0e000000425f6964000100000000",
       "failed to extract document\u2019s first element (assumedly `_id`): too few bytes to read next component"},
      {"too short", "0e00", "failed to extract document\u2019s first element (assumedly `_id`): too few bytes to read "
                            "next component"},
  };
  for (const errCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> doc = fromHex(c.doc);
    // Both functions must fail alike: sorting can move an _id but cannot supply one. Listing them
    // together also requires that they keep the same signature.
    for (auto hash : {&HashDocument, &HashDocumentWithIDSort}) {
      base::Result<Digest> d = hash(testing::DocOf(doc));
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Message(), c.text);
    }
  }
  // Relies on the row without an _id staying first in the list.
  EXPECT_TRUE(base::Is(HashDocument(testing::DocOf(fromHex(cases[0].doc))).error(), errIDMissing()));
  // A malformed element after a leading _id is not read by the digest, which takes the bytes as they are.
  EXPECT_TRUE(HashDocument(testing::DocOf(fromHex("15000000105f69640001000000427600050000000000"))).ok());
}

TEST(Key, SimpleAndDocumentKeys) {
  std::vector<uint8_t> idOnly = fromHex(kDigestCases[0].doc);
  base::Result<bsoncore::Value> id = GetIDField(testing::DocOf(idOnly));
  ASSERT_TRUE(id.ok());
  Key simple = NewKeyFromID(*id);
  EXPECT_EQ(simple.String(), "s:16:8c930fec:01000000");

  // A document key of the _id alone, not sharded, is the simple key.
  base::Result<Key> fromDocKey = NewKeyFromDocKey(testing::DocOf(idOnly), false);
  ASSERT_TRUE(fromDocKey.ok());
  EXPECT_EQ(*fromDocKey, simple);
  EXPECT_TRUE(fromDocKey->IsSimple());

  // The same bytes from a sharded collection, or a key with shard-key fields, are not simple.
  Key shardedFlag = NewKeyFromDocKey(testing::DocOf(idOnly), true).value();
  // Hash and _id bytes are identical here; the kind, printed as c instead of s, is what makes the
  // keys unequal.
  EXPECT_FALSE(shardedFlag == simple);
  EXPECT_FALSE(shardedFlag.IsSimple());
  EXPECT_EQ(shardedFlag.String(), "c:16:8c930fec:01000000");
  EXPECT_EQ(shardedFlag.ToSimple(), simple);

  std::vector<uint8_t> withShardKey = fromHex("18000000105f6964000100000002736b0002000000610000");
  Key full = NewKeyFromDocKey(testing::DocOf(withShardKey), false).value();
  // The document key is {_id: 1, sk: "a"}. The shard-key field changes the hash from 8c930fec to
  // c13f39af, while the _id part of the text stays 01000000.
  EXPECT_EQ(full.String(), "c:16:c13f39af:01000000");
  // Reducing to the simple key discards the shard-key part, so a key from a change event can be
  // matched with one made from the _id alone.
  EXPECT_EQ(full.ToSimple(), simple);
  EXPECT_EQ(full.ID().Int32(), 1);

  base::Result<Key> noID = NewKeyFromDocKey(testing::DocOf(fromHex("0c0000001061000100000000")), false);
  ASSERT_FALSE(noID.ok());
  // The message quotes the document key as extended JSON, which shows the type of each value.
  EXPECT_EQ(noID.error().Message(), "error looking up _id field in docKey {\"a\": {\"$numberInt\":\"1\"}}");

  EXPECT_TRUE(EmptyKey().IsEmpty());
  EXPECT_TRUE(Key().IsEmpty());
  EXPECT_FALSE(simple.IsEmpty());
  // NewKeyFromID returns a plain key with no room for an error, so an unknown type is reported by
  // throwing.
  EXPECT_THROW(NewKeyFromID(bsoncore::Value(bsontype::Type(0x42), {})), base::ProgrammingError);
  EXPECT_EQ(Sum{0x1f}.String(), "0x1f");
  EXPECT_EQ(Sum{}.String(), "0x0");
}

TEST(Key, LongIDsLiveOutsideTheKeyAndCopyWhole) {
  std::string longID(200, 'z');
  std::vector<uint8_t> value(4, 0);
  // A BSON string value starts with a little-endian length that counts the closing NUL: 201 for
  // 200 letters. With the four length bytes the whole value takes 205.
  base::StoreLE<int32_t>(value.data(), static_cast<int32_t>(longID.size() + 1));
  value.insert(value.end(), longID.begin(), longID.end());
  value.push_back(0);
  Key k = NewKeyFromID(bsoncore::Value(bsontype::Type::String, base::ByteView(value.data(), value.size())));
  // The entire value is held on the heap, length prefix and NUL included.
  EXPECT_EQ(k.HeapBytes(), value.size());
  Key copy = k;
  // Moving out of the copy must leave k intact, which would fail if the two shared the _id bytes
  // without owning them properly.
  Key moved = std::move(copy);
  EXPECT_EQ(moved, k);
  EXPECT_EQ(moved.ID().StringValue(), longID);
  Key assigned;
  assigned = k;
  EXPECT_EQ(assigned.IDBytes().size(), value.size());
  // The first four bytes are reused as an int32 value, which is short enough to sit inside the key
  // and needs no heap.
  EXPECT_EQ(NewKeyFromID(bsoncore::Value(bsontype::Type::Int32, base::ByteView(value.data(), 4))).HeapBytes(), 0u);
}

}  // namespace
}  // namespace verifier::digest
