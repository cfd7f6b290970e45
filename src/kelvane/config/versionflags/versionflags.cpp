/*
 * Derives sets of feature switches from server versions and gives each switch a printable name. A
 * per-client set follows from one cluster's version; the global set is the union of a list worked
 * out from the source version and one from the destination version. Each version test adds its
 * switches to those of the earlier tests, and pre60GA drops some switches or ties them to another
 * version. The functions keep no state between calls, and both Create functions return a present
 * set even when no switch applies.
 */
#include "kelvane/config/versionflags/versionflags.h"

#include <array>
#include <string_view>

namespace kelvane::versionflags {

namespace {
using quarnlib::versions::V44;
using quarnlib::versions::V50;
using quarnlib::versions::V60;
using quarnlib::versions::V70;
}  // namespace

// The enumerator's value is the index into kNames, so the names must stay in the header's order. A
// value outside the table is printed as a number: 12 gives "PerClientVersionFlag(12)".
std::string String(PerClientVersionFlag f) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "CollUUIDParameterNotSupported",     "ListCatalogNotSupported",
      "CommitQuorumParameterNotSupported", "CollectionCreationInTransactionNotSupported",
      "UseChangeStreamSplitLargeEvent",    "LacksGetDefaultRWConcernCommand",
      "UseSampleInsteadOfSampleRate",      "UsesResumeTokenV2",
      "LacksInternalKeyStringValue",       "RefreshQuarnsInstances"};
  auto i = static_cast<int>(f);
  if (i >= 0 && i < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(i)]);
  return "PerClientVersionFlag(" + std::to_string(i) + ")";
}

// Looked up by value, like the per-client names. The array size is written out, so raising it
// without adding a name would leave an empty string as the last name.
std::string String(GlobalVersionFlag f) {
  static constexpr std::array<std::string_view, 17> kNames = {"UseNamespaceOverUUID",
                                                              "ChangeStreamOptionsNotSupported",
                                                              "UseUpdateSemanticsV1ForTest",
                                                              "UseOlderVersionCRUDApplier",
                                                              "DoNotRunDDLEventApplier",
                                                              "CreateUniqueIndexesOnDestination",
                                                              "DoNotAppendFieldsToDummyShardKeyIndex",
                                                              "HiddenIndexesNotAllowedForTest",
                                                              "RunFlushRouterConfigAfterDrop",
                                                              "SetMinMaxForPartitionFilter",
                                                              "DropDatabasesUsingConfigDatabaseCollection",
                                                              "MixedTypeIdsPartitionDeletionNotSupported",
                                                              "HintInPartitionDeletionNotSupported",
                                                              "SyncGeoHaystackIndex",
                                                              "AllowPresplittingForCollectionWithHashedShardKey",
                                                              "RefetchToPreserveFieldOrder",
                                                              "DoNotBypassEmptyTsReplacement"};
  auto i = static_cast<int>(f);
  if (i >= 0 && i < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(i)]);
  return "GlobalVersionFlag(" + std::to_string(i) + ")";
}

// With pre60GA false, V50 gives just the three switches of the V60 test, and V44 gets
// RefreshQuarnsInstances as well. From V60 up to, but not including, V70 the set is present but
// empty.
PerClientVersionFlags CreatePerClientVersionFlags(ServerVersion v, bool pre60GA) {
  using F = PerClientVersionFlag;
  std::set<F> s;
  if (v >= V70) s.insert({F::UseChangeStreamSplitLargeEvent, F::UsesResumeTokenV2});
  if (v < V60) {
    s.insert({F::CollUUIDParameterNotSupported, F::ListCatalogNotSupported});
    if (!pre60GA) s.insert(F::CommitQuorumParameterNotSupported);
  }
  if (v < V50) s.insert(F::RefreshQuarnsInstances);
  // Under pre60GA a server older than V44 therefore gets the same set as one at V44.
  if (v < V44 && !pre60GA) {
    s.insert({F::CollectionCreationInTransactionNotSupported, F::LacksGetDefaultRWConcernCommand,
              F::LacksInternalKeyStringValue, F::UseSampleInsteadOfSampleRate});
  }
  return PerClientVersionFlags(versionFlags<F>(std::move(s)));
}

// The list holds no duplicates: SetMinMaxForPartitionFilter appears in two tests, but under
// opposite values of pre60GA. A source at V60 or newer gets an empty list.
std::vector<GlobalVersionFlag> getVersionFlagsForSourceVersion(ServerVersion source, bool pre60GA) {
  using F = GlobalVersionFlag;
  std::vector<F> out;
  if (source < V60) {
    out.insert(out.end(), {F::UseNamespaceOverUUID, F::ChangeStreamOptionsNotSupported, F::DoNotRunDDLEventApplier,
                           F::DoNotBypassEmptyTsReplacement});
    if (!pre60GA) {
      out.insert(out.end(), {F::DoNotAppendFieldsToDummyShardKeyIndex, F::UseOlderVersionCRUDApplier,
                             F::SetMinMaxForPartitionFilter});
    }
  }
  if (source < V50) {
    out.push_back(F::UseUpdateSemanticsV1ForTest);
    // Under pre60GA the V60 test left out SetMinMaxForPartitionFilter, so here it starts only
    // below V50.
    if (pre60GA) {
      out.insert(out.end(), {F::SetMinMaxForPartitionFilter, F::RefetchToPreserveFieldOrder});
    } else {
      out.push_back(F::DropDatabasesUsingConfigDatabaseCollection);
    }
  }
  if (source < V44 && !pre60GA) {
    out.insert(out.end(), {F::HiddenIndexesNotAllowedForTest, F::RunFlushRouterConfigAfterDrop,
                           F::HintInPartitionDeletionNotSupported});
  }
  return out;
}

std::vector<GlobalVersionFlag> getVersionFlagsForDestinationVersion(ServerVersion destination, bool pre60GA) {
  using F = GlobalVersionFlag;
  // Under pre60GA the destination version plays no part.
  if (pre60GA) return {F::AllowPresplittingForCollectionWithHashedShardKey};
  std::vector<F> out;
  if (destination < V60) out.push_back(F::CreateUniqueIndexesOnDestination);
  if (destination < V50) out.insert(out.end(), {F::MixedTypeIdsPartitionDeletionNotSupported, F::SyncGeoHaystackIndex});
  // This test favours newer servers: V44 gets all four destination switches, a version below it
  // only the other three.
  if (destination >= V44) out.push_back(F::AllowPresplittingForCollectionWithHashedShardKey);
  return out;
}

// The source and destination lists have no switch in common, so a switch in the result can be
// traced back to one side.
GlobalVersionFlags CreateGlobalVersionFlags(ServerVersion source, ServerVersion destination, bool pre60GA) {
  std::set<GlobalVersionFlag> s;
  for (GlobalVersionFlag f : getVersionFlagsForSourceVersion(source, pre60GA)) s.insert(f);
  for (GlobalVersionFlag f : getVersionFlagsForDestinationVersion(destination, pre60GA)) s.insert(f);
  return GlobalVersionFlags(versionFlags<GlobalVersionFlag>(std::move(s)));
}

}  // namespace kelvane::versionflags
