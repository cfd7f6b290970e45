#pragma once
// Resume data: where one instance of the sync stands (its state in the migration's state machine, its phase
// and the history of its phase changes, where its change streams resume, the change events it received, the
// direction of the migration and how often it was reversed), kept as one document per instance in the
// "resumeData" collection of the metadata database on the destination.
//
// A ResumeData record has no lock of its own: the synced-metadata guard serialises every task that reads or
// changes the shared one, and runs the writes below on a private copy.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/runtime/phase/phase.h"
#include "kelvane/runtime/testtracker/testtracker.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::state::resumedata {

inline constexpr std::string_view ResumeDataCollName = "resumeData";

// The state of a migration as one instance sees it. Stored as its text.
class State {
 public:
  State() = default;
  explicit State(std::string_view name) : name_(name) {}
  const std::string& String() const { return name_; }

  base::Result<quarn::bson::MarshaledValue> MarshalBSONValue() const;
  base::Status UnmarshalBSONValue(quarn::bson::bsontype::Type t, std::span<const uint8_t> data);

  friend auto operator<=>(const State&, const State&) = default;

 private:
  std::string name_;
};

inline const State Idle{"IDLE"};
inline const State Running{"RUNNING"};
inline const State Paused{"PAUSED"};
inline const State Committing{"COMMITTING"};
inline const State Committed{"COMMITTED"};
inline const State Failed{"FAILED"};
inline const State Reversing{"REVERSING"};

// The states each state may move to. "FAILED" has no entry: nothing leaves it.
const std::map<State, std::vector<State>>& validStateTransitions();

// How many change events of each operation type arrived ("insert", "update", ...). Counts are stored as
// 64-bit integers.
using EventsCount = uint32_t;
using EventsPerOpType = std::map<std::string, EventsCount>;
uint64_t GetTotalEvents(const EventsPerOpType& events);

// The part of the document read before anything else: which cluster is the destination is decided by it.
struct BootstrapData {
  uint32_t ResumeDataReversalCount = 0;
};
QUARN_BSON_RECORD(BootstrapData, (ResumeDataReversalCount, R"(bson:"resumeDataReversalCount")"));

// Where one change stream resumes.
struct ChangeStreamResumeInfo {
  // The raw resume-token document; left out of the stored document when empty.
  quarn::bson::Raw ChangeStreamResumeToken;
  // The cluster time of the last event received; null when none.
  std::optional<quarn::bson::primitive::Timestamp> LastEventTs;

  // "resumeToken" (the token's fields, or "<nil>") and "lastEventTs" ({T:… I:…}, or "<nil>").
  void MarshalZerologObject(logger::Event& e) const;
  friend bool operator==(const ChangeStreamResumeInfo&, const ChangeStreamResumeInfo&) = default;
};
QUARN_BSON_RECORD(ChangeStreamResumeInfo, (ChangeStreamResumeToken, R"(bson:"changeStreamResumeToken,omitempty")")(
                                              LastEventTs, R"(bson:"lastEventTs")"));

// One entry of the phase history. The timestamp's seconds are the wall-clock Unix seconds of the change,
// its increment the change's ordinal within that second.
struct PhaseTransition {
  phase::Phase Phase;
  quarn::bson::primitive::Timestamp Ts;
  friend bool operator==(const PhaseTransition&, const PhaseTransition&) = default;
};
QUARN_BSON_RECORD(PhaseTransition, (Phase, R"(bson:"phase")")(Ts, R"(bson:"ts")"));

// The names under which the start request named the two clusters; swapped by each reversal.
struct DirectionMapping {
  std::string Source;
  std::string Destination;

  // "source: <name>, destination: <name>".
  std::string String() const;
  friend bool operator==(const DirectionMapping&, const DirectionMapping&) = default;
};
QUARN_BSON_RECORD(DirectionMapping, (Source, R"(bson:"source")")(Destination, R"(bson:"destination")"));

struct ResumeData {
  state::resumedata::BootstrapData BootstrapData;
  std::string KelvaneID;
  phase::Phase Phase;
  ChangeStreamResumeInfo CRUDResumeInfo;
  ChangeStreamResumeInfo DDLResumeInfo;
  state::resumedata::State State;
  state::resumedata::DirectionMapping DirectionMapping;
  std::optional<EventsPerOpType> CRUDEventsReceivedPerOpType;
  std::optional<EventsPerOpType> DDLEventsReceivedPerOpType;
  std::optional<std::vector<PhaseTransition>> PhaseTransitions;

  // ---- The record alone (no database) ------------------------------------------------------------------

  // Nil when the record is in `from` and the table allows from → to; otherwise an
  // InvalidStateTransitionError (as a labelled error without labels).
  labelederror::LabeledError ValidateStateTransition(const state::resumedata::State& from, const state::resumedata::State& to) const;
  // Moves to `to`; a move the table refuses is an invariant failure (callers validate first).
  void TransitionState(const opcontext::C& ctx, const state::resumedata::State& to, testtracker::TestTracker* tracker);
  // Sets the phase and appends it to the history, stamped with the context clock's wall time.
  void UpdatePhase(const opcontext::C& ctx, const phase::Phase& newPhase, testtracker::TestTracker* tracker);
  bool ValidatePhaseChange(const phase::Phase& expectedPhase) const { return Phase == expectedPhase; }
  void AugmentCRUDEventsPerOpType(const EventsPerOpType& newEvents);
  void AugmentDDLEventsPerOpType(const EventsPerOpType& newEvents);
  // The CRUD counts, then the DDL counts (a type in both takes the DDL count).
  EventsPerOpType GetEventsReceivedPerOpType() const;
  std::string StartLog() const { return Phase.StartLog(); }
  std::string FinishLog() const { return Phase.FinishLog(); }
  opcontext::FailpointName Failpoint() const { return Phase.Failpoint(); }
  const std::string& String() const { return Phase.String(); }

  // ---- The stored document ("resumeData" of the metadata database) -------------------------------------
  // Inside a transaction (isTxn) each write runs once; otherwise under the retry policy for transient errors.

  // Replaces the whole document (upsert).
  labelederror::LabeledError Persist(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                     const retry::Retryer& retryer, bool isTxn) const;
  // Single fields of an existing document; a missing document is the driver's no-documents error.
  labelederror::LabeledError PersistStateUpdate(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                                const retry::Retryer& retryer, bool isTxn) const;
  // "syncPhase", then the whole "phaseTransitions".
  labelederror::LabeledError PersistPhaseUpdate(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                                const retry::Retryer& retryer, bool isTxn) const;
  // Both change-stream resume positions; nothing is written without a client.
  labelederror::LabeledError PersistResumeStreamInfo(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                                     const retry::Retryer& retryer, bool inTxn) const;
  // Deletes the document of dataID on the cluster behind the source client (after a reversal, the former
  // destination). This record is not consulted.
  labelederror::LabeledError Delete(const opcontext::C& ctx, const access::handles::SourceClient& sourceClient,
                                    std::string_view dataID, const retry::Retryer& retryer) const;
};
QUARN_BSON_RECORD(ResumeData,
                  (BootstrapData, R"(bson:",inline")")(KelvaneID, R"(bson:"_id")")(Phase, R"(bson:"syncPhase")")(
                      CRUDResumeInfo, R"(bson:"crudChangeStreamResumeInfo")")(
                      DDLResumeInfo, R"(bson:"ddlChangeStreamResumeInfo")")(State, R"(bson:"state")")(
                      DirectionMapping, R"(bson:"directionMapping")")(
                      CRUDEventsReceivedPerOpType, R"(bson:"crudEventsReceivedPerOpType")")(
                      DDLEventsReceivedPerOpType, R"(bson:"ddlEventsReceivedPerOpType")")(
                      PhaseTransitions, R"(bson:"phaseTransitions")"));

// The fresh record of an instance: reversal count 1, "uninitialized", "IDLE", no tokens, no counts, no
// history.
ResumeData NewResumeData(std::string_view kelvaneID);

// The bootstrap data of an instance (linearizable read from the primary); reversal count 0 when it has no
// document.
std::pair<BootstrapData, labelederror::LabeledError> GetPersistedBootstrapData(const opcontext::C& ctx,
                                                                               const retry::Retryer& retryer,
                                                                               const access::handles::DestinationClient& dstClient,
                                                                               std::string_view id);
// An instance's record, polled every 200 ms until it appears or `timeout` has passed (a time-out of 0 makes
// one attempt); then the default when one is given, else the time-out error.
std::pair<ResumeData, labelederror::LabeledError> GetResumeDataByKelvaneID(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& dstClient,
    std::string_view id, base::Duration timeout, const std::optional<ResumeData>& defaultResumeData);
// The reversal count of an instance on either cluster (0 when it has no document there).
std::pair<uint32_t, labelederror::LabeledError> GetResumeDataReversalCount(const opcontext::C& ctx,
                                                                           const retry::Retryer& retryer,
                                                                           const access::handles::UnsafeClient& client,
                                                                           std::string_view dataID);
// Creates the collection; one that exists already counts as created.
labelederror::LabeledError CreateResumeDataColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                const retry::Retryer& retryer);
// The resume data's step of the metadata format upgrade: the document needs no change.
inline labelederror::LabeledError UpgradeMetadata(const opcontext::C&) { return nullptr; }

}  // namespace kelvane::state::resumedata
