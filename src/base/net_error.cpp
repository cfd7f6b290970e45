#include "base/net_error.h"

namespace base {

const Error& ErrUnexpectedEOF() {
  static const Error* const err = new Error(NewError("unexpected EOF"));
  return *err;
}

}  // namespace base
