/*
 * Checks the Hello operation from three sides: the command it writes, the handshake information it
 * reads from a reply, and the compressor a connection settles on after its handshake. The first
 * test calls the command builders directly and compares keys. The second plays one scripted reply
 * through a FakeConnection. The third runs connect() over a dialer whose stream carries no data,
 * so the server's compressor list comes from a handshaker with a fixed description. The tests are
 * tables of cases and share no state.
 */
#include <gtest/gtest.h>

#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/connection.h"

namespace quarn::driver::operation::hello_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;

TEST(Hello, CommandForms) {
  description::SelectedServer fresh(description::Server(), description::TopologyKind::Single);
  description::Server helloOk = ServerDesc("a:1", description::ServerKind::RSPrimary);
  // With this flag an ordinary hello is expected under the key hello and not isMaster; a later row
  // shows load balancing doing the same for a server that has not reported it.
  helloOk.HelloOK = true;
  description::SelectedServer known(helloOk, description::TopologyKind::ReplicaSetWithPrimary);
  struct Case {
    const char* name;
    std::function<void(Hello&)> setup;
    const description::SelectedServer* desc;
    bool handshake;
    const char* keys;
  } cases[] = {
      {"new connection", [](Hello&) {}, &fresh, false, "isMaster,helloOk"},
      {"after helloOk", [](Hello&) {}, &known, false, "hello,helloOk"},
      {"load balanced", [](Hello& h) { h.LoadBalanced(true); }, &fresh, false, "hello,helloOk,loadBalanced"},
      {"awaited",
       [](Hello& h) {
         h.TopologyVersion(description::TopologyVersion{bson::primitive::ObjectID{{1}}, 5}).MaxAwaitTimeMS(10000);
       },
       &known, false, "hello,helloOk,topologyVersion,maxAwaitTimeMS"},
      {"handshake",
       [](Hello& h) {
         h.SASLSupportedMechs("admin.u").SpeculativeAuthenticate(
             bsoncore::OwnedDocument::Adopt(Doc({I32("saslStart", 1)})));
       },
       &fresh, true, "isMaster,helloOk,saslSupportedMechs,speculativeAuthenticate,compression,client"},
  };
  for (const Case& c : cases) {
    Hello h;
    c.setup(h);
    bsoncore::Buffer doc;
    int32_t idx = bsoncore::AppendDocumentStart(doc);
    // Both builders append bare elements, so the document must already be open, and its length is
    // filled in only by the end call.
    ASSERT_TRUE((c.handshake ? h.handshakeCommand(doc, *c.desc) : h.command(doc, *c.desc)).ok()) << c.name;
    ASSERT_TRUE(bsoncore::AppendDocumentEnd(doc, idx).ok());
    EXPECT_EQ(Keys(doc), c.keys) << c.name;
    if (std::string_view(c.name) == "awaited") {
      bsoncore::Document d(doc);
      EXPECT_EQ(d.Lookup("topologyVersion", "counter").Int64(), 5);
      // 10000 would fit 32 bits, but the field must go out as a 64-bit integer.
      EXPECT_EQ(d.Lookup("maxAwaitTimeMS").Type, bsoncore::Type::Int64);
      EXPECT_EQ(d.Lookup("maxAwaitTimeMS").Int64(), 10000);
    }
  }
  Hello none;
  EXPECT_EQ(none.Execute(base::Context::Background()).error().Message(),
            "a Hello must have a Deployment set before Execute can be called");
}

TEST(Hello, HandshakeInformation) {
  struct Case {
    const char* name;
    Buffer reply;
    // Empty when the reply has no usable id: the double 7.0 is read as 7, while the string "7" is
    // passed over without an error.
    std::optional<int64_t> connectionID;
    std::vector<std::string> mechs;
    bool speculative;
    // Null means the reply must be accepted. A bad mechanisms list is an error, but a
    // speculativeAuthenticate that is not a document just leaves that field empty.
    const char* err;
  } cases[] = {
      {"double connection id", Doc({I32("ok", 1), Dbl("connectionId", 7.0)}), 7, {}, false, nullptr},
      {"string connection id ignored", Doc({I32("ok", 1), Str("connectionId", "7")}), std::nullopt, {}, false, nullptr},
      {"mechanisms",
       Doc({I32("ok", 1), StrArr("saslSupportedMechs", {"SCRAM-SHA-256"})}),
       std::nullopt,
       {"SCRAM-SHA-256"},
       false,
       nullptr},
      {"bad mechanisms",
       Doc({I32("ok", 1), Arr("saslSupportedMechs", {I32("", 1)})}),
       std::nullopt,
       {},
       false,
       "expected 'saslSupportedMechs' to be an array of strings, but found a BSON 32-bit integer"},
      {"speculative reply",
       Doc({I32("ok", 1), SubDoc("speculativeAuthenticate", {I32("done", 0)})}),
       std::nullopt,
       {},
       true,
       nullptr},
      {"speculative not a document",
       Doc({I32("ok", 1), I32("speculativeAuthenticate", 1)}),
       std::nullopt,
       {},
       false,
       nullptr},
  };
  for (const Case& c : cases) {
    description::Server unknown = description::NewDefaultServer("a:1");
    FakeConnection conn(unknown);
    Buffer opReply;
    {
      // The first handshake goes as a legacy query: answer with OP_REPLY.
      Buffer body;
      // OP_REPLY has a fixed layout: flags, cursor id, starting position, document count, then the
      // documents. The calls must keep this order.
      wm::AppendReplyFlags(body, 0);
      wm::AppendReplyCursorID(body, 0);
      wm::AppendReplyStartingFrom(body, 0);
      wm::AppendReplyNumberReturned(body, 1);
      body.insert(body.end(), c.reply.begin(), c.reply.end());
      // The length counts the 16-byte header too, so the body has to be complete first. In the
      // first case the reply document takes 35 bytes, the fields before it 20, and the message 16
      // + 55 = 71.
      wm::AppendHeader(opReply, static_cast<int32_t>(16 + body.size()), 0, 0, wm::OpCode::OpReply);
      opReply.insert(opReply.end(), body.begin(), body.end());
    }
    conn.script.push_back(Raw(opReply));
    Hello h;
    base::Result<HandshakeInformation> info = h.GetHandshakeInformation(base::Context::Background(), "a:1", conn);
    if (c.err) {
      ASSERT_FALSE(info.ok()) << c.name;
      EXPECT_EQ(info.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->ServerConnectionID, c.connectionID) << c.name;
    EXPECT_EQ(info->SaslSupportedMechs, c.mechs) << c.name;
    EXPECT_EQ(!info->SpeculativeAuthenticate.empty(), c.speculative) << c.name;
    // The replies name neither a replica set nor a router, which makes the server a standalone.
    EXPECT_EQ(info->Description.Kind, description::ServerKind::Standalone) << c.name;
  }
}

// A handshaker that reports a fixed description, to drive the compressor choice.
class Fixed final : public Handshaker {
 public:
  explicit Fixed(std::vector<std::string> offered) : offered_(std::move(offered)) {}
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context&, const address::Address&,
                                                             Connection&) override {
    HandshakeInformation info;
    info.Description = ServerDesc("a:1", description::ServerKind::Standalone);
    // The server's half of the negotiation; the client's half comes from WithCompressors.
    info.Description.Compression = offered_;
    return info;
  }
  base::Status FinishHandshake(const base::Context&, Connection&) override { return nullptr; }

 private:
  std::vector<std::string> offered_;
};

// Lets connect() succeed without a network: writes are reported as complete and reads end at once
// with EOF. This is enough because Fixed answers the handshake without touching the connection.
class NullDialer final : public base::net::Dialer {
 public:
  base::Result<std::unique_ptr<base::net::Stream>> Dial(const base::Context&, std::string_view, uint16_t) override {
    struct Null final : base::net::Stream {
      base::IOResult Read(const base::Context&, std::span<uint8_t>) override { return {0, base::ErrEOF()}; }
      base::IOResult Write(const base::Context&, base::ByteView p) override { return {p.size(), nullptr}; }
      void Close() override {}
      std::string RemoteAddress() const override { return "a:1"; }
    };
    return std::unique_ptr<base::net::Stream>(std::make_unique<Null>());
  }
};

// The client's order decides: with the server offering zstd, zlib and the client listing zlib,
// zstd, the choice is zlib. A client entry the server does not offer is skipped, as zstd is before
// snappy in the last row. The comparison is case-sensitive, so ZLIB does not match an offered
// zlib.
TEST(Hello, CompressorChoice) {
  using wiremessage::CompressorID;
  struct Case {
    std::vector<std::string> server, client;
    std::optional<int> zlibLevel;
    CompressorID want;
    // 6 is the level when none is configured, and it is expected even where the choice is not
    // zlib.
    int level;
  } cases[] = {
      {{"zstd", "zlib"}, {"zlib", "zstd"}, std::nullopt, CompressorID::CompressorZLib, 6},
      {{"zstd", "zlib"}, {"zlib"}, 9, CompressorID::CompressorZLib, 9},
      {{"ZLIB"}, {"ZLIB"}, std::nullopt, CompressorID::CompressorZLib, 6},  // same spelling: matched, then lower-cased
      {{"zlib"}, {"ZLIB"}, std::nullopt, CompressorID::CompressorNoOp, 6},
      {{"noop", "zlib"}, {"noop", "zlib"}, std::nullopt, CompressorID::CompressorNoOp, 6},
      {{}, {"zlib"}, std::nullopt, CompressorID::CompressorNoOp, 6},
      {{"snappy"}, {"zstd", "snappy"}, std::nullopt, CompressorID::CompressorSnappy, 6},
  };
  for (const Case& c : cases) {
    auto conn = topology::connection::newConnection(
        "a:1", {topology::WithDialer(std::make_shared<NullDialer>()),
                topology::WithHandshaker(std::make_shared<Fixed>(c.server)), topology::WithCompressors(c.client),
                topology::WithZlibLevel(c.zlibLevel)});
    ASSERT_TRUE(conn->connect(base::Context::Background()).ok());
    EXPECT_EQ(conn->compressor(), c.want);
    EXPECT_EQ(conn->zliblevel(), c.level);
  }
}

}  // namespace
}  // namespace quarn::driver::operation::hello_test
