/*
 * Gives each failure that an operator can cause or must act on its own C++ type, because the type
 * itself supplies the reported name. A handler makes one of these errors, it may be wrapped on its
 * way up, and FindWebAPIError picks it out of the chain again so that its name, text and Fatal()
 * can be read. Renaming a class therefore changes what API clients see. Some types have a fixed
 * text, some build it from their fields, and some take it ready-made through a shared template.
 */
#pragma once
// The errors that the operator's web API reports by name. Each is an immutable error record (make them with
// base::MakeError<T>(...)); the API finds the first WebAPIError in an error's chain, reports its name and text,
// and shuts the process down when Fatal() is true. Thread-safe to share once made.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kelvane/log/util/dbtypes/client_type.h"
#include "quarnlib/option/option.h"
#include "quarnlib/versions/versions.h"

namespace kelvane::errors {

// Fatal() is pure virtual, so each new error type has to decide whether it ends the process. Among
// the types below, only MissingPrivilegesError and SRVConnStringUnsupportedWith44SourceError
// answer true.
class WebAPIError : public base::ErrorBase {
 public:
  // Whether the failure can only be repaired by a restart.
  virtual bool Fatal() const = 0;
};

// The name under which the API reports err: its type's name without the final "Error"; "<nil>" for none.
std::string GetWebAPIErrorName(const WebAPIError* err);
// The first WebAPIError in err's chain, or nullptr.
const WebAPIError* FindWebAPIError(const base::Error& err);

class InvalidStateTransitionError final : public WebAPIError {
 public:
  // The target comes before the expected state here, although the text names the expected state
  // first. All three are strings, so swapped arguments compile without complaint.
  InvalidStateTransitionError(std::string currentState, std::string targetState, std::string expectedCurrentState)
      : CurrentState(std::move(currentState)),
        TargetState(std::move(targetState)),
        ExpectedCurrentState(std::move(expectedCurrentState)) {}
  std::string Message() const override;
  bool Fatal() const override { return false; }
  std::string CurrentState, TargetState, ExpectedCurrentState;
};

// Errors whose whole text is one message given at construction.
template <bool kFatal>
class MessageWebAPIError : public WebAPIError {
 public:
  // Derived classes inherit this constructor with a using declaration, which keeps it explicit.
  // The message is reported unchanged, so the caller must pass a complete sentence.
  explicit MessageWebAPIError(std::string message) : msg_(std::move(message)) {}
  std::string Message() const override { return msg_; }
  // Fixed by the template argument. The true and false variants are unrelated classes, so code
  // that handles both must go through WebAPIError.
  bool Fatal() const override { return kFatal; }

 protected:
  std::string msg_;
};

class InvalidPhaseChangeError final : public MessageWebAPIError<false> {
 public:
  using MessageWebAPIError::MessageWebAPIError;
  // Returns a reference into this error, valid only while the error lives; Message() returns a
  // copy.
  const std::string& GetMessage() const { return msg_; }
};

class RequestInProgressError final : public WebAPIError {
 public:
  std::string Message() const override { return "another request is currently in progress"; }
  bool Fatal() const override { return false; }
};

class InvalidFeatureComboError final : public WebAPIError {
 public:
  InvalidFeatureComboError(std::string feature1, std::string feature2)
      : Feature1(std::move(feature1)), Feature2(std::move(feature2)) {}
  std::string Message() const override;
  bool Fatal() const override { return false; }
  std::string Feature1, Feature2;
};

// Either version may be absent, and an absent one is left out of the text.
class InvalidFeatureWithServerVersionsError final : public WebAPIError {
 public:
  InvalidFeatureWithServerVersionsError(std::string feature,
                                        quarnlib::option::Option<quarnlib::versions::ServerVersion> srcVersion,
                                        quarnlib::option::Option<quarnlib::versions::ServerVersion> dstVersion,
                                        std::string reason)
      : Feature(std::move(feature)), SrcVersion(srcVersion), DstVersion(dstVersion), Reason(std::move(reason)) {}
  std::string Message() const override;
  bool Fatal() const override { return false; }
  std::string Feature;
  quarnlib::option::Option<quarnlib::versions::ServerVersion> SrcVersion, DstVersion;
  std::string Reason;
};

class NamespaceFilterValidationError final : public WebAPIError {
 public:
  std::string Message() const override { return "namespace filter is not valid"; }
  bool Fatal() const override { return false; }
};

// Keeps the cause as text only. The original error isn't in the chain, so code that searches the
// chain can't find it.
class DocumentFilterValidationError final : public WebAPIError {
 public:
  explicit DocumentFilterValidationError(std::string subErr) : subErr_(std::move(subErr)) {}
  std::string Message() const override { return "document filter is not valid: " + subErr_; }
  bool Fatal() const override { return false; }

 private:
  std::string subErr_;
};

// Concerns the start request, whereas ReverseNotEnabledError concerns a later reversal of a run
// that was started without the option.
class ReversingRequiresWriteBlockingError final : public WebAPIError {
 public:
  std::string Message() const override {
    return "the start handler was called with reversible, which requires 'enableUserWriteBlocking': true";
  }
  bool Fatal() const override { return false; }
};

class ReverseNotEnabledError final : public WebAPIError {
 public:
  std::string Message() const override {
    return "reversing is only allowed if kelvane was started with 'reversible': true";
  }
  bool Fatal() const override { return false; }
};

// The expected values appear in the text exactly as given and in the given order, so any quotes
// must already be part of them.
class InvalidInputError final : public WebAPIError {
 public:
  InvalidInputError(std::string identifier, std::vector<std::string> expectedValues)
      : Identifier(std::move(identifier)), ExpectedValues(std::move(expectedValues)) {}
  std::string Message() const override;
  bool Fatal() const override { return false; }
  std::string Identifier;
  std::vector<std::string> ExpectedValues;
};

// Fatal, unlike the other types here that take a ready-made message.
class MissingPrivilegesError final : public MessageWebAPIError<true> {
 public:
  using MessageWebAPIError::MessageWebAPIError;
};

// Adds the cluster's type to an underlying error while keeping that error reachable.
class ClusterValidationError final : public WebAPIError {
 public:
  ClusterValidationError(util::dbtypes::ClientType clusterType, base::Error err)
      : ClusterType(std::move(clusterType)), Err(std::move(err)) {}
  std::string Message() const override;
  // Puts Err into the chain, so searches can still classify the cause. FindWebAPIError meets this
  // outer error first, so its name and its Fatal() are the ones that count, even when Err is a
  // WebAPIError too.
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  bool Fatal() const override { return false; }
  util::dbtypes::ClientType ClusterType;
  base::Error Err;
};

// The accepted values are spelled out in the text, so a change to the accepted set has to be
// repeated here.
class DestinationDataHandlingInvalidError final : public WebAPIError {
 public:
  std::string Message() const override {
    return "the 'destinationDataHandling' field must either be omitted or, when specified, be one of "
           "'dropAllNamespaces' or 'ignorePreExistingNamespaces' or 'requireEmptyDestination'";
  }
  bool Fatal() const override { return false; }
};

class NonEmptyDestinationClusterError final : public WebAPIError {
 public:
  std::string Message() const override {
    return "found existing data on the destination cluster; the destination cluster must be empty; please drop "
           "existing data on the destination and start the migration again";
  }
  bool Fatal() const override { return false; }
};

class InvalidRsToScOptionsError final : public MessageWebAPIError<false> {
 public:
  using MessageWebAPIError::MessageWebAPIError;
};

class ShardingOptionParsingError final : public MessageWebAPIError<false> {
 public:
  using MessageWebAPIError::MessageWebAPIError;
};

class UnsupportedClusterTopologiesError final : public MessageWebAPIError<false> {
 public:
  using MessageWebAPIError::MessageWebAPIError;
};

class NamespaceRemapValidationError final : public WebAPIError {
 public:
  std::string Message() const override { return "namespace remap is not valid"; }
  bool Fatal() const override { return false; }
};

// Separate from NamespaceRemapValidationError so that clients can tell an invalid remap from one
// that leads to a conflict; neither says which namespace is involved.
class NamespaceRemapConflictError final : public WebAPIError {
 public:
  std::string Message() const override { return "namespace remap caused a conflict"; }
  bool Fatal() const override { return false; }
};

// Fatal because the remedy in its text is a restart with a different connection string.
class SRVConnStringUnsupportedWith44SourceError final : public WebAPIError {
 public:
  std::string Message() const override {
    return "a SRV connection string cannot be used for a source cluster with version 4.4; please restart kelvane "
           "and use a standard connection string for the source cluster instead";
  }
  bool Fatal() const override { return true; }
};

class DisableVerificationOnStartError final : public WebAPIError {
 public:
  std::string Message() const override {
    return "the hidden flag DisableVerification should only be passed in when kelvane is restarted";
  }
  bool Fatal() const override { return false; }
};

class VerificationEnabledForShardedClustersError final : public WebAPIError {
 public:
  std::string Message() const override { return "verification with sharded clusters is currently unsupported"; }
  bool Fatal() const override { return false; }
};

}  // namespace kelvane::errors
