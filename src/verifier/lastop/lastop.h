#pragma once
// Service: keeps a cluster time that the watched cluster has certainly reached. Once a second it writes a
// no-op note into the cluster's replicated log ("appendOplogNote") and keeps the reply's operation time. The
// auditor reads the time to start each initial scan after it and waits for the first one before hashing.
// Separate from the coordinator's own last-operation-time service; they share nothing.
//
// Threads: Run belongs to one task; LastOpTime may be read from any task at any time; Shutdown is called
// from one task at a time. Times are measured by the run context's clock.
#include <atomic>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/qsync/typed_atomic.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/retryer/retryer.h"

namespace verifier::lastop {

using Timestamp = quarn::bson::primitive::Timestamp;

// The pause between the end of one refresh and the start of the next.
inline constexpr base::Duration kRefreshPeriod = std::chrono::seconds(1);
// The longest part of a reply that an error about it quotes.
inline constexpr size_t kMaxReplyTextBytes = 1024;

// Writes one no-op note into the cluster's replicated log and returns the reply's operation time: a cluster time
// at or after every write the cluster acknowledged before. With maxClusterTime, a log already past that time
// is no error.
base::Result<Timestamp> AppendOplogNote(const base::Context& ctx, const clusterrole::WatcherClient& client,
                                        std::optional<Timestamp> maxClusterTime = std::nullopt);

class Service {
 public:
  Service(kelvane::logger::Logger logger, clusterrole::WatcherClient watcherClient, retryer::Retryer retryer);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The latest stored time; none before the first success.
  std::optional<Timestamp> LastOpTime() const { return lastOpTime_.Load(); }
  // The refresh loop: no error after Shutdown, the context's error when the context ends. Refused at once
  // for an ended context or while another Run runs.
  base::Error Run(const base::Context& ctx);
  // Stops Run; a second call does nothing. A Run that starts afterwards ends at once.
  void Shutdown();
  std::string String() const { return "Verifier Last Op Fetching Service"; }

 private:
  base::Error loop(const base::Context& ctx);
  base::Error updateLastOpTime(const base::Context& ctx);
  base::Result<Timestamp> runAppendOplogNote(const base::Context& ctx);
  void logFinalState();

  kelvane::logger::Logger logger_;
  clusterrole::WatcherClient watcherClient_;
  retryer::Retryer retryer_;
  quarnlib::qsync::TypedAtomic<std::optional<Timestamp>> lastOpTime_;
  std::atomic<bool> isRunning_{false};
  // Ended by Shutdown: the "closed" state of the stop signal.
  base::CancelableContext done_;
};

}  // namespace verifier::lastop
