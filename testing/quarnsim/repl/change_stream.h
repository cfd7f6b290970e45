#pragma once
// Change streams over the replicated log: which entries concern a stream (a collection, a database or the
// whole cluster), the change events built from them, the stream's own pipeline, resume points and the
// post-batch resume token. Events are built only here, when a stream reads an entry.
//
// Thread-safety: a ChangeStream belongs to one cursor and is used by one getMore at a time.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "testing/quarnsim/query/pipeline.h"
#include "testing/quarnsim/repl/replicated_log.h"
#include "testing/quarnsim/repl/resume_token.h"

namespace quarnsim::repl {

enum class Scope { kCollection, kDatabase, kCluster };

struct StreamTarget {
  Scope scope = Scope::kCollection;
  std::string db;
  std::string coll;  // collection scope only
};

// The current version of a document (fullDocument "updateLookup"); nothing when it no longer exists.
using DocumentLookup = std::function<std::optional<storage::Value>(const storage::ChangeEvent&)>;

class ChangeStream {
 public:
  // `stageArg` is the argument of the $changeStream stage; `rest` the stages after it. Errors: unknown or
  // ill-typed options (40415, 14), several start points (40674), a bad fullDocument (2), resuming from an
  // invalidate with resumeAfter (260), a resume point no longer (or never) in the log (286).
  static base::Result<std::unique_ptr<ChangeStream>> Open(const ReplicatedLog& log, StreamTarget target,
                                                          const storage::Value& stageArg,
                                                          const std::vector<storage::Value>& rest);

  struct Batch {
    std::deque<quarn::bsoncore::OwnedDocument> events;
    storage::Value postBatchResumeToken;
    // An invalidate event was returned: the cursor ends with this batch.
    bool invalidated = false;
  };
  // The next events: at most maxDocs (0: no count limit) and about maxBytes. When none is there the call
  // waits for one until `deadline` (or until `stopping` says so, checked whenever the log wakes it).
  // ChangeStreamFatalError (280) when the pipeline changed an event's _id; 286 when entries the stream had
  // not read were dropped.
  base::Result<Batch> Next(ReplicatedLog& log, size_t maxDocs, size_t maxBytes,
                           std::chrono::steady_clock::time_point deadline, const DocumentLookup& lookup,
                           const std::function<bool()>& stopping);

  const StreamTarget& target() const { return target_; }

 private:
  ChangeStream() = default;
  // The events an entry gives this stream (none, one, or an event and the invalidate that follows it).
  // NoMatchingDocument (47) when the stream requires a document image the entry cannot give.
  base::Result<std::vector<storage::Value>> eventsFor(const LogEntry& e, const DocumentLookup& lookup) const;

  StreamTarget target_;
  std::string fullDocument_ = "default";
  std::string fullDocumentBeforeChange_ = "off";
  bool showExpandedEvents_ = false;
  bool showSystemEvents_ = false;
  bool showRawUpdateDescription_ = false;
  query::Pipeline pipeline_;
  // Every entry up to here has been read.
  Position pos_;
  // What the last batch reported as its post-batch resume token.
  ResumeToken pbrt_;
  bool invalidated_ = false;
};

}  // namespace quarnsim::repl
