/*
 * Turns driver events into log lines. Each create function returns a monitor whose callbacks hold
 * their own copy of the logger, so the caller's logger object may go away first. Command events
 * are filtered by name and logged at debug level. Server and topology events share one template
 * that picks a render overload by event type and logs at trace level, while pool events arrive
 * through a single callback and are told apart by their type string.
 */
#include "kelvane/access/connect/monitors.h"

#include <fmt/format.h>

#include <string_view>

#include "base/format.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::access::connect {

namespace ev = quarn::event;

namespace {

// The service id as the driver's object ids print: ObjectID("<24 hex digits>").
std::string serviceIDText(const quarn::bson::primitive::ObjectID& id) { return id.String(); }

// A template because the started, succeeded and failed events are separate types that share these
// two optional fields. An absent field leaves its key out of the line instead of logging a zero or
// an empty text.
template <typename E>
void addConnectionFields(logger::Event& e, const E& event) {
  if (event.ServerConnectionID64) e.Int64("serverConnectionID", *event.ServerConnectionID64);
  if (event.ServiceID) e.Str("serviceID", serviceIDText(*event.ServiceID));
}

// The record forms of the server and topology events, each field with its name ("%+v").
std::string topologyID(const quarn::bson::primitive::ObjectID& id) { return "TopologyID:" + id.String(); }

// Doubled braces are fmt's escape for one literal brace. The second placeholder has no name in
// front because topologyID supplies its own label, so the text begins {Address:host:port
// TopologyID:ObjectID("...").
std::string render(const ev::ServerDescriptionChangedEvent& e) {
  return fmt::format("{{Address:{} {} PreviousDescription:{} NewDescription:{}}}", e.Address.String(),
                     topologyID(e.TopologyID), e.PreviousDescription.String(), e.NewDescription.String());
}
std::string render(const ev::ServerOpeningEvent& e) {
  return fmt::format("{{Address:{} {}}}", e.Address.String(), topologyID(e.TopologyID));
}
std::string render(const ev::ServerClosedEvent& e) {
  return fmt::format("{{Address:{} {}}}", e.Address.String(), topologyID(e.TopologyID));
}
std::string render(const ev::TopologyDescriptionChangedEvent& e) {
  return fmt::format("{{{} PreviousDescription:{} NewDescription:{}}}", topologyID(e.TopologyID),
                     e.PreviousDescription.String(), e.NewDescription.String());
}
// Three braces on a side are an escaped brace next to the placeholder's own, which gives
// {TopologyID:...}.
std::string render(const ev::TopologyOpeningEvent& e) { return fmt::format("{{{}}}", topologyID(e.TopologyID)); }
std::string render(const ev::TopologyClosedEvent& e) { return fmt::format("{{{}}}", topologyID(e.TopologyID)); }
std::string render(const ev::ServerHeartbeatFailedEvent& e) {
  return fmt::format("{{DurationNanos:{} Duration:{} ConnectionID:{} Awaited:{} Failure:{}}}", e.DurationNanos,
                     base::FormatDuration(e.Duration), e.ConnectionID, e.Awaited, e.Failure.Message());
}

// E cannot be deduced from the arguments, so callers name it. The matching render overload must be
// declared above this template: the event types live in another namespace, so a later overload
// would not be found.
template <typename E>
std::function<void(const E&)> traceLine(const logger::Logger& log, std::string_view prefix) {
  // The logger is copied into the handler, but prefix stays a view of the caller's text. It must
  // therefore outlive the monitor, as the string literals passed below do.
  return [log, prefix](const E& e) {
    logger::Event line = log.Trace();
    // Tested before render, which formats whole server and topology descriptions, so that a
    // disabled trace level costs no formatting.
    if (!line.Enabled()) return;
    line.IsDriverLog().Msg(std::string(prefix) + render(e));
  };
}

}  // namespace

std::string getLSIDForEvent(const ev::CommandStartedEvent& event) {
  base::Result<quarn::bsoncore::Value> v = event.Command.View().LookupErr("lsid");
  if (!v.ok()) return "";
  std::optional<quarn::bsoncore::Document> doc = v->DocumentOK();
  if (!doc) return "";
  return quarn::bson::Raw::View(doc->bytes()).String();
}

// Coverage differs by outcome: a start is logged for abortTransaction alone, a success for
// abortTransaction or endSessions, and a failure for every command but appendOplogNote. A failed
// find therefore has a failure line with no start line before it.
std::shared_ptr<const ev::CommandMonitor> createCommandMonitor(const logger::Logger& log) {
  auto m = std::make_shared<ev::CommandMonitor>();
  // The name is compared before anything else: these handlers run on every command of the process.
  m->Started = [log](const base::Context&, const ev::CommandStartedEvent& e) {
    if (e.CommandName != "abortTransaction") return;
    logger::Event line = log.Debug();
    if (!line.Enabled()) return;
    line.Database(e.DatabaseName)
        .IsDriverLog()
        .Str("driverCommand", e.CommandName)
        .Str("connectionID", e.ConnectionID)
        .Int64("requestID", e.RequestID);
    // A command without a usable lsid logs no such key, rather than an empty one.
    if (std::string lsid = getLSIDForEvent(e); !lsid.empty()) line.Str("lsid", lsid);
    addConnectionFields(line, e);
    line.Msg("Command started.");
  };
  m->Succeeded = [log](const base::Context&, const ev::CommandSucceededEvent& e) {
    if (e.CommandName != "abortTransaction" && e.CommandName != "endSessions") return;
    logger::Event line = log.Debug();
    if (!line.Enabled()) return;
    line.IsDriverLog()
        .Str("driverCommand", e.CommandName)
        .Str("connectionID", e.ConnectionID)
        .Str("duration", base::FormatDuration(e.Duration))
        .Int64("requestID", e.RequestID);
    std::string reply = quarn::bson::Raw::View(e.Reply.bytes()).String();
    if (reply.empty()) {
      line.Str("reply", "");  // an unreadable reply is no JSON to embed
    } else {
      // Embedded as a nested JSON value, not as a quoted string, so the text must already be valid
      // JSON.
      line.RawJSON("reply", reply);
    }
    addConnectionFields(line, e);
    line.Msg("Command succeeded.");
  };
  m->Failed = [log](const base::Context&, const ev::CommandFailedEvent& e) {
    // The sync sends appendOplogNote to servers that may refuse it; those refusals are expected.
    if (e.CommandName == "appendOplogNote") return;
    logger::Event line = log.Debug();
    if (!line.Enabled()) return;
    line.IsDriverLog()
        .Str("driverCommand", e.CommandName)
        .Str("connectionID", e.ConnectionID)
        .Str("duration", base::FormatDuration(e.Duration))
        .Int64("requestID", e.RequestID)
        .Str("failure", e.Failure);
    addConnectionFields(line, e);
    line.Msg("Command failed.");
  };
  return m;
}

// The type argument of each traceLine must match the event of the field it is assigned to. All of
// these lines go out at trace level, failed heartbeats included.
std::shared_ptr<const ev::ServerMonitor> createServerMonitor(const logger::Logger& log) {
  auto m = std::make_shared<ev::ServerMonitor>();
  m->ServerDescriptionChanged = traceLine<ev::ServerDescriptionChangedEvent>(log, "Server description changed: ");
  m->ServerOpening = traceLine<ev::ServerOpeningEvent>(log, "Server opening: ");
  m->ServerClosed = traceLine<ev::ServerClosedEvent>(log, "Server closed: ");
  m->TopologyDescriptionChanged = traceLine<ev::TopologyDescriptionChangedEvent>(log, "Topology description changed: ");
  m->TopologyOpening = traceLine<ev::TopologyOpeningEvent>(log, "Topology opening: ");
  m->TopologyClosed = traceLine<ev::TopologyClosedEvent>(log, "Topology closed: ");
  m->ServerHeartbeatFailed = traceLine<ev::ServerHeartbeatFailedEvent>(log, "Server heartbeat failed: ");
  return m;
}

std::shared_ptr<const ev::PoolMonitor> createPoolMonitor(const logger::Logger& log) {
  auto m = std::make_shared<ev::PoolMonitor>();
  // Event types that match no branch below are dropped without a line, so a new type has to be
  // added here to be seen.
  m->Event = [log](const ev::PoolEvent& e) {
    const std::string& t = e.Type;
    if (t == ev::ConnectionClosed) {
      log.Trace()
          .IsDriverLog()
          .Str("address", e.Address)
          .Uint64("connectionID", e.ConnectionID)
          .Str("reason", e.Reason)
          .Msg("Pool connection closed.");
    } else if (t == ev::PoolCreated) {
      logger::Event line = log.Trace();
      // Checked here because MarshalJSON below would otherwise run even when trace lines are off.
      if (!line.Enabled()) return;
      line.IsDriverLog().Str("address", e.Address).Uint64("connectionID", e.ConnectionID);
      if (e.PoolOptions) {
        line.RawJSON("poolOptions", e.PoolOptions->MarshalJSON());
      } else {
        // Writes a literal JSON null so that every "Pool created." line has the poolOptions key.
        line.RawJSON("poolOptions", "null");
      }
      line.Msg("Pool created.");
    } else if (t == ev::ConnectionCreated || t == ev::PoolReady || t == ev::PoolCleared ||
               t == ev::ConnectionCheckOutFailed) {
      // A failed check-out is raised to debug; the other three types in this branch stay at trace.
      logger::Event line = t == ev::ConnectionCheckOutFailed ? log.Debug() : log.Trace();
      line.IsDriverLog()
          .Str("address", e.Address)
          .Uint64("connectionID", e.ConnectionID)
          .Str("type", t)
          .Str("reason", e.Reason)
          .Msg("Pool event.");
    }
  };
  return m;
}

}  // namespace kelvane::access::connect
