// The option records of the operations: the last record that sets a field wins, field by field, for every
// record that has a merge; the defaults the constructors put in place; the documents the records write.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/options/writeoptions.h"

namespace quarn::options::operationoptions_test {
namespace {

using namespace std::chrono_literals;
using bson::primitive::Any;
using bson::primitive::D;
using bson::primitive::M;

// A value of the setter's argument type that differs between seeds 1 and 2. Seed 2 of a boolean is false, so
// the table also shows that an explicit false overrides an earlier true.
template <typename T>
struct Seeded;
template <>
struct Seeded<bool> {
  static bool make(int seed) { return seed == 1; }
};
// Numbers other than bool: seed 1 gives 10 and seed 2 gives 20. bool has to stay out, because 10
// and 20 both convert to true and the two seeds would no longer differ.
template <typename T>
requires std::is_arithmetic_v<T> &&(!std::is_same_v<T, bool>)struct Seeded<T> {
  static T make(int seed) { return static_cast<T>(seed * 10); }
};
template <>
struct Seeded<Duration> {
  static Duration make(int seed) { return seed * 1ms; }
};
// Seeded is chosen by the exact argument type, so a setter that takes an optional needs its own
// entry beside the one for Duration. The optional made here holds a value, 1s or 2s; passing none
// is tried in MaxCommitTimeNoneUnsets.
template <>
struct Seeded<std::optional<Duration>> {
  static std::optional<Duration> make(int seed) { return seed * 1s; }
};
template <>
struct Seeded<std::string> {
  static std::string make(int seed) { return "v" + std::to_string(seed); }
};
template <>
struct Seeded<Any> {
  static Any make(int seed) { return D{{"k", seed}}; }
};
template <>
struct Seeded<M> {
  static M make(int seed) { return M{{"k", seed}}; }
};
// Values are picked by name, since the arithmetic version does not accept this type.
template <>
struct Seeded<CursorType> {
  static CursorType make(int seed) { return seed == 1 ? CursorType::Tailable : CursorType::TailableAwait; }
};
// Seed 2 is Before, so a later Before has to override an earlier After, just as an explicit false
// overrides true.
template <>
struct Seeded<ReturnDocument> {
  static ReturnDocument make(int seed) { return seed == 1 ? ReturnDocument::After : ReturnDocument::Before; }
};
// Filling Locale alone is enough, with l1 or l2: it is the member the hand-written change stream
// row compares.
template <>
struct Seeded<Collation> {
  static Collation make(int seed) { return Collation{.Locale = "l" + std::to_string(seed)}; }
};
template <>
struct Seeded<ArrayFilters> {
  static ArrayFilters make(int seed) { return ArrayFilters{.Filters = {D{{"x", seed}}}}; }
};
// References: a fresh object each time; the merge must hand on the very one the winning record holds. The
// records of other layers are only held, so an aliasing pointer stands in for them.
template <typename T>
struct Seeded<std::shared_ptr<const T>> {
  // The seed is unused: two calls with the same seed still give unequal pointers. A check
  // therefore has to compare with the record that was set earlier and cannot rebuild the expected
  // value from the seed.
  static std::shared_ptr<const T> make(int) {
    auto owner = std::make_shared<int>(0);
    // The result shares ownership of the int, which keeps the address unique for as long as a
    // record holds it. No T lives at that address, so the pointer may be copied and compared but
    // must not be dereferenced.
    return std::shared_ptr<const T>(owner, reinterpret_cast<const T*>(owner.get()));
  }
};

// One field of record R with its type hidden behind two functions, so that fields of different
// types fit in one list and expectLastOneWins can treat them alike.
template <typename R>
struct FieldCase {
  // Printed on failure and also used as the key by which a case skips itself among the others.
  // Names must be unique within a list: two rows with one name would not be checked against each
  // other.
  std::string name;
  // Writes the value for the given seed, 1 or 2, through the record's public setter.
  std::function<void(R&, int)> set;
  // Compares this one field in two records and ignores the rest.
  std::function<bool(const R&, const R&)> same;
};

// The field and its setter may belong to a base the record shares with a like one.
template <typename R, typename Owner, typename F, typename SetterOwner, typename Arg>
FieldCase<R> row(std::string name, F Owner::*field, R& (SetterOwner::*setter)(Arg)) {
  // The setter's parameter type picks the seed: a const std::string& becomes std::string and
  // yields "v1" or "v2". Both member pointers are captured by value, so the functions stay usable
  // after row returns. The setter has to return R& to match the signature, even when it is
  // inherited.
  return {std::move(name), [setter](R& r, int seed) { (r.*setter)(Seeded<std::remove_cvref_t<Arg>>::make(seed)); },
          [field](const R& a, const R& b) { return a.*field == b.*field; }};
}

// For every field: the later setter wins over the earlier, an entry that leaves the field unset changes
// nothing, no other field moves away from the constructor's value, and an empty list gives the constructor's
// record.
template <typename R>
void expectLastOneWins(const std::function<R(const std::vector<R>&)>& merge, const R& fresh,
                       const std::vector<FieldCase<R>>& cases) {
  // The checks know just the fields that have a row. A field added to a record stays untested
  // until a row for it joins the list.
  for (const FieldCase<R>& c : cases) {
    SCOPED_TRACE(c.name);
    // These are made directly and not through a function such as InsertMany(), which already sets
    // Ordered. Such a default would count as a set value and hide whether an unset entry leaves
    // the earlier one alone.
    R first, second;
    c.set(first, 1);
    c.set(second, 2);
    // With equal seeds the checks below would pass whichever record won. ASSERT returns from this
    // function, so the remaining rows of this record are skipped while the calling test goes on.
    ASSERT_FALSE(c.same(first, second)) << "the seeds must differ";

    // The unset record at the end matters: a merge that simply took the last record would lose the
    // value. With BatchSize 10, 20 and unset, the result has to be 20.
    R merged = merge({first, second, R{}});
    EXPECT_TRUE(c.same(merged, second)) << "the last record that sets the field wins";
    EXPECT_TRUE(c.same(merge({R{}, first, R{}}), first)) << "unset entries keep the earlier value";
    // The same two values in reverse order show that position decides and not the value. For a
    // boolean this is false followed by true, which has to give true.
    EXPECT_TRUE(c.same(merge({second, first}), first));
    for (const FieldCase<R>& other : cases) {
      if (other.name == c.name) continue;
      // The comparison is with fresh and not with R{}, because a merge may start from defaults.
      // When Comment is the field under test for InsertManyOptions, Ordered must still come out
      // true although no entry sets it.
      EXPECT_TRUE(other.same(merged, fresh)) << "moved: " << other.name;
    }
  }
  R none = merge({});
  for (const FieldCase<R>& c : cases) EXPECT_TRUE(c.same(none, fresh)) << c.name;
}

// Array filters are copied into the record: compare the filters it holds.
template <typename R>
FieldCase<R> arrayFiltersRow() {
  // An unset field reads as an empty list, so unset and set-but-empty look the same to this row.
  // That does no harm here, since each seed holds one filter, {x: 1} or {x: 2}.
  auto filters = [](const R& r) { return r.ArrayFilters ? r.ArrayFilters->Filters : std::vector<Any>{}; };
  return {"ArrayFilters", [](R& r, int seed) { r.SetArrayFilters(Seeded<ArrayFilters>::make(seed)); },
          [filters](const R& a, const R& b) { return filters(a) == filters(b); }};
}

// Rows shared by the find-and-delete, find-and-replace and find-and-update records. R is a
// template parameter because each record has its own setters, which return its own type.
template <typename R>
std::vector<FieldCase<R>> findAndModifyRows() {
  return {row("Collation", &R::Collation, &R::SetCollation),
          row("Comment", &R::Comment, &R::SetComment),
          row("MaxTime", &R::MaxTime, &R::SetMaxTime),
          row("Projection", &R::Projection, &R::SetProjection),
          row("Sort", &R::Sort, &R::SetSort),
          row("Hint", &R::Hint, &R::SetHint),
          row("Let", &R::Let, &R::SetLet)};
}

// Extends the shared rows with the fields that the replace and update records have in common. The
// delete record is tested without them.
template <typename R>
std::vector<FieldCase<R>> findAndWriteRows() {
  std::vector<FieldCase<R>> rows = findAndModifyRows<R>();
  rows.push_back(row("BypassDocumentValidation", &R::BypassDocumentValidation, &R::SetBypassDocumentValidation));
  rows.push_back(row("ReturnDocument", &R::ReturnDocument, &R::SetReturnDocument));
  rows.push_back(row("Upsert", &R::Upsert, &R::SetUpsert));
  return rows;
}

// The database and collection records offer the same fields, so one list serves both.
template <typename R>
std::vector<FieldCase<R>> handleRows() {
  return {row("ReadConcern", &R::ReadConcern, &R::SetReadConcern),
          row("WriteConcern", &R::WriteConcern, &R::SetWriteConcern),
          row("ReadPreference", &R::ReadPreference, &R::SetReadPreference),
          row("BSONOptions", &R::BSONOptions, &R::SetBSONOptions), row("Registry", &R::Registry, &R::SetRegistry)};
}

TEST(OptionMerge, ReadRecords) {
  {
    using R = FindOptions;
    // R is written out because the compiler cannot deduce it from a plain function passed as a
    // std::function. Find() supplies the values that untouched fields are compared with.
    expectLastOneWins<R>(MergeFindOptions, Find(),
                         {row("AllowDiskUse", &R::AllowDiskUse, &R::SetAllowDiskUse),
                          row("AllowPartialResults", &R::AllowPartialResults, &R::SetAllowPartialResults),
                          row("BatchSize", &R::BatchSize, &R::SetBatchSize),
                          row("Collation", &R::Collation, &R::SetCollation),
                          row("Comment", &R::Comment, &R::SetComment),
                          row("CursorType", &R::CursorType, &R::SetCursorType),
                          row("Hint", &R::Hint, &R::SetHint),
                          row("Limit", &R::Limit, &R::SetLimit),
                          row("Max", &R::Max, &R::SetMax),
                          row("MaxAwaitTime", &R::MaxAwaitTime, &R::SetMaxAwaitTime),
                          row("MaxTime", &R::MaxTime, &R::SetMaxTime),
                          row("Min", &R::Min, &R::SetMin),
                          row("NoCursorTimeout", &R::NoCursorTimeout, &R::SetNoCursorTimeout),
                          row("OplogReplay", &R::OplogReplay, &R::SetOplogReplay),
                          row("Projection", &R::Projection, &R::SetProjection),
                          row("ReturnKey", &R::ReturnKey, &R::SetReturnKey),
                          row("ShowRecordID", &R::ShowRecordID, &R::SetShowRecordID),
                          row("Skip", &R::Skip, &R::SetSkip),
                          row("Snapshot", &R::Snapshot, &R::SetSnapshot),
                          row("Sort", &R::Sort, &R::SetSort),
                          row("Let", &R::Let, &R::SetLet)});
  }
  {
    using R = AggregateOptions;
    expectLastOneWins<R>(
        MergeAggregateOptions, Aggregate(),
        {row("AllowDiskUse", &R::AllowDiskUse, &R::SetAllowDiskUse), row("BatchSize", &R::BatchSize, &R::SetBatchSize),
         row("BypassDocumentValidation", &R::BypassDocumentValidation, &R::SetBypassDocumentValidation),
         row("Collation", &R::Collation, &R::SetCollation), row("MaxTime", &R::MaxTime, &R::SetMaxTime),
         row("MaxAwaitTime", &R::MaxAwaitTime, &R::SetMaxAwaitTime), row("Comment", &R::Comment, &R::SetComment),
         row("Hint", &R::Hint, &R::SetHint), row("Let", &R::Let, &R::SetLet),
         row("Custom", &R::Custom, &R::SetCustom)});
  }
  {
    using R = CountOptions;
    expectLastOneWins<R>(
        MergeCountOptions, Count(),
        {row("Collation", &R::Collation, &R::SetCollation), row("Comment", &R::Comment, &R::SetComment),
         row("Hint", &R::Hint, &R::SetHint), row("Limit", &R::Limit, &R::SetLimit),
         row("MaxTime", &R::MaxTime, &R::SetMaxTime), row("Skip", &R::Skip, &R::SetSkip)});
  }
  {
    using R = DistinctOptions;
    expectLastOneWins<R>(MergeDistinctOptions, Distinct(),
                         {row("Collation", &R::Collation, &R::SetCollation),
                          row("Comment", &R::Comment, &R::SetComment), row("MaxTime", &R::MaxTime, &R::SetMaxTime)});
  }
  {
    using R = EstimatedDocumentCountOptions;
    expectLastOneWins<R>(MergeEstimatedDocumentCountOptions, EstimatedDocumentCount(),
                         {row("Comment", &R::Comment, &R::SetComment), row("MaxTime", &R::MaxTime, &R::SetMaxTime)});
  }
  {
    using R = ChangeStreamOptions;
    // The rows made by row() compare fields with ==. Collation gets a hand-written case in this
    // list, because here == would compare the addresses of two copies.
    expectLastOneWins<R>(
        MergeChangeStreamOptions, ChangeStream(),
        {row("BatchSize", &R::BatchSize, &R::SetBatchSize),
         // The change stream keeps its own copy of a collation: compare what it holds, not the pointer.
         FieldCase<R>{"Collation", [](R& r, int seed) { r.SetCollation(Seeded<Collation>::make(seed)); },
                      [](const R& a, const R& b) {
                        // The dash stands for an unset collation. It differs from the seeded
                        // locales l1 and l2, so a merge that dropped the collation would be
                        // noticed.
                        return (a.Collation ? a.Collation->Locale : "-") == (b.Collation ? b.Collation->Locale : "-");
                      }},
         row("Comment", &R::Comment, &R::SetComment), row("FullDocument", &R::FullDocument, &R::SetFullDocument),
         row("FullDocumentBeforeChange", &R::FullDocumentBeforeChange, &R::SetFullDocumentBeforeChange),
         row("MaxAwaitTime", &R::MaxAwaitTime, &R::SetMaxAwaitTime),
         row("ResumeAfter", &R::ResumeAfter, &R::SetResumeAfter),
         row("ShowExpandedEvents", &R::ShowExpandedEvents, &R::SetShowExpandedEvents),
         row("StartAtOperationTime", &R::StartAtOperationTime, &R::SetStartAtOperationTime),
         row("StartAfter", &R::StartAfter, &R::SetStartAfter), row("Custom", &R::Custom, &R::SetCustom),
         row("CustomPipeline", &R::CustomPipeline, &R::SetCustomPipeline)});
  }
  {
    using R = ListCollectionsOptions;
    expectLastOneWins<R>(
        MergeListCollectionsOptions, ListCollections(),
        {row("NameOnly", &R::NameOnly, &R::SetNameOnly), row("BatchSize", &R::BatchSize, &R::SetBatchSize),
         row("AuthorizedCollections", &R::AuthorizedCollections, &R::SetAuthorizedCollections)});
  }
  {
    using R = ListDatabasesOptions;
    expectLastOneWins<R>(MergeListDatabasesOptions, ListDatabases(),
                         {row("NameOnly", &R::NameOnly, &R::SetNameOnly),
                          row("AuthorizedDatabases", &R::AuthorizedDatabases, &R::SetAuthorizedDatabases)});
  }
  {
    using R = RunCmdOptions;
    // With a single row there is no other field to watch, so this checks just the order of
    // precedence and the empty list.
    expectLastOneWins<R>(MergeRunCmdOptions, RunCmd(),
                         {row("ReadPreference", &R::ReadPreference, &R::SetReadPreference)});
  }
}

TEST(OptionMerge, WriteRecords) {
  {
    using R = InsertOneOptions;
    expectLastOneWins<R>(
        MergeInsertOneOptions, InsertOne(),
        {row("BypassDocumentValidation", &R::BypassDocumentValidation, &R::SetBypassDocumentValidation),
         row("Comment", &R::Comment, &R::SetComment)});
  }
  {
    using R = InsertManyOptions;
    // InsertMany() starts with Ordered true, so seed 1 matches the default and seed 2, false, is
    // the one that shows a record overriding it. OrderedStartsTrue goes through the combinations
    // one by one.
    expectLastOneWins<R>(
        MergeInsertManyOptions, InsertMany(),
        {row("BypassDocumentValidation", &R::BypassDocumentValidation, &R::SetBypassDocumentValidation),
         row("Comment", &R::Comment, &R::SetComment), row("Ordered", &R::Ordered, &R::SetOrdered)});
  }
  {
    using R = UpdateOptions;
    expectLastOneWins<R>(
        MergeUpdateOptions, Update(),
        {arrayFiltersRow<R>(),
         row("BypassDocumentValidation", &R::BypassDocumentValidation, &R::SetBypassDocumentValidation),
         row("Collation", &R::Collation, &R::SetCollation), row("Comment", &R::Comment, &R::SetComment),
         row("Hint", &R::Hint, &R::SetHint), row("Upsert", &R::Upsert, &R::SetUpsert),
         row("Let", &R::Let, &R::SetLet)});
  }
  {
    using R = DeleteOptions;
    expectLastOneWins<R>(
        MergeDeleteOptions, Delete(),
        {row("Collation", &R::Collation, &R::SetCollation), row("Comment", &R::Comment, &R::SetComment),
         row("Hint", &R::Hint, &R::SetHint), row("Let", &R::Let, &R::SetLet)});
  }
  {
    using R = BulkWriteOptions;
    expectLastOneWins<R>(
        MergeBulkWriteOptions, BulkWrite(),
        {row("BypassDocumentValidation", &R::BypassDocumentValidation, &R::SetBypassDocumentValidation),
         row("Comment", &R::Comment, &R::SetComment), row("Ordered", &R::Ordered, &R::SetOrdered),
         row("Let", &R::Let, &R::SetLet)});
  }
  // The three find-and-modify records build on each other's lists: delete uses the common rows,
  // replace adds the write fields, and update adds array filters on top.
  expectLastOneWins<FindOneAndDeleteOptions>(MergeFindOneAndDeleteOptions, FindOneAndDelete(),
                                             findAndModifyRows<FindOneAndDeleteOptions>());
  expectLastOneWins<FindOneAndReplaceOptions>(MergeFindOneAndReplaceOptions, FindOneAndReplace(),
                                              findAndWriteRows<FindOneAndReplaceOptions>());
  std::vector<FieldCase<FindOneAndUpdateOptions>> updateRows = findAndWriteRows<FindOneAndUpdateOptions>();
  // Array filters are added here and not in findAndWriteRows, because that list also serves the
  // replace record.
  updateRows.push_back(arrayFiltersRow<FindOneAndUpdateOptions>());
  expectLastOneWins<FindOneAndUpdateOptions>(MergeFindOneAndUpdateOptions, FindOneAndUpdate(), updateRows);
}

TEST(OptionMerge, AdministrativeRecords) {
  expectLastOneWins<DatabaseOptions>(MergeDatabaseOptions, Database(), handleRows<DatabaseOptions>());
  expectLastOneWins<CollectionOptions>(MergeCollectionOptions, Collection(), handleRows<CollectionOptions>());
  {
    using R = CreateCollectionOptions;
    expectLastOneWins<R>(
        MergeCreateCollectionOptions, CreateCollection(),
        {row("Capped", &R::Capped, &R::SetCapped), row("Collation", &R::Collation, &R::SetCollation),
         row("ChangeStreamPreAndPostImages", &R::ChangeStreamPreAndPostImages, &R::SetChangeStreamPreAndPostImages),
         row("DefaultIndexOptions", &R::DefaultIndexOptions, &R::SetDefaultIndexOptions),
         row("MaxDocuments", &R::MaxDocuments, &R::SetMaxDocuments),
         row("SizeInBytes", &R::SizeInBytes, &R::SetSizeInBytes),
         row("StorageEngine", &R::StorageEngine, &R::SetStorageEngine),
         row("ValidationAction", &R::ValidationAction, &R::SetValidationAction),
         row("ValidationLevel", &R::ValidationLevel, &R::SetValidationLevel),
         row("Validator", &R::Validator, &R::SetValidator),
         row("ExpireAfterSeconds", &R::ExpireAfterSeconds, &R::SetExpireAfterSeconds),
         row("TimeSeriesOptions", &R::TimeSeriesOptions, &R::SetTimeSeriesOptions),
         row("EncryptedFields", &R::EncryptedFields, &R::SetEncryptedFields),
         row("ClusteredIndex", &R::ClusteredIndex, &R::SetClusteredIndex)});
  }
  {
    using R = CreateViewOptions;
    expectLastOneWins<R>(MergeCreateViewOptions, CreateView(), {row("Collation", &R::Collation, &R::SetCollation)});
  }
  {
    using R = CreateIndexesOptions;
    // CommitQuorum has several setters for one field. The string setter stands for them here
    // because row needs a setter with one argument that can be seeded; how the setters override
    // one another is tested in CommitQuorumLastSetterWins.
    expectLastOneWins<R>(MergeCreateIndexesOptions, CreateIndexes(),
                         {row("CommitQuorum", &R::CommitQuorum, &R::SetCommitQuorumString),
                          row("MaxTime", &R::MaxTime, &R::SetMaxTime)});
  }
  {
    using R = DropIndexesOptions;
    expectLastOneWins<R>(MergeDropIndexesOptions, DropIndexes(), {row("MaxTime", &R::MaxTime, &R::SetMaxTime)});
  }
  {
    using R = ListIndexesOptions;
    expectLastOneWins<R>(
        MergeListIndexesOptions, ListIndexes(),
        {row("BatchSize", &R::BatchSize, &R::SetBatchSize), row("MaxTime", &R::MaxTime, &R::SetMaxTime)});
  }
  {
    using R = TransactionOptions;
    // SetMaxCommitTime also accepts none, so its seeds come from the optional version, 1s and 2s,
    // and not from the millisecond one.
    expectLastOneWins<R>(MergeTransactionOptions, Transaction(),
                         {row("ReadConcern", &R::ReadConcern, &R::SetReadConcern),
                          row("ReadPreference", &R::ReadPreference, &R::SetReadPreference),
                          row("WriteConcern", &R::WriteConcern, &R::SetWriteConcern),
                          row("MaxCommitTime", &R::MaxCommitTime, &R::SetMaxCommitTime)});
  }
  {
    // Snapshot true throughout, so that the causal-consistency default stays out of the way.
    using R = SessionOptions;
    // MergeSessionOptions turns CausalConsistency on when it is unset and Snapshot is not true.
    // Without the added record, merging an empty list would give true where the expected record
    // has the field unset. The record goes first, so it cannot override anything the case under
    // test sets.
    auto merge = [](const std::vector<R>& opts) {
      std::vector<R> withSnapshot{Session().SetSnapshot(true)};
      withSnapshot.insert(withSnapshot.end(), opts.begin(), opts.end());
      return MergeSessionOptions(withSnapshot);
    };
    // Snapshot has no row of its own. Its seed 2 is false, which would bring the default back:
    // CausalConsistency would become true and fail the check that other fields stay put.
    expectLastOneWins<R>(merge, Session().SetSnapshot(true),
                         {row("CausalConsistency", &R::CausalConsistency, &R::SetCausalConsistency),
                          row("DefaultReadConcern", &R::DefaultReadConcern, &R::SetDefaultReadConcern),
                          row("DefaultReadPreference", &R::DefaultReadPreference, &R::SetDefaultReadPreference),
                          row("DefaultWriteConcern", &R::DefaultWriteConcern, &R::SetDefaultWriteConcern),
                          row("DefaultMaxCommitTime", &R::DefaultMaxCommitTime, &R::SetDefaultMaxCommitTime)});
  }
}

TEST(OptionMerge, OrderedStartsTrue) {
  struct Case {
    std::vector<std::optional<bool>> ordered;  // one record per entry; none: the record leaves Ordered unset
    bool want;
  };
  // In the fourth case an unset record follows an explicit false and must not bring the default
  // back. In the last one no record says anything, so the starting value true remains, as it does
  // for an empty list.
  for (const Case& c : std::vector<Case>{{{}, true},
                                         {{false}, false},
                                         {{false, true}, true},
                                         {{false, std::nullopt}, false},
                                         {{std::nullopt}, true}}) {
    // Both record types follow the same rule, so each case fills two parallel lists and is checked
    // against both merges.
    std::vector<InsertManyOptions> many;
    std::vector<BulkWriteOptions> bulk;
    for (const auto& o : c.ordered) {
      // Records made directly: they carry no Ordered unless it is set here.
      many.push_back(InsertManyOptions{}.SetComment("c"));
      // Comment gives the record some content without touching Ordered. Using BulkWrite() here
      // would set Ordered to true and spoil the cases that need it unset.
      bulk.push_back(BulkWriteOptions{}.SetComment("c"));
      if (o) {
        many.back().SetOrdered(*o);
        bulk.back().SetOrdered(*o);
      }
    }
    EXPECT_EQ(MergeInsertManyOptions(many).Ordered, c.want) << c.ordered.size();
    EXPECT_EQ(MergeBulkWriteOptions(bulk).Ordered, c.want) << c.ordered.size();
  }
  // The functions that build a record put the default in themselves, so it is already visible
  // before any merge.
  EXPECT_EQ(InsertMany().Ordered, true);
  EXPECT_EQ(BulkWrite().Ordered, true);
  EXPECT_FALSE(InsertOne().BypassDocumentValidation);
}

// The default depends on the merged Snapshot, not on any single record. With Snapshot true and
// then false the merged value is false, so CausalConsistency becomes true, although the first
// record alone would have left it unset.
TEST(OptionMerge, SessionCausalConsistencyDefault) {
  struct Case {
    const char* name;
    std::vector<SessionOptions> opts;
    // None means that the merge leaves the field unset, which is a different result from false.
    std::optional<bool> want;
  };
  // An explicit value is kept in both directions: false survives a later record that says nothing,
  // and true survives next to a snapshot. The default fills in just where no record decided.
  std::vector<Case> cases = {
      {"nothing", {}, true},
      {"snapshot", {Session().SetSnapshot(true)}, std::nullopt},
      {"snapshot false", {Session().SetSnapshot(false)}, true},
      {"explicit false stays", {Session().SetCausalConsistency(false), Session()}, false},
      {"explicit true with snapshot", {Session().SetSnapshot(true).SetCausalConsistency(true)}, true},
      {"snapshot turned off later", {Session().SetSnapshot(true), Session().SetSnapshot(false)}, true},
  };
  for (const Case& c : cases) {
    SessionOptions got = MergeSessionOptions(c.opts);
    EXPECT_EQ(got.CausalConsistency, c.want) << c.name;
  }
  // Filling in causal consistency must not touch Snapshot, which an empty list leaves off.
  EXPECT_FALSE(MergeSessionOptions({}).Snapshot);
}

// An empty document is still a value. The merge has to ask whether Hint was set and not whether it
// has content; otherwise "a_1" from the first record would survive.
TEST(OptionMerge, AnEmptyHintCountsAsSet) {
  FindOptions merged = MergeFindOptions(
      {Find().SetHint("a_1").SetSort(D{{"a", 1}}).SetBatchSize(10), Find().SetHint(D{}).SetBatchSize(20)});
  EXPECT_EQ(merged.Hint, Any(D{}));
  EXPECT_EQ(merged.BatchSize, 20);
  // Precedence works per field: Hint and BatchSize come from the second record, while Sort stays
  // from the first because the second does not set it.
  EXPECT_EQ(merged.Sort, Any(D{{"a", 1}}));
}

// The setters all write the same field, one storing a number and the others a string. Trying both
// orders shows that neither kind takes priority and that no trace of the earlier call remains.
TEST(OptionSetters, CommitQuorumLastSetterWins) {
  EXPECT_EQ(CreateIndexes().SetCommitQuorumInt(2).SetCommitQuorumMajority().CommitQuorum, Any("majority"));
  EXPECT_EQ(CreateIndexes().SetCommitQuorumMajority().SetCommitQuorumInt(2).CommitQuorum, Any(int32_t{2}));
  EXPECT_EQ(CreateIndexes().SetCommitQuorumVotingMembers().CommitQuorum, Any("votingMembers"));
  EXPECT_EQ(CreateIndexes().SetCommitQuorumString("dc").CommitQuorum, Any("dc"));
}

// Within one record, passing none clears the 5s set before it. This differs from a merge, where an
// entry without the field leaves the earlier value in place.
TEST(OptionSetters, MaxCommitTimeNoneUnsets) {
  EXPECT_FALSE(Transaction().SetMaxCommitTime(5s).SetMaxCommitTime(std::nullopt).MaxCommitTime);
  EXPECT_FALSE(Session().SetDefaultMaxCommitTime(5s).SetDefaultMaxCommitTime(std::nullopt).DefaultMaxCommitTime);
}

// The text is returned by value, so it stays valid after the document is gone.
std::string docText(const bsoncore::OwnedDocument& d) { return d.View().String(); }

TEST(CollationDocument, KeysInOrderAndOnlyWhenSet) {
  struct Case {
    const char* name;
    Collation c;
    bsoncore::Buffer want;
  };
  auto doc = [](const std::function<void(bsoncore::Buffer&)>& fill) {
    bsoncore::Buffer b;
    int32_t at = bsoncore::AppendDocumentStart(b);
    fill(b);
    // ASSERT cannot be used here, because it returns without a value and this lambda returns a
    // buffer.
    EXPECT_TRUE(bsoncore::AppendDocumentEnd(b, at).ok());
    return b;
  };
  // An empty BSON document takes 5 bytes: 4 for the length and 1 closing zero. The strength-only
  // case adds a type byte, 9 bytes for the key with its zero and 4 for the number, 19 in all, so a
  // stray empty locale would show.
  std::vector<Case> cases = {
      {"empty", Collation{}, doc([](bsoncore::Buffer&) {})},
      {"strength only", Collation{.Strength = 2},
       doc([](bsoncore::Buffer& b) { bsoncore::AppendInt32Element(b, "strength", 2); })},
      {"false is never written", Collation{.Locale = "simple", .CaseLevel = false},
       doc([](bsoncore::Buffer& b) { bsoncore::AppendStringElement(b, "locale", "simple"); })},
      {"every field",
       Collation{.Locale = "fr",
                 .CaseLevel = true,
                 .CaseFirst = "upper",
                 .Strength = 3,
                 .NumericOrdering = true,
                 .Alternate = "shifted",
                 .MaxVariable = "punct",
                 .Normalization = true,
                 .Backwards = true},
       doc([](bsoncore::Buffer& b) {
         // BSON keeps keys in the order they were written. This sequence is therefore part of the
         // expectation, and the same keys in another order would fail.
         bsoncore::AppendStringElement(b, "locale", "fr");
         bsoncore::AppendBooleanElement(b, "caseLevel", true);
         bsoncore::AppendStringElement(b, "caseFirst", "upper");
         bsoncore::AppendInt32Element(b, "strength", 3);
         bsoncore::AppendBooleanElement(b, "numericOrdering", true);
         bsoncore::AppendStringElement(b, "alternate", "shifted");
         bsoncore::AppendStringElement(b, "maxVariable", "punct");
         bsoncore::AppendBooleanElement(b, "normalization", true);
         bsoncore::AppendBooleanElement(b, "backwards", true);
       })},
  };
  for (const Case& c : cases) {
    bsoncore::OwnedDocument got = c.c.ToDocument();
    // Comparing the text first gives a readable message; the byte comparison after it catches
    // differences the text may not show.
    EXPECT_EQ(docText(got), bsoncore::Document(c.want).String()) << c.name;
    // With both end iterators given, std::equal also fails on unequal lengths, so missing or extra
    // bytes at the end are caught. The separate View() calls can be combined because they refer to
    // the storage of got.
    EXPECT_TRUE(std::equal(got.View().bytes().begin(), got.View().bytes().end(), c.want.begin(), c.want.end()))
        << c.name;
  }
}

// A type without a codec, used to make the encoding of a filter fail.
struct NoCodec {};

TEST(ArrayFiltersConversion, ArraysAndErrors) {
  // The second filter holds a nested document, so the conversion has to encode more than flat
  // values.
  ArrayFilters two{.Filters = {D{{"x.a", 1}}, D{{"y", D{{"$gt", 2}}}}}};
  auto arr = two.ToArrayDocument();
  ASSERT_TRUE(arr.ok()) << arr.error().Message();
  bsoncore::Buffer want;
  {
    bsoncore::Buffer a, b;
    // One variable holds the start position throughout, so each document has to be closed before
    // the next is opened. That is why gt is finished before b begins, and a and b before the
    // array.
    int32_t at = bsoncore::AppendDocumentStart(a);
    bsoncore::AppendInt32Element(a, "x.a", 1);
    ASSERT_TRUE(bsoncore::AppendDocumentEnd(a, at).ok());
    bsoncore::Buffer gt;
    at = bsoncore::AppendDocumentStart(gt);
    bsoncore::AppendInt32Element(gt, "$gt", 2);
    ASSERT_TRUE(bsoncore::AppendDocumentEnd(gt, at).ok());
    at = bsoncore::AppendDocumentStart(b);
    bsoncore::AppendDocumentElement(b, "y", gt);
    ASSERT_TRUE(bsoncore::AppendDocumentEnd(b, at).ok());
    // A BSON array has the layout of a document whose keys are the indexes as text, hence "0" and
    // "1" below.
    at = bsoncore::AppendArrayStart(want);
    bsoncore::AppendDocumentElement(want, "0", a);
    bsoncore::AppendDocumentElement(want, "1", b);
    // The sizes add up from the inside: a and gt take 14 bytes each, b takes 22, and the array
    // takes 4 + 17 + 25 + 1 = 47, where 17 and 25 include a type byte and a two-byte key.
    ASSERT_TRUE(bsoncore::AppendArrayEnd(want, at).ok());
  }
  EXPECT_TRUE(std::ranges::equal(arr->View().bytes(), want)) << docText(*arr);

  // ToArray gives one document per filter, where ToArrayDocument packs them into a single array.
  // Both are checked against the same expected bytes, so the two conversions cannot drift apart.
  auto list = two.ToArray();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // The expected array can be read as a document because the layouts match; index 1 picks the
  // filter on y.
  EXPECT_EQ(docText((*list)[1]), bsoncore::Document(std::span<const uint8_t>(want)).Index(1).Value().String());

  // Having no filters is not an error: the result is a valid array of 4 length bytes and a closing
  // zero.
  auto none = ArrayFilters{}.ToArrayDocument();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->View().size(), 5u);  // the empty array

  // The first filter can be encoded and the second cannot. The whole conversion has to fail in
  // both forms, without handing back the part that worked.
  ArrayFilters bad{.Filters = {D{{"ok", 1}}, Any::Holding(NoCodec{})}};
  auto failed = bad.ToArray();
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(bad.ToArrayDocument().ok());
}

}  // namespace
}  // namespace quarn::options::operationoptions_test
