/*
 * Defines option records with setters that store one value and return the record, so that calls
 * can be chained. Callers start from an empty record, set what they need, and for many of the
 * records can pass several to a Merge function that yields a single one. Larger settings are held
 * as pointers to const objects, which copies of a record share. The database and collection
 * records get their fields from one template base, and the session record carries defaults that
 * mirror the transaction fields.
 */
#pragma once
// Option records of the handles (database, collection), of collection and view creation, of the index and
// search-index views, and of sessions and transactions. Same conventions as the read records
// (readoptions.h). An unset field of a handle record means the handle inherits its parent's value; an unset
// field of a transaction record falls back to the session's default. Plain values; not locked.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/options/readoptions.h"

namespace quarn::bson::bsoncodec {
// Declared but not defined: a shared_ptr to an incomplete type can be stored, copied and
// destroyed, because its deleter is fixed where the object is created. Code that looks inside the
// object needs the full definition.
class Registry;
}
namespace quarn::readconcern {
struct ReadConcern;
}
namespace quarn::writeconcern {
struct WriteConcern;
}

namespace quarn::options {

// Must come before HandleFields, which names options::BSONOptions in a pointer and needs the
// declaration at that point.
struct BSONOptions;

namespace detail {
// The fields a database or collection handle takes from its parent when they are unset.
template <typename Self>
struct HandleFields {
  // Null means unset. The types carry their namespace because several members share the name of
  // their type and would hide it inside the class.
  std::shared_ptr<const readconcern::ReadConcern> ReadConcern;
  std::shared_ptr<const writeconcern::WriteConcern> WriteConcern;
  std::shared_ptr<const readpref::ReadPref> ReadPreference;
  std::shared_ptr<const options::BSONOptions> BSONOptions;
  std::shared_ptr<const bson::bsoncodec::Registry> Registry;

  // Replaces the pointer and does not edit the object behind it, so other records that hold the
  // old object are unaffected. The return type is the derived record, so a chain that starts on
  // DatabaseOptions stays on DatabaseOptions.
  Self& SetReadConcern(std::shared_ptr<const readconcern::ReadConcern> v) {
    return set(self(), ReadConcern, std::move(v));
  }
  Self& SetWriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    return set(self(), WriteConcern, std::move(v));
  }
  Self& SetReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    return set(self(), ReadPreference, std::move(v));
  }
  Self& SetBSONOptions(std::shared_ptr<const options::BSONOptions> v) { return set(self(), BSONOptions, std::move(v)); }
  Self& SetRegistry(std::shared_ptr<const bson::bsoncodec::Registry> v) { return set(self(), Registry, std::move(v)); }

 private:
  // The cast is valid only while Self is the class that derives from HandleFields<Self>; naming
  // some other type as Self would make it undefined.
  Self& self() { return static_cast<Self&>(*this); }
};
}  // namespace detail

// The two records have the same members but are unrelated types, since each names itself as the
// template argument. Database options therefore cannot be passed by mistake where collection
// options are expected.
struct DatabaseOptions : detail::HandleFields<DatabaseOptions> {};
struct CollectionOptions : detail::HandleFields<CollectionOptions> {};

// "indexOptionDefaults" of a new collection; a set record always gives that document, empty without a
// storage engine.
struct DefaultIndexOptions {
  bson::primitive::Any StorageEngine;

  DefaultIndexOptions& SetStorageEngine(bson::primitive::Any v) {
    return detail::set(*this, StorageEngine, std::move(v));
  }
};

// "timeseries" of a new collection. The spans are sent in whole seconds, fractions cut off.
struct TimeSeriesOptions {
  // A plain string, unlike the fields below, so it has no unset state apart from being empty.
  std::string TimeField;
  std::optional<std::string> MetaField;
  std::optional<std::string> Granularity;
  // Being optional, a span that was not given stays distinguishable from a span of zero.
  std::optional<Duration> BucketMaxSpan;
  std::optional<Duration> BucketRounding;

  // The string is taken by value and moved into the field, so passing a temporary costs no copy of
  // the text.
  TimeSeriesOptions& SetTimeField(std::string v) { return detail::set(*this, TimeField, std::move(v)); }
  TimeSeriesOptions& SetMetaField(std::string v) { return detail::set(*this, MetaField, std::move(v)); }
  TimeSeriesOptions& SetGranularity(std::string v) { return detail::set(*this, Granularity, std::move(v)); }
  TimeSeriesOptions& SetBucketMaxSpan(Duration v) { return detail::set(*this, BucketMaxSpan, v); }
  TimeSeriesOptions& SetBucketRounding(Duration v) { return detail::set(*this, BucketRounding, v); }
};

struct CreateCollectionOptions {
  // Three states: unset, false and true. Testing the optional itself only asks whether a choice
  // was made; the choice is its content.
  std::optional<bool> Capped;
  // Written with options:: because the member has the same name as its type; DefaultIndexOptions
  // and TimeSeriesOptions below need it for the same reason.
  std::shared_ptr<const options::Collation> Collation;
  bson::primitive::Any ChangeStreamPreAndPostImages;
  std::shared_ptr<const options::DefaultIndexOptions> DefaultIndexOptions;
  std::optional<int64_t> MaxDocuments;  // "max"
  std::optional<int64_t> SizeInBytes;   // "size"
  // Applies to the collection itself; the field of the same name in DefaultIndexOptions belongs to
  // the defaults for its indexes.
  bson::primitive::Any StorageEngine;
  std::optional<std::string> ValidationAction;
  std::optional<std::string> ValidationLevel;
  bson::primitive::Any Validator;
  // 64-bit here, whereas the index option of the same name is 32-bit; a value over 2147483647 fits
  // only this one.
  std::optional<int64_t> ExpireAfterSeconds;
  // The nested record is const once it is held here, so it should be filled in completely before
  // it is handed over.
  std::shared_ptr<const options::TimeSeriesOptions> TimeSeriesOptions;
  bson::primitive::Any EncryptedFields;  // set: created as an encrypted collection
  bson::primitive::Any ClusteredIndex;

  CreateCollectionOptions& SetCapped(bool v) { return detail::set(*this, Capped, v); }
  CreateCollectionOptions& SetCollation(std::shared_ptr<const options::Collation> v) {
    return detail::set(*this, Collation, std::move(v));
  }
  CreateCollectionOptions& SetChangeStreamPreAndPostImages(bson::primitive::Any v) {
    return detail::set(*this, ChangeStreamPreAndPostImages, std::move(v));
  }
  // Takes the nested record as a whole: a second call replaces the first one's record and does not
  // combine their fields.
  CreateCollectionOptions& SetDefaultIndexOptions(std::shared_ptr<const options::DefaultIndexOptions> v) {
    return detail::set(*this, DefaultIndexOptions, std::move(v));
  }
  CreateCollectionOptions& SetMaxDocuments(int64_t v) { return detail::set(*this, MaxDocuments, v); }
  CreateCollectionOptions& SetSizeInBytes(int64_t v) { return detail::set(*this, SizeInBytes, v); }
  CreateCollectionOptions& SetStorageEngine(bson::primitive::Any v) {
    return detail::set(*this, StorageEngine, std::move(v));
  }
  CreateCollectionOptions& SetValidationAction(std::string v) {
    return detail::set(*this, ValidationAction, std::move(v));
  }
  CreateCollectionOptions& SetValidationLevel(std::string v) {
    return detail::set(*this, ValidationLevel, std::move(v));
  }
  CreateCollectionOptions& SetValidator(bson::primitive::Any v) { return detail::set(*this, Validator, std::move(v)); }
  CreateCollectionOptions& SetExpireAfterSeconds(int64_t v) { return detail::set(*this, ExpireAfterSeconds, v); }
  CreateCollectionOptions& SetTimeSeriesOptions(std::shared_ptr<const options::TimeSeriesOptions> v) {
    return detail::set(*this, TimeSeriesOptions, std::move(v));
  }
  CreateCollectionOptions& SetEncryptedFields(bson::primitive::Any v) {
    return detail::set(*this, EncryptedFields, std::move(v));
  }
  CreateCollectionOptions& SetClusteredIndex(bson::primitive::Any v) {
    return detail::set(*this, ClusteredIndex, std::move(v));
  }
};

struct CreateViewOptions {
  // The single option of a view; null when no collation was chosen.
  std::shared_ptr<const options::Collation> Collation;

  CreateViewOptions& SetCollation(std::shared_ptr<const options::Collation> v) {
    return detail::set(*this, Collation, std::move(v));
  }
};

// One index model's options; each set field becomes the key of the index specification noted beside it.
struct IndexOptions {
  std::optional<bool> Background;
  // 32-bit, so the longest expiry is 2147483647 seconds, a little over 68 years.
  std::optional<int32_t> ExpireAfterSeconds;
  std::optional<std::string> Name;
  std::optional<bool> Sparse;
  bson::primitive::Any StorageEngine;
  std::optional<bool> Unique;
  // Independent of TextVersion and SphereVersion, which go under keys of their own; setting one
  // does not set the others.
  std::optional<int32_t> Version;               // "v"
  std::optional<std::string> DefaultLanguage;   // "default_language"
  std::optional<std::string> LanguageOverride;  // "language_override"
  std::optional<int32_t> TextVersion;           // "textIndexVersion"
  bson::primitive::Any Weights;
  std::optional<int32_t> SphereVersion;  // "2dsphereIndexVersion"
  std::optional<int32_t> Bits;
  // Max and Min are stored separately and their setters do not compare them, so either may be set
  // first.
  std::optional<double> Max;
  std::optional<double> Min;
  std::optional<int32_t> BucketSize;
  bson::primitive::Any PartialFilterExpression;
  std::shared_ptr<const options::Collation> Collation;
  bson::primitive::Any WildcardProjection;
  std::optional<bool> Hidden;

  // Each setter of this record writes a field of its own, so the order of calls in a chain is
  // free; only a repeated call to the same setter overrides something.
  IndexOptions& SetBackground(bool v) { return detail::set(*this, Background, v); }
  IndexOptions& SetExpireAfterSeconds(int32_t v) { return detail::set(*this, ExpireAfterSeconds, v); }
  IndexOptions& SetName(std::string v) { return detail::set(*this, Name, std::move(v)); }
  IndexOptions& SetSparse(bool v) { return detail::set(*this, Sparse, v); }
  IndexOptions& SetStorageEngine(bson::primitive::Any v) { return detail::set(*this, StorageEngine, std::move(v)); }
  IndexOptions& SetUnique(bool v) { return detail::set(*this, Unique, v); }
  IndexOptions& SetVersion(int32_t v) { return detail::set(*this, Version, v); }
  IndexOptions& SetDefaultLanguage(std::string v) { return detail::set(*this, DefaultLanguage, std::move(v)); }
  IndexOptions& SetLanguageOverride(std::string v) { return detail::set(*this, LanguageOverride, std::move(v)); }
  IndexOptions& SetTextVersion(int32_t v) { return detail::set(*this, TextVersion, v); }
  IndexOptions& SetWeights(bson::primitive::Any v) { return detail::set(*this, Weights, std::move(v)); }
  IndexOptions& SetSphereVersion(int32_t v) { return detail::set(*this, SphereVersion, v); }
  IndexOptions& SetBits(int32_t v) { return detail::set(*this, Bits, v); }
  IndexOptions& SetMax(double v) { return detail::set(*this, Max, v); }
  IndexOptions& SetMin(double v) { return detail::set(*this, Min, v); }
  IndexOptions& SetBucketSize(int32_t v) { return detail::set(*this, BucketSize, v); }
  IndexOptions& SetPartialFilterExpression(bson::primitive::Any v) {
    return detail::set(*this, PartialFilterExpression, std::move(v));
  }
  IndexOptions& SetCollation(std::shared_ptr<const options::Collation> v) {
    return detail::set(*this, Collation, std::move(v));
  }
  IndexOptions& SetWildcardProjection(bson::primitive::Any v) {
    return detail::set(*this, WildcardProjection, std::move(v));
  }
  IndexOptions& SetHidden(bool v) { return detail::set(*this, Hidden, v); }
};

struct CreateIndexesOptions {
  bson::primitive::Any CommitQuorum;  // a 32-bit integer or a text
  std::optional<Duration> MaxTime;

  // Writes the same CommitQuorum field as the string forms, so the last of these calls decides
  // both the value and its kind.
  CreateIndexesOptions& SetCommitQuorumInt(int32_t v) { return detail::set(*this, CommitQuorum, v); }
  CreateIndexesOptions& SetCommitQuorumString(std::string v) { return detail::set(*this, CommitQuorum, std::move(v)); }
  // The named quorums are ordinary strings: this stores the same as
  // SetCommitQuorumString("majority").
  CreateIndexesOptions& SetCommitQuorumMajority() { return SetCommitQuorumString("majority"); }
  CreateIndexesOptions& SetCommitQuorumVotingMembers() { return SetCommitQuorumString("votingMembers"); }
  CreateIndexesOptions& SetMaxTime(Duration v) { return detail::set(*this, MaxTime, v); }
};

struct DropIndexesOptions {
  std::optional<Duration> MaxTime;

  DropIndexesOptions& SetMaxTime(Duration v) { return detail::set(*this, MaxTime, v); }
};

struct ListIndexesOptions {
  // An unset batch size differs from an explicit 0, and code that reads the field has to keep the
  // two apart.
  std::optional<int32_t> BatchSize;
  std::optional<Duration> MaxTime;

  ListIndexesOptions& SetBatchSize(int32_t v) { return detail::set(*this, BatchSize, v); }
  ListIndexesOptions& SetMaxTime(Duration v) { return detail::set(*this, MaxTime, v); }
};

// A search index model's "name" and "type"; given to the listing, Name filters it.
struct SearchIndexesOptions {
  // Optional, so leaving the name out can be told from giving an empty one.
  std::optional<std::string> Name;
  std::optional<std::string> Type;

  SearchIndexesOptions& SetName(std::string v) { return detail::set(*this, Name, std::move(v)); }
  SearchIndexesOptions& SetType(std::string v) { return detail::set(*this, Type, std::move(v)); }
};

struct ListSearchIndexesOptions {
  // Held by pointer to const, so one set of aggregate options can serve several listings without
  // being copied.
  std::shared_ptr<const options::AggregateOptions> AggregateOpts;  // for the aggregation that lists them

  ListSearchIndexesOptions& SetAggregateOpts(std::shared_ptr<const options::AggregateOptions> v) {
    return detail::set(*this, AggregateOpts, std::move(v));
  }
};

// The search index operations take lists of these and read nothing from them.
struct CreateSearchIndexesOptions {};
// Empty but distinct from its neighbours, so a list for one operation cannot be passed to another.
struct DropSearchIndexOptions {};
struct UpdateSearchIndexOptions {};

// A session is causally consistent unless it says otherwise or asks for snapshot reads.
inline constexpr bool DefaultCausalConsistency = true;

// Settings for one session. CausalConsistency starts unset and not at its default, because the
// default depends on Snapshot and is settled in MergeSessionOptions once the records are combined;
// code that reads an unmerged record must handle the unset case. The Default fields have the same
// types as their TransactionOptions counterparts.
struct SessionOptions {
  std::optional<bool> CausalConsistency;
  std::shared_ptr<const readconcern::ReadConcern> DefaultReadConcern;
  std::shared_ptr<const readpref::ReadPref> DefaultReadPreference;
  std::shared_ptr<const writeconcern::WriteConcern> DefaultWriteConcern;
  std::optional<Duration> DefaultMaxCommitTime;
  std::optional<bool> Snapshot;  // such a session refuses to start transactions

  // Storing false counts as a choice and keeps MergeSessionOptions from applying the default.
  SessionOptions& SetCausalConsistency(bool v) { return detail::set(*this, CausalConsistency, v); }
  SessionOptions& SetDefaultReadConcern(std::shared_ptr<const readconcern::ReadConcern> v) {
    return detail::set(*this, DefaultReadConcern, std::move(v));
  }
  SessionOptions& SetDefaultReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    return detail::set(*this, DefaultReadPreference, std::move(v));
  }
  SessionOptions& SetDefaultWriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    return detail::set(*this, DefaultWriteConcern, std::move(v));
  }
  // Stored as passed: none unsets the field.
  SessionOptions& SetDefaultMaxCommitTime(std::optional<Duration> v) {
    return detail::set(*this, DefaultMaxCommitTime, v);
  }
  // True also keeps the merge from turning CausalConsistency on; false acts there just like
  // leaving the field unset.
  SessionOptions& SetSnapshot(bool v) { return detail::set(*this, Snapshot, v); }
};

struct TransactionOptions {
  // Null here, or no value in MaxCommitTime, means that this transaction makes no choice of its
  // own; the session record has a matching Default field for each of the four.
  std::shared_ptr<const readconcern::ReadConcern> ReadConcern;
  std::shared_ptr<const readpref::ReadPref> ReadPreference;
  std::shared_ptr<const writeconcern::WriteConcern> WriteConcern;
  std::optional<Duration> MaxCommitTime;

  TransactionOptions& SetReadConcern(std::shared_ptr<const readconcern::ReadConcern> v) {
    return detail::set(*this, ReadConcern, std::move(v));
  }
  TransactionOptions& SetReadPreference(std::shared_ptr<const readpref::ReadPref> v) {
    return detail::set(*this, ReadPreference, std::move(v));
  }
  TransactionOptions& SetWriteConcern(std::shared_ptr<const writeconcern::WriteConcern> v) {
    return detail::set(*this, WriteConcern, std::move(v));
  }
  // Stored as passed: none unsets the field.
  TransactionOptions& SetMaxCommitTime(std::optional<Duration> v) { return detail::set(*this, MaxCommitTime, v); }
};

// These functions return a fresh record by value, while setters return a reference to the object
// they were called on. Index().SetName("a") must therefore be copied into a variable within the
// same statement; a reference kept to it would outlive the temporary.
DatabaseOptions Database();
CollectionOptions Collection();
CreateCollectionOptions CreateCollection();
CreateViewOptions CreateView();
IndexOptions Index();
CreateIndexesOptions CreateIndexes();
DropIndexesOptions DropIndexes();
ListIndexesOptions ListIndexes();
SessionOptions Session();
TransactionOptions Transaction();

// The merge functions take their list as const and return a new record, so the caller's records
// stay as they were and can be used again.
DatabaseOptions MergeDatabaseOptions(const std::vector<DatabaseOptions>& opts);
CollectionOptions MergeCollectionOptions(const std::vector<CollectionOptions>& opts);
CreateCollectionOptions MergeCreateCollectionOptions(const std::vector<CreateCollectionOptions>& opts);
CreateViewOptions MergeCreateViewOptions(const std::vector<CreateViewOptions>& opts);
CreateIndexesOptions MergeCreateIndexesOptions(const std::vector<CreateIndexesOptions>& opts);
DropIndexesOptions MergeDropIndexesOptions(const std::vector<DropIndexesOptions>& opts);
ListIndexesOptions MergeListIndexesOptions(const std::vector<ListIndexesOptions>& opts);
TransactionOptions MergeTransactionOptions(const std::vector<TransactionOptions>& opts);
// Also: with no CausalConsistency and Snapshot not true, CausalConsistency becomes DefaultCausalConsistency.
SessionOptions MergeSessionOptions(const std::vector<SessionOptions>& opts);

}  // namespace quarn::options
