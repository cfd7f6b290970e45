/*
 * Declares the count operation together with a base that other single-reply reads can derive from,
 * as Distinct does. The base stores the options through chained setters, and its run() copies them
 * into an Operation and executes it. A derived class adds the command body, the reply parsing and
 * a result to be read after Execute.
 */
#pragma once
// The count command. A collection that does not exist counts 0. Used by one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

struct CountResult {
  int64_t N = 0;
};

// The options of the reads with a single reply: read concern and preference, retry, time limits, a comment.
template <typename Derived>
class singleReadBase : public commandBase<Derived> {
 public:
  // The setters return the derived type, so a chain can go on with setters that only the derived
  // class has, such as Distinct's Collation.
  Derived& Collection(std::string v) {
    collection_ = std::move(v);
    return this->self();
  }
  Derived& Comment(OwnedValue v) {
    comment_ = std::move(v);
    return this->self();
  }
  Derived& MaxTime(std::optional<std::chrono::nanoseconds> v) {
    maxTime_ = v;
    return this->self();
  }
  Derived& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return this->self();
  }
  Derived& ReadConcern(std::shared_ptr<const readconcern::ReadConcern> v) {
    readConcern_ = std::move(v);
    return this->self();
  }
  Derived& ReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    readPreference_ = std::move(v);
    return this->self();
  }
  Derived& Retry(RetryMode v) {
    retry_ = v;
    return this->self();
  }

 protected:
  // An error from prepare() returns before anything is executed. The options are copied and not
  // moved, so they stay set on this object afterwards.
  base::Status run(const base::Context& ctx, std::string_view typeName, std::string name) {
    // The explicit this-> is required: prepare() comes from a base that depends on Derived, where
    // an unqualified name is not looked up.
    KL_ASSIGN_OR_RETURN(Operation op, this->prepare(typeName));
    op.Name = std::move(name);
    op.Type = driver::Type::Read;
    op.ReadConcern = readConcern_;
    op.ReadPreference = readPreference_;
    op.RetryMode = retry_;
    op.MaxTime = maxTime_;
    op.Timeout = timeout_;
    return op.Execute(ctx);
  }

  std::string collection_;
  OwnedValue comment_;
  std::optional<std::chrono::nanoseconds> maxTime_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  // Empty until Retry() is called, which keeps "not chosen" apart from every RetryMode value.
  std::optional<RetryMode> retry_;
};

class Count : public singleReadBase<Count> {
 public:
  static Count NewCount() { return Count(); }

  base::Status Execute(const base::Context& ctx);
  CountResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  CountResult result_;
};

}  // namespace quarn::driver::operation
