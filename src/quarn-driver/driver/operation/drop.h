/*
 * Declares two separate operations, one dropping a collection and one dropping a whole database.
 * Each is configured through chained setters and then started with Execute. The collection form
 * also keeps a parsed result, to be read once Execute has succeeded.
 */
#pragma once
// The drop and dropDatabase commands. Used by one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

struct DropCollectionResult {
  // Stays 0 when the reply has no such key, so 0 alone does not prove that the server reported it.
  int32_t NIndexesWas = 0;
  std::string Ns;
};

class DropCollection : public commandBase<DropCollection> {
 public:
  static DropCollection NewDropCollection() { return DropCollection(); }
  DropCollection& Collection(std::string v) {
    collection_ = std::move(v);
    return *this;
  }
  DropCollection& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    writeConcern_ = std::move(v);
    return *this;
  }
  DropCollection& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return *this;
  }

  base::Status Execute(const base::Context& ctx);
  // Returns a copy, which a later Execute on the same object does not change.
  DropCollectionResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  std::string collection_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  DropCollectionResult result_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

// Takes no collection name and offers neither a timeout setter nor a result.
class DropDatabase : public commandBase<DropDatabase> {
 public:
  static DropDatabase NewDropDatabase() { return DropDatabase(); }
  DropDatabase& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    writeConcern_ = std::move(v);
    return *this;
  }

  base::Status Execute(const base::Context& ctx);
  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;

 private:
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
};

}  // namespace quarn::driver::operation
