#include "quarn-driver/driver/wiremessage/wiremessage.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::driver::wiremessage {
namespace {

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

TEST(RequestID, IncreasesByOne) {
  int32_t a = NextRequestID();
  int32_t b = NextRequestID();
  EXPECT_GE(a, 1);
  EXPECT_EQ(b, a + 1);
}

TEST(Msg, BuildsAnInsertWithADocumentSequence) {
  Buffer m;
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
  EXPECT_TRUE(seq.rem.empty());
  EXPECT_FALSE(IsMsgMoreToCome(m));
}

TEST(Msg, MoreToComeNeedsOpMsgAndTwentyBytes) {
  Buffer m;
  size_t pos = AppendHeaderStart(m, 1, 0, OpCode::OpMsg);
  AppendMsgFlags(m, MoreToCome | ExhaustAllowed);
  UpdateLength(m, pos);
  EXPECT_TRUE(IsMsgMoreToCome(m));
  EXPECT_FALSE(IsMsgMoreToCome(ByteView(m).first(19)));
  Buffer q;
  pos = AppendHeaderStart(q, 1, 0, OpCode::OpQuery);
  AppendQueryFlags(q, MoreToCome);
  UpdateLength(q, pos);
  EXPECT_FALSE(IsMsgMoreToCome(q));
}

TEST(Readers, RefuseShortInput) {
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
  EXPECT_EQ(s.rem.size(), 1u);
}

TEST(Readers, SingleDocumentLengthChecks) {
  struct Case {
    Buffer in;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {bytes({5, 0, 0}), false},                  // fewer than 4 bytes
           {bytes({3, 0, 0, 0, 0}), false},            // declared length below 4
           {bytes({6, 0, 0, 0, 0}), false},            // declared length beyond the bytes left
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
    bool rawOk;
    bool splitOk;
  };
  Buffer cut = bytes({4 + 2 + 12, 0, 0, 0, 'x', 0});
  cut.insert(cut.end(), kDocA.begin(), kDocA.end());
  cut[6] = 13;  // the document claims one byte more than the section holds
  Buffer noZero = bytes({6, 0, 0, 0, 'x', 'y'});
  Buffer tooBig = bytes({60, 0, 0, 0, 'x', 0});
  Buffer small = bytes({3, 0, 0, 0});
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
  auto ret = ReadQueryNumberToReturn(skip.rem);
  EXPECT_EQ(ret.value, -1);
  auto q = ReadQueryQuery(ret.rem);
  ASSERT_TRUE(q.ok);
  EXPECT_EQ(q.value.size(), kDocA.size());
  EXPECT_TRUE(q.rem.empty());
}

TEST(Reply, FieldsRoundTrip) {
  Buffer m;
  AppendReplyFlags(m, QueryFailure);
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

}  // namespace
}  // namespace quarn::driver::wiremessage
