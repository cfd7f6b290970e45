/*
 * Gives the upgrade step that takes a handles client an immediate null error, meaning success; no
 * argument is read, so none can alter the outcome.
 */
#include "kelvane/state/upgrade/resumedata/upgrade.h"

namespace kelvane::state::upgrade::resumedata {

labelederror::LabeledError UpgradeMetadata(const klcontext::C&, const retry::Retryer&,
                                           const access::handles::DestinationClient&, state::upgrade::MetadataVersion,
                                           const state::upgrade::UpgradeExtraData&) {
  return nullptr;
}

}  // namespace kelvane::state::upgrade::resumedata
