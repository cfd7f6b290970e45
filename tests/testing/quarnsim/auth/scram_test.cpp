/*
 * Plays recorded and hand-made client messages against the server half of SCRAM and checks its
 * answers. conversationFor injects a fixed salt and server nonce, which makes an exchange
 * repeatable to the byte; a conversation is driven by Start and then Finish, and each exchange
 * gets a new one. Refusals are told apart by the code of the ScramError: 18 when a well-formed
 * proof does not hold, 2 when a message is malformed. Password preparation is tested on its own
 * through ScramPassword.
 */
#include "testing/quarnsim/auth/scram.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace quarnsim::auth {
namespace {

// The example exchanges of RFC 5802 (SCRAM-SHA-1) and RFC 7677 (SCRAM-SHA-256), both for user "user" with
// password "pencil" (the RFCs feed the password to PBKDF2 as it is).
struct Vector {
  const char* name;
  HashKind hash;
  const char* clientFirst;
  // The server's part alone. The r in serverFirst is the client's nonce followed by this one, and
  // the conversation does that joining.
  const char* serverNonce;
  // Base64 text: decoded for the key derivation, and expected back unchanged as s= in serverFirst.
  const char* salt;
  const char* serverFirst;
  const char* clientFinal;
  const char* serverFinal;
};

// The final messages depend on the earlier ones: c is the base64 form of the "n,," header that
// opens clientFirst, and the proof covers the whole exchange. No field can be edited without
// recomputing the rest.
const Vector kVectors[] = {
    {"RFC5802", HashKind::kSha1, "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL", "3rfcNHYJY1ZVvWVs7j", "QSXCR+Q6sek8bf92",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"RFC7677", HashKind::kSha256, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO", "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
     "W22ZaJ0SNY7soEsUEjb6gQ==",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

ScramServerConversation conversationFor(const Vector& v, std::string password = "pencil") {
  // The count of 4096 must match the i=4096 in the vectors, or neither serverFirst nor the proofs
  // would fit. The decoded salt is dereferenced unchecked, so a vector's salt has to be valid
  // base64.
  ScramCredentials creds = DeriveScramCredentials(v.hash, password, *base::Base64Decode(v.salt), 4096);
  // Both callbacks capture by value, so the conversation can outlive this function and the vector.
  return ScramServerConversation(
      v.hash,
      [creds](std::string_view user) -> std::optional<ScramCredentials> {
        if (user == "user") return creds;
        return std::nullopt;
      },
      [nonce = std::string(v.serverNonce)] { return nonce; });
}

TEST(Scram, RfcExchanges) {
  for (const Vector& v : kVectors) {
    auto conv = conversationFor(v);
    auto first = conv.Start(v.clientFirst);
    ASSERT_TRUE(first.ok()) << v.name << first.error().Message();
    EXPECT_EQ(*first, v.serverFirst) << v.name;
    auto final = conv.Finish(v.clientFinal);
    ASSERT_TRUE(final.ok()) << v.name << final.error().Message();
    EXPECT_EQ(*final, v.serverFinal) << v.name;
    EXPECT_TRUE(conv.authenticated());
    EXPECT_EQ(conv.user(), "user");
  }
}

// Gives -1 for an error that is not a ScramError, so a check for 18 or 2 also proves the error's
// type.
int32_t codeOf(const base::Error& e) {
  const auto* s = base::As<ScramError>(e);
  return s ? s->code() : -1;
}

TEST(Scram, WrongPasswordOrUnknownUserFailsWithCode18) {
  for (const Vector& v : kVectors) {
    // The recorded proof was computed from "pencil" while these keys come from "pencils": the
    // messages are well formed and nothing but the proof check can fail.
    auto conv = conversationFor(v, "pencils");
    ASSERT_TRUE(conv.Start(v.clientFirst).ok());
    auto final = conv.Finish(v.clientFinal);
    ASSERT_FALSE(final.ok());
    EXPECT_EQ(final.error().Message(), "Authentication failed.");
    EXPECT_EQ(codeOf(final.error()), 18);
    EXPECT_FALSE(conv.authenticated());

    // An unknown user gets a server-first message like any other and fails at the proof.
    std::string other = v.clientFirst;
    // Replaces the six characters of "n=user"; the "n,," header before it does not match the
    // search.
    other.replace(other.find("n=user"), 6, "n=nobody");
    auto conv2 = conversationFor(v);
    auto first = conv2.Start(other);
    ASSERT_TRUE(first.ok());
    // r is the last attribute of the first message, so the rest of the string is the client's
    // nonce.
    std::string clientNonce = other.substr(other.find("r=") + 2);
    // The proof has the full digest length and the nonce is the right one, so the message passes
    // the format checks. A shorter proof would give code 2, as in MalformedMessages, instead of
    // the 18 wanted here.
    std::string final2 = std::string("c=biws,r=") + clientNonce + v.serverNonce +
                         ",p=" + base::Base64Encode(std::string(HashSize(v.hash), 'x'));
    auto r = conv2.Finish(final2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(codeOf(r.error()), 18);
  }
}

TEST(Scram, MalformedMessages) {
  // The final messages in the table spell out this vector's joined nonce, so choosing another
  // vector means rewriting them.
  const Vector& v = kVectors[1];
  struct Case {
    std::string clientFirst;
    std::string clientFinal;  // empty: the first message must fail
  };
  std::string goodFinal = v.clientFinal;
  // The last proof, AAAA, is valid base64 but decodes to 3 bytes, where SHA-256 needs 32. A wrong
  // nonce also counts as a malformed message and not as a failed login.
  std::vector<Case> cases = {
      {"", ""},
      {"n,", ""},
      {"p=tls-unique,,n=user,r=abc", ""},
      {"x,,n=user,r=abc", ""},
      {"n,a=admin,n=user,r=abc", ""},
      {"n,,r=abc,n=user", ""},
      {"n,,n=us=er,r=abc", ""},
      {"n,,n=user,r=", ""},
      {v.clientFirst, "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0"},         // no proof
      {v.clientFirst, "c=eSws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=AAAA"},  // binding "y,,"
      {v.clientFirst, "c=biws,r=rOprNGfwEbeRWgbNEkqOother,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="},
      {v.clientFirst, "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=!!!"},
      {v.clientFirst, "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=AAAA"},  // short proof
  };
  for (const Case& c : cases) {
    auto conv = conversationFor(v);
    auto first = conv.Start(c.clientFirst);
    if (c.clientFinal.empty()) {
      ASSERT_FALSE(first.ok()) << c.clientFirst;
      EXPECT_EQ(codeOf(first.error()), 2) << c.clientFirst;
      continue;
    }
    ASSERT_TRUE(first.ok());
    auto final = conv.Finish(c.clientFinal);
    ASSERT_FALSE(final.ok()) << c.clientFinal;
    EXPECT_EQ(codeOf(final.error()), 2) << c.clientFinal;
    EXPECT_FALSE(conv.authenticated());
  }
  // A message out of turn is refused.
  auto conv = conversationFor(v);
  // The message is the correct one for this vector, so the missing Start is the sole ground for
  // refusing it.
  EXPECT_FALSE(conv.Finish(goodFinal).ok());
}

TEST(Scram, EscapedUserNames) {
  const Vector& v = kVectors[1];
  std::string seen;
  // The lookup records the name it is given and finds no user. Start still succeeds, since an
  // unknown user is not reported until the proof.
  ScramServerConversation conv(
      v.hash,
      [&](std::string_view user) -> std::optional<ScramCredentials> {
        seen = std::string(user);
        return std::nullopt;
      },
      [] { return std::string("n"); });
  // In a SCRAM name =2C stands for a comma and =3D for an equals sign, because both characters
  // have a meaning in the message syntax. The lookup must receive the decoded name.
  ASSERT_TRUE(conv.Start("n,,n=a=2Cb=3Dc,r=x").ok());
  EXPECT_EQ(seen, "a,b=c");
}

TEST(Scram, MechanismPasswords) {
  // SCRAM-SHA-1 feeds the MD5 digest of "user:quarn:password", never the password.
  auto p1 = ScramPassword(HashKind::kSha1, "user", "pencil");
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(*p1, "aca4656a54a4c72ef1d4c59b49ed5dba");
  // An MD5 digest has 16 bytes, written as 32 hexadecimal digits.
  EXPECT_EQ(p1->size(), 32u);
  // SCRAM-SHA-256 prepares the password: a non-ASCII space maps to a space, a soft hyphen disappears, and a
  // prohibited control character is refused (SHA-1 accepts it).
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // Some literals are split before the b because a hex escape takes in all hex digits that follow:
  // "\x07b" would be the one character 0x7b. The string with an embedded zero passes its length,
  // 3, since it would otherwise end after the a. Compatibility mapping turns the single Roman
  // numeral character into the two letters IX, and the last input is refused because it is not
  // valid UTF-8.
  for (const Case& c : std::vector<Case>{{"pencil", true, "pencil"},
                                         {"I\xC2\xADX", true, "IX"},
                                         {"a\xC2\xA0"
                                          "b",
                                          true, "a b"},
                                         {"\xE2\x85\xA8", true, "IX"},
                                         {"a\x07"
                                          "b",
                                          false, ""},
                                         {std::string("a\0b", 3), false, ""},
                                         {"\xff", false, ""}}) {
    auto r = ScramPassword(HashKind::kSha256, "user", c.in);
    EXPECT_EQ(r.ok(), c.ok) << base::Quote(c.in);
    if (r.ok()) {
      EXPECT_EQ(*r, c.out) << base::Quote(c.in);
    }
  }
  EXPECT_TRUE(ScramPassword(HashKind::kSha1, "user",
                            "a\x07"
                            "b")
                  .ok());
}

}  // namespace
}  // namespace quarnsim::auth
