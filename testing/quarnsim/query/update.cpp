/*
 * Turns an update value into one of three internal forms and applies it to documents. Parse picks
 * the form: an array becomes a list of pipeline steps, an object without $ fields a replacement,
 * and other objects a flat list of operator entries. Apply changes a copy of the stored document
 * and then guards _id, while Upsert starts from an empty document or the replacement and fills in
 * the filter's equalities. Operator paths are walked by resolve, which returns a pointer into the
 * document tree that the caller writes through at once. A failure part way leaves only a working
 * copy half changed, and that copy is dropped.
 */
#include "testing/quarnsim/query/update.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "testing/quarnsim/query/oplog_diff.h"
#include "testing/quarnsim/query/pipeline.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/decimal.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::query {

using storage::Fail;
using storage::Field;
using storage::Type;
using storage::Value;
namespace code = server::code;

namespace {

constexpr int32_t kPathNotViable = 28;
constexpr int32_t kConflictingUpdateOperators = 40;
constexpr int32_t kImmutableField = 66;
constexpr int32_t kEmptyFieldName = 56;
constexpr int32_t kDollarPrefixedFieldName = 52;
constexpr int32_t kUnknownField = 40415;
constexpr int32_t kMissingField = 40414;

// Two paths conflict when they are equal or one is a parent of the other. After the swap `a` is
// the shorter, so b[a.size()] is read only when `b` is longer. "a" and "a.b" conflict because the
// next character is a dot; "a" and "ab" do not.
bool pathsConflict(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.substr(0, a.size()) == a && (b.size() == a.size() || b[a.size()] == '.');
}

// Numeric addition in the widest type of the two, as the server does: int32 overflow widens to int64;
// int64 overflow gives undefined, which the caller turns into an error.
Value add(const Value& a, const Value& b) {
  // Decimal sums go through double and are written with 15 significant digits, which hides binary
  // noise: 0.1 + 0.2 is printed as 0.3, not 0.30000000000000004.
  if (a.type == Type::kDecimal128 || b.type == Type::kDecimal128) {
    double x = 0, y = 0;
    storage::AsDouble(a, &x);
    storage::AsDouble(b, &y);
    Value r = Value::OfType(Type::kDecimal128);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", x + y);
    if (!storage::DecimalFromString(buf, &r.dec[1], &r.dec[0])) storage::DecimalFromInt64(0, &r.dec[1], &r.dec[0]);
    return r;
  }
  // One double is enough to make the result a double, even when the other side is an int64.
  if (a.type == Type::kDouble || b.type == Type::kDouble) {
    double x = 0, y = 0;
    storage::AsDouble(a, &x);
    storage::AsDouble(b, &y);
    return Value::Double(x + y);
  }
  // Only integers are left here, and both widths are read from the same 64-bit member.
  int64_t sum = 0;
  if (__builtin_add_overflow(a.i, b.i, &sum)) return Value::OfType(Type::kUndefined);  // caller reports it
  // The sum narrows to int32 only when both inputs were int32 and it fits: 2147483647 + 1 becomes
  // the int64 2147483648. An int64 operand keeps the result int64 however small the sum is.
  if (a.type == Type::kInt32 && b.type == Type::kInt32 && sum >= std::numeric_limits<int32_t>::min() &&
      sum <= std::numeric_limits<int32_t>::max()) {
    return Value::Int32(static_cast<int32_t>(sum));
  }
  return Value::Int64(sum);
}

// The slot a path names, created on the way when `create` is set. Null when the path crosses a value that
// cannot hold it (then *error says why, when create was asked).
Value* resolve(Value& doc, std::string_view path, bool create, base::Error* error) {
  std::vector<std::string_view> parts = storage::SplitPath(path);
  // A path this long cannot exist in a stored document, and creating it would nest past the limit (and
  // give every recursive walk of the tree that many levels).
  if (create && parts.size() > static_cast<size_t>(storage::kMaxDepth) + 1) {
    *error = storage::NestingTooDeep();
    return nullptr;
  }
  // Each part of the path moves `cur` one level down. With `create` set, a failure further along
  // leaves the levels already added in place, so callers must discard the document on error. The
  // returned pointer goes stale once a field or element is added to a container that holds it.
  Value* cur = &doc;
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string_view part = parts[k];
    if (cur->isDoc()) {
      Value* next = cur->get(part);
      if (next == nullptr) {
        if (!create) return nullptr;
        // The last part gets a null for the caller to overwrite, and earlier parts get an empty
        // document to descend into. On {} the path "a.b" gives {a: {b: null}}, and "a.0" gives {a:
        // {"0": null}}: a missing parent is made a document, not an array, even when the next part
        // is a number.
        next = &cur->append(std::string(part), k + 1 == parts.size() ? Value::Null() : Value::OfType(Type::kDocument));
      }
      cur = next;
    } else if (cur->isArray()) {
      size_t idx = 0;
      if (!storage::ArrayIndex(part, &idx)) {
        // Without `create`, a non-index name under an array simply means the path is absent. The
        // message reads parts[k - 1], which relies on the root being a document, so that an array
        // is met at k = 1 at the earliest.
        if (create) {
          *error = Fail(kPathNotViable, "Cannot create field '" + std::string(part) + "' in element {" +
                                            std::string(parts[k - 1]) + ": " + storage::Render(*cur) + "}");
        }
        return nullptr;
      }
      if (idx >= cur->elems.size()) {
        if (!create) return nullptr;
        // Index 1500000 is the last one accepted, as it makes exactly 1500001 elements. The bound
        // keeps a short path with a huge index from allocating a huge array.
        if (idx > 1500000) {
          *error = Fail(code::kBadValue, "can't backfill array to larger than 1500001 elements");
          return nullptr;
        }
        // The gap is filled with nulls: index 5 on an array of 2 resizes it to 6, with nulls at 2
        // to 5.
        cur->elems.resize(idx + 1, Value::Null());
        // More parts follow, so the new element must be a document or the next round would fail on
        // a null.
        if (k + 1 < parts.size()) cur->elems[idx] = Value::OfType(Type::kDocument);
      }
      cur = &cur->elems[idx];
    } else {
      // Anything else cannot have children, and that includes an existing null: on {a: null},
      // creating "a.b" fails instead of replacing the null.
      if (create) {
        *error = Fail(kPathNotViable, "Cannot create field '" + std::string(part) + "' in element {" +
                                          std::string(k ? parts[k - 1] : std::string_view("")) + ": " +
                                          storage::Render(*cur) + "}");
      }
      return nullptr;
    }
  }
  return cur;
}

// Finds the parent of the last part without creating anything, so unsetting a path that does not
// exist changes nothing and is not an error.
void unsetPath(Value& doc, std::string_view path) {
  size_t dot = path.rfind('.');
  Value* parent = &doc;
  std::string_view last = path;
  if (dot != std::string_view::npos) {
    base::Error ignored;
    parent = resolve(doc, path.substr(0, dot), false, &ignored);
    last = path.substr(dot + 1);
    if (parent == nullptr) return;
  }
  if (parent->isDoc()) {
    parent->remove(last);
  } else if (parent->isArray()) {
    size_t idx = 0;
    // An array element is not removed but set to null, so the other elements keep their positions.
    if (storage::ArrayIndex(last, &idx) && idx < parent->elems.size()) parent->elems[idx] = Value::Null();
  }
}

std::string idText(const Value& doc) {
  const Value* id = doc.get("_id");
  return id ? "{_id: " + storage::Render(*id) + "}" : "{}";
}

// Applies one operator entry to `doc` in place. $inc, $max and $min finish inside the switch when
// the field exists; when it is missing they fall through to the code shared with $set, which
// stores the argument as it is. So $inc by 3 on a missing field gives 3.
base::Status applyOp(Value& doc, const Update::Op& op) {
  if (op.kind == Update::Op::kUnset) {
    unsetPath(doc, op.path);
    return nullptr;
  }
  base::Error err;
  Value* existing = resolve(doc, op.path, false, &err);
  switch (op.kind) {
    case Update::Op::kSet:
      break;
    case Update::Op::kInc:
      if (existing != nullptr) {
        if (!existing->isNumber()) {
          return Fail(code::kTypeMismatch, "Cannot apply $inc to a value of non-numeric type. " + idText(doc) +
                                               " has the field '" + op.path + "' of non-numeric type " +
                                               std::string(storage::TypeAlias(existing->type)));
        }
        // An undefined result is how `add` signals int64 overflow. It is tested before the
        // assignment, so the message can still show the old value.
        Value sum = add(*existing, op.arg);
        if (sum.type == Type::kUndefined) {
          return Fail(code::kBadValue, "Failed to apply $inc operations to current value (" +
                                           storage::Render(*existing) + ") for document " + idText(doc));
        }
        *existing = std::move(sum);
        return nullptr;
      }
      break;
    case Update::Op::kMax:
      if (existing != nullptr) {
        // Only a strictly greater argument replaces the value, so on a tie the stored one stays;
        // $min mirrors this.
        if (storage::Compare(op.arg, *existing) > 0) *existing = op.arg;
        return nullptr;
      }
      break;
    case Update::Op::kMin:
      if (existing != nullptr) {
        if (storage::Compare(op.arg, *existing) < 0) *existing = op.arg;
        return nullptr;
      }
      break;
    case Update::Op::kUnset:
      break;
  }
  // The first lookup created nothing and reported nothing. This second walk builds the missing
  // levels, or fills `err` with the reason it cannot.
  Value* slot = existing ? existing : resolve(doc, op.path, true, &err);
  if (slot == nullptr) return err ? err : Fail(kPathNotViable, "Cannot create field in path " + op.path);
  *slot = op.arg;
  return nullptr;
}

base::Status checkFieldNames(const Value& doc, int depth) {
  for (const Field& f : doc.fields) {
    if (depth == 0 && !f.name.empty() && f.name[0] == '$') {
      return Fail(kDollarPrefixedFieldName, "The dollar ($) prefixed field '" + f.name + "' in '" + f.name +
                                                "' is not allowed in the context of an update's replacement "
                                                "document. Consider using an aggregation pipeline with "
                                                "$replaceWith.");
    }
  }
  return nullptr;
}

}  // namespace

// {$_internalApplyOplogUpdate: {oplogUpdate: {$v: 2, diff: {...}}}}: the diff.
base::Result<Value> oplogUpdateDiff(const Value& arg) {
  if (!arg.isDoc()) {
    return Fail(code::kTypeMismatch,
                "$_internalApplyOplogUpdate expects an object, found " + std::string(storage::TypeAlias(arg.type)));
  }
  // Unknown fields are looked for first, so {foo: 1} is reported as an unknown field and not as a
  // missing oplogUpdate.
  for (const Field& f : arg.fields) {
    if (f.name != "oplogUpdate") {
      return Fail(kUnknownField, "BSON field '$_internalApplyOplogUpdate." + f.name + "' is an unknown field.");
    }
  }
  const Value* oplogUpdate = arg.get("oplogUpdate");
  if (oplogUpdate == nullptr) {
    return Fail(kMissingField, "BSON field '$_internalApplyOplogUpdate.oplogUpdate' is missing but a required field");
  }
  if (!oplogUpdate->isDoc()) {
    return Fail(code::kTypeMismatch, "BSON field '$_internalApplyOplogUpdate.oplogUpdate' is the wrong type '" +
                                         std::string(storage::TypeAlias(oplogUpdate->type)) +
                                         "', expected type 'object'");
  }
  const Value* version = oplogUpdate->get("$v");
  int64_t v = 0;
  // `v` is meaningful only after AsInt64 succeeds, so the order of these tests matters. A missing
  // $v is refused too, and shown as "none".
  if (version == nullptr || !storage::AsInt64(*version, &v) || v != 2) {
    return Fail(code::kFailedToParse,
                "Unsupported oplog update version: " + (version ? storage::Render(*version) : std::string("none")));
  }
  const Value* diff = oplogUpdate->get("diff");
  if (diff == nullptr || !diff->isDoc()) return Fail(code::kFailedToParse, "The oplog update has no diff document");
  for (const Field& f : oplogUpdate->fields) {
    if (f.name != "$v" && f.name != "diff") {
      return Fail(code::kFailedToParse, "Unexpected field '" + f.name + "' in an oplog update");
    }
  }
  return *diff;
}

// Chooses the form and rejects what can be judged without a document, so that Apply and Upsert can
// rely on a well-formed list of entries or steps.
base::Result<Update> Update::Parse(const Value& update) {
  Update u;
  if (update.isArray()) {
    static constexpr std::string_view kAllowed[] = {"$addFields", "$set",         "$project",
                                                    "$unset",     "$replaceRoot", "$replaceWith"};
    for (const Value& stage : update.elems) {
      if (!stage.isDoc() || stage.fields.size() != 1) {
        return Fail(40323, "A pipeline stage specification object must contain exactly one field.");
      }
      const std::string& name = stage.fields.front().name;
      Step step;
      // The diff stage is unpacked here and leaves step.pipeline null, which is how applyPipeline
      // tells the two kinds of step apart.
      if (name == "$_internalApplyOplogUpdate") {
        KL_ASSIGN_OR_RETURN(step.diff, oplogUpdateDiff(stage.fields.front().value));
      } else if (std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed)) {
        // Each stage is parsed as a pipeline of its own, so ordinary stages and diffs can
        // alternate and still run in the order given. The shared pointer lets copies of the Update
        // use the same parsed stage.
        KL_ASSIGN_OR_RETURN(Pipeline p, Pipeline::Parse({stage}, true));
        step.pipeline = std::make_shared<const Pipeline>(std::move(p));
      } else if (!name.empty() && name[0] == '$') {
        return Fail(code::kInvalidOptions, name + " is not allowed to be used within an update");
      } else {
        return Fail(40324, "Unrecognized pipeline stage name: '" + name + "'");
      }
      u.steps_.push_back(std::move(step));
    }
    // isPipeline() is just a test for a non-empty steps_, so an empty array let through here would
    // later behave like an operator update that does nothing.
    if (u.steps_.empty()) return Fail(code::kFailedToParse, "Update argument must not be an empty pipeline");
    return u;
  }
  if (!update.isDoc()) return Fail(code::kFailedToParse, "Update argument must be either an object or an array");
  bool anyOperator = false;
  for (const Field& f : update.fields) {
    if (!f.name.empty() && f.name[0] == '$') anyOperator = true;
  }
  // One $ field anywhere makes this an operator update, so {$set: {a: 1}, b: 2} is not a
  // replacement and fails below with "b" as an unknown modifier. An empty object has no $ field
  // and is a replacement.
  if (!anyOperator) {
    KL_RETURN_IF_ERROR(checkFieldNames(update, 0));
    u.replacement_ = true;
    u.replacementDoc_ = update;
    return u;
  }
  for (const Field& f : update.fields) {
    Op::Kind kind;
    if (f.name == "$set") {
      kind = Op::kSet;
    } else if (f.name == "$unset") {
      kind = Op::kUnset;
    } else if (f.name == "$inc") {
      kind = Op::kInc;
    } else if (f.name == "$max") {
      kind = Op::kMax;
    } else if (f.name == "$min") {
      kind = Op::kMin;
    } else {
      return Fail(code::kFailedToParse, "Unknown modifier: " + f.name +
                                            ". Expected a valid update modifier or pipeline-style update "
                                            "specified as an array");
    }
    if (!f.value.isDoc()) {
      return Fail(code::kFailedToParse, "Modifiers operate on fields but we found type " +
                                            std::string(storage::TypeAlias(f.value.type)) +
                                            " instead. For example: {$mod: {<field>: ...}} not {" + f.name + ": " +
                                            storage::Render(f.value) + "}");
    }
    for (const Field& target : f.value.fields) {
      if (target.name.empty()) {
        return Fail(kEmptyFieldName, "An empty update path is not valid.");
      }
      // Catches empty parts inside a path, such as the middle of "a..b".
      for (std::string_view part : storage::SplitPath(target.name)) {
        if (part.empty()) {
          return Fail(kEmptyFieldName, "The update path '" + target.name +
                                           "' contains an empty field name, "
                                           "which is not allowed.");
        }
      }
      // Checked once here, so applyOp only has to test the stored value before it calls `add`.
      if (kind == Op::kInc && !target.value.isNumber()) {
        return Fail(code::kTypeMismatch, "Cannot increment with non-numeric argument: {" + target.name + ": " +
                                             storage::Render(target.value) + "}");
      }
      // ops_ holds the entries of the earlier operators as well, so conflicts are found across
      // operators and not just within one. {$set: {a: 1}, $inc: {"a.b": 1}} is refused with a
      // conflict at 'a', the shorter path.
      for (const Op& other : u.ops_) {
        if (pathsConflict(other.path, target.name)) {
          return Fail(kConflictingUpdateOperators,
                      "Updating the path '" + target.name + "' would create a conflict at '" +
                          std::string(other.path.size() < target.name.size() ? other.path : target.name) + "'");
        }
      }
      u.ops_.push_back(Op{kind, target.name, target.value});
    }
  }
  return u;
}

// Takes the document by value and feeds each step the result of the one before. It does not look
// at _id, which Apply handles afterwards, and nesting is checked once, on the final result.
base::Result<Value> Update::applyPipeline(Value doc) const {
  for (const Step& step : steps_) {
    if (step.pipeline) {
      KL_ASSIGN_OR_RETURN(std::optional<Value> next, step.pipeline->ApplyOne(std::move(doc)));
      // The stages allowed here never drop a document.
      doc = next ? std::move(*next) : Value::OfType(Type::kDocument);
    } else {
      KL_ASSIGN_OR_RETURN(doc, ApplyDiff(doc, step.diff));
    }
  }
  if (!storage::WithinMaxDepth(doc)) return storage::NestingTooDeep();
  return doc;
}

base::Result<Value> Update::Apply(const Value& doc) const {
  // Points into the caller's document, not into the copy being changed, so it stays valid
  // throughout.
  const Value* oldId = doc.get("_id");
  if (isPipeline()) {
    KL_ASSIGN_OR_RETURN(Value out, applyPipeline(doc));
    const Value* newId = out.get("_id");
    // The type is compared as well as the value, so replacing an int32 1 by an int64 1 counts as
    // changing _id. In the second branch newId cannot be null, because the first has already taken
    // that case.
    if (oldId != nullptr && newId == nullptr) {
      // A pipeline that leaves _id out keeps the document's own.
      out.fields.insert(out.fields.begin(), Field{"_id", *oldId});
    } else if (oldId != nullptr && (!storage::Equal(*newId, *oldId) || newId->type != oldId->type)) {
      return Fail(kImmutableField, "Performing an update on the path '_id' would modify the immutable field '_id'");
    }
    return out;
  }
  if (replacement_) {
    Value out = Value::OfType(Type::kDocument);
    const Value* newId = replacementDoc_.get("_id");
    if (oldId != nullptr) {
      if (newId != nullptr && !storage::Equal(*newId, *oldId)) {
        return Fail(kImmutableField,
                    "After applying the update, the (immutable) field '_id' was found to have "
                    "been altered to _id: " +
                        storage::Render(*newId));
      }
      // The stored _id goes first and is the one kept, type included, wherever the replacement had
      // put its own.
      out.append("_id", *oldId);
    }
    for (const Field& f : replacementDoc_.fields) {
      // Skips the replacement's _id, which would otherwise appear twice. Without a stored _id it
      // is copied in its own position.
      if (f.name != "_id" || oldId == nullptr) out.fields.push_back(f);
    }
    return out;
  }
  Value out = doc;
  for (const Op& op : ops_) KL_RETURN_IF_ERROR(applyOp(out, op));
  if (!storage::WithinMaxDepth(out)) return storage::NestingTooDeep();
  const Value* newId = out.get("_id");
  // Unlike a pipeline, an operator update that removes _id is an error; the field is not put back.
  // With no stored _id there is nothing to protect, and $set may add one.
  if (oldId != nullptr && (newId == nullptr || !storage::Equal(*newId, *oldId) || newId->type != oldId->type)) {
    return Fail(kImmutableField, "Performing an update on the path '_id' would modify the immutable field '_id'");
  }
  return out;
}

// Builds the document to insert. When neither the equalities nor the update supplies an _id, the
// result has none.
base::Result<Value> Update::Upsert(const std::vector<Field>& equalities) const {
  Value base = Value::OfType(Type::kDocument);
  if (isPipeline()) {
    // Equality names may be dotted paths, so they are created level by level. The pipeline then
    // sees these fields as if they had been stored.
    for (const Field& f : equalities) {
      base::Error err;
      Value* slot = resolve(base, f.name, true, &err);
      if (slot == nullptr) return err ? err : Fail(kPathNotViable, "cannot use the path " + f.name);
      *slot = f.value;
    }
    return applyPipeline(std::move(base));
  }
  if (replacement_) {
    base = replacementDoc_;
    // A replacement takes nothing but _id from the filter, and only when it lacks one; other
    // equalities are ignored.
    if (base.get("_id") == nullptr) {
      for (const Field& f : equalities) {
        if (f.name == "_id") base.fields.insert(base.fields.begin(), Field{"_id", f.value});
      }
    }
    return base;
  }
  // The equalities must be in place before the operators run, because the operators build on them:
  // the filter {a: 5} with {$inc: {a: 1}} inserts a: 6.
  for (const Field& f : equalities) {
    base::Error err;
    Value* slot = resolve(base, f.name, true, &err);
    if (slot == nullptr) return err ? err : Fail(kPathNotViable, "cannot use the path " + f.name);
    *slot = f.value;
  }
  for (const Op& op : ops_) KL_RETURN_IF_ERROR(applyOp(base, op));
  if (!storage::WithinMaxDepth(base)) return storage::NestingTooDeep();
  return base;
}

}  // namespace quarnsim::query
