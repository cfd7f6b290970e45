// The change event model: decoding into views of the event's bytes, malformed events as errors, single-field
// readers, the dispatch hash, definition-event descriptions, create commands, split events, and the errors
// every applier builds.
#include "kelvane/replay/event/event.h"

#include <gtest/gtest.h>

#include "kelvane/replay/apply/errors.h"
#include "kelvane/replay/event/errors.h"
#include "kelvane/replay/pipeline/payload.h"
#include "kelvane/replay/pipeline/event_counts.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

namespace eu = kelvane::replay::event;
namespace bp = quarn::bson::primitive;
using quarn::bson::Raw;

// This UUID is written twice: here as Extended JSON to splice into events, below as the text a
// decoded one must print. Change the two together, and recompute the hash constants in the
// dispatch hash test, which are taken over these same 16 bytes.
constexpr const char* kUUID = R"({"$binary": {"base64": "ABEiM0RVZneImaq7zN3u/w==", "subType": "04"}})";
const char* kUUIDText = "00112233-4455-6677-8899-aabbccddeeff";

// Doubled braces are literal braces to fmt; the two single pairs take the UUID and the extra text.
// The extra text lands after fullDocument and before the closing brace, so it must start with a
// comma, as in `, "splitEvent": {...}`. Tests below rely on the fixed values: cluster time 5.1,
// document key 7 and _klh 42.
std::string insertJSON(std::string_view extra = "") {
  return fmt::format(
      R"({{"_id": {{"_data": "8201"}}, "operationType": "insert", "clusterTime": {{"$timestamp": {{"t": 5, "i": 1}}}},
          "ns": {{"db": "d", "coll": "c"}}, "collectionUUID": {}, "documentKey": {{"_id": 7}},
          "_klh": {{"$numberLong": "42"}}, "fullDocument": {{"_id": 7, "x": "y"}}{}}})",
      kUUID, extra);
}

// True when part lies wholly within whole, the end included. An empty part gives false, so a field
// that was never decoded cannot pass for a view into the event.
bool inside(quarn::bson::ByteView part, quarn::bson::ByteView whole) {
  return !part.empty() && part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(ParsedEvent, DecodesEveryFieldAsAViewOfTheEventBytes) {
  Raw raw = Ev(insertJSON());
  auto ev = eu::ParseEvent(raw);
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  EXPECT_EQ(ev->OpType, "insert");
  ASSERT_TRUE(ev->ClusterTime.has_value());
  EXPECT_EQ(ev->ClusterTime->T, 5u);
  EXPECT_EQ(ev->ClusterTime->I, 1u);
  ASSERT_TRUE(ev->Ns.has_value());
  EXPECT_EQ(ev->Ns->DB, "d");
  EXPECT_EQ(ev->Ns->Coll, "c");
  ASSERT_TRUE(ev->CollUUID.has_value());
  EXPECT_EQ(ev->CollUUID->String(), kUUIDText);
  // The dispatcher key is read from the event's `_klh` field, not from documentKey, which is why
  // this is 42 and the document ID below is 7.
  EXPECT_EQ(ev->DispatcherKey.Int64(), 42);
  EXPECT_EQ(ev->GetDocumentID().Int32(), 7);
  // Fields the event does not carry leave an empty optional or an empty document and cause no
  // error.
  EXPECT_FALSE(ev->ToNs.has_value());
  EXPECT_TRUE(ev->RawUpdateDesc.empty());
  EXPECT_TRUE(ev->OpDesc.empty());
  // Nothing was copied: every view lies in the event's own bytes, which the record keeps alive.
  for (quarn::bson::ByteView v : {ev->ID.bytes(), ev->DocKey.bytes(), ev->FullDoc.bytes(), ev->DispatcherKey.Value}) {
    EXPECT_TRUE(inside(v, raw.bytes()));
  }
  // OpType is characters rather than BSON bytes, so it is recast before the same containment
  // check.
  EXPECT_TRUE(inside({reinterpret_cast<const uint8_t*>(ev->OpType.data()), ev->OpType.size()}, raw.bytes()));
  // Equal storage means the sub-document shares ownership of the event's buffer instead of merely
  // pointing at it.
  EXPECT_EQ(ev->FullDoc.storage(), raw.storage());
  // Encoding the record gives back the same fields.
  EXPECT_EQ(ev->Marshal().String(), raw.String());
}

TEST(ParsedEvent, MalformedEventsAreErrors) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Each input has a single bad field and lacks the rest, so the error can only come from that
  // field. The message gives the key, with a dotted path when it is nested (ns.db), then the type
  // found and the type wanted.
  const std::vector<Case> cases = {
      {R"({"operationType": 1})", "error decoding key operationType: cannot decode 32-bit integer into a string"},
      {R"({"_id": "x"})", "error decoding key _id: cannot decode string into a document"},
      {R"({"clusterTime": 1})", "error decoding key clusterTime: cannot decode 32-bit integer into a timestamp"},
      {R"({"ns": "d.c"})", "error decoding key ns: cannot decode string into a document"},
      {R"({"ns": {"db": 1}})", "error decoding key ns.db: cannot decode 32-bit integer into a string"},
      {R"({"documentKey": [1]})", "error decoding key documentKey: cannot decode array into a document"},
      {R"({"fullDocument": true})", "error decoding key fullDocument: cannot decode boolean into a document"},
  };
  for (const Case& c : cases) {
    auto ev = eu::ParseEvent(Ev(c.json));
    // This has to be an ASSERT: the next line reads error(), which has a meaning only when parsing
    // failed.
    ASSERT_FALSE(ev.ok()) << c.json;
    EXPECT_EQ(ev.error().Message(), c.want) << c.json;
  }
  // A UUID of the wrong length and bytes cut short are errors too, whatever their text.
  EXPECT_FALSE(eu::ParseEvent(Ev(R"({"collectionUUID": {"$binary": {"base64": "AAE=", "subType": "04"}}})")).ok());
  Raw whole = Ev(insertJSON());
  // A BSON document starts with its own total length. Dropping 9 bytes from the end leaves that
  // length larger than the buffer, which the parser must notice instead of reading past the end.
  std::vector<uint8_t> cut(whole.bytes().begin(), whole.bytes().end() - 9);
  EXPECT_FALSE(eu::ParseEvent(Raw(cut)).ok());
  // Null fields are absent.
  auto nulls = eu::ParseEvent(Ev(R"({"operationType": "update", "fullDocument": null, "ns": null})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls->FullDoc.empty());
  EXPECT_FALSE(nulls->Ns.has_value());
}

TEST(EventFields, SingleFieldReaders) {
  // These readers look up one field in the raw bytes without a full decode. An absent field and a
  // field of the wrong type are both errors, but with different text.
  EXPECT_EQ(eu::GetOperationType(Ev(insertJSON())).value(), "insert");
  EXPECT_FALSE(eu::GetOperationType(Ev(R"({"a": 1})")).ok());
  EXPECT_EQ(eu::GetOperationType(Ev(R"({"operationType": 3})")).error().Message(),
            "the value stored in the 'operationType' field was not a string");

  struct KindCase {
    std::string json;
    eu::Type want;
  };
  // The four document writes are Grouped, while create and rename are Exclusive. A missing or
  // non-string operationType yields Undefined, since this function returns a bare Type and has no
  // error to give.
  for (const KindCase& c : std::vector<KindCase>{{R"({"operationType": "insert"})", eu::Type::Grouped},
                                                 {R"({"operationType": "update"})", eu::Type::Grouped},
                                                 {R"({"operationType": "replace"})", eu::Type::Grouped},
                                                 {R"({"operationType": "delete"})", eu::Type::Grouped},
                                                 {R"({"operationType": "create"})", eu::Type::Exclusive},
                                                 {R"({"operationType": "rename"})", eu::Type::Exclusive},
                                                 {R"({"operationType": 1})", eu::Type::Undefined},
                                                 {R"({})", eu::Type::Undefined}}) {
    EXPECT_EQ(eu::GetEventType(Ev(c.json)), c.want) << c.json;
  }

  EXPECT_EQ(eu::GetClusterTime(Ev(R"({})")).error().Message(), "entry had no `clusterTime` field");
  EXPECT_EQ(eu::GetClusterTime(Ev(R"({"clusterTime": 1})")).error().Message(),
            "entry's `clusterTime` field was not a BSON timestamp");
  auto ts = eu::GetClusterTime(Ev(insertJSON()));
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->T, 5u);
  EXPECT_EQ(ts->I, 1u);

  Raw rename = Ev(R"({"ns": {"db": "d", "coll": "old"}, "flag": true, "no": false, "n": 1})");
  EXPECT_EQ(eu::GetOriginalCollectionNameForRename(rename).value(), "old");
  // Only the start of the message is compared: rfind(text, 0) == 0 means "begins with". What
  // follows the colon is the underlying lookup error, whose wording is not pinned here. The path
  // is printed as a space-separated list, [ns x].
  EXPECT_EQ(eu::getStringValue(rename, {"ns", "x"}).error().Message().rfind("failed to find the `[ns x]` field in the event: ", 0), 0u);
  EXPECT_EQ(eu::getStringValue(rename, {"n"}).error().Message(),
            "the value stored in the subfield corresponding to `[n]` was not a string");
  EXPECT_TRUE(eu::getBoolValue(rename, {"flag"}).value());
  EXPECT_FALSE(eu::getBoolValue(rename, {"no"}).value());
  EXPECT_EQ(eu::getBoolValue(rename, {"n"}).error().Message(),
            "the value stored in the subfield corresponding to `[n]` was not a bool");
  // A missing flag is an error and not false, so a caller can tell "off" from "not there".
  EXPECT_FALSE(eu::getBoolValue(rename, {"missing"}).ok());
}

TEST(DispatchHash, FNV1aOverTheUUIDAndTheKlhBytes) {
  opcontext::C ctx = access::testing::LoggedCtx().Make();
  eu::HashFunc h;
  // The empty UUID only engages the optional, so that the unmarshal two lines down has an object
  // to write into through ->.
  pipeline::DispatchEvent msg{Ev(insertJSON()), quarnlib::uuid::UUID{}};
  const Raw holder = Ev(fmt::format(R"({{"u": {}}})", kUUID));
  ASSERT_TRUE(msg.CollectionUUID->UnmarshalBSONValue(quarn::bson::bsontype::Type::Binary, holder.Lookup("u").Value).ok());
  // FNV-1a 32 of the 16 UUID bytes, then of the int64 42's 8 little-endian bytes.
  EXPECT_EQ(h.CollectionHash(msg, 0xFFFFFFFFu), 4279471893u % 0xFFFFFFFFu);
  // The divisor 0xFFFFFFFF is the largest 32-bit value, so the remainder is the hash itself and
  // the full result can be compared. The document hash goes on from the collection hash, mixing in
  // the key bytes.
  EXPECT_EQ(h.DocumentHash(ctx, msg, 0xFFFFFFFFu), 1301075999u % 0xFFFFFFFFu);
  // A small divisor shows the reduction to a processor index: 1301075999 % 7 is 6. With one
  // processor, as in the next two checks, the index can only be 0.
  EXPECT_EQ(h.DocumentHash(ctx, msg, 7), 1301075999u % 7);
  EXPECT_EQ(h.DocumentHash(ctx, msg, 1), 0u);
  EXPECT_EQ(h.CollectionHash(msg, 1), 0u);

  // Another event of the same document of the same collection lands on the same processor, whatever the rest.
  pipeline::DispatchEvent later{Ev(R"({"operationType": "delete", "_klh": {"$numberLong": "42"}})"), msg.CollectionUUID};
  // The same collection with another key, 43. Its collection hash must still match; the document
  // hashes are not compared, because two keys may well share a processor.
  pipeline::DispatchEvent other{Ev(R"({"operationType": "insert", "_klh": {"$numberLong": "43"}})"), msg.CollectionUUID};
  for (uint32_t n : {2u, 4u, 16u, 128u}) {
    EXPECT_EQ(h.DocumentHash(ctx, later, n), h.DocumentHash(ctx, msg, n));
    EXPECT_EQ(h.CollectionHash(other, n), h.CollectionHash(msg, n));
  }
  // A string key hashes its length, bytes and closing zero, not its type code.
  pipeline::DispatchEvent str{Ev(R"({"_klh": "a"})"), msg.CollectionUUID};
  // The starting value is the collection hash from above, since the UUID bytes have already been
  // mixed in when the key's turn comes.
  uint32_t want = 4279471893u;
  // The bytes are the BSON string value of "a": the length 2 as a little-endian int32 (it counts
  // the closing zero), then 'a', then the zero. Each step is FNV-1a: xor the byte, then multiply
  // by the 32-bit prime 16777619. The arithmetic is unsigned, so it wraps at 32 bits as the hash
  // requires.
  for (uint8_t b : std::vector<uint8_t>{2, 0, 0, 0, 'a', 0}) want = (want ^ b) * 16777619u;
  EXPECT_EQ(h.DocumentHash(ctx, str, 0xFFFFFFFFu), want % 0xFFFFFFFFu);

  // The hash of a key the caller found is the hash of the event's own key.
  for (const pipeline::DispatchEvent* ev : {&msg, &later, &other, &str}) {
    // The parsed record is a temporary that is gone after this line. The key stays readable
    // because it points into the bytes that ev->Event still holds.
    auto key = eu::ParseEvent(ev->Event).value().DispatcherKey.Value;
    for (uint32_t n : {1u, 7u, 0xFFFFFFFFu}) EXPECT_EQ(h.DocumentHashOfKey(*ev, key, n), h.DocumentHash(ctx, *ev, n));
  }
}

TEST(ParsedEvent, DocumentIDsKeysAndMissingFields) {
  // A key with a second field beside _id (here sk) counts as multi-field. The answer is the first
  // half of the returned pair; the second half stays false for a well-formed key.
  auto multi = eu::ParseEvent(Ev(R"({"operationType": "delete", "documentKey": {"_id": 1, "sk": 2}})")).value();
  auto single = eu::ParseEvent(Ev(R"({"operationType": "delete", "documentKey": {"_id": 1}})")).value();
  EXPECT_TRUE(multi.HasMultiFieldDocKey().first);
  EXPECT_FALSE(single.HasMultiFieldDocKey().first);
  EXPECT_FALSE(single.HasMultiFieldDocKey().second);
  EXPECT_EQ(single.GetDocumentIDFilter().value().String(), R"({"_id": {"$numberInt":"1"}})");

  // Without a documentKey both ID getters return a zero value, so callers must test IsZero before
  // using the result.
  auto noKey = eu::ParseEvent(Ev(R"({"operationType": "create"})")).value();
  EXPECT_TRUE(noKey.GetDocumentID().IsZero());
  EXPECT_TRUE(noKey.GetCollatedDocumentID().IsZero());
  // Until a collated ID is set, its getter falls back to the plain document ID.
  EXPECT_TRUE(single.GetCollatedDocumentID().Equal(single.GetDocumentID()));
  // The new value owns its four bytes, little-endian 9, because no event buffer stands behind it.
  // Setting it must leave the ID from the event at 1, as the last check shows.
  single.SetCollatedDocumentID(quarn::bson::RawValue::Owning(quarn::bson::bsontype::Type::Int32, {9, 0, 0, 0}));
  EXPECT_EQ(single.GetCollatedDocumentID().Int32(), 9);
  EXPECT_EQ(single.GetDocumentID().Int32(), 1);

  struct Case {
    std::string json;
    bool missing;
  };
  // Insert and replace need fullDocument, and update needs rawUpdateDescription; a fullDocument on
  // an update does not make up for it. Presence is what counts, so an empty document {} is enough:
  // it still takes five bytes in BSON and differs from an absent field. Delete is not reported
  // even without a documentKey.
  for (const Case& c : std::vector<Case>{{R"({"operationType": "insert"})", true},
                                         {R"({"operationType": "insert", "fullDocument": {}})", false},
                                         {R"({"operationType": "replace"})", true},
                                         {R"({"operationType": "update", "fullDocument": {"a": 1}})", true},
                                         {R"({"operationType": "update", "rawUpdateDescription": {"$v": 2}})", false},
                                         {R"({"operationType": "delete"})", false},
                                         {R"({"operationType": "drop"})", false},
                                         {R"({"operationType": "create"})", false}}) {
    EXPECT_EQ(eu::ParseEvent(Ev(c.json)).value().HasCriticalDocFieldMissing(), c.missing) << c.json;
  }
}

TEST(ParsedEvent, OneLineTextCutsLongIdsAndKeys) {
  // At 2000 characters the value pushes both the _id and the documentKey text past the
  // 1024-character limit of the one-line form.
  const std::string big(2000, 'k');
  auto ev = eu::ParseEvent(Ev(fmt::format(
                               R"({{"_id": {{"_data": "{0}"}}, "operationType": "rename", "clusterTime": {{"$timestamp": {{"t": 5, "i": 1}}}},
                                   "ns": {{"db": "d", "coll": "c"}}, "to": {{"db": "d", "coll": "e"}}, "collectionUUID": {1},
                                   "documentKey": {{"_id": "{0}"}}, "operationDescription": {{"to": {{"db": "d", "coll": "e"}}}}}})",
                               big, kUUID)))
                .value();
  const std::string text = ev.String();
  const std::string idText = Raw(ev.ID).String();
  // The cut is made on the rendered JSON, not on the value inside it: the first 1024 characters,
  // opening brace included, then "...".
  EXPECT_EQ(text.rfind("{_id: " + idText.substr(0, 1024) + "..., operationType: rename, clusterTime: {T:5 I:1}", 0), 0u)
      << text;
  EXPECT_NE(text.find(", ns: {db: d, coll: c}, to: {db: d, coll: e}, collectionUUID: " + std::string(kUUIDText) +
                      ", documentKey: "),
            std::string::npos);
  const std::string keyText = Raw(ev.DocKey).String();
  // The description is matched together with the final brace, which proves that it comes last and
  // is printed whole.
  EXPECT_NE(text.find("documentKey: " + keyText.substr(0, 1024) + "..., operationDescription: " + Raw(ev.OpDesc).String() + "}"),
            std::string::npos)
      << text;
  // With nearly everything absent, _id prints as empty and the cluster time as <nil>, while the
  // namespaces, UUID, key and description are left out altogether.
  auto small = eu::ParseEvent(Ev(R"({"operationType": "drop"})")).value();
  EXPECT_EQ(small.String(), "{_id: , operationType: drop, clusterTime: <nil>}");
}

TEST(SplitEvents, AssembledOnceEveryFragmentArrived) {
  access::testing::LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  std::vector<Raw> frags = {
      Ev(R"({"_id": {"_data": "1"}, "operationType": "update", "splitEvent": {"fragment": 1, "of": 3}})"),
      Ev(R"({"_id": {"_data": "2"}, "splitEvent": {"fragment": 2, "of": 3}, "fullDocument": {"a": 1}})"),
  };
  // Two fragments are held while each says "of": 3, so there is no result yet. That is a normal
  // state reported by one log line, not an error, and the caller keeps collecting.
  EXPECT_FALSE(eu::MaybeAssembleSplitEvents(ctx, frags).has_value());
  EXPECT_EQ(lc.LinesWithMessage("Not assembling split events because only 2 out of 3 fragments were received.").size(), 1u);
  frags.push_back(Ev(R"({"_id": {"_data": "3"}, "splitEvent": {"fragment": 3, "of": 3}, "rawUpdateDescription": {"u": 1}})"));
  auto whole = eu::MaybeAssembleSplitEvents(ctx, frags);
  ASSERT_TRUE(whole.has_value());
  // Fields are gathered from the fragments in order. The _id is that of the last fragment ("3",
  // not "1"), and splitEvent is dropped, so the whole event no longer looks like a fragment to
  // HasSplitEvent below.
  EXPECT_EQ(whole->String(), Ev(R"({"_id": {"_data": "3"}, "operationType": "update", "fullDocument": {"a": 1},
                                  "rawUpdateDescription": {"u": 1}})")
                                 .String());
  EXPECT_TRUE(eu::HasSplitEvent(ctx, frags[0]));
  EXPECT_FALSE(eu::HasSplitEvent(ctx, *whole));
}

TEST(OperationDescriptions, ModifyRenameIndexesShardCollectionAndCollation) {
  // The event built here is a temporary, yet the returned record can be read later because it
  // shares ownership of the bytes.
  auto modify = [](std::string_view desc) {
    return eu::ParseEvent(Ev(fmt::format(R"({{"operationType": "modify", "operationDescription": {}}})", desc))).value();
  };
  // Collation and validator are both among the accepted keys, so the two together give no error.
  auto [ok, okErr] = eu::GetModifyOpDesc(modify(R"({"collation": {"locale": "fr"}, "validator": {"a": 1}})"));
  EXPECT_FALSE(okErr);
  EXPECT_TRUE(ok.Validator.IsSome());

  auto [bad, badErr] = eu::GetModifyOpDesc(modify(R"({"expireAfterSeconds": 10})"));
  ASSERT_TRUE(badErr);
  EXPECT_EQ(badErr.Error().rfind("unexpected field (expireAfterSeconds) found in `modify` event (", 0), 0u) << badErr.Error();
  // The typed error is looked up inside the labeled one, so callers can read the offending keys
  // from Keys without parsing the message.
  const auto* typed = base::As<eu::UnknownModifyParamKeysError>(badErr);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Keys, std::vector<std::string>{"expireAfterSeconds"});
  // The NonTransientError label marks the failure as one that trying the same event again would
  // not cure.
  auto labels = badErr.Labels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), labelederror::NonTransientError), labels.end());
  // The event lists b before a, but the message says (a, b): the keys are sorted, which keeps the
  // text stable. With more than one key the wording turns plural.
  auto [two, twoErr] = eu::GetModifyOpDesc(modify(R"({"b": 1, "a": 2})"));
  EXPECT_EQ(twoErr.Error().rfind("unexpected fields (a, b) found in", 0), 0u) << twoErr.Error();

  auto [level, levelErr] = eu::GetModifyOpDesc(modify(R"({"validationLevel": "off"})"));
  ASSERT_FALSE(levelErr);
  // A modify description is split into options for a collection and options for a view. Here only
  // a collection option is present, so the view half is empty, and the encoded command holds just
  // the field that was given.
  auto parts = level.GetCollectionCollModParts();
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(Raw(quarn::bson::Marshal(*parts).value()).String(), R"({"validationLevel": "off"})");
  EXPECT_FALSE(level.GetViewCollModParts().has_value());
  EXPECT_TRUE(level.HasCapped() == false);

  auto [view, viewErr] = eu::GetModifyOpDesc(modify(R"({"viewOn": "src", "pipeline": [{"$match": {"a": 1}}]})"));
  ASSERT_FALSE(viewErr);
  EXPECT_FALSE(view.GetCollectionCollModParts().has_value());
  auto vparts = view.GetViewCollModParts();
  ASSERT_TRUE(vparts.has_value());
  // Exactly the two view fields come back, viewOn first and pipeline second; the collection half
  // is empty in turn.
  ASSERT_EQ(vparts->size(), 2u);
  EXPECT_EQ((*vparts)[0].Key, "viewOn");
  EXPECT_EQ((*vparts)[1].Key, "pipeline");
  auto [capped, cappedErr] = eu::GetModifyOpDesc(modify(R"({"cappedSize": 100})"));
  EXPECT_TRUE(capped.HasCapped());

  // Returns a pair of description and error. The good input is read through first, the bad ones
  // through second.
  auto idx = [](std::string_view desc) {
    return eu::GetIndexesOpDesc(
        eu::ParseEvent(Ev(fmt::format(R"({{"operationType": "createIndexes", "operationDescription": {}}})", desc))).value());
  };
  EXPECT_EQ(idx(R"({"indexes": [{"name": "a_1", "key": {"a": 1}}]})").first.Indexes.at(0).Name, "a_1");
  // An empty index list decodes well but is refused afterwards, as is an index with an empty name.
  // A value of the wrong type fails earlier, in decoding, and so carries a different prefix.
  EXPECT_NE(idx(R"({"indexes": []})").second.Error().find("has empty 'OpDesc.indexes' field."), std::string::npos);
  EXPECT_NE(idx(R"({"indexes": [{"name": "", "key": {"a": 1}}]})").second.Error().find("has empty 'OpDesc.indexes.name' field"),
            std::string::npos);
  EXPECT_EQ(idx(R"({"indexes": 3})").second.Error().rfind("failed to umarshal index changing event operation description field: ", 0),
            0u);

  // dropTarget is given as a UUID here, naming the collection that the rename replaces.
  auto rename = eu::GetRenameOpDesc(eu::ParseEvent(Ev(fmt::format(
      R"({{"operationType": "rename", "operationDescription": {{"to": {{"db": "d", "coll": "e"}}, "dropTarget": {}}}}})",
      kUUID))).value());
  ASSERT_FALSE(rename.second);
  EXPECT_EQ(rename.first.To.Coll, "e");
  ASSERT_TRUE(rename.first.DropTarget.has_value());
  EXPECT_EQ(rename.first.DropTarget->String(), kUUIDText);
}

TEST(EventCounts, TotalWrapsAt32Bits) {
  // The sum is kept in an unsigned 32-bit integer: 4294967295 + 1 is 2^32, which wraps to 0.
  // Callers must not take a total of 0 as proof that there were no events.
  EXPECT_EQ(pipeline::GetTotalEvents({{"insert", 4294967295u}, {"update", 1}}), 0u);
  EXPECT_EQ(pipeline::GetTotalEvents({{"insert", 3}, {"update", 4}}), 7u);
}

// The reader decodes an event once; the record travels to the applier with the bytes, and what the applier takes
// from it outlives every message.
TEST(DecodedEvents, TheRecordPointsIntoTheMessagesOwnBytesAndTheApplierCopyKeepsThemAlive) {
  // The optional lets the test free this buffer on purpose further down, as a stream does when it
  // moves on from its batch.
  std::optional<Raw> batch = Ev(insertJSON(R"(, "splitEvent": {"fragment": 1, "of": 2})"));
  pipeline::DispatchEvent msg(batch->bytes());
  // This is a borrowed pointer kept for comparing identity; the message keeps ownership of the
  // record.
  const eu::ParsedEvent* rec = msg.Decoded.get();
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->SplitFragment);
  EXPECT_FALSE(inside(msg.Event.bytes(), batch->bytes())) << "the message owns a copy of the stream's bytes";
  EXPECT_TRUE(inside(rec->FullDoc.bytes(), msg.Event.bytes()));
  EXPECT_TRUE(inside(rec->DocKey.bytes(), msg.Event.bytes()));
  // From here on the original bytes are gone, so any view that still pointed at them would be a
  // read of freed memory.
  batch.reset();

  pipeline::ApplyEvent apply(std::move(msg));
  EXPECT_EQ(apply.Decoded.get(), rec) << "the dispatcher moves the record on; nothing decodes it again";
  // Declared outside the inner block so that it outlives got, the result it is moved out of.
  std::optional<eu::ParsedEvent> copy;
  {
    auto got = eu::ParsedEventFromApplyEvent(apply, eu::CRUDApplierEvents());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    copy.emplace(std::move(*got));
  }
  // Assigning an empty message drops the last one holding the event. Only the copy's shared
  // ownership can keep the bytes alive now.
  apply = pipeline::ApplyEvent();
  // Read after every message is gone: the sanitizer tree reports a view into freed bytes.
  EXPECT_EQ(copy->FullDoc.String(), Ev(R"({"_id": 7, "x": "y"})").String());
  EXPECT_EQ(copy->GetDocumentID().String(), Ev(R"({"_id": 7})").LookupErr("_id")->String());
  EXPECT_EQ(copy->OpType, "insert");
}

TEST(DecodedEvents, AnEventThatDoesNotDecodeCarriesTheDecodingErrorToItsApplier) {
  const Raw bad = Ev(R"({"operationType": "insert", "fullDocument": "not a document"})");
  pipeline::ApplyEvent msg(bad);
  // A failed decode does not make construction fail; it just leaves the record null. Code that
  // handles a message must therefore check Decoded before following it.
  EXPECT_EQ(msg.Decoded.get(), nullptr);
  auto got = eu::ParsedEventFromApplyEvent(msg, eu::CRUDApplierEvents());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), eu::ParseEvent(bad).error().Message());
  // A message made by hand, never decoded, is decoded when its applier asks.
  pipeline::ApplyEvent byHand;
  // Setting Event directly bypasses the constructor that decodes, so Decoded is null here too. A
  // null record thus does not by itself mean a bad event.
  byHand.Event = Ev(insertJSON());
  auto late = eu::ParsedEventFromApplyEvent(byHand, eu::CRUDApplierEvents());
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->OpType, "insert");
}

// Later steps read the operation type and the cluster time from the record made where the event entered; only an
// event whose record lacks them reads its bytes again, which tells what is wrong with them.
TEST(DecodedEvents, OperationTypeAndClusterTimeComeFromTheRecord) {
  // A record that says otherwise than the bytes it was moved beside shows which one is read.
  eu::ChangeEvent moved(Ev(R"({"operationType": "insert", "clusterTime": {"$timestamp": {"t": 7, "i": 1}}})"));
  // Replacing Event does not refresh the record made in the constructor, so the getters go on
  // answering insert and 7.1. Code that swaps the bytes must build a new ChangeEvent if it wants
  // the new values.
  moved.Event = Ev(R"({"operationType": "drop", "clusterTime": {"$timestamp": {"t": 9, "i": 2}}})");
  EXPECT_EQ(moved.OperationType().value(), "insert");
  EXPECT_EQ(moved.ClusterTime().value(), (eu::Timestamp{7, 1}));

  struct Case {
    std::string json;
    std::string opType;  // or the error
    std::string time;    // "T.I", or the error
  };
  // A null operationType or clusterTime counts as absent when decoding, so those cases also fall
  // back to the bytes. There the two differ: null is reported as the wrong type, a missing field
  // as not found.
  for (const Case& c : std::vector<Case>{
           // Does not decode ("ns" is no document): both are read from the bytes.
           {R"({"operationType": "update", "clusterTime": {"$timestamp": {"t": 3, "i": 4}}, "ns": 5})", "update", "3.4"},
           {R"({"operationType": 5})", "the value stored in the 'operationType' field was not a string",
            "entry had no `clusterTime` field"},
           {R"({"operationType": null, "clusterTime": null})",
            "the value stored in the 'operationType' field was not a string",
            "entry's `clusterTime` field was not a BSON timestamp"},
           {R"({"n": 1})", "element not found", "entry had no `clusterTime` field"},
       }) {
    SCOPED_TRACE(c.json);
    eu::ChangeEvent ev(Ev(c.json));
    auto op = ev.OperationType();
    // Value and error are folded into one string, so a case can expect either without a separate
    // flag.
    EXPECT_EQ(op.ok() ? std::string(*op) : op.error().Message(), c.opType);
    auto ct = ev.ClusterTime();
    EXPECT_EQ(ct.ok() ? fmt::format("{}.{}", ct->T, ct->I) : ct.error().Message(), c.time);
  }
}

TEST(ApplyEventMessages, TheUUIDBesideTheEventWinsAndTheTypeIsChecked) {
  quarnlib::uuid::UUID beside;
  // A first byte of 9 is enough to differ from the event's own collectionUUID, which starts with
  // 00, so the check below shows which of the two was used.
  beside.bytes[0] = 9;
  pipeline::ApplyEvent msg{Ev(insertJSON()), beside};
  auto ev = eu::ParsedEventFromApplyEvent(msg, eu::CRUDApplierEvents());
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(*ev->CollUUID, beside);
  // The same message is accepted for the CRUD set and refused for the DDL set, since insert is not
  // in the latter. The error lists the accepted types in alphabetical order, so adding a DDL event
  // type changes the expected text.
  auto refused = eu::ParsedEventFromApplyEvent(msg, eu::DDLApplierEvents());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("received an unexpected event: {_id: ", 0), 0u);
  EXPECT_TRUE(refused.error().Message().ends_with(
      "; expected one of the following events: [create createIndexes drop dropDatabase dropIndexes "
      "migrateLastChunkFromShard modify rename shardCollection]"))
      << refused.error().Message();
}

class NamedApplier final : public pipeline::ChangeEventApplier {
 public:
  labelederror::LabeledError ApplyEvent(const opcontext::C&, const pipeline::ApplyEvent&) override { return nullptr; }
  labelederror::LabeledError ApplyEventsBatch(const opcontext::C&, const std::vector<pipeline::ApplyEvent>&) override {
    return nullptr;
  }
  std::string String() const override { return "Change Event Applier 3 (CRUD)"; }
};

TEST(ApplicationErrors, NameTheApplierTheEventAndTheSide) {
  NamedApplier a;
  auto ev = eu::ParseEvent(Ev(insertJSON())).value();
  // Wrapping no error gives no error, so an applier can wrap every result without checking it
  // first.
  EXPECT_FALSE(apply::wrapEventApplicationError(a, nullptr, ev));
  auto wrapped = apply::wrapEventApplicationError(a, labelederror::New("boom"), ev);
  EXPECT_EQ(wrapped.Error(), "Change Event Applier 3 (CRUD) failed to apply `insert` event (cluster time: {T:5 I:1}): boom");
  // The side tells where the trouble lies: a failed write is blamed on the destination, while an
  // event of a type the applier does not expect, below, is blamed on the source that sent it.
  EXPECT_EQ(wrapped.ClientType(), "destination");
  auto unexpected = apply::createUnexpectedEventTypeError(a, ev);
  EXPECT_EQ(unexpected.Error(),
            "Change Event Applier 3 (CRUD) received an event of unexpected type (`insert`, cluster time: {T:5 I:1})");
  EXPECT_EQ(unexpected.ClientType(), "source");
  // Only the number of labels is pinned, so swapping one label for another would go unnoticed
  // here.
  EXPECT_EQ(eu::DDLEventsAreUnsupportedOnPre60SourcesError().Labels().size(), 3u);
}

}  // namespace
}  // namespace kelvane::replay::testing
