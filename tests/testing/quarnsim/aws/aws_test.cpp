/*
 * Checks the server side of a login in which the client proves that it holds a secret by signing a
 * request over a nonce from the server. start() sends the first message and takes that nonce from
 * the reply, finalMessage() signs a request over it, and finish() sends the result on the same
 * connection. find() then shows whether the connection is logged in: ok is 1.0 if so, otherwise
 * the code is 13. Each test starts its own AWSSim, whose clock stands at kNow, so the fixed dates
 * in Signing hold whenever the tests run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>

#include "tests/testing/quarnsim/sim_fixture.h"

namespace quarnsim::testing {
namespace {

// The client's side written out for the test from OpenSSL alone, not the server's helpers.
std::string hex(std::string_view b) {
  std::string out;
  char two[3];
  // Read as unsigned, since a signed 0x80 would widen to ffffff80 and be cut to "ff" by the
  // buffer.
  for (unsigned char c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}
std::string sha256(std::string_view d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}
// Takes and returns raw bytes, so that one result can be the key of the next call, as the key
// derivation in finalMessage() needs.
std::string hmac(std::string_view key, std::string_view d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(d.data()),
       d.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string b64(std::string_view b) {
  // EVP_EncodeBlock also writes a NUL, hence the extra byte. A 64-byte nonce needs 4 * 22 + 1 = 89
  // bytes, and the resize below leaves 88.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

constexpr uint32_t kNow = 1706745599;  // 2024-01-31T23:59:59Z
constexpr const char* kHost = "sts.eu-west-3.example.test";

// The defaults match the first key in AWSSim and its clock, so an unchanged Signing is accepted.
struct Signing {
  std::string keyId = "AKIDEXAMPLE";
  std::string secret = "wJiejBTlvKCXP/J8GAMUQ";
  std::string token;
  std::string date = "20240131T235959Z";
  std::string region = "eu-west-3";
};

// The final message for this server nonce: {a, d, t?}.
base::Buffer finalMessage(const Signing& s, const std::string& serverNonce) {
  const std::string body = "Action=GetCallerIdentity&Version=2011-06-15";
  // The 43 is the length of body and has to change with it.
  std::string headers =
      "content-length:43\ncontent-type:application/x-www-form-urlencoded\nhost:" + std::string(kHost) +
      "\nx-amz-date:" + s.date + "\n";
  // Names the same headers in the same sorted order as the block above; the token's header sorts
  // between x-amz-date and the x-quarndb ones, so it is added in between.
  std::string names = "content-length;content-type;host;x-amz-date;";
  if (!s.token.empty()) {
    headers += "x-amz-security-token:" + s.token + "\n";
    names += "x-amz-security-token;";
  }
  // The nonce is a signed header, which ties the signature to one conversation.
  headers += "x-quarndb-gs2-cb-flag:n\nx-quarndb-server-nonce:" + b64(serverNonce) + "\n";
  names += "x-quarndb-gs2-cb-flag;x-quarndb-server-nonce";
  // The header block already ends in a newline, so the one added here makes the blank line before
  // the names.
  const std::string request = "POST\n/\n\n" + headers + "\n" + names + "\n" + hex(sha256(body));
  const std::string day = s.date.substr(0, 8);
  const std::string scope = day + "/" + s.region + "/sts/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + s.date + "\n" + scope + "\n" + hex(sha256(request));
  // Works from the inside out through day, region, service and the closing word, the same four
  // parts as in scope.
  std::string k = hmac(hmac(hmac(hmac("AWS4" + s.secret, day), s.region), "sts"), "aws4_request");
  const std::string auth = "AWS4-HMAC-SHA256 Credential=" + s.keyId + "/" + scope + ", SignedHeaders=" + names +
                           ", Signature=" + hex(hmac(k, toSign));
  Doc d;
  d.String("a", auth).String("d", s.date);
  if (!s.token.empty()) d.String("t", s.token);
  return d.Build();
}

std::string bytes(const base::Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct AWSSim {
  // Declared before sim, so it is destroyed after the server that reads it.
  std::atomic<uint32_t> now{kNow};
  std::unique_ptr<Server> sim;
  AWSSim() {
    StartOptions opts;
    opts.server.authEnabled = true;
    server::AWSOptions o;
    o.stsHost = kHost;
    o.keys = {{"AKIDEXAMPLE", "wJiejBTlvKCXP/J8GAMUQ", "", "arn:test:user/alice"},
              {"ASIATEMP", "tempsecret", "session-token-1", "arn:test:assumed/bob"}};
    opts.server.aws = o;
    // Captures this, which stays valid because the atomic member makes AWSSim neither copyable nor
    // movable.
    opts.wallSeconds = [this] { return now.load(); };
    sim = StartSim(std::move(opts));
  }
};

struct Started {
  std::optional<Reply> reply;
  std::string clientNonce;
  std::string serverNonce;
};

Started start(RawClient& c) {
  Started s;
  s.clientNonce.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(s.clientNonce.data()), 32);
  const base::Buffer first = Doc().Int32("p", 110).Binary("r", s.clientNonce).Build();
  s.reply =
      c.Command("$external",
                Doc().Int32("saslStart", 1).String("mechanism", "QUARNDB-AWS").Binary("payload", bytes(first)).Build());
  if (s.reply && Ok(*s.reply) == 1.0) {
    auto [sub, payload] = Field(*s.reply, "payload").Binary();
    bsoncore::Document d(payload);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which this function can't
    // do.
    EXPECT_TRUE(d.Validate().ok());
    s.serverNonce = std::string(bsoncore::TextOf(d.Lookup("s").Binary().second));
    EXPECT_EQ(d.Lookup("h").StringValue(), kHost);
  }
  return s;
}

// The conversation id is fixed at 1, so this fits the first conversation on a connection.
std::optional<Reply> finish(RawClient& c, const base::Buffer& message) {
  return c.Command("$external",
                   Doc().Int32("saslContinue", 1).Int32("conversationId", 1).Binary("payload", bytes(message)).Build());
}

std::optional<Reply> find(RawClient& c) { return c.Command("test", Doc().String("find", "c").Build()); }

TEST(QuarnsimAWS, TheSignedRequestIsCheckedAgainstTheKeys) {
  AWSSim s;
  ASSERT_NE(s.sim, nullptr);
  Signing good;
  Signing temp;
  temp.keyId = "ASIATEMP";
  temp.secret = "tempsecret";
  temp.token = "session-token-1";
  struct Case {
    const char* what;
    Signing signing;
    bool alterNonce;
    const char* errmsg;  // empty: accepted
  } cases[] = {
      {"right secret", good, false, ""},
      {"temporary key with its token", temp, false, ""},
      {"wrong secret",
       [&] {
         Signing x = good;
         x.secret += "x";
         return x;
       }(),
       false, "Authentication failed: signature does not match"},
      {"altered nonce", good, true, "Authentication failed: signature does not match"},
      {"unknown key",
       [&] {
         Signing x = good;
         x.keyId = "AKIDOTHER";
         return x;
       }(),
       false, "Authentication failed: unknown access key"},
      {"temporary key without its token",
       [&] {
         Signing x = temp;
         // finalMessage() then leaves out both the header and t, so the signature agrees with its
         // own request and the refusal is about the token.
         x.token = "";
         return x;
       }(),
       false, "Authentication failed: session token does not match"},
      {"another region",
       [&] {
         Signing x = good;
         // The region enters the scope and the derived key alike, so here too the signature is
         // consistent and the scope is what gets refused.
         x.region = "us-east-1";
         return x;
       }(),
       false, "Authentication failed: credential scope does not match the request"},
      {"stale date",
       [&] {
         Signing x = good;
         // 3599 seconds before the server's clock.
         x.date = "20240131T230000Z";
         return x;
       }(),
       false, "Authentication failed: request date too far from now"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection for each case, so that no login carries over from the one before.
    RawClient c(s.sim->port());
    Started st = start(c);
    ASSERT_TRUE(st.reply && Ok(*st.reply) == 1.0);
    EXPECT_FALSE(Field(*st.reply, "done").Boolean());
    ASSERT_EQ(st.serverNonce.size(), 64u);
    EXPECT_EQ(st.serverNonce.substr(0, 32), st.clientNonce);  // the server's nonce extends the client's
    std::string nonce = st.serverNonce;
    // Byte 40 lies in the server's half of the nonce, and flipping a bit makes it differ whatever
    // its value.
    if (k.alterNonce) nonce[40] = static_cast<char>(nonce[40] ^ 1);
    auto r = finish(c, finalMessage(k.signing, nonce));
    ASSERT_TRUE(r);
    if (*k.errmsg == '\0') {
      ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
      EXPECT_TRUE(Field(*r, "done").Boolean());
      EXPECT_EQ(Ok(*find(c)), 1.0);
      continue;
    }
    EXPECT_EQ(Code(*r), 18);
    EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
    EXPECT_EQ(Code(*find(c)), 13);
  }
}

TEST(QuarnsimAWS, ASignedRequestServesOneConversation) {
  AWSSim s;
  ASSERT_NE(s.sim, nullptr);
  RawClient c(s.sim->port());
  Started st = start(c);
  ASSERT_TRUE(st.reply && Ok(*st.reply) == 1.0);
  const base::Buffer message = finalMessage(Signing{}, st.serverNonce);
  auto r = finish(c, message);
  ASSERT_TRUE(r && Ok(*r) == 1.0) << Str(*r, "errmsg");
  // Replayed on the same connection: the conversation is over.
  auto again = finish(c, message);
  ASSERT_TRUE(again);
  EXPECT_EQ(Code(*again), 17);
  // Replayed in a new conversation: its nonce is new, so the signature no longer matches.
  RawClient other(s.sim->port());
  Started st2 = start(other);
  ASSERT_TRUE(st2.reply && Ok(*st2.reply) == 1.0);
  EXPECT_NE(st2.serverNonce, st.serverNonce);
  auto replay = finish(other, message);
  ASSERT_TRUE(replay);
  EXPECT_EQ(Code(*replay), 18);
  EXPECT_EQ(Code(*find(other)), 13);
}

TEST(QuarnsimAWS, MalformedFirstMessages) {
  AWSSim s;
  ASSERT_NE(s.sim, nullptr);
  // A nonce of the right length, so that the case with another flag has no second fault. "xyz" is
  // shorter than the 5 bytes of the smallest BSON document.
  const std::string nonce(32, 'n');
  struct Case {
    const char* what;
    std::string payload;
    const char* errmsg;
  } cases[] = {
      {"not BSON", "xyz", "Invalid QUARNDB-AWS payload"},
      {"another flag", bytes(Doc().Int32("p", 121).Binary("r", nonce).Build()),
       "QUARNDB-AWS first message needs p: 110"},
      {"short nonce", bytes(Doc().Int32("p", 110).Binary("r", nonce.substr(1)).Build()),
       "QUARNDB-AWS first message needs a 32-byte client nonce"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient c(s.sim->port());
    auto r =
        c.Command("$external",
                  Doc().Int32("saslStart", 1).String("mechanism", "QUARNDB-AWS").Binary("payload", k.payload).Build());
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), 2);
    EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
  }
}

}  // namespace
}  // namespace quarnsim::testing
