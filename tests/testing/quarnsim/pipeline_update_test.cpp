// Updates with a pipeline as the sync's change event applier sends them: $replaceWith {$literal} for a replace
// event, and $_internalApplyOplogUpdate with the raw update description an update event carries. For a table of
// updates, the description read from the source's change stream, applied to the pre-image on a second
// collection, must give the source's post-image exactly (field order included).
#include <gtest/gtest.h>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Its tests pass commands and documents as text and compare rendered text, so a difference in
// field order or number type shows up as a failed comparison.
class PipelineUpdate : public TextSimTest {
 protected:
  // Gives the whole collection as one rendered string. The find has no sort, so two collections
  // compare equal only if their documents also come back in the same order.
  std::string docs(std::string_view db, std::string_view coll) {
    return batch(db, "{find: '" + std::string(coll) + "'}");
  }
};

// Both strings are spliced unparsed into command text. A case needs _id 1, which the update's
// query names, and an update that really changes the document, since the test insists on nModified
// 1.
struct UpdateCase {
  const char* pre;     // the document before, _id 1
  const char* update;  // an update document or pipeline
};

TEST_F(PipelineUpdate, RawUpdateDescriptionsReplayToThePostImage) {
  // Each row aims at a different shape of description: nested sets, removals, arrays cut short,
  // grown past their end or changed inside an element, and a value switching between scalar and
  // document. The row setting n from 1 to 1.0 changes only the number's type, and must still count
  // as a modification and reach the destination.
  const std::vector<UpdateCase> cases = {
      {"{_id: 1, a: 1, b: 2}", "{$set: {a: 5}}"},
      {"{_id: 1, a: {x: 1, y: {z: 2}}, b: 1}", "{$set: {'a.y.z': 3, 'a.w': 4}}"},
      {"{_id: 1, a: 1, b: 2, c: 3}", "{$unset: {b: ''}}"},
      {"{_id: 1, a: {x: 1, y: 2}}", "{$unset: {'a.x': 1}}"},
      {"{_id: 1, arr: [1, 2, 3, 4]}", "{$set: {arr: [1, 2]}}"},
      {"{_id: 1, arr: [1, 2, 3, 4]}", "{$set: {arr: [1, 5]}}"},
      {"{_id: 1, arr: [1, 2]}", "{$set: {'arr.4': 9}}"},
      {"{_id: 1, arr: [{x: 1}, {x: 2}]}", "{$set: {'arr.1.x': 5, 'arr.1.y': 6}}"},
      {"{_id: 1, b: {c: [1, [2, 3]]}}", "{$set: {'b.c.1.0': 7}}"},
      {"{_id: 1, n: 1}", "{$inc: {n: 2, m: NumberLong(1)}}"},
      {"{_id: 1, n: 5, o: 3}", "{$max: {n: 7}, $min: {o: 1}}"},
      {"{_id: 1, a: {x: 1}}", "{$set: {a: 'scalar'}}"},
      {"{_id: 1, a: 'scalar'}", "{$set: {'a': {x: [1]}}}"},
      {"{_id: 1, n: 1}", "{$set: {n: 1.0}}"},
      // Pipelines: fields reordered, removed and nested at once.
      {"{_id: 1, a: {x: 1}, b: 1, c: 2}", "[{$replaceWith: {$literal: {_id: 1, b: 1, a: {x: 2}}}}]"},
      {"{_id: 1, a: 1, b: {c: 1}}", "[{$set: {'b.d': '$a', e: [{f: '$a'}]}}, {$unset: 'a'}]"},
      {"{_id: 1, a: [1, 2, 3]}", "[{$replaceWith: {$literal: {_id: 1, a: [], z: {}}}}]"},
  };
  // Numbers the collections c0, c1 and so on, so that no case sees the documents or events of
  // another.
  int n = 0;
  for (const UpdateCase& k : cases) {
    SCOPED_TRACE(std::string(k.pre) + " " + k.update);
    std::string coll = "c" + std::to_string(n++);
    run("src", "{insert: '" + coll + "', documents: [" + k.pre + "]}");
    run("dst", "{insert: '" + coll + "', documents: [" + k.pre + "]}");
    // The stream opens after the insert and before the update. Opened earlier it would also report
    // the insert, and the check for exactly one event would fail; opened later it would miss the
    // update.
    Value open = run("src", "{aggregate: '" + coll +
                                "', pipeline: [{$changeStream: {showRawUpdateDescription: true}}], cursor: {}}");
    std::string id = RenderAt(open, "cursor.id");
    // Stops the test here if nothing changed, because there would then be no event for the getMore
    // below to return.
    ASSERT_EQ(
        RenderAt(run("src", "{update: '" + coll + "', updates: [{q: {_id: 1}, u: " + k.update + "}]}"), "nModified"),
        "1");
    Value more = run("src", "{getMore: NumberLong(" + id + "), collection: '" + coll + "', maxTimeMS: 5000}");
    const Value* batch = more.get("cursor") ? more.get("cursor")->get("nextBatch") : nullptr;
    ASSERT_TRUE(batch != nullptr && batch->elems.size() == 1) << storage::Render(more);
    const Value& event = batch->elems[0];
    ASSERT_EQ(RenderAt(event, "operationType"), "\"update\"");
    ASSERT_NE(event.get("rawUpdateDescription"), nullptr);

    // A template whose collection name and oplogUpdate value are placeholders, filled in below.
    // Putting the description in as a value, not as text, keeps its types and field order as the
    // stream delivered them.
    Value apply =
        V("{update: 'x', updates: [{q: {_id: 1}, u: [{$_internalApplyOplogUpdate: {oplogUpdate: {}}}], "
          "multi: false, upsert: false}], bypassDocumentValidation: true, bypassEmptyTsReplacement: true}");
    // Relies on the command name being the first field of the template.
    apply.fields[0].value = Value::String(coll);
    // Walks to the first update, the first stage of its pipeline, that stage's argument, and the
    // argument's first field, oplogUpdate. These steps go by position, so reordering the template
    // would overwrite something else.
    apply.get("updates")->elems[0].get("u")->elems[0].fields[0].value.fields[0].value =
        *event.get("rawUpdateDescription");
    Value r = RunValue(*client, "dst", apply);
    EXPECT_EQ(RenderAt(r, "nModified"), "1") << storage::Render(r);
    EXPECT_EQ(docs("dst", coll), docs("src", coll)) << storage::Render(*event.get("rawUpdateDescription"));
  }
}

TEST_F(PipelineUpdate, ReplaceWithALiteralDocument) {
  run("db", "{insert: 'c', documents: [{_id: 1, a: 1, keep: 'old'}, {_id: 2}]}");
  // A literal document is not evaluated: its $-prefixed strings and fields stay as they are.
  Value r =
      run("db",
          "{update: 'c', updates: [{q: {_id: 1}, u: [{$replaceWith: {$literal: {_id: 1, b: '$a', c: {d: "
          "'$$ROOT'}}}}], multi: false, upsert: false, collation: {locale: 'simple'}}], bypassEmptyTsReplacement: "
          "true, bypassDocumentValidation: true}");
  // Document 2 is there to show that the replacement touches only the document matched by the
  // query.
  EXPECT_EQ(RenderAt(r, "nModified"), "1");
  EXPECT_EQ(docs("db", "c"), "[ { _id: 1, b: \"$a\", c: { d: \"$$ROOT\" } }, { _id: 2 } ]");
  struct Case {
    const char* update;
    const char* code;
  };
  // Code 66 is expected where _id would change from 1, to 9 by replacement or to 5 by a diff. Code
  // 9 covers the $v of 1, the absent diff and the empty pipeline, while 40414 and 40415 tell a
  // missing oplogUpdate from an unknown extra field.
  const std::vector<Case> refused = {
      {"[{$replaceWith: {$literal: {_id: 9}}}]", "66"},
      {"[{$group: {_id: null}}]", "72"},
      {"[{$_internalApplyOplogUpdate: {oplogUpdate: {$v: 1, diff: {}}}}]", "9"},
      {"[{$_internalApplyOplogUpdate: {oplogUpdate: {$v: 2}}}]", "9"},
      {"[{$_internalApplyOplogUpdate: {}}]", "40414"},
      {"[{$_internalApplyOplogUpdate: {oplogUpdate: {$v: 2, diff: {}}, extra: 1}}]", "40415"},
      {"[{$_internalApplyOplogUpdate: {oplogUpdate: {$v: 2, diff: {x: {a: 1}}}}}]", "2"},
      {"[{$_internalApplyOplogUpdate: {oplogUpdate: {$v: 2, diff: {sb: {u: {x: 1}}}}}}]", "2"},
      {"[{$_internalApplyOplogUpdate: {oplogUpdate: {$v: 2, diff: {u: {_id: 5}}}}}]", "66"},
      {"[]", "9"},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.update);
    Value e = run("db", std::string("{update: 'c', updates: [{q: {_id: 1}, u: ") + k.update + "}]}");
    // The refusal is looked up in the first entry of writeErrors, as it belongs to the single
    // update statement and not to the command as a whole.
    EXPECT_EQ(RenderAt(e, "writeErrors.0.code"), k.code) << storage::Render(e);
  }
  // The same text as before the loop, so none of the refused updates left a partial change.
  EXPECT_EQ(docs("db", "c"), "[ { _id: 1, b: \"$a\", c: { d: \"$$ROOT\" } }, { _id: 2 } ]");
  // An update by pipeline that matches nothing creates nothing; with upsert the pipeline builds the document.
  r = run("db", "{update: 'c', updates: [{q: {_id: 3}, u: [{$set: {a: 1}}]}]}");
  EXPECT_EQ(RenderAt(r, "n"), "0");
  r = run("db", "{update: 'c', updates: [{q: {_id: 3}, u: [{$set: {a: 1}}], upsert: true}]}");
  // The pipeline sets only a, so the _id of 3 can come only from the equality in the query.
  EXPECT_EQ(RenderAt(r, "upserted.0._id"), "3");
  EXPECT_EQ(RenderAt(run("db", "{find: 'c', filter: {_id: 3}}"), "cursor.firstBatch"), "[ { _id: 3, a: 1 } ]");
}

TEST_F(PipelineUpdate, EmptyTimestampsOfInsertsTakeTheWriteTime) {
  run("db", "{insert: 'c', documents: [{_id: 1, ts: Timestamp(0, 0), n: {ts: Timestamp(0, 0)}}]}");
  run("db", "{insert: 'c', documents: [{_id: 2, ts: Timestamp(0, 0)}], bypassEmptyTsReplacement: true}");
  run("db", "{insert: 'c', documents: [{_id: 3, ts: Timestamp(0, 1)}]}");
  // The elements are read by position below: 0, 1 and 2 are the documents with _id 1, 2 and 3, in
  // insertion order.
  Value found = run("db", "{find: 'c'}");
  // Points into found, so it must not be used once found is assigned again further down.
  const Value* filled = found.get("cursor")->get("firstBatch")->elems[0].get("ts");
  EXPECT_NE(filled->ts, 0u) << "a top-level empty timestamp is replaced";
  EXPECT_EQ(RenderAt(found, "cursor.firstBatch.0.n.ts"), "Timestamp(0, 0)") << "a nested one is not";
  EXPECT_EQ(RenderAt(found, "cursor.firstBatch.1.ts"), "Timestamp(0, 0)");
  // Only a timestamp with both halves zero is empty; an increment of 1 is enough to keep this one.
  EXPECT_EQ(RenderAt(found, "cursor.firstBatch.2.ts"), "Timestamp(0, 1)");
  // Through a document sequence too.
  base::Buffer seqDoc = TextBytes("{_id: 4, ts: Timestamp(0, 0)}");
  // The documents travel beside the command body, which names only the collection. The reply has
  // to be read before the next command uses the same connection.
  ASSERT_TRUE(client->Send(RawClient::Msg(7, WithDb(TextBytes("{insert: 'c'}"), "db"), 0, {{"documents", {seqDoc}}})));
  ASSERT_TRUE(client->Read());
  found = run("db", "{find: 'c', filter: {_id: 4}}");
  EXPECT_NE(found.get("cursor")->get("firstBatch")->elems[0].get("ts")->ts, 0u);
  // A bypass flag of the wrong type fails the whole command, so the code is at the top level of
  // the reply and not under writeErrors.
  EXPECT_EQ(RenderAt(run("db", "{insert: 'c', documents: [{_id: 5}], bypassEmptyTsReplacement: 'no'}"), "code"), "14");
}

}  // namespace
}  // namespace quarnsim::testing
