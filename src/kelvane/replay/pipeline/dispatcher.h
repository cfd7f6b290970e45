#pragma once
// ChangeStreamDispatcher: takes the reader's messages in order and sends every change event to exactly one
// processor. Insert, update, replace and delete events go to the processor their collection UUID and dispatch
// key hash to (a capped collection's all to the processor of its UUID), so that each document's events are
// applied in stream order while different documents run in parallel; every other event runs alone on
// processor 0 between two checkpoints.
//
// A checkpoint makes every processor apply what it holds and open its unit of the checkpoint's barrier, then
// stores the resume token and time of the last message handled in the instance's resume data. Checkpoints run
// on a timer in the background, around every exclusive event, after a resume-token update, when the reader
// asks and when the reader closes its queue. Run from the wiring's routine group; thread-safe where tasks meet
// (the last payloads, the barrier counter, the counts).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/semaphore.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/core/routinegroup/routinegroup.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/replay/pipeline/event_counts.h"
#include "kelvane/replay/pipeline/payload.h"
#include "kelvane/replay/pipeline/processor.h"
#include "kelvane/replay/pipeline/progress.h"
#include "kelvane/replay/stats/stats.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"

namespace kelvane::replay::pipeline {

// The kind of a checkpoint, as its log lines name it.
enum class dispatcherCheckpointType { finalUponExit, periodicBackground, exclusiveEventForeground, changeStreamReaderRequest };
std::string_view String(dispatcherCheckpointType t);

struct DispatcherConfig {
  int64_t checkpointIntervalSec = 5;
  std::shared_ptr<ReaderChan> bufferedPayloadCh;
  std::vector<std::shared_ptr<ProcessorChan>> processorChs;
  std::shared_ptr<const event::Hasher> hashFunc;
  std::shared_ptr<BarrierMap> checkpointBoundaryBarriers;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap;
  std::shared_ptr<state::metadata_gate::SyncedMetadata> syncedMetadata;
  std::shared_ptr<ProgressStats> stats;
  access::handles::DestinationClient client;  // nil: checkpoints change the resume data in memory only
  bool forDDLEvents = false;
  retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(600));
  std::shared_ptr<stats::CRUDStatsGuard> crudStatsGuard;
};

class ChangeStreamDispatcher {
 public:
  explicit ChangeStreamDispatcher(DispatcherConfig cfg);

  // Runs until the reader's queue is closed and drained and a final checkpoint persisted (success), the
  // context ends or an error occurs; on every way out the processor queues are closed.
  labelederror::LabeledError Run(const opcontext::C& ctx);
  bool ForDDL() const { return cfg_.forDDLEvents; }
  // "Change Stream Dispatcher (CRUD)" or "Change Stream Dispatcher (DDL)".
  std::string String() const;

  // The key of the last checkpoint barrier made (0 before the first).
  int64_t LastBarrierKey() const { return checkpointBoundaryBarrierKey_.load(); }

 private:
  // The last message that carried a resume token. Checkpoints compare two by their sequence number: each
  // message makes a new one, so equal numbers mean the very same message.
  // The token is kept as a view plus the storage that holds it. Every event the reader queues has bytes of its
  // own, so recording an event's token takes a reference to them; a token in the storage already kept takes
  // none.
  struct lastPayload {
    uint64_t seq = 0;  // 0: none
    event::Type eventType = event::Type::Undefined;
    quarn::bson::Storage tokenStorage;
    quarn::bson::ByteView tokenBytes;
    std::optional<event::Timestamp> resumeTokenTs;
    quarn::bson::Raw resumeToken() const { return quarn::bson::Raw(tokenStorage, tokenBytes); }
  };

  base::Result<pipeline::ReaderToDispatcher> takeReaderMessage(const opcontext::C& ctx);
  labelederror::LabeledError runCore(const opcontext::C& ctx, const base::CancelFunc& closeDone);
  labelederror::LabeledError runBackgroundDoCheckpoint(const opcontext::C& ctx, const base::Context& done);
  // Sends the event to its processor and records it as the last one seen, in named steps below.
  labelederror::LabeledError dispatchChangeEvent(const opcontext::C& ctx, pipeline::DispatchEvent msg);
  // Before an exclusive event, and before the first event after one: a checkpoint of everything before it.
  labelederror::LabeledError checkpointAroundExclusiveEvent(const opcontext::C& ctx, event::Type kind);
  // The processor the event goes to: an exclusive event (logged) to the first, a grouped one (counted in the
  // statistics) to the processor of its collection or document.
  std::pair<uint32_t, labelederror::LabeledError> routeEvent(const opcontext::C& ctx,
                                                             const pipeline::DispatchEvent& msg, event::Type kind);
  // The processor of a grouped event: by collection for a capped collection, else by its document.
  uint32_t processorOf(const opcontext::C& ctx, const pipeline::DispatchEvent& msg) const;
  labelederror::LabeledError countInStatistics(const pipeline::DispatchEvent& msg, uint32_t processor);
  void logExclusiveEvent(const opcontext::C& ctx, const quarn::bson::Raw& event) const;
  // Where the event puts the stream: its resume token and time, for the next checkpoint.
  struct eventPosition {
    quarn::bson::ByteView token;
    base::Result<event::Timestamp> ts = event::Timestamp{};
    std::optional<quarn::bson::Storage> newStorage;  // set when the token lies outside the storage kept
  };
  eventPosition positionOf(const pipeline::DispatchEvent& msg) const;
  labelederror::LabeledError validateRenameWithNamespaceFilter(const opcontext::C& ctx, const quarn::bson::Raw& event,
                                                               std::string_view opType) const;
  bool isCappedCollectionEvent(const opcontext::C& ctx, const quarn::bson::Raw& event) const;
  bool isCappedCollection(const opcontext::C& ctx, const quarnlib::uuid::UUID& uuid) const;
  labelederror::LabeledError doCheckpoint(const opcontext::C& ctx, routinegroup::Group* background,
                                          dispatcherCheckpointType kind);
  labelederror::LabeledError waitAndPersistResumeInfo(const opcontext::C& ctx,
                                                      const std::shared_ptr<base::WeightedSemaphore>& barrier,
                                                      int64_t key, const lastPayload& last);
  labelederror::LabeledError sendPayloadToProcessor(const opcontext::C& ctx, size_t index,
                                                    pipeline::DispatcherToProcessor msg);
  // The core's hand-over of an event: the processor is woken once per run of events, not per event.
  labelederror::LabeledError handOverEvent(const opcontext::C& ctx, uint32_t index, pipeline::ApplyEvent msg);
  // Wakes every processor given events it was not woken for; the core calls it before it waits for the reader.
  void wakeProcessors();
  void signalProcessorsToShutDown(const opcontext::C& ctx);
  // token lies in the storage given, or, when none is given, in the storage kept for the last token.
  void setLastSeen(event::Type kind, std::optional<quarn::bson::Storage> storage, quarn::bson::ByteView token,
                   std::optional<event::Timestamp> ts);
  void recordEvent(std::string_view opType);
  // What was counted and not yet persisted, and the removal of a persisted part of it.
  pipeline::EventsPerOpType unpersistedCounts();
  void forgetPersistedCounts(const pipeline::EventsPerOpType& persisted);

  const DispatcherConfig cfg_;
  const uint32_t numProcessors_;

  mutable base::Mutex payloadMu_;
  lastPayload lastSeenPl_ GUARDED_BY(payloadMu_);
  uint64_t lastPersistedSeq_ GUARDED_BY(payloadMu_) = 0;
  uint64_t nextSeq_ GUARDED_BY(payloadMu_) = 0;
  // The core's own copy of lastSeenPl_'s kind, read for every event without the lock.
  event::Type lastSeenKind_ = event::Type::Undefined;
  bool haveLastSeen_ = false;
  // The core's own copy of the storage lastSeenPl_ keeps, compared (never followed) for every event.
  const void* lastSeenStorage_ = nullptr;
  // Per processor, the events the core queued since it last woke that processor (the core's own).
  static constexpr uint32_t kEventsPerWake = 32;
  std::vector<uint32_t> unannounced_;

  std::atomic<int64_t> checkpointBoundaryBarrierKey_{0};
  base::WeightedSemaphore doCheckpointBinSem_{1};
  // The events counted since the last successful persist. The core counts the four CRUD types on its own
  // counters (one per type, no lock per event) and the rest under countsMu_; a persist takes what was counted,
  // and after it succeeded subtracts just that, so the core never waits for a persist. persistMu_ keeps
  // persists one at a time, and one older than the last persisted position stores nothing.
  static constexpr std::array<std::string_view, 4> kCountedCRUDTypes{"insert", "update", "replace", "delete"};
  std::array<std::atomic<uint32_t>, 4> unpersistedCRUDCounts_{};
  base::Mutex countsMu_;
  pipeline::EventsPerOpType unpersistedEventsPerOpType_ GUARDED_BY(countsMu_);
  base::Mutex persistMu_;
};

}  // namespace kelvane::replay::pipeline
