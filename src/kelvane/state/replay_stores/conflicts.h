#pragma once
// Document conflicts of the replay of sources older than 6.0: the "docConflict" collection of the metadata
// database, where the older-versions applier records a document it could not apply (and the copy one that another
// document's value on a unique index kept out), and the resolver service that repairs those documents (delete on
// the destination, then in one destination transaction read the source's current version and insert it). A pair
// of counters per document tells whether a conflict recorded after a repair began still needs another one.
//
// DocConflict and the service hold only immutable handles; one cycle runs at a time per service, its routines
// each writing only their own entry. Thread-safe as values.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/namespaces/remap.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::state::replay_stores {

inline constexpr std::string_view DocConflictCollName = "docConflict";

struct DocConflictKey {
  std::string DB;
  std::string Coll;
  quarn::bson::RawValue DocID;
  // "{db: <db>, coll: <coll>, docID: <id>}".
  std::string String() const;
  quarn::bson::primitive::D Marshal() const;
};

DocConflictKey NewDocConflictKey(std::string db, std::string coll, quarn::bson::RawValue docID);

struct DocConflictEntry {
  DocConflictKey ID;
  int64_t ConflictCounter = 0;
  int64_t LastResolvedCounter = 0;  // 0 while absent
  quarn::bson::Raw LastDocKey;
  // "{_id: <key>, conflictCounter: <n>, lastResolvedCounter: <n>, lastDocKey: <doc>}".
  std::string String() const;
  // {_id: <docID>}.
  quarn::bson::primitive::D GetDocumentIDFilter() const;
};

// The entry a stored document holds; an error for a document of another shape.
std::pair<DocConflictEntry, labelederror::LabeledError> DecodeDocConflictEntry(const quarn::bson::Raw& doc);

class DocConflict {
 public:
  DocConflict(access::handles::DestinationClient dstClient, retry::Retryer retryer)
      : dstClient_(std::move(dstClient)), retryer_(std::move(retryer)) {}

  labelederror::LabeledError CreateAndShardDocConflictCollection(const opcontext::C& ctx, bool isShardable) const;
  labelederror::LabeledError DeleteResolvedDocs(const opcontext::C& ctx) const;
  std::pair<DocConflictEntry, labelederror::LabeledError> FindAndIncrementConflictCounter(
      const opcontext::C& ctx, const DocConflictKey& key) const;
  labelederror::LabeledError FinishResolvingConflictingDoc(const opcontext::C& ctx, const DocConflictKey& key,
                                                           int64_t checkedConflictCounter) const;
  std::pair<std::vector<DocConflictEntry>, labelederror::LabeledError> GetConflictingDocs(const opcontext::C& ctx) const;
  labelederror::LabeledError IncrementConflictCounter(const opcontext::C& ctx, const DocConflictKey& key,
                                                      const quarn::bson::Raw& docKey) const;

 private:
  retry::Retryer collRetryer(const opcontext::C& ctx) const;
  access::handles::DestinationCollection coll(const opcontext::C& ctx) const;

  access::handles::DestinationClient dstClient_;
  retry::Retryer retryer_;
};

// A conflicting document whose repair the destination refused as a duplicate key: the entry stays unresolved.
struct RefusedDocConflict {
  DocConflictEntry Entry;
  labelederror::LabeledError Err;
};

// What one cycle of the resolver found: the number of unresolved entries it read, and those of them the
// destination refused again, in the order they were read. Every other entry was repaired.
struct DocConflictCycle {
  size_t Found = 0;
  std::vector<RefusedDocConflict> Refused;
};

class DocConflictResolverService {
 public:
  // nsr maps an entry's source database to the database its documents live in on the destination, as the
  // applier that recorded the conflict wrote them.
  DocConflictResolverService(retry::Retryer retryer, access::handles::SourceClient srcClient,
                             access::handles::DestinationClient dstClient, DocConflict docConflict, int resolverIntervalInSec,
                             int maxParallelThreads, state::namespaces::Remap nsr = {})
      : retryer_(std::move(retryer)),
        srcClient_(std::move(srcClient)),
        dstClient_(std::move(dstClient)),
        docConflict_(std::move(docConflict)),
        resolverIntervalInSec_(resolverIntervalInSec),
        maxParallelThreads_(maxParallelThreads),
        nsr_(std::move(nsr)) {}

  // One cycle; true when it found no conflicting document.
  std::pair<bool, labelederror::LabeledError> ResolveDocConflicts(const opcontext::C& ctx) const;
  // One cycle, with what it left.
  std::pair<DocConflictCycle, labelederror::LabeledError> RunCycle(const opcontext::C& ctx) const;
  // The error of a refused conflict that no later event can settle: it names the namespace, the unique index and
  // the _ids of both documents (the other one looked up on the destination by the refused value).
  labelederror::LabeledError StandingConflictError(const opcontext::C& ctx, const RefusedDocConflict& refused) const;
  // A cycle every resolverIntervalInSec seconds (on the context's clock) until ctx ends.
  void Run(const opcontext::C& ctx) const;

 private:
  labelederror::LabeledError deleteAll(const opcontext::C& ctx, std::vector<DocConflictEntry>& entries) const;
  // refused[i] receives entry i's duplicate-key error when the destination refused its repair.
  labelederror::LabeledError refetchAll(const opcontext::C& ctx, const std::vector<DocConflictEntry>& entries,
                                        std::vector<labelederror::LabeledError>& refused) const;
  // The _id (as text) of the destination document that holds the refused value; "<unknown>" when it cannot be told.
  std::string holderID(const opcontext::C& ctx, const DocConflictKey& key,
                       const quarn::bsoncore::Document& writeError) const;
  std::pair<int64_t, labelederror::LabeledError> deleteOne(const opcontext::C& ctx, const DocConflictEntry& entry,
                                                           const quarn::bson::primitive::Any& filter) const;
  labelederror::LabeledError refetchAndInsert(const opcontext::C& ctx, const DocConflictEntry& entry) const;
  std::pair<std::optional<quarn::bson::Raw>, labelederror::LabeledError> readFromSource(
      const opcontext::C& ctx, const DocConflictEntry& entry) const;
  std::string dstDB(const DocConflictKey& key) const { return nsr_.GetDstDB(key.DB); }

  retry::Retryer retryer_;
  access::handles::SourceClient srcClient_;
  access::handles::DestinationClient dstClient_;
  DocConflict docConflict_;
  int resolverIntervalInSec_;
  int maxParallelThreads_;
  state::namespaces::Remap nsr_;
};

// The metadata-upgrade step of the "docConflict" collection: nothing to change.
labelederror::LabeledError UpgradeMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                                           const access::handles::DestinationClient& dstClient, int oldVersion,
                                           const quarn::bson::Raw& extra);

}  // namespace kelvane::state::replay_stores
