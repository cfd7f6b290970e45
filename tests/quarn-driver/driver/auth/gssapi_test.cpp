// GSSAPI logins: the service principal built from the properties, the client's messages read by an acceptor
// in the test, and whole logins to quarnsim against a throw-away realm, with each failure's text.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gtest/gtest.h>

#include "quarn-driver/driver/auth/auth.h"
#include "quarn-driver/driver/auth/gssapi.h"
#include "quarn-driver/driver/auth/gssapi/sasl_client.h"
#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "testing/support/kdc/kdc.h"

namespace quarn::driver::auth {
namespace {

using driver::testing::Sim;
using Props = std::map<std::string, std::string>;

// Tests GSSAPI logins in stages, from settings refused before anything is sent, through the
// client's own tokens, to whole logins against quarnsim. StartRealm supplies the users and the
// service keytab; Acceptor uses that keytab to play the server for the client alone, while
// GSSAPIServer hands the same keytab to the simulator. LoginOnce authenticates a connection by
// hand, and the last test lets the handshaker do it. The credential cache is shared and outlasts a
// case, so tickets must be set up or removed before each login that depends on them.
constexpr const char* kRealm = "KELVANE.TEST";

TEST(GSSAPIClient, ServicePrincipalFromProperties) {
  struct Case {
    Props props;
    std::string spn;  // empty: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "quarndb@db.example", ""},
      {{{"service_name", "other"}}, "other@db.example", ""},
      {{{"Service_Host", "alias.example"}}, "quarndb@alias.example", ""},
      {{{"SERVICE_NAME", "svc"}, {"SERVICE_HOST", "h"}}, "svc@h", ""},
      {{{"SERVICE_REALM", "OTHER.REALM"}}, "", "SERVICE_REALM is not supported when using gssapi on linux"},
      {{{"canonicalize_host_name", "true"}}, "", "CANONICALIZE_HOST_NAME is not supported when using gssapi on linux"},
      {{{"Service_Colour", "x"}}, "", "unknown mechanism property Service_Colour"},
  };
  for (const Case& c : cases) {
    auto client = gssapi::SaslClient::New("db.example", "u", "", false, c.props);
    if (c.spn.empty()) {
      // The ASSERT leaves the test when the client was built after all, so the next line reads an
      // error only from a result that holds one.
      ASSERT_FALSE(client.ok()) << c.error;
      EXPECT_EQ(client.error().Message(), c.error);
    } else {
      ASSERT_TRUE(client.ok()) << client.error().Message();
      EXPECT_EQ((*client)->servicePrincipalName(), c.spn);
    }
  }
}

TEST(GSSAPIAuthenticator, RefusalsBeforeAnyExchange) {
  // The source is checked when the authenticator is created, so a wrong one never reaches Auth.
  // The address and the properties are looked at only later, in Auth.
  auto wrongSource = newGSSAPIAuthenticator(Cred{"admin", "u", "", false, std::nullopt});
  ASSERT_FALSE(wrongSource.ok());
  EXPECT_EQ(wrongSource.error().Message(), "GSSAPI source must be empty or $external");
  ASSERT_NE(base::As<Error>(wrongSource.error()), nullptr);

  for (const std::string source : {"", "$external"}) {
    auto a = newGSSAPIAuthenticator(Cred{source, "u", "", false, std::nullopt});
    ASSERT_TRUE(a.ok()) << source;
    // No connection is assigned to this configuration, so the refusal of Reauth has to come
    // without one.
    AuthConfig cfg;
    EXPECT_EQ((*a)->Reauth(base::Context::Background(), cfg).error().Message(),
              "GSSAPI does not support reauthentication");
  }

  struct Case {
    std::string address;
    Props props;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A local socket has no host to name the service after.
      {"/tmp/quarndb-27017.sock",
       {},
       "invalid endpoint (/tmp/quarndb-27017.sock) specified: address /tmp/quarndb-27017.sock: missing port in "
       "address"},
      {"db.example:27017",
       {{"SERVICE_REALM", "R"}},
       "error creating gssapi: SERVICE_REALM is not supported when using gssapi on linux"},
  };
  for (const Case& c : cases) {
    // Creation succeeds even with SERVICE_REALM among the properties. The refusal comes when Auth
    // builds the client, which is why the expected text starts with "error creating gssapi".
    auto a = newGSSAPIAuthenticator(Cred{"", "u", "", false, c.props}).value();
    AuthConfig cfg;
    // Only the address is filled in. Both cases must end before a connection is needed, because
    // none is set.
    cfg.Description.Addr = c.address;
    base::Status st = a->Auth(base::Context::Background(), cfg);
    ASSERT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_NE(base::As<Error>(st.error()), nullptr);
  }
}

// A realm with the service quarnsim holds keys for, one it does not, and users inside and outside quarnsim.
std::unique_ptr<testsupport::KDC> StartRealm() {
  testsupport::KDCOptions o;
  o.realm = kRealm;
  // mallory can get tickets here but is missing from the users in GSSAPIServer, so her login
  // passes the realm and fails at the server.
  o.users = {{"alice", "alice-pw"}, {"a", "a-pw"}, {"mallory", "mallory-pw"}};
  // The second service has a host name that differs from the address dialled, which the
  // SERVICE_HOST case needs.
  o.services = {"quarndb/127.0.0.1", "quarndb/svc.kelvane.test"};
  // The realm issues tickets for this service, but the keytab holds no key for it. The failure
  // therefore comes from the server, unlike that of a service name the realm does not know.
  o.unkeyedServices = {"othersvc/127.0.0.1"};
  auto kdc = testsupport::KDC::Start(std::move(o));
  if (!kdc.ok()) {
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // here and each caller must check for null before using the realm.
    ADD_FAILURE() << "the test realm did not start: " << kdc.error().Message();
    return nullptr;
  }
  return std::move(kdc).value();
}

// The server's side of the exchange, written for the test from the library alone: accepts the client's
// tokens with the service keytab and reads back its final message.
class Acceptor {
 public:
  explicit Acceptor(const std::string& keytab) {
    // Naming the keytab in a credential store makes the library read this file instead of the
    // process's default keytab.
    gss_key_value_element_desc element{"keytab", keytab.c_str()};
    gss_key_value_set_desc store{1, &element};
    OM_uint32 minor = 0;
    // With no name given, the credential can accept for the principals in the keytab, so one
    // Acceptor is not tied to a single service. A failure is only recorded, and cred_ then keeps
    // its empty value.
    EXPECT_FALSE(GSS_ERROR(gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                 GSS_C_ACCEPT, &store, &cred_, nullptr, nullptr)));
  }
  ~Acceptor() {
    OM_uint32 minor = 0;
    // Either handle may still be empty if a test ended early, so each is compared with its empty
    // value before it is released.
    if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
  }
  // The token for the client, or nullopt when the library refused.
  std::optional<std::string> Accept(const std::string& token) {
    // The library's buffer type has no const form. The cast is needed only to pass the token in,
    // as the call reads its input and does not change it.
    gss_buffer_desc in{token.size(), const_cast<char*>(token.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    // The context is passed by address: the first call finds it empty and creates it, and Wrap and
    // Unwrap then use the same one. Accept must therefore succeed before either of them is called.
    OM_uint32 major = gss_accept_sec_context(&minor, &ctx_, cred_, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                             &out, nullptr, nullptr, nullptr);
    // GSS_ERROR looks only at the error bits, so a status that merely asks for another token still
    // counts as success.
    return GSS_ERROR(major) ? std::nullopt : std::optional<std::string>(take(&out));
  }
  std::string Wrap(const std::string& message) {
    gss_buffer_desc in{message.size(), const_cast<char*>(message.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    // The zero asks for integrity protection without encryption, the same form the test later
    // expects from the client.
    EXPECT_FALSE(GSS_ERROR(gss_wrap(&minor, ctx_, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out)));
    return take(&out);
  }
  // The unwrapped message and whether it was sealed (encrypted).
  std::pair<std::string, bool> Unwrap(const std::string& token) {
    gss_buffer_desc in{token.size(), const_cast<char*>(token.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    // Set by the library during unwrapping; a nonzero value means that the message was encrypted
    // and not only signed.
    int sealed = 0;
    EXPECT_FALSE(GSS_ERROR(gss_unwrap(&minor, ctx_, &in, &out, &sealed, nullptr)));
    return {take(&out), sealed != 0};
  }

 private:
  static std::string take(gss_buffer_desc* b) {
    // The bytes are copied before the release below, because the library owns the buffer. The
    // explicit length matters since messages may contain zero bytes.
    std::string s(static_cast<const char*>(b->value), b->length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, b);
    return s;
  }
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  // The empty value tells the library to start a new context, so it must be in place before the
  // first Accept.
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
};

TEST(GSSAPIClient, MessagesAsAnAcceptorReadsThem) {
  auto kdc = StartRealm();
  ASSERT_NE(kdc, nullptr);
  // Puts alice's tickets in the cache. The first case logs in as a different user with a password,
  // so its result cannot come from this cache.
  ASSERT_TRUE(kdc->Kinit("alice").ok());
  struct Case {
    std::string user;
    std::string password;
    bool passwordSet;
    // Four fixed bytes followed by the user name. The cases state the length 4 because the literal
    // contains zeros, and a plain C string would end after its first byte. For user "a" the whole
    // message is five bytes long.
    std::string finalMessage;  // before wrapping
  };
  const std::vector<Case> cases = {
      {"a", "a-pw", true, std::string("\x01\x00\x00\x00", 4) + "a"},
      // No user: the credential cache's principal, as the library reports it for the context.
      {"", "", false, std::string("\x01\x00\x00\x00", 4) + "alice@KELVANE.TEST"},
      // A password without a user name is not used; the cache serves.
      {"", "not-a-password", true, std::string("\x01\x00\x00\x00", 4) + "alice@KELVANE.TEST"},
      // A user name without a password: that principal's tickets from the cache.
      {"alice", "", false, std::string("\x01\x00\x00\x00", 4) + "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    auto client = gssapi::SaslClient::New("127.0.0.1", c.user, c.password, c.passwordSet, std::nullopt).value();
    // A security context serves one exchange, so each case needs its own Acceptor.
    Acceptor server(kdc->ServiceKeytab());
    std::string mechanism, token;
    base::Status st = client->Start(&mechanism, &token);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(mechanism, "GSSAPI");
    // Mutual authentication: the server's reply completes the client's context, which answers with nothing.
    std::optional<std::string> reply = server.Accept(token);
    ASSERT_TRUE(reply);
    base::Result<std::string> empty = client->Next(base::Context::Background(), *reply);
    ASSERT_TRUE(empty.ok()) << empty.error().Message();
    EXPECT_EQ(*empty, "");
    // The context is established at this point, but the wrapped messages are still to come, so the
    // client must not report itself complete yet.
    EXPECT_FALSE(client->Completed());
    base::Result<std::string> wrapped =
        client->Next(base::Context::Background(), server.Wrap(std::string("\x01\x00\x00\x00", 4)));
    ASSERT_TRUE(wrapped.ok()) << wrapped.error().Message();
    EXPECT_TRUE(client->Completed());
    // Unwrapping with the server's context also proves that the client protected the message with
    // the key both sides agreed on.
    auto [message, sealed] = server.Unwrap(*wrapped);
    EXPECT_EQ(message, c.finalMessage);
    EXPECT_FALSE(sealed) << "integrity only";
  }
}

// quarnsim with GSSAPI from the realm's service keytab; alice and a are its users, mallory is not.
quarnsim::StartOptions GSSAPIServer(const testsupport::KDC& kdc) {
  quarnsim::StartOptions o;
  o.server.authEnabled = true;
  o.server.gssapi = quarnsim::server::GSSAPIOptions{kdc.ServiceKeytab()};
  o.server.users = {{"$external", "alice@KELVANE.TEST", "", {"GSSAPI"}},
                    {"$external", "a@KELVANE.TEST", "", {"GSSAPI"}}};
  return o;
}

std::vector<topology::ConnectionOption> NoLogin() {
  // With no Authenticator in the options the handshake stops after the hello, which leaves the
  // connection open for LoginOnce to authenticate itself.
  return {topology::WithHandshakerFn(NewHandshakerFactory(HandshakeOptions{}))};
}

base::Status ListDatabases(Sim& sim) {
  Operation op = sim.Op([](bsoncore::Buffer& d) { bsoncore::AppendInt32Element(d, "listDatabases", 1); }, "admin");
  return op.Execute(base::Context::Background());
}

struct KerberosLogin {
  std::string user;
  std::string password;
  // Kept apart from the password text, so that an empty password and no password at all can be
  // told apart.
  bool passwordSet = false;
  Props props;
};

// Authenticates a fresh connection to the server (handshaken without a login), then checks that a command
// needing a login succeeds exactly when the authentication did.
base::Status LoginOnce(const testsupport::KDC& kdc, const KerberosLogin& l) {
  Sim sim(GSSAPIServer(kdc), NoLogin());
  base::Context ctx = base::Context::Background();
  std::shared_ptr<driver::Connection> conn = sim.server->Connection(ctx).value();
  Cred cred{"$external", l.user, l.password, l.passwordSet, l.props};
  std::shared_ptr<Authenticator> a = CreateAuthenticator("GSSAPI", cred).value();
  AuthConfig cfg;
  // This is a plain pointer, so conn has to stay alive until Auth has returned.
  cfg.Connection = conn.get();
  cfg.Description = conn->Description();
  base::Status st = a->Auth(ctx, cfg);
  // Closing hands the connection back for reuse. Without this step the command below would need a
  // second connection, and the dial count of 1 would not hold.
  EXPECT_TRUE(conn->Close().ok());
  base::Status after = ListDatabases(sim);
  EXPECT_EQ(sim.server->dials, 1) << "the command ran on the connection that was authenticated";
  if (st.ok()) {
    EXPECT_TRUE(after.ok()) << after.error().Message();
  } else {
    EXPECT_FALSE(after.ok()) << "a failed login leaves the connection unauthenticated";
    if (!after.ok()) {
      EXPECT_NE(after.error().Message().find("requires authentication"), std::string::npos);
    }
  }
  // A login that fails before its first message records no saslStart, and the loop then checks
  // nothing.
  for (const auto& start : sim.sim->record().Named("saslStart")) EXPECT_EQ(start.db, "$external");
  return st;
}

TEST(GSSAPILoopback, LoginsAndTheirFailures) {
  auto kdc = StartRealm();
  ASSERT_NE(kdc, nullptr);
  const std::string prefix = "unable to authenticate using mechanism \"GSSAPI\": ";
  struct Case {
    std::string what;
    KerberosLogin login;
    bool kinit;         // alice's tickets in the process's cache
    std::string error;  // empty: authenticated; "{cache}" stands for the cache's name
  };
  // Similar failures come from different places: nosuchsvc is unknown to the realm, othersvc gets
  // a ticket the server cannot read, and mallory is identified but is no user there. The last two
  // give the same text. The realm property error lacks the common prefix because no conversation
  // was started.
  const std::vector<Case> cases = {
      {"password", {"alice", "alice-pw", true, {}}, false, ""},
      {"cache, no user name", {"", "", false, {}}, true, ""},
      {"cache, user name", {"alice", "", false, {}}, true, ""},
      {"service name in lower case", {"alice", "alice-pw", true, {{"service_name", "quarndb"}}}, false, ""},
      {"service host", {"alice", "alice-pw", true, {{"SERVICE_HOST", "svc.kelvane.test"}}}, false, ""},
      {"one-letter user", {"a", "a-pw", true, {}}, false, ""},
      {"wrong service name",
       {"alice", "alice-pw", true, {{"SERVICE_NAME", "nosuchsvc"}}},
       false,
       prefix + "unable to negotiate with server: Server nosuchsvc/127.0.0.1@KELVANE.TEST not found in Kerberos "
                "database(851968,2529638919)"},
      {"service whose keys the server lacks",
       {"alice", "alice-pw", true, {{"SERVICE_NAME", "othersvc"}}},
       false,
       prefix + "(AuthenticationFailed) Authentication failed."},
      {"service realm",
       {"alice", "alice-pw", true, {{"SERVICE_REALM", kRealm}}},
       false,
       "error creating gssapi: SERVICE_REALM is not supported when using gssapi on linux"},
      {"unknown principal",
       {"nobody", "pw", true, {}},
       false,
       prefix + "unable to initialize client: Client 'nobody@KELVANE.TEST' not found in Kerberos "
                "database(458752,2529638918)"},
      {"wrong password",
       {"alice", "wrong-pw", true, {}},
       false,
       prefix + "unable to initialize client: Decrypt integrity check failed(458752,2529638943)"},
      {"no credentials",
       {"", "", false, {}},
       false,
       prefix + "unable to negotiate with server: No Kerberos credentials available (default cache: {cache})"
                "(458752,2529639053)"},
      {"no tickets for the named user",
       {"mallory", "", false, {}},
       true,
       prefix + "unable to initialize client: Can't find client principal mallory@KELVANE.TEST in cache "
                "collection(458752,2529639053)"},
      {"principal that is no user of the server",
       {"mallory", "mallory-pw", true, {}},
       false,
       prefix + "(AuthenticationFailed) Authentication failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cache is set for every case because tickets stay in it. With alice's left over from an
    // earlier case, "no credentials" would log in instead of failing.
    if (c.kinit) {
      ASSERT_TRUE(kdc->Kinit("alice").ok());
    } else {
      ASSERT_TRUE(kdc->Kdestroy().ok());
    }
    base::Status st = LoginOnce(*kdc, c.login);
    std::string want = c.error;
    // The cache name is known only at run time. The 7 is the length of the placeholder "{cache}".
    if (size_t at = want.find("{cache}"); at != std::string::npos) want.replace(at, 7, kdc->CacheName());
    if (want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_NE(base::As<Error>(st.error()), nullptr);
    // The check is skipped for an empty password because searching for an empty string finds it at
    // position 0, which would look like a leak.
    if (!c.login.password.empty()) {
      EXPECT_EQ(st.error().Message().find(c.login.password), std::string::npos);
    }
  }
}

// The whole handshake: GSSAPI does not speculate, so the hello carries nothing and the login follows it.
TEST(GSSAPILoopback, ThroughTheHandshake) {
  auto kdc = StartRealm();
  ASSERT_NE(kdc, nullptr);
  HandshakeOptions o;
  o.Authenticator = CreateAuthenticator("GSSAPI", Cred{"", "alice", "alice-pw", true, std::nullopt}).value();
  // The login is now part of opening the connection, so the command below triggers dialling, hello
  // and authentication in one go.
  Sim sim(GSSAPIServer(*kdc), {topology::WithHandshakerFn(NewHandshakerFactory(std::move(o)))});
  base::Status st = ListDatabases(sim);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  for (const auto& hello : sim.sim->record().Named("hello")) {
    EXPECT_FALSE(bsoncore::Document(hello.body).LookupErr("speculativeAuthenticate").ok());
  }
  // The token, the empty answer to the server's last context token, the wrapped final message.
  EXPECT_EQ(sim.sim->record().Named("saslStart").size(), 1u);
  EXPECT_EQ(sim.sim->record().Named("saslContinue").size(), 2u);
  // The tokens are kept out of the server's record.
  for (const char* name : {"saslStart", "saslContinue"}) {
    for (const auto& cmd : sim.sim->record().Named(name)) {
      auto payload = bsoncore::Document(cmd.body).LookupErr("payload");
      ASSERT_TRUE(payload.ok());
      EXPECT_EQ(payload->StringValueOK(), "###");
    }
  }

  HandshakeOptions bad;
  bad.Authenticator = CreateAuthenticator("GSSAPI", Cred{"", "alice", "wrong-pw", true, std::nullopt}).value();
  Sim refused(GSSAPIServer(*kdc), {topology::WithHandshakerFn(NewHandshakerFactory(std::move(bad)))});
  // The connection cannot be opened with the wrong password, so the login failure surfaces as the
  // command's error.
  st = ListDatabases(refused);
  ASSERT_FALSE(st.ok());
  // The authentication error is searched for inside the command's error, and its own text is
  // compared, so whatever wraps it does not matter. The "auth error: " at its start is added on
  // the handshake path; the same failure from a direct Auth call does not have it.
  const Error* authErr = base::As<Error>(st.error());
  ASSERT_NE(authErr, nullptr) << st.error().Message();
  EXPECT_EQ(authErr->Message(),
            "auth error: unable to authenticate using mechanism \"GSSAPI\": unable to initialize client: Decrypt "
            "integrity check failed(458752,2529638943)");
}

}  // namespace
}  // namespace quarn::driver::auth
