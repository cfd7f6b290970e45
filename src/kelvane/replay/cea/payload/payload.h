#pragma once
// The messages of a replay pipeline: what the reader hands the dispatcher and what the dispatcher hands each
// processor. They travel by value and are moved along the queues, so an event's bytes are never copied on the
// way from the reader to its applier.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::cea::payload {

// A change event as the stream delivered it, with its source collection UUID (none for an event without one,
// such as a view's or a database drop).
struct DispatchEvent {
  quarn::bson::Raw Event;
  std::optional<quarnlib::uuid::UUID> CollectionUUID;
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

// One event for a processor's applier; both fields taken over from the DispatchEvent.
struct ApplyEvent {
  quarn::bson::Raw Event;
  std::optional<quarnlib::uuid::UUID> CollectionUUID;
  static constexpr std::string_view Action = "applyEvent";
};

// Apply what is held, then release one unit of the checkpoint barrier stored under the key.
struct FlushEventsAndReleaseBatchBoundary {
  std::optional<int64_t> CheckpointBoundaryKey;
  static constexpr std::string_view Action = "flushEventsAndReleaseBatchBoundary";
};

using DispatcherToProcessor = std::variant<ApplyEvent, FlushEventsAndReleaseBatchBoundary>;
std::string_view DispatcherToProcessorAction(const DispatcherToProcessor& msg);

}  // namespace kelvane::cea::payload
