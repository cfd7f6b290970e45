/*
 * Checks that ElementCursor steps through the elements of a BSON document correctly, including
 * when lengths, types or cuts make the bytes unreadable. walk() drains a cursor into a Walked
 * record, and the tests compare that with hand-written results or with walkByReaders(), which
 * builds the same record from ReadKeyBytes and ValueLength. ValueLength also has its own test,
 * since that comparison relies on it. The last test goes through Array::Validate to check the
 * numbering of array keys. Cursors and Documents are views here, so a Buffer has to outlive what
 * is built on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/test_bytes.h"

namespace quarn::bsoncore {
namespace {

using testing::Hex;
using testing::HexOf;

// Holds copies of the key and value, so a walk can be compared after its cursor is gone. The type
// is a plain int, so unknown type bytes such as 0x14 compare and print like the rest.
struct Seen {
  int type;
  std::string key;
  std::string value;  // hex

  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print readable
// elements when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.type << " " << s.key << " " << s.value << "}";
}

// Every element the cursor yields, the error it ends with ("" when none) and how many bytes that error's
// Remaining view holds.
struct Walked {
  std::vector<Seen> seen;
  std::string err;
  size_t remaining = 0;
};

// Asks for the error only after next() has returned false, because false means either a normal end
// or a failure. Elements read before a failure stay in seen.
Walked walk(ByteView doc) {
  Walked w;
  ElementCursor c(doc);
  while (c.next()) {
    w.seen.push_back({static_cast<int>(c.type()), std::string(c.key()), HexOf(c.valueBytes())});
    // The element view and the value agree with the parts.
    EXPECT_EQ(c.element().Key(), c.key());
    // Comparing addresses rather than contents shows that both views lie at the same place and
    // that neither is a copy.
    EXPECT_EQ(c.element().Value().Data.data(), c.valueBytes().data());
    EXPECT_EQ(c.value().Data.size(), c.valueBytes().size());
  }
  if (base::Error err = c.err()) {
    EXPECT_FALSE(c.ok());
    w.err = err.Message();
    // A failure is expected to be an InsufficientBytesError even for an unknown type or a negative
    // length. EXPECT_NE does not leave the function, hence the separate null test before the
    // pointer is used.
    const auto* ib = base::As<InsufficientBytesError>(err);
    EXPECT_NE(ib, nullptr);
    if (ib) w.remaining = ib->Remaining.size();
  } else {
    EXPECT_TRUE(c.ok());
  }
  return w;
}

TEST(ElementCursorTest, WalksElementsWithinTheDeclaredLength) {
  const std::string kShort = "too few bytes to read next component";
  struct Case {
    const char* name;
    const char* hex;
    std::vector<Seen> want;
    std::string err;
    size_t remaining;  // of the error's view
  };
  // For a failing element the remaining count starts at its type byte, not at the part that was
  // short. In the case cut by the declared length, 10 of the 12 bytes count, 4 of them are the
  // length field, and the 6 left begin with type byte 10. For a negative length the view starts
  // after the length field, and for three bytes it is the whole input.
  const Case cases[] = {
      {"empty", "05000000 00", {}, "", 0},
      {"int32 and string",
       "15000000 10 6100 01000000 02 6200 02000000 7800 00",
       {{0x10, "a", "01000000"}, {0x02, "b", "020000007800"}},
       "",
       0},
      {"regex, empty document, null",
       "17000000 0b 7200 6100 6900 03 6400 05000000 00 0a 6e00 00",
       {{0x0b, "r", "61006900"}, {0x03, "d", "0500000000"}, {0x0a, "n", ""}},
       "",
       0},
      {"bytes beyond the declared length are not read",
       "0c000000 10 6100 01000000 00 10 6200 02000000",
       {{0x10, "a", "01000000"}},
       "",
       0},
      {"element cut by the declared length", "0a000000 10 6100 01000000 00", {}, kShort, 6},
      {"three bytes", "050000", {}, kShort, 3},
      {"negative length", "ffffffff 00", {}, kShort, 1},
      {"second element runs past the end",
       "13000000 10 6100 01000000 02 6200 09000000 00 00",
       {{0x10, "a", "01000000"}},
       kShort,
       8},
      {"key without terminator", "08000000 10 616263", {}, kShort, 4},
      {"unknown type", "09000000 14 6100 01 00", {}, kShort, 5},
  };
  for (const Case& c : cases) {
    Buffer bytes = Hex(c.hex);
    Walked w = walk(bytes);
    EXPECT_EQ(w.seen, c.want) << c.name;
    EXPECT_EQ(w.err, c.err) << c.name;
    EXPECT_EQ(w.remaining, c.remaining) << c.name;
    // The list form is the same walk with the same end.
    std::vector<Value> values;
    // Values keeps what it read before failing, so the size has to match want in the failing cases
    // too.
    base::Status st = Document(bytes).Values(&values);
    EXPECT_EQ(values.size(), c.want.size()) << c.name;
    EXPECT_EQ(st.ok() ? std::string() : st.error().Message(), c.err) << c.name;
  }
}

TEST(ElementCursorTest, EndsAtTheClosingByte) {
  Buffer doc = Hex("0c000000 10 6100 01000000 00");
  ElementCursor c(doc);
  ASSERT_TRUE(c.next());
  // The 12 bytes are 4 of length, 7 of element and 1 closing byte. The cursor stops in front of
  // the closing byte and leaves it in rest().
  EXPECT_EQ(c.remaining(), 1);
  EXPECT_EQ(HexOf(c.rest()), "00");
  // Calling next() again after the end has to return false once more without turning the normal
  // end into an error.
  EXPECT_FALSE(c.next());
  EXPECT_FALSE(c.next());
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.declared(), 12);
}

// Each length rule at the edge of the int32 range: the last length that fits and the first that does not.
TEST(ValueLengthTest, RulesAndInt32Limit) {
  struct Case {
    const char* name;
    Type t;
    const char* hex;
    std::optional<int32_t> want;
  };
  // The expected number covers the whole value with its length field: a string adds 4 to its
  // count, binary 5 and a dbpointer 16. So the largest string count is 0x7fffffff - 4 =
  // 0x7ffffffb, stored as fbffff7f, and one more would overflow int32. A document's length already
  // includes its own 4 bytes, so it is returned unchanged, and 3 is refused.
  const Case cases[] = {
      {"double needs no bytes to be measured", Type::Double, "", 8},
      {"int32", Type::Int32, "", 4},
      {"objectid", Type::ObjectID, "", 12},
      {"decimal", Type::Decimal128, "", 16},
      {"boolean", Type::Boolean, "", 1},
      {"null", Type::Null, "", 0},
      {"max key", Type::MaxKey, "", 0},
      {"min key", Type::MinKey, "", 0},
      {"unknown type", Type(0x14), "05000000", std::nullopt},
      {"type 0", Type(0), "05000000", std::nullopt},
      {"string", Type::String, "02000000", 6},
      {"string at the limit", Type::String, "fbffff7f", 0x7fffffff},
      {"string past the limit", Type::String, "fcffff7f", std::nullopt},
      {"string with a negative length", Type::String, "ffffffff", std::nullopt},
      {"string with a short length", Type::String, "020000", std::nullopt},
      {"document", Type::EmbeddedDocument, "05000000", 5},
      {"document at the limit", Type::EmbeddedDocument, "ffffff7f", 0x7fffffff},
      {"document shorter than its length", Type::EmbeddedDocument, "03000000", std::nullopt},
      {"document as long as its length", Type::EmbeddedDocument, "04000000", 4},
      {"binary at the limit", Type::Binary, "faffff7f", 0x7fffffff},
      {"binary past the limit", Type::Binary, "fbffff7f", std::nullopt},
      {"dbpointer at the limit", Type::DBPointer, "efffff7f", 0x7fffffff},
      {"dbpointer past the limit", Type::DBPointer, "f0ffff7f", std::nullopt},
      {"regex", Type::Regex, "6100 6900 ff", 4},
      {"regex with empty parts", Type::Regex, "00 00", 2},
      {"regex missing its options", Type::Regex, "6100 69", std::nullopt},
      {"regex of nothing", Type::Regex, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Buffer in = Hex(c.hex);
    // ValueLength does not require the value to be present: the string case gives 6 from an input
    // of 4 bytes. A caller has to compare the result with the bytes it holds, as walkByReaders()
    // does.
    EXPECT_EQ(ValueLength(in, c.t), c.want) << c.name;
  }
}

// The same walk done with the element readers one part at a time (type byte, key, length rule): what the
// cursor must agree with, whichever way it reads a key and a length.
Walked walkByReaders(ByteView doc) {
  Walked w;
  // Returns a copy of w, so elements recorded before the failure are part of the result.
  auto fail = [&](ByteView rest) {
    w.err = "too few bytes to read next component";
    w.remaining = rest.size();
    return w;
  };
  if (doc.size() < 4) return fail(doc);
  const int32_t declared = base::LoadLE<int32_t>(doc.data());
  if (declared < 0) return fail(doc.subspan(4));
  // The view ends at the declared length or at the bytes present, whichever comes first. The lower
  // bound of 4 keeps the subspan below valid when the declared length is 0 to 3.
  ByteView rest = doc.first(std::max<size_t>(4, std::min<size_t>(static_cast<size_t>(declared), doc.size())));
  rest = rest.subspan(4);
  // Counts down the declared length, not the bytes present, and stops at 1 because the closing
  // byte is not an element. When the input was cut, rest can run empty while remaining is still
  // above 1, which is a failure with no bytes left. A declared length of 5 or less never enters
  // the loop.
  for (int64_t remaining = int64_t{declared} - 4; remaining > 1;) {
    if (rest.empty()) return fail(rest);
    auto key = ReadKeyBytes(rest.subspan(1));
    if (!key.ok) return fail(rest);
    const auto length = ValueLength(key.rem, Type(rest[0]));
    if (!length || static_cast<size_t>(*length) > key.rem.size()) return fail(rest);
    const ByteView value = key.rem.first(static_cast<size_t>(*length));
    w.seen.push_back({rest[0], std::string(TextOf(key.value)), HexOf(value)});
    // The 2 is the type byte plus the null that ends the key, which key.value leaves out.
    const size_t size = 2 + key.value.size() + value.size();
    rest = rest.subspan(size);
    remaining -= static_cast<int64_t>(size);
  }
  return w;
}

// Keys up to and past two eight-byte words, each kind of length rule, and every cut of the bytes (so that
// each element also stands at every distance from the end), well formed or not.
TEST(ElementCursorTest, AgreesWithTheElementReadersAtEveryKeyLengthAndCut) {
  struct Tail {
    const char* name;
    uint8_t type;
    const char* value;  // hex
  };
  // Several tails are wrong on purpose. The string running one past its bytes claims 4 + 4 = 8
  // bytes but supplies 7, so in the uncut document it swallows the closing byte, or the type byte
  // of the next element when there is one. Both walks have to treat that alike.
  const Tail tails[] = {
      {"int32", 0x10, "01000000"},
      {"double", 0x01, "0000000000000040"},
      {"null", 0x0a, ""},
      {"string", 0x02, "03000000 787900"},
      {"empty string", 0x02, "01000000 00"},
      {"string of length 0", 0x02, "00000000"},
      {"string running one past its bytes", 0x02, "04000000 787900"},
      {"string with a negative length", 0x02, "ffffffff 7800"},
      {"string at the int32 limit", 0x02, "fbffff7f 00"},
      {"document", 0x03, "0c000000 10 6100 01000000 00"},
      {"binary", 0x05, "02000000 00 6162"},
      {"binary past the int32 limit", 0x05, "fbffff7f 00"},
      {"regex", 0x0b, "6162 6900"},
      {"unknown type", 0x14, "01000000"},
      {"type 0", 0x00, "01000000"},
  };
  const Buffer after = Hex("10 7a00 02000000");  // one more element, so the tail is not always last
  for (const Tail& t : tails) {
    for (size_t keyLen = 0; keyLen <= 18; ++keyLen) {
      for (bool more : {false, true}) {
        Buffer elems;
        elems.push_back(t.type);
        for (size_t i = 0; i < keyLen; ++i) elems.push_back(static_cast<uint8_t>('a' + i));
        elems.push_back(0);
        const Buffer value = Hex(t.value);
        elems.insert(elems.end(), value.begin(), value.end());
        if (more) elems.insert(elems.end(), after.begin(), after.end());
        Buffer doc;
        // Adds 4 for the length field itself and 1 for the closing byte. The shortened copies
        // below keep this full length, so they declare more than they hold.
        base::AppendLE<int32_t>(doc, static_cast<int32_t>(elems.size() + 5));
        doc.insert(doc.end(), elems.begin(), elems.end());
        doc.push_back(0);
        for (size_t cut = 0; cut <= doc.size(); ++cut) {
          // A buffer of its own, so that a read past the cut is a read past the allocation.
          const Buffer bytes(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(cut));
          const Walked got = walk(bytes);
          const Walked want = walkByReaders(bytes);
          const std::string where = std::string(t.name) + ", key of " + std::to_string(keyLen) +
                                    (more ? ", more" : "") + ", cut at " + std::to_string(cut);
          EXPECT_EQ(got.seen, want.seen) << where;
          EXPECT_EQ(got.err, want.err) << where;
          EXPECT_EQ(got.remaining, want.remaining) << where;
          // A single element read from the front agrees as well.
          if (cut > 4) {
            // ReadElement gets no declared length, so its only limit is the end of the view. A cut
            // above 4 guarantees at least one byte here, which subspan(1) and front[0] need.
            const ByteView front = ByteView(bytes).subspan(4);
            const auto e = ReadElement(front);
            const auto key = ReadKeyBytes(front.subspan(1));
            const auto length = key.ok ? ValueLength(key.rem, Type(front[0])) : std::nullopt;
            const bool whole = length && static_cast<size_t>(*length) <= key.rem.size();
            EXPECT_EQ(e.ok, whole) << where;
            if (e.ok && whole) {
              EXPECT_EQ(e.value.size(), 2 + key.value.size() + static_cast<size_t>(*length)) << where;
            }
          }
        }
      }
    }
  }
}

// Writes n int32 elements keyed 0 to n - 1, with badKey replacing the key at badAt. A badAt of -1
// matches no index and leaves the keys in order.
Buffer arrayWithKeys(int n, int badAt, std::string_view badKey) {
  Buffer arr;
  int32_t start = AppendArrayStart(arr);
  for (int i = 0; i < n; ++i) AppendInt32Element(arr, i == badAt ? std::string(badKey) : std::to_string(i), i);
  (void)AppendArrayEnd(arr, start);
  return arr;
}

// Array keys are checked against a running decimal count; its carries are where it could go wrong.
TEST(ElementCursorTest, ArrayKeysAcrossDecimalCarries) {
  const Buffer good = arrayWithKeys(1001, -1, "");
  EXPECT_TRUE(Array(good).Validate().ok());
  struct Case {
    int badAt;
    const char* key;
  };
  // Key 10 at index 11 repeats the key before it, and 0000 at index 1000 is 999 plus one with the
  // last carry lost instead of adding a fourth digit. The array has 1001 elements so that index
  // 1000 exists.
  const Case cases[] = {{10, "01"},  {10, "9"},    {10, "100"},   {11, "10"},
                        {100, "10"}, {100, "010"}, {1000, "100"}, {1000, "0000"}};
  for (const Case& c : cases) {
    const Buffer bad = arrayWithKeys(1001, c.badAt, c.key);
    base::Status st = Array(bad).Validate();
    ASSERT_FALSE(st.ok()) << c.badAt << " " << c.key;
    EXPECT_EQ(st.error().Message(), "array key \"" + std::string(c.key) + "\" is out of order or invalid");
  }
}

}  // namespace
}  // namespace quarn::bsoncore
