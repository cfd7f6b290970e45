/*
 * Checks insert, update, delete and findAndModify: the counts they report, how ordered and
 * unordered batches treat a failing statement, and what the collection holds afterwards. Errors
 * come in two forms, and the tests keep them apart. A bad statement in a batch leaves the command
 * successful and is listed in writeErrors with its position, while a malformed batch, or an error
 * in findAndModify, fails the whole command. The case tables of the update and findAndModify tests
 * carry state from row to row, so reordering the rows changes the expected replies.
 */
#include "commands_fixture.h"

namespace quarnsim::commands::testing {
namespace {

using WriteTest = CommandsTest;

// Joins the _id values of a find reply in the order returned. It reads just the first batch, which
// is enough for the few documents used here.
std::string ids(const storage::Value& findReply) {
  std::string out;
  for (const storage::Value& d : findReply.get("cursor")->get("firstBatch")->elems) {
    out += (out.empty() ? "" : ",") + storage::Render(*d.get("_id"));
  }
  return out;
}

TEST_F(WriteTest, InsertOrderedAndUnordered) {
  storage::Value r = ok("db", "{insert: 'c', documents: [{_id: 1}, {_id: 2}]}");
  EXPECT_EQ(storage::Render(r), "{ n: 2, ok: 1.0 }");
  ASSERT_TRUE(lastOperationTime.has_value());
  server::Timestamp first = *lastOperationTime;

  // Ordered is the default: _id 3 goes in, the duplicate at index 1 stops the batch, and _id 4 is
  // not tried. So n is 1, and the documents before the failure stay.
  r = ok("db", "{insert: 'c', documents: [{_id: 3}, {_id: 1}, {_id: 4}]}");
  EXPECT_EQ(field(r, "n"), "1");
  EXPECT_EQ(storage::Render(*r.get("writeErrors")),
            "[ { index: 1, code: 11000, keyPattern: { _id: 1 }, keyValue: { _id: 1 }, errmsg: \"E11000 duplicate "
            "key error collection: db.c index: _id_ dup key: { _id: 1 }\" } ]");
  // The batch failed in part, but one document was inserted, so the operation time still moves
  // forward.
  EXPECT_GT(*lastOperationTime, first);

  // Unordered goes on after a failure: 5, 6 and 7 are inserted around a duplicate at index 1 and
  // an array as _id at index 3. The reported indexes are positions in the request, not a count of
  // the errors.
  r = ok("db", "{insert: 'c', ordered: false, documents: [{_id: 5}, {_id: 1}, {_id: 6}, {_id: [1]}, {_id: 7}]}");
  EXPECT_EQ(field(r, "n"), "3");
  EXPECT_EQ(field(r, "writeErrors.0.index"), "1");
  EXPECT_EQ(field(r, "writeErrors.1.index"), "3");
  EXPECT_EQ(field(r, "writeErrors.1.code"), "2");
  // _id 4 is missing, which confirms that the earlier ordered batch really stopped.
  EXPECT_EQ(ids(ok("db", "{find: 'c'}")), "1,2,3,5,6,7");

  // A write that changes nothing reports no new operation time.
  r = ok("db", "{insert: 'c', documents: [{_id: 1}]}");
  EXPECT_FALSE(lastOperationTime.has_value());
}

TEST_F(WriteTest, UpdateCountsAndUpserts) {
  ok("db", "{insert: 'c', documents: [{_id: 1, a: 1}, {_id: 2, a: 1}, {_id: 3, a: 2}]}");
  struct Case {
    const char* updates;
    const char* reply;  // rendered, without ok
  };
  // Here n counts the documents matched or upserted and nModified just those that changed. The
  // first update has no multi, so it sets b on _id 1 alone; the second matches two documents but
  // changes one. In the last case both documents with a: 1 are incremented, the change of _id is
  // refused, and the third statement is not run because the batch is ordered.
  const Case cases[] = {
      {"[{q: {a: 1}, u: {$set: {b: 1}}}]", "{ n: 1, nModified: 1 }"},
      {"[{q: {a: 1}, u: {$set: {b: 1}}, multi: true}]", "{ n: 2, nModified: 1 }"},  // _id 1 already had b: 1
      {"[{q: {a: 1}, u: {$set: {b: 1}}, multi: true}]", "{ n: 2, nModified: 0 }"},
      {"[{q: {a: 9}, u: {$set: {b: 1}}}]", "{ n: 0, nModified: 0 }"},
      {"[{q: {_id: 10}, u: {$set: {b: 2}}, upsert: true}, {q: {_id: 3}, u: {a: 3}}]",
       "{ n: 2, upserted: [ { index: 0, _id: 10 } ], nModified: 1 }"},
      {"[{q: {a: 1}, u: {$inc: {a: 1}}, multi: true}, {q: {_id: 1}, u: {$set: {_id: 5}}}, {q: {}, u: {x: 1}}]",
       "{ n: 2, nModified: 2, writeErrors: [ { index: 1, code: 66, errmsg: \"Performing an update on the path "
       "'_id' would modify the immutable field '_id'\" } ] }"},
  };
  for (const Case& c : cases) {
    storage::Value r = ok("db", std::string("{update: 'c', updates: ") + c.updates + "}");
    r.remove("ok");
    EXPECT_EQ(storage::Render(r), c.reply) << c.updates;
  }
  EXPECT_EQ(storage::Render(*ok("db", "{find: 'c', filter: {_id: 10}}").get("cursor")->get("firstBatch")),
            "[ { _id: 10, b: 2 } ]");
  // An upsert with an operator update and no _id in the filter gets a new ObjectId.
  storage::Value r = ok("db", "{update: 'c', updates: [{q: {k: 'new'}, u: {$set: {v: 1}}, upsert: true}]}");
  EXPECT_EQ(r.get("upserted")->elems[0].get("_id")->type, storage::Type::kObjectId);
  // The inserted document has k: 'new' as well as v: 1: the equality in the filter is carried into
  // it before the operator is applied.
  EXPECT_EQ(field(ok("db", "{count: 'c', query: {k: 'new', v: 1}}"), "n"), "1");
  // Unordered updates go on after a failed statement; duplicate keys are write errors too.
  ok("db", "{createIndexes: 'c', indexes: [{key: {u: 1}, name: 'u_1', unique: true, sparse: true}]}");
  // The new index on u is sparse, so documents without u do not collide with each other.
  // Statements 0 and 2 succeed. Statement 1 repeats u: 1, statement 3 has an unknown operator, and
  // statement 4 has a filter that is not a document. The three errors are therefore at indexes 1,
  // 3 and 4, and n is 2.
  r = ok("db",
         "{update: 'c', ordered: false, updates: [{q: {_id: 1}, u: {$set: {u: 1}}}, {q: {_id: 2}, u: {$set: "
         "{u: 1}}}, {q: {_id: 3}, u: {$set: {u: 3}}}, {q: {_id: 2}, u: {$bad: 1}}, {q: 5, u: {}}]}");
  EXPECT_EQ(field(r, "n"), "2");
  EXPECT_EQ(field(r, "writeErrors.0.index"), "1");
  EXPECT_EQ(field(r, "writeErrors.0.code"), "11000");
  EXPECT_EQ(field(r, "writeErrors.0.keyValue"), "{ u: 1 }");
  EXPECT_EQ(field(r, "writeErrors.1.code"), "9");
  EXPECT_EQ(field(r, "writeErrors.2.code"), "14");
  EXPECT_EQ(field(r, "writeErrors.2.index"), "4");
}

TEST_F(WriteTest, UpdateStatementErrors) {
  ok("db", "{insert: 'c', documents: [{_id: 1, a: 1}]}");
  struct Case {
    const char* statement;
    int32_t code;
    const char* errmsg;
  };
  // A missing or mistyped field is named by its full path, such as update.updates.q. A multi
  // update needs operators, since a replacement cannot stand for several documents, and a pipeline
  // takes just certain stages, so $group is refused.
  const Case cases[] = {
      {"{u: {a: 1}}", 40414, "BSON field 'update.updates.q' is missing but a required field"},
      {"{q: {}}", 40414, "BSON field 'update.updates.u' is missing but a required field"},
      {"{q: {}, u: 1}", 14, "BSON field 'update.updates.u' is the wrong type 'int', expected types '[object, array]'"},
      {"{q: {a: {$zz: 1}}, u: {}}", 2, "unknown operator: $zz"},
      {"{q: {}, u: {a: 2}, multi: true}", 9, "multi update is not supported for replacement-style update"},
      {"{q: {}, u: {$set: {a: 1}}, upsert: 'yes'}", 14, nullptr},
      {"{q: {}, u: [{$group: {_id: 1}}]}", 72, "$group is not allowed to be used within an update"},
      {"{q: {}, u: [{$set: {a: 1}}], multi: 'yes'}", 14, nullptr},
      {"{q: {}, u: {$inc: {a: 'x'}}}", 14, "Cannot increment with non-numeric argument: {a: \"x\"}"},
  };
  for (const Case& c : cases) {
    // ok() is right although each statement is wrong: the command succeeds and the error is read
    // from writeErrors.
    storage::Value r = ok("db", std::string("{update: 'c', updates: [") + c.statement + "]}");
    EXPECT_EQ(field(r, "writeErrors.0.code"), std::to_string(c.code)) << c.statement;
    if (c.errmsg) {
      EXPECT_EQ(r.get("writeErrors")->elems[0].get("errmsg")->s, c.errmsg) << c.statement;
    }
  }
}

TEST_F(WriteTest, Delete) {
  ok("db", "{insert: 'c', documents: [{_id: 1, a: 1}, {_id: 2, a: 1}, {_id: 3, a: 2}, {_id: 4, a: 2}]}");
  // Two documents have a: 1, but limit 1 removes just the first match, _id 1.
  EXPECT_EQ(field(ok("db", "{delete: 'c', deletes: [{q: {a: 1}, limit: 1}]}"), "n"), "1");
  EXPECT_EQ(ids(ok("db", "{find: 'c'}")), "2,3,4");
  // Limit 0 removes every match, here _id 3 and 4, so n is 2. The second statement has a limit
  // that is neither 0 nor 1 and ends the ordered batch.
  storage::Value r = ok("db",
                        "{delete: 'c', deletes: [{q: {a: 2}, limit: 0}, {q: {}, limit: 2}, {q: {_id: 2}, "
                        "limit: 1}]}");
  // Ordered: the third statement never runs.
  EXPECT_EQ(storage::Render(r),
            "{ n: 2, writeErrors: [ { index: 1, code: 9, errmsg: \"The limit field in delete "
            "objects must be 0 or 1. Got 2\" } ], ok: 1.0 }");
  EXPECT_EQ(ids(ok("db", "{find: 'c'}")), "2");
  // The first statement lacks limit and the second lacks q, and both are required. Being
  // unordered, the batch still reaches the third, which removes the one document left.
  r = ok("db", "{delete: 'c', ordered: false, deletes: [{q: {}}, {limit: 1}, {q: {}, limit: 1}]}");
  EXPECT_EQ(field(r, "n"), "1");
  EXPECT_EQ(field(r, "writeErrors.0.code"), "40414");
  EXPECT_EQ(field(r, "writeErrors.1.code"), "40414");
  // Deleting from a collection that does not exist succeeds and removes nothing.
  EXPECT_EQ(field(ok("db", "{delete: 'nothere', deletes: [{q: {}, limit: 0}]}"), "n"), "0");
}

TEST_F(WriteTest, BatchShapeErrors) {
  // These faults concern the batch or the namespace, not a single well-formed statement, so the
  // command fails as a whole. An element that is not a document counts among them: [1] fails the
  // insert outright and is not listed in writeErrors.
  const Refusal cases[] = {
      {"{insert: 'c', documents: []}", 16, "Write batch sizes must be between 1 and 100000. Got 0 operations."},
      {"{insert: 'c'}", 40414, "BSON field 'insert.documents' is missing but a required field"},
      {"{insert: 'c', documents: {}}", 14,
       "BSON field 'insert.documents' is the wrong type 'object', expected type "
       "'array'"},
      {"{insert: 'c', documents: [1]}", 14,
       "BSON field 'insert.documents.0' is the wrong type 'int', expected "
       "type 'object'"},
      {"{insert: 5, documents: [{}]}", 73, "collection name has invalid type int"},
      {"{insert: '', documents: [{}]}", 73, "Invalid namespace specified 'db.'"},
      {"{insert: 'a$b', documents: [{}]}", 73, nullptr},
      {"{insert: 'c', ordered: 'x', documents: [{}]}", 14, nullptr},
      {"{update: 'c', updates: [5]}", 14, nullptr},
      {"{delete: 'c', deletes: []}", 16, nullptr},
  };
  refuses("db", cases);
  // A dot separates the database from the collection in a namespace, so a database name cannot
  // contain one.
  fails("bad.db", "{insert: 'c', documents: [{}]}", 73);
  // An insert normally creates its database, so the empty list shows that the refused requests
  // stopped before that step.
  EXPECT_EQ(field(ok("admin", "{listDatabases: 1}"), "databases"), "[]");
}

TEST_F(WriteTest, FindAndModify) {
  ok("db", "{insert: 'c', documents: [{_id: 1, a: 1, n: 0}, {_id: 2, a: 1, n: 5}, {_id: 3, a: 2, n: 9}]}");
  struct Case {
    const char* args;
    const char* reply;  // rendered, without ok
  };
  // Without new the reply holds the document as it was before the change. Sorting by n descending
  // picks _id 2 with n: 5 and returns it unchanged; the next case raises 6 to 7 and returns 7. An
  // upsert without new gives null, since there was no earlier document. The first remove takes _id
  // 3, the one document with a: 2, so the same command then finds nothing, and a remove reply has
  // no updatedExisting.
  const Case cases[] = {
      {"query: {a: 1}, sort: {n: -1}, update: {$inc: {n: 1}}",
       "{ lastErrorObject: { n: 1, updatedExisting: true }, value: { _id: 2, a: 1, n: 5 } }"},
      {"query: {a: 1}, sort: {n: -1}, update: {$inc: {n: 1}}, new: true, fields: {n: 1, _id: 0}",
       "{ lastErrorObject: { n: 1, updatedExisting: true }, value: { n: 7 } }"},
      {"query: {a: 1}, update: {a: 1, r: true}, new: true",
       "{ lastErrorObject: { n: 1, updatedExisting: true }, value: { _id: 1, a: 1, r: true } }"},
      {"query: {a: 9}, update: {$set: {x: 1}}", "{ lastErrorObject: { n: 0, updatedExisting: false }, value: null }"},
      {"query: {_id: 7}, update: {$set: {x: 1}}, upsert: true",
       "{ lastErrorObject: { n: 1, updatedExisting: false, upserted: 7 }, value: null }"},
      {"query: {_id: 8}, update: {$set: {x: 1}}, upsert: true, new: true",
       "{ lastErrorObject: { n: 1, updatedExisting: false, upserted: 8 }, value: { _id: 8, x: 1 } }"},
      {"query: {a: 2}, remove: true", "{ lastErrorObject: { n: 1 }, value: { _id: 3, a: 2, n: 9 } }"},
      {"query: {a: 2}, remove: true", "{ lastErrorObject: { n: 0 }, value: null }"},
  };
  for (const Case& c : cases) {
    storage::Value r = ok("db", std::string("{findAndModify: 'c', ") + c.args + "}");
    r.remove("ok");
    EXPECT_EQ(storage::Render(r), c.reply) << c.args;
  }
  // _id 3 was removed, and 7 and 8 came from the upserts, while the update that matched nothing
  // and had no upsert added no document.
  EXPECT_EQ(ids(ok("db", "{find: 'c'}")), "1,2,7,8");
  EXPECT_EQ(table_.Find("findandmodify"), table_.Find("findAndModify"));

  struct Bad {
    const char* args;
    int32_t code;
    const char* errmsg;
  };
  // The first five rows are requests whose options contradict each other or have the wrong type.
  // The last three are well formed but fail on the data or the sort: an _id may not change, a sort
  // direction of 5 is invalid, and the upserted document would take the _id 1 that is already in
  // use.
  const Bad bad[] = {
      {"query: {}", 9, "Either an update or remove=true must be specified"},
      {"query: {}, remove: true, update: {}", 9, "Cannot specify both an update and remove=true"},
      {"query: {}, remove: true, upsert: true", 9, "Cannot specify both upsert=true and remove=true"},
      {"query: {}, remove: true, new: true", 9,
       "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document"},
      {"query: 1, remove: true", 14,
       "BSON field 'findAndModify.query' is the wrong type 'int', expected type 'object'"},
      {"query: {_id: 1}, update: {$set: {_id: 2}}", 66, nullptr},
      {"query: {}, sort: {a: 5}, remove: true", 15975, nullptr},
      {"query: {_id: 99}, update: {_id: 1}, upsert: true", 11000, nullptr},
  };
  for (const Bad& b : bad) {
    storage::Value r = fails("db", std::string("{findAndModify: 'c', ") + b.args + "}", b.code);
    if (b.errmsg) {
      EXPECT_EQ(errmsg(r), b.errmsg) << b.args;
    }
  }
  // A duplicate key at top level carries keyPattern and keyValue after codeName.
  storage::Value dup = fails("db", "{findAndModify: 'c', query: {_id: 99}, update: {_id: 1}, upsert: true}", 11000);
  // The whole reply is rendered because the order of the fields is part of the check. In
  // writeErrors of an insert the same details come before errmsg; here they follow codeName.
  EXPECT_EQ(storage::Render(dup),
            "{ ok: 0.0, errmsg: \"E11000 duplicate key error collection: db.c index: _id_ dup key: { _id: 1 }\", "
            "code: 11000, codeName: \"DuplicateKey\", keyPattern: { _id: 1 }, keyValue: { _id: 1 } }");
}

}  // namespace
}  // namespace quarnsim::commands::testing
