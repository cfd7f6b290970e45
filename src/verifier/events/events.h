#pragma once
// The verifier's change-event model: ParsedEvent, a change event decoded from BSON, and the two small values
// the auditor acts on: a CRUDEvent (a document, identified by its Key, now has a digest or is gone) and a
// DDLEvent (a collection was dropped, created, renamed, modified, indexed or sharded). An update is never
// applied to an old digest: every update and replace becomes a delete of the document followed, when the
// event carries the document as it now is, by an insert of that document.
//
// Events come from a server, so a malformed one is an error, never a ProgrammingError. All values are plain
// and immutable once made; a ParsedEvent caches its _id lookup and belongs to one task at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"
#include "verifier/digest/digest.h"

namespace verifier::events {

using Timestamp = quarn::bson::primitive::Timestamp;

// "{1700000000 3}": a timestamp as a value's default text form.
std::string TimestampText(const Timestamp& ts);
// "{T:1700000000 I:3}": a timestamp with its field names.
std::string TimestampFieldsText(const Timestamp& ts);

struct Namespace {
  std::string DB;
  std::string Coll;

  // "db.coll"
  std::string String() const { return DB + "." + Coll; }
  // "db" and "coll".
  void WriteLogFields(kelvane::logger::Event& e) const;
  friend bool operator==(const Namespace&, const Namespace&) = default;
};
QUARN_BSON_RECORD(Namespace, (DB, R"(bson:"db")")(Coll, R"(bson:"coll")"));

enum class CRUDType : int { Insert = 0, Delete = 1 };
// "Insert", "Delete", or "CRUDType(<n>)".
std::string String(CRUDType t);

enum class DDLType : int {
  IrrelevantDDL = 0,
  CollectionDropped = 1,
  CollectionCreated = 2,
  CollectionRenamed = 3,
  CollectionModified = 4,
  IndexCreated = 5,
  ShardCollection = 6,
};
// "irrelevantDDL", "CollectionDropped", ..., or "DDLType(<n>)".
std::string String(DDLType t);

struct IndexOp {
  std::string Name;
  int32_t ExpireAfterSeconds = 0;
  friend bool operator==(const IndexOp&, const IndexOp&) = default;
};
QUARN_BSON_RECORD(IndexOp, (Name, R"(bson:"name")")(ExpireAfterSeconds, R"(bson:"expireAfterSeconds")"));

using IndexOps = std::vector<IndexOp>;

struct Indexes {
  IndexOps Ops;
  friend bool operator==(const Indexes&, const Indexes&) = default;
};
QUARN_BSON_RECORD(Indexes, (Ops, R"(bson:"indexes")"));

// What the auditor's run loop receives from the change-stream reader.
class Event : public kelvane::logger::LogObject {
 public:
  virtual Timestamp ClusterTime() const = 0;
  virtual quarnlib::uuid::UUID CollectionUUID() const = 0;
  virtual bool IsCRUD() const = 0;
  virtual bool IsDDL() const = 0;
  // Adds the value's log fields to a log line.
  virtual void WriteLogFields(kelvane::logger::Event& e) const = 0;
  virtual std::string String() const = 0;
  void MarshalLogObject(kelvane::logger::Event& e) const override { WriteLogFields(e); }
};

class CRUDEvent final : public Event {
 public:
  verifier::digest::Key Key;
  quarnlib::uuid::UUID CollUUID;
  CRUDType Type = CRUDType::Insert;
  verifier::digest::Sum Hash;  // 0 for a delete
  Timestamp OpTime;

  CRUDEvent() = default;
  CRUDEvent(verifier::digest::Key key, quarnlib::uuid::UUID collUUID, CRUDType type, verifier::digest::Sum hash, Timestamp opTime)
      : Key(std::move(key)), CollUUID(collUUID), Type(type), Hash(hash), OpTime(opTime) {}

  Timestamp ClusterTime() const override { return OpTime; }
  quarnlib::uuid::UUID CollectionUUID() const override { return CollUUID; }
  bool IsCRUD() const override { return true; }
  bool IsDDL() const override { return false; }
  // "type", "key", "hash", "opTime".
  void WriteLogFields(kelvane::logger::Event& e) const override;
  // "type: Insert, key: s:16:...:..., hash: 0x..., optime: {1 2}"
  std::string String() const override;
};

class DDLEvent final : public Event {
 public:
  DDLType Type = DDLType::IrrelevantDDL;
  quarnlib::uuid::UUID CollUUID;  // all zero when the event had none
  Namespace Ns;
  std::optional<Namespace> ToNs;
  Timestamp OpTime;
  quarn::bson::Raw OpDesc;
  verifier::events::Indexes Indexes;

  Timestamp ClusterTime() const override { return OpTime; }
  quarnlib::uuid::UUID CollectionUUID() const override { return CollUUID; }
  bool IsCRUD() const override { return false; }
  bool IsDDL() const override { return true; }
  // True when the event had no collection UUID.
  bool IsNonstandardCollection() const { return CollUUID.IsEmpty(); }
  // "type", "ns", "uuid", "opTime"; "toNs" when present; "indexOps" when the event carries index operations.
  void WriteLogFields(kelvane::logger::Event& e) const override;
  // "type: CollectionRenamed, ns: a.b, to: a.c, uuid: ..., optime: {1 2}"
  std::string String() const override;
};

// A change event as the server sends it, decoded by the keys of its fields.
struct ParsedEvent {
  quarn::bson::Raw ID;  // the resume token
  std::string OpType;
  Timestamp ClusterTime;
  std::optional<Namespace> Ns;
  std::optional<quarnlib::uuid::UUID> CollUUID;
  quarn::bson::Raw DocKey;
  // None when the event has no document or a null one (an update whose document was gone by the lookup).
  std::optional<quarn::bson::Raw> FullDoc;
  std::optional<Namespace> ToNs;
  quarn::bson::Raw OpDesc;

  bool IsCRUD() const;
  bool IsDDL() const { return !IsCRUD(); }
  // The full document's bytes; empty when there is none.
  base::ByteView FullDocBytes() const { return FullDoc ? FullDoc->bytes() : base::ByteView(); }

  // The _id of the document key: the empty value when the event has none; looked up once. An error when the
  // document key has no _id.
  base::Result<quarn::bsoncore::Value> DocumentID() const;

  // The CRUD events this event stands for and whether it was converted (an update or a replace). Errors
  // return no events.
  struct Conversion {
    std::vector<CRUDEvent> Events;
    bool Converted = false;
  };
  base::Result<Conversion> MaybeConvertCRUDEvent(const kelvane::logger::Logger& logger, bool isSharded) const;

  // The definition event, or none for an operation type the verifier does not act on.
  base::Result<std::optional<DDLEvent>> ToDDLEvent() const;

  // "{_id: ..., operationType: ..., clusterTime: {T:.. I:..}, ns: {db: .., coll: ..}, ...}"
  std::string String() const;
  void WriteLogFields(kelvane::logger::Event& e) const;

  // Cache of DocumentID; not decoded.
  mutable std::optional<quarn::bsoncore::Value> docID;
};
QUARN_BSON_RECORD(ParsedEvent, (ID, R"(bson:"_id")")(OpType, R"(bson:"operationType")")(
                                   ClusterTime, R"(bson:"clusterTime")")(Ns, R"(bson:"ns,omitempty")")(
                                   CollUUID, R"(bson:"collectionUUID,omitempty")")(
                                   DocKey, R"(bson:"documentKey,omitempty")")(
                                   FullDoc, R"(bson:"fullDocument,omitempty")")(ToNs, R"(bson:"to,omitempty")")(
                                   OpDesc, R"(bson:"operationDescription,omitempty")"));

// Decodes a change event; a decoding error is returned unchanged.
base::Result<ParsedEvent> Parse(quarn::bson::Raw raw);

// For a rename, the collection that the rename overwrote as a CollectionDropped event of the target
// namespace at the rename's time; none without "dropTarget". Called with another event it is a
// ProgrammingError.
base::Result<std::optional<DDLEvent>> GetDropTargetFromRename(const DDLEvent& rename);

// Writes index operations as a log array of {"indexName", "expireAfterSeconds" when above 0}.
class IndexOpsLogArray : public kelvane::logger::LogArray {
 public:
  explicit IndexOpsLogArray(const IndexOps& ops) : ops_(ops) {}
  void MarshalLogArray(kelvane::logger::Array& a) const override;

 private:
  const IndexOps& ops_;
};

}  // namespace verifier::events
