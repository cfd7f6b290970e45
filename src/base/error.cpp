/*
 * Implements the error handle and the private records behind it: a plain text, a text with causes,
 * and a join whose text is put together on demand. The free functions build a record with
 * MakeError and return a handle; copies of that handle share the record, which has no method that
 * changes it. Is follows the causes through Unwrap.
 */
#include "base/error.h"

#include <cxxabi.h>

#include <cstdlib>

namespace base {

std::vector<Error> ErrorBase::Unwrap() const { return {}; }

// typeid on a polymorphic object gives its most derived type, so a record that does not override
// this prints its own class, not ErrorBase.
std::string ErrorBase::TypeName() const { return DemangledName(typeid(*this)); }

bool ErrorBase::Is(const Error&) const { return false; }

const StackTrace* ErrorBase::Stack() const { return nullptr; }

std::string Error::Message() const { return rep_ ? rep_->Message() : std::string("<nil>"); }

std::vector<Error> Error::Unwrap() const { return rep_ ? rep_->Unwrap() : std::vector<Error>{}; }

std::string Error::TypeName() const { return rep_ ? rep_->TypeName() : std::string("<nil>"); }

namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappingError final : public ErrorBase {
 public:
  WrappingError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

class JoinedError final : public ErrorBase {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Wrap(Error cause, std::string_view message) {
  std::string text(message);
  text += ": ";
  // Must come before cause is moved from; a nil cause reads "<nil>" here and the result is still
  // an error.
  text += cause.Message();
  return MakeError<WrappingError>(std::move(text), std::vector<Error>{std::move(cause)});
}

Error WrapWithText(std::string message, std::vector<Error> causes) {
  return MakeError<WrappingError>(std::move(message), std::move(causes));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // A single survivor is wrapped as well, so the result is not == to it, though Is still finds it.
  return MakeError<JoinedError>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Nil equals only nil; past this test a record's Is gets a non-nil target.
  if (!err || !target) return err == target;
  return detail::FindInChain(err, [&](const ErrorBase* e) { return e == target.get() || e->Is(target); }) != nullptr;
}

std::string DemangledName(const std::type_info& ti) {
  int status = 0;
  char* name = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : ti.name();
  // The demangler allocates with malloc; out already holds a copy, and free accepts null.
  std::free(name);
  return out;
}

}  // namespace base
