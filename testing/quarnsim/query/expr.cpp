/*
 * Turns a query-language value into a tree of ExprNode and computes that tree's value for a
 * document. Expression::Parse calls parse, which handles strings, documents and arrays and hands
 * operator documents to parseOperator; the two recurse through each other with a Scope that lists
 * the variables visible at that point. Expression::Evaluate then runs eval over the finished tree,
 * with a Vars holding the root document and a stack of bound variables. Operand counts and
 * variable names are checked while parsing, so eval indexes a node's args without testing their
 * number. Evaluation reports no errors: an operand of an unsuitable type mostly yields null, and
 * an absent one yields the missing marker.
 */
#include "testing/quarnsim/query/expr.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/limits.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/collation.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::query {

using storage::Type;
using storage::Value;

// One step of a parsed expression. Parsing fills a node in while it is still mutable, then hands
// it out as a pointer to const, so evaluations can share the tree without locking.
class ExprNode {
 public:
  enum class Op {
    kConst,
    kPath,
    kVar,
    kEq,
    kNe,
    kGt,
    kGte,
    kLt,
    kLte,
    kAnd,
    kOr,
    kNot,
    kDoc,
    kArray,
    kCond,
    kIn,
    kType,
    kIfNull,
    kLet,
    kSize,
    kArrayElemAt,
    kFirst,
    kObjectToArray,
    kArrayToObject,
    kSetUnion,
    kSetIntersection,
    kSetDifference,
    kReduce,
    kAllElementsTrue,
    kToBool,
    kToInt,
    kRegexMatch,
    kToHashedIndexKey,
    kKeyStringValue,
    kMetaIndexKey,
  };
  Op op = Op::kConst;
  // Holds the value to return for kConst. For kMetaIndexKey it holds the whole index entry
  // instead, from which eval reads "key" and "collation".
  Value constant;
  // These are views into `path` of the same node, so `path` must be set first and not changed
  // afterwards. Copying a node would leave the copy's views pointing into the original's string.
  // For "$a.b" the path is "a.b" and the parts are "a" and "b".
  std::vector<std::string_view> pathParts;  // kPath: the field path; kVar: the path after the variable
  std::string path;
  std::string var;                 // kVar: the variable's name
  std::vector<std::string> names;  // kDoc field names; kLet variable names
  // Operands in the order eval reads them, which for named arguments is the parser's order and not
  // the document's. An omitted optional argument is a null pointer. For kLet the body is last, so
  // args is one longer than names.
  std::vector<std::shared_ptr<const ExprNode>> args;
  std::shared_ptr<RE2> re;  // kRegexMatch with a constant pattern
};

namespace {

using NodePtr = std::shared_ptr<const ExprNode>;

Value missing() { return Value::OfType(Type::kUndefined); }
using Op = ExprNode::Op;

// A row ties an operator's spelling to its Op and operand count. The count is what lets eval read
// args[0] and args[1] unchecked, so a wrong arity here would lead to reads past the end.
struct OpEntry {
  std::string_view name;
  Op op;
  int arity;  // -1: any number
};
// Operators whose operands are a plain list (or one operand given bare).
constexpr OpEntry kOps[] = {
    {"$eq", Op::kEq, 2},
    {"$ne", Op::kNe, 2},
    {"$gt", Op::kGt, 2},
    {"$gte", Op::kGte, 2},
    {"$lt", Op::kLt, 2},
    {"$lte", Op::kLte, 2},
    {"$and", Op::kAnd, -1},
    {"$or", Op::kOr, -1},
    {"$not", Op::kNot, 1},
    {"$in", Op::kIn, 2},
    {"$type", Op::kType, 1},
    {"$ifNull", Op::kIfNull, -1},
    {"$size", Op::kSize, 1},
    {"$arrayElemAt", Op::kArrayElemAt, 2},
    {"$first", Op::kFirst, 1},
    {"$objectToArray", Op::kObjectToArray, 1},
    {"$arrayToObject", Op::kArrayToObject, 1},
    {"$setUnion", Op::kSetUnion, -1},
    {"$setIntersection", Op::kSetIntersection, -1},
    {"$setDifference", Op::kSetDifference, 2},
    {"$allElementsTrue", Op::kAllElementsTrue, 1},
    {"$toBool", Op::kToBool, 1},
    {"$toInt", Op::kToInt, 1},
    {"$toHashedIndexKey", Op::kToHashedIndexKey, 1},
};

// The variables in scope while parsing, and the listIndexes entry of the index whose key {$meta: "indexKey"}
// reports (null: no index).
struct Scope : std::vector<std::string> {
  const Value* indexKey = nullptr;
};

// Declared early because parseNamed and parseOperator recurse into it, while it calls
// parseOperator itself.
base::Result<NodePtr> parse(const Value& v, int depth, Scope& scope);

// Parses an argument document such as {if: ..., then: ..., else: ...} into positional operands.
// Unknown names are refused first; then operands are appended in the order of `names`, whatever
// order the document uses. {else: 3, if: true, then: 2} gives the operands true, 2, 3, the same as
// the array form of $cond.
base::Result<NodePtr> parseNamed(const Value& arg, std::string_view op, std::initializer_list<std::string_view> names,
                                 size_t required, int depth, Scope& scope, std::shared_ptr<ExprNode>& node) {
  if (!arg.isDoc())
    return storage::Fail(server::code::kFailedToParse, std::string(op) + " requires an object as an argument");
  for (const storage::Field& f : arg.fields) {
    if (std::find(names.begin(), names.end(), f.name) == names.end()) {
      return storage::Fail(server::code::kFailedToParse, std::string(op) + " found an unknown argument: " + f.name);
    }
  }
  size_t k = 0;
  for (std::string_view n : names) {
    const Value* a = arg.get(n);
    if (a == nullptr) {
      // The first `required` names are mandatory, so optional names have to come last in the list.
      // An absent optional one still takes a slot, as a null pointer, to keep the later positions
      // fixed.
      if (k < required)
        return storage::Fail(server::code::kFailedToParse, std::string(op) + " requires '" + std::string(n) + "'");
      node->args.push_back(nullptr);
    } else {
      KL_ASSIGN_OR_RETURN(NodePtr child, parse(*a, depth + 1, scope));
      node->args.push_back(std::move(child));
    }
    ++k;
  }
  return NodePtr(node);
}

// Builds the node for a document whose first field name starts with '$'. The caller has checked
// that there is a first field, which is why it can be read before the field count is tested.
// Operators with their own argument shape are handled one by one; the rest go through kOps.
base::Result<NodePtr> parseOperator(const Value& v, int depth, Scope& scope) {
  const std::string& name = v.fields.front().name;
  if (v.fields.size() != 1) {
    return storage::Fail(15983,
                         "an expression specification must contain exactly one field, the name of the "
                         "expression. Found " +
                             std::to_string(v.fields.size()) + " fields in " + storage::Render(v));
  }
  const Value& arg = v.fields.front().value;
  auto node = std::make_shared<ExprNode>();
  // The argument is stored without being parsed, so {$literal: "$a"} yields the string "$a" and
  // not the field a.
  if (name == "$literal") {
    node->op = Op::kConst;
    node->constant = arg;
    return NodePtr(node);
  }
  if (name == "$cond") {
    node->op = Op::kCond;
    // The array form must hold exactly three operands, because eval picks index 1 or 2 after
    // testing index 0.
    if (arg.isArray()) {
      if (arg.elems.size() != 3)
        return storage::Fail(16020, "Expression $cond takes exactly 3 arguments. " + std::to_string(arg.elems.size()) +
                                        " were passed in.");
      for (const Value& e : arg.elems) {
        KL_ASSIGN_OR_RETURN(NodePtr child, parse(e, depth + 1, scope));
        node->args.push_back(std::move(child));
      }
      return NodePtr(node);
    }
    return parseNamed(arg, "$cond", {"if", "then", "else"}, 3, depth, scope, node);
  }
  if (name == "$let") {
    node->op = Op::kLet;
    const Value* vars = arg.isDoc() ? arg.get("vars") : nullptr;
    const Value* in = arg.isDoc() ? arg.get("in") : nullptr;
    if (vars == nullptr || !vars->isDoc() || in == nullptr) {
      return storage::Fail(16712, "Missing 'vars' or 'in' parameter to $let");
    }
    // The values are parsed before the new names enter the scope, so a value that refers to a name
    // defined only by this same $let is refused as undefined.
    for (const storage::Field& f : vars->fields) {
      KL_ASSIGN_OR_RETURN(NodePtr child, parse(f.value, depth + 1, scope));
      node->names.push_back(f.name);
      node->args.push_back(std::move(child));
    }
    size_t mark = scope.size();
    for (const storage::Field& f : vars->fields) scope.push_back(f.name);
    auto body = parse(*in, depth + 1, scope);
    // The scope goes back to its former size before the error check, so the names are gone whether
    // or not the body parsed.
    scope.resize(mark);
    if (!body.ok()) return body.error();
    node->args.push_back(std::move(*body));
    return NodePtr(node);
  }
  if (name == "$reduce") {
    node->op = Op::kReduce;
    if (!arg.isDoc() || !arg.get("input") || !arg.get("initialValue") || !arg.get("in")) {
      return storage::Fail(40076, "$reduce requires 'input', 'initialValue' and 'in'");
    }
    // Input and initial value are parsed outside the scope of "this" and "value", which exist in
    // the body alone. The resulting operand order is input, initial value, body.
    for (std::string_view n : {"input", "initialValue"}) {
      KL_ASSIGN_OR_RETURN(NodePtr child, parse(*arg.get(n), depth + 1, scope));
      node->args.push_back(std::move(child));
    }
    size_t mark = scope.size();
    scope.push_back("this");
    scope.push_back("value");
    auto body = parse(*arg.get("in"), depth + 1, scope);
    scope.resize(mark);
    if (!body.ok()) return body.error();
    node->args.push_back(std::move(*body));
    return NodePtr(node);
  }
  if (name == "$regexMatch") {
    node->op = Op::kRegexMatch;
    KL_RETURN_IF_ERROR(parseNamed(arg, "$regexMatch", {"input", "regex", "options"}, 2, depth, scope, node));
    const ExprNode* pattern = node->args[1].get();
    const ExprNode* options = node->args[2].get();
    // The pattern is compiled here, once, so that a bad pattern fails the parse and evaluation can
    // use the compiled form directly. That needs both pattern and options to be constants at this
    // point; a field path or other computed operand is refused.
    if (pattern->op == Op::kConst && (options == nullptr || options->op == Op::kConst)) {
      std::string p =
          pattern->constant.type == Type::kRegex || pattern->constant.type == Type::kString ? pattern->constant.s : "";
      std::string o = pattern->constant.type == Type::kRegex ? pattern->constant.s2 : "";
      if (options != nullptr && options->constant.type == Type::kString) o += options->constant.s;
      // Flags from the regex value and from `options` are joined and repeats dropped, then put in
      // front as an inline group. A regex with "i" and options "im" gives "iim", then "im", and
      // the pattern starts with "(?im)".
      std::string flags;
      for (char c : o) {
        if (c != 'i' && c != 'm' && c != 's')
          return storage::Fail(51108, std::string("invalid flag in regex options: ") + c);
        if (flags.find(c) == std::string::npos) flags += c;
      }
      RE2::Options ro;
      ro.set_log_errors(false);
      node->re = std::make_shared<RE2>(flags.empty() ? p : "(?" + flags + ")" + p, ro);
      if (!node->re->ok()) return storage::Fail(51111, "Invalid regular expression: " + node->re->error());
    } else {
      return storage::Fail(server::code::kBadValue, "$regexMatch needs a constant regular expression");
    }
    return NodePtr(node);
  }
  if (name == "$meta") {
    if (arg.type != Type::kString) return storage::Fail(17307, "$meta only supports string arguments");
    if (arg.s != "indexKey") return storage::Fail(17308, "Unsupported argument to $meta: " + arg.s);
    // Without an index the key is absent: the node yields "missing", so $project leaves the field out.
    node->op = scope.indexKey != nullptr ? Op::kMetaIndexKey : Op::kConst;
    node->constant = scope.indexKey != nullptr ? *scope.indexKey : missing();
    return NodePtr(node);
  }
  if (name == "$_internalKeyStringValue") {
    node->op = Op::kKeyStringValue;
    return parseNamed(arg, name, {"input", "collation"}, 1, depth, scope, node);
  }
  // The lookup is a linear scan, done while parsing and not per document. A name missing from the
  // table, and not handled above, is an unrecognized expression.
  const OpEntry* entry = nullptr;
  for (const OpEntry& e : kOps) {
    if (e.name == name) entry = &e;
  }
  if (entry == nullptr) return storage::Fail(168, "Unrecognized expression '" + name + "'");
  node->op = entry->op;
  std::vector<const Value*> operands;
  // An array is taken as the operand list, so passing a literal array to a one-operand operator
  // needs a second pair of brackets: {$size: [1, 2]} has two operands and is refused, while
  // {$size: [[1, 2]]} has one and gives 2.
  if (arg.isArray()) {
    for (const Value& e : arg.elems) operands.push_back(&e);
  } else {
    operands.push_back(&arg);
  }
  if (entry->arity >= 0 && static_cast<int>(operands.size()) != entry->arity) {
    return storage::Fail(16020, "Expression " + name + " takes exactly " + std::to_string(entry->arity) +
                                    " arguments. " + std::to_string(operands.size()) + " were passed in.");
  }
  for (const Value* o : operands) {
    KL_ASSIGN_OR_RETURN(NodePtr child, parse(*o, depth + 1, scope));
    node->args.push_back(std::move(child));
  }
  return NodePtr(node);
}

// Classifies a value: a string starting with "$$" is a variable, one starting with "$" a field
// path, a document led by a '$' name an operator, other documents and arrays are built from their
// parsed members, and what remains is a constant.
base::Result<NodePtr> parse(const Value& v, int depth, Scope& scope) {
  // The limit also bounds the recursion of eval, which goes as deep as the tree built here. Depth
  // 100 is accepted, 101 is not.
  if (depth > 100) return storage::Fail(server::code::kBadValue, "expression nested too deeply");
  auto node = std::make_shared<ExprNode>();
  if (v.type == Type::kString && !v.s.empty() && v.s[0] == '$') {
    if (v.s.size() >= 2 && v.s[1] == '$') {
      // Splits "$$name.rest" at the first dot. "$$this.a.b" gives the variable "this" and the path
      // "a.b"; without a dot substr runs to the end, so the whole rest is the name and the path
      // stays empty.
      std::string_view rest = std::string_view(v.s).substr(2);
      size_t dot = rest.find('.');
      std::string name(rest.substr(0, dot));
      bool builtin = name == "ROOT" || name == "CURRENT" || name == "REMOVE";
      // Unknown names are refused here, while the scope is known. Besides the three built-in
      // names, a variable must have been introduced by an enclosing $let or $reduce.
      if (!builtin && std::find(scope.begin(), scope.end(), name) == scope.end()) {
        return storage::Fail(17276, "Use of undefined variable: " + name);
      }
      node->op = Op::kVar;
      node->var = name;
      if (dot != std::string_view::npos) {
        node->path = std::string(rest.substr(dot + 1));
        node->pathParts = storage::SplitPath(node->path);
      }
      return NodePtr(node);
    }
    if (v.s.size() == 1) return storage::Fail(16872, "'$' by itself is not a valid FieldPath");
    node->op = Op::kPath;
    node->path = v.s.substr(1);
    // Empty parts are refused before the path is stored in split form, so the parts of a field
    // path that walk looks up are nonempty.
    for (std::string_view part : storage::SplitPath(node->path)) {
      if (part.empty()) return storage::Fail(15998, "FieldPath field names may not be empty strings.");
    }
    node->pathParts = storage::SplitPath(node->path);
    return NodePtr(node);
  }
  // The first field name alone decides. {} and documents led by a plain name build a document; one
  // led by a '$' name goes to parseOperator, which refuses it if more fields follow.
  if (v.isDoc() && !v.fields.empty() && !v.fields.front().name.empty() && v.fields.front().name[0] == '$') {
    return parseOperator(v, depth, scope);
  }
  if (v.isDoc()) {
    node->op = Op::kDoc;
    for (const storage::Field& f : v.fields) {
      KL_ASSIGN_OR_RETURN(NodePtr child, parse(f.value, depth + 1, scope));
      node->names.push_back(f.name);
      node->args.push_back(std::move(child));
    }
    return NodePtr(node);
  }
  if (v.isArray()) {
    node->op = Op::kArray;
    for (const Value& e : v.elems) {
      KL_ASSIGN_OR_RETURN(NodePtr child, parse(e, depth + 1, scope));
      node->args.push_back(std::move(child));
    }
    return NodePtr(node);
  }
  node->op = Op::kConst;
  node->constant = v;
  return NodePtr(node);
}

bool isMissing(const Value& v) { return v.type == Type::kUndefined; }
bool nullish(const Value& v) { return v.type == Type::kNull || isMissing(v); }

// A field path over documents and arrays: arrays map the rest of the path over their elements.
Value walk(const Value& v, const std::vector<std::string_view>& parts, size_t k) {
  // With the path used up the value itself is the result, arrays included. For {a: [{b: 1}, {c:
  // 2}, 7, {b: 3}]} the path a.b gives [1, 3]: the element without b is dropped and the scalar is
  // skipped.
  if (k == parts.size()) return v;
  if (v.isDoc()) {
    const Value* child = v.get(parts[k]);
    return child ? walk(*child, parts, k + 1) : missing();
  }
  if (v.isArray()) {
    Value out = Value::OfType(Type::kArray);
    for (const Value& e : v.elems) {
      if (!e.isDoc() && !e.isArray()) continue;
      // The index `k` is not advanced, since an array uses up no part of the path. A nested array
      // comes back as an array even when nothing in it matched, so it adds an element where an
      // unmatched document adds none.
      Value r = walk(e, parts, k);
      if (!isMissing(r)) out.elems.push_back(std::move(r));
    }
    return out;
  }
  return missing();
}

// Far more than any reduce this server is sent (the index readers' sets of specs), and few enough that the
// copies each step makes stay small: a value here costs a hundred-odd bytes.
constexpr size_t kMaxReduceValues = size_t{1} << 16;

// A document nested one level past what a document may hold.
Value pastMaxDepth() {
  Value v = Value::OfType(Type::kDocument);
  // The loop bound is inclusive, so it wraps the empty document kMaxDepth + 1 times: with a limit
  // of 3 there would be four wraps.
  for (int i = 0; i <= storage::kMaxDepth; ++i) {
    Value outer = Value::OfType(Type::kDocument);
    outer.append("a", std::move(v));
    v = std::move(outer);
  }
  return v;
}

// The state of one evaluation. `root` is borrowed from the caller of Evaluate. `bound` is a stack:
// whoever pushes must cut it back to its former size before returning, or the names leak into
// sibling operands.
struct Vars {
  const Value* root;
  std::vector<std::pair<std::string, Value>> bound;
};

Value eval(const ExprNode& n, const Value& doc, Vars& vars);

// Distinct values in canonical order.
std::vector<Value> asSet(std::vector<Value> v) {
  // Sorting puts equal values next to each other, which std::unique needs. The sort is stable, so
  // among values that tie the one that came first in the input is kept.
  std::stable_sort(v.begin(), v.end(), storage::ValueLess());
  v.erase(std::unique(v.begin(), v.end(), [](const Value& a, const Value& b) { return storage::Equal(a, b); }),
          v.end());
  return v;
}

// A linear scan by storage::Equal that needs no ordering, so $in can use it on an unsorted array.
bool contains(const std::vector<Value>& set, const Value& x) {
  return std::any_of(set.begin(), set.end(), [&](const Value& e) { return storage::Equal(e, x); });
}

// Evaluates the operands into sorted sets and combines them; one operand that is no array makes
// the whole result null. The difference of [3, 1, 1, 2] and [2] starts from the set [1, 2, 3] and
// ends as [1, 3].
Value evalSetOp(const ExprNode& n, const Value& doc, Vars& vars) {
  std::vector<std::vector<Value>> sets;
  for (const auto& a : n.args) {
    Value v = eval(*a, doc, vars);
    if (nullish(v)) return Value::Null();
    if (!v.isArray()) return Value::Null();
    sets.push_back(asSet(v.elems));
  }
  std::vector<Value> out;
  if (n.op == Op::kSetUnion) {
    for (auto& s : sets) out.insert(out.end(), s.begin(), s.end());
  } else if (n.op == Op::kSetIntersection) {
    // $setIntersection takes any number of operands, zero included, so front() is guarded and no
    // operands give an empty array. The difference below needs no guard because kOps fixes its
    // arity at 2.
    if (!sets.empty()) {
      out = sets.front();
      for (size_t k = 1; k < sets.size(); ++k)
        std::erase_if(out, [&](const Value& x) { return !contains(sets[k], x); });
    }
  } else {
    out = sets[0];
    std::erase_if(out, [&](const Value& x) { return contains(sets[1], x); });
  }
  return Value::Arr(asSet(std::move(out)));
}

Value eval(const ExprNode& n, const Value& doc, Vars& vars) {
  switch (n.op) {
    case Op::kConst:
      return n.constant;
    case Op::kPath:
      return walk(doc, n.pathParts, 0);
    case Op::kVar: {
      // Only what the expression names is copied: a path below a variable leaves the rest of it alone.
      const Value* base = nullptr;
      if (n.var == "REMOVE") return missing();
      if (n.var == "ROOT") {
        base = vars.root;
      } else if (n.var == "CURRENT") {
        base = &doc;
      } else {
        // The search runs from the back so that the innermost binding of a name wins, as when a
        // $reduce sits inside another and both bind "this".
        auto it = std::find_if(vars.bound.rbegin(), vars.bound.rend(), [&](const auto& b) { return b.first == n.var; });
        if (it == vars.bound.rend()) return missing();
        base = &it->second;
      }
      // `base` may point into vars.bound. That is fine here because walk leaves the bindings
      // alone; calling eval while holding the pointer could grow the vector and leave it dangling.
      return n.pathParts.empty() ? *base : walk(*base, n.pathParts, 0);
    }
    case Op::kDoc: {
      Value out = Value::OfType(Type::kDocument);
      for (size_t k = 0; k < n.args.size(); ++k) {
        Value v = eval(*n.args[k], doc, vars);
        // A missing value leaves the field out of the document. In the array case below it becomes
        // null instead, so that the later elements keep their positions.
        if (!isMissing(v)) out.append(n.names[k], std::move(v));
      }
      return out;
    }
    case Op::kArray: {
      Value out = Value::OfType(Type::kArray);
      for (const auto& a : n.args) {
        Value v = eval(*a, doc, vars);
        out.elems.push_back(isMissing(v) ? Value::Null() : std::move(v));
      }
      return out;
    }
    // Operands are evaluated from left to right until one decides the result. With no operands
    // $and is true and $or is false.
    case Op::kAnd:
      for (const auto& a : n.args) {
        if (!Truthy(eval(*a, doc, vars))) return Value::Bool(false);
      }
      return Value::Bool(true);
    case Op::kOr:
      for (const auto& a : n.args) {
        if (Truthy(eval(*a, doc, vars))) return Value::Bool(true);
      }
      return Value::Bool(false);
    case Op::kNot:
      return Value::Bool(!Truthy(eval(*n.args[0], doc, vars)));
    case Op::kCond:
      // Evaluates the condition and then just the chosen branch, so the cost of the other one is
      // not paid.
      return eval(*n.args[Truthy(eval(*n.args[0], doc, vars)) ? 1 : 2], doc, vars);
    case Op::kIn: {
      Value x = eval(*n.args[0], doc, vars);
      Value arr = eval(*n.args[1], doc, vars);
      if (!arr.isArray()) return Value::Null();
      if (isMissing(x)) return Value::Bool(false);
      return Value::Bool(contains(arr.elems, x));
    }
    case Op::kType: {
      Value x = eval(*n.args[0], doc, vars);
      return Value::String(isMissing(x) ? "missing" : std::string(storage::TypeAlias(x.type)));
    }
    // The operands before the last are tried in order and the first that is neither null nor
    // missing is returned. The last is returned as it is, even when null or missing; a single
    // operand is therefore simply evaluated.
    case Op::kIfNull: {
      for (size_t k = 0; k + 1 < n.args.size(); ++k) {
        Value x = eval(*n.args[k], doc, vars);
        if (!nullish(x)) return x;
      }
      return n.args.empty() ? Value::Null() : eval(*n.args.back(), doc, vars);
    }
    case Op::kLet: {
      size_t mark = vars.bound.size();
      // Binding CURRENT changes the document that the body's field paths read.
      std::optional<Value> current;
      for (size_t k = 0; k + 1 < n.args.size(); ++k) {
        Value v = eval(*n.args[k], doc, vars);
        if (n.names[k] == "CURRENT") {
          current = std::move(v);
        } else {
          vars.bound.emplace_back(n.names[k], std::move(v));
        }
      }
      // $$ROOT still means the original document here, because vars.root is left unchanged when
      // CURRENT is bound.
      Value out = eval(*n.args.back(), current ? *current : doc, vars);
      vars.bound.resize(mark);
      return out;
    }
    case Op::kSize: {
      Value x = eval(*n.args[0], doc, vars);
      if (!x.isArray()) return Value::Null();
      return Value::Int32(static_cast<int32_t>(x.elems.size()));
    }
    case Op::kArrayElemAt: {
      Value arr = eval(*n.args[0], doc, vars);
      Value idx = eval(*n.args[1], doc, vars);
      int64_t i = 0;
      if (!arr.isArray() || !storage::AsInt64(idx, &i)) return Value::Null();
      int64_t size = static_cast<int64_t>(arr.elems.size());
      // A negative index counts from the end. With three elements, -1 becomes 2 and gives the last
      // one, while -4 becomes -1 and 3 stays 3, both of which give missing.
      if (i < 0) i += size;
      if (i < 0 || i >= size) return missing();
      return arr.elems[static_cast<size_t>(i)];
    }
    case Op::kFirst: {
      Value arr = eval(*n.args[0], doc, vars);
      if (!arr.isArray()) return Value::Null();
      return arr.elems.empty() ? missing() : arr.elems.front();
    }
    case Op::kObjectToArray: {
      Value d = eval(*n.args[0], doc, vars);
      if (!d.isDoc()) return Value::Null();
      Value out = Value::OfType(Type::kArray);
      for (const storage::Field& f : d.fields)
        out.elems.push_back(Value::Doc({{"k", Value::String(f.name)}, {"v", f.value}}));
      return out;
    }
    case Op::kArrayToObject: {
      Value arr = eval(*n.args[0], doc, vars);
      if (!arr.isArray()) return Value::Null();
      Value out = Value::OfType(Type::kDocument);
      // An element may be a two-element array or a document with "k" and "v". A single element of
      // another shape, or a key that is no string, makes the whole result null.
      for (const Value& e : arr.elems) {
        const Value* k = nullptr;
        const Value* v = nullptr;
        if (e.isArray() && e.elems.size() == 2) {
          k = &e.elems[0];
          v = &e.elems[1];
        } else if (e.isDoc()) {
          k = e.get("k");
          v = e.get("v");
        }
        if (k == nullptr || v == nullptr || k->type != Type::kString) return Value::Null();
        out.set(k->s, *v);
      }
      return out;
    }
    case Op::kSetUnion:
    case Op::kSetIntersection:
    case Op::kSetDifference:
      return evalSetOp(n, doc, vars);
    case Op::kReduce: {
      Value input = eval(*n.args[0], doc, vars);
      Value acc = eval(*n.args[1], doc, vars);
      if (nullish(input)) return Value::Null();
      if (!input.isArray()) return Value::Null();
      // The input and the accumulator move into the bindings: a step copies only what its expression uses.
      for (Value& e : input.elems) {
        size_t mark = vars.bound.size();
        vars.bound.emplace_back("this", std::move(e));
        vars.bound.emplace_back("value", std::move(acc));
        acc = eval(*n.args[2], doc, vars);
        vars.bound.resize(mark);
        // Each step may nest the value once more, or use it twice and double it: stop once it is past what a
        // document may hold in depth (the stage refuses the result), or past kMaxReduceValues values or the
        // largest document's bytes, before it grows as the input is long. A value cut short there would pass
        // for the result: it becomes one nested past the limit, which the stage refuses in the same way.
        if (!storage::WithinMaxDepth(acc)) break;
        if (storage::HoldsMoreValuesThan(acc, kMaxReduceValues) ||
            storage::EncodedValueSize(acc) > server::kMaxBsonObjectBytes) {
          acc = pastMaxDepth();
          break;
        }
      }
      return acc;
    }
    case Op::kAllElementsTrue: {
      Value arr = eval(*n.args[0], doc, vars);
      if (!arr.isArray()) return Value::Null();
      // An empty array gives true, as std::all_of does for an empty range.
      return Value::Bool(std::all_of(arr.elems.begin(), arr.elems.end(), Truthy));
    }
    case Op::kToBool: {
      Value x = eval(*n.args[0], doc, vars);
      if (nullish(x)) return Value::Null();
      // This follows Truthy and does not read text: the string "false" gives true.
      return Value::Bool(Truthy(x));
    }
    case Op::kToInt: {
      Value x = eval(*n.args[0], doc, vars);
      if (nullish(x)) return Value::Null();
      if (x.type == Type::kBool) return Value::Int32(x.b ? 1 : 0);
      if (x.type == Type::kString) {
        try {
          size_t used = 0;
          long long v = std::stoll(x.s, &used);
          // Requires the whole string to be consumed: "12" gives 12, but "12abc" and "3.7" stop
          // early and give null. Text that is no number, or too large for long long, makes stoll
          // throw, which ends in null as well.
          if (used == x.s.size() && v >= INT32_MIN && v <= INT32_MAX) return Value::Int32(static_cast<int32_t>(v));
        } catch (const std::exception&) {
        }
        return Value::Null();
      }
      double d = 0;
      // The fraction is cut off before the range test, so 2147483647.5 still fits and becomes
      // 2147483647, and -3.9 becomes -3. The finite check and the range test must precede the
      // cast, which is undefined for values that do not fit.
      if (storage::AsDouble(x, &d) && std::isfinite(d) && std::trunc(d) >= INT32_MIN && std::trunc(d) <= INT32_MAX) {
        return Value::Int32(static_cast<int32_t>(std::trunc(d)));
      }
      return Value::Null();
    }
    case Op::kRegexMatch: {
      Value in = eval(*n.args[0], doc, vars);
      if (in.type != Type::kString) return Value::Bool(false);
      // PartialMatch searches anywhere in the string, so a pattern has to anchor itself to match
      // the whole. The compiled pattern is present because parsing refuses this operator without
      // one.
      return Value::Bool(RE2::PartialMatch(in.s, *n.re));
    }
    case Op::kToHashedIndexKey:
      return Value::Int64(HashedIndexKey(eval(*n.args[0], doc, vars)));
    case Op::kMetaIndexKey: {
      // The key pattern's fields in order, each the first value the index takes from the document (null
      // when absent), as the index's collation keys it.
      Value out = Value::OfType(Type::kDocument);
      const Value* pattern = n.constant.get("key");
      const bool foldsCase = storage::FoldsCase(n.constant.get("collation"));
      if (pattern == nullptr) return out;
      for (const storage::Field& f : pattern->fields) {
        std::vector<Value> vals;
        // Reads the root document and not `doc`, so a $let that rebinds CURRENT does not change
        // the reported key.
        storage::IndexValues(*vars.root, f.name, vals);
        Value v = vals.empty() ? Value::Null() : std::move(vals.front());
        out.append(f.name, foldsCase ? storage::CollationKey(v) : std::move(v));
      }
      return out;
    }
    case Op::kKeyStringValue: {
      Value x = eval(*n.args[0], doc, vars);
      Value key = x;
      double d = 0;
      // Numbers are turned into doubles before encoding, so the int 5 and the double 5.0 give the
      // same bytes. The value is then encoded as the one field of a document, with missing written
      // as null.
      if (x.isNumber() && storage::AsDouble(x, &d)) key = Value::Double(d);
      std::vector<uint8_t> bytes = storage::EncodeDocument(Value::Doc({{"", isMissing(key) ? Value::Null() : key}}));
      Value out = Value::OfType(Type::kBinary);
      out.s.assign(bytes.begin(), bytes.end());
      return out;
    }
    default:
      break;
  }
  // The six comparison operators end up here. An Op added without its own case in the switch above
  // would be treated as one too, and would read two operands it may not have. The order in which
  // C++ evaluates the two calls is unspecified, which does no harm because eval leaves vars.bound
  // as it found it.
  int c = storage::Compare(eval(*n.args[0], doc, vars), eval(*n.args[1], doc, vars));
  switch (n.op) {
    case Op::kEq:
      return Value::Bool(c == 0);
    case Op::kNe:
      return Value::Bool(c != 0);
    case Op::kGt:
      return Value::Bool(c > 0);
    case Op::kGte:
      return Value::Bool(c >= 0);
    case Op::kLt:
      return Value::Bool(c < 0);
    default:
      return Value::Bool(c <= 0);
  }
}

}  // namespace

bool Truthy(const Value& v) {
  switch (v.type) {
    case Type::kBool:
      return v.b;
    case Type::kNull:
    case Type::kUndefined:
      return false;
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDouble:
    case Type::kDecimal128: {
      // Comparing with an int zero lets one test cover the four numeric types.
      return storage::Compare(v, Value::Int32(0)) != 0;
    }
    default:
      return true;
  }
}

// Starts with an empty scope, so at the outermost level the built-in variables are the only ones
// accepted. `indexKey` needs to live just for this call: a $meta node stores the entry's value and
// not the pointer.
base::Result<Expression> Expression::Parse(const Value& v, const Value* indexKey) {
  Scope scope;
  scope.indexKey = indexKey;
  KL_ASSIGN_OR_RETURN(NodePtr root, parse(v, 0, scope));
  Expression e;
  e.root_ = std::move(root);
  return e;
}

Value Expression::Evaluate(const Value& doc) const {
  // ROOT and CURRENT start out as the same document. The bindings live in this local, so
  // concurrent calls on one Expression share nothing they modify.
  Vars vars{&doc, {}};
  return eval(*root_, doc, vars);
}

// FNV-1a over the value's canonical bytes: numbers that compare equal hash alike.
int64_t HashedIndexKey(const storage::Value& v) {
  storage::Value key = v;
  double d = 0;
  if (v.isNumber() && storage::AsDouble(v, &d)) key = storage::Value::Double(d);
  std::vector<uint8_t> bytes = storage::EncodeDocument(storage::Value::Doc({{"", key}}));
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) {
    // FNV-1a takes the byte in with xor first and multiplies after; swapping the two lines would
    // give different keys. The product wraps modulo 2^64, which is well defined for unsigned
    // integers, hence the cast to signed only at the end.
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

}  // namespace quarnsim::query
