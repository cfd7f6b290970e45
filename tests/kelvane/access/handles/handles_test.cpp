// The side-typed handles against quarnsim: side conversions, results passed through, the metadata on every
// handle's errors, and the operation-time statistics of timed operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvane/access/access_fixture.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/errors/classify.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::access::handles {
namespace {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;
using access::testing::AccessTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Handles : public AccessTest {};

// What a labelled error of a handle carries besides its text.
struct Meta {
  std::string side, database, collection, command;
};
void expectMeta(const LabeledError& err, const Meta& want) {
  ASSERT_TRUE(err) << want.command;
  EXPECT_EQ(err.ClientType(), want.side) << want.command;
  EXPECT_EQ(err.Database(), want.database) << want.command;
  EXPECT_EQ(err.Collection(), want.collection) << want.command;
  EXPECT_EQ(err.FailedCommand(), want.command);
}

std::vector<std::string> labelsOf(const LabeledError& err) {
  std::vector<std::string> out;
  for (const auto& l : err.Labels()) out.push_back(l.String());
  return out;
}

TEST_F(Handles, SideConversionsShareTheDriverClient) {
  StartClusters({.version = "5.0.28"});
  EXPECT_EQ(source.ClientType().String(), "source");
  EXPECT_EQ(destination.ClientType().String(), "destination");

  SourceClient same = source.AsSourceClient();
  EXPECT_EQ(same.GetClient(), source.GetClient());
  EXPECT_EQ(same.ClientType().String(), "source");

  DestinationClient other = source.AsDestinationClient();
  EXPECT_EQ(other.ClientType().String(), "destination");
  EXPECT_EQ(other.GetClient(), source.GetClient());
  EXPECT_EQ(other.GetVersion(), source.GetVersion());
  auto want = versionflags::CreatePerClientVersionFlags({5, 0}, false).Flags().FlagSet();
  EXPECT_EQ(other.VersionFlags().Flags().FlagSet(), want);
  EXPECT_TRUE(other.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::CollUUIDParameterNotSupported));

  // Errors of a converted handle name its new side.
  opcontext::C ctx = lc.Make();
  ASSERT_TRUE(clusters->source->FailCommand({"listDatabases"}, bp::D{{"errorCode", 2}}).ok());
  auto [names, err] = other.ListDatabaseNames(ctx, bp::D{});
  expectMeta(err, {"destination", "", "", "ListDatabaseNames"});
}

TEST_F(Handles, SuccessMeansNoErrorAndResultsPassThrough) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  DestinationCollection coll = destination.Database("db").Collection("c");
  auto [ins, err] = coll.InsertOne(ctx, bp::D{{"_id", 1}, {"a", 1}});
  EXPECT_TRUE(err.IsNil());
  ASSERT_TRUE(ins.has_value());
  auto [n, cerr] = coll.CountDocuments(ctx, bp::D{});
  EXPECT_TRUE(cerr.IsNil());
  EXPECT_EQ(n, 1);
  auto [names, lerr] = destination.ListDatabaseNames(ctx, bp::D{});
  EXPECT_TRUE(lerr.IsNil());
  EXPECT_THAT(names, ::testing::Contains("db"));
  EXPECT_TRUE(destination.Ping(ctx, nullptr).IsNil());
  bp::D doc;
  EXPECT_TRUE(coll.FindOne(ctx, bp::D{{"_id", 1}}).Decode(doc).IsNil());
  EXPECT_EQ(bp::ToString(bp::Any(doc)), "[{_id 1} {a 1}]");
  // The source's database handle of a source collection never auto-shards: a creation passes the check.
  SourceDatabase sdb = source.Database("db").Collection("c").Database();
  EXPECT_TRUE(sdb.CreateCollection(ctx, "made").IsNil());
}

TEST_F(Handles, ErrorsNameSideDatabaseCollectionAndOperation) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  for (testsupport::Cluster* c : {clusters->source.get(), clusters->destination.get()}) {
    ASSERT_TRUE(c->FailCommand(
        {"listDatabases", "listCollections", "aggregate", "count", "drop", "insert", "find", "distinct", "create"},
        bp::D{{"errorCode", 2}}, -1).ok());
  }
  for (bool onSource : {true, false}) {
    const std::string side = onSource ? "source" : "destination";
    UnsafeClient client = onSource ? static_cast<UnsafeClient>(source) : static_cast<UnsafeClient>(destination);
    UnsafeDatabase db = client.UnsafeDatabase("db");
    UnsafeCollection coll = db.UnsafeCollection("c");

    expectMeta(client.ListDatabases(ctx, bp::D{}).second, {side, "", "", "ListDatabases"});
    expectMeta(db.ListCollectionNames(ctx, bp::D{}).second, {side, "db", "", "ListCollectionNames"});
    expectMeta(db.ListCollectionSpecifications(ctx, bp::D{}).second, {side, "db", "", "ListCollectionSpecifications"});
    expectMeta(db.Aggregate(ctx, bp::A{}).second, {side, "db", "", "Aggregate"});
    expectMeta(db.CreateCollection(ctx, "x"), {side, "db", "", "CreateCollection"});
    expectMeta(coll.Aggregate(ctx, bp::A{}).second, {side, "db", "c", "Aggregate"});
    expectMeta(coll.CountDocuments(ctx, bp::D{}).second, {side, "db", "c", "CountDocuments"});
    expectMeta(coll.Distinct(ctx, "a", bp::D{}).second, {side, "db", "c", "Distinct"});
    expectMeta(coll.Drop(ctx), {side, "db", "c", "Drop"});
    expectMeta(coll.InsertOne(ctx, bp::D{{"_id", 1}}).second, {side, "db", "c", "InsertOne"});
    expectMeta(coll.Find(ctx, bp::D{}).second, {side, "db", "c", "Find"});
    expectMeta(coll.FindOne(ctx, bp::D{}).Err(), {side, "db", "c", "FindOne"});

    LabeledError err = coll.InsertOne(ctx, bp::D{{"_id", 1}}).second;
    EXPECT_THAT(labelsOf(err), ElementsAre("serverError"));
    EXPECT_EQ(errors::GetErrorCode(err), errors::ErrorCode(2));
    EXPECT_THAT(err.Error(), HasSubstr("failed to execute a command on the QuarnDB server"));

    // Bulk writes: the source's label keeps its capital K.
    auto model = std::make_shared<quarn::InsertOneModel>();
    model->Document = bp::D{{"_id", 2}};
    quarn::WriteModels models = {model};
    expectMeta(coll.BulkWrite(ctx, models).second, {side, "db", "c", onSource ? "BulKWrite" : "BulkWrite"});
  }
}

TEST_F(Handles, RunCommandErrorsCarryTheCommandAsGiven) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  ASSERT_TRUE(clusters->destination->FailCommand({"create"}, bp::D{{"errorCode", 2}}).ok());
  const bp::D cmd{{"create", "c"}, {"capped", false}};
  SingleResultWithLabeledError r = destination.Database("db").RunCommand(ctx, cmd);
  LabeledError err = r.Err();
  expectMeta(err, {"destination", "db", "", "RunCommand"});
  // Without the concern the handle added for the server.
  EXPECT_EQ(bp::ToString(bp::Any(err.FailedRunCommand())), "[{create c} {capped false}]");
  // The failed command's reply stays readable beside the error.
  auto [raw, rerr] = r.Raw();
  EXPECT_TRUE(rerr);
  EXPECT_EQ(raw.Lookup("code").Int32OK().value_or(0), 2);

  ASSERT_TRUE(clusters->destination->FailCommand({"find"}, bp::D{{"errorCode", 2}}).ok());
  auto [cur, cerr] = destination.Database("db").RunCommandCursor(ctx, bp::D{{"find", "c"}});
  expectMeta(cerr, {"destination", "db", "", "RunCommandCursor"});

  // A user's password never travels in an error.
  for (const char* cmdName : {"createUser", "updateUser"}) {
    LabeledError uerr = destination.Database("admin")
                            .RunCommand(ctx, bp::D{{cmdName, "bob"}, {"pwd", "s3cret-pw"}, {"roles", bp::A{}}})
                            .Err();
    ASSERT_TRUE(uerr) << cmdName;
    EXPECT_EQ(bp::ToString(bp::Any(uerr.FailedRunCommand())),
              std::string("[{") + cmdName + " bob} {pwd <REDACTED>} {roles []}]");
  }
}

TEST_F(Handles, FindOneWithoutMatchIsTheNoDocumentErrorWithMetadata) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  SingleResultWithLabeledError r = source.Database("db").Collection("none").FindOne(ctx, bp::D{{"_id", 7}});
  LabeledError err = r.Err();
  expectMeta(err, {"source", "db", "none", "FindOne"});
  EXPECT_TRUE(base::Is(err, quarn::ErrNoDocuments()));
  EXPECT_TRUE(err.FailedRunCommand().empty());
  bp::D doc;
  EXPECT_TRUE(base::Is(r.Decode(doc), quarn::ErrNoDocuments()));
  // A duplicate key is still recognised through the labels and the wrapping.
  DestinationCollection coll = destination.Database("db").Collection("c");
  ASSERT_FALSE(coll.InsertOne(ctx, bp::D{{"_id", 1}}).second);
  LabeledError dup = coll.InsertOne(ctx, bp::D{{"_id", 1}}).second;
  EXPECT_TRUE(quarn::IsDuplicateKeyError(dup));
}

TEST_F(Handles, CloneKeepsTheSideAndTakesTheOptions) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  DestinationCollection coll = destination.Database("db").Collection("c");
  quarn::options::CollectionOptions w1;
  w1.SetWriteConcern(quarn::writeconcern::W1());
  auto [clone, err] = coll.Clone({w1});
  ASSERT_FALSE(err);
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(clone->Name(), "c");
  EXPECT_EQ(clone->Database().Name(), "db");
  EXPECT_EQ(clone->UnsafeClient().ClientType().String(), "destination");
  // The clone writes with its own write concern; the handle it came from keeps the client's.
  ASSERT_FALSE(clone->InsertOne(ctx, bp::D{{"_id", 1}}).second);
  ASSERT_FALSE(coll.InsertOne(ctx, bp::D{{"_id", 2}}).second);
  auto inserts = clusters->destination->Received("insert");
  ASSERT_EQ(inserts.size(), 2u);
  auto wOf = [](const quarnsim::server::ReceivedCommand& rc) {
    quarn::bsoncore::Document body(quarn::bsoncore::ByteView(rc.body.data(), rc.body.size()));
    auto w = body.LookupErr("writeConcern", "w");
    return w.ok() ? w->String() : std::string("<absent>");
  };
  EXPECT_EQ(wOf(inserts[0]), R"({"$numberInt":"1"})");
  EXPECT_EQ(wOf(inserts[1]), R"("majority")");
}

TEST_F(Handles, OnlySourceReadsAndDestinationWritesAreTimed) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  opcontext::C timedSrc = ctx.WithTimedOp(opcontext::CollectionCopySourceReadOperation);
  opcontext::C timedDst = ctx.WithTimedOp(opcontext::CollectionCopyDestinationWriteOperation);
  auto& stats = *ctx.OpTimeStats();
  auto srcReads = [&] { return stats.CollectionCopySourceReadOpTimeStats.NumOperations(); };
  auto dstWrites = [&] { return stats.CollectionCopyDestinationWriteOpTimeStats.NumOperations(); };

  SourceCollection src = source.Database("db").Collection("c");
  DestinationCollection dst = destination.Database("db").Collection("c");
  // Not measured: no timed operation in the context, a source write, a destination read, a count.
  (void)src.InsertOne(ctx, bp::D{{"_id", 1}});
  (void)src.Find(ctx, bp::D{});
  (void)src.InsertOne(timedSrc, bp::D{{"_id", 2}});
  (void)dst.Find(timedDst, bp::D{});
  (void)dst.CountDocuments(timedDst, bp::D{});
  EXPECT_EQ(srcReads(), 0);
  EXPECT_EQ(dstWrites(), 0);

  auto [cur, err] = src.Find(timedSrc, bp::D{});
  ASSERT_FALSE(err);
  (void)src.FindOne(timedSrc, bp::D{}).Err();
  EXPECT_EQ(srcReads(), 2);

  (void)dst.InsertOne(timedDst, bp::D{{"_id", 1}});
  (void)dst.UpdateOne(timedDst, bp::D{{"_id", 1}}, bp::D{{"$set", bp::D{{"a", 1}}}});
  (void)dst.FindOneAndDelete(timedDst, bp::D{{"_id", 1}}).Err();
  // A failed write is measured too.
  ASSERT_TRUE(clusters->destination->FailCommand({"insert"}, bp::D{{"errorCode", 2}}).ok());
  EXPECT_TRUE(dst.InsertMany(timedDst, {bp::D{{"_id", 3}}}).second);
  (void)dst.Drop(timedDst);
  EXPECT_EQ(dstWrites(), 5);

  // Commands are measured on both sides.
  (void)source.Database("admin").RunCommand(timedSrc, bp::D{{"buildInfo", 1}}).Err();
  (void)destination.Database("admin").RunCommand(timedDst, bp::D{{"buildInfo", 1}}).Err();
  EXPECT_EQ(srcReads(), 3);
  EXPECT_EQ(dstWrites(), 6);
}

TEST_F(Handles, SessionErrorsNameSideIdentifierAndOperation) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  auto [ss, serr] = source.StartSession("FetchOuterBounds");
  ASSERT_FALSE(serr);
  ASSERT_FALSE(ss.StartTransaction());
  LabeledError twice = ss.StartTransaction();
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice.ClientType(), "source");
  EXPECT_EQ(twice.FailedCommand(), "StartSession");
  EXPECT_EQ(twice.TransactionIdentifier(), "FetchOuterBounds");
  EXPECT_EQ(twice.Database(), "");
  ss.EndSession(ctx.Context());

  auto [ds, derr] = destination.StartSession("persistSyncedMetadata");
  ASSERT_FALSE(derr);
  ASSERT_FALSE(ds.StartTransaction());
  EXPECT_EQ(ds.StartTransaction().FailedCommand(), "StartTransaction");
  ds.EndSession(ctx);
  LabeledError after = ds.AdvanceOperationTime(bp::Timestamp{5, 1});
  ASSERT_TRUE(after);
  EXPECT_EQ(after.ClientType(), "destination");
  EXPECT_EQ(after.FailedCommand(), "AdvanceOperationTIme");
  EXPECT_EQ(after.TransactionIdentifier(), "persistSyncedMetadata");
  EXPECT_EQ(ds.AdvanceClusterTime(quarn::bsoncore::OwnedDocument()).FailedCommand(), "AdvanceClusterTime");
}

TEST(IsVantor, HostsUnderTheServiceDomainsAfterLowerCasing) {
  struct Case {
    const char* uri;
    bool want;
  } cases[] = {
      {"quarndb+srv://u:p@cluster0.abcde.quarndb.net/?retryWrites=true", true},
      {"quarndb://h1.VANTOR.QUARNDB.COM:27017,h2:27017/", true},
      {"quarndb://quarndb.net/", true},
      {"quarndb://a:1,b.quarndb-dev.net:2/", true},
      // The domain must end the host name, at a label boundary.
      {"quarndb://quarndb.net.example.org:1/", false},
      {"quarndb://evilquarndb.net:1/", false},
      {"quarndb://h.quarndb.network/", false},
      {"quarndb://localhost:27017/?appName=quarndb.net", false},
      // The user information is no part of the host list.
      {"quarndb://quarndb.net:secret@localhost:1/", false},
      {"quarndb://h%zz:1/", false},
      {"quarndb://h\n.quarndb.net/", false},
      {"", false},
      {"localhost:27017", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isVantor(c.uri), c.want) << c.uri;
}

TEST_F(Handles, IsConnectedToVantorReadsTheParsedConnectionString) {
  StartClusters();
  EXPECT_FALSE(source.IsConnectedToVantor());
  // Options without a parsed connection string have no host.
  DestinationClient noURI =
      NewDestinationClient(destination.GetClient(), std::make_shared<quarn::options::ClientOptions>(), {6, 0}, false);
  EXPECT_FALSE(noURI.IsConnectedToVantor());
}

}  // namespace
}  // namespace kelvane::access::handles
