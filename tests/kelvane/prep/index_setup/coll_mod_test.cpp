// Index constraints given back by collMod against a quarnsim destination: the commands of each of the three
// phases for the stored options, the name the destination's UUID lookup gives, a dropped collection, a missing
// map entry, the shard-key refusal, and "buildIndexes" set to never.
#include "kelvane/prep/index_setup/coll_mod.h"

#include <algorithm>

#include "kelvane/prep/indexes/index_correction.h"
#include "tests/kelvane/prep/destination_fixture.h"

namespace kelvane::prep::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using prep::indexes::IndexCollModOptions;

class CollModTest : public DestinationTest {
 protected:
  void SetUp() override {
    DestinationTest::SetUp();
    auto& d = *clusters->destination;
    // The destination collection as index initialization leaves it: no constraints, placeholder time-to-live.
    RunJSON(d, "d", R"({"create": "c"})");
    RunRelaxed(d, "d", R"({"createIndexes": "c", "indexes": [
        {"key": {"a": 1}, "name": "u", "expireAfterSeconds": 1654368606},
        {"key": {"e": 1}, "name": "p"},
        {"key": {"f": 1}, "name": "z", "expireAfterSeconds": 1654368606}]})");
    dstUUID = UUIDOf(d, "d", "c");
    // The map still holds the name the collection had when it was created.
    state::globalstate::UUIDEntry entry;
    entry.SrcUUID = srcUUID;
    entry.DstUUID = dstUUID;
    entry.SrcDBName = "d";
    entry.DstDBName = "d";
    entry.SrcCollName = "c";
    entry.DstCollName = "c";
    ASSERT_TRUE(record->UUIDMap().InsertCachedEntry(Fast(), entry));

    Store("u", IndexCollModOptions{.Unique = true, .ExpireAfterSeconds = 3600, .Hidden = true});
    Store("p", IndexCollModOptions{.PrepareUnique = true});
    Store("z", IndexCollModOptions{.ExpireAfterSeconds = 0, .Hidden = false});
  }

  void Store(const std::string& index, IndexCollModOptions opts, std::optional<quarnlib::uuid::UUID> coll = {}) {
    prep::indexes::IndexCorrectionEntry e;
    e.Key = {"d", coll.value_or(srcUUID), index};
    e.CollModOptions = opts;
    prep::indexes::IndexCorrection ic(destination, retryer);
    labelederror::LabeledError err = ic.SetIndexCorrectionEntry(Fast(), e);
    ASSERT_FALSE(err) << err.Error();
  }

  // The collMod commands the destination received since the last call, as relaxed Extended JSON, grouped by
  // index in the order each index received them.
  std::map<std::string, std::vector<std::string>> Sent() {
    std::map<std::string, std::vector<std::string>> out;
    auto bodies = Bodies(*clusters->destination, "collMod");
    for (size_t i = seen; i < bodies.size(); ++i) {
      bp::D fields = UserFields(bodies[i]);
      const bp::D* index = Field(fields, "index")->Get<bp::D>();
      out[*Field(*index, "name")->Get<std::string>()].push_back(JSON(fields));
    }
    seen = bodies.size();
    return out;
  }

  labelederror::LabeledError Run(const phase::Phase& p) {
    return prep::index_setup::DoCollModForAllIndexesWithConstraints(*record, Fast(), destination, p);
  }

  const quarnlib::uuid::UUID srcUUID = quarnlib::uuid::New();
  quarnlib::uuid::UUID dstUUID;
  size_t seen = 0;
};

TEST_F(CollModTest, EachPhaseSendsItsCommandsUnderTheCurrentName) {
  // Renamed on the destination since its entry was made: the commands follow the UUID.
  RunJSON(*clusters->destination, "admin", R"({"renameCollection": "d.c", "to": "d.c2"})");

  struct Step {
    phase::Phase p;
    std::map<std::string, std::vector<std::string>> want;
  };
  const std::vector<Step> steps = {
      {phase::WaitingForCommitComplete,
       {{"u",
         {R"({"collMod": "c2", "index": {"name": "u", "prepareUnique": true}})",
          R"({"collMod": "c2", "index": {"name": "u", "expireAfterSeconds": 3600, "hidden": true}})"}},
        {"p", {R"({"collMod": "c2", "index": {"name": "p", "prepareUnique": true}})"}},
        // A time-to-live of 0 is a value; hidden false is nothing to set.
        {"z", {R"({"collMod": "c2", "index": {"name": "z", "expireAfterSeconds": 0}})"}}}},
      {phase::WaitingForIndexConstraintEnablement,
       {{"u", {R"({"collMod": "c2", "index": {"name": "u", "unique": true}})"}}}},
      {phase::Reversing,
       {{"u",
         {R"({"collMod": "c2", "index": {"name": "u", "forceNonUnique": true}})",
          R"({"collMod": "c2", "index": {"name": "u", "expireAfterSeconds": 1654368606, "hidden": false}})"}},
        {"z", {R"({"collMod": "c2", "index": {"name": "z", "expireAfterSeconds": 1654368606}})"}}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.p.String());
    labelederror::LabeledError err = Run(s.p);
    ASSERT_FALSE(err) << err.Error();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), s.want.size());
    for (const auto& [index, cmds] : s.want) {
      ASSERT_EQ(sent[index].size(), cmds.size()) << index;
      for (size_t i = 0; i < cmds.size(); ++i) EXPECT_TRUE(access::testing::SameJSON(sent[index][i], cmds[i]));
    }
    if (s.p == phase::WaitingForIndexConstraintEnablement) {
      // After the commit's two steps the destination index has the source's constraints.
      auto idx = Indexes(*clusters->destination, "d", "c2");
      EXPECT_THAT(idx["u"], HasSubstr(R"("unique":true)"));
      EXPECT_THAT(idx["u"], HasSubstr(R"("hidden":true)"));
      EXPECT_THAT(idx["u"], HasSubstr(R"("expireAfterSeconds":3600)"));
      EXPECT_THAT(idx["z"], HasSubstr(R"("expireAfterSeconds":0)"));
    }
  }
}

TEST_F(CollModTest, ReverseKeepsATimeToLiveLongerThanThePlaceholder) {
  // The build keeps a source time-to-live longer than the placeholder; the reversal does the same, rather than
  // shortening it and expiring documents the index would keep.
  struct Case {
    std::string index;
    int32_t stored;
    int32_t reversed;
  };
  const std::vector<Case> cases = {
      {"decades", 2000000000, 2000000000},
      {"justLonger", 1654368607, 1654368607},
      {"placeholder", 1654368606, 1654368606},
      {"hour", 3600, 1654368606},
  };
  for (const Case& c : cases) {
    RunRelaxed(*clusters->destination, "d",
               fmt::format(R"({{"createIndexes": "c", "indexes": [{{"key": {{"{}": 1}}, "name": "{}",
                               "expireAfterSeconds": {}}}]}})",
                           c.index, c.index, c.stored));
    Store(c.index, IndexCollModOptions{.ExpireAfterSeconds = c.stored});
  }
  labelederror::LabeledError err = Run(phase::Reversing);
  ASSERT_FALSE(err) << err.Error();
  auto sent = Sent();
  auto idx = Indexes(*clusters->destination, "d", "c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_EQ(sent[c.index].size(), 1u);
    EXPECT_TRUE(access::testing::SameJSON(
        sent[c.index][0],
        fmt::format(R"({{"collMod": "c", "index": {{"name": "{}", "expireAfterSeconds": {}}}}})", c.index, c.reversed)))
        << sent[c.index][0];
    EXPECT_THAT(idx[c.index], HasSubstr(fmt::format(R"("expireAfterSeconds":{})", c.reversed)));
  }
}

TEST_F(CollModTest, BuildIndexesNeverReadsAndSendsNothing) {
  record->WithGlobalState([](state::globalstate::GlobalState& gs) { gs.BuildIndexes = "never"; });
  clusters->destination->ClearReceived();
  lc.Mark();
  labelederror::LabeledError err = Run(phase::WaitingForCommitComplete);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_THAT(Bodies(*clusters->destination, "find"), IsEmpty());
  EXPECT_THAT(Bodies(*clusters->destination, "aggregate"), IsEmpty());
  EXPECT_EQ(lc.LinesWithMessage("Skipping modifying index constraints because `buildIndexes` is set to never.").size(),
            1u);
}

TEST_F(CollModTest, DroppedCollectionIsSkipped) {
  RunJSON(*clusters->destination, "d", R"({"drop": "c"})");
  lc.Mark();
  labelederror::LabeledError err = Run(phase::WaitingForCommitComplete);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_THAT(Sent(), IsEmpty());
  auto lines = lc.LinesWithMessage("Database lacks a collection with this UUID. The collection was probably dropped.");
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(CollModTest, Failures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> message;  // parts of the error's text
    bool nonTransient;
  };
  const std::vector<Case> cases = {
      {"an index of a collection missing from the UUID map",
       [this] { Store("x", IndexCollModOptions{.Unique = true}, quarnlib::uuid::New()); },
       {"failed to find UUID map entry for collection with index: "}, false},
      {"a unique index the shard key does not allow",
       [this] {
         ASSERT_TRUE(
             clusters->destination->FailCommand({"collMod"}, Doc(R"({"errorCode": {"$numberInt": "72"}})"), -1).ok());
       },
       {"a unique index was set on the source that is incompatible with a selected shard key",
        "failed to modify destination index ", " using collMod command [{Key:collMod Value:c} {Key:index Value:[{Key:name"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    labelederror::LabeledError err = Run(phase::WaitingForCommitComplete);
    clusters->destination->ClearFailPoints();
    ASSERT_TRUE(err);
    for (const std::string& m : c.message) EXPECT_THAT(err.Error(), HasSubstr(m));
    auto labels = err.Labels();
    EXPECT_EQ(std::find(labels.begin(), labels.end(), labelederror::NonTransientError) != labels.end(),
              c.nonTransient);
    // The next case starts without the entry of this one.
    RunJSON(*clusters->destination, "kelvane_reserved_for_internal_use",
            R"({"delete": "indexCorrection", "deletes": [{"q": {"_id.indexName": "x"}, "limit": 0}]})");
  }
}

}  // namespace
}  // namespace kelvane::prep::testing
