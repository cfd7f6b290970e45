// Sharding commands against routers with commands of the test's own, and the dummy indexes on a quarnsim
// destination.
#include "kelvane/access/placeholder_indexes/placeholder_indexes.h"
#include "kelvane/access/sharding/sharding.h"

#include <gmock/gmock.h>

#include <atomic>

#include "base/fake_clock.h"
#include "kelvane/access/cluster_fixture.h"
#include "kelvane/access/collections/lookup.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::access::testing {
namespace {

using labelederror::LabeledError;

// Turns a document into text for comparison, so field order and nested values count as well as the
// set of keys.
std::string textOf(const bp::D& d) { return quarn::bson::Raw(quarn::bson::Marshal(d).value()).String(); }

// Covers a sharded destination with its balancer on, the same one with it off, and a pair of
// replica sets where the question must not be asked at all.
TEST(Sharding, BalancerOfAShardedSideMustBeOff) {
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  // The handler captures mode by reference, so assigning to it later changes the router's answer
  // without a restart.
  std::string mode = "full";
  std::atomic<int> asked{0};
  auto router = StartLone(qs::Mode::kRouter, {{"balancerStatus", [&](const bp::D&) {
                                                 ++asked;
                                                 return Canned{{{"mode", mode}, {"inBalancerRound", false},
                                                                {"numBalancerRounds", int64_t{4}}}};
                                               }}});
  auto rs = testsupport::Cluster::Start({});
  ASSERT_TRUE(rs.ok());
  auto src = ConnectURI<access::handles::SourceClient>(ctx, (*rs)->ConnectionString(), access::handles::SourceClientType);
  auto dst = ConnectURI<access::handles::DestinationClient>(ctx, LoneURI(*router, false), access::handles::DestinationClientType);
  // The replica set is connected a second time in the destination role, which gives an unsharded
  // pair without starting another cluster.
  auto srcAsDst = ConnectURI<access::handles::DestinationClient>(ctx, (*rs)->ConnectionString(), access::handles::DestinationClientType);

  LabeledError err = access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(ctx, QuickRetryer(), src, dst);
  ASSERT_TRUE(err);
  // The expected sentence is exactly 48 characters long. Comparing only that prefix leaves room
  // for further text after it.
  EXPECT_EQ(err.Error().substr(0, 48), "The destination cluster's balancer is turned on.");
  EXPECT_EQ(err.ClientType(), "destination");
  mode = "off";
  EXPECT_FALSE(access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(ctx, QuickRetryer(), src, dst));
  // Two replica sets: no balancer is asked.
  asked = 0;
  (*rs)->ClearReceived();
  // Both ways of asking are ruled out below: the replica set's received commands and the router's
  // counter, which was reset because the earlier calls had raised it.
  EXPECT_FALSE(access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(ctx, QuickRetryer(), src, srcAsDst));
  EXPECT_TRUE((*rs)->Received("balancerStatus").empty());
  EXPECT_EQ(asked, 0);
  for (auto* c : std::initializer_list<access::handles::UnsafeClient*>{&src, &dst, &srcAsDst}) (void)c->Disconnect(ctx);
}

// Follows one failure and recovery in order: the command is refused, the leftovers are deleted,
// the command is repeated, and then both routers are flushed.
TEST(Sharding, ShardCollectionCleansUpAfterManualInterventionThenFlushesEveryRouter) {
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  // Both routers share these handlers and the seen list, so appending to it is guarded.
  std::mutex mu;
  std::vector<std::string> seen;  // command name and first value, in order, from every router
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(what);
  };
  std::atomic<int> shardCalls{0};
  bp::D deleteSeen;
  std::map<std::string, CannedFn> cmds{
      {"shardCollection",
       [&](const bp::D&) {
         record("shardCollection");
         // The counter is shared by the two routers, so only the first shardCollection overall
         // gets code 51, whichever router receives it. The repeat succeeds on either one.
         return ++shardCalls == 1 ? Canned{{}, 51} : Canned{};
       }},
      {"delete",
       [&](const bp::D& cmd) {
         record("delete");
         deleteSeen = cmd;
         return Canned{{{"n", 0}}};
       }},
      {"flushRouterConfig", [&](const bp::D&) {
         record("flushRouterConfig");
         return Canned{};
       }}};
  auto r1 = StartLone(qs::Mode::kRouter, cmds);
  auto r2 = StartLone(qs::Mode::kRouter, cmds);
  // Both routers are in the connection string, so the client knows each of them and the flush can
  // be expected twice.
  auto dst = ConnectURI<access::handles::DestinationClient>(ctx, "quarndb://" + r1->address() + "," + r2->address() + "/",
                                                    access::handles::DestinationClientType);
  // Starts the record afresh after connecting, so that the order checked below holds only what
  // ShardCollectionGeneric causes.
  seen.clear();
  LabeledError err = access::sharding::ShardCollectionGeneric(ctx, retry::Retryer::New(std::chrono::seconds(30)), dst, "db",
                                                      "c", quarnlib::uuid::UUID{}, bp::D{{"a", 1}}, false,
                                                      bp::D{{"locale", "simple"}}, true);
  ASSERT_FALSE(err) << err.Error();
  // One flushRouterConfig for each router, and both only after the successful shardCollection. A
  // flush before the repeat would change this order and fail.
  EXPECT_EQ(seen, (std::vector<std::string>{"shardCollection", "delete", "shardCollection", "flushRouterConfig",
                                            "flushRouterConfig"}));
  bp::D deletes;
  // Picks out the deletes field alone, since the command holds other fields whose values this test
  // does not fix.
  for (const auto& e : deleteSeen)
    if (e.Key == "deletes") deletes.push_back(e);
  // The clean-up must be limited to the namespace being sharded: the filter names db.c and nothing
  // wider.
  EXPECT_EQ(textOf(deletes), textOf(bp::D{{"deletes", bp::A{bp::D{{"q", bp::D{{"ns", "db.c"}}}, {"limit", 0}}}}}));
  // Which router got the command is up to the client, so the second one is searched when the first
  // has no record of it.
  auto sent = r1->record().Named("shardCollection");
  if (sent.empty()) sent = r2->record().Named("shardCollection");
  ASSERT_FALSE(sent.empty());
  std::string body = quarn::bson::Raw::View(quarn::bson::ByteView(sent.back().body.data(), sent.back().body.size())).String();
  EXPECT_EQ(body.find("collectionUUID"), std::string::npos) << "no UUID given, none sent: " << body;
  EXPECT_EQ(lc.LinesWithMessage("A previous shardCollection command on the namespace db.c failed, cleaning up "
                                "partially written chunks")
                .size(),
            1u);
  (void)dst.Disconnect(ctx);
}

// A router that keeps answering code 51 ends the retries after ten attempts, each with its clean-up, instead of
// resetting their time budget for ever (it would give in after twenty here).
TEST(Sharding, ShardCollectionGivesUpOnARouterThatKeepsAskingForManualIntervention) {
  LoggedCtx lc;
  base::FakeClock clock;
  clock.SetAutoAdvance(true);  // the retries' pauses pass at once
  // The root has to be replaced before lc.Make() so that ctx, and with it the retryer's pauses and
  // time budget, runs on the fake clock.
  lc.root = base::Context::Background(clock);
  opcontext::C ctx = lc.Make();
  std::atomic<int> shardCalls{0}, deletes{0}, flushes{0};
  // The router would accept the 21st call. An attempt limit that stopped working would therefore
  // show up as a success with too many calls, and not as a test that never ends.
  std::map<std::string, CannedFn> cmds{
      {"shardCollection", [&](const bp::D&) { return ++shardCalls <= 20 ? Canned{{}, 51} : Canned{}; }},
      {"delete",
       [&](const bp::D&) {
         ++deletes;
         return Canned{{{"n", 0}}};
       }},
      {"flushRouterConfig", [&](const bp::D&) {
         ++flushes;
         return Canned{};
       }}};
  auto router = StartLone(qs::Mode::kRouter, cmds);
  auto dst = ConnectURI<access::handles::DestinationClient>(ctx, LoneURI(*router, false), access::handles::DestinationClientType);
  LabeledError err = access::sharding::ShardCollectionGeneric(ctx, retry::Retryer::New(std::chrono::seconds(30)), dst, "db",
                                                      "c", quarnlib::uuid::UUID{}, bp::D{{"a", 1}}, false,
                                                      bp::D{{"locale", "simple"}}, true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith("shardCollection of db.c failed with code 51 10 times, even after "
                                                 "cleaning up the partially written chunks: "));
  EXPECT_EQ(shardCalls.load(), 10);
  // Nine and not ten: a clean-up runs between two attempts, and after the tenth refusal the
  // function returns its error without another one.
  EXPECT_EQ(deletes.load(), 9);
  // The flush belongs to a successful shardCollection, which never happens here.
  EXPECT_EQ(flushes.load(), 0) << "nothing was sharded";
  (void)dst.Disconnect(ctx);
}

// Calls the function once without and once with a primary shard, and checks the exact fields the
// router receives.
TEST(Sharding, EnableShardingWithoutAPrimaryShardSendsTheNameAlone) {
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  bp::D got;
  auto router = StartLone(qs::Mode::kRouter, {{"enableSharding", [&](const bp::D& cmd) {
                                                 // Each call replaces the whole document, so the
                                                 // checks after the second call do not see fields of
                                                 // the first.
                                                 got = cmd;
                                                 return Canned{};
                                               }}});
  auto dst = ConnectURI<access::handles::DestinationClient>(ctx, LoneURI(*router, false), access::handles::DestinationClientType);
  ASSERT_FALSE(access::sharding::EnableShardingWithPrimaryShard(ctx, QuickRetryer(), "db", dst, {}));
  // Stops the test before got[0] is read if the router was never called.
  ASSERT_FALSE(got.empty());
  // The command's name has to be the first key of the document, so its position is checked and not
  // just its presence.
  EXPECT_EQ(got[0].Key, "enableSharding");
  for (const auto& e : got) EXPECT_NE(e.Key, "primaryShard");
  ASSERT_FALSE(access::sharding::EnableShardingWithPrimaryShard(ctx, QuickRetryer(), "db", dst, quarnlib::option::Some(std::string("sh1"))));
  EXPECT_EQ(got[1].Key, "primaryShard");
  (void)dst.Disconnect(ctx);
}

// Gives the replica-set tests of the sharding functions a suite name of their own; it adds nothing
// to AccessTest.
class ShardingRS : public AccessTest {};

TEST_F(ShardingRS, NewerSourcesAreNotRefreshedAndUnknownUUIDsHaveNoEntry) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  // Clears what connecting has already sent, since a hello from that time would make the check
  // below fail.
  clusters->source->ClearReceived();
  auto [refreshed, err] = access::sharding::MaybeRefreshAllSourceQuarnsInstances(ctx, QuickRetryer(), source);
  EXPECT_FALSE(err);
  EXPECT_FALSE(refreshed);
  EXPECT_TRUE(clusters->source->Received("hello").empty() && clusters->source->Received("addShard").empty());
  // A freshly generated UUID matches no collection. The result must then be an empty option
  // without an error, so callers have to check both.
  auto [entry, eerr] = access::sharding::GetConfigCollectionsEntry(ctx, QuickRetryer(), source, quarnlib::uuid::New(), {});
  EXPECT_FALSE(eerr) << eerr.Error();
  EXPECT_TRUE(entry.IsNone());
}

// Entries are database, then collection, then a number. Removing found.c and absent.y leaves
// absent.x, and removing from the unknown database nodb changes nothing.
TEST(ShardingSpecChecker, EntriesThatMatchedNothingRemain) {
  std::map<std::string, std::map<std::string, int>> entries{{"found", {{"c", 1}}}, {"absent", {{"x", 1}, {"y", 2}}}};
  auto checker = access::sharding::NewSpecChecker(entries);
  checker.Remove("found", "c");
  checker.Remove("nodb", "c");
  checker.Remove("absent", "y");
  EXPECT_EQ(checker.GetNamespaces(), std::vector<std::string>{"absent.x"});
}

// _id is appended only when the shard key lacks it, whatever its value, and the reserved key
// always comes last. So {a: 1} gains two fields, while {_id: "hashed"} keeps its hashed _id and
// gains one.
TEST(DummyIndex, KeysOfTheNewerForm) {
  struct Case {
    bp::D shardKey;
    bp::D want;
  } cases[] = {
      {{{"a", 1}}, {{"a", 1}, {"_id", 1}, {"kelvane_key_reserved", 1}}},
      {{{"_id", "hashed"}}, {{"_id", "hashed"}, {"kelvane_key_reserved", 1}}},
      {{{"a", 1}, {"_id", 1}}, {{"a", 1}, {"_id", 1}, {"kelvane_key_reserved", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(access::placeholder_indexes::NewerDummyShardKey(c.shardKey)), textOf(c.want));
}

class DummyIndexes : public AccessTest {
 protected:
  // Lists the names as the server holds them, in the order it returns them, so tests can check the
  // real indexes and not only the commands sent.
  std::vector<std::string> IndexNames() {
    base::Context ctx = base::Context::Background();
    auto cursor = destination.GetClient()->Database("db").RunCommandCursor(ctx, bp::D{{"listIndexes", "c"}});
    // ASSERT macros work only in functions returning void. This helper returns a value, so it
    // records the failure and then leaves with an empty list.
    EXPECT_TRUE(cursor.ok());
    std::vector<std::string> out;
    if (!cursor.ok()) return out;
    while ((*cursor)->Next(ctx)) out.push_back((*cursor)->Current.Lookup("name").StringValueOK().value_or(""));
    return out;
  }
};

// Takes the two indexes through their whole life on one collection: created, met by a conflict,
// left alone, dropped, and dropped again when already gone.
TEST_F(DummyIndexes, CreatedOnceConflictsIgnoredAndRemovedAtCommit) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  ASSERT_FALSE(destination.Database("db").CreateCollection(ctx, "c"));
  // The functions below take the collection's UUID along with its name, so it is read back from
  // the server. MustGet relies on the collection having been created just before.
  auto [type, uuid, gerr] = access::collections::GetCollectionUUID(ctx, QuickRetryer(), destination, "db", "c");
  ASSERT_FALSE(gerr);
  const quarnlib::uuid::UUID u = uuid.MustGet();

  ASSERT_FALSE(access::placeholder_indexes::CreateDummyShardIndex(ctx, QuickRetryer(), destination, "db", "c", u, bp::D{{"a", 1}}));
  ASSERT_FALSE(access::placeholder_indexes::CreateDummyCollationIndexForOlderSourceVersions(ctx, QuickRetryer(), destination, "db", "c", u));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"_id_", "_kelvane_dummy_shard_key_index",
                                                    "_kelvane_older_versions_dummy_collation_index"}));
  // The first createIndexes command is the one for the shard key index, so the two options below
  // are checked on that index and not on the collation one.
  auto sent = clusters->destination->Received("createIndexes");
  ASSERT_FALSE(sent.empty());
  std::string body =
      quarn::bson::Raw::View(quarn::bson::ByteView(sent.front().body.data(), sent.front().body.size())).String();
  EXPECT_NE(body.find("\"commitQuorum\": \"majority\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"collation\": {\"locale\": \"simple\"}"), std::string::npos) << body;

  // The same name with another key: the server's index conflict counts as success, with one line.
  lc.Mark();
  // The index already exists with a key starting with a, and this call asks for b. The function
  // must report no error and leave the conflict visible only in the log.
  LabeledError again =
      access::placeholder_indexes::CreateDummyShardIndexForNewerVersions(ctx, QuickRetryer(), destination, "db", "c", {}, bp::D{{"b", 1}});
  EXPECT_FALSE(again) << again.Error();
  EXPECT_EQ(lc.LinesWithMessage("Ignoring the index-conflict server response when creating the dummy shard index.").size(),
            1u);

  clusters->destination->ClearReceived();
  // With both flags false no dropIndexes command may be sent at all. The record was cleared first,
  // so even one would show.
  access::placeholder_indexes::RemoveDummyIndexes(ctx, QuickRetryer(), destination, "db", "c", u, false, false);
  EXPECT_TRUE(clusters->destination->Received("dropIndexes").empty());

  lc.Mark();
  access::placeholder_indexes::RemoveDummyIndexes(ctx, QuickRetryer(), destination, "db", "c", u, true, true);
  auto drops = clusters->destination->Received("dropIndexes");
  // With both flags true each index is dropped by its own command, the shard key index first.
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_NE(quarn::bson::Raw::View(quarn::bson::ByteView(drops[0].body.data(), drops[0].body.size()))
                .String()
                .find("_kelvane_dummy_shard_key_index"),
            std::string::npos);
  EXPECT_EQ(IndexNames(), std::vector<std::string>{"_id_"});
  // Absent now: a debug line each, no warning.
  lc.Mark();
  // Repeating the removal must be harmless: the missing indexes are expected, so the function logs
  // them and raises no warning.
  access::placeholder_indexes::RemoveDummyIndexes(ctx, QuickRetryer(), destination, "db", "c", u, true, true);
  EXPECT_EQ(lc.LinesWithMessage("Index did not exist. (This is fine and expected.)").size(), 2u);
  for (const auto& l : lc.Lines()) EXPECT_NE(l.value("level", ""), "warn") << l.dump();
}

// An index whose support of the shard key the test decides.
class FakeCandidate final : public access::placeholder_indexes::ShardKeySupportCandidate {
 public:
  // asked is a borrowed counter shared by all candidates of a test, so it must outlive them.
  FakeCandidate(std::string name, bool supports, int* asked) : name_(std::move(name)), supports_(supports), asked_(asked) {}
  std::string Name() const override { return name_; }
  std::string ExtJSON() const override { return "{\"name\":\"" + name_ + "\"}"; }
  std::pair<bool, LabeledError> SupportsShardKey(const opcontext::C&, const bp::D&, const access::handles::DestinationClient&,
                                                 const retry::Retryer&) const override {
    // Counts through the pointer, which a const method may do because the int itself is not const.
    // The counter shows how many candidates the decision consulted.
    ++*asked_;
    return {supports_, nullptr};
  }

 private:
  std::string name_;
  bool supports_;
  int* asked_;
};

TEST(DummyIndexDecision, StopsAtTheFirstSupportingIndex) {
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  int asked = 0;
  // Builds candidates i0, i1 and so on in the order of the given answers, all counting into asked.
  auto make = [&](std::vector<bool> supports) {
    std::vector<std::shared_ptr<const access::placeholder_indexes::ShardKeySupportCandidate>> out;
    for (size_t i = 0; i < supports.size(); ++i)
      out.push_back(std::make_shared<FakeCandidate>("i" + std::to_string(i), supports[i], &asked));
    return out;
  };
  auto key = quarnlib::option::Some(bp::D{{"a", 1}});
  // This client is never connected. That is enough here because the fake candidates ignore the
  // client they are given.
  access::handles::DestinationClient none;
  EXPECT_TRUE(access::placeholder_indexes::ShouldCreateDummyIndexForCollectionDuringInitialization(ctx, QuickRetryer(), none, false,
                                                                                  make({true}), key, "db", "c")
                  .first);
  EXPECT_EQ(asked, 0) << "indexes not replicated: no check";
  // Neither index supports the key, so both are asked and the answer is to create the dummy index.
  EXPECT_TRUE(access::placeholder_indexes::ShouldCreateDummyIndexForCollectionDuringInitialization(ctx, QuickRetryer(), none, true,
                                                                                  make({false, false}), key, "db", "c")
                  .first);
  EXPECT_EQ(asked, 2);
  asked = 0;
  // i0 says no and i1 says yes, so no dummy index is needed. The count of 2 shows that i2 was
  // never asked.
  EXPECT_FALSE(access::placeholder_indexes::ShouldCreateDummyIndexForCollectionDuringInitialization(
                   ctx, QuickRetryer(), none, true, make({false, true, false}), key, "db", "c")
                   .first);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace kelvane::access::testing
