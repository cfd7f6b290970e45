#pragma once
// ClusterAuditor: watches one cluster, the source or the destination, for the verifier. It connects its own
// clients, finds the collections to verify at a start time, and keeps for each a hash controller that first
// scans the collection and then follows the cluster's change stream. One run loop takes every decision: it
// starts scans under a limit on how many run at once, reacts when a scan ends, routes change events and
// refreshes the progress counters. At commit FinishHashing drains it, and the verifier compares the two
// auditors' aggregators.
//
// Threads: Run's loop owns the controllers, the scan queue and the active set; the reader, the
// last-operation-time service and the controllers run in tasks of the auditor's routine group. Progress,
// ForcePhase and FinishHashing may be called from any task; ForEachHashAggregator and
// HashAggregatorForCollection only from the loop or after FinishHashing has returned.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "kelvane/access/connect/connect.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/clienttype/clienttype.h"
#include "quarnlib/errgroup/errgroup.h"
#include "quarnlib/qsync/typed_atomic.h"
#include "quarnlib/syncmap/syncmap.h"
#include "quarnlib/uuid/uuid.h"
#include "quarnlib/versions/versions.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/auditor/skipcheck/skipcheck.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/components/components.h"
#include "verifier/events/events.h"
#include "verifier/changestream/reader.h"
#include "verifier/controller/controller.h"
#include "verifier/namespacefilter/namespacefilter.h"

namespace verifier::auditor {

// A collection's "database", "collection" and "collectionUUID" as log fields.
class collectionFields final : public kelvane::logger::LogObject {
 public:
  explicit collectionFields(const components::CollectionOptions& c) : c_(c) {}
  void MarshalLogObject(kelvane::logger::Event& e) const override { c_.WriteLogFields(e); }

 private:
  const components::CollectionOptions& c_;
};

using Timestamp = quarn::bson::primitive::Timestamp;
using verifier::controller::Phase;

// "the embedded verifier does not yet support sharded clusters"
const base::Error& errShardedClustersUnsupported();
// "a SRV connection string cannot be used for a cluster with version pre-5.0; ..."
const base::Error& errSRVConnStringUnsupportedWithPre50();
// "the embedded verifier does not support the provided QuarnDB server version"
const base::Error& errUnsupportedServerVersion();

// Most collections in initial hashing at once when the options give 0.
inline constexpr int kDefaultMaxNumInitialHashers = 8;
// The client-side time limit of every operation of the verifier's clients.
inline constexpr base::Duration kClientTimeout = std::chrono::hours(6);
// How long initialisation waits for the first operation time.
inline constexpr base::Duration kFirstOpTimeWait = std::chrono::seconds(60);
// How long a collection's initial scan may keep failing, from its first failure in a row, before the auditor
// gives up with the scan's error (the limit of the verifier's own retries).
inline constexpr base::Duration kInitialScanRetryLimit = std::chrono::minutes(10);
inline constexpr base::Duration defaultHashedDocTickInterval = std::chrono::seconds(10);
inline constexpr base::Duration defaultEstimatedDocTickInterval = std::chrono::seconds(300);

struct Options {
  kelvane::logger::Logger Logger;
  std::string WatcherConnString;
  std::string MetadataConnString;
  int MaxNumInitialHashers = 0;
  quarnlib::clienttype::ClientType ClientType;
  bool IsPre60GA = false;
  // Absent: the empty filter.
  std::optional<namespacefilter::Filter> NamespaceFilter;
  bool FailOnTTLIndex = false;
  // Where the Azure variables of OIDC connections are read; the process's environment by default.
  kelvane::access::connect::Settings ClientSettings{};
};

// What connecting made: the watcher's client, options and server version, and the metadata client.
struct ConnectedClients {
  clusterrole::WatcherClient Watcher;
  clusterrole::MetadataClient Metadata;
};

// Connects the watcher and the metadata client and reads the watched cluster's version.
base::Result<ConnectedClients> connectedClientsFromOpts(const base::Context& ctx, const Options& opts);
// The client options of a verifier client for a connection string.
base::Result<std::shared_ptr<quarn::options::ClientOptions>> verifierClientOptions(
    std::string_view connString, const kelvane::access::connect::Settings& settings);
// Refuses the versions and connection strings the verifier does not support, when isPre60GA is set.
base::Error checkPostConnectGuardrails(bool isPre60GA, const quarnlib::versions::ServerVersion& version,
                                       std::string_view watcherConnString,
                                       const quarnlib::clienttype::ClientType& clientType);

// The same checks for a connection string of the given scheme ("quarndb" or "quarndb+srv").
base::Error checkGuardrailsForScheme(const quarnlib::versions::ServerVersion& version, std::string_view scheme,
                                     const quarnlib::clienttype::ClientType& clientType);

// The auditor's progress; the interface of the verifier's progress is over this record.
struct Progress {
  std::optional<int64_t> lagTimeSeconds;
  int64_t scannedCollectionCount = 0;
  int64_t totalCollectionCount = 0;
  uint64_t hashedDocumentCount = 0;
  uint64_t estimatedDocumentCount = 0;
  Phase phase = verifier::controller::PhaseNotStarted;
};

// The reader as the auditor uses it.
class ChangeStreamReader {
 public:
  virtual ~ChangeStreamReader() = default;
  virtual base::Error ErrorOnChangeEventsAfterClusterTime(const base::Context& ctx, Timestamp ts,
                                                          const std::unordered_set<quarnlib::uuid::UUID>& uuids,
                                                          std::shared_ptr<const verifier::changestream::WatchEnd> end) = 0;
  virtual base::Chan<verifier::changestream::EventPtr>& EventCh() = 0;
  virtual void Finish(Timestamp ts) = 0;
  virtual Timestamp LastOpTime() const = 0;
  virtual base::Error Run(const base::Context& ctx, Timestamp startTime) = 0;
};

// The last-operation-time service as the auditor uses it.
class LastOpService {
 public:
  virtual ~LastOpService() = default;
  virtual std::optional<Timestamp> LastOpTime() const = 0;
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual void Shutdown() = 0;
};

class ClusterAuditor {
 public:
  // Connects the clients and checks the guardrails.
  static base::Result<std::unique_ptr<ClusterAuditor>> New(const base::Context& ctx, Options opts);
  ~ClusterAuditor();
  ClusterAuditor(const ClusterAuditor&) = delete;
  ClusterAuditor& operator=(const ClusterAuditor&) = delete;

  // Initialises and runs the loop until the reader ends and the finish loop completes, or until a failure or
  // the end of the context. Called once.
  base::Error Run(const base::Context& ctx);

  // Waits until the run loop has started or Run has returned, whichever comes first; the context's error when it
  // ends before. FinishHashing needs the reader that initialisation makes, so a verdict asked while the auditor
  // still initialises waits here instead of failing.
  base::Error AwaitRunStarted(const base::Context& ctx) const;
  // Stops the reader at ts and waits until Run has returned; Run's error.
  base::Error FinishHashing(const base::Context& ctx, Timestamp ts);
  // The post-result check over every tracked collection, until `end` is reached (null: until the context ends).
  base::Error ErrorOnChangeEventsAfterClusterTime(const base::Context& ctx, Timestamp ts,
                                                  std::shared_ptr<const verifier::changestream::WatchEnd> end = nullptr);
  // A cluster time of the watched cluster at or after every write it acknowledged before the call.
  base::Result<Timestamp> CurrentClusterTime(const base::Context& ctx) const;
  // fn for every tracked collection whose aggregator was neither dropped nor ignored.
  void ForEachHashAggregator(
      const std::function<void(const components::CollectionOptions&, aggregator::HashAggregator&)>& fn);
  // The aggregator of the collection of these names (the UUID is not used), or null.
  aggregator::HashAggregator* HashAggregatorForCollection(const components::CollectionOptions& coll);
  void ForcePhase(Phase phase) { forcedPhase_.Store(std::move(phase)); }
  auditor::Progress Progress() const;

  const quarnlib::clienttype::ClientType& ClientType() const { return clientType_; }

 private:
  struct collectionState {
    Phase phase;
    components::CollectionOptions opts;
  };
  struct initialHasherKey {
    quarnlib::uuid::UUID collUUID;
    verifier::controller::ID controllerID = 0;
    friend auto operator<=>(const initialHasherKey&, const initialHasherKey&) = default;
  };
  // What the loop waits for, merged onto one queue.
  struct readerClosed {};
  struct progressTick {};
  using loopInput = std::variant<verifier::changestream::EventPtr, readerClosed, verifier::controller::HasherExitedEvent, progressTick>;

  ClusterAuditor(Options opts, ConnectedClients clients);

  base::Error initialize(const base::Context& ctx);
  base::Result<Timestamp> startLastOpServiceAndGetOpTime(const base::Context& ctx);
  base::Error doRunLoop(const base::Context& ctx);
  base::Error maybeStartInitialHashing(const base::Context& ctx);
  // Puts the collection at the end of the scan queue unless it already waits there: its queued start then
  // reads the state as it is when its turn comes.
  void queueForInitialHashing(const quarnlib::uuid::UUID& uuid);
  base::Error startHashingForColl(const base::Context& ctx, const quarnlib::uuid::UUID& uuid);
  base::Error handleHasherExitedEvent(const base::Context& ctx, const verifier::controller::HasherExitedEvent& e);
  base::Error shutdownController(const base::Context& ctx, const quarnlib::uuid::UUID& uuid);
  void restartHashingForCollection(const quarnlib::uuid::UUID& uuid, const collectionState& st);
  // The scan's error once the collection's scans have kept failing for kInitialScanRetryLimit; nothing before.
  base::Error checkScanRetryBudget(const base::Context& ctx, const verifier::controller::HasherExitedEvent& e,
                                   const collectionState& st);
  base::Error shutdownAndRestartHashingForCollection(const base::Context& ctx, const quarnlib::uuid::UUID& uuid);

  // Event handling.
  base::Error dispatchEvent(const base::Context& ctx, const verifier::events::Event& event);
  base::Error handleCRUDEvent(const base::Context& ctx, const verifier::events::CRUDEvent& event);
  base::Error handleDDLEvent(const base::Context& ctx, const verifier::events::DDLEvent& event);
  base::Error handleCreateEvent(const base::Context& ctx, const verifier::events::DDLEvent& event);
  base::Error handleRenameEvent(const base::Context& ctx, const verifier::events::DDLEvent& event);
  base::Error handleIndexEvent(const base::Context& ctx, const verifier::events::DDLEvent& event);

  // Finishing and progress.
  base::Error doFinishLoop(const base::Context& ctx);
  base::Error runUntilInitialHashingFinished(const base::Context& ctx);
  void updateStats(const base::Context& ctx);
  void updateHashedDocCounts();
  void updateEstimatedDocCounts(const base::Context& ctx);
  void maybeCreateFinishUUIDMap();
  // The next input of the loop; the context's error when it ends first.
  base::Result<loopInput> nextInput(const base::Context& ctx);

  std::optional<collectionState> state(const quarnlib::uuid::UUID& uuid) const;

  kelvane::logger::Logger logger_;
  Options opts_;
  clusterrole::WatcherClient watcherClient_;
  clusterrole::MetadataClient metadataClient_;
  quarnlib::clienttype::ClientType clientType_;
  skipcheck::Checker skipChecker_;
  std::unique_ptr<ChangeStreamReader> streamReader_;
  std::unique_ptr<LastOpService> lastOpService_;
  std::atomic<ChangeStreamReader*> readerReady_{nullptr};
  std::map<quarnlib::uuid::UUID, std::unique_ptr<verifier::controller::Controller>> controllers_;
  std::set<initialHasherKey> activeInitialHashers_;
  // Collections whose latest scans failed: how many in a row, and when the first of them ended.
  struct scanFailures {
    int count = 0;
    base::TimePoint first{};
  };
  std::map<quarnlib::uuid::UUID, scanFailures> scanFailures_;
  std::shared_ptr<namespacefilter::Filter> nsFilter_;
  bool shouldFailOnTTLIndex_;
  quarnlib::syncmap::SyncMap<quarnlib::uuid::UUID, collectionState> collectionState_;
  std::shared_ptr<base::Chan<verifier::controller::HasherExitedEvent>> initialHasherExited_;
  std::deque<quarnlib::uuid::UUID> initialHashingQueue_;
  // The UUIDs in initialHashingQueue_: a collection waits there at most once.
  std::unordered_set<quarnlib::uuid::UUID> queuedForInitialHashing_;
  size_t maxNumInitialHashers_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> finishRequested_{false};
  std::atomic<uint64_t> numDocsHashed_{0};
  std::atomic<uint64_t> estimatedDocCount_{0};
  std::optional<std::unordered_map<std::string, quarnlib::uuid::UUID>> finishUUIDMap_;
  quarnlib::qsync::TypedAtomic<std::optional<Phase>> forcedPhase_{std::optional<Phase>()};
  base::Error err_;
  // The context of the auditor's routine group, and the start time; set by initialisation.
  base::Context groupCtx_;
  Timestamp startTime_;
  base::CancelableContext running_ = base::WithCancel(base::Context::Background());
  // Ended when the run loop starts.
  base::CancelableContext runStarted_ = base::WithCancel(base::Context::Background());

  // Progress timer.
  base::Duration hashedDocTickInterval_ = defaultHashedDocTickInterval;
  base::Duration estimatedDocTickInterval_ = defaultEstimatedDocTickInterval;
  std::optional<base::TimePoint> lastEstimatedDocsUpdate_;

  // The loop's merged inbox and its feeders (threads of the loop's own, ended with it).
  std::shared_ptr<base::Chan<loopInput>> inbox_;
  std::unique_ptr<quarnlib::errgroup::Group> errgroup_;
};

}  // namespace verifier::auditor
