/*
 * Builds and runs three commands, using builder classes whose setters return the object itself so
 * that calls chain and end in Execute. Execute gets an Operation from the inherited prepare, fills
 * in what is particular to its command and runs it, passing on the first error. In each class
 * command supplies the body fields and processResponse accepts the reply without reading it. The
 * two transaction commands share one base and differ in kName and in the time limit that commit
 * alone accepts.
 */
#pragma once
// The commands that end server-side state: commitTransaction and abortTransaction (the transaction state and
// recovery token live in the session) and endSessions. None keeps a result. Used by one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

// What commit and abort share: the recovery token, the write concern and the retry mode.
template <typename Derived>
class transactionEndBase : public commandBase<Derived> {
 public:
  Derived& RecoveryToken(RawDocument v) {
    recoveryToken_ = std::move(v);
    return this->self();
  }
  Derived& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    writeConcern_ = std::move(v);
    return this->self();
  }
  Derived& Retry(RetryMode v) {
    retry_ = v;
    return this->self();
  }

  // The field name is the same kName that transactionOperation puts in op.Name, so a derived class
  // must define it or neither method compiles.
  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
    bsoncore::AppendInt32Element(dst, Derived::kName, 1);
    appendDocument(dst, "recoveryToken", recoveryToken_);
    return nullptr;
  }
  base::Status processResponse(const ResponseInfo&) { return nullptr; }

 protected:
  base::Result<Operation> transactionOperation(std::string_view typeName) {
    // The base class depends on Derived, so prepare is found only through this->; the derived
    // classes below can call transactionOperation without it.
    KL_ASSIGN_OR_RETURN(Operation op, this->prepare(typeName));
    op.Name = Derived::kName;
    // Being a write has effects elsewhere: addSession sends a txnNumber when the session has
    // RetryWrite set, and createReadPref leaves the read preference out.
    op.Type = driver::Type::Write;
    op.WriteConcern = writeConcern_;
    op.RetryMode = retry_;
    return op;
  }

  RawDocument recoveryToken_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::optional<RetryMode> retry_;
};

class CommitTransaction : public transactionEndBase<CommitTransaction> {
 public:
  static constexpr const char* kName = "commitTransaction";
  static CommitTransaction NewCommitTransaction() { return CommitTransaction(); }
  CommitTransaction& MaxTime(std::optional<std::chrono::nanoseconds> v) {
    maxTime_ = v;
    return *this;
  }
  base::Status Execute(const base::Context& ctx) {
    KL_ASSIGN_OR_RETURN(Operation op, transactionOperation("CommitTransaction"));
    op.MaxTime = maxTime_;
    return op.Execute(ctx);
  }

 private:
  std::optional<std::chrono::nanoseconds> maxTime_;
};

class AbortTransaction : public transactionEndBase<AbortTransaction> {
 public:
  static constexpr const char* kName = "abortTransaction";
  static AbortTransaction NewAbortTransaction() { return AbortTransaction(); }
  base::Status Execute(const base::Context& ctx) {
    KL_ASSIGN_OR_RETURN(Operation op, transactionOperation("AbortTransaction"));
    return op.Execute(ctx);
  }
};

class EndSessions : public commandBase<EndSessions> {
 public:
  // The caller's array of session id documents.
  static EndSessions NewEndSessions(RawDocument sessionIDs) {
    EndSessions e;
    e.sessionIDs_ = std::move(sessionIDs);
    return e;
  }
  // Replaces the whole array given to NewEndSessions; it does not add to it.
  EndSessions& SessionIDs(RawDocument v) {
    sessionIDs_ = std::move(v);
    return *this;
  }

  base::Status Execute(const base::Context& ctx) {
    KL_ASSIGN_OR_RETURN(Operation op, prepare("EndSessions"));
    op.Name = "endSessions";
    return op.Execute(ctx);
  }
  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
    appendArray(dst, "endSessions", sessionIDs_);
    return nullptr;
  }
  base::Status processResponse(const ResponseInfo&) { return nullptr; }

 private:
  RawDocument sessionIDs_;
};

}  // namespace quarn::driver::operation
