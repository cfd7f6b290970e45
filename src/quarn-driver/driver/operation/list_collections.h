/*
 * Declares a command object that is filled through chained setters and then run by Execute, which
 * hands the options to an operation while command writes the body. What the cursor base provides
 * completes it, as no result is stored here.
 */
#pragma once
// The listCollections command; its reply opens a cursor. Used by one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

class ListCollections : public cursorCommandBase<ListCollections> {
 public:
  // The filter is fixed at creation and has no setter.
  static ListCollections NewListCollections(RawDocument filter) {
    ListCollections l;
    l.filter_ = std::move(filter);
    return l;
  }

  ListCollections& NameOnly(bool v) {
    nameOnly_ = v;
    return *this;
  }
  ListCollections& AuthorizedCollections(bool v) {
    authorizedCollections_ = v;
    return *this;
  }
  ListCollections& BatchSize(int32_t v) {
    batchSize_ = v;
    return *this;
  }
  ListCollections& ReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    readPreference_ = std::move(v);
    return *this;
  }
  ListCollections& Retry(RetryMode v) {
    retry_ = v;
    return *this;
  }
  ListCollections& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return *this;
  }

  base::Status Execute(const base::Context& ctx);

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;

 private:
  RawDocument filter_;
  // Empty until the setter runs, which keeps an unset flag distinct from an explicit false.
  std::optional<bool> nameOnly_, authorizedCollections_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  // Stays empty unless Retry is called, so the operation can tell no choice from a chosen mode.
  std::optional<RetryMode> retry_;
  std::optional<int32_t> batchSize_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

}  // namespace quarn::driver::operation
