// The Azure managed-identity callback against a token endpoint on loopback: the request it sends, the credential
// it returns, and the refusals of the chain and of the endpoint's replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/fake_clock.h"
#include "base/urlescape.h"
#include "kelvane/access/connect/azure.h"
#include "testing/support/httpstub/httpstub.h"

namespace kelvane::access::connect {
namespace {

using ::testing::HasSubstr;

// The decoded fields of a form body.
std::map<std::string, std::string> formFields(const std::string& body) {
  // Splits the body at each '&' and each pair at its first '='. For "a=1&b=2" the first '&' is at
  // 3, so the pair is "a=1" and the next start is 4; the second search finds no '&' and takes the
  // rest, "b=2". A name that occurs twice keeps its last value.
  std::map<std::string, std::string> out;
  size_t start = 0;
  // start never passes the end, since it is at most one past the last '&'. The loop is left
  // through the break after the last pair, and a body ending in '&' yields one more, empty pair.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    // Names and values are unescaped only after the split, so an escaped '&' or '=' inside a value
    // does not cut it. In a pair without '=', eq + 1 wraps round to 0 and the whole text serves as
    // both name and value.
    out[base::QueryUnescape(pair.substr(0, eq)).value()] = base::QueryUnescape(pair.substr(eq + 1)).value();
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Gives each test its own token file, a set of variables under which the exchange succeeds, and a
// fake clock. Tests change env_ or the file first and then call settings(), which takes a snapshot
// of the variables.
class AzureCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("azure-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    tokenFile_ = (dir_ / "token").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // callback reads it. The line end is there on purpose: the assertion sent to the endpoint is
    // expected without it.
    std::ofstream(tokenFile_) << "federated.jwt.value\n";
    // AZURE_CLIENT_ID is left out, so the requests carry identity-456 as client_id until a test
    // adds that variable.
    env_ = {{"AZURE_APP_CLIENT_ID", "app-123"},
            {"AZURE_IDENTITY_CLIENT_ID", "identity-456"},
            {"AZURE_TENANT_ID", "tenant-789"},
            {"AZURE_FEDERATED_TOKEN_FILE", tokenFile_}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  AzureSettings settings(const testsupport::HTTPStub& stub) const {
    AzureSettings s;
    // The host ends in a slash, yet the expected request path has a single one before the tenant,
    // so this also covers how the two are joined.
    s.authorityHost = stub.URL() + "/";
    // The lambda owns this copy. A later change to env_ does not reach a callback already built,
    // and the lambda does not depend on the fixture's lifetime.
    auto env = env_;
    s.lookupEnv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // An unset variable is nullopt, which differs from one that is set to an empty text.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }

  std::filesystem::path dir_;
  std::string tokenFile_;
  std::map<std::string, std::string> env_;
  base::FakeClock clock_;
  // Must stay below clock_: members are initialised in the order of declaration, and this one is
  // built from the clock.
  base::Context ctx_ = base::Context::Background(clock_);
};

TEST_F(AzureCallback, ExchangesTheFederatedTokenForAnAccessToken) {
  testsupport::HTTPStub stub([](const testsupport::HTTPExchange&) {
    return testsupport::HTTPReply{200, R"({"token_type":"Bearer","expires_in":3599,"access_token":"eyJ.access"})"};
  });
  auto cb = NewAzureManagedIdentityCallback(settings(stub));
  auto cred = cb(ctx_, quarn::options::OIDCArgs{});
  ASSERT_TRUE(cred.ok()) << cred.error().Message();
  EXPECT_EQ(cred->AccessToken, "eyJ.access");
  // The expiry is the wall time of the context's clock plus expires_in. The fake clock stands
  // still here, so the sum can be compared exactly.
  EXPECT_EQ(cred->ExpiresAt, clock_.WallNow() + std::chrono::seconds(3599));
  EXPECT_FALSE(cred->RefreshToken.has_value());

  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/tenant-789/oauth2/v2.0/token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  auto form = formFields(reqs[0].body);
  EXPECT_EQ(form["client_assertion"], "federated.jwt.value");
  EXPECT_EQ(form["client_assertion_type"], "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  EXPECT_EQ(form["client_id"], "identity-456");
  EXPECT_EQ(form["grant_type"], "client_credentials");
  // The scope is built from AZURE_APP_CLIENT_ID, while client_id above comes from the identity's
  // variable; swapping the two would fail both checks.
  EXPECT_EQ(form["scope"], "api://app-123/.default");
}

TEST_F(AzureCallback, RefusedRepliesAndMissingSettings) {
  struct Case {
    const char* name;
    testsupport::HTTPReply reply;
    // Matched as a part of the message, so the later cases can give just its end.
    std::string want;
  } cases[] = {
      {"refused",
       {400, R"({"error":"invalid_client","error_description":"AADSTS700016: no such app"})"},
       "authentication failed with 400 Bad Request: invalid_client: AADSTS700016: no such app"},
      {"not JSON", {200, "<html>"}, "the token endpoint's reply is not a JSON object"},
      {"no token", {200, R"({"expires_in":10})"}, "the token endpoint's reply has no access token"},
      {"no expiry", {200, R"({"access_token":"t"})"}, "the token endpoint's reply has no usable expires_in"},
      {"expiry text", {200, R"({"access_token":"t","expires_in":"12x"})"}, "no usable expires_in"},
      {"negative expiry", {200, R"({"access_token":"t","expires_in":-1})"}, "no usable expires_in"},
      {"huge expiry", {200, R"({"access_token":"t","expires_in":99999999999999})"}, "no usable expires_in"},
  };
  for (const Case& c : cases) {
    // A new stub for each case. Its handler refers to the case, which outlives the stub.
    testsupport::HTTPStub stub([&c](const testsupport::HTTPExchange&) { return c.reply; });
    auto cred = NewAzureManagedIdentityCallback(settings(stub))(ctx_, {});
    ASSERT_FALSE(cred.ok()) << c.name;
    EXPECT_THAT(cred.error().Message(), HasSubstr(c.want)) << c.name;
  }
  // A decimal text is a usable expiry.
  testsupport::HTTPStub text([](const testsupport::HTTPExchange&) {
    return testsupport::HTTPReply{200, R"({"access_token":"t","expires_in":"60"})"};
  });
  auto cred = NewAzureManagedIdentityCallback(settings(text))(ctx_, {});
  ASSERT_TRUE(cred.ok()) << cred.error().Message();
  // The text "60" counts as 60 seconds, whereas "12x" above is refused: the whole text has to be a
  // number.
  EXPECT_EQ(cred->ExpiresAt, clock_.WallNow() + std::chrono::seconds(60));
}

TEST_F(AzureCallback, TheChainNeedsItsSettingsAndASafeTenant) {
  // This endpoint would grant a token to any request, so a refusal below comes from the settings
  // or the token file and not from a reply.
  testsupport::HTTPStub stub([](const testsupport::HTTPExchange&) {
    return testsupport::HTTPReply{200, R"({"access_token":"t","expires_in":60})"};
  });
  struct Case {
    const char* name;
    // A value replaces the variable and nullopt removes it; variables not named here keep the
    // fixture's value.
    std::map<std::string, std::optional<std::string>> change;
    std::string want;
  } cases[] = {
      {"no tenant", {{"AZURE_TENANT_ID", std::nullopt}}, "no credential in the chain is configured"},
      {"no token file", {{"AZURE_FEDERATED_TOKEN_FILE", std::nullopt}}, "no credential in the chain is configured"},
      {"no client id", {{"AZURE_IDENTITY_CLIENT_ID", std::nullopt}}, "no credential in the chain is configured"},
      // The tenant goes into the endpoint's path: nothing may change the path.
      {"tenant with a path", {{"AZURE_TENANT_ID", "../../evil"}}, "invalid tenant"},
      {"tenant with a query", {{"AZURE_TENANT_ID", "t?x=1"}}, "invalid tenant"},
      {"unreadable token file",
       {{"AZURE_FEDERATED_TOKEN_FILE", "/nonexistent/token"}},
       "cannot read the federated token file"},
  };
  for (const Case& c : cases) {
    auto saved = env_;
    for (const auto& [k, v] : c.change) {
      if (v) {
        env_[k] = *v;
      } else {
        env_.erase(k);
      }
    }
    // Runs while the change is in place, because settings() copies env_ at this point. Restoring
    // afterwards lets the next case start from the full set.
    auto cred = NewAzureManagedIdentityCallback(settings(stub))(ctx_, {});
    env_ = saved;
    ASSERT_FALSE(cred.ok()) << c.name;
    EXPECT_THAT(cred.error().Message(), HasSubstr(c.want)) << c.name;
  }
  // The cases share one stub, so this shows that none of them sent a request, the tenants with a
  // path or a query included.
  EXPECT_TRUE(stub.Requests().empty());

  // AZURE_CLIENT_ID, the identity client's own setting, comes before ours.
  env_["AZURE_CLIENT_ID"] = "client-0";
  ASSERT_TRUE(NewAzureManagedIdentityCallback(settings(stub))(ctx_, {}).ok());
  EXPECT_EQ(formFields(stub.Requests().back().body)["client_id"], "client-0");

  // An empty or oversized token file is refused before anything is sent.
  for (const std::string& content : {std::string("\n"), std::string(70 * 1024, 'a')}) {
    // The line end alone leaves no token once trimmed, and 70 * 1024 is 71680 bytes, which is over
    // the accepted size.
    std::ofstream(tokenFile_, std::ios::trunc) << content;
    auto cred = NewAzureManagedIdentityCallback(settings(stub))(ctx_, {});
    ASSERT_FALSE(cred.ok());
    EXPECT_THAT(cred.error().Message(), HasSubstr("federated token file"));
  }
  // The one request is the AZURE_CLIENT_ID exchange above; neither bad file added another.
  EXPECT_EQ(stub.Requests().size(), 1u);
}

}  // namespace
}  // namespace kelvane::access::connect
