/*
 * Turns an aggregation pipeline, a list of one-field stage documents, into a chain of immutable
 * stage objects and runs documents through that chain. Parsing goes from Parse through a length
 * check to ParseStages, which has parseStage build each stage and records next to it whether its
 * results need a size and depth check. ApplyOne pushes a single document through the per-document
 * hook and stops once a stage drops it, while Apply hands the whole vector from stage to stage. A
 * $facet branch is a pipeline of its own, so parsing and running both recurse there. Errors found
 * while parsing or running end the work at once and go back to the caller.
 */
#include "testing/quarnsim/query/pipeline.h"

#include <algorithm>
#include <random>
#include <string>

#include "testing/quarnsim/query/expr.h"
#include "testing/quarnsim/query/filter.h"
#include "testing/quarnsim/query/shape.h"
#include "testing/quarnsim/query/update.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::query {

using storage::Type;
using storage::Value;
namespace code = server::code;

// A stage overrides One when it can treat documents separately, or All when it needs the whole
// set. The default All is built on One, so a per-document stage works in both ApplyOne and Apply.
// A whole-set stage inherits the pass-through One, which means ApplyOne gives its real effect only
// for pipelines parsed with perDocumentOnly.
class Stage {
 public:
  virtual ~Stage() = default;
  // Per-document stages transform or drop one document.
  virtual bool perDocument() const { return true; }
  // The document after the stage, nothing when the stage drops it, or the stage's error.
  virtual base::Result<std::optional<Value>> One(Value doc) const { return std::optional<Value>(std::move(doc)); }
  // Runs One over the documents in order and keeps what it returns, so input order is preserved.
  // The first error discards the results gathered so far.
  virtual base::Result<std::vector<Value>> All(std::vector<Value> docs) const {
    std::vector<Value> out;
    out.reserve(docs.size());
    for (Value& d : docs) {
      KL_ASSIGN_OR_RETURN(std::optional<Value> r, One(std::move(d)));
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }
};

namespace {

// Sets a dotted path, making documents on the way (a non-document on the way is replaced).
void setPath(Value& doc, std::string_view path, Value v) {
  // Peels off one path component per call: for "a.b.c" it finds or makes the document a, then
  // recurses into it with "b.c".
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    doc.set(path, std::move(v));
    return;
  }
  std::string_view head = path.substr(0, dot);
  Value* sub = doc.get(head);
  if (sub == nullptr || !sub->isDoc()) {
    doc.set(head, Value::OfType(Type::kDocument));
    // Looked up again because sub is null when the field was absent, and setting the field may
    // have changed where its value is stored.
    sub = doc.get(head);
  }
  setPath(*sub, path.substr(dot + 1), std::move(v));
}

// Unlike setPath this creates nothing: a missing field or a non-document on the way leaves the
// document as it was. The parent stays even when it becomes empty, so removing "a.b" from {a: {b:
// 1}} leaves {a: {}}.
void removeDocPath(Value& doc, std::string_view path) {
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    doc.remove(path);
    return;
  }
  Value* sub = doc.get(path.substr(0, dot));
  if (sub != nullptr && sub->isDoc()) removeDocPath(*sub, path.substr(dot + 1));
}

class MatchStage : public Stage {
 public:
  explicit MatchStage(Filter f) : f_(std::move(f)) {}
  base::Result<std::optional<Value>> One(Value doc) const override {
    // An empty optional means dropped, not failed; the default All leaves such a document out and
    // ApplyOne ends its run there.
    if (!f_.Matches(doc)) return std::optional<Value>();
    return std::optional<Value>(std::move(doc));
  }

 private:
  Filter f_;
};

// Serves a $project whose values are all numbers or booleans; one value of another kind makes
// parseStage build a ComputedProjectStage instead.
class ProjectStage : public Stage {
 public:
  explicit ProjectStage(Projection p) : p_(std::move(p)) {}
  base::Result<std::optional<Value>> One(Value doc) const override { return p_.Apply(doc); }

 private:
  Projection p_;
};

// A $project with computed fields: the fields it includes (and _id unless excluded), then each computed
// field's value over the input document (left out when missing).
class ComputedProjectStage : public Stage {
 public:
  std::optional<Projection> included;  // none when only _id is kept
  // One reads this only when `included` is empty. With a projection present, the _id: 0 that
  // parseStage put into its flags does the excluding.
  bool excludeId = false;
  std::vector<std::pair<std::string, Expression>> computed;
  base::Result<std::optional<Value>> One(Value doc) const override {
    Value out = Value::OfType(Type::kDocument);
    if (included) {
      out = included->Apply(doc);
    } else if (!excludeId) {
      if (const Value* id = doc.get("_id")) out.append("_id", *id);
    }
    // Expressions read the input, not the output being built, so no computed field sees another:
    // {a: "$b", b: "$a"} swaps the two. A later path may still overwrite what an earlier one
    // wrote.
    for (const auto& [path, expr] : computed) {
      Value v = expr.Evaluate(doc);
      if (v.type != Type::kUndefined) setPath(out, path, std::move(v));
    }
    return std::optional<Value>(std::move(out));
  }
};

// $addFields / $set: each field's expression over the input document; a value that evaluates to missing
// ($$REMOVE, a missing path) removes the field.
class AddFieldsStage : public Stage {
 public:
  std::vector<std::pair<std::string, Expression>> fields;
  base::Result<std::optional<Value>> One(Value doc) const override {
    // A copy, because doc changes inside the loop while every expression must see the document as
    // it arrived. With {a: 1, b: 2}, {$set: {a: "$b", b: "$a"}} gives {a: 2, b: 1}; reading from
    // doc would give b the new a, 2.
    const Value input = doc;
    for (const auto& [path, expr] : fields) {
      Value v = expr.Evaluate(input);
      if (v.type == Type::kUndefined) {
        removeDocPath(doc, path);
      } else {
        setPath(doc, path, std::move(v));
      }
    }
    return std::optional<Value>(std::move(doc));
  }
};

class UnsetStage : public Stage {
 public:
  std::vector<std::string> paths;
  base::Result<std::optional<Value>> One(Value doc) const override {
    // Paths go in the order given; one whose parent has already been removed does nothing.
    for (const std::string& p : paths) removeDocPath(doc, p);
    return std::optional<Value>(std::move(doc));
  }
};

class ReplaceRootStage : public Stage {
 public:
  explicit ReplaceRootStage(Expression e) : e_(std::move(e)) {}
  base::Result<std::optional<Value>> One(Value doc) const override {
    Value v = e_.Evaluate(doc);
    // Null, arrays, scalars and a missing value all fail here, and the error ends the whole run
    // instead of skipping the document.
    if (!v.isDoc()) {
      return storage::Fail(
          40228, "'replacement document' must evaluate to an object, but resulting value was: " +
                     (v.type == Type::kUndefined ? std::string("MISSING") : storage::Render(v)) +
                     ". Type of resulting value: '" +
                     (v.type == Type::kUndefined ? std::string("missing") : std::string(storage::TypeAlias(v.type))) +
                     "'. Input document: " + storage::Render(doc));
    }
    return std::optional<Value>(std::move(v));
  }

 private:
  Expression e_;
};

// Base of the stages whose result depends on more than one document, or that may return several
// for one. ParseStages relies on the false returned here to refuse them when only per-document
// stages are allowed.
class WholeStage : public Stage {
 public:
  bool perDocument() const override { return false; }
};

class SortStage : public WholeStage {
 public:
  explicit SortStage(Sort s) : s_(std::move(s)) {}
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    // The sort is stable, so documents with equal keys keep their input order, which a later
    // $first or $push can observe.
    std::stable_sort(docs.begin(), docs.end(), [this](const Value& a, const Value& b) { return s_.Less(a, b); });
    return docs;
  }

 private:
  Sort s_;
};

class SkipStage : public WholeStage {
 public:
  int64_t n = 0;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    // This test has to come before the erase: begin() + n beyond the end would be undefined
    // behaviour. The cast keeps the value because positiveCount refuses negative counts.
    if (static_cast<uint64_t>(n) >= docs.size()) return std::vector<Value>{};
    docs.erase(docs.begin(), docs.begin() + n);
    return docs;
  }
};

class LimitStage : public WholeStage {
 public:
  int64_t n = 0;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    // Resizes only downwards; growing the vector would pad the result with default values.
    if (static_cast<uint64_t>(n) < docs.size()) docs.resize(static_cast<size_t>(n));
    return docs;
  }
};

class CountStage : public WholeStage {
 public:
  std::string field;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    // No input gives no document at all, not a count of 0.
    if (docs.empty()) return std::vector<Value>{};
    int64_t n = static_cast<int64_t>(docs.size());
    // The count is an int32 up to 2147483647 and an int64 beyond that.
    Value c = n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n);
    return std::vector<Value>{Value::Doc({{field, std::move(c)}})};
  }
};

// One accumulator of $group / $bucketAuto: $sum $first $push $addToSet $min $max over an expression.
struct Accumulator {
  std::string field;
  // Holds the operator with its $ sign. add treats whatever it does not name as $sum, so it
  // depends on parseAccumulators letting in only the six known operators.
  std::string op;
  Expression expr;

  // The running result, kept apart from the accumulator because one const accumulator serves many
  // groups. $push and $addToSet fill `list`; the others use `value`, with `any` telling whether a
  // value has been taken yet.
  struct State {
    bool any = false;
    Value value;
    std::vector<Value> list;
  };
  void add(State& st, const Value& doc) const {
    Value v = expr.Evaluate(doc);
    const bool nullish = v.type == Type::kUndefined || v.type == Type::kNull;
    if (op == "$first") {
      // A missing value counts as the first one and is stored as null: over {} and then {a: 1},
      // $first of "$a" is null.
      if (!st.any) st.value = v.type == Type::kUndefined ? Value::Null() : std::move(v);
      st.any = true;
    } else if (op == "$push") {
      // Missing values are skipped, but an explicit null is pushed.
      if (v.type != Type::kUndefined) st.list.push_back(std::move(v));
    } else if (op == "$addToSet") {
      if (v.type == Type::kUndefined) return;
      // A linear scan, so the cost grows with the number of distinct values. The first of several
      // equal values stays, and the list keeps the order of arrival.
      for (const Value& e : st.list) {
        if (storage::Equal(e, v)) return;
      }
      st.list.push_back(std::move(v));
    } else if (op == "$min" || op == "$max") {
      // Null and missing take no part; if a group has nothing else, result returns null.
      if (nullish) return;
      int c = st.any ? storage::Compare(v, st.value) : 0;
      // Strict comparison, so on a tie the value seen earlier stays.
      if (!st.any || (op == "$min" ? c < 0 : c > 0)) st.value = std::move(v);
      st.any = true;
    } else {  // $sum: numbers only; int32 widens to int64 and to double as needed
      if (!v.isNumber()) return;
      if (!st.any) {
        // Starting from an int32 zero lets a sum of int32 values remain an int32.
        st.value = Value::Int32(0);
        st.any = true;
      }
      int64_t a = 0, b = 0;
      // Integer addition is tried only when neither side is a double or decimal. On overflow the
      // condition fails and the double branch reads st.value afresh, so the wrapped result left in
      // `a` is not used.
      if (st.value.type != Type::kDouble && v.type != Type::kDouble && v.type != Type::kDecimal128 &&
          storage::AsInt64(st.value, &a) && storage::AsInt64(v, &b) && !__builtin_add_overflow(a, b, &a)) {
        // Stays an int32 only if both sides are int32 and the sum fits: 2147483647 + 1 becomes the
        // int64 2147483648. Once widened, the sum does not narrow again.
        bool narrow = st.value.type == Type::kInt32 && v.type == Type::kInt32 && a >= INT32_MIN && a <= INT32_MAX;
        st.value = narrow ? Value::Int32(static_cast<int32_t>(a)) : Value::Int64(a);
      } else {
        // Reached for doubles, decimals and int64 overflow. The result is a double, so large sums
        // can lose low digits: 9223372036854775807 + 1 gives 9223372036854775808 as a double.
        double x = 0, y = 0;
        storage::AsDouble(st.value, &x);
        storage::AsDouble(v, &y);
        st.value = Value::Double(x + y);
      }
    }
  }
  Value result(const State& st) const {
    if (op == "$push" || op == "$addToSet") return Value::Arr(st.list);
    // A $sum that met no number is 0, while $first, $min and $max without a value give null below.
    if (op == "$sum" && !st.any) return Value::Int32(0);
    return st.any ? st.value : Value::Null();
  }
};

// Reads {field: {operator: expression}} entries. skipId is true for $group, where _id is the key
// expression, and false for the output of $bucketAuto, where each field is an accumulator.
base::Result<std::vector<Accumulator>> parseAccumulators(const Value& spec, bool skipId, const Value* indexKey) {
  std::vector<Accumulator> out;
  for (const storage::Field& f : spec.fields) {
    if (skipId && f.name == "_id") continue;
    if (!f.value.isDoc() || f.value.fields.size() != 1) {
      return storage::Fail(40234, "The field '" + f.name + "' must be an accumulator object");
    }
    const std::string& op = f.value.fields.front().name;
    // Keep this list in step with Accumulator::add and result: an operator added only here would
    // be computed as a $sum.
    if (op != "$sum" && op != "$first" && op != "$push" && op != "$addToSet" && op != "$min" && op != "$max") {
      return storage::Fail(15952, "unknown group operator '" + op + "'");
    }
    KL_ASSIGN_OR_RETURN(Expression e, Expression::Parse(f.value.fields.front().value, indexKey));
    out.push_back(Accumulator{f.name, op, std::move(e)});
  }
  return out;
}

// Groups come out in the order in which their keys first appear, and no input gives no groups.
// Each document is compared with the existing keys one by one, so the cost is about documents
// times groups.
class GroupStage : public WholeStage {
 public:
  Expression key;
  std::vector<Accumulator> accs;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    std::vector<std::pair<Value, std::vector<Accumulator::State>>> groups;
    for (const Value& d : docs) {
      Value k = key.Evaluate(d);
      // Documents without the key share one group with those where it is null.
      if (k.type == Type::kUndefined) k = Value::Null();
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return storage::Equal(g.first, k); });
      if (it == groups.end()) {
        // One state per accumulator, at the same index as in accs; the loops below pair them by
        // that index.
        groups.emplace_back(std::move(k), std::vector<Accumulator::State>(accs.size()));
        // Taken again because emplace_back may move the storage and leave the old iterator
        // invalid.
        it = groups.end() - 1;
      }
      for (size_t a = 0; a < accs.size(); ++a) accs[a].add(it->second[a], d);
    }
    std::vector<Value> out;
    for (auto& [k, states] : groups) {
      Value g = Value::Doc({{"_id", k}});
      for (size_t a = 0; a < accs.size(); ++a) g.append(accs[a].field, accs[a].result(states[a]));
      out.push_back(std::move(g));
    }
    return out;
  }
};

class UnwindStage : public WholeStage {
 public:
  std::string path;
  std::string indexField;
  bool preserve = false;
  // One input can become several outputs, which One has no way to return.
  bool perDocument() const override { return false; }
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    std::vector<Value> out;
    for (Value& d : docs) {
      const Value* v = storage::Lookup(d, path);
      // A copy, because v points into d, and d is changed or moved away below.
      Value copy = v != nullptr ? *v : Value::OfType(Type::kUndefined);
      if (copy.isArray() && !copy.elems.empty()) {
        for (size_t k = 0; k < copy.elems.size(); ++k) {
          // Every element gets its own full copy of the document: {a: [7, 8], b: 1} gives {a: 7,
          // b: 1} and {a: 8, b: 1}, with int64 indexes 0 and 1 if an index field is named.
          Value e = d;
          setPath(e, path, copy.elems[k]);
          if (!indexField.empty()) setPath(e, indexField, Value::Int64(static_cast<int64_t>(k)));
          out.push_back(std::move(e));
        }
      } else if (!copy.isArray() && copy.type != Type::kUndefined && copy.type != Type::kNull) {
        // A plain value passes through as if it were a single element, but its index is null
        // because there was no array.
        if (!indexField.empty()) setPath(d, indexField, Value::Null());
        out.push_back(std::move(d));
      } else if (preserve) {
        // Only missing, null and an empty array get this far, and without `preserve` the document
        // is dropped. An empty array is removed from the kept document, while a null stays.
        if (copy.isArray()) removeDocPath(d, path);
        if (!indexField.empty()) setPath(d, indexField, Value::Null());
        out.push_back(std::move(d));
      }
    }
    return out;
  }
};

class SampleStage : public WholeStage {
 public:
  int64_t size = 0;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    // Shuffles everything before cutting, so the output order is random too, even when size covers
    // the whole input. The seed is drawn anew on each run, so results are not repeatable.
    std::shuffle(docs.begin(), docs.end(), rng);
    if (static_cast<uint64_t>(size) < docs.size()) docs.resize(static_cast<size_t>(size));
    return docs;
  }
};

// The most a $facet's one result document may hold while it is built; a later stage may still shrink it to
// what a reply can carry.
constexpr size_t kMaxFacetOutputBytes = 100 * 1024 * 1024;

// Runs each branch over the same input and gathers the results as arrays in one document, in
// branch order. That one document comes out even for empty input.
class FacetStage : public WholeStage {
 public:
  std::vector<std::pair<std::string, Pipeline>> facets;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    Value out = Value::OfType(Type::kDocument);
    size_t bytes = 5;
    for (size_t k = 0; k < facets.size(); ++k) {
      const auto& [name, p] = facets[k];
      // The last branch takes the input itself; the others work on copies.
      KL_ASSIGN_OR_RETURN(std::vector<Value> r, k + 1 == facets.size() ? p.Apply(std::move(docs)) : p.Apply(docs));
      // Counted as it grows, so that many branches over a large input stop before they fill memory.
      bytes += name.size() + 7;
      // Adds to a running size estimate: a branch named "ab" with two documents of 20 encoded
      // bytes adds 2 + 7 and then 2 * (20 + 8), 65 in all. A total exactly at the limit passes.
      for (const Value& d : r) bytes += storage::EncodedSize(d) + 8;
      if (bytes > kMaxFacetOutputBytes) {
        return storage::Fail(4031700, "document constructed by $facet is " + std::to_string(bytes) +
                                          " bytes, which exceeds the limit of " +
                                          std::to_string(kMaxFacetOutputBytes) + " bytes");
      }
      out.append(name, Value::Arr(std::move(r)));
    }
    return std::vector<Value>{std::move(out)};
  }
};

// $bucketAuto: the documents sorted by groupBy and cut into `buckets` runs of about equal size; equal values
// never straddle two buckets. Each bucket is {_id: {min, max}, <outputs>}, max being the next bucket's min
// (the last bucket's own largest value).
class BucketAutoStage : public WholeStage {
 public:
  Expression groupBy;
  int64_t buckets = 1;
  std::vector<Accumulator> accs;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    // Pairs each key with a pointer into docs, so docs must not be resized or moved from while
    // this vector is in use.
    std::vector<std::pair<Value, const Value*>> keyed;
    for (const Value& d : docs) {
      Value k = groupBy.Evaluate(d);
      keyed.emplace_back(k.type == Type::kUndefined ? Value::Null() : std::move(k), &d);
    }
    // Stable, so that documents with equal keys reach $first and $push in input order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return storage::Compare(a.first, b.first) < 0; });
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t at = 0;
    for (int64_t left = buckets; at < keyed.size() && left > 0; --left) {
      size_t remaining = keyed.size() - at;
      // Shares what is left among the buckets left: 7 distinct keys in 3 buckets give 7/3 = 2, 5/2
      // = 2 and 3/1 = 3. The last bucket takes all that remains, so no document is lost. With
      // fewer documents than buckets the quotient is 0 and the minimum of 1 keeps the loop moving,
      // giving fewer buckets than asked for.
      size_t take = std::max<size_t>(1, remaining / static_cast<size_t>(left));
      // The end then moves past equal keys: 1, 1, 1, 2 in two buckets first takes 2, grows to 3,
      // and leaves one for the second.
      size_t end = at + take;
      while (end < keyed.size() && storage::Equal(keyed[end].first, keyed[end - 1].first)) ++end;
      ranges.emplace_back(at, end);
      at = end;
    }
    std::vector<Value> out;
    for (size_t r = 0; r < ranges.size(); ++r) {
      auto [from, to] = ranges[r];
      // Keys 1, 2, 3, 4 in two buckets give {min: 1, max: 3} and {min: 3, max: 4}: max is
      // exclusive except in the last bucket.
      Value max = r + 1 < ranges.size() ? keyed[ranges[r + 1].first].first : keyed[to - 1].first;
      Value b = Value::Doc({{"_id", Value::Doc({{"min", keyed[from].first}, {"max", std::move(max)}})}});
      std::vector<Accumulator::State> states(accs.size());
      for (size_t k = from; k < to; ++k) {
        for (size_t a = 0; a < accs.size(); ++a) accs[a].add(states[a], *keyed[k].second);
      }
      // Without output fields, each bucket reports how many documents it holds.
      if (accs.empty()) {
        int64_t n = static_cast<int64_t>(to - from);
        b.append("count", n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n));
      }
      for (size_t a = 0; a < accs.size(); ++a) b.append(accs[a].field, accs[a].result(states[a]));
      out.push_back(std::move(b));
    }
    return out;
  }
};

base::Result<int64_t> positiveCount(const Value& v, std::string_view stage) {
  int64_t n = 0;
  if (!storage::AsInt64(v, &n)) {
    return storage::Fail(15957, "the " + std::string(stage) + " must be specified as a number");
  }
  // Zero is fine for "skip" but refused for "limit". The comparison needs the stage name without
  // its $ sign, as parseStage passes it.
  if (n < 0 || (n == 0 && stage == "limit")) {
    return storage::Fail(15958, "the " + std::string(stage) + " must be positive");
  }
  return n;
}

// Declared ahead because parseStage calls it for $facet branches, and it leads back to parseStage
// through ParseStages.
base::Result<Pipeline> parsePipeline(const std::vector<Value>& stages, bool perDocumentOnly, const Value* indexKey,
                                     bool inFacet);

base::Result<std::shared_ptr<const Stage>> parseStage(const Value& spec, const Value* indexKey, bool inFacet) {
  // ParseStages reads spec.fields.front() after this call and depends on the exactly-one-field
  // rule enforced here.
  if (!spec.isDoc() || spec.fields.size() != 1) {
    return storage::Fail(40323, "A pipeline stage specification object must contain exactly one field.");
  }
  const std::string& name = spec.fields.front().name;
  const Value& arg = spec.fields.front().value;
  if (name == "$match") {
    if (!arg.isDoc()) return storage::Fail(15959, "the match filter must be an expression in an object");
    KL_ASSIGN_OR_RETURN(Filter f, Filter::Parse(arg));
    return std::shared_ptr<const Stage>(std::make_shared<MatchStage>(std::move(f)));
  }
  if (name == "$project") {
    if (!arg.isDoc()) return storage::Fail(15969, "$project specification must be an object");
    // Any value other than a number or boolean, a string or a nested document for instance, counts
    // as an expression, and one such field moves the whole $project to the computed form.
    bool anyComputed = std::any_of(arg.fields.begin(), arg.fields.end(), [](const storage::Field& f) {
      return !f.value.isNumber() && f.value.type != Type::kBool;
    });
    if (anyComputed) {
      auto st = std::make_shared<ComputedProjectStage>();
      // Collects the plain flags as an inclusion document for Projection::Parse, leaving the
      // computed fields out.
      Value flags = Value::OfType(Type::kDocument);
      for (const storage::Field& f : arg.fields) {
        if (f.value.isNumber() || f.value.type == Type::kBool) {
          // Any number other than zero switches a field on, so 0.0 is off and -1 is on.
          bool on = f.value.type == Type::kBool ? f.value.b : storage::Compare(f.value, Value::Int32(0)) != 0;
          if (f.name == "_id") {
            st->excludeId = !on;
            if (!on) flags.append("_id", Value::Int32(0));
          } else if (!on) {
            // Beside computed fields, only _id may be excluded.
            return storage::Fail(31254, "Cannot do exclusion on field " + f.name + " in inclusion projection");
          } else {
            flags.append(f.name, Value::Int32(1));
          }
        } else {
          KL_ASSIGN_OR_RETURN(Expression e, Expression::Parse(f.value, indexKey));
          // A computed _id replaces the document's own, even when it evaluates to nothing.
          if (f.name == "_id") {
            st->excludeId = true;
            flags.append("_id", Value::Int32(0));
          }
          st->computed.emplace_back(f.name, std::move(e));
        }
      }
      bool includesField = std::any_of(flags.fields.begin(), flags.fields.end(),
                                       [](const storage::Field& f) { return f.name != "_id"; });
      // A projection is built only if some field besides _id is included. For {total: "$n"} there
      // is none, and One starts from _id alone; for {_id: 0, total: "$n"} it starts from an empty
      // document.
      if (includesField) {
        KL_ASSIGN_OR_RETURN(Projection p, Projection::Parse(flags));
        st->included = std::move(p);
      }
      return std::shared_ptr<const Stage>(st);
    }
    KL_ASSIGN_OR_RETURN(Projection p, Projection::Parse(arg));
    return std::shared_ptr<const Stage>(std::make_shared<ProjectStage>(std::move(p)));
  }
  if (name == "$addFields" || name == "$set") {
    if (!arg.isDoc())
      return storage::Fail(
          40272, name + " specification stage must be an object, got " + std::string(storage::TypeAlias(arg.type)));
    auto st = std::make_shared<AddFieldsStage>();
    for (const storage::Field& f : arg.fields) {
      KL_ASSIGN_OR_RETURN(Expression e, Expression::Parse(f.value, indexKey));
      st->fields.emplace_back(f.name, std::move(e));
    }
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$unset") {
    auto st = std::make_shared<UnsetStage>();
    if (arg.type == Type::kString) {
      st->paths.push_back(arg.s);
    } else if (arg.isArray() && !arg.elems.empty()) {
      for (const Value& p : arg.elems) {
        if (p.type != Type::kString)
          return storage::Fail(31120,
                               "$unset specification must be a string or an array containing only string values");
        st->paths.push_back(p.s);
      }
    } else {
      // An empty array ends up here along with values of other types; an array holding a
      // non-string gets the separate error above.
      return storage::Fail(31002, "$unset specification must be a string or an array with at least one field");
    }
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$replaceRoot" || name == "$replaceWith") {
    // $replaceWith takes the expression directly, while $replaceRoot has it under newRoot; from
    // here on both are the same stage.
    const Value* root = &arg;
    if (name == "$replaceRoot") {
      root = arg.isDoc() ? arg.get("newRoot") : nullptr;
      if (root == nullptr) return storage::Fail(40231, "no newRoot specified for the $replaceRoot stage");
    }
    KL_ASSIGN_OR_RETURN(Expression e, Expression::Parse(*root, indexKey));
    return std::shared_ptr<const Stage>(std::make_shared<ReplaceRootStage>(std::move(e)));
  }
  if (name == "$sort") {
    if (!arg.isDoc() || arg.fields.empty()) return storage::Fail(15976, "$sort stage must have at least one sort key");
    KL_ASSIGN_OR_RETURN(Sort s, Sort::Parse(arg));
    return std::shared_ptr<const Stage>(std::make_shared<SortStage>(std::move(s)));
  }
  if (name == "$skip" || name == "$limit") {
    // Dropping the $ gives positiveCount the bare word it puts in its messages and compares with
    // "limit".
    KL_ASSIGN_OR_RETURN(int64_t n, positiveCount(arg, name.substr(1)));
    if (name == "$skip") {
      auto st = std::make_shared<SkipStage>();
      st->n = n;
      return std::shared_ptr<const Stage>(st);
    }
    auto st = std::make_shared<LimitStage>();
    st->n = n;
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$count") {
    if (arg.type != Type::kString || arg.s.empty())
      return storage::Fail(40156, "the count field must be a non-empty string");
    if (arg.s[0] == '$') return storage::Fail(40158, "the count field cannot be a $-prefixed path");
    // CountStage writes the name as a plain field, not as a path, so a dotted name is refused
    // here.
    if (arg.s.find('.') != std::string::npos) return storage::Fail(40160, "the count field cannot contain '.'");
    auto st = std::make_shared<CountStage>();
    st->field = arg.s;
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$group") {
    if (!arg.isDoc()) return storage::Fail(15947, "a group's fields must be specified in an object");
    const Value* id = arg.get("_id");
    // _id must be present, but an explicit null is accepted.
    if (id == nullptr) return storage::Fail(15955, "a group specification must include an _id");
    auto st = std::make_shared<GroupStage>();
    KL_ASSIGN_OR_RETURN(st->key, Expression::Parse(*id, indexKey));
    KL_ASSIGN_OR_RETURN(st->accs, parseAccumulators(arg, true, indexKey));
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$unwind") {
    auto st = std::make_shared<UnwindStage>();
    const Value* path = &arg;
    if (arg.isDoc()) {
      path = arg.get("path");
      if (const Value* ix = arg.get("includeArrayIndex"); ix != nullptr && ix->type == Type::kString)
        st->indexField = ix->s;
      if (const Value* p = arg.get("preserveNullAndEmptyArrays"); p != nullptr && p->type == Type::kBool)
        st->preserve = p->b;
    }
    // A lone "$" is refused too, since nothing would be left once the sign is stripped. path is
    // null when the options document has no path field.
    if (path == nullptr || path->type != Type::kString || path->s.size() < 2 || path->s[0] != '$') {
      return storage::Fail(28650, "path option to $unwind stage should be prefixed with a '$'");
    }
    st->path = path->s.substr(1);
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$sample") {
    const Value* size = arg.isDoc() ? arg.get("size") : nullptr;
    int64_t n = 0;
    if (size == nullptr || !storage::AsInt64(*size, &n) || n < 0) {
      return storage::Fail(28746, "size argument to $sample must not be negative");
    }
    auto st = std::make_shared<SampleStage>();
    st->size = n;
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$facet") {
    // Keeps branches one level deep, which also bounds the recursion between parseStage and
    // parsePipeline.
    if (inFacet) return storage::Fail(40600, "$facet is not allowed to be used within a $facet stage");
    if (!arg.isDoc() || arg.fields.empty())
      return storage::Fail(40169, "the $facet specification must be a non-empty object");
    auto st = std::make_shared<FacetStage>();
    for (const storage::Field& f : arg.fields) {
      if (!f.value.isArray())
        return storage::Fail(40170, "arguments to $facet must be arrays, " + f.name + " is type " +
                                        std::string(storage::TypeAlias(f.value.type)));
      // Branches may use whole-set stages, hence false. In a pipeline limited to per-document
      // stages, the enclosing $facet is itself refused by ParseStages.
      KL_ASSIGN_OR_RETURN(Pipeline p, parsePipeline(f.value.elems, false, indexKey, true));
      st->facets.emplace_back(f.name, std::move(p));
    }
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$bucketAuto") {
    const Value* groupBy = arg.isDoc() ? arg.get("groupBy") : nullptr;
    const Value* buckets = arg.isDoc() ? arg.get("buckets") : nullptr;
    int64_t n = 0;
    if (groupBy == nullptr || buckets == nullptr) {
      return storage::Fail(40246, "$bucketAuto requires 'groupBy' and 'buckets' to be specified");
    }
    if (!storage::AsInt64(*buckets, &n) || n <= 0) {
      return storage::Fail(40243, "The $bucketAuto 'buckets' field must be greater than 0");
    }
    auto st = std::make_shared<BucketAutoStage>();
    KL_ASSIGN_OR_RETURN(st->groupBy, Expression::Parse(*groupBy, indexKey));
    st->buckets = n;
    // arg is known to be a document here, as groupBy was found in it. Without an output document
    // accs stays empty and the stage falls back to counting.
    if (const Value* output = arg.get("output"); output != nullptr && output->isDoc()) {
      KL_ASSIGN_OR_RETURN(st->accs, parseAccumulators(*output, false, indexKey));
    }
    return std::shared_ptr<const Stage>(st);
  }
  return storage::Fail(40324, "Unrecognized pipeline stage name: '" + name + "'");
}

// The most stages a pipeline (or one $facet branch) may have.
constexpr size_t kMaxStages = 1000;

base::Result<Pipeline> parsePipeline(const std::vector<Value>& stages, bool perDocumentOnly, const Value* indexKey,
                                     bool inFacet) {
  // Checked before any stage is parsed, and separately for each $facet branch: 1000 stages pass
  // and 1001 fail.
  if (stages.size() > kMaxStages) {
    return storage::Fail(code::kFailedToParse,
                         "Pipeline length must be no longer than " + std::to_string(kMaxStages) + " stages");
  }
  return Pipeline::ParseStages(stages, perDocumentOnly, indexKey, inFacet);
}

}  // namespace

base::Result<Pipeline> Pipeline::Parse(const std::vector<Value>& stages, bool perDocumentOnly, const Value* indexKey) {
  return parsePipeline(stages, perDocumentOnly, indexKey, false);
}

// Fills stages_ and nests_ in lockstep; ApplyOne and Apply use one index for both, so they must
// keep equal length.
base::Result<Pipeline> Pipeline::ParseStages(const std::vector<Value>& stages, bool perDocumentOnly,
                                             const Value* indexKey, bool inFacet) {
  Pipeline p;
  for (const Value& spec : stages) {
    KL_ASSIGN_OR_RETURN(auto st, parseStage(spec, indexKey, inFacet));
    // Comes after parseStage, so a malformed stage reports its own error before the question of
    // whether it is permitted.
    if (perDocumentOnly && !st->perDocument()) {
      return storage::Fail(code::kIllegalOperation,
                           spec.fields.front().name + " is not permitted in a $changeStream pipeline");
    }
    p.stages_.push_back(std::move(st));
    // The stages whose expressions or branches can build larger or deeper documents. A new stage
    // able to do that must be listed here, or its results skip checkBuilt.
    static constexpr std::string_view kNesting[] = {"$project",     "$addFields", "$set",   "$replaceRoot",
                                                    "$replaceWith", "$group",     "$facet", "$bucketAuto"};
    const std::string& name = spec.fields.front().name;
    p.nests_.push_back(std::find(std::begin(kNesting), std::end(kNesting), name) != std::end(kNesting));
  }
  return p;
}

namespace {

// The most values one document a stage builds may hold. A run of stages that each hold the document twice
// ({a: '$$ROOT', b: '$$ROOT'}) doubles it at every stage; a value costs a hundred-odd bytes here, so this is
// tens of megabytes, far beyond any document the tests send through such stages.
constexpr size_t kMaxStageValues = size_t{1} << 18;

// Each such stage's result is held to what a document may hold in depth, and in values.
base::Status checkBuilt(const Value& doc) {
  if (!storage::WithinMaxDepth(doc)) return storage::NestingTooDeep();
  // The limit is 262144 values, and exactly that many pass. Doubling from a single value gets
  // there in 18 steps, far fewer than the stages a pipeline may have.
  if (storage::HoldsMoreValuesThan(doc, kMaxStageValues)) {
    return storage::Fail(
        server::code::kBSONObjectTooLarge,
        "document constructed by a pipeline stage holds more than " + std::to_string(kMaxStageValues) + " values");
  }
  return nullptr;
}

}  // namespace

// Stages can wrap documents in new ones without end (a long run of $replaceRoot or $group), and every later
// walk of the tree recurses once per level: each such stage's results are held to what a document may hold.
base::Result<std::optional<Value>> Pipeline::ApplyOne(Value doc) const {
  for (size_t i = 0; i < stages_.size(); ++i) {
    KL_ASSIGN_OR_RETURN(std::optional<Value> r, stages_[i]->One(std::move(doc)));
    if (!r) return std::optional<Value>();
    // Checked after each such stage and not just at the end, so growth is stopped at the first
    // stage to pass a limit, before the next one can multiply it.
    if (nests_[i]) KL_RETURN_IF_ERROR(checkBuilt(*r));
    doc = std::move(*r);
  }
  return doc;
}

base::Result<std::vector<Value>> Pipeline::Apply(std::vector<Value> docs) const {
  for (size_t i = 0; i < stages_.size(); ++i) {
    // The vector is moved into the stage and replaced by its result, so the chain itself keeps no
    // copy of the earlier documents.
    KL_ASSIGN_OR_RETURN(docs, stages_[i]->All(std::move(docs)));
    if (!nests_[i]) continue;
    // The same check as in ApplyOne, for each result document. $facet branches run through here as
    // well, so their documents are checked inside the branch and again as part of the combined
    // one.
    for (const Value& d : docs) KL_RETURN_IF_ERROR(checkBuilt(d));
  }
  return docs;
}

}  // namespace quarnsim::query
