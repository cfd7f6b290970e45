/*
 * Creates the sentinel once, on the first call, and returns that same object afterwards, which
 * comparison by identity depends on.
 */
#include "kelvane/mockclient/mockclient.h"

namespace kelvane::mockclient {

const base::Error& ErrNonRetryable() {
  static const base::Error err = base::NewError("this error is not retryable");
  return err;
}

}  // namespace kelvane::mockclient
