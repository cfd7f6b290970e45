#pragma once
// The verifier's last operation time of a watched cluster: once a second a no-op note ("appendOplogNote") into
// the cluster's replicated log, whose reply's operation time is a cluster time the cluster has certainly
// reached. The auditor reads the time to start each initial scan after it and waits for the first one before
// hashing. The loop and the stored time are the sync's Refresher (kelvane/access/last_optime); the note, the
// retry policy and the log lines are the verifier's own, and no state is shared with the sync's service.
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
#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/log/logger/logger.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "verifier/clusterrole/clusterrole.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor {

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

class LastOpFetcher {
 public:
  LastOpFetcher(kelvane::logger::Logger logger, clusterrole::WatcherClient watcherClient, retryer::Retryer retryer);
  LastOpFetcher(const LastOpFetcher&) = delete;
  LastOpFetcher& operator=(const LastOpFetcher&) = delete;

  // The latest stored time; none before the first success.
  std::optional<Timestamp> LastOpTime() const { return refresher_.LastOpTime(); }
  // The refresh loop: no error after Shutdown, the context's error when the context ends. Refused at once
  // for an ended context or while another Run runs.
  base::Error Run(const base::Context& ctx);
  // Stops Run; a second call does nothing. A Run that starts afterwards ends at once.
  void Shutdown() { refresher_.Stop(); }
  std::string String() const { return "Verifier Last Op Fetching Service"; }

 private:
  base::Result<Timestamp> update(const base::Context& ctx, std::optional<Timestamp> stored);
  void logFinalState();

  kelvane::logger::Logger logger_;
  clusterrole::WatcherClient watcherClient_;
  retryer::Retryer retryer_;
  kelvane::access::last_optime::Refresher refresher_{kRefreshPeriod};
  std::atomic<bool> isRunning_{false};
};

}  // namespace verifier::auditor
