/*
 * Holds the shared nil-value error and the last step of single-value encoding, which takes the
 * value back out of its one-element wrapper document.
 */
#include "quarn-driver/internal/codecutil/codecutil.h"

namespace quarn::internal::codecutil {

const base::Error& ErrNilValue() {
  static const base::Error err = base::NewError("value is nil");
  return err;
}

namespace detail {

base::Result<bson::RawValue> firstValue(std::vector<uint8_t> doc) {
  bson::Raw raw(std::move(doc));
  KL_ASSIGN_OR_RETURN(bson::RawElement first, raw.IndexErr(0));
  return first.ValueErr();
}

}  // namespace detail

}  // namespace quarn::internal::codecutil
