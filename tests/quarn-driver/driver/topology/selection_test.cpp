/*
 * Runs server selection on a real Topology whose descriptions are fed in by hand, so each test
 * decides how a selection ends: found at once, found after a wait, timed out, cancelled, closed or
 * refused. Selection builds the topology on a fake clock and a capturing log sink. Tests push
 * descriptions through TopologyTestPeer::Apply, call SelectServer directly or on a second thread
 * through StartWaiting, then compare addresses, error texts and log messages. Events meant to end
 * a wait must follow StartWaiting, which returns once the subscription exists. The last test
 * drives pick2 alone with scripted draws.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/jump_clock.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/driver/topology/topology_fixture.h"

namespace quarn::driver::topology::selection_test {
namespace {

using namespace quarn::driver::topology::testing;
using description::ServerKind;
using description::ServerList;
using description::TopologyKind;
using Strings = std::vector<std::string>;
using std::chrono::seconds;

// Accepts nothing, or fails, as a test needs.
class FixedSelector final : public description::ServerSelector {
 public:
  explicit FixedSelector(base::Error err = nullptr) : err_(std::move(err)) {}
  base::Result<ServerList> SelectServer(const description::Topology&, const ServerList&) const override {
    // With no error set, the result is a successful empty list, meaning that no server suits; that
    // makes a selection wait, while an error ends it at once.
    if (err_) return err_;
    return ServerList{};
  }

 private:
  base::Error err_;
};

// The configuration holds the address of clock, so clock is declared before topo: members are
// destroyed in reverse order, and the topology's reference goes first.
struct Selection {
  base::FakeClock clock;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<Topology> topo;

  explicit Selection(Strings hosts, std::chrono::nanoseconds timeout = seconds(30),
                     const std::function<void(options::ClientOptions&)>& more = nullptr,
                     std::function<uint64_t(uint64_t)> draw = nullptr) {
    auto lo = options::Logger();
    lo->SetSink(sink).SetComponentLevel(options::LogComponent::ServerSelection, options::LogLevel::Debug);
    options::ClientOptions co;
    co.SetHosts(hosts).SetLoggerOptions(lo).SetServerSelectionTimeout(timeout);
    // Runs after the settings above, so a test's callback can override any of them, and before the
    // configuration is built from co.
    if (more) more(co);
    auto cfg = QuietConfig(co);
    cfg->clock = &clock;
    cfg->selectionDraw = std::move(draw);
    topo = NewTopology(cfg);
    EXPECT_TRUE(topo->Connect().ok());
  }
  // The status is dropped because some tests have already disconnected the topology themselves.
  ~Selection() { (void)topo->Disconnect(base::Context::Background()); }

  // Runs a selection on its own thread, returning once it waits on its subscription.
  std::future<base::Result<std::shared_ptr<driver::Server>>> StartWaiting(
      const description::ServerSelector& selector, base::Context ctx = base::Context::Background()) {
    // The selector is captured by reference and must outlive the selection, while ctx is copied. A
    // future from std::async blocks in its destructor until the task ends, so a test has to end
    // the wait before the future leaves scope. The explicit async policy matters too: a deferred
    // task would not start until get(), and no subscription would ever appear.
    auto f = std::async(std::launch::async, [this, &selector, ctx] { return topo->SelectServer(ctx, selector); });
    // The count covers the whole topology, so this helper fits one waiting selection at a time.
    EXPECT_TRUE(Eventually([&] { return TopologyTestPeer::Subscribers(*topo) == 1; }));
    return f;
  }

  Strings Messages() {
    Strings out;
    for (const auto& l : sink->Lines()) out.push_back(l.message);
    return out;
  }
};

// Turns a failure or an unexpected type into text that no test expects as an address, so one
// comparison checks all three and prints the cause on a mismatch.
std::string AddressOf(const base::Result<std::shared_ptr<driver::Server>>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  auto* s = dynamic_cast<SelectedServer*>(r.value().get());
  return s ? s->Server->Address().Text() : "not a selected server";
}

TEST(ServerSelection, FirstPassFindsTheServer) {
  Selection s({"a"});
  TopologyTestPeer::Apply(*s.topo, Desc("a", Standalone()));
  auto got = s.topo->SelectServer(base::Context::Background(), *description::WriteSelector());
  EXPECT_EQ(AddressOf(got), "a:27017");
  auto* sel = dynamic_cast<SelectedServer*>(got.value().get());
  EXPECT_EQ(sel->Kind, TopologyKind::Single);
  EXPECT_EQ(s.Messages(), (Strings{"Server selection started", "Server selection succeeded"}));
  auto pairs = s.sink->Lines().back().pairs.pairs();
  // Pairs are checked by position, so their order in the log line is part of what is expected; for
  // the selector and the operation only the key is compared.
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0].first, "selector");
  EXPECT_EQ(pairs[1].first, "operation");
  EXPECT_EQ(pairs[2].first, "topologyDescription");
  EXPECT_EQ(std::get<std::string>(pairs[2].second), s.topo->String());
  EXPECT_EQ(pairs[3], (std::pair<std::string, internal::logger::Value>{"operationId", int64_t{0}}));
  EXPECT_EQ(pairs[4], (std::pair<std::string, internal::logger::Value>{"serverHost", std::string("a")}));
  EXPECT_EQ(pairs[5], (std::pair<std::string, internal::logger::Value>{"serverPort", int64_t{27017}}));
  // No subscription was needed.
  EXPECT_EQ(TopologyTestPeer::Subscribers(*s.topo), 0u);
}

TEST(ServerSelection, WaitsForASuitableServer) {
  Selection s({"a", "b"});
  auto pending = s.StartWaiting(*description::WriteSelector());
  // A description that still holds nothing writable keeps it waiting.
  TopologyTestPeer::Apply(*s.topo, Desc("b", Secondary("rs", {"a:27017", "b:27017"})));
  // A zero wait only polls. If the secondary were accepted just after it, the address check below
  // would still notice, since it would read b:27017.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  TopologyTestPeer::Apply(*s.topo, Desc("a", Primary("rs", {"a:27017", "b:27017"})));
  EXPECT_EQ(AddressOf(pending.get()), "a:27017");
  // The waiting message appears once, although two descriptions arrived during the wait.
  EXPECT_EQ(s.Messages(), (Strings{"Server selection started", "Waiting for suitable server to become available",
                                   "Server selection succeeded"}));
  // The subscription ends with the selection.
  EXPECT_EQ(TopologyTestPeer::Subscribers(*s.topo), 0u);
}

TEST(ServerSelection, SuitableServerWithoutARunningServerIsSkipped) {
  Selection s({"a"});
  TopologyTestPeer::Apply(*s.topo, Desc("a", Standalone()));
  // The description still lists a as a standalone, so the selector accepts it, but the topology
  // has no running server to return for it.
  TopologyTestPeer::DropRunning(*s.topo, "a:27017");
  auto pending = s.StartWaiting(*description::WriteSelector());
  // The server must run before the description is applied. Applying it wakes the selection, which
  // then looks the server up; in the other order it could find nothing again and wait on a clock
  // that nobody moves.
  ASSERT_TRUE(TopologyTestPeer::StartRunning(*s.topo, "a:27017").ok());
  TopologyTestPeer::Apply(*s.topo, Desc("a", Standalone()));
  EXPECT_EQ(AddressOf(pending.get()), "a:27017");
  // Skipping is not waiting for a suitable server: no such message.
  EXPECT_EQ(s.Messages(), (Strings{"Server selection started", "Server selection succeeded"}));
}

TEST(ServerSelection, WaitEndings) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    // Ends the wait; given the topology, the fake clock and the caller's cancel.
    std::function<void(Topology&, base::FakeClock&, base::CancelFunc&)> end;
    std::string err;
    // Whether the error is a ServerSelectionError, whose text includes the topology; a closed
    // topology is reported by its own plain error instead.
    bool selectionError;
  } cases[] = {
      {"selection time-out", seconds(30),
       [](Topology&, base::FakeClock& clock, base::CancelFunc&) { clock.Advance(seconds(30)); },
       "server selection error: server selection timeout, current topology: { Type: Unknown, Servers: [{ Addr: "
       "a:27017, Type: Unknown }, ] }",
       true},
      {"caller cancels", seconds(0), [](Topology&, base::FakeClock&, base::CancelFunc& cancel) { cancel(); },
       "server selection error: context canceled, current topology: { Type: Unknown, Servers: [{ Addr: a:27017, "
       "Type: Unknown }, ] }",
       true},
      {"topology disconnects", seconds(0),
       [](Topology& t, base::FakeClock&, base::CancelFunc&) {
         // A failed ASSERT leaves only this lambda, not the test.
         ASSERT_TRUE(t.Disconnect(base::Context::Background()).ok());
       },
       "topology is closed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s({"a"}, c.timeout);
    base::CancelableContext ctx = base::WithCancel(base::Context::Background());
    auto pending = s.StartWaiting(*description::WriteSelector(), ctx.ctx);
    // Nothing fires early: a time-out of its length only after the whole of it.
    s.clock.Advance(seconds(29));
    // For the 30-second case this is one second short of the limit. For the other two it shows
    // that a time-out of 0 sets no limit, rather than expiring at once.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    c.end(*s.topo, s.clock, ctx.cancel);
    auto got = pending.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(base::As<ServerSelectionError>(got.error()) != nullptr, c.selectionError);
    EXPECT_EQ(s.Messages().back(), "Server selection failed");
  }
}

// A clock that passes the whole time-out while the selection arms its timer ends the selection at once,
// instead of leaving it to wait for the clock's next move.
TEST(ServerSelection, TimeOutPassedWhileArmingEndsTheSelection) {
  base::testing::JumpsWhenArming clock;
  options::ClientOptions co;
  co.SetHosts({"a"}).SetServerSelectionTimeout(seconds(7));
  auto cfg = QuietConfig(co);
  cfg->clock = &clock;
  std::shared_ptr<Topology> topo = NewTopology(cfg);
  ASSERT_TRUE(topo->Connect().ok());
  // Set after Connect, so timers armed while connecting cannot use up the jump.
  clock.JumpOnArming(seconds(7), seconds(7));
  // Called on the test's own thread with nobody left to move the clock: a selection that missed
  // the jump would hang here.
  auto got = topo->SelectServer(base::Context::Background(), *description::WriteSelector());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "server selection error: server selection timeout, current topology: { Type: Unknown, Servers: [{ Addr: "
            "a:27017, Type: Unknown }, ] }");
  (void)topo->Disconnect(base::Context::Background());
}

TEST(ServerSelection, ImmediateFailures) {
  auto incompatible = Reply({Str("msg", "isdbgrid"), I32("minWireVersion", 2), I32("maxWireVersion", 5)});
  base::Error refused = base::NewError("no such tag");
  struct Case {
    const char* name;
    std::optional<Buffer> report;
    const description::ServerSelector* selector;
    std::string err;
    // The incompatibility error is returned as it is, while the selector's own error is wrapped
    // together with the topology's text.
    bool selectionError;
  };
  FixedSelector failing(refused);
  Case cases[] = {
      {"incompatible server", incompatible, description::WriteSelector().get(),
       "server at a:27017 reports wire version 5, but this driver requires at least 6 (QuarnDB 3.6)", false},
      {"selector fails", Router(), &failing,
       "server selection error: no such tag, current topology: { Type: Sharded, Servers: [{ Addr: a:27017, Type: "
       "Quarns }, ] }",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s({"a"});
    if (c.report) TopologyTestPeer::Apply(*s.topo, Desc("a", *c.report));
    auto got = s.topo->SelectServer(base::Context::Background(), *c.selector);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(base::As<ServerSelectionError>(got.error()) != nullptr, c.selectionError);
  }
  // The selector's error stays reachable through the selection error.
  Selection s({"a"});
  // No description has been applied here, yet the selector is still asked and its error returned
  // on the first pass, not after a wait.
  auto got = s.topo->SelectServer(base::Context::Background(), failing);
  EXPECT_TRUE(base::Is(got.error(), refused));

  // A topology that is not connected.
  ASSERT_TRUE(s.topo->Disconnect(base::Context::Background()).ok());
  auto closed = s.topo->SelectServer(base::Context::Background(), *description::WriteSelector());
  EXPECT_EQ(closed.error(), ErrTopologyClosed());
  EXPECT_EQ(s.Messages().back(), "Server selection failed");
  EXPECT_EQ(std::get<std::string>(s.sink->Lines().back().pairs.pairs().back().second), "topology is closed");
}

TEST(ServerSelection, LoadBalancerIsSelectedWithoutTheSelector) {
  Selection s({"lb:9"}, seconds(30), [](options::ClientOptions& co) { co.SetLoadBalanced(true); });
  // Accepts no server, so getting lb:9 proves that the selector was bypassed. Had it been asked,
  // the selection would wait for a time-out that the unmoved clock never reaches.
  FixedSelector none;
  EXPECT_EQ(AddressOf(s.topo->SelectServer(base::Context::Background(), none)), "lb:9");
}

TEST(ServerSelection, WaitingMessageCarriesTheRemainingTime) {
  struct Case {
    std::chrono::nanoseconds timeout;
    // The fake clock stands still, so this is the whole time-out in milliseconds, sign included:
    // -5 s gives -5000. Like 0, a negative time-out does not end the wait, as get() still succeeds
    // after the later Apply.
    int64_t remaining;
  } cases[] = {{seconds(30), 30000}, {seconds(0), 0}, {-seconds(5), -5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    Selection s({"a"}, c.timeout);
    auto pending = s.StartWaiting(*description::WriteSelector());
    TopologyTestPeer::Apply(*s.topo, Desc("a", Standalone()));
    ASSERT_TRUE(pending.get().ok());
    auto lines = s.sink->Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].message, "Waiting for suitable server to become available");
    EXPECT_EQ(lines[1].pairs.pairs().back(),
              (std::pair<std::string, internal::logger::Value>{"remainingTimeMS", c.remaining}));
  }
}

// An unknown address is not an error but a successful null result, so callers must check both; a
// closed topology is an error.
TEST(ServerSelection, FindServer) {
  Selection s({"a"});
  auto found = s.topo->FindServer(description::NewDefaultServer("a:27017"));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->Server->Address().Text(), "a:27017");
  auto missing = s.topo->FindServer(description::NewDefaultServer("z:27017"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
  ASSERT_TRUE(s.topo->Disconnect(base::Context::Background()).ok());
  EXPECT_EQ(s.topo->FindServer(description::NewDefaultServer("a:27017")).error(), ErrTopologyClosed());
}

// Of two suitable servers equally busy, the second one drawn is chosen.
TEST(ServerSelection, TieBetweenTwoPicksGoesToTheSecond) {
  struct Case {
    std::vector<uint64_t> draws;
    std::string want;
  } cases[] = {
      {{0, 0}, "b:27017"},  // a drawn first, then b
      {{1, 0}, "a:27017"},  // b drawn first, then a
  };
  for (const Case& c : cases) {
    // Declared before s because the draw function refers to it and is held by the topology's
    // configuration.
    size_t next = 0;
    // The draw ignores its bound, and at() throws on a third call, so a selection may draw no more
    // than twice.
    Selection s({"a", "b"}, seconds(30), nullptr, [&](uint64_t) { return c.draws.at(next++); });
    TopologyTestPeer::Apply(*s.topo, Desc("a", Router()));
    TopologyTestPeer::Apply(*s.topo, Desc("b", Router()));
    auto got = s.topo->SelectServer(base::Context::Background(), *description::WriteSelector());
    EXPECT_EQ(AddressOf(got), c.want);
    EXPECT_EQ(next, 2u);
  }
}

// The first pick is swapped to the end and the second is drawn from the rest, so the two always
// differ. With draws {2, 2}, s2 changes places with s3, giving s0, s1, s3, s2, and index 2 of the
// first three is now s3. With {1, 2}, s3 moves to index 1 and index 2 is still s2.
TEST(ServerSelection, Pick2) {
  std::vector<description::Server> servers(4);
  for (size_t i = 0; i < servers.size(); ++i) servers[i].Addr = address::Address("s" + std::to_string(i));
  struct Case {
    std::vector<uint64_t> draws;
    std::string first, second;
  } cases[] = {
      {{0, 0}, "s0", "s3"},  // s0 swapped to the end, s3 takes its place
      {{3, 0}, "s3", "s0"},
      {{1, 2}, "s1", "s2"},
      {{2, 2}, "s2", "s3"},
  };
  for (const Case& c : cases) {
    ServerList list;
    // The list holds pointers into servers, hence the loop by reference. Each case starts again
    // from the order s0 to s3, which its indexes assume.
    for (const auto& s : servers) list.push_back(&s);
    size_t next = 0;
    std::vector<uint64_t> bounds;
    auto [a, b] = pick2(list, [&](uint64_t n) {
      bounds.push_back(n);
      return c.draws[next++];
    });
    EXPECT_EQ(a->Addr.Text(), c.first);
    EXPECT_EQ(b->Addr.Text(), c.second);
    // The second bound is one smaller, which keeps the server already taken out of reach.
    EXPECT_EQ(bounds, (std::vector<uint64_t>{4, 3}));
    EXPECT_NE(a, b);
  }
}

}  // namespace
}  // namespace quarn::driver::topology::selection_test
