// quarnsim's GSSAPI against a throw-away realm, driven by a client written here from the Kerberos library
// alone: the accepted exchange, and each way the server refuses one.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gtest/gtest.h>

#include "testing/support/kdc/kdc.h"
#include "tests/testing/quarnsim/sim_fixture.h"

namespace quarnsim::testing {
namespace {

// Copies the bytes out and then hands the buffer back to the GSSAPI library, so it may be used
// only on output buffers the library allocated, not on the descriptors below that point into a
// std::string.
std::string take(gss_buffer_desc* b) {
  std::string s(static_cast<const char*>(b->value), b->length);
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, b);
  return s;
}

// The client's side: tickets for `service@127.0.0.1` from the user's password.
class Client {
 public:
  // Reports failures with EXPECT because the ASSERT macros cannot be used in a constructor. The
  // const_casts are there because gss_buffer_desc has no const form; the library only reads these
  // inputs.
  Client(const std::string& service, const std::string& user, const std::string& password) {
    OM_uint32 minor = 0;
    const std::string spn = service + "@127.0.0.1";
    gss_buffer_desc nameBuf{spn.size(), const_cast<char*>(spn.data())};
    EXPECT_FALSE(GSS_ERROR(gss_import_name(&minor, &nameBuf, GSS_C_NT_HOSTBASED_SERVICE, &target_)));
    gss_buffer_desc userBuf{user.size(), const_cast<char*>(user.data())};
    gss_name_t name = GSS_C_NO_NAME;
    EXPECT_FALSE(GSS_ERROR(gss_import_name(&minor, &userBuf, GSS_C_NT_USER_NAME, &name)));
    gss_buffer_desc pw{password.size(), const_cast<char*>(password.data())};
    EXPECT_FALSE(GSS_ERROR(gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                          GSS_C_INITIATE, &cred_, nullptr, nullptr)));
    // The user's name was needed only to get the credential, whereas target_ is kept for each Init
    // call.
    gss_release_name(&minor, &name);
  }
  ~Client() {
    OM_uint32 minor = 0;
    if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    gss_release_cred(&minor, &cred_);
    gss_release_name(&minor, &target_);
  }
  // Takes one step of the handshake. Call it first with an empty token, then with the server's
  // answer; ctx_ carries the state between the calls. Because mutual authentication is requested,
  // the first call cannot complete the context: the client still needs proof from the server.
  std::string Init(const std::string& token) {
    gss_buffer_desc in{token.size(), const_cast<char*>(token.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    major_ = gss_init_sec_context(&minor, cred_, &ctx_, target_, GSS_C_NO_OID, GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG,
                                  0, GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr, &out, nullptr, nullptr);
    EXPECT_FALSE(GSS_ERROR(major_));
    return take(&out);
  }
  // Reflects the latest Init, so it has a meaning only after one.
  bool complete() const { return major_ == GSS_S_COMPLETE; }
  // Needs a completed context. The 0 after ctx_ asks for integrity protection without encryption.
  std::string Wrap(const std::string& m) {
    gss_buffer_desc in{m.size(), const_cast<char*>(m.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    EXPECT_FALSE(GSS_ERROR(gss_wrap(&minor, ctx_, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out)));
    return take(&out);
  }
  std::string Unwrap(const std::string& t) {
    gss_buffer_desc in{t.size(), const_cast<char*>(t.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    EXPECT_FALSE(GSS_ERROR(gss_unwrap(&minor, ctx_, &in, &out, nullptr, nullptr)));
    return take(&out);
  }

 private:
  gss_name_t target_ = GSS_C_NO_NAME;
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  OM_uint32 major_ = 0;
};

std::string payload(const Reply& r) {
  auto [sub, bytes] = Field(r, "payload").Binary();
  return std::string(bsoncore::TextOf(bytes));
}

std::optional<Reply> saslStart(RawClient& c, const std::string& db, const std::string& token) {
  return c.Command(db, Doc().Int32("saslStart", 1).String("mechanism", "GSSAPI").Binary("payload", token).Build());
}
// The id is fixed at 1, which is what the server gives the first conversation on a connection, so
// each case opens a connection of its own.
std::optional<Reply> saslContinue(RawClient& c, const std::string& message) {
  return c.Command("$external",
                   Doc().Int32("saslContinue", 1).Int32("conversationId", 1).Binary("payload", message).Build());
}
// Serves as the probe for access: it succeeds once the connection is authenticated and fails with
// code 13 before that.
std::optional<Reply> find(RawClient& c) { return c.Command("test", Doc().String("find", "c").Build()); }

// Starts a KDC and then a server that uses its keytab. If the KDC does not start, sim stays null
// and the tests stop at their ASSERT_NE. Members are destroyed in reverse order, so the server
// goes before the KDC.
struct Realm {
  std::unique_ptr<testsupport::KDC> kdc;
  std::unique_ptr<Server> sim;
  Realm() {
    testsupport::KDCOptions o;
    o.users = {{"alice", "alice-pw"}, {"mallory", "mallory-pw"}};
    o.services = {"quarndb/127.0.0.1"};
    // The KDC can issue tickets for this service, but the server holds no key for it.
    o.unkeyedServices = {"othersvc/127.0.0.1"};
    auto k = testsupport::KDC::Start(std::move(o));
    if (!k.ok()) {
      ADD_FAILURE() << "the test realm did not start: " << k.error().Message();
      return;
    }
    kdc = std::move(k).value();
    StartOptions opts;
    opts.server.authEnabled = true;
    opts.server.gssapi = server::GSSAPIOptions{kdc->ServiceKeytab()};
    // Only alice is a user of the server. mallory has a valid password in the realm and so gets
    // through Kerberos, but has no account here.
    opts.server.users = {{"$external", "alice@KELVANE.TEST", "", {"GSSAPI"}}};
    sim = StartSim(std::move(opts));
  }
};

// The explicit length is needed because the zero bytes would otherwise end the string after one
// character. The first byte is the bit for "no security layer" and the other three are the maximum
// message size, here 0.
const std::string kNoLayer("\x01\x00\x00\x00", 4);

TEST(QuarnsimGSSAPI, ExchangesAcceptedAndRefused) {
  Realm realm;
  ASSERT_NE(realm.sim, nullptr);
  struct Case {
    const char* what;
    std::string user, password, service;
    std::string finalMessage;  // before wrapping
    int code;                  // 0: authenticated
    std::string errmsg;
  };
  // A final message is four bytes of layer and size followed by the identity. The row starting
  // with 2 picks the integrity layer with size 0x001000, or 4096, though only 1 was offered; the
  // short row has two of the four bytes.
  const std::vector<Case> cases = {
      {"principal as the identity", "alice", "alice-pw", "quarndb", kNoLayer + "alice@KELVANE.TEST", 0, ""},
      {"identity without the realm", "alice", "alice-pw", "quarndb", kNoLayer + "alice", 0, ""},
      {"no identity", "alice", "alice-pw", "quarndb", kNoLayer, 0, ""},
      {"someone else's identity", "alice", "alice-pw", "quarndb", kNoLayer + "bob@KELVANE.TEST", 18,
       "GSSAPI authorization identity does not match the authenticated principal"},
      {"a layer that was not offered", "alice", "alice-pw", "quarndb", std::string("\x02\x00\x10\x00", 4) + "alice", 2,
       "GSSAPI client chose a security layer that was not offered"},
      {"a message too short", "alice", "alice-pw", "quarndb", std::string("\x01\x00", 2), 2,
       "GSSAPI client chose a security layer that was not offered"},
      {"a principal that is no user", "mallory", "mallory-pw", "quarndb", kNoLayer, 18, "Authentication failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient conn(realm.sim->port());
    Client client(c.service, c.user, c.password);
    auto r = saslStart(conn, "$external", client.Init(""));
    ASSERT_TRUE(r && Ok(*r) == 1.0) << Str(*r, "errmsg");
    EXPECT_FALSE(Field(*r, "done").Boolean());
    EXPECT_EQ(Field(*r, "conversationId").Int32(), 1);
    // The server's mutual-authentication token completes the client's context; the client answers with nothing.
    EXPECT_EQ(client.Init(payload(*r)), "");
    ASSERT_TRUE(client.complete());
    // The client has no token left to send, but the server waits for a message before it makes its
    // offer, so an empty one moves the exchange on.
    r = saslContinue(conn, "");
    ASSERT_TRUE(r && Ok(*r) == 1.0) << Str(*r, "errmsg");
    EXPECT_FALSE(Field(*r, "done").Boolean());
    EXPECT_EQ(client.Unwrap(payload(*r)), kNoLayer) << "the offer: no security layer, no size";
    r = saslContinue(conn, client.Wrap(c.finalMessage));
    ASSERT_TRUE(r);
    if (c.code == 0) {
      ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
      EXPECT_TRUE(Field(*r, "done").Boolean());
      EXPECT_EQ(payload(*r), "");
      EXPECT_EQ(Ok(*find(conn)), 1.0);
      // The conversation is over.
      EXPECT_EQ(Code(*saslContinue(conn, "")), 17);
      continue;
    }
    // Every step up to the final message succeeded for these rows too, so the refusal comes from
    // that message or from the user lookup, not from the Kerberos exchange.
    EXPECT_EQ(Code(*r), c.code);
    EXPECT_EQ(Str(*r, "errmsg"), c.errmsg);
    EXPECT_EQ(Code(*find(conn)), 13);
    EXPECT_EQ(Code(*saslContinue(conn, "")), 17) << "a failed conversation cannot go on";
  }
}

TEST(QuarnsimGSSAPI, RefusedAtTheStart) {
  Realm realm;
  ASSERT_NE(realm.sim, nullptr);
  Client alice("quarndb", "alice", "alice-pw");
  Client other("othersvc", "alice", "alice-pw");
  struct Case {
    const char* what;
    std::string db;
    std::string token;
    int code;
    std::string errmsg;
  };
  // alice's token is a good one, so in the last row only the database is wrong, and the error says
  // so. The first two rows get just the general message.
  const std::vector<Case> cases = {
      {"a ticket for a service whose keys the server lacks", "$external", other.Init(""), 18, "Authentication failed."},
      {"not a token", "$external", "garbage", 18, "Authentication failed."},
      {"another database", "admin", alice.Init(""), 18,
       "GSSAPI authentication must run against the $external database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient conn(realm.sim->port());
    auto r = saslStart(conn, c.db, c.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), c.code);
    EXPECT_EQ(Str(*r, "errmsg"), c.errmsg);
    EXPECT_EQ(Code(*find(conn)), 13);
  }

  // Without a keytab configured the mechanism is not offered at all.
  auto plain = StartSim();
  ASSERT_NE(plain, nullptr);
  RawClient conn(plain->port());
  // The token is as meaningless as "garbage" above, yet the code is 334 and not 18: the mechanism
  // is turned down before the token matters.
  auto r = saslStart(conn, "$external", "token");
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(*r), 334);
  EXPECT_EQ(Str(*r, "errmsg"), "Received authentication for mechanism GSSAPI which is not enabled");
}

}  // namespace
}  // namespace quarnsim::testing
