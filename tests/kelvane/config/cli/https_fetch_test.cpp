// The configuration file over https: a certificate the client cannot verify is refused, a verified one is
// read, and the size cap holds. A local server with a throw-away CA stands in for the remote one.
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
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  FetchOptions Trusting() {
    FetchOptions o;
    o.caFile = dir_ + "/ca.crt";
    o.timeoutSeconds = 30;
    return o;
  }

  static std::string dir_;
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
  auto body = FetchHTTPS(Url("/k.yaml"), systemStore);
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().Message(), HasSubstr("GET " + Url("/k.yaml") + " failed: "));
  EXPECT_THAT(body.error().Message(), HasSubstr("certificate"));
}

TEST_F(HttpsServer, SizeCapAndHttpStatus) {
  FetchOptions small = Trusting();
  small.maxBytes = 1000;
  auto big = FetchHTTPS(Url("/big.yaml"), small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "the reply from " + Url("/big.yaml") + " is larger than 1000 bytes");
  auto missing = FetchHTTPS(Url("/nope.yaml"), Trusting());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "GET " + Url("/nope.yaml") + " failed: HTTP status 404");
}

}  // namespace
}  // namespace kelvane::cli
