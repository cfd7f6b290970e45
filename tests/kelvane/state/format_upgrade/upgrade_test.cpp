// The metadata format upgrade against the test server: metadata stored in the previous format (the fixture)
// becomes this build's documents once, with a receipt in the same transaction; a second run skips; refusals
// (restricted sync, unknown versions, missing or undecodable documents) change nothing; the receipts' own
// operations.
#include "kelvane/state/format_upgrade/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvane/state/format_upgrade/globalstate/upgrade.h"
#include "kelvane/state/format_upgrade/resumedata/upgrade.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "quarn-driver/quarn/errors.h"
#include "tests/kelvane/state/format_upgrade/v3_fixture.h"
#include "tests/kelvane/state/state_fixture.h"

namespace kelvane::state::testing {
namespace {

using bp::A;
using bp::D;

// The source and destination IDs differ, so a step that swapped them would fail the two cluster ID
// checks. They are passed in because the version-3 document holds neither.
const state::format_upgrade::UpgradeExtraData kExtra{bp::ObjectIDFromHex("0102030405060708090a0b0c").value(),
                                       bp::ObjectIDFromHex("a1a2a3a4a5a6a7a8a9aaabac").value()};

// Stores version-3 documents and reads results back through a raw client, so set-up and checks do
// not depend on the upgrade steps being tested.
class UpgradeOnServer : public StateTest {
 protected:
  std::shared_ptr<quarn::Client> raw() { return clusters->destination->RawClient().value(); }
  quarn::Collection metadataColl(const std::string& name) { return raw()->Database(kMetadataDB).Collection(name); }

  // A failed ASSERT returns from this helper alone. The calling test records the failure and
  // carries on with its next statement.
  void storeV3GlobalState(bool runRestrictedSync) {
    ASSERT_TRUE(metadataColl("globalState").InsertOne(bg, v3::GlobalStateDoc(runRestrictedSync)).Err == nullptr);
  }
  void storeV3UUIDMap() {
    for (const auto& e : v3::UUIDMapDocs()) ASSERT_TRUE(metadataColl("uuidMap").InsertOne(bg, e.doc).Err == nullptr);
  }
  // The bytes are copied into a vector of their own because found is gone once the function
  // returns. ASSERT macros need a void function, so a failed lookup is recorded with EXPECT and a
  // value is still returned.
  quarn::bson::Raw storedGlobalState() {
    auto found = metadataColl("globalState").FindOne(bg, D{{"_id", "globalStateDoc"}}).Raw();
    EXPECT_FALSE(found.second);
    return quarn::bson::Raw(std::vector<uint8_t>(found.first.bytes().begin(), found.first.bytes().end()));
  }
  // Gives the top-level keys in stored order, so comparing two results checks layout as well as
  // presence. A document that cannot be parsed records a failure and yields an empty list.
  static std::vector<std::string> keys(const quarn::bson::Raw& doc) {
    std::vector<std::string> out;
    auto elements = doc.Elements();
    EXPECT_TRUE(elements.ok());
    if (!elements.ok()) return out;
    for (const auto& e : *elements) out.emplace_back(e.Key());
    return out;
  }
  // Wraps the value in a one-field document, {"v": value}, so that scalars, arrays and documents
  // can be rendered and compared in the same way.
  static std::string valueJSON(const quarn::bson::Raw& doc, std::string_view key) {
    return JSON(D{{"v", doc.Lookup(key)}});
  }
  // The counterpart for documents built in the test, with the same {"v": value} wrapping so that
  // results of the two overloads compare directly. A missing key gives the text "missing" and its
  // name, so a mistyped key shows up in the failure output.
  static std::string valueJSON(const bp::D& doc, std::string_view key) {
    for (const auto& e : doc) {
      if (e.Key == key) return JSON(D{{"v", e.Value}});
    }
    return "missing " + std::string(key);
  }

  base::Context bg = base::Context::Background();
};

// Checks the first run from three sides: the raw stored document, the document as the regular
// reader decodes it, and the receipt. A second run then has to leave the document alone.
TEST_F(UpgradeOnServer, APreviousFormatGlobalStateBecomesThisBuildsDocumentOnce) {
  const opcontext::C ctx = lc.Make();
  storeV3GlobalState(false);
  ASSERT_FALSE(state::format_upgrade::globalstate::UpgradeMetadata(ctx, retryer, destination, 3, kExtra));

  const quarn::bson::Raw doc = storedGlobalState();
  // This build's layout, key for key; the server stores a replaced document with "_id" first.
  std::vector<std::string> wantKeys = keys(quarn::bson::Raw(quarn::bson::Marshal(state::globalstate::New({})).value()));
  // A stable partition moves "_id" to the front and keeps the other keys in their relative order:
  // a, b, _id, c becomes _id, a, b, c. Sorting would lose the very order being checked.
  std::stable_partition(wantKeys.begin(), wantKeys.end(), [](const std::string& k) { return k == "_id"; });
  EXPECT_EQ(keys(doc), wantKeys);
  // Rebuilt from the fixture with the same flag as the stored one, because the upgrade has
  // replaced the original on the server.
  const D old = v3::GlobalStateDoc(false);
  for (const char* same :
       {"coordinator", "_id", "changeStreamStartTime", "kelvaneIDToShardMap", "sharding", "reversible",
        "enableUserWriteBlocking", "dropAllDestinationData", "buildIndexes", "initializationNamespaces",
        "changeStreamCommitTime", "destinationLastOpTs", "sessionUUID", "containsCollatedCollection"}) {
    EXPECT_EQ(valueJSON(doc, same), valueJSON(old, same)) << same;
  }
  // The version stays 3 until every collection is upgraded.
  EXPECT_EQ(valueJSON(doc, "metadataVersion"), JSON(D{{"v", int64_t{3}}}));
  // The filter changes its key but not its value: what stood under "migrationFilter" is now under
  // "namespaceFilter".
  EXPECT_EQ(valueJSON(doc, "namespaceFilter"), valueJSON(old, "migrationFilter"));
  EXPECT_EQ(valueJSON(doc, "sourceClusterID"), JSON(D{{"v", kExtra.SourceClusterID}}));
  EXPECT_EQ(valueJSON(doc, "destinationClusterID"), JSON(D{{"v", kExtra.DestinationClusterID}}));
  // The old keys have to be gone, not merely left beside the new ones.
  EXPECT_FALSE(doc.LookupErr("runRestrictedSync").ok());
  EXPECT_FALSE(doc.LookupErr("migrationFilter").ok());

  // Reading through the regular loader shows that the upgraded document decodes into this build's
  // type, which the raw key and value checks above cannot show.
  auto [gs, err] = state::globalstate::GetPersistedGlobalState(ctx, destination, retryer);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(gs);
  // The version-3 document has no verification mode and no document filter. After the upgrade they
  // read as "disabled" and as no filter.
  EXPECT_EQ(gs->VerificationMode, "disabled");
  EXPECT_TRUE(gs->DocumentFilter.IsNone());
  ASSERT_TRUE(gs->NamespaceFilter);
  EXPECT_EQ(quarn::bson::Raw(quarn::bson::Marshal(*gs->NamespaceFilter).value()).String(),
            v3::MigrationFilterDoc().String());

  // The receipt carries version 4 although the document itself still says 3. Its "collectionID" is
  // the "_id" of the upgraded document, and "isCollectionReceipt" is false because it covers that
  // document, not a whole collection.
  EXPECT_EQ(
      Stored("upgradeProgress"),
      (std::vector<std::string>{JSON(D{
          {"_id", D{{"collection", "globalState"}, {"collectionID", "globalStateDoc"}, {"isCollectionReceipt", false}}},
          {"version", int64_t{4}}})}));

  // A second run finds the receipt and leaves the document as it is.
  ASSERT_TRUE(metadataColl("globalState").UpdateOne(bg, D{}, D{{"$set", D{{"marker", 1}}}}).Err == nullptr);
  // Taken after the marker is set. The marker is not part of this build's layout, so a second run
  // that rebuilt the document would drop it and no longer match this text.
  const std::string before = storedGlobalState().String();
  lc.Mark();
  ASSERT_FALSE(state::format_upgrade::globalstate::UpgradeMetadata(ctx, retryer, destination, 3, kExtra));
  EXPECT_EQ(storedGlobalState().String(), before);
  EXPECT_EQ(lc.LinesWithMessage("Skipping upgrade for globalState metadata collection because it has already been "
                                "upgraded.")
                .size(),
            1u);
}

// The input differs from the successful case in one value, runRestrictedSync, so the refusal can
// be put down to that flag.
TEST_F(UpgradeOnServer, ARestrictedSyncMigrationIsRefusedAndNothingChanges) {
  const opcontext::C ctx = lc.Make();
  storeV3GlobalState(true);
  const std::string before = storedGlobalState().String();
  labelederror::LabeledError err = state::format_upgrade::globalstate::UpgradeMetadata(ctx, retryer, destination, 3, kExtra);
  ASSERT_TRUE(err);
  // The returned error has a prefix naming the version, so the cause is looked for inside the
  // wrapping. The full text is compared separately below.
  EXPECT_TRUE(base::Is(err, state::format_upgrade::globalstate::UnsupportedRestrictedSyncLiveUpgrade()));
  EXPECT_EQ(
      err.Error(),
      "failed to upgrade global state from metadata version 3: restricted sync migrations cannot live upgrade to a "
      "newer kelvane version because restricted sync is no longer supported; please delete all migrated data on "
      "the destination cluster and start a new migration using the new kelvane version");
  // The matcher ignores order but fails on a missing label as well as on an extra one.
  EXPECT_THAT(err.Labels(), ::testing::UnorderedElementsAre(labelederror::NonTransientError,
                                                            labelederror::UnsupportedKelvaneOperationError));
  // With the document unchanged and no receipt written, a later run meets the same state and does
  // not skip the step.
  EXPECT_EQ(storedGlobalState().String(), before);
  EXPECT_THAT(Stored("upgradeProgress"), ::testing::IsEmpty());
}

TEST_F(UpgradeOnServer, PreviousFormatUUIDEntriesNameTheirDatabaseOnBothSides) {
  const opcontext::C ctx = lc.Make();
  // An empty map is nothing to upgrade: no receipt, so a later run still looks.
  ASSERT_FALSE(state::format_upgrade::globalstate::UpgradeUUIDMapMetadata(ctx, retryer, destination, 3, kExtra));
  EXPECT_THAT(Stored("upgradeProgress"), ::testing::IsEmpty());

  storeV3UUIDMap();
  ASSERT_FALSE(state::format_upgrade::globalstate::UpgradeUUIDMapMetadata(ctx, retryer, destination, 3, kExtra));
  // Built field by field in this build's order: the old values, the database name on both sides.
  const auto docs = v3::UUIDMapDocs();
  // The single "dbName" value, "sales", becomes both srcDBName and dstDBName. The second entry had
  // no collation, capped spec or index flag, and those keys stay absent instead of appearing as
  // null or false.
  const std::vector<std::string> want = {JSON(D{{"_id", docs[0].src},
                                                {"dstUUID", docs[0].dst},
                                                {"collation", D{{"locale", "fr"}, {"strength", 2}}},
                                                {"cappedSpec", D{{"size", int64_t{4096}}, {"max", int64_t{10}}}},
                                                {"shouldKeepDummyShardKeyIndex", true},
                                                {"srcDBName", "sales"},
                                                {"dstDBName", "sales"},
                                                {"srcCollName", "orders"},
                                                {"dstCollName", "orders"}}),
                                         JSON(D{{"_id", docs[1].src},
                                                {"dstUUID", docs[1].dst},
                                                {"srcDBName", "sales"},
                                                {"dstDBName", "sales"},
                                                {"srcCollName", "items"},
                                                {"dstCollName", "items_renamed"}})};
  EXPECT_EQ(Stored("uuidMap"), want);
  // Two entries were upgraded but there is one receipt. The map is treated as a unit, with the
  // collection's own name standing in as the "collectionID".
  EXPECT_EQ(Stored("upgradeProgress"),
            (std::vector<std::string>{JSON(
                D{{"_id", D{{"collection", "uuidMap"}, {"collectionID", "uuidMap"}, {"isCollectionReceipt", false}}},
                  {"version", int64_t{4}}})}));

  // The stored map now restores as this build's entries.
  state::globalstate::GlobalUUIDMap restored(retryer);
  // The map object starts without entries, so it has to be restored from the server before the
  // cached lookup below can find anything.
  ASSERT_FALSE(restored.RestoreUUIDMap(ctx, destination));
  // The second entry is used because its collection names differ, "items" on the source and
  // "items_renamed" on the destination, so mixing up the sides would show.
  auto entry = restored.GetCachedEntry(ctx, docs[1].src);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetDstDBName(), "sales");
  EXPECT_EQ(entry->GetDstCollName(), "items_renamed");

  // Upgraded once: the second run skips.
  lc.Mark();
  ASSERT_FALSE(state::format_upgrade::globalstate::UpgradeUUIDMapMetadata(ctx, retryer, destination, 3, kExtra));
  EXPECT_EQ(Stored("uuidMap"), want);
  EXPECT_EQ(
      lc.LinesWithMessage("Skipping upgrade for uuidMap metadata collection because it has already been upgraded.")
          .size(),
      1u);
}

// The order of the cases matters. Unknown versions and the missing document need an empty
// database, so the undecodable documents are inserted only afterwards.
TEST_F(UpgradeOnServer, StepsRefuseWhatTheyCannotUpgrade) {
  const opcontext::C ctx = lc.Make();
  using Step =
      labelederror::LabeledError (*)(const opcontext::C&, const retry::Retryer&, const access::handles::DestinationClient&,
                                     state::format_upgrade::MetadataVersion, const state::format_upgrade::UpgradeExtraData&);
  // Both steps share one signature, so a function pointer lets a single table cover them.
  struct Case {
    const char* name;
    Step step;
    state::format_upgrade::MetadataVersion version;
    std::string want;
  };
  // The steps accept version 3 in the other tests. These rows try 2, just below it, and 5, which
  // lies past the version 4 written in receipts.
  const std::vector<Case> unknown = {
      {"global state from 2", state::format_upgrade::globalstate::UpgradeMetadata, 2,
       "cannot upgrade global state from metadata version 2: unknown old metadata version"},
      {"global state from 5", state::format_upgrade::globalstate::UpgradeMetadata, 5,
       "cannot upgrade global state from metadata version 5: unknown old metadata version"},
      {"UUID map from 2", state::format_upgrade::globalstate::UpgradeUUIDMapMetadata, 2,
       "cannot upgrade UUID map from metadata version 2: unknown old metadata version"},
      {"UUID map from 5", state::format_upgrade::globalstate::UpgradeUUIDMapMetadata, 5,
       "cannot upgrade UUID map from metadata version 5: unknown old metadata version"},
  };
  // Nothing is stored yet, so the version has to be checked before the data. Otherwise the global
  // state step would report a missing document, and the UUID map step would succeed on an empty
  // map.
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.name);
    labelederror::LabeledError err = c.step(ctx, retryer, destination, c.version, kExtra);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, state::format_upgrade::ErrUnknownOldVersion()));
    EXPECT_EQ(err.Error(), c.want);
  }

  // No global state document at all.
  labelederror::LabeledError missing = state::format_upgrade::globalstate::UpgradeMetadata(ctx, retryer, destination, 3, kExtra);
  // Unlike an empty UUID map, which counts as nothing to do, a missing global state document is an
  // error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Error(),
            "attempted to upgrade global state from metadata version 3, but no global state document exists");

  // Documents that do not decode in the previous layout.
  ASSERT_TRUE(metadataColl("globalState")
                  .InsertOne(bg, D{{"_id", "globalStateDoc"}, {"coordinator", "k"}, {"reversible", "yes"}})
                  .Err == nullptr);
  // "reversible" holds the text "yes" where the version-3 layout has a boolean. Only the start of
  // the message is compared, as the rest is the decoder's own wording.
  labelederror::LabeledError bad = state::format_upgrade::globalstate::UpgradeMetadata(ctx, retryer, destination, 3, kExtra);
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.Error(), ::testing::StartsWith(
                               "failed to unmarshal the old global state document into globalstate.GlobalStateV3: "));
  // Both fields have the wrong type: "_id" is a number instead of a UUID, and "dbName" is an array
  // instead of a string.
  ASSERT_TRUE(metadataColl("uuidMap").InsertOne(bg, D{{"_id", 7}, {"dbName", A{}}}).Err == nullptr);
  labelederror::LabeledError badEntry = state::format_upgrade::globalstate::UpgradeUUIDMapMetadata(ctx, retryer, destination, 3, kExtra);
  ASSERT_TRUE(badEntry);
  EXPECT_THAT(badEntry.Error(),
              ::testing::StartsWith("failed to get global UUID map from destination: failed to decode UUID entry: "));
  // Covers the refusals above together. A receipt left by a failed step would make the next run
  // skip data that was never upgraded.
  EXPECT_THAT(Stored("upgradeProgress"), ::testing::IsEmpty());

  // The resume data's documents are the same in both formats.
  EXPECT_FALSE(state::format_upgrade::resumedata::UpgradeMetadata(ctx, retryer, destination, 3, kExtra));
}

TEST_F(UpgradeOnServer, ReceiptsAreKeyedWithoutTheirVersion) {
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(state::format_upgrade::CreateUpgradeProgressCollection(ctx, retryer, destination));
  ASSERT_FALSE(state::format_upgrade::CreateUpgradeProgressCollection(ctx, retryer, destination)) << "an existing one is no error";

  // Receipts of an earlier upgrade to version 3 stand beside this upgrade's.
  auto receiptDoc = [](const char* coll, const bp::Any& id, bool isColl, int64_t version) {
    // The version stands outside "_id", so receipts for the same target at versions 3 and 4 have
    // the same key and cannot exist side by side.
    return D{{"_id", D{{"collection", coll}, {"collectionID", id}, {"isCollectionReceipt", isColl}}},
             {"version", version}};
  };
  // The old receipts are inserted directly because the receipt function writes this build's
  // version, 4, and these need version 3.
  ASSERT_TRUE(metadataColl("upgradeProgress").InsertOne(bg, receiptDoc("statistics", bp::Null{}, true, 3)).Err ==
              nullptr);
  ASSERT_TRUE(metadataColl("upgradeProgress").InsertOne(bg, receiptDoc("uuidMap", "uuidMap", false, 3)).Err == nullptr);
  ASSERT_FALSE(state::format_upgrade::WriteCollectionLevelReceipt(ctx, retryer, destination, "resumeData"));

  struct Case {
    const char* name;
    std::string coll;
    bp::Any id;
    bool isColl;
    bool want;
  };
  // The first two rows find receipts of version 3, so a lookup does not compare versions. The next
  // rows change one part of the key at a time, the kind or the document ID, and must find nothing.
  const std::vector<Case> cases = {
      {"collection-level receipt of another version", "statistics", bp::Null{}, true, true},
      {"document-level receipt of another version", "uuidMap", "uuidMap", false, true},
      {"this version's collection-level receipt", "resumeData", bp::Null{}, true, true},
      {"the other kind of receipt for the same collection", "resumeData", bp::Null{}, false, false},
      {"another document of the collection", "uuidMap", "other", false, false},
      {"no receipt", "partitions", bp::Null{}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [has, err] = state::format_upgrade::hasReceipt(ctx, retryer, destination, c.coll, c.id, c.isColl);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(has, c.want);
  }
  // The collection-level lookup has to agree with the general one called with a null ID and the
  // collection flag set, as in the third row above.
  auto [viaCollLevel, cerr] = state::format_upgrade::HasCollectionLevelReceipt(ctx, retryer, destination, "resumeData");
  ASSERT_FALSE(cerr);
  EXPECT_TRUE(viaCollLevel);

  // A receipt is never written twice.
  labelederror::LabeledError dup = state::format_upgrade::WriteCollectionLevelReceipt(ctx, retryer, destination, "resumeData");
  ASSERT_TRUE(dup);
  // The wrapped error must still be recognised as a duplicate key. The clash is on "_id", which is
  // the same for both writes.
  EXPECT_TRUE(quarn::IsDuplicateKeyError(dup)) << dup.Error();
  EXPECT_THAT(dup.Error(), ::testing::StartsWith("failed to insert upgradeProgress receipt: "));

  // Old receipts go before an upgrade, so none of them can make a step skip.
  ASSERT_FALSE(state::format_upgrade::DeleteReceiptsWithOldMetadataVersions(ctx, retryer, destination));
  // Three receipts were stored. The two of version 3 are removed and the one of version 4 stays.
  EXPECT_EQ(Stored("upgradeProgress"), (std::vector<std::string>{JSON(receiptDoc("resumeData", bp::Null{}, true, 4))}));
}

// A receipt applied but answered with a write-concern error is retried; the receipt the retry meets is its own,
// so the step is certified and the upgrade goes on.
TEST_F(UpgradeOnServer, ARetryMeetingItsOwnReceiptSucceeds) {
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(state::format_upgrade::CreateUpgradeProgressCollection(ctx, retryer, destination));
  // Set up right before the receipt is written, so that the receipt's insert is the one that gets
  // the error reply.
  ASSERT_TRUE(clusters->destination
                  ->FailCommand({"insert"},
                                D{{"writeConcernError", D{{"code", 64}, {"errmsg", "waiting for replication timed out"}}}},
                                1)
                  .ok());
  // In the test above a second call fails with a duplicate key. Here the duplicate arises inside
  // one call, from its own earlier attempt, and must count as success.
  labelederror::LabeledError err = state::format_upgrade::WriteCollectionLevelReceipt(ctx, retryer, destination, "resumeData");
  EXPECT_FALSE(err) << err.Error();
  EXPECT_EQ(Stored("upgradeProgress"),
            (std::vector<std::string>{JSON(D{{"_id", D{{"collection", "resumeData"},
                                                        {"collectionID", bp::Null{}},
                                                        {"isCollectionReceipt", true}}},
                                            {"version", int64_t{4}}})}));
}

TEST_F(UpgradeOnServer, UpgradedDataAndItsReceiptAreStoredTogetherOrNotAtAll) {
  const opcontext::C ctx = lc.Make();
  // Builds the callback that runs inside the transaction. The inner lambda copies v and fail
  // because they are parameters of the outer one and end when it returns.
  auto write = [&](int32_t v, bool fail) {
    return [v, fail](const opcontext::C& c, const access::handles::DestinationClient& client) -> labelederror::LabeledError {
      // The insert goes through the context and client handed to the callback, not the test's own
      // ctx and destination. That is how the write becomes part of the transaction.
      auto [res, err] = client.Database(c.GetMetadataDBName()).Collection("statistics").InsertOne(c, D{{"_id", v}});
      // A real insert error is returned first, so it cannot be mistaken for the deliberate refusal
      // whose text is checked below.
      if (err) return err;
      if (fail) return labelederror::New("refused after writing");
      return nullptr;
    };
  };
  // Both collections are created up front, so the transactions only have to insert into them.
  ASSERT_TRUE(raw()->Database(kMetadataDB).RunCommand(bg, D{{"create", "statistics"}}).Err() == nullptr);
  ASSERT_FALSE(state::format_upgrade::CreateUpgradeProgressCollection(ctx, retryer, destination));
  // The function fails after its write: neither the write nor the receipt is kept.
  labelederror::LabeledError failed = state::format_upgrade::PersistUpgradedMetadataAndWriteReceiptInTransaction(
      ctx, retryer, destination, "statistics", int32_t{1}, write(1, true));
  ASSERT_TRUE(failed);
  // The session layer puts its own wrapper between the two messages.
  EXPECT_THAT(failed.Error(),
              ::testing::StartsWith(
                  "failed to persist upgraded metadata and write receipt for collection: statistics and colectionID 1: "));
  EXPECT_THAT(failed.Error(),
              ::testing::EndsWith("failed to persist upgraded metadata for collection: statistics: refused after writing"));
  // The document with "_id" 1 was inserted before the callback failed, so an empty collection
  // shows that the insert was rolled back.
  EXPECT_THAT(Stored("statistics"), ::testing::IsEmpty());
  EXPECT_THAT(Stored("upgradeProgress"), ::testing::IsEmpty());

  // Both stored.
  ASSERT_FALSE(state::format_upgrade::PersistUpgradedMetadataAndWriteReceiptInTransaction(ctx, retryer, destination, "statistics",
                                                                            int32_t{1}, write(1, false)));
  // The same "_id" 1 goes in without a clash, which also confirms that the failed attempt left
  // nothing behind.
  EXPECT_EQ(Stored("statistics"), (std::vector<std::string>{JSON(D{{"_id", 1}})}));
  // Looked up with the int32 ID given to the transaction, so this finds the receipt for one
  // document, not one for the whole collection.
  auto [has, herr] = state::format_upgrade::HasReceipt(ctx, retryer, destination, "statistics", int32_t{1});
  ASSERT_FALSE(herr);
  EXPECT_TRUE(has);

  // The receipt exists already: the transaction's own write is undone with it.
  labelederror::LabeledError again = state::format_upgrade::PersistUpgradedMetadataAndWriteReceiptInTransaction(
      ctx, retryer, destination, "statistics", int32_t{1}, write(2, false));
  // This callback inserts "_id" 2, which clashes with nothing in "statistics". The failure
  // therefore comes from the receipt for ID 1, and the list below still holds just the first
  // document.
  ASSERT_TRUE(again);
  EXPECT_EQ(Stored("statistics"), (std::vector<std::string>{JSON(D{{"_id", 1}})}));
}

}  // namespace
}  // namespace kelvane::state::testing
