// Drop and rename by UUID on a quarnsim destination, and the refusals of collection kinds.
#include "kelvane/access/collections/drop_rename.h"

#include "kelvane/access/cluster_fixture.h"
#include "kelvane/access/collections/lookup.h"

namespace kelvane::access::testing {
namespace {

using access::collections::RenameFields;
using labelederror::LabeledError;
using quarnlib::uuid::UUID;

// Every test gets freshly started clusters and works on the destination handle, so collections
// left behind by one test cannot be seen by another.
class CollectionUtils : public AccessTest {
 protected:
  void SetUp() override { StartClusters(); }

  // Creates db.name on the destination and returns its UUID.
  UUID Create(const std::string& name, const std::string& db = "db") {
    opcontext::C ctx = lc.Make();
    EXPECT_FALSE(destination.Database(db).CreateCollection(ctx, name));
    // CreateCollection reports only success or failure, so the UUID is read back through the
    // lookup under test elsewhere. The collection has to exist first, because the lookup treats a
    // missing one as an error.
    auto [type, uuid, err] = access::collections::GetCollectionUUID(ctx, QuickRetryer(), destination, db, name);
    EXPECT_FALSE(err);
    return uuid.MustGet();
  }
  std::vector<std::string> Names(const std::string& db = "db") {
    auto [names, err] = destination.Database(db).ListCollectionNames(lc.Make(), bp::D{});
    EXPECT_FALSE(err);
    // Sorted so that comparisons do not depend on the order in which the server lists collections;
    // expected lists in the tests must be written in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Builds a rename inside "db", from one name to another, for the collection with UUID u. The own
  // lookup answers whether the collection already holding the target name belongs to the sync; it
  // may stay null when the target name is free.
  RenameFields Fields(const std::string& from, const std::string& to, const UUID& u,
                      access::collections::OwnDestinationUUIDLookup own = nullptr) {
    return RenameFields{.DstClient = destination,
                        .SrcDBName = "db",
                        .DstDBName = "db",
                        .DstCollName = from,
                        .NewCollName = to,
                        .DstCollUUID = u,
                        .UuidMap = std::move(own),
                        .DropTargetUUIDOpt = {}};
  }
};

TEST_F(CollectionUtils, DropByUUIDReportsDroppedOnlyWhenSomethingWasDropped) {
  opcontext::C ctx = lc.Make();
  UUID a = Create("a");
  auto [dropped, err] = access::collections::DropCollectionWithDstUUID(ctx, QuickRetryer(), destination, "db", "a", a);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(Names().empty());

  // The same UUID again: nothing is there to drop.
  auto [again, aerr] = access::collections::DropCollectionWithDstUUID(ctx, QuickRetryer(), destination, "db", "a", a);
  // Absence is an ordinary outcome: no error and a false result, so a drop can be repeated after
  // it has already taken effect.
  ASSERT_FALSE(aerr) << aerr.Error();
  EXPECT_FALSE(again);

  // A collection renamed since: followed to its new name and dropped there.
  UUID b = Create("b");
  ASSERT_FALSE(access::collections::RenameCollection(ctx, QuickRetryer(), Fields("b", "b2", b)));
  // Still asks for "b", although the collection is now "b2". The true result together with the
  // empty listing shows that b2 itself was dropped and not merely that "b" was missing.
  auto [followed, ferr] = access::collections::DropCollectionWithDstUUID(ctx, QuickRetryer(), destination, "db", "b", b);
  ASSERT_FALSE(ferr) << ferr.Error();
  EXPECT_TRUE(followed);
  EXPECT_TRUE(Names().empty());

  // A name that now holds another collection: the UUID does not match it and names none.
  UUID c = Create("c");
  (void)c;
  // The new UUID belongs to no collection, while the name "c" is taken. Dropping by name alone
  // would delete an unrelated collection here, so the UUID has to decide and c must survive.
  auto [other, oerr] =
      access::collections::DropCollectionWithDstUUID(ctx, QuickRetryer(), destination, "db", "c", quarnlib::uuid::New());
  ASSERT_FALSE(oerr) << oerr.Error();
  EXPECT_FALSE(other);
  EXPECT_EQ(Names(), std::vector<std::string>{"c"});

  // No expected name: no command at all.
  clusters->destination->ClearReceived();
  auto [empty, eerr] = access::collections::DropCollectionWithDstUUID(ctx, QuickRetryer(), destination, "db", "", c);
  EXPECT_FALSE(eerr);
  EXPECT_FALSE(empty);
  // The server's record was cleared just before the call, so the drops sent by the earlier steps
  // do not count here.
  EXPECT_TRUE(clusters->destination->Received("drop").empty());
}

TEST_F(CollectionUtils, DropByNameOfSomethingMissingIsNotAFailure) {
  opcontext::C ctx = lc.Make();
  lc.Mark();
  auto [dropped, err] = access::collections::DropNamespaceByName(ctx, QuickRetryer(), destination, "db", "nothing");
  EXPECT_FALSE(err);
  EXPECT_FALSE(dropped);
  // With no UUID to follow, a missing name ends in one log line that names it, a false result and
  // no error.
  auto lines = lc.LinesWithMessage("Destination collection or view not found.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["collectionOrView"], "nothing");
  Create("there");
  EXPECT_TRUE(access::collections::DropNamespaceByName(ctx, QuickRetryer(), destination, "db", "there").first);
}

TEST_F(CollectionUtils, RenameOntoOneOfTheSyncsOwnCollectionsMovesItToItsTemporaryName) {
  opcontext::C ctx = lc.Make();
  UUID a = Create("a");
  UUID mine = Create("target");
  std::vector<UUID> asked;
  // Claims only the collection created as "target" and notes each UUID it is asked about, so the
  // test can check both the outcome and which question was put.
  auto own = [&](const opcontext::C&, const UUID& u) {
    asked.push_back(u);
    return std::pair<bool, labelederror::LabeledError>{u == mine, nullptr};
  };
  ASSERT_FALSE(access::collections::RenameCollection(ctx, QuickRetryer(), Fields("a", "target", a, own)));
  // The lookup is consulted once, about the collection occupying the target name and not about the
  // one being renamed.
  EXPECT_EQ(asked, std::vector<UUID>{mine});
  // Nothing is lost: the occupier lives on under a name built from its own UUID, which frees
  // "target" for a. The temporary name has no migration prefix.
  EXPECT_EQ(Names(), (std::vector<std::string>{"kelvane.tmp." + mine.String(), "target"}));
}

TEST_F(CollectionUtils, RenameOntoACollectionUnknownToTheSyncIsAConflictAndChangesNothing) {
  opcontext::C ctx = lc.Make();
  UUID a = Create("a");
  Create("target");
  // A false answer without an error means that the occupier is not the sync's own. Moving it aside
  // would alter data the sync did not create, so the rename has to stop.
  LabeledError err = access::collections::RenameCollection(
      ctx, QuickRetryer(), Fields("a", "target", a, [](auto&, auto&) { return std::pair<bool, LabeledError>{false, nullptr}; }));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, access::collections::NamespaceConflictError()));
  EXPECT_EQ(err.Error(),
            "collection target is pre-existing on the destination; renaming is not allowed: namespace conflict detected");
  auto labels = err.Labels();
  EXPECT_EQ(labels.size(), 2u);
  // Both names are still there, so the occupier was not moved aside before the conflict was found.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "target"}));

  // A lookup that cannot tell is no verdict: its error comes back, not a conflict, and nothing moves.
  const LabeledError unreadable = labelederror::New("uuid map unreadable");
  // Returns false together with an error. The error must be looked at first; reading only the flag
  // would turn a failed lookup into a namespace conflict.
  err = access::collections::RenameCollection(
      ctx, QuickRetryer(),
      Fields("a", "target", a, [&](auto&, auto&) { return std::pair<bool, LabeledError>{false, unreadable}; }));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, unreadable)) << err.Error();
  EXPECT_FALSE(base::Is(err, access::collections::NamespaceConflictError())) << err.Error();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "target"}));
}

TEST_F(CollectionUtils, ARenameAlreadyDoneSendsNoCommand) {
  opcontext::C ctx = lc.Make();
  UUID a = Create("a");
  ASSERT_FALSE(access::collections::RenameCollection(ctx, QuickRetryer(), Fields("a", "b", a)));
  clusters->destination->ClearReceived();
  lc.Mark();
  // Expected under its old name; the server reports the new one, which is the target.
  ASSERT_FALSE(access::collections::RenameCollection(ctx, QuickRetryer(), Fields("a", "b", a)));
  // One command is unavoidable, because the caller still believes in the old name and learns of
  // the new one only from the server's answer. A second command would mean that b was renamed onto
  // itself.
  EXPECT_EQ(clusters->destination->Received("renameCollection").size(), 1u) << "only the attempt under the old name";
  EXPECT_EQ(lc.LinesWithMessage("Collection db.b is already renamed. Skipping applying rename.").size(), 1u);
  clusters->destination->ClearReceived();
  // Here the expected name already equals the new one, so the work is known to be done without
  // asking the server.
  ASSERT_FALSE(access::collections::RenameCollection(ctx, QuickRetryer(), Fields("b", "b", a)));
  EXPECT_TRUE(clusters->destination->Received("renameCollection").empty());
}

TEST(CollectionUtilsValidate, RefusedKindsCarryTheLabelAndTheNamespace) {
  auto raw = [](const bp::D& d) { return quarn::bson::Raw(quarn::bson::Marshal(d).value()); };
  // Wraps the value in a one-field document and looks it up again, which yields the raw form that
  // ValidateViewOnOptions takes.
  auto value = [&](const bp::Any& v) { return raw(bp::D{{"v", v}}).Lookup("v"); };
  struct Case {
    const char* name;
    // The validators run while the table is being built; the loop below only examines the errors
    // they returned.
    LabeledError err;
    std::string want;  // empty: accepted
    // Separates a collection kind that is refused from an option that could not be read. The
    // numeric viewOn gives an error but is not a refusal.
    bool refusal;
  } cases[] = {
      {"collection", access::collections::ValidateCollectionType("db", "c", "collection"), "", false},
      {"view", access::collections::ValidateCollectionType("db", "c", "view"), "", false},
      {"timeseries", access::collections::ValidateCollectionType("db", "c", "timeseries"),
       "`db.c` is a timeseries collection, which kelvane forbids: unsupported collection type", true},
      {"empty type", access::collections::ValidateCollectionType("db", "c", ""),
       "namespace `db.c` is of unknown type (): unsupported collection type", true},
      {"encrypted", access::collections::ValidateCollectionOptions("db", "c", raw(bp::D{{"encryptedFields", bp::D{}}})),
       "`db.c` uses queryable encryption, which kelvane forbids: unsupported collection type", true},
      {"nested encryptedFields",
       access::collections::ValidateCollectionOptions("db", "c", raw(bp::D{{"x", bp::D{{"encryptedFields", 1}}}})), "",
       false},
      {"bucket prefix alone", access::collections::ValidateViewOnOptions("db", "v", value("system.buckets.")),
       "`db.v` is a view on a timeseries bucket collection system.buckets., which kelvane forbids: unsupported "
       "collection type",
       true},
      {"plain viewOn", access::collections::ValidateViewOnOptions("db", "v", value("base")), "", false},
      {"number viewOn", access::collections::ValidateViewOnOptions("db", "v", value(int32_t{3})),
       "failed to convert viewOn raw value `{\"$numberInt\":\"3\"}` to a string", false},
  };
  // The rows pin some edges: an empty encryptedFields document is refused, because its presence is
  // enough, while the same name nested inside another field is accepted. A viewOn of just the
  // bucket prefix, with nothing after it, is refused as well.
  for (const Case& c : cases) {
    EXPECT_EQ(c.err ? c.err.Error() : "", c.want) << c.name;
    if (!c.err) continue;
    bool labelled = false;
    for (const auto& l : c.err.Labels()) labelled = labelled || l == labelederror::UnsupportedCollectionTypeError;
    EXPECT_EQ(labelled, c.refusal) << c.name;
    // The label and the wrapped error must agree: both are present for a refusal and both absent
    // for the conversion failure, so callers may test either one.
    EXPECT_EQ(base::Is(c.err, access::collections::UnsupportedCollErr()), c.refusal) << c.name;
    if (c.refusal) {
      EXPECT_EQ(c.err.Database(), "db") << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvane::access::testing
