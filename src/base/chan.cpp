#include "base/chan.h"

#include "base/signal.h"

namespace base {

const Error& ChanClosed() {
  static const Error err = NewError("channel closed");
  return err;
}

const Error& MailboxClosed() {
  static const Error err = NewError("mailbox closed");
  return err;
}

}  // namespace base
