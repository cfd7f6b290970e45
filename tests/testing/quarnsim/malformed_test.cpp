/*
 * Sends hand-built wire messages and deeply nested documents to a simulated server and checks how
 * each is refused or served. Small helpers join little-endian integers, raw bytes and documents
 * into message bodies, and a header with a true or false length goes in front. Broken framing must
 * cost the sender its connection and nobody else's, while a document that is merely too deep gets
 * an error reply and the connection stays open. Limits are tested in pairs, at the value and one
 * step beyond it, so a limit that moves by one fails a test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "sim_fixture.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/limits.h"

namespace quarnsim::testing {
namespace {

// A message with the given op code and body; `length` overrides the header's length field.
base::Buffer message(int32_t opcode, const base::Buffer& body, std::optional<int32_t> length = std::nullopt) {
  base::Buffer m;
  // The header takes 16 bytes, so the true length is 16 plus the body: 20 for a body of 4 bytes.
  // An override changes only the length field, never the number of bytes that are sent.
  wm::AppendHeader(m, length.value_or(static_cast<int32_t>(16 + body.size())), 1, 0, static_cast<wm::OpCode>(opcode));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

base::Buffer le32(int32_t v) {
  base::Buffer b;
  base::AppendLE<int32_t>(b, v);
  return b;
}

base::Buffer cat(std::initializer_list<base::Buffer> parts) {
  base::Buffer out;
  for (const base::Buffer& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lays out an OP_COMPRESSED body: the wrapped op code, the claimed uncompressed size, the
// compressor id and the payload. Nothing is checked against the payload, so a case can lie about
// one field and keep the others true.
base::Buffer compressedBody(int32_t original, int32_t declared, uint8_t compressor, const base::Buffer& payload) {
  return cat({le32(original), le32(declared), base::Buffer{compressor}, payload});
}

// A server that takes messages of at most 64 KiB.
std::unique_ptr<Server> startWith64KiBMessages() {
  StartOptions o;
  o.server.maxMessageSizeBytes = 64 * 1024;
  return StartSim(std::move(o));
}

TEST(Malformed, BadMessagesCloseOnlyTheirConnection) {
  auto sim = startWith64KiBMessages();
  ASSERT_TRUE(sim);
  // This connection stays open through all the cases and is pinged after each, which shows that a
  // fault on one connection does not reach another.
  RawClient steady(sim->port());
  ASSERT_TRUE(steady.Command("admin", Doc().Int32("ping", 1).Build()));

  base::Buffer ping = WithDb(Doc().Int32("ping", 1).Build(), "admin");
  base::Buffer msgBody = cat({le32(0), base::Buffer{0}, ping});  // flags, kind 0, body
  base::Buffer snappyPing;
  {
    wm::CompressionOpts co;
    co.Compressor = wm::CompressorID::CompressorSnappy;
    // Only the message body is compressed, without its 16-byte header; the op code from that
    // header travels in the OP_COMPRESSED body instead.
    snappyPing = *wm::CompressPayload(msgBody, co);
  }
  auto compress = [&](wm::CompressorID id) {
    wm::CompressionOpts co;
    co.Compressor = id;
    return *wm::CompressPayload(msgBody, co);
  };
  const base::Buffer zlibPing = compress(wm::CompressorID::CompressorZLib);
  const base::Buffer zstdPing = compress(wm::CompressorID::CompressorZstd);
  const auto size = static_cast<int32_t>(msgBody.size());
  // OP_QUERY fields in wire order: flags, the zero-terminated namespace admin.$cmd, the number to
  // skip, the number to return, and the query document.
  base::Buffer queryPing = cat({le32(0), base::Buffer{'a', 'd', 'm', 'i', 'n', '.', '$', 'c', 'm', 'd', 0}, le32(0),
                                le32(-1), Doc().Int32("isMaster", 1).Build()});
  // Flag bit 0 announces a trailing CRC-32C. Four zero bytes hold its place so that the header's
  // length already counts them, then the checksum of everything before them is stored with one bit
  // flipped.
  base::Buffer checksummed = message(2013, cat({le32(1), base::Buffer{0}, ping, le32(0)}));
  base::StoreLE<uint32_t>(checksummed.data() + checksummed.size() - 4,
                          wm::Crc32c(base::ByteView(checksummed).first(checksummed.size() - 4)) ^ 1);
  base::Buffer zstdBomb;  // a megabyte of zeros, a few bytes compressed
  {
    wm::CompressionOpts co;
    co.Compressor = wm::CompressorID::CompressorZstd;
    zstdBomb = *wm::CompressPayload(base::Buffer(1 << 20, 0), co);
  }
  base::Buffer cutDoc = ping;
  // Three bytes are gone from the end, but the document's own length prefix still gives the full
  // size.
  cutDoc.resize(ping.size() - 3);
  // The section size is 4 for itself, 2 for the identifier "d" with its zero byte, and 12 for {a:
  // 1}. Offset 6 is therefore the low byte of the document's length, which now says 40 where 12
  // bytes follow.
  base::Buffer badSeq = cat({le32(4 + 2 + 12), base::Buffer{'d', 0}, Doc().Int32("a", 1).Build()});
  badSeq[6] = 40;  // the document claims more than the section holds

  struct Case {
    std::string name;
    base::Buffer bytes;
  };
  // Op codes are 2013 for OP_MSG, 2004 for OP_QUERY and 2012 for OP_COMPRESSED; compressor ids are
  // 0 for no-op, 1 snappy, 2 zlib and 3 zstd. Size lies go one byte each way, so an approximate
  // check would not pass. The bomb declares 100 bytes but unpacks to 1048576.
  std::vector<Case> cases = {
      {"length below the header", message(2013, {}, 15)},
      {"negative length", message(2013, msgBody, -5)},
      {"length beyond the maximum (nothing more sent)", message(2013, {}, 64 * 1024 + 1)},
      {"length far beyond the maximum", message(2013, {}, INT32_MAX)},
      {"unknown op code", message(9999, msgBody)},
      {"reply op code from a client", message(1, msgBody)},
      {"OP_MSG without flags", message(2013, base::Buffer{1, 0})},
      {"OP_MSG without sections", message(2013, le32(0))},
      {"OP_MSG body cut short", message(2013, cat({le32(0), base::Buffer{0}, cutDoc}))},
      {"OP_MSG body length below 4", message(2013, cat({le32(0), base::Buffer{0}, le32(2)}))},
      {"OP_MSG unknown section kind", message(2013, cat({le32(0), base::Buffer{2}, ping}))},
      {"OP_MSG two bodies", message(2013, cat({le32(0), base::Buffer{0}, ping, base::Buffer{0}, ping}))},
      {"OP_MSG only a sequence", message(2013, cat({le32(0), base::Buffer{1}, le32(6), base::Buffer{'d', 0}}))},
      {"OP_MSG sequence cut", message(2013, cat({le32(0), base::Buffer{0}, ping, base::Buffer{1}, badSeq}))},
      {"OP_MSG sequence without identifier end",
       message(2013, cat({le32(0), base::Buffer{0}, ping, base::Buffer{1}, le32(6), base::Buffer{'d', 'd'}}))},
      {"OP_MSG unknown required flag", message(2013, cat({le32(4), base::Buffer{0}, ping}))},
      {"OP_MSG checksum flag without checksum", message(2013, cat({le32(1), base::Buffer{0}}))},
      {"OP_QUERY cut", message(2004, cat({le32(0), base::Buffer{'a', '.', '$'}}))},
      {"OP_QUERY without query", message(2004, cat({le32(0), base::Buffer{'a', 0}, le32(0), le32(-1)}))},
      {"OP_COMPRESSED short", message(2012, base::Buffer{0xdd, 0x07, 0, 0})},
      {"OP_COMPRESSED size lies (smaller)",
       message(2012, compressedBody(2013, static_cast<int32_t>(msgBody.size()) - 1, 1, snappyPing))},
      {"OP_COMPRESSED size lies (larger)",
       message(2012, compressedBody(2013, static_cast<int32_t>(msgBody.size()) + 1, 1, snappyPing))},
      {"OP_COMPRESSED negative size", message(2012, compressedBody(2013, -1, 1, snappyPing))},
      {"OP_COMPRESSED size beyond the maximum", message(2012, compressedBody(2013, INT32_MAX, 1, snappyPing))},
      {"OP_COMPRESSED bomb", message(2012, compressedBody(2013, 100, 3, zstdBomb))},
      {"OP_COMPRESSED unknown compressor",
       message(2012, compressedBody(2013, static_cast<int32_t>(msgBody.size()), 9, msgBody))},
      {"OP_COMPRESSED garbage", message(2012, compressedBody(2013, 50, 2, base::Buffer(30, 0xAB)))},
      {"OP_COMPRESSED around a reply",
       message(2012, compressedBody(1, static_cast<int32_t>(msgBody.size()), 0, msgBody))},
      {"OP_COMPRESSED around OP_COMPRESSED",
       message(2012, compressedBody(2012, static_cast<int32_t>(msgBody.size()), 0, msgBody))},
      {"OP_COMPRESSED no-op size lies (smaller)", message(2012, compressedBody(2013, size - 1, 0, msgBody))},
      {"OP_COMPRESSED no-op size lies (larger)", message(2012, compressedBody(2013, size + 1, 0, msgBody))},
      {"OP_COMPRESSED zlib stream holds more", message(2012, compressedBody(2013, size - 1, 2, zlibPing))},
      {"OP_COMPRESSED zlib bytes after the stream",
       message(2012, compressedBody(2013, size, 2, cat({zlibPing, base::Buffer{0}})))},
      {"OP_COMPRESSED zstd size lies (smaller)", message(2012, compressedBody(2013, size - 1, 3, zstdPing))},
      {"OP_QUERY trailing bytes", message(2004, cat({queryPing, base::Buffer{0}}))},
      {"OP_QUERY bytes after the selector", message(2004, cat({queryPing, Doc().Build(), base::Buffer{1}}))},
      {"OP_MSG checksum mismatch", checksummed},
  };
  int64_t rejected = sim->rejectedConnections();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(sim->port());
    ASSERT_TRUE(c.Send(k.bytes));
    EXPECT_TRUE(c.WaitClosed());
    auto r = steady.Command("admin", Doc().Int32("ping", 1).Build());
    ASSERT_TRUE(r);
    EXPECT_EQ(Ok(*r), 1.0);
  }
  // One rejection per case, counted from the value before the loop. The steady connection and its
  // pings must add nothing.
  EXPECT_EQ(sim->rejectedConnections() - rejected, static_cast<int64_t>(cases.size()));

  // The well-formed messages the faulty ones were made from are accepted.
  base::Buffer goodChecksum = checksummed;
  // The sum again leaves out the last four bytes, so the wrong checksum still standing there does
  // not enter the new one.
  base::StoreLE<uint32_t>(goodChecksum.data() + goodChecksum.size() - 4,
                          wm::Crc32c(base::ByteView(goodChecksum).first(goodChecksum.size() - 4)));
  // These show that the refusals above come from the fault put in and not from the way the
  // messages are built. After the OP_QUERY document a whole second document is a valid field
  // selector, whereas a stray byte there is an error.
  const Case good[] = {
      {"snappy", message(2012, compressedBody(2013, size, 1, snappyPing))},
      {"zlib", message(2012, compressedBody(2013, size, 2, zlibPing))},
      {"zstd", message(2012, compressedBody(2013, size, 3, zstdPing))},
      {"no-op", message(2012, compressedBody(2013, size, 0, msgBody))},
      {"OP_QUERY", message(2004, queryPing)},
      {"OP_QUERY with a selector", message(2004, cat({queryPing, Doc().Build()}))},
      {"OP_MSG with a checksum", goodChecksum},
  };
  for (const Case& k : good) {
    SCOPED_TRACE(k.name);
    RawClient c(sim->port());
    ASSERT_TRUE(c.Send(k.bytes));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(Ok(*r), 1.0);
  }
}

// A ping whose whole OP_MSG is `size` bytes: a string field pads the body to fit.
base::Buffer pingOfSize(int32_t size) {
  // Builds the ping once with an empty pad to learn the fixed cost. A BSON string has a
  // fixed-width length prefix, so each pad character then adds exactly one byte. The size must be
  // at least the overhead, because the subtraction is unsigned and would wrap.
  base::Buffer empty = WithDb(Doc().Int32("ping", 1).String("pad", "").Build(), "admin");
  const size_t overhead = 16 + 4 + 1 + empty.size();  // header, flags, section kind, body without padding
  base::Buffer body = WithDb(
      Doc().Int32("ping", 1).String("pad", std::string(static_cast<size_t>(size) - overhead, 'x')).Build(), "admin");
  return message(2013, cat({le32(0), base::Buffer{0}, body}));
}

// A ping whose body nests `levels` documents below the top one: {ping: 1, n: {n: {... {}}}}.
base::Buffer pingNested(int levels) {
  base::Buffer inner = Doc().Build();
  // The loop starts at 1 because the empty document is already the first level. For three levels
  // it wraps twice, giving {n: {n: {}}}, which then hangs under n in the ping.
  for (int i = 1; i < levels; ++i) inner = Doc().Sub("n", inner).Build();
  return WithDb(Doc().Int32("ping", 1).Sub("n", inner).Build(), "admin");
}

TEST(Malformed, LimitsHoldExactlyAtTheirValues) {
  auto sim = startWith64KiBMessages();
  ASSERT_TRUE(sim);
  {
    // A message of exactly the maximum size is served.
    RawClient c(sim->port());
    base::Buffer exact = pingOfSize(64 * 1024);
    ASSERT_EQ(exact.size(), 64u * 1024u);
    ASSERT_TRUE(c.Send(exact));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(Ok(*r), 1.0);
  }
  {
    // One byte more and the connection is closed unanswered.
    RawClient c(sim->port());
    ASSERT_TRUE(c.Send(pingOfSize(64 * 1024 + 1)));
    EXPECT_TRUE(c.WaitClosed());
  }
  // A body nested exactly at the limit is served; one level deeper is refused as invalid BSON.
  RawClient c(sim->port());
  const struct {
    int levels;
    double ok;
  } cases[] = {{server::kMaxDocumentDepth, 1.0}, {server::kMaxDocumentDepth + 1, 0.0}};  // levels below the top
  int32_t id = 0;
  // Both bodies go over the same connection. Too much depth is answered with an error, unlike the
  // oversized message above, which ends the connection without a reply.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.levels);
    ASSERT_TRUE(c.Send(RawClient::Msg(++id, pingNested(k.levels))));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(Ok(*r), k.ok);
    if (k.ok == 0.0) {
      EXPECT_EQ(Field(*r, "code").AsInt64OK(), 22);
      EXPECT_EQ(Str(*r, "errmsg"), "invalid BSON in command: document nesting is too deep");
    }
  }
}

// {_id: id, n: {n: ... {}}} with `levels` containers below the top document.
base::Buffer nestedDoc(int32_t id, int levels) {
  base::Buffer inner = Doc().Build();
  for (int i = 1; i < levels; ++i) inner = Doc().Sub("n", inner).Build();
  return Doc().Int32("_id", id).Sub("n", inner).Build();
}

// "n.n. ... .n" of `parts` components.
std::string nPath(int parts) {
  std::string p = "n";
  for (int i = 1; i < parts; ++i) p += ".n";
  return p;
}

// Whatever one path can store, every other path can store and an insert can carry back; one level more is
// refused by each, with the code and text that path has always given.
TEST(Malformed, StoredAndSentDepthsAgree) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  const int limit = server::kMaxStoredDepth;
  int32_t reqId = 0;
  auto send = [&](const base::Buffer& body,
                  const std::vector<std::pair<std::string, std::vector<base::Buffer>>>& seqs = {}) {
    EXPECT_TRUE(c.Send(RawClient::Msg(++reqId, WithDb(body, "db"), 0, seqs)));
    return c.Read();
  };
  auto insertSeq = [&](std::string_view coll, const base::Buffer& doc) {
    return send(Doc().String("insert", coll).Build(), {{"documents", {doc}}});
  };
  // Here the document lies inside the documents array of the command, two containers below the
  // top, so it sits deeper on the wire than it will in storage. In a sequence it is a top-level
  // document of its own.
  auto insertBody = [&](std::string_view coll, const base::Buffer& doc) {
    return send(Doc().String("insert", coll).Docs("documents", {doc}).Build());
  };
  auto update = [&](const base::Buffer& q, const base::Buffer& u, bool upsert) {
    return send(Doc().String("update", "u").Build(),
                {{"updates", {Doc().Sub("q", q).Sub("u", u).Bool("upsert", upsert).Build()}}});
  };
  // An update that sets the path n.n...n (`parts` components) to {}: `parts` levels below the top.
  auto setPath = [&](int32_t id, int parts) {
    // The dotted path is just a string, so the statement itself stays shallow and only the
    // resulting document is deep. With three parts, n.n.n set to {} gives {n: {n: {n: {}}}}.
    // Upsert is on because no document with this id exists yet.
    return update(Doc().Int32("_id", id).Build(),
                  Doc().Sub("$set", Doc().Sub(nPath(parts), Doc().Build()).Build()).Build(), true);
  };
  auto fam = [&](int32_t id, const base::Buffer& replacement) {
    return send(Doc()
                    .String("findAndModify", "u")
                    .Sub("query", Doc().Int32("_id", id).Build())
                    .Sub("update", replacement)
                    .Bool("upsert", true)
                    .Build());
  };
  namespace code = server::code;
  const std::string tooDeep = "Document exceeds maximum nesting depth of " + std::to_string(limit);
  struct Case {
    const char* name;
    std::function<std::optional<Reply>(int levels, int32_t id)> run;
    int32_t code;
    std::string errmsg;
    bool writeError;  // reported per statement rather than for the command
  };
  const std::vector<Case> cases = {
      {"insert, sequence", [&](int levels, int32_t id) { return insertSeq("i", nestedDoc(id, levels)); },
       code::kInvalidBSON, "invalid BSON in document sequence 'documents': document nesting is too deep", false},
      {"insert, body", [&](int levels, int32_t id) { return insertBody("i", nestedDoc(id, levels)); },
       code::kInvalidBSON, "invalid BSON in command: document nesting is too deep", false},
      {"update path", [&](int levels, int32_t id) { return setPath(id, levels); }, code::kOverflow, tooDeep, true},
      {"replacement upsert",
       [&](int levels, int32_t id) { return update(Doc().Int32("_id", id).Build(), nestedDoc(id, levels), true); },
       code::kOverflow, tooDeep, true},
      {"findAndModify upsert", [&](int levels, int32_t id) { return fam(id, nestedDoc(id, levels)); }, code::kOverflow,
       tooDeep, false},
  };
  // Each case uses two fresh ids, an odd one at the limit and an even one beyond it, so nothing
  // collides and the upserts really insert. The third case, the update path, gets 5 and 6. The
  // checks after the loop rely on document 5 in collection u, so reordering the cases breaks them.
  int32_t id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto ok = k.run(limit, ++id);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Ok(*ok), 1.0) << Str(*ok, "errmsg");
    // A refused write statement still gives ok: 1, so the absence of writeErrors has to be checked
    // as well.
    EXPECT_FALSE(Field(*ok, "writeErrors").Type == bsoncore::Type::Array) << ok->document().String();
    auto deeper = k.run(limit + 1, ++id);
    ASSERT_TRUE(deeper);
    const bsoncore::Document d = deeper->document();
    if (k.writeError) {
      EXPECT_EQ(Ok(*deeper), 1.0);
      EXPECT_EQ(d.Lookup("writeErrors", "0", "code").AsInt64OK(), k.code) << d.String();
      EXPECT_EQ(d.Lookup("writeErrors", "0", "errmsg").StringValueOK(), k.errmsg);
    } else {
      EXPECT_EQ(Ok(*deeper), 0.0);
      EXPECT_EQ(Field(*deeper, "code").AsInt64OK(), k.code) << d.String();
      EXPECT_EQ(Str(*deeper, "errmsg"), k.errmsg);
    }
  }
  // Replacing a stored document goes through the same limit.
  auto replaced = update(Doc().Int32("_id", 5).Build(), nestedDoc(5, limit + 1), false);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->document().Lookup("writeErrors", "0", "errmsg").StringValueOK(), tooDeep);

  // The deepest document an update built travels back in either form of insert.
  auto found = send(Doc().String("find", "u").Sub("filter", Doc().Int32("_id", 5).Build()).Build());
  ASSERT_TRUE(found);
  std::optional<bsoncore::Document> stored = found->document().Lookup("cursor", "firstBatch", "0").DocumentOK();
  ASSERT_TRUE(stored) << found->document().String();
  const base::Buffer copy(stored->bytes().begin(), stored->bytes().end());
  // Each form writes to its own new collection, so the shared _id 5 cannot cause a duplicate key
  // error.
  for (const std::optional<Reply>& r : {insertSeq("seq", copy), insertBody("body", copy)}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(Field(*r, "n").AsInt64OK(), 1) << r->document().String();
  }
}

TEST(Malformed, ManyConnectionsComeAndGo) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(sim->port()));
    auto r = clients.back()->Command("admin", Doc().Int32("hello", 1).Build());
    ASSERT_TRUE(r);
    // Ids start at 1 and grow by one per connection. The numbers are predictable because the
    // server is new and each hello is answered before the next client connects.
    EXPECT_EQ(Field(*r, "connectionId").Int32(), i + 1);
  }
  clients.clear();
  RawClient last(sim->port());
  // The answered ping proves that the server has taken up this connection before Stop() runs, so
  // the close seen afterwards is the server ending a live connection.
  ASSERT_TRUE(last.Command("admin", Doc().Int32("ping", 1).Build()));
  sim->Stop();
  EXPECT_TRUE(last.WaitClosed());
  EXPECT_EQ(sim->openConnections(), 0);
}

}  // namespace
}  // namespace quarnsim::testing
