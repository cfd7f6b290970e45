// The cloud credential chain against HTTP servers on loopback: the providers in their order with the requests
// each sends, expiry and refresh on an injected clock, and servers that answer garbage or hang.
#include "quarn-driver/driver/auth/creds/creds.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "base/fake_clock.h"
#include "testing/support/httpstub/httpstub.h"
#include "testing/support/tlscerts/tlscerts.h"

namespace quarn::driver::auth::creds {
namespace {

using internal::aws::credentials::Value;
using testsupport::HTTPExchange;
using testsupport::HTTPReply;

// The "Z" is literal text, and it is true only because gmtime breaks the time down in UTC. Output
// has whole seconds, so a formatted time can differ from the clock by a fraction of one.
std::string rfc3339(base::WallTime t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

// The token service's reply with both keys and the given "Expiration" (a JSON number).
std::string stsReply(const std::string& expiration) {
  // The expiration is spliced in unquoted, so "5e10" reaches the parser as a JSON number, not a
  // string. The four closing braces match the four objects opened here.
  return R"({"AssumeRoleWithWebIdentityResponse":{"AssumeRoleWithWebIdentityResult":{"Credentials":)"
         R"({"AccessKeyId":"AKWI","SecretAccessKey":"shh-wi","SessionToken":"st","Expiration":)" +
         expiration + "}}}}";
}

// One loopback server per outside service, the environment as a map, and a manual clock.
struct Cloud {
  // Drives both the expiry check, through platform(), and the request deadlines, through the
  // context in get(). Tests move time with Advance instead of sleeping.
  base::FakeClock clock;
  std::map<std::string, std::string> env;
  // Counts lookups, including those of unset variables. Atomic because some tests run the chain on
  // other threads.
  std::atomic<int> envReads{0};
  // The stubs below look these up on each request, so a test can swap a handler between cases
  // without restarting a server. An empty one means 404. Declared before the stubs, they are
  // destroyed after them.
  std::function<HTTPReply(const HTTPExchange&)> onSTS, onECS, onEC2;
  testsupport::HTTPStub sts{[this](const HTTPExchange& e) {
    return onSTS ? onSTS(e) : HTTPReply{404, "", "text/plain"};
  }};
  testsupport::HTTPStub ecs{[this](const HTTPExchange& e) {
    return onECS ? onECS(e) : HTTPReply{404, "", "text/plain"};
  }};
  testsupport::HTTPStub ec2{[this](const HTTPExchange& e) {
    return onEC2 ? onEC2(e) : HTTPReply{404, "", "text/plain"};
  }};
  testsupport::TempDir dir;

  std::shared_ptr<internal::httputil::HTTPClient> client() {
    auto c = std::make_shared<internal::httputil::HTTPClient>();
    c->STSEndpoint = sts.URL();
    c->ContainerCredentialsEndpoint = ecs.URL();
    c->EC2MetadataEndpoint = ec2.URL();
    // No stub stands behind these two; a request to either would stay on the loopback interface.
    c->AzureMetadataEndpoint = c->GCPMetadataEndpoint = "http://127.0.0.1:1";
    return c;
  }
  // The result holds pointers to this Cloud, through the captured `this` and the clock, so the
  // Cloud must outlive every chain built from it.
  internal::credproviders::Platform platform() {
    internal::credproviders::Platform p;
    p.Env = [this](const std::string& name) {
      ++envReads;
      // A missing variable reads as an empty string, so providers cannot tell unset from empty.
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    p.Clock = &clock;
    return p;
  }
  // Builds a new chain on each call, so nothing fetched by an earlier one is reused. Tests about
  // caching or sharing keep the returned pointer instead. Without an argument the static provider
  // has no keys and the chain moves past it.
  std::shared_ptr<internal::aws::credentials::Credentials> chain(Value static_ = {}) {
    return NewAWSCredentialProvider(client(), {std::make_shared<internal::credproviders::StaticProvider>(static_)},
                                    platform());
  }
  // The context runs on the fake clock, so a deadline derived from it passes only when the test
  // advances that clock.
  base::Result<Value> get(internal::aws::credentials::Credentials& c) {
    return c.GetWithContext(base::Context::Background(clock));
  }

  // Endpoint replies valid for `lifetime` from now.
  std::string endpointCreds(std::chrono::seconds lifetime, const std::string& key = "AKEC") {
    // Doubled braces are fmt's escape for literal ones. The expiry is computed at the call, so a
    // handler calling this gives `lifetime` counted from the request, not from the test's start.
    return fmt::format(R"({{"AccessKeyId":"{}","SecretAccessKey":"shh-endpoint","Token":"tok","Expiration":"{}"}})",
                       key, rfc3339(clock.WallNow() + lifetime));
  }
  // Plays the three steps of a metadata retrieval: a PUT for a token, a listing that names the
  // role, then that role's keys. `creds` runs only in the last step, so a counter inside it counts
  // completed retrievals.
  void serveEC2(std::function<std::string()> creds) {
    onEC2 = [creds](const HTTPExchange& e) {
      if (e.method == "PUT" && e.path == "/latest/api/token") return HTTPReply{200, "imds-token", "text/plain"};
      if (e.path == "/latest/meta-data/iam/security-credentials/") return HTTPReply{200, "app-role", "text/plain"};
      if (e.path == "/latest/meta-data/iam/security-credentials/app-role") return HTTPReply{200, creds()};
      return HTTPReply{404, "", "text/plain"};
    };
  }
};

// All three endpoints can answer throughout, so a case proves the order and not just availability:
// each environment makes one provider the first usable one while later ones could still serve.
TEST(AWSCredentialChain, ProvidersAnswerInOrder) {
  Cloud cloud;
  // The trailing newline matters: the query check below expects it, which shows that the file's
  // content is sent untrimmed.
  const std::string tokenFile = cloud.dir.Write("token", "web-identity-jwt\n");
  cloud.onSTS = [](const HTTPExchange&) { return HTTPReply{200, stsReply("4102444800")}; };
  // A key other than the default "AKEC" tells the container's answer from the instance metadata's.
  cloud.onECS = [&](const HTTPExchange&) { return HTTPReply{200, cloud.endpointCreds(std::chrono::hours(1), "AKCT")}; };
  cloud.serveEC2([&] { return cloud.endpointCreds(std::chrono::hours(1)); });

  struct Case {
    const char* what;
    Value static_;
    std::map<std::string, std::string> env;
    std::string provider, accessKey;
  };
  const std::vector<Case> cases = {
      {"static",
       {"AKST", "shh-st", "tk", ""},
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "x"}},
       "StaticProvider",
       "AKST"},
      {"static without secret, then environment",
       {"AKST", "", "", ""},
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "shh-env"}, {"AWS_SESSION_TOKEN", "t"}},
       "EnvProvider",
       "AKENV"},
      {"environment without secret, then web identity",
       {},
       {{"AWS_ACCESS_KEY_ID", "AKENV"},
        {"AWS_ROLE_ARN", "arn:role/app"},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", tokenFile},
        {"AWS_ROLE_SESSION_NAME", "sess 1"}},
       "AssumeRoleProvider",
       "AKWI"},
      {"container", {}, {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}}, "ECSProvider", "AKCT"},
      {"instance metadata", {}, {}, "EC2Provider", "AKEC"},
  };
  for (const Case& c : cases) {
    cloud.env = c.env;
    // The stubs keep their records across cases, so "nothing asked" is an unchanged total, not
    // zero.
    const size_t before = cloud.sts.Requests().size() + cloud.ecs.Requests().size() + cloud.ec2.Requests().size();
    base::Result<Value> v = cloud.get(*cloud.chain(c.static_));
    ASSERT_TRUE(v.ok()) << c.what << ": " << v.error().Message();
    EXPECT_EQ(v->ProviderName, c.provider) << c.what;
    EXPECT_EQ(v->AccessKeyID, c.accessKey) << c.what;
    if (c.provider == "StaticProvider" || c.provider == "EnvProvider") {
      EXPECT_EQ(cloud.sts.Requests().size() + cloud.ecs.Requests().size() + cloud.ec2.Requests().size(), before)
          << c.what << ": no endpoint is asked";
    }
  }
  cloud.envReads = 0;
  (void)cloud.get(*cloud.chain({"AKST", "shh-st", "", ""}));
  EXPECT_EQ(cloud.envReads, 0) << "the static keys end the chain before any variable is read";

  // What each provider sent.
  ASSERT_EQ(cloud.sts.Requests().size(), 1u);
  const HTTPExchange sts = cloud.sts.Requests()[0];
  EXPECT_EQ(sts.method, "POST");
  EXPECT_EQ(sts.path, "/");
  // Although this is a POST, the parameters travel in the query, compared here after decoding.
  // Comparing whole maps also catches an unexpected extra parameter.
  EXPECT_EQ(sts.query, (std::map<std::string, std::string>{{"Action", "AssumeRoleWithWebIdentity"},
                                                           {"RoleSessionName", "sess 1"},
                                                           {"RoleArn", "arn:role/app"},
                                                           {"WebIdentityToken", "web-identity-jwt\n"},
                                                           {"Version", "2011-06-15"}}));
  EXPECT_EQ(sts.header("Accept"), "application/json");
  ASSERT_EQ(cloud.ecs.Requests().size(), 1u);
  // A slash plus "/v2/creds" gives "//v2/creds"; the later tests set "c" and get "/c".
  EXPECT_EQ(cloud.ecs.Requests()[0].path, "//v2/creds") << "the variable is appended after a slash, as given";
  EXPECT_EQ(cloud.ecs.Requests()[0].header("Accept"), "application/json");
  // All three come from the last case alone, so no earlier case fell through to instance metadata.
  const auto ec2 = cloud.ec2.Requests();
  ASSERT_EQ(ec2.size(), 3u);
  EXPECT_EQ(ec2[0].method, "PUT");
  EXPECT_EQ(ec2[0].header("X-aws-ec2-metadata-token-ttl-seconds"), "30");
  EXPECT_EQ(ec2[1].method, "GET");
  EXPECT_EQ(ec2[1].header("X-aws-ec2-metadata-token"), "imds-token");
  EXPECT_EQ(ec2[2].header("X-aws-ec2-metadata-token"), "imds-token");

  // Without a session name the request carries a fresh random one.
  cloud.env = {{"AWS_ROLE_ARN", "arn:role/app"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", tokenFile}};
  ASSERT_TRUE(cloud.get(*cloud.chain()).ok());
  const std::string name = cloud.sts.Requests().back().query.at("RoleSessionName");
  // The textual form of a UUID: 32 hex digits and 4 hyphens. Index 14 (8+1+4+1) opens the third
  // group, whose first digit is the version, 4 for a random one.
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name[14], '4') << name;
}

// With no variables and no handlers each provider fails in turn. The first two lines are alike
// because the static and environment providers report missing keys with the same text.
TEST(AWSCredentialChain, NothingAvailableListsEveryProviderInOrder) {
  Cloud cloud;
  base::Result<Value> v = cloud.get(*cloud.chain());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(),
            "NoCredentialProviders: no valid providers in chain\ncaused by: "
            "failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY\n"
            "failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY\n"
            "AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are missing\n"
            "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is missing\n"
            "PUT " +
                cloud.ec2.URL() + "/latest/api/token failed: 404 Not Found");

  // Half a web identity configuration is reported by naming the missing half, unlike the text for
  // both missing.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> webIdentity = {
      {{{"AWS_ROLE_ARN", "r"}}, "AWS_ROLE_ARN is set, but AWS_WEB_IDENTITY_TOKEN_FILE is missing"},
      {{{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}}, "AWS_WEB_IDENTITY_TOKEN_FILE is set, but AWS_ROLE_ARN is missing"},
  };
  for (const auto& [env, line] : webIdentity) {
    cloud.env = env;
    base::Result<Value> w = cloud.get(*cloud.chain());
    ASSERT_FALSE(w.ok());
    // Newlines on both sides make this match a whole line; the container and instance metadata
    // lines still follow it.
    EXPECT_NE(w.error().Message().find("\n" + line + "\n"), std::string::npos) << w.error().Message();
  }
}

// Credentials valid for 60 minutes are reused until minute 55. The test looks at minute 54 (six
// left) and minute 56 (four left).
TEST(AWSCredentialChain, FetchedCredentialsExpireFiveMinutesEarly) {
  Cloud cloud;
  std::chrono::seconds lifetime = std::chrono::hours(1);
  int served = 0;
  // `lifetime` is captured by reference, so changing it below affects later retrievals. The key's
  // number tells which retrieval produced it.
  cloud.serveEC2([&] { return cloud.endpointCreds(lifetime, "AK" + std::to_string(++served)); });
  auto creds = cloud.chain();
  EXPECT_EQ(cloud.get(*creds)->AccessKeyID, "AK1");
  cloud.clock.Advance(std::chrono::minutes(54));
  EXPECT_EQ(cloud.get(*creds)->AccessKeyID, "AK1") << "six minutes left: still cached";
  cloud.clock.Advance(std::chrono::minutes(2));
  EXPECT_EQ(cloud.get(*creds)->AccessKeyID, "AK2") << "four minutes left: fetched again";
  // Two retrievals of three requests each; the cached answer in between sent none.
  EXPECT_EQ(cloud.ec2.Requests().size(), 6u);

  // Less than the window ahead: handed out, but already expired for the next caller.
  lifetime = std::chrono::minutes(4);
  // AK2 was fetched at minute 56 and counts as expired from minute 111; this moves to minute 116.
  // AK3 then has four minutes, under the five-minute window, so the very next call fetches AK4.
  cloud.clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(cloud.get(*creds)->AccessKeyID, "AK3");
  EXPECT_EQ(cloud.get(*creds)->AccessKeyID, "AK4");
}

// The counts hold however the threads are scheduled: a caller arriving during the retrieval waits
// for it, and one arriving later finds the cached value, as the clock never moves.
TEST(AWSCredentialChain, CallersWaitingTogetherShareOneRetrieval) {
  Cloud cloud;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> tokenRequests{0};
  cloud.onEC2 = [&](const HTTPExchange& e) {
    if (e.method == "PUT") {
      ++tokenRequests;
      gate.wait();  // the first step of the retrieval is held while the callers pile up
      return HTTPReply{200, "imds-token", "text/plain"};
    }
    // The role listing's path ends in a slash and the path of the role's keys does not, which
    // tells the two GETs apart.
    if (e.path.back() == '/') return HTTPReply{200, "app-role", "text/plain"};
    return HTTPReply{200, cloud.endpointCreds(std::chrono::hours(1))};
  };
  auto creds = cloud.chain();
  std::vector<std::future<base::Result<Value>>> callers;
  // std::launch::async forces real threads; a deferred task would not start until its get(), and
  // the loop below would spin forever.
  for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [&] { return cloud.get(*creds); }));
  while (tokenRequests.load() == 0) std::this_thread::yield();
  // Must come before the futures are collected, since the retrieval they depend on is blocked on
  // this gate.
  open.set_value();
  for (auto& c : callers) {
    base::Result<Value> v = c.get();
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->ProviderName, "EC2Provider");
  }
  EXPECT_EQ(tokenRequests.load(), 1);
  EXPECT_EQ(cloud.ec2.Requests().size(), 3u) << "one retrieval: token, role, credentials";
}

// Only the container variable is set and the metadata stub answers 404 at first, so the chain
// fails as a whole and each provider's complaint can be read from the joined text.
TEST(AWSCredentialChain, GarbageFromAServerIsAnError) {
  Cloud cloud;
  cloud.env = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "c"}};
  struct Case {
    HTTPReply reply;
    std::string line;  // the container provider's line in the chain's error
  };
  // 100 values of 1000 bytes pass the 65536-byte limit together, though no single header comes
  // near it.
  std::vector<std::pair<std::string, std::string>> manyHeaders;
  for (int i = 0; i < 100; ++i) manyHeaders.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
  // The years 1015 and 2300 are well-formed RFC 3339 yet get the same refusal as "tomorrow". The
  // large body is 2 << 20 = 2097152 bytes, twice the limit.
  const std::vector<Case> cases = {
      {{500, "boom", "text/plain"}, "response failure: 500 Internal Server Error"},
      {{200, "{not json"}, "invalid credentials reply: not JSON"},
      {{200, "[1,2]"}, "invalid credentials reply: not a JSON object"},
      {{200, R"({"AccessKeyId":7,"SecretAccessKey":"s"})"},
       "invalid credentials reply: \"AccessKeyId\" is not a string"},
      {{200, R"({"AccessKeyId":"a","SecretAccessKey":"shh","Expiration":"tomorrow"})"},
       "invalid credentials reply: \"Expiration\" is not an RFC 3339 time"},
      {{200, R"({"AccessKeyId":"a","SecretAccessKey":"shh","Expiration":"1015-10-01T00:00:00Z"})"},
       "invalid credentials reply: \"Expiration\" is not an RFC 3339 time"},
      {{200, R"({"AccessKeyId":"a","SecretAccessKey":"shh","Expiration":"2300-01-01T00:00:00.5+01:00"})"},
       "invalid credentials reply: \"Expiration\" is not an RFC 3339 time"},
      {{200, R"({"AccessKeyId":"a","Expiration":"2030-01-01T00:00:00Z"})"}, "failed to retrieve ECS keys"},
      {{200, std::string(2 << 20, 'x')}, "GET " + cloud.ecs.URL() + "/c: reply body larger than 1048576 bytes"},
      {{200, "{}", "application/json", false, manyHeaders},
       "GET " + cloud.ecs.URL() + "/c: reply headers larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    cloud.onECS = [&](const HTTPExchange&) { return c.reply; };
    base::Result<Value> v = cloud.get(*cloud.chain());
    ASSERT_FALSE(v.ok());
    const std::string text = v.error().Message();
    EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("shh"), std::string::npos) << "no secret in an error text";
  }

  // With no variables the container provider stops at its missing one, and the metadata error
  // becomes the last line, which is why the loop below matches with ends_with.
  cloud.env = {};
  // Each handler lets the retrieval get one step further before spoiling it: empty token, empty
  // role name, reply without keys, then a hostile role name.
  const std::vector<std::pair<std::function<HTTPReply(const HTTPExchange&)>, std::string>> ec2 = {
      {[](const HTTPExchange&) {
         return HTTPReply{200, "", "text/plain"};
       },
       "unable to retrieve token from EC2 metadata"},
      {[](const HTTPExchange& e) {
         return HTTPReply{200, e.method == "PUT" ? "tk" : "", "text/plain"};
       },
       "unable to retrieve role_name from EC2 metadata"},
      {[](const HTTPExchange& e) {
         if (e.method == "PUT") return HTTPReply{200, "tk", "text/plain"};
         if (e.path.back() == '/') return HTTPReply{200, "r", "text/plain"};
         return HTTPReply{200, R"({"Token":"t"})"};
       },
       "failed to retrieve EC2 keys"},
      {[](const HTTPExchange& e) {
         if (e.method == "PUT") return HTTPReply{200, "tk", "text/plain"};
         if (e.path.back() == '/') return HTTPReply{200, "../../x?y#z", "text/plain"};
         // Refusing here puts the requested URL into the error text, where the test can see the
         // role name's "/", "?" and "#" escaped as %2F, %3F and %23.
         return HTTPReply{403, "", "text/plain"};
       },
       // A role name cannot lead the next request anywhere but below the credentials path.
       "GET " + cloud.ec2.URL() +
           "/latest/meta-data/iam/security-credentials/..%2F..%2Fx%3Fy%23z failed: 403 Forbidden"},
  };
  for (const auto& [handler, line] : ec2) {
    cloud.onEC2 = handler;
    base::Result<Value> v = cloud.get(*cloud.chain());
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().Message().ends_with("\n" + line)) << v.error().Message();
  }

  // The token service: a refusal, a reply without keys; the token (in the query) never shows in a text.
  cloud.env = {{"AWS_ROLE_ARN", "r"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", cloud.dir.Write("t", "secret-jwt")}};
  // The last two replies hold valid JSON numbers, so they pass parsing and are refused for their
  // range.
  for (const auto& c : std::vector<std::pair<HTTPReply, std::string>>{
           {{403, "", "text/plain"}, "response failure: 403 Forbidden"},
           {{200, R"({"AssumeRoleWithWebIdentityResponse":{}})"}, "failed to retrieve web identity keys"},
           {{200, stsReply("5e10")}, "invalid credentials reply: \"Expiration\" out of range"},
           {{200, stsReply("-1e10")}, "invalid credentials reply: \"Expiration\" out of range"}}) {
    const std::string& line = c.second;
    cloud.onSTS = [&](const HTTPExchange&) { return c.first; };
    base::Result<Value> v = cloud.get(*cloud.chain());
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().Message().find("\n" + line + "\n"), std::string::npos) << v.error().Message();
    EXPECT_EQ(v.error().Message().find("secret-jwt"), std::string::npos);
  }
}

// The limit is ten seconds of fake time: still pending after 9, ended after 9+1. No real time has
// to pass.
TEST(AWSCredentialChain, AHangingServerEndsAtTheRequestLimit) {
  Cloud cloud;
  cloud.env = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "c"}};
  cloud.onECS = [](const HTTPExchange&) { return HTTPReply{200, "", "application/json", true}; };
  auto creds = cloud.chain();
  auto pending = std::async(std::launch::async, [&] { return cloud.get(*creds); });
  // Advancing before the request is under way could let its deadline be computed from the already
  // moved clock, and ten seconds in total would then not reach it.
  cloud.ecs.WaitForRequests(1);
  cloud.clock.Advance(std::chrono::seconds(9));
  // A zero wait only polls: it fails if the call has already ended, without slowing the test.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  cloud.clock.Advance(std::chrono::seconds(1));
  base::Result<Value> v = pending.get();
  ASSERT_FALSE(v.ok());
  // The newline after the text shows that the chain went on to the next provider once this request
  // timed out.
  EXPECT_NE(v.error().Message().find("\nGET " + cloud.ecs.URL() + "/c: context deadline exceeded\n"), std::string::npos)
      << v.error().Message();
}

}  // namespace
}  // namespace quarn::driver::auth::creds
