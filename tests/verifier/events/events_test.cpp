/*
 * Checks how change events are decoded from BSON and then turned into CRUD events, definition
 * events and text. The tests describe an event as an ordered document, marshal it and put it
 * through Parse, so the conversions under test start from BSON bytes and not from a hand-filled
 * struct. Expected keys and sums are computed from the same small documents through the digest
 * functions, which pins down the choice of key and input rather than literal hash values. Most
 * checks are tables walked by a loop, where SCOPED_TRACE names the row that failed.
 */
#include "verifier/events/events.h"

#include <gtest/gtest.h>

#include "base/programming_error.h"
#include "verifier/fixture.h"

namespace verifier::events {
namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::Binary;
using quarn::bson::primitive::D;

// The two UUIDs differ in their first four bytes, so a check can tell the event's own collection
// from the collection a rename replaces. The first one reads aabbccdd-0001-0203-0405-060708090a0b
// in the texts compared below.
const quarnlib::uuid::UUID kUUID{{0xaa, 0xbb, 0xcc, 0xdd, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const quarnlib::uuid::UUID kTarget{{0x11, 0x22, 0x33, 0x44, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};

// A change event as a server sends it: the operation type, then the given fields after the common ones.
ParsedEvent event(const std::string& opType, D fields, bool withUUID = true) {
  // Later checks rely on these common values: the namespace db.c, and the cluster time with T
  // 1700000000 and I 3.
  D ev{{"_id", D{{"_data", "8263A1"}}},
       {"operationType", opType},
       {"clusterTime", quarn::bson::primitive::Timestamp{1700000000, 3}},
       {"ns", D{{"db", "db"}, {"coll", "c"}}}};
  if (withUUID) ev.push_back({"collectionUUID", kUUID});
  // The fields came in by value, so moving them out leaves the caller's table row as it was.
  for (auto& e : fields) ev.push_back(std::move(e));
  std::vector<uint8_t> bytes = testing::Bytes(ev);
  base::Result<ParsedEvent> parsed = Parse(quarn::bson::Raw(bytes));
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return *parsed;
}

// The key expected for a document when no shard key is involved. DocOf only makes a view, so the
// bytes stay in a local until the hash has been taken.
verifier::digest::Key simpleKeyOf(const D& doc) {
  std::vector<uint8_t> b = testing::Bytes(doc);
  return verifier::digest::HashDocumentWithIDSort(testing::DocOf(b)).value().Key;
}

// The content hash expected for an insert, taken from the same call as the key above.
verifier::digest::Sum sumOf(const D& doc) {
  std::vector<uint8_t> b = testing::Bytes(doc);
  return verifier::digest::HashDocumentWithIDSort(testing::DocOf(b)).value().Sum;
}

TEST(ParsedEvent, DecodesTheEventFields) {
  // The target namespace stands at the top level of the event, while the UUID of the replaced
  // collection sits inside operationDescription.
  ParsedEvent ev = event("rename", D{{"to", D{{"db", "db"}, {"coll", "d"}}},
                                     {"operationDescription", D{{"dropTarget", kTarget}}}});
  EXPECT_EQ(ev.OpType, "rename");
  EXPECT_EQ(ev.ClusterTime.T, 1700000000u);
  // This has to be an ASSERT, because the lines after it dereference all three optionals.
  ASSERT_TRUE(ev.Ns && ev.ToNs && ev.CollUUID);
  EXPECT_EQ(ev.Ns->String(), "db.c");
  EXPECT_EQ(ev.ToNs->Coll, "d");
  EXPECT_EQ(*ev.CollUUID, kUUID);
  // A rename carries no document key. That shows as an empty DocKey, and DocumentID still succeeds
  // with a value of type 0 instead of an error.
  EXPECT_TRUE(ev.DocKey.empty());
  EXPECT_TRUE(ev.IsDDL());
  EXPECT_EQ(ev.DocumentID()->Type, quarn::bson::bsontype::Type(0));
  // A field of the wrong type is the decoder's error, returned as it is.
  std::vector<uint8_t> bad = testing::Bytes(D{{"operationType", 5}});
  EXPECT_FALSE(Parse(quarn::bson::Raw(bad)).ok());
}

TEST(ParsedEvent, CRUDConversions) {
  // Both documents hold the same fields and differ only in order, so a conversion that accepts
  // either order must give the same key and sum for both.
  const D doc{{"_id", 7}, {"x", "y"}};
  const D unsorted{{"x", "y"}, {"_id", 7}};
  const D docKey{{"_id", 7}};
  const D shardedDocKey{{"_id", 7}, {"sk", "a"}};
  std::vector<uint8_t> dkBytes = testing::Bytes(docKey), skBytes = testing::Bytes(shardedDocKey);
  // Three ways to a key: from the document itself, from a document key of _id plus sk, and from an
  // _id-only document key with the sharded flag set. The last is what a delete in a sharded
  // collection must give even if its key lists no further field.
  const verifier::digest::Key simple = simpleKeyOf(doc);
  const verifier::digest::Key sharded = verifier::digest::NewKeyFromDocKey(testing::DocOf(skBytes), true).value();
  const verifier::digest::Key flagged = verifier::digest::NewKeyFromDocKey(testing::DocOf(dkBytes), true).value();

  // One expected CRUD event. A delete has no document to hash, so its rows leave the hash at its
  // default.
  struct want {
    CRUDType type;
    verifier::digest::Key key;
    verifier::digest::Sum hash;
  };
  // The events are compared by index, so their order is part of the expectation: the delete comes
  // before the insert.
  struct convCase {
    const char* name;
    std::string opType;
    D fields;
    bool sharded;
    std::vector<want> events;
    bool converted;
  };
  // An update of {_id: 7} with its full document must give two events, a delete with no hash and
  // then an insert with the sum of the document. With a null fullDocument only the delete is left,
  // and it still counts as converted. Plain inserts and deletes pass through as one event with the
  // converted flag false.
  const std::vector<convCase> cases = {
      {"insert", "insert", D{{"documentKey", docKey}, {"fullDocument", doc}}, false,
       {{CRUDType::Insert, simple, sumOf(doc)}}, false},
      {"delete", "delete", D{{"documentKey", docKey}}, false, {{CRUDType::Delete, simple, {}}}, false},
      {"update with the document", "update", D{{"documentKey", docKey}, {"fullDocument", doc}}, false,
       {{CRUDType::Delete, simple, {}}, {CRUDType::Insert, simple, sumOf(doc)}}, true},
      {"update without the document", "update", D{{"documentKey", docKey}, {"fullDocument", quarn::bson::primitive::Null{}}}, false,
       {{CRUDType::Delete, simple, {}}}, true},
      {"replace of a document whose _id is not first", "replace",
       D{{"documentKey", docKey}, {"fullDocument", unsorted}}, false,
       {{CRUDType::Delete, simple, {}}, {CRUDType::Insert, simple, sumOf(doc)}}, true},
      {"sharded update: the delete keeps the shard key, the insert is simple", "update",
       D{{"documentKey", shardedDocKey}, {"fullDocument", doc}}, true,
       {{CRUDType::Delete, sharded, {}}, {CRUDType::Insert, simple, sumOf(doc)}}, true},
      {"sharded delete of an _id-only key", "delete", D{{"documentKey", docKey}}, true,
       {{CRUDType::Delete, flagged, {}}}, false},
  };
  testing::LogFixture logs;
  for (const convCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedEvent ev = event(c.opType, c.fields);
    base::Result<ParsedEvent::Conversion> conv = ev.MaybeConvertCRUDEvent(logs.log, c.sharded);
    ASSERT_TRUE(conv.ok()) << conv.error().Message();
    EXPECT_EQ(conv->Converted, c.converted);
    // The sizes must agree before the loop indexes the result by the expected list.
    ASSERT_EQ(conv->Events.size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      const CRUDEvent& got = conv->Events[i];
      EXPECT_EQ(got.Type, c.events[i].type);
      EXPECT_EQ(got.Key, c.events[i].key) << got.Key.String() << " vs " << c.events[i].key.String();
      EXPECT_EQ(got.Hash, c.events[i].hash);
      EXPECT_EQ(got.CollUUID, kUUID);
      EXPECT_EQ(got.OpTime.I, 3u);
    }
  }
  // The log is shared by all rows. The two updates that have a document, unsharded and sharded,
  // give this line twice, and the one with a null document gives the other line once.
  EXPECT_EQ(logs.Count("Converting update event to a delete and an insert event using the full document."), 2u);
  EXPECT_EQ(logs.Count("Converting update event to a delete event because there is no full document."), 1u);
  auto replaceLines = logs.LinesWithMessage("Converting replace event to a delete and an insert event using the full document.");
  ASSERT_EQ(replaceLines.size(), 1u);
  EXPECT_EQ(replaceLines[0]["event"]["operationType"], "replace");
  EXPECT_EQ(replaceLines[0]["event"]["ns"]["coll"], "c");
}

TEST(ParsedEvent, CRUDConversionErrors) {
  testing::LogFixture logs;
  // The text is compared whole, so it also fixes how inner errors are wrapped and how values are
  // printed in them.
  struct errCase {
    const char* name;
    ParsedEvent ev;
    std::string text;
  };
  const D docKey{{"_id", 7}};
  // An insert is hashed in the field order it arrives in, so _id in second place is an error here,
  // while the replace row of the previous test accepts that same order. A replace with no
  // fullDocument fails when the hash looks for a first element and finds no bytes.
  const std::vector<errCase> cases = {
      {"insert whose _id is not first",
       event("insert", D{{"documentKey", docKey}, {"fullDocument", D{{"x", 1}, {"_id", 7}}}}),
       "failed to hash document to create CRUDEvent: `_id` field is not the first element of the document"},
      {"replace without the document", event("replace", D{{"documentKey", docKey}}),
       "failed to hash replace document for id {\"$numberInt\":\"7\"}: failed to extract document\u2019s first element "
       "(assumedly `_id`): too few bytes to read next component"},
      {"document key without _id", event("delete", D{{"documentKey", D{{"x", 1}}}}),
       "error looking up _id field in docKey {\"x\": {\"$numberInt\":\"1\"}}"},
      {"unknown type", event("insertMany", D{{"documentKey", docKey}}), "unknown CRUD event type insertMany"},
  };
  for (const errCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ParsedEvent::Conversion> conv = c.ev.MaybeConvertCRUDEvent(logs.log, false);
    ASSERT_FALSE(conv.ok());
    EXPECT_EQ(conv.error().Message(), c.text);
  }
  // An event without a collection UUID is an error, not an abort: the bytes come from a server.
  base::Result<ParsedEvent::Conversion> noUUID =
      event("delete", D{{"documentKey", docKey}}, false).MaybeConvertCRUDEvent(logs.log, false);
  ASSERT_FALSE(noUUID.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check,
  // and the printed event after it is left open.
  EXPECT_EQ(noUUID.error().Message().rfind("change event has no collection UUID: {_id: ", 0), 0u);
}

TEST(ParsedEvent, DefinitionEvents) {
  // An empty type means that the event is recognised but yields no DDLEvent, which is a success
  // and not an error.
  struct ddlCase {
    const char* name;
    std::string opType;
    D fields;
    std::optional<DDLType> type;
    IndexOps ops;
  };
  // Index details come in three shapes: a single index object, a list nested under indexes twice,
  // and a list directly under indexes. An index without expireAfterSeconds is expected with 0, as
  // for a and b.
  const std::vector<ddlCase> cases = {
      {"drop", "drop", D{}, DDLType::CollectionDropped, {}},
      {"create", "create", D{}, DDLType::CollectionCreated, {}},
      {"shardCollection", "shardCollection", D{}, DDLType::ShardCollection, {}},
      {"modify with one index", "modify",
       D{{"operationDescription", D{{"index", D{{"name", "ttl"}, {"expireAfterSeconds", 60}}}}}},
       DDLType::CollectionModified, {{"ttl", 60}}},
      {"modify with an index list", "modify",
       D{{"operationDescription", D{{"indexes", D{{"indexes", A{D{{"name", "a"}}, D{{"name", "b"}}}}}}}}},
       DDLType::CollectionModified, {{"a", 0}, {"b", 0}}},
      {"modify without indexes", "modify", D{{"operationDescription", D{{"validator", D{}}}}},
       DDLType::CollectionModified, {}},
      {"createIndexes", "createIndexes",
       D{{"operationDescription", D{{"indexes", A{D{{"name", "x_1"}, {"expireAfterSeconds", 5}}}}}}},
       DDLType::IndexCreated, {{"x_1", 5}}},
      {"dropDatabase", "dropDatabase", D{}, std::nullopt, {}},
      {"dropIndexes", "dropIndexes", D{}, std::nullopt, {}},
      {"invalidate", "invalidate", D{}, std::nullopt, {}},
  };
  for (const ddlCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<DDLEvent>> ddl = event(c.opType, c.fields).ToDDLEvent();
    ASSERT_TRUE(ddl.ok()) << ddl.error().Message();
    ASSERT_EQ(ddl->has_value(), c.type.has_value());
    // With no DDLEvent there is nothing further to compare.
    if (!c.type) continue;
    EXPECT_EQ((*ddl)->Type, *c.type);
    EXPECT_EQ((*ddl)->Indexes.Ops, c.ops);
    EXPECT_EQ((*ddl)->Ns.String(), "db.c");
    EXPECT_EQ((*ddl)->CollUUID, kUUID);
  }
  // A CRUD type is refused with an error, unlike dropIndexes above, which gives an empty optional.
  base::Result<std::optional<DDLEvent>> crud = event("insert", D{}).ToDDLEvent();
  ASSERT_FALSE(crud.ok());
  EXPECT_EQ(crud.error().Message().rfind("tried to create a DDLEvent from non-DDL event: {_id: ", 0), 0u);
  // Without a collection UUID the event is nonstandard.
  EXPECT_TRUE(event("drop", D{}, false).ToDDLEvent().value()->IsNonstandardCollection());
}

TEST(ParsedEvent, RenameAndItsDropTarget) {
  const D to{{"db", "db"}, {"coll", "d"}};
  DDLEvent plain = *event("rename", D{{"to", to}, {"operationDescription", D{{"to", to}}}}).ToDDLEvent().value();
  EXPECT_EQ(plain.Type, DDLType::CollectionRenamed);
  // A rename onto a free name is a success with no value, so callers must check the optional as
  // well as the result.
  EXPECT_FALSE(GetDropTargetFromRename(plain).value().has_value());

  DDLEvent over = *event("rename", D{{"to", to}, {"operationDescription", D{{"to", to}, {"dropTarget", kTarget}}}})
                       .ToDDLEvent()
                       .value();
  // Renaming db.c over db.d implies that the old db.d is gone. The derived event is therefore a
  // drop of db.d with the UUID from dropTarget, at the rename's own time and without a target
  // namespace.
  std::optional<DDLEvent> dropped = GetDropTargetFromRename(over).value();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->Type, DDLType::CollectionDropped);
  EXPECT_EQ(dropped->CollUUID, kTarget);
  EXPECT_EQ(dropped->Ns.String(), "db.d");
  EXPECT_EQ(dropped->OpTime.T, 1700000000u);
  EXPECT_FALSE(dropped->ToNs.has_value());
  EXPECT_EQ(over.String(),
            "type: CollectionRenamed, ns: db.c, to: db.d, uuid: aabbccdd-0001-0203-0405-060708090a0b, optime: "
            "{1700000000 3}");

  // Asking this of a drop event is a mistake in the calling code and throws. A rename event that
  // lacks its target is bad input, so the next lines expect a returned error.
  EXPECT_THROW((void)GetDropTargetFromRename(*dropped), base::ProgrammingError);
  base::Result<std::optional<DDLEvent>> noTarget = event("rename", D{}).ToDDLEvent();
  EXPECT_FALSE(noTarget.ok());
}

TEST(ParsedEvent, TextsAndLogFields) {
  // The key's text begins with nine characters up to the first k, so with 1100 of them a cut at
  // 1024 bytes falls inside the run.
  ParsedEvent ev = event("delete", D{{"documentKey", D{{"_id", std::string(1100, 'k')}}}});
  std::string text = ev.String();
  EXPECT_EQ(text.rfind("{_id: {\"_data\": \"8263A1\"}, operationType: delete, clusterTime: {T:1700000000 I:3}, ns: "
                       "{db: db, coll: c}, collectionUUID: aabbccdd-0001-0203-0405-060708090a0b, documentKey: {",
                       0),
            0u)
      << text;
  // The document key's text is cut at 1024 bytes.
  EXPECT_NE(text.find("kkk..."), std::string::npos);
  // The cut applies to the key's text alone, and the event's closing brace still follows it.
  EXPECT_EQ(text.back(), '}');

  testing::LogFixture logs;
  CRUDEvent crud = ev.MaybeConvertCRUDEvent(logs.log, false).value().Events.at(0);
  logs.log.Info().Object("crud", crud).Msg("x");
  // Index a has an expiry of 0, which the log object leaves out, while b's 9 is written.
  DDLEvent ddl = *event("createIndexes", D{{"operationDescription",
                                            D{{"indexes", A{D{{"name", "a"}, {"expireAfterSeconds", 0}},
                                                            D{{"name", "b"}, {"expireAfterSeconds", 9}}}}}}})
                      .ToDDLEvent()
                      .value();
  logs.log.Info().Object("ddl", ddl).Msg("y");
  auto lines = logs.Lines();
  // Exactly two lines also shows that converting a delete event logs nothing by itself.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["crud"]["type"], "Delete");
  EXPECT_EQ(lines[0]["crud"]["hash"], "0x0");
  EXPECT_EQ(lines[0]["crud"]["opTime"]["T"], 1700000000);
  EXPECT_EQ(lines[1]["ddl"]["type"], "IndexCreated");
  EXPECT_EQ(lines[1]["ddl"]["indexOps"],
            nlohmann::json::parse(R"([{"indexName":"a"},{"indexName":"b","expireAfterSeconds":9}])"));
  EXPECT_FALSE(lines[1]["ddl"].contains("toNs"));

  // Values without an enumerator are printed with their number instead of failing.
  EXPECT_EQ(String(CRUDType::Delete), "Delete");
  EXPECT_EQ(String(static_cast<CRUDType>(4)), "CRUDType(4)");
  EXPECT_EQ(String(DDLType::IrrelevantDDL), "irrelevantDDL");
  EXPECT_EQ(String(static_cast<DDLType>(9)), "DDLType(9)");
}

}  // namespace
}  // namespace verifier::events
