#pragma once
// The generic command: runs a command document the caller built in full (run-command operations and every
// authentication step), optionally opening a cursor from its reply. Used by one task at a time.
#include <memory>

#include "quarn-driver/driver/operation/common.h"

namespace quarn::internal::logger {
class Logger;
}

namespace quarn::driver::operation {

class Command : public commandBase<Command> {
 public:
  static Command NewCommand(RawDocument command);
  static Command NewCursorCommand(RawDocument command, CursorOptions opts);

  Command& ReadPreference(std::shared_ptr<const readpref::ReadPref> rp) {
    readPreference_ = std::move(rp);
    return *this;
  }
  Command& Timeout(std::optional<std::chrono::nanoseconds> t) {
    timeout_ = t;
    return *this;
  }
  Command& Logger(std::shared_ptr<internal::logger::Logger> l) {
    logger_ = std::move(l);
    return *this;
  }
  // Documents sent after the command as a document sequence, from the caller's bytes.
  Command& Sequence(std::optional<RawSequence> seq) {
    sequence_ = std::move(seq);
    return *this;
  }

  base::Status Execute(const base::Context& ctx);
  // The last reply.
  const bsoncore::OwnedDocument& Result() const { return resultResponse_; }
  // The cursor made from the reply; handed over to the caller once.
  base::Result<std::unique_ptr<BatchCursor>> ResultCursor();

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  RawDocument command_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  bsoncore::OwnedDocument resultResponse_;
  std::unique_ptr<BatchCursor> resultCursor_;
  bool createCursor_ = false;
  CursorOptions cursorOpts_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::shared_ptr<internal::logger::Logger> logger_;
  std::optional<RawSequence> sequence_;
};

}  // namespace quarn::driver::operation
