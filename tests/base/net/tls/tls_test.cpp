/*
 * Runs real TLS handshakes over loopback and checks what each side gets: a connection, the peer's
 * certificates, or an error with a given text. Test authorities issue the certificates, which
 * reach the server as PEM files in a temporary directory and the client as DER bytes in memory.
 * Where both sides take part, one helper runs the handshake and returns a Result for each, and the
 * test goes on with the connections. The stalled handshake sets up its own sockets, because one
 * side must stay silent, and uses a fake clock so that nothing waits in real time.
 */
#include "base/net/tls/tls.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/fake_clock.h"
#include "testing/support/tlscerts/tlscerts.h"

namespace base::net::tls_test {
namespace {

using namespace std::chrono_literals;
using testsupport::CertOptions;
using testsupport::Issued;
using testsupport::TempDir;
using testsupport::TestCA;

// Loops call this repeatedly with one directory and the same file names, which works because each
// context is made right after its own files are written. A failure is recorded and null returned;
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<const TLSServerContext> serverContext(const TempDir& dir, const Issued& server, const TestCA* clientCA,
                                                      ClientCertMode mode, std::string staple = "") {
  TLSServerConfig c;
  c.certificateKeyFile = dir.Write("server.pem", server.certPEM + server.keyPEM);
  if (clientCA != nullptr) c.caFile = dir.Write("client-ca.pem", clientCA->cert().certPEM);
  c.clientCerts = mode;
  c.ocspResponseDER = std::move(staple);
  auto ctx = TLSServerContext::Make(c);
  EXPECT_TRUE(ctx.ok()) << ctx.error().Message();
  return ctx.ok() ? *ctx : nullptr;
}

// Only this CA goes into the pool, so a certificate from another TestCA fails verification.
TLSConfig trusting(const TestCA& ca) {
  TLSConfig c;
  c.RootCAs = std::make_shared<CertPool>();
  c.RootCAs->DER.push_back(ca.cert().certDER);
  return c;
}

Issued clientCert(TestCA& ca) {
  CertOptions o;
  o.subject = {{"C", "GB"}, {"O", "Kelvane"}, {"CN", "client"}};
  o.client = true;
  return ca.Issue(o);
}

TLSCertificate asCertificate(const Issued& i) { return {{i.certDER}, i.keyDER}; }

// Both sides of one handshake over loopback: the server's in a thread, the client's in the caller.
struct Handshake {
  // Starts as an error, so if Accept fails the caller sees a failed server side.
  Result<std::unique_ptr<TLSConn>> server = NewError("not run");
  Result<std::unique_ptr<TLSConn>> client = NewError("not run");
};

Handshake handshake(std::shared_ptr<const TLSServerContext> server, const TLSConfig& client,
                    std::string_view name = "127.0.0.1") {
  Handshake h;
  auto l = Listener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(l.ok());
  // Each side blocks waiting for the other's messages, so they cannot share a thread. This one
  // writes only h.server and the caller only h.client, and the join comes before h is returned.
  std::thread t([&] {
    auto c = (*l)->Accept(Context::Background());
    if (c.ok()) h.server = TLSConn::Server(Context::Background(), std::move(*c), server);
  });
  auto cc = TLSClientContext::Make(client);
  EXPECT_TRUE(cc.ok()) << cc.error().Message();
  auto conn = DefaultDialer().DialConn(Context::Background(), "127.0.0.1", (*l)->Port());
  EXPECT_TRUE(conn.ok());
  h.client = TLSConn::Client(Context::Background(), std::move(*conn), *cc, name);
  // A client that gave up leaves the server waiting for the rest of the handshake.
  if (!h.client.ok()) (*l)->Close();
  t.join();
  return h;
}

// Multiplying by an odd number and keeping the low byte gives a sequence that repeats only after
// 256 bytes; index 20 gives 260, stored as 4.
Buffer pattern(size_t n) {
  Buffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

TEST(TLSTest, BytesGoBothWaysAndTheServerNameIsChecked) {
  TempDir dir;
  TestCA ca("test-ca");
  auto server = serverContext(dir, ca.IssueServer(), nullptr, ClientCertMode::kNone);
  // One server certificate has to match both an IP address and a host name.
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    Handshake h = handshake(server, trusting(ca), name);
    ASSERT_TRUE(h.client.ok()) << name << ": " << h.client.error().Message();
    ASSERT_TRUE(h.server.ok()) << h.server.error().Message();
    TLSConn& c = **h.client;
    TLSConn& s = **h.server;  // valid until the server side is dropped below
    // More than one TLS record each way, written while the other side reads.
    const Buffer out = pattern(100000);
    // A TLS record carries at most 16384 bytes, so 100000 bytes need at least seven. The write has
    // its own thread because it may block until the other side reads.
    std::thread w([&] { EXPECT_FALSE(c.Write(Context::Background(), out).err); });
    Buffer in(out.size());
    IOResult r = ReadFull(Context::Background(), s, in);
    w.join();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(in, out);
    ASSERT_FALSE(s.Write(Context::Background(), ByteView(out).first(10)).err);
    Buffer back(10);
    ASSERT_FALSE(ReadFull(Context::Background(), c, back).err);
    EXPECT_EQ(back, Buffer(out.begin(), out.begin() + 10));
    EXPECT_TRUE(c.PeerCertificatesDER().size() >= 1);
    // Empty because the server's mode is kNone, so it did not ask the client for a certificate.
    EXPECT_TRUE(s.PeerCertificatesDER().empty());
    // The peer closing reads as the end of the stream; our own close as a closed connection.
    s.Close();
    EXPECT_TRUE(Is(c.Read(Context::Background(), back).err, ErrEOF()));
    // Writing to a peer that has gone is an error, not a signal that ends the process.
    (*h.server).reset();
    Error writeErr;
    // The first writes may still succeed into the socket buffers before the peer's reset arrives,
    // so the write is repeated until it fails, at most 20 times.
    for (int i = 0; i < 20 && !writeErr; ++i) writeErr = c.Write(Context::Background(), out).err;
    EXPECT_TRUE(static_cast<bool>(writeErr));
    c.Close();
    EXPECT_TRUE(Is(c.Read(Context::Background(), back).err, ErrClosed()));
    EXPECT_TRUE(Is(c.Write(Context::Background(), back).err, ErrClosed()));
  }
}

// Each failing row has one thing wrong, so the error text shows which check refused it. The last
// row combines a foreign issuer with a wrong name to show that InsecureSkipVerify lets both
// through.
TEST(TLSTest, TheClientRefusesServersItCannotVerify) {
  TempDir dir;
  TestCA ca("test-ca");
  TestCA other("other-ca");
  CertOptions expired;
  expired.subject = {{"CN", "localhost"}};
  expired.ipAddresses = {"127.0.0.1"};
  // Offsets in seconds from now: valid from two days ago until one day ago.
  expired.notBeforeSeconds = -2 * 86400;
  expired.notAfterSeconds = -86400;
  struct Case {
    const char* what;
    Issued cert;
    std::string name;
    bool insecure;
    const char* error;  // empty: the handshake succeeds
  } cases[] = {
      {"untrusted issuer", other.IssueServer(), "127.0.0.1", false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"another address", ca.IssueServer(), "127.0.0.2", false, "certificate verify failed: IP address mismatch"},
      {"another host name", ca.IssueServer(), "db.example.test", false, "certificate verify failed: hostname mismatch"},
      {"expired", ca.Issue(expired), "127.0.0.1", false, "certificate verify failed: certificate has expired"},
      {"untrusted but not checked", other.IssueServer(), "db.example.test", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLSConfig config = trusting(ca);
    config.InsecureSkipVerify = c.insecure;
    Handshake h = handshake(serverContext(dir, c.cert, nullptr, ClientCertMode::kNone), config, c.name);
    if (*c.error == '\0') {
      EXPECT_TRUE(h.client.ok()) << h.client.error().Message();
      continue;
    }
    ASSERT_FALSE(h.client.ok());
    EXPECT_NE(h.client.error().Message().find(c.error), std::string::npos) << h.client.error().Message();
    // Searching backwards from position 0 tests for a prefix. The message starts with the address
    // dialled, not with the name being verified.
    EXPECT_EQ(h.client.error().Message().rfind("handshake 127.0.0.1:", 0), 0u) << h.client.error().Message();
  }
}

// The client CA is configured in each row, even for kNone, so only the mode and the client's
// certificate vary. The server's result decides the outcome, since it is the side that judges the
// client.
TEST(TLSTest, ClientCertificatesOptionalOrRequired) {
  TempDir dir;
  TestCA ca("test-ca");
  TestCA stranger("stranger-ca");
  const Issued server = ca.IssueServer();
  const Issued good = clientCert(ca);
  const Issued untrusted = clientCert(stranger);
  struct Case {
    const char* what;
    ClientCertMode mode;
    // Null means the client offers no certificate.
    const Issued* cert;
    bool accepted;
  } cases[] = {
      {"not asked, none given", ClientCertMode::kNone, nullptr, true},
      {"not asked, one given", ClientCertMode::kNone, &good, true},
      {"optional, none given", ClientCertMode::kOptional, nullptr, true},
      {"optional, trusted", ClientCertMode::kOptional, &good, true},
      {"optional, untrusted", ClientCertMode::kOptional, &untrusted, false},
      {"required, none given", ClientCertMode::kRequired, nullptr, false},
      {"required, trusted", ClientCertMode::kRequired, &good, true},
      {"required, untrusted", ClientCertMode::kRequired, &untrusted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLSConfig config = trusting(ca);
    if (c.cert != nullptr) config.Certificates.push_back(asCertificate(*c.cert));
    Handshake h = handshake(serverContext(dir, server, &ca, c.mode), config);
    ASSERT_EQ(h.server.ok(), c.accepted) << (h.server.ok() ? "" : h.server.error().Message());
    if (!c.accepted) {
      // A missing certificate and one that fails verification are refused with different texts.
      EXPECT_NE(h.server.error().Message().find(c.cert == nullptr ? "peer did not return a certificate"
                                                                  : "certificate verify failed"),
                std::string::npos)
          << h.server.error().Message();
      // In TLS 1.3 the client's side may finish first; the refusal then ends its first read.
      if (h.client.ok()) {
        Buffer b(1);
        EXPECT_TRUE(static_cast<bool>((*h.client)->Read(Context::Background(), b).err));
      }
      continue;
    }
    ASSERT_TRUE(h.client.ok()) << h.client.error().Message();
    // The server sees the client's certificate only when it asked for one and the client gave it.
    const bool seen = c.mode != ClientCertMode::kNone && c.cert != nullptr;
    ASSERT_EQ((*h.server)->PeerCertificatesDER().empty(), !seen);
    if (seen) {
      EXPECT_EQ((*h.server)->PeerCertificatesDER().front(), c.cert->certDER);
    }
  }
}

// The staple must arrive byte for byte. Without one the handshake still succeeds and the client
// reads an empty response.
TEST(TLSTest, AStapledOCSPResponseReachesTheClient) {
  TempDir dir;
  TestCA ca("test-ca");
  const Issued server = ca.IssueServer("http://127.0.0.1:1/");
  const std::string staple = ca.OCSPResponse(server, /*revoked=*/false);
  Handshake with = handshake(serverContext(dir, server, nullptr, ClientCertMode::kNone, staple), trusting(ca));
  ASSERT_TRUE(with.client.ok()) << with.client.error().Message();
  EXPECT_EQ((*with.client)->StapledOCSPResponse(), staple);
  Handshake without = handshake(serverContext(dir, server, nullptr, ClientCertMode::kNone), trusting(ca));
  ASSERT_TRUE(without.client.ok()) << without.client.error().Message();
  EXPECT_TRUE((*without.client)->StapledOCSPResponse().empty());
}

// A peer that accepts the TCP connection and never answers is cut off when the handshake's deadline passes,
// on either side.
TEST(TLSTest, DeadlinesEndAStalledHandshake) {
  TempDir dir;
  TestCA ca("test-ca");
  auto server = serverContext(dir, ca.IssueServer(), nullptr, ClientCertMode::kNone);
  auto client = TLSClientContext::Make(trusting(ca));
  ASSERT_TRUE(client.ok());
  // The side not under test stays open in its local variable and sends nothing, so the handshake
  // meets silence and not an end of stream.
  for (bool serverSide : {false, true}) {
    SCOPED_TRACE(serverSide ? "server" : "client");
    auto l = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    auto dialed = DefaultDialer().DialConn(Context::Background(), "127.0.0.1", (*l)->Port());
    ASSERT_TRUE(dialed.ok());
    auto accepted = (*l)->Accept(Context::Background());
    ASSERT_TRUE(accepted.ok());
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), 30s);
    // Whether the clock moves before the handshake starts or while it is blocked, the deadline has
    // passed and the result is the same.
    std::jthread deadline([&] { clock.Advance(30s); });
    auto r = serverSide ? TLSConn::Server(ctx, std::move(*accepted), server)
                        : TLSConn::Client(ctx, std::move(*dialed), *client, "127.0.0.1");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), DeadlineExceeded())) << r.error().Message();
    const auto* ne = As<NetError>(r.error());
    ASSERT_NE(ne, nullptr);
    EXPECT_TRUE(ne->Timeout());
  }
}

TEST(TLSTest, CancellingEndsABlockedReadAndClosesTheConnection) {
  TempDir dir;
  TestCA ca("test-ca");
  Handshake h = handshake(serverContext(dir, ca.IssueServer(), nullptr, ClientCertMode::kNone), trusting(ca));
  ASSERT_TRUE(h.client.ok() && h.server.ok());
  CancelableContext cc = WithCancel(Context::Background());
  // The cancel may come before or during the read; either way the read must end with
  // ContextCanceled.
  std::jthread canceller([&] { cc.cancel(); });
  Buffer b(4);
  IOResult r = (*h.client)->Read(cc.ctx, b);
  EXPECT_TRUE(Is(r.err, ContextCanceled())) << r.err.Message();
  // The connection is finished, and the peer sees it end.
  EXPECT_TRUE(Is((*h.client)->Read(Context::Background(), b).err, ErrClosed()));
  EXPECT_TRUE(Is((*h.server)->Read(Context::Background(), b).err, ErrEOF()));
}

// Each row breaks one thing, and the error must begin with the given text, which tells a bad
// certificate, key and CA file apart.
TEST(TLSTest, BadServerConfigurationsNameTheirFile) {
  TempDir dir;
  TestCA ca("test-ca");
  const Issued a = ca.IssueServer();
  const Issued b = ca.IssueServer();
  struct Case {
    const char* what;
    std::string file;
    ClientCertMode mode;
    // Empty means no CA file is configured, which is refused once the mode asks for client
    // certificates.
    std::string caFile;
    const char* error;
  } cases[] = {
      {"missing", dir.path() + "/absent.pem", ClientCertMode::kNone, "", "tls: certificate "},
      {"key of another certificate", dir.Write("mixed.pem", a.certPEM + b.keyPEM), ClientCertMode::kNone, "",
       "tls: key"},
      {"client certificates without a CA", dir.Write("a.pem", a.certPEM + a.keyPEM), ClientCertMode::kOptional, "",
       "tls: client certificates need a CA file"},
      {"unreadable CA", dir.Write("a2.pem", a.certPEM + a.keyPEM), ClientCertMode::kRequired,
       dir.path() + "/absent-ca.pem", "tls: CA file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLSServerConfig config{c.file, c.caFile, c.mode, ""};
    auto r = TLSServerContext::Make(config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
  TLSConfig badKey = trusting(ca);
  // The client's certificate and key come from memory, so this mismatch is reported without a file
  // name. The private key of b does not fit the public key in a's certificate.
  badKey.Certificates.push_back({{a.certDER}, b.keyDER});
  auto r = TLSClientContext::Make(badKey);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tls: the client key does not match its certificate");
}

}  // namespace
}  // namespace base::net::tls_test
