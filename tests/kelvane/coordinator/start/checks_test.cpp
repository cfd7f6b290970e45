// The start request's checks on the request alone and against server versions: which feature pairs are
// refused and which is reported first, the production build's refusals (answered without ending the process),
// and the version rules.
#include "kelvane/coordinator/start/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/start/start.h"
#include "kelvane/core/errors/webapi_errors.h"

namespace kelvane::coordinator::start {
namespace {

using access::testing::LoggedCtx;
using operations::StartRequest;
using quarnlib::versions::ServerVersion;

// One table row's description of a start request. Every feature is off by default, so a row names
// just what it turns on. C++ requires designated initializers to follow declaration order, so
// reordering these fields breaks rows that set several of them.
struct ReqSpec {
  bool reversible = false;
  bool writeBlocking = false;
  bool include = false;
  bool docFilter = false;
  bool remap = false;
  bool olderVersions = false;
  // Three states matter here: unset leaves the option out of the request, false sends it switched
  // off, and true sends it switched on. Rows use false to show that verification which is present
  // but off conflicts with nothing.
  std::optional<bool> verification{};
  // Kept as free text, like destinationDataHandling below, so that rows can send values outside
  // the accepted list, such as 'always', and see how they are refused.
  std::optional<std::string> buildIndexes{};
  std::optional<std::string> destinationDataHandling{};
};

// Turns a ReqSpec into the request the checks take. Source and destination are always filled in,
// so a refusal in these tests comes from the features, flags or versions of the row.
StartRequest makeRequest(const ReqSpec& s) {
  StartRequest r;
  r.Source = "cluster0";
  r.Destination = "cluster1";
  r.Reversible = s.reversible;
  r.EnableUserWriteBlocking = s.writeBlocking;
  // One default-built entry is enough to count as namespace filtering: the rows expect the refusal
  // although the entry names nothing.
  if (s.include) r.IncludeNamespaces = std::vector<publicapi::NamespaceFilterEntry>{publicapi::NamespaceFilterEntry{}};
  if (s.docFilter) r.DocumentFilter = coordinator::operations::DocumentFilter{"f", {}};
  if (s.remap) r.NamespaceRemap = std::vector<coordinator::operations::NamespaceRemapEntry>{{{"a"}, {"b"}}};
  r.SupportOlderVersions = s.olderVersions;
  // The test is on the optional, not on its value, so a spec of false still puts a
  // VerificationOptions object in the request.
  if (s.verification) r.Verification = coordinator::operations::VerificationOptions{*s.verification};
  r.BuildIndexes = s.buildIndexes;
  r.DestinationDataHandling = s.destinationDataHandling;
  return r;
}

// The reply the operator gets: the API's error name and text, and whether it ends the process.
struct Reply {
  std::string name;
  std::string text;
  // Starts as true, so an expected reply has to say false explicitly. Every row in the table does.
  bool fatal = true;
};
// No error becomes an empty, non-fatal reply, which is how rows describe an accepted request. An
// error with no API error inside keeps its text but gets an empty name and fatal set, so it cannot
// match any row, since none expects a fatal reply.
Reply replyFor(const labelederror::LabeledError& err) {
  if (!err) return {"", "", false};
  const errors::WebAPIError* web = errors::FindWebAPIError(err);
  if (!web) return {"", err.Error(), true};
  // The name and fatality come from the API error found inside, but the text comes from the outer
  // error, so rows compare the whole message.
  return {errors::GetWebAPIErrorName(web), err.Error(), web->Fatal()};
}

// Each row pairs a request and its flags with the exact reply. Where a request breaks several
// rules, the row fixes which is reported: reversible with a document filter but no write blocking
// gives ReversingRequiresWriteBlocking, and adding a namespace filter to reversible plus write
// blocking gives the reversible pair, not the write blocking one.
TEST(StartChecks, BeforeConnecting) {
  struct Case {
    const char* what;
    ReqSpec req;
    Reply want;
    // The flags come last so that most rows can leave them out. They are filled by position: a row
    // that sets the orchestrator must first spell out both booleans, and a lone trailing true
    // means pre60GA.
    bool pre60GA = false;
    bool disableVerification = false;
    std::string orchestrator = "noOrchestrator";
  } cases[] = {
      {"plain request", {}, {"", "", false}},
      {"unknown buildIndexes",
       {.buildIndexes = "always"},
       {"InvalidInput", "the identifier 'always' must be one of beforeDataCopy or never", false}},
      {"reversible needs write blocking, even beside another refused pair",
       {.reversible = true, .docFilter = true},
       {"ReversingRequiresWriteBlocking",
        "the start handler was called with reversible, which requires 'enableUserWriteBlocking': true", false}},
      {"beforeDataCopy with reversible",
       {.reversible = true, .writeBlocking = true, .buildIndexes = "beforeDataCopy"},
       {"", "", false}},
      {"never with reversible",
       {.reversible = true, .writeBlocking = true, .buildIndexes = "never"},
       {"InvalidFeatureCombo", "Kelvane does not support combining 'reversible': true and 'buildIndexes': 'never'",
        false}},
      {"the earlier row is reported",
       {.reversible = true, .writeBlocking = true, .include = true},
       {"InvalidFeatureCombo", "Kelvane does not support combining 'reversible': true and namespace filtering", false}},
      {"write blocking with a namespace filter",
       {.writeBlocking = true, .include = true},
       {"InvalidFeatureCombo",
        "Kelvane does not support combining 'enableUserWriteBlocking': true and namespace filtering", false}},
      {"verification with a remap",
       {.remap = true, .verification = true},
       {"InvalidFeatureCombo", "Kelvane does not support combining verification and namespace remapping", false}},
      {"disabled verification with a remap", {.remap = true, .verification = false}, {"", "", false}},
      {"older versions with reversible",
       {.reversible = true, .writeBlocking = true, .olderVersions = true},
       {"InvalidFeatureCombo", "Kelvane does not support combining older version support and 'reversible': true",
        false}},
      {"older versions with reversible under pre60GA",
       {.reversible = true, .writeBlocking = true, .olderVersions = true},
       {"", "", false},
       true},
      {"older versions with write blocking",
       {.writeBlocking = true, .olderVersions = true},
       {"InvalidFeatureCombo",
        "Kelvane does not support combining older version support and 'enableUserWriteBlocking': true", false}},
      {"disableVerification at a start",
       {},
       {"DisableVerificationOnStart",
        "the hidden flag DisableVerification should only be passed in when kelvane is restarted", false},
       false,
       true},
      {"requireEmptyDestination", {.destinationDataHandling = "requireEmptyDestination"}, {"", "", false}},
      {"ignorePreExistingNamespaces is refused in production, without ending the process",
       {.destinationDataHandling = "ignorePreExistingNamespaces"},
       {"StartRefused",
        "destinationDataHandling=ignorePreExistingNamespaces is not supported in production builds. Please contact "
        "your kelvane support team if you need this functionality.",
        false}},
      {"dropAllNamespaces outside the managed service",
       {.destinationDataHandling = "dropAllNamespaces"},
       {"StartRefused", "destinationDataHandling=dropAllNamespaces is only availale in Vantor Live Migrate.", false}},
      {"dropAllNamespaces in the managed service",
       {.destinationDataHandling = "dropAllNamespaces"},
       {"", "", false},
       false,
       false,
       "vantorLiveMigrate"},
      {"unknown destinationDataHandling",
       {.destinationDataHandling = "keepEverything"},
       {"DestinationDataHandlingInvalid",
        "the 'destinationDataHandling' field must either be omitted or, when specified, be one of "
        "'dropAllNamespaces' or 'ignorePreExistingNamespaces' or 'requireEmptyDestination'",
        false}},
  };
  for (const auto& c : cases) {
    // A new context for each row keeps the flags set for one row from reaching the next.
    LoggedCtx f;
    f.flags->Pre60GA = c.pre60GA;
    f.flags->DisableVerification = c.disableVerification;
    f.flags->Orchestrator = c.orchestrator;
    Reply got = replyFor(checkStartRequest(f.Make(), makeRequest(c.req)));
    // EXPECT rather than ASSERT lets the remaining fields and rows run after a mismatch, and the
    // row's description tells which one failed.
    EXPECT_EQ(got.name, c.want.name) << c.what;
    EXPECT_EQ(got.text, c.want.text) << c.what;
    EXPECT_EQ(got.fatal, c.want.fatal) << c.what;
  }
}

// This pair is accepted, unlike the refused combinations above, and leaves only a warning. Write
// blocking is set because reversible without it would be refused.
TEST(StartChecks, ReversibleWithVerificationWarnsAndGoesOn) {
  LoggedCtx f;
  EXPECT_FALSE(
      checkStartRequest(f.Make(), makeRequest({.reversible = true, .writeBlocking = true, .verification = true})));
  auto lines = f.LinesWithMessage(
      "The start request specifies the `'reversible': true` and `verification` features. Verification will only be "
      "enabled for the initial forward-direction sync. Verification will be disabled for the first reversal of the "
      "sync and any subsequent reversals.");
  // Must stop the test on failure, because the next line reads the first element. Asking for
  // exactly one also catches a warning logged twice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
}

TEST(StartChecks, AgainstServerVersions) {
  const ServerVersion v44{4, 4}, v50{5, 0}, v60{6, 0}, v70{7, 0};
  struct Case {
    const char* what;
    ReqSpec req;
    ServerVersion src, dst;
    // The full error text, or empty when the versions are accepted.
    std::string want;
  } cases[] = {
      {"verification from exactly 5.0", {.verification = true}, v50, v60, ""},
      {"verification from 4.4",
       {.verification = true},
       v44,
       v60,
       "Feature verification cannot be enabled with QuarnDB cluster version (source: 4.4); Reason: `requires source "
       "version later than 5.0`"},
      {"verification into 5.0",
       {.verification = true},
       v60,
       v50,
       "Feature verification cannot be enabled with QuarnDB cluster version (destination: 5.0); Reason: `requires "
       "destination version later than 6.0`"},
      {"verification present but off is not checked", {.verification = false}, v44, v50, ""},
      {"reversible between 6.0 and 7.0",
       {.reversible = true, .writeBlocking = true},
       v60,
       v70,
       "Feature 'reversible': true cannot be enabled with QuarnDB cluster version (source: 6.0destination: 7.0); "
       "Reason: `requires source and destination to have the same version`"},
      {"reversible between equal versions", {.reversible = true, .writeBlocking = true}, v70, v70, ""},
  };
  for (const auto& c : cases) {
    LoggedCtx f;
    labelederror::LabeledError err = checkInvalidFeatureForServerVersions(f.Make(), makeRequest(c.req), c.src, c.dst);
    EXPECT_EQ(err ? err.Error() : "", c.want) << c.what;
    // Accepted rows have no error to look into. A refusal over versions must answer the operator
    // without ending the process.
    if (err) {
      EXPECT_FALSE(errors::FindWebAPIError(err)->Fatal()) << c.what;
    }
  }
}

TEST(StartChecks, VerificationPreventersAreThePairsWithVerification) {
  // The set is compared whole, so a feature added to it or dropped from it has to be changed here
  // too.
  EXPECT_EQ(getVerificationPreventers(),
            (FeatureSet{std::string(kFeatureDocumentFiltering), std::string(kFeatureIgnorePreExisting),
                        std::string(kFeatureNamespaceRemapping), std::string(kFeatureMigrationName)}));
  // Pins the size of the pair table: adding or removing a pair means updating this number.
  EXPECT_EQ(invalidFeatureCombos().size(), 10u);
}

}  // namespace
}  // namespace kelvane::coordinator::start
