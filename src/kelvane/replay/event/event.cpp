/*
 * Turns the raw bytes of a change event into typed views and derives from them the dispatch kind,
 * document ids, log text, a re-encoded event and hashes. parseInto fills a ParsedEvent in one walk
 * over the top-level elements, and DecodedEvent keeps the result or its error in one shared block
 * with a copy of the bytes. ChangeEvent answers from that record and goes back to the single-field
 * readers when a value is missing. Record hands out copies bound to the block, which
 * ParsedEventFromApplyEvent completes with the message's UUID. Hashing uses only the message's
 * UUID and the _klh bytes.
 */
#include "kelvane/replay/event/event.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/logger/user_data.h"
#include "kelvane/log/util/timestamp_text.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/errors.h"
#include "quarnlib/qbson/qbson.h"
#include "quarnlib/truncate/truncate.h"

namespace kelvane::replay::event {

namespace {

namespace bsoncore = quarn::bsoncore;
using quarn::bson::Raw;
using quarn::bson::RawValue;
using BT = quarn::bson::bsontype::Type;

// The standard 32-bit FNV parameters. Changing either one changes the bucket that events are
// dispatched to.
constexpr uint32_t kFnv32Offset = 2166136261u;
constexpr uint32_t kFnv32Prime = 16777619u;

// The xor comes before the multiply, which is the 1a variant, and the product wraps modulo 2^32.
// The caller passes the starting state so that hashes can be chained; empty input returns h
// unchanged.
uint32_t fnv32(uint32_t h, quarn::bson::ByteView bytes) {
  for (uint8_t b : bytes) h = (h ^ b) * kFnv32Prime;
  return h;
}

// A top-level value of the event, found with one walk over its elements.
struct topLevelValue {
  // When false, type and bytes are unset and err tells why; when true, err is empty.
  bool found = false;
  BT type{};
  quarn::bson::ByteView bytes;
  base::Error err;
};

// Stops at the first element with this key, so a later duplicate or damage further on goes
// unnoticed. The bytes are a view into the event and live no longer than it does.
topLevelValue findTopLevel(const RawEvent& event, std::string_view key) {
  topLevelValue out;
  bsoncore::ElementCursor c(event.bytes());
  while (c.next()) {
    if (c.key() == key) {
      out.found = true;
      out.type = c.type();
      out.bytes = c.valueBytes();
      return out;
    }
  }
  // The walk ends both at the end of the document and at a malformed element. Keeping the two
  // errors apart lets HasSplitEvent tell an absent key from damaged bytes.
  out.err = c.ok() ? bsoncore::ErrElementNotFound() : c.err();
  return out;
}

// A string value's text as a view of its bytes; none when the value's length does not fit the bytes (the
// rule the driver's string reader applies, without the copy it makes).
std::optional<std::string_view> stringView(quarn::bson::ByteView v) {
  // A string value is its length (with the closing 0x00), its bytes and the 0x00.
  if (v.size() < 4) return std::nullopt;
  // The text "ab" is stored as length 3, then 'a', 'b' and 0x00: 7 bytes in all. Here l is 3,
  // which fits 7 - 4, and the view covers 3 - 1 = 2 characters.
  const int32_t l = base::LoadLE<int32_t>(v.data());
  // A length of 0 must be refused, because l - 1 would turn into a huge size when cast.
  if (l < 1 || static_cast<size_t>(l) > v.size() - 4) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v.data()) + 4, static_cast<size_t>(l - 1));
}

// For values already checked with stringView; a malformed one would come out as empty text, the
// same as a real empty string.
std::string_view stringOf(quarn::bson::ByteView v) { return stringView(v).value_or(std::string_view()); }

base::Error decodeError(std::string_view key, BT got, std::string_view want) {
  return labelederror::Newf("error decoding key {}: cannot decode {} into a {}", key,
                            quarn::bson::bsontype::TypeName(got), want);
}

// A {db, coll} document as views of its strings.
base::Result<EventNamespace> namespaceOf(std::string_view key, quarn::bson::ByteView doc) {
  EventNamespace ns;
  bsoncore::ElementCursor c(doc);
  while (c.next()) {
    // Keys other than db and coll are skipped. A missing or null one leaves its view empty, so a
    // namespace that names only a database has an empty Coll.
    std::string_view* dst = c.key() == "db" ? &ns.DB : c.key() == "coll" ? &ns.Coll : nullptr;
    if (dst == nullptr || c.type() == BT::Null) continue;
    // The error names the nested key, for example "ns.db", so that the failing level is visible.
    if (c.type() != BT::String || !stringView(c.valueBytes())) {
      return decodeError(fmt::format("{}.{}", key, c.key()), c.type(), "string");
    }
    *dst = stringOf(c.valueBytes());
  }
  // The loop also ends on a malformed element, so without this check a damaged namespace would
  // pass as a shorter one.
  if (!c.ok()) return base::Wrap(c.err(), fmt::format("error decoding key {}", key));
  return ns;
}

std::string docText(const Raw& doc) { return doc.empty() ? std::string() : doc.String(); }

// Both strings are written even when empty, so a namespace decoded without coll is encoded with
// coll as "". The value in at marks where the nested document starts and must be passed back to
// CloseDocument.
void appendNamespace(bsoncore::Buffer& dst, std::string_view key, const EventNamespace& ns) {
  int32_t at = bsoncore::AppendDocumentElementStart(dst, key);
  bsoncore::AppendStringElement(dst, "db", ns.DB);
  bsoncore::AppendStringElement(dst, "coll", ns.Coll);
  bsoncore::CloseDocument(dst, at);
}

void writeNamespaceLog(logger::Event& e, std::string_view key, const EventNamespace& ns) {
  e.Dict(key, [&](logger::Event& d) { d.Str("database", ns.DB).Str("collection", ns.Coll); });
}

}  // namespace

std::string_view String(Type t) {
  switch (t) {
    case Type::Grouped:
      return "Grouped";
    case Type::Exclusive:
      return "Exclusive";
    case Type::Undefined:
      break;
  }
  return "Undefined";
}

OpTypeSet::OpTypeSet(std::initializer_list<std::string_view> members) {
  for (std::string_view m : members) members_.emplace(m);
}

// Works on a copy, so the shared sets below stay unchanged; members present in both sets are kept
// once.
OpTypeSet OpTypeSet::With(const OpTypeSet& other) const {
  OpTypeSet out = *this;
  out.members_.insert(other.members_.begin(), other.members_.end());
  return out;
}

std::string OpTypeSet::String() const { return fmt::format("[{}]", fmt::join(members_, " ")); }

// Decides more than membership: GetEventType calls an event Grouped exactly when its type is in
// this set. Like the sets below, it is built on the first call, which C++ makes safe across
// threads.
const OpTypeSet& CRUDEvents() {
  static const OpTypeSet s{"insert", "update", "replace", "delete"};
  return s;
}
// "create" is here and in DDLApplierEvents, so both sets accept it. It is not in CRUDEvents, so
// its dispatch kind is still Exclusive.
const OpTypeSet& CRUDApplierEvents() {
  static const OpTypeSet s{"insert", "update", "replace", "delete", "create"};
  return s;
}
const OpTypeSet& DDLApplierEvents() {
  static const OpTypeSet s{"create",          "rename", "drop",   "dropDatabase", "createIndexes",
                           "dropIndexes",     "shardCollection", "modify", "migrateLastChunkFromShard"};
  return s;
}
const OpTypeSet& DDLApplierEventsSeenFromPre60() {
  static const OpTypeSet s{"drop", "dropDatabase", "rename"};
  return s;
}
// Differs from CRUDApplierEvents by leaving out "create".
const OpTypeSet& OlderVersionCRUDApplierEvents() {
  static const OpTypeSet s{"insert", "update", "replace", "delete"};
  return s;
}

// ---- Single fields ---------------------------------------------------------------------------------------------

base::Result<std::string_view> GetOperationType(const RawEvent& event) {
  // An explicit null counts as "not a string" here, while parseInto accepts it and leaves OpType
  // empty. ChangeEvent::OperationType relies on this to get an error for such an event.
  topLevelValue v = findTopLevel(event, "operationType");
  if (!v.found) return labelederror::NewFromError(v.err).AsError();
  if (v.type != BT::String || !stringView(v.bytes)) {
    return labelederror::New("the value stored in the 'operationType' field was not a string").AsError();
  }
  return stringOf(v.bytes);
}

// A missing or malformed type gives Undefined and its error is dropped. A readable but unknown
// type gives Exclusive, not Undefined.
Type GetEventType(const RawEvent& event) {
  auto op = GetOperationType(event);
  if (!op.ok()) return Type::Undefined;
  return CRUDEvents().Contains(*op) ? Type::Grouped : Type::Exclusive;
}

namespace {
// The path {"ns", "coll"} becomes [ns coll] before it is quoted.
std::string keyPathText(std::initializer_list<std::string_view> path) {
  return base::QuoteBackquote(fmt::format("[{}]", fmt::join(path, " ")));
}
}  // namespace

// Follows the path through nested documents, one key per level. The result is a view into the
// event's bytes, so the event must outlive it.
base::Result<std::string_view> getStringValue(const RawEvent& event, std::initializer_list<std::string_view> path) {
  auto v = bsoncore::Document(event.bytes()).LookupErr(std::span<const std::string_view>(path.begin(), path.size()));
  if (!v.ok()) {
    return labelederror::NewFromErrorWithMsgf(v.error(), "failed to find the {} field in the event",
                                              keyPathText(path))
        .AsError();
  }
  if (v->Type != BT::String || !stringView(v->Data)) {
    return labelederror::Newf("the value stored in the subfield corresponding to {} was not a string",
                              keyPathText(path))
        .AsError();
  }
  return stringOf(v->Data);
}

base::Result<bool> getBoolValue(const RawEvent& event, std::initializer_list<std::string_view> path) {
  auto v = bsoncore::Document(event.bytes()).LookupErr(std::span<const std::string_view>(path.begin(), path.size()));
  if (!v.ok()) return labelederror::NewFromError(v.error()).AsError();
  if (v->Type != BT::Boolean || v->Data.size() != 1) {
    return labelederror::Newf("the value stored in the subfield corresponding to {} was not a bool",
                              keyPathText(path))
        .AsError();
  }
  // Only a byte of exactly 1 reads as true.
  return v->Data[0] == 1;
}

base::Result<std::string_view> GetOriginalCollectionNameForRename(const RawEvent& event) {
  return getStringValue(event, {"ns", "coll"});
}

// Example: the bytes 02 00 00 00 64 00 00 00 give T = 100 and I = 2. The size check guards the two
// four-byte loads.
base::Result<Timestamp> GetClusterTime(const RawEvent& event) {
  topLevelValue v = findTopLevel(event, "clusterTime");
  if (!v.found) return labelederror::New("entry had no `clusterTime` field").AsError();
  if (v.type != BT::Timestamp || v.bytes.size() != 8) {
    return labelederror::New("entry's `clusterTime` field was not a BSON timestamp").AsError();
  }
  // Stored increment first, then seconds.
  return Timestamp{base::LoadLE<uint32_t>(v.bytes.data() + 4), base::LoadLE<uint32_t>(v.bytes.data())};
}

// Only the presence of the key counts, so a null splitEvent is also true, as in parseInto.
bool HasSplitEvent(const opcontext::C& ctx, const RawEvent& event) {
  topLevelValue v = findTopLevel(event, "splitEvent");
  if (v.found) return true;
  // Absence is the one accepted reason for not finding the key. An answer of "no" drawn from
  // damaged bytes could let a fragment pass as a whole event.
  invariant::Assert(&ctx, base::Is(v.err, bsoncore::ErrElementNotFound()), "cannot check splitEvent field");
  return false;
}

// The view can be empty while the key is present, since a BSON null has no value bytes.
// DocumentHash therefore checks for both cases.
std::optional<quarn::bson::ByteView> GetDispatcherKeyBytes(const RawEvent& event) {
  topLevelValue v = findTopLevel(event, "_klh");
  if (!v.found) return std::nullopt;
  return v.bytes;
}

// ---- ParsedEvent ---------------------------------------------------------------------------------------------

base::Result<ParsedEvent> ParseEvent(const RawEvent& event) {
  ParsedEvent ev;
  // On failure the half-filled record is dropped and only the error leaves.
  if (base::Error err = parseInto(ev, event)) return err;
  return ev;
}

// Fields are matched by key in whatever order they arrive, and keys not listed are ignored. It
// stops at the first bad field and leaves ev partly filled, so the caller must not use ev after an
// error.
base::Error parseInto(ParsedEvent& ev, const RawEvent& event) {
  // OpType, Ns and ToNs are plain views that keep nothing alive. They depend on the bytes that
  // source_ refers to.
  ev.source_ = event;
  const quarn::bson::Storage& storage = event.storage();
  // Null is treated like an absent field and leaves the target empty. Otherwise the target shares
  // the event's storage, so no document is copied.
  auto docField = [&](std::string_view key, BT t, quarn::bson::ByteView v, Raw* dst) -> base::Error {
    if (t == BT::Null) return {};
    if (t != BT::EmbeddedDocument) return decodeError(key, t, "document");
    *dst = Raw(storage, v);
    return {};
  };
  bsoncore::ElementCursor c(event.bytes());
  while (c.next()) {
    const std::string_view key = c.key();
    const BT t = c.type();
    const quarn::bson::ByteView v = c.valueBytes();
    // Set by the branches and checked once below them, so that those errors get their label in one
    // place.
    base::Error err;
    if (key == "_id") {
      err = docField(key, t, v, &ev.ID);
    } else if (key == "operationType") {
      // A string whose length does not fit its bytes also reaches the error branch, because its
      // type is not Null.
      if (t == BT::String && stringView(v)) {
        ev.OpType = stringOf(v);
      } else if (t != BT::Null) {
        err = decodeError(key, t, "string");
      }
    } else if (key == "clusterTime") {
      if (t == BT::Timestamp && v.size() == 8) {
        ev.ClusterTime = Timestamp{base::LoadLE<uint32_t>(v.data() + 4), base::LoadLE<uint32_t>(v.data())};
      } else if (t != BT::Null) {
        err = decodeError(key, t, "timestamp");
      }
    } else if (key == "ns" || key == "to") {
      // Both keys have the same shape, so one branch serves them and only the target differs.
      std::optional<EventNamespace>& dst = key == "ns" ? ev.Ns : ev.ToNs;
      if (t == BT::EmbeddedDocument) {
        auto ns = namespaceOf(key, v);
        if (!ns.ok()) return ns.error();
        dst = *ns;
      } else if (t != BT::Null) {
        err = decodeError(key, t, "document");
      }
    } else if (key == "collectionUUID") {
      // Skipping null leaves CollUUID unset, whereas a value that is not a UUID fails the whole
      // event.
      if (t != BT::Null) {
        quarnlib::uuid::UUID u;
        if (base::Status s = u.UnmarshalBSONValue(t, v); !s.ok()) {
          err = base::Wrap(s.error(), "error decoding key collectionUUID");
        } else {
          ev.CollUUID = u;
        }
      }
    } else if (key == "documentKey") {
      err = docField(key, t, v, &ev.DocKey);
    } else if (key == "_klh") {
      // Taken with its type and without any check, so that Marshal can write it back unchanged.
      ev.DispatcherKey = RawValue(t, v, storage);
    } else if (key == "fullDocument") {
      err = docField(key, t, v, &ev.FullDoc);
    } else if (key == "rawUpdateDescription") {
      err = docField(key, t, v, &ev.RawUpdateDesc);
    } else if (key == "operationDescription") {
      err = docField(key, t, v, &ev.OpDesc);
    } else if (key == "splitEvent") {
      ev.SplitFragment = true;
    }
    if (err) return labelederror::NewFromError(err).AsError();
  }
  // Catches bytes that break off or are malformed between fields, which end the loop just as the
  // normal end does.
  if (!c.ok()) return labelederror::NewFromError(c.err()).AsError();
  return {};
}

// If record held a reference to this block, the block would own itself and never be freed. That is
// why its views are bound to storage only in the copies that Record makes.
struct DecodedEvent::held {
  // Must not be resized after decoding: a reallocation would leave the views in record dangling.
  std::vector<uint8_t> bytes;
  ParsedEvent record;  // views into bytes that hold no reference: the block holds both
  base::Error err;
};

// A decoding failure is stored, not returned, so *owned receives the bytes either way and the
// event can still be read field by field. The target must already be constructed; ChangeEvent
// ensures this by declaring Event before Decoded.
DecodedEvent DecodedEvent::Decode(quarn::bson::ByteView bytes, RawEvent* owned) {
  auto h = std::make_shared<held>();
  h->bytes.assign(bytes.begin(), bytes.end());
  // Decodes the copy, not the caller's bytes, since the record's views must stay valid after the
  // caller's buffer is gone.
  h->err = parseInto(h->record, Raw::View(quarn::bson::ByteView(h->bytes)));
  *owned = Raw(quarn::bson::Storage(h, &h->bytes), quarn::bson::ByteView(h->bytes));
  DecodedEvent out;
  // Comes last, because h is empty after the move and *owned needs its own share of the block
  // first.
  out.held_ = std::move(h);
  return out;
}

const ParsedEvent* DecodedEvent::get() const { return held_ && !held_->err ? &held_->record : nullptr; }

// The event argument matters only when nothing was decoded before; otherwise the held result is
// used and the argument is ignored. A stored error is returned on every call without another
// attempt.
base::Result<ParsedEvent> DecodedEvent::Record(const RawEvent& event) const {
  if (!held_) return ParseEvent(event);
  if (held_->err) return held_->err;
  ParsedEvent out = held_->record;
  // The held record's views own nothing, so without this step the copy would dangle once the last
  // DecodedEvent and owned bytes are gone.
  out.bindStorage(quarn::bson::Storage(held_, &held_->bytes));
  return out;
}

// Moves no bytes: each view keeps its address and only gains a share in storage, so storage must
// be the block the views already point into. A new Raw or RawValue field has to be added here too.
void ParsedEvent::bindStorage(const quarn::bson::Storage& storage) {
  for (Raw* r : {&ID, &DocKey, &FullDoc, &RawUpdateDesc, &OpDesc, &source_}) {
    // Empty fields are skipped so that they stay empty and unbound.
    if (!r->empty()) *r = Raw(storage, r->bytes());
  }
  if (!DispatcherKey.IsZero()) DispatcherKey = RawValue(DispatcherKey.Type, DispatcherKey.Value, storage);
  // The id caches can already be filled in the held record, because the const getters work through
  // the pointer that get() returns.
  if (docID_) docID_ = RawValue(docID_->Type, docID_->Value, storage);
  if (collatedDocID_) collatedDocID_ = RawValue(collatedDocID_->Type, collatedDocID_->Value, storage);
}

// An empty OpType covers an undecoded event as well as an absent or null field. In each case the
// raw reader supplies the value or the specific error.
base::Result<std::string_view> ChangeEvent::OperationType() const {
  if (const ParsedEvent* p = Decoded.get(); p != nullptr && !p->OpType.empty()) return p->OpType;
  return GetOperationType(Event);
}

base::Result<Timestamp> ChangeEvent::ClusterTime() const {
  if (const ParsedEvent* p = Decoded.get(); p != nullptr && p->ClusterTime) return *p->ClusterTime;
  return GetClusterTime(Event);
}

// Works on a copy of the record, so the message stays as delivered and can be applied again from
// the start.
base::Result<ParsedEvent> ParsedEventFromApplyEvent(const ChangeEvent& msg, const OpTypeSet& accepted) {
  auto ev = msg.Decoded.Record(msg.Event);
  if (!ev.ok()) return ev.error();
  // Overwrites the decoded UUID even when the message has none. Done before the type check so that
  // the error text shows the UUID that travelled with the message.
  ev->CollUUID = msg.CollectionUUID;
  if (!accepted.Contains(ev->OpType)) {
    return labelederror::Newf("received an unexpected event: {}; expected one of the following events: {}",
                              ev->String(), accepted.String())
        .AsError();
  }
  return ev;
}

// A lookup that fails for any reason is cached as the empty value and not tried again. DocKey must
// be final before the first call, since a later change does not reset the cache.
RawValue ParsedEvent::GetDocumentID() const {
  if (DocKey.empty()) return RawValue();
  if (!docID_) {
    auto v = DocKey.LookupErr("_id");
    docID_ = v.ok() ? *v : RawValue();
  }
  return *docID_;
}

// Without a collated id set beforehand, the plain document id is used and cached.
// SetCollatedDocumentID replaces it whether it is called before or after.
RawValue ParsedEvent::GetCollatedDocumentID() const {
  if (!collatedDocID_) collatedDocID_ = GetDocumentID();
  return *collatedDocID_;
}

// Uses the plain id, not the collated one. The filter is encoded into a buffer of its own, so it
// does not depend on the event's bytes.
base::Result<Raw> ParsedEvent::GetDocumentIDFilter() const {
  RawValue id = GetDocumentID();
  bsoncore::Buffer b;
  int32_t at = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendValueElement(b, "_id", id.core());
  bsoncore::CloseDocument(b, at);
  return Raw(std::move(b));
}

// Index 1 is the second element: {_id: 1} gives false, {region: 5, _id: 1} gives true. Being out
// of bounds is the normal answer for a single field, so it is not passed on as an error.
std::pair<bool, base::Error> ParsedEvent::HasMultiFieldDocKey() const {
  auto second = bsoncore::Document(DocKey.bytes()).IndexErr(1);
  if (second.ok()) return {true, {}};
  if (base::Is(second.error(), bsoncore::ErrOutOfBounds())) return {false, {}};
  return {true, second.error()};
}

// An insert or replace needs fullDocument and an update needs rawUpdateDescription; other types
// need neither. Null counts as missing, since parseInto leaves such a field empty.
bool ParsedEvent::HasCriticalDocFieldMissing() const {
  if (OpType == "insert" || OpType == "replace") return FullDoc.empty();
  if (OpType == "update") return RawUpdateDesc.empty();
  return false;
}

// Reads the cache without filling it, so the id appears only after GetDocumentID has run on this
// record.
std::string ParsedEvent::GetTruncatedDocIDForLogging() const {
  return quarnlib::truncate::Truncate(docID_ ? docID_->String() : RawValue().String());
}

// The resume token and documentKey are truncated, while operationDescription is printed in full.
// The contents of fullDocument and rawUpdateDescription are left out.
std::string ParsedEvent::String() const {
  std::string out = fmt::format("{{_id: {}, operationType: {}, clusterTime: {}", quarnlib::truncate::Truncate(docText(ID)),
                                OpType, util::TimestampFields(ClusterTime));
  if (Ns) fmt::format_to(std::back_inserter(out), ", ns: {{db: {}, coll: {}}}", Ns->DB, Ns->Coll);
  if (ToNs) fmt::format_to(std::back_inserter(out), ", to: {{db: {}, coll: {}}}", ToNs->DB, ToNs->Coll);
  if (CollUUID) fmt::format_to(std::back_inserter(out), ", collectionUUID: {}", CollUUID->String());
  if (!DocKey.empty()) {
    fmt::format_to(std::back_inserter(out), ", documentKey: {}", quarnlib::truncate::Truncate(docText(DocKey)));
  }
  if (!OpDesc.empty()) fmt::format_to(std::back_inserter(out), ", operationDescription: {}", docText(OpDesc));
  out += "}";
  return out;
}

// fullDocument wins when both are present.
base::Result<std::string> ParsedEvent::documentJSON() const {
  if (!FullDoc.empty()) return quarnlib::qbson::BSONToShortRawJSON(FullDoc);
  if (!RawUpdateDesc.empty()) return quarnlib::qbson::BSONToShortRawJSON(RawUpdateDesc);
  return labelederror::New("no document was found in event").AsError();
}

// A field that cannot be turned into JSON is replaced by an error field, so one bad value does not
// cost the rest of the log entry.
void ParsedEvent::WriteLogFields(logger::Event& e) const {
  if (auto id = quarnlib::qbson::BSONToShortRawJSON(ID); id.ok()) {
    e.RawJSON("_id", *id);
  } else {
    e.AnErr("handledIdMarshalErr", id.error());
  }
  e.Str("type", OpType);
  e.Str("clusterTime", util::TimestampFields(ClusterTime));
  const bool userData = logger::CanLogUserData();
  // A delete is excluded because it normally carries no document, and documentJSON would add an
  // error to its log entry.
  if (userData && CRUDEvents().Contains(OpType) && OpType != "delete") {
    if (auto doc = documentJSON(); doc.ok()) {
      e.RawJSON("document", *doc);
    } else {
      e.AnErr("handledDocumentMarshalErr", doc.error());
    }
  }
  if (Ns) writeNamespaceLog(e, "namespace", *Ns);
  if (ToNs) writeNamespaceLog(e, "toNamespace", *ToNs);
  if (CollUUID) e.Str("collectionUUID", CollUUID->String());
  if (!DocKey.empty() && userData) {
    if (auto k = quarnlib::qbson::BSONToShortRawJSON(DocKey); k.ok()) {
      e.RawJSON("documentKey", *k);
    } else {
      e.AnErr("handledDcumentKeyMarshalErr", k.error());
    }
  }
  if (!OpDesc.empty()) {
    if (auto d = quarnlib::qbson::BSONToShortRawJSON(OpDesc); d.ok()) {
      e.RawJSON("operationDescription", *d);
    } else {
      e.AnErr("handledOerationDescriptionMarshalErr", d.error());
    }
  }
}

// Writes the fields under the keys that parseInto reads. SplitFragment is not written, and neither
// are keys that decoding ignored, so both are lost in a round trip.
Raw ParsedEvent::Marshal() const {
  bsoncore::Buffer b;
  int32_t at = bsoncore::AppendDocumentStart(b);
  if (!ID.empty()) bsoncore::AppendDocumentElement(b, "_id", ID.bytes());
  bsoncore::AppendStringElement(b, "operationType", OpType);
  if (ClusterTime) {
    bsoncore::AppendTimestampElement(b, "clusterTime", ClusterTime->T, ClusterTime->I);
  } else {
    // A null element has no value bytes, so its header is the whole element. Decoding it leaves
    // ClusterTime unset again.
    bsoncore::AppendHeader(b, BT::Null, "clusterTime");
  }
  if (Ns) appendNamespace(b, "ns", *Ns);
  // Subtype 4 is the BSON binary subtype for UUIDs.
  if (CollUUID) bsoncore::AppendBinaryElement(b, "collectionUUID", 4, CollUUID->bytes);
  if (!DocKey.empty()) bsoncore::AppendDocumentElement(b, "documentKey", DocKey.bytes());
  if (!DispatcherKey.IsZero()) bsoncore::AppendValueElement(b, "_klh", DispatcherKey.core());
  if (!FullDoc.empty()) bsoncore::AppendDocumentElement(b, "fullDocument", FullDoc.bytes());
  if (ToNs) appendNamespace(b, "to", *ToNs);
  if (!RawUpdateDesc.empty()) bsoncore::AppendDocumentElement(b, "rawUpdateDescription", RawUpdateDesc.bytes());
  if (!OpDesc.empty()) bsoncore::AppendDocumentElement(b, "operationDescription", OpDesc.bytes());
  bsoncore::CloseDocument(b, at);
  return Raw(std::move(b));
}

// ---- Dispatch hash ---------------------------------------------------------------------------------------------

namespace {
// Events without a UUID all hash the same default one, so for a given n they share a collection
// bucket.
uint32_t collectionHashOf(const ChangeEvent& msg) {
  const quarnlib::uuid::UUID uuid = msg.CollectionUUID.value_or(quarnlib::uuid::UUID{});
  return fnv32(kFnv32Offset, uuid.bytes);
}
}  // namespace

// The result lies in 0 to n - 1, so n must not be 0. With n = 4, a hash of 10 gives bucket 2.
uint32_t HashFunc::CollectionHash(const ChangeEvent& msg, uint32_t n) const {
  return collectionHashOf(msg) % n;
}

uint32_t HashFunc::DocumentHash(const opcontext::C& ctx, const ChangeEvent& msg, uint32_t n) const {
  std::optional<quarn::bson::ByteView> key = GetDispatcherKeyBytes(msg.Event);
  // An absent key and an empty one are both refused: with no bytes to hash, documents would all
  // fall into their collection's bucket.
  if (!key || key->empty()) {
    auto id = msg.Event.LookupErr("_id");
    // The code after this block dereferences key, so control must not continue past this
    // assertion. The event's _id is looked up only to name the event in the message.
    invariant::Assert(&ctx, false, "the '{}' field of document with _id = '{}' is empty so we cannot produce a DocumentHash",
                      "_klh", id.ok() ? id->String() : std::string("<no _id key!>"));
  }
  return DocumentHashOfKey(msg, *key, n);
}

// Continues from the full collection hash, before any modulo, so the result equals one hash over
// the UUID bytes followed by the key bytes. Equal keys in one collection share a bucket for a
// given n, while the same key in another collection starts from a different state. The value's
// type is not hashed.
uint32_t HashFunc::DocumentHashOfKey(const ChangeEvent& msg, quarn::bson::ByteView key, uint32_t n) const {
  return fnv32(collectionHashOf(msg), key) % n;
}

}  // namespace kelvane::replay::event
