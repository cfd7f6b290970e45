/*
 * Builds the errors reported when an event cannot be applied: an unsupported definition event, a
 * failed apply, or an event type the applier did not expect. The last two carry the applier, the
 * operation type and the cluster time, and their client type text says which cluster the failure
 * is laid to.
 */
#include "kelvane/replay/cea/errors.h"

#include <fmt/format.h>

#include "base/format.h"

namespace kelvane::cea {

// The static is initialized once even if threads race for the first call, and callers share it by
// reference.
const labelederror::LabeledError& DDLEventsAreUnsupportedOnPre60SourcesError() {
  static const labelederror::LabeledError err = labelederror::New(
      "DDL events are unsupported on pre-6.0 source clusters during the migration; please delete migrated data on "
      "the destination and restart the migration",
      {labelederror::NonTransientError, labelederror::UnsupportedDDLOperationOnPre60SourceError,
       labelederror::UnsupportedOperationOnSourceError});
  return err;
}

// A null cause gives null back, so an apply result can be passed in unchecked.
labelederror::LabeledError wrapEventApplicationError(const ChangeEventApplier& applier,
                                                     const labelederror::LabeledError& cause,
                                                     const eventutil::ParsedEvent& event) {
  if (!cause) return nullptr;
  return labelederror::Wrapf(cause, "{} failed to apply {} event (cluster time: {})", applier.String(),
                             base::QuoteBackquote(event.OpType), eventutil::TimestampFields(event.ClusterTime))
      .WithClientTypeText("destination");
}

labelederror::LabeledError createUnexpectedEventTypeError(const ChangeEventApplier& applier,
                                                          const eventutil::ParsedEvent& event) {
  return labelederror::Newf("{} received an event of unexpected type ({}, cluster time: {})", applier.String(),
                            base::QuoteBackquote(event.OpType), eventutil::TimestampFields(event.ClusterTime))
      .WithClientTypeText("source");
}

}  // namespace kelvane::cea
