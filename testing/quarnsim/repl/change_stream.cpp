/*
 * Builds change events for one cursor from entries of the replicated log and hands them out in
 * batches. Opening checks the stage's options, takes the split stage off the pipeline and fixes a
 * start position. Each read then turns an entry into zero, one or two events, runs them through
 * the pipeline, encodes them whole or in fragments, and queues them. Two marks move separately:
 * the read position follows entries taken from the log, while the resume token follows events
 * handed to the client, or the log's time once everything is read and returned. Keeping the token
 * behind the queue is what lets a client resume without losing an event.
 */
#include "testing/quarnsim/repl/change_stream.h"

#include <algorithm>

#include <fmt/format.h>

#include "testing/quarnsim/query/oplog_diff.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/engine.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/path.h"

namespace quarnsim::repl {

using storage::ChangeEvent;
using storage::Fail;
using storage::Type;
using storage::Value;
namespace code = server::code;

namespace {

constexpr int32_t kInvalidResumeToken = 260;
constexpr int32_t kChangeStreamFatalError = 280;
constexpr int32_t kUnknownField = 40415;
constexpr int32_t kMultipleResumeOptions = 40674;
constexpr int32_t kSplitFragmentTooLarge = 7182500;
constexpr int32_t kSplitStageWrongPosition = 7182803;
constexpr std::string_view kSplitStage = "$changeStreamSplitLargeEvent";
// Entries read from the log at a time while a batch is gathered.
constexpr size_t kReadChunk = 1024;

Value dateValue(int64_t millis) {
  Value v = Value::OfType(Type::kDateTime);
  v.i = millis;
  return v;
}

// An empty collection name is left out, so a database-level event gets {db: "a"} and not {db: "a",
// coll: ""}.
Value nsValue(const std::string& db, const std::string& coll) {
  Value ns = Value::Doc({{"db", Value::String(db)}});
  if (!coll.empty()) ns.append("coll", Value::String(coll));
  return ns;
}

// Used for cluster-wide streams alone: a stream opened on one of these databases, or on a
// collection in it, still gets its events.
bool isInternalDb(std::string_view db) { return db == "admin" || db == "config" || db == "local"; }

// One update kind covers two client-visible types, told apart by the replacement flag. The switch
// has no default and names each kind, so a compiler that warns about unhandled enumerators points
// here when a kind is added; the return after it catches values outside the enum.
std::string_view opType(const ChangeEvent& c) {
  switch (c.kind) {
    case ChangeEvent::Kind::kInsert:
      return "insert";
    case ChangeEvent::Kind::kUpdate:
      return c.replacement ? "replace" : "update";
    case ChangeEvent::Kind::kDelete:
      return "delete";
    case ChangeEvent::Kind::kCreate:
      return "create";
    case ChangeEvent::Kind::kDrop:
      return "drop";
    case ChangeEvent::Kind::kRename:
      return "rename";
    case ChangeEvent::Kind::kDropDatabase:
      return "dropDatabase";
    case ChangeEvent::Kind::kCreateIndex:
      return "createIndexes";
    case ChangeEvent::Kind::kDropIndex:
      return "dropIndexes";
    case ChangeEvent::Kind::kModify:
      return "modify";
    case ChangeEvent::Kind::kNoop:
      return "noop";
    case ChangeEvent::Kind::kShardCollection:
      return "shardCollection";
    case ChangeEvent::Kind::kMigrateLastChunkFromShard:
      return "migrateLastChunkFromShard";
  }
  return "unknown";
}

// Events a client sees only when it asks for the expanded set.
bool isExpanded(ChangeEvent::Kind k) {
  // Drop, rename and dropDatabase are left out on purpose of the invalidate logic: eventsFor
  // returns early for an expanded kind that was not asked for, so listing one of them here would
  // also suppress the invalidate that ends the stream.
  return k == ChangeEvent::Kind::kCreate || k == ChangeEvent::Kind::kCreateIndex ||
         k == ChangeEvent::Kind::kDropIndex || k == ChangeEvent::Kind::kModify ||
         k == ChangeEvent::Kind::kShardCollection || k == ChangeEvent::Kind::kMigrateLastChunkFromShard;
}

// The two options take different sets: "updateLookup" is valid only for fullDocument, "off" only
// for the pre-image. Any field name other than "fullDocument" is checked against the pre-image
// set, so a caller must pass one of the two.
bool validImageMode(std::string_view field, std::string_view mode) {
  if (field == "fullDocument") {
    return mode == "default" || mode == "updateLookup" || mode == "whenAvailable" || mode == "required";
  }
  return mode == "off" || mode == "default" || mode == "whenAvailable" || mode == "required";
}

// A stream that requires a document image the server does not have fails on that event.
base::Error imageNotFound(std::string_view which, const ChangeEvent& c, Timestamp ts) {
  return Fail(code::kNoMatchingDocument, "Change stream was configured to require a " + std::string(which) +
                                             " for all update, delete and replace events, but the " +
                                             std::string(which) + " was not found for event: {ns: " + c.db + "." +
                                             c.coll + ", clusterTime: Timestamp(" + std::to_string(ts.t) + ", " +
                                             std::to_string(ts.i) + ")}");
}

// The update's changes: the raw diff form ({$v: 2, diff}, see query/oplog_diff.h), or the description made
// from it (updatedFields and removedFields by dotted path, truncatedArrays).
Value updateDescription(const Value& before, const Value& after, bool raw) {
  Value diff = query::ComputeDiff(before, after);
  if (!raw) return query::UpdateDescriptionOf(diff);
  return Value::Doc({{"$v", Value::Int32(2)}, {"diff", std::move(diff)}});
}

// {_id} of the document, after the shard key's fields it has when its collection is sharded (a field it lacks
// is left out; _id comes once when the key holds it).
Value documentKey(const quarn::bsoncore::OwnedDocument& doc, const std::optional<Value>& shardKey) {
  Value tree = storage::Tree(doc);
  const Value* id = tree.get("_id");
  Value out = Value::OfType(Type::kDocument);
  // With shard key {a: 1}, the document {_id: 7, a: 3, b: 4} gives {a: 3, _id: 7}. With {_id: 1,
  // a: 1} it gives {_id: 7, a: 3}: _id keeps its place in the key, and the flag stops it from
  // being appended a second time.
  bool keyHasID = false;
  if (shardKey && shardKey->isDoc()) {
    for (const storage::Field& f : shardKey->fields) {
      keyHasID = keyHasID || f.name == "_id";
      if (const Value* v = storage::Lookup(tree, f.name)) out.append(f.name, *v);
    }
  }
  // A document without _id still gets the field, as null, unless the shard key names _id.
  if (!keyHasID) out.append("_id", id ? *id : Value::Null());
  return out;
}

}  // namespace

// Works in three steps: the stage's own options, the stages that follow, then the start position.
// Each way of starting sets both pos_ and pbrt_, so a batch taken before anything is read already
// carries a usable token.
base::Result<std::unique_ptr<ChangeStream>> ChangeStream::Open(const ReplicatedLog& log, StreamTarget target,
                                                               const Value& stageArg, const std::vector<Value>& rest,
                                                               StreamOptions options) {
  if (!stageArg.isDoc()) {
    return Fail(code::kTypeMismatch, "$changeStream stage expects a document as argument");
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ChangeStream> cs(new ChangeStream());
  cs->target_ = std::move(target);
  cs->options_ = options;
  // These point into stageArg's fields and are used only before Open returns; whatever must last
  // is copied into the stream.
  const Value* resumeAfter = nullptr;
  const Value* startAfter = nullptr;
  const Value* startAt = nullptr;
  for (const storage::Field& f : stageArg.fields) {
    auto wrongType = [&](std::string_view expected) {
      return Fail(code::kTypeMismatch, "BSON field '$changeStream." + f.name + "' is the wrong type '" +
                                           std::string(storage::TypeAlias(f.value.type)) + "', expected type '" +
                                           std::string(expected) + "'");
    };
    if (f.name == "fullDocument" || f.name == "fullDocumentBeforeChange") {
      if (f.value.type != Type::kString) return wrongType("string");
      if (!validImageMode(f.name, f.value.s)) {
        return Fail(code::kBadValue, "'" + f.value.s + "' is not a valid value for " + f.name);
      }
      if (f.name == "fullDocument") {
        cs->fullDocument_ = f.value.s;
      } else {
        // "default" is what a driver sends for an unset pre-image option: the same as "off".
        cs->fullDocumentBeforeChange_ = f.value.s == "default" ? "off" : f.value.s;
      }
    } else if (f.name == "allChangesForCluster" || f.name == "showExpandedEvents" || f.name == "showSystemEvents" ||
               f.name == "showRawUpdateDescription") {
      // allChangesForCluster is checked for its type and then stored nowhere: the stream's reach
      // comes from target alone.
      if (f.value.type != Type::kBool) return wrongType("bool");
      if (f.name == "showExpandedEvents") cs->showExpandedEvents_ = f.value.b;
      if (f.name == "showSystemEvents") cs->showSystemEvents_ = f.value.b;
      if (f.name == "showRawUpdateDescription") cs->showRawUpdateDescription_ = f.value.b;
    } else if (f.name == "resumeAfter" || f.name == "startAfter") {
      if (!f.value.isDoc()) return wrongType("object");
      (f.name == "resumeAfter" ? resumeAfter : startAfter) = &f.value;
    } else if (f.name == "startAtOperationTime") {
      if (f.value.type != Type::kTimestamp) return wrongType("timestamp");
      startAt = &f.value;
    } else {
      return Fail(kUnknownField, "BSON field '$changeStream." + f.name + "' is an unknown field.");
    }
  }
  // Each comparison counts as 0 or 1, so resumeAfter together with startAtOperationTime adds up to
  // 2 and is refused. From here on at most one of the three pointers is set.
  if ((resumeAfter != nullptr) + (startAfter != nullptr) + (startAt != nullptr) > 1) {
    return Fail(kMultipleResumeOptions, "Only one type of resume option is allowed, but multiple were found.");
  }
  std::vector<Value> stages = rest;
  for (size_t k = 0; k < stages.size(); ++k) {
    // A stage is recognised by the name of its first field. Everything that is not the split stage
    // is left for Pipeline::Parse to judge.
    if (!stages[k].isDoc() || stages[k].fields.empty() || stages[k].fields.front().name != kSplitStage) continue;
    if (!options.splitStageKnown) {
      return Fail(40324, "Unrecognized pipeline stage name: '" + std::string(kSplitStage) + "'");
    }
    // This also refuses a repeated split stage, because the first of the two is not the last in
    // the list.
    if (k + 1 != stages.size()) {
      return Fail(kSplitStageWrongPosition, std::string(kSplitStage) + " must be the last stage in the pipeline");
    }
    const Value& arg = stages[k].fields.front().value;
    if (!arg.isDoc() || !arg.fields.empty()) {
      return Fail(code::kFailedToParse, std::string(kSplitStage) + " stage expects an empty document as argument");
    }
    cs->split_ = true;
    // The stage is not run by the pipeline: split_ makes queueEntry do its work after the pipeline
    // has finished. The stage is known to be last here, so removing it also ends the loop.
    stages.pop_back();
  }
  KL_ASSIGN_OR_RETURN(cs->pipeline_, query::Pipeline::Parse(stages, true));

  if (const Value* tokenDoc = resumeAfter ? resumeAfter : startAfter) {
    KL_ASSIGN_OR_RETURN(ResumeToken t, DecodeResumeToken(*tokenDoc));
    // startAfter is let through with such a token. Its position is that of the entry that caused
    // the invalidate, and reading goes on after that entry, so the same drop or rename does not
    // end the new stream again.
    if (t.fromInvalidate && resumeAfter != nullptr) {
      return Fail(kInvalidResumeToken,
                  "Attempting to resume a change stream using 'resumeAfter' is not allowed "
                  "from an invalidate notification.");
    }
    // An event's token must name an entry still in the log; a high-water mark only needs nothing after it
    // to have been dropped.
    if ((t.pos.entry && !log.Has(t.pos)) || log.LostAfter(t.pos)) {
      return Fail(code::kChangeStreamHistoryLost,
                  "Resume of change stream was not possible, as the resume point may no longer be in the oplog.");
    }
    // The client's own token is kept as the stream's, so a batch with no events that is asked for
    // before any read gives the same point back.
    cs->pbrt_ = t;
    if (t.fragment != 0) {
      // The rest of that event comes first: read its entry again, leaving out the fragments before.
      cs->resumeFragment_ = t;
      // For operation 2 of a transaction the position becomes operation 1, so the next read starts
      // with 2. Operation 0 has none before it at that time, so the high-water mark is used, which
      // relies on a mark sorting before the entries that share its time.
      cs->pos_ = t.pos.opIndex > 0 ? Position{t.pos.ts, true, t.pos.opIndex - 1} : Position::HighWaterMark(t.pos.ts);
    } else {
      cs->pos_ = t.pos;
    }
  } else if (startAt != nullptr) {
    // The 64-bit timestamp holds seconds in its upper half and the increment in its lower:
    // 0x0000000500000003 becomes {5, 3}. No entry has to exist at that time, so only dropped
    // entries after it are a reason to refuse.
    Position p = Position::HighWaterMark({uint32_t(startAt->ts >> 32), uint32_t(startAt->ts & 0xffffffffu)});
    if (log.LostAfter(p)) {
      return Fail(code::kChangeStreamHistoryLost,
                  "Resume of change stream was not possible, as the resume point may no longer be in the oplog.");
    }
    cs->pos_ = p;
    cs->pbrt_.pos = p;
  } else {
    // A new stream sees what is written after it opens: every entry so far has a time at or before now.
    ReplicatedLog::Read r = log.ReadAfter(Position::HighWaterMark({UINT32_MAX, UINT32_MAX}), 0);
    // The read above asks for zero entries and serves only to get the log's clock. The start is
    // the next possible time: {100, 4} becomes {100, 5}, and {100, UINT32_MAX} carries over to
    // {101, 0} instead of wrapping back to {100, 0}, which would replay old entries.
    Timestamp next = r.now;
    if (next.i == UINT32_MAX) {
      next = {next.t + 1, 0};
    } else {
      ++next.i;
    }
    cs->pos_ = Position::HighWaterMark(next);
    cs->pbrt_.pos = cs->pos_;
  }
  return cs;
}

base::Result<std::vector<Value>> ChangeStream::eventsFor(const LogEntry& e, const DocumentLookup& lookup) const {
  const ChangeEvent& c = e.change;
  std::vector<Value> out;
  // An empty result is not an error: the entry counts as read and the stream moves past it.
  // Entries marked fromMigrate are skipped for every scope.
  if (c.kind == ChangeEvent::Kind::kNoop || c.fromMigrate) return out;
  const bool dbWide = c.kind == ChangeEvent::Kind::kDropDatabase;
  switch (target_.scope) {
    case Scope::kCluster:
      if (isInternalDb(c.db)) return out;
      break;
    case Scope::kDatabase:
      if (c.db != target_.db) return out;
      break;
    case Scope::kCollection:
      if (c.db != target_.db || (!dbWide && c.coll != target_.coll)) return out;
      // A collection's stream ends with its collection's drop; the database's drop follows that.
      if (dbWide) return out;
      break;
  }
  // System collections are hidden unless asked for. The dropDatabase kind is exempt, as it
  // concerns no single collection.
  if (!dbWide && !showSystemEvents_ && c.coll.starts_with("system.")) return out;
  if (isExpanded(c.kind) && !showExpandedEvents_) return out;

  // The token names the entry's position, with fragment 0 meaning the whole event. queueSplit
  // later derives the tokens of the fragments from it.
  ResumeToken token{e.pos, false, c.uuid, 0};
  Value ev = Value::Doc({{"_id", EncodeResumeToken(token, options_.tokenVersion)},
                         {"operationType", Value::String(std::string(opType(c)))},
                         {"clusterTime", Value::Timestamp(e.pos.ts.t, e.pos.ts.i)},
                         {"wallTime", dateValue(int64_t(e.pos.ts.t) * 1000)}});
  const bool hasCollection = !dbWide;
  // A view has no UUID, and its events carry none.
  if (hasCollection && showExpandedEvents_ && c.uuid != storage::Uuid{}) {
    ev.append("collectionUUID", storage::UuidValue(c.uuid));
  }
  // The key a document had before the write finds it where the write found it.
  std::optional<Value> shardKey;
  // Asked for when the event is built, not when the write happened. Without the callback, or for
  // an unsharded collection, documentKey is just {_id}.
  if (options_.shardKeyOf && hasCollection) shardKey = options_.shardKeyOf(c.db, c.coll);
  switch (c.kind) {
    case ChangeEvent::Kind::kInsert:
      // An insert has no earlier version, so both the document and its key come from the state
      // after the write.
      ev.append("fullDocument", storage::Tree(c.after));
      ev.append("ns", nsValue(c.db, c.coll));
      ev.append("documentKey", documentKey(c.after, shardKey));
      break;
    case ChangeEvent::Kind::kUpdate:
      if (c.replacement) {
        // A replacement carries the new document from the entry itself, whatever the fullDocument
        // option says, and needs no lookup.
        ev.append("fullDocument", storage::Tree(c.after));
        ev.append("ns", nsValue(c.db, c.coll));
        ev.append("documentKey", documentKey(c.before, shardKey));
        break;
      }
      ev.append("ns", nsValue(c.db, c.coll));
      ev.append("documentKey", documentKey(c.before, shardKey));
      ev.append(showRawUpdateDescription_ ? "rawUpdateDescription" : "updateDescription",
                updateDescription(storage::Tree(c.before), storage::Tree(c.after), showRawUpdateDescription_));
      if (fullDocument_ != "default") {
        // Every mode but "default" asks the lookup; an unset lookup counts as nothing found. A
        // missing document then fails the stream under "required" and gives an explicit null under
        // the other modes, so the field is present either way.
        std::optional<Value> current = lookup ? lookup(c) : std::nullopt;
        if (!current && fullDocument_ == "required") return imageNotFound("post-image", c, e.pos.ts);
        ev.append("fullDocument", current ? std::move(*current) : Value::Null());
      }
      break;
    case ChangeEvent::Kind::kDelete:
      ev.append("ns", nsValue(c.db, c.coll));
      ev.append("documentKey", documentKey(c.before, shardKey));
      break;
    case ChangeEvent::Kind::kCreate: {
      ev.append("ns", nsValue(c.db, c.coll));
      // Options that are not a document are taken as empty, which makes the entry a plain
      // collection and adds the idIndex part.
      Value desc = c.detail().options.isDoc() ? c.detail().options : Value::OfType(Type::kDocument);
      // A view's description is its definition; a collection's also names its _id index.
      if (desc.get("viewOn") == nullptr) {
        desc.append("idIndex", Value::Doc({{"v", Value::Int32(2)},
                                           {"key", Value::Doc({{"_id", Value::Int32(1)}})},
                                           {"name", Value::String("_id_")}}));
      }
      ev.append("operationDescription", std::move(desc));
      break;
    }
    case ChangeEvent::Kind::kDrop:
    case ChangeEvent::Kind::kDropDatabase:
      ev.append("ns", nsValue(c.db, c.coll));
      break;
    case ChangeEvent::Kind::kRename: {
      ev.append("ns", nsValue(c.db, c.coll));
      ev.append("to", nsValue(c.detail().toDb, c.detail().toColl));
      if (showExpandedEvents_) {
        Value desc = Value::Doc({{"to", nsValue(c.detail().toDb, c.detail().toColl)}});
        // The field appears only when the rename replaced an existing collection; its absence
        // tells the client that nothing was dropped.
        if (c.detail().droppedTarget) desc.append("dropTarget", storage::UuidValue(c.detail().dropTarget));
        ev.append("operationDescription", std::move(desc));
      }
      break;
    }
    case ChangeEvent::Kind::kCreateIndex:
    case ChangeEvent::Kind::kDropIndex:
      ev.append("ns", nsValue(c.db, c.coll));
      ev.append("operationDescription", Value::Doc({{"indexes", Value::Arr({c.detail().index})}}));
      break;
    case ChangeEvent::Kind::kModify:
      ev.append("ns", nsValue(c.db, c.coll));
      ev.append("operationDescription", c.detail().description);
      ev.append("stateBeforeChange", c.detail().stateBefore);
      break;
    case ChangeEvent::Kind::kShardCollection:
    case ChangeEvent::Kind::kMigrateLastChunkFromShard:
      ev.append("ns", nsValue(c.db, c.coll));
      ev.append("operationDescription", c.detail().description);
      break;
    case ChangeEvent::Kind::kNoop:
      break;
  }
  const bool hasPreImage = c.kind == ChangeEvent::Kind::kUpdate || c.kind == ChangeEvent::Kind::kDelete;
  if (hasPreImage && fullDocumentBeforeChange_ != "off") {
    // The preImage flag decides, not the presence of c.before, which documentKey reads in any
    // case. A change without the flag therefore reports null, or fails under "required", even
    // though its key could be built.
    if (!c.preImage && fullDocumentBeforeChange_ == "required") return imageNotFound("pre-image", c, e.pos.ts);
    ev.append("fullDocumentBeforeChange", c.preImage ? storage::Tree(c.before) : Value::Null());
  }
  if (c.txn) {
    ev.append("lsid", storage::Tree(
                          quarn::bsoncore::OwnedDocument::Adopt(base::Buffer(c.txn->lsid.begin(), c.txn->lsid.end()))));
    ev.append("txnNumber", Value::Int64(c.txn->txnNumber));
  }
  out.push_back(std::move(ev));

  // A collection stream ends with its collection's drop or rename, a database stream with the
  // database's drop. Dropping one collection does not end a database stream, and a cluster stream
  // is never invalidated.
  const bool invalidates = (target_.scope == Scope::kCollection &&
                            (c.kind == ChangeEvent::Kind::kDrop || c.kind == ChangeEvent::Kind::kRename)) ||
                           (target_.scope == Scope::kDatabase && c.kind == ChangeEvent::Kind::kDropDatabase);
  if (invalidates) {
    // The invalidate shares its entry's position, and only the flag tells the two tokens apart. It
    // must follow the event that caused it, because nothing is handed out once an invalidate has
    // been.
    ResumeToken inv{e.pos, true, c.uuid, 0};
    out.push_back(Value::Doc({{"_id", EncodeResumeToken(inv, options_.tokenVersion)},
                              {"operationType", Value::String("invalidate")},
                              {"clusterTime", Value::Timestamp(e.pos.ts.t, e.pos.ts.i)},
                              {"wallTime", dateValue(int64_t(e.pos.ts.t) * 1000)}}));
  }
  return out;
}

base::Status ChangeStream::queueSplit(const Value& ev, const ResumeToken& token, size_t size) {
  // Fields go into fragments in their order, each fragment as full as the limit allows, so that joining the
  // fragments' fields gives the event back. Every fragment starts with its own token and splitEvent.
  ResumeToken probe = token;
  probe.fragment = 1;
  // A sample header, built to measure what every fragment spends before its own fields. The two
  // splitEvent numbers are 32-bit integers, so 1 takes as many bytes as any later value.
  const Value header =
      Value::Doc({{"_id", EncodeResumeToken(probe, options_.tokenVersion)},
                  {"splitEvent", Value::Doc({{"fragment", Value::Int32(1)}, {"of", Value::Int32(1)}})}});
  const size_t headerBytes = storage::EncodeDocument(header).size();
  // Holds pointers into ev, so ev must stay unchanged until the fragments are encoded below.
  std::vector<std::vector<const storage::Field*>> fragments(1);
  size_t used = headerBytes;
  for (const storage::Field& f : ev.fields) {
    // The event's own _id is not copied: each fragment carries its own token in that place.
    if (f.name == "_id") continue;
    // Encodes the field as a document of its own and takes off the 5 bytes that belong to the
    // document: a 4-byte length and the closing zero. {a: Int32(1)} encodes to 12 bytes, so the
    // field counts for 7.
    const size_t bytes = storage::EncodeDocument(Value::Doc({{f.name, f.value}})).size() - 5;
    // A field is never cut in two, so one that does not fit beside a header alone can go into no
    // fragment. Past this check, opening a new fragment is certain to make room.
    if (headerBytes + bytes > options_.maxEventBytes) {
      return Fail(kSplitFragmentTooLarge, "Cannot split the change event of size " + std::to_string(size) +
                                              " into fragments: its field '" + f.name + "' alone is larger than " +
                                              std::to_string(options_.maxEventBytes) + " bytes");
    }
    // With a limit of 100, a header of 40 and fields of 30, 20 and 25 bytes, the first fragment
    // reaches 90; the third field would make it 115, so it opens a second fragment of 65.
    if (used + bytes > options_.maxEventBytes && !fragments.back().empty()) {
      fragments.emplace_back();
      used = headerBytes;
    }
    fragments.back().push_back(&f);
    used += bytes;
  }
  // The total is known only once all fields are placed, which is why encoding waits for a second
  // loop.
  const auto of = static_cast<uint32_t>(fragments.size());
  for (uint32_t n = 1; n <= of; ++n) {
    ResumeToken t = token;
    t.fragment = n;
    // Fragments the client already has are skipped only after the whole event has been divided, so
    // the rest keep their numbers: resuming after fragment 2 of 4 queues 3 and 4, each still "of
    // 4".
    if (resumeFragment_ && resumeFragment_->pos == t.pos && n <= resumeFragment_->fragment) continue;
    Value frag = Value::Doc({{"_id", EncodeResumeToken(t, options_.tokenVersion)},
                             {"splitEvent", Value::Doc({{"fragment", Value::Int32(static_cast<int32_t>(n))},
                                                        {"of", Value::Int32(static_cast<int32_t>(of))}})}});
    for (const storage::Field* f : fragments[n - 1]) frag.append(f->name, f->value);
    pending_.push_back({quarn::bsoncore::OwnedDocument::Adopt(storage::EncodeDocument(frag)), t});
  }
  return nullptr;
}

base::Status ChangeStream::queueEntry(const LogEntry& e, const DocumentLookup& lookup) {
  KL_ASSIGN_OR_RETURN(std::vector<Value> events, eventsFor(e, lookup));
  for (Value& ev : events) {
    // Copied before the event is moved into the pipeline, since the result is compared with it and
    // the token is decoded from it.
    const Value id = *ev.get("_id");
    KL_ASSIGN_OR_RETURN(std::optional<Value> out, pipeline_.ApplyOne(std::move(ev)));
    // The pipeline filtered the event out. Nothing is queued, and the resume token does not move
    // for it until the stream next returns an event or reaches the log's end.
    if (!out) continue;
    const Value* newId = out->get("_id");
    // A removed _id fails just like a changed one.
    if (newId == nullptr || !storage::Equal(*newId, id)) {
      return Fail(kChangeStreamFatalError,
                  "Encountered an event whose _id field, which contains the resume token, was modified by the "
                  "pipeline. Modifying the _id field of an event makes it impossible to resume the stream from "
                  "that point. Only transformations that retain the unmodified _id field are allowed.");
    }
    KL_ASSIGN_OR_RETURN(ResumeToken token, DecodeResumeToken(id));
    auto encoded = quarn::bsoncore::OwnedDocument::Adopt(storage::EncodeDocument(*out));
    // The size is taken after the pipeline, so a projection can bring a large event under the
    // limit, and added fields can push a small one over it.
    if (encoded.size() > options_.maxEventBytes) {
      // An invalidate is not split: fragments would carry its flag too, and handing out the first
      // would stop the rest. One above the limit therefore fails below.
      if (split_ && !token.fromInvalidate) {
        KL_RETURN_IF_ERROR(queueSplit(*out, token, encoded.size()));
        continue;
      }
      return Fail(code::kBSONObjectTooLarge,
                  "BSONObj size: " + std::to_string(encoded.size()) + " (0x" + fmt::format("{:X}", encoded.size()) +
                      ") is invalid. Size must be between 0 and " + std::to_string(options_.maxEventBytes) +
                      "(16MB) First element: _id: ...");
    }
    pending_.push_back({std::move(encoded), token});
  }
  // The skip applies to a single entry. Once that entry or a later one has been processed the mark
  // is cleared, whether or not any fragment was left to send.
  if (resumeFragment_ && e.pos >= resumeFragment_->pos) resumeFragment_.reset();
  return nullptr;
}

ChangeStream::Batch ChangeStream::Empty() const {
  Batch b;
  b.postBatchResumeToken = EncodeResumeToken(pbrt_, options_.tokenVersion);
  return b;
}

base::Result<ChangeStream::Batch> ChangeStream::Next(ReplicatedLog& log, size_t maxDocs, size_t maxBytes,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const DocumentLookup& lookup,
                                                     const std::function<bool()>& stopping) {
  Batch b;
  size_t bytes = 0;
  // Moves what is queued into the batch until it is full; true when it is.
  auto drain = [&] {
    while (!pending_.empty()) {
      // The byte limit does not count against an empty batch: an event larger than maxBytes still
      // goes out alone, or the cursor would never get past it. With maxBytes 100 and events of 60
      // and 50, the first goes out and the second waits, since 110 is over.
      if (invalidated_ || (maxDocs != 0 && b.events.size() >= maxDocs) ||
          (!b.events.empty() && bytes + pending_.front().doc.size() > maxBytes)) {
        return true;
      }
      Out o = std::move(pending_.front());
      pending_.pop_front();
      // The token moves when an event is handed over, not when it is queued. Events still in
      // pending_ are thus after the reported point and are not lost if the client resumes there.
      pbrt_ = o.token;
      if (o.token.fromInvalidate) invalidated_ = true;
      bytes += o.doc.size();
      b.events.push_back(std::move(o.doc));
    }
    // The queue is empty here, yet the batch may have just reached a limit; reporting that keeps
    // Next from reading entries it could not return.
    return invalidated_ || (maxDocs != 0 && b.events.size() >= maxDocs) || bytes >= maxBytes;
  };
  // Leftovers of earlier reads go out first, which keeps events in log order. If they fill the
  // batch, the log is not touched.
  bool full = drain();
  while (!full && !invalidated_) {
    // An idle stream's resume token still moves on: once a second has passed on the wall clock the
    // cluster time advances, as a server's periodic no-op write makes it.
    log.clock().AdvanceToWall();
    // Entries are copied out under the log's lock, which is released on return, so lookups and
    // pipeline work below do not hold up writers.
    ReplicatedLog::Read r = log.ReadAfter(pos_, kReadChunk);
    if (!r.complete) {
      return Fail(code::kChangeStreamHistoryLost,
                  "Resume of change stream was not possible, as the resume point may no longer be in the oplog.");
    }
    size_t consumed = 0;
    for (const LogEntry& e : r.entries) {
      // An entry's events are queued together (a drop and its invalidate, the fragments of an event).
      KL_RETURN_IF_ERROR(queueEntry(e, lookup));
      // Moved only after the entry's events are all queued. From then on pending_ is the only
      // place that holds those not yet returned, as the entry is not read again.
      pos_ = e.pos;
      ++consumed;
      if (drain()) {
        full = true;
        break;
      }
    }
    // A full batch never counts as the end, even on the last entry: events may still wait in
    // pending_, and moving the token to the log's time would skip them.
    const bool atEnd = !full && consumed == r.entries.size() && r.reachedEnd;
    if (atEnd) {
      // Everything up to the log's present time has been read: the token may move up to it, never back.
      Position hwm = Position::HighWaterMark(r.now);
      if (hwm > pbrt_.pos) pbrt_ = ResumeToken{hwm, false, {}, 0};
      // The maximum matters for a stream told to start at a future time: its position stays there
      // instead of falling back to the present and letting in entries from before the start. For
      // other idle streams the advance also means that dropping entries already passed over does
      // not count as a loss.
      pos_ = std::max(pos_, hwm);
    }
    // One chunk that gives any event is enough; the call does not wait to fill the batch.
    if (full || !b.events.empty()) break;
    // More entries are already there, so the next chunk is read without waiting. A long run of
    // entries that do not concern the stream is passed over this way, whatever the deadline.
    if (!atEnd) continue;
    // Checked after a read, so a call whose deadline has already passed still returns what the log
    // holds.
    if (std::chrono::steady_clock::now() >= deadline || (stopping && stopping())) break;
    // Returns on a new entry, a wake-up or the deadline without saying which. The loop reads again
    // in each case, and that last pass also brings the token up to date before the deadline check
    // ends the call.
    log.WaitAfter(pos_, deadline);
    if (stopping && stopping()) break;
  }
  // The flag is never cleared: a later call returns no events and reports the invalidate again.
  b.invalidated = invalidated_;
  b.postBatchResumeToken = EncodeResumeToken(pbrt_, options_.tokenVersion);
  return b;
}

}  // namespace quarnsim::repl
