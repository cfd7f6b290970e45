// Cluster operations through a client connected to quarnsim on loopback: the balancer's status and the wait
// for balancing to stop (on an injected clock), a collection found by its UUID, and build information.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/database.h"
#include "quarnlib/quarn/balancer.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "quarnlib/quarn/collection_uuid.h"
#include "quarnlib/quarn/csfle.h"
#include "quarnlib/quarn/errors.h"
#include "testing/quarnsim/quarnsim.h"
#include "testing/quarnsim/server/balancer.h"

namespace quarnlib::quarn {
namespace {

using ::quarn::bson::primitive::D;
using quarnsim::server::Balancer;
using quarnsim::server::CommandContext;
using quarnsim::server::CommandReply;
using quarnsim::server::CommandRequest;
using quarnsim::server::CommandTable;
using ::testing::HasSubstr;

namespace bsoncore = ::quarn::bsoncore;

// For calls that need neither cancellation nor fake time. A wait that is expected to pause gets a
// context built on a hookedClock instead.
const base::Context bg = base::Context::Background();

// A server on loopback with a balancer the test steers, and a client connected to it through a
// connection string. `extra` registers further commands of the test's own.
struct cluster {
  std::shared_ptr<Balancer> balancer = std::make_shared<Balancer>();
  std::unique_ptr<quarnsim::Server> sim;
  std::shared_ptr<::quarn::Client> client;

  // The registered commands hold their own reference to the balancer, so a status set later
  // through the member shows up in the next reply. `extra` must run after the balancer's commands,
  // because the tests use it to override commands by name, balancerStatus among them. The client
  // may take up to 20 s (20000 ms) to find a usable server.
  explicit cluster(quarnsim::server::Mode mode = quarnsim::server::Mode::kRouter,
                   std::function<void(CommandTable&)> extra = nullptr, std::string version = "7.0.12") {
    quarnsim::StartOptions o;
    o.server.mode = mode;
    o.server.version = std::move(version);
    o.registerCommands = [b = balancer, extra](CommandTable& t, quarnsim::server::ServerState&) {
      quarnsim::server::RegisterBalancerCommands(t, b);
      if (extra) extra(t);
    };
    sim = quarnsim::Server::Start(std::move(o)).value();
    auto opts = ::quarn::options::Client();
    opts->ApplyURI("quarndb://" + sim->address() + "/?serverSelectionTimeoutMS=20000");
    auto c = ::quarn::Connect(bg, {opts});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    client = *c;
  }
  // Disconnects while the server is still up, then stops it. The members go afterwards in reverse
  // order of declaration, so the client is released before the server object.
  ~cluster() {
    (void)client->Disconnect(bg);
    sim->Stop();
  }
  // Counts the recorded commands of this name. The record builds up over a test unless it is
  // cleared, so a count can cover several calls.
  size_t received(const std::string& name) { return sim->record().Named(name).size(); }
};

// A reply handler that answers with fixed fields.
std::function<void(CommandTable&)> answer(const std::string& name, std::function<void(base::Buffer&)> fields) {
  // The lambdas capture by value because the handler runs long after answer() has returned.
  // `fields` is called once per request, on a fresh buffer.
  return [name, fields](CommandTable& t) {
    t.Override({.name = name, .handler = [fields](CommandContext&, const CommandRequest&) {
                  base::Buffer d;
                  // The start offset ties the two calls together: AppendDocumentEnd needs it to
                  // complete the document begun here, so `fields` may only append elements in
                  // between.
                  int32_t start = bsoncore::AppendDocumentStart(d);
                  fields(d);
                  (void)bsoncore::AppendDocumentEnd(d, start);
                  return CommandReply::Success(std::move(d));
                }});
  };
}

// Makes the named command fail with the given server code and text, so a test can follow that code
// up to the caller.
std::function<void(CommandTable&)> fail(const std::string& name, int32_t code, const std::string& msg) {
  return [name, code, msg](CommandTable& t) {
    t.Override({.name = name, .handler = [code, msg](CommandContext&, const CommandRequest&) {
                  return CommandReply::Failure(code, msg);
                }});
  };
}

// A fake clock whose sleeps run a hook first (which may cancel the sleeper's context), then pass at once.
class hookedClock final : public base::Clock {
 public:
  // With auto-advance a sleep moves the fake time on by itself, so a 30 s wait takes no real time
  // while Slept() still adds it up.
  hookedClock() { fake.SetAutoAdvance(true); }
  base::TimePoint Now() const override { return fake.Now(); }
  base::WallTime WallNow() const override { return fake.WallNow(); }
  std::unique_ptr<base::Timer> AfterFunc(base::TimePoint when, std::function<void()> fn) override {
    return fake.AfterFunc(when, std::move(fn));
  }
  // Counts the call before running the hook, so the hook sees 1 for the first sleep. The hook must
  // come before fake.Sleep: a context it cancels is then already cancelled when the sleep begins,
  // and that sleep adds nothing to Slept().
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    ++sleeps;
    if (onSleep) onSleep(sleeps);
    return fake.Sleep(ctx, d);
  }

  base::FakeClock fake;
  // Includes sleeps that a cancellation cut off, unlike fake.Slept(), which totals the time that
  // passed.
  int sleeps = 0;
  std::function<void(int)> onSleep;
};

// A line captured from the wait's log callback, kept so that levels and texts can be compared
// after the call.
struct logged {
  LogLevel level;
  std::string message;
};

// Reads each status through both functions. GetBalancerStatus hands the mode back as it came, even
// when empty, while CheckBalancerModeIsOff accepts "off" alone. A round in progress does not
// matter to the check: the one passing case has inBalancerRound set.
TEST(ClusterBalancer, StatusAndModeCheck) {
  cluster c;
  struct Case {
    Balancer::Status status;
    bool off;
  };
  const std::vector<Case> cases = {
      {{"off", true, 42}, true},
      {{"full", false, 7}, false},
      // The mode is compared exactly.
      {{"Off", false, 1}, false},
      {{"OFF", false, 1}, false},
      {{"", false, 1}, false},
  };
  for (const Case& tc : cases) {
    c.balancer->Set(tc.status);
    base::Result<BalancerStatus> got = GetBalancerStatus(bg, *c.client);
    ASSERT_TRUE(got.ok()) << tc.status.mode << ": " << got.error().Message();
    EXPECT_EQ(got->Mode, tc.status.mode);
    EXPECT_EQ(got->InBalancerRound, tc.status.inBalancerRound);
    EXPECT_EQ(got->NumBalancerRounds, tc.status.numBalancerRounds);

    base::Result<BalancerStatus> checked = CheckBalancerModeIsOff(bg, *c.client);
    if (tc.off) {
      ASSERT_TRUE(checked.ok()) << checked.error().Message();
      EXPECT_EQ(checked->NumBalancerRounds, tc.status.numBalancerRounds);
    } else {
      ASSERT_FALSE(checked.ok()) << tc.status.mode;
      EXPECT_EQ(checked.error(), ErrBalancerEnabled()) << checked.error().Message();
    }
  }
  // The command as sent: {balancerStatus: 1} as a 32-bit integer, on "admin".
  auto sent = c.sim->record().Named("balancerStatus");
  // The record holds the commands of all the cases above; front() is the one sent by the first
  // GetBalancerStatus call.
  ASSERT_FALSE(sent.empty());
  bsoncore::Document body(base::ByteView(sent.front().body.data(), sent.front().body.size()));
  base::Result<bsoncore::Value> v = body.LookupErr("balancerStatus");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Int32OK(), std::optional<int32_t>(1));
  EXPECT_EQ(body.LookupErr("$db")->StringValueOK(), std::optional<std::string>("admin"));
}

// Each case gives one field the wrong type. The wait has to fail on its first read, before any
// sleep, and with an error that is not ErrBalancerEnabled; otherwise a caller testing for that
// error would take a malformed reply for a running balancer.
TEST(ClusterBalancer, RepliesOfTheWrongShapeAreErrors) {
  struct Case {
    std::string name;
    std::function<void(base::Buffer&)> fields;
  };
  const std::vector<Case> cases = {
      {"mode a number", [](base::Buffer& d) { bsoncore::AppendInt32Element(d, "mode", 5); }},
      {"mode a document",
       [](base::Buffer& d) {
         // The nested document has "off" as both key and value, yet it is not the string "off" and
         // must not pass for it.
         std::vector<uint8_t> inner;
         int32_t i = bsoncore::AppendDocumentStart(inner);
         bsoncore::AppendStringElement(inner, "off", "off");
         (void)bsoncore::AppendDocumentEnd(inner, i);
         bsoncore::AppendDocumentElement(d, "mode", inner);
       }},
      {"rounds a string",
       [](base::Buffer& d) {
         bsoncore::AppendStringElement(d, "mode", "off");
         bsoncore::AppendStringElement(d, "numBalancerRounds", "3");
       }},
      {"in-round flag a string",
       [](base::Buffer& d) {
         bsoncore::AppendStringElement(d, "mode", "off");
         bsoncore::AppendStringElement(d, "inBalancerRound", "yes");
       }},
  };
  for (const Case& tc : cases) {
    // The override is fixed when the server registers its commands, so each case needs a server of
    // its own.
    cluster c(quarnsim::server::Mode::kRouter, answer("balancerStatus", tc.fields));
    base::Result<BalancerStatus> got = GetBalancerStatus(bg, *c.client);
    EXPECT_FALSE(got.ok()) << tc.name;
    hookedClock clock;
    base::Status waited = WaitToEnsureBalancerIsOff(base::Context::Background(clock), *c.client, nullptr);
    ASSERT_FALSE(waited.ok()) << tc.name;
    EXPECT_FALSE(base::Is(waited.error(), ErrBalancerEnabled())) << tc.name << ": " << waited.error().Message();
    EXPECT_EQ(clock.sleeps, 0) << tc.name;
  }

  // A server without the command: its error comes back unchanged.
  cluster rs(quarnsim::server::Mode::kReplicaSetPrimary,
             fail("balancerStatus", 59, "no such command: 'balancerStatus'"));
  base::Result<BalancerStatus> got = GetBalancerStatus(bg, *rs.client);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(ErrorHasCode(got.error(), 59)) << got.error().Message();
  EXPECT_THAT(got.error().Message(), HasSubstr("no such command: 'balancerStatus'"));
  // The plain background context is enough here: the first status read already fails, so the wait
  // never gets as far as a pause.
  base::Status waited = WaitToEnsureBalancerIsOff(bg, *rs.client, nullptr);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(ErrorHasCode(waited.error(), 59)) << waited.error().Message();
}

// The wait reads the status once and remembers the number of rounds, then polls every second, for
// at most 30 s, until that number changes. A first read of "full" ends it at once, but "draining"
// gets through to the polls. There the mode is checked before the rounds, so anything but "off"
// fails even if the number has moved, as with "full" and 6 after 5. The in-round flag plays no
// part: one case succeeds after several replies with it set.
TEST(ClusterBalancer, WaitToEnsureBalancerIsOff) {
  const std::string enabled = "expected balancer to be disabled, but it is not";
  struct Case {
    std::string name;
    std::vector<Balancer::Status> script;  // one status per command in turn, the last one repeated
    std::string err;                       // empty: success
    bool isEnabled;                        // the error is ErrBalancerEnabled, alone or wrapped
    // One for the first read plus one per poll. If the rounds never move, polls run at 0 s to 29 s
    // with a 1 s pause after each, which makes 1 + 30 = 31 commands and 30 s slept.
    size_t commands;
    std::chrono::seconds slept;
    // Shows how far the wait got, since a poll that fails the mode check logs nothing and the
    // previous line stays last. Running out of time adds no line either: the text for 29 s comes
    // from the final poll.
    std::string lastLine;
  };
  const std::vector<Case> cases = {
      {"full at once",
       {{"full", true, 3}},
       "awaiting balancer disablement is futile: " + enabled,
       true,
       1,
       std::chrono::seconds(0),
       "Waiting for 30s to ensure that the balancer is not running."},
      {"rounds move before the first poll",
       {{"off", false, 5}, {"off", false, 6}},
       "",
       false,
       2,
       std::chrono::seconds(0),
       "The number of balancer rounds changed after 0s. The balancer is off."},
      {"rounds move after two sleeps",
       {{"off", true, 5}, {"off", true, 5}, {"off", true, 5}, {"off", false, 7}},
       "",
       false,
       4,
       std::chrono::seconds(2),
       "The number of balancer rounds changed after 2s. The balancer is off."},
      {"rounds never move",
       {{"off", false, 5}},
       "waited 30s for the balancer to stop running but it never did",
       false,
       31,
       std::chrono::seconds(30),
       "The number of balancer rounds has not changed (from 5) after 29s. Will sleep for 1s and try again."},
      {"another mode passes the first read, fails the first poll",
       {{"draining", false, 5}},
       enabled,
       true,
       2,
       std::chrono::seconds(0),
       "The balancer mode was reported as off. Waiting for the number of rounds to change to ensure all balancing "
       "activity is complete."},
      {"turned on between polls",
       {{"off", false, 5}, {"off", false, 5}, {"full", true, 6}},
       enabled,
       true,
       3,
       std::chrono::seconds(1),
       "The number of balancer rounds has not changed (from 5) after 0s. Will sleep for 1s and try again."},
      {"mode differing in case",
       {{"off", false, 5}, {"Off", false, 6}},
       enabled,
       true,
       2,
       std::chrono::seconds(0),
       "The balancer mode was reported as off. Waiting for the number of rounds to change to ensure all balancing "
       "activity is complete."},
  };
  cluster c;
  for (const Case& tc : cases) {
    // All cases share one server, so the record is cleared to keep each command count to its own
    // case. The script and the clock are set anew for the same reason.
    c.sim->record().Clear();
    c.balancer->Script(tc.script);
    hookedClock clock;
    std::vector<logged> lines;
    base::Status st =
        WaitToEnsureBalancerIsOff(base::Context::Background(clock), *c.client, [&](LogLevel l, const std::string& m) {
          lines.push_back({l, m});
        });
    if (tc.err.empty()) {
      EXPECT_TRUE(st.ok()) << tc.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << tc.name;
      EXPECT_EQ(st.error().Message(), tc.err) << tc.name;
      EXPECT_EQ(base::Is(st.error(), ErrBalancerEnabled()), tc.isEnabled) << tc.name;
    }
    EXPECT_EQ(c.received("balancerStatus"), tc.commands) << tc.name;
    EXPECT_EQ(clock.fake.Slept(), tc.slept) << tc.name;
    // Even the case refused on its first read has logged its opening line, so front() and back()
    // have something to return.
    ASSERT_FALSE(lines.empty()) << tc.name;
    EXPECT_EQ(lines.front().level, LogLevel::kInfo) << tc.name;
    EXPECT_EQ(lines.back().message, tc.lastLine) << tc.name;
    // Only the opening line is logged at info level; the progress lines after it are debug.
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].level, LogLevel::kDebug) << tc.name;
  }
}

TEST(ClusterBalancer, WaitEndsWhenCancelledBetweenPolls) {
  cluster c;
  c.balancer->Set({"off", false, 5});
  hookedClock clock;
  // The cancellable context wraps the one that carries the fake clock, so the wait still sleeps on
  // hookedClock and reaches the hook.
  base::CancelableContext ctx = base::WithCancel(base::Context::Background(clock));
  // Cancelled as the second pause begins: no further pause and no further poll.
  clock.onSleep = [&](int n) {
    if (n == 2) ctx.cancel();
  };
  base::Status st = WaitToEnsureBalancerIsOff(ctx.ctx, *c.client, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ContextCanceled())) << st.error().Message();
  // The first pause passes in full and the second, cancelled as it starts, adds nothing, which
  // leaves 1 s. The commands are the first read and the polls at 0 s and 1 s, so 3.
  EXPECT_EQ(clock.fake.Slept(), std::chrono::seconds(1));
  EXPECT_EQ(c.received("balancerStatus"), 3u);
}

TEST(ClusterCollections, GetSpecFromCollectionUUID) {
  cluster c(quarnsim::server::Mode::kReplicaSetPrimary);
  ::quarn::Database db = c.client->Database("app");
  ASSERT_TRUE(db.CreateCollection(bg, "orders").ok());
  ASSERT_TRUE(db.CreateCollection(bg, "users").ok());
  // Gives "other" a collection of the same name, so the lookups there have something to list and
  // come back empty because of the UUID, not because the database is empty.
  ASSERT_TRUE(c.client->Database("other").CreateCollection(bg, "orders").ok());

  auto specs = db.ListCollectionSpecifications(bg, D{});
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  for (const ::quarn::CollectionSpecification& want : *specs) {
    ASSERT_TRUE(want.UUID.has_value()) << want.Name;
    // The listing carries the UUID as a BSON binary, while the lookup takes a uuid::UUID, so it is
    // converted first.
    base::Result<uuid::UUID> id = uuid::ParseBinary(*want.UUID);
    ASSERT_TRUE(id.ok());
    auto got = GetSpecFromCollectionUUID(bg, *c.client, "app", *id);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->IsSome()) << want.Name;
    EXPECT_EQ(got->MustGet().Name, want.Name);
    EXPECT_EQ(got->MustGet().UUID, want.UUID);

    // The same UUID is no collection of another database.
    auto elsewhere = GetSpecFromCollectionUUID(bg, *c.client, "other", *id);
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().Message();
    EXPECT_TRUE(elsewhere->IsNone()) << want.Name;
  }
  // Without this check an empty listing would skip the loop and the test would pass with nothing
  // looked up.
  EXPECT_EQ(specs->size(), 2u);

  // A freshly generated UUID belongs to no collection. That is a success holding no value, so
  // callers must check both ok() and IsSome() before using the specification.
  auto unknown = GetSpecFromCollectionUUID(bg, *c.client, "app", uuid::New());
  ASSERT_TRUE(unknown.ok()) << unknown.error().Message();
  EXPECT_TRUE(unknown->IsNone());

  // The filter as sent: "info.uuid" as binary subtype 4, read from the primary.
  auto sent = c.sim->record().Named("listCollections");
  ASSERT_FALSE(sent.empty());
  // back() is the latest listing, the one for the generated UUID. "info.uuid" is a single key with
  // a dot in it, so it is looked up as one step below "filter".
  bsoncore::Document body(base::ByteView(sent.back().body.data(), sent.back().body.size()));
  base::Result<bsoncore::Value> filter = body.LookupErr("filter", "info.uuid");
  ASSERT_TRUE(filter.ok()) << filter.error().Message();
  auto bin = filter->BinaryOK();
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(bin->first, 4);
  EXPECT_EQ(bin->second.size(), 16u);

  // A failed listing is an error, not an empty answer.
  cluster failing(quarnsim::server::Mode::kReplicaSetPrimary, fail("listCollections", 13, "not authorized on app"));
  // Here the result itself must fail, and the server's code 13 must still be found in the error.
  auto denied = GetSpecFromCollectionUUID(bg, *failing.client, "app", uuid::New());
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(ErrorHasCode(denied.error(), 13)) << denied.error().Message();
}

// A collection created with a JSON-schema validator, found by its UUID: its reported options give the
// encrypted fields.
TEST(ClusterCollections, EncryptedFieldsOfAListedCollection) {
  cluster c(quarnsim::server::Mode::kReplicaSetPrimary);
  // Two fields use this: ssn at the top level and number inside card. The field called name has
  // only a bsonType and must not be reported.
  D encrypt{{"encrypt", D{{"bsonType", "string"}}}};
  D schema{
      {"properties",
       D{{"ssn", encrypt}, {"name", D{{"bsonType", "string"}}}, {"card", D{{"properties", D{{"number", encrypt}}}}}}}};
  ::quarn::options::CreateCollectionOptions co;
  // The schema is stored as the collection's validator and comes back in the options of the
  // listing, which is where GetCSFLEValidatedFields finds it.
  co.SetValidator(D{{"$jsonSchema", schema}});
  ::quarn::Database db = c.client->Database("app");
  ASSERT_TRUE(db.CreateCollection(bg, "people", {co}).ok());

  auto specs = db.ListCollectionSpecifications(bg, D{{"name", "people"}});
  ASSERT_TRUE(specs.ok()) << specs.error().Message();
  ASSERT_EQ(specs->size(), 1u);
  ASSERT_TRUE(specs->front().UUID.has_value());
  auto got = GetSpecFromCollectionUUID(bg, *c.client, "app", uuid::ParseBinary(*specs->front().UUID).value());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->IsSome());
  auto fields = GetCSFLEValidatedFields(got->MustGet().Options);
  ASSERT_TRUE(fields.ok()) << fields.error().Message();
  std::vector<std::vector<std::string>> paths = *fields;
  // Sorted so that the comparison does not depend on the order in which the fields are found. A
  // nested field is given as its full path, {"card", "number"}, and sorts before {"ssn"}.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::vector<std::string>>{{"card", "number"}, {"ssn"}}));
}

// Each block starts a server that answers buildInfo differently: the simulator's own reply, a
// version text alone, a version of the wrong type, and a refusal.
TEST(ClusterBuildInfo, GetFromClient) {
  {
    cluster c(quarnsim::server::Mode::kReplicaSetPrimary, nullptr, "6.0.5");
    base::Result<buildinfo::BuildInfo> got = buildinfo::GetFromClient(bg, *c.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Version, "6.0.5");
    EXPECT_EQ(got->VersionArray, (std::vector<int64_t>{6, 0, 5, 0}));
    // Keeps the first two numbers only, so 6.0.5 becomes 6.0.
    EXPECT_EQ(got->ServerVersion(), (versions::ServerVersion{6, 0}));
    auto sent = c.sim->record().Named("buildInfo");
    // Exactly one: connecting sends no buildInfo that this record would show, and GetFromClient
    // asks once.
    ASSERT_EQ(sent.size(), 1u);
    bsoncore::Document body(base::ByteView(sent.front().body.data(), sent.front().body.size()));
    EXPECT_EQ(body.LookupErr("buildInfo")->Int32OK(), std::optional<int32_t>(1));
    EXPECT_EQ(body.LookupErr("$db")->StringValueOK(), std::optional<std::string>("admin"));
  }
  {
    // A reply with only the text: the numbers come from it, padded to four.
    cluster c(quarnsim::server::Mode::kReplicaSetPrimary,
              answer("buildInfo", [](base::Buffer& d) { bsoncore::AppendStringElement(d, "version", "7.0.2-rc1"); }));
    base::Result<buildinfo::BuildInfo> got = buildinfo::GetFromClient(bg, *c.client);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Split at the dots the text gives 7, 0 and "2-rc1". The last part is not a plain number and
    // counts as 0; the fourth place is padding.
    EXPECT_EQ(got->VersionArray, (std::vector<int64_t>{7, 0, 0, 0}));
  }
  {
    cluster c(quarnsim::server::Mode::kReplicaSetPrimary,
              answer("buildInfo", [](base::Buffer& d) { bsoncore::AppendInt32Element(d, "version", 7); }));
    base::Result<buildinfo::BuildInfo> got = buildinfo::GetFromClient(bg, *c.client);
    ASSERT_FALSE(got.ok());
    // The message has to name the field that could not be read.
    EXPECT_THAT(got.error().Message(), HasSubstr("version"));
  }
  {
    cluster c(quarnsim::server::Mode::kReplicaSetPrimary, fail("buildInfo", 13, "not authorized on admin"));
    base::Result<buildinfo::BuildInfo> got = buildinfo::GetFromClient(bg, *c.client);
    ASSERT_FALSE(got.ok());
    // The server's code must survive any wrapping, so that callers can recognise a refusal with
    // ErrorHasCode.
    EXPECT_TRUE(ErrorHasCode(got.error(), 13)) << got.error().Message();
  }
}

}  // namespace
}  // namespace quarnlib::quarn
