#pragma once
// The createIndexes and dropIndexes commands. Used by one task at a time.
#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

struct CreateIndexesResult {
  bool CreatedCollectionAutomatically = false;
  int32_t IndexesAfter = 0;
  int32_t IndexesBefore = 0;
};

struct DropIndexesResult {
  int32_t NIndexesWas = 0;
};

// What both index commands share: the collection, the write concern and the time limits.
template <typename Derived>
class indexCommandBase : public commandBase<Derived> {
 public:
  Derived& Collection(std::string v) {
    collection_ = std::move(v);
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
  Derived& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    writeConcern_ = std::move(v);
    return this->self();
  }

 protected:
  base::Status run(const base::Context& ctx, std::string_view typeName, std::string name) {
    KL_ASSIGN_OR_RETURN(Operation op, this->prepare(typeName));
    op.Name = std::move(name);
    op.WriteConcern = writeConcern_;
    op.MaxTime = maxTime_;
    op.Timeout = timeout_;
    return op.Execute(ctx);
  }

  std::string collection_;
  std::optional<std::chrono::nanoseconds> maxTime_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
};

class CreateIndexes : public indexCommandBase<CreateIndexes> {
 public:
  // The index specifications as array bytes.
  static CreateIndexes NewCreateIndexes(RawDocument indexes) {
    CreateIndexes c;
    c.indexes_ = std::move(indexes);
    return c;
  }
  // A number or a string, written in its own type.
  CreateIndexes& CommitQuorum(OwnedValue v) {
    commitQuorum_ = std::move(v);
    return *this;
  }

  base::Status Execute(const base::Context& ctx) { return run(ctx, "CreateIndexes", "createIndexes"); }
  CreateIndexesResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  OwnedValue commitQuorum_;
  RawDocument indexes_;
  CreateIndexesResult result_;
};

class DropIndexes : public indexCommandBase<DropIndexes> {
 public:
  // An index name (a string) or a key pattern (a document); any other value sends no index.
  static DropIndexes NewDropIndexes(OwnedValue index) {
    DropIndexes d;
    d.index_ = std::move(index);
    return d;
  }

  base::Status Execute(const base::Context& ctx) { return run(ctx, "DropIndexes", "dropIndexes"); }
  DropIndexesResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  OwnedValue index_;
  DropIndexesResult result_;
};

}  // namespace quarn::driver::operation
