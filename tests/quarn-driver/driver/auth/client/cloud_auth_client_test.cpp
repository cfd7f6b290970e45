// The cloud mechanisms through a whole client against quarnsim: the connection string and the client's HTTP
// client reach the signed-request mechanism, and the client's OIDC callback serves the first login and the
// re-authentication the server demands mid-way.
#include <gtest/gtest.h>

#include <atomic>

#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "testing/quarnsim/quarnsim.h"
#include "testing/support/jwt/jwt.h"

namespace quarn {
namespace {

using bson::primitive::D;

const base::Context bg = base::Context::Background();

// Every cloud address on a closed loopback port: a login that tried one would fail, never leave the machine.
std::shared_ptr<internal::httputil::HTTPClient> loopbackOnly() {
  auto h = std::make_shared<internal::httputil::HTTPClient>();
  h->STSEndpoint = h->EC2MetadataEndpoint = h->ContainerCredentialsEndpoint = h->AzureMetadataEndpoint =
      h->GCPMetadataEndpoint = "http://127.0.0.1:1";
  return h;
}

TEST(CloudAuthClient, SignedRequestLoginFromTheConnectionString) {
  quarnsim::StartOptions so;
  so.server.authEnabled = true;
  quarnsim::server::AWSOptions aws;
  aws.stsHost = "sts.eu-west-3.example.test";
  aws.keys = {{"AKTOKEN", "token/secret+", "session-tok", "arn:token"}};
  so.server.aws = aws;
  auto sim = quarnsim::Server::Start(std::move(so)).value();

  for (const auto& [userinfo, ok] :
       std::vector<std::pair<std::string, bool>>{{"AKTOKEN:token%2Fsecret%2B", true}, {"AKTOKEN:wrong", false}}) {
    auto opts = options::Client();
    // The selection timeout is only a ceiling: on a loaded machine the first heartbeat can take seconds.
    opts->ApplyURI("quarndb://" + userinfo + "@" + sim->address() +
                   "/?authMechanism=QUARNDB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:session-tok"
                   "&serverSelectionTimeoutMS=20000");
    opts->SetHTTPClient(loopbackOnly());
    base::Result<std::shared_ptr<Client>> c = Connect(bg, {opts});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    base::Status st = (*c)->Ping(bg);
    EXPECT_EQ(st.ok(), ok) << userinfo << ": " << (st.ok() ? "" : st.error().Message());
    if (!st.ok()) {
      EXPECT_TRUE(st.error().Message().ends_with(
          "auth error: sasl conversation error: unable to authenticate using mechanism \"QUARNDB-AWS\": "
          "(AuthenticationFailed) Authentication failed: signature does not match"))
          << st.error().Message();
      EXPECT_EQ(st.error().Message().find("wrong"), std::string::npos) << "no secret in the text";
    }
    (void)(*c)->Disconnect(bg);
  }
}

TEST(CloudAuthClient, MachineCallbackAndReauthentication) {
  testsupport::JWTSigner signer;
  std::atomic<uint32_t> now{1800000000};
  quarnsim::StartOptions so;
  so.server.authEnabled = true;
  quarnsim::server::OIDCOptions oidc;
  oidc.issuer = "https://issuer.test";
  oidc.audience = "kelvane";
  oidc.publicKeyPEM = signer.PublicPEM();
  oidc.reauthenticateAfterSeconds = 60;
  so.server.oidc = oidc;
  so.wallSeconds = [&] { return now.load(); };
  auto sim = quarnsim::Server::Start(std::move(so)).value();

  std::atomic<int> calls{0};
  options::Credential cred;
  cred.AuthMechanism = "QUARNDB-OIDC";
  cred.OIDCMachineCallback = [&](const base::Context&,
                                 const options::OIDCArgs& args) -> base::Result<options::OIDCCredential> {
    ++calls;
    EXPECT_EQ(args.Version, 1);
    return options::OIDCCredential{signer.Token(R"({"iss":"https://issuer.test","aud":"kelvane","sub":"svc","exp":)" +
                                                std::to_string(now + 3600) + "}"),
                                   std::nullopt, std::nullopt};
  };
  auto opts = options::Client();
  opts->ApplyURI("quarndb://" + sim->address() + "/?serverSelectionTimeoutMS=20000");
  opts->SetAuth(cred);
  opts->SetHTTPClient(loopbackOnly());
  base::Result<std::shared_ptr<Client>> c = Connect(bg, {opts});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Collection coll = (*c)->Database("app").Collection("things");
  WriteOutcome<InsertOneResult> first = coll.InsertOne(bg, D{{"_id", int32_t(1)}});
  ASSERT_FALSE(first.Err) << first.Err.Message();
  const int before = calls.load();
  EXPECT_GE(before, 1);

  now += 61;  // the server now demands a fresh login on every connection
  WriteOutcome<InsertOneResult> second = coll.InsertOne(bg, D{{"_id", int32_t(2)}});
  ASSERT_FALSE(second.Err) << second.Err.Message();
  EXPECT_GT(calls.load(), before) << "re-authentication asked the callback again";
  EXPECT_GE(sim->record().Named("saslStart").size(), 2u);
  (void)(*c)->Disconnect(bg);
}

}  // namespace
}  // namespace quarn
