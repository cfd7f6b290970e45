/*
 * Creates empty option records and folds a list of records into one. Each merge function hands
 * mergeFields a fresh record, the caller's list and pointers to the members to combine, so the
 * functions differ mainly in their member lists. Sessions alone get a further step, which fills in
 * the causal consistency default.
 */
#include "quarn-driver/options/adminoptions.h"

#include "quarn-driver/options/merge_internal.h"

namespace quarn::options {

using detail::mergeFields;

// Value-initialised, so optionals start without a value and shared pointers start null, which is
// what later reads as unset.
DatabaseOptions Database() { return {}; }
CollectionOptions Collection() { return {}; }
CreateCollectionOptions CreateCollection() { return {}; }
CreateViewOptions CreateView() { return {}; }
IndexOptions Index() { return {}; }
CreateIndexesOptions CreateIndexes() { return {}; }
DropIndexesOptions DropIndexes() { return {}; }
ListIndexesOptions ListIndexes() { return {}; }
SessionOptions Session() { return {}; }
TransactionOptions Transaction() { return {}; }

DatabaseOptions MergeDatabaseOptions(const std::vector<DatabaseOptions>& opts) {
  using R = DatabaseOptions;
  // mergeFields learns of a member only through this list, so a field added to the record must be
  // added here too. The pointers are written through R but have the type of the HandleFields base
  // that declares the members.
  return mergeFields(Database(), opts, &R::ReadConcern, &R::WriteConcern, &R::ReadPreference, &R::BSONOptions,
                     &R::Registry);
}

CollectionOptions MergeCollectionOptions(const std::vector<CollectionOptions>& opts) {
  using R = CollectionOptions;
  return mergeFields(Collection(), opts, &R::ReadConcern, &R::WriteConcern, &R::ReadPreference, &R::BSONOptions,
                     &R::Registry);
}

CreateCollectionOptions MergeCreateCollectionOptions(const std::vector<CreateCollectionOptions>& opts) {
  using R = CreateCollectionOptions;
  return mergeFields(CreateCollection(), opts, &R::Capped, &R::Collation, &R::ChangeStreamPreAndPostImages,
                     &R::DefaultIndexOptions, &R::MaxDocuments, &R::SizeInBytes, &R::StorageEngine,
                     &R::ValidationAction, &R::ValidationLevel, &R::Validator, &R::ExpireAfterSeconds,
                     &R::TimeSeriesOptions, &R::EncryptedFields, &R::ClusteredIndex);
}

CreateViewOptions MergeCreateViewOptions(const std::vector<CreateViewOptions>& opts) {
  return mergeFields(CreateView(), opts, &CreateViewOptions::Collation);
}

CreateIndexesOptions MergeCreateIndexesOptions(const std::vector<CreateIndexesOptions>& opts) {
  using R = CreateIndexesOptions;
  return mergeFields(CreateIndexes(), opts, &R::CommitQuorum, &R::MaxTime);
}

DropIndexesOptions MergeDropIndexesOptions(const std::vector<DropIndexesOptions>& opts) {
  return mergeFields(DropIndexes(), opts, &DropIndexesOptions::MaxTime);
}

ListIndexesOptions MergeListIndexesOptions(const std::vector<ListIndexesOptions>& opts) {
  using R = ListIndexesOptions;
  return mergeFields(ListIndexes(), opts, &R::BatchSize, &R::MaxTime);
}

TransactionOptions MergeTransactionOptions(const std::vector<TransactionOptions>& opts) {
  using R = TransactionOptions;
  return mergeFields(Transaction(), opts, &R::ReadConcern, &R::ReadPreference, &R::WriteConcern, &R::MaxCommitTime);
}

SessionOptions MergeSessionOptions(const std::vector<SessionOptions>& opts) {
  using R = SessionOptions;
  SessionOptions out =
      mergeFields(Session(), opts, &R::CausalConsistency, &R::DefaultReadConcern, &R::DefaultReadPreference,
                  &R::DefaultWriteConcern, &R::DefaultMaxCommitTime, &R::Snapshot);
  // The default waits until the merge is done, so that an explicit choice is kept. An unset value
  // becomes true when Snapshot is unset or false, and stays unset when Snapshot is true; an
  // explicit false stays false.
  if (!out.CausalConsistency && !out.Snapshot.value_or(false)) out.CausalConsistency = DefaultCausalConsistency;
  return out;
}

}  // namespace quarn::options
