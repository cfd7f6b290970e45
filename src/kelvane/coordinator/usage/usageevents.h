#pragma once
// The coordinator's usage events: UsageEvents, which builds each event from what the coordinator holds and
// hands it to the telemetry client, and its pieces: the kinds of the events built from the shared properties
// (one table row each), the redacted host information of a cluster, the host figures of the initialised event
// and the one debug line every failure ends in. An event never changes the sync, so its failures are only
// logged.
//
// The pieces are pure apart from GetRedactedHostInfoForTelemetry (one command) and readHostFigures (the host's
// figures); thread-safe. UsageEvents reads its narrow record, the owned partitions and the verifier through their
// public accessors, as safely as they are.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/config/options/options.h"
#include "kelvane/coordinator/operations/start_request.h"
#include "kelvane/coordinator/owned_partitions/owned_partitions.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/coordinator/statistics/statistics.h"
#include "kelvane/coordinator/telemetry/telemetry.h"
#include "kelvane/coordinator/verification/verification.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::coordinator::usage {

// The events made of the shared properties, numbered as the event builder knows them; any other number is
// refused by the builder.
enum class SharedEventType : int {
  AllowedDstWrites = 1,
  Committed = 2,
  EnteredCC = 3,
  EnteredCEA = 4,
  ExitedWithError = 5,
  Heartbeat = 6,
  Paused = 7,
  Resumed = 8,
  StartedCommit = 9,
  Reversed = 10,
};

// The short name of the event in the failure line ("heartbeat", "started commit", ...); empty for a number
// outside the list.
std::string_view SharedEventLabel(SharedEventType t);

// Short names of the two events that are not shared-property events.
inline constexpr std::string_view kInitializedLabel = "initialized";
inline constexpr std::string_view kStartedLabel = "started";

// {hostInfo: 1} of one cluster as three maps, with the member's host name replaced.
struct RedactedHostInfo {
  quarn::bson::primitive::M System;
  quarn::bson::primitive::M Os;
  quarn::bson::primitive::M Extra;
  // {"System": {...}, "Os": {...}, "Extra": {...}}, values in relaxed Extended JSON.
  std::string JSON() const;
};
inline constexpr std::string_view kRedacted = "<REDACTED>";

// The host information of the client's cluster, retried for transient errors under a copy of the policy.
std::pair<RedactedHostInfo, labelederror::LabeledError> GetRedactedHostInfoForTelemetry(
    const opcontext::C& ctx, const access::handles::UnsafeClient& client, const retry::Retryer& retryer);

// The reply of {hostInfo: 1} decoded and redacted; an error when a part is not a document.
std::pair<RedactedHostInfo, labelederror::LabeledError> RedactHostInfoReply(const quarn::bson::Raw& reply);

// The debug line of a usage event that could not be built or sent.
void logTelemetryError(const opcontext::C& ctx, std::string_view eventLabel, const labelederror::LabeledError& err);

// The options record as the initialised event reports it: every field under its own name, the hidden flags
// as a record of their own, durations in nanoseconds, absent values null. The caller redacts the connection
// strings first.
std::string OptionsJSON(const options::Options& opts);

// The host's physical memory in bytes and its logical processors.
struct HostFigures {
  uint64_t TotalMemory = 0;
  uint64_t FreeMemory = 0;
  int NumCPUs = 0;
};
HostFigures readHostFigures();

class UsageEvents {
 public:
  // What the events report: the migration's record, the partitions this instance owns and the embedded
  // verifier's progress; all three outlive this object (the coordinator owns them).
  UsageEvents(const UsageRecord& record, const owned_partitions::OwnedPartitions& partitions,
              const verification::EmbeddedVerification& verification)
      : record_(record), partitions_(partitions), verification_(verification) {}
  UsageEvents(const UsageEvents&) = delete;
  UsageEvents& operator=(const UsageEvents&) = delete;

  void sendInitializedEvent(const opcontext::C& ctx) const;
  void sendStartedEvent(const opcontext::C& ctx, int srcNumShards, int dstNumShards,
                        const coordinator::operations::StartRequest& req) const;
  void sendEnteredCCEvent(const opcontext::C& ctx) const;
  void sendEnteredCEAEvent(const opcontext::C& ctx) const;
  void sendPausedEvent(const opcontext::C& ctx) const;
  void sendResumedEvent(const opcontext::C& ctx) const;
  void sendStartedCommitEvent(const opcontext::C& ctx) const;
  void sendAllowedDstWritesEvent(const opcontext::C& ctx) const;
  void sendCommittedEvent(const opcontext::C& ctx) const;
  void sendReversedEvent(const opcontext::C& ctx) const;
  void sendHeartbeatEvent(const opcontext::C& ctx) const;
  void sendExitedWithErrorEvent(const opcontext::C& ctx, const labelederror::LabeledError& err) const;
  // Builds and tracks one event of the shared properties; errMsg fills the exited-with-error event. A kind
  // outside the table is refused.
  labelederror::LabeledError sendSharedEventWithErrMsg(const opcontext::C& ctx, usage::SharedEventType t,
                                                       const labelederror::LabeledError& errMsg) const;

 private:
  labelederror::LabeledError track(const telemetry::Event& event) const;
  labelederror::LabeledError buildAndSendStartedEvent(const opcontext::C& ctx, int srcNumShards, int dstNumShards,
                                                      const coordinator::operations::StartRequest& req) const;
  void sendShared(const opcontext::C& ctx, usage::SharedEventType t,
                  const labelederror::LabeledError& errMsg = nullptr) const;

  const UsageRecord& record_;
  const owned_partitions::OwnedPartitions& partitions_;
  const verification::EmbeddedVerification& verification_;
};

}  // namespace kelvane::coordinator::usage
