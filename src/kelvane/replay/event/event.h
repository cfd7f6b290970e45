#pragma once
// The change event model every stage of the replay shares. An event travels as the bytes the change stream
// delivered, in a buffer of their own, beside a ParsedEvent: a record of views into the same bytes that its
// reader decodes once (a DecodedEvent) and that moves with the bytes to the dispatcher and the applier. The
// single-field readers below serve an event that did not decode, so that it fails where and as it always did.
//
// Events come from a server: a malformed one is an error value, never a ProgrammingError. The operation-type
// sets are built once and only read. A ParsedEvent belongs to the one task that decoded it; its two id caches
// are not guarded.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::replay::event {

using Timestamp = quarn::bson::primitive::Timestamp;
using RawEvent = quarn::bson::Raw;
namespace primitive = quarn::bson::primitive;

// The dispatch kind of an event.
enum class Type : uint8_t { Undefined, Grouped, Exclusive };
// "Undefined", "Grouped", "Exclusive".
std::string_view String(Type t);

// A set of operation types, read-only once built.
class OpTypeSet {
 public:
  OpTypeSet(std::initializer_list<std::string_view> members);
  bool Contains(std::string_view opType) const { return members_.find(opType) != members_.end(); }
  // This set's members and other's.
  OpTypeSet With(const OpTypeSet& other) const;
  const std::set<std::string, std::less<>>& Members() const { return members_; }
  // "[create delete insert replace update]": every member, in byte order.
  std::string String() const;

 private:
  std::set<std::string, std::less<>> members_;
};

const OpTypeSet& CRUDEvents();
const OpTypeSet& CRUDApplierEvents();
const OpTypeSet& DDLApplierEvents();
const OpTypeSet& DDLApplierEventsSeenFromPre60();
const OpTypeSet& OlderVersionCRUDApplierEvents();

// A namespace as the event names it: views into the event's bytes.
struct EventNamespace {
  std::string_view DB;
  std::string_view Coll;
  friend bool operator==(const EventNamespace&, const EventNamespace&) = default;
};

// ---- Single fields of a raw event ---------------------------------------------------------------------------

// The operationType text, a view into the event's bytes.
base::Result<std::string_view> GetOperationType(const RawEvent& event);
Type GetEventType(const RawEvent& event);
base::Result<std::string_view> getStringValue(const RawEvent& event, std::initializer_list<std::string_view> path);
base::Result<bool> getBoolValue(const RawEvent& event, std::initializer_list<std::string_view> path);
base::Result<std::string_view> GetOriginalCollectionNameForRename(const RawEvent& event);
base::Result<Timestamp> GetClusterTime(const RawEvent& event);
bool HasSplitEvent(const opcontext::C& ctx, const RawEvent& event);

// The raw bytes of the event's top-level _klh value (the type code is not part of them); none when absent.
std::optional<quarn::bson::ByteView> GetDispatcherKeyBytes(const RawEvent& event);

// ---- The decoded event --------------------------------------------------------------------------------------

class ParsedEvent {
 public:
  quarn::bson::Raw ID;  // the resume token
  std::string_view OpType;
  std::optional<Timestamp> ClusterTime;
  std::optional<EventNamespace> Ns;
  std::optional<quarnlib::uuid::UUID> CollUUID;
  quarn::bson::Raw DocKey;
  quarn::bson::RawValue DispatcherKey;  // the _klh value as it stands; carried, never read
  quarn::bson::Raw FullDoc;
  std::optional<EventNamespace> ToNs;
  quarn::bson::Raw RawUpdateDesc;
  quarn::bson::Raw OpDesc;
  bool SplitFragment = false;  // the event has a splitEvent field: one fragment of a larger event

  // The _id of documentKey, looked up once (an empty value, cached, when documentKey has no _id); the
  // empty value, not cached, without documentKey.
  quarn::bson::RawValue GetDocumentID() const;
  quarn::bson::RawValue GetCollatedDocumentID() const;
  void SetCollatedDocumentID(quarn::bson::RawValue id) { collatedDocID_ = std::move(id); }
  // {_id: <document id>}.
  base::Result<quarn::bson::Raw> GetDocumentIDFilter() const;
  // Whether documentKey has a second element; true with the error for a malformed documentKey.
  std::pair<bool, base::Error> HasMultiFieldDocKey() const;
  bool HasCriticalDocFieldMissing() const;
  std::string GetTruncatedDocIDForLogging() const;

  std::string String() const;
  void WriteLogFields(logger::Event& e) const;
  base::Result<std::string> documentJSON() const;

  // The event's fields in their order with the empty ones left out: what the event decodes from.
  quarn::bson::Raw Marshal() const;

  // The bytes every view above points into.
  const RawEvent& Source() const { return source_; }

 private:
  friend base::Error parseInto(ParsedEvent& ev, const RawEvent& event);
  friend class DecodedEvent;
  // Makes every view above keep storage alive.
  void bindStorage(const quarn::bson::Storage& storage);
  RawEvent source_;
  mutable std::optional<quarn::bson::RawValue> docID_;
  mutable std::optional<quarn::bson::RawValue> collatedDocID_;
};

// Decodes an event's fields into views of its bytes; a field of the wrong type is a decoding error.
base::Result<ParsedEvent> ParseEvent(const RawEvent& event);
// As ParseEvent, into ev (a default record).
base::Error parseInto(ParsedEvent& ev, const RawEvent& event);

// An event decoded once, where it enters the replay: its bytes copied into a buffer of their own and decoded
// there, the record (views into the bytes) beside them in the same allocation; or why the event did not
// decode. Moved along the pipeline with the event's bytes, never changed after decoding: a copy (tests,
// benchmarks) shares it.
class DecodedEvent {
 public:
  DecodedEvent() = default;
  // Copies bytes and decodes the copy; *owned becomes the copy.
  static DecodedEvent Decode(quarn::bson::ByteView bytes, RawEvent* owned);

  // The record, its views valid while this or the owned bytes live; null when the event did not decode or was
  // never decoded.
  const ParsedEvent* get() const;
  // A copy of the record that keeps the bytes alive, for a task that changes it (an applier refetching a
  // document, or starting a retry from the event as delivered): views and references, no decoding. An event
  // never decoded (event made by hand) is decoded now.
  base::Result<ParsedEvent> Record(const RawEvent& event) const;

 private:
  struct held;
  std::shared_ptr<const held> held_;
};

// A change event as it travels through the replay: the bytes the change stream delivered, the source collection
// UUID settled beside them (none for an event without one, such as a view's or a database drop), and the record
// decoded from the bytes where the event entered. The pipeline's messages carry one each.
struct ChangeEvent {
  ChangeEvent() = default;
  // Copies the event's bytes into a buffer of their own and decodes them: the reader's one decode.
  explicit ChangeEvent(quarn::bson::ByteView event, std::optional<quarnlib::uuid::UUID> collectionUUID = std::nullopt)
      : CollectionUUID(collectionUUID), Decoded(DecodedEvent::Decode(event, &Event)) {}
  explicit ChangeEvent(const RawEvent& event, std::optional<quarnlib::uuid::UUID> collectionUUID = std::nullopt)
      : ChangeEvent(event.bytes(), collectionUUID) {}

  // The operation type and the cluster time from the record; read from the bytes when the record lacks them (an
  // event that did not decode, or a field absent or null), which tells what is wrong.
  base::Result<std::string_view> OperationType() const;
  base::Result<Timestamp> ClusterTime() const;

  RawEvent Event;
  std::optional<quarnlib::uuid::UUID> CollectionUUID;
  DecodedEvent Decoded;  // views into Event's bytes
};

// The event's record with the UUID that travelled beside it, after checking the operation type.
base::Result<ParsedEvent> ParsedEventFromApplyEvent(const ChangeEvent& msg, const OpTypeSet& accepted);

// ---- Descriptions of definition events ----------------------------------------------------------------------

struct IndexMod {
  std::string Name;
  friend bool operator==(const IndexMod&, const IndexMod&) = default;
};
QUARN_BSON_RECORD(IndexMod, (Name, R"(bson:"name")"));

struct ModifyOpDesc {
  quarnlib::option::Option<int64_t> CappedSize;
  quarnlib::option::Option<int64_t> CappedMax;
  quarnlib::option::Option<IndexMod> Index;
  quarnlib::option::Option<quarn::bson::Raw> Validator;
  quarnlib::option::Option<std::string> ValidationLevel;
  quarnlib::option::Option<std::string> ValidationAction;
  quarnlib::option::Option<quarn::bson::Raw> ChangeStreamPreAndPostImages;
  quarnlib::option::Option<std::string> ViewOn;
  quarnlib::option::Option<std::vector<quarn::bson::Raw>> Pipeline;
  std::map<std::string, primitive::Any> Unknown;

  bool HasCapped() const { return CappedSize.IsSome() || CappedMax.IsSome(); }
  std::optional<primitive::D> GetCollectionCollModParts() const;
  std::optional<primitive::D> GetViewCollModParts() const;
  primitive::D toCmdParts() const;
};
QUARN_BSON_RECORD(ModifyOpDesc,
                  (CappedSize, R"(bson:"cappedSize,omitempty")")(CappedMax, R"(bson:"cappedMax,omitempty")")(
                      Index, R"(bson:"index,omitempty")")(Validator, R"(bson:"validator,omitempty")")(
                      ValidationLevel, R"(bson:"validationLevel,omitempty")")(
                      ValidationAction, R"(bson:"validationAction,omitempty")")(
                      ChangeStreamPreAndPostImages, R"(bson:"changeStreamPreAndPostImages,omitempty")")(
                      ViewOn, R"(bson:"viewOn,omitempty")")(Pipeline, R"(bson:"pipeline,omitempty")")(
                      Unknown, R"(bson:",inline")"));

struct RenameTo {
  std::string DB;
  std::string Coll;
};
QUARN_BSON_RECORD(RenameTo, (DB, R"(bson:"db")")(Coll, R"(bson:"coll")"));

struct Rename {
  RenameTo To;
  std::optional<quarnlib::uuid::UUID> DropTarget;
};
QUARN_BSON_RECORD(Rename, (To, R"(bson:"to")")(DropTarget, R"(bson:"dropTarget")"));

struct IndexDesc {
  std::string Name;
  primitive::D Key;
};
QUARN_BSON_RECORD(IndexDesc, (Name, R"(bson:"name")")(Key, R"(bson:"key")"));

struct IndexesDesc {
  std::vector<IndexDesc> Indexes;
};
QUARN_BSON_RECORD(IndexesDesc, (Indexes, R"(bson:"indexes")"));

struct ShardCollectionOpDesc {
  primitive::D ShardKey;
  bool Unique = false;
  primitive::D Collation;
};
QUARN_BSON_RECORD(ShardCollectionOpDesc,
                  (ShardKey, R"(bson:"shardKey")")(Unique, R"(bson:"unique")")(Collation, R"(bson:"collation")"));

struct SplitEvent {
  int32_t Fragment = 0;
  int32_t Of = 0;
};
QUARN_BSON_RECORD(SplitEvent, (Fragment, R"(bson:"fragment")")(Of, R"(bson:"of")"));

// A modify event whose description holds keys the sync does not know.
class UnknownModifyParamKeysError final : public base::ErrorBase {
 public:
  UnknownModifyParamKeysError(std::vector<std::string> keys, std::string opType, std::string eventText)
      : Keys(std::move(keys)), opType_(std::move(opType)), eventText_(std::move(eventText)) {}
  std::string Message() const override;
  std::vector<std::string> Keys;  // sorted

 private:
  std::string opType_;
  std::string eventText_;
};

std::pair<ModifyOpDesc, labelederror::LabeledError> GetModifyOpDesc(const ParsedEvent& ev);
std::pair<Rename, labelederror::LabeledError> GetRenameOpDesc(const ParsedEvent& ev);
std::pair<IndexesDesc, labelederror::LabeledError> GetIndexesOpDesc(const ParsedEvent& ev);
std::pair<ShardCollectionOpDesc, labelederror::LabeledError> GetShardCollectionOpDesc(const ParsedEvent& ev);
std::pair<primitive::D, labelederror::LabeledError> GetCollationBsonFromOpDesc(const ParsedEvent& ev);

// ---- Split events --------------------------------------------------------------------------------------------

// The whole event once every fragment has arrived (fragments in arrival order); none before that.
std::optional<quarn::bson::Raw> MaybeAssembleSplitEvents(const opcontext::C& ctx,
                                                         const std::vector<quarn::bson::Raw>& fragments);

// ---- The dispatch hash ---------------------------------------------------------------------------------------

class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual uint32_t CollectionHash(const ChangeEvent& msg, uint32_t n) const = 0;
  virtual uint32_t DocumentHash(const opcontext::C& ctx, const ChangeEvent& msg, uint32_t n) const = 0;
  // As DocumentHash, for a caller that already found the event's _klh value bytes (not empty).
  virtual uint32_t DocumentHashOfKey(const ChangeEvent& msg, quarn::bson::ByteView key, uint32_t n) const = 0;
};

// FNV-1a 32 over the collection UUID's bytes, then (documents) over the bytes of the event's _klh value.
class HashFunc final : public Hasher {
 public:
  uint32_t CollectionHash(const ChangeEvent& msg, uint32_t n) const override;
  uint32_t DocumentHash(const opcontext::C& ctx, const ChangeEvent& msg, uint32_t n) const override;
  uint32_t DocumentHashOfKey(const ChangeEvent& msg, quarn::bson::ByteView key, uint32_t n) const override;
};

}  // namespace kelvane::replay::event
