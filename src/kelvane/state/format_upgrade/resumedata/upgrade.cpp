/*
 * The resume data's step succeeds at once: it ignores its arguments, touches no collection and
 * writes no receipt, so repeated runs end the same.
 */
#include "kelvane/state/format_upgrade/resumedata/upgrade.h"

namespace kelvane::state::format_upgrade::resumedata {

labelederror::LabeledError UpgradeMetadata(const opcontext::C&, const retry::Retryer&,
                                           const access::handles::DestinationClient&, state::format_upgrade::MetadataVersion,
                                           const state::format_upgrade::UpgradeExtraData&) {
  return nullptr;
}

}  // namespace kelvane::state::format_upgrade::resumedata
