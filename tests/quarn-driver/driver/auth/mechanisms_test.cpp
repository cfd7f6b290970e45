// PLAIN, X.509 and challenge-response against a scripted connection: the documents each sends, on which
// database, and each failure's text.
#include "quarn-driver/driver/auth/mechanisms.h"

#include <gtest/gtest.h>

#include "quarn-driver/driver/executor/fakes.h"

namespace quarn::driver::auth::mechanisms_test {
namespace {

using namespace quarn::testing;  // NOLINT: the document builders
using driver::testing::Body;
using driver::testing::FakeConnection;
using driver::testing::ServerDesc;

// The refusal used by the failure cases. The expected texts render it as the code name in
// parentheses followed by the message, "(AuthenticationFailed) Authentication failed."; the
// numeric code appears in none of them.
Buffer Failed() {
  return Doc({I32("ok", 0), I32("code", 18), Str("codeName", "AuthenticationFailed"),
              Str("errmsg", "Authentication failed.")});
}

// Holds one connection for one authentication. Tests build a new one per attempt, so the written
// commands start at zero and SentBody(0) is the first command of that attempt.
struct OneConnection {
  FakeConnection conn{ServerDesc("a:1", description::ServerKind::Standalone)};
  base::Status Auth(const std::string& mechanism, const Cred& cred, std::vector<Buffer> replies) {
    // The replies are queued before Auth runs, in the order the commands will consume them. The
    // vector is a by-value copy, so moving its buffers out leaves the caller's case intact;
    // ChallengeResponse still reads c.replies[0] afterwards.
    for (Buffer& r : replies) conn.script.push_back(Body(std::move(r)));
    AuthConfig cfg;
    cfg.Connection = &conn;
    cfg.Description = conn.desc;
    // Taking value() assumes that creation succeeds, so the returned status speaks about the
    // conversation alone.
    return CreateAuthenticator(mechanism, cred).value()->Auth(base::Context::Background(), cfg);
  }
};

TEST(Plain, PayloadDatabaseAndFailures) {
  struct Case {
    Cred cred;
    std::vector<Buffer> replies;
    std::string payload;
    std::string error;
  };
  const std::string refused =
      "unable to authenticate using mechanism \"PLAIN\": (AuthenticationFailed) Authentication failed.";
  // The payloads are built with an explicit length because they contain NUL bytes, which would end
  // a plain C string: one NUL, "user", one NUL and "pw" make 1 + 4 + 1 + 2 = 8. The third case has
  // ok set to 1 but done set to false, which must fail even though the server reported no error.
  const std::vector<Case> cases = {
      {{"admin", "user", "pw", true, std::nullopt},
       {Doc({I32("ok", 1), I32("conversationId", 1), Bool("done", true)})},
       std::string("\0user\0pw", 8),
       ""},
      {{"", "", "", true, std::nullopt}, {Doc({I32("ok", 1), Bool("done", true)})}, std::string("\0\0", 2), ""},
      {{"", "user", "pw", true, std::nullopt},
       {Doc({I32("ok", 1), I32("conversationId", 1), Bool("done", false)})},
       std::string("\0user\0pw", 8),
       "unable to authenticate using mechanism \"PLAIN\": unexpected server challenge"},
      {{"", "user", "pw", true, std::nullopt}, {Failed()}, std::string("\0user\0pw", 8), refused},
  };
  for (const Case& c : cases) {
    OneConnection run;
    base::Status st = run.Auth("PLAIN", c.cred, c.replies);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // Holds for the failing cases too: an unexpected challenge is not answered with a second
    // command. The assertion also guards the SentBody(0) below.
    ASSERT_EQ(run.conn.written.size(), 1u);
    bsoncore::Document start = run.conn.SentBody(0);
    EXPECT_EQ(TextField(start, "mechanism"), "PLAIN");
    EXPECT_EQ(TextField(start, "$db"), "$external");
    EXPECT_EQ(base::TextOf(start.LookupErr("payload").value().BinaryOK().value().second), c.payload);
  }
}

// The credential names a user and the server's reply repeats it, yet neither the ordinary command
// nor the speculative document may carry a user field.
TEST(X509, SendsNoUserInEitherForm) {
  Cred cred{"admin", "CN=client,O=test", "", false, std::nullopt};
  OneConnection ok;
  EXPECT_TRUE(ok.Auth("QUARNDB-X509", cred, {Doc({I32("ok", 1), Str("user", "CN=client,O=test")})}).ok());
  bsoncore::Document sent = ok.conn.SentBody(0);
  EXPECT_EQ(sent.LookupErr("authenticate").value().Int32OK(), 1);
  EXPECT_EQ(TextField(sent, "mechanism"), "QUARNDB-X509");
  EXPECT_EQ(TextField(sent, "$db"), "$external");
  EXPECT_FALSE(sent.LookupErr("user").ok());

  OneConnection bad;
  base::Status st = bad.Auth("QUARNDB-X509", cred, {Failed()});
  ASSERT_FALSE(st.ok());
  // A refusal here is reported as a round trip error, unlike PLAIN, whose text names the
  // mechanism.
  EXPECT_EQ(st.error().Message(), "round trip error: (AuthenticationFailed) Authentication failed.");

  auto a = CreateAuthenticator("QUARNDB-X509", cred).value();
  // The cast to a reference throws std::bad_cast if the authenticator does not support
  // speculation, so the test cannot pass by skipping this half.
  auto conv = dynamic_cast<SpeculativeAuthenticator&>(*a).CreateSpeculativeConversation().value();
  bsoncore::Buffer first = conv->FirstMessage().value();
  bsoncore::Document doc(first);
  EXPECT_EQ(TextField(doc, "mechanism"), "QUARNDB-X509");
  EXPECT_FALSE(doc.LookupErr("user").ok());
  EXPECT_FALSE(doc.LookupErr("db").ok());
}

TEST(X509, SpeculativeReplyAuthenticatesWithoutAnotherCommand) {
  HandshakeOptions o;
  o.Authenticator = CreateAuthenticator("QUARNDB-X509", Cred{}).value();
  o.ServerAPI = ServerAPIOptions{"1", std::nullopt, std::nullopt};
  Handshaker h(std::make_shared<const HandshakeOptions>(o));
  FakeConnection conn(ServerDesc("a:1", description::ServerKind::Standalone));
  // The one scripted reply answers the hello and carries the speculative result inside it. No
  // reply is queued for a separate authenticate command.
  conn.script.push_back(Body(Doc({I32("ok", 1), Bool("isWritablePrimary", true), I32("maxWireVersion", 21),
                                  SubDoc("speculativeAuthenticate", {Str("user", "CN=client")})})));
  // The order matters: this call sends the hello and collects the speculative reply, which
  // FinishHandshake then uses to complete authentication.
  ASSERT_TRUE(h.GetHandshakeInformation(base::Context::Background(), conn.Address(), conn).ok());
  EXPECT_TRUE(h.FinishHandshake(base::Context::Background(), conn).ok());
  // Still one write after FinishHandshake, so the hello was the whole exchange.
  EXPECT_EQ(conn.written.size(), 1u);
}

TEST(ChallengeResponse, CommandsKeyAndFailures) {
  struct Case {
    std::string source;
    std::vector<Buffer> replies;
    std::string db;
    std::string key;    // empty: no authenticate command sent
    std::string error;  // empty: success
  };
  const std::string cr = "unable to authenticate using mechanism \"QUARNDB-CR\"";
  // Rows two and three share the nonce "other" and differ in database, yet expect the same key, so
  // the database does not enter it; a different nonce in row one gives a different key. A refusal
  // reads the same whether it answers getnonce or authenticate, while a nonce of the wrong type is
  // reported without the mechanism prefix.
  const std::vector<Case> cases = {
      {"",
       {Doc({I32("ok", 1), Str("nonce", "2375531c32080ae8")}), Doc({I32("ok", 1)})},
       "admin",
       "8b61dab3484f538c0963485c91b42db5",
       ""},
      {"db1",
       {Doc({I32("ok", 1), Str("nonce", "other")}), Doc({I32("ok", 1)})},
       "db1",
       "69359af2b1a2e92ee502bc9bfb8a4b15",
       ""},
      {"",
       {Doc({I32("ok", 1), Str("nonce", "other")}), Failed()},
       "admin",
       "69359af2b1a2e92ee502bc9bfb8a4b15",
       cr + ": (AuthenticationFailed) Authentication failed."},
      {"", {Failed()}, "admin", "", cr + ": (AuthenticationFailed) Authentication failed."},
      {"", {Doc({I32("ok", 1), I32("nonce", 5)})}, "admin", "", "unmarshal error: cannot decode nonce into a string"},
  };
  for (const Case& c : cases) {
    OneConnection run;
    // The user and password are the same in all rows, so a change in the expected key comes from
    // the nonce.
    base::Status st = run.Auth("QUARNDB-CR", Cred{c.source, "user", "pencil", true, std::nullopt}, c.replies);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
    }
    bsoncore::Document getnonce = run.conn.SentBody(0);
    EXPECT_EQ(getnonce.LookupErr("getnonce").value().Int32OK(), 1);
    EXPECT_EQ(TextField(getnonce, "$db"), c.db);
    // Failing at the nonce step must leave one command written, because there is nothing to
    // compute a key from. Otherwise the count of two guards SentBody(1) below.
    ASSERT_EQ(run.conn.written.size(), c.key.empty() ? 1u : 2u);
    if (c.key.empty()) continue;
    bsoncore::Document auth = run.conn.SentBody(1);
    EXPECT_EQ(auth.LookupErr("authenticate").value().Int32OK(), 1);
    EXPECT_EQ(TextField(auth, "user"), "user");
    EXPECT_EQ(TextField(auth, "key"), c.key);
    EXPECT_EQ(TextField(auth, "$db"), c.db);
    // The nonce must go back exactly as the server sent it, since the key was computed over it.
    EXPECT_EQ(TextField(auth, "nonce"), TextField(View(c.replies[0]), "nonce"));
  }
}

}  // namespace
}  // namespace quarn::driver::auth::mechanisms_test
