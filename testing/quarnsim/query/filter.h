#pragma once
// Query filters: parsed once from the filter document into a tree of predicates, then matched against
// documents. Supports $eq $ne $gt $gte $lt $lte $in $nin $and $or $nor $not $exists $type $regex
// ($options), dotted paths with array element matching, and $expr (see expr.h). A bad operator or argument
// is a parse error carrying the server's code (2 BadValue for most). Parsed filters are immutable and safe
// to share between threads.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::query {

class Predicate;

// Bounds, inclusive in the canonical order, that the `_id` of every document a filter matches lies within; an
// absent bound is open. Lets a read walk the `_id` index over the range instead of every document.
struct IdRange {
  std::optional<storage::Value> lower;
  std::optional<storage::Value> upper;
};

class Filter {
 public:
  static base::Result<Filter> Parse(const storage::Value& filterDoc);
  bool Matches(const storage::Value& doc) const;
  // True for the empty filter, which every document matches without being looked at.
  bool matchesAll() const { return matchesAll_; }
  // The field values the filter pins with equality (top level and inside $and), for an upsert's new
  // document: {a: 1, "b.c": 2} gives a and b.c.
  const std::vector<storage::Field>& equalities() const { return equalities_; }
  // The _id range the filter implies through `{$expr: {$gt|$gte|$lt|$lte: ["$_id", <constant>]}}` pieces at
  // its top level or inside a top-level $and; none when it implies no bound.
  const std::optional<IdRange>& idRange() const { return idRange_; }
  // The values a `_id: {$in: [...]}` at the filter's top level or inside a top-level $and lists, when every
  // document the filter matches has an `_id` equal to one of them (no regex, array or null in the list); none
  // otherwise. Lets a read look the values up in the `_id` index instead of reading every document.
  const std::optional<std::vector<storage::Value>>& idIn() const { return idIn_; }

 private:
  std::shared_ptr<const Predicate> root_;
  std::vector<storage::Field> equalities_;
  bool matchesAll_ = false;
  std::optional<IdRange> idRange_;
  std::optional<std::vector<storage::Value>> idIn_;
};

// The values a path reaches in a document, as filters see them: arrays on the way are walked element by
// element, and a final array yields itself and each element. `found` reports whether anything was reached.
void PathCandidates(const storage::Value& doc, std::string_view path, std::vector<const storage::Value*>& out,
                    bool* found);

}  // namespace quarnsim::query
