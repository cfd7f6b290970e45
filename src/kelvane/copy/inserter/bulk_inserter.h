#pragma once
// BulkInserter: writes one full document buffer of the collection copy to the destination collection, by name
// and by collection UUID, following a rename the server reports. Commands shrink after a size-related refusal;
// duplicate keys of a document's own _id are expected (a partition's documents may be inserted twice) and
// dropped. A document whose value on another unique index another document holds (a destination that builds
// unique indexes before the copy, read while two documents exchanged values on the source) is recorded in the
// document-conflict store when the migration has one, to be copied from the source once the conflict clears;
// without a store it ends the call. A document the destination refuses for any other reason, a document
// constraint included, ends the call with an error that names the namespace and the document's _id: the copy
// never loses a document silently.
//
// A BulkInserter keeps no state between calls; one belongs to one inserter routine at a time.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/replay_stores/conflicts.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::copy::inserter {

// The smallest number of documents per command that a size-related refusal shrinks the commands to.
inline constexpr size_t kMinNumDocsPerCmd = 2500;

class BulkInserter {
 public:
  // conflicts: where documents kept out by another document's unique value are recorded; none: they end the call.
  BulkInserter(retry::Retryer retryer, std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap,
               std::optional<state::replay_stores::DocConflict> conflicts = std::nullopt)
      : retryer_(std::move(retryer)), uuidMap_(std::move(uuidMap)), conflicts_(std::move(conflicts)) {}

  // Every document is on the destination (or was there already, or is recorded as a document conflict) when this
  // returns no error.
  labelederror::LabeledError RunInsertManyWithCollectionUUID(const opcontext::C& ctx,
                                                             std::span<const quarn::bson::Raw> docs,
                                                             const access::handles::DestinationDatabase& dstDB,
                                                             const quarnlib::uuid::UUID& srcUUID, bool isCapped) const;
  labelederror::LabeledError InsertOneForCappedColl(const opcontext::C& ctx, const quarn::bson::Raw& doc,
                                                    const access::handles::DestinationDatabase& dstDB,
                                                    const quarnlib::uuid::UUID& srcUUID) const;

 private:
  // err (a simple duplicate-key error of the command of cmdDocs) without the write errors of documents another
  // document's unique value keeps out, whose _ids are added to keptOut: nil when none is left. Without a
  // conflict store, the error that ends the copy for the first such document instead.
  std::pair<labelederror::LabeledError, labelederror::LabeledError> setAsideDuplicatesOfOtherDocuments(
      const opcontext::C& ctx, const std::string& dbName, const std::string& collName,
      const labelederror::LabeledError& err, std::span<const quarn::bson::Raw> cmdDocs,
      std::vector<quarn::bson::RawValue>& keptOut) const;
  // Records the kept-out documents as document conflicts; called after the insert's retry loop, so that the
  // store's own retries do not run inside it.
  labelederror::LabeledError recordKeptOut(const opcontext::C& ctx, const state::globalstate::UUIDEntry& entry,
                                           const std::vector<quarn::bson::RawValue>& keptOut) const;

  retry::Retryer retryer_;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap_;
  std::optional<state::replay_stores::DocConflict> conflicts_;
};

// The insert command of the copy; "ordered" only when given. Documents that lie one after another in memory (a
// pooled buffer's do) go out as the command's document sequence, written to the connection from those bytes: the
// command then has no "documents" array and `sequence` holds them. Others are encoded into the "documents" array.
struct InsertCommand {
  quarn::bson::primitive::D cmd;
  std::span<const uint8_t> sequence;
};
InsertCommand insertCommand(const opcontext::C& ctx, const std::string& collName,
                            std::span<const quarn::bson::Raw> docs, const quarnlib::uuid::UUID& dstUUID,
                            std::optional<bool> ordered);

// Runs an insert command and turns write errors and write-concern errors of a successful reply into the client
// API's write exception, so that they are never taken for success.
labelederror::LabeledError runInsert(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                     const InsertCommand& cmd);

// Nil unless err is a server error whose every code is a document-constraint code; then the error that ends the
// copy, naming the namespace and the _id of the first refused document (write errors index into cmdDocs).
labelederror::LabeledError findAndHandleSimpleDocConstraintErr(const opcontext::C& ctx, const std::string& dbName,
                                                               const std::string& collName,
                                                               const labelederror::LabeledError& err,
                                                               std::span<const quarn::bson::Raw> cmdDocs);

// Nil unless a write error of err is a duplicate key on another index than _id, that is the document's value on
// a unique index is held by another document; then the error that ends the copy, naming the namespace and the
// document's _id (write errors index into cmdDocs). Only a document already on the destination may be left out.
labelederror::LabeledError refuseDuplicatesOfOtherDocuments(const std::string& dbName, const std::string& collName,
                                                            const labelederror::LabeledError& err,
                                                            std::span<const quarn::bson::Raw> cmdDocs);

// Whether err is a simple duplicate-key error whose every duplicate is on the _id index.
bool isDuplicateOfOwnIDs(const labelederror::LabeledError& err);

// Both must carry a write exception; the result carries the accumulated write errors followed by the new ones.
labelederror::LabeledError appendDuplicateKeyErrors(const opcontext::C& ctx,
                                                    const labelederror::LabeledError& accumulatedDupKeyErrs,
                                                    const labelederror::LabeledError& newDupKeyErrs);

}  // namespace kelvane::copy::inserter
