/*
 * Drives the binary BSON writer and compares the bytes it produces, or the exact error text, with
 * literals. The writer keeps a buffer and a stack of frames: opening a container reserves four
 * length bytes, and closing it appends a zero byte, patches the length and returns to the
 * enclosing frame. Closing a top-level document also passes the buffer to the sink, while a bare
 * value waits for Flush. Tests without a sink read the buffer directly, and several push an
 * mElement frame first so that a value can be written with no document around it. The pool tests
 * cover reuse of a writer and sharing between threads.
 */
#include "quarn-driver/bson/bsonrw/bson_writer_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "forwarding.h"
#include "quarn-driver/bson/bsonrw/extjson_test_util.h"
#include "test_bytes.h"

namespace quarn::bson::bsonrw {
namespace {

using bsontype::Type;
using testing::Hex;
using testing::ToHex;
using testutil::FailingSink;

TEST(BSONWriter, EmptyDocumentAndOneElement) {
  BSONValueWriterPool pool;
  SliceWriter sink;
  auto vw = pool.Get(&sink);
  auto dw = vw->WriteDocument();
  ASSERT_TRUE(dw.ok());
  ASSERT_TRUE((*dw)->WriteDocumentEnd().ok());
  // The length counts itself and the terminator: four bytes plus one zero byte gives 5. No Flush
  // is needed here, because closing the document has already moved the bytes to the sink.
  EXPECT_EQ(ToHex(sink.bytes()), "05 00 00 00 00");

  // The writer is back on its top level with an empty buffer: a second document follows on the same sink.
  dw = vw->WriteDocument();
  ASSERT_TRUE(dw.ok());
  auto ew = (*dw)->WriteDocumentElement("a");
  ASSERT_TRUE(ew.ok());
  ASSERT_TRUE((*ew)->WriteInt32(1).ok());
  ASSERT_TRUE((*dw)->WriteDocumentEnd().ok());
  // The second document is 12 bytes (0c): 4 for the length, 1 for the type, 2 for the key "a" with
  // its zero byte, 4 for the int32 and 1 terminator. Its length starts afresh and does not include
  // the five bytes sent before it.
  EXPECT_EQ(ToHex(sink.bytes()), "05 00 00 00 00 0c 00 00 00 10 61 00 01 00 00 00 00");
  EXPECT_TRUE(static_cast<valueWriter*>(vw.get())->buf().empty());
}

TEST(BSONWriter, ArrayKeysAreDecimalIndexes) {
  valueWriter vw;
  vw.reset({});
  // An array is refused on the top level, so an Element frame is pushed by hand. No key was given,
  // which is why the output starts with the type byte followed directly by the zero byte of an
  // empty key.
  vw.push(mElement);
  auto aw = vw.WriteArray();
  ASSERT_TRUE(aw.ok());
  // Eleven elements are the smallest number that reaches a two-digit key. The array length is 4 +
  // 10 * 3 + 4 + 1 = 39, which is 0x27: ten elements of three bytes, one of four, then the
  // terminator.
  for (int i = 0; i < 11; ++i) {
    auto v = (*aw)->WriteArrayElement();
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE((*v)->WriteNull().ok());
  }
  ASSERT_TRUE((*aw)->WriteArrayEnd().ok());
  // 04, empty key; then ten one-digit keys and the key "10", each a null value.
  std::string want = "04 00 27 00 00 00";
  for (int i = 0; i < 10; ++i) want += " 0a 3" + std::to_string(i) + " 00";
  want += " 0a 31 30 00 00";
  EXPECT_EQ(ToHex(vw.buf()), want);
}

TEST(BSONWriter, KeyWithZeroByte) {
  SliceWriter sink;
  BSONValueWriterPool pool;
  auto vw = pool.Get(&sink);
  auto dw = *vw->WriteDocument();
  // The explicit length 3 is needed: a string_view built from the bare literal would end at the
  // zero byte and pass just "a".
  auto ew = dw->WriteDocumentElement(std::string_view("a\0b", 3));
  ASSERT_TRUE(ew.ok());  // the key is not examined until the value is written
  EXPECT_EQ((*ew)->WriteInt32(1).error().Message(), "BSON element key cannot contain null bytes");
  // What remains is the length field reserved by WriteDocument. Neither the type byte nor a part
  // of the key stays behind, so the refused value leaves no half-written element.
  EXPECT_EQ(ToHex(static_cast<valueWriter*>(vw.get())->buf()), "00 00 00 00");
  // The Element frame is still current: the end of the document is refused.
  EXPECT_EQ(dw->WriteDocumentEnd().error().Message(), "incorrect mode to end document: ElementMode");
}

TEST(BSONWriter, RegexZeroBytesBeforePositionTest) {
  valueWriter vw;
  vw.reset({});
  // On the top level, where any value is refused, the zero byte is reported first.
  EXPECT_EQ(vw.WriteRegex(std::string_view("a\0", 2), "i").error().Message(),
            "BSON regex values cannot contain null bytes");
  EXPECT_EQ(vw.WriteRegex("a", std::string_view("i\0", 2)).error().Message(),
            "BSON regex values cannot contain null bytes");
  // With clean arguments the same call on the same frame gives the position error, which shows
  // that the two checks above were decided by the zero byte and not by the frame.
  EXPECT_NE(base::As<TransitionError>(vw.WriteRegex("a", "i").error()), nullptr);
  EXPECT_TRUE(vw.buf().empty());
}

TEST(BSONWriter, RegexOptionsSortedByCodePoint) {
  struct Case {
    std::string options;
    std::string want;
  };
  // Options are sorted as whole characters and duplicates are kept. Sorting single bytes would
  // tear the two bytes of é apart. The literals are split in two because a hex escape takes in
  // every hex digit that follows, so "\xa9a" would be read as one escape.
  const Case cases[] = {
      {"xsi", "isx"},
      {"xx", "xx"},
      {"", ""},
      {"\xc3\xa9"
       "a",
       "a\xc3\xa9"},  // é after a
      {"\xff"
       "b",
       "b\xef\xbf\xbd"},  // a byte that is not UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) {
    valueWriter vw;
    vw.reset({});
    vw.push(mElement);
    ASSERT_TRUE(vw.WriteRegex("p", c.options).ok());
    // The expected start is the regex type byte, the empty key, then the pattern with its zero
    // byte. The sorted options and their own zero byte follow.
    std::vector<uint8_t> want = {0x0b, 0x00, 'p', 0x00};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.push_back(0);
    EXPECT_EQ(ToHex(vw.buf()), ToHex(want)) << c.options;
  }
}

// Every operation in a frame where it is not allowed: the exact text, and nothing written.
TEST(BSONWriter, TransitionErrors) {
  using Op = std::function<base::Error(valueWriter&)>;
  // The first member is the name that the error message starts with, not always the method called:
  // WriteBinary reports itself as WriteBinaryWithSubtype, so that name appears twice. The
  // arguments hardly matter, since the frame decides the outcome, but the regex ones must be free
  // of zero bytes or a different error would come first.
  const std::pair<const char*, Op> valueOps[] = {
      {"WriteBinaryWithSubtype", [](valueWriter& w) { return w.WriteBinary({}).error(); }},
      {"WriteBinaryWithSubtype", [](valueWriter& w) { return w.WriteBinaryWithSubtype({}, 4).error(); }},
      {"WriteBoolean", [](valueWriter& w) { return w.WriteBoolean(true).error(); }},
      {"WriteDBPointer", [](valueWriter& w) { return w.WriteDBPointer("n", {}).error(); }},
      {"WriteDateTime", [](valueWriter& w) { return w.WriteDateTime(1).error(); }},
      {"WriteDecimal128", [](valueWriter& w) { return w.WriteDecimal128({}).error(); }},
      {"WriteDouble", [](valueWriter& w) { return w.WriteDouble(1).error(); }},
      {"WriteInt32", [](valueWriter& w) { return w.WriteInt32(1).error(); }},
      {"WriteInt64", [](valueWriter& w) { return w.WriteInt64(1).error(); }},
      {"WriteJavascript", [](valueWriter& w) { return w.WriteJavascript("c").error(); }},
      {"WriteMaxKey", [](valueWriter& w) { return w.WriteMaxKey().error(); }},
      {"WriteMinKey", [](valueWriter& w) { return w.WriteMinKey().error(); }},
      {"WriteNull", [](valueWriter& w) { return w.WriteNull().error(); }},
      {"WriteObjectID", [](valueWriter& w) { return w.WriteObjectID({}).error(); }},
      {"WriteRegex", [](valueWriter& w) { return w.WriteRegex("p", "o").error(); }},
      {"WriteString", [](valueWriter& w) { return w.WriteString("s").error(); }},
      {"WriteSymbol", [](valueWriter& w) { return w.WriteSymbol("s").error(); }},
      {"WriteTimestamp", [](valueWriter& w) { return w.WriteTimestamp(1, 2).error(); }},
      {"WriteUndefined", [](valueWriter& w) { return w.WriteUndefined().error(); }},
      {"WriteValueBytes", [](valueWriter& w) { return w.WriteValueBytes(Type::Null, {}).error(); }},
  };
  // Frames: a fresh TopLevel; a Document and an Array (parent Element); the scope Document of a code with
  // scope (parent CodeWithScopeSpacer).
  auto atTop = [](valueWriter& w) { w.reset({}); };
  // The outer document is there to hold the element "d"; the inner one is the current frame and
  // has that element as its parent, which the message must name. The frame setups return void
  // because the ASSERT macros require it.
  auto inDocument = [](valueWriter& w) {
    w.reset({});
    ASSERT_TRUE(w.WriteDocument().ok());
    ASSERT_TRUE(w.WriteDocumentElement("d").ok());
    ASSERT_TRUE(w.WriteDocument().ok());
  };
  auto inArray = [](valueWriter& w) {
    w.reset({});
    ASSERT_TRUE(w.WriteDocument().ok());
    ASSERT_TRUE(w.WriteDocumentElement("a").ok());
    ASSERT_TRUE(w.WriteArray().ok());
  };
  // WriteCodeWithScope opens the scope document itself, so no further WriteDocument call follows.
  // The parent frame is then the spacer rather than an Element.
  auto inScope = [](valueWriter& w) {
    w.reset({});
    ASSERT_TRUE(w.WriteDocument().ok());
    ASSERT_TRUE(w.WriteDocumentElement("c").ok());
    ASSERT_TRUE(w.WriteCodeWithScope("f").ok());
  };
  // The text completes the sentence "is positioned on ...", so it has to match the writer's
  // wording exactly, including "a Array".
  const std::pair<const char*, std::function<void(valueWriter&)>> frames[] = {
      {"a TopLevel", atTop},
      {"a Document with parent Element", inDocument},
      {"a Array with parent Element", inArray},
      {"a Document with parent CodeWithScopeSpacer", inScope},
  };
  // Twenty operations in four frames make 80 combinations. A new writer is set up for each one, so
  // no outcome depends on an earlier refusal.
  for (const auto& [where, setup] : frames) {
    for (const auto& [name, op] : valueOps) {
      SCOPED_TRACE(std::string(name) + " on " + where);
      valueWriter w;
      setup(w);
      // This must be a copy. Binding a reference to the live buffer would compare the buffer with
      // itself below and could never fail.
      const std::vector<uint8_t> before = w.buf();
      base::Error err = op(w);
      const TransitionError* te = base::As<TransitionError>(err);
      ASSERT_NE(te, nullptr) << err.Message();
      EXPECT_EQ(te->action, "write");
      EXPECT_EQ(
          err.Message(),
          std::string(name) + " can only write while positioned on a Element or Value but is positioned on " + where);
      EXPECT_EQ(w.buf(), before);
    }
  }
  // Operations whose messages differ from the plain value form: opening a container names what was
  // to be written and which frames allow it, while closing one names just the current mode.
  struct Refusal {
    std::function<void(valueWriter&)> setup;
    Op op;
    const char* text;
  };
  const Refusal refusals[] = {
      {atTop, [](valueWriter& w) { return w.WriteArray().error(); },
       "WriteArray can only write a Array while positioned on a Element or Value but is positioned on a TopLevel"},
      {inDocument, [](valueWriter& w) { return w.WriteArray().error(); },
       "WriteArray can only write a Array while positioned on a Element or Value but is positioned on a Document "
       "with parent Element"},
      {inArray, [](valueWriter& w) { return w.WriteDocument().error(); },
       "WriteDocument can only write a Document while positioned on a Element, Value, or TopLevel but is "
       "positioned on a Array with parent Element"},
      {atTop, [](valueWriter& w) { return w.WriteCodeWithScope("f").error(); },
       "WriteCodeWithScope can only write a CodeWithScope while positioned on a Element or Value but is "
       "positioned on a TopLevel"},
      {inArray, [](valueWriter& w) { return w.WriteDocumentElement("k").error(); },
       "WriteDocumentElement can only write a Element while positioned on a TopLevel or Document but is "
       "positioned on a Array with parent Element"},
      {inDocument, [](valueWriter& w) { return w.WriteArrayElement().error(); },
       "WriteArrayElement can only write a Value while positioned on a Array but is positioned on a Document with "
       "parent Element"},
      {atTop, [](valueWriter& w) { return w.WriteArrayElement().error(); },
       "WriteArrayElement can only write a Value while positioned on a Array but is positioned on a TopLevel"},
      {[&](valueWriter& w) {
         // Goes one step past the shared setup: a key has been handed out and its value is still
         // owed, so the frame is now a Value with the Array as parent. Asking for another element
         // before writing that value must fail.
         inArray(w);
         ASSERT_TRUE(w.WriteArrayElement().ok());
       },
       [](valueWriter& w) { return w.WriteArrayElement().error(); },
       "WriteArrayElement can only write a Value while positioned on a Array but is positioned on a Value with "
       "parent Array"},
      {[&](valueWriter& w) {
         // The same step for documents: "x" waits for its value, so a second key cannot replace
         // it.
         inDocument(w);
         ASSERT_TRUE(w.WriteDocumentElement("x").ok());
       },
       [](valueWriter& w) { return w.WriteDocumentElement("y").error(); },
       "WriteDocumentElement can only write a Element while positioned on a TopLevel or Document but is "
       "positioned on a Element with parent Document"},
      {inArray, [](valueWriter& w) { return w.WriteDocumentEnd().error(); },
       "incorrect mode to end document: ArrayMode"},
      {atTop, [](valueWriter& w) { return w.WriteArrayEnd().error(); }, "incorrect mode to end array: TopLevel"},
      {inDocument, [](valueWriter& w) { return w.WriteArrayEnd().error(); },
       "incorrect mode to end array: DocumentMode"},
      {[&](valueWriter& w) {
         inArray(w);
         ASSERT_TRUE(w.WriteArrayElement().ok());
       },
       [](valueWriter& w) { return w.WriteDocumentEnd().error(); }, "incorrect mode to end document: ValueMode"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    valueWriter w;
    r.setup(w);
    const std::vector<uint8_t> before = w.buf();
    EXPECT_EQ(r.op(w).Message(), r.text);
    EXPECT_EQ(w.buf(), before);
  }
}

// After a refused operation the writer carries on as if it had not been called.
TEST(BSONWriter, RefusalChangesNothing) {
  valueWriter vw;
  vw.reset({});
  auto dw = *vw.WriteDocument();
  // Inside a document both array calls are refused, and the document stays open for the element
  // that follows.
  ASSERT_FALSE(vw.WriteArrayElement().ok());
  ASSERT_FALSE(vw.WriteArrayEnd().ok());
  auto ew = *dw->WriteDocumentElement("a");
  // Now the key "a" is waiting for its value. Neither closing the document nor offering the key
  // "b" may disturb it: the result below holds "a" with the value 1 and no trace of "b".
  ASSERT_FALSE(vw.WriteDocumentEnd().ok());
  ASSERT_FALSE(vw.WriteDocumentElement("b").ok());
  ASSERT_TRUE(ew->WriteInt32(1).ok());
  ASSERT_TRUE(dw->WriteDocumentEnd().ok());
  EXPECT_EQ(ToHex(vw.buf()), "0c 00 00 00 10 61 00 01 00 00 00 00");
}

TEST(BSONWriter, CodeWithScopeLengthsInsideArray) {
  valueWriter vw;
  vw.reset({});
  vw.push(mElement);
  auto aw = *vw.WriteArray();
  // Two lengths are open at once from here, plus that of the scope document. The code with scope
  // is 4 + 6 + 9 = 19 bytes: its own length, the string "f" with its length and zero byte, and the
  // scope. The array is 4 + (3 + 19) + 3 + 1 = 30.
  auto scope = *(*aw->WriteArrayElement())->WriteCodeWithScope("f");
  ASSERT_TRUE((*scope->WriteDocumentElement("x"))->WriteBoolean(true).ok());
  ASSERT_TRUE(scope->WriteDocumentEnd().ok());  // closes the scope and the code with scope
  // This succeeds only if the single end call above returned to the array frame; the key "1" in
  // the output shows that the index also went on counting.
  ASSERT_TRUE((*aw->WriteArrayElement())->WriteNull().ok());
  ASSERT_TRUE(aw->WriteArrayEnd().ok());
  EXPECT_EQ(ToHex(vw.buf()),
            "04 00 1e 00 00 00"                                                   // array, 30 bytes
            " 0f 30 00 13 00 00 00 02 00 00 00 66 00 09 00 00 00 08 78 00 01 00"  // code with scope, 19 bytes
            " 0a 31 00 00");
}

TEST(BSONWriter, BinaryOldLayout) {
  valueWriter vw;
  vw.reset({});
  vw.push(mElement);
  // Subtype 2 carries a second length inside the data. The outer one is 4 + 3 = 7, then come the
  // subtype byte, the inner length 3 and the three bytes themselves.
  ASSERT_TRUE(vw.WriteBinaryWithSubtype(Hex("01 02 03"), 2).ok());
  EXPECT_EQ(ToHex(vw.buf()), "05 00 07 00 00 00 02 03 00 00 00 01 02 03");
}

TEST(BSONWriter, FlushWithoutSinkKeepsBuffer) {
  valueWriter vw;
  // The vector given to reset becomes the start of the buffer, and the document is appended after
  // it. Its length is still 5, as it is measured from the document's own start and not from the
  // start of the buffer.
  vw.reset(Hex("aa"));
  ASSERT_TRUE(vw.WriteDocument().ok());
  ASSERT_TRUE(vw.WriteDocumentEnd().ok());
  ASSERT_TRUE(vw.Flush().ok());
  EXPECT_EQ(ToHex(vw.buf()), "aa 05 00 00 00 00");
}

TEST(BSONWriter, FailingSinkKeepsDocument) {
  FailingSink sink;
  BSONValueWriterPool pool;
  auto vw = pool.Get(&sink);
  auto dw = *vw->WriteDocument();
  ASSERT_TRUE((*dw->WriteDocumentElement("a"))->WriteInt32(1).ok());
  // The document is complete before the sink is tried: the buffer below already has the patched
  // length 0c. The sink's error is returned as it is, and the bytes are kept, so the later Flush
  // meets the same error again.
  EXPECT_EQ(dw->WriteDocumentEnd().error(), sink.err);
  EXPECT_EQ(ToHex(static_cast<valueWriter*>(vw.get())->buf()), "0c 00 00 00 10 61 00 01 00 00 00 00");
  EXPECT_EQ(static_cast<ValueWriterFlusher*>(vw.get())->Flush().error(), sink.err);
}

TEST(BSONWriter, EndOfUnstartedTopLevelDocumentIsRefused) {
  valueWriter vw;
  vw.reset(Hex("01 02 03"));
  // Without a started document there is no reserved length to patch, so the three bytes already in
  // the buffer must stay untouched.
  EXPECT_FALSE(vw.WriteDocumentEnd().ok());
  EXPECT_EQ(ToHex(vw.buf()), "01 02 03");
  // Nor is a closed document closed twice.
  ASSERT_TRUE(vw.WriteDocument().ok());
  ASSERT_TRUE(vw.WriteDocumentEnd().ok());
  EXPECT_FALSE(vw.WriteDocumentEnd().ok());
  EXPECT_EQ(ToHex(vw.buf()), "01 02 03 05 00 00 00 00");
}

TEST(BSONWriter, BareValueThroughGetAtModeElement) {
  BSONValueWriterPool pool;
  SliceWriter sink(Hex("ff"));
  auto vw = pool.GetAtModeElement(&sink);
  // The value is written as type, empty key and string. The string length 2 covers "x" and its
  // zero byte. No container is closed, so the caller has to call Flush for anything to reach the
  // sink, which appends after its existing ff.
  ASSERT_TRUE(vw->WriteString("x").ok());
  EXPECT_EQ(ToHex(sink.bytes()), "ff");  // nothing before Flush
  ASSERT_TRUE(vw->Flush().ok());
  EXPECT_EQ(ToHex(sink.bytes()), "ff 02 00 02 00 00 00 78 00");
}

// The limit applies to the whole buffer when a container closes, including bytes that were there before the
// container began: a buffer of exactly the limit passes, one byte more fails. The writer is measured against
// a small limit here (the real one needs two-gigabyte buffers); maxSize itself is the largest int32.
TEST(BSONWriter, SizeLimit) {
  static_assert(maxSize == 2147483647);
  constexpr int64_t kLimit = 64;
  valueWriter vw;
  // 59 filler bytes plus an empty document of 5 bytes give 64, exactly the limit.
  vw.reset(std::vector<uint8_t>(kLimit - 5, 0xaa));
  vw.setSizeLimitForTesting(kLimit);
  ASSERT_TRUE(vw.WriteDocument().ok());
  ASSERT_TRUE(vw.WriteDocumentEnd().ok());
  ASSERT_EQ(static_cast<int64_t>(vw.buf().size()), kLimit);

  // Cuts the buffer from 64 to 60 bytes while no document is open, so the next empty document ends
  // at 65, one byte over. The message keeps its int32 wording even with the small test limit.
  vw.buf().resize(kLimit - 4);
  ASSERT_TRUE(vw.WriteDocument().ok());
  base::Error err = vw.WriteDocumentEnd().error();
  const auto* tooBig = base::As<errMaxDocumentSizeExceeded>(err);
  ASSERT_NE(tooBig, nullptr) << err.Message();
  EXPECT_EQ(tooBig->size, kLimit + 1);
  EXPECT_EQ(err.Message(), "document size (65) is larger than the max int32");
  // The zero byte is appended, the length not patched, the frame not popped (a retry fails the same way).
  EXPECT_EQ(ToHex(std::vector<uint8_t>(vw.buf().end() - 5, vw.buf().end())), "00 00 00 00 00");
  EXPECT_NE(base::As<errMaxDocumentSizeExceeded>(vw.WriteDocumentEnd().error()), nullptr);

  // Enclosing containers count: an embedded document that closes within the limit while its parent's
  // bytes push the buffer past it fails too.
  valueWriter nested;
  nested.reset({});
  nested.setSizeLimitForTesting(kLimit);
  auto dw = *nested.WriteDocument();
  ASSERT_TRUE((*dw->WriteDocumentElement("s"))->WriteString(std::string(40, 'x')).ok());
  auto inner = *(*dw->WriteDocumentElement("d"))->WriteDocument();
  // The running total is 4 for the outer length, 48 for "s", 3 for the type and key of "d", 4 for
  // the inner length, 16 for "t" and 1 terminator: 76. The inner document alone has just 21 bytes
  // and would pass if measured by itself.
  ASSERT_TRUE((*inner->WriteDocumentElement("t"))->WriteString(std::string(8, 'y')).ok());
  EXPECT_EQ(inner->WriteDocumentEnd().error().Message(), "document size (76) is larger than the max int32");
}

// A bare value closes no container and is never measured.
TEST(BSONWriter, BareValueIsNotMeasured) {
  BSONValueWriterPool pool;
  SliceWriter sink;
  auto vw = pool.GetAtModeElement(&sink);
  static_cast<valueWriter*>(vw.get())->setSizeLimitForTesting(8);
  ASSERT_TRUE(vw->WriteString(std::string(100, 'z')).ok());
  ASSERT_TRUE(vw->Flush().ok());
  // Type byte and empty key make 2, the string length field 4, and 100 characters with their zero
  // byte 101. The total of 107 is well past the limit of 8.
  EXPECT_EQ(sink.bytes().size(), 2u + 4 + 101);
}

TEST(BSONWriterPool, GetResetsAndPutTakesOnlyBinaryWriters) {
  BSONValueWriterPool pool;
  SliceWriter first;
  auto vw = pool.Get(&first);
  // The raw pointer is taken before ownership moves to the pool, so that the writer can be
  // recognised when it comes back.
  auto* raw = static_cast<valueWriter*>(vw.get());
  // Leave it half-way: inside an array, with bytes in the buffer.
  ASSERT_TRUE(vw->WriteDocument().ok());
  ASSERT_TRUE(raw->WriteDocumentElement("a").ok());
  ASSERT_TRUE(raw->WriteArray().ok());
  EXPECT_TRUE(pool.Put(std::move(vw)));

  SliceWriter second;
  auto again = pool.Get(&second);
  EXPECT_EQ(again.get(), raw);  // the same writer came back
  EXPECT_TRUE(raw->buf().empty());
  auto dw = again->WriteDocument();  // allowed only on a fresh top level
  ASSERT_TRUE(dw.ok());
  ASSERT_TRUE((*dw)->WriteDocumentEnd().ok());
  EXPECT_EQ(ToHex(second.bytes()), "05 00 00 00 00");
  // The half-written bytes were discarded when the writer was reused; they reached neither the old
  // sink nor the new one.
  EXPECT_TRUE(first.bytes().empty());

  valueWriter inner;
  // PlainWriter wraps a valueWriter but is not one itself, and Put judges the object it is given.
  // A null pointer is turned down in the same way, with false and no crash.
  EXPECT_FALSE(pool.Put(std::make_unique<testing::PlainWriter>(inner)));
  EXPECT_FALSE(pool.Put(nullptr));
}

TEST(BSONWriterPool, ConcurrentUse) {
  BSONValueWriterPool pool;
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  // One slot per thread: each thread touches its own element, so the counters need no lock. This
  // relies on int elements; a vector of bool packs its values into shared storage.
  std::vector<int> failures(kThreads, 0);
  {
    // The jthread destructors join at the end of this block. That is what makes it valid to read
    // the failure counts afterwards and keeps the captured references alive while the threads run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&pool, &failures, t] {
        for (int i = 0; i < kRounds; ++i) {
          SliceWriter sink;
          auto vw = pool.Get(&sink);
          auto dw = vw->WriteDocument();
          bool ok = dw.ok() && (*(*dw)->WriteDocumentElement("t"))->WriteInt32(t * 1000 + i).ok() &&
                    (*dw)->WriteDocumentEnd().ok();
          // The value is unique to a thread and round, since i stays below 1000, so bytes from
          // another thread would show up as a mismatch. For t = 2 and i = 5 it is 2005, or 0x07d5,
          // expected as d5 07 00 00.
          const int32_t v = t * 1000 + i;
          std::vector<uint8_t> want = {0x0c,
                                       0,
                                       0,
                                       0,
                                       0x10,
                                       't',
                                       0,
                                       static_cast<uint8_t>(v),
                                       static_cast<uint8_t>(v >> 8),
                                       static_cast<uint8_t>(v >> 16),
                                       static_cast<uint8_t>(v >> 24),
                                       0};
          if (!ok || sink.bytes() != want) failures[t]++;
          // Rounds divisible by three let the writer be destroyed, so the pool has to cope with
          // writers that never return as well as with reuse.
          if (i % 3 != 0) pool.Put(std::move(vw));  // some writers are dropped instead of returned
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quarn::bson::bsonrw
