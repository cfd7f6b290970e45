// The handshaker and the SASL conversation against a scripted connection: which servers are authenticated,
// what the hello and the SASL commands carry, how the conversation loop ends, and each failure's text.
#include <gtest/gtest.h>

#include "quarn-driver/driver/auth/auth.h"
#include "quarn-driver/driver/auth/sasl.h"
#include "quarn-driver/driver/executor/fakes.h"

namespace quarn::driver::auth::handshake_test {
namespace {

using namespace quarn::testing;  // NOLINT: the document builders
using driver::testing::Body;
using driver::testing::FakeConnection;
using driver::testing::ServerDesc;

// Runs the handshaker and the SASL loop without a server: a FakeConnection answers from the
// replies queued in its script, in order, and keeps what was sent for SentBody to read back.
// Replies must be queued before the call that consumes them. GetHandshakeInformation uses up the
// hello reply, and FinishHandshake then authenticates with what that reply said.
// RecordingAuthenticator and ScriptedClient replace the real authenticator and mechanism where
// only the surrounding control flow matters.
Buffer Bin(std::string_view key, std::string_view bytes) {
  Buffer b;
  bsoncore::AppendBinaryElement(b, key, 0, base::ViewOf(bytes));
  return b;
}

Buffer HelloReply(std::initializer_list<Buffer> extra = {}) {
  std::vector<Buffer> elems = {I32("ok", 1), Bool("isWritablePrimary", true), I32("maxWireVersion", 21)};
  // Extra elements go after the three common ones, so a test names only the field it is about.
  elems.insert(elems.end(), extra.begin(), extra.end());
  return Doc(elems);
}

class RecordingAuthenticator final : public Authenticator {
 public:
  base::Status Auth(const base::Context&, AuthConfig& cfg) override {
    ++auths;
    // Copied here because this is where the handshaker passes on the list from the hello; the test
    // compares it afterwards.
    mechs = cfg.HandshakeInfo.SaslSupportedMechs;
    return nullptr;
  }
  base::Status Reauth(const base::Context&, AuthConfig&) override { return nullptr; }
  int auths = 0;
  std::vector<std::string> mechs;
};

HandshakeOptions Options(std::shared_ptr<Authenticator> a) {
  HandshakeOptions o;
  // A null authenticator is allowed and means that the handshake ends without a login.
  o.Authenticator = std::move(a);
  o.ServerAPI =
      ServerAPIOptions{"1", std::nullopt, std::nullopt};  // the hello goes as OP_MSG, like every later command
  return o;
}

TEST(Handshaker, WhichServersAreAuthenticated) {
  using K = description::ServerKind;
  struct Case {
    K kind;
    // When empty, the default rule applies, which skips arbiters. When set, it decides alone: an
    // arbiter with always is authenticated once, and a standalone with never is not authenticated
    // at all.
    std::function<bool(const description::Server&)> perform;
    bool withAuthenticator;
    int auths;
  };
  auto always = [](const description::Server&) { return true; };
  auto never = [](const description::Server&) { return false; };
  const Case cases[] = {
      {K::Standalone, nullptr, true, 1}, {K::RSPrimary, nullptr, true, 1}, {K::RSArbiter, nullptr, true, 0},
      {K::RSArbiter, always, true, 1},   {K::Standalone, never, true, 0},  {K::Standalone, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    auto recorder = std::make_shared<RecordingAuthenticator>();
    // The recorder exists even when it is not handed over, so its count of 0 can still be checked.
    HandshakeOptions o = Options(c.withAuthenticator ? recorder : nullptr);
    o.PerformAuthentication = c.perform;
    Handshaker h(std::make_shared<const HandshakeOptions>(o));
    // The server kind under test is given here, since the scripted hello reply is the same in each
    // case.
    FakeConnection conn(ServerDesc("a:1", c.kind));
    conn.script.push_back(Body(HelloReply({StrArr("saslSupportedMechs", {"SCRAM-SHA-1"})})));
    ASSERT_TRUE(h.GetHandshakeInformation(base::Context::Background(), conn.Address(), conn).ok());
    EXPECT_TRUE(h.FinishHandshake(base::Context::Background(), conn).ok());
    EXPECT_EQ(recorder->auths, c.auths) << description::String(c.kind);
    // The list is recorded only inside Auth, so there is nothing to compare when Auth was not
    // called.
    if (c.auths) {
      EXPECT_EQ(recorder->mechs, std::vector<std::string>{"SCRAM-SHA-1"});
    }
  }
}

TEST(Handshaker, SpeculativeReplyWithoutAnAttempt) {
  // RecordingAuthenticator offers no speculative first step, so the hello carries none and the
  // reply below answers something that was never asked.
  Handshaker h(std::make_shared<const HandshakeOptions>(Options(std::make_shared<RecordingAuthenticator>())));
  FakeConnection conn(ServerDesc("a:1", description::ServerKind::Standalone));
  conn.script.push_back(Body(HelloReply({SubDoc("speculativeAuthenticate", {I32("done", 1)})})));
  // Reading the hello succeeds even with the unexpected field; the mismatch is reported only by
  // FinishHandshake.
  ASSERT_TRUE(h.GetHandshakeInformation(base::Context::Background(), conn.Address(), conn).ok());
  EXPECT_EQ(conn.SentBody(0).LookupErr("speculativeAuthenticate").ok(), false);
  base::Status st = h.FinishHandshake(base::Context::Background(), conn);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "auth error: speculative auth was not attempted but the server included a response");
}

TEST(Handshaker, HelloFailure) {
  // There is no authenticator here, yet a failed hello must still come back as this package's
  // Error type.
  Handshaker h(std::make_shared<const HandshakeOptions>(Options(nullptr)));
  FakeConnection conn(ServerDesc("a:1", description::ServerKind::Standalone));
  conn.script.push_back(driver::testing::Fail(base::NewError("reset")));
  base::Result<HandshakeInformation> info =
      h.GetHandshakeInformation(base::Context::Background(), conn.Address(), conn);
  ASSERT_FALSE(info.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(info.error().Message().rfind("handshake failure: ", 0), 0u) << info.error().Message();
  EXPECT_NE(base::As<Error>(info.error()), nullptr);
}

// The default mechanism speculates with SCRAM-SHA-256 whatever the server offers, then picks by the list.
TEST(Handshaker, DefaultMechanismChoosesByTheServersList) {
  struct Case {
    // Added to the hello reply. Names are compared exactly: "scram-sha-256" in lower case does not
    // count as SCRAM-SHA-256, so the choice falls to SCRAM-SHA-1, as it does when the list is
    // absent.
    std::vector<Buffer> extra;
    std::string mechanism;
  };
  const std::vector<Case> cases = {
      {{StrArr("saslSupportedMechs", {"SCRAM-SHA-1", "SCRAM-SHA-256"})}, "SCRAM-SHA-256"},
      {{StrArr("saslSupportedMechs", {"SCRAM-SHA-256"})}, "SCRAM-SHA-256"},
      {{StrArr("saslSupportedMechs", {"SCRAM-SHA-1"})}, "SCRAM-SHA-1"},
      {{StrArr("saslSupportedMechs", {"scram-sha-256"})}, "SCRAM-SHA-1"},
      {{}, "SCRAM-SHA-1"},
  };
  for (const Case& c : cases) {
    Cred cred{"db1", "user", "pencil", true, std::nullopt};
    HandshakeOptions o = Options(CreateAuthenticator("", cred).value());
    // Setting this makes the hello ask which mechanisms the user has; the value is sent as
    // saslSupportedMechs.
    o.DBUser = "db1.user";
    Handshaker h(std::make_shared<const HandshakeOptions>(o));
    FakeConnection conn(ServerDesc("a:1", description::ServerKind::Standalone));
    std::vector<Buffer> hello = {I32("ok", 1), Bool("isWritablePrimary", true), I32("maxWireVersion", 21)};
    hello.insert(hello.end(), c.extra.begin(), c.extra.end());
    conn.script.push_back(Body(Doc(hello)));
    // The saslStart reply: a refusal by code.
    conn.script.push_back(
        Body(Doc({I32("ok", 1), I32("conversationId", 1), Bool("done", false), I32("code", 18), Bin("payload", "")})));
    ASSERT_TRUE(h.GetHandshakeInformation(base::Context::Background(), conn.Address(), conn).ok());

    bsoncore::Document sentHello = conn.SentBody(0);
    EXPECT_EQ(TextField(sentHello, "saslSupportedMechs"), "db1.user");
    bsoncore::Document spec = sentHello.LookupErr("speculativeAuthenticate").value().DocumentOK().value();
    EXPECT_EQ(TextField(spec, "mechanism"), "SCRAM-SHA-256");
    EXPECT_EQ(TextField(spec, "db"), "db1");

    // The hello reply held no speculative answer, so a full conversation starts with the mechanism
    // chosen from the list. The scripted refusal ends it after one message, which is enough to see
    // the choice without real SCRAM data.
    base::Status st = h.FinishHandshake(base::Context::Background(), conn);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(),
              "auth error: sasl conversation error: unable to authenticate using mechanism \"" + c.mechanism + "\"");
    // Message 0 was the hello, so message 1 is the saslStart.
    bsoncore::Document start = conn.SentBody(1);
    EXPECT_EQ(TextField(start, "mechanism"), c.mechanism);
    EXPECT_EQ(TextField(start, "$db"), "db1");
    EXPECT_FALSE(start.LookupErr("db").ok()) << "only the speculative form names the database";
    EXPECT_EQ(start.LookupErr("options", "skipEmptyExchange").value().BooleanOK(), true);
  }
}

// What a scripted mechanism saw; it outlives the mechanism, which the conversation owns and drops.
struct Seen {
  // Shared between the client and the test, so the counts can still be read once the client is
  // gone.
  int nexts = 0, closes = 0;
  std::vector<std::string> challenges;
};

// A mechanism complete after `steps` calls of Next.
class ScriptedClient final : public SaslClient {
 public:
  ScriptedClient(int steps, Seen* seen) : steps_(steps), seen_(seen) {}
  // Completion follows from the shared counter, so a client with 0 steps is complete before Next
  // is ever called.
  bool Completed() const override { return seen_->nexts >= steps_; }
  base::Result<std::string> Next(const base::Context&, std::string_view challenge) override {
    seen_->challenges.emplace_back(challenge);
    ++seen_->nexts;
    // The counter has already been raised, so the first answer is "reply1". The test relies on
    // this numbering when it checks each saslContinue.
    return "reply" + std::to_string(seen_->nexts);
  }
  base::Status Start(std::string* mechanism, std::string* payload) override {
    *mechanism = "FAKE";
    *payload = "first";
    return nullptr;
  }
  void Close() override { ++seen_->closes; }

 private:
  int steps_;
  Seen* seen_;
};

TEST(SaslConversation, LoopEndsAndFails) {
  struct Case {
    const char* name;
    int steps;
    std::vector<Buffer> replies;
    std::string error;  // empty: success
    // The conversation id expected in each saslContinue, in order. Its length also fixes how many
    // of them may be sent.
    std::vector<int32_t> continueIDs;
  };
  auto reply = [](int32_t cid, bool done, std::string_view payload) {
    return Doc({I32("ok", 1), I32("conversationId", cid), Bool("done", done), Bin("payload", payload)});
  };
  // The loop ends only when the server says done and the client is complete. With 2 steps and a
  // first reply already done, Next("a") leaves the client incomplete, so "reply1" is sent with id
  // 4. Next("b") then completes it, and as that reply is done too, "reply2" is not sent.
  const std::vector<Case> cases = {
      {"done at once, nothing to send", 0, {reply(3, true, "")}, "", {}},
      {"continuations keep the first id",
       2,
       {reply(5, false, "c1"), reply(9, false, "c2"), reply(9, true, "")},
       "",
       {5, 5}},
      {"done after the last Next sends nothing more", 1, {reply(4, true, "v")}, "", {}},
      {"done while the client still expects more", 2, {reply(4, true, "a"), reply(4, true, "b")}, "", {4}},
      {"code",
       1,
       {Doc({I32("ok", 1), I32("conversationId", 1), I32("code", 18)})},
       "unable to authenticate using mechanism \"FAKE\"",
       {}},
      {"later code",
       2,
       {reply(2, false, "a"), Doc({I32("ok", 1), I32("code", 1)})},
       "unable to authenticate using mechanism \"FAKE\"",
       {2}},
      {"payload not binary",
       1,
       {Doc({I32("ok", 1), Str("payload", "x")})},
       "unable to authenticate using mechanism \"FAKE\": unmarshal error: cannot decode payload into a byte slice",
       {}},
      {"done not a flag",
       1,
       {Doc({I32("ok", 1), Str("done", "yes")})},
       "unable to authenticate using mechanism \"FAKE\": unmarshal error: cannot decode done into a boolean",
       {}},
      {"server error",
       1,
       {Doc({I32("ok", 0), I32("code", 18), Str("codeName", "AuthenticationFailed"),
             Str("errmsg", "Authentication failed.")})},
       "unable to authenticate using mechanism \"FAKE\": (AuthenticationFailed) Authentication failed.",
       {}},
  };
  for (const Case& c : cases) {
    // Declared before the client, which holds a pointer to it, and still needed after the
    // conversation has destroyed that client.
    Seen seen;
    auto client = std::make_unique<ScriptedClient>(c.steps, &seen);
    FakeConnection conn(ServerDesc("a:1", description::ServerKind::Standalone));
    for (const Buffer& r : c.replies) conn.script.push_back(Body(r));
    AuthConfig cfg;
    cfg.Connection = &conn;
    cfg.Description = conn.desc;
    // Ownership of the client moves into the call, so from here on the test can judge it only
    // through seen.
    base::Status st = ConductSaslConversation(base::Context::Background(), cfg, "src", std::move(client));
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
    // Checked for successes and failures alike: the conversation must close the client exactly
    // once on whichever path it leaves.
    EXPECT_EQ(seen.closes, 1) << c.name;
    bsoncore::Document start = conn.SentBody(0);
    EXPECT_EQ(TextField(start, "mechanism"), "FAKE");
    EXPECT_EQ(TextField(start, "$db"), "src");
    // ScriptedClient supplies no options for the start, so the field must be missing, unlike in
    // the SCRAM saslStart above.
    EXPECT_FALSE(start.LookupErr("options").ok());
    // One saslStart plus the expected continuations. An ASSERT is used because the loop below
    // reads the sent messages by index.
    ASSERT_EQ(conn.written.size(), 1 + c.continueIDs.size()) << c.name;
    for (size_t i = 0; i < c.continueIDs.size(); ++i) {
      bsoncore::Document cont = conn.SentBody(i + 1);
      EXPECT_EQ(cont.LookupErr("conversationId").value().Int32OK(), c.continueIDs[i]) << c.name;
      auto payload = cont.LookupErr("payload").value().BinaryOK().value();
      // The answers must go out in the order Next produced them, starting with "reply1" in the
      // first continuation.
      EXPECT_EQ(base::TextOf(payload.second), "reply" + std::to_string(i + 1)) << c.name;
    }
    // Next sees each reply's payload; "done at once" never asks the client at all.
    if (std::string_view(c.name) == "continuations keep the first id") {
      // There were three replies but only two challenges: the last one arrives when the client is
      // already complete and is not passed to it.
      EXPECT_EQ(seen.challenges, (std::vector<std::string>{"c1", "c2"}));
    }
    if (std::string_view(c.name) == "done at once, nothing to send") {
      EXPECT_EQ(seen.nexts, 0);
    }
  }
}

}  // namespace
}  // namespace quarn::driver::auth::handshake_test
