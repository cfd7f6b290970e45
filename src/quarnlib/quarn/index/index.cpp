/*
 * Compares two index specifications in two passes: first as a whole with field order ignored,
 * then, for the documents where order matters, with order enforced. Both passes read copies that
 * ModernizeSpec has rewritten, so a legacy key value such as true or 0.0 equals the 32-bit integer
 * 1.
 */
#include "quarnlib/quarn/index/index.h"

#include <fmt/format.h>

#include <cmath>

#include "base/format.h"
#include "base/stack_error.h"
#include "quarnlib/qbson/qbson.h"

namespace quarnlib::quarn::index {

namespace primitive = ::quarn::bson::primitive;
using primitive::Any;
using primitive::D;

namespace {

// Option names whose embedded documents must also list their fields in the same order.
constexpr std::string_view kOrderSignificant[] = {"key", "partialFilterExpression"};

// Decides by type, then by value: -1 and "hashed" stay, while 0, "" and 1e-10 are replaced.
bool shouldModernizeValue(const Any& v) {
  if (v.IsEmpty() || v.Is<primitive::Null>()) return true;
  if (const std::string* s = v.Get<std::string>()) return s->empty();
  if (const int32_t* n = v.Get<int32_t>()) return *n == 0;
  if (const int64_t* n = v.Get<int64_t>()) return *n == 0;
  if (const double* d = v.Get<double>()) return std::fabs(*d) < 1e-9;  // NaN compares false and stays
  if (const primitive::Decimal128* d = v.Get<primitive::Decimal128>()) {
    base::Result<primitive::Decimal128::BigIntForm> big = d->BigIntValue();
    return big.ok() && big->value == 0;  // NaN and the infinities have no coefficient and stay
  }
  // Booleans, nested documents and the other types not tested above end here, so false and true
  // are both replaced.
  return true;
}

std::string text(const D& d) { return primitive::ToString(Any(d)); }

}  // namespace

bool ModernizeSpec(D& spec) {
  Any* key = nullptr;
  for (primitive::E& e : spec) {
    if (e.Key == "key") key = &e.Value;
  }
  if (key == nullptr) return false;
  D* keyDoc = key->Get<D>();
  if (keyDoc == nullptr) return false;
  bool changed = false;
  for (primitive::E& field : *keyDoc) {
    if (shouldModernizeValue(field.Value)) {
      // Only a replaced value changes its type: a 64-bit 0 becomes a 32-bit 1, but a 64-bit 1
      // stays 64-bit.
      field.Value = int32_t{1};
      changed = true;
    }
  }
  return changed;
}

base::Result<bool> AreSpecsEqual(const D& a, const D& b) {
  // Copies all the way down, so that modernizing them leaves the caller's documents as they were.
  D ca = a;
  D cb = b;
  ModernizeSpec(ca);
  ModernizeSpec(cb);
  base::Result<bool> same = qbson::BSONIsEqualIgnoringOrder(ca, cb);
  if (!same.ok()) {
    return base::WrapWithStack(same.error(),
                               fmt::format("failed to compare index specs (A: {}; B: {})", text(ca), text(cb)));
  }
  // Keys {a: 1, b: 1} and {b: 1, a: 1} pass this test and are told apart in the loop below. The
  // loop relies on this result: from here on, both specs are known to hold the same options.
  if (!*same) return false;
  for (std::string_view name : kOrderSignificant) {
    const qbson::Path path{std::string(name)};
    D fromA;
    base::Status s = qbson::DLookup(ca, &fromA, path);
    if (!s.ok()) {
      // An option missing from A is missing from B as well, because the first pass matched, so
      // there is no order to compare.
      if (base::As<qbson::KeyPathNotFoundError>(s.error()) != nullptr) continue;
      return base::WrapWithStack(
          s.error(), fmt::format("failed to look up {} in spec A ({})", base::QuoteBackquote(name), text(ca)));
    }
    D fromB;
    s = qbson::DLookup(cb, &fromB, path);
    // Here a missing option is not excused: A has it and the specs matched, so a failed lookup is
    // reported as an error.
    if (!s.ok()) {
      return base::WrapWithStack(
          s.error(), fmt::format("failed to look up {} in spec B ({})", base::QuoteBackquote(name), text(cb)));
    }
    base::Result<bool> ordered = qbson::BSONIsEqualIncludingOrder(fromA, fromB);
    if (!ordered.ok()) {
      return base::WrapWithStack(ordered.error(), fmt::format("failed to compare {} in index specs (A: {}; B: {})",
                                                              base::QuoteBackquote(name), text(ca), text(cb)));
    }
    if (!*ordered) return false;
  }
  return true;
}

}  // namespace quarnlib::quarn::index
