#pragma once
// The live metadata upgrade at start-up: the coordinator upgrades metadata of the previous format and records
// the current version; a follower waits for that record. Reads only the record's shared part; runs only during
// the start-up, under its lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/coordinator/shared_record/shared_record.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::coordinator::live_upgrade {

class MetadataUpgrade {
 public:
  // k: the record of the coordinator that owns this object.
  explicit MetadataUpgrade(const shared_record::SharedRecord& k) : k_(k) {}
  MetadataUpgrade(const MetadataUpgrade&) = delete;
  MetadataUpgrade& operator=(const MetadataUpgrade&) = delete;

  labelederror::LabeledError MaybeLiveUpgrade(const opcontext::C& ctx);
  labelederror::LabeledError UpgradeAllMetadata(const opcontext::C& ctx, int64_t oldVersion);
  labelederror::LabeledError PersistGlobalMetadataVersionAndDropUpgradeProgressColl(const opcontext::C& ctx);
  labelederror::LabeledError DropUpgradeProgressColl(const opcontext::C& ctx);
  labelederror::LabeledError WaitForMetadataVersionToBeUpdated(const opcontext::C& ctx);

 private:
  const shared_record::SharedRecord& k_;
};

// The oldest metadata version a live upgrade takes over, and where the refusals send the operator.
inline constexpr int64_t kOldestLiveUpgradableMetadataVersion = 3;
inline constexpr std::string_view kNonLiveDowngradeDocs = "docs/running-kelvane.md#downgrading";
inline constexpr std::string_view kLiveUpgradeDocs = "docs/running-kelvane.md#live-upgrade";
// Refusals of a persisted metadata version: newer than this build's, or older than the oldest upgradable one
// (a negative version: a beta build's).
labelederror::LabeledError NewLiveDowngradeUnsupportedError(int64_t persisted);
labelederror::LabeledError NewUnsupportedLiveUpgradeError(int64_t persisted);
labelederror::LabeledError validatePersistedMetadataVersion(int64_t persisted);

}  // namespace kelvane::coordinator::live_upgrade
