#include <gtest/gtest.h>

#include "base/net/tls/tls.h"
#include "testing/support/tlscerts/tlscerts.h"
#include "tests/testing/quarnsim/sim_fixture.h"

namespace quarnsim::testing {
namespace {

using base::net::ClientCertMode;
using testsupport::CertOptions;
using testsupport::Issued;
using testsupport::TempDir;
using testsupport::TestCA;

// A test's certificates: one authority for the server and the clients it trusts, one stranger.
struct Pki {
  TempDir dir;
  TestCA ca{"quarnsim-test-ca"};
  TestCA stranger{"stranger-ca"};
  Issued server = ca.IssueServer();

  Issued client(TestCA& issuer, const std::string& cn = "client") {
    CertOptions o;
    o.subject = {{"C", "GB"}, {"O", "Kelvane"}, {"CN", cn}};
    o.client = true;
    return issuer.Issue(o);
  }

  base::net::TLSServerConfig serverConfig(ClientCertMode mode, std::string staple = "") {
    return {dir.Write("server.pem", server.certPEM + server.keyPEM), dir.Write("ca.pem", ca.cert().certPEM), mode,
            std::move(staple)};
  }
};

struct TLSClient {
  std::unique_ptr<RawClient> raw;
  std::string staple;
  base::Error err;
};

// Connects over TLS trusting the test's authority, presenting `cert` when given.
TLSClient connectTLS(Server& sim, const TestCA& ca, const Issued* cert) {
  base::TLSConfig config;
  config.RootCAs = std::make_shared<base::CertPool>();
  config.RootCAs->DER.push_back(ca.cert().certDER);
  if (cert != nullptr) config.Certificates.push_back({{cert->certDER}, cert->keyDER});
  TLSClient out;
  auto ctx = base::net::TLSClientContext::Make(config);
  EXPECT_TRUE(ctx.ok());
  auto conn = base::net::DefaultDialer().DialConn(base::Context::Background(), "127.0.0.1", sim.port());
  EXPECT_TRUE(conn.ok());
  auto tls = base::net::TLSConn::Client(base::Context::Background(), std::move(*conn), *ctx, "localhost");
  if (!tls.ok()) {
    out.err = tls.error();
    return out;
  }
  out.staple = (*tls)->StapledOCSPResponse();
  out.raw = std::make_unique<RawClient>(std::move(*tls));
  return out;
}

bool pings(RawClient& c) {
  auto r = c.Command("admin", Doc().Int32("ping", 1).Build());
  return r && Ok(*r) == 1.0;
}

TEST(QuarnsimTLS, ServesCommandsOverTLSAndRefusesPlainClients) {
  Pki pki;
  StartOptions opts;
  opts.server.tls = pki.serverConfig(ClientCertMode::kNone);
  auto sim = StartSim(std::move(opts));
  ASSERT_NE(sim, nullptr);
  TLSClient c = connectTLS(*sim, pki.ca, nullptr);
  ASSERT_NE(c.raw, nullptr) << c.err.Message();
  EXPECT_TRUE(pings(*c.raw));
  auto hello = c.raw->Command("admin", Doc().Int32("hello", 1).Build());
  ASSERT_TRUE(hello);
  EXPECT_TRUE(Field(*hello, "isWritablePrimary").Boolean());
  // A client speaking plain TCP gets no answer: its message is not a TLS handshake.
  RawClient plain(sim->port());
  EXPECT_FALSE(plain.Command("admin", Doc().Int32("ping", 1).Build()));
  EXPECT_TRUE(pings(*c.raw));
  // Stopping joins the connections' threads, so the count is final.
  sim->Stop();
  EXPECT_EQ(sim->rejectedConnections(), 1);
}

TEST(QuarnsimTLS, ClientCertificateModes) {
  Pki pki;
  const Issued trusted = pki.client(pki.ca);
  const Issued untrusted = pki.client(pki.stranger);
  struct Case {
    const char* what;
    ClientCertMode mode;
    const Issued* cert;
    bool served;
  } cases[] = {
      {"optional, none", ClientCertMode::kOptional, nullptr, true},
      {"optional, trusted", ClientCertMode::kOptional, &trusted, true},
      {"optional, untrusted", ClientCertMode::kOptional, &untrusted, false},
      {"required, none", ClientCertMode::kRequired, nullptr, false},
      {"required, trusted", ClientCertMode::kRequired, &trusted, true},
      {"required, untrusted", ClientCertMode::kRequired, &untrusted, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    StartOptions opts;
    opts.server.tls = pki.serverConfig(k.mode);
    auto sim = StartSim(std::move(opts));
    ASSERT_NE(sim, nullptr);
    TLSClient c = connectTLS(*sim, pki.ca, k.cert);
    // With TLS 1.3 the client's handshake may end before the server refuses it: the refusal then shows as
    // an unanswered first command.
    const bool served = c.raw != nullptr && pings(*c.raw);
    EXPECT_EQ(served, k.served);
    sim->Stop();
    EXPECT_EQ(sim->rejectedConnections(), k.served ? 0 : 1);
  }
}

TEST(QuarnsimTLS, StaplesTheConfiguredOCSPResponse) {
  Pki pki;
  pki.server = pki.ca.IssueServer("http://127.0.0.1:9/ocsp");
  for (bool revoked : {false, true}) {
    const std::string staple = pki.ca.OCSPResponse(pki.server, revoked);
    StartOptions opts;
    opts.server.tls = pki.serverConfig(ClientCertMode::kNone, staple);
    auto sim = StartSim(std::move(opts));
    ASSERT_NE(sim, nullptr);
    TLSClient c = connectTLS(*sim, pki.ca, nullptr);
    ASSERT_NE(c.raw, nullptr) << c.err.Message();
    // The server staples what it was given, whatever it says: judging it is the client's business.
    EXPECT_EQ(c.staple, staple);
  }
}

TEST(QuarnsimTLS, ABadCertificateFileStopsTheStart) {
  Pki pki;
  StartOptions opts;
  opts.server.tls = pki.serverConfig(ClientCertMode::kNone);
  opts.server.tls->certificateKeyFile = pki.dir.path() + "/missing.pem";
  auto sim = Server::Start(std::move(opts));
  ASSERT_FALSE(sim.ok());
  EXPECT_EQ(sim.error().Message().rfind("tls: certificate " + pki.dir.path() + "/missing.pem", 0), 0u)
      << sim.error().Message();
}

}  // namespace
}  // namespace quarnsim::testing
