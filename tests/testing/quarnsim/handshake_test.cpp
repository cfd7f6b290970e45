/*
 * Starts a simulated server inside the test process and talks to it through RawClient, so the
 * checks see single wire messages: their opcode, flags, compressor and reply fields. Apart from
 * the version checks, each test starts its own server, sends commands built with Doc, and reads
 * replies in the order the requests went out. What a reply cannot show, such as the form in which
 * a request arrived, is taken from the server's record of received commands. The server's state
 * object supplies the process id and the logical clock that replies are compared with.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sim_fixture.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/connection_state.h"

namespace quarnsim::testing {
namespace {

using server::Mode;

// Minor numbers count as well as major ones: 7.0.12 gives wire version 21 but 7.9.1 gives 22. The
// parser must also refuse malformed text rather than read as much of it as it can.
TEST(Version, WireVersionsFollowTheServerVersion) {
  struct Case {
    const char* version;
    int32_t maxWire;
    std::array<int32_t, 4> parts;
  };
  // Missing components become zero, so the two-part "5.0" is stored as {5, 0, 0, 0}. The fourth
  // part is zero in each row, since the text carries at most three numbers.
  for (const Case& c : std::vector<Case>{{"3.6.0", 6, {3, 6, 0, 0}},
                                         {"4.4.29", 9, {4, 4, 29, 0}},
                                         {"5.0", 13, {5, 0, 0, 0}},
                                         {"6.0.5", 17, {6, 0, 5, 0}},
                                         {"7.0.12", 21, {7, 0, 12, 0}},
                                         {"7.9.1", 22, {7, 9, 1, 0}},
                                         {"8.0.0", 25, {8, 0, 0, 0}}}) {
    auto v = server::ParseServerVersion(c.version);
    ASSERT_TRUE(v.ok()) << c.version;
    EXPECT_EQ(v->maxWireVersion, c.maxWire) << c.version;
    EXPECT_EQ(v->minWireVersion, 0);
    EXPECT_EQ(v->parts, c.parts) << c.version;
  }
  // These are, in turn: no text, a single component, a letter, a release below the oldest accepted
  // row, a suffix, an empty component and a sign.
  for (const char* bad : {"", "7", "7.x", "3.4.0", "7.0.12-rc1", "7..1", "-1.0"}) {
    EXPECT_FALSE(server::ParseServerVersion(bad).ok()) << bad;
  }
  // A bad version has to surface as a failed start, not as a running server with made-up wire
  // versions.
  StartOptions o;
  o.server.version = "banana";
  EXPECT_FALSE(Server::Start(std::move(o)).ok());
}

TEST(Handshake, LegacyQueryIsAnsweredWithOpReply) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  ASSERT_TRUE(c.connected());
  base::Buffer hello = Doc().Int32("isMaster", 1).Bool("helloOk", true).Strings("compression", {}).Build();
  // The request id 77 is what the reply must carry in responseTo. The later requests use 78 and
  // 79, so a reply matched to the wrong request would show.
  ASSERT_TRUE(c.Send(RawClient::Query(77, "admin.$cmd", hello, wm::SecondaryOK)));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opcode, wm::OpCode::OpReply);
  EXPECT_EQ(r->responseTo, 77);
  EXPECT_EQ(r->numberReturned, 1);
  // Only the failure bit is tested, because other reply flags may be set without meaning an error.
  EXPECT_EQ(r->flags & wm::QueryFailure, 0u);
  EXPECT_TRUE(Field(*r, "ismaster").Boolean());
  EXPECT_TRUE(Field(*r, "helloOk").Boolean());
  // A reply to the legacy command names the field "ismaster", in lower case even though the
  // request spelled it isMaster. The newer name must be absent here and appears only when hello is
  // asked, as further down.
  EXPECT_FALSE(r->document().LookupErr("isWritablePrimary").ok());
  // No version was set in the options, so 21 belongs to the default server version, the same value
  // that 7.0.12 gives in the table above.
  EXPECT_EQ(Field(*r, "maxWireVersion").Int32(), 21);
  EXPECT_EQ(Field(*r, "minWireVersion").Int32(), 0);
  EXPECT_EQ(Field(*r, "maxBsonObjectSize").Int32(), 16 * 1024 * 1024);
  EXPECT_EQ(Field(*r, "maxMessageSizeBytes").Int32(), 48000000);
  EXPECT_EQ(Field(*r, "maxWriteBatchSize").Int32(), 100000);
  EXPECT_EQ(Field(*r, "logicalSessionTimeoutMinutes").Int32(), 30);
  EXPECT_GE(Field(*r, "connectionId").AsInt64(), 1);
  EXPECT_FALSE(r->document().LookupErr("compression").ok());  // nothing offered, nothing agreed
  EXPECT_FALSE(r->document().LookupErr("setName").ok());
  EXPECT_FALSE(r->document().LookupErr("msg").ok());
  EXPECT_EQ(Ok(*r), 1.0);
  // The reply ends with ok and the clock fields.
  auto keys = r->keys();
  // The iterator arithmetic below needs at least three keys, so a shorter reply must end the test
  // here.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"ok", "$clusterTime", "operationTime"}));

  // The wrapped form {$query: ..., $readPreference: ...} carries the command inside.
  base::Buffer wrapped = Doc()
                             .Sub("$query", Doc().Int32("ismaster", 1).Build())
                             .Sub("$readPreference", Doc().String("mode", "primaryPreferred").Build())
                             .Build();
  ASSERT_TRUE(c.Send(RawClient::Query(78, "admin.$cmd", wrapped)));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->responseTo, 78);
  EXPECT_TRUE(Field(*r2, "ismaster").Boolean());

  // Only the handshake may come as a legacy query.
  ASSERT_TRUE(c.Send(RawClient::Query(79, "admin.$cmd", Doc().Int32("ping", 1).Build())));
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  // Even the refusal comes back in the legacy format, since that is the form in which the client
  // asked.
  EXPECT_EQ(r3->opcode, wm::OpCode::OpReply);
  EXPECT_EQ(Code(*r3), 352);
  EXPECT_EQ(Str(*r3, "errmsg"), "Unsupported OP_QUERY command: ping");

  // Then OP_MSG on the same connection; the record shows both forms.
  auto r4 = c.Command("admin", Doc().Int32("hello", 1).Build());
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->opcode, wm::OpCode::OpMsg);
  EXPECT_TRUE(Field(*r4, "isWritablePrimary").Boolean());
  EXPECT_FALSE(r4->document().LookupErr("helloOk").ok());  // not asked
  auto rec = sim->record().Snapshot();
  // Four requests were sent and four are recorded, so the refused ping at index 2 counts too. The
  // entries keep arrival order, which makes index 0 the first isMaster and index 3 the hello.
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_TRUE(rec[0].legacy);
  EXPECT_EQ(rec[0].db, "admin");
  EXPECT_EQ(rec[0].name, "isMaster");
  // The record holds the command as it was sent, including the spelling of its name and the empty
  // compression list.
  EXPECT_EQ(rec[0].body, hello);
  EXPECT_FALSE(rec[3].legacy);
  EXPECT_EQ(rec[3].name, "hello");
}

TEST(Handshake, RolesAndTheirFields) {
  struct Case {
    Mode mode;
    bool writable;
    bool setFields;
    bool router;
  };
  for (const Case& c : std::vector<Case>{{Mode::kStandalone, true, false, false},
                                         {Mode::kReplicaSetPrimary, true, true, false},
                                         {Mode::kReplicaSetSecondary, false, true, false},
                                         {Mode::kRouter, true, false, true}}) {
    StartOptions o;
    o.server.mode = c.mode;
    // The set name is given in every mode, so its absence for the standalone and the router shows
    // that the mode decides whether it is reported.
    o.server.setName = "rsX";
    auto sim = StartSim(std::move(o));
    ASSERT_TRUE(sim);
    RawClient cl(sim->port());
    auto r = cl.Command("admin", Doc().Int32("hello", 1).Build());
    ASSERT_TRUE(r);
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(Field(*r, "isWritablePrimary").Boolean(), c.writable);
    EXPECT_EQ(r->document().LookupErr("setName").ok(), c.setFields);
    // Str yields "<missing>" for an absent field, which lets one comparison cover both the router
    // and the modes that must not send msg.
    EXPECT_EQ(Str(*r, "msg"), c.router ? "isdbgrid" : "<missing>");
    auto tv = Field(*r, "topologyVersion").DocumentOK();
    ASSERT_TRUE(tv);
    EXPECT_EQ(tv->Lookup("processId").ObjectID(), sim->state().processId());
    // The counter starts at zero and nothing here changes the topology. The awaitable hello test
    // relies on this same value.
    EXPECT_EQ(tv->Lookup("counter").Int64(), 0);
    if (c.setFields) {
      std::string me = sim->address();
      EXPECT_EQ(Str(*r, "setName"), "rsX");
      EXPECT_EQ(Str(*r, "me"), me);
      EXPECT_EQ(Field(*r, "setVersion").Int32(), 1);
      EXPECT_EQ(Field(*r, "secondary").Boolean(), !c.writable);
      auto hosts = Field(*r, "hosts").Array().Values();
      ASSERT_TRUE(hosts.ok());
      ASSERT_EQ(hosts->size(), 1u);
      EXPECT_EQ((*hosts)[0].StringValue(), me);
      // The set has one host, so a secondary has no primary to name and no election to report;
      // both fields appear only when the server itself is the primary.
      EXPECT_EQ(r->document().LookupErr("primary").ok(), c.writable);
      EXPECT_EQ(r->document().LookupErr("electionId").ok(), c.writable);
      if (c.writable) {
        EXPECT_EQ(Str(*r, "primary"), me);
        EXPECT_EQ(Field(*r, "electionId").ObjectID().Hex(), "7fffffff0000000000000001");
      }
    }
  }
}

TEST(Handshake, CompressionNegotiationAndCompressedRoundTrips) {
  StartOptions o;
  // The server's order differs from the client's on purpose. The client offers snappy, lz4, zstd,
  // snappy, so getting snappy before zstd proves that the client's order wins, although the server
  // lists zstd first.
  o.server.compressors = {"zstd", "zlib", "snappy"};
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  auto r =
      c.Command("admin", Doc().Int32("hello", 1).Strings("compression", {"snappy", "lz4", "zstd", "snappy"}).Build());
  ASSERT_TRUE(r);
  auto agreed = Field(*r, "compression").Array().Values();
  ASSERT_TRUE(agreed.ok());
  ASSERT_EQ(agreed->size(), 2u);  // the client's order; unknown and repeated names dropped
  EXPECT_EQ((*agreed)[0].StringValue(), "snappy");
  EXPECT_EQ((*agreed)[1].StringValue(), "zstd");

  // zlib was not in this client's offer, yet a zlib request still gets a zlib reply: the reply
  // follows the request's compressor, which the server has enabled, and not the list agreed in the
  // handshake.
  for (wm::CompressorID id : {wm::CompressorID::CompressorSnappy, wm::CompressorID::CompressorZLib,
                              wm::CompressorID::CompressorZstd, wm::CompressorID::CompressorNoOp}) {
    SCOPED_TRACE(wm::String(id));
    auto p = c.Command("admin", Doc().Int32("ping", 1).Build(), id);
    ASSERT_TRUE(p);
    EXPECT_EQ(Ok(*p), 1.0);
    EXPECT_EQ(p->opcode, wm::OpCode::OpMsg);
    // A compressed request is answered with the same compressor; noop stays uncompressed.
    EXPECT_EQ(p->compressed, id != wm::CompressorID::CompressorNoOp);
    if (p->compressed) {
      EXPECT_EQ(p->compressor, id);
    }
  }
  // The handshake and authentication commands are never answered compressed.
  auto h = c.Command("admin", Doc().Int32("hello", 1).Build(), wm::CompressorID::CompressorZstd);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->compressed);
  EXPECT_TRUE(Field(*h, "isWritablePrimary").Boolean());
  auto rec = sim->record().Named("ping");
  // The pings are recorded in loop order, so index 3 is the noop one. It counts as compressed
  // because it arrived in a compressed message, even though its reply was sent plain.
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_TRUE(rec[0].compressed);
  EXPECT_TRUE(rec[3].compressed);

  // With zlib alone enabled, the client's first choice, zstd, is skipped and its second one is
  // agreed.
  StartOptions only;
  only.server.compressors = {"zlib"};
  auto sim2 = StartSim(std::move(only));
  ASSERT_TRUE(sim2);
  RawClient c2(sim2->port());
  auto r2 = c2.Command("admin", Doc().Int32("hello", 1).Strings("compression", {"zstd", "zlib"}).Build());
  ASSERT_TRUE(r2);
  auto agreed2 = Field(*r2, "compression").Array().Values();
  ASSERT_TRUE(agreed2.ok());
  ASSERT_EQ(agreed2->size(), 1u);
  EXPECT_EQ((*agreed2)[0].StringValue(), "zlib");
  // A compression field that is not an array gets an error reply, and the connection stays open to
  // deliver it.
  auto bad = c2.Command("admin", Doc().Int32("hello", 1).Int32("compression", 3).Build());
  ASSERT_TRUE(bad);
  EXPECT_EQ(Code(*bad), 2);
}

TEST(Handshake, AwaitableHelloEndsWhenTheServerStops) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // Both fields must equal what the server reports for itself: its own process id and the counter
  // 0 of a fresh server.
  base::Buffer tv = Doc()
                        .Raw("processId", bsoncore::Type::ObjectID,
                             base::Buffer(sim->state().processId().bytes.begin(), sim->state().processId().bytes.end()))
                        .Int64("counter", 0)
                        .Build();
  // The client knows the current topology version, so the server holds the reply; stopping the server must
  // not wait for the ten minutes asked.
  ASSERT_TRUE(c.Send(RawClient::Msg(
      5, WithDb(Doc().Int32("hello", 1).Sub("topologyVersion", tv).Int64("maxAwaitTimeMS", 600000).Build(), "admin"))));
  // Wait until the server has the request (bounded so a lost request fails instead of hanging).
  for (int i = 0; i < 1000000 && sim->record().Named("hello").empty(); ++i) std::this_thread::yield();
  // The request is recorded before it is answered, so it can be seen while the reply is held.
  // Without this check, Stop could run before the hello was read, and the missing reply would
  // prove nothing.
  ASSERT_FALSE(sim->record().Named("hello").empty());
  sim->Stop();
  // A stopping server closes the connection instead of answering the held hello, as a server shutting
  // down does; the client sees the connection end, not a reply.
  EXPECT_FALSE(c.Read());
}

TEST(ClusterTime, EveryReplyCarriesTheLogicalClock) {
  uint32_t wall = 1700000000;
  StartOptions o;
  // The lambda reads wall by reference, so wall is declared before the server and outlives it. Its
  // value stays fixed, which leaves the increment as the only part of the clock that can move.
  o.wallSeconds = [&wall] { return wall; };
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // One command succeeds and one fails, because error replies must carry the clock as well. Both
  // see increment 1, so answering a command does not itself advance the time.
  for (const base::Buffer& cmd : {Doc().Int32("ping", 1).Build(), Doc().Int32("nosuchcommand", 1).Build()}) {
    auto r = c.Command("admin", cmd);
    ASSERT_TRUE(r);
    auto ct = Field(*r, "$clusterTime").DocumentOK();
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->Lookup("clusterTime").Timestamp(), (std::pair<uint32_t, uint32_t>{1700000000, 1}));
    auto sig = ct->Lookup("signature").DocumentOK();
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->Lookup("hash").Binary().second.size(), 20u);
    EXPECT_EQ(sig->Lookup("keyId").Int64(), 0);
    EXPECT_EQ(Field(*r, "operationTime").Timestamp(), (std::pair<uint32_t, uint32_t>{1700000000, 1}));
  }
  // A write advances the clock, and later replies report the new time.
  server::Timestamp t = sim->state().clock().Tick();
  // Tick is called directly in place of a write. The wall second has not changed, so the increment
  // goes from 1 to 2.
  EXPECT_EQ(t, (server::Timestamp{1700000000, 2}));
  auto r = c.Command("admin", Doc().Int32("ping", 1).Build());
  ASSERT_TRUE(r);
  EXPECT_EQ(Field(*r, "operationTime").Timestamp(), (std::pair<uint32_t, uint32_t>{1700000000, 2}));
}

}  // namespace
}  // namespace quarnsim::testing
