/*
 * Builds the errors with which appliers report an event they could not apply. The client type
 * attached tells which side to look at: "destination" for a failure met while applying an event,
 * "source" for an event that was unusable as received.
 */
#include "kelvane/replay/apply/errors.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/log/util/timestamp_text.h"

namespace kelvane::replay::apply {

labelederror::LabeledError wrapEventApplicationError(const pipeline::ChangeEventApplier& applier,
                                                     const labelederror::LabeledError& cause,
                                                     const event::ParsedEvent& event) {
  // A null cause gives a null error, so a caller can pass on a write's result without testing it
  // first.
  if (!cause) return nullptr;
  return labelederror::Wrapf(cause, "{} failed to apply {} event (cluster time: {})", applier.String(),
                             base::QuoteBackquote(event.OpType), util::TimestampFields(event.ClusterTime))
      .WithClientTypeText("destination");
}

std::string_view MissingNamespaceField(const event::ParsedEvent& event, bool needsCollection) {
  if (!event.Ns) return "ns";
  // Checked from the outside in, and only the first gap is named: an event lacking both names
  // yields "ns.db".
  if (event.Ns->DB.empty()) return "ns.db";
  if (needsCollection && event.Ns->Coll.empty()) return "ns.coll";
  return {};
}

labelederror::LabeledError NewEventWithoutFieldError(std::string_view applier, const event::ParsedEvent& event,
                                                     std::string_view field) {
  // Prints the whole event, where the other builders give only its type and cluster time.
  return labelederror::Newf("{} received a {} event without {}, event: {}", applier, base::QuoteBackquote(event.OpType),
                            field, event.String())
      .WithClientTypeText("source");
}

labelederror::LabeledError createUnexpectedEventTypeError(const pipeline::ChangeEventApplier& applier,
                                                          const event::ParsedEvent& event) {
  return labelederror::Newf("{} received an event of unexpected type ({}, cluster time: {})", applier.String(),
                            base::QuoteBackquote(event.OpType), util::TimestampFields(event.ClusterTime))
      .WithClientTypeText("source");
}

}  // namespace kelvane::replay::apply
