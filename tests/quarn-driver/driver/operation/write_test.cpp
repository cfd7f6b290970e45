// Write commands against quarnsim over loopback: the recorded documents, batches cut at the server's limits,
// write errors with their indexes in the whole list, and the replies' typed reading.
#include <gtest/gtest.h>

#include "quarn-driver/driver/operation/delete.h"
#include "quarn-driver/driver/operation/find_and_modify.h"
#include "quarn-driver/driver/operation/insert.h"
#include "quarn-driver/driver/operation/op_fixture.h"
#include "quarn-driver/driver/operation/update.h"

namespace quarn::driver::write_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;
using namespace quarn::driver::operation;
using quarnsim::server::ReceivedCommand;

// Owned documents and the views the commands take of them.
struct Docs {
  // The views point into these buffers, so a Docs must stay alive and unchanged until the command
  // that took them has run.
  std::vector<Buffer> owned;
  std::vector<bsoncore::Document> views() const {
    std::vector<bsoncore::Document> v;
    for (const Buffer& b : owned) v.push_back(View(b));
    return v;
  }
};

// Ids run from 0 to n - 1. Each document takes 22 + pad bytes: 4 for the length, 9 for _id, 8 +
// pad for p and 1 for the terminator.
Docs Numbered(int n, size_t pad = 0) {
  Docs d;
  for (int i = 0; i < n; ++i) d.owned.push_back(Doc({I32("_id", i), Str("p", std::string(pad, 'x'))}));
  return d;
}

// One entry per recorded command, in record order: the number of documents in its first sequence,
// or 0 when it carried none.
std::vector<size_t> SequenceSizes(const std::vector<ReceivedCommand>& rec) {
  std::vector<size_t> sizes;
  for (const ReceivedCommand& r : rec) sizes.push_back(r.sequences.empty() ? 0 : r.sequences[0].second.size());
  return sizes;
}

TEST(WriteCommands, InsertBatchesAtTheServersCountAndSizeLimits) {
  struct Case {
    std::string name;
    int32_t maxWriteBatchSize;
    int32_t maxBsonObjectSize;
    int docs;
    size_t pad;
    std::vector<size_t> batches;
  };
  // In the last row the count decides: two documents stay far below 1000 bytes, so a batch closes
  // at 2 before size matters.
  std::vector<Case> cases = {
      {"count limit", 3, 16 * 1024 * 1024, 8, 0, {3, 3, 2}},
      // Each document is 29 + 200 bytes: four fit under 1000 bytes, a fifth would not.
      {"size limit", 100000, 1000, 9, 200, {4, 4, 1}},
      {"both", 2, 1000, 5, 200, {2, 2, 1}},
  };
  for (const Case& c : cases) {
    quarnsim::StartOptions o;
    o.server.maxWriteBatchSize = c.maxWriteBatchSize;
    o.server.maxBsonObjectSize = c.maxBsonObjectSize;
    // A new server for each case: the ids start at 0 again without clashing, and the record holds
    // this case's commands alone.
    Sim s(std::move(o));
    Docs d = Numbered(c.docs, c.pad);
    Insert ins = Insert::NewInsert(d.views());
    ins.Collection("c").Database("db").Deployment(s.deployment);
    base::Status st = ins.Execute(Bg());
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    // The result adds up the replies of the batches, so 3 + 3 + 2 gives 8 in the first case.
    EXPECT_EQ(ins.Result().N, c.docs) << c.name;
    std::vector<ReceivedCommand> rec = s.sim->record().Named("insert");
    EXPECT_EQ(SequenceSizes(rec), c.batches) << c.name;
    // The documents travel in a sequence beside the body, so no documents key shows here.
    EXPECT_EQ(Keys(rec[0].body), "insert,$db") << c.name;
  }
}

TEST(WriteCommands, DocumentLargerThanTheServerAllowsIsRefusedBeforeSending) {
  quarnsim::StartOptions o;
  o.server.maxBsonObjectSize = 1000;
  Sim s(std::move(o));
  Docs d = Numbered(3, 100);
  // 1000 letters plus 22 bytes of framing make 1022, over the limit of 1000. The three documents
  // before it would fit, yet the empty record below shows that they are not sent either.
  d.owned.push_back(Doc({I32("_id", 9), Str("p", std::string(1000, 'y'))}));
  Insert ins = Insert::NewInsert(d.views());
  ins.Collection("c").Database("db").Deployment(s.deployment);
  base::Status st = ins.Execute(Bg());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrDocumentTooLarge()));
  EXPECT_TRUE(s.sim->record().Named("insert").empty());
}

TEST(WriteCommands, WriteErrorsCarryTheirIndexInTheWholeList) {
  struct Case {
    std::string name;
    std::optional<bool> ordered;
    // Positions in the caller's list, not in the batch: the duplicate is at 1 in the second batch,
    // which starts at 3, giving 4; in the third, 6 + 1 gives 7.
    std::vector<int64_t> indexes;
    // Documents inserted. Unordered, 9 less 2 duplicates is 7; ordered, the first batch adds 3 and
    // the second only 1 before it stops, so 4.
    int64_t n;
    // Commands that reached the server: an ordered run ends after the second, so the third batch
    // never leaves.
    size_t batches;
  };
  // Batches of 3 over ids 0,1,2 | 3,1,5 | 6,2,8: duplicates at positions 4 and 7.
  std::vector<Case> cases = {
      {"unordered goes on", false, {4, 7}, 7, 3},
      {"ordered stops at the first batch with an error", true, {4}, 4, 2},
      {"unset counts as ordered", std::nullopt, {4}, 4, 2},
  };
  for (const Case& c : cases) {
    quarnsim::StartOptions o;
    o.server.maxWriteBatchSize = 3;
    Sim s(std::move(o));
    Docs d;
    for (int id : {0, 1, 2, 3, 1, 5, 6, 2, 8}) d.owned.push_back(Doc({I32("_id", id)}));
    Insert ins = Insert::NewInsert(d.views());
    ins.Collection("c").Database("db").Deployment(s.deployment);
    // An unset case skips the call altogether, which is how the default gets tested.
    if (c.ordered) ins.Ordered(*c.ordered);
    base::Status st = ins.Execute(Bg());
    ASSERT_FALSE(st.ok()) << c.name;
    const WriteCommandError* wce = base::As<WriteCommandError>(st.error());
    ASSERT_NE(wce, nullptr) << c.name << ": " << st.error().Message();
    std::vector<int64_t> got;
    for (const WriteError& we : wce->WriteErrors) got.push_back(we.Index);
    EXPECT_EQ(got, c.indexes) << c.name;
    for (const WriteError& we : wce->WriteErrors) EXPECT_EQ(we.Code, 11000) << c.name;
    // The counts of the partly failed batches are kept.
    EXPECT_EQ(ins.Result().N, c.n) << c.name;
    std::vector<ReceivedCommand> rec = s.sim->record().Named("insert");
    EXPECT_EQ(rec.size(), c.batches) << c.name;
    if (c.ordered) {
      EXPECT_EQ(Keys(rec[0].body), "insert,ordered,$db") << c.name;
    }
  }
}

TEST(WriteCommands, UpdateUpsertsAcrossBatchesAndDeletes) {
  quarnsim::StartOptions o;
  // Splits the six update statements into pairs starting at positions 0, 2 and 4, the offsets that
  // the upsert indexes must include.
  o.server.maxWriteBatchSize = 2;
  Sim s(std::move(o));
  Docs seed = Numbered(4);
  ASSERT_TRUE(
      Insert::NewInsert(seed.views()).Collection("c").Database("db").Deployment(s.deployment).Execute(Bg()).ok());

  // Three batches of two; the second batch's first statement upserts.
  Docs stmts;
  auto stmt = [](int id, bool upsert) {
    return Doc({SubDoc("q", {I32("_id", id)}), SubDoc("u", {SubDoc("$set", {I32("y", 1)})}), Bool("upsert", upsert)});
  };
  // Ids 0 to 3 exist from the seed; 50 and 60 do not, so those two statements upsert.
  stmts.owned = {stmt(0, false), stmt(1, false), stmt(50, true), stmt(2, false), stmt(3, false), stmt(60, true)};
  Update up = Update::NewUpdate(stmts.views());
  up.Collection("c")
      .Database("db")
      .Deployment(s.deployment)
      .Let(Doc({I32("v", 1)}))
      .Comment(OwnedValue{bsoncore::Type::Int32, {7, 0, 0, 0}});
  ASSERT_TRUE(up.Execute(Bg()).ok());
  UpdateResult r = up.Result();
  // Four matched documents and two upserts count in N, but only the four changed ones in
  // NModified.
  EXPECT_EQ(r.N, 6);
  EXPECT_EQ(r.NModified, 4);
  ASSERT_EQ(r.Upserted.size(), 2u);
  // Second batch, first statement: 2 + 0. The other upsert is second in the third batch: 4 + 1 =
  // 5.
  EXPECT_EQ(r.Upserted[0].Index, 2);
  EXPECT_EQ(r.Upserted[0].ID, bson::primitive::Any(int32_t{50}));
  EXPECT_EQ(r.Upserted[1].Index, 5);
  std::vector<ReceivedCommand> rec = s.sim->record().Named("update");
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(Keys(rec[0].body), "update,comment,let,$db");

  Docs dels;
  // A limit of 0 removes every match. All six documents have y = 1 by now, the upserted ones
  // included, hence the 6 below.
  dels.owned = {Doc({SubDoc("q", {I32("y", 1)}), I32("limit", 0)})};
  Delete del = Delete::NewDelete(dels.views());
  del.Collection("c").Database("db").Deployment(s.deployment).Ordered(true);
  ASSERT_TRUE(del.Execute(Bg()).ok());
  EXPECT_EQ(del.Result().N, 6);
  EXPECT_EQ(Keys(s.sim->record().Named("delete")[0].body), "delete,ordered,$db");
}

TEST(WriteCommands, FindAndModifyDocumentAndResult) {
  Sim s;
  Docs seed = Numbered(2);
  ASSERT_TRUE(
      Insert::NewInsert(seed.views()).Collection("c").Database("db").Deployment(s.deployment).Execute(Bg()).ok());
  Buffer updateDoc = Doc({SubDoc("$set", {I32("z", 5)})});
  FindAndModify fam = FindAndModify::NewFindAndModify(Doc({I32("_id", 1)}));
  fam.Collection("c")
      .Database("db")
      .Deployment(s.deployment)
      .NewDocument(true)
      .Update(OwnedValue{bsoncore::Type::EmbeddedDocument, updateDoc})
      .BypassDocumentValidation(false);
  ASSERT_TRUE(fam.Execute(Bg()).ok());
  // z is 5 only in the document as it stands after the update, which NewDocument(true) asks for.
  EXPECT_EQ(fam.Result().Value.View().Lookup("z").Int32(), 5);
  EXPECT_TRUE(fam.Result().LastErrorObject.UpdatedExisting);
  std::vector<ReceivedCommand> rec = s.sim->record().Named("findAndModify");
  // bypassDocumentValidation is sent although it was set to false: having been set is what counts,
  // not the value.
  EXPECT_EQ(Keys(rec[0].body), "findAndModify,bypassDocumentValidation,new,query,update,$db");

  // No match, no upsert: the reply's value is null and Value stays empty.
  FindAndModify none = FindAndModify::NewFindAndModify(Doc({I32("_id", 99)}));
  none.Collection("c").Database("db").Deployment(s.deployment).Remove(true);
  ASSERT_TRUE(none.Execute(Bg()).ok());
  EXPECT_TRUE(none.Result().Value.empty());

  // An upsert reports the new id.
  FindAndModify ups = FindAndModify::NewFindAndModify(Doc({I32("_id", 7)}));
  ups.Collection("c")
      .Database("db")
      .Deployment(s.deployment)
      .Upsert(true)
      .Update(OwnedValue{bsoncore::Type::EmbeddedDocument, updateDoc});
  ASSERT_TRUE(ups.Execute(Bg()).ok());
  EXPECT_FALSE(ups.Result().LastErrorObject.UpdatedExisting);
  // The update gives no _id, so the server takes 7 from the query.
  EXPECT_EQ(ups.Result().LastErrorObject.Upserted, bson::primitive::Any(int32_t{7}));
}

// The builders are called directly with a chosen wire range, so no server or deployment is
// involved. A gate looks at the upper end of the range: for arrayFilters, which needs 6, {0, 5}
// fails and {6, 6} passes.
TEST(WriteCommands, GatesAndTheUnacknowledgedHint) {
  using VR = description::VersionRange;
  auto w0 = std::make_shared<writeconcern::WriteConcern>();
  w0->W = int64_t{0};
  auto w0j = std::make_shared<writeconcern::WriteConcern>(*w0);
  // Journal asks for an acknowledgement even with W at 0, so a hint is allowed with this one but
  // refused with w0. Working on a copy leaves w0 itself unchanged.
  w0j->Journal = true;
  const std::string hint5 = "the 'hint' command parameter requires a minimum server wire version of 5";
  const std::string hint8 = "the 'hint' command parameter requires a minimum server wire version of 8";
  const std::string af6 = "the 'arrayFilters' command parameter requires a minimum server wire version of 6";
  const std::string unack = "the 'hint' command parameter cannot be used with unacknowledged writes";
  Buffer arr = Doc({SubDoc("0", {I32("x.a", 1)})});
  // A BSON string value: a 32-bit little-endian length of 2, which counts the closing zero, then x
  // and that zero.
  OwnedValue hint{bsoncore::Type::String, {2, 0, 0, 0, 'x', 0}};
  struct Case {
    std::string name;
    std::function<base::Status(const description::SelectedServer&)> build;
    VR wire;
    std::string want;
    std::string keys;  // when it passes
  };
  auto update = [&](bool h, bool af, std::shared_ptr<const writeconcern::WriteConcern> wc) {
    // Captures by value because the closure runs after update has returned, when its parameters
    // are gone.
    return [=](const description::SelectedServer& s) {
      Buffer b;
      base::Status st = Update::NewUpdate({})
                            .Collection("c")
                            .Hint(h)
                            .ArrayFilters(af)
                            .WriteConcern(wc)
                            .BypassDocumentValidation(true)
                            .command(b, s);
      return st;
    };
  };
  auto del = [&](std::shared_ptr<const writeconcern::WriteConcern> wc) {
    return [=](const description::SelectedServer& s) {
      Buffer b;
      return Delete::NewDelete({}).Collection("c").Hint(true).WriteConcern(wc).command(b, s);
    };
  };
  auto fam = [&](bool withHint, bool withAF, std::shared_ptr<const writeconcern::WriteConcern> wc) {
    return [=](const description::SelectedServer& s) {
      FindAndModify f = FindAndModify::NewFindAndModify({});
      f.WriteConcern(wc);
      if (withHint) f.Hint(hint);
      if (withAF) f.ArrayFilters(arr);
      Buffer b;
      return f.command(b, s);
    };
  };
  // Where two checks could fail, the row fixes which is reported: with {0, 4} and w0 the version
  // error wins, while with {0, 21} the version passes and the write concern is refused. For
  // findAndModify the hint needs 8, so {0, 7} still fails the gate and {0, 8} reaches the second
  // check.
  std::vector<Case> cases = {
      {"update hint false checks nothing", update(false, false, w0), VR{0, 3}, "", ""},
      {"update hint gate before the write concern", update(true, false, w0), VR{0, 4}, hint5, ""},
      {"update hint unacknowledged", update(true, false, w0), VR{0, 21}, unack, ""},
      {"update hint w0 with journal is acknowledged", update(true, false, w0j), VR{0, 21}, "", ""},
      {"update arrayFilters gate", update(false, true, nullptr), VR{0, 5}, af6, ""},
      {"update arrayFilters at 6", update(false, true, nullptr), VR{6, 6}, "", ""},
      {"delete hint gate", del(nullptr), VR{0, 4}, hint5, ""},
      {"delete hint unacknowledged", del(w0), VR{5, 21}, unack, ""},
      {"findAndModify hint gate 8", fam(true, false, nullptr), VR{0, 7}, hint8, ""},
      {"findAndModify hint unacknowledged", fam(true, false, w0), VR{0, 8}, unack, ""},
      {"findAndModify arrayFilters gate", fam(false, true, nullptr), VR{0, 5}, af6, ""},
  };
  for (const Case& c : cases) {
    base::Status st = c.build(WithWire(c.wire));
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  // The unacknowledged-hint error is one shared value.
  Buffer b;
  // The table compares message text; this checks that callers can also recognise the error with
  // base::Is.
  base::Status st = Delete::NewDelete({}).Hint(true).WriteConcern(w0).command(b, WithWire(VR{0, 21}));
  EXPECT_TRUE(base::Is(st.error(), ErrUnacknowledgedHint()));

  // bypassDocumentValidation of insert and update is left out, without an error, for servers without 4.
  for (int32_t max : {3, 4}) {
    Buffer ib, ub;
    ASSERT_TRUE(
        Insert::NewInsert({}).Collection("c").BypassDocumentValidation(true).command(ib, WithWire(VR{0, max})).ok());
    // Passed as false here, and still written at 4: the value does not decide whether the key goes
    // out.
    ASSERT_TRUE(
        Update::NewUpdate({}).Collection("c").BypassDocumentValidation(false).command(ub, WithWire(VR{0, max})).ok());
    std::string want = max == 4 ? ",bypassDocumentValidation" : "";
    // command() leaves bare elements in the buffer; Doc wraps them into a document that Keys can
    // walk.
    EXPECT_EQ(Keys(Doc({ib})), "insert" + want) << max;
    EXPECT_EQ(Keys(Doc({ub})), "update" + want) << max;
  }
  // A pipeline update is written as an array; empty update bytes write nothing.
  Buffer fb;
  ASSERT_TRUE(FindAndModify::NewFindAndModify({})
                  .Update(OwnedValue{bsoncore::Type::Array, arr})
                  .command(fb, WithWire(VR{0, 21}))
                  .ok());
  Buffer fdoc = Doc({fb});
  EXPECT_EQ(View(fdoc).Lookup("update").Type, bsoncore::Type::Array);
}

TEST(WriteCommands, FailedGateOverLoopbackSendsNothing) {
  quarnsim::StartOptions o;
  o.server.version = "4.0";  // wire versions up to 7
  Sim s(std::move(o));
  FindAndModify fam = FindAndModify::NewFindAndModify(Doc({I32("_id", 1)}));
  fam.Collection("c")
      .Database("db")
      .Deployment(s.deployment)
      .Remove(true)
      .Hint(OwnedValue{bsoncore::Type::String, {5, 0, 0, 0, '_', 'i', 'd', '_', 0}});
  base::Status st = fam.Execute(Bg());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "the 'hint' command parameter requires a minimum server wire version of 8");
  // The server's highest version, 7, is one below what the hint needs. The gate fails while the
  // command is being built, so nothing reaches the server.
  EXPECT_TRUE(s.sim->record().Named("findAndModify").empty());
}

// ---- Replies of the wrong shape, from scripted connections ---------------------------------------------

// An element whose embedded document holds a string claiming far more bytes than there are.
Buffer undecodableElement(std::string_view key) {
  // Braces make this one byte of value 3, the type of an embedded document; parentheses would make
  // three zero bytes.
  Buffer e{3};
  e.insert(e.end(), key.begin(), key.end());
  // The embedded document states its own length, 12, correctly: 4 for that length, 3 for the type
  // and key of a, 4 for the string's length and 1 terminator. The reply around it can therefore be
  // walked, and the failure comes only when the id is decoded and the string claims 0x7fffffff
  // bytes.
  const Buffer value = {0, 12, 0, 0, 0, 2, 'a', 0, 0xff, 0xff, 0xff, 0x7f, 0};  // key terminator first
  e.insert(e.end(), value.begin(), value.end());
  return e;
}
const Buffer kUndecodableID = undecodableElement("_id");

TEST(WriteCommands, WrongShapedReplies) {
  Buffer one = Doc({I32("_id", 1)});
  // Holds a view into one, and the lambdas below capture the list by reference, so both have to
  // outlive the cases.
  std::vector<bsoncore::Document> list = {View(one)};
  auto insert = [&](OneServer& o) {
    return Insert::NewInsert(list).Collection("c").Database("db").Deployment(o.deployment).Execute(Bg());
  };
  auto update = [&](OneServer& o) {
    return Update::NewUpdate(list).Collection("c").Database("db").Deployment(o.deployment).Execute(Bg());
  };
  auto del = [&](OneServer& o) {
    return Delete::NewDelete(list).Collection("c").Database("db").Deployment(o.deployment).Execute(Bg());
  };
  auto fam = [&](OneServer& o) {
    return FindAndModify::NewFindAndModify({}).Collection("c").Database("db").Deployment(o.deployment).Execute(Bg());
  };
  // Every reply says ok: 1, so the failures come from reading the fields and not from a refused
  // command. An empty document for upserted and an empty array for lastErrorObject are refused
  // too: the type counts even when there is no content.
  std::vector<ScriptedCase> cases = {
      {"insert n string", insert, Doc({Dbl("ok", 1), Str("n", "1")}),
       "response field 'n' is type int32 or int64, but received BSON type string"},
      {"delete n bool", del, Doc({Dbl("ok", 1), Bool("n", true)}),
       "response field 'n' is type int32 or int64, but received BSON type boolean"},
      {"update nModified string", update, Doc({Dbl("ok", 1), I32("n", 1), Str("nModified", "")}),
       "response field 'nModified' is type int32 or int64, but received BSON type string"},
      {"update upserted document", update, Doc({Dbl("ok", 1), SubDoc("upserted", {})}),
       "response field 'upserted' is type array, but received BSON type embedded document"},
      {"update upserted value int", update, Doc({Dbl("ok", 1), Arr("upserted", {I32("", 1)})}),
       "upserted value is type document, but received BSON type 32-bit integer"},
      {"update upserted list unreadable", update, Doc({Dbl("ok", 1), I32("n", 1), CutArr("upserted")}),
       "too few bytes to read next component"},
      {"update upserted _id undecodable", update,
       Doc({Dbl("ok", 1), Arr("upserted", {SubDoc("", {I32("index", 0), kUndecodableID})})}),
       "malformed upserted _id in server reply: EOF"},
      {"findAndModify value string", fam, Doc({Dbl("ok", 1), Str("value", "")}),
       "response field 'value' is type document or null, but received BSON type string"},
      {"findAndModify lastErrorObject array", fam, Doc({Dbl("ok", 1), Arr("lastErrorObject", {})}),
       "response field 'lastErrorObject' is type document, but received BSON type array"},
      {"findAndModify upserted _id undecodable", fam,
       Doc({Dbl("ok", 1), SubDoc("lastErrorObject", {Bool("updatedExisting", false), undecodableElement("upserted")})}),
       "malformed upserted _id in server reply: EOF"},
  };
  ExpectScriptedErrors(cases);
  // A double count is truncated; the update counts read before a failure stay.
  OneServer o;
  o.conn->script.push_back(Body(Doc({Dbl("ok", 1), Dbl("n", 2.9)})));
  Insert ins = Insert::NewInsert(list);
  ASSERT_TRUE(ins.Collection("c").Database("db").Deployment(o.deployment).Execute(Bg()).ok());
  // 2.9 loses its fraction and does not round to 3; nor is the count held against the single
  // document sent.
  EXPECT_EQ(ins.Result().N, 2);
  OneServer o2;
  // n is read before nModified, so its 3 survives the failure on the field after it.
  o2.conn->script.push_back(Body(Doc({Dbl("ok", 1), I32("n", 3), Str("nModified", "")})));
  Update up = Update::NewUpdate(list);
  EXPECT_FALSE(up.Collection("c").Database("db").Deployment(o2.deployment).Execute(Bg()).ok());
  EXPECT_EQ(up.Result().N, 3);
  // An upsert whose id does not decode: a malformed reply, with the counts and the upserts read before it.
  OneServer o3;
  // The first upsert is sound and is kept; the second breaks off the reading, so one entry remains
  // and not none.
  o3.conn->script.push_back(Body(Doc({Dbl("ok", 1), I32("n", 2), I32("nModified", 0),
                                      Arr("upserted", {SubDoc("", {I32("index", 0), I32("_id", 9)}),
                                                       SubDoc("", {I32("index", 1), kUndecodableID})})})));
  Update bad = Update::NewUpdate(list);
  base::Status st = bad.Collection("c").Database("db").Deployment(o3.deployment).Execute(Bg());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(base::As<ResponseError>(st.error()), nullptr) << st.error().Message();
  EXPECT_EQ(bad.Result().N, 2);
  ASSERT_EQ(bad.Result().Upserted.size(), 1u);
  EXPECT_EQ(bad.Result().Upserted[0].ID, bson::primitive::Any(int32_t{9}));
}

TEST(WriteCommands, NoDeployment) {
  // The names go into the expected text, as in "the Insert operation must have a Deployment set".
  // The collection is missing and the lists are empty as well, but the deployment is what gets
  // reported.
  std::vector<std::pair<std::string, base::Status>> cases = {
      {"Insert", Insert::NewInsert({}).Execute(Bg())},
      {"Update", Update::NewUpdate({}).Execute(Bg())},
      {"Delete", Delete::NewDelete({}).Execute(Bg())},
      {"FindAndModify", FindAndModify::NewFindAndModify({}).Execute(Bg())},
  };
  ExpectDeploymentErrors(cases);
}

}  // namespace
}  // namespace quarn::driver::write_test
