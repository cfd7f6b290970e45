/*
 * Turns a sort specification and a projection specification into parsed objects, then uses them to
 * order documents and to cut them down to chosen fields. Each class has a static Parse that
 * rejects a bad specification with an error code, so Less and Apply run on checked keys and paths
 * and cannot fail. Less reduces each document to one comparable value per key, while Apply either
 * builds a new document from the named paths or removes them from a copy. Neither changes its
 * input documents.
 */
#include "testing/quarnsim/query/shape.h"

#include "testing/quarnsim/query/filter.h"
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

base::Result<Sort> Sort::Parse(const Value& spec) {
  Sort s;
  for (const Field& f : spec.fields) {
    if (f.name.empty()) return Fail(code::kBadValue, "FieldPath cannot be constructed with empty string");
    double d = 0;
    if (!storage::AsDouble(f.value, &d) || (d != 1 && d != -1)) {
      if (f.value.isDoc()) return Fail(17312, "$meta is the only expression supported by $sort right now");
      return Fail(15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    }
    // The size check refuses $natural beside other keys wherever it stands. Its direction goes to
    // natural_ and not to keys_, so Less sees no keys and calls all documents equal.
    if (f.name == "$natural") {
      if (spec.fields.size() != 1) return Fail(code::kBadValue, "$natural sort cannot be set with other sort keys");
      s.natural_ = d == 1 ? 1 : -1;
      continue;
    }
    s.keys_.push_back(Key{f.name, d == 1});
  }
  return s;
}

namespace {

// The value a document sorts by on one key.
Value sortValue(const Value& doc, const std::string& path, bool ascending) {
  std::vector<const Value*> cands;
  bool found = false;
  PathCandidates(doc, path, cands, &found);
  const Value* best = nullptr;
  Value null = Value::Null();
  for (const Value* c : cands) {
    if (c->isArray()) {
      if (c->elems.empty() && best == nullptr) best = c;  // an empty array sorts before everything
      continue;
    }
    // A remembered empty array is only a placeholder, so the next non-array candidate replaces it
    // without a comparison.
    if (best == nullptr || best->isArray() ||
        (ascending ? storage::Compare(*c, *best) < 0 : storage::Compare(*c, *best) > 0)) {
      best = c;
    }
  }
  if (best == nullptr) return null;
  if (best->isArray()) return Value::OfType(Type::kUndefined);
  return *best;
}

}  // namespace

// Keys are tried in the order given, and the first difference decides. Full ties return false both
// ways, as a strict ordering for sorting requires.
bool Sort::Less(const Value& a, const Value& b) const {
  for (const Key& k : keys_) {
    int c = storage::Compare(sortValue(a, k.path, k.ascending), sortValue(b, k.path, k.ascending));
    if (c != 0) return k.ascending ? c < 0 : c > 0;
  }
  return false;
}

base::Result<Projection> Projection::Parse(const Value& spec) {
  Projection p;
  bool sawInclude = false, sawExclude = false;
  for (const Field& f : spec.fields) {
    if (f.name.empty() || f.name[0] == '$') {
      return Fail(code::kBadValue, "FieldPath field names may not start with '$'");
    }
    bool include = false;
    if (f.value.type == Type::kBool) {
      include = f.value.b;
    } else if (f.value.isNumber()) {
      include = storage::Compare(f.value, Value::Int32(0)) != 0;
    } else {
      return Fail(code::kBadValue, "projection values other than numbers and booleans are not supported: " + f.name);
    }
    // _id stays out of the check against mixing, so {_id: 0, a: 1} and {_id: 1, a: 0} are both
    // accepted.
    if (f.name == "_id") {
      p.excludeId_ = !include;
      if (include) p.paths_.push_back("_id");
      continue;
    }
    if (include) {
      if (sawExclude) {
        return Fail(31253, "Cannot do inclusion on field " + f.name + " in exclusion projection");
      }
      sawInclude = true;
    } else {
      if (sawInclude) {
        return Fail(31254, "Cannot do exclusion on field " + f.name + " in inclusion projection");
      }
      sawExclude = true;
    }
    p.paths_.push_back(f.name);
  }
  // With only _id named, {_id: 1} is an inclusion, but {_id: 0} leaves paths_ empty and becomes an
  // exclusion that keeps everything else. An empty specification keeps the whole document.
  p.inclusion_ = sawInclude || (!sawExclude && !p.paths_.empty());
  // For {_id: 1, a: 0} the loop has stored _id as a path; left there, Apply would remove it.
  if (!p.inclusion_) std::erase(p.paths_, "_id");
  return p;
}

namespace {

// Copies into `out` the parts of `in` that the (already split) path names; arrays of documents keep their
// document elements, reduced the same way.
void include(const Value& in, const std::vector<std::string_view>& parts, size_t k, Value& out) {
  const Value* child = in.get(parts[k]);
  if (child == nullptr) return;
  if (k + 1 == parts.size()) {
    out.set(parts[k], *child);
    return;
  }
  if (child->isDoc()) {
    Value* slot = out.get(parts[k]);
    if (slot == nullptr || !slot->isDoc()) slot = &out.append(std::string(parts[k]), Value::OfType(Type::kDocument));
    include(*child, parts, k + 1, *slot);
    return;
  }
  if (child->isArray()) {
    Value* slot = out.get(parts[k]);
    // The first path to reach this array creates one empty document per document element, and
    // later paths fill the same ones. With a.b and a.c, [{b: 1, c: 2}, 5, {b: 3}] becomes [{b: 1,
    // c: 2}, {b: 3}].
    if (slot == nullptr || !slot->isArray()) {
      Value arr = Value::OfType(Type::kArray);
      for (const Value& e : child->elems) {
        if (e.isDoc()) arr.elems.push_back(Value::OfType(Type::kDocument));
      }
      slot = &out.append(std::string(parts[k]), std::move(arr));
    }
    size_t j = 0;
    for (const Value& e : child->elems) {
      if (!e.isDoc()) continue;
      include(e, parts, k + 1, slot->elems[j++]);
    }
  }
}

// Arrays use up no path part, so k is passed on unchanged and nested arrays are searched too.
// Removing a.b from {a: [{b: 1, c: 2}, 5]} gives {a: [{c: 2}, 5]}.
void exclude(Value& v, const std::vector<std::string_view>& parts, size_t k) {
  if (v.isArray()) {
    for (Value& e : v.elems) exclude(e, parts, k);
    return;
  }
  if (!v.isDoc()) return;
  if (k + 1 == parts.size()) {
    v.remove(parts[k]);
    return;
  }
  if (Value* child = v.get(parts[k])) exclude(*child, parts, k + 1);
}

}  // namespace

Value Projection::Apply(const Value& doc) const {
  if (inclusion_) {
    Value out = Value::OfType(Type::kDocument);
    // Fields keep the stored document's order, so walk it and include what a path names.
    Value picked = Value::OfType(Type::kDocument);
    // An inclusion carries _id along unless it was turned off, even when no path names it.
    if (!excludeId_) {
      if (const Value* id = doc.get("_id")) picked.append("_id", *id);
    }
    for (const std::string& p : paths_) include(doc, storage::SplitPath(p), 0, picked);
    for (const Field& f : doc.fields) {
      if (const Value* v = picked.get(f.name)) out.append(f.name, *v);
    }
    return out;
  }
  Value out = doc;
  for (const std::string& p : paths_) exclude(out, storage::SplitPath(p), 0);
  // Parse records a refused _id only in excludeId_, so the loop over paths_ does not remove it.
  if (excludeId_) out.remove("_id");
  return out;
}

}  // namespace quarnsim::query
