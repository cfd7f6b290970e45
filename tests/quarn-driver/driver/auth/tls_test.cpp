// Driver connections over TLS to quarnsim on loopback: the server's chain checked against the given roots
// and its name, the revocation check run on every verified chain (with the stapled response), and each
// failure ending the connect.
#include <gtest/gtest.h>

#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "testing/support/tlscerts/tlscerts.h"

namespace quarn::driver::topology {
namespace {

using driver::testing::Sim;

// The members are initialised in the order they are declared, and each needs the ones before it:
// the certificate is issued by ca, and the staple is made by ca for that certificate. Keep this
// order when adding members.
struct TLSServer {
  testsupport::TestCA ca{"test root"};
  testsupport::Issued server = ca.IssueServer();
  std::string staple = ca.OCSPResponse(server, false);
  testsupport::TempDir dir;

  quarnsim::StartOptions Options() {
    quarnsim::StartOptions o;
    base::net::TLSServerConfig tls;
    // Certificate and key go into one PEM file inside dir, so the fixture has to outlive the
    // server that uses the path.
    tls.certificateKeyFile = dir.Write("server.pem", server.certPEM + server.keyPEM);
    tls.ocspResponseDER = staple;
    o.server.tls = tls;
    return o;
  }
};

// Running a command needs a connection, so a failed TLS handshake comes back as this command's
// status.
base::Status Ping(Sim& sim) {
  return sim.Op([](bsoncore::Buffer& d) { bsoncore::AppendInt32Element(d, "ping", 1); }, "admin")
      .Execute(base::Context::Background());
}

TEST(ConnectionTLS, VerificationAndRevocationCheck) {
  TLSServer srv;
  testsupport::TestCA other("another root");
  struct Seen {
    int checks = 0;
    std::vector<std::string> chain;
    std::string staple;
  };
  struct Case {
    const char* name;
    bool trustServer;
    bool skipVerify;
    bool withVerifier;
    // A null verdict makes the verifier return an ok status; any other value is returned as its
    // refusal.
    base::Error verdict;
    std::string error;  // a part of the connect error; empty: connected
    int checks;
  };
  const base::Error revoked = base::NewError("certificate is revoked");
  // The second row shows that a verified chain without a configured verifier fails rather than
  // skipping the check. In the fifth, the verifier would say revoked, yet the connect succeeds,
  // which proves it was not called.
  const std::vector<Case> cases = {
      {"verified and checked", true, false, true, nullptr, "", 1},
      {"no revocation check configured", true, false, false, nullptr,
       "error occurred during connection handshake: OCSP verification failed: no OCSP cache provided", 0},
      {"revoked", true, false, true, revoked, "error occurred during connection handshake: certificate is revoked", 1},
      {"verification off: no check", false, true, false, nullptr, "", 0},
      {"verification off: verifier not asked", true, true, true, revoked, "", 0},
      {"unknown root", false, false, true, nullptr, "error occurred during connection handshake", 0},
  };
  for (const Case& c : cases) {
    // The count starts at zero for each row, and the verifier shares ownership because it is
    // stored in the connection options.
    auto seen = std::make_shared<Seen>();
    base::TLSConfig cfg;
    cfg.RootCAs = std::make_shared<base::CertPool>();
    // The server always presents a certificate from srv.ca, so trusting the other root makes its
    // chain unverifiable.
    cfg.RootCAs->DER.push_back(c.trustServer ? srv.ca.cert().certDER : other.cert().certDER);
    cfg.InsecureSkipVerify = c.skipVerify;
    std::vector<ConnectionOption> opts = {WithTLSConfig(cfg)};
    if (c.withVerifier) {
      base::Error verdict = c.verdict;
      opts.push_back(WithOCSPVerifier(
          [seen, verdict](const base::Context&, const std::vector<std::string>& chain, const std::string& staple) {
            ++seen->checks;
            seen->chain = chain;
            seen->staple = staple;
            return base::Status(verdict);
          }));
    }
    Sim sim(srv.Options(), opts);
    base::Status st = Ping(sim);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << c.name << ": " << st.error().Message();
    }
    EXPECT_EQ(seen->checks, c.checks) << c.name;
    // The verifier gets the server's own certificate first in the chain, and the stapled response
    // byte for byte as the server was given it.
    if (seen->checks) {
      ASSERT_FALSE(seen->chain.empty());
      EXPECT_EQ(seen->chain[0], srv.server.certDER);
      EXPECT_EQ(seen->staple, srv.staple);
    }
  }
}

TEST(ConnectionTLS, SettingsThatCannotBeLoaded) {
  TLSServer srv;
  base::TLSConfig cfg;
  // Neither text can be parsed. Setting up the options reports nothing; the error appears when the
  // connection is made.
  cfg.Certificates.push_back({{"not a certificate"}, "not a key"});
  Sim sim(srv.Options(), {WithTLSConfig(cfg)});
  base::Status st = Ping(sim);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("error occurred during connection handshake"), std::string::npos);
  EXPECT_EQ(st.error().Message().find("not a key"), std::string::npos) << "key material never shows";
}

}  // namespace
}  // namespace quarn::driver::topology
