/*
 * Defines a small value type for server codes, one constant for each code with a name, and read
 * access to the tables that group them. The type keeps codes apart from ordinary integers: a raw
 * number becomes a code only through an explicit construction, and ErrorCodeIs compares raw
 * integers with a code without converting them by hand. Constants, comparisons and ErrorCodeIs
 * work at compile time, which lets the tables be built and their order checked there. Names and
 * group membership are looked up at run time in the tables behind the functions declared at the
 * end.
 */
#pragma once
// Server error codes that the system cares about, with the server's names for them. Immutable tables;
// thread-safe.
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace kelvane::errors {

// Holds a 64-bit number and nothing else, so it is cheap to pass by value. Any number is accepted,
// whether or not it has a name.
class ErrorCode {
 public:
  // Gives code 0, which has no constant below, so its String() is "ErrorCode(0)".
  constexpr ErrorCode() = default;
  // Explicit, so that a plain integer can't be passed as a code or compared with one by accident.
  constexpr explicit ErrorCode(int64_t code) : code_(code) {}
  constexpr int64_t Int() const { return code_; }
  // Keeps only the low 32 bits. The constants below all fit, the largest being 7182803, but a
  // wider value changes silently: 4294967302, which is 2^32 + 6, comes out as 6. Use Int() for
  // codes of unknown origin.
  constexpr int32_t Int32() const { return static_cast<int32_t>(code_); }
  // The server's name for the code, or "ErrorCode(<n>)" for a code not in the table.
  std::string String() const;
  friend constexpr bool operator==(ErrorCode, ErrorCode) = default;
  // Orders by number. The sorted tables, their compile-time checks and the binary searches all
  // rest on this order.
  friend constexpr auto operator<=>(ErrorCode, ErrorCode) = default;

 private:
  int64_t code_ = 0;
};

// Each constant is inline, so including this header in many sources still gives one object per
// name. Adding a constant here doesn't give String() a name for it or make it transient; both come
// from tables that are kept separately and must be extended by hand.
inline constexpr ErrorCode HostUnreachable{6};
inline constexpr ErrorCode HostNotFound{7};
inline constexpr ErrorCode UnknownError{8};
inline constexpr ErrorCode Unauthorized{13};
inline constexpr ErrorCode AuthenticationFailed{18};
inline constexpr ErrorCode IllegalOperation{20};
inline constexpr ErrorCode InvalidBSON{22};
inline constexpr ErrorCode NamespaceNotFound{26};
inline constexpr ErrorCode IndexNotFound{27};
inline constexpr ErrorCode CursorNotFound{43};
inline constexpr ErrorCode NamespaceExists{48};
inline constexpr ErrorCode MaxTimeMSExpired{50};
inline constexpr ErrorCode ManualInterventionRequired{51};
inline constexpr ErrorCode OBSOLETE_StaleShardVersion{63};
inline constexpr ErrorCode WriteConcernFailed{64};
inline constexpr ErrorCode CannotCreateIndex{67};
inline constexpr ErrorCode ShardNotFound{70};
inline constexpr ErrorCode InvalidOptions{72};
inline constexpr ErrorCode IndexOptionsConflict{85};
inline constexpr ErrorCode IndexKeySpecsConflict{86};
inline constexpr ErrorCode NetworkTimeout{89};
inline constexpr ErrorCode CallbackCanceled{90};
inline constexpr ErrorCode ShutdownInProgress{91};
inline constexpr ErrorCode LockFailed{107};
inline constexpr ErrorCode WriteConflict{112};
inline constexpr ErrorCode ConflictingOperationInProgress{117};
inline constexpr ErrorCode FailedToSatisfyReadPreference{133};
inline constexpr ErrorCode ReadConcernMajorityNotAvailableYet{134};
inline constexpr ErrorCode CappedPositionLost{136};
inline constexpr ErrorCode CommandNotSupportedOnView{166};
inline constexpr ErrorCode OptionNotSupportedOnView{167};
inline constexpr ErrorCode QueryPlanKilled{175};
inline constexpr ErrorCode LinearizableReadConcernError{187};
inline constexpr ErrorCode PrimarySteppedDown{189};
inline constexpr ErrorCode NetworkInterfaceExceededTimeLimit{202};
inline constexpr ErrorCode StaleClusterTime{209};
inline constexpr ErrorCode KeyNotFound{211};
inline constexpr ErrorCode TransactionTooOld{225};
inline constexpr ErrorCode CursorKilled{237};
inline constexpr ErrorCode NoSuchTransaction{251};
inline constexpr ErrorCode TransactionTooLarge{257};
inline constexpr ErrorCode ExceededTimeLimit{262};
inline constexpr ErrorCode OperationNotSupportedInTransaction{263};
inline constexpr ErrorCode TransactionCoordinatorSteppingDown{281};
inline constexpr ErrorCode TransactionCoordinatorReachedAbortDecision{282};
inline constexpr ErrorCode ChangeStreamHistoryLost{286};
inline constexpr ErrorCode TransactionExceededLifetimeLimitSeconds{290};
inline constexpr ErrorCode TransactionCoordinatorDeadlineTaskCanceled{298};
inline constexpr ErrorCode TransactionCoordinatorCanceled{311};
inline constexpr ErrorCode ObjectIsBusy{314};
inline constexpr ErrorCode ConnectionPoolExpired{317};
inline constexpr ErrorCode InternalTransactionNotSupported{358};
inline constexpr ErrorCode CollectionUUIDMismatch{361};
inline constexpr ErrorCode TemporarilyUnavailable{365};
inline constexpr ErrorCode UserWritesBlocked{371};
inline constexpr ErrorCode ConnectionError{384};
inline constexpr ErrorCode TransactionTooLargeForCache{388};
inline constexpr ErrorCode ResourceExhausted{402};
inline constexpr ErrorCode MigrationBlockingOperationCoordinatorCleaningUp{406};
inline constexpr ErrorCode PooledConnectionAcquisitionExceededTimeLimit{407};
inline constexpr ErrorCode UpdatesStillPending{412};
inline constexpr ErrorCode SocketException{9001};
inline constexpr ErrorCode NotWritablePrimary{10107};
inline constexpr ErrorCode BSONObjectTooLarge{10334};
inline constexpr ErrorCode DuplicateKey{11000};
inline constexpr ErrorCode InterruptedAtShutdown{11600};
inline constexpr ErrorCode Interrupted{11601};
inline constexpr ErrorCode InterruptedDueToReplStateChange{11602};
inline constexpr ErrorCode BackgroundOperationInProgressForDatabase{12586};
inline constexpr ErrorCode BackgroundOperationInProgressForNamespace{12587};
inline constexpr ErrorCode DatabaseDifferCase{13297};
inline constexpr ErrorCode StaleConfig{13388};
inline constexpr ErrorCode NotPrimaryNoSecondaryOk{13435};
inline constexpr ErrorCode NotPrimaryOrSecondary{13436};
inline constexpr ErrorCode StringTooLong{16493};
inline constexpr ErrorCode AmbiguousFieldNameFoundInArray{16746};
inline constexpr ErrorCode CantExtractGeoKeys{16755};
inline constexpr ErrorCode HashIndexesDoNotCurrentSupportArrayValues{16766};
inline constexpr ErrorCode LocationObjectExpected{16804};
inline constexpr ErrorCode QuarnDB42ShardCollectionInterrupted{17405};
inline constexpr ErrorCode ListCollectionsInterrupted{18630};
inline constexpr ErrorCode SampleTooManyDuplicates{28799};
inline constexpr ErrorCode ShardKeyUpdateRequiresFullShardKeyInQuery{31025};
inline constexpr ErrorCode CollStatsCannotGiveStorageStats{40280};
inline constexpr ErrorCode BackupCursorOpenConflictWithCheckpoint{50915};
inline constexpr ErrorCode RemoteCommandFailed{91331};
inline constexpr ErrorCode SplitLargeEventFragmentTooLarge{7182500};
inline constexpr ErrorCode SplitLargeEventWrongPosition{7182803};

// Every named code, in ascending order.
std::span<const ErrorCode> AllErrorCodes();

// The codes that make an error transient (worth retrying).
bool IsTransientErrorCode(ErrorCode code);
// The span views a static table, so it may be kept and must not be freed.
std::span<const ErrorCode> TransientErrorCodes();

// The labels that make a server error transient, in the order they are tested.
std::span<const char* const> TransientErrorLabels();

// Codes of documents that break an index's constraints: 16746, 16804, 16766, 16755, in this order.
std::span<const ErrorCode> DocumentConstraintErrorCodes();

// The integer value, of any width, equals the code.
template <typename Int>
requires std::is_integral_v<Int>
constexpr bool ErrorCodeIs(Int value, ErrorCode code) {
  // Signed values of up to 64 bits widen to int64_t without changing, so a negative value equals
  // only a code with the same negative number.
  if constexpr (std::is_signed_v<Int>) {
    return static_cast<int64_t>(value) == code.Int();
  } else {
    // The sign test keeps a negative code from matching a huge unsigned value. Without it,
    // ErrorCode(-1) would turn into 18446744073709551615 and equal a uint64_t holding that number.
    // Once the code is known to be non-negative, both sides convert to uint64_t without loss.
    return code.Int() >= 0 && static_cast<uint64_t>(value) == static_cast<uint64_t>(code.Int());
  }
}

}  // namespace kelvane::errors
