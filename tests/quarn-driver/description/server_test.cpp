/*
 * Feeds hand-built BSON replies to NewServer and checks the description that comes out: the kind
 * chosen, the fields read and the error kept when a field can't be read. The replies go through
 * Build, which fixes the update time at kNow, so results don't depend on the real clock. Later
 * tests change copies of one built description to pin down which fields Equal reads, then cover
 * topology version order, wire version ranges, text forms and the data-bearing kinds. The tests
 * share no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quarn-driver/description/fixtures.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/elements.h"

namespace quarn::description::server_test {
namespace {

using namespace quarn::testing;
using std::chrono::milliseconds;

using testing::kNow;

// The default address has a capital N, which lets EmptyReply see that the text is kept as given
// when the reply names no "me".
Server Build(const Buffer& reply, const char* addr = "Node0:27017") {
  return NewServer(address::Address(addr), View(reply), kNow);
}

// Empty text stands for no error, so one string comparison checks both that an error is there and
// how it is worded.
std::string ErrText(const Server& s) { return s.LastError ? s.LastError.Message() : ""; }

// Rows that set several flags pin the order of the rules: the ghost flag beats the set name, the
// set name beats the router message, and within a set primary beats hidden, hidden beats secondary
// and secondary beats arbiter. Several rows have no "ok" and still get a kind, so a missing "ok"
// is no failure, while "ok" 0 gives Unknown. Both spellings of the writable flag set the same
// value, so the later one in the reply decides.
TEST(ServerDescription, KindRules) {
  struct Case {
    const char* name;
    // An empty buffer means no bytes at all, not an encoded empty document.
    Buffer reply;
    ServerKind kind;
  } cases[] = {
      {"empty reply", {}, ServerKind::Standalone},
      {"ok only", Doc({I32("ok", 1)}), ServerKind::Standalone},
      {"primary", Doc({I32("ok", 1), Bool("isWritablePrimary", true), Str("setName", "rs")}), ServerKind::RSPrimary},
      {"primary beats hidden",
       Doc({I32("ok", 1), Bool("isWritablePrimary", true), Str("setName", "rs"), Bool("hidden", true)}),
       ServerKind::RSPrimary},
      {"hidden is other",
       Doc({I32("ok", 1), Bool("isWritablePrimary", false), Str("setName", "rs"), Bool("hidden", true),
            Bool("secondary", true)}),
       ServerKind::RSMember},
      {"set name without flags", Doc({I32("ok", 1), Str("setName", "rs")}), ServerKind::RSMember},
      {"secondary", Doc({Str("setName", "rs"), Bool("secondary", true), Bool("arbiterOnly", true)}),
       ServerKind::RSSecondary},
      {"arbiter", Doc({Str("setName", "rs"), Bool("arbiterOnly", true)}), ServerKind::RSArbiter},
      {"ghost first", Doc({Bool("isreplicaset", true), Str("setName", "rs"), Bool("isWritablePrimary", true)}),
       ServerKind::RSGhost},
      {"set name beats router", Doc({Str("msg", "isdbgrid"), Str("setName", "rs"), Bool("secondary", true)}),
       ServerKind::RSSecondary},
      {"router", Doc({Str("msg", "isdbgrid")}), ServerKind::Quarns},
      {"router text exact", Doc({Str("msg", "isdbgrid ")}), ServerKind::Standalone},
      {"legacy flag", Doc({Bool("ismaster", true), Str("setName", "rs")}), ServerKind::RSPrimary},
      {"later writable flag wins",
       Doc({Bool("ismaster", true), Bool("isWritablePrimary", false), Str("setName", "rs")}), ServerKind::RSMember},
      {"ok as double", Doc({Dbl("ok", 1.0)}), ServerKind::Standalone},
      {"ok as int64", Doc({I64("ok", 1)}), ServerKind::Standalone},
      {"ok 0", Doc({I32("ok", 0)}), ServerKind::Unknown},
      {"isreplicaset false", Doc({Bool("isreplicaset", false)}), ServerKind::Standalone},
  };
  for (const Case& c : cases) {
    Server s = Build(c.reply);
    EXPECT_EQ(s.Kind, c.kind) << c.name << ": " << String(s.Kind);
  }
  // Unknown is also the kind after a reading error, so the text is checked to show that "ok" 0 was
  // the cause.
  EXPECT_EQ(ErrText(Build(Doc({I32("ok", 0)}))), "not ok");
}

// No reply bytes is a usable result, not a failure: the wire version is present as 0 to 0, whereas
// a failed walk leaves it absent.
TEST(ServerDescription, EmptyReply) {
  Server s = Build({});
  EXPECT_FALSE(s.LastError);
  // Must stop the test here, because the next line dereferences the optional.
  ASSERT_TRUE(s.WireVersion);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*s.WireVersion, (VersionRange{0, 0}));
  EXPECT_EQ(s.CanonicalAddr, s.Addr);
  EXPECT_EQ(s.CanonicalAddr.Text(), "Node0:27017");
  EXPECT_TRUE(s.Members.empty());
  EXPECT_EQ(s.LastUpdateTime, kNow);
}

// A field of the wrong type ends the walk: Unknown, no wire version, no members, the fields read before it
// kept, the text exact.
TEST(ServerDescription, StrictFieldTypes) {
  // Nested values are reported in two ways. A wrong lastWriteDate, counter or processId is named
  // itself, while a wrong value inside tags or a string array is reported under the outer name,
  // with the type of the value found.
  struct Case {
    Buffer field;
    const char* err;
  } cases[] = {
      {Str("arbiterOnly", "x"), "expected 'arbiterOnly' to be a boolean but it's a BSON string"},
      {I32("electionId", 1), "expected 'electionId' to be a objectID but it's a BSON 32-bit integer"},
      {I32("helloOk", 1), "expected 'helloOk' to be a boolean but it's a BSON 32-bit integer"},
      {Str("hidden", "true"), "expected 'hidden' to be a boolean but it's a BSON string"},
      {I32("iscryptd", 0), "expected 'iscryptd' to be a boolean but it's a BSON 32-bit integer"},
      {I32("ismaster", 1), "expected legacy hello to be a boolean but it's a BSON 32-bit integer"},
      {Null("isreplicaset"), "expected 'isreplicaset' to be a boolean but it's a BSON null"},
      {Dbl("isWritablePrimary", 1), "expected 'isWritablePrimary' to be a boolean but it's a BSON double"},
      {Str("lastWrite", "x"), "expected 'lastWrite' to be a document but it's a BSON string"},
      {SubDoc("lastWrite", {I64("lastWriteDate", 5)}),
       "expected 'lastWriteDate' to be a datetime but it's a BSON 64-bit integer"},
      {Str("logicalSessionTimeoutMinutes", "30"),
       "expected 'logicalSessionTimeoutMinutes' to be an integer but it's a BSON string"},
      {Bool("maxBsonObjectSize", true), "expected 'maxBsonObjectSize' to be an integer but it's a BSON boolean"},
      {Null("maxMessageSizeBytes"), "expected 'maxMessageSizeBytes' to be an integer but it's a BSON null"},
      {Dec("maxWireVersion", bson::primitive::Decimal128()),
       "expected 'maxWireVersion' to be an integer but it's a BSON 128-bit decimal"},
      {Str("maxWriteBatchSize", "1"), "expected 'maxWriteBatchSize' to be an integer but it's a BSON string"},
      {I32("me", 1), "expected 'me' to be a string but it's a BSON 32-bit integer"},
      {Bool("minWireVersion", false), "expected 'minWireVersion' to be an integer but it's a BSON boolean"},
      {I32("msg", 1), "expected 'msg' to be a string but it's a BSON 32-bit integer"},
      {Bool("ok", true), "expected 'ok' to be a boolean but it's a BSON boolean"},
      {I32("passive", 1), "expected 'passive' to be a boolean but it's a BSON 32-bit integer"},
      {I32("primary", 1), "expected 'primary' to be a string but it's a BSON 32-bit integer"},
      {I32("readOnly", 1), "expected 'readOnly' to be a boolean but it's a BSON 32-bit integer"},
      {I32("secondary", 1), "expected 'secondary' to be a boolean but it's a BSON 32-bit integer"},
      {Bool("setName", true), "expected 'setName' to be a string but it's a BSON boolean"},
      {Str("setVersion", "1"), "expected 'setVersion' to be an integer but it's a BSON string"},
      {Str("tags", "dc"), "expected 'tags' to be a document but it's a BSON string"},
      {SubDoc("tags", {I32("dc", 1)}), "expected 'tags' to be a document of strings, but found a BSON 32-bit integer"},
      {Str("topologyVersion", "x"), "expected 'topologyVersion' to be a document but it's a BSON string"},
      {SubDoc("topologyVersion", {I32("counter", 1)}),
       "expected 'counter' to be an int64 but it's a BSON 32-bit integer"},
      {SubDoc("topologyVersion", {Str("processId", "p")}),
       "expected 'processId' to be a objectID but it's a BSON string"},
      {Str("hosts", "a"), "expected 'hosts' to be an array but it's a BSON string"},
      {Arr("passives", {Str("", "a"), I32("", 1)}),
       "expected 'passives' to be an array of strings, but found a BSON 32-bit integer"},
      {Arr("arbiters", {Bool("", true)}), "expected 'arbiters' to be an array of strings, but found a BSON boolean"},
      {I32("compression", 1), "expected 'compression' to be an array but it's a BSON 32-bit integer"},
  };
  for (const Case& c : cases) {
    // The bad field sits after good ones and before isWritablePrimary. Wire version 21 and host
    // a:1 have been read by then, so the absent range and empty member list below show that a
    // failure discards them or leaves them unbuilt. In the setName and helloOk rows the key occurs
    // twice, and the first value must survive the failed second.
    Buffer reply = Doc({I32("maxWireVersion", 21), Str("setName", "rs"), StrArr("hosts", {"a:1"}),
                        Bool("helloOk", true), c.field, Bool("isWritablePrimary", true)});
    Server s = Build(reply);
    EXPECT_EQ(ErrText(s), c.err);
    // Had the walk gone on to isWritablePrimary, the set name "rs" would have made this RSPrimary.
    EXPECT_EQ(s.Kind, ServerKind::Unknown) << c.err;
    EXPECT_FALSE(s.WireVersion) << c.err;
    EXPECT_TRUE(s.Members.empty()) << c.err;
    // Read before the failing field: kept.
    EXPECT_EQ(s.SetName, "rs") << c.err;
    EXPECT_TRUE(s.HelloOK) << c.err;
  }
}

TEST(ServerDescription, MalformedReplies) {
  // A truncated reply and a reply whose nested tags document lies about its length give reading errors.
  Buffer good = Doc({I32("ok", 1), Str("setName", "rs")});
  // Drops the "s" and the zero of "rs" and the document's closing zero, while the length at the
  // front still counts them.
  Buffer cut(good.begin(), good.end() - 3);
  Server s = Build(cut);
  EXPECT_TRUE(s.LastError);
  EXPECT_EQ(s.Kind, ServerKind::Unknown);

  Buffer tags = Doc({SubDoc("tags", {Str("dc", "ny")})});
  // The sum skips the outer length (4), a type byte (1), "tags" with its zero (5), the inner
  // length (4), a type byte (1) and "dc" with its zero (3). Index 18 is the low byte of a
  // little-endian length, which goes from 3 to 127 in a 27-byte reply. Both document lengths stay
  // right, so the fault shows up only when the string itself is read.
  tags[4 + 1 + 5 + 4 + 1 + 3] = 0x7f;  // the string length inside tags.dc
  Server t = Build(tags);
  EXPECT_TRUE(t.LastError);
  EXPECT_EQ(t.Kind, ServerKind::Unknown);
}

// Unlike the fields in StrictFieldTypes, a wrong serviceId records its error and lets the walk
// continue, so the kind, members and wire version after it are still filled in.
TEST(ServerDescription, ServiceIdDoesNotEndTheWalk) {
  Server s = Build(Doc({Str("serviceId", "x"), Str("setName", "rs"), Bool("secondary", true), StrArr("hosts", {"A:1"}),
                        I32("maxWireVersion", 17)}));
  EXPECT_EQ(ErrText(s), "expected 'serviceId' to be an ObjectId but it's a BSON string");
  EXPECT_EQ(s.Kind, ServerKind::RSSecondary);
  ASSERT_TRUE(s.ServiceID);
  EXPECT_TRUE(s.ServiceID->IsZero());
  ASSERT_TRUE(s.WireVersion);
  EXPECT_EQ(s.WireVersion->Max, 17);
  ASSERT_EQ(s.Members.size(), 1u);
  // The id is present though zero, and that is enough here: DataBearingAndLoadBalanced shows that
  // the RSSecondary kind alone gives false.
  EXPECT_TRUE(s.LoadBalanced());

  // A later failure replaces the service id's error.
  Server t = Build(Doc({Str("serviceId", "x"), I32("hidden", 1)}));
  EXPECT_EQ(ErrText(t), "expected 'hidden' to be a boolean but it's a BSON 32-bit integer");
}

TEST(ServerDescription, Fields) {
  // Integer fields arrive as int32, int64 and double, and all three are accepted. The keys avoid
  // any "hidden" flag, so "secondary" can decide the kind.
  Buffer reply = Doc({
      I32("ok", 1),
      Str("me", "Node1:27018"),
      StrArr("hosts", {"a:1", "B"}),
      StrArr("passives", {"c:2"}),
      StrArr("arbiters", {"d:3"}),
      StrArr("compression", {"zstd", "snappy"}),
      Oid("electionId", 7),
      SubDoc("lastWrite", {Date("lastWriteDate", 1'700'000'000'123)}),
      I32("logicalSessionTimeoutMinutes", 30),
      Dbl("maxBsonObjectSize", 16777216.0),
      I64("maxMessageSizeBytes", (int64_t{1} << 32) + 48000000),
      Dbl("maxWireVersion", 21.9),
      I32("minWireVersion", 6),
      I32("maxWriteBatchSize", 100000),
      Str("primary", "A:1"),
      Bool("readOnly", true),
      Bool("passive", true),
      Bool("iscryptd", true),
      I64("setVersion", 3),
      SubDoc("tags", {Str("dc", "ny"), Str("rack", "1"), Str("dc", "sf")}),
      SubDoc("topologyVersion", {Oid("processId", 9), I64("counter", 4)}),
      Str("setName", "rs"),
      Bool("secondary", true),
  });
  Server s = Build(reply, "Node1");
  ASSERT_FALSE(s.LastError) << ErrText(s);
  EXPECT_EQ(s.Addr.Text(), "Node1");
  // The canonical address comes from "me" and is lower-cased, while Addr keeps what the caller
  // passed.
  EXPECT_EQ(s.CanonicalAddr.Text(), "node1:27018");
  std::vector<std::string> members;
  for (const auto& m : s.Members) members.push_back(m.Text());
  // Members are the hosts, then the passives, then the arbiters, lower-cased and with the default
  // port added: "B" becomes "b:27017". Text is compared because address equality ignores case and
  // would hide a missing conversion.
  EXPECT_EQ(members, (std::vector<std::string>{"a:1", "b:27017", "c:2", "d:3"}));
  EXPECT_EQ(s.Compression, (std::vector<std::string>{"zstd", "snappy"}));
  EXPECT_EQ(s.ElectionID.bytes[11], 7);
  EXPECT_EQ(s.LastWriteTime, WallTime(milliseconds(1'700'000'000'123)));
  EXPECT_EQ(s.SessionTimeoutMinutes, 30u);
  EXPECT_EQ(s.SessionTimeoutMinutesPtr, 30);
  EXPECT_EQ(s.MaxDocumentSize, 16777216u);
  // 4342967296 was sent, which doesn't fit in 32 bits.
  EXPECT_EQ(s.MaxMessageSize, 48000000u);  // low 32 bits
  // 21.9 is cut to 21; rounding would give 22.
  EXPECT_EQ(*s.WireVersion, (VersionRange{6, 21}));
  EXPECT_EQ(s.MaxBatchCount, 100000u);
  // Unlike the members, the primary keeps its capital letter.
  EXPECT_EQ(s.Primary.Text(), "A:1");
  EXPECT_TRUE(s.ReadOnly && s.Passive && s.IsCryptd);
  EXPECT_EQ(s.SetVersion, 3u);
  // Three tags were sent, two of them named "dc"; the later value replaces the earlier one.
  EXPECT_EQ(s.Tags.size(), 2u);
  EXPECT_TRUE(s.Tags.Contains("dc", "sf"));
  EXPECT_FALSE(s.Tags.Contains("dc", "ny"));
  ASSERT_TRUE(s.TopologyVersion);
  EXPECT_EQ(s.TopologyVersion->Counter, 4);
  EXPECT_EQ(s.Kind, ServerKind::RSSecondary);

  // A lastWrite without lastWriteDate is accepted and leaves the time at its default. The "me"
  // without a port gets 27017.
  Server bare = Build(Doc({I32("ok", 1), SubDoc("lastWrite", {I32("opTime", 1)}), Str("me", "node1")}));
  EXPECT_FALSE(bare.LastError);
  EXPECT_EQ(bare.LastWriteTime, WallTime{});
  // The plain number reads 0 when the field is absent; the optional is what tells absence from a 0
  // that was sent.
  EXPECT_EQ(bare.SessionTimeoutMinutes, 0u);
  EXPECT_FALSE(bare.SessionTimeoutMinutesPtr);
  EXPECT_EQ(bare.CanonicalAddr.Text(), "node1:27017");
}

TEST(ServerDescription, LastWriteDateAtTheExtremes) {
  // Dates far outside any real clock are held within range instead of overflowing.
  Server lo = Build(Doc({SubDoc("lastWrite", {Date("lastWriteDate", INT64_MIN)})}));
  // Turning INT64_MAX milliseconds into finer clock ticks by plain multiplication would overflow,
  // and could land on the wrong side of the epoch. The checks look at that side rather than at the
  // exact limits.
  Server hi = Build(Doc({SubDoc("lastWrite", {Date("lastWriteDate", INT64_MAX)})}));
  EXPECT_FALSE(lo.LastError);
  EXPECT_LT(lo.LastWriteTime, WallTime{});
  EXPECT_GT(hi.LastWriteTime, kNow);
}

TEST(ServerDescription, Equality) {
  // Carries what the changes below act on: two hosts and two tags to swap, and a wire version and
  // topology version that are present, since some rows dereference them.
  Buffer base = Doc({I32("ok", 1), Str("setName", "rs"), Bool("isWritablePrimary", true),
                     StrArr("hosts", {"a:1", "b:2"}), SubDoc("tags", {Str("dc", "ny"), Str("rack", "1")}),
                     I32("maxWireVersion", 21), SubDoc("topologyVersion", {Oid("processId", 1), I64("counter", 1)})});
  Server a = Build(base);
  struct Case {
    const char* name;
    // Edits a copy of the base. A row that expects false proves that Equal reads the field; a row
    // that expects true proves that the change goes unnoticed.
    std::function<void(Server&)> change;
    bool equal;
  } cases[] = {
      {"same", [](Server&) {}, true},
      {"round trip", [](Server& s) { s = s.SetAverageRTT(milliseconds(5)); }, true},
      {"update time", [](Server& s) { s.LastUpdateTime += std::chrono::seconds(1); }, true},
      {"write time", [](Server& s) { s.LastWriteTime += std::chrono::seconds(1); }, true},
      {"addr as given", [](Server& s) { s.Addr = "other:1"; }, true},
      {"limits",
       [](Server& s) {
         // One row covers three limits, so a failure here doesn't tell which of them Equal has
         // begun to read.
         s.MaxDocumentSize = 1;
         s.MaxBatchCount = 2;
         s.MaxMessageSize = 3;
       },
       true},
      {"plain session timeout", [](Server& s) { s.SessionTimeoutMinutes = 9; }, true},
      {"canonical addr case", [](Server& s) { s.CanonicalAddr = "NODE0"; }, true},
      {"canonical addr", [](Server& s) { s.CanonicalAddr = "node9:27017"; }, false},
      {"hosts order", [](Server& s) { std::swap(s.Hosts[0], s.Hosts[1]); }, false},
      {"arbiters", [](Server& s) { s.Arbiters = {"x"}; }, false},
      {"passives", [](Server& s) { s.Passives = {"x"}; }, false},
      {"primary", [](Server& s) { s.Primary = "x"; }, false},
      {"set name", [](Server& s) { s.SetName = "other"; }, false},
      {"kind", [](Server& s) { s.Kind = ServerKind::RSSecondary; }, false},
      {"error added", [](Server& s) { s.LastError = base::NewError("boom"); }, false},
      {"wire absent", [](Server& s) { s.WireVersion.reset(); }, false},
      {"wire min", [](Server& s) { s.WireVersion->Min = 1; }, false},
      {"tags reordered", [](Server& s) { std::swap(s.Tags[0], s.Tags[1]); }, true},
      {"tag value", [](Server& s) { s.Tags[0].Value = "sf"; }, false},
      {"tag added",
       [](Server& s) {
         // The first two tags still match, so checking that one side's tags occur in the other
         // isn't enough in both directions.
         s.Tags.push_back({"z", "1"});
       },
       false},
      {"set version", [](Server& s) { s.SetVersion = 2; }, false},
      {"election id", [](Server& s) { s.ElectionID.bytes[0] = 1; }, false},
      {"session timeout present", [](Server& s) { s.SessionTimeoutMinutesPtr = 30; }, false},
      {"topology counter", [](Server& s) { s.TopologyVersion->Counter = 2; }, false},
      {"topology absent", [](Server& s) { s.TopologyVersion.reset(); }, false},
  };
  for (const Case& c : cases) {
    Server b = a;
    c.change(b);
    EXPECT_EQ(a.Equal(b), c.equal) << c.name;
    // Equality must hold or fail the same way from either side, which matters for the tags and the
    // optionals.
    EXPECT_EQ(b.Equal(a), c.equal) << c.name;
  }
  // Two separately made errors with the same text count as equal, so a repeated failure isn't seen
  // as a change.
  Server e1 = a, e2 = a;
  e1.LastError = base::NewError("same text");
  e2.LastError = base::NewError("same text");
  EXPECT_TRUE(e1.Equal(e2));
}

// The result is 0 for the same process and counter, and 1 when self has the higher counter of the
// same process. The other cases give -1: a lower counter, a null on either side or a different
// process. Process 2 with counter 9 is therefore still -1 against process 1 with counter 5, as
// counters of different processes have no common order.
TEST(ServerDescription, TopologyVersionComparison) {
  TopologyVersion p5{bson::primitive::ObjectID{{1}}, 5};
  auto with = [&](int64_t counter, uint8_t process = 1) {
    TopologyVersion tv{bson::primitive::ObjectID{{process}}, counter};
    return tv;
  };
  // c5 is a separate object with the values of p5, so its 0 comes from comparing contents and not
  // pointers.
  TopologyVersion c5 = with(5), c6 = with(6), c4 = with(4), other = with(5, 2), other9 = with(9, 2);
  struct Case {
    const TopologyVersion* self;
    const TopologyVersion* incoming;
    int want;
  } cases[] = {
      {nullptr, &p5, -1}, {&p5, nullptr, -1}, {nullptr, nullptr, -1}, {&p5, &c5, 0},
      {&c6, &p5, 1},      {&c4, &p5, -1},     {&other, &p5, -1},      {&other9, &p5, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareToIncoming(c.self, c.incoming), c.want);
}

// Both ends belong to the range, and two absent ranges are equal while an absent and a present one
// are not.
TEST(ServerDescription, VersionRange) {
  VersionRange r{6, 21};
  EXPECT_TRUE(r.Includes(6));
  EXPECT_TRUE(r.Includes(21));
  EXPECT_FALSE(r.Includes(5));
  EXPECT_FALSE(r.Includes(22));
  EXPECT_EQ(r.String(), "[6, 21]");
  EXPECT_TRUE(Equals(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equals(r, std::nullopt));
  EXPECT_FALSE(Equals(std::nullopt, r));
  EXPECT_FALSE(Equals(r, VersionRange{6, 20}));
  EXPECT_TRUE(Equals(r, VersionRange{6, 21}));
}

TEST(ServerDescription, Texts) {
  // RSMember prints as "RSOther"; the other named kinds print as they are spelled in the code. The
  // cast from 3 must come out as "Unknown".
  struct Case {
    ServerKind kind;
    const char* name;
  } kinds[] = {{ServerKind::Unknown, "Unknown"},           {ServerKind::Standalone, "Standalone"},
               {ServerKind::RSMember, "RSOther"},          {ServerKind::RSPrimary, "RSPrimary"},
               {ServerKind::RSSecondary, "RSSecondary"},   {ServerKind::RSArbiter, "RSArbiter"},
               {ServerKind::RSGhost, "RSGhost"},           {ServerKind::Quarns, "Quarns"},
               {ServerKind::LoadBalancer, "LoadBalancer"}, {ServerKind(3), "Unknown"}};
  for (const Case& c : kinds) EXPECT_EQ(String(c.kind), c.name);

  // With no tags, round trip or error set, their parts are left out of the text. The address is
  // lower-cased on the way in.
  Server s = NewDefaultServer("A:1");
  EXPECT_EQ(s.String(), "Addr: a:1, Type: Unknown");
  s.Kind = ServerKind::RSSecondary;
  s.Tags = {{"dc", "ny"}, {"rack", "1"}};
  // The round trip is printed as a bare count of nanoseconds, 1500, with no unit.
  s = s.SetAverageRTT(std::chrono::nanoseconds(1500));
  s.LastError = base::NewError("boom");
  EXPECT_EQ(s.String(), "Addr: a:1, Type: RSSecondary, Tag sets: dc=ny,rack=1, Average RTT: 1500, Last error: boom");

  // Built without a reply, so the wire version, canonical address and update time stay unset; the
  // topology version passed in is kept.
  Server failed = NewServerFromError("a:1", base::NewError("x"), TopologyVersion{{}, 3});
  EXPECT_EQ(failed.Kind, ServerKind::Unknown);
  EXPECT_FALSE(failed.WireVersion);
  EXPECT_TRUE(failed.CanonicalAddr.empty());
  EXPECT_EQ(failed.LastUpdateTime, WallTime{});
  EXPECT_EQ(failed.TopologyVersion->Counter, 3);
}

TEST(ServerDescription, DataBearingAndLoadBalanced) {
  struct Case {
    ServerKind kind;
    bool dataBearing;
  } cases[] = {{ServerKind::RSPrimary, true},  {ServerKind::RSSecondary, true}, {ServerKind::Quarns, true},
               {ServerKind::Standalone, true}, {ServerKind::RSArbiter, false},  {ServerKind::RSGhost, false},
               {ServerKind::RSMember, false},  {ServerKind::Unknown, false},    {ServerKind::LoadBalancer, false}};
  for (const Case& c : cases) {
    // Starts from a default description with no service id, so the kind alone decides both
    // answers.
    Server s;
    s.Kind = c.kind;
    EXPECT_EQ(s.DataBearing(), c.dataBearing) << String(c.kind);
    EXPECT_EQ(s.LoadBalanced(), c.kind == ServerKind::LoadBalancer) << String(c.kind);
  }
}

}  // namespace
}  // namespace quarn::description::server_test
