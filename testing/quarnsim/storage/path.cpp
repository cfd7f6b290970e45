/*
 * Resolves dotted paths in two ways. Lookup follows a single route and returns a pointer into the
 * document itself, while IndexValues runs the recursive collect, which can branch at arrays and
 * appends copies of what it reaches. Both get their parts from SplitPath and let ArrayIndex decide
 * whether a part is a position.
 */
#include "testing/quarnsim/storage/path.h"

#include <charconv>

#include "base/format.h"

namespace quarnsim::storage {

bool ArrayIndex(std::string_view part, size_t* out) {
  // Nine digits stay below 2^32, so the conversion below cannot overflow.
  if (part.empty() || part.size() > 9) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  if (part.size() > 1 && part[0] == '0') return false;
  auto r = std::from_chars(part.data(), part.data() + part.size(), *out);
  return r.ec == std::errc();
}

std::vector<std::string_view> SplitPath(std::string_view path) { return base::Split(path, '.'); }

namespace {

void collect(const Value& v, const std::vector<std::string_view>& parts, size_t k, std::vector<Value>& out,
             bool* found) {
  if (k == parts.size()) {
    *found = true;
    if (v.isArray()) {
      if (v.elems.empty()) out.push_back(Value::OfType(Type::kUndefined));
      for (const Value& e : v.elems) out.push_back(e);
    } else {
      out.push_back(v);
    }
    return;
  }
  if (v.isDoc()) {
    if (const Value* child = v.get(parts[k])) collect(*child, parts, k + 1, out, found);
    return;
  }
  if (v.isArray()) {
    size_t idx = 0;
    // An existing position wins outright: the elements are then not searched for a field of that
    // name.
    if (ArrayIndex(parts[k], &idx) && idx < v.elems.size()) {
      collect(v.elems[idx], parts, k + 1, out, found);
      return;
    }
    // k stays the same because the array uses up no part: "a.b" on {a: [{b: 1}, {b: 2}]} yields 1
    // and 2.
    for (const Value& e : v.elems) {
      if (e.isDoc()) collect(e, parts, k, out, found);
    }
  }
}

}  // namespace

const Value* Lookup(const Value& doc, std::string_view path) {
  const Value* cur = &doc;
  for (std::string_view part : SplitPath(path)) {
    if (cur->isDoc()) {
      cur = cur->get(part);
    } else if (cur->isArray()) {
      size_t idx = 0;
      cur = ArrayIndex(part, &idx) && idx < cur->elems.size() ? &cur->elems[idx] : nullptr;
    } else {
      return nullptr;
    }
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

void IndexValues(const Value& doc, std::string_view path, std::vector<Value>& out) {
  bool found = false;
  size_t before = out.size();
  collect(doc, SplitPath(path), 0, out, &found);
  // Compared with the earlier size, since out may already hold values from before this call.
  if (out.size() == before) out.push_back(Value::Null());
}

}  // namespace quarnsim::storage
