/*
 * Checks the errors that the web API reports: the name, message and fatal flag of each type, and
 * the rules by which some messages are put together. An error is built as a base::Error, wrapped
 * once more, and found again with FindWebAPIError, whose pointer then gives the name, text and
 * flag. Later tests build single types directly to cover missing versions, awkward quoting and
 * lists of different lengths. The texts are compared in full, so a change of wording has to be
 * made here as well.
 */
#include "kelvane/core/errors/webapi_errors.h"

#include <gtest/gtest.h>

namespace kelvane::errors {
namespace {

using quarnlib::option::Option;
using quarnlib::option::Some;
using quarnlib::versions::ServerVersion;

TEST(WebAPIError, NamesTextsAndFatalFlags) {
  struct Case {
    base::Error err;
    const char* name;
    std::string text;
    bool fatal;
  };
  // For InvalidStateTransitionError the arguments are the current state, the wanted state and the
  // expected current state, in that order: RUNNING, COMMITTING, IDLE gives "`RUNNING` is not equal
  // to ... `IDLE`" and "from: `RUNNING` to: `COMMITTING`". Two rows are fatal, the missing
  // privileges and the SRV connection string with a 4.4 source; the rest are not.
  const std::vector<Case> cases = {
      {base::MakeError<InvalidStateTransitionError>("RUNNING", "COMMITTING", "IDLE"), "InvalidStateTransition",
       "the current state: `RUNNING` is not equal to the expected current state: `IDLE` or kelvane cannot "
       "transition from: `RUNNING` to: `COMMITTING`",
       false},
      {base::MakeError<InvalidPhaseChangeError>("no phase change now"), "InvalidPhaseChange", "no phase change now",
       false},
      {base::MakeError<RequestInProgressError>(), "RequestInProgress", "another request is currently in progress",
       false},
      {base::MakeError<InvalidFeatureComboError>("reversible", "sharding"), "InvalidFeatureCombo",
       "Kelvane does not support combining reversible and sharding", false},
      {base::MakeError<InvalidFeatureWithServerVersionsError>("verification", Some(ServerVersion{6, 0}),
                                                              Some(ServerVersion{7, 0}), "too old"),
       "InvalidFeatureWithServerVersions",
       "Feature verification cannot be enabled with QuarnDB cluster version (source: 6.0destination: 7.0); "
       "Reason: `too old`",
       false},
      {base::MakeError<NamespaceFilterValidationError>(), "NamespaceFilterValidation", "namespace filter is not valid",
       false},
      {base::MakeError<DocumentFilterValidationError>("bad $where"), "DocumentFilterValidation",
       "document filter is not valid: bad $where", false},
      {base::MakeError<ReversingRequiresWriteBlockingError>(), "ReversingRequiresWriteBlocking",
       "the start handler was called with reversible, which requires 'enableUserWriteBlocking': true", false},
      {base::MakeError<ReverseNotEnabledError>(), "ReverseNotEnabled",
       "reversing is only allowed if kelvane was started with 'reversible': true", false},
      {base::MakeError<InvalidInputError>("x", std::vector<std::string>{"v"}), "InvalidInput",
       "the identifier 'x' must be v", false},
      {base::MakeError<MissingPrivilegesError>("missing dbAdmin"), "MissingPrivileges", "missing dbAdmin", true},
      {base::MakeError<ClusterValidationError>(util::dbtypes::Source, base::NewError("unreachable")),
       "ClusterValidation", "source: unreachable", false},
      {base::MakeError<DestinationDataHandlingInvalidError>(), "DestinationDataHandlingInvalid",
       "the 'destinationDataHandling' field must either be omitted or, when specified, be one of "
       "'dropAllNamespaces' or 'ignorePreExistingNamespaces' or 'requireEmptyDestination'",
       false},
      {base::MakeError<NonEmptyDestinationClusterError>(), "NonEmptyDestinationCluster",
       "found existing data on the destination cluster; the destination cluster must be empty; please drop "
       "existing data on the destination and start the migration again",
       false},
      {base::MakeError<InvalidRsToScOptionsError>("rs to sc"), "InvalidRsToScOptions", "rs to sc", false},
      {base::MakeError<ShardingOptionParsingError>("sharding"), "ShardingOptionParsing", "sharding", false},
      {base::MakeError<UnsupportedClusterTopologiesError>("topo"), "UnsupportedClusterTopologies", "topo", false},
      {base::MakeError<NamespaceRemapValidationError>(), "NamespaceRemapValidation", "namespace remap is not valid",
       false},
      {base::MakeError<NamespaceRemapConflictError>(), "NamespaceRemapConflict", "namespace remap caused a conflict",
       false},
      {base::MakeError<SRVConnStringUnsupportedWith44SourceError>(), "SRVConnStringUnsupportedWith44Source",
       "a SRV connection string cannot be used for a source cluster with version 4.4; please restart kelvane and "
       "use a standard connection string for the source cluster instead",
       true},
      {base::MakeError<DisableVerificationOnStartError>(), "DisableVerificationOnStart",
       "the hidden flag DisableVerification should only be passed in when kelvane is restarted", false},
      {base::MakeError<VerificationEnabledForShardedClustersError>(), "VerificationEnabledForShardedClusters",
       "verification with sharded clusters is currently unsupported", false},
  };
  // The count guards against a row being dropped by accident; a new error type needs a row and a
  // higher number.
  ASSERT_EQ(cases.size(), 22u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Found through a wrapping layer, as the API's error response does.
    const WebAPIError* found = FindWebAPIError(base::Wrap(c.err, "handler"));
    // An ASSERT is needed here because the next lines read through the pointer; a miss ends the
    // test instead of dereferencing null.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(GetWebAPIErrorName(found), c.name);
    EXPECT_EQ(found->Message(), c.text);
    EXPECT_EQ(found->Fatal(), c.fatal);
  }
  // The name lookup accepts a null pointer, so the result of a failed search can be passed to it
  // without a check.
  EXPECT_EQ(GetWebAPIErrorName(nullptr), "<nil>");
  EXPECT_EQ(FindWebAPIError(base::NewError("plain")), nullptr);
}

TEST(WebAPIError, InvalidInputWording) {
  struct Case {
    std::vector<std::string> values;
    const char* text;
  };
  // The wording depends on the number of values. None leaves the sentence open after "must be ",
  // one is named directly, and two or more get "one of" with " or " between them: a, b, c becomes
  // "one of a or b or c".
  for (const Case& c : {Case{{}, "the identifier 'x' must be "}, Case{{"v"}, "the identifier 'x' must be v"},
                        Case{{"a", "b"}, "the identifier 'x' must be one of a or b"},
                        Case{{"a", "b", "c"}, "the identifier 'x' must be one of a or b or c"}}) {
    EXPECT_EQ(InvalidInputError("x", c.values).Message(), c.text);
  }
}

TEST(WebAPIError, ServerVersionTextAndQuoting) {
  Option<ServerVersion> none;
  struct Case {
    Option<ServerVersion> src, dst;
    std::string reason;
    std::string text;
  };
  // A version that is not set leaves out its whole "source:" or "destination:" part, and with both
  // missing the parentheses stay but are empty. The reason is put in backticks unless it contains
  // a backtick itself; then it is put in double quotes, as the third row shows.
  for (const Case& c : {
           Case{none, Some(ServerVersion{7, 0}), "r",
                "Feature f cannot be enabled with QuarnDB cluster version (destination: 7.0); Reason: `r`"},
           Case{Some(ServerVersion{4, 4}), none, "r",
                "Feature f cannot be enabled with QuarnDB cluster version (source: 4.4); Reason: `r`"},
           Case{none, none, "has `tick`",
                "Feature f cannot be enabled with QuarnDB cluster version (); Reason: \"has `tick`\""},
       }) {
    // The type is built directly rather than through base::MakeError, since the message alone is
    // of interest.
    EXPECT_EQ(InvalidFeatureWithServerVersionsError("f", c.src, c.dst, c.reason).Message(), c.text);
  }
}

TEST(WebAPIError, ClusterValidationUnwrapsToTheClusterFailure) {
  base::Error cause = base::NewError("auth failed");
  // A default ClientType stands for no cluster, which removes the "source: " or "destination: "
  // prefix from the message.
  base::Error err = base::MakeError<ClusterValidationError>(util::dbtypes::ClientType(), cause);
  EXPECT_EQ(err.Message(), "auth failed");  // no client type: the cause's text alone
  // The cause stays in the chain, so callers can still test for the original failure after it has
  // become a web API error.
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(base::MakeError<ClusterValidationError>(util::dbtypes::Destination, cause).Message(),
            "destination: auth failed");
}

}  // namespace
}  // namespace kelvane::errors
