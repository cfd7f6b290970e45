/*
 * Builds write concerns, tells whether they are acknowledged and consistent, and encodes them as
 * BSON. WithOptions applies its options to a fresh copy, so a shared original never changes.
 * MarshalBSONValue makes its own checks instead of calling IsValid, which does not look at the
 * timeout. The error accessors return function-local statics, so each error is created once and
 * shared.
 */
#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn::writeconcern {

const base::Error& ErrEmptyWriteConcern() {
  static const base::Error e = base::NewError("a write concern must have at least one field set");
  return e;
}
const base::Error& ErrInconsistent() {
  static const base::Error e = base::NewError("a write concern cannot have both w=0 and j=true");
  return e;
}
const base::Error& ErrNegativeW() {
  static const base::Error e = base::NewError("write concern `w` field cannot be a negative number");
  return e;
}
const base::Error& ErrNegativeWTimeout() {
  static const base::Error e = base::NewError("write concern `wtimeout` field cannot be negative");
  return e;
}

Option WMajority() {
  return [](WriteConcern& wc) { wc.W = std::string("majority"); };
}

Option WTimeout(std::chrono::nanoseconds d) {
  return [d](WriteConcern& wc) { wc.WTimeout = d; };
}

std::shared_ptr<const WriteConcern> W1() {
  auto wc = std::make_shared<WriteConcern>();
  wc->W = int64_t{1};
  return wc;
}

bool Acknowledged(const WriteConcern* wc) {
  if (wc == nullptr) return true;
  const int64_t* n = std::get_if<int64_t>(&wc->W);
  // An unset W or a text counts as acknowledged. With w=0 the journal flag decides: j=true gives
  // true here, although IsValid rejects that pair.
  if (n == nullptr || *n != 0) return true;
  return wc->GetJ();
}

bool IsValid(const WriteConcern* wc) {
  if (wc == nullptr) return true;
  const int64_t* n = std::get_if<int64_t>(&wc->W);
  if (n == nullptr) return true;
  if (*n < 0) return false;
  // With w=0, Journal may be unset or false; only an explicit true conflicts.
  if (*n == 0 && wc->Journal) return !*wc->Journal;
  return true;
}

std::shared_ptr<const WriteConcern> WithOptions(const WriteConcern* wc, const std::vector<Option>& opts) {
  auto out = std::make_shared<WriteConcern>(wc ? *wc : WriteConcern{});
  for (const Option& opt : opts) {
    if (opt) opt(*out);
  }
  return out;
}

base::Result<std::pair<bsoncore::Type, bsoncore::Buffer>> MarshalBSONValue(const WriteConcern* wc) {
  if (wc == nullptr) return ErrEmptyWriteConcern();
  bsoncore::Buffer doc;
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  bool any = false;
  if (const std::string* s = std::get_if<std::string>(&wc->W)) {
    bsoncore::AppendStringElement(doc, "w", *s);
    any = true;
  } else if (const int64_t* n = std::get_if<int64_t>(&wc->W)) {
    if (*n < 0) return ErrNegativeW();
    if (*n == 0 && wc->GetJ()) return ErrInconsistent();
    bsoncore::AppendInt32Element(doc, "w", static_cast<int32_t>(*n));
    any = true;
  }
  // Tests presence, not value: an explicit false is written as j: false and counts as a set field.
  if (wc->Journal) {
    bsoncore::AppendBooleanElement(doc, "j", *wc->Journal);
    any = true;
  }
  if (wc->WTimeout < std::chrono::nanoseconds(0)) return ErrNegativeWTimeout();
  if (wc->WTimeout > std::chrono::nanoseconds(0)) {
    // The nanosecond duration is written in whole milliseconds, so 2.5 s becomes 2500. Zero passes
    // both tests and adds no field.
    bsoncore::AppendInt64Element(doc, "wtimeout",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(wc->WTimeout).count());
    any = true;
  }
  // Still false when W and Journal are unset and the timeout is zero, so an empty document is
  // never returned as success.
  if (!any) return ErrEmptyWriteConcern();
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, idx));
  return std::make_pair(bsoncore::Type::EmbeddedDocument, std::move(doc));
}

}  // namespace quarn::writeconcern
