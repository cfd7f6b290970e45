#include "kelvane/config/versionflags/versionflags.h"

#include <gtest/gtest.h>

namespace kelvane::versionflags {
namespace {

using P = PerClientVersionFlag;
using G = GlobalVersionFlag;

std::set<P> Enabled(const PerClientVersionFlags& f) {
  std::set<P> out;
  for (int i = 0; i < 12; ++i) {
    if (f.IsEnabled(static_cast<P>(i))) out.insert(static_cast<P>(i));
  }
  return out;
}

std::set<G> Enabled(const GlobalVersionFlags& f) {
  std::set<G> out;
  for (int i = 0; i < 20; ++i) {
    if (f.IsEnabled(static_cast<G>(i))) out.insert(static_cast<G>(i));
  }
  return out;
}

TEST(PerClientVersionFlags, FromOneServerVersion) {
  struct Case {
    ServerVersion v;
    bool pre60GA;
    std::set<P> want;
  };
  const Case cases[] = {
      {{7, 0}, false, {P::UseChangeStreamSplitLargeEvent, P::UsesResumeTokenV2}},
      {{8, 0}, false, {P::UseChangeStreamSplitLargeEvent, P::UsesResumeTokenV2}},
      {{6, 0}, false, {}},
      {{6, 3}, false, {}},
      {{5, 0},
       false,
       {P::CollUUIDParameterNotSupported, P::ListCatalogNotSupported, P::CommitQuorumParameterNotSupported}},
      {{5, 0}, true, {P::CollUUIDParameterNotSupported, P::ListCatalogNotSupported}},
      {{4, 2},
       false,
       {P::CollUUIDParameterNotSupported, P::ListCatalogNotSupported, P::CommitQuorumParameterNotSupported,
        P::CollectionCreationInTransactionNotSupported, P::LacksGetDefaultRWConcernCommand,
        P::UseSampleInsteadOfSampleRate, P::LacksInternalKeyStringValue, P::RefreshQuarnsInstances}},
      {{4, 2}, true, {P::CollUUIDParameterNotSupported, P::ListCatalogNotSupported, P::RefreshQuarnsInstances}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enabled(CreatePerClientVersionFlags(c.v, c.pre60GA)), c.want) << c.v.String() << " " << c.pre60GA;
  }
}

TEST(GlobalVersionFlags, FromSourceAndDestinationVersions) {
  struct Case {
    ServerVersion src, dst;
    bool pre60GA;
    std::set<G> want;
  };
  const Case cases[] = {
      {{6, 0}, {6, 0}, false, {G::AllowPresplittingForCollectionWithHashedShardKey}},
      {{4, 4},
       {4, 4},
       false,
       {G::UseNamespaceOverUUID, G::ChangeStreamOptionsNotSupported, G::DoNotRunDDLEventApplier,
        G::DoNotBypassEmptyTsReplacement, G::DoNotAppendFieldsToDummyShardKeyIndex, G::UseOlderVersionCRUDApplier,
        G::SetMinMaxForPartitionFilter, G::UseUpdateSemanticsV1ForTest, G::DropDatabasesUsingConfigDatabaseCollection,
        G::CreateUniqueIndexesOnDestination, G::MixedTypeIdsPartitionDeletionNotSupported, G::SyncGeoHaystackIndex,
        G::AllowPresplittingForCollectionWithHashedShardKey}},
      // With pre60GA the 6.0 rule leaves SetMinMaxForPartitionFilter out but the 5.0 rule brings it back.
      {{4, 4},
       {7, 0},
       true,
       {G::UseNamespaceOverUUID, G::ChangeStreamOptionsNotSupported, G::DoNotRunDDLEventApplier,
        G::DoNotBypassEmptyTsReplacement, G::UseUpdateSemanticsV1ForTest, G::SetMinMaxForPartitionFilter,
        G::RefetchToPreserveFieldOrder, G::AllowPresplittingForCollectionWithHashedShardKey}},
      {{6, 0},
       {4, 2},
       false,
       {G::CreateUniqueIndexesOnDestination, G::MixedTypeIdsPartitionDeletionNotSupported, G::SyncGeoHaystackIndex}},
      {{6, 0}, {4, 2}, true, {G::AllowPresplittingForCollectionWithHashedShardKey}},
      {{4, 2},
       {6, 0},
       false,
       {G::UseNamespaceOverUUID, G::ChangeStreamOptionsNotSupported, G::DoNotRunDDLEventApplier,
        G::DoNotBypassEmptyTsReplacement, G::DoNotAppendFieldsToDummyShardKeyIndex, G::UseOlderVersionCRUDApplier,
        G::SetMinMaxForPartitionFilter, G::UseUpdateSemanticsV1ForTest, G::DropDatabasesUsingConfigDatabaseCollection,
        G::HiddenIndexesNotAllowedForTest, G::RunFlushRouterConfigAfterDrop, G::HintInPartitionDeletionNotSupported,
        G::AllowPresplittingForCollectionWithHashedShardKey}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enabled(CreateGlobalVersionFlags(c.src, c.dst, c.pre60GA)), c.want)
        << c.src.String() << " -> " << c.dst.String() << " " << c.pre60GA;
  }
}

TEST(VersionFlags, AbsentAndEmptySetsAnswerFalse) {
  GlobalVersionFlags absent;
  EXPECT_FALSE(absent.Flags().IsPresent());
  EXPECT_TRUE(Enabled(absent).empty());
  GlobalVersionFlags empty = GlobalVersionFlags::Empty();
  EXPECT_TRUE(empty.Flags().IsPresent());
  EXPECT_TRUE(Enabled(empty).empty());
  EXPECT_TRUE(Enabled(PerClientVersionFlags()).empty());
}

TEST(VersionFlags, Names) {
  EXPECT_EQ(String(P::RefreshQuarnsInstances), "RefreshQuarnsInstances");
  EXPECT_EQ(String(static_cast<P>(10)), "PerClientVersionFlag(10)");
  EXPECT_EQ(String(G::DoNotBypassEmptyTsReplacement), "DoNotBypassEmptyTsReplacement");
  EXPECT_EQ(String(G::UseNamespaceOverUUID), "UseNamespaceOverUUID");
  EXPECT_EQ(String(static_cast<G>(17)), "GlobalVersionFlag(17)");
  EXPECT_EQ(String(static_cast<G>(-1)), "GlobalVersionFlag(-1)");
}

}  // namespace
}  // namespace kelvane::versionflags
