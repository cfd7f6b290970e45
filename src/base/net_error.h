#pragma once
// Network failures as error values: the kind that socket code returns (it can say whether it was a
// time-out), and the unexpected-end-of-stream sentinel. Immutable; thread-safe.
#include "base/error.h"

namespace base {

// An error from the network layer (a failed connect, read or write).
class NetError : public ErrorBase {
 public:
  // Whether the failure was a time-out.
  virtual bool Timeout() const = 0;
};

// "unexpected EOF": the stream ended in the middle of a message. Compared by identity.
const Error& ErrUnexpectedEOF();

}  // namespace base
