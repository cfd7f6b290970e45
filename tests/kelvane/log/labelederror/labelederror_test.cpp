/*
 * Checks that LabeledError behaves as an immutable value. The With methods return a new error that
 * still counts as the one it came from, and leave the source unchanged. Wrap and Wrapf carry
 * labels and context over to the new layer, whereas NewFromError starts a blank layer and keeps
 * the old one reachable only through the chain. The thread test depends on this: a shared sentinel
 * can take different context on two threads without a lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/stack_error.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/util/dbtypes/client_type.h"

namespace kelvane::labelederror {
namespace {

// Keeps the order of the labels, so the comparisons below check order as well as content.
std::vector<std::string> Names(const LabeledError& e) {
  std::vector<std::string> out;
  for (const Label& l : e.Labels()) out.push_back(l.String());
  return out;
}

// Wrapping no error gives no error, even when a message or labels are supplied, so a caller can
// wrap a result without testing it first.
TEST(LabeledError, NilInNilOut) {
  EXPECT_TRUE(NewFromError(nullptr).IsNil());
  EXPECT_TRUE(NewFromErrorWithMsg(nullptr, "m").IsNil());
  EXPECT_TRUE(NewFromErrorWithMsgf(nullptr, "m {}", 1).IsNil());
  EXPECT_TRUE(NewFromErrorWithLabels(nullptr, {NonTransientError}).IsNil());
  EXPECT_TRUE(Wrapf(LabeledError(), "x {}", 1).IsNil());
  EXPECT_TRUE(Wrap(LabeledError(), "x").IsNil());
}

TEST(LabeledError, TextsAndStacks) {
  base::Error inner = base::NewError("EOF");
  // The last row shows that Wrap takes its text literally: the percent sign and the braces
  // survive, whereas Wrapf would format them.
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
    // The two rows that add no text, NewFromError and WithLabels, wrap an error without a stack;
    // the rows that bring their own text have one.
    EXPECT_EQ(c.err.Unwrap().get()->Stack() != nullptr, c.outerStack) << c.name;
  }
  // The indexes follow the table: 3 is WithMsg, 0 is New and 1 is Newf. A row inserted before them
  // would shift these checks.
  EXPECT_TRUE(base::Is(cases[3].err, inner));
  EXPECT_EQ(cases[3].err.Cause(), inner);
  EXPECT_EQ(Names(cases[0].err), (std::vector<std::string>{"nonTransientError"}));
  EXPECT_TRUE(cases[1].err.Labels().empty());
}

TEST(LabeledError, NewFromErrorHidesTheInnerLabelsAndContext) {
  LabeledError inner = New("x", {NonTransientError}).WithCollection("c");
  LabeledError outer = NewFromError(inner);
  EXPECT_TRUE(outer.Labels().empty());
  EXPECT_EQ(outer.Collection(), "");
  EXPECT_EQ(FromError(outer.Unwrap()), inner);  // still reachable in the chain
  // FromError stops at the outermost labelled error, so it finds outer although inner lies deeper
  // in the same chain.
  EXPECT_EQ(FromError(base::Wrap(outer, "w")), outer);
}

TEST(LabeledError, WrapfCopiesAndDoesNotShareLabels) {
  LabeledError orig = New("base", {NonTransientError}).WithCollection("c").WithDatabase("d");
  LabeledError wrapped = Wrapf(orig, "while {}", "copying");
  EXPECT_EQ(wrapped.Error(), "while copying: base");
  EXPECT_EQ(Names(wrapped), (std::vector<std::string>{"nonTransientError"}));
  EXPECT_EQ(wrapped.Collection(), "c");
  // Adds a label to the wrapped error only; if the two shared one label list, it would show up on
  // orig below.
  wrapped = wrapped.WithLabels({VerifierError});
  EXPECT_EQ(Names(orig), (std::vector<std::string>{"nonTransientError"}));
  EXPECT_EQ(orig.Error(), "base");
  EXPECT_EQ(FromError(wrapped.Unwrap()), orig);  // the old error stays in the chain
  EXPECT_EQ(wrapped.Cause(), orig.Unwrap());     // the cause walk goes through both layers
}

TEST(LabeledError, SettersReturnANewErrorThatIsStillTheOriginal) {
  LabeledError e = New("x");
  // Equal names collapse into the plain database field. Different names, as in "a" and "b" below,
  // fill the two remap fields and leave Database empty.
  LabeledError same = e.WithSourceAndDestinationDatabase("db", "db");
  EXPECT_EQ(same.Database(), "db");
  EXPECT_EQ(same.RemapSourceDatabase(), "");
  EXPECT_EQ(e.Database(), "");  // the error it was made from is unchanged
  EXPECT_TRUE(base::Is(same, e));
  // The match runs one way: a copy is its original, but the original is not the copy.
  EXPECT_FALSE(base::Is(e, same));
  LabeledError remapped = New("y").WithSourceAndDestinationDatabase("a", "b");
  EXPECT_EQ(remapped.Database(), "");
  EXPECT_EQ(remapped.RemapSourceDatabase(), "a");
  EXPECT_EQ(remapped.RemapDestinationDatabase(), "b");

  // Each call in the chain makes a further copy. The three labels passed at the end reduce to two,
  // in order of first appearance.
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
  // Labels hands out a list the caller may change; the error still has its two labels afterwards.
  std::vector<Label> copy = full.Labels();
  copy.push_back(VerifierError);
  EXPECT_EQ(full.Labels().size(), 2u);
  base::Error other = base::NewError("other");
  // WithError swaps the underlying error in the new copy, and full keeps its text "x".
  EXPECT_EQ(full.WithError(other).Error(), "other");
  EXPECT_EQ(full.Error(), "x");
}

// A process-wide sentinel handed to two threads: each adds its own context, and neither sees the other's
// fields nor leaves any on the sentinel.
TEST(LabeledError, ThreadsAddingContextToOneSentinelDoNotSeeEachOther) {
  // Static, so the lambda can use it without a capture and both threads work on the same object.
  static const LabeledError sentinel = New("shared sentinel", {NonTransientError});
  constexpr int kRounds = 2000;
  // Each thread gets its own seen list, so collecting mismatches needs no lock; the main thread
  // reads the lists only after both joins.
  auto work = [](std::string db, Label label, std::vector<std::string>* seen) {
    for (int i = 0; i < kRounds; ++i) {
      LabeledError mine = sentinel.WithDatabase(db).WithCollection(db + ".c").WithLabels({label});
      std::vector<std::string> names = Names(mine);
      // Expects the sentinel's label first and the thread's own second. The size test comes before
      // names[1], which would otherwise be read out of range.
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
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(seenA.empty()) << seenA.front();
  EXPECT_TRUE(seenB.empty()) << seenB.front();
  EXPECT_EQ(sentinel.Database(), "");
  EXPECT_EQ(sentinel.Collection(), "");
  EXPECT_EQ(Names(sentinel), (std::vector<std::string>{"nonTransientError"}));
}

}  // namespace
}  // namespace kelvane::labelederror
