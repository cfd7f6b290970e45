// "QUARNDB-AWS": the conversation's messages and refusals on their own, the region rule, and whole logins
// against quarnsim, which checks the signed request itself with the same secret; keys from the credential or
// from the chain's loopback endpoints.
#include "quarn-driver/driver/auth/aws.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/fake_clock.h"
#include "base/format.h"
#include "quarn-driver/driver/auth/creds/creds.h"
#include "quarn-driver/driver/topology/loopback_fixture.h"
#include "testing/quarnsim/auth/aws.h"
#include "testing/support/httpstub/httpstub.h"

namespace quarn::driver::auth {
namespace {

using driver::testing::Sim;
using internal::aws::credentials::Value;

// The region is the second dot-separated part of the host, with its case kept. A host of one part
// gives us-east-1, and so does sts.amazonaws.com, whose second part isn't a region. An empty part
// anywhere is refused.
TEST(AWSRegion, FromTheServersHost) {
  // 251 letters plus ".b.c" make 255 characters, the longest host accepted; one letter more is
  // refused.
  const std::string long255 = std::string(251, 'a') + ".b.c";
  const std::string long256 = std::string(252, 'a') + ".b.c";
  ASSERT_EQ(long255.size(), 255u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid STS host: empty"},
      {long256, "invalid STS host: too large"},
      {long255, "b"},
      {"sts.amazonaws.com", "us-east-1"},
      {".sts.x", "invalid STS host: empty part"},
      {"sts.x.", "invalid STS host: empty part"},
      {"sts..x", "invalid STS host: empty part"},
      {"localhost", "us-east-1"},
      {"sts.eu-West-3.example.test", "eu-West-3"},
      {"sts.ap-south-1.amazonaws.com", "ap-south-1"},
  };
  for (const auto& [host, want] : cases) {
    base::Result<std::string> r = getRegion(host);
    // Region and error text share one column, so a row passes on whichever of the two comes back.
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), want) << host.substr(0, 20);
  }
}

// Encodes what a server would answer: its nonce as binary "s" and the STS host as "h". The subtype
// can be changed to build a reply that must be refused.
std::string challenge(std::string_view nonce, const std::string& host, uint8_t subtype = 0) {
  bsoncore::Buffer d;
  // Remembers where the document begins, so that AppendDocumentEnd can fill in its length there.
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendBinaryElement(d, "s", subtype, base::ViewOf(nonce));
  bsoncore::AppendStringElement(d, "h", host);
  (void)bsoncore::AppendDocumentEnd(d, start);
  return std::string(base::TextOf(d));
}

// Wraps fixed keys as a credentials source, so a conversation can sign without an environment or
// an endpoint.
std::shared_ptr<internal::aws::credentials::Credentials> staticKeys(Value v) {
  return std::make_shared<internal::aws::credentials::Credentials>(
      std::make_shared<internal::credproviders::StaticProvider>(std::move(v)));
}

// Walks one login through its three steps: the client's nonce, the signed request and an empty
// answer to the server's last message. A fourth step must fail.
TEST(AWSConversation, MessagesInOrder) {
  base::FakeClock clock;
  awsConversation conv(staticKeys({"AKID", "secret", "", ""}), clock);
  // No challenge exists yet, as the client speaks first.
  std::string first = *conv.Step(std::nullopt);
  bsoncore::Document doc(base::ViewOf(first));
  ASSERT_TRUE(doc.Validate().ok());
  auto elems = doc.Elements();
  ASSERT_TRUE(elems.ok());
  ASSERT_EQ(elems->size(), 2u);
  EXPECT_EQ((*elems)[0].Key(), "p");
  EXPECT_EQ((*elems)[0].Value().AsInt32OK(), 110);
  EXPECT_EQ((*elems)[1].Key(), "r");
  auto nonce = (*elems)[1].Value().BinaryOK();
  ASSERT_TRUE(nonce);
  // The pair holds the binary subtype and the bytes.
  EXPECT_EQ(nonce->first, 0);
  ASSERT_EQ(nonce->second.size(), 32u);
  const std::string clientNonce(base::TextOf(nonce->second));

  // Same keys and same clock, so the nonce is what makes the two messages differ.
  awsConversation other(staticKeys({"AKID", "secret", "", ""}), clock);
  EXPECT_NE(*other.Step(std::nullopt), first) << "a fresh nonce each time";

  // The server's nonce must be 64 bytes and begin with the client's 32, so the reply is built from
  // the nonce just read.
  base::Result<std::string> final = conv.Step(challenge(clientNonce + std::string(32, 'S'), "sts.amazonaws.com"));
  ASSERT_TRUE(final.ok()) << final.error().Message();
  bsoncore::Document fd(base::ViewOf(*final));
  auto fe = fd.Elements();
  ASSERT_TRUE(fe.ok());
  ASSERT_EQ(fe->size(), 2u) << "no session token: only a and d";
  EXPECT_EQ((*fe)[0].Key(), "a");
  EXPECT_EQ((*fe)[1].Key(), "d");
  // The date comes from the fake clock passed in, not from the machine; the same day appears in
  // the credential scope below.
  EXPECT_EQ((*fe)[1].Value().StringValueOK(), "20260101T000000Z");
  const std::string authz = (*fe)[0].Value().StringValueOK().value_or("");
  // Stops before the signature value, which changes with the random nonce.
  EXPECT_TRUE(
      authz.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20260101/us-east-1/sts/aws4_request, "
                        "SignedHeaders=content-length;content-type;host;x-amz-date;x-quarndb-gs2-cb-flag;"
                        "x-quarndb-server-nonce, Signature="))
      << authz;
  // Having sent the signed request isn't success; the conversation stays open until the server has
  // answered it.
  EXPECT_FALSE(conv.Done());
  EXPECT_EQ(*conv.Step(""), "");
  EXPECT_TRUE(conv.Done());
  EXPECT_TRUE(conv.Valid());
  base::Result<std::string> again = conv.Step("");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "Conversation already completed");
}

// A wall clock one second later at every read, starting a second before midnight: a signer that read the time
// twice would sign for one second (or day) and declare another.
class SteppingClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return steady_.Now(); }
  // The count goes up after it is used, so the first read gives start_ itself and the second gives
  // midnight.
  base::WallTime WallNow() const override { return start_ + std::chrono::seconds(reads_++); }
  std::unique_ptr<base::Timer> AfterFunc(base::TimePoint when, std::function<void()> fn) override {
    return steady_.AfterFunc(when, std::move(fn));
  }
  // The starting second, unaffected by reads, for the server side of the check.
  uint32_t Start() const { return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(start_)); }

 private:
  base::FakeClock steady_;
  // Initialised from steady_, so steady_ must stay declared above it.
  const base::WallTime start_ = steady_.WallNow() - std::chrono::seconds(1);  // 2025-12-31T23:59:59Z
  // Mutable because WallNow is const and still has to count its reads.
  mutable std::atomic<int> reads_{0};
};

// Two conversations share keys and clock. Signing must use a single time per request and must not
// mix the nonces of the two.
TEST(AWSConversation, InterleavedConversationsOnAMovingClockEachPassTheServersCheck) {
  SteppingClock clock;
  quarnsim::server::AWSOptions server;
  server.stsHost = "sts.amazonaws.com";
  server.keys = {{"AKID", "secret", "", "arn:id"}};
  auto keys = staticKeys({"AKID", "secret", "", ""});
  awsConversation a(keys, clock), b(keys, clock);

  // Both conversations open before either signs, as the pool's connections do.
  std::string serverNonce[2];
  std::string challenges[2];
  awsConversation* convs[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    base::Result<std::string> first = convs[i]->Step(std::nullopt);
    ASSERT_TRUE(first.ok());
    base::Result<std::string> nonce = quarnsim::auth::AWSServerNonce(*first);
    ASSERT_TRUE(nonce.ok()) << nonce.error().Message();
    serverNonce[i] = *nonce;
    challenges[i] = std::string(base::TextOf(base::ByteView(quarnsim::auth::AWSChallenge(server, *nonce))));
  }
  std::string signedRequest[2];
  // Signs in the reverse of the opening order, so state kept outside a conversation would pair a
  // request with the wrong nonce. With one clock read per signature, the second conversation signs
  // at 23:59:59 and the first at midnight of the next day.
  for (int i : {1, 0}) {
    base::Result<std::string> final = convs[i]->Step(challenges[i]);
    ASSERT_TRUE(final.ok()) << final.error().Message();
    signedRequest[i] = *final;
  }
  auto dateOf = [](const std::string& payload) {
    return bsoncore::Document(base::ViewOf(payload)).LookupErr("d")->StringValueOK().value_or("");
  };
  EXPECT_NE(dateOf(signedRequest[0]), dateOf(signedRequest[1])) << "the clock moved between the two signatures";

  // Tries both requests against both nonces: 0 with 0 and 1 with 1 must pass, the crossed pairs
  // must fail.
  for (int req = 0; req < 2; ++req) {
    for (int nonce = 0; nonce < 2; ++nonce) {
      base::Result<std::string> user =
          quarnsim::auth::AWSVerify(server, serverNonce[nonce], signedRequest[req], clock.Start());
      SCOPED_TRACE(::testing::Message() << "request " << req << " against nonce " << nonce);
      if (req == nonce) {
        // A request that passes gives back the identity listed with the key, here "arn:id".
        EXPECT_EQ(user.ok() ? *user : user.error().Message(), "arn:id");
      } else {
        ASSERT_FALSE(user.ok()) << "a request signed for one conversation serves no other";
        EXPECT_EQ(user.error().Message(), "Authentication failed: signature does not match");
      }
    }
  }
}

TEST(AWSConversation, ServerChallengesRefused) {
  base::FakeClock clock;
  struct Case {
    const char* what;
    // Takes the client's nonce because it is random: a reply that gets past the nonce check can't
    // be written down in advance.
    std::function<std::string(const std::string& clientNonce)> challenge;
    std::string error;
  };
  const std::string host = "sts.eu-west-3.example.test";
  // The lengths are 32 + 31 = 63 and 32 + 33 = 65, one to either side of 64. The subtype 4 row
  // also sends just 32 bytes, so its error shows that the subtype is checked before the length.
  const std::vector<Case> cases = {
      {"63 bytes", [&](const std::string& n) { return challenge(n + std::string(31, 'x'), host); },
       "server reply nonce was not 64 bytes"},
      {"65 bytes", [&](const std::string& n) { return challenge(n + std::string(33, 'x'), host); },
       "server reply nonce was not 64 bytes"},
      {"subtype 4 before length", [&](const std::string& n) { return challenge(n, host, 4); },
       "server reply contained unexpected binary subtype"},
      {"not extending", [&](const std::string&) { return challenge(std::string(64, 'x'), host); },
       "server nonce did not extend client nonce"},
      {"one changed byte",
       [&](const std::string& n) {
         std::string altered = n + std::string(32, 'x');
         // Changes one bit in the last byte of the client's part, which a comparison of fewer than
         // 32 bytes would miss.
         altered[31] ^= 1;
         return challenge(altered, host);
       },
       "server nonce did not extend client nonce"},
      {"no nonce",
       [&](const std::string&) {
         // A document without "s" gets the same error as a nonce of the wrong length.
         bsoncore::Buffer d;
         int32_t s = bsoncore::AppendDocumentStart(d);
         bsoncore::AppendStringElement(d, "h", host);
         (void)bsoncore::AppendDocumentEnd(d, s);
         return std::string(base::TextOf(d));
       },
       "server reply nonce was not 64 bytes"},
      {"empty host", [&](const std::string& n) { return challenge(n + std::string(32, 'x'), ""); },
       "invalid STS host: empty"},
      {"not BSON", [&](const std::string&) { return std::string("\x05\x00\x00", 3); }, ""},
  };
  for (const Case& c : cases) {
    awsConversation conv(staticKeys({"AKID", "secret", "", ""}), clock);
    std::string first = *conv.Step(std::nullopt);
    // The nonce is the last value in the first message, so its 32 bytes sit just before the
    // document's closing zero byte.
    const std::string clientNonce = first.substr(first.size() - 1 - 32, 32);
    base::Result<std::string> r = conv.Step(c.challenge(clientNonce));
    ASSERT_FALSE(r.ok()) << c.what;
    // The row that isn't BSON leaves the text empty: it has to fail, but the wording is left open.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error) << c.what;
    }
  }
}

TEST(AWSAuthenticator, CreationAndReauth) {
  auto http = std::make_shared<internal::httputil::HTTPClient>();
  // Both spellings of the source are accepted, an empty one and "$external".
  for (const char* source : {"", "$external"}) {
    EXPECT_TRUE(newQuarnDBAWSAuthenticator(Cred{source, "AKID", "s", true, std::nullopt}, http).ok()) << source;
  }
  base::Result<std::shared_ptr<Authenticator>> admin =
      CreateAuthenticator("QUARNDB-AWS", Cred{"admin", "AKID", "s", true, std::nullopt}, http);
  ASSERT_FALSE(admin.ok());
  EXPECT_EQ(admin.error().Message(), "QUARNDB-AWS source must be empty or $external");
  // A bad source is reported as this package's Error type, which a caller can pick out with
  // base::As.
  ASSERT_NE(base::As<Error>(admin.error()), nullptr);
  base::Result<std::shared_ptr<Authenticator>> noClient =
      CreateAuthenticator("QUARNDB-AWS", Cred{"", "AKID", "s", true, std::nullopt});
  ASSERT_FALSE(noClient.ok());
  EXPECT_EQ(noClient.error().Message(), "httpClient must not be nil");
  EXPECT_EQ(base::As<Error>(noClient.error()), nullptr) << "a plain error";

  auto a = newQuarnDBAWSAuthenticator(Cred{"", "AKID", "s", true, std::nullopt}, http).value();
  AuthConfig cfg;
  // Even a default configuration gets this answer.
  EXPECT_EQ(a->Reauth(base::Context::Background(), cfg).error().Message(),
            "AWS authentication does not support reauthentication");
}

// quarnsim as the server, its wall clock the test's.
struct AWSServer {
  // Also handed to the client in the login test, so both sides agree on the time of signing.
  base::FakeClock clock;
  quarnsim::StartOptions options(const std::string& stsHost) {
    quarnsim::StartOptions o;
    o.server.authEnabled = true;
    quarnsim::server::AWSOptions aws;
    aws.stsHost = stsHost;
    aws.keys = {{"AKSTATIC", "static-secret", "", "arn:static"},
                {"AKTOKEN", "token-secret", "session-tok", "arn:token"},
                {"AKEC2", "ec2-secret", "ec2-tok", "arn:ec2"}};
    o.server.aws = aws;
    // Holds a pointer to this struct and reads the clock when called, so the struct has to outlive
    // the simulator started with these options.
    o.wallSeconds = [this] { return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(clock.WallNow())); };
    return o;
  }
};

// Goes through the real handshake factory, so the login runs while the connection is being set up.
std::vector<topology::ConnectionOption> awsLogin(std::shared_ptr<Authenticator> a) {
  HandshakeOptions o;
  o.Authenticator = std::move(a);
  return {topology::WithHandshakerFn(NewHandshakerFactory(std::move(o)))};
}

TEST(AWSLoopback, LoginsAgainstTheServersOwnCheck) {
  AWSServer server;
  // Plays the instance metadata service: a PUT gets a session token, a path ending in a slash gets
  // the role name, and other requests get the keys. Their expiry in 2030 lies after the fake
  // clock's 2026.
  testsupport::HTTPStub ec2([&](const testsupport::HTTPExchange& e) {
    if (e.method == "PUT") return testsupport::HTTPReply{200, "tk", "text/plain"};
    if (e.path.back() == '/') return testsupport::HTTPReply{200, "role", "text/plain"};
    return testsupport::HTTPReply{200, R"({"AccessKeyId":"AKEC2","SecretAccessKey":"ec2-secret","Token":"ec2-tok",)"
                                       R"("Expiration":"2030-01-01T00:00:00Z"})"};
  });
  auto http = std::make_shared<internal::httputil::HTTPClient>();
  // Points the other endpoints at loopback port 1, so a lookup tried there stays on this machine;
  // the EC2 address set next leads to the stub.
  http->STSEndpoint = http->ContainerCredentialsEndpoint = http->AzureMetadataEndpoint = http->GCPMetadataEndpoint =
      "http://127.0.0.1:1";
  http->EC2MetadataEndpoint = ec2.URL();

  const std::string refused =
      "auth error: sasl conversation error: unable to authenticate using mechanism "
      "\"QUARNDB-AWS\": (AuthenticationFailed) Authentication failed: ";
  struct Case {
    const char* what;
    std::string stsHost;
    // An empty credential makes the login look for keys itself, in the environment or from the
    // metadata stub.
    Cred cred;
    std::map<std::string, std::string> env;
    std::string error;  // empty: logged in
    bool sendsToken;    // what the server demands of the key: it refuses a missing and an extra token
  };
  const std::vector<Case> cases = {
      {"static keys", "sts.amazonaws.com", {"", "AKSTATIC", "static-secret", true, std::nullopt}, {}, "", false},
      {"static keys and session token",
       "sts.eu-west-3.example.test",
       {"$external", "AKTOKEN", "token-secret", true, {{{"AWS_SESSION_TOKEN", "session-tok"}}}},
       {},
       "",
       true},
      {"environment",
       "sts.eu-west-3.example.test",
       {},
       {{"AWS_ACCESS_KEY_ID", "AKTOKEN"},
        {"AWS_SECRET_ACCESS_KEY", "token-secret"},
        {"AWS_SESSION_TOKEN", "session-tok"}},
       "",
       true},
      {"instance metadata", "sts.eu-west-3.example.test", {}, {}, "", true},
      {"wrong secret",
       "sts.eu-west-3.example.test",
       {"", "AKSTATIC", "not-the-secret", true, std::nullopt},
       {},
       refused + "signature does not match",
       false},
      {"token missing",
       "sts.eu-west-3.example.test",
       {"", "AKTOKEN", "token-secret", true, std::nullopt},
       {},
       refused + "session token does not match",
       false},
  };
  for (const Case& c : cases) {
    internal::credproviders::Platform platform;
    platform.Clock = &server.clock;
    // Answers from the row alone and gives empty text for an unset name, so keys in the
    // environment of the machine running the tests can't change a result.
    platform.Env = [env = c.env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    Sim sim(server.options(c.stsHost), awsLogin(newQuarnDBAWSAuthenticator(c.cred, http, platform).value()));
    // Any command would do: the first use of the connection has to log in, and a refused login
    // comes back as this call's status.
    base::Status st = sim.ListDatabases();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      const Error* authErr = base::As<Error>(st.error());
      ASSERT_NE(authErr, nullptr) << st.error().Message();
      EXPECT_EQ(authErr->Message(), c.error) << c.what;
      // A refusal must not repeat a secret in its message, whichever key the row used.
      for (const char* secret : {"not-the-secret", "static-secret", "token-secret"}) {
        EXPECT_EQ(st.error().Message().find(secret), std::string::npos) << c.what;
      }
    }
    auto starts = sim.sim->record().Named("saslStart");
    ASSERT_EQ(starts.size(), 1u) << c.what << ": no speculative attempt, one conversation";
    EXPECT_EQ(starts[0].db, "$external");
    auto continues = sim.sim->record().Named("saslContinue");
    ASSERT_EQ(continues.size(), 1u) << c.what;
    // The signed request (and its token) stays out of the server's record; whether the token was sent is
    // shown by the server's own check, which refuses a token the key lacks and a key without its token.
    auto payload = bsoncore::Document(continues[0].body).LookupErr("payload");
    ASSERT_TRUE(payload.ok());
    // The recorded payload is this masked text rather than the request that was sent.
    EXPECT_EQ(payload->StringValueOK(), "###") << c.what;
  }
}

// The keys are right and the signature covers the client's own date, so the hour between the
// clocks is what the server objects to. The moving clock test shows that a second's difference is
// accepted.
TEST(AWSLoopback, ARequestSignedForAnotherTimeIsRefused) {
  AWSServer server;
  auto http = std::make_shared<internal::httputil::HTTPClient>();
  internal::credproviders::Platform platform;
  base::FakeClock skewed;
  skewed.Advance(std::chrono::hours(1));  // the client's clock runs an hour ahead of the server's
  platform.Clock = &skewed;
  Sim sim(server.options("sts.amazonaws.com"),
          awsLogin(newQuarnDBAWSAuthenticator(Cred{"", "AKSTATIC", "static-secret", true, std::nullopt}, http, platform)
                       .value()));
  base::Status st = sim.ListDatabases();
  ASSERT_FALSE(st.ok());
  // Compares the end of the text because the login errors put their own words in front of the
  // server's reason.
  EXPECT_TRUE(st.error().Message().ends_with("request date too far from now")) << st.error().Message();
}

}  // namespace
}  // namespace quarn::driver::auth
