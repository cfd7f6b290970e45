/*
 * Turns lists of include and exclude entries into one checked set of selectors, and turns that set
 * into the query documents, stored bytes and request entries that describe it. NewFilter checks
 * and merges the entries into maps from database selector to collection selectors. The document
 * builders hand those maps to collectConditions together with a conditionParts, which supplies the
 * wording for a query predicate or an aggregation expression. Exclusions win over inclusions
 * because the two groups of conditions must hold together. The maps keep a strict difference
 * between no collection set, meaning the whole database, and an empty one.
 */
#include "kelvane/state/namespaces/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "base/stack_error.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::state::namespaces {

namespace {

using labelederror::LabeledError;
using primitive::A;
using primitive::Any;
using primitive::D;
using publicapi::NamespaceFilterEntry;

constexpr std::string_view kSystemCollectionPrefix = "system.";

// The stored form: written from documents that the selectors build, read into plain lists of texts.
struct marshalableFilter {
  std::optional<std::vector<D>> InclusionFilter;
  std::optional<std::vector<D>> ExclusionFilter;
};
QUARN_BSON_RECORD(marshalableFilter,
                  (InclusionFilter, R"(bson:"inclusionFilter")")(ExclusionFilter, R"(bson:"exclusionFilter")"));

// One stored entry: each inner list is a selector of one text (a name) or two (pattern and
// options). Database "shop" with the name "orders" and the pattern "^tmp" with option "i" is
// stored as database [["shop"]] and collections [["orders"], ["^tmp", "i"]].
struct marshaledEntry {
  std::optional<std::vector<std::vector<std::string>>> Database;
  std::optional<std::vector<std::vector<std::string>>> Collections;
};
QUARN_BSON_RECORD(marshaledEntry, (Database, R"(bson:"database")")(Collections, R"(bson:"collections")"));

// The reading side of marshalableFilter. The field names in both records must stay equal, or a
// filter that was written could no longer be found when it is read.
struct storedFilter {
  std::optional<std::vector<marshaledEntry>> InclusionFilter;
  std::optional<std::vector<marshaledEntry>> ExclusionFilter;
};
QUARN_BSON_RECORD(storedFilter,
                  (InclusionFilter, R"(bson:"inclusionFilter")")(ExclusionFilter, R"(bson:"exclusionFilter")"));

// Gives an aggregation expression, not a query predicate, so a query has to wrap it in $expr. The
// input is itself an expression: "$name" reads a field, while plain text stands for itself.
D regexMatch(const Any& input, const RegexName& r) {
  return D{{"$regexMatch", D{{"input", input}, {"regex", primitive::Regex{r.Pattern, r.Options}}}}};
}

// ---------------------------------------------------------------------------------------------------------
// Building.

LabeledError ruleError(std::string_view message) {
  // Every rule broken by an entry gets the same error type. The labels are added later, in
  // NewFilter, when it wraps the error with the name of the list.
  return labelederror::NewFromErrorWithMsg(base::MakeError<errors::NamespaceFilterValidationError>(), message);
}

// Checks one entry and merges it into the list's selections.
LabeledError validateAndAddNamespaces(const NamespaceFilterEntry& entry, SelectorMap& selections, bool inclusion) {
  const std::string database = base::QuoteBackquote("database");
  const std::string databaseRegex = base::QuoteBackquote("databaseRegex");
  const std::string collections = base::QuoteBackquote("collections");
  const std::string collectionsRegex = base::QuoteBackquote("collectionsRegex");

  if (entry.Database && entry.DatabaseRegex) {
    return ruleError(fmt::format("filter cannot support both {} and {}", database, databaseRegex));
  }
  if (!entry.Database && !entry.DatabaseRegex) {
    return ruleError(fmt::format("either {} or {} must be specified in filter", database, databaseRegex));
  }
  // Only inclusions are held to this rule; an exclusion may name an internal database.
  if (inclusion && entry.Database && constants::IsInternalDatabase(*entry.Database)) {
    return ruleError(fmt::format("inclusion filter cannot include internal databases like {}",
                                 base::QuoteBackquote(*entry.Database)))
        .WithDatabase(*entry.Database);
  }
  if (entry.Collections && entry.CollectionsRegex) {
    return ruleError(fmt::format("filter cannot support both {} and {}", collections, collectionsRegex));
  }
  // An empty array would become an empty set, from which collectSelectionConditions builds no
  // condition at all, so the entry would select nothing. Selecting the whole database is written
  // by leaving the field out.
  if (entry.Collections && entry.Collections->empty()) {
    return ruleError(fmt::format("{} array cannot be empty", collections));
  }
  // This has to come before the selector is built, which reads the pattern without another test.
  if (entry.DatabaseRegex && !entry.DatabaseRegex->Pattern) {
    return ruleError(fmt::format("{} must be specified", base::QuoteBackquote("databaseRegex.pattern")));
  }

  // Absent options become an empty text, so a pattern without options and the same pattern with
  // empty options are one key, and their entries are merged.
  const RegexOrString dbSelector =
      entry.Database ? RegexOrString(StringName{*entry.Database})
                     : RegexOrString(RegexName{*entry.DatabaseRegex->Pattern, entry.DatabaseRegex->Options.value_or("")});
  // The wider selection wins in either order. With "shop" first, a later "shop" entry for "orders"
  // stops here; with "orders" first, the later whole-database entry overwrites the set below.
  auto existing = selections.find(dbSelector);
  if (existing != selections.end() && !existing->second) return nullptr;  // already the whole database

  if (!entry.Collections && !entry.CollectionsRegex) {
    selections[dbSelector] = std::nullopt;
    return nullptr;
  }
  CollectionSelection& selection = selections[dbSelector];
  // A key that was just created holds nullopt, which means the whole database. It must become a
  // set at once, or one named collection would select everything beside it.
  if (!selection) selection.emplace();
  if (entry.Collections) {
    for (const std::string& coll : *entry.Collections) {
      // The prefix includes the dot, so "system.views" is refused in an inclusion while "systems"
      // is accepted. Exclusions may name either. An error can leave part of the entry in the map,
      // which NewFilter then throws away.
      if (inclusion && coll.starts_with(kSystemCollectionPrefix)) {
        return ruleError(fmt::format("inclusion filter cannot include system collections like {}",
                                     base::QuoteBackquote(coll)))
            .WithCollection(coll);
      }
      selection->insert(StringName{coll});
    }
    return nullptr;
  }
  if (!entry.CollectionsRegex->Pattern) {
    return ruleError(fmt::format("{} must be specified", base::QuoteBackquote("collectionsRegex.pattern")));
  }
  // One entry adds one pattern, and further entries for the same database add theirs to the same
  // set, where equal selectors collapse into one.
  selection->insert(RegexName{*entry.CollectionsRegex->Pattern, entry.CollectionsRegex->Options.value_or("")});
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Conditions.

// How one kind of generated document builds its parts.
struct conditionParts {
  // The parts and the negation must speak the same language: query predicates go with queryNor,
  // aggregation expressions with exprNot.
  std::function<Any(const RegexOrString& db)> dbPart;
  std::function<Any(const RegexOrString& coll)> includedCollPart;
  // Separate from the included part because change events judge renames differently for
  // exclusions. The other builders give both the same body.
  std::function<Any(const RegexOrString& coll)> excludedCollPart;
  std::function<Any(Any condition)> negation;
};

// Appends one condition for each whole database and one for each selected collection. Exclusions
// are negated one by one, so that joining them with $and rejects a namespace that matches at least
// one. Excluding all of "logs" and "tmp" in "shop" gives not(logs) and not(shop and tmp). A
// database with an empty collection set adds nothing.
void collectSelectionConditions(const std::optional<SelectorMap>& selections, const conditionParts& parts,
                                bool inclusion, A& out) {
  if (!selections) return;
  for (const auto& [db, colls] : *selections) {
    if (!colls) {
      out.push_back(inclusion ? parts.dbPart(db) : parts.negation(parts.dbPart(db)));
      continue;
    }
    for (const RegexOrString& coll : *colls) {
      Any condition =
          D{{"$and", A{parts.dbPart(db), inclusion ? parts.includedCollPart(coll) : parts.excludedCollPart(coll)}}};
      out.push_back(inclusion ? std::move(condition) : parts.negation(std::move(condition)));
    }
  }
}

// {$or: [inclusions]} when there are any, then {$and: [exclusions]} when there are any: an absent or empty
// inclusion list restricts nothing.
A collectConditions(const std::optional<SelectorMap>& inclusions, const std::optional<SelectorMap>& exclusions,
                    const conditionParts& parts) {
  // Including "shop" and excluding "tmp" in it gives two conditions: $or over [db is shop] and
  // $and over [not (db is shop and collection is tmp)]. For shop.tmp the first holds and the
  // second fails, so it stays out.
  A included;
  A excluded;
  collectSelectionConditions(inclusions, parts, true, included);
  collectSelectionConditions(exclusions, parts, false, excluded);
  A conditions;
  if (!included.empty()) conditions.push_back(D{{"$or", std::move(included)}});
  if (!excluded.empty()) conditions.push_back(D{{"$and", std::move(excluded)}});
  return conditions;
}

// A query predicate that holds when every condition does. With no condition that is the empty document: a
// server refuses $and with an empty list in a query.
D queryAllOf(A conditions) {
  if (conditions.empty()) return D{};
  return D{{"$and", std::move(conditions)}};
}

// Every drop of a whole database passes, whatever the filter says.
D orDropDatabase(A conditions) {
  // Without conditions the first branch is the empty document, which matches everything, so the
  // $or lets every event through.
  return D{{"$or", A{queryAllOf(std::move(conditions)), D{{"operationType", "dropDatabase"}}}}};
}

// $nor over a single element negates a whole query predicate, including one built with $and or
// $expr.
Any queryNor(Any condition) { return D{{"$nor", A{std::move(condition)}}}; }
// The counterpart of queryNor for use inside $expr or another aggregation expression.
Any exprNot(Any condition) { return D{{"$not", std::move(condition)}}; }

// ---------------------------------------------------------------------------------------------------------
// Stored form.

base::Result<RegexOrString> selectorFromMarshalArray(const std::vector<std::string>& parts) {
  // The number of texts tells the kind, as CreateMarshalArray writes it: one for a name, two for a
  // pattern, even when its options are empty. Other lengths, zero among them, are errors.
  if (parts.size() == 1) return RegexOrString(StringName{parts[0]});
  if (parts.size() == 2) return RegexOrString(RegexName{parts[0], parts[1]});
  return base::NewWithStack("invalid marshaled filter; " + errorMsgSentence());
}

// Reverses toMarshalable. The first bad entry fails the whole list, so no partly read map is
// returned.
base::Result<SelectorMap> marshaledFilterToFilter(const std::vector<marshaledEntry>& entries) {
  SelectorMap out;
  for (const marshaledEntry& entry : entries) {
    // A stored entry always names its database; one that does not cannot be read.
    if (!entry.Database || entry.Database->empty()) {
      return base::NewWithStack("invalid marshaled filter; " + errorMsgSentence());
    }
    // Just the first selector of the database list is used; toMarshalable writes exactly one.
    KL_ASSIGN_OR_RETURN(RegexOrString db, selectorFromMarshalArray(entry.Database->front()));
    // Without a stored collection list this stays nullopt and selects the whole database. A list
    // that is present but empty gives an empty set instead.
    CollectionSelection colls;
    if (entry.Collections) {
      colls.emplace();
      for (const std::vector<std::string>& c : *entry.Collections) {
        KL_ASSIGN_OR_RETURN(RegexOrString coll, selectorFromMarshalArray(c));
        colls->insert(std::move(coll));
      }
    }
    // If a database selector is stored twice, the later entry replaces the earlier one; their
    // collections are not merged as they are for request entries.
    out.insert_or_assign(std::move(db), std::move(colls));
  }
  return out;
}

// An absent selection stays absent and an empty map becomes an empty list. Within an entry, a null
// collections value marks the whole database, which keeps it apart from an empty array.
std::optional<std::vector<D>> toMarshalable(const std::optional<SelectorMap>& selections) {
  if (!selections) return std::nullopt;
  std::vector<D> out;
  for (const auto& [db, colls] : *selections) {
    Any collections = primitive::Null{};
    if (colls) {
      A arr;
      for (const RegexOrString& c : *colls) arr.push_back(c.CreateMarshalArray());
      collections = std::move(arr);
    }
    out.push_back(D{{"database", A{Any(db.CreateMarshalArray())}}, {"collections", std::move(collections)}});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Request entries.

std::optional<std::vector<NamespaceFilterEntry>> makeFilterEntries(const std::optional<SelectorMap>& selections) {
  if (!selections || selections->empty()) return std::nullopt;
  std::vector<NamespaceFilterEntry> out;
  for (const auto& [db, colls] : *selections) {
    // Carries the database selector alone and is copied for each entry made from this database.
    NamespaceFilterEntry dbOnly;
    if (const StringName* s = db.AsStringName()) {
      dbOnly.Database = s->Name;
    } else {
      const RegexName* r = db.AsRegexName();
      dbOnly.DatabaseRegex = publicapi::RegexSpec{r->Pattern, r->Options};
    }
    if (!colls || colls->empty()) {
      out.push_back(dbOnly);
      continue;
    }
    // An entry takes a list of names or one pattern, not both, so the names share one entry and
    // each pattern gets its own. The names "items" and "orders" with the patterns "^log" and
    // "^tmp" become three entries, which NewFilter merges again under the same database.
    std::vector<std::string> names;
    for (const RegexOrString& c : *colls) {
      if (const StringName* s = c.AsStringName()) names.push_back(s->Name);
    }
    if (!names.empty()) {
      NamespaceFilterEntry e = dbOnly;
      e.Collections = std::move(names);
      out.push_back(std::move(e));
    }
    for (const RegexOrString& c : *colls) {
      if (const RegexName* r = c.AsRegexName()) {
        NamespaceFilterEntry e = dbOnly;
        e.CollectionsRegex = publicapi::RegexSpec{r->Pattern, r->Options};
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

}  // namespace

std::string errorMsgSentence() {
  return "please refer to the filtered sync syntax documentation: " + std::string(kFilterSyntaxDocs);
}

// ---------------------------------------------------------------------------------------------------------
// Selectors.

D RegexOrString::CreateBSONForMatchStage(std::string_view field) const {
  // A name is compared as a plain value. A pattern needs $expr and a "$" before the field, so
  // "ns.coll" becomes the path "$ns.coll".
  if (const StringName* s = AsStringName()) return D{{std::string(field), s->Name}};
  return D{{"$expr", regexMatch("$" + std::string(field), *AsRegexName())}};
}

D RegexOrString::CreateBSONForIncludedCollectionsCEAMatchStage() const {
  return D{{"$or", A{CreateBSONForMatchStage("ns.coll"), CreateBSONForMatchStage("operationDescription.to.coll")}}};
}

// Renaming an excluded "tmp" to "orders" does not match: the target is not null, and it is not
// "tmp". The event therefore survives the negation, which matters because the collection has just
// moved into view. Testing for null also covers events that have no such field.
D RegexOrString::CreateBSONForExcludedCollectionsCEAMatchStage() const {
  return D{{"$or", A{D{{"$and", A{D{{"operationDescription.to.coll", primitive::Null{}}},
                                   CreateBSONForMatchStage("ns.coll")}}},
                     D{{"$and", A{CreateBSONForMatchStage("ns.coll"),
                                   CreateBSONForMatchStage("operationDescription.to.coll")}}}}}};
}

D RegexOrString::CreateDatabaseAndCollectionCheckEqualityBSON(const Any& expression) const {
  // $literal keeps a name that starts with "$" from being read as a field path.
  if (const StringName* s = AsStringName()) return D{{"$eq", A{expression, D{{"$literal", s->Name}}}}};
  return regexMatch(expression, *AsRegexName());
}

A RegexOrString::CreateMarshalArray() const {
  if (const StringName* s = AsStringName()) return A{s->Name};
  const RegexName* r = AsRegexName();
  return A{r->Pattern, r->Options};
}

// ---------------------------------------------------------------------------------------------------------
// Filter.

Filter::Filter(std::optional<SelectorMap> inclusionFilter, std::optional<SelectorMap> exclusionFilter)
    : inclusionFilter_(std::move(inclusionFilter)), exclusionFilter_(std::move(exclusionFilter)) {}

// Written by hand because a once_flag cannot be copied. The new object starts with a fresh flag
// and an empty cached document.
Filter::Filter(const Filter& other) : inclusionFilter_(other.inclusionFilter_), exclusionFilter_(other.exclusionFilter_) {}

base::Result<std::vector<uint8_t>> Filter::MarshalBSON() const {
  return quarn::bson::Marshal(marshalableFilter{toMarshalable(inclusionFilter_), toMarshalable(exclusionFilter_)});
}

// Both selections are cleared first, so after an error the object may hold neither list or just
// the inclusions. The cached change-event predicate is left alone, so decoding belongs before the
// first request for it.
base::Status Filter::UnmarshalBSON(std::span<const uint8_t> data) {
  inclusionFilter_.reset();
  exclusionFilter_.reset();
  storedFilter stored;
  KL_RETURN_IF_ERROR(quarn::bson::Unmarshal(data, stored));
  if (stored.InclusionFilter) {
    KL_ASSIGN_OR_RETURN(SelectorMap m, marshaledFilterToFilter(*stored.InclusionFilter));
    inclusionFilter_ = std::move(m);
  }
  if (stored.ExclusionFilter) {
    KL_ASSIGN_OR_RETURN(SelectorMap m, marshaledFilterToFilter(*stored.ExclusionFilter));
    exclusionFilter_ = std::move(m);
  }
  return nullptr;
}

D Filter::CreateMatchStageForInitialization() const {
  const conditionParts parts{
      .dbPart = [](const RegexOrString& db) -> Any { return db.CreateBSONForMatchStage("db"); },
      .includedCollPart = [](const RegexOrString& c) -> Any { return c.CreateBSONForMatchStage("name"); },
      .excludedCollPart = [](const RegexOrString& c) -> Any { return c.CreateBSONForMatchStage("name"); },
      .negation = queryNor,
  };
  return D{{"$match", orDropDatabase(collectConditions(inclusionFilter_, exclusionFilter_, parts))}};
}

const D& Filter::CreateMatchStageForChangeEventApplication() const {
  // Tasks that arrive during the first computation wait for it to finish. The reference returned
  // afterwards stays valid as long as the Filter lives.
  std::call_once(cachedOnce_, [this] {
    const conditionParts parts{
        .dbPart = [](const RegexOrString& db) -> Any { return db.CreateBSONForMatchStage("ns.db"); },
        .includedCollPart = [](const RegexOrString& c) -> Any {
          return c.CreateBSONForIncludedCollectionsCEAMatchStage();
        },
        .excludedCollPart = [](const RegexOrString& c) -> Any {
          return c.CreateBSONForExcludedCollectionsCEAMatchStage();
        },
        .negation = queryNor,
    };
    cachedMatchStageCEA_ = orDropDatabase(collectConditions(inclusionFilter_, exclusionFilter_, parts));
  });
  return cachedMatchStageCEA_;
}

// Works on database names alone. An exclusion that names collections is ignored here, since the
// rest of its database may still be wanted; CreateCollectionFilterForInitialization applies it
// later.
std::optional<D> Filter::CreateDatabaseFilterForInitialization() const {
  std::vector<RegexOrString> wholeExcluded;
  if (exclusionFilter_) {
    for (const auto& [db, colls] : *exclusionFilter_) {
      if (!colls) wholeExcluded.push_back(db);
    }
  }
  // Compares selectors by kind and text and does not evaluate patterns, so an excluded pattern
  // "^sh" does not remove an included name "shop" from this list. The collection filter for "shop"
  // then rejects its collections.
  auto isWholeExcluded = [&](const RegexOrString& db) {
    return std::find(wholeExcluded.begin(), wholeExcluded.end(), db) != wholeExcluded.end();
  };
  A included;
  if (inclusionFilter_) {
    for (const auto& [db, colls] : *inclusionFilter_) {
      if (!isWholeExcluded(db)) included.push_back(db.CreateBSONForMatchStage("name"));
    }
  }
  if (!included.empty()) return D{{"$or", std::move(included)}};
  if (wholeExcluded.empty()) return std::nullopt;
  A excluded;
  // Excluding all of "a" and "b" gives $and over [$nor [name is a], $nor [name is b]], which
  // leaves the other databases listed.
  for (const RegexOrString& db : wholeExcluded) excluded.push_back(queryNor(db.CreateBSONForMatchStage("name")));
  return D{{"$and", std::move(excluded)}};
}

// The database name goes in as a constant, while the collection is read from "$name". For "shop"
// with "orders" included, the database test compares "shop" with "shop" and the result depends on
// the name. For another database that same test is false for each collection.
D Filter::CreateCollectionFilterForInitialization(std::string_view dbName) const {
  const std::string db(dbName);
  const conditionParts parts{
      .dbPart = [&db](const RegexOrString& s) -> Any { return s.CreateDatabaseAndCollectionCheckEqualityBSON(db); },
      .includedCollPart = [](const RegexOrString& c) -> Any {
        return c.CreateDatabaseAndCollectionCheckEqualityBSON("$name");
      },
      .excludedCollPart = [](const RegexOrString& c) -> Any {
        return c.CreateDatabaseAndCollectionCheckEqualityBSON("$name");
      },
      .negation = exprNot,
  };
  A conditions = collectConditions(inclusionFilter_, exclusionFilter_, parts);
  if (conditions.empty()) return D{};
  return D{{"$expr", D{{"$and", std::move(conditions)}}}};
}

// Both specs are used unchanged as expressions, so a field path has to arrive with its leading
// "$".
D Filter::NamespaceMigratedExpr(std::string_view dbSpec, std::string_view collSpec) const {
  const std::string dbExpr(dbSpec);
  const std::string collExpr(collSpec);
  const conditionParts parts{
      .dbPart = [&dbExpr](const RegexOrString& s) -> Any {
        return s.CreateDatabaseAndCollectionCheckEqualityBSON(dbExpr);
      },
      .includedCollPart = [&collExpr](const RegexOrString& c) -> Any {
        return c.CreateDatabaseAndCollectionCheckEqualityBSON(collExpr);
      },
      .excludedCollPart = [&collExpr](const RegexOrString& c) -> Any {
        return c.CreateDatabaseAndCollectionCheckEqualityBSON(collExpr);
      },
      .negation = exprNot,
  };
  // An aggregation expression $and over no argument is true, as an empty filter means.
  return D{{"$and", collectConditions(inclusionFilter_, exclusionFilter_, parts)}};
}

std::pair<std::optional<std::vector<NamespaceFilterEntry>>, std::optional<std::vector<NamespaceFilterEntry>>>
Filter::ConvertToNamespaceFilterEntries() const {
  return {makeFilterEntries(inclusionFilter_), makeFilterEntries(exclusionFilter_)};
}

// Entries are merged in list order, and the first error ends the work with no filter. Inclusions
// are checked before exclusions, so when both lists have errors, the inclusion error is reported.
std::pair<std::shared_ptr<Filter>, LabeledError> NewFilter(
    const std::optional<std::vector<NamespaceFilterEntry>>& includeNamespaces,
    const std::optional<std::vector<NamespaceFilterEntry>>& excludeNamespaces) {
  if (!includeNamespaces && !excludeNamespaces) return {nullptr, nullptr};
  std::optional<SelectorMap> inclusions;
  std::optional<SelectorMap> exclusions;
  // A list that was given but is empty still gets a map, so the filter can tell it from an absent
  // list even though both restrict nothing.
  if (includeNamespaces) inclusions.emplace();
  if (excludeNamespaces) exclusions.emplace();
  const std::vector<labelederror::Label> labels = {labelederror::NonTransientError, labelederror::InvalidUserInputError};
  if (includeNamespaces) {
    for (const NamespaceFilterEntry& entry : *includeNamespaces) {
      if (LabeledError err = validateAndAddNamespaces(entry, *inclusions, true)) {
        return {nullptr, labelederror::Wrap(err, "failed to create and validate the inclusion filter").WithLabels(labels)};
      }
    }
  }
  if (excludeNamespaces) {
    for (const NamespaceFilterEntry& entry : *excludeNamespaces) {
      if (LabeledError err = validateAndAddNamespaces(entry, *exclusions, false)) {
        return {nullptr, labelederror::Wrap(err, "failed to create and validate the exclusion filter").WithLabels(labels)};
      }
    }
  }
  return {std::make_shared<Filter>(std::move(inclusions), std::move(exclusions)), nullptr};
}

}  // namespace kelvane::state::namespaces
