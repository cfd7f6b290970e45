/*
 * Exercises the client options record: filling it from a connection string or by chained setters,
 * checking it with Validate, and folding several records into one. Errors travel inside the
 * record, so ApplyURI stores a failure in err and Validate hands that same error back before it
 * looks at the rules. The TLS cases read key and certificate files that the openssl command makes
 * once in a temporary directory shared by the fixture's tests. The SRV case points the default DNS
 * servers at a loopback server for the length of its look-ups and then resets them.
 */
#include "quarn-driver/options/clientoptions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "quarn-driver/options/tls.h"
#include "testing/support/dnsserver/dnsserver.h"

namespace quarn::options::clientoptions_test {
namespace {

using namespace std::chrono_literals;

// Stand-ins for records of other layers that the options only hold: their identity is what is checked.
template <typename T>
std::shared_ptr<T> handle() {
  // Only gives the int below its starting value; the address handed out is that of the new int,
  // not of this static.
  static int anchor = 0;
  // A fresh int for each call gives each handle its own address, so two live handles do not
  // compare equal and a mix-up between fields shows.
  auto owner = std::make_shared<int>(anchor);
  // The aliasing constructor shares ownership of the int while it stores a pointer of type T. No T
  // lives at that address, so the result may be copied and compared but must not be dereferenced.
  // The last copy frees the int, not a T, so T may even be an incomplete type.
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// Applies uri to a new record and returns that record on failure too, so callers have to look at
// err themselves.
std::shared_ptr<ClientOptions> applied(std::string_view uri) {
  auto o = Client();
  o->ApplyURI(uri);
  return o;
}

// Options that the URI does not name stay unset instead of taking a value, which keeps "not given"
// apart from a given false or zero. Merging relies on that difference to decide which record wins.
TEST(ClientOptionsApplyURI, PlainHostsAndNothingElse) {
  auto o = applied("quarndb://h1,h2");
  EXPECT_FALSE(o->err) << o->err.Message();
  EXPECT_EQ(o->Hosts, (std::vector<std::string>{"h1", "h2"}));
  // The HTTP client is the exception: the shared default is present although the URI says nothing
  // about it.
  EXPECT_EQ(o->HTTPClient, internal::httputil::DefaultHTTPClient());
  ASSERT_TRUE(o->cs);
  EXPECT_EQ(o->cs->Original, "quarndb://h1,h2");
  EXPECT_EQ(o->GetURI(), "quarndb://h1,h2");
  EXPECT_FALSE(o->AppName);
  EXPECT_FALSE(o->Auth);
  EXPECT_FALSE(o->Compressors);
  EXPECT_FALSE(o->Direct);
  EXPECT_FALSE(o->ReadPreference);
  EXPECT_FALSE(o->ReadConcern);
  EXPECT_FALSE(o->WriteConcern);
  EXPECT_FALSE(o->TLSConfig);
  EXPECT_FALSE(o->ZlibLevel);
  EXPECT_FALSE(o->ZstdLevel);
  EXPECT_FALSE(o->ReplicaSet);
  EXPECT_FALSE(o->Timeout);
  EXPECT_FALSE(o->ServerMonitoringMode);
  // A record that has not been given a URI reports an empty one.
  EXPECT_EQ(Client()->GetURI(), "");
}

// The first failure sticks to the record: later URIs are ignored, later setters still work, and
// Validate goes on returning the stored error.
TEST(ClientOptionsApplyURI, AFailureIsStoredNotReturned) {
  auto o = Client();
  ClientOptions& same = o->ApplyURI("quarndb://h/?journal=maybe");
  // ApplyURI returns the record itself on failure as well, so a chain of calls is not broken and
  // the error has to be read from err.
  EXPECT_EQ(&same, o.get());
  ASSERT_TRUE(o->err);
  base::Error first = o->err;
  EXPECT_EQ(first.Message(), "error parsing uri: invalid value for \"journal\": \"maybe\"");
  // This URI is valid by itself, yet it changes nothing after the failed one: err stays the same,
  // and neither the name x nor the host good is copied.
  o->ApplyURI("quarndb://good/?appName=x");
  EXPECT_EQ(o->err, first);
  EXPECT_FALSE(o->AppName);
  EXPECT_TRUE(o->Hosts.empty());
  o->SetAppName("still works");  // setters still store, the record stays invalid
  EXPECT_EQ(o->AppName, "still works");
  EXPECT_EQ(o->Validate().error(), first);

  // This URI parses, so the failure comes from the rules applied afterwards, and its text starts
  // with "error validating uri" rather than "error parsing uri".
  auto invalid = applied("quarndb://h1,h2/?directConnection=true");
  ASSERT_TRUE(invalid->err);
  EXPECT_EQ(invalid->err.Message(),
            "error validating uri: a direct connection cannot be made if multiple hosts are specified");
}

// Each row applies one URI to a fresh record and looks at the fields that it should fill, so the
// rows do not depend on each other or on their order.
TEST(ClientOptionsApplyURI, FieldsCopiedFromTheConnectionString) {
  struct Case {
    std::string uri;
    // An ASSERT inside this function returns from the lambda alone. The loop then goes on to the
    // next row, so one failure does not hide the others.
    std::function<void(const ClientOptions&)> check;
  } cases[] = {
      {"quarndb://h/?appName=app", [](const ClientOptions& o) { EXPECT_EQ(o.AppName, "app"); }},
      {"quarndb://h/?appName=", [](const ClientOptions& o) { EXPECT_FALSE(o.AppName); }},
      {"quarndb://u:p@h/db?authMechanism=SCRAM-SHA-256",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.Auth);
         EXPECT_EQ(o.Auth->AuthMechanism, "SCRAM-SHA-256");
         // No authSource is given, so the database in the path, db, becomes the source.
         EXPECT_EQ(o.Auth->AuthSource, "db");
         EXPECT_EQ(o.Auth->Username, "u");
         EXPECT_EQ(o.Auth->Password, "p");
         // Tells a given password from an absent one. The GSSAPI row below names a user without a
         // password and expects false here.
         EXPECT_TRUE(o.Auth->PasswordSet);
         EXPECT_FALSE(o.Auth->AuthMechanismProperties);
         EXPECT_FALSE(o.Auth->OIDCHumanCallback);
       }},
      {"quarndb://h/?authMechanism=QUARNDB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:t&authSource=%24external",
       [](const ClientOptions& o) {
         // Validation refuses a token without user and password, so nothing is copied.
         EXPECT_TRUE(o.err);
       }},
      {"quarndb://u@h/?authMechanism=GSSAPI",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.Auth);
         // SERVICE_NAME is filled in with quarndb although the URI carries no mechanism
         // properties.
         EXPECT_EQ(o.Auth->AuthMechanismProperties, (std::map<std::string, std::string>{{"SERVICE_NAME", "quarndb"}}));
         EXPECT_FALSE(o.Auth->PasswordSet);
       }},
      {"quarndb://h/?connect=direct", [](const ClientOptions& o) { EXPECT_EQ(o.Direct, true); }},
      {"quarndb://h/?connect=automatic", [](const ClientOptions& o) { EXPECT_EQ(o.Direct, false); }},
      {"quarndb://h/?directConnection=true", [](const ClientOptions& o) { EXPECT_EQ(o.Direct, true); }},
      {"quarndb://h/?directConnection=false", [](const ClientOptions& o) { EXPECT_EQ(o.Direct, false); }},
      {"quarndb://h/?connectTimeoutMS=10", [](const ClientOptions& o) { EXPECT_EQ(o.ConnectTimeout, 10ms); }},
      {"quarndb://h/?compressors=zstd,zlib",
       [](const ClientOptions& o) {
         EXPECT_EQ(o.Compressors, (std::vector<std::string>{"zstd", "zlib"}));
         // No level is given in the URI, so both listed compressors get level 6.
         EXPECT_EQ(o.ZlibLevel, 6);
         EXPECT_EQ(o.ZstdLevel, 6);
       }},
      {"quarndb://h/?compressors=zstd,zlib&zlibCompressionLevel=2",
       [](const ClientOptions& o) {
         // A given level replaces the default of its own compressor only: zlib goes to 2 while
         // zstd stays at 6.
         EXPECT_EQ(o.ZlibLevel, 2);
         EXPECT_EQ(o.ZstdLevel, 6);
       }},
      {"quarndb://h/?zstdCompressionLevel=3&compressors=zstd",
       [](const ClientOptions& o) { EXPECT_EQ(o.ZstdLevel, 3); }},
      {"quarndb://h/?compressors=snappy",
       [](const ClientOptions& o) {
         // Level defaults depend on the compressors listed. With snappy alone neither zlib nor
         // zstd is in use, so both levels stay unset.
         EXPECT_FALSE(o.ZlibLevel);
         EXPECT_FALSE(o.ZstdLevel);
       }},
      {"quarndb://h/?heartbeatFrequencyMS=600", [](const ClientOptions& o) { EXPECT_EQ(o.HeartbeatInterval, 600ms); }},
      {"quarndb://h/?loadBalanced=true", [](const ClientOptions& o) { EXPECT_EQ(o.LoadBalanced, true); }},
      {"quarndb://h/?localThresholdMS=20", [](const ClientOptions& o) { EXPECT_EQ(o.LocalThreshold, 20ms); }},
      {"quarndb://h/?maxIdleTimeMS=30", [](const ClientOptions& o) { EXPECT_EQ(o.MaxConnIdleTime, 30ms); }},
      {"quarndb://h/?maxPoolSize=9&minPoolSize=3&maxConnecting=4",
       [](const ClientOptions& o) {
         EXPECT_EQ(o.MaxPoolSize, 9u);
         EXPECT_EQ(o.MinPoolSize, 3u);
         EXPECT_EQ(o.MaxConnecting, 4u);
       }},
      {"quarndb://h/?readConcernLevel=Majority",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.ReadConcern);
         // The level keeps the spelling of the URI, capital letter included.
         EXPECT_EQ(o.ReadConcern->Level, "Majority");
       }},
      {"quarndb://h/?readPreference=secondary&maxStalenessSeconds=120",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.ReadPreference);
         EXPECT_EQ(o.ReadPreference->Mode(), readpref::Mode::Secondary);
         // The pair holds the duration and a flag that tells whether one was set; the 120 seconds
         // are compared as nanoseconds.
         EXPECT_EQ(o.ReadPreference->MaxStaleness(), std::make_pair(std::chrono::nanoseconds(120s), true));
       }},
      {"quarndb://h/?readPreference=secondary&maxStalenessSeconds=0",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.ReadPreference);
         // Zero seconds counts as no limit given, so the flag is false even though the option
         // stands in the URI.
         EXPECT_FALSE(o.ReadPreference->MaxStaleness().second);
       }},
      {"quarndb://h/?readPreference=Nearest&readPreferenceTags=dc:ny&readPreferenceTags=",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.ReadPreference);
         // The mode is matched without regard to case, as Nearest comes out as nearest. The empty
         // readPreferenceTags is kept as a second, empty tag set after dc:ny, in the order of the
         // URI.
         EXPECT_EQ(o.ReadPreference->String(), "nearest(tagSet=dc=ny tagSet=)");
       }},
      {"quarndb://h/?readPreferenceTags=dc:ny",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.err);
         // Tags alone do not imply a mode. The mode name is empty, which is why the text ends in a
         // space with nothing after it.
         EXPECT_EQ(o.err.Message(), "unknown read preference ");
       }},
      {"quarndb://h/?readPreference=primary&readPreferenceTags=dc:ny",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.err);
         // Here the mode is known, but primary does not go together with tags, so the row fails
         // with a different text from the one above.
         EXPECT_EQ(o.err.Message(), "can not specify tags, max staleness, or hedge with mode primary");
       }},
      {"quarndb://h/?retryWrites=false&retryReads=true",
       [](const ClientOptions& o) {
         EXPECT_EQ(o.RetryWrites, false);
         EXPECT_EQ(o.RetryReads, true);
       }},
      {"quarndb://h/?replicaSet=rs0", [](const ClientOptions& o) { EXPECT_EQ(o.ReplicaSet, "rs0"); }},
      {"quarndb://h/?serverSelectionTimeoutMS=5",
       [](const ClientOptions& o) { EXPECT_EQ(o.ServerSelectionTimeout, 5ms); }},
      {"quarndb://h/?socketTimeoutMS=6", [](const ClientOptions& o) { EXPECT_EQ(o.SocketTimeout, 6ms); }},
      {"quarndb://h/?serverMonitoringMode=poll", [](const ClientOptions& o) { EXPECT_FALSE(o.ServerMonitoringMode); }},
      {"quarndb://h/?journal=false",
       [](const ClientOptions& o) {
         // Giving journal=false is enough to create a write concern, while its W stays at the
         // monostate, holding neither a number nor a string.
         ASSERT_TRUE(o.WriteConcern);
         EXPECT_FALSE(o.WriteConcern->Journal);
         EXPECT_TRUE(std::holds_alternative<std::monostate>(o.WriteConcern->W));
       }},
      {"quarndb://h/?journal=true",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.WriteConcern);
         EXPECT_EQ(o.WriteConcern->Journal, true);
       }},
      {"quarndb://h/?w=majority&wtimeoutMS=100",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.WriteConcern);
         // W is a variant, and a word such as majority is held as a string. std::get throws if
         // another alternative is held, so a wrong type fails the test too.
         EXPECT_EQ(std::get<std::string>(o.WriteConcern->W), "majority");
         EXPECT_EQ(o.WriteConcern->WTimeout, 100ms);
       }},
      {"quarndb://h/?w=2",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.WriteConcern);
         // Digits are held as a number, so w=2 must not end up as the string "2".
         EXPECT_EQ(std::get<int64_t>(o.WriteConcern->W), 2);
       }},
      {"quarndb://h/?wtimeout=100", [](const ClientOptions& o) { EXPECT_FALSE(o.WriteConcern); }},
      {"quarndb://h/?tlsDisableOCSPEndpointCheck=false",
       [](const ClientOptions& o) {
         // An explicit false is stored as false and is not treated as unset. This TLS option also
         // creates a TLS config without tls=true beside it.
         EXPECT_EQ(o.DisableOCSPEndpointCheck, false);
         ASSERT_TRUE(o.TLSConfig);
       }},
      {"quarndb://h/?timeoutMS=7", [](const ClientOptions& o) { EXPECT_EQ(o.Timeout, 7ms); }},
      {"quarndb://h/?tls=true&tlsInsecure=true",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.TLSConfig);
         // tlsInsecure switches off the check of the server's certificate. With no CA file and no
         // key file named, there are no roots and no client certificates.
         EXPECT_TRUE(o.TLSConfig->InsecureSkipVerify);
         EXPECT_FALSE(o.TLSConfig->RootCAs);
         EXPECT_TRUE(o.TLSConfig->Certificates.empty());
       }},
      {"quarndb://h/?tls=true",
       [](const ClientOptions& o) {
         ASSERT_TRUE(o.TLSConfig);
         EXPECT_FALSE(o.TLSConfig->InsecureSkipVerify);
       }},
  };
  for (const auto& c : cases) {
    // Adds the URI to failures reported inside the row's lambda, which do not otherwise show which
    // row was running.
    SCOPED_TRACE(c.uri);
    auto o = applied(c.uri);
    c.check(*o);
  }
}

// Keys and certificates made for this test by the openssl command.
class TLSFiles : public testing::Test {
 protected:
  // Runs once before the first test of the fixture, so the RSA keys are made a single time. The
  // tests share the files and must leave them as they are.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/clientopts-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    std::string d = *dir_;
    // Steps are joined with &&, so the first one that fails ends the chain with a non-zero status.
    // client.key is stored plain, as encrypted PKCS#8 in enc.key, and in the older encrypted PEM
    // form in legacy.key. both-legacy.pem puts the key before the certificate, the reverse of
    // both.pem, so both orders are covered. The client's subject is the one that the user name
    // test expects.
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout client.key -out client.pem"
        " -subj /O=Corp/OU=eng/CN=client -days 2 2>/dev/null"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=test-ca -days 2 2>/dev/null"
        " && openssl pkcs8 -topk8 -in client.key -out enc.key -passout pass:Pa55word -v2 aes-256-cbc"
        " && openssl rsa -in client.key -out legacy.key -aes256 -passout pass:Pa55word -traditional 2>/dev/null"
        " && cat client.pem client.key > both.pem && cat client.pem enc.key > both-enc.pem"
        " && cat legacy.key client.pem > both-legacy.pem && cat ca.pem client.pem > two-certs.pem"
        " && printf 'no certificates here\\n' > empty.pem";
    // Also catches a machine without the openssl command, since the shell then returns a non-zero
    // status.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    // Uses the name in dir_, so it has to come before the delete.
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // Dereferences dir_, so it may be called only between set-up and tear-down of the suite. The
  // file need not exist: the tests ask for missing.pem on purpose.
  static std::string path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string* dir_;
};
// Null until SetUpTestSuite stores the directory name. The set-up and tear-down functions own the
// string.
std::string* TLSFiles::dir_ = nullptr;

TEST_F(TLSFiles, CertificatesAndKeysFromConnectionStrings) {
  struct Case {
    std::string query;
    std::string err;  // empty: success
    // Client certificates expected. A count left out of a row is 0, and the counts are compared
    // only when the row should succeed.
    size_t certs = 0;
    // CA certificates expected: ca.pem gives 1 and two-certs.pem gives 2, so reading must not stop
    // after the first block.
    size_t roots = 0;
  } cases[] = {
      {"tlsCAFile=" + path("ca.pem"), "", 0, 1},
      {"tlsCAFile=" + path("two-certs.pem"), "", 0, 2},
      {"tlsCAFile=" + path("empty.pem"), "the specified CA file does not contain any valid certificates"},
      {"tlsCAFile=" + path("client.key"), "the specified CA file does not contain any valid certificates"},
      {"tlsCAFile=" + path("missing.pem"), "open " + path("missing.pem") + ": No such file or directory"},
      {"tlsCertificateKeyFile=" + path("both.pem"), "", 1},
      {"tlsCertificateKeyFile=" + path("both-enc.pem"), "no password provided to decrypt private key"},
      {"tlsCertificateKeyFile=" + path("both-enc.pem") + "&tlsCertificateKeyFilePassword=Pa55word", "", 1},
      {"tlsCertificateKeyFile=" + path("both-enc.pem") + "&tlsCertificateKeyFilePassword=wrong",
       "pkcs8: incorrect password"},
      {"tlsCertificateKeyFile=" + path("both-legacy.pem") + "&sslClientCertificateKeyPassword=Pa55word", "", 1},
      {"tlsCertificateKeyFile=" + path("both-legacy.pem"), "no password provided to decrypt private key"},
      {"tlsCertificateKeyFile=" + path("client.key"), "failed to find CERTIFICATE"},
      {"tlsCertificateKeyFile=" + path("client.pem"), "failed to find PRIVATE KEY"},
      {"tlsCertificateKeyFile=" + path("missing.pem"), "open " + path("missing.pem") + ": No such file or directory"},
      {"tlsCertificateFile=" + path("client.pem") + "&tlsPrivateKeyFile=" + path("client.key"), "", 1},
      {"tlsCertificateFile=" + path("client.pem") + "&tlsPrivateKeyFile=" + path("enc.key") +
           "&tlsCertificateKeyFilePassword=Pa55word",
       "", 1},
      {"tlsCertificateFile=" + path("ca.pem") + "&tlsPrivateKeyFile=" + path("client.key"),
       "tls: private key does not match public key"},
      {"tlsCertificateKeyFile=" + path("both.pem") + "&tlsCAFile=" + path("ca.pem"), "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto o = applied("quarndb://h/?" + c.query);
    if (!c.err.empty()) {
      ASSERT_TRUE(o->err);
      EXPECT_EQ(o->err.Message(), c.err);
      EXPECT_EQ(o->err.Message().find("Pa55word"), std::string::npos);
      // A failure must not leave a half-built config behind, which a caller could take for a
      // usable one.
      EXPECT_FALSE(o->TLSConfig);
      continue;
    }
    ASSERT_FALSE(o->err) << o->err.Message();
    ASSERT_TRUE(o->TLSConfig);
    EXPECT_EQ(o->TLSConfig->Certificates.size(), c.certs);
    // RootCAs is null when no CA file is named, which counts as 0 roots here; otherwise DER has
    // one entry per CA certificate.
    EXPECT_EQ(o->TLSConfig->RootCAs ? o->TLSConfig->RootCAs->DER.size() : 0u, c.roots);
    if (c.certs > 0) {
      // The client files hold a single certificate each, so the chain has length 1. Its key must
      // be there as well, from encrypted files too.
      EXPECT_EQ(o->TLSConfig->Certificates[0].ChainDER.size(), 1u);
      EXPECT_FALSE(o->TLSConfig->Certificates[0].PrivateKeyDER.empty());
    }
  }
}

// An X.509 login without a user in the URI takes its name from the subject of the client
// certificate, so the key file has to be read before the credential is complete.
TEST_F(TLSFiles, X509UserNameFromTheCertificateSubject) {
  auto o = applied("quarndb://h/?authMechanism=QUARNDB-X509&tlsCertificateKeyFile=" + path("both.pem"));
  ASSERT_FALSE(o->err) << o->err.Message();
  ASSERT_TRUE(o->Auth);
  // The parts stand in the same order as in the -subj argument given to openssl: O, then OU, then
  // CN.
  EXPECT_EQ(o->Auth->Username, "O=Corp,OU=eng,CN=client");
  // The source becomes $external although the URI does not give one.
  EXPECT_EQ(o->Auth->AuthSource, "$external");

  // The mechanism name is accepted in lower case too, and a user named in the URI is kept instead
  // of the certificate's subject.
  auto named = applied("quarndb://given@h/?authMechanism=quarndb-x509&tlsCertificateKeyFile=" + path("both.pem"));
  ASSERT_FALSE(named->err) << named->err.Message();
  EXPECT_EQ(named->Auth->Username, "given");

  // Another mechanism keeps its user name empty.
  auto other = applied("quarndb://h/?authMechanismProperties=X:1&tlsCertificateKeyFile=" + path("both.pem"));
  ASSERT_FALSE(other->err) << other->err.Message();
  EXPECT_EQ(other->Auth->Username, "");

  // The subject arrives with the most specific part first; the function cuts it at the commas and
  // joins the parts in reverse order.
  EXPECT_EQ(extractX509UsernameFromSubject("CN=client,OU=eng,O=Corp"), "O=Corp,OU=eng,CN=client");
  EXPECT_EQ(extractX509UsernameFromSubject("CN=a\\,b,O=x"), "O=x,b,CN=a\\");
  EXPECT_EQ(extractX509UsernameFromSubject(""), "");
}

// Covers the certificate and key given as two separate files, with sizes on both sides of the
// limit.
TEST_F(TLSFiles, SeparateFilesLargerThan64MiBAreRefused) {
  auto sized = [](const std::string& name, uint64_t size) {
    std::string p = path(name);
    // Creates the file empty, because resize_file needs one that already exists.
    std::ofstream(p).close();
    // Growing the file fills it with zero bytes, so the content holds no PEM block whatever the
    // size.
    std::filesystem::resize_file(p, size);
    return p;
  };
  // One byte above the limit of 67,108,864 bytes, the smallest size that has to be refused.
  std::string big = sized("big.bin", kMaxX509FileSize + 1);
  std::string exact = sized("exact.bin", kMaxX509FileSize);
  struct Case {
    // When both files are too large, the row with big twice expects the text about the key, so the
    // key's size is checked before the certificate's.
    std::string cert, key, err;
  } cases[] = {
      {path("client.pem"), big, "X.509 key must be less than 64 MiB"},
      {big, path("client.key"), "X.509 certificate must be less than 64 MiB"},
      {big, big, "X.509 key must be less than 64 MiB"},
      // Exactly 64 MiB passes the size check; the zeros then hold no key.
      {path("client.pem"), exact, "failed to find PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    auto o = applied("quarndb://h/?tlsCertificateFile=" + c.cert + "&tlsPrivateKeyFile=" + c.key);
    ASSERT_TRUE(o->err);
    EXPECT_EQ(o->err.Message(), c.err) << c.cert << " " << c.key;
  }
  // Removed at once rather than at tear-down, so that the two large files do not stay for the rest
  // of the suite.
  std::filesystem::remove(big);
  std::filesystem::remove(exact);
}

TEST(PEMBlocks, DecodingPassesOverTextAndMalformedBlocks) {
  // The only block here that can be decoded is THING. It stands after plain text and a block with
  // a bad body, and before a block with no end line, so the decoder has to step over the first two
  // to reach it.
  std::string text =
      "junk before\n"
      "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n"  // not base64: passed over
      "-----BEGIN THING-----\nKey: v\n\nAQID\n-----END THING-----\n"
      "-----BEGIN OPEN-----\nAQID\n";  // never ended
  auto b = decodePEM(text, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, "THING");
  // AQID is base64 for the bytes 1, 2 and 3. The header line and the blank line after it are not
  // part of the data.
  EXPECT_EQ(b->Bytes, std::string("\x01\x02\x03"));
  // Header returns a pointer, so it is checked for null before the next line reads through it.
  ASSERT_NE(b->Header("Key"), nullptr);
  EXPECT_EQ(*b->Header("Key"), "v");
  // End is where the search goes on after the block found. Past it there is only the BEGIN line
  // without its END, so a second call finds nothing.
  EXPECT_FALSE(decodePEM(text, b->End));
  // A round trip through the encoder. The 100 bytes become 34 groups of four, or 136 base64
  // characters, more than the usual PEM line of 64, and the type name has a space in it.
  auto again = decodePEM(encodePEM("X Y", std::string(100, 'z')), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Type, "X Y");
  EXPECT_EQ(again->Bytes, std::string(100, 'z'));
}

// Setters store what they are given without checking it, return the same record, and keep their
// own copy of values passed in.
TEST(ClientOptionsSetters, EachSetterStoresItsArgument) {
  auto o = Client();
  std::string name = "app";
  o->SetAppName(name);
  name = "changed";  // the caller's variable is not the stored cell
  EXPECT_EQ(o->AppName, "app");

  Credential cred;
  cred.Username = "u";
  cred.OIDCMachineCallback = [](const base::Context&, const OIDCArgs&) -> base::Result<OIDCCredential> {
    return OIDCCredential{"token", std::nullopt, std::nullopt};
  };
  o->SetAuth(cred);
  // Changing the caller's credential after SetAuth must not reach the stored one, so Username
  // below is still u.
  cred.Username = "other";
  EXPECT_EQ(o->Auth->Username, "u");
  ASSERT_TRUE(o->Auth->OIDCMachineCallback);
  // Calls the stored function through the record, which shows that a callback is carried along
  // with the rest of the credential.
  EXPECT_EQ(o->Auth->OIDCMachineCallback(base::Context(), OIDCArgs{})->AccessToken, "token");

  // These objects are made before the chain so that the checks can compare the stored pointers
  // with them. handle is used where the test needs only an identity and no working object.
  auto dialer = handle<ContextDialer>();
  auto logger = Logger();
  auto pool = handle<const event::PoolMonitor>();
  auto monitor = handle<const event::CommandMonitor>();
  auto serverMonitor = handle<const event::ServerMonitor>();
  auto registry = handle<const bson::bsoncodec::Registry>();
  auto autoEnc = handle<const AutoEncryptionOptions>();
  auto rc = readconcern::Majority();
  auto rp = readpref::Primary();
  auto bsonOpts = std::make_shared<const BSONOptions>();
  auto tls = std::make_shared<const base::TLSConfig>();
  auto http = std::make_shared<const internal::httputil::HTTPClient>();
  auto wc = writeconcern::W1();
  auto api = std::make_shared<const ServerAPIOptions>();

  // The durations and the numbers all differ, so a setter that wrote into a neighbouring field of
  // the same type would be noticed. A minimum pool size of 6 above a maximum of 5 is accepted
  // here, because the rules are applied by Validate and not by the setters.
  ClientOptions& chained = o->SetCompressors({"zstd"})
                               .SetConnectTimeout(1s)
                               .SetDialer(dialer)
                               .SetDirect(true)
                               .SetHeartbeatInterval(2s)
                               .SetHosts({"a", "b"})
                               .SetLoadBalanced(false)
                               .SetLocalThreshold(3ms)
                               .SetLoggerOptions(logger)
                               .SetMaxConnIdleTime(4s)
                               .SetMaxPoolSize(5)
                               .SetMinPoolSize(6)
                               .SetMaxConnecting(7)
                               .SetPoolMonitor(pool)
                               .SetMonitor(monitor)
                               .SetServerMonitor(serverMonitor)
                               .SetReadConcern(rc)
                               .SetReadPreference(rp)
                               .SetBSONOptions(bsonOpts)
                               .SetRegistry(registry)
                               .SetReplicaSet("rs")
                               .SetRetryWrites(true)
                               .SetRetryReads(false)
                               .SetServerSelectionTimeout(8s)
                               .SetSocketTimeout(9s)
                               .SetTimeout(10s)
                               .SetTLSConfig(tls)
                               .SetHTTPClient(http)
                               .SetWriteConcern(wc)
                               .SetZlibLevel(1)
                               .SetZstdLevel(2)
                               .SetAutoEncryptionOptions(autoEnc)
                               .SetDisableOCSPEndpointCheck(true)
                               .SetServerAPIOptions(api)
                               .SetServerMonitoringMode("stream")
                               .SetSRVMaxHosts(3)
                               .SetSRVServiceName("svc");
  // The last call in the chain must still refer to the original record; a setter returning a copy
  // would give another address and leave o without the later values.
  EXPECT_EQ(&chained, o.get());
  EXPECT_EQ(o->Compressors, std::vector<std::string>{"zstd"});
  EXPECT_EQ(o->ConnectTimeout, 1s);
  // Shared pointers compare by address, so this and the similar checks below ask for the very same
  // object, not for an equal one.
  EXPECT_EQ(o->Dialer, dialer);
  EXPECT_EQ(o->Direct, true);
  EXPECT_EQ(o->HeartbeatInterval, 2s);
  EXPECT_EQ(o->Hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->LoadBalanced, false);
  EXPECT_EQ(o->LocalThreshold, 3ms);
  EXPECT_EQ(o->LoggerOptions, logger);
  EXPECT_EQ(o->MaxConnIdleTime, 4s);
  EXPECT_EQ(o->MaxPoolSize, 5u);
  EXPECT_EQ(o->MinPoolSize, 6u);
  EXPECT_EQ(o->MaxConnecting, 7u);
  EXPECT_EQ(o->PoolMonitor, pool);
  EXPECT_EQ(o->Monitor, monitor);
  EXPECT_EQ(o->ServerMonitor, serverMonitor);
  EXPECT_EQ(o->ReadConcern, rc);
  EXPECT_EQ(o->ReadPreference, rp);
  EXPECT_EQ(o->BSONOptions, bsonOpts);
  EXPECT_EQ(o->Registry, registry);
  EXPECT_EQ(o->ReplicaSet, "rs");
  EXPECT_EQ(o->RetryWrites, true);
  EXPECT_EQ(o->RetryReads, false);
  EXPECT_EQ(o->ServerSelectionTimeout, 8s);
  EXPECT_EQ(o->SocketTimeout, 9s);
  EXPECT_EQ(o->Timeout, 10s);
  EXPECT_EQ(o->TLSConfig, tls);
  EXPECT_EQ(o->HTTPClient, http);
  EXPECT_EQ(o->WriteConcern, wc);
  EXPECT_EQ(o->ZlibLevel, 1);
  EXPECT_EQ(o->ZstdLevel, 2);
  EXPECT_EQ(o->AutoEncryptionOptions, autoEnc);
  EXPECT_EQ(o->DisableOCSPEndpointCheck, true);
  EXPECT_EQ(o->ServerAPIOptions, api);
  EXPECT_EQ(o->ServerMonitoringMode, "stream");
  EXPECT_EQ(o->SRVMaxHosts, 3);
  EXPECT_EQ(o->SRVServiceName, "svc");

  // The records that hang off the options.
  auto lo = Logger();
  // A new logger record starts with no component levels, no sink and a document length of 0.
  EXPECT_TRUE(lo->ComponentLevels.empty());
  EXPECT_FALSE(lo->Sink);
  EXPECT_EQ(lo->MaxDocumentLength, 0u);
  // Command is set twice, first to Debug and at the end to Info, to check that the later level
  // replaces the earlier one.
  lo->SetComponentLevel(LogComponent::Command, LogLevel::Debug)
      .SetComponentLevel(LogComponent::All, LogLevel::Info)
      .SetComponentLevel(LogComponent::Command, LogLevel::Info)
      .SetMaxDocumentLength(77);
  // Two components remain, numbered 0 and 1, both at level 1. Had the first setting of Command
  // survived, the two levels would differ.
  EXPECT_EQ(lo->ComponentLevelNumbers(), (std::map<int, int>{{0, 1}, {1, 1}}));
  EXPECT_EQ(lo->MaxDocumentLength, 77u);
  ServerAPIOptions sa{ServerAPIVersion1, std::nullopt, std::nullopt};
  EXPECT_TRUE(ValidateServerAPIVersion(ServerAPIVersion1).ok());
  sa.SetStrict(true).SetDeprecationErrors(false);
  EXPECT_EQ(sa.Strict, true);
  // Both flags started as nullopt, so this shows that false is stored as a value of its own and
  // does not mean unset.
  EXPECT_EQ(sa.DeprecationErrors, false);
}

// Rules are tried just inside and just outside their limits. For example srvMaxHosts 1 with a
// replica set fails while 0 passes, and the monitoring mode auto passes while AUTO does not, since
// the mode is compared with its case.
TEST(ClientOptionsValidate, RulesAndTheirTexts) {
  // Serves in the machine slot as well as the human one, since both take the same kind of
  // function. The rules look only at whether a callback is present.
  auto humanCb = [](const base::Context&, const OIDCArgs&) -> base::Result<OIDCCredential> { return OIDCCredential{}; };
  // Builds a credential whose mechanism name is the exact spelling that the OIDC rules look for.
  // The two flags choose which callbacks are present, and the password is empty unless a row gives
  // one.
  auto oidc = [&](std::map<std::string, std::string> props, bool machine, bool human, std::string password = "") {
    Credential c;
    c.AuthMechanism = "QUARNDB-OIDC";
    c.AuthMechanismProperties = std::move(props);
    c.Password = std::move(password);
    if (machine) c.OIDCMachineCallback = humanCb;
    if (human) c.OIDCHumanCallback = humanCb;
    return c;
  };
  // The version is filled in while the record can still be changed; the setter then receives it as
  // a pointer to const.
  auto api = [](std::string v) {
    auto a = std::make_shared<ServerAPIOptions>();
    a->ServerAPIVersion = std::move(v);
    return std::shared_ptr<const ServerAPIOptions>(a);
  };
  struct Case {
    std::string name;
    // Brings a new record into the state under test. Rows that need the helpers above capture them
    // by reference, which holds because the loop runs within the same function.
    std::function<void(ClientOptions&)> set;
    // Exact text of the error, or empty when the record must pass. A maximum pool size of 0 stands
    // for no limit, so a minimum of 10 passes with it but fails against a maximum of 5.
    std::string err;
  } cases[] = {
      {"direct with two hosts",
       [](ClientOptions& o) {
         // Direct mode with one host passes in the next row, so it is the second host that makes
         // this one fail.
         o.SetDirect(true).SetHosts({"a", "b"});
       },
       "a direct connection cannot be made if multiple hosts are specified"},
      {"direct with one host", [](ClientOptions& o) { o.SetDirect(true).SetHosts({"a"}); }, ""},
      {"direct false with two hosts",
       [](ClientOptions& o) {
         // The rule looks at the value and not at whether the option was set: an explicit false
         // allows several hosts.
         o.SetDirect(false).SetHosts({"a", "b"});
       },
       ""},
      {"pool sizes", [](ClientOptions& o) { o.SetMinPoolSize(10).SetMaxPoolSize(5); },
       "minPoolSize must be less than or equal to maxPoolSize, got minPoolSize=10 maxPoolSize=5"},
      {"pool sizes equal", [](ClientOptions& o) { o.SetMinPoolSize(5).SetMaxPoolSize(5); }, ""},
      {"unlimited pool", [](ClientOptions& o) { o.SetMinPoolSize(10).SetMaxPoolSize(0); }, ""},
      {"api version 2", [&](ClientOptions& o) { o.SetServerAPIOptions(api("2")); },
       "api version \"2\" not supported; this driver version only supports API version \"1\""},
      {"api version 1", [&](ClientOptions& o) { o.SetServerAPIOptions(api("1")); }, ""},
      {"load balanced, two hosts",
       [](ClientOptions& o) {
         // Load balancing also excludes direct mode and a replica set name. The next row shows
         // that the name is refused even when it is empty, so being set is what counts there.
         o.SetLoadBalanced(true).SetHosts({"a", "b"});
       },
       "loadBalanced cannot be set to true if multiple hosts are specified"},
      {"load balanced, empty replica set", [](ClientOptions& o) { o.SetLoadBalanced(true).SetReplicaSet(""); },
       "loadBalanced cannot be set to true if a replica set name is specified"},
      {"load balanced, direct", [](ClientOptions& o) { o.SetLoadBalanced(true).SetDirect(true); },
       "loadBalanced cannot be set to true if the direct connection option is specified"},
      {"not load balanced",
       [](ClientOptions& o) {
         // The replica set and the two hosts would both be refused with load balancing on; an
         // explicit false lifts those rules.
         o.SetLoadBalanced(false).SetReplicaSet("rs").SetHosts({"a", "b"});
       },
       ""},
      {"srvMaxHosts with replica set", [](ClientOptions& o) { o.SetSRVMaxHosts(1).SetReplicaSet("rs"); },
       "srvMaxHosts cannot be a positive value if a replica set name is specified"},
      {"srvMaxHosts with load balancing", [](ClientOptions& o) { o.SetSRVMaxHosts(2).SetLoadBalanced(true); },
       "srvMaxHosts cannot be a positive value if loadBalanced is set to true"},
      {"srvMaxHosts zero", [](ClientOptions& o) { o.SetSRVMaxHosts(0).SetReplicaSet("rs"); }, ""},
      {"monitoring mode AUTO", [](ClientOptions& o) { o.SetServerMonitoringMode("AUTO"); },
       "invalid server monitoring mode: \"AUTO\""},
      {"monitoring mode auto", [](ClientOptions& o) { o.SetServerMonitoringMode("auto"); }, ""},
      {"oidc password", [&](ClientOptions& o) { o.SetAuth(oidc({}, false, false, "pw")); },
       "password must not be set for the QUARNDB-OIDC auth mechanism"},
      {"oidc both callbacks", [&](ClientOptions& o) { o.SetAuth(oidc({}, true, true)); },
       "cannot set both OIDCMachineCallback and OIDCHumanCallback, only one may be specified"},
      {"allowed hosts without human callback",
       [&](ClientOptions& o) {
         // A machine callback does not satisfy this rule. The same property passes in the next
         // row, where the human callback takes its place.
         o.SetAuth(oidc({{"ALLOWED_HOSTS", "x"}}, true, false));
       },
       "Cannot specify ALLOWED_HOSTS without an OIDCHumanCallback"},
      {"allowed hosts with human callback",
       [&](ClientOptions& o) {
         o.SetAuth(oidc({{"ALLOWED_HOSTS", "x"}}, false, true));
       },
       ""},
      {"azure with machine callback",
       [&](ClientOptions& o) {
         // TOKEN_RESOURCE is present, so the rule about a missing resource cannot be the one that
         // fails, and the text points to the callback.
         o.SetAuth(oidc({{"ENVIRONMENT", "azure"}, {"TOKEN_RESOURCE", "r"}}, true, false));
       },
       "OIDCMachineCallback cannot be specified with the azure \"ENVIRONMENT\""},
      {"gcp with human callback",
       [&](ClientOptions& o) {
         // The same conflict for gcp, now with the human callback; again the resource is given to
         // keep the other rule out of the way.
         o.SetAuth(oidc({{"ENVIRONMENT", "gcp"}, {"TOKEN_RESOURCE", "r"}}, false, true));
       },
       "OIDCHumanCallback cannot be specified with the gcp \"ENVIRONMENT\""},
      {"azure without resource",
       [&](ClientOptions& o) {
         // No callback and no password are set, which leaves the missing resource as the only
         // reason to refuse.
         o.SetAuth(oidc({{"ENVIRONMENT", "azure"}}, false, false));
       },
       "\"TOKEN_RESOURCE\" must be set for the azure \"ENVIRONMENT\""},
      {"azure with resource",
       [&](ClientOptions& o) {
         o.SetAuth(oidc({{"ENVIRONMENT", "azure"}, {"TOKEN_RESOURCE", "r"}}, false, false));
       },
       ""},
      {"test with resource",
       [&](ClientOptions& o) {
         // The requirement is turned round for this environment: the resource that azure needs
         // must be absent here.
         o.SetAuth(oidc({{"ENVIRONMENT", "test"}, {"TOKEN_RESOURCE", "r"}}, false, false));
       },
       "\"TOKEN_RESOURCE\" must not be set for the test \"ENVIRONMENT\""},
      {"test without resource",
       [&](ClientOptions& o) {
         // Passes without a resource and without a callback, unlike azure above.
         o.SetAuth(oidc({{"ENVIRONMENT", "test"}}, false, false));
       },
       ""},
      {"lower-case mechanism is not examined",
       [&](ClientOptions& o) {
         // The password, the two callbacks together and the missing resource would each be refused
         // under QUARNDB-OIDC. The record passes because the rules compare the mechanism name with
         // its case, and the next line changes that case.
         Credential c = oidc({{"ENVIRONMENT", "azure"}}, true, true, "pw");
         c.AuthMechanism = "quarndb-oidc";
         o.SetAuth(c);
       },
       ""},
  };
  for (const auto& c : cases) {
    auto o = Client();
    c.set(*o);
    auto st = o->Validate();
    // A passing record has no error to ask for its text, so it is compared as an empty string with
    // the row's err.
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.err) << c.name;
  }

  auto srv = Client();
  driver::connstring::ConnString srvString;
  // Only the scheme is filled in, without parsing a URI or asking a DNS server, because the scheme
  // is all that this rule needs.
  srvString.Scheme = "quarndb+srv";
  srv->cs = std::make_shared<const driver::connstring::ConnString>(srvString);
  // One host keeps the rule about multiple hosts out of play, so the refusal must come from the
  // SRV scheme.
  srv->SetDirect(true).SetHosts({"a"});
  EXPECT_EQ(srv->Validate().error().Message(), "a direct connection cannot be made if an SRV URI is used");

  auto lb = Client();
  lb->SetLoadBalanced(true).SetHosts({"a", "b"});
  // The result equals the connection string code's own error value, so a caller can compare errors
  // instead of matching their text.
  EXPECT_EQ(lb->Validate().error(), driver::connstring::ErrLoadBalancedWithMultipleHosts());

  // A failure found once is stored and returned again; a rule broken after a passing check is caught next time.
  auto o = Client();
  o->SetMinPoolSize(3).SetMaxPoolSize(1);
  base::Error first = o->Validate().error();
  ASSERT_TRUE(first);
  // Now 3 is within 10 and the conflict is gone, but the error stored by the first call is still
  // what Validate returns.
  o->SetMaxPoolSize(10);
  EXPECT_EQ(o->Validate().error(), first);
  // The lower-case validate does not look at the stored error. It applies the rules to the present
  // values, and these pass.
  EXPECT_TRUE(o->validate().ok());
  auto later = Client();
  EXPECT_TRUE(later->Validate().ok());
  later->SetServerMonitoringMode("x");
  EXPECT_EQ(later->Validate().error().Message(), "invalid server monitoring mode: \"x\"");

  // A stored connection-string failure comes before any rule.
  auto bad = applied("quarndb://h/?w=-1");
  // This mode is refused when it stands alone, as just shown, so the record now has two reasons to
  // fail and the check below tells which one is reported.
  bad->SetServerMonitoringMode("x");
  EXPECT_EQ(bad->Validate().error().Message(), "error parsing uri: invalid value for \"w\": \"-1\"");
}

// Records are taken from left to right, and a field that a later one sets replaces the earlier
// value.
TEST(ClientOptionsMerge, LaterRecordsWinFieldByField) {
  auto a = Client();
  a->SetAppName("x").SetHosts({"h1"}).SetReplicaSet("rs");
  auto b = Client();
  // An empty host list does not count as set, so the merge below keeps h1 from the first record.
  b->SetAppName("y").SetHosts({});
  // The null entry in the middle is passed over and does not stop the merge.
  auto merged = MergeClientOptions({a, nullptr, b});
  EXPECT_EQ(merged->AppName, "y");
  EXPECT_EQ(merged->Hosts, std::vector<std::string>{"h1"});
  EXPECT_EQ(merged->ReplicaSet, "rs");
  EXPECT_FALSE(merged->Compressors);
  // An empty compressor list does count as set, unlike an empty host list, because the field can
  // tell a missing list from an empty one.
  b->SetCompressors({});
  merged = MergeClientOptions({a, b});
  ASSERT_TRUE(merged->Compressors);
  EXPECT_TRUE(merged->Compressors->empty());

  // The merged record is a new one: a later setter on an input does not reach it.
  a->SetReplicaSet("changed");
  EXPECT_EQ(merged->ReplicaSet, "rs");

  auto failed = applied("quarndb://h/?journal=x");
  auto good = applied("quarndb://good");
  // The later record has no error of its own, so the failure of the first is kept while the
  // connection string comes from the second. The merged err and URI therefore belong to different
  // inputs.
  auto m2 = MergeClientOptions({failed, good});
  EXPECT_EQ(m2->err, failed->err);
  EXPECT_EQ(m2->Validate().error(), failed->err);
  EXPECT_EQ(m2->GetURI(), "quarndb://good");
  // Merging nothing still gives a usable record with the shared HTTP client in it.
  EXPECT_EQ(MergeClientOptions({})->HTTPClient, internal::httputil::DefaultHTTPClient());
}

// A field forgotten in the merge would silently lose the caller's setting. A field added to
// ClientOptions needs a value in the first half of this test and a check in the second.
TEST(ClientOptionsMerge, EveryFieldTakesPart) {
  Credential user;
  user.Username = "u";
  // Made directly and not by Client(), so that what it holds is what this test puts there.
  auto full = std::make_shared<ClientOptions>();
  // The values need not make sense together, for instance a minimum pool size above the maximum,
  // because merging does not apply the rules.
  full->SetAppName("a")
      .SetAuth(user)
      .SetAutoEncryptionOptions(handle<const AutoEncryptionOptions>())
      .SetConnectTimeout(1s)
      .SetCompressors({"zlib"})
      .SetDialer(handle<ContextDialer>())
      .SetDirect(true)
      .SetDisableOCSPEndpointCheck(true)
      .SetHeartbeatInterval(2s)
      .SetHosts({"h"})
      .SetHTTPClient(std::make_shared<const internal::httputil::HTTPClient>())
      .SetLoadBalanced(true)
      .SetLocalThreshold(3s)
      .SetLoggerOptions(Logger())
      .SetMaxConnIdleTime(4s)
      .SetMaxPoolSize(5)
      .SetMinPoolSize(6)
      .SetMaxConnecting(7)
      .SetPoolMonitor(handle<const event::PoolMonitor>())
      .SetMonitor(handle<const event::CommandMonitor>())
      .SetServerMonitor(handle<const event::ServerMonitor>())
      .SetReadConcern(readconcern::Local())
      .SetReadPreference(readpref::Primary())
      .SetBSONOptions(std::make_shared<const BSONOptions>())
      .SetRegistry(handle<const bson::bsoncodec::Registry>())
      .SetReplicaSet("rs")
      .SetRetryReads(true)
      .SetRetryWrites(true)
      .SetServerAPIOptions(std::make_shared<const ServerAPIOptions>())
      .SetServerMonitoringMode("poll")
      .SetServerSelectionTimeout(8s)
      .SetSRVMaxHosts(9)
      .SetSRVServiceName("s")
      .SetTimeout(10s)
      .SetTLSConfig(std::make_shared<const base::TLSConfig>())
      .SetWriteConcern(writeconcern::W1())
      .SetZlibLevel(1)
      .SetZstdLevel(2)
      .SetSocketTimeout(11s);
  // The fields from here on are assigned directly instead of through a setter, and the merge has
  // to carry them as well.
  full->err = base::NewError("stored");
  full->cs = std::make_shared<const driver::connstring::ConnString>();
  full->AuthenticateToAnything = true;
  full->Crypt = handle<driver::Crypt>();
  full->Deployment = handle<driver::Deployment>();

  // The filled record comes second, so its values must replace whatever Client() brings.
  auto m = MergeClientOptions({Client(), full});
  EXPECT_EQ(m->AppName, full->AppName);
  ASSERT_TRUE(m->Auth);
  // Only the user name is compared, which is enough to show that the credential came across.
  EXPECT_EQ(m->Auth->Username, "u");
  // For the fields held by pointer, equality means that the merged record refers to the same
  // object and has not made a copy of it.
  EXPECT_EQ(m->AutoEncryptionOptions, full->AutoEncryptionOptions);
  EXPECT_EQ(m->ConnectTimeout, full->ConnectTimeout);
  EXPECT_EQ(m->Compressors, full->Compressors);
  EXPECT_EQ(m->Dialer, full->Dialer);
  EXPECT_EQ(m->Direct, full->Direct);
  EXPECT_EQ(m->DisableOCSPEndpointCheck, full->DisableOCSPEndpointCheck);
  EXPECT_EQ(m->HeartbeatInterval, full->HeartbeatInterval);
  EXPECT_EQ(m->Hosts, full->Hosts);
  // An empty merge falls back to the shared default client, so this shows that a client set by the
  // caller is preferred to it.
  EXPECT_EQ(m->HTTPClient, full->HTTPClient);
  EXPECT_EQ(m->LoadBalanced, full->LoadBalanced);
  EXPECT_EQ(m->LocalThreshold, full->LocalThreshold);
  EXPECT_EQ(m->LoggerOptions, full->LoggerOptions);
  EXPECT_EQ(m->MaxConnIdleTime, full->MaxConnIdleTime);
  EXPECT_EQ(m->MaxPoolSize, full->MaxPoolSize);
  EXPECT_EQ(m->MinPoolSize, full->MinPoolSize);
  EXPECT_EQ(m->MaxConnecting, full->MaxConnecting);
  EXPECT_EQ(m->PoolMonitor, full->PoolMonitor);
  EXPECT_EQ(m->Monitor, full->Monitor);
  EXPECT_EQ(m->ServerMonitor, full->ServerMonitor);
  EXPECT_EQ(m->ReadConcern, full->ReadConcern);
  EXPECT_EQ(m->ReadPreference, full->ReadPreference);
  EXPECT_EQ(m->BSONOptions, full->BSONOptions);
  EXPECT_EQ(m->Registry, full->Registry);
  EXPECT_EQ(m->ReplicaSet, full->ReplicaSet);
  EXPECT_EQ(m->RetryReads, full->RetryReads);
  EXPECT_EQ(m->RetryWrites, full->RetryWrites);
  EXPECT_EQ(m->ServerAPIOptions, full->ServerAPIOptions);
  EXPECT_EQ(m->ServerMonitoringMode, full->ServerMonitoringMode);
  EXPECT_EQ(m->ServerSelectionTimeout, full->ServerSelectionTimeout);
  EXPECT_EQ(m->SRVMaxHosts, full->SRVMaxHosts);
  EXPECT_EQ(m->SRVServiceName, full->SRVServiceName);
  EXPECT_EQ(m->Timeout, full->Timeout);
  EXPECT_EQ(m->TLSConfig, full->TLSConfig);
  EXPECT_EQ(m->WriteConcern, full->WriteConcern);
  EXPECT_EQ(m->ZlibLevel, full->ZlibLevel);
  EXPECT_EQ(m->ZstdLevel, full->ZstdLevel);
  EXPECT_EQ(m->err, full->err);
  EXPECT_EQ(m->cs, full->cs);
  EXPECT_EQ(m->AuthenticateToAnything, full->AuthenticateToAnything);
  EXPECT_EQ(m->Crypt, full->Crypt);
  EXPECT_EQ(m->Deployment, full->Deployment);
  EXPECT_EQ(m->SocketTimeout, full->SocketTimeout);

  // A record that sets nothing leaves everything as it was, the HTTP client included.
  auto kept = MergeClientOptions({full, std::make_shared<ClientOptions>()});
  EXPECT_EQ(kept->HTTPClient, full->HTTPClient);
  EXPECT_EQ(kept->AppName, "a");
  EXPECT_EQ(kept->Deployment, full->Deployment);
}

TEST(ClientOptionsApplyURI, SRVAgainstALoopbackDNSServer) {
  // Serves two SRV entries, each with service name, target host and port, and a TXT record that
  // adds replicaSet=rs0 to the options of the URI.
  auto server = testsupport::DNSServer::Start(
      {
          "srv-host=_quarndb._tcp.c0.dbs.lan,node1.dbs.lan,27017",
          "srv-host=_quarndb._tcp.c0.dbs.lan,node2.dbs.lan,27018",
          "txt-record=c0.dbs.lan,\"replicaSet=rs0\"",
      },
      {"dbs.lan"});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  // This default lives outside the options record and affects look-ups made after it, so it is
  // changed only around the calls that need it.
  driver::dns::SetDefaultServers((*server)->Address());
  auto o = applied("quarndb+srv://c0.dbs.lan/?srvMaxHosts=1");
  // The server has no entry for this name, which gives the failed look-up checked below.
  auto missing = applied("quarndb+srv://none.dbs.lan/");
  // Reset before the assertions, because a failing ASSERT leaves the test at once and would skip a
  // reset placed after it.
  driver::dns::SetDefaultServers("");
  // srvMaxHosts with the record's replica set name is refused by validation.
  ASSERT_TRUE(o->err);
  EXPECT_EQ(o->err.Message(),
            "error validating uri: srvMaxHosts cannot be a positive value if a replica set name is specified");
  ASSERT_TRUE(missing->err);
  // The look-up name is the URI's host with _quarndb._tcp. in front. A failed look-up counts as a
  // parsing error, since the hosts are needed to complete the connection string.
  EXPECT_EQ(missing->err.Message(), "error parsing uri: lookup _quarndb._tcp.none.dbs.lan: no such host");

  // Set again for a third look-up, this time without srvMaxHosts, so the replica set name from the
  // TXT record is no longer in conflict with anything.
  driver::dns::SetDefaultServers((*server)->Address());
  auto ok = applied("quarndb+srv://c0.dbs.lan/");
  driver::dns::SetDefaultServers("");
  ASSERT_FALSE(ok->err) << ok->err.Message();
  std::vector<std::string> hosts = ok->Hosts;
  // Sorted so that the comparison does not depend on the order in which the hosts come back.
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"node1.dbs.lan:27017", "node2.dbs.lan:27018"}));
  // The URI does not mention a replica set; the name comes from the TXT record.
  EXPECT_EQ(ok->ReplicaSet, "rs0");
  ASSERT_TRUE(ok->TLSConfig);  // TLS is on for the SRV scheme, with the system's roots
  EXPECT_FALSE(ok->TLSConfig->RootCAs);
  EXPECT_TRUE(ok->TLSConfig->Certificates.empty());
  // RawHosts keeps the name written in the URI, while Hosts above holds the targets found through
  // DNS together with their ports.
  EXPECT_EQ(ok->cs->RawHosts, std::vector<std::string>{"c0.dbs.lan"});
}

}  // namespace
}  // namespace quarn::options::clientoptions_test
