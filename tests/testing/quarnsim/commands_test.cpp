/*
 * Starts a simulated server and talks to it over its port, checking which requests are refused and
 * with which code, what a handler receives and what the command record keeps. Each test starts its
 * own server, so no stored data or record entries carry over between tests. Plain requests go
 * through RawClient::Command; those that need a chosen request id, flags, document sequences or a
 * damaged body are built with RawClient::Msg, sent with Send and answered through Read. Several
 * tests keep using one connection after a refusal, which also shows that an error reply does not
 * end it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "sim_fixture.h"
#include "testing/quarnsim/server/connection_state.h"

namespace quarnsim::testing {
namespace {

TEST(Commands, PingBuildInfoAndErrors) {
  StartOptions o;
  // The version is set here so that both forms in the buildInfo reply can be checked against it:
  // the string "6.0.5" and the array {6, 0, 5, 0}, which gains a fourth part.
  o.server.version = "6.0.5";
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());

  auto ping = c.Command("test", Doc().Int32("ping", 1).Build());
  ASSERT_TRUE(ping);
  // Comparing the key vector pins the order as well as the set of fields: "ok" leads and the two
  // time fields close the reply.
  EXPECT_EQ(ping->keys(), (std::vector<std::string>{"ok", "$clusterTime", "operationTime"}));
  EXPECT_EQ(Ok(*ping), 1.0);

  auto bi = c.Command("admin", Doc().Int32("buildInfo", 1).Build());
  ASSERT_TRUE(bi);
  EXPECT_EQ(Str(*bi, "version"), "6.0.5");
  auto arr = Field(*bi, "versionArray").Array().Values();
  ASSERT_TRUE(arr.ok());
  std::vector<int32_t> parts;
  for (const auto& v : *arr) parts.push_back(v.Int32());
  EXPECT_EQ(parts, (std::vector<int32_t>{6, 0, 5, 0}));

  struct Case {
    std::string name;
    std::string db;
    base::Buffer body;
    int32_t code;
    std::string codeName;
    std::string errmsg;  // empty: not checked
  };
  // The cases share one connection, so a refusal that closed it would make the next case fail at
  // ASSERT_TRUE. Names are matched by case, which is why "PING" is as unknown as "frobnicate".
  for (const Case& k : std::vector<Case>{
           {"unknown", "test", Doc().Int32("frobnicate", 1).Build(), 59, "CommandNotFound",
            "no such command: 'frobnicate'"},
           {"case counts", "test", Doc().Int32("PING", 1).Build(), 59, "CommandNotFound", "no such command: 'PING'"},
           {"failpoint off admin", "test",
            Doc().String("configureFailPoint", "failCommand").String("mode", "off").Build(), 13, "Unauthorized",
            "configureFailPoint may only be run against the admin database."},
           {"endSessions not an array", "admin", Doc().Int32("endSessions", 1).Build(), 14, "TypeMismatch", ""},
           {"endSessions of non-documents", "admin", Doc().Strings("endSessions", {"x"}).Build(), 14, "TypeMismatch",
            ""},
           {"unknown failpoint", "admin", Doc().String("configureFailPoint", "nope").String("mode", "alwaysOn").Build(),
            2, "BadValue", "Cannot find failpoint: nope"},
       }) {
    SCOPED_TRACE(k.name);
    auto r = c.Command(k.db, k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(Ok(*r), 0.0);
    EXPECT_EQ(Code(*r), k.code);
    EXPECT_EQ(Str(*r, "codeName"), k.codeName);
    if (!k.errmsg.empty()) {
      EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
    }
    // An error reply has a fixed shape too: the error fields sit between "ok" and the time fields.
    // A field added to error replies has to be added here.
    EXPECT_EQ(r->keys(),
              (std::vector<std::string>{"ok", "errmsg", "code", "codeName", "$clusterTime", "operationTime"}));
  }
}

TEST(Commands, RequestsRefusedBeforeAnyHandler) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // No "$db".
  ASSERT_TRUE(c.Send(RawClient::Msg(1, Doc().Int32("ping", 1).Build())));
  // Command takes a database name, so the request without one has to be sent as a raw message.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(*r), 40571);
  // Invalid BSON inside a well-framed body: an element of type 0x42.
  base::Buffer body = Doc().Int32("ping", 1).String("$db", "admin").Build();
  // Bytes 0 to 3 of a BSON document are its length, so byte 4 is the type of the first element.
  // Changing it leaves the length correct, and the message can still be framed and answered.
  body[4] = 0x42;
  ASSERT_TRUE(c.Send(RawClient::Msg(2, body)));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  // The reply names request 2 although its body could not be decoded, so the id must come from the
  // message header.
  EXPECT_EQ(r2->responseTo, 2);
  EXPECT_EQ(Code(*r2), 22);
  // A sequence whose identifier is also a body field.
  base::Buffer dup = WithDb(Doc().String("insert", "c").Docs("documents", {}).Build(), "db");
  // The body already has "documents" as an empty array. Even an empty field clashes with a
  // sequence of the same name; the two are not merged.
  ASSERT_TRUE(c.Send(RawClient::Msg(3, dup, 0, {{"documents", {Doc().Int32("a", 1).Build()}}})));
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(Code(*r3), 2);
  EXPECT_EQ(Str(*r3, "errmsg"), "duplicate field 'documents' in an OP_MSG document sequence");
  // The connection still works.
  EXPECT_TRUE(Pings(c));
}

TEST(Commands, EveryBodyIsCheckedInFullBeforeItsCommandRuns) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // These bodies have no "$db" yet, because each fault adds it while building the whole body. The
  // commands differ in kind on purpose: a handler that ignores unknown fields would otherwise
  // answer ok without noticing the bad element.
  const base::Buffer commands[] = {
      Doc().Int32("ping", 1).Build(),
      Doc().Int32("hello", 1).Build(),
      Doc().Int32("buildInfo", 1).Build(),
      Doc().String("configureFailPoint", "failCommand").String("mode", "off").Build(),
      Doc().Docs("endSessions", {}).Build(),
      Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", 1).Build()}).Build(),
  };
  struct Fault {
    const char* name;
    std::function<base::Buffer(const base::Buffer&)> apply;  // the command (without $db) to a whole body
  };
  // Builds a fault that appends a field "x" with the given raw value to a command. The terminator
  // is dropped, the element and terminator of a one-field document are added, and the length is
  // rewritten. For {ping: 1} and a one-byte boolean: 15 - 1 + (9 - 4) = 19 bytes.
  auto withField = [](bsoncore::Type t, base::Buffer value) {
    // Captures by value, because the returned function is stored in a Fault and runs after
    // withField's parameters are gone.
    return [t, value](const base::Buffer& cmd) {
      base::Buffer b = cmd;
      b.pop_back();
      base::Buffer extra = Doc().Raw("x", t, value).Build();
      b.insert(b.end(), extra.begin() + 4, extra.end());
      // Without the new length the body would be rejected for its size, and the test would no
      // longer exercise the value of "x".
      bsoncore::UpdateLength(b, 0, static_cast<int32_t>(b.size()));
      return WithDb(b, "admin");
    };
  };
  // A BSON string's length counts its closing zero, so length 3 followed by 'a', 'b', 'c' has a
  // letter where the zero belongs. The nested case puts the same mistake one level down, which a
  // check of top-level elements alone would miss.
  const Fault faults[] = {
      {"wrong terminator",
       [](const base::Buffer& cmd) {
         // "$db" is added first so that the damaged byte is the last one of the body actually
         // sent.
         base::Buffer b = WithDb(cmd, "admin");
         b.back() = 1;
         return b;
       }},
      {"boolean byte 2", withField(bsoncore::Type::Boolean, {2})},
      {"array keys out of order", withField(bsoncore::Type::Array, Doc().Int32("1", 1).Int32("0", 2).Build())},
      {"string without its zero byte", withField(bsoncore::Type::String, {3, 0, 0, 0, 'a', 'b', 'c'})},
      {"nested string without its zero byte",
       withField(bsoncore::Type::EmbeddedDocument,
                 Doc().Raw("s", bsoncore::Type::String, {2, 0, 0, 0, 'a', 'b'}).Build())},
  };
  // Incremented before each send, so the requests carry ids 2 to 31 for six commands and five
  // faults. Comparing responseTo with the id catches a reply that belongs to another request.
  int32_t id = 1;
  for (const base::Buffer& cmd : commands) {
    for (const Fault& f : faults) {
      // The first key of a command document is the command's name, which labels the trace.
      SCOPED_TRACE(std::string(bsoncore::Document(cmd).Index(0).Key()) + ": " + f.name);
      ASSERT_TRUE(c.Send(RawClient::Msg(++id, f.apply(cmd))));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->responseTo, id);
      EXPECT_EQ(Ok(*r), 0.0);
      EXPECT_EQ(Code(*r), 22);
    }
  }
  // Nothing was stored: the collection does not even exist.
  auto count = c.Command("admin", Doc().String("count", "c").Build());
  ASSERT_TRUE(count);
  EXPECT_EQ(Field(*count, "n").AsInt64(), 0);
  // The same commands, well formed, still run.
  for (const base::Buffer& cmd : commands) {
    auto r = c.Command("admin", cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(Ok(*r), 1.0) << bsoncore::Document(cmd).Index(0).Key();
  }
}

TEST(Commands, BadNamesAndRepeatedFieldsAreRefused) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  struct Case {
    const char* name;
    // Sent as it stands with Msg, since several cases need a "$db" that is itself bad or repeated.
    base::Buffer body;  // "$db" included
    int32_t code;
    std::string errmsg;
  };
  // 0xFF never occurs in UTF-8, 0xC3 starts a two-byte sequence that is missing its second byte,
  // and 0xE2 0x82 lacks a third. The messages repeat those bytes unchanged. Duplicates are found
  // by name, whatever the values: the second "filter" is empty and still refused. The message puts
  // the command's name before the field, as in 'find.filter'.
  const Case cases[] = {
      {"empty $db", WithDb(Doc().Int32("ping", 1).Build(), ""), 73, "Invalid database name: ''"},
      {"$db not UTF-8", WithDb(Doc().Int32("ping", 1).Build(), "a\xFF"), 73, "Invalid database name: 'a\xFF'"},
      {"collection not UTF-8", WithDb(Doc().String("find", "c\xC3").Build(), "test"), 73,
       "Invalid namespace specified 'test.c\xC3'"},
      {"insert into a collection not UTF-8",
       WithDb(Doc().String("insert", "\xE2\x82").Docs("documents", {Doc().Int32("_id", 1).Build()}).Build(), "test"),
       73, "Invalid namespace specified 'test.\xE2\x82'"},
      {"command name twice", WithDb(Doc().Int32("ping", 1).Int32("ping", 1).Build(), "admin"), 40413,
       "BSON field 'ping.ping' is a duplicate field"},
      {"argument twice",
       WithDb(Doc().String("find", "c").Sub("filter", Doc().Int32("a", 1).Build()).Sub("filter", Doc().Build()).Build(),
              "test"),
       40413, "BSON field 'find.filter' is a duplicate field"},
      {"$db twice", WithDb(WithDb(Doc().Int32("ping", 1).Build(), "admin"), "test"), 40413,
       "BSON field 'ping.$db' is a duplicate field"},
  };
  int32_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.Send(RawClient::Msg(++id, k.body)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(Ok(*r), 0.0);
    EXPECT_EQ(Field(*r, "code").AsInt64OK(), k.code);
    EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
  }
}

TEST(Commands, SequencesReachHandlersAsArraysAndTheRecordKeepsTheExactBody) {
  StartOptions o;
  // A command of the test's own that echoes what its handler receives.
  o.registerCommands = [](server::CommandTable& t, server::ServerState&) {
    t.Register({.name = "echo", .handler = [](server::CommandContext& ctx, const server::CommandRequest& req) {
                  bsoncore::Buffer d;
                  // AppendDocumentStart returns the position that AppendDocumentEnd needs to close
                  // the same document, so the elements must be appended between the two calls.
                  int32_t s = bsoncore::AppendDocumentStart(d);
                  bsoncore::AppendDocumentElement(d, "command", req.command);
                  bsoncore::AppendStringElement(d, "db", req.db);
                  bsoncore::AppendInt64Element(d, "connectionId", ctx.connection.id());
                  (void)bsoncore::AppendDocumentEnd(d, s);
                  return server::CommandReply::Success(std::move(d));
                }});
  };
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  base::Buffer d1 = Doc().Int32("a", 1).Build();
  base::Buffer d2 = Doc().String("b", "x").Build();
  base::Buffer body = Doc()
                          .String("echo", "coll")
                          .Bool("ordered", true)
                          .String("$db", "shop")
                          .Sub("lsid", Doc().Int32("id", 9).Build())
                          .Build();
  // One sequence holds two documents and the other none, to show that an empty sequence is not
  // lost.
  ASSERT_TRUE(c.Send(RawClient::Msg(11, body, 0, {{"documents", {d1, d2}}, {"updates", {}}})));
  auto r = c.Read();
  ASSERT_TRUE(r);
  ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
  EXPECT_EQ(Str(*r, "db"), "shop");
  // The body's fields keep their order, and the sequences follow as arrays in the order sent,
  // behind "$db" and "lsid". An empty sequence becomes an empty array.
  base::Buffer expected = Doc()
                              .String("echo", "coll")
                              .Bool("ordered", true)
                              .String("$db", "shop")
                              .Sub("lsid", Doc().Int32("id", 9).Build())
                              .Docs("documents", {d1, d2})
                              .Docs("updates", {})
                              .Build();
  auto got = Field(*r, "command").Document();
  // Compares bytes, so field order, value types and lengths all have to match.
  EXPECT_EQ(base::Buffer(got.bytes().begin(), got.bytes().end()), expected);

  auto rec = sim->record().Named("echo");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].db, "shop");
  // The record holds the body as sent, without the arrays the handler saw; the sequences are kept
  // beside it as name and documents.
  EXPECT_EQ(rec[0].body, body);
  ASSERT_EQ(rec[0].sequences.size(), 2u);
  EXPECT_EQ(rec[0].sequences[0].first, "documents");
  EXPECT_EQ(rec[0].sequences[0].second, (std::vector<base::Buffer>{d1, d2}));
  EXPECT_EQ(rec[0].sequences[1].first, "updates");
  EXPECT_TRUE(rec[0].sequences[1].second.empty());
  EXPECT_EQ(rec[0].connectionId, Field(*r, "connectionId").Int64());

  // The same through the in-process path.
  base::Buffer reply = sim->RunCommand("shop", Doc().String("echo", "coll").Build(), {{"documents", {d1}}});
  EXPECT_EQ(bsoncore::Document(reply).Lookup("command").Document().Lookup("documents", "0", "a").Int32(), 1);
  EXPECT_EQ(bsoncore::Document(reply).Lookup("db").StringValue(), "shop");
}

TEST(Commands, MoreToComeGetsNoReply) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  ASSERT_TRUE(c.Send(RawClient::Msg(21, WithDb(Doc().Int32("ping", 1).Build(), "admin"), wm::MoreToCome)));
  ASSERT_TRUE(c.Send(RawClient::Msg(22, WithDb(Doc().Int32("buildInfo", 1).Build(), "admin"))));
  // Replies come back in order on the connection, so an answer to the ping would be read first,
  // with responseTo 21.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->responseTo, 22);
  // The ping is recorded even though it got no answer: the flag suppresses the reply, not the
  // command.
  EXPECT_EQ(sim->record().Named("ping").size(), 1u);
}

TEST(Commands, HandlerFaultsBecomeInternalErrors) {
  StartOptions o;
  o.registerCommands = [](server::CommandTable& t, server::ServerState&) {
    // The lambda states its return type because its body only throws; it would otherwise be
    // deduced as void and not fit a handler.
    t.Register({.name = "explode",
                .handler = [](server::CommandContext&, const server::CommandRequest&) -> server::CommandReply {
                  throw std::runtime_error("boom");
                }});
  };
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  auto r = c.Command("admin", Doc().Int32("explode", 1).Build());
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(*r), 1);
  // The reply carries both the command's name and the exception's text.
  EXPECT_EQ(Str(*r, "errmsg"), "command explode failed: boom");
  EXPECT_TRUE(Pings(c));
}

}  // namespace
}  // namespace quarnsim::testing

namespace quarnsim::testing {
namespace {

TEST(DataCommands, InsertThroughASequenceThenFindOverLoopback) {
  // Fixes the seconds part of the server's times. The lambda below holds a reference to it, so it
  // must be declared before sim, which is destroyed first.
  uint32_t wall = 1800000000;
  StartOptions o;
  o.wallSeconds = [&wall] { return wall; };
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // The insert body names just the collection; its three documents travel in the sequence, so n ==
  // 3 shows they reached the handler.
  std::vector<base::Buffer> docs;
  for (int i = 0; i < 3; ++i) docs.push_back(Doc().Int32("_id", i).String("v", "x").Build());
  ASSERT_TRUE(
      c.Send(RawClient::Msg(1, WithDb(Doc().String("insert", "items").Build(), "shop"), 0, {{"documents", docs}})));
  auto ins = c.Read();
  ASSERT_TRUE(ins);
  ASSERT_EQ(Ok(*ins), 1.0) << Str(*ins, "errmsg");
  EXPECT_EQ(Field(*ins, "n").AsInt64(), 3);
  // The write ticked the clock: its time is the cluster time from then on.
  auto writeTime = Field(*ins, "operationTime").Timestamp();
  EXPECT_EQ(writeTime.first, 1800000000u);
  EXPECT_EQ(Field(*ins, "$clusterTime").Document().Lookup("clusterTime").Timestamp(), writeTime);

  auto found = c.Command("shop", Doc().String("find", "items").Sub("filter", Doc().Int32("_id", 1).Build()).Build());
  ASSERT_TRUE(found);
  ASSERT_EQ(Ok(*found), 1.0) << Str(*found, "errmsg");
  auto batch = found->document().Lookup("cursor", "firstBatch").Array().Values();
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].Document().Lookup("_id").Int32(), 1);
  // A read does not advance the clock: the find still reports the time of the insert.
  EXPECT_EQ(Field(*found, "operationTime").Timestamp(), writeTime);
  EXPECT_EQ(sim->record().Named("insert").at(0).sequences.at(0).second.size(), 3u);
}

}  // namespace
}  // namespace quarnsim::testing
