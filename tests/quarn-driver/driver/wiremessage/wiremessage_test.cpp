/*
 * Builds wire messages with the Append functions and takes them apart again, first field by field
 * and then with the ParseOp functions. A message starts with AppendHeaderStart, whose position
 * goes to UpdateLength after the last append, since the length is known only then. A Read function
 * yields ok, a value and rem, the bytes it did not use, and the next reader starts from rem, so a
 * field read at the wrong width upsets those behind it. The parsers take the body without the
 * 16-byte header and report faults as error texts, which are compared word for word.
 */
#include "quarn-driver/driver/wiremessage/wiremessage.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::driver::wiremessage {
namespace {

// Taking int lets characters, hex values and sums such as 4 + 2 + 12 stand in one list; each is
// cut to its low eight bits, so a length above 255 has to be written out byte by byte.
Buffer bytes(std::initializer_list<int> v) {
  Buffer b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// {"a": int32 1}: 12 bytes.
const Buffer kDocA = bytes({12, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0});
// {}: 5 bytes.
const Buffer kEmpty = bytes({5, 0, 0, 0, 0});

TEST(OpCode, Names) {
  struct Case {
    int32_t v;
    const char* name;
  };
  // 2003 lies between two valid opcodes, so a plain range check from 2001 to 2013 would not pass.
  for (const Case& c : std::vector<Case>{{1, "OP_REPLY"},
                                         {2001, "OP_UPDATE"},
                                         {2002, "OP_INSERT"},
                                         {2004, "OP_QUERY"},
                                         {2005, "OP_GET_MORE"},
                                         {2006, "OP_DELETE"},
                                         {2007, "OP_KILL_CURSORS"},
                                         {2010, "OP_COMMAND"},
                                         {2011, "OP_COMMANDREPLY"},
                                         {2012, "OP_COMPRESSED"},
                                         {2013, "OP_MSG"},
                                         {0, "<invalid opcode>"},
                                         {2003, "<invalid opcode>"}}) {
    EXPECT_EQ(String(static_cast<OpCode>(c.v)), c.name) << c.v;
  }
}

// The counter keeps its state between calls, so the first value depends on what ran before in this
// process. That is why a has a lower bound only, while b must follow it directly.
TEST(RequestID, IncreasesByOne) {
  int32_t a = NextRequestID();
  int32_t b = NextRequestID();
  EXPECT_GE(a, 1);
  EXPECT_EQ(b, a + 1);
}

TEST(Msg, BuildsAnInsertWithADocumentSequence) {
  Buffer m;
  // The length is not known yet; pos marks this header for UpdateLength, which must run after the
  // last append.
  size_t pos = AppendHeaderStart(m, 7, 0, OpCode::OpMsg);
  AppendMsgFlags(m, 0);
  AppendMsgSectionType(m, SectionType::SingleDocument);
  AppendBytes(m, kEmpty);
  AppendMsgSectionDocumentSequence(m, "documents", {kDocA, kEmpty});
  UpdateLength(m, pos);

  // header 16 + flags 4 + kind 1 + body 5 + kind 1 + size 4 + "documents\0" 10 + 12 + 5
  ASSERT_EQ(m.size(), 58u);
  auto h = ReadHeader(m);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.value.length, 58);
  EXPECT_EQ(h.value.requestID, 7);
  EXPECT_EQ(h.value.responseTo, 0);
  EXPECT_EQ(h.value.opcode, OpCode::OpMsg);
  auto flags = ReadMsgFlags(h.rem);
  ASSERT_TRUE(flags.ok);
  EXPECT_EQ(flags.value, 0u);
  auto k0 = ReadMsgSectionType(flags.rem);
  ASSERT_TRUE(k0.ok);
  EXPECT_EQ(k0.value, SectionType::SingleDocument);
  // The section type byte has already been consumed, so the document reader starts at the
  // document's own length field.
  auto body = ReadMsgSectionSingleDocument(k0.rem);
  ASSERT_TRUE(body.ok);
  EXPECT_EQ(Buffer(body.value.begin(), body.value.end()), kEmpty);
  auto k1 = ReadMsgSectionType(body.rem);
  ASSERT_TRUE(k1.ok);
  EXPECT_EQ(k1.value, SectionType::DocumentSequence);
  // The size covers itself, the identifier with its zero byte and both documents.
  EXPECT_EQ(ReadInt32(k1.rem).value, 4 + 10 + 12 + 5);
  auto seq = ReadMsgSectionDocumentSequence(k1.rem);
  ASSERT_TRUE(seq.ok);
  EXPECT_EQ(seq.value.identifier, "documents");
  ASSERT_EQ(seq.value.documents.size(), 2u);
  EXPECT_EQ(Buffer(seq.value.documents[0].begin(), seq.value.documents[0].end()), kDocA);
  // The sequence was the last section, so nothing may be left: the sizes written add up to the
  // message length.
  EXPECT_TRUE(seq.rem.empty());
  EXPECT_FALSE(IsMsgMoreToCome(m));
}

TEST(Msg, MoreToComeNeedsOpMsgAndTwentyBytes) {
  Buffer m;
  size_t pos = AppendHeaderStart(m, 1, 0, OpCode::OpMsg);
  // Header and flags make exactly 20 bytes, so a cut to 19 leaves the flag word incomplete and the
  // answer must be false, not a read past the end.
  AppendMsgFlags(m, MoreToCome | ExhaustAllowed);
  UpdateLength(m, pos);
  EXPECT_TRUE(IsMsgMoreToCome(m));
  EXPECT_FALSE(IsMsgMoreToCome(ByteView(m).first(19)));
  Buffer q;
  pos = AppendHeaderStart(q, 1, 0, OpCode::OpQuery);
  // The flag word of OP_QUERY sits at the same offset, 16, and has the same bit set here. The
  // length is 20 as well, so the opcode alone can make the answer false.
  AppendQueryFlags(q, MoreToCome);
  UpdateLength(q, pos);
  EXPECT_FALSE(IsMsgMoreToCome(q));
}

TEST(Readers, RefuseShortInput) {
  // The inputs are one byte short of what the field needs: 15 of 16, 3 of 4, 7 of 8, and nothing
  // where one byte is required. A string without its zero byte is refused too.
  EXPECT_FALSE(ReadHeader(Buffer(15, 0)).ok);
  EXPECT_FALSE(ReadMsgFlags(Buffer(3, 0)).ok);
  EXPECT_FALSE(ReadMsgSectionType(Buffer{}).ok);
  EXPECT_FALSE(ReadReplyCursorID(Buffer(7, 0)).ok);
  EXPECT_FALSE(ReadCompressedCompressorID(Buffer{}).ok);
  EXPECT_FALSE(readcstring(bytes({'a', 'b'})).ok);
  const Buffer in = bytes({'d', 'b', 0, 9});
  auto s = readcstring(in);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.value, "db");
  // The zero byte is consumed but is not part of the value, which leaves the 9.
  EXPECT_EQ(s.rem.size(), 1u);
}

TEST(Readers, SingleDocumentLengthChecks) {
  struct Case {
    Buffer in;
    bool ok;
  };
  // The length field counts its own four bytes and is read as signed. In the last case it says 5
  // while 6 bytes are there: the document ends where its length says and the sixth byte is left
  // for the next reader.
  for (const Case& c : std::vector<Case>{
           {bytes({5, 0, 0}), false},                    // fewer than 4 bytes
           {bytes({3, 0, 0, 0, 0}), false},              // declared length below 4
           {bytes({6, 0, 0, 0, 0}), false},              // declared length beyond the bytes left
           {bytes({0xff, 0xff, 0xff, 0xff, 0}), false},  // negative
           {bytes({5, 0, 0, 0, 0, 1}), true},
       }) {
    auto r = ReadMsgSectionSingleDocument(c.in);
    EXPECT_EQ(r.ok, c.ok);
    if (r.ok) {
      EXPECT_EQ(r.rem.size(), 1u);
    }
  }
}

TEST(Readers, DocumentSequenceBounds) {
  struct Case {
    std::string name;
    Buffer in;
    // The raw reader checks the section size and the identifier but leaves the documents
    // undivided, so it can accept a section that the splitting reader refuses.
    bool rawOk;
    bool splitOk;
  };
  Buffer cut = bytes({4 + 2 + 12, 0, 0, 0, 'x', 0});
  cut.insert(cut.end(), kDocA.begin(), kDocA.end());
  // Index 6 is the first byte of the document, behind 4 bytes of size and the 2 of "x" with its
  // zero. The section size of 18 stays right, so the raw reader still succeeds.
  cut[6] = 13;  // the document claims one byte more than the section holds
  // The size matches the six bytes present, but the identifier has no zero byte before the section
  // ends.
  Buffer noZero = bytes({6, 0, 0, 0, 'x', 'y'});
  Buffer tooBig = bytes({60, 0, 0, 0, 'x', 0});
  Buffer small = bytes({3, 0, 0, 0});
  // 0xAA lies behind the 11 bytes the size covers and must not be taken for part of a document.
  Buffer good = bytes({4 + 2 + 5, 0, 0, 0, 'x', 0, 5, 0, 0, 0, 0, 0xAA});
  for (const Case& c : std::vector<Case>{{"cut", cut, true, false},
                                         {"noZero", noZero, false, false},
                                         {"tooBig", tooBig, false, false},
                                         {"small", small, false, false},
                                         {"good", good, true, true}}) {
    auto raw = ReadMsgSectionRawDocumentSequence(c.in);
    EXPECT_EQ(raw.ok, c.rawOk) << c.name;
    auto seq = ReadMsgSectionDocumentSequence(c.in);
    EXPECT_EQ(seq.ok, c.splitOk) << c.name;
    if (seq.ok) {
      EXPECT_EQ(seq.value.identifier, "x");
      EXPECT_EQ(seq.value.documents.size(), 1u);
      EXPECT_EQ(seq.rem.size(), 1u);  // the rest begins where the section ends
    }
  }
  // The same cut document read as reply documents: ok, and the cut document stays in the rest.
  Buffer docs = kDocA;
  // The second copy still declares 12 bytes but has 11, so reading stops in front of it.
  docs.insert(docs.end(), kDocA.begin(), kDocA.end() - 1);
  auto r = ReadReplyDocuments(docs);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.rem.size(), kDocA.size() - 1);
}

TEST(Query, LegacyHandshakeRoundTrip) {
  Buffer m;
  size_t pos = AppendHeaderStart(m, 3, 0, OpCode::OpQuery);
  AppendQueryFlags(m, SecondaryOK);
  AppendQueryFullCollectionName(m, "admin.$cmd");
  AppendQueryNumberToSkip(m, 0);
  // -1 shows that the field keeps its sign; it would come back as a large number if read as
  // unsigned.
  AppendQueryNumberToReturn(m, -1);
  AppendBytes(m, kDocA);
  UpdateLength(m, pos);
  auto h = ReadHeader(m);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.value.opcode, OpCode::OpQuery);
  auto f = ReadQueryFlags(h.rem);
  EXPECT_EQ(f.value, SecondaryOK);
  auto ns = ReadQueryFullCollectionName(f.rem);
  EXPECT_EQ(ns.value, "admin.$cmd");
  auto skip = ReadQueryNumberToSkip(ns.rem);
  // The results in between are used without checking ok; a failure there would show in the values
  // compared further down.
  auto ret = ReadQueryNumberToReturn(skip.rem);
  EXPECT_EQ(ret.value, -1);
  auto q = ReadQueryQuery(ret.rem);
  ASSERT_TRUE(q.ok);
  EXPECT_EQ(q.value.size(), kDocA.size());
  // The query ends the message: 16 + 4 + 11 for the name with its zero + 4 + 4 + 12 = 51 bytes,
  // all consumed.
  EXPECT_TRUE(q.rem.empty());
}

TEST(Reply, FieldsRoundTrip) {
  // There is no header here, because the reply readers start at the flags, the first field of the
  // body.
  Buffer m;
  AppendReplyFlags(m, QueryFailure);
  // The cursor ID takes eight bytes, and a negative one must survive. The two int32 fields behind
  // it get different values, so swapping them would be noticed.
  AppendReplyCursorID(m, -5);
  AppendReplyStartingFrom(m, 2);
  AppendReplyNumberReturned(m, 1);
  AppendBytes(m, kDocA);
  auto f = ReadReplyFlags(m);
  EXPECT_EQ(f.value, QueryFailure);
  auto c = ReadReplyCursorID(f.rem);
  EXPECT_EQ(c.value, -5);
  auto s = ReadReplyStartingFrom(c.rem);
  EXPECT_EQ(s.value, 2);
  auto n = ReadReplyNumberReturned(s.rem);
  EXPECT_EQ(n.value, 1);
  auto d = ReadReplyDocuments(n.rem);
  EXPECT_EQ(d.value.size(), 1u);
  EXPECT_TRUE(d.rem.empty());
}

// The bytes are copied into b, so temporaries such as le32(0) can be passed directly: they live
// until the calling expression ends, and the result does not refer to them.
Buffer cat(std::initializer_list<ByteView> parts) {
  Buffer b;
  for (ByteView p : parts) AppendBytes(b, p);
  return b;
}

Buffer le32(uint32_t v) {
  Buffer b;
  base::AppendLE<uint32_t>(b, v);
  return b;
}

// A kind-1 section holding kDocA then kEmpty under "docs".
Buffer sequenceSection() {
  Buffer b;
  // 1 byte of kind, 4 of size, 5 for "docs" with its zero, then 12 + 5 of documents: 27 bytes in
  // all. A cut at 20 therefore falls inside kDocA.
  AppendMsgSectionDocumentSequence(b, "docs", {kDocA, kEmpty});
  return b;
}

TEST(ParseOpMsg, SectionsAndFaults) {
  struct Case {
    const char* name;
    Buffer body;
    const char* err;  // nullptr: parses
    // Counts the single-document sections. The parser keeps just the last body, so the count is
    // how a caller can tell that there were none or several.
    int bodySections;
    size_t sequences;
  };
  const Buffer k0 = bytes({0});
  // The order matters, as the checks after the loop pick cases 1 and 3 by index. In the last row
  // the two zero bytes would also be a cut section of kind 0; that the checksum is reported
  // instead shows it is split off before the sections are read.
  const Case cases[] = {
      {"body only", cat({le32(0), k0, kDocA}), nullptr, 1, 0},
      {"body and sequence", cat({le32(0), k0, kDocA, sequenceSection()}), nullptr, 1, 1},
      {"sequence before body", cat({le32(0), sequenceSection(), k0, kEmpty}), nullptr, 1, 1},
      {"two bodies: the last is kept", cat({le32(0), k0, kDocA, k0, kEmpty}), nullptr, 2, 0},
      {"no sections", le32(0), nullptr, 0, 0},
      {"no flags", bytes({0, 0}), "malformed wire message: missing OP_MSG flags", 0, 0},
      {"cut body", cat({le32(0), k0, ByteView(kDocA).first(11)}),
       "malformed wire message: insufficient bytes to read single document", 0, 0},
      {"cut sequence", cat({le32(0), k0, kDocA, ByteView(sequenceSection()).first(20)}),
       "malformed wire message: insufficient bytes to read document sequence", 0, 0},
      {"section kind 2", cat({le32(0), bytes({2}), kDocA}), "malformed wire message: unknown section type 2", 0, 0},
      {"checksum flag without checksum", cat({le32(ChecksumPresent), bytes({0, 0})}),
       "malformed wire message: missing OP_MSG checksum", 0, 0},
  };
  for (const Case& c : cases) {
    auto m = ParseOpMsg(c.body);
    if (c.err != nullptr) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().Message(), c.err) << c.name;
      // A refused body has no parsed message to inspect, so the counts in such rows are not
      // compared.
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->bodySections, c.bodySections) << c.name;
    EXPECT_EQ(m->sequences.size(), c.sequences) << c.name;
    EXPECT_FALSE(m->checksum) << c.name;
  }
  auto last = ParseOpMsg(cases[3].body);
  // 5 bytes and not 12: the second body has replaced the first.
  EXPECT_EQ(last->body.size(), kEmpty.size());
  auto seq = ParseOpMsg(cases[1].body);
  EXPECT_EQ(seq->sequences[0].identifier, "docs");
  ASSERT_EQ(seq->sequences[0].documents.size(), 2u);
  EXPECT_EQ(seq->sequences[0].documents[1].size(), kEmpty.size());
}

TEST(ParseOpMsg, ChecksumIsStrippedAndVerified) {
  // 0xE3069283 is the published check value of CRC-32C for these nine digits; it ties the function
  // to the standard and not just to itself.
  EXPECT_EQ(Crc32c(base::ViewOf("123456789")), 0xE3069283u);
  Buffer m;
  size_t pos = AppendHeaderStart(m, 7, 0, OpCode::OpMsg);
  AppendMsgFlags(m, ChecksumPresent);
  AppendMsgSectionType(m, SectionType::SingleDocument);
  AppendBytes(m, kDocA);
  // Reserves the four bytes of the checksum, so that UpdateLength counts them: 16 + 4 + 1 + 12 + 4
  // = 37.
  base::AppendLE<uint32_t>(m, 0);
  UpdateLength(m, pos);
  // Comes after UpdateLength because the checksum covers the header too, with the final length in
  // it: the first 33 of the 37 bytes.
  base::StoreLE<uint32_t>(m.data() + m.size() - 4, Crc32c(ByteView(m).first(m.size() - 4)));
  auto parsed = ParseOpMsg(ByteView(m).subspan(kHeaderSize));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->bodySections, 1);
  EXPECT_EQ(parsed->body.size(), kDocA.size());
  ASSERT_TRUE(parsed->checksum);
  EXPECT_TRUE(MsgChecksumOK(m, *parsed));
  // Behind the header come 4 bytes of flags, 1 of kind and 7 of the document up to its value, so
  // offset 12 is the low byte of the int32. No length changes, so the message still parses and
  // only the checksum can reveal the flip.
  m[kHeaderSize + 12] ^= 1;  // a bit of the int32 value flips in transit
  EXPECT_FALSE(MsgChecksumOK(m, *ParseOpMsg(ByteView(m).subspan(kHeaderSize))));
}

TEST(ParseOpReply, FieldsDocumentsAndMissingFields) {
  Buffer full;
  AppendReplyFlags(full, CursorNotFound);
  AppendReplyCursorID(full, 9);
  AppendReplyStartingFrom(full, 1);
  AppendReplyNumberReturned(full, 2);
  AppendBytes(full, kDocA);
  AppendBytes(full, kEmpty);
  AppendBytes(full, bytes({9, 0}));  // a cut document stays trailing
  auto r = ParseOpReply(full);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->flags, CursorNotFound);
  EXPECT_EQ(r->cursorID, 9);
  EXPECT_EQ(r->startingFrom, 1);
  EXPECT_EQ(r->numberReturned, 2);
  ASSERT_EQ(r->documents.size(), 2u);
  EXPECT_EQ(r->documents[1].size(), kEmpty.size());
  // Two bytes cannot even hold a length, so they are handed back and do not turn the reply into an
  // error.
  EXPECT_EQ(r->trailing.size(), 2u);
  struct Case {
    size_t cut;
    const char* err;
  };
  // The fields end at 4, 12, 16 and 20, and each cut stops one byte before such an end, so the
  // error names the field that is incomplete.
  for (const Case& c : std::vector<Case>{{3, "malformed OP_REPLY: missing flags"},
                                         {11, "malformed OP_REPLY: missing cursorID"},
                                         {15, "malformed OP_REPLY: missing startingFrom"},
                                         {19, "malformed OP_REPLY: missing numberReturned"}}) {
    auto cut = ParseOpReply(ByteView(full).first(c.cut));
    ASSERT_FALSE(cut.ok()) << c.cut;
    EXPECT_EQ(cut.error().Message(), c.err);
  }
  // numberReturned still says 2 while no document follows: the parser takes the documents it finds
  // and does not hold the count against them.
  EXPECT_TRUE(ParseOpReply(ByteView(full).first(20)).ok());
}

TEST(ParseOpQuery, UsesUpTheMessageExactly) {
  // Flags 4, name with its zero 11, skip 4 and return 4: 23 bytes. The rows below add documents to
  // it or cut it short.
  Buffer head;
  AppendQueryFlags(head, 0);
  AppendQueryFullCollectionName(head, "admin.$cmd");
  AppendQueryNumberToSkip(head, 0);
  AppendQueryNumberToReturn(head, -1);
  struct Case {
    const char* name;
    Buffer body;
    const char* err;
  };
  // After the query, a remainder is read as the optional selector, so a single stray byte is
  // reported as a cut selector. Once the selector is read, nothing may follow. Cutting head to 8
  // bytes leaves "admi" without a zero, and dropping its last 2 leaves half of numberToReturn.
  const Case cases[] = {
      {"query", cat({head, kDocA}), nullptr},
      {"query and selector", cat({head, kDocA, kEmpty}), nullptr},
      {"one trailing byte", cat({head, kDocA, bytes({0})}),
       "malformed OP_QUERY: insufficient bytes to read returnFieldsSelector"},
      {"bytes after the selector", cat({head, kDocA, kEmpty, bytes({1})}),
       "malformed OP_QUERY: trailing bytes after the documents"},
      {"cut query", cat({head, ByteView(kDocA).first(8)}), "malformed OP_QUERY: insufficient bytes to read query"},
      {"no collection name end", Buffer(head.begin(), head.begin() + 8), "malformed OP_QUERY: missing collection name"},
      {"no numberToReturn", Buffer(head.begin(), head.end() - 2), "malformed OP_QUERY: missing numberToReturn"},
  };
  for (const Case& c : cases) {
    auto q = ParseOpQuery(c.body);
    if (c.err != nullptr) {
      ASSERT_FALSE(q.ok()) << c.name;
      EXPECT_EQ(q.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(q.ok()) << c.name << ": " << q.error().Message();
    EXPECT_EQ(q->fullCollectionName, "admin.$cmd");
    EXPECT_EQ(q->numberToReturn, -1);
    EXPECT_EQ(q->query.size(), kDocA.size());
  }
  // The first two rows are used by index, so they have to stay in front. Without a second document
  // the selector is empty and no error.
  EXPECT_EQ(ParseOpQuery(cases[1].body)->returnFieldsSelector.size(), kEmpty.size());
  EXPECT_TRUE(ParseOpQuery(cases[0].body)->returnFieldsSelector.empty());
}

}  // namespace
}  // namespace quarn::driver::wiremessage
