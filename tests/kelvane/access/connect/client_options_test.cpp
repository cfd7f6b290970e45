// Client options from connection strings: the sync's enforced concerns and defaults, every refusal, the
// application name and the Azure managed-identity rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "kelvane/access/access_fixture.h"
#include "kelvane/access/connect/connect.h"
#include "kelvane/config/build/build.h"

namespace kelvane::access::connect {
namespace {

using access::testing::LoggedCtx;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes a write concern as one comparable text. W holds either a text or a number, and with
// neither it stays "<unset>". For example "majority", journal true and a time-out of 120 seconds
// give "w=majority j=true wtimeout=120000".
std::string describeWC(const quarn::writeconcern::WriteConcern* wc) {
  if (wc == nullptr) return "<none>";
  std::string w = "<unset>";
  if (const auto* s = std::get_if<std::string>(&wc->W)) w = *s;
  if (const auto* n = std::get_if<int64_t>(&wc->W)) w = std::to_string(*n);
  // Journal has three states, and an absent one must not read as false: a refusal depends on
  // journal=false having been given.
  return "w=" + w + " j=" + (wc->Journal ? (*wc->Journal ? "true" : "false") : "<unset>") +
         " wtimeout=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wc->WTimeout).count());
}

// The settings a connection string ends with, in one line.
std::string describe(const quarn::options::ClientOptions& o) {
  // Prints milliseconds in spite of its name: ten seconds become "10000ms". An absent duration is
  // shown as "<unset>", so that it differs from a zero one, "0ms".
  auto secs = [](const std::optional<quarn::options::Duration>& d) {
    return d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count()) + "ms"
             : std::string("<unset>");
  };
  std::string compressors;
  // value_or returns a temporary that lives as long as the loop. An absent list and an empty one
  // both print nothing after "compressors=". The order is kept, since it is part of what the cases
  // compare.
  for (const auto& c : o.Compressors.value_or(std::vector<std::string>{}))
    compressors += (compressors.empty() ? "" : ",") + c;
  // The order of the parts is fixed by the expected texts below, and kDefaults has to match the
  // part from "timeout=" on. For the two retry flags, absent and false look the same: both leave
  // their letter out.
  return describeWC(o.WriteConcern.get()) + " rc=" + (o.ReadConcern ? o.ReadConcern->Level : "<none>") +
         " rp=" + (o.ReadPreference ? std::string(quarn::readpref::String(o.ReadPreference->Mode())) : "<none>") +
         " timeout=" + secs(o.Timeout) + " compressors=" + compressors +
         " pool=" + (o.MaxPoolSize ? std::to_string(*o.MaxPoolSize) : "<unset>") + " idle=" + secs(o.MaxConnIdleTime) +
         " retry=" + (o.RetryReads.value_or(false) ? "r" : "") + (o.RetryWrites.value_or(false) ? "w" : "");
}

// The end of the line for a connection string that sets none of these options. Cases that change
// one of them spell the whole line out instead.
const std::string kDefaults = "timeout=300000ms compressors=zstd,snappy,zlib pool=512 idle=10000ms retry=rw";

// Each case parses one query for one side and compares the resulting line. The read concern
// depends on the side: a source ends with majority and a destination with linearizable, even when
// the string says majority. The pool size of 512 is both default and upper bound: 1000 becomes
// 512, 100 stays 100, and 0 is passed on as 0. Retries stay on even when the string turns them
// off.
TEST(NewClientOptions, ConnectionStringsToOptions) {
  struct Case {
    std::string query;
    // Points at one of the two shared side constants; it also chooses the word "source" or
    // "destination" in messages.
    const util::dbtypes::ClientType* side;
    std::string want;
  } cases[] = {
      {"", &util::dbtypes::Source, "w=majority j=true wtimeout=120000 rc=majority rp=primary " + kDefaults},
      {"", &util::dbtypes::Destination, "w=majority j=true wtimeout=120000 rc=linearizable rp=primary " + kDefaults},
      {"wtimeoutMS=5000", &util::dbtypes::Source,
       "w=majority j=true wtimeout=5000 rc=majority rp=primary " + kDefaults},
      {"w=majority&journal=true&wtimeoutMS=7", &util::dbtypes::Destination,
       "w=majority j=true wtimeout=7 rc=linearizable rp=primary " + kDefaults},
      {"readConcernLevel=majority", &util::dbtypes::Source,
       "w=majority j=true wtimeout=120000 rc=majority rp=primary " + kDefaults},
      {"readConcernLevel=majority", &util::dbtypes::Destination,
       "w=majority j=true wtimeout=120000 rc=linearizable rp=primary " + kDefaults},
      {"readPreference=primary", &util::dbtypes::Source,
       "w=majority j=true wtimeout=120000 rc=majority rp=primary " + kDefaults},
      {"maxPoolSize=1000", &util::dbtypes::Source,
       "w=majority j=true wtimeout=120000 rc=majority rp=primary timeout=300000ms compressors=zstd,snappy,zlib "
       "pool=512 "
       "idle=10000ms retry=rw"},
      {"maxPoolSize=100&maxIdleTimeMS=2500&compressors=snappy", &util::dbtypes::Source,
       "w=majority j=true wtimeout=120000 rc=majority rp=primary timeout=300000ms compressors=snappy pool=100 "
       "idle=2500ms retry=rw"},
      {"maxPoolSize=0", &util::dbtypes::Source,
       "w=majority j=true wtimeout=120000 rc=majority rp=primary timeout=300000ms compressors=zstd,snappy,zlib pool=0 "
       "idle=10000ms retry=rw"},
      // Either time-out given: no client time-out of ours.
      {"socketTimeoutMS=1000", &util::dbtypes::Source,
       "w=majority j=true wtimeout=120000 rc=majority rp=primary timeout=<unset> compressors=zstd,snappy,zlib pool=512 "
       "idle=10000ms retry=rw"},
      {"timeoutMS=4000", &util::dbtypes::Source,
       "w=majority j=true wtimeout=120000 rc=majority rp=primary timeout=4000ms compressors=zstd,snappy,zlib pool=512 "
       "idle=10000ms retry=rw"},
      {"retryWrites=false&retryReads=false", &util::dbtypes::Source,
       "w=majority j=true wtimeout=120000 rc=majority rp=primary " + kDefaults},
  };
  for (const Case& c : cases) {
    LoggedCtx lc;
    // An empty query adds no question mark, so the first cases parse a string without any options.
    std::string uri = "quarndb://h1:27017,h2:27018/" + (c.query.empty() ? "" : "?" + c.query);
    auto [opts, err] = newClientOptions(lc.Make(), uri, *c.side, "id", "uuid");
    // Stops at the first refused string, since opts is dereferenced on the next line.
    ASSERT_FALSE(err) << uri << ": " << err.Error();
    EXPECT_EQ(describe(*opts), c.want) << uri << " (" << c.side->String() << ")";
    // Compares pointers: the options must hold the driver's shared default HTTP client and not one
    // of their own.
    EXPECT_EQ(opts->HTTPClient, quarn::internal::httputil::DefaultHTTPClient());
    // The three monitors are what brings driver events into the log, so they must be set whatever
    // the query says.
    EXPECT_NE(opts->Monitor, nullptr);
    EXPECT_NE(opts->ServerMonitor, nullptr);
    EXPECT_NE(opts->PoolMonitor, nullptr);
  }
}

// Each query breaks a rule the sync enforces and must be refused with the exact text. A
// destination refuses readConcernLevel=linearizable although its options end with that level: the
// string may only say majority or nothing. Likewise w=1, w=0 and a named mode such as dataCenters
// are refused alike.
TEST(NewClientOptions, Refusals) {
  struct Case {
    std::string query;
    const util::dbtypes::ClientType* side;
    std::string want;
  } cases[] = {
      {"w=1", &util::dbtypes::Source,
       "invalid connection string for the source cluster; write concern must be set to 'majority'"},
      {"w=0", &util::dbtypes::Destination,
       "invalid connection string for the destination cluster; write concern must be set to 'majority'"},
      {"w=dataCenters", &util::dbtypes::Source,
       "invalid connection string for the source cluster; write concern must be set to 'majority'"},
      {"w=majority&journal=false", &util::dbtypes::Destination,
       "invalid connection string for the destination cluster; journal must be set to 'true'"},
      {"readConcernLevel=local", &util::dbtypes::Source,
       "invalid connection string for the source cluster; read concern must be set to 'majority'"},
      {"readConcernLevel=linearizable", &util::dbtypes::Destination,
       "invalid connection string for the destination cluster; read concern must be set to 'majority'"},
      {"readPreference=secondary", &util::dbtypes::Source,
       "invalid connection string for the source cluster; read preference must be set to 'primary'"},
      {"readPreference=nearest", &util::dbtypes::Destination,
       "invalid connection string for the destination cluster; read preference must be set to 'primary'"},
      // The first refusal wins: write concern, then read concern, then read preference.
      {"readPreference=secondary&readConcernLevel=local&w=2", &util::dbtypes::Source,
       "invalid connection string for the source cluster; write concern must be set to 'majority'"},
  };
  for (const Case& c : cases) {
    LoggedCtx lc;
    std::string uri = "quarndb://u:pw@h1/?" + c.query;
    auto [opts, err] = newClientOptions(lc.Make(), uri, *c.side, "id", "uuid");
    ASSERT_TRUE(err) << uri;
    // A refusal returns no options at all, so a caller cannot go on with half-checked ones.
    EXPECT_EQ(opts, nullptr);
    // The comparison is exact, so the text must not gain details of the string, and for the query
    // with three faults it pins which check runs first.
    EXPECT_EQ(err.Error(), c.want) << uri;
    // Exactly one label: it marks the error as a bad connection string and must not be added twice
    // on the way up.
    ASSERT_EQ(err.Labels().size(), 1u);
    EXPECT_EQ(err.Labels()[0].String(), "invalidConnectionStringError");
  }

  LoggedCtx lc;
  // A port that is not a number fails in the parser, before the concerns are looked at. The
  // parser's own words follow the prefix, so only the start is compared.
  auto [opts, err] =
      newClientOptions(lc.Make(), "quarndb://u:secretpw@h1:notaport/", util::dbtypes::Destination, "id", "uuid");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), StartsWith("failed to parse and validate connection string for the destination cluster: "));
  EXPECT_EQ(err.Labels()[0].String(), "invalidConnectionStringError");
  // Parser messages may quote their input, hence the check that the password is not carried along.
  EXPECT_THAT(err.Error(), ::testing::Not(HasSubstr("secretpw")));
}

// The warning depends on a write concern being given without a time-out. Either w or journal alone
// brings it, wtimeoutMS prevents it, and an empty query does not bring it although it names no
// time-out either. The options are returned in all four cases.
TEST(NewClientOptions, AMissingWriteConcernTimeOutIsOnlyAWarning) {
  for (auto [query, warned] : std::vector<std::pair<std::string, bool>>{
           {"w=majority", true}, {"journal=true", true}, {"wtimeoutMS=1", false}, {"", false}}) {
    LoggedCtx lc;
    auto [opts, err] = newClientOptions(lc.Make(), "quarndb://h/?" + query, util::dbtypes::Source, "id", "uuid");
    ASSERT_FALSE(err) << query;
    auto lines = lc.LinesWithMessage(
        "Write concern timeout is not set for the source cluster. Writes may block forever. It is recommended to set a "
        "write concern timeout.");
    // One line exactly when a warning is due: a repeated warning fails as well as a missing one.
    EXPECT_EQ(lines.size(), warned ? 1u : 0u) << query;
    if (warned) {
      EXPECT_EQ(lines[0]["level"], "warn");
    }
  }
}

TEST(NewClientOptions, TheApplicationNameIsOursCutTo128Bytes) {
  LoggedCtx lc;
  // The string's own appName is given here to show that it is replaced and not appended or kept.
  auto [opts, err] = newClientOptions(lc.Make(), "quarndb://h/?appName=theirs", util::dbtypes::Destination, "inst-1",
                                      "5a1d2f3c-0000-4000-8000-000000000001");
  ASSERT_FALSE(err);
  std::string want = build::VersionInfo("inst-1", "destination", "5a1d2f3c-0000-4000-8000-000000000001");
  // Makes sure this name is below the limit, so that the next comparison is with the uncut text.
  // The cut is tested separately below.
  ASSERT_LE(want.size(), 128u);
  EXPECT_EQ(opts->AppName.value_or(""), want);
  // The name holds a short form of the side: "destination" appears as "dst".
  EXPECT_THAT(want, HasSubstr("cl: dst"));

  // An id of 200 bytes is longer than the limit by itself, whatever else the name holds.
  std::string longID(200, 'x');
  auto [longOpts, lerr] = newClientOptions(lc.Make(), "quarndb://h/", util::dbtypes::Source, longID, "uuid");
  ASSERT_FALSE(lerr);
  EXPECT_EQ(longOpts->AppName.value_or("").size(), 128u);
  // The cut keeps the first 128 bytes and drops the rest; nothing is shortened in the middle or
  // marked as cut.
  EXPECT_EQ(*longOpts->AppName, build::VersionInfo(longID, "source", "uuid").substr(0, 128));
}

// With ENVIRONMENT:azure the number of variables set decides. None leaves the driver's own
// handling in place, one or three are refused, and all four install a callback of ours.
TEST(NewClientOptions, AzureManagedIdentityNeedsAllFourVariablesOrNone) {
  const std::string uri =
      "quarndb://h/?authMechanism=QUARNDB-OIDC&authMechanismProperties=ENVIRONMENT:azure,TOKEN_RESOURCE:res";
  const std::vector<std::string> all = {"AZURE_APP_CLIENT_ID", "AZURE_IDENTITY_CLIENT_ID", "AZURE_TENANT_ID",
                                        "AZURE_FEDERATED_TOKEN_FILE"};
  struct Case {
    std::vector<std::string> set;
    bool refused;
    bool callback;
  } cases[] = {
      {{}, false, false},
      {{"AZURE_TENANT_ID"}, true, false},
      {{"AZURE_APP_CLIENT_ID", "AZURE_IDENTITY_CLIENT_ID", "AZURE_TENANT_ID"}, true, false},
      {all, false, true},
  };
  for (const Case& c : cases) {
    Settings settings;
    std::map<std::string, std::string> env;
    // With all four set to empty text the callback is still installed, so the rule looks at
    // presence and not at content. Nothing calls the callback here, so the values do not matter.
    for (const auto& n : c.set) env[n] = "";  // set but empty counts as set
    settings.lookupEnv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    LoggedCtx lc;
    auto [opts, err] = newClientOptions(lc.Make(), uri, util::dbtypes::Source, "id", "uuid", settings);
    if (c.refused) {
      ASSERT_TRUE(err) << c.set.size();
      EXPECT_EQ(err.Error(),
                "must set all of AZURE_TENANT_ID, AZURE_APP_CLIENT, AZURE_IDENTITY_CLIENT_ID, and "
                "AZURE_FEDERATED_TOKEN_FILE for Azure managed Identity");
      EXPECT_EQ(err.Labels()[0].String(), "invalidConnectionStringError");
      // The checks below read the options, which a refused string does not provide.
      continue;
    }
    ASSERT_FALSE(err) << err.Error();
    ASSERT_TRUE(opts->Auth.has_value());
    const auto& props = opts->Auth->AuthMechanismProperties.value();
    EXPECT_EQ(static_cast<bool>(opts->Auth->OIDCMachineCallback), c.callback);
    // When the callback is installed, ENVIRONMENT is taken out of the properties; without it the
    // property stays for the driver. TOKEN_RESOURCE is kept either way.
    EXPECT_EQ(props.count("ENVIRONMENT"), c.callback ? 0u : 1u);
    EXPECT_EQ(props.count("TOKEN_RESOURCE"), 1u);
  }
  // Another environment, or another mechanism: nothing is looked up or changed.
  Settings counting;
  int lookups = 0;
  // Answers every name with a value. A lookup that did happen would find all four variables and
  // install the callback, so both the callback check and the count would show it. The counter is
  // captured by reference and outlives the settings.
  counting.lookupEnv = [&lookups](const std::string&) -> std::optional<std::string> {
    ++lookups;
    return "x";
  };
  LoggedCtx lc;
  for (const char* other :
       {"quarndb://h/?authMechanism=QUARNDB-OIDC&authMechanismProperties=ENVIRONMENT:gcp,TOKEN_RESOURCE:res",
        "quarndb://u:p@h/?authMechanism=SCRAM-SHA-256"}) {
    auto [opts, err] = newClientOptions(lc.Make(), other, util::dbtypes::Source, "id", "uuid", counting);
    ASSERT_FALSE(err) << other;
    EXPECT_FALSE(opts->Auth->OIDCMachineCallback) << other;
  }
  // Checked once after both strings, so neither the other environment nor the other mechanism
  // asked for a variable.
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace kelvane::access::connect
