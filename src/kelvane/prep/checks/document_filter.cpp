/*
 * Turns a document filter, given as a field name and match values, into an aggregation expression,
 * and tells whether a collection can be migrated under such a filter. GetAggExprAndTypes validates
 * the input before building anything and returns the BSON types of the values beside the
 * expression. FindUnsupportedCollectionError takes a list of such types, because a string among
 * them makes the collection's collation matter. Invalid input and unsupported collections carry
 * different error labels, so callers can tell them apart.
 */
#include "kelvane/prep/checks/document_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kelvane/core/errors/webapi_errors.h"
#include "quarnlib/english/english.h"
#include "quarnlib/qbson/qbson.h"
#include "quarnlib/quarn/csfle.h"

namespace kelvane::prep::checks {

namespace {

namespace bsontype = quarn::bson::bsontype;
using quarn::bson::Raw;
using quarn::bson::RawValue;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

constexpr std::string_view kUnsupportedCollectionMsg =
    "kelvane cannot migrate this collection while using document filters; restart the migration with this "
    "collection excluded";

// The database and collection travel as metadata of the error; the message text itself does not
// name them.
labelederror::LabeledError unsupportedCollection(std::string_view dbname, std::string_view collname,
                                                 std::string_view reason) {
  return labelederror::New(fmt::format("{} (reason: {})", kUnsupportedCollectionMsg, reason),
                           {labelederror::UnsupportedCollectionTypeError})
      .WithDatabase(dbname)
      .WithCollection(collname);
}

// Has three outcomes: err set when the options could not be judged, incompatible set together with
// the offending collation, or all defaults when nothing stands in the way. Check err first, since
// incompatible is false in that case too.
struct incompatibleCollation {
  bool incompatible = false;
  RawValue collation;
  base::Error err;
};

incompatibleCollation optionsIncludeIncompatibleCollation(const Raw& opts, const std::vector<Type>& types) {
  // Collation governs string comparison, so a filter of numbers or dates, say, returns here before
  // the options are read, and even a malformed collation goes unreported.
  if (std::find(types.begin(), types.end(), bsontype::Type::String) == types.end()) return {};
  RawValue collation;
  quarnlib::qbson::RawLookupResult found = quarnlib::qbson::RawLookup(opts, &collation, {"collation"});
  if (found.err) return {false, {}, base::Wrap(found.err, "failed to determine if collection is has incompatible collation")};
  if (!found.found) return {};
  std::optional<Raw> collationDoc = collation.DocumentOK();
  if (!collationDoc) {
    return {false, {}, base::NewError(fmt::format("failed to determine if collection is has incompatible collation: "
                                                  "collation is of type {}, not a document",
                                                  bsontype::String(collation.Type)))};
  }
  RawValue locale;
  quarnlib::qbson::RawLookupResult localeFound = quarnlib::qbson::RawLookup(*collationDoc, &locale, {"locale"});
  if (localeFound.err) {
    return {false, {}, base::Wrap(localeFound.err, "failed to determine if collection is has incompatible collation")};
  }
  // The "simple" locale means plain binary comparison, the same as having no collation. {locale:
  // "fr"} is incompatible, and so is a collation whose locale is missing or not a string.
  if (localeFound.found && locale.StringValueOK() == std::optional<std::string>("simple")) return {};
  return {true, collation, nullptr};
}

}  // namespace

// An allow-list: null, arrays, embedded documents, regular expressions and whatever else is not
// named fall to the default and are refused.
bool IsAllowedType(Type t) {
  switch (t) {
    case bsontype::Type::Double:
    case bsontype::Type::Int32:
    case bsontype::Type::Int64:
    case bsontype::Type::Decimal128:
    case bsontype::Type::String:
    case bsontype::Type::Binary:
    case bsontype::Type::ObjectID:
    case bsontype::Type::Boolean:
    case bsontype::Type::DateTime:
      return true;
    default:
      return false;
  }
}

// Returns the first reason that applies, or an empty string when the filter is valid.
std::string getValidationErrorStr(std::string_view field, const std::vector<RawValue>& matchValues) {
  if (field.empty()) return "no field name given";
  if (matchValues.empty()) return "no match values given";
  // The field later gets a "$" in front to form a field path. A name such as "$NOW" would become
  // "$$NOW" and read a variable instead of a field. Dots are accepted, so "address.city" reaches a
  // nested field.
  if (field.find('$') != std::string_view::npos) return "field name must not contain \"$\"";
  // The set drops repeats and sorts, so two arrays and a null name each refused type once, in an
  // order that does not depend on the input.
  std::set<std::string> refused;
  for (const RawValue& v : matchValues) {
    if (!IsAllowedType(v.Type)) refused.insert(bsontype::String(v.Type));
  }
  if (refused.empty()) return "";
  return "match values cannot be " + quarnlib::english::ListOr({refused.begin(), refused.end()});
}

std::tuple<D, std::vector<Type>, labelederror::LabeledError> GetAggExprAndTypes(std::string_view field,
                                                                               const std::vector<RawValue>& matchValues) {
  std::string reason = getValidationErrorStr(field, matchValues);
  if (!reason.empty()) {
    return {D{}, {},
            labelederror::NewFromErrorWithLabels(
                base::MakeError<errors::DocumentFilterValidationError>(reason),
                {labelederror::NonTransientError, labelederror::InvalidUserInputError})};
  }
  A literals;
  std::vector<Type> types;
  literals.reserve(matchValues.size());
  types.reserve(matchValues.size());
  for (const RawValue& v : matchValues) {
    Any value;
    // Every value is of an allowed (scalar) type here, so decoding it cannot fail on structure; a malformed
    // value is still reported rather than sent.
    if (base::Status st = v.Unmarshal(value); !st.ok()) {
      return {D{}, {}, labelederror::NewFromErrorWithMsg(st.error(), "failed to read a document filter match value")};
    }
    // Without $literal a string value such as "$price" would be evaluated as a field path rather
    // than compared as text.
    literals.push_back(D{{"$literal", std::move(value)}});
    // Stays parallel to literals: one type per match value, in the same order and with repeats
    // kept.
    types.push_back(v.Type);
  }
  // The field "region" with the values "eu" and 5 gives {$in: ["$region", [{$literal: "eu"},
  // {$literal: 5}]]}. This is the aggregation form of $in, which takes the operand and the array
  // as a pair.
  D expr{{"$in", A{std::string("$") + std::string(field), std::move(literals)}}};
  return {std::move(expr), std::move(types), nullptr};
}

labelederror::LabeledError FindUnsupportedCollectionError(std::string_view dbname, std::string_view collname,
                                                          const std::vector<Type>& filterTypes, const Raw& opts) {
  incompatibleCollation coll = optionsIncludeIncompatibleCollation(opts, filterTypes);
  // A collation that cannot be read is passed on without the unsupported-collection label, as
  // nothing has been learned about the collection yet.
  if (coll.err) return labelederror::NewFromError(coll.err);
  if (coll.incompatible) {
    return unsupportedCollection(
        dbname, collname,
        fmt::format("cannot migrate a collection with collation ({}) if document filter contains a string; only "
                    "simple-collated collection is supported",
                    coll.collation.String()));
  }
  auto encrypted = quarnlib::quarn::GetCSFLEValidatedFields(opts);
  if (!encrypted.ok()) {
    return labelederror::NewFromErrorWithMsgf(encrypted.error(), "failed to check if collection has CSFLE validation ({})",
                                              opts.String());
  }
  // Unlike the collation, this bars the collection whatever the filter's types are; one encrypted
  // field in the validation is enough.
  if (!encrypted->empty()) {
    return unsupportedCollection(dbname, collname,
                                 "this collection\u2019s schema validation requires Client-Side Field-Level Encryption "
                                 "(CSFLE), which document filtering does not support");
  }
  return nullptr;
}

}  // namespace kelvane::prep::checks
