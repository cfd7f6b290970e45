// The SCRAM client against the published example exchanges, the server messages it must refuse, SASLprep,
// the legacy digest, the registry and the authentication error's text.
#include "quarn-driver/driver/auth/scram.h"

#include <gtest/gtest.h>

namespace quarn::driver::auth {
namespace {

// One full login as four messages in the order they cross the wire, client and server by turns.
// The messages are literal text, so a change to attribute order, escaping or encoding fails a
// comparison even where client and server would still agree with each other.
struct Exchange {
  ScramHash hash;
  // The fixed client nonce. The server's r= value begins with it and adds its own characters, and
  // clientFinal has to repeat that longer value, not this one.
  const char* nonce;
  const char* clientFirst;
  const char* serverFirst;
  const char* clientFinal;
  const char* serverFinal;
};

// The example exchanges of the SCRAM standards (user "user", password "pencil").
const Exchange kSha1 = {ScramHash::SHA1,
                        "fyko+d2lbbFgONRv9qkxdawL",
                        "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
                        "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
                        "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
                        "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};
// The server's part of this nonce holds %, ) and $, and the salt ends in two = signs. The parser
// must therefore split attributes at commas alone and take everything after the first = as the
// value.
const Exchange kSha256 = {
    ScramHash::SHA256,
    "rOprNGfwEbeRWgbNEkqO",
    "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
    "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="};

// Both exchanges use i=4096, exactly the client's minimum, so this is the accepting side of the
// limit; the refusal test covers 4095.
TEST(ScramConversation, PublishedExchangesAtTheMinimumIterationCount) {
  for (const Exchange& ex : {kSha1, kSha256}) {
    // The client is shared because it outlives a single login: it holds the user, the password and
    // the derived keys, while each conversation keeps its own nonce and progress.
    auto client = std::make_shared<ScramClient>(ex.hash, "user", "pencil");
    ScramConversation conv(client, ex.nonce);
    // The client speaks first in SCRAM, so the first Step gets an empty challenge and returns the
    // opening message.
    EXPECT_EQ(conv.Step("").value(), ex.clientFirst);
    EXPECT_EQ(conv.Step(ex.serverFirst).value(), ex.clientFinal);
    // The client has sent its proof but has not yet seen the server's. Valid() stays false until
    // the server's signature is checked, so a caller must not treat a sent proof as a finished
    // login.
    EXPECT_FALSE(conv.Valid());
    // An empty string inside an ok result means there is nothing left to send; it is not an error.
    EXPECT_EQ(conv.Step(ex.serverFinal).value(), "");
    EXPECT_TRUE(conv.Valid());
    EXPECT_FALSE(conv.Step("v=x").ok()) << "a used conversation takes no more messages";

    // A second conversation with the same salt reuses the cached keys and still computes the same proof.
    ScramConversation again(client, ex.nonce);
    // The same nonce is passed on purpose: with a random one the proof would differ on each run
    // and could not be compared with clientFinal.
    ASSERT_TRUE(again.Step("").ok());
    EXPECT_EQ(again.Step(ex.serverFirst).value(), ex.clientFinal);
  }
}

// Each row is a server-first message that must end the login before a proof is sent. The exact
// error text is compared, so a message refused for the wrong reason fails too.
TEST(ScramConversation, RefusedServerMessages) {
  const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL";
  struct Case {
    std::string serverFirst;
    std::string error;
  };
  // i=0 is a readable number and fails on the minimum, whereas 4k, an empty value and 99999999999
  // fail as numbers; the last does not fit in 32 bits and must not wrap to a smaller count.
  // Attributes have a fixed order, so i= before s= is refused although both are present.
  const Case cases[] = {
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4095",
       "server's iteration count 4095 is below the minimum 4096"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=0",
       "server's iteration count 0 is below the minimum 4096"},
      // The server adds nothing of its own, or changes ours.
      {"r=fyko+d2lbbFgONRv9qkxdawL,s=QSXCR+Q6sek8bf92,i=4096", "invalid nonce"},
      {"r=Fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4096", "invalid nonce"},
      {"r=fyko+d2lbbFgONRv9qkxdaw,s=QSXCR+Q6sek8bf92,i=4096", "invalid nonce"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=,i=4096", "invalid salt"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=!!!,i=4096", "invalid salt"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4k", "invalid iteration count"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=", "invalid iteration count"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=99999999999", "invalid iteration count"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,i=4096,s=QSXCR+Q6sek8bf92", "invalid server-first message"},
      {"r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92", "invalid server-first message"},
      {"m=ext,r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4096",
       "server requires an unsupported SCRAM extension"},
      {"", "invalid server-first message"},
  };
  for (const Case& c : cases) {
    // A new client and conversation for each row, so no keys cached by one row and no progress
    // made by it can affect the next.
    ScramConversation conv(std::make_shared<ScramClient>(ScramHash::SHA1, "user", "pencil"), nonce);
    // The opening step has to run first; without it the conversation would not yet be expecting a
    // server-first message.
    ASSERT_TRUE(conv.Step("").ok());
    base::Result<std::string> r = conv.Step(c.serverFirst);
    ASSERT_FALSE(r.ok()) << c.serverFirst;
    EXPECT_EQ(r.error().Message(), c.error) << c.serverFirst;
  }
}

// The server proves that it knows the password's keys only in this last message, so each way of
// not proving it must be an error and must leave the conversation invalid.
TEST(ScramConversation, ServerFinalMustCarryTheServerSignature) {
  struct Case {
    std::string serverFinal;
    std::string error;
  };
  // The shorter signature is the right one without its last four Base64 characters, 18 bytes
  // instead of 20. A comparison that ran only over the received length would accept it, and would
  // accept the empty v= as well.
  const Case cases[] = {
      {"v=rmF9pqV8S7suAoZWja4dJRkFsKU=", "invalid server signature"},  // last byte differs
      {"v=rmF9pqV8S7suAoZWja4dJRkF", "invalid server signature"},      // shorter
      {"v=", "invalid server signature"},
      {"e=invalid-proof", "server reported an error: invalid-proof"},
      {"x=1", "invalid server-final message"},
      {"", "invalid server-final message"},
  };
  for (const Case& c : cases) {
    ScramConversation conv(std::make_shared<ScramClient>(ScramHash::SHA1, "user", "pencil"), kSha1.nonce);
    ASSERT_TRUE(conv.Step("").ok());
    // Handling server-first derives the signature that the final message is compared with, so this
    // step must succeed before a row means anything.
    ASSERT_TRUE(conv.Step(kSha1.serverFirst).ok());
    base::Result<std::string> r = conv.Step(c.serverFinal);
    ASSERT_FALSE(r.ok()) << c.serverFinal;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(conv.Valid());
  }
}

// A comma separates attributes and = starts an escape, so both are replaced in the user name:
// a=b,c becomes a=3Db=2Cc. Left as it is, the comma would end the name early and the rest would be
// read as another attribute.
TEST(ScramConversation, UserNameIsEscapedAndNoncesDiffer) {
  ScramConversation conv(std::make_shared<ScramClient>(ScramHash::SHA256, "a=b,c", "p"), "abc");
  EXPECT_EQ(conv.Step("").value(), "n,,n=a=3Db=2Cc,r=abc");

  auto client = std::make_shared<ScramClient>(ScramHash::SHA256, "u", "p");
  // Without a nonce argument each conversation draws its own. Sharing one client must not make
  // them share a nonce.
  ScramConversation one(client), two(client);
  std::string first = one.Step("").value(), second = two.Step("").value();
  EXPECT_NE(first, second);
  // Base64 turns 3 bytes into 4 characters, so 24 bytes give 24 / 3 * 4 = 32 characters with no
  // padding.
  EXPECT_EQ(first.size(), std::string("n,,n=u,r=").size() + 32);  // 24 random bytes in Base64
}

// A random source that gives nothing fails the conversation that needed a nonce; the process goes on.
TEST(ScramConversation, RandomSourceFailureIsAnError) {
  // Returning 0 reports failure and leaves the buffer unwritten, so code that ignored the result
  // would go on with a nonce that is not random.
  const ScramClient::RandomSource broken = [](unsigned char*, int) { return 0; };
  auto client = std::make_shared<ScramClient>(ScramHash::SHA256, "u", "p", scramMinIterations, broken);
  ScramConversation conv(client);
  // Building the conversation cannot report an error, so the failed draw comes out of the first
  // Step.
  base::Result<std::string> first = conv.Step("");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "unable to generate a client nonce");
  // A nonce given by the caller needs no random bytes.
  EXPECT_EQ(ScramConversation(client, "abc").Step("").value(), "n,,n=u,r=abc");

  // The authenticator is given the ready client, and with it the failing random source. Its error
  // must name the mechanism and keep the inner reason at the end.
  ScramAuthenticator auth(std::string(SCRAMSHA256), "admin", client);
  AuthConfig cfg;  // no connection: the failure comes before anything is sent
  base::Status st = auth.Auth(base::Context::Background(), cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "sasl conversation error: unable to authenticate using mechanism \"SCRAM-SHA-256\": unable to generate a "
            "client nonce");
  // Creating the speculative conversation succeeds because the nonce is needed only for the first
  // message; callers have to check both results.
  base::Result<std::unique_ptr<SpeculativeConversation>> spec = auth.CreateSpeculativeConversation();
  ASSERT_TRUE(spec.ok());
  EXPECT_FALSE((*spec)->FirstMessage().ok());
}

TEST(Scram, LegacyDigestAndSASLprep) {
  EXPECT_EQ(quarnPasswordDigest("user", "pencil"), "ac26dba0dc798caf33d9726a17c716c4");

  struct Case {
    std::string in;
    // No value means that the input must be refused.
    std::optional<std::string> out;
  };
  // Two inputs are written as adjacent literals because a hex escape takes in every hex digit that
  // follows: \xA0 directly before b, or \xA7 directly before 1, would be read as one longer
  // escape.
  const Case cases[] = {
      {"pencil", "pencil"},
      {"I\xC2\xADX", "IX"},    // soft hyphen is mapped to nothing
      {"\xE2\x85\xA8", "IX"},  // roman numeral nine, compatibility form
      {"a\xC2\xA0"
       "b",
       "a b"},                 // no-break space becomes a space
      {"\x07", std::nullopt},  // control character
      {"\xD8\xA7"
       "1",
       std::nullopt},  // right-to-left text mixed with a digit at its end
  };
  for (const Case& c : cases) {
    base::Result<std::string> r = SASLprep(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message().find(c.in), std::string::npos) << "the rejection never shows the password";
    }
  }
}

TEST(Registry, NamesAndReauthentication) {
  Cred cred{"", "user", "pencil", true, std::nullopt};
  // An empty error means that creation must succeed, and only then is reauth compared.
  struct Case {
    std::string name;
    std::string error;
    std::string reauth;
  };
  // Names match exactly: lower case or a trailing space makes a name unknown, and the error
  // repeats it unchanged, space included. The empty name is valid and selects the default
  // authenticator.
  const Case cases[] = {
      {"", "", "DefaultAuthenticator does not support reauthentication"},
      {"SCRAM-SHA-1", "", "SCRAM does not support reauthentication"},
      {"SCRAM-SHA-256", "", "SCRAM does not support reauthentication"},
      {"PLAIN", "", "Plain authentication does not support reauthentication"},
      {"QUARNDB-X509", "", "X509 does not support reauthentication"},
      {"QUARNDB-CR", "", "QUARNDB-CR does not support reauthentication"},
      {"GSSAPI", "", "GSSAPI does not support reauthentication"},
      {"scram-sha-256", "unknown authenticator: scram-sha-256", ""},
      {"SCRAM-SHA-256 ", "unknown authenticator: SCRAM-SHA-256 ", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<Authenticator>> a = CreateAuthenticator(c.name, cred);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().Message(), c.error);
      // The text alone is not enough: callers must also be able to find the auth error type in the
      // chain.
      ASSERT_NE(base::As<Error>(a.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name;
    // The configuration has no connection, so a Reauth that tried to talk to a server could not
    // give the expected refusal.
    AuthConfig cfg;
    base::Status st = (*a)->Reauth(base::Context::Background(), cfg);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.reauth);
  }
}

// The same password is accepted for SCRAM-SHA-1 and refused for SCRAM-SHA-256, so preparation
// happens at creation and depends on the mechanism.
TEST(Registry, PasswordThatSASLprepRefuses) {
  Cred cred{"", "user", "secret\x07pw", true, std::nullopt};
  EXPECT_TRUE(CreateAuthenticator("SCRAM-SHA-1", cred).ok());
  // The empty name fails too, since the default authenticator builds an inner one at creation; its
  // error carries one more prefix, which the expression below adds when the name is empty.
  for (const char* name : {"SCRAM-SHA-256", ""}) {
    base::Result<std::shared_ptr<Authenticator>> a = CreateAuthenticator(name, cred);
    ASSERT_FALSE(a.ok()) << name;
    std::string text = a.error().Message();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
    // leaves the wording of the reason after it open.
    EXPECT_EQ(
        text.rfind(
            std::string(*name ? "" : "failed to create internal authenticator: ") + "error SASLprepping password: ", 0),
        0u)
        << text;
  }
}

TEST(AuthError, TextWithAndWithoutInnerError) {
  base::Error inner = base::NewError("boom");
  base::Error wrapped = newAuthError("auth error", inner);
  EXPECT_EQ(wrapped.Message(), "auth error: boom");
  // Wrapping has to keep the inner error's identity, not just its text, or callers testing for a
  // particular cause would miss it.
  EXPECT_TRUE(base::Is(wrapped, inner));
  EXPECT_EQ(base::As<Error>(wrapped)->OwnMessage(), "auth error");
  EXPECT_EQ(base::As<Error>(wrapped)->Inner(), inner);
  base::Error bare = newAuthError("auth error", nullptr);
  EXPECT_EQ(bare.Message(), "auth error");
  // With no inner error the list of causes must be empty; a null entry would reach code that walks
  // the chain.
  EXPECT_TRUE(bare.Unwrap().empty());
}

}  // namespace
}  // namespace quarn::driver::auth
