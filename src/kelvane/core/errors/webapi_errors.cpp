/*
 * Builds the names and the longer texts that the web API reports. The texts are put together from
 * the error's fields at each call, so nothing is cached.
 */
#include "kelvane/core/errors/webapi_errors.h"

#include "base/format.h"

namespace kelvane::errors {

// The name comes from the object's dynamic type: kelvane::errors::InvalidInputError loses its
// suffix, then its scope, and gives "InvalidInput". The null test must come first, because typeid
// on a dereferenced null pointer throws.
std::string GetWebAPIErrorName(const WebAPIError* err) {
  if (err == nullptr) return "<nil>";
  std::string name = base::DemangledName(typeid(*err));
  constexpr std::string_view kSuffix = "Error";
  if (name.size() > 4 && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  // The part after the last scope separator; the name always has at least one part.
  size_t pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

const WebAPIError* FindWebAPIError(const base::Error& err) { return base::As<WebAPIError>(err); }

std::string InvalidStateTransitionError::Message() const {
  return "the current state: " + base::QuoteBackquote(CurrentState) +
         " is not equal to the expected current state: " + base::QuoteBackquote(ExpectedCurrentState) +
         " or kelvane cannot transition from: " + base::QuoteBackquote(CurrentState) +
         " to: " + base::QuoteBackquote(TargetState);
}

std::string InvalidFeatureComboError::Message() const {
  return "Kelvane does not support combining " + Feature1 + " and " + Feature2;
}

std::string InvalidFeatureWithServerVersionsError::Message() const {
  std::string versions;
  if (SrcVersion.IsSome()) versions += "source: " + SrcVersion.MustGet().String();
  if (DstVersion.IsSome()) versions += "destination: " + DstVersion.MustGet().String();
  return "Feature " + Feature + " cannot be enabled with QuarnDB cluster version (" + versions +
         "); Reason: " + base::QuoteBackquote(Reason);
}

// Values "a" and "b" give "must be one of a or b"; a single value "a" gives "must be a".
std::string InvalidInputError::Message() const {
  std::string joined;
  for (size_t i = 0; i < ExpectedValues.size(); ++i) {
    if (i) joined += " or ";
    joined += ExpectedValues[i];
  }
  return "the identifier '" + Identifier + "' must be " + (ExpectedValues.size() < 2 ? "" : "one of ") + joined;
}

std::string ClusterValidationError::Message() const {
  // A cluster type with empty text adds no prefix, which avoids a message that starts with ": ".
  if (ClusterType.String().empty()) return Err.Message();
  return ClusterType.String() + ": " + Err.Message();
}

}  // namespace kelvane::errors
