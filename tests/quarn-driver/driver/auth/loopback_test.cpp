// Authentication of real loopback connections to quarnsim: each mechanism with and without the speculative
// first step, the mechanism negotiated from the server's list, and the failures' texts (never the password).
#include <gtest/gtest.h>

#include "quarn-driver/driver/auth/auth.h"
#include "quarn-driver/driver/auth/scram.h"
#include "quarn-driver/driver/topology/loopback_fixture.h"

namespace quarn::driver::auth {
namespace {

using driver::testing::Sim;

quarnsim::StartOptions AuthServer(int sha256Iterations = 15000) {
  quarnsim::StartOptions o;
  o.server.authEnabled = true;
  o.server.scramSha256Iterations = sha256Iterations;
  o.server.users = {
      {"admin", "alice", "correct horse", {}},
      {"admin", "old", "legacy pw", {"SCRAM-SHA-1"}},
      {"db1", "bob", "p\xC2\xADw", {}},  // the soft hyphen vanishes under SASLprep on both sides
  };
  return o;
}

struct Login {
  std::string mechanism;
  std::string source;
  std::string user;
  std::string password;
  bool askMechs = true;  // a negotiated login asks the server for the user's mechanisms
};

std::vector<topology::ConnectionOption> WithLogin(const Login& l) {
  Cred cred{l.source, l.user, l.password, true, std::nullopt};
  HandshakeOptions o;
  o.Authenticator = CreateAuthenticator(l.mechanism, cred).value();
  if (l.askMechs) o.DBUser = sourceOrAdmin(cred) + "." + l.user;
  return {topology::WithHandshakerFn(NewHandshakerFactory(std::move(o)))};
}

// A command only an authenticated connection may run.
base::Status Ping(Sim& sim) {
  Operation op = sim.Op([](bsoncore::Buffer& d) { bsoncore::AppendInt32Element(d, "listDatabases", 1); }, "admin");
  return op.Execute(base::Context::Background());
}

std::vector<std::string> SaslStarts(Sim& sim) {
  std::vector<std::string> mechs;
  for (const auto& c : sim.sim->record().Named("saslStart")) {
    auto m = bsoncore::Document(c.body).LookupErr("mechanism");
    mechs.push_back(m.ok() ? m->StringValueOK().value_or("?") : "?");
  }
  return mechs;
}

TEST(AuthLoopback, MechanismsSpeculativeAndNegotiated) {
  struct Case {
    Login login;
    std::vector<std::string> saslStarts;  // empty: the speculative step in the hello was taken up
  };
  const std::vector<Case> cases = {
      {{"", "", "alice", "correct horse"}, {}},
      {{"SCRAM-SHA-256", "", "alice", "correct horse"}, {}},
      {{"SCRAM-SHA-1", "admin", "alice", "correct horse"}, {}},
      {{"", "db1", "bob", "pw"}, {}},
      {{"SCRAM-SHA-1", "", "old", "legacy pw"}, {}},
      // No SCRAM-SHA-256 keys: the server does not take up the speculative step, and the hello's list of the
      // user's mechanisms leads to SCRAM-SHA-1.
      {{"", "", "old", "legacy pw"}, {"SCRAM-SHA-1"}},
  };
  for (const Case& c : cases) {
    Sim sim(AuthServer(), WithLogin(c.login));
    base::Status st = Ping(sim);
    EXPECT_TRUE(st.ok()) << c.login.user << " " << c.login.mechanism << ": " << st.error().Message();
    EXPECT_EQ(SaslStarts(sim), c.saslStarts) << c.login.user << " " << c.login.mechanism;
    EXPECT_EQ(sim.sim->record().Named("saslContinue").size(), 1u) << "the empty exchange is skipped";
  }
}

TEST(AuthLoopback, UnauthenticatedConnectionIsRefused) {
  Sim sim(AuthServer(), {topology::WithHandshakerFn(NewHandshakerFactory(HandshakeOptions{}))});
  base::Status st = Ping(sim);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("requires authentication"), std::string::npos) << st.error().Message();
}

TEST(AuthLoopback, Failures) {
  struct Case {
    Login login;
    int sha256Iterations;
    std::string error;  // the authentication error's text
  };
  const std::string refused = "(AuthenticationFailed) Authentication failed.";
  const std::vector<Case> cases = {
      // The speculative conversation is finished directly.
      {{"", "", "alice", "wrong secret"},
       15000,
       "auth error: unable to authenticate using mechanism \"SCRAM-SHA-256\": " + refused},
      {{"SCRAM-SHA-1", "", "alice", "wrong secret"},
       15000,
       "auth error: unable to authenticate using mechanism \"SCRAM-SHA-1\": " + refused},
      // An unknown user's speculative step is not taken up; the full conversation fails.
      {{"SCRAM-SHA-256", "", "nobody", "wrong secret", false},
       15000,
       "auth error: sasl conversation error: unable to authenticate using mechanism \"SCRAM-SHA-256\": " + refused},
      {{"", "", "alice", "correct horse"},
       4095,
       "auth error: unable to authenticate using mechanism \"SCRAM-SHA-256\": server's iteration count 4095 is below "
       "the minimum 4096"},
  };
  for (const Case& c : cases) {
    Sim sim(AuthServer(c.sha256Iterations), WithLogin(c.login));
    base::Status st = Ping(sim);
    ASSERT_FALSE(st.ok()) << c.error;
    const Error* authErr = base::As<Error>(st.error());
    ASSERT_NE(authErr, nullptr) << st.error().Message();
    EXPECT_EQ(authErr->Message(), c.error);
    EXPECT_EQ(st.error().Message().find("secret"), std::string::npos) << st.error().Message();
  }
}

// The full conversation (saslStart, then saslContinue), as run when the server did not take up the
// speculative step: on a connection that was handshaken without authentication.
TEST(AuthLoopback, FullConversation) {
  struct Case {
    Login login;
    std::vector<std::string> serverMechs;  // the hello's list, for the negotiated login
    std::string saslStart;
    std::string error;  // empty: authenticated
  };
  const std::string refused = "(AuthenticationFailed) Authentication failed.";
  const std::vector<Case> cases = {
      {{"", "", "alice", "correct horse"}, {"SCRAM-SHA-1", "SCRAM-SHA-256"}, "SCRAM-SHA-256", ""},
      {{"", "", "old", "legacy pw"}, {"SCRAM-SHA-1"}, "SCRAM-SHA-1", ""},
      {{"SCRAM-SHA-1", "", "alice", "correct horse"}, {}, "SCRAM-SHA-1", ""},
      {{"SCRAM-SHA-256", "db1", "bob", "pw"}, {}, "SCRAM-SHA-256", ""},
      {{"", "", "old", "wrong secret"},
       {"SCRAM-SHA-1"},
       "SCRAM-SHA-1",
       "sasl conversation error: unable to authenticate using mechanism \"SCRAM-SHA-1\": " + refused},
      {{"SCRAM-SHA-256", "", "old", "legacy pw"},
       {},
       "SCRAM-SHA-256",
       "sasl conversation error: unable to authenticate using mechanism \"SCRAM-SHA-256\": " + refused},
  };
  for (const Case& c : cases) {
    Sim sim(AuthServer(), {topology::WithHandshakerFn(NewHandshakerFactory(HandshakeOptions{}))});
    base::Context ctx = base::Context::Background();
    std::shared_ptr<driver::Connection> conn = sim.server->Connection(ctx).value();
    Cred cred{c.login.source, c.login.user, c.login.password, true, std::nullopt};
    std::shared_ptr<Authenticator> a = CreateAuthenticator(c.login.mechanism, cred).value();
    AuthConfig cfg;
    cfg.Connection = conn.get();
    cfg.Description = conn->Description();
    cfg.HandshakeInfo.SaslSupportedMechs = c.serverMechs;
    base::Status st = a->Auth(ctx, cfg);
    ASSERT_TRUE(conn->Close().ok());
    EXPECT_EQ(SaslStarts(sim), std::vector<std::string>{c.saslStart}) << c.login.user;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.login.user << ": " << st.error().Message();
      EXPECT_TRUE(Ping(sim).ok()) << "the same connection is now authenticated";
      EXPECT_EQ(sim.server->dials, 1);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(st.error().Message().find("secret"), std::string::npos);
    }
  }
}

TEST(AuthLoopback, IterationCountAtTheMinimumIsAccepted) {
  Sim sim(AuthServer(4096), WithLogin({"SCRAM-SHA-256", "", "alice", "correct horse"}));
  base::Status st = Ping(sim);
  EXPECT_TRUE(st.ok()) << st.error().Message();
}

}  // namespace
}  // namespace quarn::driver::auth
