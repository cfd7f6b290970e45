#pragma once
// Option records of the write operations of a collection: inserts, updates, replacements, deletes, bulk
// writes and the three find-and-modify operations, with the array filters of updates. Same conventions as
// the read records (readoptions.h); only InsertMany and BulkWrite start with a value in place (Ordered true).
// Plain values filled by one task, then read; not locked.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/options/readoptions.h"

namespace quarn::bson::bsoncodec {
class Registry;
}

namespace quarn::options {

// What a find-and-modify returns: the document as it was, or as written ("new" true).
enum class ReturnDocument : int8_t {
  Before = 0,
  After = 1,
};

// The filters that choose which array elements an update changes.
struct ArrayFilters {
  // Codecs for the filters; none: the operation's own, and the default registry for the conversions below.
  std::shared_ptr<const bson::bsoncodec::Registry> Registry{};
  std::vector<bson::primitive::Any> Filters{};

  // Each filter as a document, in order; the first filter that cannot be marshalled ends it with its error.
  base::Result<std::vector<bsoncore::OwnedDocument>> ToArray() const;
  // One array whose elements 0, 1, 2, ... are the filters as embedded documents.
  base::Result<bsoncore::OwnedDocument> ToArrayDocument() const;
};

namespace detail {
// What the inserts and the bulk write share.
template <typename Self>
struct InsertFields {
  std::optional<bool> BypassDocumentValidation;  // sent only when true
  bson::primitive::Any Comment;

  Self& SetBypassDocumentValidation(bool v) { return set(self(), BypassDocumentValidation, v); }
  Self& SetComment(bson::primitive::Any v) { return set(self(), Comment, std::move(v)); }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
};

// Inserts in order, stopping at the first failure, unless Ordered is false.
template <typename Self>
struct OrderedFields : InsertFields<Self> {
  std::optional<bool> Ordered;  // true from the constructor

  Self& SetOrdered(bool v) { return set(this->self(), Ordered, v); }
};

// What an update and a replacement share.
template <typename Self>
struct UpdateFields {
  std::optional<bool> BypassDocumentValidation;
  std::shared_ptr<const options::Collation> Collation;
  bson::primitive::Any Comment;
  bson::primitive::Any Hint;
  std::optional<bool> Upsert;
  bson::primitive::Any Let;

  Self& SetBypassDocumentValidation(bool v) { return set(self(), BypassDocumentValidation, v); }
  Self& SetCollation(std::shared_ptr<const options::Collation> v) { return set(self(), Collation, std::move(v)); }
  Self& SetComment(bson::primitive::Any v) { return set(self(), Comment, std::move(v)); }
  Self& SetHint(bson::primitive::Any v) { return set(self(), Hint, std::move(v)); }
  Self& SetUpsert(bool v) { return set(self(), Upsert, v); }
  Self& SetLet(bson::primitive::Any v) { return set(self(), Let, std::move(v)); }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// What the three find-and-modify operations share.
template <typename Self>
struct FindAndModifyFields {
  std::shared_ptr<const options::Collation> Collation;
  bson::primitive::Any Comment;
  std::optional<Duration> MaxTime;
  bson::primitive::Any Projection;  // the command's "fields"
  bson::primitive::Any Sort;
  bson::primitive::Any Hint;
  bson::primitive::Any Let;

  Self& SetCollation(std::shared_ptr<const options::Collation> v) { return set(self(), Collation, std::move(v)); }
  Self& SetComment(bson::primitive::Any v) { return set(self(), Comment, std::move(v)); }
  Self& SetMaxTime(Duration v) { return set(self(), MaxTime, v); }
  Self& SetProjection(bson::primitive::Any v) { return set(self(), Projection, std::move(v)); }
  Self& SetSort(bson::primitive::Any v) { return set(self(), Sort, std::move(v)); }
  Self& SetHint(bson::primitive::Any v) { return set(self(), Hint, std::move(v)); }
  Self& SetLet(bson::primitive::Any v) { return set(self(), Let, std::move(v)); }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
};

// A find-and-modify that writes a document: the replacement and the update.
template <typename Self>
struct FindAndWriteFields : FindAndModifyFields<Self> {
  std::optional<bool> BypassDocumentValidation;
  std::optional<options::ReturnDocument> ReturnDocument;  // unset: no "new"
  std::optional<bool> Upsert;

  Self& SetBypassDocumentValidation(bool v) { return set(this->self(), BypassDocumentValidation, v); }
  Self& SetReturnDocument(options::ReturnDocument v) { return set(this->self(), ReturnDocument, v); }
  Self& SetUpsert(bool v) { return set(this->self(), Upsert, v); }
};
}  // namespace detail

struct InsertOneOptions : detail::InsertFields<InsertOneOptions> {};

struct InsertManyOptions : detail::OrderedFields<InsertManyOptions> {};

struct UpdateOptions : detail::UpdateFields<UpdateOptions> {
  std::shared_ptr<const options::ArrayFilters> ArrayFilters;

  // Keeps a copy of its own (same registry, same filters).
  UpdateOptions& SetArrayFilters(const options::ArrayFilters& v) {
    return detail::set(*this, ArrayFilters, std::make_shared<const options::ArrayFilters>(v));
  }
};

// Not merged: a replacement turns each record into UpdateOptions (no array filters) and merges those.
struct ReplaceOptions : detail::UpdateFields<ReplaceOptions> {};

struct DeleteOptions {
  std::shared_ptr<const options::Collation> Collation;
  bson::primitive::Any Comment;
  bson::primitive::Any Hint;
  bson::primitive::Any Let;

  DeleteOptions& SetCollation(std::shared_ptr<const options::Collation> v) {
    return detail::set(*this, Collation, std::move(v));
  }
  DeleteOptions& SetComment(bson::primitive::Any v) { return detail::set(*this, Comment, std::move(v)); }
  DeleteOptions& SetHint(bson::primitive::Any v) { return detail::set(*this, Hint, std::move(v)); }
  DeleteOptions& SetLet(bson::primitive::Any v) { return detail::set(*this, Let, std::move(v)); }
};

struct BulkWriteOptions : detail::OrderedFields<BulkWriteOptions> {
  bson::primitive::Any Let;  // of the update and delete batches

  BulkWriteOptions& SetLet(bson::primitive::Any v) { return detail::set(*this, Let, std::move(v)); }
};

struct FindOneAndDeleteOptions : detail::FindAndModifyFields<FindOneAndDeleteOptions> {};

struct FindOneAndReplaceOptions : detail::FindAndWriteFields<FindOneAndReplaceOptions> {};

struct FindOneAndUpdateOptions : detail::FindAndWriteFields<FindOneAndUpdateOptions> {
  std::shared_ptr<const options::ArrayFilters> ArrayFilters;

  // Keeps a copy of its own.
  FindOneAndUpdateOptions& SetArrayFilters(const options::ArrayFilters& v) {
    return detail::set(*this, ArrayFilters, std::make_shared<const options::ArrayFilters>(v));
  }
};

InsertOneOptions InsertOne();
InsertManyOptions InsertMany();  // Ordered true
UpdateOptions Update();
ReplaceOptions Replace();
DeleteOptions Delete();
BulkWriteOptions BulkWrite();  // Ordered true
FindOneAndDeleteOptions FindOneAndDelete();
FindOneAndReplaceOptions FindOneAndReplace();
FindOneAndUpdateOptions FindOneAndUpdate();

InsertOneOptions MergeInsertOneOptions(const std::vector<InsertOneOptions>& opts);
InsertManyOptions MergeInsertManyOptions(const std::vector<InsertManyOptions>& opts);
UpdateOptions MergeUpdateOptions(const std::vector<UpdateOptions>& opts);
DeleteOptions MergeDeleteOptions(const std::vector<DeleteOptions>& opts);
BulkWriteOptions MergeBulkWriteOptions(const std::vector<BulkWriteOptions>& opts);
FindOneAndDeleteOptions MergeFindOneAndDeleteOptions(const std::vector<FindOneAndDeleteOptions>& opts);
FindOneAndReplaceOptions MergeFindOneAndReplaceOptions(const std::vector<FindOneAndReplaceOptions>& opts);
FindOneAndUpdateOptions MergeFindOneAndUpdateOptions(const std::vector<FindOneAndUpdateOptions>& opts);

}  // namespace quarn::options
