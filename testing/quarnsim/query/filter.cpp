/*
 * Compiles a filter document into a tree of Predicate objects and tests documents against it.
 * Parser turns logical operators into Logical nodes and field conditions into a PathPred, which
 * gathers the values a path reaches through candidates and asks a ValueTest about each until one
 * passes. Negated operators wrap such a predicate in Not, so they negate the answer for the whole
 * path and not for single values. Filter::Parse also derives hints for finding documents through
 * an index: equalities noted by the parser, and bounds or a value list for _id read from the
 * filter document in separate passes. The finished tree is const and is walked by Filter::Matches.
 */
#include "testing/quarnsim/query/filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "testing/quarnsim/query/expr.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::query {

using storage::Fail;
using storage::Field;
using storage::Type;
using storage::Value;
namespace code = server::code;

// A condition on a whole document. Nodes are shared as pointers to const, so an implementation of
// matches must not keep state in the object.
class Predicate {
 public:
  virtual ~Predicate() = default;
  virtual bool matches(const Value& doc) const = 0;
};

namespace {

using PredPtr = std::shared_ptr<const Predicate>;

// Collects the values a dotted path can mean, as pointers into the document, which has to outlive
// them. For {a: [{b: 1}, {b: [2, 3]}]} the path a.b gives 1, [2, 3], 2 and 3. `found` is set when
// the end of the path is reached and is not cleared here, so the caller sets it to false first.
void candidates(const Value& v, const std::vector<std::string_view>& parts, size_t k, std::vector<const Value*>& out,
                bool* found) {
  if (k == parts.size()) {
    *found = true;
    out.push_back(&v);
    // An array at the end of the path counts both as itself and through its elements, one level
    // deep. That is how {a: [1, 2]} satisfies a condition for [1, 2] as well as one for 1.
    if (v.isArray()) {
      for (const Value& e : v.elems) out.push_back(&e);
    }
    return;
  }
  if (v.isDoc()) {
    if (const Value* child = v.get(parts[k])) candidates(*child, parts, k + 1, out, found);
    return;
  }
  if (v.isArray()) {
    size_t idx = 0;
    // A numeric part may be a position in the array, and that element uses up the part. The loop
    // below then tries the same part as a field name in the elements that are documents, so both
    // readings can add candidates.
    if (storage::ArrayIndex(parts[k], &idx) && idx < v.elems.size()) {
      candidates(v.elems[idx], parts, k + 1, out, found);
    }
    for (const Value& e : v.elems) {
      if (e.isDoc()) candidates(e, parts, k, out, found);
    }
  }
}

// --- leaf predicates on one value ---------------------------------------------------------------------------

class ValueTest {
 public:
  virtual ~ValueTest() = default;
  virtual bool test(const Value& v) const = 0;
  // Whether a path that reaches nothing satisfies the test (true for equality with null).
  virtual bool matchesMissing() const { return false; }
};
using TestPtr = std::shared_ptr<const ValueTest>;

class Regex : public ValueTest {
 public:
  // Compiles the pattern and refuses unknown flags or bad syntax, so a Regex made here has a
  // usable `re_`. Repeated flags are merged into a leading group: the pattern "ab" with options
  // "ii" becomes "(?i)ab".
  static base::Result<TestPtr> Make(const std::string& pattern, const std::string& options) {
    std::string flags;
    for (char c : options) {
      if (c == 'i' || c == 'm' || c == 's') {
        if (flags.find(c) == std::string::npos) flags += c;
      } else {
        return Fail(51108, std::string("invalid flag in regex options: ") + c);
      }
    }
    std::string full = flags.empty() ? pattern : "(?" + flags + ")" + pattern;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<RE2>(full, opts);
    if (!re->ok()) return Fail(51091, "Regular expression is invalid: " + re->error());
    auto r = std::make_shared<Regex>();
    r->re_ = std::move(re);
    // The pattern and options are kept as written, without the flag group, because test compares
    // them with regex values stored in documents.
    r->pattern_ = pattern;
    r->options_ = options;
    return TestPtr(r);
  }
  bool test(const Value& v) const override {
    // Strings are searched, not matched in full: the pattern "ab" accepts "cabd". A stored regex
    // matches when its pattern and its options are spelled the same, so "im" and "mi" differ.
    if (v.type == Type::kString || v.type == Type::kSymbol) return RE2::PartialMatch(v.s, *re_);
    if (v.type == Type::kRegex) return v.s == pattern_ && v.s2 == options_;
    return false;
  }

 private:
  std::shared_ptr<RE2> re_;
  std::string pattern_, options_;
};

class Cmp : public ValueTest {
 public:
  enum Kind { kEq, kGt, kGte, kLt, kLte };
  Cmp(Kind k, Value operand) : k_(k), operand_(std::move(operand)) {}
  bool test(const Value& v) const override {
    if (k_ == kEq) return storage::Equal(v, operand_);
    // Comparisons only hold within one type bracket (MinKey and MaxKey aside).
    bool bracketed = storage::TypeRank(v.type) == storage::TypeRank(operand_.type) || operand_.type == Type::kMinKey ||
                     operand_.type == Type::kMaxKey;
    // Without this check the order between types would leak into results: {$gt: 5} must not accept
    // a string merely because of where strings sort relative to numbers.
    if (!bracketed) return false;
    int c = storage::Compare(v, operand_);
    switch (k_) {
      case kGt:
        return c > 0;
      case kGte:
        return c >= 0;
      case kLt:
        return c < 0;
      default:
        return c <= 0;
    }
  }
  bool matchesMissing() const override {
    // An absent path passes for null where the comparison includes equality, so {a: null} and {a:
    // {$gte: null}} accept a document without a, and {a: {$gt: null}} does not.
    return operand_.type == Type::kNull && (k_ == kEq || k_ == kGte || k_ == kLte);
  }

 private:
  Kind k_;
  Value operand_;
};

// Passes when one of its tests does, so a list can mix equality tests with regexes. An empty list
// accepts nothing, and a null in the list makes an absent path pass.
class In : public ValueTest {
 public:
  explicit In(std::vector<TestPtr> tests) : tests_(std::move(tests)) {}
  bool test(const Value& v) const override {
    for (const TestPtr& t : tests_) {
      if (t->test(v)) return true;
    }
    return false;
  }
  bool matchesMissing() const override {
    for (const TestPtr& t : tests_) {
      if (t->matchesMissing()) return true;
    }
    return false;
  }

 private:
  std::vector<TestPtr> tests_;
};

class TypeIs : public ValueTest {
 public:
  // `number` stands for the alias that covers the numeric types together and adds to the listed
  // types. With an empty list and no such alias the test fails for every value.
  TypeIs(std::vector<Type> types, bool number) : types_(std::move(types)), number_(number) {}
  bool test(const Value& v) const override {
    if (number_ && v.isNumber()) return true;
    for (Type t : types_) {
      if (v.type == t) return true;
    }
    return false;
  }

 private:
  std::vector<Type> types_;
  bool number_;
};

// --- predicates on documents --------------------------------------------------------------------------------

class PathPred : public Predicate {
 public:
  PathPred(std::string path, TestPtr test) : path_(std::move(path)), test_(std::move(test)) {
    // The parts are views into path_, so they are split from the member and not from the
    // parameter, which has been moved from. Copying or moving the object could leave them
    // dangling; make_shared builds it in place.
    parts_ = storage::SplitPath(path_);
  }
  bool matches(const Value& doc) const override {
    std::vector<const Value*> cands;
    bool found = false;
    candidates(doc, parts_, 0, cands, &found);
    if (!found || cands.empty()) return test_->matchesMissing();
    // One passing candidate is enough, so {a: 1} accepts {a: [1, 2]}.
    for (const Value* c : cands) {
      if (test_->test(*c)) return true;
    }
    return false;
  }

 private:
  std::string path_;
  std::vector<std::string_view> parts_;
  TestPtr test_;
};

class Exists : public Predicate {
 public:
  Exists(std::string path, bool want) : path_(std::move(path)), want_(want) { parts_ = storage::SplitPath(path_); }
  bool matches(const Value& doc) const override {
    std::vector<const Value*> cands;
    bool found = false;
    candidates(doc, parts_, 0, cands, &found);
    // Presence is about the path and not the value, so a field holding null exists.
    return found == want_;
  }

 private:
  std::string path_;
  std::vector<std::string_view> parts_;
  bool want_;
};

class Not : public Predicate {
 public:
  explicit Not(PredPtr p) : p_(std::move(p)) {}
  // Negates the finished answer for the path. {a: {$ne: 1}} therefore rejects {a: [1, 2]}, since
  // one candidate equals 1, and accepts a document without a, since the equality inside fails
  // there.
  bool matches(const Value& doc) const override { return !p_->matches(doc); }

 private:
  PredPtr p_;
};

// Combines predicates and stops at the first that settles the result. An empty kAnd is true, which
// the parser relies on for a filter document that holds nothing but a $comment.
class Logical : public Predicate {
 public:
  enum Kind { kAnd, kOr, kNor };
  Logical(Kind k, std::vector<PredPtr> ps) : k_(k), ps_(std::move(ps)) {}
  bool matches(const Value& doc) const override {
    switch (k_) {
      case kAnd:
        for (const PredPtr& p : ps_) {
          if (!p->matches(doc)) return false;
        }
        return true;
      case kOr:
        for (const PredPtr& p : ps_) {
          if (p->matches(doc)) return true;
        }
        return false;
      case kNor:
        for (const PredPtr& p : ps_) {
          if (p->matches(doc)) return false;
        }
        return true;
    }
    return false;
  }

 private:
  Kind k_;
  std::vector<PredPtr> ps_;
};

// {$sampleRate: p}: each document is kept with probability p, independently of the others.
class SampleRate : public Predicate {
 public:
  explicit SampleRate(double p) : p_(p) {}
  bool matches(const Value&) const override {
    // The generator belongs to the thread, so matches stays const and threads need no lock. The
    // draw lies in [0, 1) and is compared with '<', so 0 keeps nothing and 1 keeps everything.
    // Asking twice about one document may give two answers.
    thread_local std::mt19937_64 gen(std::random_device{}());
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen) < p_;
  }

 private:
  double p_;
};

class ExprPred : public Predicate {
 public:
  explicit ExprPred(Expression e) : e_(std::move(e)) {}
  bool matches(const Value& doc) const override { return Truthy(e_.Evaluate(doc)); }

 private:
  Expression e_;
};

// --- parsing ------------------------------------------------------------------------------------------------

class Parser {
 public:
  // Path and value pairs that a matching document has to satisfy in the filter's sense of
  // equality: the value may also be an array element, and null may also mean an absent path.
  std::vector<Field> equalities;

  base::Result<PredPtr> document(const Value& filter, int depth, bool topLevel) {
    if (depth > 100) return Fail(code::kBadValue, "filter nested too deeply");
    std::vector<PredPtr> parts;
    for (const Field& f : filter.fields) {
      if (!f.name.empty() && f.name[0] == '$') {
        KL_ASSIGN_OR_RETURN(PredPtr p, topOperator(f, depth, topLevel));
        // A null predicate means the operator adds no condition, as with $comment, and must not
        // reach the list, since Logical calls its members without a check.
        if (p) parts.push_back(std::move(p));
        continue;
      }
      KL_ASSIGN_OR_RETURN(PredPtr p, field(f.name, f.value, depth, topLevel));
      parts.push_back(std::move(p));
    }
    // A single condition is returned as it is, which saves a wrapper. No conditions at all give an
    // empty kAnd, which accepts each document.
    if (parts.size() == 1) return parts.front();
    return PredPtr(std::make_shared<Logical>(Logical::kAnd, std::move(parts)));
  }

 private:
  base::Result<PredPtr> topOperator(const Field& f, int depth, bool topLevel) {
    const std::string& op = f.name;
    if (op == "$and" || op == "$or" || op == "$nor") {
      if (!f.value.isArray()) return Fail(code::kBadValue, op + " must be an array");
      if (f.value.elems.empty()) return Fail(code::kBadValue, op + " must be a nonempty array");
      std::vector<PredPtr> ps;
      for (const Value& e : f.value.elems) {
        if (!e.isDoc()) return Fail(code::kBadValue, op + " argument's entries must be objects");
        // Only $and passes `topLevel` on. Under $or a match may meet a different branch, and under
        // $nor it must fail them, so an equality found there says nothing certain about a match.
        KL_ASSIGN_OR_RETURN(PredPtr p, document(e, depth + 1, topLevel && op == "$and"));
        ps.push_back(std::move(p));
      }
      Logical::Kind k = op == "$and" ? Logical::kAnd : (op == "$or" ? Logical::kOr : Logical::kNor);
      return PredPtr(std::make_shared<Logical>(k, std::move(ps)));
    }
    if (op == "$expr") {
      KL_ASSIGN_OR_RETURN(Expression e, Expression::Parse(f.value));
      return PredPtr(std::make_shared<ExprPred>(std::move(e)));
    }
    if (op == "$comment") return PredPtr();
    if (op == "$sampleRate") {
      double p = 0;
      // The range test is written as a negation so that NaN, for which both comparisons are false,
      // is refused too.
      if (!f.value.isNumber() || !storage::AsDouble(f.value, &p) || !(p >= 0 && p <= 1)) {
        return Fail(code::kBadValue, "$sampleRate argument must be a numeric literal between 0 and 1");
      }
      return PredPtr(std::make_shared<SampleRate>(p));
    }
    return Fail(code::kBadValue, "unknown top level operator: " + op +
                                     ". If you have a field name that starts with a '$' symbol, consider using "
                                     "$getField or $setField.");
  }

  // The first field name decides, as in expression parsing. {} is no operator document and is
  // compared as a value; {$gt: 1, b: 2} is one, and `operators` then refuses b as unknown.
  static bool isOperatorDoc(const Value& v) {
    return v.isDoc() && !v.fields.empty() && !v.fields.front().name.empty() && v.fields.front().name[0] == '$';
  }

  // Handles one `path: value` entry: an operator document is expanded, a regex becomes a pattern
  // search, and other values mean equality.
  base::Result<PredPtr> field(const std::string& path, const Value& v, int depth, bool topLevel) {
    if (isOperatorDoc(v)) return operators(path, v, depth, topLevel);
    if (v.type == Type::kRegex) {
      KL_ASSIGN_OR_RETURN(TestPtr t, Regex::Make(v.s, v.s2));
      return PredPtr(std::make_shared<PathPred>(path, t));
    }
    if (topLevel) equalities.push_back(Field{path, v});
    return PredPtr(std::make_shared<PathPred>(path, std::make_shared<Cmp>(Cmp::kEq, v)));
  }

  base::Result<TestPtr> inList(const std::string& op, const Value& arg) {
    if (!arg.isArray()) return Fail(code::kBadValue, op + " needs an array");
    std::vector<TestPtr> tests;
    for (const Value& e : arg.elems) {
      if (isOperatorDoc(e)) return Fail(code::kBadValue, "cannot nest $ under " + op);
      // A regex in the list searches by pattern, while other entries are tested for equality. $in
      // and $nin share this; $nin wraps the result in Not.
      if (e.type == Type::kRegex) {
        KL_ASSIGN_OR_RETURN(TestPtr t, Regex::Make(e.s, e.s2));
        tests.push_back(std::move(t));
      } else {
        tests.push_back(std::make_shared<Cmp>(Cmp::kEq, e));
      }
    }
    return TestPtr(std::make_shared<In>(std::move(tests)));
  }

  static base::Result<TestPtr> typeTest(const Value& arg) {
    std::vector<Type> types;
    bool number = false;
    std::vector<const Value*> items;
    if (arg.isArray()) {
      for (const Value& e : arg.elems) items.push_back(&e);
    } else {
      items.push_back(&arg);
    }
    for (const Value* e : items) {
      if (e->type == Type::kString) {
        if (e->s == "number") {
          number = true;
          continue;
        }
        Type t;
        if (!storage::TypeFromAlias(e->s, &t)) return Fail(code::kBadValue, "Unknown type name alias: " + e->s);
        types.push_back(t);
        continue;
      }
      if (e->isNumber()) {
        int64_t n = 0;
        if (!storage::AsInt64(*e, &n)) {
          return Fail(code::kBadValue, "Invalid numerical type code: " + storage::Render(*e));
        }
        // These are the type codes accepted as numbers. The cast takes the enumerators of Type to
        // have these codes as their values, with -1 mapped to kMinKey explicitly.
        if (n == -1 || n == 127 || (n >= 1 && n <= 19)) {
          types.push_back(n == -1 ? Type::kMinKey : static_cast<Type>(n));
          continue;
        }
        return Fail(code::kBadValue, "Invalid numerical type code: " + std::to_string(n));
      }
      return Fail(code::kTypeMismatch, "type must be represented as a number or a string");
    }
    return TestPtr(std::make_shared<TypeIs>(std::move(types), number));
  }

  // Turns {$op: arg, ...} for one path into predicates that must all hold. Each operator gets its
  // own search of the candidates, so different array elements can satisfy them: {a: {$gt: 1, $lt:
  // 5}} accepts {a: [0, 9]}, because 9 passes $gt and 0 passes $lt.
  base::Result<PredPtr> operators(const std::string& path, const Value& ops, int depth, bool topLevel) {
    std::vector<PredPtr> parts;
    // Both are looked up before the loop because the pair may come in either order; $options is
    // used when the loop reaches $regex and skipped at its own turn.
    const Value* regex = ops.get("$regex");
    const Value* options = ops.get("$options");
    if (options != nullptr && regex == nullptr) return Fail(code::kBadValue, "$options needs a $regex");
    for (const Field& f : ops.fields) {
      const std::string& op = f.name;
      const Value& arg = f.value;
      auto leaf = [&](TestPtr t) { parts.push_back(std::make_shared<PathPred>(path, std::move(t))); };
      if (op == "$eq") {
        // A regex given to $eq is compared as a value by Cmp and not used as a pattern, and it is
        // left out of the recorded equalities.
        if (topLevel && arg.type != Type::kRegex) equalities.push_back(Field{path, arg});
        leaf(std::make_shared<Cmp>(Cmp::kEq, arg));
      } else if (op == "$ne") {
        if (arg.type == Type::kRegex) return Fail(code::kBadValue, "Can't have regex as arg to $ne.");
        parts.push_back(std::make_shared<Not>(std::make_shared<PathPred>(path, std::make_shared<Cmp>(Cmp::kEq, arg))));
      } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
        if (arg.type == Type::kRegex) return Fail(code::kBadValue, op + " can't have a regex");
        Cmp::Kind k = op == "$gt" ? Cmp::kGt : op == "$gte" ? Cmp::kGte : op == "$lt" ? Cmp::kLt : Cmp::kLte;
        leaf(std::make_shared<Cmp>(k, arg));
      } else if (op == "$in") {
        KL_ASSIGN_OR_RETURN(TestPtr t, inList(op, arg));
        leaf(std::move(t));
      } else if (op == "$nin") {
        KL_ASSIGN_OR_RETURN(TestPtr t, inList(op, arg));
        parts.push_back(std::make_shared<Not>(std::make_shared<PathPred>(path, std::move(t))));
      } else if (op == "$exists") {
        // The argument is read as a flag: a bool as it is, a number by whether it differs from
        // zero, and other types as true unless null. {$exists: 0} therefore asks for absence.
        bool want = arg.type == Type::kBool
                        ? arg.b
                        : (arg.isNumber() ? storage::Compare(arg, Value::Int32(0)) != 0 : arg.type != Type::kNull);
        parts.push_back(std::make_shared<Exists>(path, want));
      } else if (op == "$type") {
        KL_ASSIGN_OR_RETURN(TestPtr t, typeTest(arg));
        leaf(std::move(t));
      } else if (op == "$regex") {
        std::string pattern, opts;
        if (arg.type == Type::kRegex) {
          pattern = arg.s;
          opts = arg.s2;
          // A regex value with flags of its own conflicts with $options. One without flags may be
          // combined with it, and then takes its flags from $options below.
          if (options != nullptr && !opts.empty()) {
            return Fail(51075, "options set on the $regex field and in $options; set them in one place only");
          }
        } else if (arg.type == Type::kString) {
          pattern = arg.s;
        } else {
          return Fail(code::kBadValue, "$regex has to be a string");
        }
        if (options != nullptr) {
          if (options->type != Type::kString) return Fail(code::kBadValue, "$options has to be a string");
          opts = options->s;
        }
        KL_ASSIGN_OR_RETURN(TestPtr t, Regex::Make(pattern, opts));
        leaf(std::move(t));
      } else if (op == "$options") {
        continue;  // read with $regex
      } else if (op == "$not") {
        if (arg.type == Type::kRegex) {
          KL_ASSIGN_OR_RETURN(TestPtr t, Regex::Make(arg.s, arg.s2));
          parts.push_back(std::make_shared<Not>(std::make_shared<PathPred>(path, std::move(t))));
        } else if (arg.isDoc()) {
          if (arg.fields.empty()) return Fail(code::kBadValue, "$not cannot be empty");
          if (!isOperatorDoc(arg)) return Fail(code::kBadValue, "$not needs a regex or a document");
          // The operators inside are joined first and negated together: {$not: {$gt: 1, $lt: 5}}
          // rejects just the values for which both hold. `topLevel` is false because an equality
          // under a negation does not hold for matches.
          KL_ASSIGN_OR_RETURN(PredPtr inner, operators(path, arg, depth + 1, false));
          parts.push_back(std::make_shared<Not>(std::move(inner)));
        } else {
          return Fail(code::kBadValue, "$not needs a regex or a document");
        }
      } else {
        return Fail(code::kBadValue, "unknown operator: " + op);
      }
    }
    if (parts.size() == 1) return parts.front();
    return PredPtr(std::make_shared<Logical>(Logical::kAnd, std::move(parts)));
  }
};

// Stands in for the tree of an empty filter, so that Filter::Matches can call its root without
// testing for null.
class MatchAll : public Predicate {
 public:
  bool matches(const Value&) const override { return true; }
};

// The constant an expression argument stands for: {$literal: v}, or a scalar that is no field path.
const Value* exprConstant(const Value& arg) {
  if (arg.isDoc()) {
    if (arg.fields.size() == 1 && arg.fields.front().name == "$literal") return &arg.fields.front().value;
    // Other documents and arrays may contain field paths or operators, so they are not taken as
    // constants. The pointer returned points into `arg` and lives as long as it does.
    return nullptr;
  }
  if (arg.isArray()) return nullptr;
  if (arg.type == Type::kString && !arg.s.empty() && arg.s[0] == '$') return nullptr;
  return &arg;
}

// Narrows `r` by the $expr comparisons of "$_id" with a constant in `doc` and in its $and (recursively). Only
// bounds every match must meet are taken: anything else leaves the range as it is.
void narrowIdRange(const Value& doc, IdRange& r, int depth) {
  // Stopping early is harmless: a bound that is not seen leaves the range wider than it could be,
  // which still covers the matches.
  if (depth > 16) return;
  for (const Field& f : doc.fields) {
    if (f.name == "$and" && f.value.isArray()) {
      for (const Value& piece : f.value.elems) {
        if (piece.isDoc()) narrowIdRange(piece, r, depth + 1);
      }
      continue;
    }
    if (f.name != "$expr" || !f.value.isDoc() || f.value.fields.size() != 1) continue;
    const Field& cmp = f.value.fields.front();
    if (!cmp.value.isArray() || cmp.value.elems.size() != 2) continue;
    const Value& lhs = cmp.value.elems[0];
    // Only the form with "$_id" on the left is recognized. {$gt: [5, "$_id"]} is passed over and
    // narrows nothing.
    if (lhs.type != Type::kString || lhs.s != "$_id") continue;
    const Value* bound = exprConstant(cmp.value.elems[1]);
    if (bound == nullptr) continue;
    // Keeps the tightest bound: with $gt 5 and $gte 8 the lower bound becomes 8, and with $lt 20
    // and $lte 12 the upper one becomes 12. Strict and inclusive forms are stored alike, so the
    // range may include an end value that the filter itself rejects.
    if (cmp.name == "$gt" || cmp.name == "$gte") {
      if (!r.lower || storage::Compare(*bound, *r.lower) > 0) r.lower = *bound;
    } else if (cmp.name == "$lt" || cmp.name == "$lte") {
      if (!r.upper || storage::Compare(*bound, *r.upper) < 0) r.upper = *bound;
    }
  }
}

// The list of the first `_id: {$in: [...]}` in `doc` or in its $and (recursively) whose values an index lookup
// finds exactly: those that equal a stored _id. A regex matches by pattern, an array or null would also match a
// document through an array or a missing field, so a list holding one is not taken.
std::optional<std::vector<Value>> idInList(const Value& doc, int depth) {
  if (depth > 16) return std::nullopt;
  for (const Field& f : doc.fields) {
    if (f.name == "$and" && f.value.isArray()) {
      for (const Value& piece : f.value.elems) {
        if (!piece.isDoc()) continue;
        // The first usable list is enough. Matches must satisfy each branch of an $and, so one
        // list already covers them, even if another would be shorter.
        if (auto found = idInList(piece, depth + 1)) return found;
      }
      continue;
    }
    // Only an operator document ({$in: ...}, first name starting with '$'): any other is an equality.
    const bool operators = f.value.isDoc() && !f.value.fields.empty() && f.value.fields.front().name.starts_with('$');
    if (f.name != "_id" || !operators) continue;
    const Value* in = f.value.get("$in");
    if (in == nullptr || !in->isArray()) continue;
    const bool exact = std::none_of(in->elems.begin(), in->elems.end(), [](const Value& v) {
      return v.type == Type::kRegex || v.isArray() || v.type == Type::kNull || v.type == Type::kUndefined;
    });
    // An empty $in list passes the check and is returned as an empty vector. That differs from
    // nullopt: it says that no _id can match, while nullopt says that there is no list to use.
    if (exact) return in->elems;
  }
  return std::nullopt;
}

}  // namespace

void PathCandidates(const Value& doc, std::string_view path, std::vector<const Value*>& out, bool* found) {
  *found = false;
  // Appends to `out` without clearing it. The split path is a temporary that lives until the call
  // ends, which is enough because the results point into `doc` and not into the path.
  candidates(doc, storage::SplitPath(path), 0, out, found);
}

base::Result<Filter> Filter::Parse(const Value& filterDoc) {
  Filter f;
  // An empty filter is marked as matching everything and returns before the hints are derived, so
  // it has no equalities, _id range or _id list.
  if (filterDoc.fields.empty()) {
    f.root_ = std::make_shared<MatchAll>();
    f.matchesAll_ = true;
    return f;
  }
  Parser p;
  // The parser runs first so that the _id passes below see just filters that were accepted; they
  // skip what they don't recognize and report no errors.
  KL_ASSIGN_OR_RETURN(PredPtr root, p.document(filterDoc, 0, true));
  f.root_ = root ? root : std::make_shared<MatchAll>();
  f.equalities_ = std::move(p.equalities);
  IdRange r;
  narrowIdRange(filterDoc, r, 0);
  // The range is set only when a bound was found, so its presence means that at least one end is
  // limited.
  if (r.lower || r.upper) f.idRange_ = std::move(r);
  f.idIn_ = idInList(filterDoc, 0);
  return f;
}

bool Filter::Matches(const Value& doc) const { return root_->matches(doc); }

}  // namespace quarnsim::query
