#pragma once
// The messages of a replay pipeline: what the reader hands the dispatcher and what the dispatcher hands each
// processor. They travel by value and are moved along the queues, so an event's bytes are never copied on the
// way from the reader to its applier, nor decoded again: the reader decodes an event once, when it makes its
// DispatchEvent, and the record travels with the bytes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "kelvane/replay/event/event.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::replay::pipeline {

// A change event for the dispatcher: made (and decoded) by the reader.
struct DispatchEvent : event::ChangeEvent {
  using event::ChangeEvent::ChangeEvent;
  static constexpr std::string_view Action = "dispatchEvent";
};

// A read of the stream returned no event: the stream's resume token and its time.
struct UpdateResumeInfo {
  quarn::bson::Raw ResumeToken;
  std::optional<quarn::bson::primitive::Timestamp> ResumeTokenTs;
  static constexpr std::string_view Action = "updateResumeInfo";
};

// The reader closed a stream it ran up to an end time: apply and persist everything so far.
struct DoCheckpoint {
  static constexpr std::string_view Action = "doCheckpoint";
};

using ReaderToDispatcher = std::variant<DispatchEvent, UpdateResumeInfo, DoCheckpoint>;
std::string_view ReaderToDispatcherAction(const ReaderToDispatcher& msg);

// One event for a processor's applier; the event taken over from the DispatchEvent.
struct ApplyEvent : event::ChangeEvent {
  using event::ChangeEvent::ChangeEvent;
  ApplyEvent() = default;
  explicit ApplyEvent(DispatchEvent&& msg) : event::ChangeEvent(std::move(msg)) {}
  static constexpr std::string_view Action = "applyEvent";
};

// Apply what is held, then release one unit of the checkpoint barrier stored under the key.
struct FlushEventsAndReleaseBatchBoundary {
  std::optional<int64_t> CheckpointBoundaryKey;
  static constexpr std::string_view Action = "flushEventsAndReleaseBatchBoundary";
};

using DispatcherToProcessor = std::variant<ApplyEvent, FlushEventsAndReleaseBatchBoundary>;
std::string_view DispatcherToProcessorAction(const DispatcherToProcessor& msg);

}  // namespace kelvane::replay::pipeline
