#pragma once
// The source's index specification as the destination server itself stores it: built on a fresh temporary
// collection of the metadata database, read back and the collection dropped. Used to double-check a
// specification mismatch before an index is dropped and rebuilt. Thread-safe (each call has its own collection).
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/prep/indexes/index_info.h"

namespace kelvane::prep::indexes {

inline constexpr std::string_view kSanitizationCollPrefix = "index-sanitization-";

// The retryer serves the read-back only; the creation is tried once.
std::pair<primitive::D, labelederror::LabeledError> SanitizeSpec(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                                 const access::handles::DestinationClient& dstClient,
                                                                 const IndexInfo& origIndexInfo);

// The index correction collection's step of a metadata-format upgrade: nothing to change.
labelederror::LabeledError UpgradeMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                                           const access::handles::DestinationClient& dstClient, int metadataVersion,
                                           const void* upgradeExtraData);

}  // namespace kelvane::prep::indexes
