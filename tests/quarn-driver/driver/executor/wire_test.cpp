/*
 * Runs driver operations against scripted connections and checks the bytes they write and how they
 * take the replies. Most tests build a OneServer, load its connection's script, call Execute, then
 * inspect the status, the response callback or the recorded messages. Replies built by hand go in
 * through Raw, which passes the bytes on unchanged; Body lets the fake wrap a document as an
 * OP_MSG answer to the last request. An operation can be executed again once the script is
 * refilled, and several tests rely on that. Network error labelling and the unacknowledged send
 * are also tested by calling the operation's own methods directly.
 */
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/driver/wiremessage/compression.h"

namespace quarn::driver::wire_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;
using description::ServerKind;
using description::TopologyKind;

// The length field is computed from the body and then shifted by lengthAdjust, so a test can make
// it lie while the bytes stay as given. With the 4-byte flags as body it is 20; an adjustment of 1
// claims 21, one byte more than exists, and -10 claims 10, less than the 16-byte header alone.
Buffer WithHeader(wm::OpCode op, int32_t responseTo, const Buffer& body, int32_t lengthAdjust = 0) {
  Buffer out;
  wm::AppendHeader(out, static_cast<int32_t>(16 + body.size()) + lengthAdjust, 0, responseTo, op);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// numberReturned is written as given and never derived from docs, which lets a case announce two
// documents and carry one. The documents follow the fixed fields back to back.
Buffer OpReplyBody(uint32_t flags, int32_t numberReturned, std::vector<Buffer> docs) {
  Buffer b;
  wm::AppendReplyFlags(b, flags);
  wm::AppendReplyCursorID(b, 0);
  wm::AppendReplyStartingFrom(b, 0);
  wm::AppendReplyNumberReturned(b, numberReturned);
  for (const Buffer& d : docs) b.insert(b.end(), d.begin(), d.end());
  return b;
}

// Each case feeds one damaged or unusable reply to a plain command and expects Execute to report
// it as an error. The buffers built first are variations on an OP_MSG body that starts with four
// flag bytes and, where there is a section, one section type byte.
TEST(WireMessages, MalformedReplies) {
  const Buffer ok = Doc({I32("ok", 1)});
  Buffer msgBody;
  wm::AppendMsgFlags(msgBody, 0);
  // Flags followed by section type 2, which the decoder must name in its error and not skip.
  Buffer kind2 = msgBody;
  kind2.push_back(2);
  // Flags and nothing else: the framing is sound, so the failure comes only when the absent body
  // is checked as a document.
  Buffer noSection = msgBody;
  Buffer cutDoc = msgBody;
  cutDoc.push_back(0);
  // {ok: 1} takes 13 bytes: 4 of length, 1 of type, 3 of key, 4 of value and the closing zero.
  // Only 12 are copied while the length still says 13, so the section reader runs out.
  cutDoc.insert(cutDoc.end(), ok.begin(), ok.end() - 1);
  Buffer badDoc = msgBody;
  badDoc.push_back(0);
  // Byte 4 is the first element's type, right after the document's length. The length stays
  // correct, so the section is read in full and the error comes from validating the document.
  Buffer bad = ok;
  bad[4] = 0x7f;  // an unknown element type
  badDoc.insert(badDoc.end(), bad.begin(), bad.end());
  // Four bytes of op code and four of size make 8, ending just where the compressor ID byte would
  // follow.
  Buffer compressed8;
  wm::AppendCompressedOriginalOpCode(compressed8, wm::OpCode::OpMsg);
  wm::AppendCompressedUncompressedSize(compressed8, 5);

  struct Case {
    const char* name;
    Buffer raw;
    std::string err;
  } cases[] = {
      {"15 bytes", Buffer(15, 0), "malformed wire message: insufficient bytes"},
      {"length beyond the bytes", WithHeader(wm::OpCode::OpMsg, 0, msgBody, 1),
       "malformed wire message: insufficient bytes"},
      {"length below a header", WithHeader(wm::OpCode::OpMsg, 0, msgBody, -10),
       "malformed wire message: insufficient bytes"},
      {"no flags", WithHeader(wm::OpCode::OpMsg, 0, {}), "malformed wire message: missing OP_MSG flags"},
      {"unknown section", WithHeader(wm::OpCode::OpMsg, 0, kind2), "malformed wire message: unknown section type 2"},
      {"cut document", WithHeader(wm::OpCode::OpMsg, 0, cutDoc),
       "malformed wire message: insufficient bytes to read single document"},
      {"no body section", WithHeader(wm::OpCode::OpMsg, 0, noSection), "malformed OP_MSG: invalid document: "},
      {"invalid body", WithHeader(wm::OpCode::OpMsg, 0, badDoc), "malformed OP_MSG: invalid document: "},
      {"reply missing flags", WithHeader(wm::OpCode::OpReply, 0, {1, 0}), "malformed OP_REPLY: missing flags"},
      {"reply with two documents", WithHeader(wm::OpCode::OpReply, 0, OpReplyBody(0, 2, {ok, ok})),
       "command returned multiple documents"},
      {"reply with none", WithHeader(wm::OpCode::OpReply, 0, OpReplyBody(0, 0, {})), "command returned no documents"},
      {"reply count mismatch", WithHeader(wm::OpCode::OpReply, 0, OpReplyBody(0, 2, {ok})),
       "number of documents returned does not match numberReturned field"},
      {"cursor not found", WithHeader(wm::OpCode::OpReply, 0, OpReplyBody(wm::CursorNotFound, 1, {ok})),
       "cursor not found"},
      {"query failure", WithHeader(wm::OpCode::OpReply, 0, OpReplyBody(wm::QueryFailure, 1, {Doc({Str("$err", "x")})})),
       R"(command failure: {"$err": "x"})"},
      {"query failure without a document", WithHeader(wm::OpCode::OpReply, 0, OpReplyBody(wm::QueryFailure, 0, {})),
       "command failure: "},
      {"compressed, 8 bytes", WithHeader(wm::OpCode::OpCompressed, 0, compressed8),
       "malformed OP_COMPRESSED: missing compressor ID"},
      {"other op code", WithHeader(wm::OpCode::OpQuery, 0, ok), "cannot decode result from OP_QUERY"},
  };
  // A new server per case keeps the script and the recorded messages of one case out of the next.
  for (const Case& c : cases) {
    OneServer one;
    one.conn->script = {Raw(c.raw)};
    Operation op = one.Op();
    base::Status st = op.Execute(base::Context::Background());
    // ASSERT and not EXPECT, because the next line reads the error, which exists only when the
    // call failed.
    ASSERT_FALSE(st.ok()) << c.name;
    // Only the start of the message is compared, since some expected texts end where a varying
    // detail begins, such as the reason a document is invalid.
    EXPECT_EQ(st.error().Message().substr(0, c.err.size()), c.err) << c.name << ": " << st.error().Message();
  }
}

// One compressed message is used twice, first intact and then with a false size, through the same
// operation.
TEST(WireMessages, CompressedReplies) {
  Buffer ok = Doc({I32("ok", 1), Str("pad", std::string(200, 'z'))});
  Buffer msg = MsgReply(0, ok);
  wm::CompressionOpts opts;
  opts.Compressor = wm::CompressorID::CompressorZLib;
  // The whole message is handed over, header included.
  Buffer good = std::move(wm::CompressWireMessage(msg, opts)).value();
  OneServer one;
  one.conn->script = {Raw(good)};
  int seen = 0;
  Operation op = one.Op();
  // The padding's length reaches seen only if the reply was inflated and its body decoded, so 200
  // proves the whole path and not just an ok status.
  op.ProcessResponseFn = [&](const ResponseInfo& info) -> base::Status {
    if (auto pad = info.ServerResponse.Lookup("pad").StringValueOK()) seen = static_cast<int>(pad->size());
    return nullptr;
  };
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  EXPECT_EQ(seen, 200);

  // A peer that lies about the uncompressed size gets an error, not a short or overlong body.
  Buffer lying = good;
  // In an OP_COMPRESSED message the uncompressed size sits at offset 20, after the 16-byte header
  // and the 4-byte original op code. The true value is the message without its header, msg.size()
  // - 16; this one claims 5 bytes more.
  base::StoreLE<int32_t>(lying.data() + 20, static_cast<int32_t>(msg.size() - 16 + 5));
  one.conn->script = {Raw(lying)};
  EXPECT_FALSE(op.Execute(base::Context::Background()).ok());
}

// A handshake to a server whose wire version is not yet known goes out as OP_QUERY. The same
// operation is then run again with the version filled in.
TEST(WireMessages, LegacyHandshakeForm) {
  description::Server unknown = ServerDesc("a:1", ServerKind::RSSecondary);
  // The missing wire version is what the first half depends on: with it set, as in the second
  // half, the legacy operation kind alone does not select OP_QUERY.
  unknown.WireVersion.reset();
  OneServer one(unknown);
  // The server is a secondary, yet the operation uses the write selector. The topology kind must
  // be Single for that selector to accept it.
  one.deployment->kind = TopologyKind::Single;
  Buffer reply = WithHeader(wm::OpCode::OpReply, 0, OpReplyBody(0, 1, {Doc({I32("ok", 1), Bool("helloOk", true)})}));
  one.conn->script = {Raw(reply)};
  Operation op = one.Op("admin");
  op.Legacy = LegacyOperationKind::LegacyHandshake;
  op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendInt32Element(dst, "isMaster", 1);
    return nullptr;
  };
  op.Selector = description::WriteSelector();
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  ASSERT_EQ(one.conn->written.size(), 1u);
  bsoncore::ByteView m(one.conn->written[0]);
  auto h = wm::ReadHeader(m);
  EXPECT_EQ(h.value.opcode, wm::OpCode::OpQuery);
  auto q = wm::ParseOpQuery(m.subspan(16));
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->flags, wm::SecondaryOK);
  // The database is carried by the collection name here, which is why the command body below needs
  // no $db.
  EXPECT_EQ(q->fullCollectionName, "admin.$cmd");
  EXPECT_EQ(q->numberToSkip, 0);
  EXPECT_EQ(q->numberToReturn, -1);
  EXPECT_EQ(Keys(bsoncore::Document(q->query)), "isMaster");  // no $db

  // Once the server's version is known the same operation goes as OP_MSG.
  one.conn->desc = ServerDesc("a:1", ServerKind::RSSecondary);
  // The fake deployment reads the connection's description at every selection, so the new one
  // takes effect on the next Execute without rebuilding anything.
  one.conn->script = {Body(Doc({I32("ok", 1)}))};
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  // Index 1, because the connection keeps the first run's message at index 0.
  EXPECT_EQ(wm::ReadHeader(bsoncore::ByteView(one.conn->written[1])).value.opcode, wm::OpCode::OpMsg);
}

// A scripted connection that can also stream. The flag is turned on and off by the executor
// through SetStreaming, and the test only reads it.
class Streaming final : public FakeConnection, public StreamerConnection {
 public:
  using FakeConnection::FakeConnection;
  bool CurrentlyStreaming() const override { return streaming; }
  void SetStreaming(bool s) override { streaming = s; }
  bool SupportsStreaming() const override { return true; }
  bool streaming = false;
};

TEST(WireMessages, FlagsAndExhaust) {
  // Unacknowledged multi-batch write: only the last batch goes without a reply.
  std::vector<Buffer> docs = {Doc({I32("a", 1)}), Doc({I32("a", 2)}), Doc({I32("a", 3)})};
  std::vector<bsoncore::Document> views;
  // The views point into the buffers in docs, which therefore have to outlive the operation.
  for (const Buffer& d : docs) views.push_back(View(d));
  OneServer one;
  // One document per batch turns the three documents into three messages.
  one.conn->desc.MaxBatchCount = 1;
  // Two replies for three messages: the last batch must not read, and if it did, the empty script
  // would fail the call with a different error.
  one.conn->script = {Body(Doc({I32("ok", 1)})), Body(Doc({I32("ok", 1)}))};
  Operation op = one.Op();
  op.Type = Type::Write;
  auto w0 = std::make_shared<writeconcern::WriteConcern>();
  w0->W = int64_t{0};
  op.WriteConcern = w0;
  op.Batches = std::make_shared<Batches>(Batches{"documents", views, {}, std::nullopt});
  // An unacknowledged write ends in this error even when all went well, so it is the expected
  // outcome here.
  EXPECT_EQ(op.Execute(base::Context::Background()).error(), ErrUnacknowledgedWrite());
  ASSERT_EQ(one.conn->written.size(), 3u);
  EXPECT_EQ(one.conn->SentFlags(0), 0u);
  EXPECT_EQ(one.conn->SentFlags(1), 0u);
  EXPECT_EQ(one.conn->SentFlags(2), wm::MoreToCome);

  // A failed MoreToCome send still yields {ok: 1}, with the labelled error.
  one.conn->writeErr = base::NewError("broken pipe");
  Operation single = one.Op();
  single.Type = Type::Write;
  single.WriteConcern = w0;
  // Called directly with an empty message: the fake returns writeErr before it looks at the bytes,
  // so no header is needed.
  auto r = single.moreToComeRoundTrip(base::Context::Background(), *one.conn, bsoncore::ByteView());
  EXPECT_EQ(r.doc.View().String(), R"({"ok": {"$numberInt":"1"}})");
  const Error* e = base::As<Error>(r.err);
  ASSERT_NE(e, nullptr);
  // The vectors are compared element by element, so the order of labels counts as well as their
  // presence.
  EXPECT_EQ(e->Labels, (std::vector<std::string>{"TransientTransactionError", "NetworkError"}));

  // A streaming-capable connection: ExhaustAllowed on the request; a MoreToCome reply turns streaming on, and the
  // next reply is read without sending.
  auto s = std::make_shared<Streaming>(ServerDesc("a:1", ServerKind::RSPrimary));
  auto deployment = std::make_shared<SingleConnectionDeployment>(s);
  // The first answer is a placeholder, replaced below once the refused exhaust read has shown that
  // it consumes nothing.
  s->script = {Body(Doc({I32("ok", 1), I32("n", 1)})), Body(Doc({I32("ok", 1), I32("n", 2)}))};
  Operation hello;
  hello.Database = "admin";
  hello.Deployment = deployment;
  hello.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendInt32Element(dst, "hello", 1);
    return nullptr;
  };
  std::vector<int32_t> seen;
  hello.ProcessResponseFn = [&](const ResponseInfo& info) -> base::Status {
    seen.push_back(info.ServerResponse.Lookup("n").Int32());
    return nullptr;
  };
  // Not streaming yet, so the exhaust read is refused before it touches the connection; reads
  // stays 0 and both answers remain in the script.
  EXPECT_EQ(hello.ExecuteExhaust(base::Context::Background(), *s).error().Message(),
            "exhaust read must be done with a connection that is currently streaming");
  EXPECT_EQ(s->reads, 0);
  // Body would wrap the document with flags 0, so the message is built here to carry MoreToCome.
  s->script.front() = Raw(MsgReply(0, Doc({I32("ok", 1), I32("n", 1)}), wm::MoreToCome));
  ASSERT_TRUE(hello.Execute(base::Context::Background()).ok());
  EXPECT_EQ(s->SentFlags(0), wm::ExhaustAllowed);
  EXPECT_TRUE(s->streaming);
  ASSERT_TRUE(hello.ExecuteExhaust(base::Context::Background(), *s).ok());
  // Still one message after two replies: the exhaust read sent nothing.
  EXPECT_EQ(s->written.size(), 1u);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2}));
  // The second reply came without MoreToCome, which ends the stream.
  EXPECT_FALSE(s->streaming);
}

// Nothing separates the documents; each begins with its own length, which is how a reader finds
// the next one.
Buffer Concatenated(const std::vector<Buffer>& docs) {
  Buffer bytes;
  for (const Buffer& d : docs) bytes.insert(bytes.end(), d.begin(), d.end());
  return bytes;
}

// A raw sequence goes out after the body as one kind-1 section of exactly the caller's bytes, counted in the
// message's length; the monitored command shows the documents as an array at its end, named by the
// sequence's identifier.
TEST(WireMessages, RawSequenceFollowsTheBody) {
  std::vector<Buffer> docs = {Doc({I32("_id", 1)}), Doc({I32("_id", 2)}), Doc({I32("_id", 3)})};
  Buffer bytes = Concatenated(docs);
  OneServer one;
  one.conn->script = {Body(Doc({I32("ok", 1), I32("n", 3)}))};
  Operation op = RawInsert(one, bytes);
  std::vector<event::CommandStartedEvent> started;
  auto monitor = std::make_shared<event::CommandMonitor>();
  // The events are copied into started, which owns the commands that the views further down point
  // into.
  monitor->Started = [&](const base::Context&, const event::CommandStartedEvent& e) { started.push_back(e); };
  op.CommandMonitor = monitor;
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  ASSERT_EQ(one.conn->written.size(), 1u);
  const bsoncore::ByteView msg(one.conn->written[0]);
  auto h = wm::ReadHeader(msg);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(static_cast<size_t>(h.value.length), msg.size());
  auto parsed = wm::ParseOpMsg(msg.subspan(16));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(bsoncore::Document(parsed->body).Lookup("insert").StringValue(), "c");
  // The documents must travel only in the sequence; a second copy in the body would send them
  // twice.
  EXPECT_FALSE(bsoncore::Document(parsed->body).LookupErr("documents").ok());
  ASSERT_EQ(parsed->sequences.size(), 1u);
  EXPECT_EQ(parsed->sequences[0].identifier, "documents");
  ASSERT_EQ(parsed->sequences[0].documents.size(), 3u);
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(Buffer(parsed->sequences[0].documents[i].begin(), parsed->sequences[0].documents[i].end()), docs[i]);
  }
  // The event was copied during the call and is read after it.
  ASSERT_EQ(started.size(), 1u);
  bsoncore::Document monitored = started[0].Command.View();
  EXPECT_EQ(Keys(monitored), "insert,$db,documents");
  bsoncore::Array shown = monitored.Lookup("documents").Array();
  // An array is encoded as a document whose keys are the indexes, so these keys show the raw bytes
  // were split into three elements.
  EXPECT_EQ(Keys(shown.AsDocument()), "0,1,2");
  for (size_t i = 0; i < docs.size(); ++i) {
    bsoncore::ByteView d = shown.Index(i).Document().bytes();
    EXPECT_EQ(Buffer(d.begin(), d.end()), docs[i]) << i;
  }
}

// The "Command started" line shows the sequence's documents too, cut to the logger's document length.
TEST(WireMessages, RawSequenceInTheCommandLog) {
  Buffer bytes = Concatenated({Doc({Str("_id", "first")}), Doc({Str("_id", "second")}), Doc({Str("_id", "third")})});
  // Runs a fresh insert with the given document length limit and returns the command text of the
  // first log line.
  auto startedLine = [&](uint64_t width) {
    OneServer one;
    one.conn->script = {Body(Doc({I32("ok", 1), I32("n", 3)}))};
    Operation op = RawInsert(one, bytes);
    auto sink = std::make_shared<CapturingSink>();
    auto logger = std::make_shared<internal::logger::Logger>();
    logger->ComponentLevels[internal::logger::ComponentCommand] = internal::logger::LevelDebug;
    logger->Sink = sink;
    logger->MaxDocumentLength = width;
    op.Logger = logger;
    EXPECT_TRUE(op.Execute(base::Context::Background()).ok());
    return sink->lines.empty() ? std::string("<no line>") : TextOf(sink->lines[0].pairs, "command");
  };
  std::string whole = startedLine(1000);
  size_t first = whole.find("first"), second = whole.find("second"), third = whole.find("third");
  // Checking third is enough here: a missing first or second gives npos, the largest value, and
  // then one of the comparisons below fails.
  ASSERT_NE(third, std::string::npos) << whole;
  EXPECT_LT(whole.find("$db"), first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Without this the cut at 60 would not be exercised, as a shorter command is within the limit.
  ASSERT_GT(whole.size(), 60u);
  EXPECT_EQ(startedLine(60), whole.substr(0, 60) + "...");
}

// Calls networkError directly on an operation that has only a session, since the labels depend on
// the session's transaction state and its Committing flag.
TEST(WireMessages, NetworkErrorLabels) {
  base::FakeClock clock;
  auto pool = std::make_shared<session::Pool>(nullptr, static_cast<base::Clock&>(clock));
  struct Case {
    const char* name;
    session::TransactionState state;
    bool committing;
    std::vector<std::string> labels;
  } cases[] = {
      {"no transaction", session::TransactionState::None, false, {"NetworkError"}},
      {"in a transaction", session::TransactionState::InProgress, false, {"NetworkError", "TransientTransactionError"}},
      {"committing", session::TransactionState::Committed, true, {"NetworkError", "UnknownTransactionCommitResult"}},
  };
  for (const Case& c : cases) {
    auto client = std::move(session::NewClientSession(pool, {})).value();
    client->TransactionState = c.state;
    client->Committing = c.committing;
    Operation op;
    op.Client = client;
    base::Error cause = base::NewError("EOF");
    base::Error err = op.networkError(cause);
    const Error* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Labels, c.labels) << c.name;
    // The returned error wraps the original, so callers can still match the cause.
    EXPECT_TRUE(base::Is(err, cause));
    // The server session is marked dirty in every case, with or without a transaction.
    EXPECT_TRUE(client->Server->Dirty) << c.name;
  }
  // No error in, no error out: a null cause is not turned into a labelled error, and no session is
  // needed.
  EXPECT_FALSE(Operation().networkError(nullptr));
}

}  // namespace
}  // namespace quarn::driver::wire_test

namespace quarn::driver::wire_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;

// Encrypts by appending a marker field and decrypts by dropping the reply to {decrypted: true}.
class MarkingCrypt final : public Crypt {
 public:
  bool BypassAutoEncryption() const override { return bypass; }
  void Close() override {}
  // The input is ignored, so a caller that sees this document can only have got it through
  // Decrypt.
  base::Result<bsoncore::Buffer> Decrypt(const base::Context&, const bsoncore::Document&) override {
    return Doc({Bool("decrypted", true)});
  }
  base::Result<bsoncore::Buffer> Encrypt(const base::Context&, std::string_view db,
                                         const bsoncore::Document& doc) override {
    seenDb = std::string(db);
    // Reopens the document by leaving off its closing zero, adds the field, closes it again and
    // rewrites the length. {ping: 1} is 15 bytes; the new element takes 12 (type, nine letters,
    // zero, value), so the length becomes 27. Without the last store it would still say 15.
    bsoncore::Buffer out(doc.bytes().begin(), doc.bytes().end() - 1);
    bsoncore::AppendBooleanElement(out, "encrypted", true);
    out.push_back(0);
    base::StoreLE<int32_t>(out.data(), static_cast<int32_t>(out.size()));
    return out;
  }
  bool bypass = false;
  std::string seenDb;
};

// Documents that automatic encryption would have to see cannot go out as raw bytes: refused, nothing sent.
TEST(WireMessages, RawSequenceIsNotSentWithAutoEncryption) {
  Buffer d = Doc({I32("_id", 1)});
  OneServer one;
  Operation op = one.Op();
  op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendStringElement(dst, "insert", "c");
    return nullptr;
  };
  op.Sequence = RawSequence{"documents", d};
  op.Crypt = std::make_shared<MarkingCrypt>();
  // No reply is scripted, and the fake would report that with another message, so this text
  // together with the empty list of writes shows the refusal comes before any traffic.
  EXPECT_EQ(op.Execute(base::Context::Background()).error().Message(),
            "a raw document sequence cannot be sent with automatic encryption");
  EXPECT_TRUE(one.conn->written.empty());
}

// Three runs share one crypt: encrypted, refused for an old server, and bypassed. The bypass flag
// stays set once changed, so that block has to come last.
TEST(WireMessages, AutoEncryption) {
  Buffer d = Doc({I32("_id", 1)});
  std::vector<bsoncore::Document> views{View(d)};
  auto crypt = std::make_shared<MarkingCrypt>();
  // An insert of one document with the crypt, answered ok.
  auto insert = [&](OneServer& one) {
    one.conn->script = {Body(Doc({I32("ok", 1)}))};
    Operation op = one.Op();
    op.Crypt = crypt;
    op.Type = Type::Write;
    op.Batches = std::make_shared<Batches>(Batches{"documents", views, {}, std::nullopt});
    return op;
  };
  {
    OneServer one;
    Operation op = insert(one);
    bsoncore::OwnedDocument seen;
    op.ProcessResponseFn = [&](const ResponseInfo& info) -> base::Status {
      // Copied so that it can be examined after Execute has returned.
      seen = bsoncore::OwnedDocument::Copy(info.ServerResponse);
      return nullptr;
    };
    ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
    // The batch travels inside the encrypted body as an array, not as a document sequence.
    EXPECT_EQ(Keys(one.conn->SentBody(0)), "ping,documents,encrypted,$db");
    auto parsed = wm::ParseOpMsg(bsoncore::ByteView(one.conn->written[0]).subspan(16));
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->sequences.empty());
    EXPECT_EQ(crypt->seenDb, "db");
    // The callback receives the decrypted document in place of the scripted {ok: 1}.
    EXPECT_EQ(seen.View().String(), R"({"decrypted": true})");
  }
  {
    // The server's highest wire version is 7 here instead of the helper's default 21, and the
    // operation is refused before anything is written.
    OneServer one(ServerDesc("a:1", description::ServerKind::RSPrimary, 7));
    Operation op = one.Op();
    op.Crypt = crypt;
    EXPECT_EQ(op.Execute(base::Context::Background()).error().Message(),
              "auto-encryption requires a QuarnDB version of 4.2");
    EXPECT_TRUE(one.conn->written.empty());
  }
  {
    // Bypassed: the plain body and the batch as a sequence.
    crypt->bypass = true;
    OneServer one;
    ASSERT_TRUE(insert(one).Execute(base::Context::Background()).ok());
    // SentBody returns only the body section, so documents carried in a sequence do not appear
    // among these keys.
    EXPECT_EQ(Keys(one.conn->SentBody(0)), "ping,$db");
  }
}

}  // namespace
}  // namespace quarn::driver::wire_test
