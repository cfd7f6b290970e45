/*
 * Builds the texts of the client API's error records, answers code, message and label questions
 * about them, and classifies whole error chains. The two exception records hold an optional write
 * concern error plus a list of write errors, and their HasError methods ask the former first and
 * then the entries. The classifiers at the end, IsDuplicateKeyError, IsTimeout and errorHasLabel,
 * work on a chain of causes and rely on those methods and on Unwrap, so a record that wraps a
 * cause must return it there to be seen through.
 */
#include "quarn-driver/quarn/errors.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/net_error.h"
#include "quarn-driver/driver/topology/errors.h"

namespace quarn {

namespace {

// Plain case-sensitive substring search; an empty part is found in every text.
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string DocText(const bsoncore::OwnedDocument& doc) { return doc.View().String(); }

// With name "Foo" and msg "bar" the result is "(Foo) bar".
std::string NameAndMessage(const std::string& name, const std::string& msg) {
  if (name.empty()) return msg;
  return "(" + name + ") " + msg;
}

// "<prefix>" and the causes joined with ", ", or "no causes".
template <typename E>
std::string ExceptionText(std::string_view prefix, const std::shared_ptr<const WriteConcernError>& wce,
                          const std::vector<E>& writeErrors) {
  // The write concern error comes first when present, and all write errors together form a single
  // cause. With both, the text reads "<prefix>write concern error: ..., write errors: [...]".
  std::vector<std::string> causes;
  if (wce) causes.push_back("write concern error: " + wce->Message());
  if (!writeErrors.empty()) {
    std::vector<std::string> texts;
    for (const E& e : writeErrors) texts.push_back(e.Message());
    causes.push_back("write errors: " + joinBatchErrors(texts));
  }
  std::string out(prefix);
  if (causes.empty()) return out + "no causes";
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i) out += ", ";
    out += causes[i];
  }
  return out;
}

// Callers spell out E, as in AnyWriteError<WriteError>, because a lambda is not a std::function
// and the compiler could not deduce E from it. An empty list gives false.
template <typename E>
bool AnyWriteError(const std::vector<E>& errs, const std::function<bool(const E&)>& pred) {
  for (const E& e : errs) {
    if (pred(e)) return true;
  }
  return false;
}

}  // namespace

std::string CommandError::Message() const { return NameAndMessage(Name, Msg); }

std::vector<base::Error> CommandError::Unwrap() const {
  // An empty list, rather than a list holding a null error, marks the end of the chain for
  // errorHasLabel.
  if (!Wrapped) return {};
  return {Wrapped};
}

// Searches Msg alone, so text that appears just in Name or in the wrapped cause does not match,
// even though Message() shows the name.
bool CommandError::HasErrorMessage(std::string_view message) const { return Contains(Msg, message); }

bool CommandError::HasErrorCodeWithMessage(int64_t code, std::string_view message) const {
  return Code == code && Contains(Msg, message);
}

std::string WriteError::Message() const {
  if (Details.empty()) return Msg;
  return Msg + ": " + DocText(Details);
}

// The details document is left out of the search, although Message() prints it after Msg.
bool WriteError::HasErrorMessage(std::string_view message) const { return Contains(Msg, message); }

bool WriteError::HasErrorCodeWithMessage(int64_t code, std::string_view message) const {
  return Code == code && Contains(Msg, message);
}

void CommandError::WriteLogFields(base::LogFieldWriter& w) const {
  w.Str("type", TypeName());
  w.Str("message", Msg);
  driver::LogCodeField(w, Code);
  if (!Name.empty()) w.Str("name", Name);
  driver::LogLabelsField(w, Labels);
  // Optional fields are written just when they are set, which keeps empty entries out of the log
  // record.
  if (Wrapped) w.Err("wrapped", Wrapped);
}

void WriteError::WriteLogFields(base::LogFieldWriter& w) const {
  w.Str("type", TypeName());
  w.Str("message", Msg);
  driver::LogCodeField(w, Code);
}

void WriteConcernError::WriteLogFields(base::LogFieldWriter& w) const {
  w.Str("type", TypeName());
  w.Str("message", Msg);
  driver::LogCodeField(w, Code);
}

void WriteException::WriteLogFields(base::LogFieldWriter& w) const {
  w.Str("type", TypeName());
  driver::LogLabelsField(w, Labels);
  if (WriteConcernError) w.Object("writeConcernError", *WriteConcernError);
  if (!WriteErrors.empty()) w.Objects("writeErrors", driver::LogFieldsOf(WriteErrors));
}

// Logs the inner write error's fields flat under this record's own type name; the request is not
// logged.
void BulkWriteError::WriteLogFields(base::LogFieldWriter& w) const {
  w.Str("type", TypeName());
  w.Str("message", WriteError.Msg);
  driver::LogCodeField(w, WriteError.Code);
}

// An empty list yields "write errors: []", unlike ExceptionText, which leaves the write errors out
// when there are none.
std::string WriteErrorsText(const std::vector<WriteError>& errs) {
  std::vector<std::string> texts;
  for (const WriteError& e : errs) texts.push_back(e.Message());
  return "write errors: " + joinBatchErrors(texts);
}

std::string WriteConcernError::Message() const { return NameAndMessage(Name, Msg); }

std::string WriteException::Message() const {
  return ExceptionText("write exception: ", WriteConcernError, WriteErrors);
}

bool WriteException::HasErrorCode(int64_t code) const {
  if (WriteConcernError && WriteConcernError->Code == code) return true;
  return AnyWriteError<WriteError>(WriteErrors, [&](const WriteError& e) { return e.Code == code; });
}

bool WriteException::HasErrorMessage(std::string_view message) const {
  if (WriteConcernError && Contains(WriteConcernError->Msg, message)) return true;
  return AnyWriteError<WriteError>(WriteErrors, [&](const WriteError& e) { return Contains(e.Msg, message); });
}

// Code and message must match within one record. If one entry has the code and another has the
// message, the answer is false, although HasErrorCode and HasErrorMessage would both say true.
bool WriteException::HasErrorCodeWithMessage(int64_t code, std::string_view message) const {
  if (WriteConcernError && WriteConcernError->Code == code && Contains(WriteConcernError->Msg, message)) return true;
  return AnyWriteError<WriteError>(WriteErrors,
                                   [&](const WriteError& e) { return e.HasErrorCodeWithMessage(code, message); });
}

std::string BulkWriteException::Message() const {
  return ExceptionText("bulk write exception: ", WriteConcernError, WriteErrors);
}

bool BulkWriteException::HasErrorCode(int64_t code) const {
  if (WriteConcernError && WriteConcernError->Code == code) return true;
  return AnyWriteError<BulkWriteError>(WriteErrors, [&](const BulkWriteError& e) { return e.HasErrorCode(code); });
}

bool BulkWriteException::HasErrorMessage(std::string_view message) const {
  if (WriteConcernError && Contains(WriteConcernError->Msg, message)) return true;
  return AnyWriteError<BulkWriteError>(WriteErrors,
                                       [&](const BulkWriteError& e) { return e.HasErrorMessage(message); });
}

// Follows the same one-record rule as WriteException, with each entry passing the question to its
// inner write error.
bool BulkWriteException::HasErrorCodeWithMessage(int64_t code, std::string_view message) const {
  if (WriteConcernError && WriteConcernError->Code == code && Contains(WriteConcernError->Msg, message)) return true;
  return AnyWriteError<BulkWriteError>(
      WriteErrors, [&](const BulkWriteError& e) { return e.HasErrorCodeWithMessage(code, message); });
}

std::string MarshalError::Message() const {
  return fmt::format("cannot marshal type {} to a BSON Document: {}", ValueType, Err.Message());
}

std::vector<base::Error> MarshalError::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

std::string QuarncryptError::Message() const { return fmt::format("quarncrypt error {}: {}", Code, Msg); }

// The accessors below return fixed errors, which callers can match with base::Is instead of
// comparing texts.
KL_FIXED_ERROR(ErrNoDocuments, "quarn: no documents in result")
KL_FIXED_ERROR(ErrMissingResumeToken, "cannot provide resume functionality when the resume token is missing")
KL_FIXED_ERROR(ErrNilCursor, "cursor is nil")
KL_FIXED_ERROR(ErrInvalidIndexValue, "invalid index value")
KL_FIXED_ERROR(ErrMultipleIndexDrop, "multiple indexes would be dropped")

const base::Error& ErrUnacknowledgedWrite() { return driver::ErrUnacknowledgedWrite(); }

// The length is tested before an entry is added, so the text can pass 2000 bytes by a whole entry.
// Three texts of 1500 bytes: the first brings the length to 1501, the second is still added since
// 1503 is under the limit, and at the third the length is 3005, so the end reads ", +1 more
// errors...]".
std::string joinBatchErrors(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    if (out.size() > 2000) {
      out += fmt::format("+{} more errors...", texts.size() - i);
      break;
    }
    out += texts[i];
  }
  out += "]";
  return out;
}

const ServerError* FirstServerError(const base::Error& err) {
  const base::ErrorBase* found = base::detail::FindInChain(
      err, [](const base::ErrorBase* e) { return dynamic_cast<const ServerError*>(e) != nullptr; });
  // The search yields a base::ErrorBase pointer, so a second cast is needed to reach the
  // ServerError side of the same object.
  return found ? dynamic_cast<const ServerError*>(found) : nullptr;
}

bool IsDuplicateKeyError(const base::Error& err) {
  const ServerError* se = FirstServerError(err);
  if (se == nullptr) return false;
  // Just the first server error is asked, but an exception record answers for its write concern
  // error and all its entries, so one duplicate key among several failures is enough.
  return se->HasErrorCode(11000) || se->HasErrorCode(11001) || se->HasErrorCode(12582) ||
         se->HasErrorCodeWithMessage(16460, " E11000 ");
}

// The rules run in order and the first match gives true, except that a network error's answer is
// final even when it is false. A command error labelled "NetworkTimeoutError" that wraps a network
// error whose Timeout() is false therefore gives false, since the labels are not reached.
bool IsTimeout(const base::Error& err) {
  // 1. The fixed time-out errors, in this order.
  for (const base::Error* t : {&base::DeadlineExceeded(), &driver::ErrDeadlineWouldBeExceeded(),
                               &driver::topology::ErrServerSelectionTimeout()}) {
    if (base::Is(err, *t)) return true;
  }
  // 2. A pool wait-queue time-out anywhere.
  if (base::As<driver::topology::WaitQueueTimeoutError>(err) != nullptr) return true;
  // 3. The first command error ran out of its time limit.
  if (const auto* ce = base::As<CommandError>(err); ce != nullptr && ce->IsMaxTimeMSExpiredError()) return true;
  // 4. The first write exception's write concern error ran out of its time limit.
  if (const auto* we = base::As<WriteException>(err);
      we != nullptr && we->WriteConcernError && we->WriteConcernError->Code == 50) {
    return true;
  }
  // 5. A network error decides by itself.
  if (const auto* ne = base::As<base::NetError>(err)) return ne->Timeout();
  // 6. The first labelled error carries a time-out label.
  const base::ErrorBase* labeled = base::detail::FindInChain(
      err, [](const base::ErrorBase* e) { return dynamic_cast<const LabeledError*>(e) != nullptr; });
  // Only the first labelled error counts. WriteError and BulkWriteError always deny having a
  // label, so finding one of them first ends the search with false.
  if (labeled != nullptr) {
    const auto* le = dynamic_cast<const LabeledError*>(labeled);
    if (le->HasErrorLabel("NetworkTimeoutError") || le->HasErrorLabel("ExceededTimeLimitError")) return true;
  }
  return false;
}

bool errorHasLabel(const base::Error& err, std::string_view label) {
  base::Error cur = err;
  while (cur) {
    if (const auto* le = dynamic_cast<const LabeledError*>(cur.get()); le != nullptr && le->HasErrorLabel(label)) {
      return true;
    }
    std::vector<base::Error> next = cur.Unwrap();
    // The walk stops at an error with no cause or with several; branches are not searched, so a
    // label below such a fork is not found.
    if (next.size() != 1) break;
    cur = next[0];
  }
  return false;
}

}  // namespace quarn
