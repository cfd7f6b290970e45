/*
 * Turns each logger record into an ordered list of key-value pairs. A serializer starts with the
 * record's fixed fields, then adds the caller's extra pairs and the fields that may be absent;
 * where the extra pairs fall among them differs between serializers. Ports pass through one shared
 * helper, so unusable port text costs the list one field and not the whole record.
 */
#include "quarn-driver/internal/logger/serialize.h"

#include <limits>

#include "base/parse_number.h"

namespace quarn::internal::logger {

namespace {

// A port is logged only when it reads as a decimal number within the signed 32-bit range.
void addPort(KeyValues* kv, const std::string& port) {
  auto n = base::ParseInt64(port);
  // "27017" becomes the number 27017, while "3000000000" parses but exceeds 2147483647 and is
  // dropped, as is text that does not parse.
  if (!n.ok() || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return;
  kv->Add("serverPort", *n);
}

}  // namespace

KeyValues SerializeCommand(const Command& cmd, const KeyValues& extra) {
  KeyValues kv{
      {"commandName", cmd.Name},
      {"databaseName", cmd.DatabaseName},
      {"driverConnectionId", cmd.DriverConnectionID},
      {"message", cmd.Message},
      {"operationId", int64_t{cmd.OperationID}},
      {"requestId", cmd.RequestID},
      {"serverHost", cmd.ServerHost},
  };
  kv.Append(extra);
  addPort(&kv, cmd.ServerPort);
  // An absent id leaves its key out altogether instead of logging a placeholder.
  if (cmd.ServerConnectionID) kv.Add("serverConnectionId", *cmd.ServerConnectionID);
  if (cmd.ServiceID) kv.Add("serviceId", cmd.ServiceID->Hex());
  return kv;
}

KeyValues SerializeConnection(const Connection& conn, const KeyValues& extra) {
  KeyValues kv{{"message", conn.Message}, {"serverHost", conn.ServerHost}};
  kv.Append(extra);
  addPort(&kv, conn.ServerPort);
  return kv;
}

KeyValues SerializeServer(const Server& srv, const KeyValues& extra) {
  KeyValues kv{
      {"driverConnectionId", srv.DriverConnectionID},
      {"message", srv.Message},
      {"serverHost", srv.ServerHost},
      {"topologyId", srv.TopologyID.Hex()},
  };
  if (srv.ServerConnectionID) kv.Add("serverConnectionId", *srv.ServerConnectionID);
  addPort(&kv, srv.ServerPort);
  // The extra pairs go last here, whereas the command and connection serializers put them before
  // the port.
  kv.Append(extra);
  return kv;
}

KeyValues SerializeTopology(const Topology& topo, const KeyValues& extra) {
  KeyValues kv{{"topologyId", topo.ID.Hex()}};
  kv.Append(extra);
  return kv;
}

KeyValues SerializeServerSelection(const ServerSelection& sel, const KeyValues& extra) {
  KeyValues kv{
      {"selector", sel.Selector},
      {"operation", sel.Operation},
      {"topologyDescription", sel.TopologyDescription},
  };
  if (sel.OperationID) kv.Add("operationId", int64_t{*sel.OperationID});
  kv.Append(extra);
  return kv;
}

}  // namespace quarn::internal::logger
