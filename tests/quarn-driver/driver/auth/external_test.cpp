// PLAIN, challenge-response and X.509 against quarnsim over loopback: each mechanism logs in, each failure has
// its text (never the password), and X.509 takes the identity from the client certificate, speculatively in
// the hello when the server answers it there.
#include <gtest/gtest.h>

#include "quarn-driver/driver/auth/auth.h"
#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "testing/support/tlscerts/tlscerts.h"

namespace quarn::driver::auth {
namespace {

using driver::testing::Sim;

struct Pki {
  testsupport::TempDir dir;
  testsupport::TestCA ca{"auth test root"};
  testsupport::Issued server = ca.IssueServer();
  testsupport::Issued client = [this] {
    testsupport::CertOptions o;
    o.subject = {{"C", "GB"}, {"O", "Kelvane"}, {"CN", "client"}};
    o.client = true;
    return ca.Issue(o);
  }();
};

quarnsim::StartOptions Server(Pki& pki) {
  quarnsim::StartOptions o;
  o.server.authEnabled = true;
  o.server.users = {
      {"$external", "ldapuser", "plain secret", {"PLAIN"}},
      {"admin", "old", "cr secret", {"QUARNDB-CR"}},
      {"db1", "old1", "cr secret", {"QUARNDB-CR"}},
      {"$external", "CN=client,O=Kelvane,C=GB", "", {"QUARNDB-X509"}},
  };
  base::net::TLSServerConfig tls;
  tls.certificateKeyFile = pki.dir.Write("server.pem", pki.server.certPEM + pki.server.keyPEM);
  tls.caFile = pki.dir.Write("ca.pem", pki.ca.cert().certPEM);
  tls.clientCerts = base::net::ClientCertMode::kOptional;
  o.server.tls = tls;
  return o;
}

struct ExternalLogin {
  std::string mechanism;
  std::string source;
  std::string user;
  std::string password;
  bool clientCert = false;
};

std::vector<topology::ConnectionOption> Options(const Pki& pki, const ExternalLogin& l) {
  HandshakeOptions o;
  o.Authenticator = CreateAuthenticator(l.mechanism, Cred{l.source, l.user, l.password, true, std::nullopt}).value();
  base::TLSConfig tls;
  tls.RootCAs = std::make_shared<base::CertPool>();
  tls.RootCAs->DER.push_back(pki.ca.cert().certDER);
  if (l.clientCert) tls.Certificates.push_back({{pki.client.certDER}, pki.client.keyDER});
  return {topology::WithHandshakerFn(NewHandshakerFactory(std::move(o))), topology::WithTLSConfig(tls),
          // Revocation is not what these tests are about; the server staples nothing and lists no responder.
          topology::WithOCSPVerifier([](const base::Context&, const std::vector<std::string>&, const std::string&) {
            return base::Status(nullptr);
          })};
}

TEST(ExternalMechanisms, LoginsAndFailures) {
  Pki pki;
  const std::string refused = "(AuthenticationFailed) Authentication failed.";
  struct Case {
    ExternalLogin login;
    std::string error;     // the authentication error's text; empty: logged in
    size_t authenticates;  // "authenticate" commands the server received
  };
  const std::vector<Case> cases = {
      {{"PLAIN", "admin", "ldapuser", "plain secret"}, "", 0},
      {{"PLAIN", "", "ldapuser", "wrong secret"},
       "auth error: unable to authenticate using mechanism \"PLAIN\": " + refused,
       0},
      {{"QUARNDB-CR", "", "old", "cr secret"}, "", 1},
      {{"QUARNDB-CR", "db1", "old1", "cr secret"}, "", 1},
      {{"QUARNDB-CR", "", "old", "wrong secret"},
       "auth error: unable to authenticate using mechanism \"QUARNDB-CR\": " + refused,
       1},
      // The server answers the speculative X.509 message in the hello: nothing more is sent.
      {{"QUARNDB-X509", "", "ignored name", "", true}, "", 0},
      // Without a certificate the hello carries no answer, and the full attempt fails.
      {{"QUARNDB-X509", "", "", "", false},
       "auth error: round trip error: (AuthenticationFailed) no client certificate was presented",
       1},
  };
  for (const Case& c : cases) {
    Sim sim(Server(pki), Options(pki, c.login));
    base::Status st = sim.Op([](bsoncore::Buffer& d) { bsoncore::AppendInt32Element(d, "listDatabases", 1); }, "admin")
                          .Execute(base::Context::Background());
    const std::string name = c.login.mechanism + " " + c.login.user;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << name;
      const Error* authErr = base::As<Error>(st.error());
      ASSERT_NE(authErr, nullptr) << st.error().Message();
      EXPECT_EQ(authErr->Message(), c.error) << name;
      EXPECT_EQ(st.error().Message().find("secret"), std::string::npos) << st.error().Message();
    }
    EXPECT_EQ(sim.sim->record().Named("authenticate").size(), c.authenticates) << name;
    for (const auto& cmd : sim.sim->record().Named("authenticate")) {
      EXPECT_FALSE(bsoncore::Document(cmd.body).LookupErr("user").ok() && c.login.mechanism == "QUARNDB-X509")
          << "X.509 never names the user";
    }
    if (c.login.mechanism == "PLAIN") {
      auto starts = sim.sim->record().Named("saslStart");
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0].db, "$external");
    }
  }
}

}  // namespace
}  // namespace quarn::driver::auth
