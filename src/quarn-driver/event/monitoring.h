#pragma once
// Command monitoring: the events a client's command monitor receives around every command. The monitor's
// routines are called synchronously on the task that runs the command, from several tasks at once; they
// must be thread-safe and must not call back into the driver object that reports them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bsoncore/owned_document.h"

namespace quarn::event {

struct CommandStartedEvent {
  bsoncore::OwnedDocument Command;  // empty when redacted
  std::string DatabaseName;
  std::string CommandName;
  int64_t RequestID = 0;
  std::string ConnectionID;
  std::optional<int32_t> ServerConnectionID;  // only when the id fits 32 bits
  std::optional<int64_t> ServerConnectionID64;
  std::optional<bson::primitive::ObjectID> ServiceID;
};

struct CommandFinishedEvent {
  int64_t DurationNanos = 0;
  std::chrono::nanoseconds Duration{0};
  std::string CommandName;
  std::string DatabaseName;
  int64_t RequestID = 0;
  std::string ConnectionID;
  std::optional<int32_t> ServerConnectionID;
  std::optional<int64_t> ServerConnectionID64;
  std::optional<bson::primitive::ObjectID> ServiceID;
};

struct CommandSucceededEvent : CommandFinishedEvent {
  bsoncore::OwnedDocument Reply;  // empty when redacted
};

struct CommandFailedEvent : CommandFinishedEvent {
  std::string Failure;
};

struct CommandMonitor {
  std::function<void(const base::Context&, const CommandStartedEvent&)> Started;
  std::function<void(const base::Context&, const CommandSucceededEvent&)> Succeeded;
  std::function<void(const base::Context&, const CommandFailedEvent&)> Failed;
};

}  // namespace quarn::event
