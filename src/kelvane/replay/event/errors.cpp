/*
 * Builds one labeled error on the first call and returns a reference to it from then on, labeled
 * as non-transient and as an unsupported operation on the source.
 */
#include "kelvane/replay/event/errors.h"

namespace kelvane::replay::event {

const labelederror::LabeledError& DDLEventsAreUnsupportedOnPre60SourcesError() {
  static const labelederror::LabeledError err = labelederror::New(
      "DDL events are unsupported on pre-6.0 source clusters during the migration; please delete migrated data on "
      "the destination and restart the migration",
      {labelederror::NonTransientError, labelederror::UnsupportedDDLOperationOnPre60SourceError,
       labelederror::UnsupportedOperationOnSourceError});
  return err;
}

}  // namespace kelvane::replay::event
