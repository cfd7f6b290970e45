// What initialization does about an existing destination: the namespace sets of the catalog, the drop of every
// destination database when asked, the undo of an interrupted earlier run and the conflict check.
#include "kelvane/prep/preflight/preflight.h"

#include "kelvane/access/collections/names.h"
#include "kelvane/access/collections/drop_rename.h"
#include "tests/kelvane/prep/destination_fixture.h"

namespace kelvane::prep::testing {
namespace {

using ::testing::ElementsAre;

// Builds a catalog entry by hand. The UUID decides the kind: with one the entry is a collection,
// without one it is a view, as views have no UUID.
std::shared_ptr<prep::source_catalog::ListCatalogSpecification> Entry(const std::string& db, const std::string& name,
                                                std::optional<quarnlib::uuid::UUID> uuid) {
  auto spec = std::make_shared<prep::source_catalog::ListCatalogSpecification>();
  spec->DbName = db;
  spec->CollName = name;
  spec->Type = uuid ? prep::source_catalog::CollectionTypeCollection : prep::source_catalog::CollectionTypeView;
  spec->Ns = db + "." + name;
  spec->UUID = uuid;
  return spec;
}

class PreflightTest : public DestinationTest {};

// The plain conversion yields final names for the conflict check, while the temporary one yields
// the names under which collections are first created.
TEST_F(PreflightTest, NamespaceSetsOfTheCatalogUnderARemap) {
  const auto u1 = quarnlib::uuid::New();
  const auto u2 = quarnlib::uuid::New();
  prep::source_catalog::SpecsByDB specs;
  specs["a"] = {Entry("a", "c", u1), Entry("a", "v", std::nullopt)};
  specs["b"] = {Entry("b", "c", u2)};
  // Both source databases land in one destination database, where "c" then comes twice.
  state::namespaces::Remap remap({{"a", "x"}, {"b", "x"}});
  lc.Mark();
  // The remap applies to the destination set only; the source set keeps a and b apart.
  auto [src, dst] = prep::preflight::convertSrcDBSpecsToNamespaceSet(Fast(), specs, remap);
  EXPECT_EQ(src.String(), "{ a : { c, v }, b : { c } }");
  // a.c, a.v and b.c become x.c, x.v and x.c, so three entries shrink to two names. The repeated
  // x.c is logged and skipped, not treated as an error.
  EXPECT_EQ(dst.String(), "{ x : { c, v } }");
  auto dup = lc.LinesWithMessage(
      "Found duplicate namespace on the source cluster. This is likely due to ongoing rename operations. Ignoring and "
      "continuing.");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].value("database", ""), "x");
  EXPECT_EQ(dup[0].value("collection", ""), "c");

  // The temporary name is the migration name, a fixed infix and the source UUID, so it stays
  // unique even where final names would collide. The second result maps each source database and
  // name to the name used for creation.
  auto [tmp, names] = prep::preflight::convertSrcDBSpecsToTempNamespaceSet(Fast("m1"), specs, state::namespaces::Remap());
  EXPECT_EQ(names["a"]["c"], "m1.kelvane.tmp." + u1.String());
  // A view has no UUID to build a temporary name from, so it is created directly under its own
  // name.
  EXPECT_EQ(names["a"]["v"], "v");
  EXPECT_EQ(names["b"]["c"], "m1.kelvane.tmp." + u2.String());
  EXPECT_TRUE(tmp.Contains("a", "m1.kelvane.tmp." + u1.String()));
  EXPECT_TRUE(tmp.Contains("a", "v"));
  // a.c, a.v and b.c make three, since the empty remap merges nothing.
  EXPECT_EQ(tmp.NumCollections(), 3);
}

TEST_F(PreflightTest, DropNotAskedLeavesTheSetAndLogsNothing) {
  RunJSON(*clusters->destination, "keep", R"({"create": "c"})");
  state::namespaces::NamespaceSet given;
  given.Add("keep", "c");
  lc.Mark();
  auto [left, err] = prep::preflight::MaybeDropAllDestinationDatabases(*record, Fast(), given);
  ASSERT_FALSE(err) << err.Error();
  // The returned set is what the caller must still treat as present, so without a drop it has to
  // equal the set passed in.
  EXPECT_TRUE(left.Equals(given));
  EXPECT_TRUE(lc.Lines().empty());
  EXPECT_THAT(CollectionNames(*clusters->destination, "keep"), ElementsAre("c"));

  // Nothing on the destination and nothing asked: neither undo nor conflict check runs.
  auto [conflicts, cerr] = prep::preflight::MaybeResolveCollectionsBetweenSourceAndDestination(*record, Fast(), given,
                                                                              state::namespaces::NamespaceSet());
  EXPECT_FALSE(cerr);
  EXPECT_TRUE(conflicts.IsEmpty());
  EXPECT_TRUE(lc.Lines().empty());
}

TEST_F(PreflightTest, DropAllDestinationDatabasesWhenAsked) {
  record->WithGlobalState([](state::globalstate::GlobalState& gs) { gs.DropAllDestinationData = true; });
  lc.Mark();
  // An empty set is reported and ends the work before any command is sent.
  auto [none, nerr] = prep::preflight::MaybeDropAllDestinationDatabases(*record, Fast(), state::namespaces::NamespaceSet());
  ASSERT_FALSE(nerr);
  EXPECT_EQ(lc.LinesWithMessage("Found no pre-existing databases to drop on the destination.").size(), 1u);
  EXPECT_TRUE(Bodies(*clusters->destination, "dropDatabase").empty());

  RunJSON(*clusters->destination, "d1", R"({"create": "a"})");
  RunJSON(*clusters->destination, "d1", R"({"create": "b"})");
  RunJSON(*clusters->destination, "d2", R"({"create": "a"})");
  state::namespaces::NamespaceSet given;
  given.Add("d1", "a");
  given.Add("d1", "b");
  given.Add("d2", "a");
  given.Add("gone", "x");  // dropped since it was listed: NamespaceNotFound is fine
  lc.Mark();
  auto [left, err] = prep::preflight::MaybeDropAllDestinationDatabases(*record, Fast(), given);
  ASSERT_FALSE(err) << err.Error();
  // After a successful drop nothing is left to conflict with, and that includes the database that
  // was already gone.
  EXPECT_TRUE(left.IsEmpty());
  std::vector<std::string> dbs = DatabaseNames(*clusters->destination);
  EXPECT_EQ(std::count(dbs.begin(), dbs.end(), "d1"), 0);
  EXPECT_EQ(std::count(dbs.begin(), dbs.end(), "d2"), 0);
  // Drops go by database, not by collection: the four namespaces span d1, d2 and gone, which gives
  // three commands.
  EXPECT_EQ(Bodies(*clusters->destination, "dropDatabase").size(), 3u);
  auto dropped = lc.Lines();
  bool sawDropping = false, sawDropped = false;
  for (const auto& l : dropped) {
    const std::string msg = l.value("message", "");
    // Only the start of each message is compared, which leaves the order of the listed databases
    // open.
    sawDropping |= msg.rfind("Dropping 3 pre-existing databases on the destination: [ ", 0) == 0;
    sawDropped |= msg.rfind("Dropped 3 pre-existing databases on the destination: [ ", 0) == 0;
  }
  EXPECT_TRUE(sawDropping);
  EXPECT_TRUE(sawDropped);

  // The failure is armed for a single command, so a retry would succeed. Getting an error back
  // shows that this code is not retried.
  ASSERT_TRUE(clusters->destination->FailCommand({"dropDatabase"}, bp::D{{"errorCode", int32_t{2}}}, 1).ok());
  state::namespaces::NamespaceSet one;
  // d3 does not exist on the destination; the set passed in alone decides which databases get a
  // drop command.
  one.Add("d3", "a");
  auto [l2, ferr] = prep::preflight::MaybeDropAllDestinationDatabases(*record, Fast(), one);
  ASSERT_TRUE(ferr);
  EXPECT_THAT(ferr.Error(), ::testing::StartsWith("failed to drop all pre-existing databases on the destination: "));
}

TEST_F(PreflightTest, ConflictingNamespaceIsRefused) {
  RunJSON(*clusters->destination, "db", R"({"create": "taken"})");
  RunJSON(*clusters->destination, "db", R"({"create": "other"})");
  state::namespaces::NamespaceSet catalog;
  catalog.Add("db", "taken");
  catalog.Add("db", "free");
  // Same collection name in another database: it must not count as a conflict, because namespaces
  // are compared as database and collection together.
  catalog.Add("db2", "taken");
  state::namespaces::NamespaceSet existing;
  existing.Add("db", "taken");
  existing.Add("db", "other");
  lc.Mark();
  // The catalog holds db.taken, db.free and db2.taken, the destination db.taken and db.other. Only
  // db.taken is in both, so one conflict is returned along with the error.
  auto [conflicts, err] = prep::preflight::MaybeResolveCollectionsBetweenSourceAndDestination(*record, Fast(), catalog, existing);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith("found 1 conflicting namespaces between the source and the "
                                                 "destination: { db : { taken } }: "));
  // Callers can recognize the refusal through the wrapped sentinel or the labels, without parsing
  // the text.
  EXPECT_TRUE(base::Is(err, access::collections::NamespaceConflictError()));
  EXPECT_THAT(err.Labels(), ::testing::Contains(labelederror::Label("conflictingNamespaceError")));
  EXPECT_THAT(err.Labels(), ::testing::Contains(labelederror::NonTransientError));
  EXPECT_EQ(conflicts.String(), "{ db : { taken } }");
  // The 2 counts the existing destination collections passed in, not the conflicts.
  EXPECT_EQ(lc.LinesWithMessage("Found 2 destination collections. Resolving them against source collections.").size(),
            1u);

  // Without the taken name there is no conflict.
  state::namespaces::NamespaceSet freeOnly;
  freeOnly.Add("db", "free");
  auto [none, nerr] = prep::preflight::MaybeResolveCollectionsBetweenSourceAndDestination(*record, Fast(), freeOnly, existing);
  EXPECT_FALSE(nerr) << nerr.Error();
  EXPECT_TRUE(none.IsEmpty());
}

// The undo has two routes. Recorded temporary names and views are dropped by name; a collection
// already renamed is dropped by UUID, because its final name alone does not prove that the earlier
// run made it.
TEST_F(PreflightTest, UndoOfAnInterruptedRunDropsByNameAndByUUID) {
  const auto srcA = quarnlib::uuid::New();
  const auto srcB = quarnlib::uuid::New();
  const std::string tmpA = access::collections::GetCollTempName("", srcA);
  const std::string tmpB = access::collections::GetCollTempName("", srcB);
  // The earlier run created both under temporary names, renamed B to its final name and made a view.
  RunJSON(*clusters->destination, "db", R"({"create": ")" + tmpA + R"("})");
  RunJSON(*clusters->destination, "db", R"({"create": "b"})");
  RunJSON(*clusters->destination, "db", R"({"create": "v", "viewOn": "b", "pipeline": []})");
  RunJSON(*clusters->destination, "db", R"({"create": "userColl"})");
  // Index corrections recorded by the earlier run would be stale for the next one, so this
  // metadata collection goes with the rest.
  RunJSON(*clusters->destination, "kelvane_reserved_for_internal_use", R"({"create": "indexCorrection"})");
  // This must be the destination's UUID, read after the creation; srcB identifies the source
  // collection and appears only in the temporary name.
  const auto dstB = UUIDOf(*clusters->destination, "db", "b");
  record->WithGlobalState([&](state::globalstate::GlobalState& gs) {
    gs.InitializationNamespaces.Add("db", tmpA);
    // Recorded before the rename and no longer present under this name, so the undo has to accept
    // a recorded name that is missing.
    gs.InitializationNamespaces.Add("db", tmpB);
    gs.InitializationNamespaces.Add("db", "v");
    gs.InitializationDstUUIDs["db"]["b"] = dstB;
  });
  state::namespaces::NamespaceSet catalog;
  catalog.Add("db", "a");
  catalog.Add("db", "b");
  catalog.Add("db", "v");
  // Listed before the undo, so it still holds db.b, which the catalog has too. Comparing the two
  // as they stand would report a conflict; the empty result below shows that what the undo dropped
  // no longer counts.
  state::namespaces::NamespaceSet existing;
  existing.Add("db", "b");
  lc.Mark();
  auto [conflicts, err] = prep::preflight::MaybeResolveCollectionsBetweenSourceAndDestination(*record, Fast(), catalog, existing);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(conflicts.IsEmpty());
  // userColl was never recorded, so it survives although it shares the database with everything
  // dropped.
  EXPECT_THAT(CollectionNames(*clusters->destination, "db"), ElementsAre("userColl"));
  EXPECT_TRUE(CollectionNames(*clusters->destination, "kelvane_reserved_for_internal_use").empty());

  // Four candidates are the three recorded names plus indexCorrection. Three are really dropped by
  // name, namely tmpA, v and indexCorrection, as tmpB is absent; b follows separately by UUID.
  EXPECT_EQ(lc.LinesWithMessage("Dropping 4 potential collections (including the \"indexCorrection\" metadata "
                                "collection) from a previous initialization attempt.")
                .size(),
            1u);
  EXPECT_EQ(lc.LinesWithMessage("Dropped namespace by name from a previous initialization attempt.").size(), 3u);
  EXPECT_EQ(lc.LinesWithMessage("Dropped 3 namespaces by name (including the \"indexCorrection\" metadata collection) "
                                "from a previous initialization attempt.")
                .size(),
            1u);
  auto byUUID = lc.LinesWithMessage("Dropped namespace by UUID from a previous initialization attempt.");
  ASSERT_EQ(byUUID.size(), 1u);
  EXPECT_EQ(byUUID[0].value("collection", ""), "b");
  EXPECT_EQ(byUUID[0].value("collectionUUID", ""), dstB.String());
  EXPECT_EQ(lc.LinesWithMessage(
                    "Dropped 1 already-renamed collections by their UUIDs from a previous initialization attempt.")
                .size(),
            1u);
  EXPECT_EQ(lc.LinesWithMessage("No conflicts detected between source namespaces and pre-existing destination "
                                "namespaces.")
                .size(),
            1u);
}

// Between the kill and the restart, the name of a view the earlier run made was taken by a user collection
// (the view dropped, a collection created): that collection is not the run's to drop. A view still there is.
TEST_F(PreflightTest, ViewNameTakenByACollectionSinceIsLeftAlone) {
  RunJSON(*clusters->destination, "db", R"({"create": "base"})");
  RunJSON(*clusters->destination, "db", R"({"create": "v", "viewOn": "base", "pipeline": []})");
  RunJSON(*clusters->destination, "db", R"({"create": "w"})");
  RunJSON(*clusters->destination, "db", R"({"insert": "w", "documents": [{"_id": 1, "user": "data"}]})");
  // Collections are recorded under temporary names and views under their own, so a plain recorded
  // name such as w stands for a view. That lets the undo notice that w is now something else.
  record->WithGlobalState([&](state::globalstate::GlobalState& gs) {
    gs.InitializationNamespaces.Add("db", "v");
    gs.InitializationNamespaces.Add("db", "w");
  });
  lc.Mark();
  EXPECT_FALSE(prep::preflight::maybeUndoPreviousInitializationAttempt(*record, Fast()));
  // v is still a view and is dropped. w holds user data and stays, and base stays because it was
  // never recorded.
  EXPECT_THAT(CollectionNames(*clusters->destination, "db"), ElementsAre("base", "w"));
  auto left = lc.LinesWithMessage(
      "Left a namespace of a previous initialization attempt in place: it is no longer a view.");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].value("collection", ""), "w");
}

TEST_F(PreflightTest, RenamedCollectionReplacedSinceIsLeftAlone) {
  // The final name now holds a collection of someone else's: its UUID differs from the recorded one.
  RunJSON(*clusters->destination, "db", R"({"create": "b"})");
  record->WithGlobalState([&](state::globalstate::GlobalState& gs) {
    gs.InitializationNamespaces.Add("db", "kelvane.tmp.x");
    // A fresh UUID cannot match the collection just created, so the entry stands for one that has
    // since been replaced.
    gs.InitializationDstUUIDs["db"]["b"] = quarnlib::uuid::New();
  });
  // A mismatch is not an error: the undo skips the collection and reports success, leaving any
  // clash over the name to the conflict check.
  EXPECT_FALSE(prep::preflight::maybeUndoPreviousInitializationAttempt(*record, Fast()));
  EXPECT_THAT(CollectionNames(*clusters->destination, "db"), ElementsAre("b"));
}

}  // namespace
}  // namespace kelvane::prep::testing
