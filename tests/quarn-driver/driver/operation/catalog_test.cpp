// Catalog and index commands, the transaction-end and session commands and the reads with a single reply:
// documents as quarnsim records them, results, and replies of the wrong shape from scripted connections.
#include <gtest/gtest.h>

#include "quarn-driver/driver/operation/count.h"
#include "quarn-driver/driver/operation/create.h"
#include "quarn-driver/driver/operation/distinct.h"
#include "quarn-driver/driver/operation/drop.h"
#include "quarn-driver/driver/operation/indexes.h"
#include "quarn-driver/driver/operation/insert.h"
#include "quarn-driver/driver/operation/list_databases.h"
#include "quarn-driver/driver/operation/op_fixture.h"
#include "quarn-driver/driver/operation/search_index.h"
#include "quarn-driver/driver/operation/transaction.h"

namespace quarn::driver::catalog_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;
using namespace quarn::driver::operation;
using quarnsim::server::ReceivedCommand;

// Builds a bare int32 value. AppendInt32 writes only the value bytes, with neither type byte nor
// key, so the type has to travel beside them in the OwnedValue. Int32Value(3) holds the bytes 3,
// 0, 0, 0, because BSON integers are little-endian.
OwnedValue Int32Value(int32_t v) {
  Buffer b;
  bsoncore::AppendInt32(b, v);
  return OwnedValue{bsoncore::Type::Int32, b};
}
// The same for a string. The bytes are an int32 length that counts the closing NUL, then the text,
// then the NUL, so "x_1" takes 4 + 4 = 8 bytes.
OwnedValue StringValue(std::string_view s) {
  Buffer b;
  bsoncore::AppendString(b, s);
  return OwnedValue{bsoncore::Type::String, b};
}

std::string RecordedKeys(Sim& s, std::string_view name) {
  std::vector<ReceivedCommand> rec = s.sim->record().Named(name);
  return rec.empty() ? "<none>" : Keys(rec.back().body);
}

// The steps share one server and build on each other. The index is made before the documents go
// in, the counts of indexes depend on what was created and dropped so far, and dropping the
// database ends the work on db. Moving a step changes the numbers expected by later ones.
TEST(CatalogCommands, RecordedDocumentsAndResults) {
  quarnsim::StartOptions o;
  // The two transaction commands get a stub that answers success whatever the request holds. What
  // is tested is the document the driver sends, not transaction state on the server.
  o.registerCommands = [](quarnsim::server::CommandTable& t, quarnsim::server::ServerState&) {
    auto ok = [](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest&) {
      return quarnsim::server::CommandReply::Success({});
    };
    // Registered as admin-only, which is why the commit and abort further down are given the
    // database "admin" and not "db".
    t.Register({.name = "commitTransaction", .handler = ok, .requiresAuth = false, .adminOnly = true});
    t.Register({.name = "abortTransaction", .handler = ok, .requiresAuth = false, .adminOnly = true});
  };
  Sim s(std::move(o));

  Create create = Create::NewCreate("capped");
  // Size is set before Max, yet the recorded document has max before size: the order of the keys
  // comes from the command and not from the order of the setter calls.
  create.Database("db").Deployment(s.deployment).Capped(true).Size(4096).Max(10).ValidationLevel("moderate");
  ASSERT_TRUE(create.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "create"), "create,capped,max,size,validationLevel,$db");
  std::vector<ReceivedCommand> creates = s.sim->record().Named("create");
  // The size is sent as int64 although 4096 would fit an int32. A change of width would not show
  // in the list of keys, so the type is checked by itself.
  EXPECT_EQ(bsoncore::Document(creates[0].body).Lookup("size").Type, bsoncore::Type::Int64);

  // A BSON array is laid out as a document whose keys are "0", "1" and so on, so a list of one
  // index is written here as a document with the single key "0".
  Buffer spec = Doc({SubDoc("0", {SubDoc("key", {I32("x", 1)}), Str("name", "x_1")})});
  CreateIndexes ci = CreateIndexes::NewCreateIndexes(spec);
  ci.Collection("c").Database("db").Deployment(s.deployment);
  ASSERT_TRUE(ci.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "createIndexes"), "createIndexes,indexes,$db");
  // Nothing has touched "c" yet, since the create above made "capped". The server therefore makes
  // the collection along with the index, and the count goes from 1, the _id index, to 2 with x_1.
  EXPECT_TRUE(ci.Result().CreatedCollectionAutomatically);
  EXPECT_EQ(ci.Result().IndexesBefore, 1);
  EXPECT_EQ(ci.Result().IndexesAfter, 2);

  Buffer models = Doc({SubDoc("0", {Str("name", "text"), SubDoc("definition", {Bool("dynamic", true)})})});
  CreateSearchIndexes csi = CreateSearchIndexes::NewCreateSearchIndexes(models);
  csi.Collection("c").Database("db").Deployment(s.deployment);
  ASSERT_TRUE(csi.Execute(Bg()).ok());
  // Has to be an ASSERT: the next line reads element 0, which would be out of bounds if the reply
  // had listed no index.
  ASSERT_EQ(csi.Result().IndexesCreated.size(), 1u);
  EXPECT_EQ(csi.Result().IndexesCreated[0].Name, "text");
  DropSearchIndex dsi = DropSearchIndex::NewDropSearchIndex("text");
  dsi.Collection("c").Database("db").Deployment(s.deployment);
  ASSERT_TRUE(dsi.Execute(Bg()).ok());
  EXPECT_EQ(dsi.Result().Ok, 1);

  std::vector<bsoncore::Document> docs;
  // The buffers are complete before the views are taken and stay in scope until the insert has
  // run, so the bytes behind docs neither move nor disappear. The x values 1, 1, 2 give a count of
  // three documents but two distinct values.
  std::vector<Buffer> owned = {Doc({I32("_id", 1), I32("x", 1)}), Doc({I32("_id", 2), I32("x", 1)}),
                               Doc({I32("_id", 3), I32("x", 2)})};
  for (const Buffer& b : owned) docs.push_back(View(b));
  ASSERT_TRUE(Insert::NewInsert(docs).Collection("c").Database("db").Deployment(s.deployment).Execute(Bg()).ok());

  Count count = Count::NewCount();
  // The comment is an integer to show that it need not be a string. Its value 3 has nothing to do
  // with the count of 3 expected below.
  count.Collection("c").Database("db").Deployment(s.deployment).Comment(Int32Value(3));
  ASSERT_TRUE(count.Execute(Bg()).ok());
  EXPECT_EQ(count.Result().N, 3);
  EXPECT_EQ(RecordedKeys(s, "count"), "count,comment,$db");
  // A collection that does not exist counts 0 without an error.
  Count missing = Count::NewCount();
  missing.Collection("nothing").Database("db").Deployment(s.deployment);
  EXPECT_TRUE(missing.Execute(Bg()).ok());
  EXPECT_EQ(missing.Result().N, 0);

  // The query matches the three documents inserted above, so the duplicate x of 1 is removed by
  // distinct itself and not by the filter.
  Distinct distinct = Distinct::NewDistinct("x", Doc({SubDoc("_id", {I32("$gte", 1)})}));
  distinct.Collection("c").Database("db").Deployment(s.deployment);
  ASSERT_TRUE(distinct.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "distinct"), "distinct,key,query,$db");
  // The text form spells out the number type, so this also proves that the values came back as
  // int32 and were not widened on the way.
  EXPECT_EQ(distinct.Result().Values.Array().String(), R"([{"$numberInt":"1"},{"$numberInt":"2"}])");

  ListDatabases ld = ListDatabases::NewListDatabases({});
  // An explicit false is still written to the command, as the recorded nameOnly key shows. Unset
  // and false are different states of the option.
  ld.Database("admin").Deployment(s.deployment).NameOnly(false);
  ASSERT_TRUE(ld.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "listDatabases"), "listDatabases,nameOnly,$db");
  // The reply may list other databases too, so the loop looks for the one name and does not
  // compare the whole list.
  bool sawDb = false;
  for (const databaseRecord& r : ld.Result().Databases) sawDb = sawDb || r.Name == "db";
  EXPECT_TRUE(sawDb);

  DropIndexes di = DropIndexes::NewDropIndexes(StringValue("x_1"));
  di.Collection("c").Database("db").Deployment(s.deployment);
  ASSERT_TRUE(di.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "dropIndexes"), "dropIndexes,index,$db");
  // The reply gives the number of indexes before the drop: the _id index and x_1 make 2.
  EXPECT_EQ(di.Result().NIndexesWas, 2);
  // An index given as an integer writes no index element.
  DropIndexes byNumber = DropIndexes::NewDropIndexes(Int32Value(1));
  Buffer nb;
  // Calls command directly, so no server is involved. It appends bare elements without a
  // document's length and terminator, which is why the result goes through Doc before its keys are
  // read. There is no $db either, because that is added when a command is executed.
  ASSERT_TRUE(byNumber.Collection("c").command(nb, WithWire(description::VersionRange{0, 21})).ok());
  EXPECT_EQ(Keys(Doc({nb})), "dropIndexes");

  DropCollection drop = DropCollection::NewDropCollection();
  drop.Collection("c").Database("db").Deployment(s.deployment);
  ASSERT_TRUE(drop.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "drop"), "drop,$db");
  EXPECT_EQ(drop.Result().Ns, "db.c");
  // One index is left at this point, the one on _id, because x_1 was dropped by name above. The
  // integer form was built but not sent, so it did not change the count.
  EXPECT_EQ(drop.Result().NIndexesWas, 1);

  DropDatabase dd = DropDatabase::NewDropDatabase();
  dd.Database("db").Deployment(s.deployment);
  ASSERT_TRUE(dd.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "dropDatabase"), "dropDatabase,$db");

  // Transaction ends without a token write only the command name; endSessions only when given ids.
  CommitTransaction commit = CommitTransaction::NewCommitTransaction();
  commit.Database("admin").Deployment(s.deployment);
  ASSERT_TRUE(commit.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "commitTransaction"), "commitTransaction,$db");
  AbortTransaction abort = AbortTransaction::NewAbortTransaction();
  // A recovery token is given to the abort alone, so the pair of commands covers both forms:
  // without a token the name is followed directly by $db, with one the token stands between them.
  abort.Database("admin").Deployment(s.deployment).RecoveryToken(Doc({I32("t", 1)}));
  ASSERT_TRUE(abort.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "abortTransaction"), "abortTransaction,recoveryToken,$db");
  Buffer lsid;
  {
    Buffer bin;
    // Subtype 4 is BSON's UUID subtype, and a UUID is 16 bytes long, here each with the value 7.
    bsoncore::AppendBinaryElement(bin, "id", 4, Buffer(16, 7));
    lsid = Doc({bin});
  }
  Buffer lsids;
  // The list of session ids uses the array layout again, with the first id under the key "0".
  bsoncore::AppendDocumentElement(lsids, "0", lsid);
  EndSessions end = EndSessions::NewEndSessions(Doc({lsids}));
  end.Database("admin").Deployment(s.deployment);
  ASSERT_TRUE(end.Execute(Bg()).ok());
  EXPECT_EQ(RecordedKeys(s, "endSessions"), "endSessions,$db");
  Buffer eb;
  // With no ids the build succeeds but leaves the buffer empty, without even the command name.
  ASSERT_TRUE(EndSessions::NewEndSessions({}).command(eb, WithWire(description::VersionRange{0, 21})).ok());
  EXPECT_TRUE(eb.empty());
}

// Sets the options of create together and checks the full order of the keys. The setters are
// called in that same order, so this test alone cannot tell a fixed order from the order of the
// calls; the capped create in the test above does that.
TEST(CatalogCommands, CreateDocumentOrder) {
  Buffer b;
  // One document serves for the options that take a document. The command is built and not sent,
  // so it does not matter that a server could reject such values or such a mix of options.
  Buffer d = Doc({I32("a", 1)});
  Buffer pipe = Doc({SubDoc("0", {SubDoc("$match", {})})});
  ASSERT_TRUE(Create::NewCreate("v")
                  .Capped(false)
                  .ChangeStreamPreAndPostImages(d)
                  .Collation(d)
                  .IndexOptionDefaults(d)
                  .Max(1)
                  .Pipeline(pipe)
                  .Size(2)
                  .StorageEngine(d)
                  .ValidationAction("warn")
                  .ValidationLevel("off")
                  .Validator(d)
                  .ViewOn("src")
                  .ExpireAfterSeconds(3)
                  .TimeSeries(d)
                  .EncryptedFields(d)
                  .ClusteredIndex(d)
                  .command(b, WithWire(description::VersionRange{0, 21}))
                  .ok());
  Buffer doc = Doc({b});
  // Capped(false) has its key in the list, as false counts as set. The key "timeseries" is all
  // lower case, unlike the name of its setter.
  EXPECT_EQ(Keys(doc),
            "create,capped,changeStreamPreAndPostImages,collation,indexOptionDefaults,max,pipeline,size,"
            "storageEngine,validationAction,validationLevel,validator,viewOn,expireAfterSeconds,timeseries,"
            "encryptedFields,clusteredIndex");
  // The pipeline was handed over as a document keyed "0", but it must go out with the array type.
  // The list of keys would look the same either way.
  EXPECT_EQ(View(doc).Lookup("pipeline").Type, bsoncore::Type::Array);
}

// Options that need a certain wire version are refused while the command is built, before a server
// is asked. The rule is that the server's range must contain the required version; a range lying
// wholly above it fails as well.
TEST(CatalogCommands, Gates) {
  using VR = description::VersionRange;
  struct Case {
    std::string name;
    // Builds the command into a buffer of its own and hands back just the status, which is all
    // that the gate check looks at.
    std::function<base::Status(const description::SelectedServer&)> build;
    VR wire;
    // The complete error text, or empty when the build must succeed.
    std::string want;
  };
  Buffer coll = Doc({Str("locale", "fr")});
  auto createColl = [&](const description::SelectedServer& s) {
    Buffer b;
    return Create::NewCreate("c").Collation(coll).command(b, s);
  };
  // Returns a builder for the given quorum. The inner lambda copies q, since the parameter is gone
  // once quorum has returned and a reference to it would dangle. The other builders may capture
  // coll by reference because it lives as long as the test.
  auto quorum = [&](OwnedValue q) {
    return [q](const description::SelectedServer& s) {
      Buffer b;
      return CreateIndexes::NewCreateIndexes({}).CommitQuorum(q).command(b, s);
    };
  };
  auto distinctColl = [&](const description::SelectedServer& s) {
    Buffer b;
    return Distinct::NewDistinct("x", {}).Collation(coll).command(b, s);
  };
  const std::string c5 = "the 'collation' command parameter requires a minimum server wire version of 5";
  const std::string q9 = "the 'commitQuorum' command parameter requires a minimum server wire version of 9";
  // For collation, which needs 5: the range 0 to 4 ends too early and fails, 5 to 5 holds it and
  // passes, and 6 to 21 starts too late and fails with the same text. For commitQuorum, which
  // needs 9: 0 to 8 fails and 0 to 9 passes, whether the value is a string or a number.
  std::vector<Case> cases = {
      {"create collation", createColl, VR{0, 4}, c5},
      {"create collation passes", createColl, VR{5, 5}, ""},
      {"commitQuorum string", quorum(StringValue("majority")), VR{0, 8}, q9},
      {"commitQuorum number passes", quorum(Int32Value(2)), VR{0, 9}, ""},
      {"distinct collation", distinctColl, VR{6, 21}, c5},
  };
  for (const Case& c : cases) {
    base::Status st = c.build(WithWire(c.wire));
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      // Stops the test here if the build succeeded, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  // commitQuorum keeps its own type.
  for (const OwnedValue& q : {StringValue("majority"), Int32Value(2)}) {
    Buffer b;
    ASSERT_TRUE(CreateIndexes::NewCreateIndexes({}).CommitQuorum(q).command(b, WithWire(VR{0, 21})).ok());
    Buffer doc = Doc({b});
    // "majority" must arrive as a string and 2 as an int32, without conversion to a common type.
    EXPECT_EQ(View(doc).Lookup("commitQuorum").Type, q.Type);
  }
}

// The replies carry ok 1, so the command itself counts as successful and the error has to come
// from reading the fields of the reply.
TEST(CatalogCommands, WrongShapedReplies) {
  // The builders fill in database, collection and deployment, which leaves the scripted reply as
  // the thing that can fail.
  auto dropColl = [](OneServer& o) {
    return DropCollection::NewDropCollection().Collection("c").Database("db").Deployment(o.deployment).Execute(Bg());
  };
  auto createIdx = [](OneServer& o) {
    return CreateIndexes::NewCreateIndexes({}).Collection("c").Database("db").Deployment(o.deployment).Execute(Bg());
  };
  auto dropIdx = [](OneServer& o) {
    return DropIndexes::NewDropIndexes({}).Collection("c").Database("db").Deployment(o.deployment).Execute(Bg());
  };
  auto createSearch = [](OneServer& o) {
    return CreateSearchIndexes::NewCreateSearchIndexes({})
        .Collection("c")
        .Database("db")
        .Deployment(o.deployment)
        .Execute(Bg());
  };
  // Count reads two kinds of reply, n at the top level and n in the first document of
  // cursor.firstBatch, so the table has broken examples of both.
  auto count = [](OneServer& o) {
    return Count::NewCount().Collection("c").Database("db").Deployment(o.deployment).Execute(Bg());
  };
  auto listDbs = [](OneServer& o) {
    return ListDatabases::NewListDatabases({}).Database("admin").Deployment(o.deployment).Execute(Bg());
  };
  // Types are not converted: an int32 1 is no bool, a boolean is no int32, and the string "7" is
  // no count. A null indexesAfter is a wrong type too, not an absent field. The rows with arrays
  // separate a field that is no array, an array with an element of the wrong type, and an array
  // whose bytes end early. The error for totalSize also quotes the offending value.
  std::vector<ScriptedCase> cases = {
      {"drop ns", dropColl, Doc({Dbl("ok", 1), I32("ns", 1)}),
       "response field 'ns' is type string, but received BSON type 32-bit integer"},
      {"drop nIndexesWas", dropColl, Doc({Dbl("ok", 1), Str("nIndexesWas", "1")}),
       "response field 'nIndexesWas' is type int32, but received BSON type string"},
      {"createIndexes created", createIdx, Doc({Dbl("ok", 1), I32("createdCollectionAutomatically", 1)}),
       "response field 'createdCollectionAutomatically' is type bool, but received BSON type 32-bit integer"},
      {"createIndexes after", createIdx, Doc({Dbl("ok", 1), Null("indexesAfter")}),
       "response field 'indexesAfter' is type int32, but received BSON type null"},
      {"createIndexes before", createIdx, Doc({Dbl("ok", 1), Bool("indexesBefore", true)}),
       "response field 'indexesBefore' is type int32, but received BSON type boolean"},
      {"dropIndexes", dropIdx, Doc({Dbl("ok", 1), Str("nIndexesWas", "")}),
       "response field 'nIndexesWas' is type int32, but received BSON type string"},
      {"search created not array", createSearch, Doc({Dbl("ok", 1), Str("indexesCreated", "")}),
       "response field 'indexesCreated' is type array, but received BSON type string"},
      {"search created value", createSearch, Doc({Dbl("ok", 1), Arr("indexesCreated", {Str("", "x")})}),
       "indexesCreated value is type document, but received BSON type string"},
      {"search created list unreadable", createSearch, Doc({Dbl("ok", 1), CutArr("indexesCreated")}),
       "too few bytes to read next component"},
      {"count n", count, Doc({Dbl("ok", 1), Str("n", "7")}),
       "response field 'n' is type int64, but received BSON type string"},
      {"count cursor n", count,
       Doc({Dbl("ok", 1), SubDoc("cursor", {Arr("firstBatch", {SubDoc("", {Str("n", "")})})})}),
       "response field 'n' is type int64, but received BSON type string"},
      {"count cursor not a document", count, Doc({Dbl("ok", 1), I32("cursor", 1)}),
       "count reply's cursor is not a document"},
      {"count empty batch", count, Doc({Dbl("ok", 1), SubDoc("cursor", {Arr("firstBatch", {})})}),
       "count reply's firstBatch is empty"},
      {"listDatabases databases", listDbs, Doc({Dbl("ok", 1), SubDoc("databases", {})}),
       "response field 'databases' is type array, but received BSON type embedded document"},
      {"listDatabases element", listDbs, Doc({Dbl("ok", 1), Arr("databases", {I32("", 1)})}),
       "'databases' element is type document, but received BSON type 32-bit integer"},
      {"listDatabases name", listDbs, Doc({Dbl("ok", 1), Arr("databases", {SubDoc("", {I32("name", 1)})})}),
       "response field 'name' is type string, but received BSON type 32-bit integer"},
      {"listDatabases size", listDbs, Doc({Dbl("ok", 1), Arr("databases", {SubDoc("", {Str("sizeOnDisk", "")})})}),
       "response field 'sizeOnDisk' is type int64, but received BSON type string"},
      {"listDatabases empty", listDbs, Doc({Dbl("ok", 1), Arr("databases", {SubDoc("", {I32("empty", 0)})})}),
       "response field 'empty' is type bool, but received BSON type 32-bit integer"},
      {"listDatabases totalSize", listDbs, Doc({Dbl("ok", 1), Str("totalSize", "big")}),
       R"(response field 'totalSize' is type int64, but received BSON type string: "big")"},
  };
  ExpectScriptedErrors(cases);
}

TEST(CatalogCommands, ReplyValues) {
  // Count through the aggregate form; search-index replies; a double ok; distinct without values.
  OneServer o1;
  // Scripted replies are queued before Execute, which needs one to be waiting. This reply has no n
  // at the top level, so the 7 can come only from the first document of firstBatch; it is an int32
  // and is still accepted as the count.
  o1.conn->script.push_back(
      Body(Doc({Dbl("ok", 1), SubDoc("cursor", {Arr("firstBatch", {SubDoc("", {I32("n", 7)})})})})));
  Count count = Count::NewCount();
  ASSERT_TRUE(count.Collection("c").Database("db").Deployment(o1.deployment).Execute(Bg()).ok());
  EXPECT_EQ(count.Result().N, 7);

  OneServer o2;
  o2.conn->script.push_back(Body(Doc({Dbl("ok", 1.0)})));
  DropSearchIndex ds = DropSearchIndex::NewDropSearchIndex("s");
  ASSERT_TRUE(ds.Collection("c").Database("db").Deployment(o2.deployment).Execute(Bg()).ok());
  // The double 1.0 in the reply is read into an integer field, although a string is refused, as
  // shown next.
  EXPECT_EQ(ds.Result().Ok, 1);
  EXPECT_EQ(Keys(o2.conn->SentBody(0)), "dropSearchIndex,name,$db");

  // An "ok" that the executor would not even accept as success, given to the reader directly.
  Buffer okString = Doc({Str("ok", "1")});
  ResponseInfo okInfo;
  // okString is a named variable so that the reply's bytes are still there when processResponse
  // reads them through okInfo.
  okInfo.ServerResponse = View(okString);
  base::Status okErr = DropSearchIndex::NewDropSearchIndex("s").processResponse(okInfo);
  ASSERT_FALSE(okErr.ok());
  EXPECT_EQ(okErr.error().Message(), "response field 'ok' is type int32, but received BSON type string");

  OneServer o3;
  // The entries spell the field "Name" and "name", and both fill in the name. Two entries come
  // back for one requested index, which shows that the result follows the reply and not the
  // request.
  o3.conn->script.push_back(Body(
      Doc({Dbl("ok", 1), Arr("indexesCreated", {SubDoc("", {Str("Name", "a")}), SubDoc("", {Str("name", "b")})})})));
  CreateSearchIndexes cs = CreateSearchIndexes::NewCreateSearchIndexes(Doc({SubDoc("0", {Str("name", "a")})}));
  ASSERT_TRUE(cs.Collection("c").Database("db").Deployment(o3.deployment).Execute(Bg()).ok());
  ASSERT_EQ(cs.Result().IndexesCreated.size(), 2u);
  EXPECT_EQ(cs.Result().IndexesCreated[0].Name, "a");
  EXPECT_EQ(cs.Result().IndexesCreated[1].Name, "b");
  EXPECT_EQ(Keys(o3.conn->SentBody(0)), "createSearchIndexes,indexes,$db");

  OneServer o4;
  o4.conn->script.push_back(Body(Doc({Dbl("ok", 1)})));
  UpdateSearchIndex us = UpdateSearchIndex::NewUpdateSearchIndex("s", Doc({I32("d", 1)}));
  ASSERT_TRUE(us.Collection("c").Database("db").Deployment(o4.deployment).Execute(Bg()).ok());
  EXPECT_EQ(Keys(o4.conn->SentBody(0)), "updateSearchIndex,name,definition,$db");

  OneServer o5;
  o5.conn->script.push_back(Body(Doc({Dbl("ok", 1)})));
  Distinct d = Distinct::NewDistinct("x", {});
  ASSERT_TRUE(d.Collection("c").Database("db").Deployment(o5.deployment).Execute(Bg()).ok());
  // The reply has no values field, so the result keeps type 0. That number is not a BSON element
  // type and thus marks the value as not set.
  EXPECT_EQ(static_cast<int>(d.Result().Values.Type), 0);

  // Code 26 maps to a count of 0 only as a command error, not inside a write-concern error.
  OneServer o6;
  // The reply is ok and has a usable n of 4, yet the operation must fail: the write-concern error
  // decides, and the 4 must not be passed off as a good result.
  o6.conn->script.push_back(
      Body(Doc({Dbl("ok", 1), I32("n", 4), SubDoc("writeConcernError", {I32("code", 26), Str("errmsg", "x")})})));
  Count wce = Count::NewCount();
  EXPECT_FALSE(wce.Collection("c").Database("db").Deployment(o6.deployment).Execute(Bg()).ok());
}

TEST(CatalogCommands, NoDeployment) {
  // The operations run while this list is being built. Each of them must return an error when it
  // has no deployment, rather than reach for one, and the name beside the status says which
  // operation it belongs to.
  std::vector<std::pair<std::string, base::Status>> cases = {
      {"Create", Create::NewCreate("c").Execute(Bg())},
      {"DropCollection", DropCollection::NewDropCollection().Execute(Bg())},
      {"DropDatabase", DropDatabase::NewDropDatabase().Execute(Bg())},
      {"CreateIndexes", CreateIndexes::NewCreateIndexes({}).Execute(Bg())},
      {"DropIndexes", DropIndexes::NewDropIndexes({}).Execute(Bg())},
      {"CreateSearchIndexes", CreateSearchIndexes::NewCreateSearchIndexes({}).Execute(Bg())},
      {"DropSearchIndex", DropSearchIndex::NewDropSearchIndex("s").Execute(Bg())},
      {"UpdateSearchIndex", UpdateSearchIndex::NewUpdateSearchIndex("s", {}).Execute(Bg())},
      {"CommitTransaction", CommitTransaction::NewCommitTransaction().Execute(Bg())},
      {"AbortTransaction", AbortTransaction::NewAbortTransaction().Execute(Bg())},
      {"EndSessions", EndSessions::NewEndSessions({}).Execute(Bg())},
      {"Count", Count::NewCount().Execute(Bg())},
      {"Distinct", Distinct::NewDistinct("x", {}).Execute(Bg())},
      {"ListDatabases", ListDatabases::NewListDatabases({}).Execute(Bg())},
  };
  ExpectDeploymentErrors(cases);
}

}  // namespace
}  // namespace quarn::driver::catalog_test
