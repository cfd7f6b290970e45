/*
 * Checks how connection strings become ConnString values, which combinations Validate refuses, and
 * the exact error texts of both stages. Plain strings run through parsePlain, whose resolver fails
 * on any lookup; tables of Case rows feed it through runCases, while the validation tables first
 * demand a successful parse and then call Validate on the result. SRV strings instead go to a
 * parser built by FakeDNS::make, which answers from fixed records that must stay alive while that
 * parser is used. ParseAndValidate joins both stages and is used where error prefixes, wrapped
 * error values or the absence of passwords in messages matter.
 */
#include "quarn-driver/driver/connstring/connstring.h"

#include <gtest/gtest.h>

#include <set>

#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn::driver::connstring::connstring_test {
namespace {

using namespace std::chrono_literals;
using Check = std::function<void(const ConnString&)>;
using StrMap = std::map<std::string, std::string>;

// Parses without touching DNS: plain connection strings never look anything up.
base::Result<ConnString> parsePlain(std::string_view uri) {
  // Both lookup functions are replaced by ones that fail, so a plain string that did reach DNS
  // would turn up as an unexpected parse error in its row rather than depend on the network.
  dns::Resolver none;
  none.LookupSRV = [](std::string_view, std::string_view, std::string_view) -> base::Result<std::vector<dns::SRV>> {
    return base::NewError("unexpected SRV lookup");
  };
  none.LookupTXT = [](std::string_view) -> base::Result<std::vector<std::string>> {
    return base::NewError("unexpected TXT lookup");
  };
  parser p(none);
  auto cs = p.parse(uri);
  // Adds the same prefix that ParseAndValidate puts before a parse error. runCases expects it, so
  // the two places must change together. The parser itself returns the text without it, as the SRV
  // tests show by calling parse directly.
  if (!cs.ok()) return base::Wrap(cs.error(), "error parsing uri");
  return cs;
}

// One table row: a URI together with either the error it must give or a check on the parsed value.
// The constructor lets an error row stop after two strings, leaving the check null.
struct Case {
  Case(std::string u, std::string e, Check c = nullptr) : uri(std::move(u)), err(std::move(e)), check(std::move(c)) {}
  std::string uri;
  std::string err;  // the whole error text after "error parsing uri: "; empty when parsing succeeds
  // Null when a row expects an error or needs nothing beyond a successful parse, so it has to be
  // tested before it is called.
  Check check;
};

// Runs a table row by row, with the URI traced so that a failure names its row. A failed ASSERT
// leaves this function and skips the remaining rows of the table, while a failed EXPECT lets the
// next row run.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto cs = parsePlain(c.uri);
    // The error text also selects the kind of row: non-empty means the parse must fail with
    // exactly that text, and the check of such a row is not run.
    if (!c.err.empty()) {
      ASSERT_FALSE(cs.ok());
      EXPECT_EQ(cs.error().Message(), "error parsing uri: " + c.err);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a successful result.
    ASSERT_TRUE(cs.ok()) << cs.error().Message();
    if (c.check) c.check(*cs);
  }
}

TEST(ConnStringParse, SchemeUserInfoHostsAndDatabase) {
  runCases({
      {"quarndb://localhost", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Hosts, std::vector<std::string>{"localhost"});
         // RawHosts equals Hosts for a plain string; the two part ways with SRV, where RawHosts
         // keeps the name that was looked up.
         EXPECT_EQ(cs.RawHosts, std::vector<std::string>{"localhost"});
         EXPECT_EQ(cs.Scheme, "quarndb");
         EXPECT_EQ(cs.Database, "");
         // Without options the map is absent rather than empty. The same holds for "h/?", where
         // the question mark is there but nothing follows it.
         EXPECT_FALSE(cs.Options.has_value());
         EXPECT_FALSE(cs.UnknownOptions.has_value());
         EXPECT_FALSE(cs.UsernameSet);
         EXPECT_FALSE(cs.PasswordSet);
         EXPECT_FALSE(cs.HasAuthParameters());
         // No default source is filled in while the string has no authentication parameters; a
         // user name alone would have made it "admin".
         EXPECT_EQ(cs.AuthSource, "");
         EXPECT_EQ(cs.String(), "quarndb://localhost");
       }},
      {"quarndb://user@h1,h2:27018/app?replicaSet=rs0", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Username, "user");
         EXPECT_TRUE(cs.UsernameSet);
         EXPECT_FALSE(cs.PasswordSet);
         // The port stays part of the host text, and no default port is added: "h1" remains "h1"
         // beside "h2:27018".
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"h1", "h2:27018"}));
         EXPECT_EQ(cs.Database, "app");
         EXPECT_EQ(cs.ReplicaSet, "rs0");
         // Option names are stored in lower case, here "replicaSet" as "replicaset", and each name
         // maps to a list because it may occur more than once.
         EXPECT_EQ(cs.Options, (std::map<std::string, std::vector<std::string>>{{"replicaset", {"rs0"}}}));
         // With a user name and no authSource, the database in the path becomes the source.
         EXPECT_EQ(cs.AuthSource, "app");
         EXPECT_TRUE(cs.HasAuthParameters());
       }},
      {"QUARNDB://h", "scheme must be \"quarndb\" or \"quarndb+srv\""},
      {"other://h", "scheme must be \"quarndb\" or \"quarndb+srv\""},
      {"quarndb:/h", "scheme must be \"quarndb\" or \"quarndb+srv\""},
      // Escaping in the user information: "+" stays, escapes are decoded.
      {"quarndb://us%40er+1:p%3Ass+w%2Fd@h", "",
       [](const ConnString& cs) {
         // The name and password are split at the raw colon before decoding, so "%3A" can carry a
         // colon into the password: "p%3Ass+w%2Fd" becomes "p:ss+w/d". The unescaped forms are
         // refused further down in this table.
         EXPECT_EQ(cs.Username, "us@er+1");
         EXPECT_EQ(cs.Password, "p:ss+w/d");
         EXPECT_TRUE(cs.PasswordSet);
       }},
      {"quarndb://user:@h", "",
       [](const ConnString& cs) {
         // "user:@" has a password that is empty, "user@" has none. The strings are equal, so
         // PasswordSet is what tells them apart.
         EXPECT_EQ(cs.Password, "");
         EXPECT_TRUE(cs.PasswordSet);
         EXPECT_TRUE(cs.HasAuthParameters());
         EXPECT_EQ(cs.AuthSource, "admin");
       }},
      {"quarndb://@h", "",
       [](const ConnString& cs) {
         // An empty user name still counts as given. Parsing lets it through, and Validate later
         // refuses it with "username required if URI contains user info".
         EXPECT_TRUE(cs.UsernameSet);
         EXPECT_EQ(cs.Username, "");
       }},
      {"quarndb://user:pa:ss@h", "unescaped colon in password"},
      {"quarndb://user:pa/ss@h", "unescaped slash in password"},
      {"quarndb://us/er:pass@h", "unescaped slash in username"},
      {"quarndb://us%zzer@h", "invalid username: invalid URL escape \"%zz\""},
      {"quarndb://user:p%4@h", "invalid password: invalid URL escape"},
      {"quarndb://user:pass@@h", "unescaped @ sign in user info"},
      {"quarndb://a@b@h", "unescaped @ sign in user info"},
      {"quarndb://h?w=1", "must have a / before the query ?"},
      // Hosts: empty entries dropped, ports checked, IPv6 literals and socket paths.
      {"quarndb://h1,,h2/", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"h1", "h2"}));
       }},
      {"quarndb://h:0", "invalid host \"h:0\": port must be in the range [1, 65535]"},
      {"quarndb://h:65536", "invalid host \"h:65536\": port must be in the range [1, 65535]"},
      {"quarndb://h:65535,H2:1", "",
       [](const ConnString& cs) {
         // Both ends of the port range pass, while 0 and 65536 in the rows above fail. The host
         // name keeps its case, so "H2" is not lowered as an option key would be.
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"h:65535", "H2:1"}));
       }},
      {"quarndb://h:abc",
       "invalid host \"h:abc\": port must be an integer: cannot read \"abc\" as a number: invalid syntax"},
      {"quarndb://h:", "", [](const ConnString& cs) { EXPECT_EQ(cs.Hosts, std::vector<std::string>{"h:"}); }},
      {"quarndb://[::1]:27018,[fe80::1]", "",
       [](const ConnString& cs) {
         // The brackets are kept in the result and are what allows colons in the address: a bare
         // "::1" has too many colons, and a missing "]" gives an error of its own.
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"[::1]:27018", "[fe80::1]"}));
       }},
      {"quarndb://::1", "invalid host \"::1\": address ::1: too many colons in address"},
      {"quarndb://[::1:27017", "invalid host \"[::1:27017\": address [::1:27017: missing ']' in address"},
      {"quarndb://%2Ftmp%2Fquarndb-27017.sock", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.Hosts, std::vector<std::string>{"/tmp/quarndb-27017.sock"}); }},
      {"quarndb://%2Ftmp%2Fquarndb-27017.sock,h2/db", "",
       [](const ConnString& cs) {
         // The slashes of a socket path must be escaped. The list is cut at the raw slash and
         // comma first and decoded afterwards, so "%2Ftmp%2Fquarndb-27017.sock" stays one host and
         // the raw "/db" still starts the database.
         EXPECT_EQ(cs.Hosts, (std::vector<std::string>{"/tmp/quarndb-27017.sock", "h2"}));
         EXPECT_EQ(cs.Database, "db");
       }},
      {"quarndb://h%zz", "invalid host \"h%zz\": invalid host \"h%zz\": invalid URL escape \"%zz\""},
      {"quarndb://h%2", "invalid host \"h%2\": invalid host \"h%2\": invalid URL escape \"%2\""},
      {"quarndb://a+b", "", [](const ConnString& cs) { EXPECT_EQ(cs.Hosts, std::vector<std::string>{"a b"}); }},
      {"quarndb://", "must have at least 1 host"},
      {"quarndb://,/db", "must have at least 1 host"},
      // Database and query separators; "+" in the database becomes a blank.
      {"quarndb://h/my+db%21?appName=a+b", "",
       [](const ConnString& cs) {
         // "my+db%21" decodes to "my db!". This differs from the user information, where "+" is
         // kept as it is.
         EXPECT_EQ(cs.Database, "my db!");
         EXPECT_EQ(cs.AppName, "a b");
       }},
      {"quarndb://h/", "", [](const ConnString& cs) { EXPECT_EQ(cs.Database, ""); }},
      {"quarndb://h/?", "", [](const ConnString& cs) { EXPECT_FALSE(cs.Options.has_value()); }},
      {"quarndb://h/d%zz", "invalid database \"d%zz\": invalid URL escape \"%zz\""},
      {"quarndb://h/db?", "", [](const ConnString& cs) { EXPECT_EQ(cs.Database, "db"); }},
  });
}

// Goes through the option keys with their spellings, value syntax and repeats. Keys match in any
// case, and an error quotes the key as the string spelled it, so "JOURNAL=1" is reported as
// "JOURNAL". For many keys a later value replaces an earlier one; connect, directConnection, tls,
// ssl and wtimeout have their own rules, and the rows with two values pin those down.
TEST(ConnStringParse, EveryOptionKey) {
  runCases({
      {"quarndb://h/?APPNAME=app", "", [](const ConnString& cs) { EXPECT_EQ(cs.AppName, "app"); }},
      {"quarndb://u:p@h/?authMechanism=scram-SHA-256", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthMechanism, "scram-SHA-256"); }},
      {"quarndb://u@h/?authMechanism=GSSAPI&authMechanismProperties=SERVICE_NAME:svc:x,SERVICE_REALM:r", "",
       [](const ConnString& cs) {
         // A property is split at its first colon, so "SERVICE_NAME:svc:x" gives the value
         // "svc:x". A missing colon, an empty name or a trailing comma is refused, as the rows
         // below show.
         EXPECT_EQ(cs.AuthMechanismProperties, (StrMap{{"SERVICE_NAME", "svc:x"}, {"SERVICE_REALM", "r"}}));
         EXPECT_TRUE(cs.AuthMechanismPropertiesSet);
       }},
      {"quarndb://u@h/?authMechanism=GSSAPI&authMechanismProperties=A:1,A:2&authMechanismProperties=B:3", "",
       [](const ConnString& cs) {
         // A later pair replaces the whole map; inside one pair a later name wins.
         EXPECT_EQ(cs.AuthMechanismProperties, (StrMap{{"B", "3"}, {"SERVICE_NAME", "quarndb"}}));
       }},
      {"quarndb://h/?authMechanismProperties=:v", "invalid authMechanism property"},
      {"quarndb://h/?authMechanismProperties=novalue", "invalid authMechanism property"},
      {"quarndb://h/?authMechanismProperties=a:1,", "invalid authMechanism property"},
      {"quarndb://u:p@h/?authSource=other", "",
       [](const ConnString& cs) {
         // A source named in the options takes precedence over the "admin" that a user name
         // without a database would give.
         EXPECT_EQ(cs.AuthSource, "other");
         EXPECT_TRUE(cs.AuthSourceSet);
       }},
      {"quarndb://h/?compressors=zstd,zlib,snappy", "",
       [](const ConnString& cs) {
         // The order of the list is kept, and the names are compared in that order. An empty value
         // is not dropped: the next row expects one empty name.
         EXPECT_EQ(cs.Compressors, (std::vector<std::string>{"zstd", "zlib", "snappy"}));
       }},
      {"quarndb://h/?compressors=", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.Compressors, std::vector<std::string>{""}); }},
      {"quarndb://h/?connect=DIRECT", "",
       [](const ConnString& cs) {
         // The value of connect is matched in any case, so "DIRECT" selects SingleConnect.
         EXPECT_EQ(cs.Connect, ConnectMode::SingleConnect);
         EXPECT_TRUE(cs.ConnectSet);
       }},
      {"quarndb://h/?connect=direct&connect=automatic", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.Connect, ConnectMode::SingleConnect); }},
      {"quarndb://h/?connect=Automatic", "",
       [](const ConnString& cs) {
         // ConnectSet matters here because it shows that automatic was asked for. In the row
         // above, "direct" followed by "automatic" stays SingleConnect, so for this key the first
         // value wins.
         EXPECT_EQ(cs.Connect, ConnectMode::AutoConnect);
         EXPECT_TRUE(cs.ConnectSet);
       }},
      {"quarndb://h/?connect=sometimes", "invalid 'connect' value: \"sometimes\""},
      {"quarndb://h/?connect=direct&directConnection=false",
       "options connect=\"direct\" and directConnection=\"false\" conflict"},
      {"quarndb://h/?directConnection=true&connect=automatic",
       "options connect=\"automatic\" and directConnection=true conflict"},
      {"quarndb://h/?directConnection=true&connect=direct", "",
       [](const ConnString& cs) {
         // connect and directConnection may both appear if they agree. The two rows above show a
         // conflict being found whichever comes first: "direct" against a later "false", and
         // "true" against a later "automatic".
         EXPECT_TRUE(cs.DirectConnection);
         EXPECT_EQ(cs.Connect, ConnectMode::SingleConnect);
       }},
      {"quarndb://h/?directConnection=TRUE", "",
       [](const ConnString& cs) {
         // directConnection accepts "TRUE", whereas journal and retryWrites refuse any spelling
         // but lower case. When the key is repeated the first value holds, as the next row checks
         // with "true" then "false".
         EXPECT_TRUE(cs.DirectConnection);
         EXPECT_TRUE(cs.DirectConnectionSet);
       }},
      {"quarndb://h/?directConnection=true&directConnection=false", "",
       [](const ConnString& cs) { EXPECT_TRUE(cs.DirectConnection); }},
      {"quarndb://h/?directConnection=yes", "invalid 'directConnection' value: \"yes\""},
      {"quarndb://h/?connectTimeoutMS=1500", "",
       [](const ConnString& cs) {
         // The number counts milliseconds. Negative numbers, fractions and the largest signed
         // 64-bit integer are refused below, so a value can be a well-formed integer and still be
         // out of range.
         EXPECT_EQ(cs.ConnectTimeout, 1500ms);
         EXPECT_TRUE(cs.ConnectTimeoutSet);
       }},
      {"quarndb://h/?connectTimeoutMS=-1", "invalid value for \"connectTimeoutMS\": \"-1\""},
      {"quarndb://h/?connectTimeoutMS=1.5", "invalid value for \"connectTimeoutMS\": \"1.5\""},
      {"quarndb://h/?connectTimeoutMS=9223372036854775807",
       "invalid value for \"connectTimeoutMS\": \"9223372036854775807\""},
      {"quarndb://h/?heartbeatIntervalMS=500", "",
       [](const ConnString& cs) {
         // heartbeatIntervalMS and, in the next row, heartbeatFrequencyMS fill this same field.
         EXPECT_EQ(cs.HeartbeatInterval, 500ms);
         EXPECT_TRUE(cs.HeartbeatIntervalSet);
       }},
      {"quarndb://h/?heartbeatFrequencyMS=700", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.HeartbeatInterval, 700ms); }},
      {"quarndb://h/?journal=true", "",
       [](const ConnString& cs) {
         // JSet records that the option was present, which lets callers tell an explicit
         // journal=false from no option at all. The value must be exactly "true" or "false":
         // "TRUE" and "1" are refused below.
         EXPECT_TRUE(cs.J);
         EXPECT_TRUE(cs.JSet);
       }},
      {"quarndb://h/?journal=TRUE", "invalid value for \"journal\": \"TRUE\""},
      {"quarndb://h/?JOURNAL=1", "invalid value for \"JOURNAL\": \"1\""},
      {"quarndb://h/?loadBalanced=true", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.LoadBalanced);
         EXPECT_TRUE(cs.LoadBalancedSet);
       }},
      {"quarndb://h/?localThresholdMS=15", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.LocalThreshold, 15ms);
         EXPECT_TRUE(cs.LocalThresholdSet);
       }},
      {"quarndb://h/?maxConnecting=3", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.MaxConnecting, 3u);
         EXPECT_TRUE(cs.MaxConnectingSet);
       }},
      {"quarndb://h/?maxIdleTimeMS=60000", "",
       [](const ConnString& cs) {
         // 60000 milliseconds equal 60 seconds; the chrono comparison converts between the units.
         EXPECT_EQ(cs.MaxConnIdleTime, 60s);
         EXPECT_TRUE(cs.MaxConnIdleTimeSet);
       }},
      {"quarndb://h/?maxPoolSize=%2B7&maxPoolSize=8", "",
       [](const ConnString& cs) {
         // "%2B7" decodes to "+7", which is a valid number, so the parse goes on and the later 8
         // replaces it. Were the sign refused, this row would fail at the first value.
         EXPECT_EQ(cs.MaxPoolSize, 8u);
         EXPECT_TRUE(cs.MaxPoolSizeSet);
       }},
      {"quarndb://h/?maxPoolSize=-1", "invalid value for \"maxPoolSize\": \"-1\""},
      {"quarndb://h/?maxPoolSize=+7", "invalid value for \"maxPoolSize\": \" 7\""},  // "+" is a blank in a query
      {"quarndb://h/?minPoolSize=2", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.MinPoolSize, 2u);
         EXPECT_TRUE(cs.MinPoolSizeSet);
       }},
      {"quarndb://h/?maxStalenessSeconds=120", "",
       [](const ConnString& cs) {
         // This option counts seconds, not milliseconds, and "maxStaleness" in the next row is a
         // second spelling for the same field.
         EXPECT_EQ(cs.MaxStaleness, 120s);
         EXPECT_TRUE(cs.MaxStalenessSet);
       }},
      {"quarndb://h/?maxStaleness=90", "", [](const ConnString& cs) { EXPECT_EQ(cs.MaxStaleness, 90s); }},
      {"quarndb://h/?maxStalenessSeconds=9223372036854775807",
       "invalid value for \"maxStalenessSeconds\": \"9223372036854775807\""},
      {"quarndb://h/?readConcernLevel=Majority", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.ReadConcernLevel, "Majority"); }},
      {"quarndb://h/?readPreference=SecondaryPreferred", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.ReadPreference, "SecondaryPreferred"); }},
      {"quarndb://h/?readPreferenceTags=dc:ny,rack:1&readPreferenceTags=", "",
       [](const ConnString& cs) {
         // Each occurrence appends a tag set instead of replacing the last one. "dc:ny,rack:1"
         // gives a set with two tags, and the empty value gives an empty set, which must stay last
         // because the order is kept.
         EXPECT_EQ(cs.ReadPreferenceTagSets, (std::vector<StrMap>{{{"dc", "ny"}, {"rack", "1"}}, {}}));
       }},
      {"quarndb://h/?readPreferenceTags=", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.ReadPreferenceTagSets, std::vector<StrMap>{{}}); }},
      {"quarndb://h/?readPreferenceTags=dc", "invalid value for \"readPreferenceTags\": \"dc\""},
      {"quarndb://h/?readPreferenceTags=dc:a:b", "invalid value for \"readPreferenceTags\": \"dc:a:b\""},
      {"quarndb://h/?replicaSet=rs0&replicaset=rs1", "", [](const ConnString& cs) { EXPECT_EQ(cs.ReplicaSet, "rs1"); }},
      {"quarndb://h/?retryReads=false", "",
       [](const ConnString& cs) {
         // An explicit false sets the flag as well, so it can be told from an option left out. In
         // the row above, "replicaSet" and "replicaset" are one key and the later "rs1" wins.
         EXPECT_FALSE(cs.RetryReads);
         EXPECT_TRUE(cs.RetryReadsSet);
       }},
      {"quarndb://h/?retryWrites=true", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.RetryWrites);
         EXPECT_TRUE(cs.RetryWritesSet);
       }},
      {"quarndb://h/?retryWrites=True", "invalid value for \"retryWrites\": \"True\""},
      {"quarndb://h/?serverMonitoringMode=poll", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.ServerMonitoringMode, "poll"); }},
      {"quarndb://h/?serverMonitoringMode=Poll", "invalid value for \"serverMonitoringMode\": \"Poll\""},
      {"quarndb://h/?serverSelectionTimeoutMS=2000", "",
       [](const ConnString& cs) {
         // 2000 milliseconds are compared as two seconds. Of the string options above,
         // readConcernLevel keeps the spelling it was given, while serverMonitoringMode refuses
         // "Poll" because its values are matched by case.
         EXPECT_EQ(cs.ServerSelectionTimeout, 2s);
         EXPECT_TRUE(cs.ServerSelectionTimeoutSet);
       }},
      {"quarndb://h/?socketTimeoutMS=0", "",
       [](const ConnString& cs) {
         // Zero is an accepted timeout, and only the flag shows that it was written in the string.
         EXPECT_EQ(cs.SocketTimeout, 0ms);
         EXPECT_TRUE(cs.SocketTimeoutSet);
       }},
      {"quarndb://h/?srvMaxHosts=2", "cannot specify srvMaxHosts on non-SRV URI"},
      {"quarndb://h/?srvServiceName=custom", "cannot specify srvServiceName on non-SRV URI"},
      {"quarndb://h/?tls=true&ssl=false", "tls and ssl options, when both specified, must be equivalent"},
      {"quarndb://h/?tls=true&tls=false", "tls and ssl options, when both specified, must be equivalent"},
      {"quarndb://h/?tls=yes", "invalid value for \"tls\": \"yes\""},
      {"quarndb://h/?tls=true&ssl=true", "",
       [](const ConnString& cs) {
         // tls and ssl feed the same field, and all their values have to agree. Repeating a single
         // key with different values, as in "tls=true&tls=false", is refused with the same text.
         EXPECT_TRUE(cs.SSL);
         EXPECT_TRUE(cs.SSLSet);
       }},
      {"quarndb://h/?ssl=false", "",
       [](const ConnString& cs) {
         // Switching TLS off explicitly still sets SSLSet. The SRV tests rely on that difference,
         // since an explicit false has to beat the default there.
         EXPECT_FALSE(cs.SSL);
         EXPECT_TRUE(cs.SSLSet);
       }},
      {"quarndb://h/?tlsInsecure=true", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.SSLInsecure);
         EXPECT_TRUE(cs.SSLInsecureSet);
         EXPECT_FALSE(cs.SSLSet);  // does not switch TLS on
       }},
      {"quarndb://h/?sslInsecure=false", "", [](const ConnString& cs) { EXPECT_TRUE(cs.SSLInsecureSet); }},
      {"quarndb://h/?tlsCAFile=%2Fetc%2Fca.pem", "",
       [](const ConnString& cs) {
         // The path is decoded like any option value: "%2Fetc%2Fca.pem" becomes "/etc/ca.pem".
         EXPECT_EQ(cs.SSLCaFile, "/etc/ca.pem");
         EXPECT_TRUE(cs.SSLCaFileSet);
         // Naming a CA file switches TLS on although neither tls nor ssl is in the string.
         EXPECT_TRUE(cs.SSL);
         EXPECT_TRUE(cs.SSLSet);
       }},
      {"quarndb://h/?sslCertificateAuthorityFile=ca.pem", "",
       [](const ConnString& cs) {
         // The ssl spelling of the key fills the same field and switches TLS on in the same way.
         EXPECT_EQ(cs.SSLCaFile, "ca.pem");
         EXPECT_TRUE(cs.SSL);
       }},
      {"quarndb://h/?tlsCertificateKeyFile=k.pem", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.SSLClientCertificateKeyFile, "k.pem");
         EXPECT_TRUE(cs.SSLClientCertificateKeyFileSet);
         // A client certificate implies TLS too, just as the CA file does.
         EXPECT_TRUE(cs.SSL);
       }},
      {"quarndb://h/?sslClientCertificateKeyFile=k2.pem", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.SSLClientCertificateKeyFile, "k2.pem"); }},
      {"quarndb://h/?tlsCertificateFile=c.pem&tlsPrivateKeyFile=p.pem", "",
       [](const ConnString& cs) {
         // The certificate and its private key may come in separate files. Parsing accepts either
         // one alone; it is Validate that demands the pair and refuses mixing it with the combined
         // key file.
         EXPECT_EQ(cs.SSLCertificateFile, "c.pem");
         EXPECT_TRUE(cs.SSLCertificateFileSet);
         EXPECT_EQ(cs.SSLPrivateKeyFile, "p.pem");
         EXPECT_TRUE(cs.SSLPrivateKeyFileSet);
         EXPECT_TRUE(cs.SSL);
       }},
      {"quarndb://h/?tlsCertificateKeyFilePassword=s%26cret+x", "",
       [](const ConnString& cs) {
         // The password is held behind a callable, which is tested before the next line calls it.
         // An ASSERT inside a check leaves only that check, so runCases carries on with the next
         // row.
         ASSERT_TRUE(cs.SSLClientCertificateKeyPassword);
         // "s%26cret+x" decodes to "s&cret x". A raw "&" would have ended the option, so it has to
         // be escaped.
         EXPECT_EQ(cs.SSLClientCertificateKeyPassword(), "s&cret x");
         EXPECT_TRUE(cs.SSLClientCertificateKeyPasswordSet);
         EXPECT_FALSE(cs.SSLSet);  // does not switch TLS on
       }},
      {"quarndb://h/?sslClientCertificateKeyPassword=pw", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.SSLClientCertificateKeyPassword(), "pw"); }},
      {"quarndb://h/?tlsDisableOCSPEndpointCheck=true", "",
       [](const ConnString& cs) {
         EXPECT_TRUE(cs.SSLDisableOCSPEndpointCheck);
         EXPECT_TRUE(cs.SSLDisableOCSPEndpointCheckSet);
         // This option switches TLS on by itself, in contrast to tlsInsecure and the key file
         // password.
         EXPECT_TRUE(cs.SSL);
       }},
      {"quarndb://h/?timeoutMS=100", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.Timeout, 100ms);
         EXPECT_TRUE(cs.TimeoutSet);
       }},
      {"quarndb://h/?w=majority", "",
       [](const ConnString& cs) {
         // A value that is not a number is kept as text, with WNumberSet left false. A negative
         // number is not taken as text but refused, as the "w=-1" row shows.
         EXPECT_EQ(cs.WString, "majority");
         EXPECT_FALSE(cs.WNumberSet);
       }},
      {"quarndb://h/?w=0", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.WNumber, 0);
         // The flag is needed because 0 is a real setting: Validate refuses w=0 together with
         // journal=true, yet accepts journal=true with w=1.
         EXPECT_TRUE(cs.WNumberSet);
       }},
      {"quarndb://h/?w=tag&w=2", "",
       [](const ConnString& cs) {
         // The last w decides its form: the number 2 clears the earlier text "tag", so text and
         // number do not both stand.
         EXPECT_EQ(cs.WString, "");
         EXPECT_EQ(cs.WNumber, 2);
         EXPECT_TRUE(cs.WNumberSet);
       }},
      {"quarndb://h/?w=2&w=tag", "",
       [](const ConnString& cs) {
         EXPECT_EQ(cs.WString, "tag");
         // In the opposite order the text wins by taking back WNumberSet. WNumber itself is not
         // compared, so read it only when the flag is true.
         EXPECT_FALSE(cs.WNumberSet);
       }},
      {"quarndb://h/?w=-1", "invalid value for \"w\": \"-1\""},
      {"quarndb://h/?wtimeout=500", "",
       [](const ConnString& cs) {
         // The older key stores its value but leaves both flags false, so a check for WTimeoutSet
         // does not see it.
         EXPECT_EQ(cs.WTimeout, 500ms);
         EXPECT_FALSE(cs.WTimeoutSet);
         EXPECT_FALSE(cs.WTimeoutSetFromOption);
       }},
      {"quarndb://h/?wtimeoutMS=100&wtimeout=500", "",
       [](const ConnString& cs) {
         // wtimeoutMS takes precedence in either order: here the later 500 is ignored, and in the
         // next row the later 100 replaces the 500.
         EXPECT_EQ(cs.WTimeout, 100ms);
         EXPECT_TRUE(cs.WTimeoutSet);
       }},
      {"quarndb://h/?wtimeout=500&wtimeoutMS=100", "", [](const ConnString& cs) { EXPECT_EQ(cs.WTimeout, 100ms); }},
      {"quarndb://h/?wtimeoutMS=x", "invalid value for \"wtimeoutMS\": \"x\""},
      {"quarndb://h/?zlibCompressionLevel=-1", "",
       [](const ConnString& cs) {
         // -1 stands for the default level and is stored as 6, not as -1. The following rows mark
         // the limits: 9 passes, while 10 and -2 are refused.
         EXPECT_EQ(cs.ZlibLevel, 6);
         EXPECT_TRUE(cs.ZlibLevelSet);
       }},
      {"quarndb://h/?zlibCompressionLevel=9", "", [](const ConnString& cs) { EXPECT_EQ(cs.ZlibLevel, 9); }},
      {"quarndb://h/?zlibCompressionLevel=10", "invalid value for \"zlibCompressionLevel\": \"10\""},
      {"quarndb://h/?zlibCompressionLevel=-2", "invalid value for \"zlibCompressionLevel\": \"-2\""},
      {"quarndb://h/?zstdCompressionLevel=22", "",
       [](const ConnString& cs) {
         // 22 is the highest level accepted, and 23 is refused. As with zlib, -1 is turned into 6.
         EXPECT_EQ(cs.ZstdLevel, 22);
         EXPECT_TRUE(cs.ZstdLevelSet);
       }},
      {"quarndb://h/?zstdCompressionLevel=-1", "", [](const ConnString& cs) { EXPECT_EQ(cs.ZstdLevel, 6); }},
      {"quarndb://h/?zstdCompressionLevel=23", "invalid value for \"zstdCompressionLevel\": \"23\""},
  });
}

// Covers how the query is cut into pairs, how names are decoded, and what happens to names the
// parser does not know: they are kept, not refused.
TEST(ConnStringParse, OptionPairsAndUnknownKeys) {
  runCases({
      {"quarndb://h/?foo=bar&FOO=baz", "",
       [](const ConnString& cs) {
         // "foo" and "FOO" fall together under the lower-case name, with both values in the order
         // they were written. Unknown names appear in both maps.
         std::map<std::string, std::vector<std::string>> want{{"foo", {"bar", "baz"}}};
         EXPECT_EQ(cs.Options, want);
         EXPECT_EQ(cs.UnknownOptions, want);
       }},
      {"quarndb://h/?a=b=c;appName=x&&", "",
       [](const ConnString& cs) {
         // Pairs end at "&" or ";" and empty ones are skipped, then each is split at its first
         // "=". "a=b=c;appName=x&&" therefore gives a with "b=c" and appName with "x".
         EXPECT_EQ(cs.Options, (std::map<std::string, std::vector<std::string>>{{"a", {"b=c"}}, {"appname", {"x"}}}));
         // appName is missing here because the parser knows it; UnknownOptions holds just the
         // names it could not assign.
         EXPECT_EQ(cs.UnknownOptions, (std::map<std::string, std::vector<std::string>>{{"a", {"b=c"}}}));
         EXPECT_EQ(cs.AppName, "x");
       }},
      {"quarndb://h/?app%4Eame=x+y", "",
       [](const ConnString& cs) {
         // The key is decoded before it is looked up: "%4E" is "N", so this is appName and not an
         // unknown option.
         EXPECT_EQ(cs.AppName, "x y");
         EXPECT_FALSE(cs.UnknownOptions.has_value());
       }},
      {"quarndb://h/?novalue", "invalid option"},
      {"quarndb://h/?=v", "invalid option"},
      {"quarndb://h/?k%zz=v", "invalid option key \"k%zz\": invalid URL escape \"%zz\""},
      {"quarndb://h/?appName=%g1", "invalid option value \"%g1\": invalid URL escape \"%g1\""},
      {"quarndb://h/?appName=", "", [](const ConnString& cs) { EXPECT_EQ(cs.AppName, ""); }},
  });
}

// Shows how the source is chosen when the string leaves it out. In general it is the database, or
// else "admin"; PLAIN falls back to "$external" instead of "admin". X509 uses "$external" even
// when a database is given, turns an explicit "admin" into it and refuses "other". An empty
// authSource and an unknown mechanism already fail while parsing, before Validate could see them.
TEST(ConnStringParse, AuthenticationDefaults) {
  runCases({
      {"quarndb://user@h", "", [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "admin"); }},
      {"quarndb://user@h/app", "", [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "app"); }},
      {"quarndb://h/app", "", [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, ""); }},
      {"quarndb://h/app?authMechanismProperties=X:1", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "app"); }},
      {"quarndb://u:p@h/app?authMechanism=PLAIN", "", [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "app"); }},
      {"quarndb://u:p@h/?authMechanism=plain", "", [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "$external"); }},
      {"quarndb://u:p@h/?authMechanism=SCRAM-SHA-1", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "admin"); }},
      {"quarndb://u:p@h/d?authMechanism=QUARNDB-CR", "", [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "d"); }},
      {"quarndb://h/?authMechanism=QUARNDB-X509&authSource=admin", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "$external"); }},
      {"quarndb://h/db?authMechanism=QUARNDB-X509", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "$external"); }},
      {"quarndb://h/?authMechanism=QUARNDB-X509&authSource=other", "auth source must be $external"},
      {"quarndb://h/?authMechanism=QUARNDB-AWS&authSource=%24external", "",
       [](const ConnString& cs) { EXPECT_EQ(cs.AuthSource, "$external"); }},
      {"quarndb://h/?authMechanism=QUARNDB-OIDC&authSource=x", "auth source must be $external"},
      {"quarndb://u@h/?authMechanism=GSSAPI", "",
       [](const ConnString& cs) {
         // The service name is filled in during parsing, so a later reader of the properties finds
         // it without knowing the default.
         EXPECT_EQ(cs.AuthMechanismProperties, (StrMap{{"SERVICE_NAME", "quarndb"}}));
         EXPECT_EQ(cs.AuthSource, "$external");
       }},
      {"quarndb://u@h/?authMechanism=GSSAPI&authMechanismProperties=SERVICE_NAME:", "",
       [](const ConnString& cs) {
         // An empty value counts as missing and is replaced by the default; it does not remain as
         // an empty service name.
         EXPECT_EQ(cs.AuthMechanismProperties, (StrMap{{"SERVICE_NAME", "quarndb"}}));
       }},
      {"quarndb://u@h/?authMechanism=GSSAPI&authMechanismProperties=SERVICE_NAME:other", "",
       [](const ConnString& cs) {
         // A name given in the string is left alone by the default.
         EXPECT_EQ(cs.AuthMechanismProperties, (StrMap{{"SERVICE_NAME", "other"}}));
       }},
      {"quarndb://h/?authSource=", "authSource must be non-empty when supplied in a URI"},
      {"quarndb://h/?authMechanism=PLAIN&authSource=", "authSource must be non-empty when supplied in a URI"},
      {"quarndb://h/?authMechanism=BOGUS", "invalid auth mechanism"},
  });
}

// Validation: the exact texts, and that a passing case really passes.
TEST(ConnStringValidate, RulesAndTheirTexts) {
  // The strings in these rows must all parse, including those with an error text, because err is
  // what Validate reports. The rows come in groups by mechanism, then TLS files, then write
  // concern and topology, with valid neighbours next to refused ones. For example, w=0 fails with
  // journal=true but passes with journal=false, and a lone certificate file is accepted once
  // tls=false is given.
  struct VCase {
    std::string uri;
    std::string err;  // empty: valid
  } cases[] = {
      {"quarndb://@h", "username required if URI contains user info"},
      {"quarndb://:pw@h", "username required if URI contains user info"},
      {"quarndb://u:p@h/?authMechanism=PLAIN", ""},
      {"quarndb://:p@h/?authMechanism=PLAIN", "username required for PLAIN"},
      {"quarndb://u@h/?authMechanism=PLAIN", "password required for PLAIN"},
      {"quarndb://u:@h/?authMechanism=PLAIN", "password required for PLAIN"},
      {"quarndb://u:p@h/?authMechanism=PLAIN&authMechanismProperties=A:1", "PLAIN cannot have mechanism properties"},
      {"quarndb://h/?authMechanism=GSSAPI", "username required for GSSAPI"},
      {"quarndb://u:p@h/?authMechanism=GSSAPI&authMechanismProperties=CANONICALIZE_HOST_NAME:true,SERVICE_REALM:R,"
       "SERVICE_HOST:x",
       ""},
      {"quarndb://u@h/?authMechanism=GSSAPI&authMechanismProperties=service_name:x",
       "invalid auth property for GSSAPI"},
      {"quarndb://u:p@h/?authMechanism=QUARNDB-CR", ""},
      {"quarndb://:p@h/?authMechanism=QUARNDB-CR", "username required for QUARN-CR"},
      {"quarndb://u@h/?authMechanism=QUARNDB-CR", "password required for QUARN-CR"},
      {"quarndb://u:p@h/?authMechanism=QUARNDB-CR&authMechanismProperties=A:1",
       "QUARN-CR cannot have mechanism properties"},
      {"quarndb://h/?authMechanism=QUARNDB-AWS", ""},
      {"quarndb://u:p@h/?authMechanism=QUARNDB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:t", ""},
      {"quarndb://u@h/?authMechanism=QUARNDB-AWS", "username without password is invalid for QUARNDB-AWS"},
      {"quarndb://:p@h/?authMechanism=QUARNDB-AWS", "password without username is invalid for QUARNDB-AWS"},
      {"quarndb://h/?authMechanism=QUARNDB-AWS&authMechanismProperties=OTHER:t",
       "invalid auth property for QUARNDB-AWS"},
      {"quarndb://h/?authMechanism=QUARNDB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:t",
       "token without username and password is invalid for QUARNDB-AWS"},
      {"quarndb://u:p@h/?authMechanism=SCRAM-SHA-1", ""},
      {"quarndb://:p@h/?authMechanism=SCRAM-SHA-1", "username required for SCRAM-SHA-1"},
      {"quarndb://u@h/?authMechanism=SCRAM-SHA-1", "password required for SCRAM-SHA-1"},
      {"quarndb://u:p@h/?authMechanism=SCRAM-SHA-1&authMechanismProperties=A:1",
       "SCRAM-SHA-1 cannot have mechanism properties"},
      {"quarndb://u:p@h/?authMechanism=scram-sha-256", ""},
      {"quarndb://:p@h/?authMechanism=SCRAM-SHA-256", "username required for SCRAM-SHA-256"},
      {"quarndb://u@h/?authMechanism=SCRAM-SHA-256", "password required for SCRAM-SHA-256"},
      {"quarndb://u:p@h/?authMechanism=SCRAM-SHA-256&authMechanismProperties=A:1",
       "SCRAM-SHA-256 cannot have mechanism properties"},
      {"quarndb://h/?authMechanism=QUARNDB-X509", ""},
      {"quarndb://CN=client@h/?authMechanism=QUARNDB-X509", ""},
      {"quarndb://u:p@h/?authMechanism=QUARNDB-X509", "password cannot be specified for QUARN-X509"},
      {"quarndb://h/?authMechanism=QUARNDB-X509&authMechanismProperties=A:1",
       "QUARN-X509 cannot have mechanism properties"},
      {"quarndb://h/?authMechanism=QUARNDB-OIDC&authMechanismProperties=ENVIRONMENT:azure", ""},
      {"quarndb://u:p@h/?authMechanism=QUARNDB-OIDC", "password cannot be specified for QUARNDB-OIDC"},
      {"quarndb://h/?authMechanism=QUARNDB-OIDC&authMechanismProperties=ALLOWED_HOSTS:x",
       "ALLOWED_HOSTS cannot be specified in the URI connection string for the \"QUARNDB-OIDC\" auth mechanism, it "
       "must be specified through the ClientOptions directly"},
      {"quarndb://h/?authMechanism=quarndb-oidc&authMechanismProperties=ALLOWED_HOSTS:x", ""},
      // TLS files.
      {"quarndb://h/?tlsCertificateKeyFile=k&tlsInsecure=true&tlsDisableOCSPEndpointCheck=true", ""},
      {"quarndb://h/?tlsCertificateKeyFile=k&tlsCertificateFile=c",
       "the sslClientCertificateKeyFile/tlsCertificateKeyFile URI option cannot be provided along with "
       "tlsCertificateFile or tlsPrivateKeyFile"},
      {"quarndb://h/?sslClientCertificateKeyFile=k&tlsPrivateKeyFile=p",
       "the sslClientCertificateKeyFile/tlsCertificateKeyFile URI option cannot be provided along with "
       "tlsCertificateFile or tlsPrivateKeyFile"},
      {"quarndb://h/?tlsCertificateFile=c",
       "the tlsPrivateKeyFile URI option must be provided if the tlsCertificateFile option is specified"},
      {"quarndb://h/?tlsPrivateKeyFile=p",
       "the tlsCertificateFile URI option must be provided if the tlsPrivateKeyFile option is specified"},
      {"quarndb://h/?tlsCertificateFile=c&tlsPrivateKeyFile=p&tlsInsecure=true&tlsDisableOCSPEndpointCheck=false",
       "the sslInsecure/tlsInsecure URI option cannot be provided along with tlsDisableOCSPEndpointCheck "},
      {"quarndb://h/?tlsCertificateFile=c&tls=false", ""},
      {"quarndb://h/?tlsInsecure=true&tlsDisableOCSPEndpointCheck=true&tls=false", ""},
      // Write concern, direct connections, load balancing.
      {"quarndb://h/?w=0&journal=true", "a write concern cannot have both w=0 and j=true"},
      {"quarndb://h/?w=0&journal=false", ""},
      {"quarndb://h/?w=1&journal=true", ""},
      {"quarndb://h1,h2/?directConnection=true", "a direct connection cannot be made if multiple hosts are specified"},
      {"quarndb://h1,h2/?connect=direct", "a direct connection cannot be made if multiple hosts are specified"},
      {"quarndb://h1,h2/?directConnection=false", ""},
      {"quarndb://h/?directConnection=true&loadBalanced=true",
       "loadBalanced cannot be set to true if the direct connection option is specified"},
      {"quarndb://h1,h2/?loadBalanced=true", "loadBalanced cannot be set to true if multiple hosts are specified"},
      {"quarndb://h/?loadBalanced=true&replicaSet=rs0",
       "loadBalanced cannot be set to true if a replica set name is specified"},
      {"quarndb://h/?loadBalanced=false&replicaSet=rs0", ""},
      {"quarndb://h/?loadBalanced=true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto cs = parsePlain(c.uri);
    // Stops the test if a row does not parse, since there would be no value to validate and the
    // expected text belongs to the later stage.
    ASSERT_TRUE(cs.ok()) << cs.error().Message();
    auto st = cs->Validate();
    // A valid string is compared as the empty text, so one comparison covers both kinds of row.
    // The condition also keeps error() from being asked of a successful status.
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.err);
  }
}

// Callers may compare these errors by value instead of by text, so Validate has to hand back the
// shared ones themselves, not new errors that merely read the same.
TEST(ConnStringValidate, SharedErrorValuesKeepTheirIdentity) {
  struct ICase {
    std::string uri;
    // Refers to the shared error instead of holding a copy of its text.
    const base::Error& want;
  } cases[] = {
      {"quarndb://h/?w=0&journal=true", writeconcern::ErrInconsistent()},
      {"quarndb://h/?directConnection=true&loadBalanced=true", ErrLoadBalancedWithDirectConnection()},
      {"quarndb://h1,h2/?loadBalanced=true", ErrLoadBalancedWithMultipleHosts()},
      {"quarndb://h/?loadBalanced=true&replicaSet=rs0", ErrLoadBalancedWithReplicaSet()},
  };
  for (const auto& c : cases) {
    auto cs = parsePlain(c.uri);
    ASSERT_TRUE(cs.ok());
    // Validate is called directly here, so the error carries no prefix and equals the shared value
    // as it stands.
    EXPECT_EQ(cs->Validate().error(), c.want) << c.uri;
  }
  // Through ParseAndValidate the value is wrapped but still found.
  auto wrapped = ParseAndValidate("quarndb://h1,h2/?loadBalanced=true");
  ASSERT_FALSE(wrapped.ok());
  // The prefix names the stage: "error validating uri" here, against "error parsing uri" for the
  // string below that does not parse.
  EXPECT_EQ(wrapped.error().Message(),
            "error validating uri: loadBalanced cannot be set to true if multiple hosts are specified");
  // Once wrapped, the error has a longer message, so base::Is is used to find the shared value
  // inside it.
  EXPECT_TRUE(base::Is(wrapped.error(), ErrLoadBalancedWithMultipleHosts()));

  // The missing slash is reported before the options are looked at; "x" has no "=" and would
  // otherwise have given "invalid option".
  auto bad = ParseAndValidate("quarndb://h?x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "error parsing uri: must have a / before the query ?");
  EXPECT_EQ(String(ConnectMode::AutoConnect), "automatic");
  EXPECT_EQ(String(ConnectMode::SingleConnect), "direct");
  // 7 is neither of the two modes tested above, so this reaches the fallback text.
  EXPECT_EQ(String(static_cast<ConnectMode>(7)), "unknown");
}

// Each URI fails for a different reason while carrying a password, and the message must hold no
// part of it. An invalid escape is the critical case, because errors elsewhere quote the text they
// could not decode: a bad user name reports "%zz" and a bad appName value is quoted whole.
TEST(ConnStringParse, PasswordsNeverAppearInErrors) {
  // "%zz" is not a valid escape, so decoding this password fails. The strings below that need to
  // get past it use "S3cr3tT", which decodes without trouble and begins with the same "S3cr"
  // searched for later.
  const std::string secret = "S3cr%zzT";
  // Has a different bad escape, "%qq", so that a leak can be traced to the key password and not
  // the user's.
  const std::string keyPassword = "K3yP%qqW";
  std::vector<std::string> uris = {
      "quarndb://user:" + secret + "@h",
      "quarndb://user:" + secret + "@h:0",
      "quarndb://user:" + secret + "@h/?authMechanism=BOGUS",
      "quarndb://user:S3cr3tT@h/?authMechanism=QUARNDB-X509",
      "quarndb://user:S3cr3tT@h1,h2/?directConnection=true",
      "quarndb://user:S3cr3tT@h/?tlsCertificateKeyFilePassword=" + keyPassword,
      "quarndb://user:S3cr3tT@h/?sslClientCertificateKeyPassword=" + keyPassword,
  };
  for (const auto& uri : uris) {
    // ParseAndValidate is needed because some of these strings parse and fail only in validation,
    // such as X509 with a password or a direct connection to two hosts.
    auto cs = ParseAndValidate(uri);
    ASSERT_FALSE(cs.ok()) << uri;
    std::string text = cs.error().Message();
    // Searches for short pieces rather than whole passwords, so a message that quotes just the
    // start or only the bad escape is caught as well.
    EXPECT_EQ(text.find("S3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find("K3yP"), std::string::npos) << text;
    EXPECT_EQ(text.find("%zz"), std::string::npos) << text;
    EXPECT_EQ(text.find("%qq"), std::string::npos) << text;
  }
}

// The SRV scheme against a resolver with fixed answers.
struct FakeDNS {
  FakeDNS(std::vector<dns::SRV> r, std::vector<std::string> t) : records(std::move(r)), texts(std::move(t)) {}
  // Returned for any name asked, so a test decides what DNS says regardless of the host in its
  // URI.
  std::vector<dns::SRV> records;
  std::vector<std::string> texts;
  // Holds the service name of the latest SRV lookup, so it must be read before another parse
  // replaces it.
  std::string askedService;
  int srvLookups = 0;
  // Builds a parser whose lookups answer from this object. Both functions capture this and read
  // the members at the time of the lookup, so the FakeDNS must outlive the parser and must not
  // move in the meantime. One object can make several parsers, which share its answers.
  parser make() {
    dns::Resolver r;
    r.LookupSRV = [this](std::string_view service, std::string_view,
                         std::string_view) -> base::Result<std::vector<dns::SRV>> {
      // The argument is a view, so its text is copied to remain valid after the lookup returns.
      askedService = std::string(service);
      ++srvLookups;
      return records;
    };
    r.LookupTXT = [this](std::string_view) -> base::Result<std::vector<std::string>> { return texts; };
    return parser(r);
  }
};

// Follows one SRV string through the whole path: the seed list comes from the records, options
// from the TXT record are applied, and then those of the string itself.
TEST(ConnStringSRV, SeedListTXTOptionsAndTLS) {
  FakeDNS dns{{{"node1.dbs.lan", 27017}, {"node2.dbs.lan.", 27018}}, {"authSource=db0&replicaSet=rs0"}};
  auto cs = dns.make().parse("quarndb+srv://u:p@c0.dbs.lan/?replicaSet=rs1");
  ASSERT_TRUE(cs.ok()) << cs.error().Message();
  EXPECT_EQ(cs->Scheme, "quarndb+srv");
  // Each host is target and port joined by a colon. The closing dot of "node2.dbs.lan." is
  // removed, so both hosts have the same form.
  EXPECT_EQ(cs->Hosts, (std::vector<std::string>{"node1.dbs.lan:27017", "node2.dbs.lan:27018"}));
  EXPECT_EQ(cs->RawHosts, std::vector<std::string>{"c0.dbs.lan"});
  // The source from the TXT record counts as given; without it the user name would have led to
  // "admin".
  EXPECT_EQ(cs->AuthSource, "db0");
  EXPECT_EQ(cs->ReplicaSet, "rs1");  // the connection string overrides the record
  // An SRV string switches TLS on by default, with no tls option in either the string or the
  // record.
  EXPECT_TRUE(cs->SSL);
  EXPECT_TRUE(cs->SSLSet);
  EXPECT_EQ(dns.askedService, "quarndb");
  // The order "rs0", "rs1" shows that the record's options are entered first. That order is what
  // lets the string override them, since the later replicaSet wins.
  EXPECT_EQ(cs->Options,
            (std::map<std::string, std::vector<std::string>>{{"authsource", {"db0"}}, {"replicaset", {"rs0", "rs1"}}}));

  // The same records serve a second parse. The explicit tls=false survives the SRV default, and
  // the service name has to be known before the lookup, because it is part of the question.
  auto off = dns.make().parse("quarndb+srv://c0.dbs.lan/?tls=false&srvServiceName=custom");
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_FALSE(off->SSL);
  EXPECT_EQ(off->SRVServiceName, "custom");
  EXPECT_EQ(dns.askedService, "custom");
}

// Covers what makes an SRV string fail while parsing: the string itself, the SRV records or the
// TXT record. The errors are compared without a prefix, since parse is called directly.
TEST(ConnStringSRV, Refusals) {
  // A resolver with one matching host and no TXT record, which is accepted; rows using it fail
  // because of their URI alone.
  FakeDNS good{{{"node1.dbs.lan", 27017}}, {}};
  struct SCase {
    // Each row owns a copy, so its parser reads the answers of that row and not those of its
    // neighbours.
    FakeDNS dns;
    std::string uri;
    std::string err;
  } cases[] = {
      {good, "quarndb+srv://c0.dbs.lan,c1.dbs.lan", "URI with SRV must include one and only one hostname"},
      {good, "quarndb+srv://c0.dbs.lan:27017", "URI with srv must not include a port number"},
      {good, "quarndb+srv://c0.dbs.lan/?srvServiceName=", "srvServiceName value must be between 1 and 62 characters"},
      {good, "quarndb+srv://c0.dbs.lan/?srvServiceName=" + std::string(63, 's'),
       "srvServiceName value must be between 1 and 62 characters"},
      {good, "quarndb+srv://c0.dbs.lan/?srvMaxHosts=-1", "invalid value for \"srvMaxHosts\": \"-1\""},
      {FakeDNS{{{"node3.other.lan", 1}}, {}}, "quarndb+srv://c0.dbs.lan",
       "Domain suffix from SRV record not matched input domain"},
      {FakeDNS{{}, {}}, "quarndb+srv://c0.dbs.lan", "must have at least 1 host"},
      {FakeDNS{{{"node1.dbs.lan", 1}}, {"ssl=false"}}, "quarndb+srv://c0.dbs.lan",
       "Cannot specify option 'ssl' in TXT record"},
      {FakeDNS{{{"node1.dbs.lan", 1}}, {"a=1", "b=2"}}, "quarndb+srv://c0.dbs.lan",
       "multiple records from TXT not supported"},
      {FakeDNS{{{"node1.dbs.lan", 1}}, {"loadBalanced=maybe"}}, "quarndb+srv://c0.dbs.lan",
       "invalid value for \"loadBalanced\": \"maybe\""},
  };
  // In the DNS rows, "node3.other.lan" lies outside the "dbs.lan" of the input, an empty answer
  // leaves no host, and two TXT records are refused. "ssl" may not come from a record at all,
  // whereas loadBalanced may but still has its value checked.
  for (auto& c : cases) {
    auto cs = c.dns.make().parse(c.uri);
    ASSERT_FALSE(cs.ok()) << c.uri;
    EXPECT_EQ(cs.error().Message(), c.err) << c.uri;
  }
  // 62 characters is the longest service name accepted; the table above refuses 63 and the empty
  // name.
  std::string name62(62, 's');
  auto longest = good.make().parse("quarndb+srv://c0.dbs.lan/?srvServiceName=" + name62);
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->SRVServiceName, name62);
}

// These strings parse, and the rules under test depend on the resolved host list or on TXT
// options. With two records directConnection fails for multiple hosts, and with one it fails for
// being SRV, so the host count is checked first. loadBalanced counts even when it comes from the
// record, and srvMaxHosts=0 is allowed beside a replica set because it is not positive.
TEST(ConnStringSRV, ValidationOfSRVStrings) {
  struct VCase {
    FakeDNS dns;
    std::string uri;
    std::string err;
  } cases[] = {
      {FakeDNS{{{"a.dbs.lan", 1}, {"b.dbs.lan", 2}}, {}}, "quarndb+srv://c0.dbs.lan/?directConnection=true",
       "a direct connection cannot be made if multiple hosts are specified"},
      {FakeDNS{{{"a.dbs.lan", 1}}, {}}, "quarndb+srv://c0.dbs.lan/?directConnection=true",
       "a direct connection cannot be made if an SRV URI is used"},
      {FakeDNS{{{"a.dbs.lan", 1}}, {}}, "quarndb+srv://c0.dbs.lan/?srvMaxHosts=1&replicaSet=rs",
       "srvMaxHosts cannot be a positive value if a replica set name is specified"},
      {FakeDNS{{{"a.dbs.lan", 1}}, {"loadBalanced=true"}}, "quarndb+srv://c0.dbs.lan/?srvMaxHosts=1",
       "srvMaxHosts cannot be a positive value if loadBalanced is set to true"},
      {FakeDNS{{{"a.dbs.lan", 1}}, {}}, "quarndb+srv://c0.dbs.lan/?srvMaxHosts=0&replicaSet=rs", ""},
  };
  for (auto& c : cases) {
    auto cs = c.dns.make().parse(c.uri);
    ASSERT_TRUE(cs.ok()) << cs.error().Message();
    auto st = cs->Validate();
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.err) << c.uri;
  }
}

// srvMaxHosts picks a random part of the seed list. The test first checks that nothing is shuffled
// when nothing is cut, then fixes the random numbers to check the exact order, and last tries the
// real source.
TEST(ConnStringSRV, SrvMaxHostsShufflesThenCuts) {
  FakeDNS dns{{{"h1.dbs.lan", 1}, {"h2.dbs.lan", 2}, {"h3.dbs.lan", 3}, {"h4.dbs.lan", 4}, {"h5.dbs.lan", 5}}, {}};
  const std::vector<std::string> all = {"h1.dbs.lan:1", "h2.dbs.lan:2", "h3.dbs.lan:3", "h4.dbs.lan:4", "h5.dbs.lan:5"};
  // 0 means no limit, 5 equals the number of records and 6 exceeds it. In these three cases the
  // hosts must keep their order, so no shuffle may take place.
  for (const std::string n : {"0", "5", "6"}) {
    auto cs = dns.make().parse("quarndb+srv://c0.dbs.lan/?srvMaxHosts=" + n);
    ASSERT_TRUE(cs.ok());
    EXPECT_EQ(cs->Hosts, all) << n;  // no cut: DNS order
  }

  // A recorded sequence of draws shows the Fisher-Yates order: i from the last position down to 1.
  parser p = dns.make();
  // Records the upper bound passed with each draw, which shows how the shuffle walks through the
  // list.
  std::vector<uint64_t> bounds;
  std::vector<uint64_t> draws = {0, 0, 1, 0};  // for i = 4, 3, 2, 1
  // Replaces the random source of this one parser. The call is recorded first, so the first draw
  // reads index 0. A list of five hosts needs four draws, and a longer list would need more
  // entries in draws, as the index is not checked.
  p.randIntn = [&](uint64_t n) {
    bounds.push_back(n);
    return draws[bounds.size() - 1];
  };
  auto cs = p.parse("quarndb+srv://c0.dbs.lan/?srvMaxHosts=2");
  ASSERT_TRUE(cs.ok());
  // For position i the bound is i + 1, so an element may also stay where it is: i = 4 asks for a
  // number below 5, and i = 1 for one below 2. All four steps run although just two hosts are
  // kept.
  EXPECT_EQ(bounds, (std::vector<uint64_t>{5, 4, 3, 2}));
  // [1 2 3 4 5] → swap(4,0) [5 2 3 4 1] → swap(3,0) [4 2 3 5 1] → swap(2,1) [4 3 2 5 1] → swap(1,0) [3 4 2 5 1]
  EXPECT_EQ(cs->Hosts, (std::vector<std::string>{"h3.dbs.lan:3", "h4.dbs.lan:4"}));

  // The shared source picks different pairs over many parses, always two distinct hosts of the five.
  std::set<std::vector<std::string>> seen;
  for (int i = 0; i < 200; ++i) {
    auto r = dns.make().parse("quarndb+srv://c0.dbs.lan/?srvMaxHosts=2");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Hosts.size(), 2u);
    // The two hosts have to differ because the shuffle swaps entries and does not draw the same
    // one twice.
    EXPECT_NE(r->Hosts[0], r->Hosts[1]);
    for (const auto& h : r->Hosts) EXPECT_NE(std::find(all.begin(), all.end(), h), all.end()) << h;
    // The set holds ordered lists, so the same two hosts in reverse order count as another result.
    // Five hosts allow 5 * 4 = 20 of them.
    seen.insert(r->Hosts);
  }
  // A source that repeated itself would leave one entry. More than 5 of the 20 possible results in
  // 200 parses is a low bar that real randomness will hardly miss, so the test stays stable.
  EXPECT_GT(seen.size(), 5u);
}

}  // namespace
}  // namespace quarn::driver::connstring::connstring_test
