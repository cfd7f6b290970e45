#pragma once
// The metadata format upgrade of the resume data: its documents are the same in the previous format and in
// this build's, so the step changes nothing.
#include "kelvane/access/dbtypes/dbtypes.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/state/upgrade/upgrade.h"

namespace kelvane::resumedata {

labelederror::LabeledError UpgradeMetadata(const klcontext::C& ctx, const retry::Retryer& retryer,
                                           const dbtypes::DestinationClient& dstClient,
                                           upgrade::MetadataVersion oldVersion, const upgrade::UpgradeExtraData& extra);

}  // namespace kelvane::resumedata
