/*
 * Logs in to a test server with SCRAM over a real client connection and checks what the connection
 * may do before and after. ScramClient computes the client's half on its own: a test sends First
 * in saslStart or inside hello, passes the server's payload to Final, sends the result in
 * saslContinue and compares the answer with ExpectedServerFinal. The command endSessions serves as
 * the probe, refused with code 13 until the login is complete. Most tests take their users from
 * withUsers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "base/format.h"
#include "client_digest.h"
#include "sim_fixture.h"
#include "testing/quarnsim/auth/crypto.h"

namespace quarnsim::testing {
namespace {

using auth::HashKind;

// The client's cryptography straight from OpenSSL, not the server's helpers: a fault in those (an upper-case
// MD5 text, a wrong HMAC key order) must not cancel out between the two sides.
namespace client {

// OpenSSL returns pointers to static objects here, so there is nothing to free.
const EVP_MD* digest(HashKind h) { return h == HashKind::kSha1 ? EVP_sha1() : EVP_sha256(); }

// Takes the length explicitly because a digest may contain zero bytes.
std::string bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// EXPECT is used in these helpers because ASSERT needs a function returning void.
std::string hash(HashKind h, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, digest(h), nullptr), 1);
  return bytes(out, n);
}

// Key and data have the same type, so swapped arguments would compile and merely give a wrong
// digest. The key comes first.
std::string hmac(HashKind h, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_NE(HMAC(digest(h), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n),
            nullptr);
  return bytes(out, n);
}

std::string pbkdf2(HashKind h, std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // SCRAM wants a derived key as long as the digest, 20 bytes for SHA-1 and 32 for SHA-256, so the
  // length comes from the digest itself.
  const int n = EVP_MD_get_size(digest(h));
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                              iterations, digest(h), n, out),
            1);
  return bytes(out, static_cast<size_t>(n));
}

// Takes a by value and changes the copy. The two inputs have equal length in use here, both being
// digests of one hash; a longer a would keep its tail unchanged.
std::string xorOf(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

}  // namespace client

// The client half of SCRAM, written out from RFC 5802 for the tests (the server half is checked against the
// RFC's vectors in the auth suite).
class ScramClient {
 public:
  ScramClient(HashKind h, std::string user, std::string password)
      : h_(h), user_(std::move(user)), password_(std::move(password)) {}

  // The "n,," header says that no channel binding is used and names no other identity. It is kept
  // apart from bare() because the signed message leaves it out.
  std::string First() { return "n,," + bare(); }
  // Answers the server's first message and also computes the signature the server must return, so
  // ExpectedServerFinal is meaningful only after this call. The text must be passed exactly as
  // received, because it becomes part of what both sides sign.
  std::string Final(const std::string& serverFirst) {
    std::map<char, std::string> attrs;
    size_t start = 0;
    while (start < serverFirst.size()) {
      size_t end = serverFirst.find(',', start);
      if (end == std::string::npos) end = serverFirst.size();
      // An attribute is a letter, an equals sign and a value, hence the offset of 2. Splitting at
      // commas alone keeps the equals signs that may pad a base64 salt: "r=ab,s=cQ==,i=4096" gives
      // r as "ab", s as "cQ==" and i as "4096".
      attrs[serverFirst[start]] = serverFirst.substr(start + 2, end - start - 2);
      start = end + 1;
    }
    // For SHA-1 the secret is the MD5 text built from name and password. For SHA-256 the password
    // is used as given, without preparation, so a test has to pass it already prepared.
    std::string scramPassword = h_ == HashKind::kSha1 ? ClientMd5Hex(user_ + ":quarn:" + password_) : password_;
    std::string salted = client::pbkdf2(h_, scramPassword, *base::Base64Decode(attrs['s']), std::stoi(attrs['i']));
    std::string clientKey = client::hmac(h_, salted, "Client Key");
    std::string withoutProof = "c=biws,r=" + attrs['r'];
    // Both sides sign this same text: the first message without its "n,," header, the server's
    // message, and the final message up to the proof. A difference of one byte makes the proof
    // fail.
    std::string authMessage = bare() + "," + serverFirst + "," + withoutProof;
    // The server holds just the hash of the client key. It computes the same HMAC, removes it from
    // the proof by another XOR and checks that the key so recovered has the stored hash.
    std::string proof = client::xorOf(clientKey, client::hmac(h_, client::hash(h_, clientKey), authMessage));
    // The server's signature uses a separate key derived with "Server Key", so a matching answer
    // shows that the server holds the user's keys as well.
    expectedServerFinal_ =
        "v=" + base::Base64Encode(client::hmac(h_, client::hmac(h_, salted, "Server Key"), authMessage));
    return withoutProof + ",p=" + base::Base64Encode(proof);
  }
  const std::string& ExpectedServerFinal() const { return expectedServerFinal_; }
  std::string Mechanism() const { return h_ == HashKind::kSha1 ? "SCRAM-SHA-1" : "SCRAM-SHA-256"; }

 private:
  // First and Final both call this and must get the same text, so the nonce is fixed. The name
  // goes in without escaping, so a user here must not contain a comma or an equals sign.
  std::string bare() const { return "n=" + user_ + ",r=clientnonce0123456789"; }
  HashKind h_;
  std::string user_, password_, expectedServerFinal_;
};

// Returns a copy, so the text stays usable after the reply is gone.
std::string payload(const Reply& r) { return std::string(bsoncore::TextOf(Field(r, "payload").Binary().second)); }

StartOptions withUsers() {
  StartOptions o;
  o.server.authEnabled = true;
  o.server.scramSha1Iterations = 4096;
  o.server.scramSha256Iterations = 4096;
  // The entries differ in what they allow. Those without a mechanisms list can use both SCRAM
  // kinds, as hello reports for alice. The soft hyphen in alice's password makes it differ between
  // the two: SHA-256 works with the prepared "s3crit", SHA-1 with the raw bytes. A user belongs to
  // one database, so bob exists in app and not in admin.
  o.server.users = {
      {.db = "admin", .name = "alice", .password = "s3cr\xC2\xADit"},
      {.db = "admin", .name = "old", .password = "pw", .mechanisms = {"SCRAM-SHA-1"}},
      {.db = "app", .name = "bob", .password = "pw"},
      {.db = "admin", .name = "mixed", .password = "pw", .mechanisms = {"QUARNDB-CR", "PLAIN", "SCRAM-SHA-256"}},
      {.db = "$external", .name = "krb@KELVANE.TEST", .mechanisms = {"GSSAPI"}}};
  return o;
}

TEST(Scram, ConversationsSucceedAndAuthenticateTheConnection) {
  auto sim = StartSim(withUsers());
  ASSERT_TRUE(sim);
  struct Case {
    HashKind hash;
    std::string db, user, password;
    bool skipEmptyExchange;
  };
  // SASLprep maps the soft hyphen away, so the prepared password is what counts for SHA-256.
  for (const Case& k : std::vector<Case>{{HashKind::kSha256, "admin", "alice", "s3crit", true},
                                         {HashKind::kSha1, "admin", "alice", "s3cr\xC2\xADit", true},
                                         {HashKind::kSha256, "app", "bob", "pw", false},
                                         {HashKind::kSha1, "admin", "old", "pw", false}}) {
    // alice appears once for each hash, so the name alone would not identify the case.
    SCOPED_TRACE(k.user + " " + std::to_string(static_cast<int>(k.hash)));
    // Authentication belongs to the connection, so a new one per case makes sure that it starts
    // out refused.
    RawClient c(sim->port());
    // The argument is a number here, unlike the list sent after the login; the expected answer is
    // still the missing authentication.
    auto denied = c.Command("admin", Doc().Int32("endSessions", 1).Build());
    ASSERT_TRUE(denied);
    EXPECT_EQ(Code(*denied), 13);
    EXPECT_EQ(Str(*denied, "errmsg"), "command endSessions requires authentication");

    ScramClient sc(k.hash, k.user, k.password);
    Doc start;
    start.Int32("saslStart", 1).String("mechanism", sc.Mechanism()).Binary("payload", sc.First());
    // With this option the server's proof ends the conversation. Without it, done stays false
    // until the client has sent one more, empty message.
    if (k.skipEmptyExchange) start.Sub("options", Doc().Bool("skipEmptyExchange", true).Build());
    auto r1 = c.Command(k.db, start.Build());
    ASSERT_TRUE(r1);
    ASSERT_EQ(Ok(*r1), 1.0) << Str(*r1, "errmsg");
    EXPECT_FALSE(Field(*r1, "done").Boolean());
    int32_t id = Field(*r1, "conversationId").Int32();
    auto r2 = c.Command(
        k.db,
        Doc().Int32("saslContinue", 1).Int32("conversationId", id).Binary("payload", sc.Final(payload(*r1))).Build());
    ASSERT_TRUE(r2);
    ASSERT_EQ(Ok(*r2), 1.0) << Str(*r2, "errmsg");
    // The login is mutual: the server's payload has to match the signature that the client worked
    // out for itself.
    EXPECT_EQ(payload(*r2), sc.ExpectedServerFinal());
    EXPECT_EQ(Field(*r2, "done").Boolean(), k.skipEmptyExchange);
    if (!k.skipEmptyExchange) {
      // The empty closing message still carries the conversation id, and the reply to it has an
      // empty payload of its own.
      auto r3 =
          c.Command(k.db, Doc().Int32("saslContinue", 1).Int32("conversationId", id).Binary("payload", "").Build());
      ASSERT_TRUE(r3);
      EXPECT_EQ(Ok(*r3), 1.0);
      EXPECT_TRUE(Field(*r3, "done").Boolean());
      EXPECT_EQ(payload(*r3), "");
    }
    auto allowed = c.Command("admin", Doc().Docs("endSessions", {}).Build());
    ASSERT_TRUE(allowed);
    EXPECT_EQ(Ok(*allowed), 1.0);
  }
}

TEST(Scram, FailuresAreRefused) {
  auto sim = StartSim(withUsers());
  ASSERT_TRUE(sim);
  struct Case {
    std::string name;
    HashKind hash;
    std::string db, user, password;
  };
  // The four causes must look the same from outside: saslStart succeeds, and the second step gives
  // the same code and text. An answer that differed for an unknown user would reveal which names
  // exist.
  for (const Case& k : std::vector<Case>{{"wrong password", HashKind::kSha256, "admin", "alice", "nope"},
                                         {"unknown user", HashKind::kSha256, "admin", "mallory", "pw"},
                                         {"user of another db", HashKind::kSha256, "admin", "bob", "pw"},
                                         {"mechanism the user lacks", HashKind::kSha256, "admin", "old", "pw"}}) {
    SCOPED_TRACE(k.name);
    RawClient c(sim->port());
    ScramClient sc(k.hash, k.user, k.password);
    auto r1 = c.Command(
        k.db, Doc().Int32("saslStart", 1).String("mechanism", sc.Mechanism()).Binary("payload", sc.First()).Build());
    ASSERT_TRUE(r1);
    ASSERT_EQ(Ok(*r1), 1.0);
    // Uses the fixed id 1 instead of the one in the reply, so it relies on the server giving that
    // number to the first conversation of a connection.
    auto r2 = c.Command(
        k.db,
        Doc().Int32("saslContinue", 1).Int32("conversationId", 1).Binary("payload", sc.Final(payload(*r1))).Build());
    ASSERT_TRUE(r2);
    EXPECT_EQ(Ok(*r2), 0.0);
    EXPECT_EQ(Code(*r2), 18);
    EXPECT_EQ(Str(*r2, "codeName"), "AuthenticationFailed");
    EXPECT_EQ(Str(*r2, "errmsg"), "Authentication failed.");
    // A failed login leaves the connection open but unauthenticated, so the command gets an
    // answer, and that answer is 13.
    auto denied = c.Command("admin", Doc().Docs("endSessions", {}).Build());
    ASSERT_TRUE(denied);
    EXPECT_EQ(Code(*denied), 13);
  }

  RawClient c(sim->port());
  // Nothing was started on this new connection, so there is no conversation to continue.
  auto noSession =
      c.Command("admin", Doc().Int32("saslContinue", 1).Int32("conversationId", 1).Binary("payload", "x").Build());
  ASSERT_TRUE(noSession);
  EXPECT_EQ(Code(*noSession), 17);
  auto badMech = c.Command(
      "admin", Doc().Int32("saslStart", 1).String("mechanism", "SCRAM-SHA-512").Binary("payload", "x").Build());
  ASSERT_TRUE(badMech);
  EXPECT_EQ(Code(*badMech), 334);
  // The mechanism is a known one this time, so the refusal comes from the payload, which is not a
  // SCRAM message.
  auto garbage = c.Command(
      "admin", Doc().Int32("saslStart", 1).String("mechanism", "SCRAM-SHA-256").Binary("payload", "hello").Build());
  ASSERT_TRUE(garbage);
  EXPECT_EQ(Code(*garbage), 2);
  // Commands that need no authentication still run.
  EXPECT_TRUE(Pings(c));
}

TEST(Scram, HelloListsMechanismsAndTakesASpeculativeFirstStep) {
  auto sim = StartSim(withUsers());
  ASSERT_TRUE(sim);
  struct Case {
    std::string asked;
    std::vector<std::string> mechs;  // empty: no field
  };
  for (const Case& k : std::vector<Case>{{"admin.alice", {"SCRAM-SHA-1", "SCRAM-SHA-256"}},
                                         {"admin.old", {"SCRAM-SHA-1"}},
                                         // The SASL mechanisms only (not challenge-response), in a fixed order.
                                         {"admin.mixed", {"SCRAM-SHA-256", "PLAIN"}},
                                         {"$external.krb@KELVANE.TEST", {"GSSAPI"}},
                                         {"admin.nobody", {}},
                                         {"app.alice", {}}}) {
    RawClient c(sim->port());
    auto r = c.Command("admin", Doc().Int32("hello", 1).String("saslSupportedMechs", k.asked).Build());
    ASSERT_TRUE(r);
    auto v = r->document().LookupErr("saslSupportedMechs");
    // For an unknown user the field must be missing, not present as an empty list.
    ASSERT_EQ(v.ok(), !k.mechs.empty()) << k.asked;
    if (v.ok()) {
      std::vector<std::string> got;
      auto values = v->Array().Values();
      ASSERT_TRUE(values.ok());
      for (const auto& e : *values) got.push_back(e.StringValue());
      // Vectors compare in order, so this also checks the sequence: mixed was configured with
      // PLAIN before SCRAM-SHA-256 and is listed the other way round.
      EXPECT_EQ(got, k.mechs);
    }
  }
  RawClient bad(sim->port());
  // Without a dot there is no telling the database from the user, which is an error and not just
  // an unknown user.
  auto r = bad.Command("admin", Doc().Int32("hello", 1).String("saslSupportedMechs", "nodot").Build());
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(*r), 2);

  // Speculative: the first step rides in hello; one saslContinue finishes.
  RawClient c(sim->port());
  ScramClient sc(HashKind::kSha256, "bob", "pw");
  // hello goes to admin while bob belongs to app, so the step has to name its database itself. The
  // saslContinue that follows is then sent to app.
  base::Buffer spec = Doc()
                          .Int32("saslStart", 1)
                          .String("mechanism", "SCRAM-SHA-256")
                          .Binary("payload", sc.First())
                          .String("db", "app")
                          .Sub("options", Doc().Bool("skipEmptyExchange", true).Build())
                          .Build();
  auto h = c.Command("admin", Doc().Int32("hello", 1).Sub("speculativeAuthenticate", spec).Build());
  ASSERT_TRUE(h);
  auto sa = Field(*h, "speculativeAuthenticate").DocumentOK();
  ASSERT_TRUE(sa);
  EXPECT_FALSE(sa->Lookup("done").Boolean());
  std::string serverFirst(bsoncore::TextOf(sa->Lookup("payload").Binary().second));
  // The conversation opened inside hello is continued under the id from the nested reply, just as
  // after a separate saslStart.
  auto fin = c.Command("app", Doc()
                                  .Int32("saslContinue", 1)
                                  .Int32("conversationId", sa->Lookup("conversationId").Int32())
                                  .Binary("payload", sc.Final(serverFirst))
                                  .Build());
  ASSERT_TRUE(fin);
  ASSERT_EQ(Ok(*fin), 1.0) << Str(*fin, "errmsg");
  EXPECT_TRUE(Field(*fin, "done").Boolean());
  EXPECT_EQ(payload(*fin), sc.ExpectedServerFinal());
  auto allowed = c.Command("admin", Doc().Docs("endSessions", {}).Build());
  ASSERT_TRUE(allowed);
  EXPECT_EQ(Ok(*allowed), 1.0);

  // A speculative message the server cannot take up is left out of the reply, not an error.
  RawClient c2(sim->port());
  // The same step as before but without db, so the server cannot tell which database the user is
  // in. sc can be used again because First changes no state.
  base::Buffer noDb =
      Doc().Int32("saslStart", 1).String("mechanism", "SCRAM-SHA-256").Binary("payload", sc.First()).Build();
  auto h2 = c2.Command("admin", Doc().Int32("hello", 1).Sub("speculativeAuthenticate", noDb).Build());
  ASSERT_TRUE(h2);
  EXPECT_EQ(Ok(*h2), 1.0);
  EXPECT_FALSE(h2->document().LookupErr("speculativeAuthenticate").ok());

  // Nor is a first step for a user without keys for the mechanism, or for no user at all: the client then asks
  // for the user's mechanisms and authenticates in full.
  for (const char* user : {"old", "nobody"}) {
    RawClient c3(sim->port());
    ScramClient first(HashKind::kSha256, user, "pw");
    base::Buffer step = Doc()
                            .Int32("saslStart", 1)
                            .String("mechanism", "SCRAM-SHA-256")
                            .Binary("payload", first.First())
                            .String("db", "admin")
                            .Build();
    auto h3 = c3.Command("admin", Doc().Int32("hello", 1).Sub("speculativeAuthenticate", step).Build());
    ASSERT_TRUE(h3);
    EXPECT_EQ(Ok(*h3), 1.0);
    EXPECT_FALSE(h3->document().LookupErr("speculativeAuthenticate").ok()) << user;
    // The missing field alone would not show whether the server had kept a conversation. Trying to
    // continue number 1 settles it: code 17 means that there is none.
    auto cont =
        c3.Command("admin", Doc().Int32("saslContinue", 1).Int32("conversationId", 1).Binary("payload", "x").Build());
    ASSERT_TRUE(cont);
    EXPECT_EQ(Code(*cont), 17) << "no conversation was left open";
  }
}

TEST(Scram, PasswordsSaslPrepRefusesStopTheStart) {
  StartOptions o;
  // No mechanisms are listed, so keys for SCRAM-SHA-256 are needed too, and its password
  // preparation refuses the control character.
  o.server.users = {{.db = "admin", .name = "u", .password = "bad\x07"}};
  // Started directly and not through StartSim, so the error stays available for checking.
  auto s = Server::Start(std::move(o));
  ASSERT_FALSE(s.ok());
  // The message has to name the user as database and name, so that the faulty entry can be found
  // in a longer list.
  EXPECT_NE(s.error().Message().find("admin.u"), std::string::npos);
  StartOptions sha1Only;
  // The same password with SCRAM-SHA-1 alone: that mechanism hashes the raw text with MD5 and
  // prepares nothing, so the server starts.
  sha1Only.server.users = {{.db = "admin", .name = "u", .password = "bad\x07", .mechanisms = {"SCRAM-SHA-1"}}};
  EXPECT_TRUE(Server::Start(std::move(sha1Only)).ok());
}

}  // namespace
}  // namespace quarnsim::testing
