/*
 * Decodes change events, turns them into data events or definition events, and renders them as
 * text and log fields. Parse fills a ParsedEvent from raw BSON, and IsCRUD tells which way it
 * goes. MaybeConvertCRUDEvent yields one or two CRUDEvents whose keys and sums come from the
 * digest functions, while ToDDLEvent yields a DDLEvent, or nothing for a kind it does not know. A
 * DDLEvent made from a rename can then go to GetDropTargetFromRename, which reads the operation
 * description it carries for a collection dropped on the way.
 */
#include "verifier/events/events.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/programming_error.h"
#include "quarnlib/truncate/truncate.h"

namespace verifier::events {

namespace {

namespace bsoncore = quarn::bsoncore;

// The shapes of the operation descriptions the verifier reads.
struct renameDescription {
  // Absent when the rename displaced no collection.
  std::optional<quarnlib::uuid::UUID> DropTarget;
};
QUARN_BSON_RECORD(renameDescription, (DropTarget, R"(bson:"dropTarget")"));

// The description may hold a list under indexes, a single operation under index, or neither.
struct modifyDescription {
  std::optional<verifier::events::Indexes> Indexes;
  std::optional<IndexOp> Index;
};
QUARN_BSON_RECORD(modifyDescription, (Indexes, R"(bson:"indexes,omitempty")")(Index, R"(bson:"index,omitempty")"));

// The text of a raw document, cut at the truncation threshold.
std::string truncatedText(const quarn::bson::Raw& raw) {
  return quarnlib::truncate::Truncate(bsoncore::Document(raw.bytes()).String());
}

void writeTimestamp(kelvane::logger::Event& e, std::string_view key, const Timestamp& ts) {
  e.Dict(key, [&](kelvane::logger::Event& d) { d.Uint32("T", ts.T).Uint32("I", ts.I); });
}

// Brings both shapes to one list. If both are present, indexes wins, even with an empty list, and
// index is ignored; with neither, the result is an empty list and not an error.
base::Result<IndexOps> indexesFromModify(const ParsedEvent& ev) {
  if (ev.OpType != "modify") throw base::ProgrammingError("called indexesFromModify on a non-modify event");
  modifyDescription desc;
  if (base::Status s = quarn::bson::Unmarshal(ev.OpDesc.bytes(), desc); !s.ok()) {
    return base::Wrap(s.error(), "failed to decode modify event");
  }
  if (desc.Indexes) return desc.Indexes->Ops;
  if (desc.Index) return IndexOps{*desc.Index};
  return IndexOps{};
}

}  // namespace

// A doubled brace prints as one, so T 5 and I 2 give {5 2} here and {T:5 I:2} in the next
// function.
std::string TimestampText(const Timestamp& ts) { return fmt::format("{{{} {}}}", ts.T, ts.I); }
std::string TimestampFieldsText(const Timestamp& ts) { return fmt::format("{{T:{} I:{}}}", ts.T, ts.I); }

void Namespace::WriteLogFields(kelvane::logger::Event& e) const { e.Str("db", DB).Str("coll", Coll); }

std::string String(CRUDType t) {
  switch (t) {
    case CRUDType::Insert:
      return "Insert";
    case CRUDType::Delete:
      return "Delete";
  }
  // Reached by a value that matches no case, which is then printed by its number.
  return fmt::format("CRUDType({})", static_cast<int>(t));
}

std::string String(DDLType t) {
  switch (t) {
    case DDLType::IrrelevantDDL:
      return "irrelevantDDL";
    case DDLType::CollectionDropped:
      return "CollectionDropped";
    case DDLType::CollectionCreated:
      return "CollectionCreated";
    case DDLType::CollectionRenamed:
      return "CollectionRenamed";
    case DDLType::CollectionModified:
      return "CollectionModified";
    case DDLType::IndexCreated:
      return "IndexCreated";
    case DDLType::ShardCollection:
      return "ShardCollection";
  }
  return fmt::format("DDLType({})", static_cast<int>(t));
}

// ---- CRUDEvent and DDLEvent -----------------------------------------------------------------------------------

void CRUDEvent::WriteLogFields(kelvane::logger::Event& e) const {
  // Returns before the key and hash are turned into text, work that would be wasted on a disabled
  // event.
  if (!e.Enabled()) return;
  // The qualified name is needed because the member String hides the free function inside this
  // class.
  e.Str("type", verifier::events::String(Type)).Str("key", Key.String()).Str("hash", Hash.String());
  writeTimestamp(e, "opTime", OpTime);
}

std::string CRUDEvent::String() const {
  return fmt::format("type: {}, key: {}, hash: {}, optime: {}", verifier::events::String(Type), Key.String(), Hash.String(),
                     TimestampText(OpTime));
}

void DDLEvent::WriteLogFields(kelvane::logger::Event& e) const {
  if (!e.Enabled()) return;
  e.Str("type", verifier::events::String(Type)).Str("ns", Ns.String()).Str("uuid", CollUUID.String());
  writeTimestamp(e, "opTime", OpTime);
  if (ToNs) e.Str("toNs", ToNs->String());
  if (!Indexes.Ops.empty()) e.Array("indexOps", IndexOpsLogArray(Indexes.Ops));
}

std::string DDLEvent::String() const {
  // Brings its own trailing comma and space, so an event without ToNs leaves no gap in the line.
  std::string to = ToNs ? fmt::format("to: {}, ", ToNs->String()) : std::string();
  return fmt::format("type: {}, ns: {}, {}uuid: {}, optime: {}", verifier::events::String(Type), Ns.String(), to,
                     CollUUID.String(), TimestampText(OpTime));
}

void IndexOpsLogArray::MarshalLogArray(kelvane::logger::Array& a) const {
  // Holds just a reference to the operation; each object is a temporary used within one pass of
  // the loop below.
  struct opObject : kelvane::logger::LogObject {
    const IndexOp& op;
    explicit opObject(const IndexOp& o) : op(o) {}
    void MarshalLogObject(kelvane::logger::Event& e) const override {
      e.Str("indexName", op.Name);
      // A zero or negative expiry is left out, and the entry then shows just the index name.
      if (op.ExpireAfterSeconds > 0) e.Int32("expireAfterSeconds", op.ExpireAfterSeconds);
    }
  };
  for (const IndexOp& op : ops_) a.Object(opObject(op));
}

// ---- ParsedEvent ----------------------------------------------------------------------------------------------

base::Result<ParsedEvent> Parse(quarn::bson::Raw raw) {
  ParsedEvent ev;
  if (base::Status s = quarn::bson::Unmarshal(raw.bytes(), ev); !s.ok()) return s.error();
  return ev;
}

// These four names must match the branches of MaybeConvertCRUDEvent: one added here alone would be
// refused by ToDDLEvent and end there as an unknown type.
bool ParsedEvent::IsCRUD() const {
  return OpType == "delete" || OpType == "insert" || OpType == "update" || OpType == "replace";
}

// Without a document key the result is a default Value, not an error. The first successful lookup
// is kept in docID for later calls; as this const method writes that field, two threads must not
// call it on one event at once. A failed lookup is not remembered.
base::Result<bsoncore::Value> ParsedEvent::DocumentID() const {
  if (DocKey.empty()) return bsoncore::Value();
  if (!docID) {
    base::Result<bsoncore::Value> id = bsoncore::Document(DocKey.bytes()).LookupErr("_id");
    if (!id.ok()) return base::Wrap(id.error(), "failed to look up _id in parsed event");
    docID = *id;
  }
  return *docID;
}

// An insert or a delete gives one event; a replace gives a delete and an insert, and so does an
// update unless it has no full document. On an error the caller gets no events at all, even if the
// delete half was already made.
base::Result<ParsedEvent::Conversion> ParsedEvent::MaybeConvertCRUDEvent(const kelvane::logger::Logger& logger,
                                                                         bool isSharded) const {
  // The lambdas below dereference CollUUID unchecked, so this test has to come first.
  if (!CollUUID) return base::NewError("change event has no collection UUID: " + String());
  auto deleteEvent = [&]() -> base::Result<CRUDEvent> {
    KL_ASSIGN_OR_RETURN(verifier::digest::Key key, verifier::digest::NewKeyFromDocKey(bsoncore::Document(DocKey.bytes()), isSharded));
    return CRUDEvent(std::move(key), *CollUUID, CRUDType::Delete, verifier::digest::Sum{}, ClusterTime);
  };
  auto insertFromFullDoc = [&]() -> base::Result<CRUDEvent> {
    // The key in this digest is the simple key of the document's own _id, while the delete half
    // takes its key from DocKey. For an unsharded {_id: x} the two compare equal; for a sharded
    // collection they differ.
    base::Result<verifier::digest::Digest> d = verifier::digest::HashDocumentWithIDSort(bsoncore::Document(FullDocBytes()));
    if (!d.ok()) {
      // Looked up just for the message. If this fails too, the message ends without an id and the
      // hashing error is still the one returned.
      base::Result<bsoncore::Value> id = DocumentID();
      std::string idText = id.ok() ? id->String() : std::string();
      return base::Wrap(d.error(), "failed to hash replace document for id " + idText);
    }
    return CRUDEvent(std::move(d->Key), *CollUUID, CRUDType::Insert, d->Sum, ClusterTime);
  };
  auto traceConversion = [&](std::string_view msg) {
    logger.Trace().Dict("event", [&](kelvane::logger::Event& e) { WriteLogFields(e); }).Msg(msg);
  };

  Conversion out;
  if (OpType == "insert") {
    KL_ASSIGN_OR_RETURN(verifier::digest::Key key, verifier::digest::NewKeyFromDocKey(bsoncore::Document(DocKey.bytes()), isSharded));
    // HashDocument does not reorder, so an inserted document whose _id is not first is an error
    // here, while an update or replace accepts it.
    base::Result<verifier::digest::Digest> d = verifier::digest::HashDocument(bsoncore::Document(FullDocBytes()));
    if (!d.ok()) return base::Wrap(d.error(), "failed to hash document to create CRUDEvent");
    out.Events.emplace_back(std::move(key), *CollUUID, CRUDType::Insert, d->Sum, ClusterTime);
    return out;
  }
  if (OpType == "delete") {
    KL_ASSIGN_OR_RETURN(CRUDEvent del, deleteEvent());
    out.Events.push_back(std::move(del));
    return out;
  }
  if (OpType == "update" || OpType == "replace") {
    const bool update = OpType == "update";
    if (update && FullDocBytes().empty()) {
      traceConversion("Converting update event to a delete event because there is no full document.");
    } else {
      traceConversion(update ? "Converting update event to a delete and an insert event using the full document."
                             : "Converting replace event to a delete and an insert event using the full document.");
    }
    // The delete is pushed first. Both halves carry the same ClusterTime, so their position in
    // Events is what orders them.
    KL_ASSIGN_OR_RETURN(CRUDEvent del, deleteEvent());
    out.Events.push_back(std::move(del));
    // A replace goes in even with no document, and hashing then fails because the bytes cannot
    // hold a length. Only an update can end as a lone delete.
    if (!update || !FullDocBytes().empty()) {
      KL_ASSIGN_OR_RETURN(CRUDEvent ins, insertFromFullDoc());
      out.Events.push_back(std::move(ins));
    }
    out.Converted = true;
    return out;
  }
  return base::NewError("unknown CRUD event type " + OpType);
}

base::Result<std::optional<DDLEvent>> ParsedEvent::ToDDLEvent() const {
  if (IsCRUD()) return base::NewError("tried to create a DDLEvent from non-DDL event: " + String());
  DDLEvent ev;
  if (OpType == "drop") {
    ev.Type = DDLType::CollectionDropped;
  } else if (OpType == "create") {
    ev.Type = DDLType::CollectionCreated;
  } else if (OpType == "rename") {
    ev.Type = DDLType::CollectionRenamed;
  } else if (OpType == "modify") {
    ev.Type = DDLType::CollectionModified;
  } else if (OpType == "createIndexes") {
    ev.Type = DDLType::IndexCreated;
  } else if (OpType == "shardCollection") {
    ev.Type = DDLType::ShardCollection;
  } else {
    // Comes before the namespace test, so an unlisted kind yields nothing, and no error, even when
    // it has no namespace.
    return std::optional<DDLEvent>();
  }
  if (!Ns) return base::NewError("definition event has no namespace: " + String());
  // Optional here, unlike in MaybeConvertCRUDEvent; without one the event keeps its default UUID.
  if (CollUUID) ev.CollUUID = *CollUUID;
  if (ev.Type == DDLType::CollectionRenamed) {
    // GetDropTargetFromRename throws on a rename without ToNs, so such an event is stopped here as
    // an ordinary error.
    if (!ToNs) return base::NewError("rename event has no target namespace: " + String());
    ev.ToNs = ToNs;
  }
  if (ev.Type == DDLType::CollectionModified) {
    KL_ASSIGN_OR_RETURN(ev.Indexes.Ops, indexesFromModify(*this));
  }
  if (ev.Type == DDLType::IndexCreated) {
    if (base::Status s = quarn::bson::Unmarshal(OpDesc.bytes(), ev.Indexes); !s.ok()) {
      return base::Wrap(s.error(), "failed to decode createIndexes event");
    }
  }
  ev.Ns = *Ns;
  ev.OpTime = ClusterTime;
  // Carried along undecoded because GetDropTargetFromRename later reads dropTarget from it.
  ev.OpDesc = OpDesc;
  return std::optional<DDLEvent>(std::move(ev));
}

// If renaming a.x to a.y displaced a collection, the result is a drop of a.y with the displaced
// collection's UUID and the rename's own OpTime. Without a dropTarget the result is empty.
base::Result<std::optional<DDLEvent>> GetDropTargetFromRename(const DDLEvent& rename) {
  if (rename.Type != DDLType::CollectionRenamed || !rename.ToNs) {
    throw base::ProgrammingError("must be called with a rename event");
  }
  renameDescription desc;
  if (base::Status s = quarn::bson::Unmarshal(rename.OpDesc.bytes(), desc); !s.ok()) {
    return base::Wrap(s.error(), "failed to decode rename operationDescription");
  }
  if (!desc.DropTarget) return std::optional<DDLEvent>();
  DDLEvent drop;
  drop.Type = DDLType::CollectionDropped;
  drop.CollUUID = *desc.DropTarget;
  drop.Ns = *rename.ToNs;
  drop.OpTime = rename.OpTime;
  return std::optional<DDLEvent>(std::move(drop));
}

// The _id and document key are cut at the truncation threshold, but the operation description is
// written whole. The full document is not shown.
std::string ParsedEvent::String() const {
  std::string out = fmt::format("{{_id: {}, operationType: {}, clusterTime: {}", truncatedText(ID), OpType,
                                TimestampFieldsText(ClusterTime));
  if (Ns) out += fmt::format(", ns: {{db: {}, coll: {}}}", Ns->DB, Ns->Coll);
  if (ToNs) out += fmt::format(", to: {{db: {}, coll: {}}}", ToNs->DB, ToNs->Coll);
  if (CollUUID) out += ", collectionUUID: " + CollUUID->String();
  if (!DocKey.empty()) out += ", documentKey: " + truncatedText(DocKey);
  if (!OpDesc.empty()) out += ", operationDescription: " + bsoncore::Document(OpDesc.bytes()).String();
  out += "}";
  return out;
}

// Writes the fields of String in the same order, but with the timestamp in its short form, such as
// {5 2}.
void ParsedEvent::WriteLogFields(kelvane::logger::Event& e) const {
  if (!e.Enabled()) return;
  e.Str("_id", truncatedText(ID)).Str("operationType", OpType).Str("clusterTime", TimestampText(ClusterTime));
  if (Ns) e.Dict("ns", [&](kelvane::logger::Event& d) { Ns->WriteLogFields(d); });
  if (ToNs) e.Dict("to", [&](kelvane::logger::Event& d) { ToNs->WriteLogFields(d); });
  if (CollUUID) e.Str("collectionUUID", CollUUID->String());
  if (!DocKey.empty()) e.Str("documentKey", truncatedText(DocKey));
  if (!OpDesc.empty()) e.Str("operationDescription", bsoncore::Document(OpDesc.bytes()).String());
}

}  // namespace verifier::events
