/*
 * Defines the fixed error for a stream that ends early.
 */
#include "base/net_error.h"

namespace base {

KL_FIXED_ERROR(ErrUnexpectedEOF, "unexpected EOF")

}  // namespace base
