#pragma once
// Command monitoring: the events a client's command monitor receives around every command. The monitor's
// routines are called synchronously on the task that runs the command, from several tasks at once; they
// must be thread-safe and must not call back into the driver object that reports them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bsoncore/owned_document.h"

namespace quarn::event {

// The command of a started event, read like a document. The executor may hand it over unbuilt, as the routine
// that builds it: a command whose documents went as a sequence is shown with them, and a monitor that only
// reads the name must not pay for copying a whole batch. The routine reads the message being sent, so it runs
// at most once, on the first read, which must come during the monitor's call; a copy is built first and may
// be kept. Reading is thread-safe.
class MonitoredCommand {
 public:
  MonitoredCommand() = default;
  MonitoredCommand(bsoncore::OwnedDocument doc) : doc_(std::move(doc)) {}  // NOLINT(implicit): a built command
  static MonitoredCommand Deferred(std::function<bsoncore::OwnedDocument()> build) {
    MonitoredCommand c;
    c.pending_ = std::make_unique<Pending>();
    c.pending_->build = std::move(build);
    return c;
  }
  MonitoredCommand(const MonitoredCommand& other) : doc_(other.Get()) {}
  MonitoredCommand& operator=(const MonitoredCommand& other) {
    if (this != &other) {
      doc_ = other.Get();
      pending_.reset();
    }
    return *this;
  }
  MonitoredCommand(MonitoredCommand&&) noexcept = default;
  MonitoredCommand& operator=(MonitoredCommand&&) noexcept = default;

  const bsoncore::OwnedDocument& Get() const {
    if (pending_) std::call_once(pending_->once, [this] { doc_ = pending_->build(); });
    return doc_;
  }
  bsoncore::Document View() const { return Get().View(); }
  bsoncore::ByteView bytes() const { return Get().bytes(); }
  bool empty() const { return Get().empty(); }

 private:
  struct Pending {
    std::once_flag once;
    std::function<bsoncore::OwnedDocument()> build;
  };
  std::unique_ptr<Pending> pending_;
  mutable bsoncore::OwnedDocument doc_;
};

struct CommandStartedEvent {
  MonitoredCommand Command;  // empty when redacted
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
