/*
 * Checks where an error's recorded stack begins, what formatted wrapping adds, how far a walk down
 * the chain goes and how long function names are cut. Two helper functions create errors and note
 * the source line of the creating call in a shared global, which the tests then compare with the
 * top frame. Those checks depend on the layout of the helpers and on the name of the test itself.
 */
#include <gtest/gtest.h>

#include "base/stack.h"
#include "base/stack_error.h"

namespace base {
namespace {

int gMadeAtLine = 0;

// Kept out of line so that it has a frame of its own: frames[0] is this function and frames[1] is
// the test body that called it.
[[gnu::noinline]] Error MakeErrAtKnownLine() {
  // __LINE__ + 1 is the line right below, so the creating call must stay there; a line put between
  // the two makes the frame check fail.
  gMadeAtLine = __LINE__ + 1;
  return NewWithStack("boom");
}

[[gnu::noinline]] Error WrapAtKnownLine(Error inner) {
  gMadeAtLine = __LINE__ + 1;
  return WrapfWithStack(std::move(inner), "reading {} of {}", "x", 3);
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size is compared first because the subtraction is unsigned and would wrap around for a
  // suffix longer than s.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(Stack, FirstFrameIsWhereTheErrorWasMade) {
  Error err = MakeErrAtKnownLine();
  const int line = gMadeAtLine;
  const StackTrace* st = FindStack(Wrap(err, "outer plain wrap"));
  ASSERT_NE(st, nullptr);
  std::vector<StackFrame> frames = st->Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].func, "MakeErrAtKnownLine");
  EXPECT_EQ(frames[0].line, line);
  // Just the end of the path is compared, as what comes before it depends on where the tree was
  // built.
  EXPECT_TRUE(EndsWith(frames[0].file, "tests/base/stack_test.cpp")) << frames[0].file;
  EXPECT_EQ(frames[1].func, "Stack_FirstFrameIsWhereTheErrorWasMade_Test::TestBody");
  // Symbolisation is cached; a second look gives the same frames.
  std::vector<StackFrame> again = st->Frames();
  ASSERT_EQ(again.size(), frames.size());
  EXPECT_EQ(again[0].line, frames[0].line);
}

TEST(Stack, FormattedWrapRecordsItsOwnStackAndText) {
  Error inner = NewError("EOF");
  Error err = WrapAtKnownLine(inner);
  EXPECT_EQ(err.Message(), "reading x of 3: EOF");
  EXPECT_TRUE(Is(err, inner));
  const StackTrace* st = FindStack(err);
  ASSERT_NE(st, nullptr);
  std::vector<StackFrame> frames = st->Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].func, "WrapAtKnownLine");
  EXPECT_EQ(frames[0].line, gMadeAtLine);
  EXPECT_EQ(WrapWithStack(Error(), "x"), nullptr);
  EXPECT_EQ(WrapfWithStack(Error(), "x {}", 1), nullptr);
}

TEST(Stack, NoStackInChain) {
  EXPECT_EQ(FindStack(Wrap(NewError("a"), "b")), nullptr);
  EXPECT_EQ(FindStack(Error()), nullptr);
}

// A wrapper that does not name its cause: the cause walk stops there.
struct OpaqueWrap : ErrorBase {
  explicit OpaqueWrap(Error e) : inner(std::move(e)) {}
  std::string Message() const override { return "opaque: " + inner.Message(); }
  // Unwrap does list the inner error, yet Cause stops at this layer, so a layer's wrapped errors
  // and its cause are separate things.
  std::vector<Error> Unwrap() const override { return {inner}; }
  Error inner;
};

TEST(Stack, CauseFollowsOnlyLayersThatNameTheirCause) {
  Error root = NewError("root");
  EXPECT_EQ(Cause(WrapWithStack(WrapWithStack(root, "a"), "b")), root);
  Error opaque = MakeError<OpaqueWrap>(root);
  EXPECT_EQ(Cause(WrapWithStack(opaque, "c")), opaque);
  EXPECT_EQ(Cause(root), root);
  EXPECT_EQ(Cause(Error()), nullptr);
}

TEST(Stack, ShortFunctionNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"kelvane::labelederror::New(std::string, std::vector<int>)", "New"},
      {"kelvane::logger::Logger::Info() const", "Logger::Info"},
      {"(anonymous namespace)::helper(int)", "helper"},
      {"kelvane::retry::Retryer::Run(kelvane::opcontext::C const&)::{lambda(int)#1}::operator()(int) const",
       "Retryer::Run::{lambda(int)#1}::operator()"},
      {"void kelvane::detail::apply<int>(int)", "apply"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "vector::push_back"},
      {"kelvane::invariant::Assert<char const (&) [3]>(kelvane::invariant::HasLogger const*, bool)", "Assert"},
      {"kelvane::Foo::operator<(kelvane::Foo const&) const", "Foo::operator<"},
      {"main", "main"},
      {"kelvane::foo::bar()", "bar"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortFunctionName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
