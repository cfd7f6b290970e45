#pragma once
// Option records of the read operations (find, aggregate, count, distinct, change streams, listings, run
// command) and the collation they share with the write and administrative records.
//
// Every record of this folder works the same way: all fields are optional (an std::optional holds a value, a
// reference is non-null, an Any is not empty); the constructor named after the operation returns an empty
// record; each Set… setter stores its argument, replaces an earlier value, checks nothing and returns the
// record so that calls chain; Merge… folds a list into one new record in which the last entry that sets a
// field wins. The operations decide how a field reaches the server. Records are plain values filled by one
// task and then read; nothing here takes a lock.
//
//   auto fo = options::Find().SetSort(bson::primitive::D{{"_id", 1}}).SetBatchSize(100);
//   coll.Find(ctx, filter, {fo});
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/owned_document.h"

namespace quarn::readpref {
class ReadPref;
}

namespace quarn::options {

using Duration = std::chrono::nanoseconds;

namespace detail {
// The body of every plain setter: store, return the record for chaining.
template <typename R, typename F, typename V>
R& set(R& record, F& field, V&& v) {
  field = std::forward<V>(v);
  return record;
}
}  // namespace detail

// The text-comparison rules of an operation. A value; the records hold it by reference.
struct Collation {
  std::string Locale{};
  bool CaseLevel = false;
  std::string CaseFirst{};
  int Strength = 0;
  bool NumericOrdering = false;
  std::string Alternate{};
  std::string MaxVariable{};
  bool Normalization = false;
  bool Backwards = false;

  // The "collation" document, keys in field order; empty texts, false and zero are left out (a false is
  // never written), so an all-empty collation gives the empty document.
  bsoncore::OwnedDocument ToDocument() const;
};

// The kind of cursor a find opens; any other number is an ordinary cursor.
enum class CursorType : int8_t {
  NonTailable = 0,
  Tailable = 1,
  TailableAwait = 2,
};

// How change events carry documents; passed to the server as written.
using FullDocument = std::string;

namespace detail {
// The fields a find and a single-document find share; the record types add their own.
template <typename Self>
struct FindFields {
  std::optional<bool> AllowPartialResults;
  std::optional<int32_t> BatchSize;
  std::shared_ptr<const options::Collation> Collation;
  std::optional<std::string> Comment;
  std::optional<options::CursorType> CursorType;
  bson::primitive::Any Hint;
  bson::primitive::Any Max;
  std::optional<Duration> MaxAwaitTime;
  std::optional<Duration> MaxTime;
  bson::primitive::Any Min;
  std::optional<bool> NoCursorTimeout;
  std::optional<bool> OplogReplay;
  bson::primitive::Any Projection;
  std::optional<bool> ReturnKey;
  std::optional<bool> ShowRecordID;
  std::optional<int64_t> Skip;
  std::optional<bool> Snapshot;
  bson::primitive::Any Sort;

  Self& SetAllowPartialResults(bool v) { return set(self(), AllowPartialResults, v); }
  Self& SetBatchSize(int32_t v) { return set(self(), BatchSize, v); }
  Self& SetCollation(std::shared_ptr<const options::Collation> v) { return set(self(), Collation, std::move(v)); }
  Self& SetComment(std::string v) { return set(self(), Comment, std::move(v)); }
  Self& SetCursorType(options::CursorType v) { return set(self(), CursorType, v); }
  Self& SetHint(bson::primitive::Any v) { return set(self(), Hint, std::move(v)); }
  Self& SetMax(bson::primitive::Any v) { return set(self(), Max, std::move(v)); }
  Self& SetMaxAwaitTime(Duration v) { return set(self(), MaxAwaitTime, v); }
  Self& SetMaxTime(Duration v) { return set(self(), MaxTime, v); }
  Self& SetMin(bson::primitive::Any v) { return set(self(), Min, std::move(v)); }
  Self& SetNoCursorTimeout(bool v) { return set(self(), NoCursorTimeout, v); }
  Self& SetOplogReplay(bool v) { return set(self(), OplogReplay, v); }
  Self& SetProjection(bson::primitive::Any v) { return set(self(), Projection, std::move(v)); }
  Self& SetReturnKey(bool v) { return set(self(), ReturnKey, v); }
  Self& SetShowRecordID(bool v) { return set(self(), ShowRecordID, v); }
  Self& SetSkip(int64_t v) { return set(self(), Skip, v); }
  Self& SetSnapshot(bool v) { return set(self(), Snapshot, v); }
  Self& SetSort(bson::primitive::Any v) { return set(self(), Sort, std::move(v)); }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};
}  // namespace detail

struct FindOptions : detail::FindFields<FindOptions> {
  std::optional<bool> AllowDiskUse;
  std::optional<int64_t> Limit;  // negative: one batch only
  bson::primitive::Any Let;

  FindOptions& SetAllowDiskUse(bool v) { return detail::set(*this, AllowDiskUse, v); }
  FindOptions& SetLimit(int64_t v) { return detail::set(*this, Limit, v); }
  FindOptions& SetLet(bson::primitive::Any v) { return detail::set(*this, Let, std::move(v)); }
};

// What a single-document find can use (no AllowDiskUse, Limit or Let); made empty directly, not merged.
struct FindOneOptions : detail::FindFields<FindOneOptions> {};

struct AggregateOptions {
  std::optional<bool> AllowDiskUse;
  std::optional<int32_t> BatchSize;
  std::optional<bool> BypassDocumentValidation;  // sent only when true
  std::shared_ptr<const options::Collation> Collation;
  std::optional<Duration> MaxTime;
  std::optional<Duration> MaxAwaitTime;
  std::optional<std::string> Comment;
  bson::primitive::Any Hint;
  bson::primitive::Any Let;
  // Extra top-level fields of the command, each value marshalled on its own.
  std::optional<bson::primitive::M> Custom;

  AggregateOptions& SetAllowDiskUse(bool v) { return detail::set(*this, AllowDiskUse, v); }
  AggregateOptions& SetBatchSize(int32_t v) { return detail::set(*this, BatchSize, v); }
  AggregateOptions& SetBypassDocumentValidation(bool v) { return detail::set(*this, BypassDocumentValidation, v); }
  AggregateOptions& SetCollation(std::shared_ptr<const options::Collation> v) {
    return detail::set(*this, Collation, std::move(v));
  }
  AggregateOptions& SetMaxTime(Duration v) { return detail::set(*this, MaxTime, v); }
  AggregateOptions& SetMaxAwaitTime(Duration v) { return detail::set(*this, MaxAwaitTime, v); }
  AggregateOptions& SetComment(std::string v) { return detail::set(*this, Comment, std::move(v)); }
  AggregateOptions& SetHint(bson::primitive::Any v) { return detail::set(*this, Hint, std::move(v)); }
  AggregateOptions& SetLet(bson::primitive::Any v) { return detail::set(*this, Let, std::move(v)); }
  AggregateOptions& SetCustom(bson::primitive::M v) { return detail::set(*this, Custom, std::move(v)); }
};

struct CountOptions {
  std::shared_ptr<const options::Collation> Collation;
  std::optional<std::string> Comment;
  bson::primitive::Any Hint;
  std::optional<int64_t> Limit;
  std::optional<Duration> MaxTime;
  std::optional<int64_t> Skip;

  CountOptions& SetCollation(std::shared_ptr<const options::Collation> v) {
    return detail::set(*this, Collation, std::move(v));
  }
  CountOptions& SetComment(std::string v) { return detail::set(*this, Comment, std::move(v)); }
  CountOptions& SetHint(bson::primitive::Any v) { return detail::set(*this, Hint, std::move(v)); }
  CountOptions& SetLimit(int64_t v) { return detail::set(*this, Limit, v); }
  CountOptions& SetMaxTime(Duration v) { return detail::set(*this, MaxTime, v); }
  CountOptions& SetSkip(int64_t v) { return detail::set(*this, Skip, v); }
};

struct DistinctOptions {
  std::shared_ptr<const options::Collation> Collation;
  bson::primitive::Any Comment;
  std::optional<Duration> MaxTime;

  DistinctOptions& SetCollation(std::shared_ptr<const options::Collation> v) {
    return detail::set(*this, Collation, std::move(v));
  }
  DistinctOptions& SetComment(bson::primitive::Any v) { return detail::set(*this, Comment, std::move(v)); }
  DistinctOptions& SetMaxTime(Duration v) { return detail::set(*this, MaxTime, v); }
};

struct EstimatedDocumentCountOptions {
  bson::primitive::Any Comment;
  std::optional<Duration> MaxTime;

  EstimatedDocumentCountOptions& SetComment(bson::primitive::Any v) {
    return detail::set(*this, Comment, std::move(v));
  }
  EstimatedDocumentCountOptions& SetMaxTime(Duration v) { return detail::set(*this, MaxTime, v); }
};

struct ChangeStreamOptions {
  std::optional<int32_t> BatchSize;
  std::shared_ptr<const options::Collation> Collation;
  std::optional<std::string> Comment;
  std::optional<options::FullDocument> FullDocument;
  std::optional<options::FullDocument> FullDocumentBeforeChange;
  std::optional<Duration> MaxAwaitTime;
  bson::primitive::Any ResumeAfter;
  std::optional<bool> ShowExpandedEvents;
  std::shared_ptr<const bson::primitive::Timestamp> StartAtOperationTime;
  bson::primitive::Any StartAfter;
  std::optional<bson::primitive::M> Custom;          // extra top-level fields of the aggregate
  std::optional<bson::primitive::M> CustomPipeline;  // extra fields inside the $changeStream stage

  ChangeStreamOptions& SetBatchSize(int32_t v) { return detail::set(*this, BatchSize, v); }
  // Keeps a copy of its own.
  ChangeStreamOptions& SetCollation(const options::Collation& v) {
    Collation = std::make_shared<const options::Collation>(v);
    return *this;
  }
  ChangeStreamOptions& SetComment(std::string v) { return detail::set(*this, Comment, std::move(v)); }
  ChangeStreamOptions& SetFullDocument(options::FullDocument v) {
    return detail::set(*this, FullDocument, std::move(v));
  }
  ChangeStreamOptions& SetFullDocumentBeforeChange(options::FullDocument v) {
    return detail::set(*this, FullDocumentBeforeChange, std::move(v));
  }
  ChangeStreamOptions& SetMaxAwaitTime(Duration v) { return detail::set(*this, MaxAwaitTime, v); }
  ChangeStreamOptions& SetResumeAfter(bson::primitive::Any v) { return detail::set(*this, ResumeAfter, std::move(v)); }
  ChangeStreamOptions& SetShowExpandedEvents(bool v) { return detail::set(*this, ShowExpandedEvents, v); }
  ChangeStreamOptions& SetStartAtOperationTime(std::shared_ptr<const bson::primitive::Timestamp> v) {
    return detail::set(*this, StartAtOperationTime, std::move(v));
  }
  ChangeStreamOptions& SetStartAfter(bson::primitive::Any v) { return detail::set(*this, StartAfter, std::move(v)); }
  ChangeStreamOptions& SetCustom(bson::primitive::M v) { return detail::set(*this, Custom, std::move(v)); }
  ChangeStreamOptions& SetCustomPipeline(bson::primitive::M v) {
    return detail::set(*this, CustomPipeline, std::move(v));
  }
};

struct ListCollectionsOptions {
  std::optional<bool> NameOnly;
  std::optional<int32_t> BatchSize;
  std::optional<bool> AuthorizedCollections;

  ListCollectionsOptions& SetNameOnly(bool v) { return detail::set(*this, NameOnly, v); }
  ListCollectionsOptions& SetBatchSize(int32_t v) { return detail::set(*this, BatchSize, v); }
  ListCollectionsOptions& SetAuthorizedCollections(bool v) { return detail::set(*this, AuthorizedCollections, v); }
};

struct ListDatabasesOptions {
  std::optional<bool> NameOnly;
  std::optional<bool> AuthorizedDatabases;

  ListDatabasesOptions& SetNameOnly(bool v) { return detail::set(*this, NameOnly, v); }
  ListDatabasesOptions& SetAuthorizedDatabases(bool v) { return detail::set(*this, AuthorizedDatabases, v); }
};

// Documents sent beside a command as an OP_MSG document sequence named Identifier, written to the connection
// from Documents (whole BSON documents one after another) as they are, never copied into the message: they must
// stay valid and unchanged until the command returns.
struct CommandDocumentSequence {
  std::string Identifier;
  std::span<const uint8_t> Documents;
};

struct RunCmdOptions {
  std::shared_ptr<const readpref::ReadPref> ReadPreference;
  std::optional<CommandDocumentSequence> DocumentSequence;

  RunCmdOptions& SetReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    return detail::set(*this, ReadPreference, std::move(v));
  }
  RunCmdOptions& SetDocumentSequence(CommandDocumentSequence v) {
    return detail::set(*this, DocumentSequence, std::move(v));
  }
};

FindOptions Find();
AggregateOptions Aggregate();
CountOptions Count();
DistinctOptions Distinct();
EstimatedDocumentCountOptions EstimatedDocumentCount();
ChangeStreamOptions ChangeStream();
ListCollectionsOptions ListCollections();
ListDatabasesOptions ListDatabases();
RunCmdOptions RunCmd();

FindOptions MergeFindOptions(const std::vector<FindOptions>& opts);
AggregateOptions MergeAggregateOptions(const std::vector<AggregateOptions>& opts);
CountOptions MergeCountOptions(const std::vector<CountOptions>& opts);
DistinctOptions MergeDistinctOptions(const std::vector<DistinctOptions>& opts);
EstimatedDocumentCountOptions MergeEstimatedDocumentCountOptions(
    const std::vector<EstimatedDocumentCountOptions>& opts);
ChangeStreamOptions MergeChangeStreamOptions(const std::vector<ChangeStreamOptions>& opts);
ListCollectionsOptions MergeListCollectionsOptions(const std::vector<ListCollectionsOptions>& opts);
ListDatabasesOptions MergeListDatabasesOptions(const std::vector<ListDatabasesOptions>& opts);
RunCmdOptions MergeRunCmdOptions(const std::vector<RunCmdOptions>& opts);

}  // namespace quarn::options
