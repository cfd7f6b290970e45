/*
 * Logs in to a simulated server with signed tokens and checks which ones it accepts, in one step,
 * in two steps or inside the hello. OIDCSim ties together a signing key, a server that knows only
 * the public half, and a clock the tests set by hand, so expiry is tested to the second without
 * waiting. Tokens go out as BSON payloads of SASL commands, and a find on the same connection then
 * shows whether it is really authenticated. Later tests move the clock to force a new login, or
 * leave the provider out of the configuration.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "testing/support/jwt/jwt.h"
#include "tests/testing/quarnsim/sim_fixture.h"

namespace quarnsim::testing {
namespace {

using Signer = testsupport::JWTSigner;
using testsupport::Base64URL;

std::string b64url(std::string_view bytes) { return Base64URL(bytes); }

std::string jwt(const Signer& s, const std::string& claims,
                const std::string& header = R"({"alg":"RS256","typ":"JWT"})") {
  return s.Token(claims, header);
}

constexpr uint32_t kNow = 1800000000;

// iss is quoted here, but aud is inserted as raw JSON so that a caller can pass either a quoted
// string or a list. extra follows exp directly and must bring its own leading comma.
std::string claims(const std::string& iss, const std::string& aud, uint32_t exp, const std::string& extra = "") {
  return R"({"iss":")" + iss + R"(","aud":)" + aud + R"(,"sub":"alice","exp":)" + std::to_string(exp) + extra + "}";
}

// The server's clock callback reads now through this, so the object must stay in place while the
// server runs. sim is declared last and is therefore destroyed first, before the clock. now is
// atomic because tests change it while the server is running.
struct OIDCSim {
  std::atomic<uint32_t> now{kNow};
  Signer signer;
  std::unique_ptr<Server> sim;

  explicit OIDCSim(uint32_t reauthenticateAfter = 0) {
    StartOptions opts;
    opts.server.authEnabled = true;
    server::OIDCOptions o;
    o.issuer = "https://issuer.test";
    o.audience = "kelvane";
    o.publicKeyPEM = signer.PublicPEM();
    o.clientId = "kelvane-client";
    o.requestScopes = {"openid", "db"};
    o.reauthenticateAfterSeconds = reauthenticateAfter;
    opts.server.oidc = o;
    opts.wallSeconds = [this] { return now.load(); };
    sim = StartSim(std::move(opts));
  }
  // Expiry counts from the fixed kNow, not from the movable clock. A lifetime of 0 therefore gives
  // a token that is already expired at the start.
  std::string token(uint32_t lifetime = 3600) const {
    return jwt(signer, claims("https://issuer.test", R"("kelvane")", kNow + lifetime));
  }
};

base::Buffer jwtPayload(const std::string& token) { return Doc().String("jwt", token).Build(); }

// Puts the token straight into saslStart, so a valid one finishes the login without a
// saslContinue.
std::optional<Reply> oneStep(RawClient& c, const std::string& token, std::string_view db = "$external") {
  const base::Buffer p = jwtPayload(token);
  return c.Command(db, Doc()
                           .Int32("saslStart", 1)
                           .String("mechanism", "QUARNDB-OIDC")
                           .Binary("payload", std::string(reinterpret_cast<const char*>(p.data()), p.size()))
                           .Build());
}

// Serves as the probe for authentication: it succeeds on an authenticated connection and fails
// with code 13 on one that never logged in.
std::optional<Reply> find(RawClient& c) { return c.Command("test", Doc().String("find", "c").Build()); }

TEST(QuarnsimOIDC, TokensAreCheckedAgainstKeyIssuerAudienceAndClock) {
  OIDCSim s;
  ASSERT_NE(s.sim, nullptr);
  Signer stranger;
  const std::string good = s.token();
  std::string altered = good;
  {
    // Another user in the claims under the original signature.
    const size_t dot = altered.find('.');
    const size_t dot2 = altered.find('.', dot + 1);
    // Only the part between the two dots, the claims, is swapped. Header and signature stay, so
    // the token is still well formed and must fail on the signature.
    altered.replace(dot + 1, dot2 - dot - 1,
                    b64url(R"({"iss":"https://issuer.test","aud":"kelvane","sub":"root","exp":)" +
                           std::to_string(kNow + 3600) + "}"));
  }
  // Apart from the valid rows, each row spoils one thing. The time rows sit on the boundary: a
  // token whose exp equals the current second has expired, and one whose nbf is a single second
  // ahead is not valid yet.
  struct Case {
    const char* what;
    std::string token;
    const char* db;
    const char* errmsg;  // empty: accepted
  } cases[] = {
      {"valid", good, "$external", ""},
      {"audience in a list", jwt(s.signer, claims("https://issuer.test", R"(["other","kelvane"])", kNow + 60)),
       "$external", ""},
      {"signed by another key", jwt(stranger, claims("https://issuer.test", R"("kelvane")", kNow + 60)), "$external",
       "Authentication failed: token signature does not verify"},
      {"claims altered", altered, "$external", "Authentication failed: token signature does not verify"},
      {"expired", jwt(s.signer, claims("https://issuer.test", R"("kelvane")", kNow)), "$external",
       "Authentication failed: token has expired"},
      {"not valid yet",
       jwt(s.signer, claims("https://issuer.test", R"("kelvane")", kNow + 60, R"(,"nbf":)" + std::to_string(kNow + 1))),
       "$external", "Authentication failed: token is not valid yet"},
      {"another issuer", jwt(s.signer, claims("https://evil.test", R"("kelvane")", kNow + 60)), "$external",
       "Authentication failed: token issuer is not trusted"},
      {"another audience", jwt(s.signer, claims("https://issuer.test", R"("other")", kNow + 60)), "$external",
       "Authentication failed: token audience does not match"},
      {"unsigned",
       b64url(R"({"alg":"none"})") + "." + b64url(claims("https://issuer.test", R"("kelvane")", kNow + 60)) + ".",
       "$external", "Authentication failed: unsupported token algorithm"},
      {"not a token", "abc", "$external", "Authentication failed: malformed token"},
      {"another database", good, "admin", "QUARNDB-OIDC authentication must run against the $external database"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection per case keeps a login that succeeded earlier from making a later find
    // pass.
    RawClient c(s.sim->port());
    auto r = oneStep(c, k.token, k.db);
    ASSERT_TRUE(r);
    auto f = find(c);
    ASSERT_TRUE(f);
    if (*k.errmsg == '\0') {
      ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
      EXPECT_TRUE(Field(*r, "done").Boolean());
      EXPECT_EQ(Ok(*f), 1.0);
      continue;
    }
    EXPECT_EQ(Code(*r), 18);
    EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
    EXPECT_EQ(Code(*f), 13);  // the failed attempt left the connection unauthenticated
  }
}

TEST(QuarnsimOIDC, PrincipalStepDescribesTheProviderThenTakesTheToken) {
  OIDCSim s;
  ASSERT_NE(s.sim, nullptr);
  RawClient c(s.sim->port());
  // Payloads are BSON documents, checked before they are read.
  auto garbage = c.Command(
      "$external", Doc().Int32("saslStart", 1).String("mechanism", "QUARNDB-OIDC").Binary("payload", "abcdef").Build());
  ASSERT_TRUE(garbage);
  EXPECT_EQ(Code(*garbage), 2);
  EXPECT_EQ(Str(*garbage, "errmsg"), "Invalid QUARNDB-OIDC payload");
  // A payload with a principal name and no token only asks for the provider's details. The reply
  // keeps the conversation open with done: false, and the find below shows that this step alone
  // grants nothing.
  const base::Buffer principal = Doc().String("n", "alice").Build();
  auto first =
      c.Command("$external",
                Doc()
                    .Int32("saslStart", 1)
                    .String("mechanism", "QUARNDB-OIDC")
                    .Binary("payload", std::string(reinterpret_cast<const char*>(principal.data()), principal.size()))
                    .Build());
  ASSERT_TRUE(first && Ok(*first) == 1.0) << (first ? Str(*first, "errmsg") : "");
  EXPECT_FALSE(Field(*first, "done").Boolean());
  auto [subtype, bytes] = Field(*first, "payload").Binary();
  bsoncore::Document info(bytes);
  ASSERT_TRUE(info.Validate().ok());
  EXPECT_EQ(info.Lookup("issuer").StringValue(), "https://issuer.test");
  EXPECT_EQ(info.Lookup("clientId").StringValue(), "kelvane-client");
  EXPECT_EQ(info.Lookup("requestScopes").Array().Index(1).StringValue(), "db");
  EXPECT_EQ(Code(*find(c)), 13);
  const base::Buffer p = jwtPayload(s.token());
  auto second =
      c.Command("$external", Doc()
                                 .Int32("saslContinue", 1)
                                 .Int32("conversationId", Field(*first, "conversationId").Int32())
                                 .Binary("payload", std::string(reinterpret_cast<const char*>(p.data()), p.size()))
                                 .Build());
  ASSERT_TRUE(second && Ok(*second) == 1.0) << (second ? Str(*second, "errmsg") : "");
  EXPECT_TRUE(Field(*second, "done").Boolean());
  EXPECT_EQ(Ok(*find(c)), 1.0);
}

TEST(QuarnsimOIDC, SpeculativeTokenInTheHello) {
  OIDCSim s;
  ASSERT_NE(s.sim, nullptr);
  for (bool valid : {true, false}) {
    SCOPED_TRACE(valid ? "valid" : "expired");
    RawClient c(s.sim->port());
    const base::Buffer p = jwtPayload(valid ? s.token() : s.token(0));
    // The hello runs against admin, so the embedded saslStart has to name $external itself. A bad
    // token does not fail the hello: the reply simply lacks speculativeAuthenticate, and the
    // connection stays unauthenticated.
    auto r = c.Command("admin",
                       Doc()
                           .Int32("hello", 1)
                           .Sub("speculativeAuthenticate",
                                Doc()
                                    .Int32("saslStart", 1)
                                    .String("mechanism", "QUARNDB-OIDC")
                                    .Binary("payload", std::string(reinterpret_cast<const char*>(p.data()), p.size()))
                                    .String("db", "$external")
                                    .Build())
                           .Build());
    ASSERT_TRUE(r && Ok(*r) == 1.0);
    auto spec = r->document().LookupErr("speculativeAuthenticate");
    ASSERT_EQ(spec.ok(), valid);
    if (valid) {
      EXPECT_TRUE(spec->Document().Lookup("done").Boolean());
    }
    EXPECT_EQ(Ok(*find(c)), valid ? 1.0 : 0.0);
  }
}

// Commands after the token's expiry, or after the server's own limit, fail with 391 until the client
// authenticates again.
TEST(QuarnsimOIDC, ExpiryDemandsReauthentication) {
  struct Case {
    const char* what;
    uint32_t reauthenticateAfter;
    uint32_t tokenLifetime;
    uint32_t demandedAt;  // seconds after authentication
  } cases[] = {
      {"at the token's expiry", 0, 100, 100},
      {"at the server's limit", 30, 100, 30},
  };
  // The earlier of the two limits counts. With a server limit of 30 and a token good for 100
  // seconds, a find at second 29 still works and one at second 30 gets 391.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OIDCSim s(k.reauthenticateAfter);
    ASSERT_NE(s.sim, nullptr);
    RawClient c(s.sim->port());
    auto r = oneStep(c, s.token(k.tokenLifetime));
    ASSERT_TRUE(r && Ok(*r) == 1.0);
    s.now = kNow + k.demandedAt - 1;
    EXPECT_EQ(Ok(*find(c)), 1.0);
    s.now = kNow + k.demandedAt;
    auto expired = find(c);
    ASSERT_TRUE(expired);
    EXPECT_EQ(Code(*expired), 391);
    EXPECT_EQ(Str(*expired, "codeName"), "ReauthenticationRequired");
    EXPECT_EQ(Str(*expired, "errmsg"), "Reauthentication required");
    // Commands that need no authentication still run, and a fresh token restores the rest.
    EXPECT_EQ(Ok(*c.Command("admin", Doc().Int32("ping", 1).Build())), 1.0);
    // Built from the moved clock, because s.token() would count its lifetime from kNow.
    auto again = oneStep(c, jwt(s.signer, claims("https://issuer.test", R"("kelvane")", s.now + 3600)));
    ASSERT_TRUE(again && Ok(*again) == 1.0) << Str(*again, "errmsg");
    EXPECT_EQ(Ok(*find(c)), 1.0);
  }
}

TEST(QuarnsimOIDC, UnavailableWithoutConfiguration) {
  StartOptions opts;
  opts.server.authEnabled = true;
  auto sim = StartSim(std::move(opts));
  ASSERT_NE(sim, nullptr);
  RawClient c(sim->port());
  // The token is not even valid, yet the answer is 334 and not 18: without a configured provider
  // the mechanism itself is refused.
  auto r = oneStep(c, "a.b.c");
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(*r), 334);
}

}  // namespace
}  // namespace quarnsim::testing
