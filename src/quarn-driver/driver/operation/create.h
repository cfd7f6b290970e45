/*
 * Collects the options of a create command through chained setters and declares the calls that
 * encode and run it. NewCreate supplies the name, the setters fill in the rest, and Execute comes
 * last. The options are kept in two forms: scalars and strings in std::optional, nested BSON as
 * raw documents. The command yields no result object, so success or failure is all a caller
 * learns.
 */
#pragma once
// The create command: a collection (capped, clustered, time-series, validated, encrypted) or a view. Used by
// one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

class Create : public commandBase<Create> {
 public:
  // This is the one place that sets the name; there is no setter to change it later.
  static Create NewCreate(std::string collectionName) {
    Create c;
    c.collectionName_ = std::move(collectionName);
    return c;
  }

  Create& Capped(bool v) {
    capped_ = v;
    return *this;
  }
  Create& Max(int64_t v) {
    max_ = v;
    return *this;
  }
  Create& Size(int64_t v) {
    size_ = v;
    return *this;
  }
  Create& ExpireAfterSeconds(int64_t v) {
    expireAfterSeconds_ = v;
    return *this;
  }
  Create& ValidationAction(std::string v) {
    validationAction_ = std::move(v);
    return *this;
  }
  Create& ValidationLevel(std::string v) {
    validationLevel_ = std::move(v);
    return *this;
  }
  Create& ViewOn(std::string v) {
    viewOn_ = std::move(v);
    return *this;
  }
  Create& Collation(RawDocument v) {
    collation_ = std::move(v);
    return *this;
  }
  Create& ChangeStreamPreAndPostImages(RawDocument v) {
    changeStreamPreAndPostImages_ = std::move(v);
    return *this;
  }
  Create& IndexOptionDefaults(RawDocument v) {
    indexOptionDefaults_ = std::move(v);
    return *this;
  }
  // Takes the bytes of a BSON array of stages, although the parameter type is RawDocument;
  // command() writes it with the array type.
  Create& Pipeline(RawDocument v) {
    pipeline_ = std::move(v);
    return *this;
  }
  Create& StorageEngine(RawDocument v) {
    storageEngine_ = std::move(v);
    return *this;
  }
  Create& Validator(RawDocument v) {
    validator_ = std::move(v);
    return *this;
  }
  Create& TimeSeries(RawDocument v) {
    timeSeries_ = std::move(v);
    return *this;
  }
  Create& EncryptedFields(RawDocument v) {
    encryptedFields_ = std::move(v);
    return *this;
  }
  Create& ClusteredIndex(RawDocument v) {
    clusteredIndex_ = std::move(v);
    return *this;
  }
  // Shares ownership of a const object, so the write concern outlives the caller's own pointer.
  Create& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    writeConcern_ = std::move(v);
    return *this;
  }

  base::Status Execute(const base::Context& ctx);

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  // Nothing in the reply is kept, so its contents cannot make the operation fail here.
  base::Status processResponse(const ResponseInfo&) { return nullptr; }

 private:
  // Capped(false) differs from never calling Capped: the optional then holds a value, and that
  // value is false.
  std::optional<bool> capped_;
  // An empty document means no collation, and command() then skips the wire version check too.
  RawDocument collation_;
  RawDocument changeStreamPreAndPostImages_;
  std::optional<std::string> collectionName_;
  RawDocument indexOptionDefaults_;
  // Zero is a value like others here; only an empty optional means that no maximum was set.
  std::optional<int64_t> max_;
  RawDocument pipeline_;
  std::optional<int64_t> size_;
  RawDocument storageEngine_;
  std::optional<std::string> validationAction_;
  std::optional<std::string> validationLevel_;
  RawDocument validator_;
  std::optional<std::string> viewOn_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::optional<int64_t> expireAfterSeconds_;
  RawDocument timeSeries_;
  RawDocument encryptedFields_;
  RawDocument clusteredIndex_;
};

}  // namespace quarn::driver::operation
