/*
 * Builds one shared error whose Is() matches a second sentinel besides itself.
 */
#include "testing/support/mockclient/mockclient.h"

#include "kelvane/core/errors/errors.h"

namespace kelvane::mockclient {

namespace {

class nonRetryableError final : public base::ErrorBase {
 public:
  std::string Message() const override { return "this error is not retryable"; }
  bool Is(const base::Error& target) const override { return target == errors::ErrNonRetryable(); }
};

}  // namespace

const base::Error& ErrNonRetryable() {
  // Initialised once, on the first call, so every caller gets the same object to compare with.
  static const base::Error err{std::make_shared<const nonRetryableError>()};
  return err;
}

}  // namespace kelvane::mockclient
