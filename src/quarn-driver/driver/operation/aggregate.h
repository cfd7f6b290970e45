/*
 * Holds the settings of one aggregate command and the hooks the shared base needs to run it.
 * Callers start from NewAggregate, chain setters, call Execute and then take a cursor from the
 * inherited Result, which works on the reply kept in result_. Setters only store values, so a
 * check that depends on the server waits until command builds the body.
 */
#pragma once
// The aggregate command (also for change streams and pipelines that write their output); its reply opens a
// cursor. Used by one task at a time.
#include <utility>
#include <vector>

#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

// Passing itself as the template argument lets the base's setters return Aggregate& and lets
// prepare bind command and processResponse without virtual calls.
class Aggregate : public cursorCommandBase<Aggregate> {
 public:
  static Aggregate NewAggregate(RawDocument pipeline) {
    Aggregate a;
    a.pipeline_ = std::move(pipeline);
    return a;
  }

  Aggregate& AllowDiskUse(bool v) {
    allowDiskUse_ = v;
    return *this;
  }
  Aggregate& BatchSize(int32_t v) {
    batchSize_ = v;
    return *this;
  }
  Aggregate& BypassDocumentValidation(bool v) {
    bypassDocumentValidation_ = v;
    return *this;
  }
  Aggregate& Collation(RawDocument v) {
    collation_ = std::move(v);
    return *this;
  }
  Aggregate& Comment(std::string v) {
    comment_ = std::move(v);
    return *this;
  }
  Aggregate& Hint(OwnedValue v) {
    hint_ = std::move(v);
    return *this;
  }
  Aggregate& MaxTime(std::optional<std::chrono::nanoseconds> v) {
    maxTime_ = v;
    return *this;
  }
  // Replaces the array given to NewAggregate. An empty buffer drops the pipeline key altogether,
  // while an encoded empty array (5 bytes) is still written.
  Aggregate& Pipeline(RawDocument v) {
    pipeline_ = std::move(v);
    return *this;
  }
  Aggregate& Let(RawDocument v) {
    let_ = std::move(v);
    return *this;
  }
  // The caller has to say so: pipeline_ is not searched for an output stage.
  Aggregate& HasOutputStage(bool v) {
    hasOutputStage_ = v;
    return *this;
  }
  // Written in the order given.
  Aggregate& CustomOptions(std::vector<std::pair<std::string, OwnedValue>> v) {
    customOptions_ = std::move(v);
    return *this;
  }
  Aggregate& OmitCSOTMaxTimeMS(bool v) {
    omitCSOTMaxTimeMS_ = v;
    return *this;
  }
  Aggregate& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return *this;
  }
  Aggregate& ReadConcern(std::shared_ptr<const readconcern::ReadConcern> v) {
    readConcern_ = std::move(v);
    return *this;
  }
  Aggregate& ReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    readPreference_ = std::move(v);
    return *this;
  }
  Aggregate& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    writeConcern_ = std::move(v);
    return *this;
  }
  Aggregate& Retry(RetryMode v) {
    retry_ = v;
    return *this;
  }
  Aggregate& Collection(std::string v) {
    collection_ = std::move(v);
    return *this;
  }

  // The executor record keeps a raw pointer to this object, so it must not be moved or destroyed
  // before the call returns.
  base::Status Execute(const base::Context& ctx);
  // Returns a copy; it is a default-constructed value before the first reply and after one that
  // failed to parse.
  CursorResponse ResultCursorResponse() const { return result_; }

  // Public because the base class calls it through a pointer to the derived type.
  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;

 private:
  // Optional keeps "not set" apart from false: AllowDiskUse(false) writes the key, no call leaves
  // it out.
  std::optional<bool> allowDiskUse_;
  std::optional<int32_t> batchSize_;
  std::optional<bool> bypassDocumentValidation_;
  RawDocument collation_;
  std::optional<std::string> comment_;
  OwnedValue hint_;
  std::optional<std::chrono::nanoseconds> maxTime_;
  RawDocument pipeline_;
  std::string collection_;
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  std::optional<RetryMode> retry_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  RawDocument let_;
  bool hasOutputStage_ = false;
  std::vector<std::pair<std::string, OwnedValue>> customOptions_;
  std::optional<std::chrono::nanoseconds> timeout_;
  bool omitCSOTMaxTimeMS_ = false;
};

}  // namespace quarn::driver::operation
