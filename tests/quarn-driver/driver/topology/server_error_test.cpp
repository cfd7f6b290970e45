// What an operation's failure does to its server: state-change errors judged against the topology version
// known, network errors, stale connections and handshake failures.
#include <gtest/gtest.h>

#include "base/net_error.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/driver/topology/server.h"
#include "quarn-driver/driver/topology/server_fixture.h"

namespace quarn::driver::topology {
namespace {

using description::ServerKind;
using description::TopologyVersion;
using description::VersionRange;
using R = ProcessErrorResult;

// Only what error processing reads of a connection: its description and whether it is stale.
class FakeConnection final : public driver::Connection {
 public:
  explicit FakeConnection(description::Server d, bool stale = false) : desc_(std::move(d)), stale_(stale) {}
  address::Address Address() const override { return desc_.Addr; }
  base::Status Close() override { return nullptr; }
  description::Server Description() const override { return desc_; }
  uint64_t DriverConnectionID() const override { return 0; }
  std::string ID() const override { return "fake"; }
  uint64_t OIDCTokenGenID() const override { return 0; }
  base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context&) override { return base::NewError("unused"); }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return stale_; }
  base::Status WriteWireMessage(const base::Context&, bsoncore::ByteView) override { return base::NewError("unused"); }

 private:
  description::Server desc_;
  bool stale_;
};

// A network error that reports itself as a time-out, unlike kReset. Wrapped in a connection error
// it must leave the server and its pool alone, since a slow reply does not prove the server gone.
class NetTimeout final : public base::NetError {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
};

ObjectID Pid(uint8_t b) {
  ObjectID id{};
  id.bytes.fill(b);
  return id;
}
// Two process ids that differ in every byte. Under one id, versions are ordered by their counter;
// a version under another id replaces the known one whatever its counter, as {Q, 1} does against
// {P, 5} below.
const ObjectID P = Pid(1), Q = Pid(2);

// Sets neither a label nor a wrapped error, so the result is judged by its code and version alone
// and never as a network error.
base::Error CommandError(int32_t code, std::optional<TopologyVersion> tv = std::nullopt, std::string msg = "") {
  driver::Error e;
  e.Code = code;
  e.Msg = std::move(msg);
  e.TopologyVersion = tv;
  return base::MakeError<driver::Error>(std::move(e));
}

// Puts the code and version in the nested write concern error and leaves the outer error's own
// fields at their defaults, so processing has to look inside to find them.
base::Error WriteConcernFailure(int64_t code, std::optional<TopologyVersion> tv = std::nullopt) {
  auto wce = std::make_shared<WriteConcernError>();
  wce->Code = code;
  wce->TopologyVersion = tv;
  WriteCommandError e;
  e.WriteConcernError = wce;
  return base::MakeError<WriteCommandError>(std::move(e));
}

// What the failure means depends on the wrapped error: a reset clears the pool, while a time-out,
// a cancellation or a passed deadline changes nothing.
base::Error ConnError(base::Error wrapped) {
  ConnectionError ce;
  ce.ConnectionID = "fake";
  ce.Wrapped = std::move(wrapped);
  return base::MakeError<ConnectionError>(std::move(ce));
}

// The label is what makes the wrapped error count: without it, unwrapConnectionError returns null
// for the same nesting.
base::Error LabelledNetworkError(base::Error wrapped) {
  driver::Error e;
  e.Labels = {std::string(driver::NetworkError)};
  e.Wrapped = std::move(wrapped);
  return base::MakeError<driver::Error>(std::move(e));
}

const base::Error kReset = base::NewError("read: connection reset by peer");

// One failure, with what the server and the connection knew when it happened. Rows are filled by
// position, so a row that sets wantTV must also spell out stale.
struct Case {
  const char* name;
  base::Error err;
  std::optional<TopologyVersion> serverTV;  // the server's description
  std::optional<TopologyVersion> connTV;    // the connection's description
  std::optional<VersionRange> wire;         // the connection's wire versions
  R result;
  bool stale = false;
  std::optional<TopologyVersion> wantTV = std::nullopt;  // of the description that replaces the server's
};

// A not-primary or recovering code marks the server unknown and keeps the pool on wire version 21,
// but a not-primary code also clears the pool on wire version 7 or with no version known. A
// shutting-down code clears the pool even on 21. Codes decide, not text: the shutdown message with
// code 0 changes nothing. An error on a stale connection is ignored whatever it says.
TEST(ServerErrors, EachFailureChangesWhatItProves) {
  const std::optional<VersionRange> w21 = VersionRange{0, 21};
  const std::optional<VersionRange> w7 = VersionRange{0, 7};
  // A versioned error must be newer than what both the server and the connection know. With the
  // server at {P, 5}, an error at {P, 6} is applied if the connection knows {P, 3} but dropped if
  // it knows {P, 7}. An outer wrapper is looked through for write-command errors, but not for
  // command or connection errors.
  const Case cases[] = {
      {"not primary, no versions, wire 21", CommandError(10107), {}, {}, w21, R::ServerMarkedUnknown},
      {"not primary, no wire version", CommandError(10107), {}, {}, std::nullopt, R::ConnectionPoolCleared},
      {"not primary, wire 7", CommandError(10107), {}, {}, w7, R::ConnectionPoolCleared},
      {"recovering, wire 21", CommandError(13436), {}, {}, w21, R::ServerMarkedUnknown},
      {"shutting down, wire 21", CommandError(91), {}, {}, w21, R::ConnectionPoolCleared},
      {"shutting down by message only",
       CommandError(0, std::nullopt, "node is shutting down"),
       {},
       {},
       w21,
       R::NoChange},
      {"other code", CommandError(11000), {}, {}, w21, R::NoChange},
      {"same version as known",
       CommandError(10107, TopologyVersion{P, 5}),
       TopologyVersion{P, 5},
       {},
       w21,
       R::NoChange},
      {"older version", CommandError(10107, TopologyVersion{P, 4}), TopologyVersion{P, 5}, {}, w21, R::NoChange},
      {"newer version",
       CommandError(10107, TopologyVersion{P, 6}),
       TopologyVersion{P, 5},
       {},
       w21,
       R::ServerMarkedUnknown,
       false,
       TopologyVersion{P, 6}},
      {"other process",
       CommandError(10107, TopologyVersion{Q, 1}),
       TopologyVersion{P, 5},
       {},
       w21,
       R::ServerMarkedUnknown,
       false,
       TopologyVersion{Q, 1}},
      {"the connection knows a newer version", CommandError(10107, TopologyVersion{P, 6}), TopologyVersion{P, 5},
       TopologyVersion{P, 7}, w21, R::NoChange},
      {"the connection knows an older version", CommandError(10107, TopologyVersion{P, 6}), TopologyVersion{P, 5},
       TopologyVersion{P, 3}, w21, R::ServerMarkedUnknown, false, TopologyVersion{P, 6}},
      {"write concern, newer version",
       WriteConcernFailure(10107, TopologyVersion{P, 9}),
       TopologyVersion{P, 5},
       {},
       w21,
       R::ServerMarkedUnknown,
       false,
       TopologyVersion{P, 9}},
      {"write concern not primary", WriteConcernFailure(10107), {}, {}, w21, R::ServerMarkedUnknown},
      {"write concern shutting down", WriteConcernFailure(91), {}, {}, w21, R::ConnectionPoolCleared},
      {"write concern, stale version",
       WriteConcernFailure(10107, TopologyVersion{P, 5}),
       TopologyVersion{P, 5},
       {},
       w21,
       R::NoChange},
      {"write-command error wrapped in another",
       base::Wrap(WriteConcernFailure(10107), "while inserting"),
       {},
       {},
       w21,
       R::ServerMarkedUnknown},
      {"write concern, other code", WriteConcernFailure(64), {}, {}, w21, R::NoChange},
      {"command error wrapped in another", base::Wrap(CommandError(10107), "while finding"), {}, {}, w21, R::NoChange},
      {"connection reset", ConnError(kReset), {}, {}, w21, R::ConnectionPoolCleared},
      {"labelled network error", LabelledNetworkError(ConnError(kReset)), {}, {}, w21, R::ConnectionPoolCleared},
      {"unlabelled wrapper of a connection error", CommandError(0, std::nullopt, "x"), {}, {}, w21, R::NoChange},
      {"connection error wrapped in another", base::Wrap(ConnError(kReset), "while reading"), {}, {}, w21, R::NoChange},
      {"socket time-out", ConnError(base::MakeError<NetTimeout>()), {}, {}, w21, R::NoChange},
      {"cancelled operation", ConnError(base::ContextCanceled()), {}, {}, w21, R::NoChange},
      {"operation deadline", ConnError(base::Wrap(base::DeadlineExceeded(), "reading")), {}, {}, w21, R::NoChange},
      {"stale connection", CommandError(91), {}, {}, w21, R::NoChange, true},
      {"no error", nullptr, {}, {}, w21, R::NoChange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeartbeatRecorder unused;
    // Monitoring is disabled so that no heartbeat replaces the description or reopens the pool;
    // any change seen below is then the work of ProcessError.
    std::shared_ptr<Server> s =
        std::move(NewServer("127.0.0.1:1", ObjectID{},
                            {WithMonitoringDisabled(true), WithConnectionPoolMaintainInterval(nanoseconds(-1))}))
            .value();
    ASSERT_TRUE(s->Connect(nullptr).ok());
    description::Server known = description::NewDefaultServer("127.0.0.1:1");
    known.Kind = ServerKind::RSPrimary;
    known.TopologyVersion = c.serverTV;
    // Each case starts from a known primary with a ready pool, so both a lost description and a
    // paused pool show up as changes.
    s->updateDescription(known);

    // A copy, so the connection differs from the server only in the two fields set next. The wire
    // range is set on this copy alone, which makes the connection's range the one that decides.
    description::Server connDesc = known;
    connDesc.TopologyVersion = c.connTV;
    connDesc.WireVersion = c.wire;
    FakeConnection conn(connDesc, c.stale);
    EXPECT_EQ(s->ProcessError(c.err, conn), c.result);

    description::Server after = s->Description();
    if (c.result == R::NoChange) {
      EXPECT_EQ(after.Kind, ServerKind::RSPrimary);
      EXPECT_EQ(s->Pool().getState(), poolReady);
    } else {
      EXPECT_EQ(after.Kind, ServerKind::Unknown);
      // The description keeps the whole error as it was passed in, wrapper included; a handshake
      // failure, tested further down, stores the inner error instead.
      EXPECT_EQ(after.LastError, c.err);
      EXPECT_EQ(s->Pool().getState(), c.result == R::ConnectionPoolCleared ? poolPaused : poolReady);
    }
    if (c.result != R::NoChange) {
      // The new description takes the error's version, or none if the error has none. Storing it
      // is what lets a repeat of the same error be recognised as no longer new.
      EXPECT_EQ(after.TopologyVersion, c.wantTV);
    }
    ASSERT_TRUE(s->Disconnect(base::Context::Background()).ok());
  }
}

// unwrapConnectionError returns what a connection error wraps, reaching through a command error
// only if that is labelled as a network error, and null otherwise. extractTopologyVersion also
// looks beneath a connection error, which is how {Q, 2} is found, and inside a write concern
// error.
TEST(ServerErrors, WhatAFailureWrapsAndTheVersionItNames) {
  const base::Error inner = base::NewError("inner");
  struct Case {
    const char* name;
    base::Error err;
    base::Error unwrapped;
    std::optional<TopologyVersion> tv;
  } cases[] = {
      {"connection error", ConnError(inner), inner, std::nullopt},
      {"labelled command error around a connection error", LabelledNetworkError(ConnError(inner)), inner, std::nullopt},
      {"unlabelled command error around a connection error",
       [&] {
         // The same nesting as LabelledNetworkError builds, minus the label, so the label alone
         // explains the different result.
         driver::Error e;
         e.Wrapped = ConnError(inner);
         return base::MakeError<driver::Error>(std::move(e));
       }(),
       nullptr, std::nullopt},
      {"command error", CommandError(10107, TopologyVersion{P, 3}), nullptr, TopologyVersion{P, 3}},
      {"connection error around a command error", ConnError(CommandError(91, TopologyVersion{Q, 2})), CommandError(91),
       TopologyVersion{Q, 2}},
      {"write concern error", WriteConcernFailure(64, TopologyVersion{P, 8}), nullptr, TopologyVersion{P, 8}},
      {"write-command error without a write concern error", base::MakeError<WriteCommandError>(), nullptr,
       std::nullopt},
      {"anything else", inner, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = unwrapConnectionError(c.err);
    EXPECT_EQ(static_cast<bool>(got), static_cast<bool>(c.unwrapped));
    // Messages are compared rather than the errors themselves, because the expected command error
    // is a separate object built without the version.
    if (got && c.unwrapped) {
      EXPECT_EQ(got.Message(), c.unwrapped.Message());
    }
    EXPECT_EQ(extractTopologyVersion(c.err), c.tv);
  }
}

// Only a connection error counts as a handshake failure of the server. Behind a load balancer, one
// that names no service changes nothing, as there is no telling which service's connections it
// concerns.
TEST(ServerErrors, HandshakeFailuresOfTheCurrentGenerationMarkTheServerUnknown) {
  struct HCase {
    const char* name;
    base::Error err;
    bool loadBalanced;
    std::optional<ObjectID> serviceID;
    bool applied;
  } cases[] = {
      {"connection error", ConnError(kReset), false, std::nullopt, true},
      {"not a connection error", kReset, false, std::nullopt, false},
      {"no error", nullptr, false, std::nullopt, false},
      {"load balanced without a service", ConnError(kReset), true, std::nullopt, false},
  };
  for (const HCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Server> s =
        std::move(NewServer("127.0.0.1:1", ObjectID{},
                            {WithMonitoringDisabled(true), WithServerLoadBalanced(c.loadBalanced),
                             WithConnectionPoolMaintainInterval(nanoseconds(-1))}))
            .value();
    ASSERT_TRUE(s->Connect(nullptr).ok());
    description::Server known = description::NewDefaultServer("127.0.0.1:1");
    known.Kind = ServerKind::RSPrimary;
    s->updateDescription(known);
    // This pool has never been cleared, so generation 0 is the current one and the failure is not
    // dismissed as outdated.
    s->ProcessHandshakeError(c.err, 0, c.serviceID);
    if (c.applied) {
      EXPECT_EQ(s->Description().Kind, ServerKind::Unknown);
      EXPECT_EQ(s->Description().LastError, kReset) << "the description carries the inner error";
      EXPECT_EQ(s->Pool().getState(), poolPaused);
    } else {
      EXPECT_NE(s->Description().Kind, ServerKind::Unknown);
      EXPECT_EQ(s->Pool().getState(), poolReady);
    }
    ASSERT_TRUE(s->Disconnect(base::Context::Background()).ok());
  }
}

TEST(ServerErrors, AHandshakeFailureFromBeforeTheLastClearChangesNothing) {
  testing::MonitoredMember m({withServerMonitoringMode("poll")});
  m.Connect();
  testing::NextUntil(*m.sub, testing::KindIs(ServerKind::RSPrimary));
  // A pooled connection keeps the generation's entry alive across the clear.
  base::Result<std::shared_ptr<driver::Connection>> held = m.server->Connection(base::Context::Background());
  ASSERT_TRUE(held.ok());
  // Moves the pool from generation 0 to 1 and pauses it; ready() then reopens it without a
  // heartbeat. The description stays a primary, so the next two calls differ only in the
  // generation they name: 0 is outdated and ignored, 1 is current and marks the server unknown.
  m.server->Pool().clear(kReset, std::nullopt);
  ASSERT_TRUE(m.server->Pool().ready().ok());
  m.server->ProcessHandshakeError(ConnError(kReset), 0, std::nullopt);
  EXPECT_EQ(m.server->Description().Kind, ServerKind::RSPrimary);
  m.server->ProcessHandshakeError(ConnError(kReset), 1, std::nullopt);
  EXPECT_EQ(m.server->Description().Kind, ServerKind::Unknown);
  (void)(*held)->Close();
}

TEST(ServerErrors, AStateChangeAsksForACheckAndANetworkErrorReplacesTheHeartbeatConnection) {
  testing::MonitoredMember m({withServerMonitoringMode("poll")});
  m.Connect();
  testing::NextUntil(*m.sub, testing::KindIs(ServerKind::RSPrimary));
  base::Result<std::shared_ptr<driver::Connection>> conn = m.server->Connection(base::Context::Background());
  ASSERT_TRUE(conn.ok());

  // Not primary: marked unknown, and a heartbeat follows without the clock moving.
  ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
  // Discards updates already queued, so that the wait for a primary below can be met only by the
  // check this error asks for, not by an earlier heartbeat.
  while (m.sub->C->TryRecv()) {
  }
  int started = m.heartbeats.Count("started");
  EXPECT_EQ(m.server->ProcessError(CommandError(10107), **conn), R::ServerMarkedUnknown);
  testing::NextUntil(*m.sub, testing::KindIs(ServerKind::RSPrimary));
  ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
  // Exactly one extra heartbeat ran. The timer awaited just before shows that the monitor is idle
  // again, so the count is settled; the increment also makes it the baseline for the reset below.
  EXPECT_EQ(m.heartbeats.Count("started"), ++started);
  // Since the pool was not cleared, conn is not stale. The reset below depends on that, because an
  // error on a stale connection would be ignored.
  EXPECT_EQ(m.server->Pool().getState(), poolReady);
  int dials = m.dialer.dials();

  // A reset: the pool is cleared and the heartbeat connection closed; no check until the next tick, which
  // dials a new heartbeat connection.
  EXPECT_EQ(m.server->ProcessError(ConnError(kReset), **conn), R::ConnectionPoolCleared);
  EXPECT_EQ(m.server->Description().Kind, ServerKind::Unknown);
  // Unlike the state change above, the reset asks for no immediate check: neither a heartbeat nor
  // a dial has happened yet.
  EXPECT_EQ(m.heartbeats.Count("started"), started);
  EXPECT_EQ(m.dialer.dials(), dials);
  m.clock.Advance(std::chrono::seconds(10));
  testing::NextUntil(*m.sub, testing::KindIs(ServerKind::RSPrimary));
  // One dial and one heartbeat: the tick replaces the closed connection and checks the server in
  // the same round.
  EXPECT_EQ(m.dialer.dials(), dials + 1);
  EXPECT_EQ(m.heartbeats.Count("started"), started + 1);
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace quarn::driver::topology
