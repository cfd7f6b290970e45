/*
 * Holds the options of a findAndModify command and the two-part result of running it.
 * NewFindAndModify takes the query, chained setters choose the change and its limits, and Execute
 * sends it. processResponse then fills the result, which Result() hands out as a copy. The setters
 * do not check whether the options fit together.
 */
#pragma once
// The findAndModify command: changes one document and returns it. Used by one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

struct LastErrorObject {
  // False also when the reply carries no such field.
  bool UpdatedExisting = false;
  bson::primitive::Any Upserted;  // the id of an inserted document
};

struct FindAndModifyResult {
  bsoncore::OwnedDocument Value;  // empty when the reply holds null
  // The type is qualified because the member has the same name; unqualified, that name would
  // change its meaning inside the struct.
  operation::LastErrorObject LastErrorObject;
};

class FindAndModify : public commandBase<FindAndModify> {
 public:
  // The query is fixed here and has no setter.
  static FindAndModify NewFindAndModify(RawDocument query) {
    FindAndModify f;
    f.query_ = std::move(query);
    return f;
  }

  FindAndModify& ArrayFilters(RawDocument v) {
    arrayFilters_ = std::move(v);
    return *this;
  }
  FindAndModify& BypassDocumentValidation(bool v) {
    bypassDocumentValidation_ = v;
    return *this;
  }
  FindAndModify& Collation(RawDocument v) {
    collation_ = std::move(v);
    return *this;
  }
  FindAndModify& Comment(OwnedValue v) {
    comment_ = std::move(v);
    return *this;
  }
  // Selects the fields of the returned document; it does not limit what is changed.
  FindAndModify& Fields(RawDocument v) {
    fields_ = std::move(v);
    return *this;
  }
  FindAndModify& MaxTime(std::optional<std::chrono::nanoseconds> v) {
    maxTime_ = v;
    return *this;
  }
  // Sent under the key "new". True asks for the document as it is after the change; the server
  // otherwise returns it as it was before.
  FindAndModify& NewDocument(bool v) {
    newDocument_ = v;
    return *this;
  }
  // Deletes the matched document; the server does not accept this together with an update.
  FindAndModify& Remove(bool v) {
    remove_ = v;
    return *this;
  }
  FindAndModify& Sort(RawDocument v) {
    sort_ = std::move(v);
    return *this;
  }
  // An update document or a pipeline array.
  FindAndModify& Update(OwnedValue v) {
    // The value keeps its BSON type beside its bytes, which is how the two forms stay distinct
    // when written.
    update_ = std::move(v);
    return *this;
  }
  FindAndModify& Upsert(bool v) {
    upsert_ = v;
    return *this;
  }
  FindAndModify& Hint(OwnedValue v) {
    hint_ = std::move(v);
    return *this;
  }
  FindAndModify& Let(RawDocument v) {
    let_ = std::move(v);
    return *this;
  }
  FindAndModify& Collection(std::string v) {
    collection_ = std::move(v);
    return *this;
  }
  FindAndModify& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    writeConcern_ = std::move(v);
    return *this;
  }
  FindAndModify& Retry(RetryMode v) {
    retry_ = v;
    return *this;
  }
  FindAndModify& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return *this;
  }

  base::Status Execute(const base::Context& ctx);
  // Meaningful after Execute has succeeded; before the first run it holds an empty document and
  // the defaults.
  FindAndModifyResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  RawDocument arrayFilters_;
  std::optional<bool> bypassDocumentValidation_;
  RawDocument collation_;
  OwnedValue comment_;
  RawDocument fields_;
  std::optional<std::chrono::nanoseconds> maxTime_;
  std::optional<bool> newDocument_;
  RawDocument query_;
  std::optional<bool> remove_;
  RawDocument sort_;
  // Counts as unset while its Data is empty, and command() then writes no "update" key.
  OwnedValue update_;
  std::optional<bool> upsert_;
  std::string collection_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::optional<RetryMode> retry_;
  OwnedValue hint_;
  RawDocument let_;
  std::optional<std::chrono::nanoseconds> timeout_;
  FindAndModifyResult result_;
};

}  // namespace quarn::driver::operation
