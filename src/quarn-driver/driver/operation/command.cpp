/*
 * Runs a command document that the caller has already encoded. Execute has the executor call
 * command, which splices the document's elements into the outgoing body, and then processResponse,
 * which keeps the reply and, for a cursor command, builds the cursor at once. ResultCursor is
 * therefore useful only after a successful Execute.
 */
#include "quarn-driver/driver/operation/command.h"

#include "base/error.h"

namespace quarn::driver::operation {

namespace {
KL_FIXED_ERROR(errNotCursorCommand,
               "command operation was not configured to create a cursor, but a result cursor was requested")
}  // namespace

Command Command::NewCommand(RawDocument command) {
  Command c;
  c.command_ = std::move(command);
  return c;
}

Command Command::NewCursorCommand(RawDocument command, CursorOptions opts) {
  Command c = NewCommand(std::move(command));
  c.cursorOpts_ = std::move(opts);
  c.createCursor_ = true;
  return c;
}

base::Status Command::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  // Only whole documents are spliced in: a shorter buffer has no elements to give.
  if (command_.size() < 5) return base::NewError("the command document must be a whole BSON document");
  // Drops the 4-byte length prefix and the closing zero byte, since dst is a document still being
  // built. For example, {a: 1} takes 12 bytes and adds 7; an empty document takes 5 and adds none.
  dst.insert(dst.end(), command_.begin() + 4, command_.end() - 1);
  return nullptr;
}

base::Status Command::processResponse(const ResponseInfo& info) {
  // A reply that comes without an owner is copied, so Result does not depend on the executor's
  // buffer.
  resultResponse_ =
      info.ServerResponseOwner.empty() ? bsoncore::OwnedDocument::Copy(info.ServerResponse) : info.ServerResponseOwner;
  if (!createCursor_) return nullptr;
  KL_ASSIGN_OR_RETURN(CursorResponse cr, NewCursorResponse(info));
  KL_ASSIGN_OR_RETURN(resultCursor_, BatchCursor::New(std::move(cr), session_, clock_, cursorOpts_));
  return nullptr;
}

base::Status Command::Execute(const base::Context& ctx) {
  KL_ASSIGN_OR_RETURN(Operation op, prepare("Command"));
  op.ReadPreference = readPreference_;
  op.Timeout = timeout_;
  op.Logger = logger_;
  op.Sequence = sequence_;
  return op.Execute(ctx);
}

base::Result<std::unique_ptr<BatchCursor>> Command::ResultCursor() {
  if (!createCursor_) return errNotCursorCommand();
  // Moving leaves the member null, so a second call succeeds with a null pointer, as does a call
  // before any reply.
  return std::move(resultCursor_);
}

}  // namespace quarn::driver::operation
