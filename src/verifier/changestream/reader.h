#pragma once
// Reader: follows the watched cluster's whole change stream from the auditor's start time and hands the
// verifier's change events, one by one and in stream order, to the auditor's run loop. Document events need
// the document as it now is: the server is asked to look it up, and when it could not, the reader fetches the
// document itself (backfill). Once told a finish time, the reader stops as soon as its position in the stream
// reaches it and closes its queue. While the verifier compares the clusters, the post-result check watches
// the cluster again from the final time and reports any change. With a namespace filter, renames that move a
// collection across the filter's boundary are refused. Before 6.0 events carry no collection UUID and
// definition events are refused; UUIDs then come from the names discovery found.
//
// Threads: Run, and everything it does, belongs to one task; Finish and LastOpTime may be called from any
// task. The post-result check runs after Run has ended and reads only fields that no longer change.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/clienttype/clienttype.h"
#include "quarnlib/qsync/typed_atomic.h"
#include "quarnlib/syncmap/syncmap.h"
#include "quarnlib/uuid/uuid.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/events/events.h"
#include "verifier/namespacefilter/namespacefilter.h"
#include "verifier/retryer/retryer.h"

namespace quarn {
class ChangeStream;
}

namespace verifier::changestream {

using Timestamp = quarn::bson::primitive::Timestamp;
using EventPtr = std::shared_ptr<const verifier::events::Event>;
// Safe for use from several tasks; the value is unused.
using UUIDSet = quarnlib::syncmap::SyncMap<quarnlib::uuid::UUID, bool>;

// "DDL events are unsupported on pre-6.0 clusters during the migration."
const base::Error& errDDLEventsAreUnsupportedOnPre60();
// "namespace filter traversal detected"
const base::Error& errTraversalDetected();

// Events per reply of the server.
inline constexpr int32_t kBatchSize = 10000;

struct Options {
  kelvane::logger::Logger Logger;
  clusterrole::WatcherClient WatcherClient;
  quarnlib::clienttype::ClientType ClientType;
  // "db.coll" to UUID for every discovered collection; only for a cluster older than 6.0.
  std::optional<std::unordered_map<std::string, quarnlib::uuid::UUID>> UUIDMap;
  // Collections that discovery found sharded; an empty set when null.
  std::shared_ptr<UUIDSet> ShardedUUIDs;
  // Required.
  std::shared_ptr<const namespacefilter::Filter> NamespaceFilter;
};

// Where a post-result check may end: once a time is set, the check ends with nothing found as soon as its
// stream has read the cluster's log up to that time. Thread-safe; the time is set once.
class WatchEnd {
 public:
  void Set(Timestamp ts) { (void)ts_.CompareAndSwap(std::nullopt, ts); }
  std::optional<Timestamp> Get() const { return ts_.Load(); }

 private:
  quarnlib::qsync::TypedAtomic<std::optional<Timestamp>> ts_{std::optional<Timestamp>()};
};

class Reader {
 public:
  // A missing namespace filter is a ProgrammingError. Contacts nobody.
  explicit Reader(Options opts);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The post-result check: watches from ts on; an error naming the first change seen in a namespace the
  // stream passes (a delete in a collection outside knownUUIDs is only logged). Nothing when the stream has
  // read the log up to the time set in `end`, or when the context's cancellation ends the stream.
  base::Error ErrorOnChangeEventsAfterClusterTime(const base::Context& ctx, Timestamp ts,
                                                  const std::unordered_set<quarnlib::uuid::UUID>& knownUUIDs,
                                                  std::shared_ptr<const WatchEnd> end = nullptr);
  // The queue of events; closed when Run returns.
  base::Chan<EventPtr>& EventCh() { return *eventCh_; }
  // Stop at ts; only the first call counts.
  void Finish(Timestamp ts);
  // The cluster time of the stream's latest resume token; zero before the first.
  Timestamp LastOpTime() const { return lastOpTime_.Load(); }
  // Reads the stream from startTime until the finish time is reached, an error that is not retried occurs
  // or the context ends.
  base::Error Run(const base::Context& ctx, Timestamp startTime);

  // The stages of every stream this reader opens.
  quarn::bson::primitive::A Pipeline() const;

 private:
  base::Error watchStream(const base::Context& ctx, retryer::State& state, Timestamp startTime);
  base::Error updateLastOpTime(quarn::ChangeStream& stream);
  bool shouldExit();
  base::Error parseAndDispatchEvent(const base::Context& ctx, const quarn::bson::Raw& raw);
  base::Error dispatchParsedEvent(const base::Context& ctx, const verifier::events::ParsedEvent& event);
  base::Error send(const base::Context& ctx, EventPtr e);
  base::Error backfillUpdatedDoc(const base::Context& ctx, verifier::events::ParsedEvent& event);
  base::Error maybeFailOnTraversal(const base::Context& ctx, const quarn::bson::Raw& raw);
  // Before 6.0: the UUID from the names discovery found.
  base::Error setUUIDFromMap(verifier::events::ParsedEvent& event) const;
  base::Error watchStreamPostResult(const base::Context& ctx, retryer::State& state, Timestamp ts,
                                    const std::unordered_set<quarnlib::uuid::UUID>& knownUUIDs,
                                    const WatchEnd* end);
  const std::string& clientType() const { return clientType_.String(); }

  kelvane::logger::Logger logger_;
  clusterrole::WatcherClient watcherClient_;
  quarnlib::clienttype::ClientType clientType_;
  std::shared_ptr<base::Chan<EventPtr>> eventCh_;
  quarnlib::qsync::TypedAtomic<Timestamp> lastOpTime_;
  quarnlib::qsync::TypedAtomic<std::optional<Timestamp>> finishAt_{std::optional<Timestamp>()};
  quarn::bson::Raw resumeToken_;
  std::optional<std::unordered_map<std::string, quarnlib::uuid::UUID>> uuidMap_;
  bool isPre60_;
  std::shared_ptr<const namespacefilter::Filter> nsFilter_;
  std::shared_ptr<UUIDSet> shardedUUIDs_;
  // A text: the collection's name after a rename; none: the collection was dropped.
  std::unordered_map<quarnlib::uuid::UUID, std::optional<std::string>> backfillCache_;
};

}  // namespace verifier::changestream
