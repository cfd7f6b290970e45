#pragma once
// The errors the appliers return or wrap, and the two builders through which every applier names itself and
// the event it failed on.
#include "base/error.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/replay/event/event.h"

namespace kelvane::replay::apply {

class ConvertToCappedUnsupportedError final : public base::ErrorBase {
 public:
  std::string Message() const override { return "the `convertToCapped` command is not supported by kelvane"; }
};

// None for no cause; else the cause wrapped with the applier's name, the operation type and the cluster time,
// its client type "destination".
labelederror::LabeledError wrapEventApplicationError(const pipeline::ChangeEventApplier& applier,
                                                     const labelederror::LabeledError& cause,
                                                     const event::ParsedEvent& event);
// The part of the event's namespace an applier cannot do without that the event lacks: "ns" without one,
// "ns.db" or "ns.coll" (only when needsCollection) for an absent or empty name; empty when nothing is missing.
std::string_view MissingNamespaceField(const event::ParsedEvent& event, bool needsCollection);
// "<applier> received a <type> event without <field>, event: <event>", client type "source": an event from
// the server that lacks a field its application needs.
labelederror::LabeledError NewEventWithoutFieldError(std::string_view applier, const event::ParsedEvent& event,
                                                     std::string_view field);
// An applier received an event it does not handle; client type "source".
labelederror::LabeledError createUnexpectedEventTypeError(const pipeline::ChangeEventApplier& applier,
                                                          const event::ParsedEvent& event);

}  // namespace kelvane::replay::apply
