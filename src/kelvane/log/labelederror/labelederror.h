#pragma once
// LabeledError: an error that wraps another one and carries labels and context fields (cluster,
// database, collection, index, partition, operation, command). Labels and context never appear in the
// error's text; the log renderer prints them.
//
// Thread-safety: an error never changes once made, so it may be shared freely. The With… setters return a
// new error with the change (which still answers Is() for the error it was made from); the error they are
// called on, a process-wide sentinel included, stays as it was.
#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stack_error.h"
#include "kelvane/log/logger/log_object.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::labelederror {

// A label's text is its name.
class Label {
 public:
  Label() = default;
  explicit Label(std::string_view name) : name_(name) {}
  const std::string& String() const { return name_; }
  friend bool operator==(const Label&, const Label&) = default;

 private:
  std::string name_;
};

inline const Label NonTransientError{"nonTransientError"};
inline const Label InvalidConnectionStringError{"invalidConnectionStringError"};
inline const Label UnsupportedKelvaneOperationError{"unsupportedKelvaneOperationError"};
inline const Label UnsupportedOperationOnSourceError{"unsupportedOperationOnSourceError"};
inline const Label InvalidUserInputError{"invalidUserInputError"};
inline const Label InvariantError{"invariantError"};
inline const Label UnsupportedCollectionTypeError{"unsupportedCollectionTypeError"};
inline const Label InvalidInitialState{"invalidInitialState"};
inline const Label VerifierError{"verifierError"};
inline const Label VerifierMismatch{"verifierMismatch"};
inline const Label ConflictingNamespaceError{"conflictingNamespaceError"};
inline const Label UnsupportedDDLOperationOnPre60SourceError{"unsupportedDDLOperationOnPre60SourceError"};
inline const Label TimedOutWhileReadingDocsForPartitionError{"timedOutWhileReadingDocsForPartitionError"};
inline const Label ServerError{"serverError"};
inline const Label ServerTimeoutError{"serverTimeoutError"};
inline const Label DriverError{"driverError"};
inline const Label DriverTimeoutError{"driverTimeoutError"};

// The server error code whose reply lists the documents that keep an index from becoming unique.
inline constexpr int cannotConvertIndexToUniqueErrorCode = 359;

class LabeledError;

// The one implementation. Found in a chain with base::As<implLabeledError>.
class implLabeledError final : public base::ErrorBase, public base::Causer {
 public:
  explicit implLabeledError(base::Error err) : err_(std::move(err)) {}
  implLabeledError(const implLabeledError& other);  // copies every field; the label set is cloned

  std::string Message() const override { return err_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  base::Error Cause() const override { return base::Cause(err_); }
  // A copy made by a With… setter is still the error it was made from.
  bool Is(const base::Error& target) const override { return origin_ && target.get() == origin_.get(); }

 private:
  friend class LabeledError;
  friend LabeledError makeLabeled(base::Error err, const Label* begin, const Label* end);
  // The first error of the copy chain (null for an error made directly).
  std::shared_ptr<const implLabeledError> origin_;
  base::Error err_;
  std::vector<Label> labels_;  // unique; kept in the order added
  std::string clientType_;
  std::string database_;
  std::string remapSrcDatabase_;
  std::string remapDstDatabase_;
  std::string collection_;
  std::optional<quarnlib::uuid::UUID> collectionUUID_;
  std::string indexName_;
  std::shared_ptr<const logger::LogObject> partition_;
  std::string operationDescription_;
  std::string failedCommand_;
  quarn::bson::primitive::D failedRunCommand_;
  std::string transactionIdentifier_;
};

// A handle to a labelled error; nil, or shared with every copy. Converts to base::Error with the same
// identity, so it can be returned wherever an error is expected and found again with FromError.
class LabeledError {
 public:
  LabeledError() = default;
  LabeledError(std::nullptr_t) {}  // NOLINT: lets functions `return nullptr;`
  explicit LabeledError(std::shared_ptr<implLabeledError> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }
  operator base::Error() const { return base::Error(impl_); }  // NOLINT(implicit)
  base::Error AsError() const { return base::Error(impl_); }

  // The wrapped error's text, nothing else.
  std::string Error() const;
  base::Error Unwrap() const;
  // The root cause of the wrapped error (see base::Cause).
  base::Error Cause() const;
  // A copy of the label set.
  std::vector<Label> Labels() const;

  const std::string& ClientType() const;
  const std::string& Database() const;
  const std::string& RemapSourceDatabase() const;
  const std::string& RemapDestinationDatabase() const;
  const std::string& Collection() const;
  const std::optional<quarnlib::uuid::UUID>& CollectionUUID() const;
  const std::string& IndexName() const;
  const std::shared_ptr<const logger::LogObject>& Partition() const;
  const std::string& OperationDescription() const;
  const std::string& FailedCommand() const;
  // Empty when not set.
  const quarn::bson::primitive::D& FailedRunCommand() const;
  const std::string& TransactionIdentifier() const;

  // The setters change this error in place and return it.
  [[nodiscard]] LabeledError WithLabels(std::initializer_list<Label> labels) const;
  [[nodiscard]] LabeledError WithLabels(const std::vector<Label>& labels) const;
  [[nodiscard]] LabeledError WithError(base::Error err) const;
  template <typename T>
  [[nodiscard]] LabeledError WithClientType(const T& side) const {
    return WithClientTypeText(side.String());
  }
  [[nodiscard]] LabeledError WithClientTypeText(std::string_view side) const;
  [[nodiscard]] LabeledError WithDatabase(std::string_view dbName) const;
  // Equal names set the database; different names set the two remap fields.
  [[nodiscard]] LabeledError WithSourceAndDestinationDatabase(std::string_view srcDBName,
                                                              std::string_view dstDBName) const;
  [[nodiscard]] LabeledError WithCollection(std::string_view collName) const;
  [[nodiscard]] LabeledError WithCollectionUUID(const quarnlib::uuid::UUID& collUUID) const;
  [[nodiscard]] LabeledError WithIndexName(std::string_view indexName) const;
  [[nodiscard]] LabeledError WithPartition(std::shared_ptr<const logger::LogObject> partition) const;
  [[nodiscard]] LabeledError WithOperationDescription(std::string_view operationDescription) const;
  [[nodiscard]] LabeledError WithFailedCommand(std::string_view failedCommand) const;
  [[nodiscard]] LabeledError WithFailedRunCommand(quarn::bson::primitive::D failedRunCommand) const;
  [[nodiscard]] LabeledError WithTransactionIdentifier(std::string_view transactionIdentifier) const;

  implLabeledError* impl() const { return impl_.get(); }
  friend bool operator==(const LabeledError& a, const LabeledError& b) { return a.impl_ == b.impl_; }
  friend bool operator==(const LabeledError& a, std::nullptr_t) { return a.impl_ == nullptr; }

 private:
  implLabeledError& checked() const;
  // A copy of this error with fn applied to it; this error stays as it was.
  template <typename Fn>
  LabeledError changed(Fn&& fn) const {
    auto copy = std::make_shared<implLabeledError>(checked());
    copy->origin_ = impl_->origin_ ? impl_->origin_ : impl_;
    fn(*copy);
    return LabeledError(std::move(copy));
  }
  friend LabeledError makeLabeled(base::Error err, const Label* begin, const Label* end);
  std::shared_ptr<implLabeledError> impl_;
};

// The outermost labelled error in err's chain (depth first), or nil.
LabeledError FromError(const base::Error& err);

// A new error whose wrapped error is a fresh message error carrying the caller's stack.
[[gnu::noinline]] LabeledError New(std::string_view message, std::vector<Label> labels = {});

[[gnu::noinline]] LabeledError NewWithStackSkip(std::string message, int skip);

template <typename... Args>
[[gnu::noinline]] LabeledError Newf(fmt::format_string<Args...> format, Args&&... args) {
  return NewWithStackSkip(fmt::format(format, std::forward<Args>(args)...), 1);
}

// Nil for nil; else wraps err unchanged, with no labels and no context (an inner labelled error's
// labels and context stay only in the chain).
LabeledError NewFromError(base::Error err);

// Nil for nil; else err wrapped with the message ("<message>: <inner text>", stack captured).
[[gnu::noinline]] LabeledError NewFromErrorWithMsg(base::Error err, std::string_view message,
                                                   std::vector<Label> labels = {});

[[gnu::noinline]] LabeledError WrapWithStackSkip(base::Error err, std::string_view message, int skip);

template <typename... Args>
[[gnu::noinline]] LabeledError NewFromErrorWithMsgf(base::Error err, fmt::format_string<Args...> format,
                                                    Args&&... args) {
  if (!err) return nullptr;
  return WrapWithStackSkip(std::move(err), fmt::format(format, std::forward<Args>(args)...), 1);
}

// Nil for nil; else err wrapped unchanged (same text, no stack) with the labels.
LabeledError NewFromErrorWithLabels(base::Error err, std::vector<Label> labels);

// A driver command error as a labelled error: kelvane/core/drivererror/driver_error.h (it knows the
// client API's errors, which this library does not link).

// A copy of err (labels cloned, context copied) whose wrapped error is err itself wrapped with the
// message, which is taken literally. err is not changed. Nil for nil.
[[gnu::noinline]] LabeledError Wrap(const LabeledError& err, std::string_view message);

[[gnu::noinline]] LabeledError WrapSkip(const LabeledError& err, std::string message, int skip);

template <typename... Args>
[[gnu::noinline]] LabeledError Wrapf(const LabeledError& err, fmt::format_string<Args...> format, Args&&... args) {
  if (!err) return nullptr;
  return WrapSkip(err, fmt::format(format, std::forward<Args>(args)...), 1);
}

}  // namespace kelvane::labelederror
