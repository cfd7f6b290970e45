#include "testing/quarnsim/query/expr.h"

#include <string>
#include <vector>

#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::query {

using storage::Type;
using storage::Value;

class ExprNode {
 public:
  enum class Op { kConst, kPath, kEq, kNe, kGt, kGte, kLt, kLte, kAnd, kOr, kNot, kDoc, kArray };
  Op op = Op::kConst;
  Value constant;
  std::vector<std::string_view> pathParts;
  std::string path;
  std::vector<std::string> names;  // kDoc field names
  std::vector<std::shared_ptr<const ExprNode>> args;
};

namespace {

using NodePtr = std::shared_ptr<const ExprNode>;

struct OpEntry {
  std::string_view name;
  ExprNode::Op op;
  int arity;  // -1: any number
};
constexpr OpEntry kOps[] = {
    {"$eq", ExprNode::Op::kEq, 2},   {"$ne", ExprNode::Op::kNe, 2},   {"$gt", ExprNode::Op::kGt, 2},
    {"$gte", ExprNode::Op::kGte, 2}, {"$lt", ExprNode::Op::kLt, 2},   {"$lte", ExprNode::Op::kLte, 2},
    {"$and", ExprNode::Op::kAnd, -1}, {"$or", ExprNode::Op::kOr, -1}, {"$not", ExprNode::Op::kNot, 1},
};

base::Result<NodePtr> parse(const Value& v, int depth);

base::Result<NodePtr> parseOperator(const Value& v, int depth) {
  const std::string& name = v.fields.front().name;
  if (v.fields.size() != 1) {
    return storage::Fail(15983, "an expression specification must contain exactly one field, the name of the "
                                "expression. Found " + std::to_string(v.fields.size()) + " fields in " +
                                    storage::Render(v));
  }
  const Value& arg = v.fields.front().value;
  auto node = std::make_shared<ExprNode>();
  if (name == "$literal") {
    node->op = ExprNode::Op::kConst;
    node->constant = arg;
    return NodePtr(node);
  }
  const OpEntry* entry = nullptr;
  for (const OpEntry& e : kOps) {
    if (e.name == name) entry = &e;
  }
  if (entry == nullptr) return storage::Fail(168, "Unrecognized expression '" + name + "'");
  node->op = entry->op;
  std::vector<const Value*> operands;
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
    KL_ASSIGN_OR_RETURN(NodePtr child, parse(*o, depth + 1));
    node->args.push_back(std::move(child));
  }
  return NodePtr(node);
}

base::Result<NodePtr> parse(const Value& v, int depth) {
  if (depth > 100) return storage::Fail(server::code::kBadValue, "expression nested too deeply");
  auto node = std::make_shared<ExprNode>();
  if (v.type == Type::kString && !v.s.empty() && v.s[0] == '$') {
    if (v.s.size() >= 2 && v.s[1] == '$') {
      return storage::Fail(17276, "Use of undefined variable: " + v.s.substr(2));
    }
    if (v.s.size() == 1) return storage::Fail(16872, "'$' by itself is not a valid FieldPath");
    node->op = ExprNode::Op::kPath;
    node->path = v.s.substr(1);
    for (std::string_view part : storage::SplitPath(node->path)) {
      if (part.empty()) return storage::Fail(15998, "FieldPath field names may not be empty strings.");
    }
    node->pathParts = storage::SplitPath(node->path);
    return NodePtr(node);
  }
  if (v.isDoc() && !v.fields.empty() && !v.fields.front().name.empty() && v.fields.front().name[0] == '$') {
    return parseOperator(v, depth);
  }
  if (v.isDoc()) {
    node->op = ExprNode::Op::kDoc;
    for (const storage::Field& f : v.fields) {
      KL_ASSIGN_OR_RETURN(NodePtr child, parse(f.value, depth + 1));
      node->names.push_back(f.name);
      node->args.push_back(std::move(child));
    }
    return NodePtr(node);
  }
  if (v.isArray()) {
    node->op = ExprNode::Op::kArray;
    for (const Value& e : v.elems) {
      KL_ASSIGN_OR_RETURN(NodePtr child, parse(e, depth + 1));
      node->args.push_back(std::move(child));
    }
    return NodePtr(node);
  }
  node->op = ExprNode::Op::kConst;
  node->constant = v;
  return NodePtr(node);
}

// A field path over documents and arrays: arrays map the rest of the path over their elements.
Value walk(const Value& v, const std::vector<std::string_view>& parts, size_t k) {
  if (k == parts.size()) return v;
  if (v.isDoc()) {
    const Value* child = v.get(parts[k]);
    return child ? walk(*child, parts, k + 1) : Value::OfType(Type::kUndefined);
  }
  if (v.isArray()) {
    Value out = Value::OfType(Type::kArray);
    for (const Value& e : v.elems) {
      if (!e.isDoc() && !e.isArray()) continue;
      Value r = walk(e, parts, k);
      if (r.type != Type::kUndefined) out.elems.push_back(std::move(r));
    }
    return out;
  }
  return Value::OfType(Type::kUndefined);
}

Value eval(const ExprNode& n, const Value& doc) {
  switch (n.op) {
    case ExprNode::Op::kConst:
      return n.constant;
    case ExprNode::Op::kPath:
      return walk(doc, n.pathParts, 0);
    case ExprNode::Op::kDoc: {
      Value out = Value::OfType(Type::kDocument);
      for (size_t k = 0; k < n.args.size(); ++k) {
        Value v = eval(*n.args[k], doc);
        if (v.type != Type::kUndefined) out.append(n.names[k], std::move(v));
      }
      return out;
    }
    case ExprNode::Op::kArray: {
      Value out = Value::OfType(Type::kArray);
      for (const auto& a : n.args) {
        Value v = eval(*a, doc);
        out.elems.push_back(v.type == Type::kUndefined ? Value::Null() : std::move(v));
      }
      return out;
    }
    case ExprNode::Op::kAnd:
      for (const auto& a : n.args) {
        if (!Truthy(eval(*a, doc))) return Value::Bool(false);
      }
      return Value::Bool(true);
    case ExprNode::Op::kOr:
      for (const auto& a : n.args) {
        if (Truthy(eval(*a, doc))) return Value::Bool(true);
      }
      return Value::Bool(false);
    case ExprNode::Op::kNot:
      return Value::Bool(!Truthy(eval(*n.args[0], doc)));
    default:
      break;
  }
  int c = storage::Compare(eval(*n.args[0], doc), eval(*n.args[1], doc));
  switch (n.op) {
    case ExprNode::Op::kEq:
      return Value::Bool(c == 0);
    case ExprNode::Op::kNe:
      return Value::Bool(c != 0);
    case ExprNode::Op::kGt:
      return Value::Bool(c > 0);
    case ExprNode::Op::kGte:
      return Value::Bool(c >= 0);
    case ExprNode::Op::kLt:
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
      return storage::Compare(v, Value::Int32(0)) != 0;
    }
    default:
      return true;
  }
}

base::Result<Expression> Expression::Parse(const Value& v) {
  KL_ASSIGN_OR_RETURN(NodePtr root, parse(v, 0));
  Expression e;
  e.root_ = std::move(root);
  return e;
}

Value Expression::Evaluate(const Value& doc) const { return eval(*root_, doc); }

}  // namespace quarnsim::query
