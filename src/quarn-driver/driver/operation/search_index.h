/*
 * Declares the three search-index commands over one shared base that holds the collection and the
 * time-out. Each is made by its static function with what is specific to it, completed by the
 * chained setters and run by Execute. command then supplies the body, and processResponse keeps
 * the reply's outcome for Result.
 */
#pragma once
// The search-index commands: createSearchIndexes, dropSearchIndex and updateSearchIndex. Used by one task at
// a time.
#include <vector>

#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

struct CreateSearchIndexResult {
  std::string Name;
};
// Holds one entry for each index in the reply, in the reply's order.
struct CreateSearchIndexesResult {
  std::vector<CreateSearchIndexResult> IndexesCreated;
};
struct DropSearchIndexResult {
  // 0 also stands for a reply that has no such field, so the two cases look alike to the caller.
  int32_t Ok = 0;
};
struct UpdateSearchIndexResult {
  int32_t Ok = 0;
};

// The collection and time-out of every search-index command; none is named for the executor, which names it
// after the document's first key.
template <typename Derived>
class searchIndexBase : public commandBase<Derived> {
 public:
  Derived& Collection(std::string v) {
    collection_ = std::move(v);
    // The explicit this-> is needed because the base depends on the template parameter, and its
    // members are not found by plain name lookup.
    return this->self();
  }
  Derived& Timeout(std::optional<std::chrono::nanoseconds> v) {
    timeout_ = v;
    return this->self();
  }

 protected:
  // typeName goes to prepare only. Another option common to the three commands would have to be
  // copied into op here, as the time-out is.
  base::Status run(const base::Context& ctx, std::string_view typeName) {
    KL_ASSIGN_OR_RETURN(Operation op, this->prepare(typeName));
    op.Timeout = timeout_;
    return op.Execute(ctx);
  }

  std::string collection_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

class CreateSearchIndexes : public searchIndexBase<CreateSearchIndexes> {
 public:
  // The index models as array bytes.
  static CreateSearchIndexes NewCreateSearchIndexes(RawDocument indexes) {
    CreateSearchIndexes c;
    c.indexes_ = std::move(indexes);
    return c;
  }
  // Returns the status alone; the indexes are fetched through Result afterwards.
  base::Status Execute(const base::Context& ctx) { return run(ctx, "CreateSearchIndexes"); }
  CreateSearchIndexesResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  RawDocument indexes_;
  CreateSearchIndexesResult result_;
};

class DropSearchIndex : public searchIndexBase<DropSearchIndex> {
 public:
  static DropSearchIndex NewDropSearchIndex(std::string index) {
    DropSearchIndex d;
    // Sent as the name field of the command, unlike the collection, which is the value of its
    // first key.
    d.index_ = std::move(index);
    return d;
  }
  base::Status Execute(const base::Context& ctx) { return run(ctx, "DropSearchIndex"); }
  // A copy of the last outcome, or 0 when no reply has been read yet.
  DropSearchIndexResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  std::string index_;
  DropSearchIndexResult result_;
};

class UpdateSearchIndex : public searchIndexBase<UpdateSearchIndex> {
 public:
  // The caller gives a definition.
  static UpdateSearchIndex NewUpdateSearchIndex(std::string index, RawDocument definition) {
    UpdateSearchIndex u;
    u.index_ = std::move(index);
    // Stored without a check: a definition that is too short is reported by command, when the body
    // is built, and not here.
    u.definition_ = std::move(definition);
    return u;
  }
  base::Status Execute(const base::Context& ctx) { return run(ctx, "UpdateSearchIndex"); }
  UpdateSearchIndexResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  std::string index_;
  // Kept as raw document bytes and written unchanged into the body.
  RawDocument definition_;
  UpdateSearchIndexResult result_;
};

}  // namespace quarn::driver::operation
