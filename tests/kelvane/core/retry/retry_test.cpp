/*
 * Pins down how Retryer repeats an operation: which errors it retries, how long it waits, when it
 * gives up, and what it adds to log lines and to the returned error. RetryFixture supplies a fake
 * clock that advances during waits, so attempt times and totals can be compared exactly. The
 * operations are lambdas that count their calls and return errors built by transient, commandError
 * or mismatch, or nil to end the run. RunForTransientErrorsOnly repeats one operation, while
 * RunForUUIDAndTransientErrors also hands it a collection name, follows renames and returns the
 * name together with the error.
 */
#include "kelvane/core/retry/retry.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/net_error.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/runtime/opcontext_fixture.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/quarn/errors.h"
#include "testing/support/mockclient/mockclient.h"

namespace kelvane::retry {
namespace {

using labelederror::LabeledError;
using std::chrono::seconds;

// The WrappedRetryableError around the plain text is what makes the retryer treat this as
// transient; a bare labeled error, as in the non-transient test below, ends the run at the first
// attempt.
LabeledError transient(std::string_view text = "socket reset") {
  return labelederror::NewFromError(base::MakeError<errors::WrappedRetryableError>(base::NewError(std::string(text))));
}

// A fixture whose clock moves forward by itself whenever the retryer waits.
struct RetryFixture : testing::OpContextFixture {
  // Without auto-advance a wait would block until someone moved the fake clock, and these tests
  // run the retryer on their own thread, so nobody could.
  RetryFixture() { clock.SetAutoAdvance(true); }
  // Measures fake-clock time as fractional seconds, so it reflects the waits the retryer asked for
  // and not how long the test really took.
  double secondsSince(base::TimePoint t) const { return std::chrono::duration<double>(clock.Now() - t).count(); }
};

// Seven failures and then a success give eight attempts and seven gaps. The gaps double from 1 s
// and stay at 16 s once they reach it.
TEST(Retryer, BacksOffOneSecondDoublingToSixteen) {
  RetryFixture f;
  std::vector<base::TimePoint> attempts;
  std::vector<int> attemptNumbers;
  int onRetry = 0;
  LabeledError err = Retryer::New(DefaultDurationLimit)
                         .WithOnRetry([&](const base::Error&) { onRetry++; })
                         .RunForTransientErrorsOnly(f.Make(), "read batch", [&](const opcontext::C&, State& s) {
                           attempts.push_back(f.clock.Now());
                           attemptNumbers.push_back(s.GetAttemptNumber());
                           // push_back has already run, so size() counts the current attempt:
                           // attempts 1 to 7 fail and attempt 8 returns nil.
                           return attempts.size() < 8 ? transient() : LabeledError();
                         });
  EXPECT_TRUE(err.IsNil());
  ASSERT_EQ(attempts.size(), 8u);
  std::vector<int64_t> gaps;
  // Starts at 1 because each gap needs a predecessor; eight attempt times give seven gaps.
  for (size_t i = 1; i < attempts.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<seconds>(attempts[i] - attempts[i - 1]).count());
  EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 4, 8, 16, 16, 16}));
  // Attempt numbers are zero-based, so the first attempt reports 0 and the eighth reports 7.
  EXPECT_EQ(attemptNumbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The callback runs once per retried failure and not for the final success.
  EXPECT_EQ(onRetry, 7);
}

// The limit is compared after a wait, not before it: even with a limit of 0 the run makes one
// attempt, waits the first 1 s, and then finds 1.00 s spent. That is why the message reports one
// second.
TEST(Retryer, LimitOfZeroGivesUpAfterTheFirstWait) {
  RetryFixture f;
  LabeledError err = Retryer::New(base::Duration(0))
                         .RunForTransientErrorsOnly(f.Make(), "insert docs", [](const opcontext::C&, State&) {
                           return transient("connection reset");
                         });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "retryable function for `insert docs` did not succeed after 1 attempt(s) over 1.00 second(s) with a "
            "last seen error: connection reset: connection reset");
}

// Shows that the time spent waiting counts toward the limit. The operation itself takes no fake
// time, so the total is the sum of the waits.
TEST(Retryer, DefaultLimitCountsRetriedTime) {
  RetryFixture f;
  int calls = 0;
  LabeledError err =
      Retryer::New(DefaultDurationLimit).RunForTransientErrorsOnly(f.Make(), "find", [&](const opcontext::C&, State&) {
        calls++;
        return transient();
      });
  ASSERT_TRUE(err);
  // Waits 1+2+4+8+16 = 31 s, then 16 s each: past 600 s after 36 more.
  EXPECT_EQ(calls, 41);
  // After 40 attempts the waits add up to 31 + 35 * 16 = 591 s, still within 600, so one more
  // attempt is made; its wait brings the total to 607 s. Searching with rfind from position 0 and
  // expecting 0 is a starts-with check, which leaves the tail of the message open.
  EXPECT_EQ(err.Error().rfind("retryable function for `find` did not succeed after 41 attempt(s) over 607.00 "
                              "second(s) with a last seen error: socket reset",
                              0),
            0u)
      << err.Error();
}

// A negative duration is turned into Duration::max() both by New and by WithRetryLimit, so code
// that reads RetryLimit() sees the largest duration and not the negative value.
TEST(Retryer, NegativeLimitMeansNoLimit) {
  RetryFixture f;
  Retryer r = Retryer::New(-seconds(1));
  EXPECT_EQ(r.RetryLimit(), base::Duration::max());
  EXPECT_EQ(Retryer::New(DefaultDurationLimit).WithRetryLimit(-seconds(5)).RetryLimit(), base::Duration::max());
  base::TimePoint start = f.clock.Now();
  int calls = 0;
  LabeledError err = r.RunForTransientErrorsOnly(f.Make(), "long outage", [&](const opcontext::C&, State&) {
    // Calls 1 to 99 fail and call 100 succeeds, which means 99 waits.
    return ++calls < 100 ? transient() : LabeledError();
  });
  EXPECT_TRUE(err.IsNil());
  // The 99 waits come to 31 s for the first five plus 94 * 16 = 1504 s, so 1535 s in total.
  EXPECT_GT(f.secondsSince(start), 1500.0);  // far beyond the default limit
  auto trying = f.LinesWithMessage("Trying operation.");
  ASSERT_FALSE(trying.empty());
  // This is the largest 64-bit nanosecond count, 9223372036854775807, cut down to whole seconds:
  // the unlimited case is logged as a plain number, not as a special word.
  EXPECT_EQ(trying[0]["retryAttemptDurationLimitSecs"], 9223372036);
}

// With a 20 s limit, uninterrupted backoff would end the run at the fifth wait, since 1+2+4+8 = 15
// and 15+16 = 31. Reporting progress in each attempt restarts the count, so all 29 failures are
// retried.
TEST(Retryer, IterationSuccessRestartsTheCount) {
  RetryFixture f;
  int calls = 0;
  LabeledError err =
      Retryer::New(seconds(20)).RunForTransientErrorsOnly(f.Make(), "cursor", [&](const opcontext::C&, State& s) {
        // Must be called inside the attempt, before it returns its error, so that the failure that
        // follows is measured from the new start.
        s.IterationSuccess();  // progress in every attempt
        return ++calls < 30 ? transient() : LabeledError();
      });
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(calls, 30);
}

// RetryImmediately is a sentinel that asks for another attempt with no backoff. Such a retry
// leaves the attempt number at 0 and the clock untouched.
TEST(Retryer, RetryImmediatelyDoesNotWaitOrCount) {
  RetryFixture f;
  base::TimePoint start = f.clock.Now();
  std::vector<int> attemptNumbers;
  LabeledError err =
      Retryer::New(DefaultDurationLimit).RunForTransientErrorsOnly(f.Make(), "op", [&](const opcontext::C&, State& s) {
        attemptNumbers.push_back(s.GetAttemptNumber());
        // The sentinel is wrapped with extra text to show that it is recognised through the error
        // chain, not just when returned bare.
        return attemptNumbers.size() < 4 ? labelederror::NewFromError(base::Wrap(RetryImmediately(), "again"))
                                         : LabeledError();
      });
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(attemptNumbers, (std::vector<int>{0, 0, 0, 0}));
  // Since the clock advances whenever the retryer waits, an unchanged time proves that no wait
  // took place.
  EXPECT_EQ(f.clock.Now(), start);
}

// Attempts run at 0, 1 and 3 s. The next would be due at 7 s, but the context ends at 5 s, so the
// wait is cut short and a fourth attempt never starts.
TEST(Retryer, ContextEndingDuringAWaitEndsTheRun) {
  RetryFixture f;
  auto [ctx, cancel] = f.Make().WithTimeout(seconds(5), nullptr);
  int calls = 0;
  LabeledError err =
      Retryer::New(DefaultDurationLimit).RunForTransientErrorsOnly(ctx, "op", [&](const opcontext::C&, State&) {
        calls++;
        return transient();
      });
  ASSERT_TRUE(err);
  EXPECT_EQ(calls, 3);  // waits of 1 and 2 s pass; the 4 s wait meets the deadline
  // The run's error carries the context's own cause, so callers can tell a deadline from a failing
  // operation by using base::Is.
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded()));
  auto aborting = f.LinesWithMessage("Aborting retry loop.");
  ASSERT_EQ(aborting.size(), 1u);
  EXPECT_EQ(aborting[0]["level"], "debug");
}

// An error that is neither transient nor listed comes back after a single call. The fields set
// through the With...LogField methods end up on the returned error as well as in the logs.
TEST(Retryer, NonTransientErrorIsReturnedAtOnceWithTheRunsFields) {
  RetryFixture f;
  LabeledError opErr = labelederror::New("document failed validation");
  quarnlib::uuid::UUID uuid;
  uuid.bytes[15] = 7;
  int calls = 0;
  LabeledError err = Retryer::New(DefaultDurationLimit)
                         .WithClientTypeLogField(util::dbtypes::Destination)
                         .WithDatabaseLogField("db")
                         .WithCollectionLogField("coll")
                         .WithCollectionUUIDLogField(uuid)
                         .WithIndexNameLogField("idx")
                         .RunForTransientErrorsOnly(f.Make(), "insert", [&](const opcontext::C&, State&) {
                           calls++;
                           // Returns the same error object that the test keeps, so that a change
                           // made in place would show up in opErr afterwards.
                           return opErr;
                         });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(base::Is(err, opErr));  // the operation's own error, with the run's fields added to a copy
  EXPECT_EQ(opErr.Collection(), "");  // the operation's error, perhaps shared, is left as it was
  EXPECT_EQ(err.Collection(), "coll");
  EXPECT_EQ(err.Database(), "db");
  EXPECT_EQ(err.ClientType(), "destination");
  EXPECT_EQ(err.CollectionUUID(), uuid);
  EXPECT_EQ(err.IndexName(), "idx");
  // The description comes from the argument of the run call, not from a With... method.
  EXPECT_EQ(err.OperationDescription(), "insert");
  EXPECT_EQ(f.LinesWithMessage("Not retrying on error because it is not transient nor is it in our additional codes "
                               "list.")
                .size(),
            1u);
}

// Covers four shapes of network failure: a NetError type, a wrapped end of stream, an unexpected
// end of stream, and a plain error that has nothing but its text to identify it.
TEST(Retryer, NetworkErrorsAreTransient) {
  // Implements just the NetError interface, so it can be recognised by its type and not by
  // matching a known sentinel.
  struct NetFailure final : base::NetError {
    std::string Message() const override { return "read tcp: i/o timeout"; }
    bool Timeout() const override { return true; }
  };
  struct Case {
    const char* name;
    base::Error err;
  };
  for (const Case& c :
       {Case{"network kind", base::MakeError<NetFailure>()},
        Case{"end of stream", base::Wrap(base::ErrEOF(), "reading reply")},
        Case{"unexpected end", base::ErrUnexpectedEOF()}, Case{"closed", base::NewError("connection closed")}}) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so log lines counted below belong to that case alone.
    RetryFixture f;
    int calls = 0;
    LabeledError err =
        Retryer::New(DefaultDurationLimit).RunForTransientErrorsOnly(f.Make(), "op", [&](const opcontext::C&, State&) {
          // Two failures and then a success lead to waits of 1 s and 2 s. The log message contains
          // the wait length, so the lookup for "Waiting 1s" finds exactly one line.
          return ++calls < 3 ? labelederror::NewFromError(c.err) : LabeledError();
        });
    EXPECT_TRUE(err.IsNil());
    EXPECT_EQ(calls, 3);
    auto waiting = f.LinesWithMessage("Waiting 1s to retry operation after transient error.");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["transientReason"], "error is a network error");
  }
}

// Both sentinels end the run at the first attempt even though the same error also holds an end of
// stream, which the previous test shows to be retried when it comes alone.
TEST(Retryer, NonRetryableSentinelsWinOverEverything) {
  for (const base::Error& sentinel : {errors::ErrNonRetryable(), mockclient::ErrNonRetryable()}) {
    RetryFixture f;
    int calls = 0;
    // Wrapped in a retryable wrapper's cause chain would hide it; here it wraps a network failure.
    base::Error both = base::WrapWithText("giving up", {sentinel, base::ErrEOF()});
    LabeledError err =
        Retryer::New(DefaultDurationLimit).RunForTransientErrorsOnly(f.Make(), "op", [&](const opcontext::C&, State&) {
          calls++;
          return labelederror::NewFromError(both);
        });
    EXPECT_TRUE(err);
    EXPECT_EQ(calls, 1);
  }
}

// Each With... call gives back a separate configuration. If the code sets were shared, extending
// `more` would also change `base`, and runs already set up from `base` would start retrying other
// codes.
TEST(Retryer, ConfigurationCopiesNeverShareCodeSets) {
  Retryer base = Retryer::New(DefaultDurationLimit).WithErrorCodes({errors::DuplicateKey});
  Retryer more = base.WithMoreErrorCodes({errors::NamespaceNotFound});
  Retryer fewer = base.WithoutErrorCodes({errors::HostUnreachable});
  EXPECT_EQ(base.AdditionalErrorCodes(), (std::set<errors::ErrorCode>{errors::DuplicateKey}));
  EXPECT_EQ(more.AdditionalErrorCodes(),
            (std::set<errors::ErrorCode>{errors::DuplicateKey, errors::NamespaceNotFound}));
  EXPECT_TRUE(base.ExcludedErrorCodes().empty());
  EXPECT_EQ(fewer.ExcludedErrorCodes(), (std::set<errors::ErrorCode>{errors::HostUnreachable}));
  // WithErrorCodes replaces the set, unlike WithMoreErrorCodes, which adds to it: the two codes
  // held by `more` are gone here.
  EXPECT_EQ(more.WithErrorCodes({errors::Interrupted}).AdditionalErrorCodes(),
            (std::set<errors::ErrorCode>{errors::Interrupted}));
}

// Builds the error a server reply would produce: a CommandError with the given code, carrying the
// raw reply document. The buffer is taken by value and moved into the document, so callers that
// pass a named buffer keep their own copy and can reuse it for later attempts.
LabeledError commandError(int32_t code, quarn::bsoncore::Buffer raw = {}) {
  auto e = std::make_shared<quarn::CommandError>();
  e->Code = code;
  e->Msg = "server said no";
  e->Raw = quarn::bsoncore::OwnedDocument::Adopt(std::move(raw));
  return labelederror::NewFromError(base::Error(e));
}

// A collection UUID mismatch whose reply names the collection's current name.
LabeledError mismatch(std::string_view actual) {
  quarn::bsoncore::Buffer doc;
  // The returned index marks where this document begins and has to be handed to AppendDocumentEnd,
  // which completes the document; until then the buffer is not valid BSON.
  int32_t idx = quarn::bsoncore::AppendDocumentStart(doc);
  quarn::bsoncore::AppendStringElement(doc, "actualCollection", actual);
  EXPECT_TRUE(quarn::bsoncore::AppendDocumentEnd(doc, idx).ok());
  return commandError(361, std::move(doc));
}

// Checks the order of precedence: an excluded code beats the built-in transient list, and an added
// code makes an otherwise final error retryable.
TEST(Retryer, ExcludedAndAdditionalCodes) {
  struct Case {
    const char* name;
    Retryer r;
    int32_t code;
    // The operation succeeds at its third call, so 3 means the code was retried up to success and
    // 1 means the first error was returned at once.
    int wantCalls;
  };
  Retryer base = Retryer::New(DefaultDurationLimit);
  const std::vector<Case> cases = {
      {"transient code", base, 6, 3},
      {"excluded wins over transient", base.WithoutErrorCodes({errors::HostUnreachable}), 6, 1},
      {"additional non-transient code", base.WithErrorCodes({errors::NamespaceNotFound}), 26, 3},
      {"not transient, not additional", base.WithErrorCodes({errors::NamespaceNotFound}), 11000, 1},
  };
  for (const Case& c : cases) {
    RetryFixture f;
    int calls = 0;
    LabeledError err = c.r.RunForTransientErrorsOnly(f.Make(), "op", [&](const opcontext::C&, State&) {
      // The same code is returned twice before success, so the outcome depends on nothing but how
      // the retryer classifies that code.
      return ++calls < 3 ? commandError(c.code) : LabeledError();
    });
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    // A retried case ends with nil and a refused one ends with the error, so the expected result
    // follows from wantCalls.
    EXPECT_EQ(err.IsNil(), c.wantCalls == 3) << c.name;
  }
}

// A mismatch reply that names another collection makes the next attempt use that name. A reply
// whose name is null means the collection was dropped, which is a normal end: empty name and no
// error.
TEST(Retryer, FollowsRenamesAndStopsOnDrop) {
  RetryFixture f;
  std::vector<std::string> used;
  auto [name, err] = Retryer::New(DefaultDurationLimit)
                         .RunForUUIDAndTransientErrors(f.Make(), "count", "A",
                                                       [&](const opcontext::C&, State&, const std::string& coll) {
                                                         used.push_back(coll);
                                                         // Fails just for the old name, so success shows that
                                                         // the retryer switched from "A" to "B".
                                                         return coll == "A" ? mismatch("B") : LabeledError();
                                                       });
  EXPECT_TRUE(err.IsNil());
  // The returned name is the one last used, so the caller can go on with "B" without looking it up
  // again.
  EXPECT_EQ(name, "B");
  EXPECT_EQ(used, (std::vector<std::string>{"A", "B"}));

  quarn::bsoncore::Buffer dropped;
  int32_t idx = quarn::bsoncore::AppendDocumentStart(dropped);
  // A null element has no value bytes, so writing the header alone is enough to make a complete
  // element.
  quarn::bsoncore::AppendHeader(dropped, quarn::bson::bsontype::Type::Null, "actualCollection");
  ASSERT_TRUE(quarn::bsoncore::AppendDocumentEnd(dropped, idx).ok());
  auto [name2, err2] =
      Retryer::New(DefaultDurationLimit)
          .RunForUUIDAndTransientErrors(f.Make(), "count", "A", [&](const opcontext::C&, State&, const std::string&) {
            return commandError(361, dropped);
          });
  // The empty name together with a nil error is how callers recognise a dropped collection.
  EXPECT_EQ(name2, "");
  EXPECT_TRUE(err2.IsNil());
}

// A mismatch whose reply names no collection (a shard's answer about what it holds itself): with a locator the
// run asks it before concluding that the collection was dropped.
TEST(Retryer, AMismatchWithoutANameAsksTheLocator) {
  quarn::bsoncore::Buffer unnamed;
  int32_t idx = quarn::bsoncore::AppendDocumentStart(unnamed);
  quarn::bsoncore::AppendHeader(unnamed, quarn::bson::bsontype::Type::Null, "actualCollection");
  ASSERT_TRUE(quarn::bsoncore::AppendDocumentEnd(unnamed, idx).ok());
  struct Case {
    const char* name;
    // An empty optional means that the lookup worked but found no collection, which is different
    // from a failed lookup.
    std::optional<std::string> located;
    bool locatorFails;
    std::string wantName;
    std::vector<std::string> wantUsed;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"located elsewhere: followed", "kept", false, "kept", {"A", "kept"}, ""},
      {"located nowhere: dropped", std::nullopt, false, "", {"A"}, ""},
      {"lookup fails: the run ends with it", std::nullopt, true, "", {"A"}, "failed to look up the actual collection name"},
  };
  // Each case starts from "A" and gets the same unnamed mismatch, so the differences come from the
  // locator's answer alone.
  for (const Case& c : cases) {
    RetryFixture f;
    std::vector<std::string> used;
    int asked = 0;
    Retryer r = Retryer::New(DefaultDurationLimit)
                    .WithCollectionLocator([&](const opcontext::C&) -> std::pair<std::optional<std::string>, LabeledError> {
                      ++asked;
                      // The failure is reported through the second member of the pair; the run
                      // then ends with this error under a "failed to look up" prefix instead of
                      // treating the collection as dropped.
                      if (c.locatorFails) return {std::nullopt, labelederror::New("catalog unreadable")};
                      return {c.located, nullptr};
                    });
    auto [name, err] = r.RunForUUIDAndTransientErrors(f.Make(), "count", "A",
                                                      [&](const opcontext::C&, State&, const std::string& coll) {
                                                        used.push_back(coll);
                                                        return coll == "A" ? commandError(361, unnamed) : LabeledError();
                                                      });
    // One question per unnamed mismatch: after "kept" is returned the next attempt succeeds, so
    // there is no second lookup.
    EXPECT_EQ(asked, 1) << c.name;
    EXPECT_EQ(name, c.wantName) << c.name;
    EXPECT_EQ(used, c.wantUsed) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_TRUE(err.IsNil()) << c.name << ": " << err.Error();
    } else {
      EXPECT_NE(err.Error().find(c.wantErr), std::string::npos) << c.name << ": " << err.Error();
    }
  }
}

// A mismatch that names the collection just used gives no new name to follow. Such answers are
// retried up to a fixed count of five, and then the run fails instead of looping.
TEST(Retryer, SpuriousMismatchesEndTheRunAfterFive) {
  RetryFixture f;
  base::TimePoint start = f.clock.Now();
  int calls = 0;
  auto [name, err] =
      Retryer::New(DefaultDurationLimit)
          .RunForUUIDAndTransientErrors(f.Make(), "find", "A", [&](const opcontext::C&, State&, const std::string&) {
            calls++;
            return mismatch("A");
          });
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(name, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("received too many (5) collection UUID mismatch errors where the actual & last-used "
                              "names matched (A): ",
                              0),
            0u)
      << err.Error();
  // The wait between these retries is a constant second. Doubling backoff would give 1+2+4+8 = 15
  // s, and the fifth mismatch ends the run with no further wait.
  EXPECT_EQ(f.clock.Now() - start, seconds(4));  // the first four waited one second each
  EXPECT_EQ(err.Collection(), "A");

  // A mismatch whose reply cannot be read ends the run too, naming no collection, but its error still does.
  quarn::bsoncore::Buffer unreadable;
  int32_t idx = quarn::bsoncore::AppendDocumentStart(unreadable);
  // An integer where a string or null is expected makes the name unreadable, which is reported as
  // an error and not mistaken for a drop.
  quarn::bsoncore::AppendInt32Element(unreadable, "actualCollection", 7);
  ASSERT_TRUE(quarn::bsoncore::AppendDocumentEnd(unreadable, idx).ok());
  auto [name2, err2] =
      Retryer::New(DefaultDurationLimit)
          .RunForUUIDAndTransientErrors(f.Make(), "find", "B", [&](const opcontext::C&, State&, const std::string&) {
            return commandError(361, unreadable);
          });
  EXPECT_EQ(name2, "");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Error().rfind("failed to look up the actual collection name: ", 0), 0u) << err2.Error();
  EXPECT_EQ(err2.Collection(), "B");
}

// Each reply names a new collection, so the limit of five matching names does not apply and the
// run keeps following. Calls 1 to 11 fail with names c1 to c11, and call 12 succeeds under c11.
TEST(Retryer, ManyMismatchRetriesWarn) {
  RetryFixture f;
  int calls = 0;
  auto [name, err] =
      Retryer::New(DefaultDurationLimit)
          .RunForUUIDAndTransientErrors(f.Make(), "find", "c0", [&](const opcontext::C&, State& s, const std::string&) {
            ++calls;
            // The counter holds retries already made, so it is 0 in the first call and 11 in the
            // twelfth.
            EXPECT_EQ(s.GetNumCollectionUUIDMismatchRetries(), calls - 1);
            return calls <= 11 ? mismatch("c" + std::to_string(calls)) : LabeledError();
          });
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(name, "c11");
  auto warnings = f.LinesWithMessage(
      "Got an unexpectedly high number of server responses where the given collection name and UUID don't match. "
      "Retried 10 times so far for collection with the expected name.");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning keeps the name the run started with, even though the tenth retry already uses a
  // later one.
  EXPECT_EQ(warnings[0]["collection"], "c0");
  EXPECT_EQ(f.LinesWithMessage("Got an unexpectedly high number of server responses where the given collection name "
                               "and UUID don't match. Retried 11 times so far for collection with the expected name.")
                .size(),
            1u);
}

// With a duplicate key log message set, a duplicate key error is logged as expected but still
// returned after one call. The caller decides what to do with it; the run does not turn it into
// success.
TEST(Retryer, ExpectedDuplicateKeysAreHandedBackAndLogged) {
  RetryFixture f;
  auto we = std::make_shared<quarn::WriteException>();
  quarn::WriteError w;
  w.Code = 11000;
  w.Msg = "E11000 duplicate key error collection: db.c dup key: { _id: 1 }";
  we->WriteErrors.push_back(w);
  LabeledError dup = labelederror::NewFromError(base::Error(we));
  int calls = 0;
  LabeledError err = Retryer::New(DefaultDurationLimit)
                         .WithDuplicateKeyErrorLogMessage("collection copy")
                         .RunForTransientErrorsOnly(f.Make(), "insert", [&](const opcontext::C&, State&) {
                           calls++;
                           return dup;
                         });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(base::Is(err, dup));
  auto lines =
      f.LinesWithMessage("Ignoring duplicate key conflicts. This is expected in the context of collection copy.");
  ASSERT_EQ(lines.size(), 1u);
  // The logged entry starts at "collection:", so the "E11000 duplicate key error" lead-in is cut
  // from the message.
  EXPECT_EQ(lines[0]["ignoredDuplicateKeys"], nlohmann::json({"collection: db.c dup key: { _id: 1 }"}));
}

// Given through WithPartitionLogField, so its two fields appear as a nested object under
// "partition".
struct Part final : logger::LogObject {
  void MarshalLogObject(logger::Event& e) const override { e.Str("lowerBound", "1").Str("upperBound", "9"); }
};
// Given through WithLoggableObjects, so its field lands at the top level of the line and not under
// a key of its own.
struct Extra final : logger::LogObject {
  void MarshalLogObject(logger::Event& e) const override { e.Int64("batchSize", 100); }
};

// Configures nearly all log fields at once and reads them back from JSON lines, both from the
// retryer's own line and from one the operation writes through its context.
TEST(Retryer, LinesCarryTheRunAndAttemptFields) {
  RetryFixture f;
  int calls = 0;
  LabeledError err = Retryer::New(DefaultDurationLimit)
                         .WithOperationLogLevel(logger::Level::kInfo)
                         .WithClientTypeLogField(util::dbtypes::Source)
                         .WithSourceAndDestinationDatabase("a", "b")
                         .WithCollectionLogField("c")
                         .WithPartitionLogField(std::make_shared<Part>())
                         .WithLoggableObjects(std::make_shared<Extra>())
                         .RunForTransientErrorsOnly(f.Make(), "copy", [&](const opcontext::C& ctx, State&) {
                           // The context passed to the operation is marked as being inside a
                           // retryer, which is how a nested run can notice it.
                           EXPECT_TRUE(ctx.InRetryer());
                           ctx.Logger().Info().Msg("inside");
                           return ++calls < 2 ? transient() : LabeledError();
                         });
  EXPECT_TRUE(err.IsNil());
  auto trying = f.LinesWithMessage("Trying operation.");
  ASSERT_EQ(trying.size(), 2u);
  // The second attempt is inspected because the first has no time behind it: after one failure and
  // a 1 s wait the attempt number and both time fields are 1.
  const auto& t = trying[1];
  EXPECT_EQ(t["level"], "info");
  EXPECT_EQ(t["operationID"].get<std::string>().size(), 8u);
  EXPECT_EQ(t["clientType"], "source");
  EXPECT_EQ(t["remapSourceDatabase"], "a");
  EXPECT_EQ(t["remapDestinationDatabase"], "b");
  EXPECT_EQ(t["partition"], nlohmann::json({{"lowerBound", "1"}, {"upperBound", "9"}}));
  EXPECT_EQ(t["operationDescription"], "copy");
  EXPECT_EQ(t["batchSize"], 100);
  EXPECT_EQ(t["attemptNumber"], 1);
  EXPECT_EQ(t["totalTimeSpent"], "1s");
  EXPECT_EQ(t["retryAttemptDurationSoFarSecs"], 1);
  EXPECT_EQ(t["retryAttemptDurationLimitSecs"], 600);
  EXPECT_EQ(t["collection"], "c");
  // The operation's own lines carry the same fields; one operation id per run.
  auto inside = f.LinesWithMessage("inside");
  ASSERT_EQ(inside.size(), 2u);
  // Equal ids on both lines let a reader group the attempts of one run, while attemptNumber tells
  // them apart.
  EXPECT_EQ(inside[0]["operationID"], inside[1]["operationID"]);
  EXPECT_EQ(inside[0]["attemptNumber"], 0);
}

// Two separate rules in one run: a context already marked as inside a retryer produces a warning
// but does not stop the run, and an empty collection name ends it before the first attempt with no
// error.
TEST(Retryer, NestedRunWarnsAndEmptyNameSkipsTheOperation) {
  RetryFixture f;
  bool called = false;
  auto [name, err] = Retryer::New(DefaultDurationLimit)
                         .RunForUUIDAndTransientErrors(f.Make().WithInRetryer(), "create index", "",
                                                       [&](const opcontext::C&, State&, const std::string&) {
                                                         called = true;
                                                         return LabeledError();
                                                       });
  EXPECT_FALSE(called);
  EXPECT_EQ(name, "");
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(f.LinesWithMessage("Found a nested retry in production. While this should not cause sync to fail, we want "
                               "to remove these. Please report the full contents of this log line to your QuarnDB "
                               "contact.")
                .size(),
            1u);
  EXPECT_EQ(f.LinesWithMessage("The collection name is empty, meaning the collection was dropped, so we will not "
                               "start this operation")
                .size(),
            1u);
}

// The UUID run tracks the collection name itself, so setting a fixed collection field as well is
// treated as a programming mistake that ends the process, not as an error to return.
TEST(RetryerDeathTest, CollectionFieldWithRenameFollowingIsAnInvariantFailure) {
  // In this style the child process starts the test binary again and runs just this test, which
  // avoids forking while other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RetryFixture f;
        (void)Retryer::New(DefaultDurationLimit)
            .WithCollectionLogField("c")
            .RunForUUIDAndTransientErrors(
                f.Make(), "op", "c", [](const opcontext::C&, State&, const std::string&) { return LabeledError(); });
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kelvane::retry
