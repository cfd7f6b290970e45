/*
 * Supplies the starting option records for collection writes, merges lists of such records into
 * one, and turns array filters into BSON. Each merge function takes the record its operation's
 * constructor returns and hands mergeFields pointers to the members to combine, so a newly added
 * option takes part only once it is listed there. Array filters are converted in two stages: they
 * are marshalled one by one, then embedded in a single array.
 */
#include "quarn-driver/options/writeoptions.h"

#include <string>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/options/merge_internal.h"

namespace quarn::options {

using detail::mergeFields;

base::Result<std::vector<bsoncore::OwnedDocument>> ArrayFilters::ToArray() const {
  // The reference holds for the whole call because the Registry member keeps its object alive.
  const bson::Registry& registry = Registry ? *Registry : bson::DefaultRegistry();
  std::vector<bsoncore::OwnedDocument> out;
  out.reserve(Filters.size());
  for (const bson::primitive::Any& filter : Filters) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer doc, bson::MarshalWithRegistry(registry, filter));
    out.push_back(bsoncore::OwnedDocument::Adopt(std::move(doc)));
  }
  return out;
}

base::Result<bsoncore::OwnedDocument> ArrayFilters::ToArrayDocument() const {
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::OwnedDocument> docs, ToArray());
  bsoncore::Buffer arr;
  // start is the offset of the array's length field, which can be filled in only once the elements
  // are in place. An offset, unlike a pointer, stays usable when arr reallocates while growing.
  const int32_t start = bsoncore::AppendArrayStart(arr);
  for (size_t i = 0; i < docs.size(); ++i) {
    // A BSON array is a document keyed by decimal position, so two filters become {"0": first,
    // "1": second}. This is also why the finished array can be adopted as a document; with no
    // filters it is simply empty.
    bsoncore::AppendDocumentElement(arr, std::to_string(i), docs[i].View().bytes());
  }
  KL_RETURN_IF_ERROR(bsoncore::AppendArrayEnd(arr, start));
  return bsoncore::OwnedDocument::Adopt(std::move(arr));
}

InsertOneOptions InsertOne() { return {}; }
// SetOrdered returns a reference to the temporary, and the result is copied from it before the
// temporary is destroyed.
InsertManyOptions InsertMany() { return InsertManyOptions{}.SetOrdered(true); }
UpdateOptions Update() { return {}; }
ReplaceOptions Replace() { return {}; }
DeleteOptions Delete() { return {}; }
BulkWriteOptions BulkWrite() { return BulkWriteOptions{}.SetOrdered(true); }
FindOneAndDeleteOptions FindOneAndDelete() { return {}; }
FindOneAndReplaceOptions FindOneAndReplace() { return {}; }
FindOneAndUpdateOptions FindOneAndUpdate() { return {}; }

InsertOneOptions MergeInsertOneOptions(const std::vector<InsertOneOptions>& opts) {
  using R = InsertOneOptions;
  return mergeFields(InsertOne(), opts, &R::BypassDocumentValidation, &R::Comment);
}

InsertManyOptions MergeInsertManyOptions(const std::vector<InsertManyOptions>& opts) {
  using R = InsertManyOptions;
  // Ordered is already true in the starting record, so callers who never set it still get an
  // ordered insert.
  return mergeFields(InsertMany(), opts, &R::BypassDocumentValidation, &R::Comment, &R::Ordered);
}

UpdateOptions MergeUpdateOptions(const std::vector<UpdateOptions>& opts) {
  using R = UpdateOptions;
  return mergeFields(Update(), opts, &R::ArrayFilters, &R::BypassDocumentValidation, &R::Collation, &R::Comment,
                     &R::Hint, &R::Upsert, &R::Let);
}

DeleteOptions MergeDeleteOptions(const std::vector<DeleteOptions>& opts) {
  using R = DeleteOptions;
  return mergeFields(Delete(), opts, &R::Collation, &R::Comment, &R::Hint, &R::Let);
}

BulkWriteOptions MergeBulkWriteOptions(const std::vector<BulkWriteOptions>& opts) {
  using R = BulkWriteOptions;
  return mergeFields(BulkWrite(), opts, &R::BypassDocumentValidation, &R::Comment, &R::Ordered, &R::Let);
}

FindOneAndDeleteOptions MergeFindOneAndDeleteOptions(const std::vector<FindOneAndDeleteOptions>& opts) {
  using R = FindOneAndDeleteOptions;
  // BypassDocumentValidation, ReturnDocument and Upsert do not appear because the delete record
  // has no such members.
  return mergeFields(FindOneAndDelete(), opts, &R::Collation, &R::Comment, &R::MaxTime, &R::Projection, &R::Sort,
                     &R::Hint, &R::Let);
}

FindOneAndReplaceOptions MergeFindOneAndReplaceOptions(const std::vector<FindOneAndReplaceOptions>& opts) {
  using R = FindOneAndReplaceOptions;
  return mergeFields(FindOneAndReplace(), opts, &R::BypassDocumentValidation, &R::Collation, &R::Comment, &R::MaxTime,
                     &R::Projection, &R::ReturnDocument, &R::Sort, &R::Upsert, &R::Hint, &R::Let);
}

FindOneAndUpdateOptions MergeFindOneAndUpdateOptions(const std::vector<FindOneAndUpdateOptions>& opts) {
  using R = FindOneAndUpdateOptions;
  return mergeFields(FindOneAndUpdate(), opts, &R::ArrayFilters, &R::BypassDocumentValidation, &R::Collation,
                     &R::Comment, &R::MaxTime, &R::Projection, &R::ReturnDocument, &R::Sort, &R::Upsert, &R::Hint,
                     &R::Let);
}

}  // namespace quarn::options
