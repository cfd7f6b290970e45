#include "testing/quarnsim/query/oplog_diff.h"

#include <optional>
#include <string>
#include <vector>

#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::query {

using storage::Field;
using storage::Type;
using storage::Value;

namespace {

// A diff nests as deep as the documents it describes, which are held to the maximum depth.
constexpr int kMaxDiffDepth = 200;
// A diff may lengthen an array (the gap filled with null); the tree of a longer one would cost far more memory
// than the document it stands for could hold.
constexpr size_t kMaxArrayLength = 1000000;

bool same(const Value& a, const Value& b) { return a.type == b.type && storage::Equal(a, b); }

Value arrayDiff(const Value& before, const Value& after);

// The diff of a value that changed inside a document or array: a sub-diff when both sides are documents (or
// both arrays), none when nothing changed; `whole` is set when the new value replaces the old one.
std::optional<Value> valueDiff(const Value& before, const Value& after, bool* whole) {
  *whole = false;
  if (same(before, after)) return std::nullopt;
  if (before.isDoc() && after.isDoc()) return ComputeDiff(before, after);
  if (before.isArray() && after.isArray()) return arrayDiff(before, after);
  *whole = true;
  return std::nullopt;
}

Value arrayDiff(const Value& before, const Value& after) {
  Value d = Value::Doc({{"a", Value::Bool(true)}});
  if (after.elems.size() < before.elems.size()) {
    d.append("l", Value::Int64(static_cast<int64_t>(after.elems.size())));
  }
  for (size_t k = 0; k < after.elems.size(); ++k) {
    if (k >= before.elems.size()) {
      d.append("u" + std::to_string(k), after.elems[k]);
      continue;
    }
    bool whole = false;
    std::optional<Value> sub = valueDiff(before.elems[k], after.elems[k], &whole);
    if (whole) d.append("u" + std::to_string(k), after.elems[k]);
    if (sub) d.append("s" + std::to_string(k), std::move(*sub));
  }
  return d;
}

base::Error malformed(const std::string& why) {
  return storage::Fail(server::code::kBadValue, "Malformed update diff: " + why);
}

bool isArrayDiff(const Value& diff) {
  const Value* a = diff.get("a");
  return a != nullptr && a->type == Type::kBool && a->b;
}

base::Result<Value> applyAny(const Value& v, const Value& diff, int depth);

// A section ("d", "u", "i") must be a document.
base::Result<const Value*> section(const Value& diff, std::string_view name) {
  const Value* s = diff.get(name);
  if (s != nullptr && !s->isDoc()) return malformed("section '" + std::string(name) + "' is not a document");
  return s;
}

base::Result<Value> applyDocument(const Value& doc, const Value& diff, int depth) {
  KL_ASSIGN_OR_RETURN(const Value* del, section(diff, "d"));
  KL_ASSIGN_OR_RETURN(const Value* upd, section(diff, "u"));
  KL_ASSIGN_OR_RETURN(const Value* ins, section(diff, "i"));
  for (const Field& f : diff.fields) {
    if (f.name == "d" || f.name == "u" || f.name == "i") continue;
    if (f.name.size() < 2 || f.name[0] != 's' || !f.value.isDoc()) {
      return malformed("unknown field '" + f.name + "' in a document diff");
    }
  }
  Value out = Value::OfType(Type::kDocument);
  for (const Field& f : doc.fields) {
    if ((del && del->get(f.name)) || (ins && ins->get(f.name))) continue;
    if (upd != nullptr) {
      if (const Value* v = upd->get(f.name)) {
        out.append(f.name, *v);
        continue;
      }
    }
    if (const Value* sub = diff.get("s" + f.name)) {
      KL_ASSIGN_OR_RETURN(Value changed, applyAny(f.value, *sub, depth + 1));
      out.append(f.name, std::move(changed));
      continue;
    }
    out.append(f.name, f.value);
  }
  // A replaced field that was not there is added, as an inserted one is.
  if (upd != nullptr) {
    for (const Field& f : upd->fields) {
      if (doc.get(f.name) == nullptr) out.append(f.name, f.value);
    }
  }
  for (const Field& f : diff.fields) {
    if (f.name.size() >= 2 && f.name[0] == 's' && doc.get(f.name.substr(1)) == nullptr) {
      return malformed("a sub-diff names the missing field '" + f.name.substr(1) + "'");
    }
  }
  if (ins != nullptr) {
    for (const Field& f : ins->fields) out.append(f.name, f.value);
  }
  return out;
}

// The index an array diff key ("u3", "s12") names.
bool arrayIndex(std::string_view key, size_t* out) {
  if (key.size() < 2) return false;
  return storage::ArrayIndex(key.substr(1), out);
}

base::Result<Value> applyArray(const Value& arr, const Value& diff, int depth) {
  Value out = arr;
  if (const Value* l = diff.get("l")) {
    int64_t n = 0;
    if (!storage::AsInt64(*l, &n) || n < 0 || n > static_cast<int64_t>(kMaxArrayLength)) {
      return malformed("bad array length " + storage::Render(*l));
    }
    out.elems.resize(static_cast<size_t>(n));
  }
  for (const Field& f : diff.fields) {
    if (f.name == "a" || f.name == "l") continue;
    size_t idx = 0;
    if ((f.name[0] != 'u' && f.name[0] != 's') || !arrayIndex(f.name, &idx)) {
      return malformed("unknown field '" + f.name + "' in an array diff");
    }
    if (f.name[0] == 'u') {
      if (idx >= kMaxArrayLength) return malformed("array index " + f.name.substr(1) + " is too large");
      if (idx >= out.elems.size()) out.elems.resize(idx + 1, Value::Null());
      out.elems[idx] = f.value;
      continue;
    }
    if (idx >= out.elems.size() || !f.value.isDoc()) {
      return malformed("a sub-diff names the missing array element " + f.name.substr(1));
    }
    KL_ASSIGN_OR_RETURN(out.elems[idx], applyAny(out.elems[idx], f.value, depth + 1));
  }
  return out;
}

base::Result<Value> applyAny(const Value& v, const Value& diff, int depth) {
  if (depth > kMaxDiffDepth) return malformed("nested too deeply");
  if (isArrayDiff(diff)) {
    if (!v.isArray()) return malformed("an array diff for a value that is not an array");
    return applyArray(v, diff, depth);
  }
  if (!v.isDoc()) return malformed("a document diff for a value that is not a document");
  return applyDocument(v, diff, depth);
}

void describe(const Value& diff, const std::string& prefix, Value& updated, Value& removed, Value& truncated) {
  auto path = [&](std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
  };
  if (isArrayDiff(diff)) {
    if (const Value* l = diff.get("l")) {
      truncated.elems.push_back(Value::Doc({{"field", Value::String(prefix)}, {"newSize", *l}}));
    }
    for (const Field& f : diff.fields) {
      if (f.name.size() < 2) continue;
      if (f.name[0] == 'u') updated.append(path(f.name.substr(1)), f.value);
      if (f.name[0] == 's' && f.value.isDoc()) describe(f.value, path(f.name.substr(1)), updated, removed, truncated);
    }
    return;
  }
  for (const Field& f : diff.fields) {
    if ((f.name == "u" || f.name == "i") && f.value.isDoc()) {
      for (const Field& g : f.value.fields) updated.append(path(g.name), g.value);
    } else if (f.name == "d" && f.value.isDoc()) {
      for (const Field& g : f.value.fields) removed.elems.push_back(Value::String(path(g.name)));
    } else if (f.name.size() >= 2 && f.name[0] == 's' && f.value.isDoc()) {
      describe(f.value, path(f.name.substr(1)), updated, removed, truncated);
    }
  }
}

}  // namespace

Value ComputeDiff(const Value& before, const Value& after) {
  Value del = Value::OfType(Type::kDocument), upd = Value::OfType(Type::kDocument);
  Value ins = Value::OfType(Type::kDocument), subs = Value::OfType(Type::kDocument);
  for (const Field& f : before.fields) {
    if (after.get(f.name) == nullptr) del.append(f.name, Value::Bool(false));
  }
  // The fields both sides share, in the old order. As long as the new document keeps that order, each stays
  // where it is (replaced or changed within); from the first field out of that order on, every field is
  // (re)inserted at the end, which is where the new document has it.
  std::vector<const Field*> kept;
  for (const Field& f : before.fields) {
    if (after.get(f.name) != nullptr) kept.push_back(&f);
  }
  size_t k = 0;
  bool inOrder = true;
  for (const Field& f : after.fields) {
    if (inOrder && k < kept.size() && kept[k]->name == f.name) {
      bool whole = false;
      std::optional<Value> sub = valueDiff(kept[k]->value, f.value, &whole);
      if (whole) upd.append(f.name, f.value);
      if (sub) subs.append("s" + f.name, std::move(*sub));
      ++k;
      continue;
    }
    inOrder = false;
    ins.append(f.name, f.value);
  }
  Value diff = Value::OfType(Type::kDocument);
  if (!del.fields.empty()) diff.append("d", std::move(del));
  if (!upd.fields.empty()) diff.append("u", std::move(upd));
  if (!ins.fields.empty()) diff.append("i", std::move(ins));
  for (Field& f : subs.fields) diff.append(std::move(f.name), std::move(f.value));
  return diff;
}

base::Result<Value> ApplyDiff(const Value& doc, const Value& diff) {
  if (!diff.isDoc()) return malformed("the diff is not a document");
  if (isArrayDiff(diff)) return malformed("an array diff at the top");
  return applyDocument(doc, diff, 0);
}

Value UpdateDescriptionOf(const Value& diff) {
  Value updated = Value::OfType(Type::kDocument), removed = Value::OfType(Type::kArray);
  Value truncated = Value::OfType(Type::kArray);
  describe(diff, "", updated, removed, truncated);
  return Value::Doc({{"updatedFields", std::move(updated)},
                     {"removedFields", std::move(removed)},
                     {"truncatedArrays", std::move(truncated)}});
}

}  // namespace quarnsim::query
