// quarnsim's cloud authentication flags: what they configure, and the refusals of incomplete flags and of
// malformed key files (which never echo a secret).
#include "testing/quarnsim/main/cloud_flags.h"

#include <gtest/gtest.h>

#include "testing/support/tlscerts/tlscerts.h"

namespace quarnsim::flags {
namespace {

// Each call registers the flags on a fresh CLI::App, so no value survives from one case to the
// next. Only errors from Apply come back as a Result; CLI11 reports its own parse errors by
// throwing. The arguments are taken by value because they are reversed in place.
base::Result<server::ServerOptions> parse(std::vector<std::string> args) {
  CLI::App app;
  CloudAuthFlags flags;
  flags.Register(app);
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  app.parse(args);
  server::ServerOptions o;
  KL_RETURN_IF_ERROR(flags.Apply(o));
  return o;
}

TEST(QuarnsimCloudFlags, ConfigureBothMechanisms) {
  testsupport::TempDir dir;
  const std::string key = dir.Write("key.pem", "-----BEGIN PUBLIC KEY-----\nMFk=\n-----END PUBLIC KEY-----\n");
  // Mixes what the key file reader has to accept: a comment line, an empty line, leading spaces, a
  // tab as separator and a CRLF ending. Two keys must remain.
  const std::string keys =
      dir.Write("keys", "# id secret user token\nAKID s3cret arn:x:user/a\n\n  AKT\tsec2 arn:b tok \r\n");
  base::Result<server::ServerOptions> o = parse(
      {"--oidc-public-key-file", key, "--oidc-issuer", "https://issuer.test", "--oidc-audience", "kelvane",
       "--oidc-client-id", "cid", "--oidc-request-scopes", "openid,db", "--oidc-reauthenticate-after-seconds", "60",
       "--aws-keys-file", keys, "--aws-sts-host", "sts.eu-west-3.example.test", "--aws-max-clock-skew-seconds", "30"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  ASSERT_TRUE(o->oidc);
  // 26 is the length of the PEM header line, so this shows that the option holds the file's
  // contents and not its path.
  EXPECT_EQ(o->oidc->publicKeyPEM.substr(0, 26), "-----BEGIN PUBLIC KEY-----");
  EXPECT_EQ(o->oidc->issuer, "https://issuer.test");
  EXPECT_EQ(o->oidc->audience, "kelvane");
  EXPECT_EQ(o->oidc->clientId, "cid");
  EXPECT_EQ(o->oidc->requestScopes, (std::vector<std::string>{"openid", "db"}));
  // No flag set the claim, so this is the default.
  EXPECT_EQ(o->oidc->principalClaim, "sub");
  EXPECT_EQ(o->oidc->reauthenticateAfterSeconds, 60u);
  ASSERT_TRUE(o->aws);
  EXPECT_EQ(o->aws->stsHost, "sts.eu-west-3.example.test");
  EXPECT_EQ(o->aws->maxClockSkewSeconds, 30u);
  ASSERT_EQ(o->aws->keys.size(), 2u);
  EXPECT_EQ(o->aws->keys[0].accessKeyId, "AKID");
  EXPECT_EQ(o->aws->keys[0].secretAccessKey, "s3cret");
  EXPECT_EQ(o->aws->keys[0].user, "arn:x:user/a");
  // The first key line has three fields, which leaves the optional token empty. The second has
  // four, and its token must come out without the trailing space and carriage return.
  EXPECT_EQ(o->aws->keys[0].sessionToken, "");
  EXPECT_EQ(o->aws->keys[1].sessionToken, "tok");

  // Giving no flags at all is valid and leaves both mechanisms unset, unlike giving only some of
  // them.
  base::Result<server::ServerOptions> none = parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->oidc);
  EXPECT_FALSE(none->aws);
}

TEST(QuarnsimCloudFlags, Refusals) {
  testsupport::TempDir dir;
  const std::string key = dir.Write("key.pem", "pem");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--oidc-public-key-file", key, "--oidc-issuer", "i"},
       "--oidc-public-key-file needs --oidc-issuer and --oidc-audience"},
      {{"--oidc-issuer", "i"}, "the --oidc-* flags need --oidc-public-key-file"},
      {{"--oidc-public-key-file", dir.path() + "/missing", "--oidc-issuer", "i", "--oidc-audience", "a"},
       "cannot read " + dir.path() + "/missing"},
      {{"--aws-keys-file", dir.Write("short", "AKID only-secret\n")},
       dir.path() + "/short:1: expected <access key id> <secret access key> <user> [<session token>]"},
      {{"--aws-keys-file", dir.Write("long", "\nA s u t extra\n")},
       dir.path() + "/long:2: expected <access key id> <secret access key> <user> [<session token>]"},
      {{"--aws-keys-file", dir.Write("empty", "# nothing\n")}, dir.path() + "/empty:no keys"},
      {{"--aws-keys-file", dir.Write("big", std::string((1 << 20) + 1, 'x'))},
       dir.path() + "/big is larger than 1 MiB"},
      {{"--aws-keys-file", dir.Write("ok", "A s u\n"), "--aws-sts-host", ""}, "--aws-sts-host must not be empty"},
  };
  for (const auto& [args, error] : cases) {
    base::Result<server::ServerOptions> o = parse(args);
    ASSERT_FALSE(o.ok()) << error;
    EXPECT_EQ(o.error().Message(), error);
    // "only-secret" is the second field of the "short" file. Its error may name the file and line
    // but not repeat the text.
    EXPECT_EQ(o.error().Message().find("only-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarnsim::flags
