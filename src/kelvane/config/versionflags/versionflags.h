#pragma once
// Feature switches computed once from server versions and tested by membership where a decision is made.
// Per-client switches come from one cluster's version, global switches from both. A set is built once and
// only read afterwards, so sharing it between threads is safe; an absent set answers false for every switch.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarnlib/versions/versions.h"

namespace kelvane::versionflags {

using quarnlib::versions::ServerVersion;

enum class PerClientVersionFlag : int {
  CollUUIDParameterNotSupported = 0,
  ListCatalogNotSupported = 1,
  CommitQuorumParameterNotSupported = 2,
  CollectionCreationInTransactionNotSupported = 3,
  UseChangeStreamSplitLargeEvent = 4,
  LacksGetDefaultRWConcernCommand = 5,
  UseSampleInsteadOfSampleRate = 6,
  UsesResumeTokenV2 = 7,
  LacksInternalKeyStringValue = 8,
  RefreshQuarnsInstances = 9,
};

enum class GlobalVersionFlag : int {
  UseNamespaceOverUUID = 0,
  ChangeStreamOptionsNotSupported = 1,
  UseUpdateSemanticsV1ForTest = 2,
  UseOlderVersionCRUDApplier = 3,
  DoNotRunDDLEventApplier = 4,
  CreateUniqueIndexesOnDestination = 5,
  DoNotAppendFieldsToDummyShardKeyIndex = 6,
  HiddenIndexesNotAllowedForTest = 7,
  RunFlushRouterConfigAfterDrop = 8,
  SetMinMaxForPartitionFilter = 9,
  DropDatabasesUsingConfigDatabaseCollection = 10,
  MixedTypeIdsPartitionDeletionNotSupported = 11,
  HintInPartitionDeletionNotSupported = 12,
  SyncGeoHaystackIndex = 13,
  AllowPresplittingForCollectionWithHashedShardKey = 14,
  RefetchToPreserveFieldOrder = 15,
  DoNotBypassEmptyTsReplacement = 16,
};

// The flag's name; "PerClientVersionFlag(N)" / "GlobalVersionFlag(N)" for a value without one.
std::string String(PerClientVersionFlag f);
std::string String(GlobalVersionFlag f);

template <typename Flag>
class versionFlags {
 public:
  versionFlags() = default;  // absent
  explicit versionFlags(std::set<Flag> flagSet) : flagSet_(std::move(flagSet)) {}
  bool IsEnabled(Flag f) const { return flagSet_ && flagSet_->count(f) > 0; }
  bool IsPresent() const { return flagSet_.has_value(); }
  const std::optional<std::set<Flag>>& FlagSet() const { return flagSet_; }

 private:
  std::optional<std::set<Flag>> flagSet_;
};

struct PerClientVersionFlags {
 public:
  PerClientVersionFlags() = default;
  explicit PerClientVersionFlags(versionFlags<PerClientVersionFlag> f) : flags_(std::move(f)) {}
  bool IsEnabled(PerClientVersionFlag f) const { return flags_.IsEnabled(f); }
  const versionFlags<PerClientVersionFlag>& Flags() const { return flags_; }

 private:
  versionFlags<PerClientVersionFlag> flags_;
};

struct GlobalVersionFlags {
 public:
  GlobalVersionFlags() = default;
  explicit GlobalVersionFlags(versionFlags<GlobalVersionFlag> f) : flags_(std::move(f)) {}
  // The empty (present) set that the process entry gives its first contexts.
  static GlobalVersionFlags Empty() {
    return GlobalVersionFlags(versionFlags<GlobalVersionFlag>(std::set<GlobalVersionFlag>()));
  }
  bool IsEnabled(GlobalVersionFlag f) const { return flags_.IsEnabled(f); }
  const versionFlags<GlobalVersionFlag>& Flags() const { return flags_; }

 private:
  versionFlags<GlobalVersionFlag> flags_;
};

PerClientVersionFlags CreatePerClientVersionFlags(ServerVersion v, bool pre60GA);
GlobalVersionFlags CreateGlobalVersionFlags(ServerVersion source, ServerVersion destination, bool pre60GA);
std::vector<GlobalVersionFlag> getVersionFlagsForSourceVersion(ServerVersion source, bool pre60GA);
std::vector<GlobalVersionFlag> getVersionFlagsForDestinationVersion(ServerVersion destination, bool pre60GA);

}  // namespace kelvane::versionflags
