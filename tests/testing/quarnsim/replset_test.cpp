/*
 * Starts small simulated replica sets, and once a standalone server, and talks to their members
 * over raw connections, so the assertions see what a client would see. The tests compare hello,
 * status and config replies between members, then cover refusals by a secondary, a step-down, and
 * hellos that wait for a topology change. The topologyVersion counter links the later tests: it is
 * noted before a change of primary and expected one higher after it. Server handles serve beside
 * the connections to run elections and to read process ids, counters and received commands. Each
 * test starts its own servers, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sim_fixture.h"

namespace quarnsim::testing {
namespace {

// Values that can't be read give an empty list. An element that isn't a string becomes a
// placeholder instead of being skipped, so the other elements keep their positions and a failed
// comparison shows where the odd one was.
std::vector<std::string> Strings(const bsoncore::Value& v) {
  std::vector<std::string> out;
  auto values = v.Array().Values();
  if (!values.ok()) return out;
  for (const auto& x : *values) out.push_back(std::string(x.StringValueOK().value_or("<not a string>")));
  return out;
}

base::Buffer OidBytes(const quarn::bson::primitive::ObjectID& id) {
  return base::Buffer(id.bytes.begin(), id.bytes.end());
}

// Builds the version a client would echo back in hello, from the server's own process id and a
// counter the caller picks. The server's current counter makes hello wait for a change; the 99 of
// the streaming test gets an answer at once.
base::Buffer TopologyVersion(Server& s, int64_t counter) {
  return Doc()
      .Raw("processId", bsoncore::Type::ObjectID, OidBytes(s.state().processId()))
      .Int64("counter", counter)
      .Build();
}

// The caller picks the _id, so a test can tell a refused insert from an accepted one, or send the
// same document to two members in turn.
base::Buffer InsertOne(int32_t x) {
  return Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", x).Build()}).Build();
}

// Asks every member the same three questions. The answers must agree on the set and differ just in
// what depends on the member: its own address, its role and its self entry.
TEST(ReplicaSet, MembersReportOneSetWithTheFirstAsPrimary) {
  auto rs = StartSet(3);
  ASSERT_TRUE(rs);
  std::vector<std::string> addrs = rs->addresses();
  ASSERT_EQ(addrs.size(), 3u);
  EXPECT_NE(addrs[0], addrs[1]);
  std::vector<std::string> setIds;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawClient c(rs->member(i).port());
    auto h = c.Command("admin", Doc().Int32("hello", 1).Build());
    ASSERT_TRUE(h);
    EXPECT_EQ(Strings(Field(*h, "hosts")), addrs);
    EXPECT_EQ(Str(*h, "setName"), "rs0");
    EXPECT_EQ(Str(*h, "me"), addrs[static_cast<size_t>(i)]);
    EXPECT_EQ(Str(*h, "primary"), addrs[0]);
    EXPECT_EQ(Field(*h, "isWritablePrimary").Boolean(), i == 0);
    EXPECT_EQ(Field(*h, "secondary").Boolean(), i != 0);
    // The electionId is looked up for presence, not value: the primary reports one and a secondary
    // must leave the field out.
    EXPECT_EQ(h->document().LookupErr("electionId").ok(), i == 0);
    EXPECT_EQ(Field(*h, "setVersion").Int32(), 1);

    auto st = c.Command("admin", Doc().Int32("replSetGetStatus", 1).Build());
    ASSERT_TRUE(st);
    ASSERT_EQ(Ok(*st), 1.0);
    EXPECT_EQ(Field(*st, "writableVotingMembersCount").Int32(), 3);
    // State 1 is primary and 2 is secondary, the numeric form of the stateStr values checked
    // below.
    EXPECT_EQ(Field(*st, "myState").Int32(), i == 0 ? 1 : 2);
    auto members = Field(*st, "members").Array().Values();
    ASSERT_TRUE(members.ok());
    ASSERT_EQ(members->size(), 3u);
    for (size_t m = 0; m < 3; ++m) {
      auto doc = (*members)[m].Document();
      EXPECT_EQ(doc.Lookup("name").StringValue(), addrs[m]);
      EXPECT_EQ(doc.Lookup("health").Double(), 1.0);
      EXPECT_EQ(doc.Lookup("stateStr").StringValue(), m == 0 ? "PRIMARY" : "SECONDARY");
      // The self field marks the member that answers, so with i == 1 it must be present in entry 1
      // and absent from entries 0 and 2.
      EXPECT_EQ(doc.LookupErr("self").ok(), m == static_cast<size_t>(i));
    }
    auto cfg = c.Command("admin", Doc().Int32("replSetGetConfig", 1).Build());
    ASSERT_TRUE(cfg);
    auto id = Field(*cfg, "config").Document().Lookup("settings", "replicaSetId").ObjectIDOK();
    ASSERT_TRUE(id);
    // Ids are kept as raw bytes for the comparison after the loop. A failed ASSERT leaves the test
    // before that point, so all three entries exist once setIds is indexed.
    setIds.push_back(std::string(id->bytes.begin(), id->bytes.end()));
  }
  EXPECT_EQ(setIds[0], setIds[1]);
  EXPECT_EQ(setIds[1], setIds[2]);
}

TEST(ReplicaSet, SecondariesRefuseWritesAndUnflaggedReads) {
  auto rs = StartSet(2);
  ASSERT_TRUE(rs);
  RawClient primary(rs->member(0).port());
  RawClient secondary(rs->member(1).port());
  // This document is what the permitted read on the secondary and the final count must find.
  auto w = primary.Command("db", InsertOne(1));
  ASSERT_TRUE(w);
  ASSERT_EQ(Ok(*w), 1.0);

  struct Case {
    const char* what;
    base::Buffer cmd;
    int32_t code;
    const char* errmsg;
    bool retryableLabel;
  };
  std::vector<Case> cases;
  cases.push_back({"insert", InsertOne(2), 10107, "not primary", false});
  // The txnNumber is what sets this insert apart from the plain one: the refusal has the same code
  // and message but also carries the RetryableWriteError label.
  cases.push_back(
      {"retryable insert",
       Doc().String("insert", "c").Docs("documents", {Doc().Int32("_id", 3).Build()}).Int64("txnNumber", 1).Build(),
       10107, "not primary", true});
  cases.push_back({"create", Doc().String("create", "d").Build(), 10107, "not primary", false});
  cases.push_back({"find", Doc().String("find", "c").Build(), 13435, "not primary and secondaryOk=false", false});
  // Naming the primary mode outright must be refused just like a find without any preference.
  cases.push_back({"find with primary preference",
                   Doc().String("find", "c").Sub("$readPreference", Doc().String("mode", "primary").Build()).Build(),
                   13435, "not primary and secondaryOk=false", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = secondary.Command("db", c.cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(Ok(*r), 0.0);
    EXPECT_EQ(Code(*r), c.code);
    EXPECT_EQ(Str(*r, "errmsg"), c.errmsg);
    auto tv = Field(*r, "topologyVersion").DocumentOK();
    ASSERT_TRUE(tv);
    // The refusal must carry the process id of the member that sent it, not the primary's, since a
    // client compares topology versions per server process.
    EXPECT_EQ(tv->Lookup("processId").ObjectID(), rs->member(1).state().processId());
    // Checked in both directions: a label on a case that expects none fails as well as a missing
    // one.
    EXPECT_EQ(r->document().LookupErr("errorLabels").ok(), c.retryableLabel);
    if (c.retryableLabel) {
      EXPECT_EQ(Strings(Field(*r, "errorLabels")), std::vector<std::string>{"RetryableWriteError"});
    }
  }
  // A read the client lets a secondary serve sees what the primary wrote.
  auto f = secondary.Command(
      "db",
      Doc().String("find", "c").Sub("$readPreference", Doc().String("mode", "secondaryPreferred").Build()).Build());
  ASSERT_TRUE(f);
  ASSERT_EQ(Ok(*f), 1.0);
  auto batch = Field(*f, "cursor").Document().Lookup("firstBatch").Array().Values();
  ASSERT_TRUE(batch.ok());
  // The read follows the primary's write without any wait, so the write has to be visible on the
  // secondary by the time the primary has acknowledged it.
  ASSERT_EQ(batch->size(), 1u);
  // Nothing the secondary refused reached the data.
  auto count = primary.Command("db", Doc().String("count", "c").Build());
  ASSERT_TRUE(count);
  // Ids 2 and 3 were sent to the secondary and refused, which leaves id 1 alone.
  EXPECT_EQ(Field(*count, "n").AsInt64(), 1);
}

TEST(ReplicaSet, StepDownMovesThePrimaryAndOldPrimaryRefusesWrites) {
  auto rs = StartSet(3);
  ASSERT_TRUE(rs);
  RawClient m0(rs->member(0).port());
  RawClient m1(rs->member(1).port());
  auto before = m0.Command("admin", Doc().Int32("hello", 1).Build());
  ASSERT_TRUE(before);
  auto oldElection = Field(*before, "electionId").ObjectID();
  // Taken before the step-down as the baseline for the exact increase checked below.
  int64_t oldCounter = Field(*before, "topologyVersion").Document().Lookup("counter").Int64();

  // Only the primary steps down.
  auto refused = m1.Command("admin", Doc().Int32("replSetStepDown", 60).Build());
  ASSERT_TRUE(refused);
  EXPECT_EQ(Code(*refused), 10107);
  EXPECT_EQ(rs->primaryIndex(), 0);

  auto sd = m0.Command("admin", Doc().Int32("replSetStepDown", 60).Build());
  ASSERT_TRUE(sd);
  ASSERT_EQ(Ok(*sd), 1.0);
  // Of the two secondaries, the next member in order takes over, which is why m1 is the connection
  // used for the new primary.
  EXPECT_EQ(rs->primaryIndex(), 1);

  auto old = m0.Command("admin", Doc().Int32("hello", 1).Build());
  ASSERT_TRUE(old);
  EXPECT_FALSE(Field(*old, "isWritablePrimary").Boolean());
  EXPECT_EQ(Str(*old, "primary"), rs->addresses()[1]);
  // Losing the primary role counts as one topology change, so the counter rises by exactly one.
  EXPECT_EQ(Field(*old, "topologyVersion").Document().Lookup("counter").Int64(), oldCounter + 1);
  auto now = m1.Command("admin", Doc().Int32("hello", 1).Build());
  ASSERT_TRUE(now);
  EXPECT_TRUE(Field(*now, "isWritablePrimary").Boolean());
  // A later election's id sorts after the earlier one, so clients take the new primary as the newer.
  auto newElection = Field(*now, "electionId").ObjectID();
  // std::string compares bytes as unsigned values from the first one on, so 0x80 sorts after 0x7f
  // even where char is signed. That matches the byte order of ObjectIDs.
  EXPECT_GT(std::string(newElection.bytes.begin(), newElection.bytes.end()),
            std::string(oldElection.bytes.begin(), oldElection.bytes.end()));

  // Both members get the same _id. The second insert can succeed because the refused one left no
  // document to collide with.
  auto w0 = m0.Command("db", InsertOne(1));
  ASSERT_TRUE(w0);
  EXPECT_EQ(Code(*w0), 10107);
  auto w1 = m1.Command("db", InsertOne(1));
  ASSERT_TRUE(w1);
  EXPECT_EQ(Ok(*w1), 1.0);

  // A single member has nobody to hand over to.
  auto lone = StartSet(1);
  ASSERT_TRUE(lone);
  RawClient l(lone->member(0).port());
  auto no = l.Command("admin", Doc().Int32("replSetStepDown", 60).Build());
  ASSERT_TRUE(no);
  EXPECT_EQ(Code(*no), 262);
  EXPECT_EQ(lone->primaryIndex(), 0);
  // A standalone is no member at all.
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient s(sim->port());
  auto st = s.Command("admin", Doc().Int32("replSetGetStatus", 1).Build());
  ASSERT_TRUE(st);
  EXPECT_EQ(Code(*st), 76);
}

TEST(ReplicaSet, AwaitableHelloIsReleasedByAStepDown) {
  auto rs = StartSet(2);
  ASSERT_TRUE(rs);
  Server& m1 = rs->member(1);
  RawClient c(m1.port());
  // Must be read before the hello is sent and before the election: a hello holds back its reply
  // while the counter it names is still the current one.
  int64_t counter = m1.state().topologyCounter();
  // The wait limit of 600000 ms is ten minutes, so a prompt reply comes from the step-down and not
  // from the limit running out. Request id 9 is matched against responseTo below.
  ASSERT_TRUE(c.Send(RawClient::Msg(9, WithDb(Doc()
                                                  .Int32("hello", 1)
                                                  .Sub("topologyVersion", TopologyVersion(m1, counter))
                                                  .Int64("maxAwaitTimeMS", 600000)
                                                  .Build(),
                                              "admin"))));
  // The hello has to reach the server before the step-down. In the other order its counter would
  // already be outdated and it would be answered at once, without ever having waited.
  ASSERT_TRUE(Received(m1, "hello", 1));
  ASSERT_TRUE(rs->StepDown().ok());
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->responseTo, 9);
  // With two members the step-down hands the role to member 1, the one being asked, so the
  // released reply already shows it as primary.
  EXPECT_TRUE(Field(*r, "isWritablePrimary").Boolean());
  EXPECT_EQ(Field(*r, "topologyVersion").Document().Lookup("counter").Int64(), counter + 1);
}

TEST(ReplicaSet, StreamedHelloSendsAReplyPerTopologyChange) {
  auto rs = StartSet(2);
  ASSERT_TRUE(rs);
  Server& m0 = rs->member(0);
  RawClient c(m0.port());
  // A stale counter is answered at once; with ExhaustAllowed every reply says more is to come.
  ASSERT_TRUE(c.Send(RawClient::Msg(11,
                                    WithDb(Doc()
                                               .Int32("hello", 1)
                                               .Sub("topologyVersion", TopologyVersion(m0, 99))
                                               .Int64("maxAwaitTimeMS", 600000)
                                               .Build(),
                                           "admin"),
                                    wm::ExhaustAllowed)));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_NE(first->flags & wm::MoreToCome, 0u);
  EXPECT_TRUE(Field(*first, "isWritablePrimary").Boolean());
  // The request named a made-up counter, so the real baseline comes from the first reply.
  int64_t counter = Field(*first, "topologyVersion").Document().Lookup("counter").Int64();

  for (int change = 1; change <= 2; ++change) {
    SCOPED_TRACE(change);
    // Change 1 elects member 1, so m0 loses the role; change 2 elects member 0, so m0 regains it.
    // The reply is read before the next election, so its role and counter belong to this change:
    // counter + 1, then counter + 2.
    ASSERT_TRUE(rs->Elect(change % 2).ok());
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_NE(next->flags & wm::MoreToCome, 0u);
    EXPECT_EQ(next->responseTo, 11);
    EXPECT_EQ(Field(*next, "topologyVersion").Document().Lookup("counter").Int64(), counter + change);
    EXPECT_EQ(Field(*next, "isWritablePrimary").Boolean(), change % 2 == 0);
  }
  // The client asked once: the record holds one hello.
  EXPECT_EQ(m0.record().Named("hello").size(), 1u);
}

}  // namespace
}  // namespace quarnsim::testing
