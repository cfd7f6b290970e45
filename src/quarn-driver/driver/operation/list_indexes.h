/*
 * Declares the listIndexes command, filled through chained setters and run by Execute. The object
 * keeps options only: the reply is left to the cursor base.
 */
#pragma once
// The listIndexes command; its reply opens a cursor. Used by one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

class ListIndexes : public cursorCommandBase<ListIndexes> {
 public:
  // Starts with no collection name; Collection has to be called before Execute, since command
  // writes the name as it stands.
  static ListIndexes NewListIndexes() { return ListIndexes(); }

  ListIndexes& BatchSize(int32_t v) {
    batchSize_ = v;
    return *this;
  }
  ListIndexes& MaxTime(std::optional<std::chrono::nanoseconds> v) {
    maxTime_ = v;
    return *this;
  }
  ListIndexes& Collection(std::string v) {
    collection_ = std::move(v);
    return *this;
  }
  ListIndexes& Retry(RetryMode v) {
    retry_ = v;
    return *this;
  }
  ListIndexes& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return *this;
  }

  base::Status Execute(const base::Context& ctx);

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;

 private:
  // The empty optional marks a batch size that was not chosen, which a plain 0 could not do.
  std::optional<int32_t> batchSize_;
  std::optional<std::chrono::nanoseconds> maxTime_;
  std::string collection_;
  std::optional<RetryMode> retry_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

}  // namespace quarn::driver::operation
