/*
 * Defines the fixed errors that report a closed channel or a closed mailbox.
 */
#include "base/chan.h"

#include "base/signal.h"

namespace base {

KL_FIXED_ERROR(ChanClosed, "channel closed")
KL_FIXED_ERROR(MailboxClosed, "mailbox closed")

}  // namespace base
