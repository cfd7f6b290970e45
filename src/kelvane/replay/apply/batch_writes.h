#pragma once
// BatchWrites: the destination writes of one batch transaction's events, gathered into as few commands as their
// order allows. The writes of one kind (insert, update by _id, delete by _id) to one collection go out as one
// command with all their statements in order; a document's writes keep their order among themselves, and a
// write whose document cannot be told apart from others (no batch id key) keeps its place after every write
// queued before it. Writes of different documents may change places: inside one transaction only a unique
// index can tell, and it tells with a duplicate key error, after which the batch is applied one event at a time.
//
// Used by one task, inside one destination transaction.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::replay::apply {

class BatchWrites {
 public:
  enum class Kind { kInsert, kUpdate, kDelete };
  // A command's statements stay under both limits (a single statement over them still goes alone).
  static constexpr size_t kMaxStatements = 1000;
  static constexpr size_t kMaxBytes = 8 << 20;

  // Queues a statement: the document for an insert, the statement document for an update or delete. docKey
  // names the document within the collection (BatchIDKey of its id); none when the id has no such key.
  // bytes: the statement's encoded size.
  void Add(Kind kind, const access::handles::DestinationDatabase& db, const std::string& coll,
           const quarnlib::uuid::UUID& collUUID, const std::optional<std::string>& docKey,
           quarn::bson::primitive::Any stmt, size_t bytes);
  // Sends the queued commands in order, in the transaction of ctx's session, and empties the queue; the first
  // failure ends it. An update or delete reply without its count is a failure.
  labelederror::LabeledError Run(const opcontext::C& ctx);
  bool Empty() const { return groups_.empty(); }
  // The command of statements of one kind to one collection, as Run sends it.
  static quarn::bson::primitive::D Command(Kind kind, const std::string& coll, const quarnlib::uuid::UUID& collUUID,
                                           quarn::bson::primitive::A stmts);
  // The commands Run would send now.
  size_t Commands() const { return groups_.size(); }

 private:
  struct group {
    Kind kind;
    access::handles::DestinationDatabase db;
    std::string coll;
    quarnlib::uuid::UUID collUUID;
    quarn::bson::primitive::A stmts;
    size_t bytes = 0;
  };
  bool joins(const group& g, Kind kind, const access::handles::DestinationDatabase& db, const std::string& coll,
             const quarnlib::uuid::UUID& collUUID, size_t bytes) const;

  std::vector<group> groups_;
  // No statement goes into a group before this one: it holds a write that must stay after all earlier ones.
  size_t floor_ = 0;
  // Per document (database, collection and id key): the group of its last queued statement.
  std::map<std::string, size_t> lastGroup_;
};

}  // namespace kelvane::replay::apply
