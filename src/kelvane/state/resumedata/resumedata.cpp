/*
 * Holds the in-memory side of the resume data: the table of allowed state changes, the phase
 * history, the event counters and the values a new record starts with. A state change is meant to
 * go through ValidateStateTransition, which reports a refusal as an error, and then
 * TransitionState, which asserts the same table. Nothing here writes to the database, so each
 * change lasts only once one of the Persist methods has stored it. The methods take no lock, so
 * callers must keep concurrent changes apart.
 */
#include "kelvane/state/resumedata/resumedata.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/format.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/core/logviews/quarnlib_views.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarnlib/qmaps/qmaps.h"
#include "quarnlib/resumetoken/resumetoken.h"

namespace kelvane::state::resumedata {

// A state is stored as its bare name, not as a document or number, so renaming a state changes the
// stored format.
base::Result<quarn::bson::MarshaledValue> State::MarshalBSONValue() const { return quarn::bson::MarshalValue(name_); }

base::Status State::UnmarshalBSONValue(quarn::bson::bsontype::Type t, std::span<const uint8_t> data) {
  return quarn::bson::UnmarshalValue(t, data, name_);
}

// Failed has no row and is therefore final. No state lists itself, so Running to Running is
// refused. The full cycle is Idle, Running, Committing, Committed, Reversing and Running again.
// The table is allocated once and never freed, so it stays usable during static destruction.
const std::map<State, std::vector<State>>& validStateTransitions() {
  static const auto* table = new std::map<State, std::vector<State>>{
      {Idle, {Running}},           {Running, {Paused, Committing}}, {Paused, {Running}},
      {Committing, {Committed, Failed}}, {Committed, {Reversing}},  {Reversing, {Running}},
  };
  return *table;
}

namespace {

bool transitionAllowed(const State& from, const State& to) {
  auto it = validStateTransitions().find(from);
  if (it == validStateTransitions().end()) return false;
  for (const State& s : it->second) {
    if (s == to) return true;
  }
  return false;
}

}  // namespace

uint64_t GetTotalEvents(const EventsPerOpType& events) {
  uint64_t total = 0;
  for (const auto& [op, n] : events) total += n;
  return total;
}

// An empty token and an absent timestamp are both logged as "<nil>"; a timestamp of T 5 and I 2
// appears as "{T:5 I:2}".
void ChangeStreamResumeInfo::MarshalZerologObject(logger::Event& e) const {
  if (ChangeStreamResumeToken.empty()) {
    e.Str("resumeToken", "<nil>");
  } else {
    const quarnlib::resumetoken::ResumeToken token(
        std::vector<uint8_t>(ChangeStreamResumeToken.bytes().begin(), ChangeStreamResumeToken.bytes().end()));
    e.Object("resumeToken", logviews::ResumeTokenObject(token));
  }
  if (LastEventTs) {
    e.Str("lastEventTs", fmt::format("{{T:{} I:{}}}", LastEventTs->T, LastEventTs->I));
  } else {
    e.Str("lastEventTs", "<nil>");
  }
}

std::string DirectionMapping::String() const { return "source: " + Source + ", destination: " + Destination; }

labelederror::LabeledError ResumeData::ValidateStateTransition(const state::resumedata::State& from,
                                                               const state::resumedata::State& to) const {
  // The caller's view of the current state must match the real one before the table is consulted.
  // This error names the actual State, the next one the requested step.
  if (State != from) {
    return labelederror::NewFromError(
        base::MakeError<errors::InvalidStateTransitionError>(State.String(), to.String(), from.String()));
  }
  if (!transitionAllowed(from, to)) {
    return labelederror::NewFromError(
        base::MakeError<errors::InvalidStateTransitionError>(from.String(), to.String(), from.String()));
  }
  return nullptr;
}

void ResumeData::TransitionState(const opcontext::C& ctx, const state::resumedata::State& to,
                                 testtracker::TestTracker* tracker) {
  ctx.Logger().Debug().Msgf("Transitioning the state to {}.", base::QuoteBackquote(to.String()));
  // Checked before the assignment, so a forbidden step leaves State as it was.
  invariant::Assert(&ctx, transitionAllowed(State, to),
                    "Failed to perform state transition from {} to {}, caller should validate state transition.",
                    State.String(), to.String());
  State = to;
  testtracker::Track(tracker, testtracker::Field::State, State);
}

// Changes the phase and appends it to the history in memory; PersistPhaseUpdate stores both.
void ResumeData::UpdatePhase(const opcontext::C& ctx, const phase::Phase& newPhase,
                             testtracker::TestTracker* tracker) {
  ctx.Logger().Debug().Msgf("Updating the in-memory phase from {} to {}.", base::QuoteBackquote(Phase.String()),
                            base::QuoteBackquote(newPhase.String()));
  Phase = newPhase;
  const auto now = ctx.Context().GetClock().WallNow();
  const auto seconds =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (!PhaseTransitions) PhaseTransitions.emplace();
  uint32_t increment = 0;
  // Keeps timestamps distinct within one second: three changes in second 100 get (100, 0), (100,
  // 1) and (100, 2), and one in second 101 starts again at (101, 0).
  if (!PhaseTransitions->empty() && PhaseTransitions->back().Ts.T == seconds) {
    increment = PhaseTransitions->back().Ts.I + 1;
  }
  PhaseTransitions->push_back(PhaseTransition{newPhase, quarn::bson::primitive::Timestamp{seconds, increment}});
  testtracker::Track(tracker, testtracker::Field::Phase, Phase);
}

// Adds to the running totals, so pass only events not counted before: 3 held plus 2 new gives 5.
void ResumeData::AugmentCRUDEventsPerOpType(const EventsPerOpType& newEvents) {
  if (!CRUDEventsReceivedPerOpType) CRUDEventsReceivedPerOpType.emplace();
  for (const auto& [op, n] : newEvents) quarnlib::qmaps::AddToMapValue(&*CRUDEventsReceivedPerOpType, op, n);
}

void ResumeData::AugmentDDLEventsPerOpType(const EventsPerOpType& newEvents) {
  if (!DDLEventsReceivedPerOpType) DDLEventsReceivedPerOpType.emplace();
  for (const auto& [op, n] : newEvents) quarnlib::qmaps::AddToMapValue(&*DDLEventsReceivedPerOpType, op, n);
}

EventsPerOpType ResumeData::GetEventsReceivedPerOpType() const {
  EventsPerOpType out;
  if (CRUDEventsReceivedPerOpType) out = *CRUDEventsReceivedPerOpType;
  if (DDLEventsReceivedPerOpType) {
    for (const auto& [op, n] : *DDLEventsReceivedPerOpType) out[op] = n;
  }
  return out;
}

ResumeData NewResumeData(std::string_view kelvaneID) {
  ResumeData rd;
  rd.BootstrapData.ResumeDataReversalCount = 1;
  rd.KelvaneID = std::string(kelvaneID);
  // Assigned directly rather than through UpdatePhase, so the starting phase leaves no entry in
  // PhaseTransitions.
  rd.Phase = phase::Uninitialized;
  rd.State = Idle;
  return rd;
}

}  // namespace kelvane::state::resumedata
