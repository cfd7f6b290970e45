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

// What the server's version and settings decide about a stream.
struct StreamOptions {
  // The resume-token version the stream issues (2 from 7.0 on).
  int tokenVersion = 1;
  // Whether the server knows $changeStreamSplitLargeEvent (7.0 on).
  bool splitStageKnown = false;
  // The largest event (or fragment of one) the stream returns.
  size_t maxEventBytes = 16 * 1024 * 1024;
  // The shard key of a collection of a shard (none when it is not sharded): its fields, as the document had
  // them before the write, go into documentKey ahead of _id. Unset: documentKey is {_id}.
  std::function<std::optional<storage::Value>(std::string_view db, std::string_view coll)> shardKeyOf;
};

class ChangeStream {
 public:
  // `stageArg` is the argument of the $changeStream stage; `rest` the stages after it. Errors: unknown or
  // ill-typed options (40415, 14), several start points (40674), a bad fullDocument (2), resuming from an
  // invalidate with resumeAfter (260), a resume point no longer (or never) in the log (286);
  // $changeStreamSplitLargeEvent unknown to the server (40324) or not the last stage (7182803).
  static base::Result<std::unique_ptr<ChangeStream>> Open(const ReplicatedLog& log, StreamTarget target,
                                                          const storage::Value& stageArg,
                                                          const std::vector<storage::Value>& rest,
                                                          StreamOptions options = {});

  struct Batch {
    std::deque<quarn::bsoncore::OwnedDocument> events;
    storage::Value postBatchResumeToken;
    // An invalidate event was returned: the cursor ends with this batch.
    bool invalidated = false;
  };
  // The next events: at most maxDocs (0: no count limit) and about maxBytes. When none is there the call
  // waits for one until `deadline` (or until `stopping` says so, checked whenever the log wakes it).
  // ChangeStreamFatalError (280) when the pipeline changed an event's _id; 286 when entries the stream had
  // not read were dropped; BSONObjectTooLarge (10334) for an event above the maximum event size that the
  // stream does not split, SplitLargeEventFragmentTooLarge (7182500) when one of its fields alone is.
  base::Result<Batch> Next(ReplicatedLog& log, size_t maxDocs, size_t maxBytes,
                           std::chrono::steady_clock::time_point deadline, const DocumentLookup& lookup,
                           const std::function<bool()>& stopping);

  // A batch without events, its token where the stream stands (a first batch asked with batchSize 0): nothing
  // is read, so the token passes no event the stream has yet to return.
  Batch Empty() const;

  const StreamTarget& target() const { return target_; }

 private:
  ChangeStream() = default;
  // The events an entry gives this stream (none, one, or an event and the invalidate that follows it).
  // NoMatchingDocument (47) when the stream requires a document image the entry cannot give.
  base::Result<std::vector<storage::Value>> eventsFor(const LogEntry& e, const DocumentLookup& lookup) const;
  // An event as the client receives it, with the token it stands for.
  struct Out {
    quarn::bsoncore::OwnedDocument doc;
    ResumeToken token;
  };
  // The entry's events after the pipeline, each whole or in fragments, appended to pending_.
  base::Status queueEntry(const LogEntry& e, const DocumentLookup& lookup);
  base::Status queueSplit(const storage::Value& ev, const ResumeToken& token, size_t size);

  StreamTarget target_;
  std::string fullDocument_ = "default";
  std::string fullDocumentBeforeChange_ = "off";
  bool showExpandedEvents_ = false;
  bool showSystemEvents_ = false;
  bool showRawUpdateDescription_ = false;
  query::Pipeline pipeline_;
  StreamOptions options_;
  bool split_ = false;
  // Resuming from a fragment's token: the fragments of that event up to it are left out.
  std::optional<ResumeToken> resumeFragment_;
  // Events of entries already read that did not fit in the last batch.
  std::deque<Out> pending_;
  // Every entry up to here has been read.
  Position pos_;
  // What the last batch reported as its post-batch resume token.
  ResumeToken pbrt_;
  bool invalidated_ = false;
};

}  // namespace quarnsim::repl
