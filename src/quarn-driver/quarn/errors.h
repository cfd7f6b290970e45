#pragma once
// The errors that callers of the client API see, and the classifiers the rest of the system uses on them:
// IsDuplicateKeyError, IsTimeout and errorHasLabel. Records are immutable once built; thread-safe.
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
#include "quarn-driver/driver/errors.h"

namespace quarn {

class WriteModel;

// An error offering HasErrorLabel (the command layer's and the client API's labelled errors).
using LabeledError = driver::labeledError;

// An error that came from a server: CommandError, WriteError, WriteException, BulkWriteError and
// BulkWriteException.
class ServerError : public LabeledError {
 public:
  virtual bool HasErrorCode(int64_t code) const = 0;
  virtual bool HasErrorCodeWithMessage(int64_t code, std::string_view message) const = 0;
  virtual bool HasErrorMessage(std::string_view message) const = 0;

 private:
  virtual void serverError() const {}
};

class CommandError final : public base::ErrorBase, public ServerError, public base::LogFields {
 public:
  int32_t Code = 0;
  std::string Msg;
  std::vector<std::string> Labels;
  std::string Name;
  base::Error Wrapped;
  bsoncore::OwnedDocument Raw;

  // "(Name) Msg", or Msg alone without a name.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "quarn.CommandError"; }
  void WriteLogFields(base::LogFieldWriter& w) const override;
  bool HasErrorCode(int64_t code) const override { return Code == code; }
  bool HasErrorLabel(std::string_view label) const override { return driver::ContainsLabel(Labels, label); }
  bool HasErrorMessage(std::string_view message) const override;
  bool HasErrorCodeWithMessage(int64_t code, std::string_view message) const override;
  // Code 50 or the name "MaxTimeMSExpired".
  bool IsMaxTimeMSExpiredError() const { return Code == 50 || Name == "MaxTimeMSExpired"; }
};

class WriteError final : public base::ErrorBase, public ServerError, public base::LogFields {
 public:
  int64_t Index = 0;
  int64_t Code = 0;
  std::string Msg;
  bsoncore::OwnedDocument Details;  // empty when the server sent none
  bsoncore::OwnedDocument Raw;

  // Msg, then ": " and the details document's text when there are details.
  std::string Message() const override;
  std::string TypeName() const override { return "quarn.WriteError"; }
  void WriteLogFields(base::LogFieldWriter& w) const override;
  bool HasErrorCode(int64_t code) const override { return Code == code; }
  bool HasErrorLabel(std::string_view) const override { return false; }
  bool HasErrorMessage(std::string_view message) const override;
  bool HasErrorCodeWithMessage(int64_t code, std::string_view message) const override;
};

// "write errors: " and the joined batch of texts.
std::string WriteErrorsText(const std::vector<WriteError>& errs);

class WriteConcernError final : public base::ErrorBase, public base::LogFields {
 public:
  std::string Name;
  int64_t Code = 0;
  std::string Msg;
  bsoncore::OwnedDocument Details;
  bsoncore::OwnedDocument Raw;

  std::string Message() const override;
  std::string TypeName() const override { return "quarn.WriteConcernError"; }
  void WriteLogFields(base::LogFieldWriter& w) const override;
  bool IsMaxTimeMSExpiredError() const { return Code == 50; }
};

class WriteException final : public base::ErrorBase, public ServerError, public base::LogFields {
 public:
  std::shared_ptr<const quarn::WriteConcernError> WriteConcernError;  // may be null
  std::vector<WriteError> WriteErrors;
  std::vector<std::string> Labels;
  bsoncore::OwnedDocument Raw;

  // "write exception: " and the causes ("write concern error: …", "write errors: […]") joined with ", ",
  // or "no causes".
  std::string Message() const override;
  std::string TypeName() const override { return "quarn.WriteException"; }
  void WriteLogFields(base::LogFieldWriter& w) const override;
  bool HasErrorCode(int64_t code) const override;
  bool HasErrorLabel(std::string_view label) const override { return driver::ContainsLabel(Labels, label); }
  bool HasErrorMessage(std::string_view message) const override;
  bool HasErrorCodeWithMessage(int64_t code, std::string_view message) const override;
};

// One failed model of a bulk write: its write error's fields and operations are its own.
class BulkWriteError final : public base::ErrorBase, public ServerError, public base::LogFields {
 public:
  quarn::WriteError WriteError;
  std::shared_ptr<const WriteModel> Request;  // the model whose statement failed

  std::string Message() const override { return WriteError.Message(); }
  std::string TypeName() const override { return "quarn.BulkWriteError"; }
  void WriteLogFields(base::LogFieldWriter& w) const override;
  bool HasErrorCode(int64_t code) const override { return WriteError.HasErrorCode(code); }
  bool HasErrorLabel(std::string_view) const override { return false; }
  bool HasErrorMessage(std::string_view message) const override { return WriteError.HasErrorMessage(message); }
  bool HasErrorCodeWithMessage(int64_t code, std::string_view message) const override {
    return WriteError.HasErrorCodeWithMessage(code, message);
  }
};

class BulkWriteException final : public base::ErrorBase, public ServerError {
 public:
  std::shared_ptr<const quarn::WriteConcernError> WriteConcernError;  // may be null
  std::vector<BulkWriteError> WriteErrors;
  std::vector<std::string> Labels;

  std::string Message() const override;
  std::string TypeName() const override { return "quarn.BulkWriteException"; }
  bool HasErrorCode(int64_t code) const override;
  bool HasErrorLabel(std::string_view label) const override { return driver::ContainsLabel(Labels, label); }
  bool HasErrorMessage(std::string_view message) const override;
  bool HasErrorCodeWithMessage(int64_t code, std::string_view message) const override;
};

// A value that failed to encode as a BSON document.
class MarshalError final : public base::ErrorBase {
 public:
  std::string ValueType;  // the name of the value's type
  base::Error Err;

  // "cannot marshal type %s to a BSON Document: %v".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "quarn.MarshalError"; }
};

// A failure of the client-side encryption library.
class QuarncryptError final : public base::ErrorBase {
 public:
  int32_t Code = 0;
  std::string Msg;

  // "quarncrypt error %d: %v".
  std::string Message() const override;
  std::string TypeName() const override { return "quarn.QuarncryptError"; }
};

// "quarn: no documents in result".
const base::Error& ErrNoDocuments();
// "cannot provide resume functionality when the resume token is missing".
const base::Error& ErrMissingResumeToken();
// "cursor is nil".
const base::Error& ErrNilCursor();
// "unacknowledged write": the very value the command layer returns, so either name matches it.
const base::Error& ErrUnacknowledgedWrite();
// "invalid index value".
const base::Error& ErrInvalidIndexValue();
// "multiple indexes would be dropped".
const base::Error& ErrMultipleIndexDrop();

// "[a, b, …]"; once the text passes 2000 bytes, "+N more errors..." replaces the rest.
std::string joinBatchErrors(const std::vector<std::string>& texts);

// The first ServerError in err's chain has code 11000, 11001 or 12582, or code 16460 with a message
// containing " E11000 " (in one entry).
bool IsDuplicateKeyError(const base::Error& err);

// Time-outs of every kind the driver reports (see the rules in errors.cpp).
bool IsTimeout(const base::Error& err);

// Walks err and its single wrapped causes; true when one of them offers HasErrorLabel and has the label.
bool errorHasLabel(const base::Error& err, std::string_view label);

// The first ServerError in err's chain (depth first), or null. The pointer lives as long as err.
const ServerError* FirstServerError(const base::Error& err);

}  // namespace quarn
