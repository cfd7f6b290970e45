#include <gtest/gtest.h>

#include "tests/testing/quarnsim/tls/tls_fixture.h"

namespace quarnsim::testing {
namespace {

TEST(QuarnsimTLS, ServesCommandsOverTLSAndRefusesPlainClients) {
  Pki pki;
  StartOptions opts;
  opts.server.tls = pki.serverConfig(ClientCertMode::kNone);
  auto sim = StartSim(std::move(opts));
  ASSERT_NE(sim, nullptr);
  TLSClient c = ConnectTLS(*sim, pki.ca, nullptr);
  ASSERT_NE(c.raw, nullptr) << c.err.Message();
  EXPECT_TRUE(Pings(*c.raw));
  auto hello = c.raw->Command("admin", Doc().Int32("hello", 1).Build());
  ASSERT_TRUE(hello);
  EXPECT_TRUE(Field(*hello, "isWritablePrimary").Boolean());
  // A client speaking plain TCP gets no answer: its message is not a TLS handshake.
  RawClient plain(sim->port());
  EXPECT_FALSE(plain.Command("admin", Doc().Int32("ping", 1).Build()));
  EXPECT_TRUE(Pings(*c.raw));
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
    TLSClient c = ConnectTLS(*sim, pki.ca, k.cert);
    // With TLS 1.3 the client's handshake may end before the server refuses it: the refusal then shows as
    // an unanswered first command.
    const bool served = c.raw != nullptr && Pings(*c.raw);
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
    TLSClient c = ConnectTLS(*sim, pki.ca, nullptr);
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
