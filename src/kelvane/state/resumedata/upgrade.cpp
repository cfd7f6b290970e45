/*
 * Succeeds at once for any old version, without a database call, so repeating the step has no
 * effect.
 */
#include "kelvane/state/resumedata/upgrade.h"

namespace kelvane::resumedata {

labelederror::LabeledError UpgradeMetadata(const klcontext::C&, const retry::Retryer&,
                                           const dbtypes::DestinationClient&, upgrade::MetadataVersion,
                                           const upgrade::UpgradeExtraData&) {
  return nullptr;
}

}  // namespace kelvane::resumedata
