#pragma once
// The command layer's error records and fixed error values. Records are immutable once built and may be
// shared between threads.
//
// Field names follow the records' names, except that the message field is `Msg`: Message() is the
// error's text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/owned_document.h"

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

// A failed command as the server reported it.
class Error final : public base::ErrorBase, public labeledError {
 public:
  int32_t Code = 0;
  std::string Msg;
  std::vector<std::string> Labels;
  std::string Name;
  base::Error Wrapped;
  bsoncore::OwnedDocument Raw;  // the reply document

  // "(Name) Msg", or " Msg" without a name, then ": <wrapped>" when something is wrapped.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "driver.Error"; }
  bool HasErrorLabel(std::string_view label) const override { return ContainsLabel(Labels, label); }
};

// One failed statement of a write command.
class WriteError final : public base::ErrorBase {
 public:
  int64_t Index = 0;
  int64_t Code = 0;
  std::string Msg;
  bsoncore::OwnedDocument Details;  // the server's errInfo; empty when none
  bsoncore::OwnedDocument Raw;      // this write error's own document

  std::string Message() const override { return Msg; }
  std::string TypeName() const override { return "driver.WriteError"; }
};

// "write errors: [{a}, {b}]".
std::string WriteErrorsText(const std::vector<WriteError>& errs);

class WriteConcernError final : public base::ErrorBase {
 public:
  std::string Name;
  int64_t Code = 0;
  std::string Msg;
  bsoncore::OwnedDocument Details;
  std::vector<std::string> Labels;
  bsoncore::OwnedDocument Raw;

  // "(Name) Msg", or Msg alone without a name.
  std::string Message() const override;
  std::string TypeName() const override { return "driver.WriteConcernError"; }
};

class WriteCommandError final : public base::ErrorBase, public labeledError {
 public:
  std::shared_ptr<const driver::WriteConcernError> WriteConcernError;  // may be null
  std::vector<WriteError> WriteErrors;
  std::vector<std::string> Labels;
  bsoncore::OwnedDocument Raw;

  // "write command error: [{<write errors>}, {<write concern error or <nil>>}]".
  std::string Message() const override;
  std::string TypeName() const override { return "driver.WriteCommandError"; }
  bool HasErrorLabel(std::string_view label) const override { return ContainsLabel(Labels, label); }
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

// Connection-pool failures that say whether the operation may be retried.
class RetryablePoolError {
 public:
  virtual ~RetryablePoolError() = default;
  virtual bool Retryable() const = 0;
};

// "an inserted document is too large".
const base::Error& ErrDocumentTooLarge();
// "operation not sent to server, as Timeout would be exceeded: context deadline exceeded"; wraps the
// contexts' deadline-exceeded error so it matches that error too.
const base::Error& ErrDeadlineWouldBeExceeded();

}  // namespace quarn::driver
