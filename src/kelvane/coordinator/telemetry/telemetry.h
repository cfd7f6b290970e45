#pragma once
// Usage telemetry: the events a process reports (initialised, started, entered collection copy or change
// event application, paused, resumed, commit steps, reversed, heartbeat, exited with error), the sink they go
// to (SegmentTelemetry, or NoOperationTelemetry when telemetry is disabled), and the analytics client that
// sends them one by one from a thread of its own. Sending never affects the sync: failures are logged at
// debug level.
//
// Telemetry implementations are safe to use from several threads (Track only reads the client); events are
// plain values.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "kelvane/access/handles/client.h"
#include "kelvane/coordinator/operations/start_request.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/internal/httputil/httputil.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::telemetry {

inline constexpr std::chrono::hours HeartbeatInterval{12};

class Event {
 public:
  virtual ~Event() = default;
  virtual std::string Name() const = 0;
  // The event's properties as one JSON object, embedded records' members at the top level.
  virtual std::string JSON() const = 0;
};

struct SharedEvent {
  std::string KlID;                                   // "kl_id"
  std::string KlVersion;                              // "kl_version"
  std::string KlCoordinatorID;                        // "kl_coordinator_id"
  std::string Orchestrator;                           // "orchestrator"
  std::string SessionUUID;                            // "session_uuid"
  bool SrcIsVantor = false;                           // "src_is_vantor"
  bool DstIsVantor = false;                           // "dst_is_vantor"
  std::optional<int64_t> SrcEstimatedNumWrites;       // "src_estimated_num_writes"
  std::optional<int64_t> DstNumWrites;                // "dst_num_writes"
  uint64_t NumTotalEventsApplied = 0;                 // "num_total_events_applied"
  // 64 bits: a sum of 32-bit counts could wrap and misreport.
  uint64_t NumTotalEventsReceived = 0;                // "num_total_events_received"
  std::map<std::string, uint32_t> NumTotalEventsReceivedPerOptype;  // "num_total_events_received_per_optype"
  std::string SrcClusterID;                           // "src_cluster_id"
  std::string DstClusterID;                           // "dst_cluster_id"
  std::string MigrationName;                          // "migration_name"
  std::string VantorLiveMigrateID;                    // "vantor_live_migrate_id"
  std::optional<uint64_t> SrcEstimatedDocumentCount;  // "srcEstimatedDocumentCount"
  std::optional<uint64_t> DstEstimatedDocumentCount;  // "dstEstimatedDocumentCount"
  std::optional<uint64_t> SrcHashedDocumentCount;     // "srcHashedDocumentCount"
  std::optional<uint64_t> DstHashedDocumentCount;     // "dstHashedDocumentCount"
};

struct SharedProgressEvent : SharedEvent {
  int64_t EstimatedCopiedBytes = 0;  // "estimated_copied_bytes"
};

struct WriteConcern {
  std::string W;        // "w"
  bool J = false;       // "j"
  std::string Timeout;  // "timeout", a duration text
};
struct ClientOptions {
  std::string ReadPreference;  // "read_preference"
  std::string ReadConcern;     // "read_concern"
  telemetry::WriteConcern WriteConcern;
};
ClientOptions NewClientOptionsFromClient(const access::handles::UnsafeClient& client);

class InitializedEvent final : public Event {
 public:
  std::string Name() const override { return "Initialized"; }
  std::string JSON() const override;
  std::string KlID, KlVersion;
  std::string KlRedactedOptionsJSON = "null";  // the options with both connection strings "<REDACTED>"
  std::string KlPlatformJSON = "null";
  uint64_t KlTotalMemory = 0, KlFreeMemory = 0;
  int KlNumCPUs = 0;
  std::string Orchestrator, Cluster0ID, Cluster0Hostnames, Cluster1Hostnames, Cluster1ID, MigrationName,
      VantorLiveMigrateID;
};

class StartedEvent final : public Event {
 public:
  std::string Name() const override { return "Started sync or migration"; }
  std::string JSON() const override;
  std::string KlID, KlVersion, KlCoordinatorID, Orchestrator, SessionUUID;
  coordinator::operations::RedactedStartRequest StartRequest;
  int64_t SrcEstimatedNumWrites = 0, DstNumWrites = 0;
  std::string SrcVersion, DstVersion, SrcFCV, DstFCV;
  bool SrcIsVantor = false, DstIsVantor = false;
  std::string SrcRedactedHostInfoJSON = "null", DstRedactedHostInfoJSON = "null";
  std::string SrcNodeType, DstNodeType;
  int SrcNumShards = 0, DstNumShards = 0;
  // Absent (null) for a standalone server.
  std::optional<std::map<std::string, int64_t>> SrcRsNumMembersMap, DstRsNumMembersMap;
  std::string SrcClusterID, DstClusterID;
  ClientOptions SrcClientOptions, DstClientOptions;
  std::string MigrationName, VantorLiveMigrateID;
};

template <const char* kName, typename Base>
class sharedKindEvent final : public Event, public Base {
 public:
  std::string Name() const override { return kName; }
  std::string JSON() const override;
};

inline constexpr char kEnteredCEAName[] = "Entered change event application and can commit";
inline constexpr char kPausedName[] = "Paused";
inline constexpr char kResumedName[] = "Resumed";
inline constexpr char kHeartbeatName[] = "Sent heartbeat";
inline constexpr char kStartedCommitName[] = "Started committing to destination";
inline constexpr char kCommittedName[] = "Committed";
inline constexpr char kReversedName[] = "Reversed";
using EnteredCEAEvent = sharedKindEvent<kEnteredCEAName, SharedProgressEvent>;
using PausedEvent = sharedKindEvent<kPausedName, SharedProgressEvent>;
using ResumedEvent = sharedKindEvent<kResumedName, SharedProgressEvent>;
using HeartbeatEvent = sharedKindEvent<kHeartbeatName, SharedProgressEvent>;
using StartedCommitEvent = sharedKindEvent<kStartedCommitName, SharedEvent>;
using CommittedEvent = sharedKindEvent<kCommittedName, SharedEvent>;
using ReversedEvent = sharedKindEvent<kReversedName, SharedEvent>;

class EnteredCCEvent final : public Event, public SharedProgressEvent {
 public:
  std::string Name() const override { return "Entered collection copy"; }
  std::string JSON() const override;
  int64_t EstimatedTotalBytes = 0;
  int NumCollections = 0;
  int32_t NumSrcIndexes = 0;
  bool CollatedCollectionWithPotentialStringIdExists = false;
};

class AllowedDstWritesEvent final : public Event, public SharedEvent {
 public:
  std::string Name() const override { return "Allowed writes to destination"; }
  std::string JSON() const override;
  int64_t EstimatedTotalBytes = 0;
  int64_t NumCollections = 0;
};

class ExitedWithErrorEvent final : public Event, public SharedProgressEvent {
 public:
  std::string Name() const override { return "Exited with error"; }
  std::string JSON() const override;
  std::string ErrorMessage;
  std::vector<std::string> ErrorLabels;
};

// The event's properties as a JSON object text; an error when the event cannot be written.
base::Result<std::string> ConvertEventToSegmentProperties(const Event& event);

// One tracked event on its way to the analytics service.
struct TrackMessage {
  std::string AnonymousID;
  std::string Event;
  std::string PropertiesJSON;
};

class SegmentClient {
 public:
  virtual ~SegmentClient() = default;
  // Sends what is queued and stops the sending thread.
  virtual base::Error Close() = 0;
  // Stops the sending thread without waiting for the service: the request in flight is cancelled, and what was
  // still queued is returned unsent.
  virtual std::deque<TrackMessage> Abandon() = 0;
  virtual base::Error Enqueue(TrackMessage msg) = 0;
};

// Where and how events are sent. Every address is a setting: tests point Endpoint at a loopback server.
struct AnalyticsSettings {
  std::string Endpoint = "https://api.segment.io";
  std::string WriteKey;  // empty: the build's key
  int BatchSize = 1;
  std::chrono::nanoseconds FlushInterval = std::chrono::seconds(5);
  // Events waiting beyond this are refused rather than held.
  size_t MaxQueuedEvents = 1000;
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(10);
  // How long closing the client (at shutdown) still sends what is queued; then the request in flight is cancelled
  // and the rest is dropped, so that an unreachable service cannot hold the process's exit.
  std::chrono::nanoseconds CloseBudget = std::chrono::seconds(5);
  // Times the two waits above and stamps what is sent; null: the system clock.
  base::Clock* Clock = nullptr;
};

// The build's write key: 32 letters and digits, set when the build is configured.
std::string_view BuildWriteKey();

class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual labelederror::LabeledError Connect() = 0;
  virtual labelederror::LabeledError Track(const Event* event) = 0;
};

class NoOperationTelemetry final : public Telemetry {
 public:
  labelederror::LabeledError Connect() override { return nullptr; }
  labelederror::LabeledError Track(const Event*) override { return nullptr; }
};

class SegmentTelemetry final : public Telemetry {
 public:
  SegmentTelemetry(const logger::Logger& log, quarnlib::uuid::UUID processUUID, AnalyticsSettings settings = {});
  ~SegmentTelemetry() override;

  // A new analytics client; the one it replaces (from an earlier start-up) is stopped without being drained,
  // its unsent events handed to the new one, so resumes neither pile up sending threads nor wait for the
  // analytics service.
  labelederror::LabeledError Connect() override;
  labelederror::LabeledError Track(const Event* event) override;

 private:
  logger::Logger logger_;
  const quarnlib::uuid::UUID processUUID_;
  const AnalyticsSettings settings_;
  mutable base::Mutex mu_;
  std::shared_ptr<SegmentClient> Client_ GUARDED_BY(mu_);
};

}  // namespace kelvane::telemetry
