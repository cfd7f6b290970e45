#pragma once
// Server and topology monitoring: the events a client's ServerMonitor receives about servers (opening,
// heartbeats, description changes, closing) and topologies (opening, description changes, closing). One fresh
// record per publication, handed over synchronously on the publishing task. Callbacks may be called from
// several servers' monitor tasks at once: they must be thread-safe and must never call back into the object
// that reports them. A slow callback delays that server's heartbeats.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "quarn-driver/address/address.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/description/topology.h"

namespace quarn::event {

struct ServerDescriptionChangedEvent {
  address::Address Address{""};
  bson::primitive::ObjectID TopologyID;
  description::Server PreviousDescription;
  description::Server NewDescription;
};

struct ServerOpeningEvent {
  address::Address Address{""};
  bson::primitive::ObjectID TopologyID;
};

struct ServerClosedEvent {
  address::Address Address{""};
  bson::primitive::ObjectID TopologyID;
};

struct TopologyDescriptionChangedEvent {
  bson::primitive::ObjectID TopologyID;
  description::Topology PreviousDescription;
  description::Topology NewDescription;
};

struct TopologyOpeningEvent {
  bson::primitive::ObjectID TopologyID;
};

struct TopologyClosedEvent {
  bson::primitive::ObjectID TopologyID;
};

struct ServerHeartbeatStartedEvent {
  std::string ConnectionID;
  bool Awaited = false;  // an awaited or streamed heartbeat
};

// What every finished heartbeat reports.
struct ServerHeartbeatFinishedEvent {
  int64_t DurationNanos = 0;
  std::chrono::nanoseconds Duration{0};
  std::string ConnectionID;
  bool Awaited = false;
};

struct ServerHeartbeatSucceededEvent : ServerHeartbeatFinishedEvent {
  description::Server Reply;
};

struct ServerHeartbeatFailedEvent : ServerHeartbeatFinishedEvent {
  base::Error Failure;
};

// Every callback is optional.
struct ServerMonitor {
  std::function<void(const ServerDescriptionChangedEvent&)> ServerDescriptionChanged;
  std::function<void(const ServerOpeningEvent&)> ServerOpening;
  std::function<void(const ServerClosedEvent&)> ServerClosed;
  std::function<void(const TopologyDescriptionChangedEvent&)> TopologyDescriptionChanged;
  std::function<void(const TopologyOpeningEvent&)> TopologyOpening;
  std::function<void(const TopologyClosedEvent&)> TopologyClosed;
  std::function<void(const ServerHeartbeatStartedEvent&)> ServerHeartbeatStarted;
  std::function<void(const ServerHeartbeatSucceededEvent&)> ServerHeartbeatSucceeded;
  std::function<void(const ServerHeartbeatFailedEvent&)> ServerHeartbeatFailed;
};

}  // namespace quarn::event
