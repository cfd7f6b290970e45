#pragma once
// The command layer's error records and fixed error values. Records are immutable once built and may be
// shared between threads.
//
// Field names follow the records' names, except that the message field is `Msg`: Message() is the
// error's text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_fields.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/description/server.h"

namespace quarn::driver {

// Error labels.
inline constexpr std::string_view NetworkError = "NetworkError";
inline constexpr std::string_view NoWritesPerformed = "NoWritesPerformed";
inline constexpr std::string_view RetryableWriteError = "RetryableWriteError";
inline constexpr std::string_view TransientTransactionError = "TransientTransactionError";
inline constexpr std::string_view UnknownTransactionCommitResult = "UnknownTransactionCommitResult";

// An error that answers whether it carries a label (the command layer's Error and WriteCommandError, the
// client API's errors).
class labeledError {
 public:
  virtual ~labeledError() = default;
  virtual bool HasErrorLabel(std::string_view label) const = 0;
};

bool ContainsLabel(const std::vector<std::string>& labels, std::string_view label);

// Server codes that classify failures.
inline constexpr int32_t retryableCodes[] = {11600, 11602, 10107, 13435, 13436, 189, 91, 7, 6, 89, 9001, 262};
inline constexpr int32_t nodeIsRecoveringCodes[] = {11600, 11602, 13436, 189, 91};
inline constexpr int32_t nodeIsShuttingDownCodes[] = {11600, 91};
inline constexpr int32_t notPrimaryCodes[] = {10107, 13435, 10058};
inline constexpr int32_t kNamespaceNotFoundCode = 26;
inline constexpr int32_t kIllegalOperationCode = 20;
inline constexpr int32_t kMaxTimeMSExpiredCode = 50;
inline constexpr int32_t unknownReplWriteConcernCode = 79;
inline constexpr int32_t unsatisfiableWriteConcernCode = 100;

// Servers from this wire version on label retryable writes themselves.
inline constexpr int32_t kRetryableWriteLabelWireVersion = 9;

// A failed command as the server reported it.
class Error final : public base::ErrorBase, public labeledError {
 public:
  int32_t Code = 0;
  std::string Msg;
  std::vector<std::string> Labels;
  std::string Name;
  base::Error Wrapped;
  std::optional<description::TopologyVersion> TopologyVersion;
  bsoncore::OwnedDocument Raw;  // the reply document

  // "(Name) Msg", or " Msg" without a name, then ": <wrapped>" when something is wrapped.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "driver.Error"; }
  bool HasErrorLabel(std::string_view label) const override { return ContainsLabel(Labels, label); }

  bool NetworkError() const { return HasErrorLabel(driver::NetworkError); }
  bool RetryableRead() const;
  // wireVersion: the server's range, null when unknown.
  bool RetryableWrite(const description::VersionRange* wireVersion) const;
  bool NodeIsRecovering() const;
  bool NodeIsShuttingDown() const;
  bool NotPrimary() const;
  bool NamespaceNotFound() const;
  bool UnsupportedStorageEngine() const;
};

// One failed statement of a write command.
class WriteError final : public base::ErrorBase, public base::LogFields {
 public:
  int64_t Index = 0;
  int64_t Code = 0;
  std::string Msg;
  bsoncore::OwnedDocument Details;  // the server's errInfo; empty when none
  bsoncore::OwnedDocument Raw;      // this write error's own document

  std::string Message() const override { return Msg; }
  std::string TypeName() const override { return "driver.WriteError"; }
  void WriteLogFields(base::LogFieldWriter& w) const override;
};

// "write errors: [{a}, {b}]".
std::string WriteErrorsText(const std::vector<WriteError>& errs);

// Log fields the error kinds of this layer and of the client API share: a code other than 0, labels when
// there are any, and the server's details where user data may be logged (they can quote documents).
void LogCodeField(base::LogFieldWriter& w, int64_t code);
void LogLabelsField(base::LogFieldWriter& w, const std::vector<std::string>& labels);
void LogDetailsField(base::LogFieldWriter& w, const bsoncore::OwnedDocument& details);
// Pointers to each error of errs, for LogFieldWriter::Objects.
template <typename E>
std::vector<const base::LogFields*> LogFieldsOf(const std::vector<E>& errs) {
  std::vector<const base::LogFields*> out;
  out.reserve(errs.size());
  for (const E& e : errs) out.push_back(&e);
  return out;
}

class WriteConcernError final : public base::ErrorBase, public base::LogFields {
 public:
  std::string Name;
  int64_t Code = 0;
  std::string Msg;
  bsoncore::OwnedDocument Details;
  std::vector<std::string> Labels;  // the reply parser puts such labels on the enclosing error
  std::optional<description::TopologyVersion> TopologyVersion;
  bsoncore::OwnedDocument Raw;

  // "(Name) Msg", or Msg alone without a name.
  std::string Message() const override;
  std::string TypeName() const override { return "driver.WriteConcernError"; }
  void WriteLogFields(base::LogFieldWriter& w) const override;

  bool Retryable() const;
  bool NodeIsRecovering() const;
  bool NodeIsShuttingDown() const;
  bool NotPrimary() const;
};

class WriteCommandError final : public base::ErrorBase, public labeledError, public base::LogFields {
 public:
  std::shared_ptr<const driver::WriteConcernError> WriteConcernError;  // may be null
  std::vector<WriteError> WriteErrors;
  std::vector<std::string> Labels;
  bsoncore::OwnedDocument Raw;

  // "write command error: [{<write errors>}, {<write concern error or <nil>>}]".
  std::string Message() const override;
  std::string TypeName() const override { return "driver.WriteCommandError"; }
  void WriteLogFields(base::LogFieldWriter& w) const override;
  bool HasErrorLabel(std::string_view label) const override { return ContainsLabel(Labels, label); }

  // wireVersion: the server's range, null when unknown.
  bool Retryable(const description::VersionRange* wireVersion) const;
  bool UnsupportedStorageEngine() const;
};

// The failure of a legacy query reply.
class QueryFailureError final : public base::ErrorBase {
 public:
  std::string Msg;
  bsoncore::OwnedDocument Response;
  base::Error Wrapped;

  // "Msg: <response text>".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "driver.QueryFailureError"; }
};

// A reply that cannot be decoded.
class ResponseError final : public base::ErrorBase {
 public:
  ResponseError() = default;
  ResponseError(std::string msg, base::Error wrapped) : Msg(std::move(msg)), Wrapped(std::move(wrapped)) {}

  std::string Msg;
  base::Error Wrapped;
  // What the server reported in the reply that could not be read (its write errors, say), kept so that it
  // can still be found by unwrapping; not part of the text.
  base::Error ServerErr;

  // "Msg", or "Msg: <wrapped>".
  std::string Message() const override;
  // Wrapped, then ServerErr, each when set.
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "driver.ResponseError"; }
};

// An operation that lacks a required field.
class InvalidOperationError final : public base::ErrorBase {
 public:
  InvalidOperationError() = default;
  explicit InvalidOperationError(std::string field) : MissingField(std::move(field)) {}

  std::string MissingField;

  // "the <field> field must be set on Operation"
  std::string Message() const override { return "the " + MissingField + " field must be set on Operation"; }
  std::string TypeName() const override { return "driver.InvalidOperationError"; }
};

// Connection-pool failures that say whether the operation may be retried.
class RetryablePoolError {
 public:
  virtual ~RetryablePoolError() = default;
  virtual bool Retryable() const = 0;
};

// Fixed errors of the executor and the reply decoding, compared by identity.
const base::Error& ErrCursorNotFound();
const base::Error& ErrDocumentTooLarge();
const base::Error& ErrMultiDocCommandResponse();
const base::Error& ErrNegativeMaxTime();
const base::Error& ErrNoCursor();
const base::Error& ErrNoDocCommandResponse();
const base::Error& ErrNonPrimaryReadPref();
const base::Error& ErrReplyDocumentMismatch();
const base::Error& ErrUnacknowledgedWrite();
const base::Error& ErrUnsupportedStorageEngine();
const base::Error& errDatabaseNameEmpty();
// "operation not sent to server, as Timeout would be exceeded: context deadline exceeded"; wraps the
// contexts' deadline-exceeded error so it matches that error too.
const base::Error& ErrDeadlineWouldBeExceeded();

// The error a decoded command reply reports: none for a successful reply without write errors, a
// WriteCommandError for a successful one with write or write-concern errors, an Error otherwise. In a successful
// reply, writeErrors that is not an array of documents or writeConcernError that is not a document gives a
// ResponseError; other fields of an unexpected type are skipped; a malformed reply gives the reading error. Under a
// client-side time-out context, code 50 wraps the contexts' deadline-exceeded error.
base::Error ExtractErrorFromServerResponse(const base::Context& ctx, const bsoncore::OwnedDocument& reply);

}  // namespace quarn::driver
