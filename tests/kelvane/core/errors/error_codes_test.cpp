/*
 * Pins down the numeric error codes: the text a code turns into, the contents of the table, the
 * codes that count as transient, and how raw integers compare with a code. The tests share no
 * state, so their order does not matter. The literal counts are part of the contract: a code added
 * to the table or to the transient list means changing the matching number here too.
 */
#include "kelvane/core/errors/error_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvane::errors {
namespace {

TEST(ErrorCode, NamesAndUnknownCodes) {
  struct Case {
    int64_t code;
    const char* text;
  };
  for (const Case& c : {
           Case{6, "HostUnreachable"},
           Case{11000, "DuplicateKey"},
           Case{63, "OBSOLETE_StaleShardVersion"},
           Case{17405, "QuarnDB42ShardCollectionInterrupted"},
           Case{16766, "HashIndexesDoNotCurrentSupportArrayValues"},
           Case{7182803, "SplitLargeEventWrongPosition"},
           Case{123456, "ErrorCode(123456)"},
           Case{0, "ErrorCode(0)"},
           Case{-1, "ErrorCode(-1)"},
       }) {
    // A code without a table entry still gets a text, built from its number: 123456 gives
    // "ErrorCode(123456)", and 0 and -1 follow the same form.
    EXPECT_EQ(ErrorCode(c.code).String(), c.text) << c.code;
  }
  EXPECT_EQ(DuplicateKey.Int(), 11000);
  EXPECT_EQ(SplitLargeEventFragmentTooLarge.Int32(), 7182500);
}

TEST(ErrorCode, TableIsCompleteAndUnique) {
  std::set<int64_t> codes;
  std::set<std::string> names;
  for (ErrorCode c : AllErrorCodes()) {
    codes.insert(c.Int());
    names.insert(c.String());
    // With position 0, rfind can match at index 0 only, so npos means the text does not start with
    // the fallback prefix and the code has a name of its own.
    EXPECT_EQ(c.String().rfind("ErrorCode(", 0), std::string::npos) << c.Int();
  }
  // Repeats collapse in a set, so one duplicate among 88 entries would leave 87.
  EXPECT_EQ(codes.size(), 88u);
  EXPECT_EQ(names.size(), 88u);
}

TEST(ErrorCode, TransientSet) {
  EXPECT_EQ(TransientErrorCodes().size(), 47u);
  for (ErrorCode c : TransientErrorCodes()) {
    EXPECT_TRUE(IsTransientErrorCode(c)) << c.String();
    EXPECT_NE(c.String().rfind("ErrorCode(", 0), 0u) << "every transient code is named: " << c.Int();
  }
  struct Case {
    ErrorCode code;
    bool transient;
  };
  for (const Case& c : {
           Case{HostUnreachable, true},
           Case{MaxTimeMSExpired, true},
           Case{WriteConflict, true},
           Case{NoSuchTransaction, true},
           Case{ExceededTimeLimit, true},
           Case{SocketException, true},
           Case{NotWritablePrimary, true},
           Case{StaleConfig, true},
           Case{RemoteCommandFailed, true},
           Case{BackupCursorOpenConflictWithCheckpoint, true},
           Case{DuplicateKey, false},
           Case{CollectionUUIDMismatch, false},
           Case{NamespaceNotFound, false},
           Case{InvalidOptions, false},
           Case{TransactionTooOld, false},
           Case{TransactionTooLarge, false},
           Case{TransactionCoordinatorSteppingDown, false},
           Case{TransactionCoordinatorDeadlineTaskCanceled, false},
           Case{TransactionCoordinatorCanceled, false},
           Case{TransactionTooLargeForCache, false},
           Case{UnknownError, false},
           Case{ErrorCode(0), false},
       }) {
    EXPECT_EQ(IsTransientErrorCode(c.code), c.transient) << c.code.String();
  }
}

TEST(ErrorCode, LabelsConstraintsAndIntegerComparison) {
  ASSERT_EQ(TransientErrorLabels().size(), 3u);
  EXPECT_STREQ(TransientErrorLabels()[0], "ResumableChangeStreamError");
  EXPECT_STREQ(TransientErrorLabels()[1], "RetryableWriteError");
  EXPECT_STREQ(TransientErrorLabels()[2], "TransientTransactionError");
  std::vector<int64_t> constraint;
  for (ErrorCode c : DocumentConstraintErrorCodes()) constraint.push_back(c.Int());
  // Vector equality makes the order part of the check, and it is not ascending: 16804 comes before
  // 16766.
  EXPECT_EQ(constraint, (std::vector<int64_t>{16746, 16804, 16766, 16755}));

  EXPECT_TRUE(ErrorCodeIs(int32_t{11000}, DuplicateKey));
  EXPECT_TRUE(ErrorCodeIs(int64_t{11000}, DuplicateKey));
  EXPECT_TRUE(ErrorCodeIs(uint16_t{11000}, DuplicateKey));
  EXPECT_FALSE(ErrorCodeIs(int8_t{6}, HostNotFound));
  // The left side is 18446744073709551615, which a plain cast to int64_t would turn into -1 and so
  // into a match.
  EXPECT_FALSE(ErrorCodeIs(uint64_t(-1), ErrorCode(-1)));  // no wrap-around match
}

}  // namespace
}  // namespace kelvane::errors
