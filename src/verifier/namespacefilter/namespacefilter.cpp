/*
 * Builds the server-side conditions for the include and exclude entries, in two styles. The
 * match-stage builders test database and collection fields of the incoming documents, through
 * createFilterForMatchStage and appendConditions. The listCollections builder is given one
 * database name, so it tests that name as a constant and only the collection name as a field. In
 * both styles inclusions are joined by $or and exclusions by $nor.
 */
#include "verifier/namespacefilter/namespacefilter.h"

namespace verifier::namespacefilter {

namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::Regex;

// {$expr: {$regexMatch: {input: "$<field>", regex: /pattern/options}}}
D regexMatch(const RegexSpec& spec, std::string_view field) {
  Regex re{spec.Pattern.value_or(""), spec.Options.value_or("")};
  // The "$" makes the field a path in the expression: "ns.db" becomes "$ns.db".
  return D{{"$expr", D{{"$regexMatch", D{{"input", "$" + std::string(field)}, {"regex", re}}}}}};
}

// Adds one condition per listed collection: database "a" with collections "x" and "y" gives two
// $and documents, a with x and a with y. An exact database name wins over a database regex, and a
// non-empty collection list over a collection regex; an empty list counts as absent.
void appendConditions(A& out, const NamespaceFilterEntry& e, std::string_view dbField, std::string_view collField) {
  D d;
  if (e.Database) {
    d = D{{std::string(dbField), *e.Database}};
  } else if (e.DatabaseRegex) {
    d = regexMatch(*e.DatabaseRegex, dbField);
  }
  if (e.Collections && !e.Collections->empty()) {
    for (const std::string& c : *e.Collections) out.push_back(D{{"$and", A{d, D{{std::string(collField), c}}}}});
    return;
  }
  if (e.CollectionsRegex) {
    out.push_back(D{{"$and", A{d, regexMatch(*e.CollectionsRegex, collField)}}});
    return;
  }
  // With no collection part, the database condition alone covers all its collections.
  out.push_back(d);
}

// {$regexMatch: {input: <input>, regex: {$literal: pattern}[, options]}} inside $expr.
D literalRegexMatch(const RegexSpec& spec, quarn::bson::primitive::Any input) {
  // $literal keeps a pattern that begins with "$" from being read as a field path.
  D match{{"input", std::move(input)}, {"regex", D{{"$literal", spec.Pattern.value_or("")}}}};
  if (spec.Options) match.push_back({"options", *spec.Options});
  return D{{"$expr", D{{"$regexMatch", std::move(match)}}}};
}

// The database part gives the same answer for every collection of the call: an entry for database
// "a" asked about "b" compares unequal, so its $and matches nothing there.
D listCollectionsCondition(const NamespaceFilterEntry& e, std::string_view dbName) {
  A parts;
  if (e.Database) {
    // The entry's name compared as a literal, so that a name beginning with "$" is never read as a field path.
    parts.push_back(D{{"$expr", D{{"$eq", A{std::string(dbName), D{{"$literal", *e.Database}}}}}}});
  } else if (e.DatabaseRegex) {
    parts.push_back(literalRegexMatch(*e.DatabaseRegex, std::string(dbName)));
  }
  if (e.Collections && !e.Collections->empty()) {
    A names;
    for (const std::string& c : *e.Collections) names.push_back(D{{"name", c}});
    parts.push_back(D{{"$or", std::move(names)}});
  } else if (e.CollectionsRegex) {
    // Here "$name" is meant as a path: the name field of each listed collection.
    parts.push_back(literalRegexMatch(*e.CollectionsRegex, std::string("$name")));
  }
  return D{{"$and", std::move(parts)}};
}

}  // namespace

D Filter::createFilterForMatchStage(std::string_view dbField, std::string_view collField) const {
  // Without this return an empty filter would produce an $and with an empty list.
  if (IsEmpty()) return D{};
  A parts;
  if (!include_.empty()) {
    A conds;
    for (const NamespaceFilterEntry& e : include_) appendConditions(conds, e, dbField, collField);
    parts.push_back(D{{"$or", std::move(conds)}});
  }
  if (!exclude_.empty()) {
    A conds;
    for (const NamespaceFilterEntry& e : exclude_) appendConditions(conds, e, dbField, collField);
    // The parts are joined by $and, so a namespace that matches both an inclusion and an exclusion
    // is rejected.
    parts.push_back(D{{"$nor", std::move(conds)}});
  }
  return D{{"$and", std::move(parts)}};
}

D Filter::CreateBSONForCSRMatchStage() const {
  // For an empty filter the first branch is {}, which matches every event.
  return D{{"$match", D{{"$or", A{createFilterForMatchStage("ns.db", "ns.coll"), D{{"operationType", "rename"}}}}}}};
}

D Filter::CreateBSONForInitializerMatchStage() const {
  return D{{"$match", createFilterForMatchStage("db", "name")}};
}

D Filter::CreateBSONForTraversalCheck(std::string_view nsField) const {
  const std::string field(nsField);
  return createFilterForMatchStage(field + ".db", field + ".coll");
}

// An empty filter returns an empty list, not a list holding an empty condition.
std::vector<D> Filter::CreateBSONForListCollectionsFilter(std::string_view dbName) const {
  std::vector<D> out;
  if (!include_.empty()) {
    A conds;
    for (const NamespaceFilterEntry& e : include_) conds.push_back(listCollectionsCondition(e, dbName));
    out.push_back(D{{"$or", std::move(conds)}});
  }
  if (!exclude_.empty()) {
    A conds;
    for (const NamespaceFilterEntry& e : exclude_) conds.push_back(listCollectionsCondition(e, dbName));
    out.push_back(D{{"$nor", std::move(conds)}});
  }
  return out;
}

}  // namespace verifier::namespacefilter
