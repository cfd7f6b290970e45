/*
 * Covers errors, matched by identity or record type through wraps and joins, and results with the
 * macros that pass errors up.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

namespace base {
namespace {

struct CodeError : ErrorBase {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, IdentityNotText) {
  Error a = NewError("EOF");
  Error b = NewError("EOF");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(Wrap(Wrap(a, "inner"), "outer"), a));
  EXPECT_FALSE(Is(Wrap(a, "x"), b));
  EXPECT_EQ(Wrap(Wrap(a, "inner"), "outer").Message(), "outer: inner: EOF");
}

TEST(Error, AsFindsRecordThroughJoinsAndWraps) {
  Error rec = MakeError<CodeError>(7);
  // Join skips the nil entry, so the message has two lines and no blank one.
  Error joined = Join({NewError("first"), Error(), Wrap(rec, "second")});
  EXPECT_EQ(joined.Message(), "first\nsecond: code 7");
  const CodeError* found = As<CodeError>(Wrap(joined, "top"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(As<CodeError>(NewError("none")), nullptr);
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
}

TEST(Error, NilHandling) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  EXPECT_TRUE(Is(nil, nil));
  // Nil matches nil alone; a real error does not count as wrapping it.
  EXPECT_FALSE(Is(NewError("x"), nil));
}

Result<int> Half(int v) {
  if (v % 2) return NewError("odd");
  return v / 2;
}

// 8 goes to 4 and then 2. For 6 the first step gives 3, and the second macro returns the "odd"
// error from here.
Result<int> Quarter(int v) {
  KL_ASSIGN_OR_RETURN(int h, Half(v));
  KL_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status Check(int v) {
  KL_RETURN_IF_ERROR(Half(v));
  // A null error is the success value of a Status.
  return nullptr;
}

TEST(Result, ValueAndErrorPaths) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "odd");
  EXPECT_THROW((void)r.value(), ProgrammingError);
  EXPECT_EQ(r.value_or(-1), -1);
  EXPECT_TRUE(Check(2).ok());
  EXPECT_EQ(Check(3).error().Message(), "odd");
  // A result made from a nil error would hold neither value nor error, so building it throws.
  EXPECT_THROW((void)Result<int>{Error{}}, ProgrammingError);
}

}  // namespace
}  // namespace base
