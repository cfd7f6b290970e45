#include "quarn-driver/driver/errors.h"

#include "base/context.h"

namespace quarn::driver {

bool ContainsLabel(const std::vector<std::string>& labels, std::string_view label) {
  for (const std::string& l : labels) {
    if (l == label) return true;
  }
  return false;
}

std::string Error::Message() const {
  std::string out;
  if (!Name.empty()) out = "(" + Name + ")";
  out += " ";
  out += Msg;
  if (Wrapped) {
    out += ": ";
    out += Wrapped.Message();
  }
  return out;
}

std::vector<base::Error> Error::Unwrap() const {
  if (!Wrapped) return {};
  return {Wrapped};
}

std::string WriteErrorsText(const std::vector<WriteError>& errs) {
  std::string out = "write errors: [";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) out += ", ";
    out += "{" + errs[i].Message() + "}";
  }
  out += "]";
  return out;
}

std::string WriteConcernError::Message() const {
  if (Name.empty()) return Msg;
  return "(" + Name + ") " + Msg;
}

std::string WriteCommandError::Message() const {
  std::string out = "write command error: [";
  out += "{" + WriteErrorsText(WriteErrors) + "}, ";
  out += "{" + (WriteConcernError ? WriteConcernError->Message() : std::string("<nil>")) + "}]";
  return out;
}

std::string QueryFailureError::Message() const {
  return Msg + ": " + Response.View().String();
}

std::vector<base::Error> QueryFailureError::Unwrap() const {
  if (!Wrapped) return {};
  return {Wrapped};
}

const base::Error& ErrDocumentTooLarge() {
  static const base::Error e = base::NewError("an inserted document is too large");
  return e;
}

const base::Error& ErrDeadlineWouldBeExceeded() {
  static const base::Error e = base::WrapWithText(
      "operation not sent to server, as Timeout would be exceeded: " + base::DeadlineExceeded().Message(),
      {base::DeadlineExceeded()});
  return e;
}

}  // namespace quarn::driver
