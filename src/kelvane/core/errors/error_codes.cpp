/*
 * Answers questions about server codes from constant tables that are fixed at compile time. The
 * main table pairs codes with their names; the list of all codes is copied from it, while the
 * transient codes, the transient labels and the document-constraint codes are separate lists. Name
 * lookup and the transient test are binary searches, so they depend on ascending order, which is
 * asserted when the code is compiled. The remaining functions hand out spans over the static
 * arrays, so callers get views that stay valid for the whole run and need no lock.
 */
#include "kelvane/core/errors/error_codes.h"

#include <algorithm>
#include <array>

namespace kelvane::errors {

namespace {

// One row of the name table. The name points at a string literal, so a row owns nothing and can be
// a compile-time constant.
struct Named {
  ErrorCode code;
  const char* name;
};

// Rows must stay in ascending order of code, because String() finds a row by binary search. A new
// code needs its constant in the header and a row here at the right place: a code 100, for
// example, would go between ShutdownInProgress (91) and LockFailed (107). Without a row the
// constant still works in comparisons, but String() prints only its number and AllErrorCodes()
// leaves it out.
constexpr std::array kNamed = {
    Named{HostUnreachable, "HostUnreachable"},
    Named{HostNotFound, "HostNotFound"},
    Named{UnknownError, "UnknownError"},
    Named{Unauthorized, "Unauthorized"},
    Named{AuthenticationFailed, "AuthenticationFailed"},
    Named{IllegalOperation, "IllegalOperation"},
    Named{InvalidBSON, "InvalidBSON"},
    Named{NamespaceNotFound, "NamespaceNotFound"},
    Named{IndexNotFound, "IndexNotFound"},
    Named{CursorNotFound, "CursorNotFound"},
    Named{NamespaceExists, "NamespaceExists"},
    Named{MaxTimeMSExpired, "MaxTimeMSExpired"},
    Named{ManualInterventionRequired, "ManualInterventionRequired"},
    Named{OBSOLETE_StaleShardVersion, "OBSOLETE_StaleShardVersion"},
    Named{WriteConcernFailed, "WriteConcernFailed"},
    Named{CannotCreateIndex, "CannotCreateIndex"},
    Named{ShardNotFound, "ShardNotFound"},
    Named{InvalidOptions, "InvalidOptions"},
    Named{IndexOptionsConflict, "IndexOptionsConflict"},
    Named{IndexKeySpecsConflict, "IndexKeySpecsConflict"},
    Named{NetworkTimeout, "NetworkTimeout"},
    Named{CallbackCanceled, "CallbackCanceled"},
    Named{ShutdownInProgress, "ShutdownInProgress"},
    Named{LockFailed, "LockFailed"},
    Named{WriteConflict, "WriteConflict"},
    Named{ConflictingOperationInProgress, "ConflictingOperationInProgress"},
    Named{FailedToSatisfyReadPreference, "FailedToSatisfyReadPreference"},
    Named{ReadConcernMajorityNotAvailableYet, "ReadConcernMajorityNotAvailableYet"},
    Named{CappedPositionLost, "CappedPositionLost"},
    Named{CommandNotSupportedOnView, "CommandNotSupportedOnView"},
    Named{OptionNotSupportedOnView, "OptionNotSupportedOnView"},
    Named{QueryPlanKilled, "QueryPlanKilled"},
    Named{LinearizableReadConcernError, "LinearizableReadConcernError"},
    Named{PrimarySteppedDown, "PrimarySteppedDown"},
    Named{NetworkInterfaceExceededTimeLimit, "NetworkInterfaceExceededTimeLimit"},
    Named{StaleClusterTime, "StaleClusterTime"},
    Named{KeyNotFound, "KeyNotFound"},
    Named{TransactionTooOld, "TransactionTooOld"},
    Named{CursorKilled, "CursorKilled"},
    Named{NoSuchTransaction, "NoSuchTransaction"},
    Named{TransactionTooLarge, "TransactionTooLarge"},
    Named{ExceededTimeLimit, "ExceededTimeLimit"},
    Named{OperationNotSupportedInTransaction, "OperationNotSupportedInTransaction"},
    Named{TransactionCoordinatorSteppingDown, "TransactionCoordinatorSteppingDown"},
    Named{TransactionCoordinatorReachedAbortDecision, "TransactionCoordinatorReachedAbortDecision"},
    Named{ChangeStreamHistoryLost, "ChangeStreamHistoryLost"},
    Named{TransactionExceededLifetimeLimitSeconds, "TransactionExceededLifetimeLimitSeconds"},
    Named{TransactionCoordinatorDeadlineTaskCanceled, "TransactionCoordinatorDeadlineTaskCanceled"},
    Named{TransactionCoordinatorCanceled, "TransactionCoordinatorCanceled"},
    Named{ObjectIsBusy, "ObjectIsBusy"},
    Named{ConnectionPoolExpired, "ConnectionPoolExpired"},
    Named{InternalTransactionNotSupported, "InternalTransactionNotSupported"},
    Named{CollectionUUIDMismatch, "CollectionUUIDMismatch"},
    Named{TemporarilyUnavailable, "TemporarilyUnavailable"},
    Named{UserWritesBlocked, "UserWritesBlocked"},
    Named{ConnectionError, "ConnectionError"},
    Named{TransactionTooLargeForCache, "TransactionTooLargeForCache"},
    Named{ResourceExhausted, "ResourceExhausted"},
    Named{MigrationBlockingOperationCoordinatorCleaningUp, "MigrationBlockingOperationCoordinatorCleaningUp"},
    Named{PooledConnectionAcquisitionExceededTimeLimit, "PooledConnectionAcquisitionExceededTimeLimit"},
    Named{UpdatesStillPending, "UpdatesStillPending"},
    Named{SocketException, "SocketException"},
    Named{NotWritablePrimary, "NotWritablePrimary"},
    Named{BSONObjectTooLarge, "BSONObjectTooLarge"},
    Named{DuplicateKey, "DuplicateKey"},
    Named{InterruptedAtShutdown, "InterruptedAtShutdown"},
    Named{Interrupted, "Interrupted"},
    Named{InterruptedDueToReplStateChange, "InterruptedDueToReplStateChange"},
    Named{BackgroundOperationInProgressForDatabase, "BackgroundOperationInProgressForDatabase"},
    Named{BackgroundOperationInProgressForNamespace, "BackgroundOperationInProgressForNamespace"},
    Named{DatabaseDifferCase, "DatabaseDifferCase"},
    Named{StaleConfig, "StaleConfig"},
    Named{NotPrimaryNoSecondaryOk, "NotPrimaryNoSecondaryOk"},
    Named{NotPrimaryOrSecondary, "NotPrimaryOrSecondary"},
    Named{StringTooLong, "StringTooLong"},
    Named{AmbiguousFieldNameFoundInArray, "AmbiguousFieldNameFoundInArray"},
    Named{CantExtractGeoKeys, "CantExtractGeoKeys"},
    Named{HashIndexesDoNotCurrentSupportArrayValues, "HashIndexesDoNotCurrentSupportArrayValues"},
    Named{LocationObjectExpected, "LocationObjectExpected"},
    Named{QuarnDB42ShardCollectionInterrupted, "QuarnDB42ShardCollectionInterrupted"},
    Named{ListCollectionsInterrupted, "ListCollectionsInterrupted"},
    Named{SampleTooManyDuplicates, "SampleTooManyDuplicates"},
    Named{ShardKeyUpdateRequiresFullShardKeyInQuery, "ShardKeyUpdateRequiresFullShardKeyInQuery"},
    Named{CollStatsCannotGiveStorageStats, "CollStatsCannotGiveStorageStats"},
    Named{BackupCursorOpenConflictWithCheckpoint, "BackupCursorOpenConflictWithCheckpoint"},
    Named{RemoteCommandFailed, "RemoteCommandFailed"},
    Named{SplitLargeEventFragmentTooLarge, "SplitLargeEventFragmentTooLarge"},
    Named{SplitLargeEventWrongPosition, "SplitLargeEventWrongPosition"},
};

// Copies the code column of kNamed in the same order, so the two can't drift apart and a new row
// shows up here by itself. It exists as a separate array because a span of ErrorCode needs the
// codes next to each other, without the names between them.
constexpr std::array kAll = [] {
  std::array<ErrorCode, kNamed.size()> out{};
  for (size_t i = 0; i < kNamed.size(); ++i) out[i] = kNamed[i].code;
  return out;
}();

// Membership here is what makes a code transient; having a name is not enough. LockFailed (107)
// and DuplicateKey (11000), for example, are named above but absent here, so they don't count as
// transient. The list is kept by hand and must stay ascending for the binary search in
// IsTransientErrorCode.
constexpr std::array kTransient = {
    HostUnreachable,
    HostNotFound,
    CursorNotFound,
    MaxTimeMSExpired,
    OBSOLETE_StaleShardVersion,
    WriteConcernFailed,
    ShardNotFound,
    NetworkTimeout,
    CallbackCanceled,
    ShutdownInProgress,
    WriteConflict,
    ConflictingOperationInProgress,
    FailedToSatisfyReadPreference,
    ReadConcernMajorityNotAvailableYet,
    CappedPositionLost,
    QueryPlanKilled,
    LinearizableReadConcernError,
    PrimarySteppedDown,
    NetworkInterfaceExceededTimeLimit,
    KeyNotFound,
    NoSuchTransaction,
    ExceededTimeLimit,
    TransactionCoordinatorReachedAbortDecision,
    TransactionExceededLifetimeLimitSeconds,
    ObjectIsBusy,
    ConnectionPoolExpired,
    InternalTransactionNotSupported,
    TemporarilyUnavailable,
    ConnectionError,
    ResourceExhausted,
    MigrationBlockingOperationCoordinatorCleaningUp,
    PooledConnectionAcquisitionExceededTimeLimit,
    UpdatesStillPending,
    SocketException,
    NotWritablePrimary,
    InterruptedAtShutdown,
    Interrupted,
    InterruptedDueToReplStateChange,
    BackgroundOperationInProgressForDatabase,
    BackgroundOperationInProgressForNamespace,
    StaleConfig,
    NotPrimaryNoSecondaryOk,
    NotPrimaryOrSecondary,
    QuarnDB42ShardCollectionInterrupted,
    ListCollectionsInterrupted,
    BackupCursorOpenConflictWithCheckpoint,
    RemoteCommandFailed,
};

// These strings are matched against labels set by the server, so their spelling must stay exactly
// as it is. Their order is visible to callers through TransientErrorLabels().
constexpr std::array<const char*, 3> kTransientLabels = {"ResumableChangeStreamError", "RetryableWriteError",
                                                         "TransientTransactionError"};

// Deliberately outside the ascending rule: the order 16746, 16804, 16766, 16755 is promised by the
// header. Don't run a binary search over this array; scan it instead.
constexpr std::array kDocumentConstraint = {AmbiguousFieldNameFoundInArray, LocationObjectExpected,
                                            HashIndexesDoNotCurrentSupportArrayValues, CantExtractGeoKeys};

// This checks kNamed too, since kAll has the same order. A misplaced row would otherwise make
// lookups miss codes that are present. Equal neighbours pass the check, so it doesn't catch a code
// that is entered twice.
static_assert(std::is_sorted(kAll.begin(), kAll.end()), "the code table is kept in ascending order");
static_assert(std::is_sorted(kTransient.begin(), kTransient.end()), "the transient codes are kept in ascending order");

}  // namespace

// Finds the first row whose code is not below this one, then checks that it is an exact match. For
// 11000 that row is DuplicateKey and its name is returned. For 12 the search stops at Unauthorized
// (13), which differs, so the result is "ErrorCode(12)".
std::string ErrorCode::String() const {
  auto it =
      std::lower_bound(kNamed.begin(), kNamed.end(), *this, [](const Named& n, ErrorCode c) { return n.code < c; });
  // The end test must come first: a code above the last row, such as 7182804, gives the end
  // iterator, which must not be dereferenced.
  if (it != kNamed.end() && it->code == *this) return it->name;
  return "ErrorCode(" + std::to_string(code_) + ")";
}

std::span<const ErrorCode> AllErrorCodes() { return kAll; }

// A code that isn't listed, including the default 0, gives false. Labels play no part here; a
// caller that wants them considered has to test TransientErrorLabels() itself.
bool IsTransientErrorCode(ErrorCode code) { return std::binary_search(kTransient.begin(), kTransient.end(), code); }

std::span<const ErrorCode> TransientErrorCodes() { return kTransient; }

std::span<const char* const> TransientErrorLabels() { return kTransientLabels; }

std::span<const ErrorCode> DocumentConstraintErrorCodes() { return kDocumentConstraint; }

}  // namespace kelvane::errors
