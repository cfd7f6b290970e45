/*
 * Builds the readable texts of the topology layer's errors and exposes the error each one wraps. A
 * Message method names its own failure first and then adds the wrapped error's text, so a chain
 * reads from the outermost failure inwards. The Unwrap methods go through Single, which lets a
 * caller search the chain for a cause such as a cancelled context.
 */
#include "quarn-driver/driver/topology/errors.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/format.h"

namespace quarn::driver::topology {

namespace {
// An empty Error becomes an empty list, so code that walks the chain meets no null entry here.
std::vector<base::Error> Single(const base::Error& e) {
  if (!e) return {};
  return {e};
}
}  // namespace

std::string ConnectionError::Message() const {
  std::string lead = message;
  // With init set and message "dial", lead becomes "error occurred during connection handshake:
  // dial"; without a message the fixed text stands alone.
  if (init) {
    lead = "error occurred during connection handshake";
    if (!message.empty()) lead += ": " + message;
  }
  if (Wrapped && !lead.empty()) return fmt::format("connection({}) {}: {}", ConnectionID, lead, Wrapped.Message());
  if (Wrapped) return fmt::format("connection({}) {}", ConnectionID, Wrapped.Message());
  return fmt::format("connection({}) {}", ConnectionID, lead);
}

std::vector<base::Error> ConnectionError::Unwrap() const { return Single(Wrapped); }

std::string ServerSelectionError::Message() const {
  if (Wrapped)
    return fmt::format("server selection error: {}, current topology: {{ {} }}", Wrapped.Message(), Desc.String());
  return fmt::format("server selection error: current topology: {{ {} }}", Desc.String());
}

std::vector<base::Error> ServerSelectionError::Unwrap() const { return Single(Wrapped); }

std::string WaitQueueTimeoutError::Message() const {
  std::string reason = "timed out while checking out a connection from connection pool";
  if (Wrapped) {
    // A cancelled context gets its own wording; another cause, such as a passed deadline, keeps
    // the time-out wording.
    std::string lead = base::Is(Wrapped, base::ContextCanceled())
                           ? "canceled while checking out a connection from connection pool"
                           : reason;
    reason = lead + ": " + Wrapped.Message();
  }
  std::string out = fmt::format("{}; total connections: {}, maxPoolSize: {}, ", reason, totalConnections, maxPoolSize);
  // The pool fills this in only in load-balanced mode; otherwise the part is left out.
  if (pinnedConnections) {
    uint64_t other = static_cast<uint64_t>(totalConnections) - pinnedConnections->cursorConnections -
                     pinnedConnections->transactionConnections;
    out += fmt::format(
        "connections in use by cursors: {}, connections in use by transactions: {}, connections in use by other "
        "operations: {}, ",
        pinnedConnections->cursorConnections, pinnedConnections->transactionConnections, other);
  }
  out +=
      fmt::format("idle connections: {}, wait duration: {}", availableConnections, base::FormatDuration(waitDuration));
  return out;
}

std::vector<base::Error> WaitQueueTimeoutError::Unwrap() const { return Single(Wrapped); }

const base::Error& ErrServerSelectionTimeout() {
  static const base::Error e = base::NewError("server selection timeout");
  return e;
}

}  // namespace quarn::driver::topology
