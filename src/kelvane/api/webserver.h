#pragma once
// The operator's HTTP API (WebServer) and the separate profiling server (PprofServer).
//
// WebServer serves POST /api/v1/{start,pause,resume,commit,reverse} and GET /api/v1/progress on loopback
// (all interfaces only when remote requests are accepted). One operational request runs at a time: another
// one that arrives meanwhile is answered at once with RequestInProgress. Every request is logged in full,
// carries a "Trace-Id" response header, runs under an operation context of its own (not the server's, so a
// replication task a request starts outlives it), and a handler that throws is answered 500 while the server
// goes on serving. A coordinator error that is not a recoverable API error is answered, then shuts the server
// down and is returned by Run. Requests that never reach a handler (a body over the limit, an unreadable
// request line, any method on any path) get the same JSON answers, trace id and log lines; a request whose
// head or body does not arrive within its deadline is dropped without holding up anyone else's. A body is
// judged by its head before any of it is read or the operational lock is tried: one longer than its route takes
// is answered 413, a start body that the start bodies already held leave no room for 503.
//
// Run is called once; the other members are safe from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/semaphore.h"
#include "kelvane/coordinator/operations/kelvane_api.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::api {

// Connections the API serves at once. Each slow or idle client holds one for at most its request deadline or the
// keep-alive time, so dozens of them leave room for the operator's requests.
inline constexpr int kAPIConnections = 128;
// The largest start body. Everything a start request carries (its namespace filter, its sharding entries) is
// kept in the destination's global state document, which holds 16 MiB at most, and that JSON is no longer than
// its BSON form.
inline constexpr size_t kMaxStartBodyBytes = 16 << 20;
// The largest body of any other route: they take {} or nothing at all, which a client may pad, but to no more
// than a request's head may hold.
inline constexpr size_t kMaxBodyBytes = 64 << 10;
// Start bodies held at once across all connections: two of the largest size (one start runs at a time, and the
// next may arrive meanwhile). The other bodies take no part, so that however many start bodies arrive together a
// pause or a progress query is never refused for want of room: one to a connection, they hold 8 MiB at most, and
// all bodies together 40 MiB.
inline constexpr int64_t kStartBodiesBudget = 2 * static_cast<int64_t>(kMaxStartBodyBytes);

struct BodyLimits {
  size_t start = kMaxStartBodyBytes;
  size_t other = kMaxBodyBytes;
  int64_t startBudget = kStartBodiesBudget;
};

// How long a request may take to arrive (its line, headers and body, counted from its first byte) and its answer
// to be taken by the client; a connection slower than either is dropped.
struct Deadlines {
  base::Duration request = std::chrono::seconds(10);
  base::Duration response = std::chrono::seconds(10);
};

class WebServer {
 public:
  // port 0 listens on a free port (tests); kl must outlive Run. Tests may shrink the body limits, and lengthen
  // the deadlines where a slowed process must still take a large body.
  WebServer(int port, coordinator::operations::KelvaneAPI* kl, bool acceptRemoteAPIRequest, BodyLimits bodies = {},
            Deadlines deadlines = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Serves until ctx is cancelled or an operational request meets an unrecoverable error; returns the
  // listener's error, else that unrecoverable error wrapped, else nil. The shutdown lets requests in flight
  // finish for 15 s, then cancels what they wait for, and returns by 20 s (measured on ctx's clock) whatever
  // they do.
  labelederror::LabeledError Run(const opcontext::C& ctx);

  // After Run: a request that ignored its cancellation was still running when Run returned. Destroying the
  // server would wait for it, so the process ends without doing so.
  bool RequestsOutlivedShutdown() const;

  // The port being listened on, once Run has bound it; nullopt when Run has not bound one (yet, or ever:
  // waits until Run binds or gives up).
  std::optional<int> WaitListening() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

class PprofServer {
 public:
  explicit PprofServer(int pprofPort);
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // Serves the profiling endpoints on loopback until ctx is cancelled; failures are only logged.
  void RunPprofServer(const opcontext::C& ctx);
  std::optional<int> WaitListening() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Where the profiling endpoints live.
inline constexpr std::string_view kPprofPrefix = "/debug/pprof/";

}  // namespace kelvane::api
