#pragma once
// How the handles turn the command layer's failures into the errors their callers see, and the fixed errors
// of the handles' argument checks. Thread-safe: values only.
#include <string>

#include "base/error.h"
#include "quarn-driver/quarn/errors.h"

namespace quarn {

// "client is disconnected".
const base::Error& ErrClientDisconnected();
// "session was not created by this client".
const base::Error& ErrWrongClient();
// "must provide at least one element in input slice".
const base::Error& ErrEmptySlice();
// "document is nil".
const base::Error& ErrNilDocument();
// "value is nil".
const base::Error& ErrNilValue();

// "multi-key map passed in for ordered parameter <name>".
class ErrMapForOrderedArgument final : public base::ErrorBase {
 public:
  explicit ErrMapForOrderedArgument(std::string name) : ParamName(std::move(name)) {}
  std::string ParamName;
  std::string Message() const override { return "multi-key map passed in for ordered parameter " + ParamName; }
  std::string TypeName() const override { return "quarn.ErrMapForOrderedArgument"; }
};

// The command layer's and the topology's failures as the client API reports them.
base::Error replaceErrors(const base::Error& err);

// For which calls a write still returns its result record.
enum class returnResult {
  returnNone = 1,
  returnOne = 2,
  returnMany = 4,
  returnAll = 6
};  // returnAll: returnOne | returnMany
struct processedWriteError {
  returnResult kind = returnResult::returnAll;
  base::Error err;
};
// A write's failure: unacknowledged (result for every call), a write-command failure as a WriteException
// (multi-document calls only), anything else through replaceErrors (no result).
processedWriteError processWriteError(const base::Error& err);

// The client API's write-concern error made from the command layer's.
std::shared_ptr<const WriteConcernError> convertDriverWriteConcernError(const driver::WriteConcernError* wce);

// The client API's write exception for the command layer's write errors of a reply.
std::shared_ptr<WriteException> convertDriverWriteCommandError(const driver::WriteCommandError& wce);

}  // namespace quarn
