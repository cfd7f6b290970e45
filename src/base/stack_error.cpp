/*
 * Builds errors that hold the stack captured at their creation, either fresh or wrapped around a
 * cause. Cause and FindStack later walk such chains, one through Causer layers to the root, the
 * other to the first error with a stack.
 */
#include "base/stack_error.h"

namespace base {

namespace {

class StackError final : public ErrorBase {
 public:
  StackError(std::string message, StackTrace stack) : message_(std::move(message)), stack_(stack) {}
  std::string Message() const override { return message_; }
  const StackTrace* Stack() const override { return &stack_; }

 private:
  std::string message_;
  StackTrace stack_;
};

class StackWrapError final : public ErrorBase, public Causer {
 public:
  StackWrapError(Error cause, std::string_view message, StackTrace stack)
      : cause_(std::move(cause)), prefix_(message), stack_(stack) {}
  std::string Message() const override {
    std::string out = prefix_;
    out += ": ";
    out += cause_.Message();
    return out;
  }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  Error Cause() const override { return cause_; }
  const StackTrace* Stack() const override { return &stack_; }

 private:
  Error cause_;
  std::string prefix_;
  StackTrace stack_;
};

}  // namespace

Error NewWithStack(std::string message, int skip) {
  // The 1 drops this function's own frame. ErrorfWithStack passes skip 1, so 2 frames go and the
  // trace starts at its caller.
  return MakeError<StackError>(std::move(message), StackTrace::Capture(1 + skip));
}

Error WrapWithStack(Error cause, std::string_view message, int skip) {
  if (!cause) return Error();
  return MakeError<StackWrapError>(std::move(cause), message, StackTrace::Capture(1 + skip));
}

Error Cause(Error err) {
  while (err) {
    const auto* causer = dynamic_cast<const Causer*>(err.get());
    if (causer == nullptr) break;
    Error next = causer->Cause();
    // A layer whose cause is nil is itself the root, so a non-nil err never turns into nil here.
    if (!next) break;
    err = std::move(next);
  }
  return err;
}

const StackTrace* FindStack(const Error& err) {
  const ErrorBase* found = detail::FindInChain(err, [](const ErrorBase* e) { return e->Stack() != nullptr; });
  return found ? found->Stack() : nullptr;
}

}  // namespace base
