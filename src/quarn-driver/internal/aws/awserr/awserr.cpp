/*
 * Turns a code, a message and a list of causes into one error text. The text is built recursively:
 * baseError hands its causes to a temporary errorList, which asks each cause for its own Message,
 * so a nested failure prints its whole chain. New reduces to NewBatchError with at most one cause.
 */
#include "quarn-driver/internal/aws/awserr/awserr.h"

namespace quarn::internal::aws::awserr {

std::string SprintError(const std::string& code, const std::string& message, const std::string& extra,
                        const base::Error& origErr) {
  std::string msg = code + ": " + message;
  if (!extra.empty()) msg += "\n\t" + extra;
  if (origErr) msg += "\ncaused by: " + origErr.Message();
  return msg;
}

std::string errorList::Message() const {
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) out += "\n";
    out += errs_[i].Message();
  }
  return out;
}

std::string baseError::Message() const {
  base::Error cause;
  if (!errs_.empty()) cause = base::Error(std::make_shared<errorList>(errs_));
  return SprintError(code_, message_, "", cause);
}

base::Error baseError::OrigErr() const {
  if (errs_.empty()) return nullptr;
  if (errs_.size() == 1) return errs_[0];
  // With causes A, B and C, A lends its code and message and B and C become the causes. OwnMessage
  // is used because Message would already contain the code.
  if (const auto* first = dynamic_cast<const baseError*>(errs_[0].get())) {
    return NewBatchError(first->Code(), first->OwnMessage(), {errs_.begin() + 1, errs_.end()});
  }
  return NewBatchError("BatchedErrors", "multiple errors occurred", errs_);
}

base::Error New(std::string code, std::string message, base::Error orig) {
  std::vector<base::Error> errs;
  // A nil orig is not stored, so the text gets no "caused by" part.
  if (orig) errs.push_back(std::move(orig));
  return NewBatchError(std::move(code), std::move(message), std::move(errs));
}

base::Error NewBatchError(std::string code, std::string message, std::vector<base::Error> errs) {
  return base::Error(std::make_shared<baseError>(std::move(code), std::move(message), std::move(errs)));
}

}  // namespace quarn::internal::aws::awserr
