#pragma once
// The metadata format upgrade of the resume data: its documents are the same in the previous format and in
// this build's, so the step changes nothing.
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/state/upgrade/upgrade.h"

namespace kelvane::state::upgrade::resumedata {

labelederror::LabeledError UpgradeMetadata(const klcontext::C& ctx, const retry::Retryer& retryer,
                                           const access::handles::DestinationClient& dstClient,
                                           state::upgrade::MetadataVersion oldVersion, const state::upgrade::UpgradeExtraData& extra);

}  // namespace kelvane::state::upgrade::resumedata
