/*
 * Turns an error from a driver operation into a labelled one, choosing label and message by two
 * questions: was it a time-out, and does the chain hold a server error. A command error saying
 * that an index cannot become unique is enriched before it is wrapped: its raw reply is decoded
 * into groups of conflicting ids, and a copy of the error gets a text made from them. A reply that
 * cannot be decoded costs the listing, not the error itself.
 */
#include "kelvane/core/drivererror/driver_error.h"

#include <fmt/format.h>

#include "kelvane/log/logger/user_data.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::drivererror {

namespace primitive = quarn::bson::primitive;
namespace bsoncore = quarn::bsoncore;

namespace {

// Bounds both levels of the listing, the groups and the ids within a group, so at most 100 ids
// reach a message. The message texts below spell out the number 10 themselves and must change
// along with it.
constexpr size_t kMaxShown = 10;

// A decoded value, as a value of any type decodes: documents as D, arrays as A.
base::Result<primitive::Any> ToAny(const bsoncore::Value& v) {
  primitive::Any out;
  KL_RETURN_IF_ERROR(quarn::bson::UnmarshalValue(v.Type, v.Data, out));
  return out;
}

// The "violations" of a reply: a list of groups, each the "ids" of one group of conflicting documents.
base::Result<std::vector<std::vector<primitive::Any>>> DecodeViolations(const bsoncore::OwnedDocument& raw) {
  bsoncore::Document reply = raw.View();
  KL_ASSIGN_OR_RETURN(bsoncore::Value violations, reply.LookupErr("violations"));
  std::optional<bsoncore::Array> groups = violations.ArrayOK();
  if (!groups)
    return base::NewError(
        fmt::format("cannot decode {} into a list of conflict groups", quarn::bson::bsontype::String(violations.Type)));
  std::vector<bsoncore::Value> groupValues;
  KL_RETURN_IF_ERROR(groups->Values(&groupValues));
  std::vector<std::vector<primitive::Any>> out;
  for (const bsoncore::Value& g : groupValues) {
    std::optional<bsoncore::Document> group = g.DocumentOK();
    if (!group)
      return base::NewError(
          fmt::format("cannot decode {} into a conflict group", quarn::bson::bsontype::String(g.Type)));
    std::vector<primitive::Any> ids;
    // A group without ids is no failure: the lookup then gives a value of type 0, and the group
    // goes in as an empty list so that it still counts in the total.
    bsoncore::Value idsValue = group->Lookup("ids");
    if (idsValue.Type != quarn::bson::bsontype::Type(0)) {
      std::optional<bsoncore::Array> idArray = idsValue.ArrayOK();
      if (!idArray)
        return base::NewError(
            fmt::format("cannot decode {} into a list of ids", quarn::bson::bsontype::String(idsValue.Type)));
      std::vector<bsoncore::Value> idValues;
      KL_RETURN_IF_ERROR(idArray->Values(&idValues));
      for (const bsoncore::Value& id : idValues) {
        KL_ASSIGN_OR_RETURN(primitive::Any any, ToAny(id));
        ids.push_back(std::move(any));
      }
    }
    out.push_back(std::move(ids));
  }
  return out;
}

// "[a, b, …, ...and N more]" with at most kMaxShown items.
template <typename T, typename F>
std::string ListText(const std::vector<T>& items, F&& text) {
  std::string out = "[";
  for (size_t i = 0; i < items.size() && i < kMaxShown; ++i) {
    if (i) out += ", ";
    out += text(items[i]);
  }
  // With 13 items the text ends in ", ...and 3 more]"; with exactly 10 nothing is added.
  if (items.size() > kMaxShown) out += fmt::format(", ...and {} more", items.size() - kMaxShown);
  out += "]";
  return out;
}

}  // namespace

base::Error maybeAugmentErrorWithDocumentConflicts(const base::Error& errToAugment) {
  const auto* cmd = dynamic_cast<const quarn::CommandError*>(errToAugment.get());
  if (cmd == nullptr || cmd->Code != labelederror::cannotConvertIndexToUniqueErrorCode) return errToAugment;
  // The text is added to a copy, because the caller's error is const and other holders may share
  // it; everything but the message stays as it was.
  auto augmented = std::make_shared<quarn::CommandError>(*cmd);
  auto groups = DecodeViolations(cmd->Raw);
  if (!groups.ok()) {
    augmented->Msg +=
        " The conflicting documents could not be parsed due to an unmarshaling error: " + groups.error().Message();
    return base::Error(augmented);
  }
  const size_t n = groups->size();
  augmented->Msg += fmt::format(" There are {} total groups of conflicts.", n);
  // The ids are document contents: they are listed only where user data may be logged.
  if (!logger::CanLogUserData()) return base::Error(augmented);
  // From 10 groups on, the text names a limit on the groups too. With 12 groups it announces the
  // first 10, and the list ends in "...and 2 more".
  augmented->Msg += n >= kMaxShown ? " The first 10 conflicts in each of the first 10 groups are: "
                                   : " The first 10 conflicts in each group are: ";
  augmented->Msg += ListText(*groups, [](const std::vector<primitive::Any>& ids) {
    return ListText(ids, [](const primitive::Any& id) { return primitive::ToString(id); });
  });
  return base::Error(augmented);
}

labelederror::LabeledError NewFromDriverCommandError(base::Error errToWrap) {
  if (!errToWrap) return nullptr;
  const bool hasServerError = quarn::FirstServerError(errToWrap) != nullptr;
  labelederror::Label label;
  std::string_view message;
  if (quarn::IsTimeout(errToWrap)) {
    label = hasServerError ? labelederror::ServerTimeoutError : labelederror::DriverTimeoutError;
    message =
        "timed out after attempting to execute a command on the QuarnDB server; this may be due to server resource "
        "contention or because kelvane lost connection to the server";
  } else {
    label = hasServerError ? labelederror::ServerError : labelederror::DriverError;
    message = "failed to execute a command on the QuarnDB server";
  }
  // Label and message were settled from the error as passed in, so the added text has no influence
  // on them.
  base::Error augmented = maybeAugmentErrorWithDocumentConflicts(errToWrap);
  return labelederror::WrapWithStackSkip(std::move(augmented), message, 1).WithLabels({label});
}

}  // namespace kelvane::drivererror
