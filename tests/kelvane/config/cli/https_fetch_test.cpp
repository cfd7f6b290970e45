// The configuration file over https and plain http: a certificate the client cannot verify is refused, a
// verified one is read, an https address is never followed to http, plain http is read with a warning, and
// the size cap holds. Local servers (with a throw-away CA) stand in for the remote ones.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvane/config/cli/config_source.h"
#include "kelvane/config/cli/https_fetch.h"

namespace kelvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A plain http server on a loopback port, serving the given routes until destroyed.
class PlainServer {
 public:
  PlainServer() {
    server_.Get("/k.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("cluster0: quarndb://plain0\nloadLevel: 2\n", "application/yaml");
    });
    server_.Get("/big.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, '#'), "application/yaml");
    });
    server_.Get("/moved.yaml", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/k.yaml"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PlainServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path, const std::string& user = "") const {
    return "http://" + user + "127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class HttpsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelvane_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::string cmd =
        "cd " + dir_ +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=kelvane-test-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
        " -extfile ext.cnf";
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << "openssl could not make the test certificates";
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  void SetUp() override {
    server_ = std::make_unique<httplib::SSLServer>((dir_ + "/server.crt").c_str(), (dir_ + "/server.key").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/k.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("cluster0: quarndb://remote0\nloadLevel: 1\n", "application/yaml");
    });
    server_->Get("/big.yaml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, '#'), "application/yaml");
    });
    server_->Get("/to-http",
                 [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain_.Url("/k.yaml")); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  ConfigLoadOptions Trusting() {
    ConfigLoadOptions o;
    o.caFile = dir_ + "/ca.crt";
    o.timeoutSeconds = 30;
    return o;
  }

  static std::string dir_;
  PlainServer plain_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};
std::string HttpsServer::dir_;

TEST_F(HttpsServer, AVerifiedServerSuppliesTheFile) {
  std::vector<Flag> flags = {StringFlag("cluster0", "", ""), IntFlag("loadLevel", 3, "")};
  Context ctx(flags);
  base::Status st = ApplyConfigSource(ctx, Url("/k.yaml"), Trusting());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(ctx.String("cluster0"), "quarndb://remote0");
  EXPECT_EQ(ctx.Int("loadLevel"), 1);
  EXPECT_EQ(ctx.SourceOf("loadLevel"), Source::kConfigFile);
}

TEST_F(HttpsServer, AnUnverifiedCertificateIsRefused) {
  FetchOptions systemStore;  // the test CA is not in it
  auto body = FetchHTTP(Url("/k.yaml"), systemStore);
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().Message(), HasSubstr("GET " + Url("/k.yaml") + " failed: "));
  EXPECT_THAT(body.error().Message(), HasSubstr("certificate"));
}

TEST_F(HttpsServer, SizeCapAndHttpStatus) {
  ConfigLoadOptions small = Trusting();
  small.maxBytes = 1000;
  auto big = FetchHTTP(Url("/big.yaml"), small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "the reply from " + Url("/big.yaml") + " is larger than 1000 bytes");
  auto missing = FetchHTTP(Url("/nope.yaml"), Trusting());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "GET " + Url("/nope.yaml") + " failed: HTTP status 404");
}

TEST_F(HttpsServer, ARedirectToPlainHttpIsNotFollowed) {
  // The plain server would answer: the refusal is the client's.
  ASSERT_TRUE(FetchHTTP(plain_.Url("/k.yaml"), {}).ok());
  auto body = FetchHTTP(Url("/to-http"), Trusting());
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().Message(), HasSubstr("GET " + Url("/to-http") + " failed: "));
}

struct PlainHttp : ::testing::Test {
  PlainServer server;
  std::shared_ptr<logger::MemoryWriter> lines = std::make_shared<logger::MemoryWriter>();
  ConfigLoadOptions Options() {
    ConfigLoadOptions o;
    o.log = logger::NewLogger(lines, logger::DefaultLogLevel);
    return o;
  }
};

TEST_F(PlainHttp, TheFileIsReadWithAWarningThatItTravelledUnencrypted) {
  for (std::string path : {"/k.yaml", "/moved.yaml"}) {
    SCOPED_TRACE(path);
    lines = std::make_shared<logger::MemoryWriter>();
    std::vector<Flag> flags = {StringFlag("cluster0", "", ""), IntFlag("loadLevel", 3, "")};
    Context ctx(flags);
    base::Status st = ApplyConfigSource(ctx, server.Url(path, "ops:hunter2@"), Options());
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(ctx.String("cluster0"), "quarndb://plain0");
    EXPECT_EQ(ctx.SourceOf("loadLevel"), Source::kConfigFile);
    std::vector<std::string> logged = lines->Lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("\"level\":\"warn\""));
    EXPECT_THAT(logged[0], HasSubstr("\"address\":\"" + server.Url(path, "ops:<REDACTED>@") + "\""));
    EXPECT_THAT(logged[0], HasSubstr("\"message\":\"The configuration file was fetched over plain http: what it "
                                     "holds travelled unencrypted.\""));
    EXPECT_THAT(logged[0], Not(HasSubstr("hunter2")));
  }
}

TEST_F(PlainHttp, SizeCapAndStatusHoldAndAFailedFetchWarnsOfNothing) {
  ConfigLoadOptions small = Options();
  small.maxBytes = 1000;
  auto big = LoadConfigText(server.Url("/big.yaml"), small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "the reply from " + server.Url("/big.yaml") + " is larger than 1000 bytes");
  auto missing = LoadConfigText(server.Url("/nope.yaml"), Options());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "GET " + server.Url("/nope.yaml") + " failed: HTTP status 404");
  EXPECT_TRUE(lines->Lines().empty());
}

}  // namespace
}  // namespace kelvane::cli
