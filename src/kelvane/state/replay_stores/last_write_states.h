#pragma once
// Last-write states: per document the replay touches (keyed by source collection UUID and document id), the
// cluster time of the last change event applied to it and of its last refetch from the source. One clustered
// collection per source database in the metadata database on the destination. The accessor holds only its
// retry policy and the destination client; it is shared by every CRUD applier and thread-safe.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::state::replay_stores {

// (0, 1), not (0, 0): a document with no recorded write.
inline constexpr quarn::bson::primitive::Timestamp UninitializedLastWriteTs{0, 1};

struct LastWriteKey {
  quarnlib::uuid::UUID CollUUID;
  quarn::bson::RawValue DocID;
};

// A stored entry that lacks a timestamp decodes with that timestamp absent, unlike one stored as (0, 0).
struct LastWriteEntry {
  LastWriteKey ID;
  std::optional<quarn::bson::primitive::Timestamp> TsOfLastApply;
  std::optional<quarn::bson::primitive::Timestamp> TsOfLastFetch;

  // The id's text, cut after 1024 bytes with "...".
  std::string GetTruncatedDocIDForLogging() const;
  // "{ID:{CollUUID:<uuid> DocID:<id>} TsOfLastApply:{T:.. I:..} TsOfLastFetch:{T:.. I:..}}".
  std::string String() const;
  // {_id: {collUUID, docID}, tsOfLastApply, tsOfLastFetch}; absent timestamps left out.
  quarn::bson::primitive::D Marshal() const;
};

// Both timestamps UninitializedLastWriteTs; never stored as such.
LastWriteEntry NewUninitializedLastWriteEntry(const quarnlib::uuid::UUID& collUUID, quarn::bson::RawValue docID);

// The entry a stored document holds; an error for a document of another shape.
std::pair<LastWriteEntry, labelederror::LabeledError> DecodeLastWriteEntry(const quarn::bson::Raw& doc);

// The key of an id that the server finds equal to exactly the ids of the same key: the bytes of a type compared
// by its bytes, one integer form for an integer of any numeric type. None for the other ids (decimals,
// documents, arrays and the rarer types), which the server may find equal to ids of another form.
std::optional<std::string> BatchIDKey(const quarn::bson::RawValue& id);

class LastWriteStates {
 public:
  LastWriteStates(retry::Retryer retryer, access::handles::DestinationClient dstClient)
      : retryer_(std::move(retryer)), dstClient_(std::move(dstClient)) {}

  labelederror::LabeledError CreateLastWriteStatesCollection(const opcontext::C& ctx, std::string_view dbName) const;
  labelederror::LabeledError ShardLastWriteStatesCollection(const opcontext::C& ctx, std::string_view dbName) const;
  labelederror::LabeledError CreateAndShardLastWriteStatesCollection(const opcontext::C& ctx, bool isShardable,
                                                                     std::string_view dbName) const;
  // Under the caller's context (and so in its transaction); no retry. Never absent on success: a document
  // without an entry gets NewUninitializedLastWriteEntry.
  std::pair<LastWriteEntry, labelederror::LabeledError> GetLastWriteEntry(const opcontext::C& ctx,
                                                                          std::string_view dbName,
                                                                          const quarnlib::uuid::UUID& collUUID,
                                                                          const quarn::bson::RawValue& docID) const;
  // Replaces the entry by its _id, inserting it when missing.
  labelederror::LabeledError SetLastWriteEntry(const opcontext::C& ctx, std::string_view dbName,
                                               const LastWriteEntry& entry) const;

 private:
  friend class LastWriteBatch;
  retry::Retryer retryer_;
  access::handles::DestinationClient dstClient_;
};

// The last-write entries of one batch transaction's documents: read with one query per source database before
// the transaction's events are applied, kept in memory as the events change them, and written back with one bulk
// write per database once the events are done (three round trips per event become one per transaction each
// way). An id the server may find equal to an id of another form is read and written one event at a time, as is
// every id of a collection where a decimal id occurs (a decimal can equal an integer). Every read and write of a
// document's entry in the transaction must go through the same batch. Used by one task.
class LastWriteBatch {
 public:
  explicit LastWriteBatch(const LastWriteStates& lws) : lws_(lws) {}

  // Notes a document whose entry the transaction's events will read; before Load.
  void Want(std::string_view dbName, const quarnlib::uuid::UUID& collUUID, const quarn::bson::RawValue& docID);
  // Reads the noted entries, in the caller's transaction.
  labelederror::LabeledError Load(const opcontext::C& ctx);
  // As LastWriteStates::GetLastWriteEntry, from memory for a loaded document.
  std::pair<LastWriteEntry, labelederror::LabeledError> Get(const opcontext::C& ctx, std::string_view dbName,
                                                            const quarnlib::uuid::UUID& collUUID,
                                                            const quarn::bson::RawValue& docID) const;
  // As LastWriteStates::SetLastWriteEntry; for a loaded document the write waits for Flush.
  labelederror::LabeledError Set(const opcontext::C& ctx, std::string_view dbName, const LastWriteEntry& entry);
  // Writes every entry Set kept in memory, in the caller's transaction.
  labelederror::LabeledError Flush(const opcontext::C& ctx);

 private:
  struct slot {
    std::string dbName;
    std::string collKey;
    LastWriteEntry entry;
    bool dirty = false;
  };
  const slot* find(std::string_view dbName, const quarnlib::uuid::UUID& collUUID,
                   const quarn::bson::RawValue& docID) const;

  const LastWriteStates& lws_;
  bool loaded_ = false;
  std::set<std::string> unbatchedColls_;
  std::map<std::string, slot> slots_;
};

inline LastWriteStates NewLastWriteStates(retry::Retryer retryer, access::handles::DestinationClient dstClient) {
  return LastWriteStates(std::move(retryer), std::move(dstClient));
}

}  // namespace kelvane::state::replay_stores
