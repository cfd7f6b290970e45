/*
 * Exercises errors that carry labels and context such as a database, collection or command. The
 * tests build them with the New and Wrap functions, add context with the With setters, and read
 * back the text, the labels and the chain below. Setters and wrapping give a new error and leave
 * the old one as it was, which the thread test relies on when two threads extend one sentinel. The
 * rest covers driver command errors: one function adds conflicting document ids to a code 359
 * error, and another picks a label and message by the kind of failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/stack_error.h"
#include "kelvane/core/labelederror/labelederror.h"
#include "kelvane/core/logger/user_data.h"
#include "kelvane/core/util/dbtypes/client_type.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::labelederror {
namespace {

namespace bsoncore = quarn::bsoncore;

// Turns the labels into strings and keeps their order, so the comparisons below check order and
// duplicates too.
std::vector<std::string> Names(const LabeledError& e) {
  std::vector<std::string> out;
  for (const Label& l : e.Labels()) out.push_back(l.String());
  return out;
}

// A nil error stays nil through each of these calls, so a caller can wrap a result without testing
// it first. Adding a message or labels must not turn success into a failure.
TEST(LabeledError, NilInNilOut) {
  EXPECT_TRUE(NewFromError(nullptr).IsNil());
  EXPECT_TRUE(NewFromErrorWithMsg(nullptr, "m").IsNil());
  EXPECT_TRUE(NewFromErrorWithMsgf(nullptr, "m {}", 1).IsNil());
  EXPECT_TRUE(NewFromErrorWithLabels(nullptr, {NonTransientError}).IsNil());
  EXPECT_TRUE(NewFromDriverCommandError(nullptr).IsNil());
  EXPECT_TRUE(Wrapf(LabeledError(), "x {}", 1).IsNil());
  EXPECT_TRUE(Wrap(LabeledError(), "x").IsNil());
}

TEST(LabeledError, TextsAndStacks) {
  base::Error inner = base::NewError("EOF");
  struct Case {
    const char* name;
    LabeledError err;
    const char* text;
    bool outerStack;  // the wrapped error itself carries a stack
  } cases[] = {
      {"New", New("no primary", {NonTransientError}), "no primary", true},
      {"Newf", Newf("{} of {}", 3, "x"), "3 of x", true},
      {"NewFromError", NewFromError(inner), "EOF", false},
      {"WithMsg", NewFromErrorWithMsg(inner, "reading"), "reading: EOF", true},
      {"WithMsgf", NewFromErrorWithMsgf(inner, "reading {}", 2), "reading 2: EOF", true},
      {"WithLabels", NewFromErrorWithLabels(inner, {InvariantError}), "EOF", false},
      {"Wrap keeps a percent sign", Wrap(New("base"), "100% done {}"), "100% done {}: base", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Error(), c.text) << c.name;
    EXPECT_EQ(c.err.AsError().Message(), c.text) << c.name;
    // This looks at the error directly inside the labeled one. The rows with false hand over an
    // error that has no stack and add no message, so nothing there records one; the rows that
    // create or extend a text do.
    EXPECT_EQ(c.err.Unwrap().get()->Stack() != nullptr, c.outerStack) << c.name;
  }
  // The checks from here on pick rows by index: 3 is the one with the message "reading", 0 is New
  // with a label and 1 is Newf. A row inserted above them would shift these.
  EXPECT_TRUE(base::Is(cases[3].err, inner));
  EXPECT_EQ(cases[3].err.Cause(), inner);
  EXPECT_EQ(Names(cases[0].err), (std::vector<std::string>{"nonTransientError"}));
  EXPECT_TRUE(cases[1].err.Labels().empty());
}

TEST(LabeledError, NewFromErrorHidesTheInnerLabelsAndContext) {
  LabeledError inner = New("x", {NonTransientError}).WithCollection("c");
  // A new labeled error starts with no labels and no context, even when the error it takes is
  // labeled itself. Wrapf differs, as it carries both over.
  LabeledError outer = NewFromError(inner);
  EXPECT_TRUE(outer.Labels().empty());
  EXPECT_EQ(outer.Collection(), "");
  EXPECT_EQ(FromError(outer.Unwrap()), inner);  // still reachable in the chain
  // FromError returns the first labeled error it meets on the way down, so through the extra
  // wrapping it finds the outer one and not the inner one.
  EXPECT_EQ(FromError(base::Wrap(outer, "w")), outer);
}

TEST(LabeledError, WrapfCopiesAndDoesNotShareLabels) {
  LabeledError orig = New("base", {NonTransientError}).WithCollection("c").WithDatabase("d");
  LabeledError wrapped = Wrapf(orig, "while {}", "copying");
  EXPECT_EQ(wrapped.Error(), "while copying: base");
  EXPECT_EQ(Names(wrapped), (std::vector<std::string>{"nonTransientError"}));
  EXPECT_EQ(wrapped.Collection(), "c");
  // Labels are added to the wrapped error after the copy was made; if the two shared one list,
  // verifierError would show up on the original as well.
  wrapped = wrapped.WithLabels({VerifierError});
  EXPECT_EQ(Names(orig), (std::vector<std::string>{"nonTransientError"}));
  EXPECT_EQ(orig.Error(), "base");
  EXPECT_EQ(FromError(wrapped.Unwrap()), orig);  // the old error stays in the chain
  EXPECT_EQ(wrapped.Cause(), orig.Unwrap());     // the cause walk goes through both layers
}

TEST(LabeledError, SettersReturnANewErrorThatIsStillTheOriginal) {
  LabeledError e = New("x");
  // Equal names mean that no remapping takes place, so they are stored as the plain database and
  // the remap fields stay empty. Different names, as with a and b below, fill the remap pair and
  // leave the plain database empty.
  LabeledError same = e.WithSourceAndDestinationDatabase("db", "db");
  EXPECT_EQ(same.Database(), "db");
  EXPECT_EQ(same.RemapSourceDatabase(), "");
  EXPECT_EQ(e.Database(), "");  // the error it was made from is unchanged
  EXPECT_TRUE(base::Is(same, e));
  // The relation runs one way: a copy counts as the error it was made from, but the original does
  // not count as its copy.
  EXPECT_FALSE(base::Is(e, same));
  LabeledError remapped = New("y").WithSourceAndDestinationDatabase("a", "b");
  EXPECT_EQ(remapped.Database(), "");
  EXPECT_EQ(remapped.RemapSourceDatabase(), "a");
  EXPECT_EQ(remapped.RemapDestinationDatabase(), "b");

  // Six setters in a row give six errors, each made from the one before, so the later check
  // against the first error has to go through the whole chain.
  LabeledError full = e.WithClientType(util::dbtypes::Source)
                          .WithIndexName("i")
                          .WithOperationDescription("op")
                          .WithFailedCommand("find")
                          .WithTransactionIdentifier("t")
                          .WithLabels({NonTransientError, NonTransientError, InvariantError});
  EXPECT_EQ(full.ClientType(), "source");
  EXPECT_EQ(full.IndexName(), "i");
  EXPECT_EQ(Names(full), (std::vector<std::string>{"nonTransientError", "invariantError"}));  // no duplicates
  EXPECT_TRUE(base::Is(full, e));  // through a chain of copies
  EXPECT_EQ(e.ClientType(), "");
  EXPECT_TRUE(e.Labels().empty());
  std::vector<Label> copy = full.Labels();
  copy.push_back(VerifierError);
  // Changing the returned list must not reach the labels held by the error.
  EXPECT_EQ(full.Labels().size(), 2u);
  base::Error other = base::NewError("other");
  EXPECT_EQ(full.WithError(other).Error(), "other");
  EXPECT_EQ(full.Error(), "x");
}

// A process-wide sentinel handed to two threads: each adds its own context, and neither sees the other's
// fields nor leaves any on the sentinel.
TEST(LabeledError, ThreadsAddingContextToOneSentinelDoNotSeeEachOther) {
  // The sentinel is static, so the lambda below can use it without a capture and both threads work
  // on the same object.
  static const LabeledError sentinel = New("shared sentinel", {NonTransientError});
  constexpr int kRounds = 2000;
  // Each thread gets a list of its own, so no lock is needed; the main thread reads the lists
  // after both joins.
  auto work = [](std::string db, Label label, std::vector<std::string>* seen) {
    for (int i = 0; i < kRounds; ++i) {
      LabeledError mine = sentinel.WithDatabase(db).WithCollection(db + ".c").WithLabels({label});
      std::vector<std::string> names = Names(mine);
      // Two labels are expected: the one from the sentinel first, then the thread's own. A third
      // one, or a foreign name in second place, would mean that the other thread's label got in.
      if (mine.Database() != db || mine.Collection() != db + ".c" || names.size() != 2 || names[1] != label.String()) {
        seen->push_back(mine.Database() + "/" + mine.Collection());
      }
    }
  };
  std::vector<std::string> seenA, seenB;
  std::thread a(work, "a", VerifierError, &seenA);
  std::thread b(work, "b", InvariantError, &seenB);
  a.join();
  b.join();
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(seenA.empty()) << seenA.front();
  EXPECT_TRUE(seenB.empty()) << seenB.front();
  EXPECT_EQ(sentinel.Database(), "");
  EXPECT_EQ(sentinel.Collection(), "");
  EXPECT_EQ(Names(sentinel), (std::vector<std::string>{"nonTransientError"}));
}

// A reply with "violations": groups of ids.
bsoncore::Buffer Violations(const std::vector<std::vector<int32_t>>& groups) {
  // BSON is written straight into the buffer. Each start call returns a position that the matching
  // end call needs to complete that part, so the parts must be closed from the inside out.
  bsoncore::Buffer arr;
  int32_t arrStart = bsoncore::AppendArrayStart(arr);
  // BSON arrays are documents whose keys are the indexes as decimal text, hence to_string for both
  // the groups and the ids.
  for (size_t g = 0; g < groups.size(); ++g) {
    int32_t docStart = bsoncore::AppendDocumentElementStart(arr, std::to_string(g));
    int32_t idsStart = bsoncore::AppendArrayElementStart(arr, "ids");
    for (size_t i = 0; i < groups[g].size(); ++i) bsoncore::AppendInt32Element(arr, std::to_string(i), groups[g][i]);
    (void)bsoncore::AppendArrayEnd(arr, idsStart);
    (void)bsoncore::AppendDocumentEnd(arr, docStart);
  }
  (void)bsoncore::AppendArrayEnd(arr, arrStart);
  // The finished array is copied into a document of its own. The groups {1, 2} and {3} become
  // {"violations": [{"ids": [1, 2]}, {"ids": [3]}]}.
  bsoncore::Buffer doc;
  int32_t start = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendArrayElement(doc, "violations", bsoncore::ByteView(arr.data(), arr.size()));
  (void)bsoncore::AppendDocumentEnd(doc, start);
  return doc;
}

// Builds a command error with code 359, the code used for replies that list conflicts. The label
// is there so that a test can see it survive the change of message.
base::Error Cmd359(bsoncore::Buffer raw) {
  auto e = std::make_shared<quarn::CommandError>();
  e->Code = 359;
  e->Msg = "cannot convert";
  e->Labels = {"L"};
  e->Raw = bsoncore::OwnedDocument::Adopt(std::move(raw));
  return base::Error(e);
}

std::string AugmentedMessage(const base::Error& err) {
  base::Error out = maybeAugmentErrorWithDocumentConflicts(err);
  const auto* ce = dynamic_cast<const quarn::CommandError*>(out.get());
  // The fixed text makes a failed cast show up as a readable mismatch instead of a null
  // dereference.
  return ce ? ce->Msg : "<not a command error>";
}

TEST(DocumentConflicts, ListsGroupsAndIds) {
  logger::ScopedCanLogUserData allow(true);
  std::vector<std::vector<int32_t>> twelve;
  // The first group has 11 ids and the next 11 groups have one each, from 12 to 22, which makes 12
  // groups and goes past both limits of 10.
  twelve.push_back({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  for (int32_t id = 12; id <= 22; ++id) twelve.push_back({id});
  // The first group shows 10 of its 11 ids and "1 more". Ten groups are shown, ending with [20],
  // so the groups with 21 and 22 make up the "2 more".
  EXPECT_EQ(AugmentedMessage(Cmd359(Violations(twelve))),
            "cannot convert There are 12 total groups of conflicts. The first 10 conflicts in each of the first 10 "
            "groups are: [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ...and 1 more], [12], [13], [14], [15], [16], [17], [18], "
            "[19], [20], ...and 2 more]");

  // Ten groups sit on the boundary: the sentence already says "each of the first 10 groups", but
  // nothing is left over, so there is no "more" at the end. Nine groups switch to "each group".
  std::vector<std::vector<int32_t>> ten(10, {7});
  EXPECT_EQ(AugmentedMessage(Cmd359(Violations(ten))),
            "cannot convert There are 10 total groups of conflicts. The first 10 conflicts in each of the first 10 "
            "groups are: [[7], [7], [7], [7], [7], [7], [7], [7], [7], [7]]");
  std::vector<std::vector<int32_t>> nine(9, {7});
  EXPECT_THAT(
      AugmentedMessage(Cmd359(Violations(nine))),
      ::testing::HasSubstr("There are 9 total groups of conflicts. The first 10 conflicts in each group are: ["));

  // The rest of the command error is kept.
  base::Error augmented = maybeAugmentErrorWithDocumentConflicts(Cmd359(Violations(nine)));
  const auto* ce = dynamic_cast<const quarn::CommandError*>(augmented.get());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, 359);
  EXPECT_EQ(ce->Labels, std::vector<std::string>{"L"});
}

TEST(DocumentConflicts, IdsAreLeftOutWhereUserDataMayNotBeLogged) {
  logger::ScopedCanLogUserData deny(false);
  // The number of groups is still given, because it reveals none of the ids.
  EXPECT_EQ(AugmentedMessage(Cmd359(Violations({{1, 2}, {3}}))),
            "cannot convert There are 2 total groups of conflicts.");
}

TEST(DocumentConflicts, UndecodableAndUntouchedErrors) {
  logger::ScopedCanLogUserData allow(true);
  bsoncore::Buffer notArray;
  int32_t start = bsoncore::AppendDocumentStart(notArray);
  // The field exists but holds a string where an array is expected, so decoding fails and the
  // message gives that reason instead of a list.
  bsoncore::AppendStringElement(notArray, "violations", "x");
  (void)bsoncore::AppendDocumentEnd(notArray, start);
  EXPECT_THAT(AugmentedMessage(Cmd359(notArray)),
              ::testing::StartsWith("cannot convert The conflicting documents could not be parsed due to an "
                                    "unmarshaling error: "));
  // Three bytes are too short for a BSON document, which needs at least a four-byte length and a
  // closing zero.
  bsoncore::Buffer garbage = {1, 2, 3};
  EXPECT_THAT(AugmentedMessage(Cmd359(garbage)), ::testing::HasSubstr("could not be parsed"));

  // A command error below a wrapping layer is not touched, even with code 359: the same error
  // comes back, as it does for an error of another kind.
  base::Error wrapped = base::Wrap(Cmd359(Violations({{1}})), "outer");
  EXPECT_EQ(maybeAugmentErrorWithDocumentConflicts(wrapped), wrapped);
  base::Error other = base::NewError("x");
  EXPECT_EQ(maybeAugmentErrorWithDocumentConflicts(other), other);
}

TEST(NewFromDriverCommandError, LabelsAndMessages) {
  auto cmd = [](int32_t code) {
    auto e = std::make_shared<quarn::CommandError>();
    e->Code = code;
    e->Msg = "m";
    return base::Error(e);
  };
  const std::string timeoutMsg =
      "timed out after attempting to execute a command on the QuarnDB server; this may be due to server resource "
      "contention or because kelvane lost connection to the server: ";
  const std::string failMsg = "failed to execute a command on the QuarnDB server: ";
  // The rows cover the four outcomes. A driver timeout is recognised through a wrapping layer,
  // code 50 counts as a server timeout, another command error is a server error, and what is left
  // is a driver error. The two timeouts share one message.
  struct Case {
    const char* name;
    base::Error err;
    const char* label;
    std::string text;
  } cases[] = {
      {"driver timeout", base::Wrap(quarn::driver::topology::ErrServerSelectionTimeout(), "select"),
       "driverTimeoutError", timeoutMsg + "select: server selection timeout"},
      {"server timeout", cmd(50), "serverTimeoutError", timeoutMsg + "m"},
      {"server error", base::Wrap(cmd(2), "w"), "serverError", failMsg + "w: m"},
      {"driver error", base::NewError("connection refused"), "driverError", failMsg + "connection refused"},
  };
  for (const Case& c : cases) {
    LabeledError e = NewFromDriverCommandError(c.err);
    EXPECT_EQ(Names(e), std::vector<std::string>{c.label}) << c.name;
    EXPECT_EQ(e.Error(), c.text) << c.name;
    // The original error must stay in the chain, so that callers can still test for it behind the
    // label and the longer text.
    EXPECT_TRUE(base::Is(e, c.err)) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::labelederror
