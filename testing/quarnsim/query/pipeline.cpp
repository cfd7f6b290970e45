#include "testing/quarnsim/query/pipeline.h"

#include <algorithm>
#include <string>

#include "testing/quarnsim/query/expr.h"
#include "testing/quarnsim/query/filter.h"
#include "testing/quarnsim/query/shape.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::query {

using storage::Type;
using storage::Value;
namespace code = server::code;

class Stage {
 public:
  virtual ~Stage() = default;
  // Per-document stages transform or drop one document.
  virtual bool perDocument() const { return true; }
  virtual std::optional<Value> One(Value doc) const { return doc; }
  virtual base::Result<std::vector<Value>> All(std::vector<Value> docs) const {
    std::vector<Value> out;
    out.reserve(docs.size());
    for (Value& d : docs) {
      if (auto r = One(std::move(d))) out.push_back(std::move(*r));
    }
    return out;
  }
};

namespace {

// Sets a dotted path, making documents on the way (a non-document on the way is replaced).
void setPath(Value& doc, std::string_view path, Value v) {
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    doc.set(path, std::move(v));
    return;
  }
  std::string_view head = path.substr(0, dot);
  Value* sub = doc.get(head);
  if (sub == nullptr || !sub->isDoc()) {
    doc.set(head, Value::OfType(Type::kDocument));
    sub = doc.get(head);
  }
  setPath(*sub, path.substr(dot + 1), std::move(v));
}

void unsetPath(Value& doc, std::string_view path) {
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    doc.remove(path);
    return;
  }
  Value* sub = doc.get(path.substr(0, dot));
  if (sub != nullptr && sub->isDoc()) unsetPath(*sub, path.substr(dot + 1));
}

class MatchStage : public Stage {
 public:
  explicit MatchStage(Filter f) : f_(std::move(f)) {}
  std::optional<Value> One(Value doc) const override {
    if (!f_.Matches(doc)) return std::nullopt;
    return doc;
  }

 private:
  Filter f_;
};

class ProjectStage : public Stage {
 public:
  explicit ProjectStage(Projection p) : p_(std::move(p)) {}
  std::optional<Value> One(Value doc) const override { return p_.Apply(doc); }

 private:
  Projection p_;
};

// $addFields / $set: each field's expression over the input document; a value that evaluates to missing
// ($$REMOVE, a missing path) removes the field.
class AddFieldsStage : public Stage {
 public:
  std::vector<std::pair<std::string, Expression>> fields;
  std::optional<Value> One(Value doc) const override {
    const Value input = doc;
    for (const auto& [path, expr] : fields) {
      Value v = expr.Evaluate(input);
      if (v.type == Type::kUndefined) {
        unsetPath(doc, path);
      } else {
        setPath(doc, path, std::move(v));
      }
    }
    return doc;
  }
};

class UnsetStage : public Stage {
 public:
  std::vector<std::string> paths;
  std::optional<Value> One(Value doc) const override {
    for (const std::string& p : paths) unsetPath(doc, p);
    return doc;
  }
};

class ReplaceRootStage : public Stage {
 public:
  explicit ReplaceRootStage(Expression e) : e_(std::move(e)) {}
  std::optional<Value> One(Value doc) const override {
    Value v = e_.Evaluate(doc);
    // A replacement that is not a document is an error at run time in the server; a stage cannot fail
    // here, so the document passes unchanged only when the new root is a document.
    if (!v.isDoc()) return doc;
    return v;
  }

 private:
  Expression e_;
};

class WholeStage : public Stage {
 public:
  bool perDocument() const override { return false; }
};

class SortStage : public WholeStage {
 public:
  explicit SortStage(Sort s) : s_(std::move(s)) {}
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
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
    if (static_cast<uint64_t>(n) >= docs.size()) return std::vector<Value>{};
    docs.erase(docs.begin(), docs.begin() + n);
    return docs;
  }
};

class LimitStage : public WholeStage {
 public:
  int64_t n = 0;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    if (static_cast<uint64_t>(n) < docs.size()) docs.resize(static_cast<size_t>(n));
    return docs;
  }
};

class CountStage : public WholeStage {
 public:
  std::string field;
  base::Result<std::vector<Value>> All(std::vector<Value> docs) const override {
    if (docs.empty()) return std::vector<Value>{};
    int64_t n = static_cast<int64_t>(docs.size());
    Value c = n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n);
    return std::vector<Value>{Value::Doc({{field, std::move(c)}})};
  }
};

base::Result<int64_t> positiveCount(const Value& v, std::string_view stage) {
  int64_t n = 0;
  if (!storage::AsInt64(v, &n)) {
    return storage::Fail(15957, "the " + std::string(stage) + " must be specified as a number");
  }
  if (n < 0 || (n == 0 && stage == "limit")) {
    return storage::Fail(15958, "the " + std::string(stage) + " must be positive");
  }
  return n;
}

base::Result<std::shared_ptr<const Stage>> parseStage(const Value& spec) {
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
    KL_ASSIGN_OR_RETURN(Projection p, Projection::Parse(arg));
    return std::shared_ptr<const Stage>(std::make_shared<ProjectStage>(std::move(p)));
  }
  if (name == "$addFields" || name == "$set") {
    if (!arg.isDoc()) return storage::Fail(40272, name + " specification stage must be an object, got " + std::string(storage::TypeAlias(arg.type)));
    auto st = std::make_shared<AddFieldsStage>();
    for (const storage::Field& f : arg.fields) {
      KL_ASSIGN_OR_RETURN(Expression e, Expression::Parse(f.value));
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
        if (p.type != Type::kString) return storage::Fail(31120, "$unset specification must be a string or an array containing only string values");
        st->paths.push_back(p.s);
      }
    } else {
      return storage::Fail(31002, "$unset specification must be a string or an array with at least one field");
    }
    return std::shared_ptr<const Stage>(st);
  }
  if (name == "$replaceRoot" || name == "$replaceWith") {
    const Value* root = &arg;
    if (name == "$replaceRoot") {
      root = arg.isDoc() ? arg.get("newRoot") : nullptr;
      if (root == nullptr) return storage::Fail(40231, "no newRoot specified for the $replaceRoot stage");
    }
    KL_ASSIGN_OR_RETURN(Expression e, Expression::Parse(*root));
    return std::shared_ptr<const Stage>(std::make_shared<ReplaceRootStage>(std::move(e)));
  }
  if (name == "$sort") {
    if (!arg.isDoc() || arg.fields.empty()) return storage::Fail(15976, "$sort stage must have at least one sort key");
    KL_ASSIGN_OR_RETURN(Sort s, Sort::Parse(arg));
    return std::shared_ptr<const Stage>(std::make_shared<SortStage>(std::move(s)));
  }
  if (name == "$skip" || name == "$limit") {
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
    if (arg.type != Type::kString || arg.s.empty()) return storage::Fail(40156, "the count field must be a non-empty string");
    if (arg.s[0] == '$') return storage::Fail(40158, "the count field cannot be a $-prefixed path");
    if (arg.s.find('.') != std::string::npos) return storage::Fail(40160, "the count field cannot contain '.'");
    auto st = std::make_shared<CountStage>();
    st->field = arg.s;
    return std::shared_ptr<const Stage>(st);
  }
  return storage::Fail(40324, "Unrecognized pipeline stage name: '" + name + "'");
}

}  // namespace

base::Result<Pipeline> Pipeline::Parse(const std::vector<Value>& stages, bool perDocumentOnly) {
  Pipeline p;
  for (const Value& spec : stages) {
    KL_ASSIGN_OR_RETURN(auto st, parseStage(spec));
    if (perDocumentOnly && !st->perDocument()) {
      return storage::Fail(code::kIllegalOperation,
                           spec.fields.front().name + " is not permitted in a $changeStream pipeline");
    }
    p.stages_.push_back(std::move(st));
  }
  return p;
}

std::optional<Value> Pipeline::ApplyOne(Value doc) const {
  for (const auto& st : stages_) {
    auto r = st->One(std::move(doc));
    if (!r) return std::nullopt;
    doc = std::move(*r);
  }
  return doc;
}

base::Result<std::vector<Value>> Pipeline::Apply(std::vector<Value> docs) const {
  for (const auto& st : stages_) {
    KL_ASSIGN_OR_RETURN(docs, st->All(std::move(docs)));
  }
  return docs;
}

}  // namespace quarnsim::query
