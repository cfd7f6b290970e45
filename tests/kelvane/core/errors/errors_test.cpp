/*
 * Checks the general error types by their exact message, by how they can be found in an error
 * chain, and by how they look in a log line. Typed errors are built, turned into a base::Error and
 * searched again with As or Is. The sentinels are functions that hand back one shared error, and
 * the last test sends an error list through a logger into memory.
 */
#include "kelvane/core/errors/errors.h"

#include <gtest/gtest.h>

#include "base/stack_error.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/log/logger/writers.h"

namespace kelvane::errors {
namespace {

using phase::Phase;

TEST(ErrorTypes, Texts) {
  base::Error timeout = NewTimeoutWaitingForPhaseError(
      "k1", {Phase("collection copy"), Phase("change event application")}, std::chrono::seconds(90));
  // The message is compared in full: 90 seconds print as 1m30s, the phase names are joined by
  // single spaces, and the text ends with a space.
  EXPECT_EQ(timeout.Message(),
            "timed out while waiting for kelvane with id 'k1' to reach phases [collection copy change event "
            "application] after waiting 1m30s ");
  ASSERT_NE(base::As<TimeoutWaitingForPhasesError>(timeout), nullptr);
  EXPECT_EQ(base::As<TimeoutWaitingForPhasesError>(timeout)->Phases().size(), 2u);

  EXPECT_EQ(NoDocMatchedError("update").Message(), "update command matched no document");

  base::Error inner = base::NewError("connection reset");
  base::Error wrapped = base::MakeError<WrappedRetryableError>(inner);
  EXPECT_EQ(wrapped.Message(), "connection reset");
  EXPECT_FALSE(base::Is(wrapped, inner));  // deliberately opaque
}

TEST(ErrorTypes, Sentinels) {
  EXPECT_EQ(ErrNonRetryable().Message(), "non-retryable error");
  EXPECT_NE(base::FindStack(ErrNonRetryable()), nullptr);
  // Comparing two calls shows that the sentinel is not rebuilt, which would give callers an error
  // that no longer equals the one they hold.
  EXPECT_EQ(ErrNonRetryable(), ErrNonRetryable());  // made once
  const labelederror::LabeledError& mismatch = ErrVerifierIndicatedMismatch();
  EXPECT_EQ(mismatch.Error(), "verifier indicated a mismatch between source & destination");
  ASSERT_EQ(mismatch.Labels().size(), 1u);
  EXPECT_EQ(mismatch.Labels()[0].String(), "verifierMismatch");
  EXPECT_TRUE(base::Is(base::Wrap(mismatch, "commit"), mismatch));
}

TEST(ErrorTypes, SanitizedDuplicateKeyStringsLogAsAnArray) {
  auto w = std::make_shared<logger::MemoryWriter>();
  logger::Logger log = logger::NewLogger(w, logger::Level::kDebug);
  SanitizedDuplicateKeyErrorStrings keys({"collection: db.c index: _id_ dup key: { _id: 1 }", "say \"hi\""});
  log.Debug().IgnoredDuplicateKeys(keys).Msg("m");
  ASSERT_EQ(w->Lines().size(), 1u);
  // The strings must arrive as separate array elements, with the inner quotes of the second one
  // escaped for JSON.
  EXPECT_NE(
      w->Lines()[0].find(R"("ignoredDuplicateKeys":["collection: db.c index: _id_ dup key: { _id: 1 }","say \"hi\""])"),
      std::string::npos)
      << w->Lines()[0];
}

}  // namespace
}  // namespace kelvane::errors
