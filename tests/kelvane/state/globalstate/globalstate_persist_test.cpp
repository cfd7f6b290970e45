// The global-state document on a quarnsim destination: two instances racing to insert it (the duplicate key
// decides the coordinator), the whole record stored and read back by a client made afresh, the commit
// timestamp set once, reloads, and the instance list and shard map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelvane/core/errors/classify.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "quarn-driver/quarn/errors.h"
#include "tests/kelvane/state/namespaces/filter_entries.h"
#include "tests/kelvane/state/state_fixture.h"

namespace kelvane::state::globalstate {
namespace {

namespace bp = quarn::bson::primitive;

using bp::D;
using bp::Timestamp;
using state::testing::StateTest;

// Each test builds a GlobalState with New, stores it through Insert, Persist or
// LoadOrPersistCommitTs, and checks the result through the GetPersisted functions, Reload or the
// fixture's view of the stored documents and received commands. Reconnect supplies a second client
// where the result must come from the cluster and not from the first connection. The last two
// tests leave the stored document alone and derive the instance list and the shard map from the
// arguments or from config.shards on both clusters. Failures are matched by the start of their
// text, because the driver's own message can follow it.
class GlobalStateOnServer : public StateTest {};

TEST_F(GlobalStateOnServer, TwoInstancesInsertAtOnceAndTheDuplicateKeyDecides) {
  ASSERT_FALSE(CreateGlobalStateColl(lc.Make(), destination, retryer));
  // The second creation has to fail visibly: the wrapping adds the message prefix but keeps the
  // server's code, and IsNamespaceExistsError depends on that code to recognise the case.
  labelederror::LabeledError again = CreateGlobalStateColl(lc.Make(), destination, retryer);
  ASSERT_TRUE(again);
  EXPECT_TRUE(errors::IsNamespaceExistsError(again)) << "the caller tolerates it; it keeps its code";
  EXPECT_THAT(again.Error(), ::testing::StartsWith("failed to create global state collection"));

  access::handles::DestinationClient other = Reconnect();
  // Each thread writes its own slot and uses its own client, and the slots are read only after
  // both joins, so the array needs no lock.
  labelederror::LabeledError errs[2];
  std::thread a([&] { errs[0] = New({.Coordinator = "k1"}).Insert(lc.Make(), destination, retryer, false); });
  std::thread b([&] { errs[1] = New({.Coordinator = "k2"}).Insert(lc.Make(), other, retryer, false); });
  a.join();
  b.join();
  // Negating an error gives true for success, so the two values differ only when one insert
  // succeeded and the other failed. Two successes (true, true) and two failures (false, false)
  // both stop the test here, before lost is chosen.
  ASSERT_NE(!errs[0], !errs[1]) << "exactly one insert succeeds";
  const labelederror::LabeledError& lost = errs[0] ? errs[0] : errs[1];
  EXPECT_TRUE(quarn::IsDuplicateKeyError(lost)) << lost.Error();
  EXPECT_THAT(lost.Error(), ::testing::StartsWith("failed to insert global state doc"));

  auto [stored, err] = GetPersistedGlobalState(lc.Make(), Reconnect(), retryer);
  ASSERT_FALSE(err);
  ASSERT_TRUE(stored);
  // The winner depends on thread timing, so the expected coordinator follows from the loser: an
  // error in slot 0 means k1 lost and the document must name k2.
  EXPECT_EQ(stored->BootstrapData.Coordinator, errs[0] ? "k2" : "k1");
}

TEST_F(GlobalStateOnServer, TheWholeRecordIsReadBackAfterReconnecting) {
  const opcontext::C ctx = lc.Make();
  Options o;
  o.Coordinator = "k1";
  o.ChangeStreamStartAtTs = Timestamp{100, 2};
  o.Reversible = true;
  o.BuildIndexes = "beforeDataCopy";
  o.NamespaceFilter =
      state::namespaces::NewFilter(state::namespaces::testing::entries(R"([{"database": "a", "collections": ["x"]}])"),
                                 std::nullopt)
          .first;
  o.NamespaceRemap = state::namespaces::New({{{"a"}, {"b"}}}).first;
  o.VerificationMode = "v1";
  GlobalState gs = New(o);
  // The shard map is not part of Options, so it is filled in on the record. Its one key, k1, is
  // what the Replicators list is later rebuilt from.
  gs.KelvaneIDToShardMap["k1"] = {{"cluster0", {}}, {"cluster1", {}}};
  gs.InitializationNamespaces.Add("a", "x");
  // Nothing was inserted before this call, so Persist has to create the document by itself.
  ASSERT_FALSE(gs.Persist(ctx, destination, retryer, false));

  auto [back, err] = GetPersistedGlobalState(ctx, Reconnect(), retryer);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(back);
  // Comparing the encoded forms covers every stored key and its order in one check. Replicators is
  // not among the stored keys, which is why it gets checks of its own below.
  EXPECT_EQ(quarn::bson::Raw(quarn::bson::Marshal(*back).value()).String(),
            quarn::bson::Raw(quarn::bson::Marshal(gs).value()).String());
  ASSERT_EQ(back->Replicators.size(), 1u) << "rebuilt from the shard map";
  EXPECT_EQ(back->Replicators[0].ID, "k1");
  EXPECT_TRUE(back->NamespaceFilter->InclusionFilter());

  // A stored document without a metadata version reads as the current one, but its bootstrap data as 0.
  auto raw = clusters->destination->RawClient().value();
  // The raw client changes the document behind the record's back. The empty filter matches any
  // document, which is enough because the collection holds just this one.
  ASSERT_TRUE(raw->Database(kMetadataDB)
                  .Collection("globalState")
                  .UpdateOne(base::Context::Background(), D{}, D{{"$unset", D{{"metadataVersion", ""}}}})
                  .Err == nullptr);
  auto [noVersion, nerr] = GetPersistedGlobalState(ctx, destination, retryer);
  ASSERT_FALSE(nerr);
  // Decoding leaves a field alone when its key is absent, so the result shows what the target held
  // beforehand: 4 in a record made by New, 0 in a default BootstrapData.
  EXPECT_EQ(noVersion->BootstrapData.MetadataVersion, 4);
  auto [boot, berr] = GetPersistedBootstrapData(ctx, destination, retryer);
  ASSERT_FALSE(berr);
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->MetadataVersion, 0);
  EXPECT_EQ(boot->Coordinator, "k1");

  std::vector<std::string> finds = Received("find");
  // Without this check the loop below would pass on an empty list. The read concern matters
  // because a linearizable read reflects every majority-acknowledged write that completed before
  // it began, so an instance cannot act on a stale record.
  ASSERT_FALSE(finds.empty());
  for (const std::string& f : finds) EXPECT_THAT(f, ::testing::HasSubstr("linearizable")) << f;
}

TEST_F(GlobalStateOnServer, MissingDocumentsAndMissingClients) {
  const opcontext::C ctx = lc.Make();
  // An absent document is a normal answer for both getters: an empty result and no error, so
  // callers have to test the two separately.
  auto [none, err] = GetPersistedGlobalState(ctx, destination, retryer);
  EXPECT_FALSE(err);
  EXPECT_FALSE(none);
  auto [noBoot, berr] = GetPersistedBootstrapData(ctx, destination, retryer);
  EXPECT_FALSE(berr);
  EXPECT_FALSE(noBoot);
  // With an empty client handle the two getters differ: this one returns a fresh record with
  // version 4, while GetPersistedBootstrapData returns nothing.
  auto [fresh, ferr] = GetPersistedGlobalState(ctx, access::handles::DestinationClient{}, retryer);
  ASSERT_FALSE(ferr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->BootstrapData.MetadataVersion, 4);
  EXPECT_FALSE(GetPersistedBootstrapData(ctx, access::handles::DestinationClient{}, retryer).first);

  GlobalState gs = New({});
  // Reload needs a stored record to adopt, so the missing document that the getters tolerate is an
  // error here.
  labelederror::LabeledError rerr = gs.Reload(ctx, retryer, destination);
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.Error(), "failed to reload persisted global state doc");
}

TEST_F(GlobalStateOnServer, TheFirstCommitTimestampWinsAndEveryInstanceAdoptsIt) {
  const opcontext::C ctx = lc.Make();
  GlobalState first = New({.Coordinator = "k1", .VerificationMode = "disabled"});
  ASSERT_FALSE(first.Insert(ctx, destination, retryer, false));
  // The copy is taken before any timestamp exists, so second can learn of {50, 1} only from the
  // stored document.
  GlobalState second = first;

  ASSERT_FALSE(first.LoadOrPersistCommitTs(ctx, destination, retryer, Timestamp{50, 1}));
  EXPECT_EQ(first.ChangeStreamCommitTs, (Timestamp{50, 1}));
  const std::vector<std::string> before = Stored("globalState");

  // The proposed {60, 0} is later than the stored {50, 1} and still loses: the order of the calls
  // decides, not the size of the timestamps.
  ASSERT_FALSE(second.LoadOrPersistCommitTs(ctx, Reconnect(), retryer, Timestamp{60, 0}));
  EXPECT_EQ(second.ChangeStreamCommitTs, (Timestamp{50, 1})) << "the stored timestamp is adopted";
  EXPECT_EQ(Stored("globalState"), before) << "and the document is not changed";
  // One line in total means that the first call, which stored its own timestamp, did not log this
  // message.
  EXPECT_EQ(lc.LinesWithMessage("An existing commit timestamp is already set on the destination cluster.").size(), 1u);

  // Reload adopts the stored record but keeps this record's metadata version and document filter.
  GlobalState third = New({.MetadataVersion = 3});
  ASSERT_FALSE(third.Reload(ctx, retryer, destination));
  EXPECT_EQ(third.ChangeStreamCommitTs, (Timestamp{50, 1}));
  EXPECT_EQ(third.BootstrapData.Coordinator, "k1");
  // The stored document carries version 4, the default that first was created with, so a 3 here
  // shows that Reload did not overwrite it.
  EXPECT_EQ(third.BootstrapData.MetadataVersion, 3);
}

TEST_F(GlobalStateOnServer, ACommitTimestampThatCannotBeVerifiedFailsAfterFiveAttempts) {
  // Without a document the conditional update never matches and the re-read never shows a timestamp.
  const opcontext::C ctx = lc.Make();
  GlobalState gs = New({.Coordinator = "k1"});
  // Clearing the received commands makes the count below cover this call alone.
  clusters->destination->ClearReceived();
  labelederror::LabeledError err = gs.LoadOrPersistCommitTs(ctx, destination, retryer, Timestamp{1, 1});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith("failed to set the commit timestamp"));
  // The original cause stays reachable through the added message, so callers can test for it with
  // base::Is.
  EXPECT_TRUE(base::Is(err, quarn::ErrNoDocuments()));
  // One findAndModify for each attempt: the missing match is not retried a second time inside an
  // attempt.
  EXPECT_EQ(Received("findAndModify").size(), 5u);
  auto lines = lc.LinesWithMessage(
      "The commit timestamp was not verified by a majority read. Will retry document creation if any attempts are "
      "left.");
  ASSERT_EQ(lines.size(), 5u);
  // Attempts are numbered from 1, so the fifth line, at index 4, reports attempt 5 of 5.
  EXPECT_EQ(lines[4]["attempt"], 5);
  EXPECT_EQ(lines[4]["maxAttempts"], 5);
  // A failed call leaves the record without a timestamp, so memory never claims a value the
  // cluster does not hold. The empty collection below shows that the conditional update does not
  // upsert.
  EXPECT_FALSE(gs.ChangeStreamCommitTs);
  EXPECT_THAT(Stored("globalState"), ::testing::IsEmpty());
}

TEST_F(GlobalStateOnServer, ASingleInstanceServesBothClustersWithNoShards) {
  GlobalState gs = New({.Coordinator = "k1"});
  // The leftover entry shows that loading replaces the list; an append would leave two entries.
  gs.Replicators = {{"stale"}};
  clusters->source->ClearReceived();
  // With false as the last argument the map is built from the record's own coordinator, and both
  // clusters get an empty shard list. The next test passes true, which makes the call read the
  // shards.
  ASSERT_FALSE(gs.LoadReplicatorListAndMap(lc.Make(), source, destination, retryer,
                                           state::resumedata::DirectionMapping{"cluster0", "cluster1"}, false));
  ASSERT_EQ(gs.Replicators.size(), 1u);
  EXPECT_EQ(gs.Replicators[0].ID, "k1");
  EXPECT_EQ(gs.KelvaneIDToShardMap,
            (KelvaneIDToShardMap{{"k1", {{"cluster0", {}}, {"cluster1", {}}}}}));
  EXPECT_TRUE(clusters->source->Received("find").empty()) << "no database access";
}

TEST_F(GlobalStateOnServer, OneInstancePerSourceShard) {
  auto seed = [&](testsupport::Cluster& c, const std::vector<bp::Any>& ids) {
    auto shards = c.RawClient().value()->Database("config").Collection("shards");
    // Dropping the collection first keeps the shards of one case from leaking into the next.
    ASSERT_TRUE(shards.Drop(base::Context::Background()).ok());
    for (const bp::Any& id : ids) ASSERT_FALSE(shards.InsertOne(base::Context::Background(), D{{"_id", id}}).Err);
  };
  using Map = KelvaneIDToShardMap;
  struct Case {
    std::string name;
    // The ids are held as Any so that a case can store one that is not a string.
    std::vector<bp::Any> src;
    std::vector<bp::Any> dst;
    bool reversible;
    std::string err;  // a prefix; empty: success
    // The map is compared after failures too, so each failing case also fixes what the record is
    // left holding.
    Map want;
  };
  // Most ids are inserted out of order to show the sorting. Sources shB, shA become shA, shB and
  // destinations d2, d1 become d1, d2; they are then paired by position, giving shA with d1 and
  // shB with d2. A third destination shard d3 finds no partner, and the call fails with the two
  // pairs already in the map. With no destination shards the instances keep empty cluster1 lists.
  const std::vector<Case> cases = {
      {"ascending shard ids", {"shB", "shA"}, {}, false, "",
       Map{{"shA", {{"cluster0", {"shA"}}, {"cluster1", {}}}}, {"shB", {{"cluster0", {"shB"}}, {"cluster1", {}}}}}},
      {"reversible pairs the destination's shards", {"shB", "shA"}, {"d2", "d1"}, true, "",
       Map{{"shA", {{"cluster0", {"shA"}}, {"cluster1", {"d1"}}}}, {"shB", {{"cluster0", {"shB"}}, {"cluster1", {"d2"}}}}}},
      {"more destination shards", {"shB", "shA"}, {"d1", "d2", "d3"}, true,
       "the number of shards on the destination cluster must equal the number of kelvanes: found 3 shards, expected 2",
       Map{{"shA", {{"cluster0", {"shA"}}, {"cluster1", {"d1"}}}}, {"shB", {{"cluster0", {"shB"}}, {"cluster1", {"d2"}}}}}},
      {"no destination shards", {"shA", "shB"}, {}, true,
       "the number of shards on the destination cluster must equal the number of kelvanes: found 0 shards, expected 2",
       Map{{"shA", {{"cluster0", {"shA"}}, {"cluster1", {}}}}, {"shB", {{"cluster0", {"shB"}}, {"cluster1", {}}}}}},
      {"no source shards", {}, {}, false, "no shard ids were found on the source cluster", Map{}},
      {"a shard id that is not a string", {int32_t(7)}, {}, false,
       "failed to get a list of shard IDs from the source cluster: failed to convert shard ID to a string", Map{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(*clusters->source, c.src);
    seed(*clusters->destination, c.dst);
    GlobalState gs = New({.Coordinator = "k1", .Reversible = c.reversible});
    labelederror::LabeledError err = gs.LoadReplicatorListAndMap(
        lc.Make(), source, destination, retryer, state::resumedata::DirectionMapping{"cluster0", "cluster1"}, true);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Error();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Error(), ::testing::StartsWith(c.err));
    }
    EXPECT_EQ(gs.KelvaneIDToShardMap, c.want);
    std::vector<std::string> ids;
    for (const Replicator& r : gs.Replicators) ids.push_back(r.ID);
    std::vector<std::string> wantIDs;
    // The expected ids are taken in the map's own iteration order, so Replicators must list the
    // same ids in that same order.
    for (const auto& [id, shards] : c.want) wantIDs.push_back(id);
    EXPECT_EQ(ids, wantIDs) << "the instances in ascending shard order";
  }
}

}  // namespace
}  // namespace kelvane::state::globalstate
