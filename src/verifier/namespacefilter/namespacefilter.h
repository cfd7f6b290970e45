#pragma once
// The verifier's namespace filter: a thin holder of the migration's include and exclude entries that turns
// them into query documents for the server (the change stream's $match stage, the $listCatalog stage and
// listCollections conditions of discovery, the rename traversal check). It never matches a name itself;
// every comparison is done by the server. The entries are the start request's, validated by the sync's
// namespace filter when the migration started.
//
// Immutable; thread-safe to share.
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/config/publicapi/publicapi.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace verifier::namespacefilter {

using kelvane::publicapi::NamespaceFilterEntry;
using kelvane::publicapi::RegexSpec;
using quarn::bson::primitive::D;

class Filter {
 public:
  // The empty filter: everything passes.
  Filter() = default;
  Filter(std::vector<NamespaceFilterEntry> include, std::vector<NamespaceFilterEntry> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}

  // {$match: {$or: [K("ns.db", "ns.coll"), {operationType: "rename"}]}}: every rename passes, so that the
  // reader can check it for traversal.
  D CreateBSONForCSRMatchStage() const;
  // {$match: K("db", "name")} over the fields of the $listCatalog output.
  D CreateBSONForInitializerMatchStage() const;
  // The listCollections conditions for one database: {$or: [...]} when there are inclusions, then
  // {$nor: [...]} when there are exclusions.
  std::vector<D> CreateBSONForListCollectionsFilter(std::string_view dbName) const;
  // K over the namespace field's "db" and "coll" subfields.
  D CreateBSONForTraversalCheck(std::string_view nsField) const;
  bool IsEmpty() const { return include_.empty() && exclude_.empty(); }
  // K(D, C): {} for an empty filter, else {$and: [{$or: [inclusions]}, {$nor: [exclusions]}]} with the parts
  // that have entries.
  D createFilterForMatchStage(std::string_view dbField, std::string_view collField) const;

 private:
  std::vector<NamespaceFilterEntry> include_;
  std::vector<NamespaceFilterEntry> exclude_;
};

}  // namespace verifier::namespacefilter
