#pragma once
// The metadata format upgrade of the resume data: its documents are the same in the previous format and in
// this build's, so the step changes nothing.
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/format_upgrade/upgrade.h"

namespace kelvane::state::format_upgrade::resumedata {

labelederror::LabeledError UpgradeMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                                           const access::handles::DestinationClient& dstClient,
                                           state::format_upgrade::MetadataVersion oldVersion, const state::format_upgrade::UpgradeExtraData& extra);

}  // namespace kelvane::state::format_upgrade::resumedata
