#pragma once
// Questions the rest of the system asks about a failure: which server code it carries, whether it is
// transient (worth retrying), whether it is a duplicate-key failure, whether the server says a collection
// now has another name, whether it may come from the BSON size limit. Pure functions of the error handed
// in; thread-safe.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/log/labelederror/labelederror.h"

namespace kelvane::errors {

// The server code err carries; ErrorCode(0) when none.
ErrorCode GetErrorCode(const base::Error& err);

struct TransientVerdict {
  bool transient = false;
  std::string reason;
};
// Whether to retry err, and why. ctx is the caller's context: a time-out counts as transient only while it
// is live.
TransientVerdict IsTransientError(const base::Context& ctx, const base::Error& err);

bool IsWriteConcernError(const base::Error& err);

struct ServerErrorCodes {
  std::set<int64_t> codes;
  labelederror::LabeledError err;
};
ServerErrorCodes FindAllServerErrorCodes(const base::Error& err);
// Every code of FindAllServerErrorCodes except 11000, in no fixed order.
std::vector<int64_t> GetNonDuplicateKeyErrorCodes(const base::Error& err);

bool IsSimpleDuplicateKeyError(const base::Error& err);
std::optional<SanitizedDuplicateKeyErrorStrings> NewSanitizedDuplicateKeyErrorStrings(const base::Error& dupKeyErr);

struct ActualCollectionName {
  std::string name;         // empty when the collection was dropped or the name can't be read
  bool isMismatch = false;  // the server reported a collection UUID mismatch
  labelederror::LabeledError err;
};
ActualCollectionName GetActualCollectionNameAndIsCollectionUUIDMismatchError(const base::Error& err);

bool IsPossiblyRelatedToBSONSizeLimit(const base::Error& err);
bool IsDriverDocumentTooLargeError(const base::Error& err);
bool IsContextCanceledError(const base::Error& err);

bool IsNamespaceNotFoundError(const base::Error& err);
bool IsNamespaceExistsError(const base::Error& err);
bool IsIndexNotFoundError(const base::Error& err);
bool IsIndexConflictError(const base::Error& err);
bool IsInvalidOptionsError(const base::Error& err);
bool IsStaleClusterTimeError(const base::Error& err);
bool IsCommandNotSupportedOnViewError(const base::Error& err);
bool IsOptionNotSupportedOnView(const base::Error& err);
bool IsCollectionUUIDMismatchError(const base::Error& err);
bool IsRetryableTransactionError(const base::Error& err);
bool IsUnauthorizedError(const base::Error& err);
bool IsSplitLargeEventWrongPosition(const base::Error& err);
bool HasDatabaseDifferCaseError(const base::Error& err);
bool HasDocumentConstraintError(const base::Error& err);
bool IsServerError(const base::Error& err);
bool IsMarshalError(const base::Error& err);
bool IsNoDocumentsError(const base::Error& err);
bool IsNoDocMatchedError(const base::Error& err);

}  // namespace kelvane::errors
