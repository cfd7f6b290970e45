/*
 * Logs in to a running simulated server by PLAIN, by nonce challenge and by client certificate,
 * and checks both the reply and what the connection may do afterwards. Each test starts one server
 * with the same four users and runs its table of cases against it. Authentication belongs to a
 * connection, so a case opens a new one, sends its login, compares code and message, then probes
 * with a find. The challenge needs two commands in order on one connection, while the certificate
 * cases need a TLS server and a client certificate chosen before the handshake.
 */
#include <gtest/gtest.h>

#include "tests/testing/quarnsim/client_digest.h"
#include "tests/testing/quarnsim/tls/tls_fixture.h"

namespace quarnsim::testing {
namespace {

// The mechanism becomes a list of one, so a user made here can log in one way and serves as the
// wrong-mechanism case for the others.
server::UserOptions user(std::string db, std::string name, std::string password, std::string mechanism) {
  return {std::move(db), std::move(name), std::move(password), {std::move(mechanism)}};
}

// Without a TLS configuration the server takes plain TCP, which is enough for PLAIN and the
// challenge. The certificate user's name is the whole subject string, since that is what the
// server looks up.
std::unique_ptr<Server> startWithUsers(std::optional<base::net::TLSServerConfig> tls = std::nullopt) {
  StartOptions opts;
  opts.server.authEnabled = true;
  opts.server.users = {
      user("$external", "alice", "pencil", "PLAIN"),
      user("admin", "bob", "sesame", "SCRAM-SHA-256"),
      user("admin", "carol", "s3cret", "QUARNDB-CR"),
      user("$external", "CN=client,O=Kelvane,C=GB", "", "QUARNDB-X509"),
  };
  opts.server.tls = std::move(tls);
  return StartSim(std::move(opts));
}

// Whether the connection may run a command that needs authentication.
bool authenticated(RawClient& c) {
  // The find is a probe: its result does not matter, just whether it is let through.
  auto r = c.Command("test", Doc().String("find", "c").Build());
  EXPECT_TRUE(r);
  // A refusal has to be code 13. Another error also returns false but fails the test, so a broken
  // find cannot pass for a missing login.
  if (r && Ok(*r) == 0.0) {
    EXPECT_EQ(Code(*r), 13);
  }
  return r && Ok(*r) == 1.0;
}

// Joins the three parts with NUL bytes. For "", "alice", "pencil" that gives 1 + 5 + 1 + 6 = 13
// bytes, so the "password cut short" case, which keeps 10, still has both separators and sends
// "pen" as the password.
std::string plainPayload(std::string_view authz, std::string_view user, std::string_view password) {
  std::string p(authz);
  // Appended as a char: the literal "\0" would be read as an empty C string and add nothing.
  p += '\0';
  p += user;
  p += '\0';
  p += password;
  return p;
}

TEST(QuarnsimExternalAuth, PlainAgainstTheUsersFile) {
  auto sim = startWithUsers();
  ASSERT_NE(sim, nullptr);
  struct Case {
    const char* what;
    std::string db;
    std::string payload;
    // Refused credentials give 18 with one text whatever was wrong, so the reply does not tell an
    // unknown user from a wrong password. Messages refused for their form or for a foreign
    // authorisation identity give 2.
    int32_t code;  // 0: success
    const char* errmsg;
  } cases[] = {
      {"right password", "$external", plainPayload("", "alice", "pencil"), 0, ""},
      {"authorisation identity equal to the user", "$external", plainPayload("alice", "alice", "pencil"), 0, ""},
      {"wrong password", "$external", plainPayload("", "alice", "pencil!"), 18, "Authentication failed."},
      {"password cut short", "$external", plainPayload("", "alice", "pencil").substr(0, 10), 18,
       "Authentication failed."},
      {"unknown user", "$external", plainPayload("", "mallory", "pencil"), 18, "Authentication failed."},
      {"another database", "admin", plainPayload("", "alice", "pencil"), 18, "Authentication failed."},
      {"a SCRAM user", "admin", plainPayload("", "bob", "sesame"), 18, "Authentication failed."},
      {"no separators", "$external", "alicepencil", 2, "Incorrectly formatted PLAIN client message"},
      {"another authorisation identity", "$external", plainPayload("root", "alice", "pencil"), 2,
       "PLAIN authorisation identities are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection per case, or an earlier success would make the later authenticated() checks
    // meaningless.
    RawClient client(sim->port());
    auto r = client.Command(
        c.db, Doc().Int32("saslStart", 1).String("mechanism", "PLAIN").Binary("payload", c.payload).Build());
    ASSERT_TRUE(r);
    if (c.code == 0) {
      ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
      // PLAIN ends in one step: the reply to saslStart is already done and no saslContinue
      // follows.
      EXPECT_TRUE(Field(*r, "done").Boolean());
      EXPECT_EQ(Field(*r, "conversationId").Int32(), 1);
      EXPECT_TRUE(authenticated(client));
      continue;
    }
    EXPECT_EQ(Ok(*r), 0.0);
    EXPECT_EQ(Code(*r), c.code);
    EXPECT_EQ(Str(*r, "errmsg"), c.errmsg);
    EXPECT_FALSE(authenticated(client));
  }
}

// getnonce, then authenticate with MD5(nonce + user + MD5("user:quarn:password")).
struct Challenge {
  // Both commands must go through the same client, because the server ties a nonce to the
  // connection that asked for it. The reference means the client has to outlive this struct.
  RawClient& client;
  std::optional<Reply> getnonce() { return client.Command("admin", Doc().Int32("getnonce", 1).Build()); }
  // The nonce is passed in, not remembered, so that tests can answer with a stale, altered or
  // foreign one.
  std::optional<Reply> answer(std::string_view user, std::string_view nonce, std::string_view password) {
    const std::string digest = ClientMd5Hex(std::string(user) + ":quarn:" + std::string(password));
    return client.Command("admin", Doc()
                                       .Int32("authenticate", 1)
                                       .String("user", user)
                                       .String("nonce", nonce)
                                       .String("key", ClientMd5Hex(std::string(nonce) + std::string(user) + digest))
                                       .Build());
  }
};

TEST(QuarnsimExternalAuth, ChallengeResponse) {
  auto sim = startWithUsers();
  ASSERT_NE(sim, nullptr);
  RawClient c(sim->port());
  Challenge ch{c};
  auto n = ch.getnonce();
  ASSERT_TRUE(n && Ok(*n) == 1.0);
  const std::string nonce = Str(*n, "nonce");
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = ch.getnonce();
  ASSERT_TRUE(second);
  EXPECT_NE(Str(*second, "nonce"), nonce);  // a fresh nonce each time, and only the last one counts
  // User and password are right here, so the older nonce is the sole reason for the refusal.
  auto stale = ch.answer("carol", nonce, "s3cret");
  ASSERT_TRUE(stale);
  EXPECT_EQ(Code(*stale), 18);
  EXPECT_EQ(Str(*stale, "errmsg"), "the nonce was not issued to this connection");
  EXPECT_FALSE(authenticated(c));

  struct Case {
    const char* what;
    std::string user;
    std::string password;
    bool alterNonce;
    const char* errmsg;  // empty: success
  } cases[] = {
      {"right password", "carol", "s3cret", false, ""},
      {"wrong password", "carol", "secret", false, "Authentication failed."},
      {"a user without the mechanism", "bob", "sesame", false, "Authentication failed."},
      {"unknown user", "dave", "s3cret", false, "Authentication failed."},
      {"altered nonce", "carol", "s3cret", true, "the nonce was not issued to this connection"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient client(sim->port());
    Challenge chal{client};
    auto got = chal.getnonce();
    ASSERT_TRUE(got);
    std::string used = Str(*got, "nonce");
    // Changes the first digit to one that surely differs: '0' becomes '1', anything else becomes
    // '0'. The nonce stays 16 hex digits, and answer() computes the key from the altered value, so
    // nonce and key still agree and the refusal must come from the nonce check.
    if (k.alterNonce) used[0] = used[0] == '0' ? '1' : '0';
    auto r = chal.answer(k.user, used, k.password);
    ASSERT_TRUE(r);
    if (*k.errmsg == '\0') {
      ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
      EXPECT_EQ(Str(*r, "dbname"), "admin");
      EXPECT_EQ(Str(*r, "user"), k.user);
      EXPECT_TRUE(authenticated(client));
      // The same nonce and key again: a nonce serves one attempt.
      auto replay = chal.answer(k.user, used, k.password);
      ASSERT_TRUE(replay);
      EXPECT_EQ(Code(*replay), 18);
      EXPECT_EQ(Str(*replay, "errmsg"), "the nonce was not issued to this connection");
      // The nonce of one connection does not serve another.
      RawClient other(sim->port());
      // This connection never called getnonce, so it has no nonce of its own to match.
      Challenge elsewhere{other};
      auto r2 = elsewhere.answer(k.user, used, k.password);
      ASSERT_TRUE(r2);
      EXPECT_EQ(Code(*r2), 18);
      EXPECT_FALSE(authenticated(other));
      continue;
    }
    EXPECT_EQ(Code(*r), 18);
    EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
    EXPECT_FALSE(authenticated(client));
  }
}

// Null when the client's handshake failed; the error and the staple are dropped.
std::unique_ptr<RawClient> connectTLS(Server& sim, const TestCA& ca, const Issued* cert) {
  return ConnectTLS(sim, ca, cert).raw;
}

TEST(QuarnsimExternalAuth, X509TakesTheSubjectOfTheClientCertificate) {
  Pki pki;
  // Optional, not required, so that the "no certificate" case gets through the handshake and is
  // refused by authenticate itself.
  auto sim = startWithUsers(pki.serverConfig(ClientCertMode::kOptional));
  ASSERT_NE(sim, nullptr);
  const Issued known = pki.client(pki.ca, "client");
  const Issued unknown = pki.client(pki.ca, "someone-else");
  // Same subject as known but another issuer, so trust in the authority is all that separates
  // them.
  const Issued untrusted = pki.client(pki.stranger, "client");
  const std::string subject = "CN=client,O=Kelvane,C=GB";
  struct Case {
    const char* what;
    const Issued* cert;
    std::string db;
    // With nullopt the command carries no user field and the server takes the name from the
    // certificate. A name that is given must equal the subject.
    std::optional<std::string> user;
    int32_t code;
    const char* errmsg;
  } cases[] = {
      {"known subject", &known, "$external", std::nullopt, 0, ""},
      {"known subject named", &known, "$external", subject, 0, ""},
      {"another user named", &known, "$external", "CN=root", 18,
       "the user name does not match the client certificate's subject"},
      {"not on $external", &known, "admin", std::nullopt, 18,
       "X.509 authentication must run against the $external database"},
      {"subject without a user", &unknown, "$external", std::nullopt, 18, "Authentication failed."},
      {"no certificate", nullptr, "$external", std::nullopt, 18, "no client certificate was presented"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = connectTLS(*sim, pki.ca, k.cert);
    ASSERT_NE(c, nullptr);
    Doc d;
    d.Int32("authenticate", 1).String("mechanism", "QUARNDB-X509");
    if (k.user) d.String("user", *k.user);
    auto r = c->Command(k.db, d.Build());
    ASSERT_TRUE(r);
    if (k.code == 0) {
      ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
      EXPECT_EQ(Str(*r, "dbname"), "$external");
      EXPECT_EQ(Str(*r, "user"), subject);
      EXPECT_TRUE(authenticated(*c));
      continue;
    }
    EXPECT_EQ(Code(*r), k.code);
    EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
    EXPECT_FALSE(authenticated(*c));
  }
  // An untrusted certificate never gets as far as authenticating: the handshake refuses it.
  auto refused = connectTLS(*sim, pki.ca, &untrusted);
  // A refusal shows either as a failed handshake or as a first command without a reply. The null
  // test comes first because the right side dereferences the pointer.
  EXPECT_TRUE(refused == nullptr || !refused->Command("admin", Doc().Int32("ping", 1).Build()));
}

TEST(QuarnsimExternalAuth, X509InTheHello) {
  Pki pki;
  auto sim = startWithUsers(pki.serverConfig(ClientCertMode::kOptional));
  ASSERT_NE(sim, nullptr);
  const Issued known = pki.client(pki.ca, "client");
  // The cast gives both list elements the same type; a bare nullptr beside &known would not let
  // the list's type be deduced.
  for (const Issued* cert : {&known, static_cast<const Issued*>(nullptr)}) {
    SCOPED_TRACE(cert ? "with certificate" : "without");
    auto c = connectTLS(*sim, pki.ca, cert);
    ASSERT_NE(c, nullptr);
    auto r = c->Command("admin", Doc()
                                     .Int32("hello", 1)
                                     .Sub("speculativeAuthenticate",
                                          Doc().Int32("authenticate", 1).String("mechanism", "QUARNDB-X509").Build())
                                     .Build());
    // The hello succeeds with or without a certificate. A failed speculative login shows as the
    // absence of its field in the reply, not as an error.
    ASSERT_TRUE(r && Ok(*r) == 1.0);
    auto spec = r->document().LookupErr("speculativeAuthenticate");
    EXPECT_EQ(spec.ok(), cert != nullptr);
    if (spec.ok()) {
      EXPECT_EQ(spec->Document().Lookup("user").StringValue(), "CN=client,O=Kelvane,C=GB");
      EXPECT_EQ(spec->Document().Lookup("dbname").StringValue(), "$external");
    }
    // No authenticate command was sent, so a find that passes proves that the hello alone logged
    // the connection in.
    EXPECT_EQ(authenticated(*c), cert != nullptr);
  }
}

}  // namespace
}  // namespace quarnsim::testing
