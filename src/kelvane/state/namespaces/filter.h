#pragma once
// The namespace filter: which source databases and collections take part in a migration. Built and checked
// once from a start request's include and exclude lists (NewFilter), kept in the global state in its stored
// form, and asked for ready-made query documents by everything that lists or watches the source.
//
// A Filter never changes after it is built or read, except for the change-event predicate that the first
// request computes and every later request returns again; it is shared by reference between tasks without a
// lock of its own (the predicate is computed exactly once even when several tasks ask at the same time).
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/config/publicapi/publicapi.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::state::namespaces {

namespace primitive = quarn::bson::primitive;

// Where an operator reads how to write a filter.
inline constexpr std::string_view kFilterSyntaxDocs = "docs/namespace-filter.md";
// The sentence that ends every error about a stored filter that cannot be read.
std::string errorMsgSentence();

// A plain name that a database or collection name must equal.
struct StringName {
  std::string Name;
  friend auto operator<=>(const StringName&, const StringName&) = default;
};
// A regular expression with options, applied by the server.
struct RegexName {
  std::string Pattern;
  std::string Options;
  friend auto operator<=>(const RegexName&, const RegexName&) = default;
};

// One selector of a database or a collection: a plain name or a regular expression. Equal by kind and
// exact text, so a plain name and a pattern with the same text are different selectors.
class RegexOrString {
 public:
  RegexOrString(StringName s) : v_(std::move(s)) {}  // NOLINT(implicit)
  RegexOrString(RegexName r) : v_(std::move(r)) {}   // NOLINT(implicit)

  const StringName* AsStringName() const { return std::get_if<StringName>(&v_); }
  const RegexName* AsRegexName() const { return std::get_if<RegexName>(&v_); }

  // A change event counts as inside an excluded collection when it has no rename target and its collection
  // matches, or when both its collection and its rename target match.
  primitive::D CreateBSONForExcludedCollectionsCEAMatchStage() const;
  // A change event whose collection or rename target matches.
  primitive::D CreateBSONForIncludedCollectionsCEAMatchStage() const;
  // A query predicate on one field: {field: name}, or a $regexMatch of "$field".
  primitive::D CreateBSONForMatchStage(std::string_view field) const;
  // An aggregation expression over `expression` (used as given).
  primitive::D CreateDatabaseAndCollectionCheckEqualityBSON(const primitive::Any& expression) const;
  // [name] or [pattern, options]: the stored form.
  primitive::A CreateMarshalArray() const;

  friend auto operator<=>(const RegexOrString&, const RegexOrString&) = default;

 private:
  std::variant<StringName, RegexName> v_;
};

// The collections selected in one database: nullopt for the whole database.
using CollectionSelection = std::optional<std::set<RegexOrString>>;
using SelectorMap = std::map<RegexOrString, CollectionSelection>;

class Filter {
 public:
  // Neither list: what a stored filter is decoded into.
  Filter() = default;
  Filter(std::optional<SelectorMap> inclusionFilter, std::optional<SelectorMap> exclusionFilter);
  // Copies the selections; the copy computes its own change-event predicate.
  Filter(const Filter& other);
  Filter& operator=(const Filter&) = delete;

  // Absent when the start request gave no such list; present and empty for an empty list.
  const std::optional<SelectorMap>& InclusionFilter() const { return inclusionFilter_; }
  const std::optional<SelectorMap>& ExclusionFilter() const { return exclusionFilter_; }

  // The stored form: {inclusionFilter: [entry...] or null, exclusionFilter: [entry...] or null}.
  base::Result<std::vector<uint8_t>> MarshalBSON() const;
  // Replaces both selections with those of the stored form; a malformed one fails the whole read.
  base::Status UnmarshalBSON(std::span<const uint8_t> data);

  // {$match: ...} for the stage after $listCatalog.
  primitive::D CreateMatchStageForInitialization() const;
  // The predicate of the change stream's $match stage; computed once, then the same document.
  const primitive::D& CreateMatchStageForChangeEventApplication() const;
  // A listDatabases filter over "name", or none when databases need no restriction.
  std::optional<primitive::D> CreateDatabaseFilterForInitialization() const;
  // A listCollections filter for one database; empty when the filter has no entries.
  primitive::D CreateCollectionFilterForInitialization(std::string_view dbName) const;
  // An aggregation expression: whether the namespace named by the two field paths lies inside the filter.
  primitive::D NamespaceMigratedExpr(std::string_view dbSpec, std::string_view collSpec) const;
  // The filter as request entries (inclusions, exclusions); an absent or empty selection gives no list.
  std::pair<std::optional<std::vector<publicapi::NamespaceFilterEntry>>,
            std::optional<std::vector<publicapi::NamespaceFilterEntry>>>
  ConvertToNamespaceFilterEntries() const;

 private:
  std::optional<SelectorMap> inclusionFilter_;
  std::optional<SelectorMap> exclusionFilter_;
  mutable std::once_flag cachedOnce_;
  mutable primitive::D cachedMatchStageCEA_;
};

// None and no error when both lists are absent; otherwise the checked filter, or the first entry's error (a
// NamespaceFilterValidationError labelled "nonTransientError" and "invalidUserInputError").
std::pair<std::shared_ptr<Filter>, labelederror::LabeledError> NewFilter(
    const std::optional<std::vector<publicapi::NamespaceFilterEntry>>& includeNamespaces,
    const std::optional<std::vector<publicapi::NamespaceFilterEntry>>& excludeNamespaces);

}  // namespace kelvane::state::namespaces
