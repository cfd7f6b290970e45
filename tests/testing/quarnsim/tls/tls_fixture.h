#pragma once
// Certificates and TLS connections for the tests of quarnsim's TLS and of the mechanisms that need it.
#include <memory>
#include <string>

#include "base/net/tls/tls.h"
#include "testing/support/tlscerts/tlscerts.h"
#include "tests/testing/quarnsim/sim_fixture.h"

namespace quarnsim::testing {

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

  // A client certificate with subject C=GB, O=Kelvane, CN=<cn> ("CN=<cn>,O=Kelvane,C=GB" in RFC 2253 form).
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
  std::unique_ptr<RawClient> raw;  // null when the handshake failed
  std::string staple;
  base::Error err;
};

// Connects over TLS trusting `ca`, presenting `cert` when given.
inline TLSClient ConnectTLS(Server& sim, const TestCA& ca, const Issued* cert) {
  base::TLSConfig config;
  config.RootCAs = std::make_shared<base::CertPool>();
  config.RootCAs->DER.push_back(ca.cert().certDER);
  if (cert != nullptr) config.Certificates.push_back({{cert->certDER}, cert->keyDER});
  TLSClient out;
  auto ctx = base::net::TLSClientContext::Make(config);
  EXPECT_TRUE(ctx.ok());
  auto conn = base::net::DefaultDialer().DialConn(base::Context::Background(), "127.0.0.1", sim.port());
  EXPECT_TRUE(conn.ok());
  if (!ctx.ok() || !conn.ok()) return out;
  auto tls = base::net::TLSConn::Client(base::Context::Background(), std::move(*conn), *ctx, "localhost");
  if (!tls.ok()) {
    out.err = tls.error();
    return out;
  }
  out.staple = (*tls)->StapledOCSPResponse();
  out.raw = std::make_unique<RawClient>(std::move(*tls));
  return out;
}

}  // namespace quarnsim::testing
