/*
 * Holds the many options of a find command and declares how it is encoded and run. NewFind takes
 * the filter, chained setters add the rest, and Execute starts it. Some options become fields of
 * the command, while others, such as the logger, the retry mode and the timeouts, only configure
 * the Operation. The class derives from cursorCommandBase and declares no result of its own.
 */
#pragma once
// The find command; its reply opens a cursor. Used by one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::internal::logger {
// A forward declaration is enough here, because a shared_ptr member may point to an incomplete
// type.
class Logger;
}

namespace quarn::driver::operation {

class Find : public cursorCommandBase<Find> {
 public:
  // The filter can only be set here; no setter replaces it afterwards.
  static Find NewFind(RawDocument filter) {
    Find f;
    f.filter_ = std::move(filter);
    return f;
  }

  Find& AllowDiskUse(bool v) {
    allowDiskUse_ = v;
    return *this;
  }
  Find& AllowPartialResults(bool v) {
    allowPartialResults_ = v;
    return *this;
  }
  Find& AwaitData(bool v) {
    awaitData_ = v;
    return *this;
  }
  // A 32-bit value, unlike Limit and Skip, which take 64 bits. It sizes a batch and does not cap
  // the total: with a limit of 10 and a batch size of 4, the batches hold 4, 4 and 2 documents.
  Find& BatchSize(int32_t v) {
    batchSize_ = v;
    return *this;
  }
  Find& Collation(RawDocument v) {
    collation_ = std::move(v);
    return *this;
  }
  // Takes a string only, whereas the count and findAndModify operations accept a BSON value of any
  // type.
  Find& Comment(std::string v) {
    comment_ = std::move(v);
    return *this;
  }
  // A value and not a document, since the server accepts either an index name or an index key
  // pattern.
  Find& Hint(OwnedValue v) {
    hint_ = std::move(v);
    return *this;
  }
  Find& Let(RawDocument v) {
    let_ = std::move(v);
    return *this;
  }
  Find& Limit(int64_t v) {
    limit_ = v;
    return *this;
  }
  // An upper bound on index keys, exclusive on the server, and not a number of documents; Min is
  // the inclusive lower bound.
  Find& Max(RawDocument v) {
    max_ = std::move(v);
    return *this;
  }
  Find& MaxTime(std::optional<std::chrono::nanoseconds> v) {
    maxTime_ = v;
    return *this;
  }
  Find& Min(RawDocument v) {
    min_ = std::move(v);
    return *this;
  }
  Find& NoCursorTimeout(bool v) {
    noCursorTimeout_ = v;
    return *this;
  }
  Find& OplogReplay(bool v) {
    oplogReplay_ = v;
    return *this;
  }
  Find& Projection(RawDocument v) {
    projection_ = std::move(v);
    return *this;
  }
  Find& ReturnKey(bool v) {
    returnKey_ = v;
    return *this;
  }
  Find& ShowRecordID(bool v) {
    showRecordID_ = v;
    return *this;
  }
  Find& SingleBatch(bool v) {
    singleBatch_ = v;
    return *this;
  }
  Find& Skip(int64_t v) {
    skip_ = v;
    return *this;
  }
  Find& Snapshot(bool v) {
    snapshot_ = v;
    return *this;
  }
  Find& Sort(RawDocument v) {
    sort_ = std::move(v);
    return *this;
  }
  Find& Tailable(bool v) {
    tailable_ = v;
    return *this;
  }
  Find& Collection(std::string v) {
    collection_ = std::move(v);
    return *this;
  }
  Find& ReadConcern(std::shared_ptr<const readconcern::ReadConcern> v) {
    readConcern_ = std::move(v);
    return *this;
  }
  Find& ReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    readPreference_ = std::move(v);
    return *this;
  }
  Find& Retry(RetryMode v) {
    retry_ = v;
    return *this;
  }
  Find& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return *this;
  }
  // Passed on to the Operation and not written into the command by command().
  Find& OmitCSOTMaxTimeMS(bool v) {
    omitCSOTMaxTimeMS_ = v;
    return *this;
  }
  Find& Logger(std::shared_ptr<internal::logger::Logger> v) {
    logger_ = std::move(v);
    return *this;
  }

  base::Status Execute(const base::Context& ctx);

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;

 private:
  // Each flag has three states, unset, false and true, so an explicit false can be told from no
  // choice.
  std::optional<bool> allowDiskUse_, allowPartialResults_, awaitData_;
  std::optional<int32_t> batchSize_;
  RawDocument collation_;
  std::optional<std::string> comment_;
  RawDocument filter_;
  OwnedValue hint_;
  RawDocument let_;
  std::optional<int64_t> limit_;
  RawDocument max_;
  std::optional<std::chrono::nanoseconds> maxTime_;
  RawDocument min_;
  std::optional<bool> noCursorTimeout_, oplogReplay_;
  RawDocument projection_;
  std::optional<bool> returnKey_, showRecordID_, singleBatch_;
  std::optional<int64_t> skip_;
  std::optional<bool> snapshot_;
  RawDocument sort_;
  std::optional<bool> tailable_;
  std::string collection_;
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  std::optional<RetryMode> retry_;
  std::optional<std::chrono::nanoseconds> timeout_;
  // A plain bool, unlike the other flags: not calling the setter is the same as passing false.
  bool omitCSOTMaxTimeMS_ = false;
  std::shared_ptr<internal::logger::Logger> logger_;
};

}  // namespace quarn::driver::operation
