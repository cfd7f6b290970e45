#pragma once
// The records that the command, topology, server-selection and pool loggers hand over, and the serializers
// that turn each into the ordered pairs a sink receives. Pure functions; thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/internal/logger/logger.h"

namespace quarn::internal::logger {

// A duration as the whole (truncated) milliseconds of a "durationMS" field.
inline int64_t DurationMS(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct Command {
  uint64_t DriverConnectionID = 0;
  std::string Name;
  std::string DatabaseName;
  std::string Message;
  int32_t OperationID = 0;
  int64_t RequestID = 0;
  std::optional<int64_t> ServerConnectionID;
  std::string ServerHost;
  std::string ServerPort;
  std::optional<bson::primitive::ObjectID> ServiceID;
};

struct Connection {
  std::string Message;
  std::string ServerHost;
  std::string ServerPort;
};

struct Server {
  uint64_t DriverConnectionID = 0;
  bson::primitive::ObjectID TopologyID;
  std::string Message;
  std::optional<int64_t> ServerConnectionID;
  std::string ServerHost;
  std::string ServerPort;
};

struct Topology {
  bson::primitive::ObjectID ID;
  std::string Message;
};

struct ServerSelection {
  std::string Selector;
  std::optional<int32_t> OperationID;
  std::string Operation;
  std::string TopologyDescription;
};

KeyValues SerializeCommand(const Command& cmd, const KeyValues& extra);
KeyValues SerializeConnection(const Connection& conn, const KeyValues& extra);
KeyValues SerializeServer(const Server& srv, const KeyValues& extra);
KeyValues SerializeTopology(const Topology& topo, const KeyValues& extra);
KeyValues SerializeServerSelection(const ServerSelection& sel, const KeyValues& extra);

}  // namespace quarn::internal::logger
