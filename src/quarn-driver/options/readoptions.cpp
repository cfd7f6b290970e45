/*
 * Turns read-operation option records into what the rest of the driver consumes. A collation is
 * written out as a BSON document holding the settings that differ from their empty value. For each
 * operation, an empty record serves as the starting point, and a merge function folds a list of
 * records onto it through mergeFields, naming the fields to carry over as member pointers. A field
 * missing from such a list would not take part in the merge, so a new field in the header needs an
 * entry here too.
 */
#include "quarn-driver/options/readoptions.h"

#include "quarn-driver/options/merge_internal.h"

namespace quarn::options {

using detail::mergeFields;

// Builds the document by hand: reserve the length, append the non-empty settings, then close. With
// Locale "en" and Strength 2 the result is {"locale": "en", "strength": 2}, and CaseLevel false
// leaves no trace.
bsoncore::OwnedDocument Collation::ToDocument() const {
  bsoncore::Buffer doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  auto text = [&doc](std::string_view key, const std::string& v) {
    if (!v.empty()) bsoncore::AppendStringElement(doc, key, v);
  };
  auto flag = [&doc](std::string_view key, bool v) {
    if (v) bsoncore::AppendBooleanElement(doc, key, true);
  };
  text("locale", Locale);
  flag("caseLevel", CaseLevel);
  text("caseFirst", CaseFirst);
  // Zero means unset, so a strength of 0 cannot be sent.
  if (Strength != 0) bsoncore::AppendInt32Element(doc, "strength", static_cast<int32_t>(Strength));
  flag("numericOrdering", NumericOrdering);
  text("alternate", Alternate);
  text("maxVariable", MaxVariable);
  flag("normalization", Normalization);
  flag("backwards", Backwards);
  // Cannot fail: the length placeholder was reserved above.
  bsoncore::CloseDocument(doc, start);
  return bsoncore::OwnedDocument::Adopt(std::move(doc));
}

FindOptions Find() { return {}; }
AggregateOptions Aggregate() { return {}; }
CountOptions Count() { return {}; }
DistinctOptions Distinct() { return {}; }
EstimatedDocumentCountOptions EstimatedDocumentCount() { return {}; }
ChangeStreamOptions ChangeStream() { return {}; }
ListCollectionsOptions ListCollections() { return {}; }
ListDatabasesOptions ListDatabases() { return {}; }
RunCmdOptions RunCmd() { return {}; }

FindOptions MergeFindOptions(const std::vector<FindOptions>& opts) {
  using R = FindOptions;
  // The pointers to shared fields such as BatchSize belong to the FindFields base, while
  // AllowDiskUse, Limit and Let belong to FindOptions itself, so mergeFields has to accept both
  // kinds.
  return mergeFields(Find(), opts, &R::AllowDiskUse, &R::AllowPartialResults, &R::BatchSize, &R::Collation, &R::Comment,
                     &R::CursorType, &R::Hint, &R::Limit, &R::Max, &R::MaxAwaitTime, &R::MaxTime, &R::Min,
                     &R::NoCursorTimeout, &R::OplogReplay, &R::Projection, &R::ReturnKey, &R::ShowRecordID, &R::Skip,
                     &R::Snapshot, &R::Sort, &R::Let);
}

AggregateOptions MergeAggregateOptions(const std::vector<AggregateOptions>& opts) {
  using R = AggregateOptions;
  // Custom is one field like the others: the last map set replaces an earlier one, and their keys
  // are not combined.
  return mergeFields(Aggregate(), opts, &R::AllowDiskUse, &R::BatchSize, &R::BypassDocumentValidation, &R::Collation,
                     &R::MaxTime, &R::MaxAwaitTime, &R::Comment, &R::Hint, &R::Let, &R::Custom);
}

CountOptions MergeCountOptions(const std::vector<CountOptions>& opts) {
  using R = CountOptions;
  return mergeFields(Count(), opts, &R::Collation, &R::Comment, &R::Hint, &R::Limit, &R::MaxTime, &R::Skip);
}

DistinctOptions MergeDistinctOptions(const std::vector<DistinctOptions>& opts) {
  using R = DistinctOptions;
  return mergeFields(Distinct(), opts, &R::Collation, &R::Comment, &R::MaxTime);
}

EstimatedDocumentCountOptions MergeEstimatedDocumentCountOptions(
    const std::vector<EstimatedDocumentCountOptions>& opts) {
  using R = EstimatedDocumentCountOptions;
  return mergeFields(EstimatedDocumentCount(), opts, &R::Comment, &R::MaxTime);
}

ChangeStreamOptions MergeChangeStreamOptions(const std::vector<ChangeStreamOptions>& opts) {
  using R = ChangeStreamOptions;
  return mergeFields(ChangeStream(), opts, &R::BatchSize, &R::Collation, &R::Comment, &R::FullDocument,
                     &R::FullDocumentBeforeChange, &R::MaxAwaitTime, &R::ResumeAfter, &R::ShowExpandedEvents,
                     &R::StartAtOperationTime, &R::StartAfter, &R::Custom, &R::CustomPipeline);
}

ListCollectionsOptions MergeListCollectionsOptions(const std::vector<ListCollectionsOptions>& opts) {
  using R = ListCollectionsOptions;
  return mergeFields(ListCollections(), opts, &R::NameOnly, &R::BatchSize, &R::AuthorizedCollections);
}

ListDatabasesOptions MergeListDatabasesOptions(const std::vector<ListDatabasesOptions>& opts) {
  using R = ListDatabasesOptions;
  return mergeFields(ListDatabases(), opts, &R::NameOnly, &R::AuthorizedDatabases);
}

RunCmdOptions MergeRunCmdOptions(const std::vector<RunCmdOptions>& opts) {
  using R = RunCmdOptions;
  // DocumentSequence holds a span, so the merged record views the same bytes as the entry it came
  // from, and the caller must keep them alive.
  return mergeFields(RunCmd(), opts, &R::ReadPreference, &R::DocumentSequence);
}

}  // namespace quarn::options
