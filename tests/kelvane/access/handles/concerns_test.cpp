// The per-command concerns of the database handles: the rewrite itself on handles whose concerns each case
// chooses, and what the servers receive through real handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvane/access/access_fixture.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace kelvane::access::handles {
namespace {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;
using access::testing::AccessTest;
using access::testing::LoggedCtx;
using versionflags::PerClientVersionFlag;

// A driver database handle with the given concerns; its client never connects.
quarn::Database handleWith(std::shared_ptr<const quarn::readconcern::ReadConcern> rc,
                           std::shared_ptr<const quarn::writeconcern::WriteConcern> wc,
                           std::shared_ptr<const quarn::readpref::ReadPref> rp) {
  static std::shared_ptr<quarn::Client> client = [] {
    auto o = quarn::options::Client();
    o->ApplyURI("quarndb://127.0.0.1:1/");
    return quarn::Client::NewClient({o}).value();
  }();
  quarn::options::DatabaseOptions o;
  o.SetReadConcern(std::move(rc)).SetWriteConcern(std::move(wc)).SetReadPreference(std::move(rp));
  return client->Database("db", {o});
}

std::shared_ptr<const quarn::writeconcern::WriteConcern> wcOf(std::variant<std::monostate, int64_t, std::string> w,
                                                              std::optional<bool> j, std::chrono::nanoseconds t) {
  auto wc = std::make_shared<quarn::writeconcern::WriteConcern>();
  wc->W = std::move(w);
  wc->Journal = j;
  wc->WTimeout = t;
  return wc;
}

std::string text(const bp::D& d) { return bp::ToString(bp::Any(d)); }

TEST(MaybeAddConcernAndReadPref, ConcernByCommandName) {
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  auto secondary = quarn::readpref::Secondary().value();
  auto majority = wcOf(std::string("majority"), true, std::chrono::seconds(120));
  quarn::Database db = handleWith(quarn::readconcern::Majority(), majority, secondary);
  struct Case {
    bp::D cmd;
    std::string want;
    bool readPrefAdded;
  } cases[] = {
      {bp::D{{"find", "c"}, {"filter", bp::D{}}}, "[{find c} {filter []} {readConcern [{level majority}]}]", true},
      {bp::D{{"aggregate", "c"}}, "[{aggregate c} {readConcern [{level majority}]}]", true},
      {bp::D{{"listCollections", 1}}, "[{listCollections 1} {readConcern [{level majority}]}]", true},
      {bp::D{{"insert", "c"}}, "[{insert c} {writeConcern [{w majority} {j true} {wtimeout 120000}]}]", false},
      {bp::D{{"updateUser", "u"}}, "[{updateUser u} {writeConcern [{w majority} {j true} {wtimeout 120000}]}]", false},
      {bp::D{{"hello", 1}}, "[{hello 1}]", false},
      {bp::D{{"configureFailPoint", "x"}}, "[{configureFailPoint x}]", false},
      // A concern of the caller's own, in any position, wins; then even an unknown name runs.
      {bp::D{{"insert", "c"}, {"writeConcern", bp::D{{"w", 1}}}, {"x", 1}}, "[{insert c} {writeConcern [{w 1}]} {x 1}]",
       false},
      {bp::D{{"notInTheTable", 1}, {"readConcern", bp::D{}}}, "[{notInTheTable 1} {readConcern []}]", false},
      {bp::D{{"find", "c"}, {"readConcern", bp::D{{"level", "local"}}}}, "[{find c} {readConcern [{level local}]}]",
       true},
  };
  for (const Case& c : cases) {
    auto [out, opts] = MaybeAddConcernAndReadPref(ctx, db, c.cmd, {});
    EXPECT_EQ(text(out), c.want) << text(c.cmd);
    ASSERT_EQ(opts.size(), c.readPrefAdded ? 1u : 0u) << text(c.cmd);
    if (c.readPrefAdded) {
      EXPECT_EQ(opts[0].ReadPreference, secondary);
    }
  }
  // The caller's command keeps its own fields.
  bp::D cmd{{"insert", "c"}};
  (void)MaybeAddConcernAndReadPref(ctx, db, cmd, {});
  EXPECT_EQ(text(cmd), "[{insert c}]");
}

TEST(MaybeAddConcernAndReadPref, WriteConcernFieldsFollowTheHandle) {
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  struct Case {
    std::shared_ptr<const quarn::writeconcern::WriteConcern> wc;
    std::string want;
  } cases[] = {
      {wcOf(std::string("majority"), true, std::chrono::milliseconds(1500)), "[{w majority} {j true} {wtimeout 1500}]"},
      // Below one millisecond the time-out is left out; an unset journal is false.
      {wcOf(std::string("majority"), std::nullopt, std::chrono::microseconds(999)), "[{w majority} {j false}]"},
      {wcOf(int64_t{2}, false, std::chrono::nanoseconds(0)), "[{w 2} {j false}]"},
  };
  for (const Case& c : cases) {
    quarn::Database db = handleWith(quarn::readconcern::Majority(), c.wc, quarn::readpref::Primary());
    auto [out, opts] = MaybeAddConcernAndReadPref(ctx, db, bp::D{{"delete", "c"}}, {});
    ASSERT_EQ(out.size(), 2u);
    const bp::D* wc = out[1].Value.Get<bp::D>();
    ASSERT_NE(wc, nullptr);
    EXPECT_EQ(text(*wc), c.want);
    if (wc->size() == 3) {
      EXPECT_TRUE((*wc)[2].Value.Is<int64_t>()) << "wtimeout is a 64-bit integer";
    }
  }
}

TEST(MaybeAddConcernAndReadPref, ACallersReadPreferenceInAnyOptionsIsKept) {
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  quarn::Database db = handleWith(quarn::readconcern::Majority(), nullptr, quarn::readpref::Secondary().value());
  auto nearest = quarn::readpref::PrimaryPreferred().value();
  std::vector<quarn::options::RunCmdOptions> given = {quarn::options::RunCmdOptions(),
                                                      quarn::options::RunCmdOptions().SetReadPreference(nearest)};
  auto [out, opts] = MaybeAddConcernAndReadPref(ctx, db, bp::D{{"find", "c"}}, given);
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[1].ReadPreference, nearest);
  EXPECT_EQ(opts[0].ReadPreference, nullptr);
}

class ConcernDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static opcontext::C stderrCtx() {
    static auto flags = std::make_shared<flagvalues::HiddenFlagValues>();
    return opcontext::New(base::Context::Background(), nullptr,
                          logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kInfo), flags,
                          "kelvane_reserved_for_internal_use", "");
  }
};

TEST_F(ConcernDeathTest, AnUnknownCommandOutsideASessionEndsTheProcess) {
  quarn::Database db = handleWith(quarn::readconcern::Majority(), nullptr, quarn::readpref::Primary());
  EXPECT_EXIT((void)MaybeAddConcernAndReadPref(stderrCtx(), db, bp::D{{"dropDatabase", 1}}, {}),
              ::testing::ExitedWithCode(1),
              R"("invariantError".*"message":"did not find the 'dropDatabase' command in the commandToConcernMap")");
}

TEST_F(ConcernDeathTest, AReadOnAHandleWithoutReadConcernEndsTheProcess) {
  quarn::Database db =
      handleWith(std::make_shared<quarn::readconcern::ReadConcern>(), nullptr, quarn::readpref::Primary());
  EXPECT_EXIT((void)MaybeAddConcernAndReadPref(stderrCtx(), db, bp::D{{"find", "c"}}, {}), ::testing::ExitedWithCode(1),
              R"("message":"database handle must have a non-empty read concern")");
}

TEST(OlderVersions, UnsupportedParametersAreRemovedAlsoFromExplain) {
  bp::D cmd{{"explain", bp::D{{"find", "c"}, {"collectionUUID", 1}, {"commitQuorum", 1}}},
            {"collectionUUID", 2},
            {"commitQuorum", 3},
            {"x", 4}};
  struct Case {
    quarnlib::versions::ServerVersion version;
    bool pre60GA;
    std::string older;   // maybeModifyCommandForOlderVersions
    std::string source;  // omitCollUUIDParamForPre60Sources
  } cases[] = {
      {{5, 0}, false, "[{explain [{find c}]} {x 4}]", "[{explain [{find c} {commitQuorum 1}]} {commitQuorum 3} {x 4}]"},
      // pre60GA keeps commitQuorum supported below 6.0.
      {{5, 0},
       true,
       "[{explain [{find c} {commitQuorum 1}]} {commitQuorum 3} {x 4}]",
       "[{explain [{find c} {commitQuorum 1}]} {commitQuorum 3} {x 4}]"},
      {{6, 0}, false, text(cmd), text(cmd)},
      {{7, 0}, true, text(cmd), text(cmd)},
  };
  for (const Case& c : cases) {
    auto flags = versionflags::CreatePerClientVersionFlags(c.version, c.pre60GA);
    EXPECT_EQ(text(maybeModifyCommandForOlderVersions(flags, cmd)), c.older) << c.version.String() << c.pre60GA;
    EXPECT_EQ(text(omitCollUUIDParamForPre60Sources(flags, cmd)), c.source) << c.version.String() << c.pre60GA;
  }
  // A client made without a flag set changes nothing.
  EXPECT_EQ(text(maybeModifyCommandForOlderVersions(versionflags::PerClientVersionFlags(), cmd)), text(cmd));
}

// ---- On the wire --------------------------------------------------------------------------------------------

// A field of a received command, in its text form; "<absent>" when it is not there.
std::string fieldOf(quarn::bsoncore::Document body, std::string_view key) {
  auto v = body.LookupErr(key);
  return v.ok() ? v->String() : "<absent>";
}

class ConcernsOnTheWire : public AccessTest {};

TEST_F(ConcernsOnTheWire, WritesGetMajorityJournalAndTimeoutReadsTheirLevel) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  const std::string wantWC = R"({"w": "majority", "j": true, "wtimeout": {"$numberLong": "120000"}})";
  struct Case {
    bp::D cmd;
    std::string db;
    std::string srcField;  // "writeConcern", "readConcern" or "" for none
    std::string src;
    std::string dst;
  } cases[] = {
      {bp::D{{"create", "c1"}}, "db", "writeConcern", wantWC, wantWC},
      {bp::D{{"insert", "c1"}, {"documents", bp::A{bp::D{{"_id", 1}}}}}, "db", "writeConcern", wantWC, wantWC},
      {bp::D{{"update", "c1"}, {"updates", bp::A{bp::D{{"q", bp::D{}}, {"u", bp::D{{"$set", bp::D{{"a", 1}}}}}}}}},
       "db", "writeConcern", wantWC, wantWC},
      {bp::D{{"createIndexes", "c1"}, {"indexes", bp::A{bp::D{{"key", bp::D{{"a", 1}}}, {"name", "a_1"}}}}}, "db",
       "writeConcern", wantWC, wantWC},
      {bp::D{{"collMod", "c1"}}, "db", "writeConcern", wantWC, wantWC},
      {bp::D{{"dropIndexes", "c1"}, {"index", "a_1"}}, "db", "writeConcern", wantWC, wantWC},
      {bp::D{{"delete", "c1"}, {"deletes", bp::A{bp::D{{"q", bp::D{}}, {"limit", 0}}}}}, "db", "writeConcern", wantWC,
       wantWC},
      {bp::D{{"renameCollection", "db.c1"}, {"to", "db.c2"}}, "admin", "writeConcern", wantWC, wantWC},
      {bp::D{{"drop", "c2"}}, "db", "writeConcern", wantWC, wantWC},
      {bp::D{{"appendOplogNote", 1}, {"data", bp::D{{"x", 1}}}}, "admin", "writeConcern", wantWC, wantWC},
      {bp::D{{"find", "c1"}}, "db", "readConcern", R"({"level": "majority"})", R"({"level": "linearizable"})"},
      {bp::D{{"aggregate", "c1"}, {"pipeline", bp::A{}}, {"cursor", bp::D{}}}, "db", "readConcern",
       R"({"level": "majority"})", R"({"level": "linearizable"})"},
      {bp::D{{"listCollections", 1}}, "db", "readConcern", R"({"level": "majority"})", R"({"level": "linearizable"})"},
      {bp::D{{"buildInfo", 1}}, "admin", "", "", ""},
      {bp::D{{"listDatabases", 1}}, "admin", "", "", ""},
      {bp::D{{"replSetGetStatus", 1}}, "admin", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string name = c.cmd.front().Key;
    for (bool onSource : {true, false}) {
      testsupport::Cluster& cluster = onSource ? *clusters->source : *clusters->destination;
      UnsafeDatabase db = onSource ? static_cast<UnsafeDatabase>(source.Database(c.db))
                                   : static_cast<UnsafeDatabase>(destination.Database(c.db));
      if (name == "find" || name == "aggregate" || name == "listCollections") {
        auto [cur, err] = db.RunCommandCursor(ctx, c.cmd);
        ASSERT_FALSE(err) << name << ": " << err.Error();
        (void)cur->Close(ctx.Context());
      } else {
        SingleResultWithLabeledError r = db.RunCommand(ctx, c.cmd);
        ASSERT_FALSE(r.Err()) << name << ": " << r.Err().Error();
      }
      std::vector<uint8_t> keep;
      quarn::bsoncore::Document body = AccessTest::LastBody(cluster, name, &keep);
      ASSERT_FALSE(body.empty()) << name;
      const std::string want = onSource ? c.src : c.dst;
      if (c.srcField.empty()) {
        EXPECT_EQ(fieldOf(body, "writeConcern"), "<absent>") << name;
        EXPECT_EQ(fieldOf(body, "readConcern"), "<absent>") << name;
      } else {
        EXPECT_TRUE(access::testing::SameJSON(fieldOf(body, c.srcField), want))
            << name << (onSource ? " on the source" : " on the destination");
      }
    }
  }
}

TEST_F(ConcernsOnTheWire, InsideASessionNoConcernIsAdded) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  LabeledError err = destination.UseSession(ctx, [&](const opcontext::C& sctx) -> base::Status {
    auto [cur, cerr] = destination.Database("db").RunCommandCursor(sctx, bp::D{{"find", "c"}});
    if (cerr) return cerr.AsError();
    (void)cur->Close(sctx.Context());
    SingleResultWithLabeledError r = destination.Database("db").RunCommand(sctx, bp::D{{"create", "c"}});
    return r.Err().AsError();
  });
  ASSERT_FALSE(err) << err.Error();
  std::vector<uint8_t> keep;
  quarn::bsoncore::Document find = AccessTest::LastBody(*clusters->destination, "find", &keep);
  EXPECT_EQ(fieldOf(find, "readConcern"), "<absent>");
  EXPECT_NE(fieldOf(find, "lsid"), "<absent>");
  std::vector<uint8_t> keep2;
  quarn::bsoncore::Document create = AccessTest::LastBody(*clusters->destination, "create", &keep2);
  EXPECT_EQ(fieldOf(create, "writeConcern"), "<absent>");
}

TEST_F(ConcernsOnTheWire, OlderServersLoseTheParametersTheyLack) {
  struct Case {
    std::string version;
    bool pre60GA;
    // Whether each parameter reaches the source, then the destination.
    bool srcUUID, srcQuorum, dstUUID, dstQuorum;
  } cases[] = {
      {"5.0.28", false, false, false, false, false},
      {"5.0.28", true, false, true, true, true},
      {"6.0.17", false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + (c.pre60GA ? " pre60GA" : ""));
    StartClusters({.version = c.version}, {.version = c.version});
    lc.flags->Pre60GA = c.pre60GA;
    opcontext::C ctx = lc.Make();
    const bp::D cmd{{"createIndexes", "c"},
                    {"indexes", bp::A{bp::D{{"key", bp::D{{"a", 1}}}, {"name", "a_1"}}}},
                    {"collectionUUID", bp::Binary{4, std::vector<uint8_t>(16, 1)}},
                    {"commitQuorum", "majority"}};
    (void)source.Database("db").RunCommand(ctx, cmd).Err();
    (void)destination.Database("db").RunCommand(ctx, cmd).Err();
    std::vector<uint8_t> k1, k2;
    quarn::bsoncore::Document src = AccessTest::LastBody(*clusters->source, "createIndexes", &k1);
    quarn::bsoncore::Document dst = AccessTest::LastBody(*clusters->destination, "createIndexes", &k2);
    EXPECT_EQ(fieldOf(src, "collectionUUID") != "<absent>", c.srcUUID);
    EXPECT_EQ(fieldOf(src, "commitQuorum") != "<absent>", c.srcQuorum);
    EXPECT_EQ(fieldOf(dst, "collectionUUID") != "<absent>", c.dstUUID);
    EXPECT_EQ(fieldOf(dst, "commitQuorum") != "<absent>", c.dstQuorum);
    TearDown();
    source = SourceClient();
    destination = DestinationClient();
    lc.flags->Pre60GA = false;
  }
}

}  // namespace
}  // namespace kelvane::access::handles
